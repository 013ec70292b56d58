// Settings and the resource list survive concurrent writers and processes killed mid-save.
#include <gtest/gtest.h>
#include <signal.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QThread>

#include "core/ResourceTable.h"
#include "platform/HiveFile.h"
#include "platform/PosixFileStore.h"
#include "support/TestSupport.h"

using namespace torvalen;

namespace {

TEST(ProcessSafety, TwoProcessesWritingTheHiveLoseNothing) {
    QTemporaryDir dir;
    const QString hive = dir.path() + "/hklm.reg";
    constexpr int kCount = 150;
    QProcess a, b;
    a.start(TORVALEN_TEST_TOOL, {"hive-writer", hive, "A", QString::number(kCount)});
    b.start(TORVALEN_TEST_TOOL, {"hive-writer", hive, "B", QString::number(kCount)});
    ASSERT_TRUE(a.waitForFinished(60000));
    ASSERT_TRUE(b.waitForFinished(60000));
    EXPECT_EQ(a.exitCode(), 0);
    EXPECT_EQ(b.exitCode(), 0);
    platform::PosixFileStore files;
    platform::HiveFile reader(files, hive);
    for (const char* key : {"A", "B"}) {
        for (int i = 0; i < kCount; ++i) {
            platform::RegistryValue v;
            ASSERT_EQ(
                reader.queryValue(platform::kHkeyLocalMachine, QString("SOFTWARE\\Test\\") + key,
                                  QString("v%1").arg(i), &v),
                0)
                << key << i;
            EXPECT_EQ(v.data, QByteArray::number(i));
        }
    }
}

// Each save writes one of two complete lists; whenever the saving process is killed, the file
// on disk must be one of them, whole.
TEST(ProcessSafety, KillDuringSaveLeavesACompleteListFile) {
    QTemporaryDir dir;
    const QString list = dir.path() + "/Torvalen.unc";
    auto expected = [](char tag) {
        core::ResourceTable t;
        for (int i = 0; i < 2000; ++i) {
            t.ResourceAdd(QString("/%1/%2").arg(tag).arg(i, 5, 10, QChar('0')),
                          QString("resource %1").arg(i), i);
        }
        return core::listfile::format(t);
    };
    const QByteArray listA = expected('a'), listB = expected('b');
    int checked = 0;
    for (int round = 0; round < 15; ++round) {
        QProcess p;
        p.start(TORVALEN_TEST_TOOL, {"save-loop", dir.path()});
        ASSERT_TRUE(p.waitForStarted(10000));
        // Kill at a random moment after the first save, so every round checks a replacement
        // however slow the machine (a sanitizer build, a loaded host) makes the first one.
        QDeadlineTimer firstSave(10000);
        while (!QFile::exists(list) && !firstSave.hasExpired())
            QThread::msleep(5);
        QThread::msleep(QRandomGenerator::global()->bounded(150));
        ::kill(static_cast<pid_t>(p.processId()), SIGKILL);
        ASSERT_TRUE(p.waitForFinished(10000));
        const QByteArray now = test::readFile(list);
        if (now.isEmpty() && !QFile::exists(list)) continue;  // killed before the first save
        EXPECT_TRUE(now == listA || now == listB) << "round " << round << ": " << now.size();
        ++checked;
    }
    EXPECT_GT(checked, 5);
}

}  // namespace
