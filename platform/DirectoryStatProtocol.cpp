/*
 * Encodes and decodes the packets of the helper protocol: requests are checked as raw path bytes,
 * and answers are one status byte followed by six fixed-width numbers. Both sides use these
 * functions, so the layout is defined only here.
 */
#include "platform/DirectoryStatProtocol.h"

#include <cstring>

namespace torvalen::platform::dirstat {

namespace {

// Writes the most significant byte first: 0x0102 becomes six zero bytes, then 0x01, 0x02.
void putNumber(std::uint64_t value, char* out) {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<char>(value & 0xff);
        value >>= 8;
    }
}

// The inverse of putNumber, reading the 8 bytes most significant first.
std::uint64_t getNumber(const char* in) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
        value = (value << 8) | static_cast<unsigned char>(in[i]);
    return value;
}

}  // namespace

bool parseRequest(const char* data, std::size_t size, std::string* path) {
    // Rejects a request that is empty, longer than kMaxPath, or not starting with '/'.
    if (size == 0 || size > kMaxPath || data[0] != '/') return false;
    // An embedded NUL would cut the path short when it is passed to open as a C string.
    if (std::memchr(data, '\0', size)) return false;
    path->assign(data, size);
    return true;
}

void encodeAnswer(Status status, const Figures& figures, char* out) {
    const bool measured = status == Status::Measured;
    out[0] = static_cast<char>(status);
    const std::uint64_t numbers[] = {figures.blockSize,       figures.blocks, figures.blocksFree,
                                     figures.blocksAvailable, figures.inodes, figures.inodesFree};
    for (int i = 0; i < 6; ++i)
        putNumber(measured ? numbers[i] : 0, out + 1 + 8 * i);
}

bool parseAnswer(const char* data, std::size_t size, Status* status, Figures* figures) {
    if (size != kAnswerSize) return false;
    // Any status byte other than the two defined ones makes the whole answer malformed.
    const auto s = static_cast<Status>(static_cast<unsigned char>(data[0]));
    if (s != Status::Measured && s != Status::NotMeasured) return false;
    Figures f;
    std::uint64_t* numbers[] = {&f.blockSize,       &f.blocks, &f.blocksFree,
                                &f.blocksAvailable, &f.inodes, &f.inodesFree};
    for (int i = 0; i < 6; ++i)
        *numbers[i] = getNumber(data + 1 + 8 * i);
    // A measured file system has a block size, and no more free blocks than blocks.
    if (s == Status::Measured &&
        (f.blockSize == 0 || f.blocksFree > f.blocks || f.blocksAvailable > f.blocks)) {
        // Rejects figures no real file system reports, such as a block size of 0 or more free
        // blocks than blocks.
        return false;
    }
    *status = s;
    *figures = s == Status::Measured ? f : Figures{};
    return true;
}

}  // namespace torvalen::platform::dirstat
