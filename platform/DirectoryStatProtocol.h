#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Messages between the agent and its measuring helper (torvalen-statfs), which holds
// CAP_DAC_READ_SEARCH so that mount points below folders the agent's user cannot enter can be
// measured. Plain C++ on purpose: the helper links neither Qt nor the platform library.
//
// The two talk over a SOCK_SEQPACKET socket pair, so every message is one packet and needs no
// framing. A request is the path to measure: absolute, at most kMaxPath bytes, without NUL. An
// answer is kAnswerSize bytes: one status byte, then the figures as 64-bit big-endian numbers.
// The helper answers only for directories; every other case (no such path, not a directory,
// no access, a malformed request) is the one answer NotMeasured, so that the answer tells
// nothing about files.
namespace torvalen::platform::dirstat {

constexpr std::size_t kMaxPath = 4095;

// statfs figures of the file system that holds a directory.
struct Figures {
    std::uint64_t blockSize = 0;  // f_frsize (f_bsize where that is 0)
    std::uint64_t blocks = 0;
    std::uint64_t blocksFree = 0;
    std::uint64_t blocksAvailable = 0;  // free to an unprivileged user
    std::uint64_t inodes = 0;
    std::uint64_t inodesFree = 0;
};

enum class Status : std::uint8_t { Measured = 'M', NotMeasured = 'N' };

constexpr std::size_t kAnswerSize = 1 + 6 * 8;

// The path a request names; false for a malformed request (empty, relative, too long, a NUL).
bool parseRequest(const char* data, std::size_t size, std::string* path);

// One answer into `out` (kAnswerSize bytes); the figures only count for Measured.
void encodeAnswer(Status status, const Figures& figures, char* out);
// False for anything but a well-formed answer of exactly kAnswerSize bytes.
bool parseAnswer(const char* data, std::size_t size, Status* status, Figures* figures);

}  // namespace torvalen::platform::dirstat
