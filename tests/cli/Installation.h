#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace torvalen::test {

// What one run of the program gave.
struct Answer {
    int exitCode = -1;  // -1: it did not finish, or ended by a signal
    QByteArray out, err;

    QJsonObject json() const { return QJsonDocument::fromJson(out).object(); }
    QString text() const { return QString::fromUtf8(out); }
    QString error() const { return QString::fromUtf8(err); }
    // For failure messages.
    std::string dump() const;
};

// A temporary installation: copies of the built programs in a folder of their own, with its
// own hive, resource list and event log. Runs them as an administrator would in a terminal
// without a desktop (and without systemd or the system journal), from an empty folder.
class Installation {
public:
    Installation();
    ~Installation();  // ends every process of the installation's programs
    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;

    QString folder() const { return dir_.path(); }
    QString exe() const { return dir_.path() + "/torvalen"; }
    QString file(const QString& name) const { return dir_.path() + "/" + name; }

    // Runs `torvalen args...`, with `input` on standard input; gives up after `ms`.
    Answer run(const QStringList& args, const QByteArray& input = QByteArray(), int ms = 30000);

    // The event log's texts, oldest first.
    QStringList eventTexts() const;

    // Every process running one of the installation's programs.
    QList<qint64> processes() const;

private:
    QTemporaryDir dir_;
};

// The texts of the event log in `folder` (an installation's), oldest first.
QStringList eventTexts(const QString& folder);

// A port that fits the agent's 16-bit port settings (the system's ephemeral range lies above
// them) on which nothing listens now; each call gives another one.
quint16 agentPort();

}  // namespace torvalen::test
