#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QCoreApplication>

#include "MountNamespace.h"

namespace torvalen::test {

bool inOwnMountNamespace = false;

}  // namespace torvalen::test

// The tests mount file systems: the whole program runs in a mount namespace of its own, made
// before any thread exists (a namespace is per thread), so nothing it mounts is seen outside and
// every mount goes with the process. Without root the tests skip.
int main(int argc, char** argv) {
    if (::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
        torvalen::test::inOwnMountNamespace = true;
    qputenv("TORVALEN_NO_SYSTEMD", "1");
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
