// Where an installation keeps its files: the Debian package's standard folders for an
// executable in /usr/bin or /usr/libexec/torvalen, the executable's own folder for any other.
#include "platform/Layout.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QFile>
#include <QTemporaryDir>

#include "platform/LinuxEnv.h"
#include "platform/ProductInfo.h"

using namespace torvalen::platform;

namespace {

// Only an exact match of the two package folders counts as packaged: a parent such as
// /usr/libexec, a subfolder such as /usr/libexec/torvalen/old or /usr/bin/torvalen, the root and
// other system folders such as /usr/local/bin all give a portable layout.
TEST(Layout, PackagedOnlyForTheStandardFoldersOfThePackage) {
    struct {
        const char* folder;
        bool packaged;
    } cases[] = {
        {"/usr/bin", true},
        {"/usr/libexec/torvalen", true},
        {"/opt/torvalen", false},
        {"/usr/local/bin", false},
        {"/usr/libexec", false},
        {"/usr/libexec/torvalen/old", false},
        {"/usr/bin/torvalen", false},
        {"/home/ada/torvalen", false},
        {"/", false},
    };
    for (const auto& c : cases) {
        const Layout l = Layout::forExecutableFolder(c.folder);
        EXPECT_EQ(l.packaged, c.packaged) << c.folder;
        // Packaged layouts have their own folders, checked in the next test, so only portable ones
        // go on to the per-folder comparison.
        if (c.packaged) continue;
        // A portable installation keeps everything beside its executable.
        for (const QString& f :
             {l.application, l.settings, l.state, l.log, l.programs, l.setupFolder}) {
            // Every folder, the programs and setup folders included, equals the executable folder
            // itself, so for /opt/torvalen settings, state and log all land in /opt/torvalen.
            EXPECT_EQ(f, QString(c.folder)) << c.folder;
        }
    }
}

// The package splits its files by kind: settings under /etc, state under /var/lib and logs under
// /var/log, each in a torvalen folder, while the programs stay in /usr/libexec/torvalen.
TEST(Layout, ThePackageUsesTheSystemsFolders) {
    const Layout l = Layout::forExecutableFolder("/usr/libexec/torvalen");
    EXPECT_EQ(l.settings, "/etc/torvalen");
    EXPECT_EQ(l.state, "/var/lib/torvalen");
    EXPECT_EQ(l.log, "/var/log/torvalen");
    EXPECT_EQ(l.programs, "/usr/libexec/torvalen");
    EXPECT_EQ(l.application, "/usr/libexec/torvalen");
    struct {
        const char* program;
        const char* packagedPath;
        const char* portablePath;
    } programs[] = {
        {"torvalen", "/usr/bin/torvalen", "/srv/t/torvalen"},
        {"torvalen-agent", "/usr/libexec/torvalen/torvalen-agent", "/srv/t/torvalen-agent"},
        {"torvalen-smb", "/usr/libexec/torvalen/torvalen-smb", "/srv/t/torvalen-smb"},
    };
    // In a packaged layout the main program resolves to /usr/bin and each helper to
    // /usr/libexec/torvalen, whichever of the two package folders the layout came from; a portable
    // layout puts every program beside the executable, so torvalen-agent under /srv/t becomes
    // /srv/t/torvalen-agent.
    const Layout portable = Layout::forExecutableFolder("/srv/t");
    for (const auto& p : programs) {
        EXPECT_EQ(l.programPath(p.program), p.packagedPath);
        EXPECT_EQ(Layout::forExecutableFolder("/usr/bin").programPath(p.program), p.packagedPath);
        EXPECT_EQ(portable.programPath(p.program), p.portablePath);
    }
}

TEST(Layout, TheEnvironmentNamesTheLayoutsFolders) {
    QTemporaryDir dir;
    // A LinuxEnv built from a folder path uses a portable layout rooted there, so every folder it
    // names is that path.
    LinuxEnv portable(dir.path());
    for (const QString& f :
         {portable.applicationFolder(), portable.settingsFolder(), portable.stateFolder(),
          portable.logFolder(), portable.programsFolder()}) {
        EXPECT_EQ(f, dir.path());
    }
    // settingsFile joins the settings folder and the file name with a slash.
    EXPECT_EQ(settingsFile(portable, "hklm.reg"), dir.path() + "/hklm.reg");

    // The test program itself lies in the build tree: a portable installation.
    LinuxEnv running;
    // Without arguments the environment derives its layout from executableFolder(), which for this
    // test lies in the build tree rather than a package folder.
    EXPECT_FALSE(running.layout().packaged);
    EXPECT_EQ(running.settingsFolder(), executableFolder());

    // packagedInstallation gives the package's folders whatever folder the running executable lies
    // in, so the system paths can be checked without installing anything.
    LinuxEnv packaged(Layout::packagedInstallation());
    EXPECT_EQ(settingsFile(packaged, "hklm.reg"), "/etc/torvalen/hklm.reg");
    EXPECT_EQ(stateFile(packaged, "zelkovar.state"), "/var/lib/torvalen/zelkovar.state");
    EXPECT_EQ(logFile(packaged, "eventlog.jsonl"), "/var/log/torvalen/eventlog.jsonl");
}

TEST(Layout, ThePackageSharesItsFilesWithTheGroup) {
    struct {
        int mode, packaged;
    } cases[] = {{0600, 0660}, {0644, 0660}, {0700, 0770}, {0755, 0770}, {0400, 0440}};
    const Layout portable = Layout::portable("/srv/t");
    for (const auto& c : cases) {
        // A packaged layout copies the owner's permission bits to the group and clears the others'
        // bits, so 0644 becomes 0660, 0755 becomes 0770 and 0400 becomes 0440; a portable layout
        // returns every mode unchanged.
        EXPECT_EQ(Layout::packagedInstallation().fileMode(c.mode), c.packaged) << c.mode;
        EXPECT_EQ(portable.fileMode(c.mode), c.mode);
    }

    // The files the program creates: the hive, its lock and the event log, with a user's
    // usual file creation mask (022) that the package's processes set aside.
    qputenv("TORVALEN_NO_SYSLOG", "1");
    // umask returns the previous mask, kept so the process gets its own mask back at the end of
    // the test.
    const mode_t userMask = ::umask(022);
    for (bool packaged : {false, true}) {
        QTemporaryDir dir;
        Layout layout = Layout::portable(dir.path());
        // The folders stay in the temporary directory while the packaged flag switches the
        // permission rule, so both rules are tried without touching system folders.
        layout.packaged = packaged;
        // Applying the layout's mask replaces the 022 set above before any file is created.
        layout.applyFileCreationMask();
        {
            // The environment lives only inside this block, so it is destroyed before the files'
            // modes are read.
            LinuxEnv env(layout);
            const QString key = "SOFTWARE\\Halvor\\Torvalen\\3\\TORVALEN";
            ASSERT_EQ(env.registry().createKey(kHkeyLocalMachine, key), kRegOk);
            ASSERT_EQ(env.registry().setValue(kHkeyLocalMachine, key, "PollInterval",
                                              {kRegSz, QByteArray("60")}),
                      kRegOk);
            env.eventLog().write(torvalen::product::kServiceName, EventType::Information, 1,
                                 "hello");
        }
        for (const char* name : {"hklm.reg", "hklm.reg.lock", "eventlog.jsonl"}) {
            struct stat st {};
            ASSERT_EQ(::stat(QFile::encodeName(dir.path() + "/" + name).constData(), &st), 0)
                << name;
            // Under the 022 mask a portable installation still creates these files as 0600 and a
            // packaged one as 0660, so the modes come from the layout rather than from the user's
            // mask.
            EXPECT_EQ(st.st_mode & 0777, packaged ? 0660u : 0600u) << name;
        }
        ::umask(022);
    }
    ::umask(userMask);
}

}  // namespace
