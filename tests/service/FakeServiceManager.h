/*
 * Stands in for the platform service manager in tests. Each operation returns a public result
 * field that the test sets beforehand. Every operation that takes a service name also appends a
 * text line to calls, so a test can compare the exact sequence. setStatus and listen keep the
 * states the code under test reports and the control handler it registers, so a test can fire
 * controls by calling onControl directly.
 */
#pragma once

#include <QList>
#include <QString>
#include <functional>

#include "platform/ServiceManager.h"

namespace torvalen::test {

// A service manager with scripted answers that records what is asked of it.
class FakeServiceManager : public platform::ServiceManager {
public:
    qint32 openResult = 0;
    qint32 installResult = 0;
    qint32 startResult = 0;
    qint32 controlResult = 0;
    qint32 stateResult = 0;
    // This is what queryState writes into its out parameter, even when stateResult reports a
    // failure.
    int stateValue = platform::kServiceStopped;
    qint32 connectResult = 0;
    bool otherInstance = false;
    bool foreground = false;

    // openManager, anotherInstanceRunning, catchControls, isForeground and setStatus add no entry
    // here.
    QStringList calls;  // "start zelkovar", "control zelkovar 2", "state zelkovar", ...
    QList<std::pair<int, quint32>> statuses;
    std::function<void(quint32)> onControl;

    qint32 openManager() override { return openResult; }
    qint32 install(const QString& name, const QString& displayName, const QString& imageFile,
                   quint32 startType) override {
        // The four fields are joined with '|'. startType goes through a separate arg so it prints
        // as a number.
        calls << QStringLiteral("install %1|%2|%3|%4")
                     .arg(name, displayName, imageFile)
                     .arg(startType);
        return installResult;
    }
    qint32 remove(const QString& name) override {
        calls << QStringLiteral("remove ") + name;
        // remove has no scripted result and always reports 0.
        return 0;
    }
    qint32 start(const QString& name) override {
        calls << QStringLiteral("start ") + name;
        return startResult;
    }
    qint32 control(const QString& name, quint32 code) override {
        calls << QStringLiteral("control %1 %2").arg(name).arg(code);
        return controlResult;
    }
    qint32 queryState(const QString& name, int* state) override {
        calls << QStringLiteral("state ") + name;
        *state = stateValue;
        return stateResult;
    }
    bool anotherInstanceRunning() override { return otherInstance; }
    void catchControls() override {}
    qint32 connect(const QString& name, bool fg) override {
        // fg prints as 0 or 1, which the NTService tests match against.
        calls << QStringLiteral("connect %1 %2").arg(name).arg(fg);
        return connectResult;
    }
    bool isForeground() const override { return foreground; }
    // Every report is kept in order, so tests read last() for the newest state.
    void setStatus(int state, quint32 accepted) override { statuses.append({state, accepted}); }
    // onControl stays empty until listen is called, and the NTService tests check for that.
    void listen(std::function<void(quint32)> handler) override { onControl = std::move(handler); }
};

}  // namespace torvalen::test
