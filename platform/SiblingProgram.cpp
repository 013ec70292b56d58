#include "platform/SiblingProgram.h"

#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

namespace torvalen::platform {

void runSiblingInstead(const char* name, char** argv) {
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return;
    std::string path(self, static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return;
    path.resize(slash + 1);
    path += name;
    if (access(path.c_str(), X_OK) != 0) return;

    std::vector<char*> args;
    args.push_back(path.data());
    for (char** a = argv + 1; *a; ++a)
        args.push_back(*a);
    args.push_back(nullptr);
    execv(path.c_str(), args.data());
}

}  // namespace torvalen::platform
