// The measuring helper's protocol, both ways: any packet is either refused as a request or taken
// as exactly its own bytes (an absolute path without NUL, within the limit); any packet is
// either refused as an answer or decodes to figures that encode back to the same packet.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/DirectoryStatProtocol.h"

namespace dirstat = torvalen::platform::dirstat;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);
    std::string path;
    if (dirstat::parseRequest(bytes, size, &path)) {
        if (path.size() != size || std::memcmp(path.data(), bytes, size) != 0) std::abort();
        if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos ||
            path.size() > dirstat::kMaxPath)
            std::abort();
    }
    dirstat::Status status;
    dirstat::Figures figures;
    if (dirstat::parseAnswer(bytes, size, &status, &figures)) {
        char again[dirstat::kAnswerSize];
        dirstat::encodeAnswer(status, figures, again);
        if (size != sizeof again || std::memcmp(again, bytes, size) != 0) {
            // Only a NotMeasured answer may carry figures that decoding drops.
            if (status != dirstat::Status::NotMeasured || again[0] != bytes[0]) std::abort();
        }
    }
    return 0;
}
