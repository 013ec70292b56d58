#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Messages between the volumes layer and its SMB helper process (torvalen-smb), which owns all
// libsmbclient state. Plain C++ on purpose: the helper links neither Qt nor the platform library.
//
// A message is a 4-byte big-endian payload length followed by the payload; the payload is a
// list of fields, each a 4-byte big-endian length followed by its bytes. Fields are binary-safe.
namespace torvalen::platform {

// Raw statvfs fields as libsmbclient fills them (see `SmbVolumes::spaceFromStatvfs`).
struct SmbStatvfs {
    unsigned long long bsize = 0;
    unsigned long long frsize = 0;
    unsigned long long blocks = 0;
    unsigned long long bfree = 0;
    unsigned long long bavail = 0;
    unsigned long long flags = 0;
};

}  // namespace torvalen::platform

namespace torvalen::platform::smb {

// Upper bound of one payload; a longer announced length is a protocol fault.
constexpr std::size_t kMaxPayload = 64 * 1024;

std::string encodeMessage(const std::vector<std::string>& fields);

enum class Take { Incomplete, Message, Malformed };
// Removes the first complete message from the front of `buffer` into `fields`.
// Incomplete: more bytes are needed (buffer untouched). Malformed: the stream cannot be trusted.
Take takeMessage(std::string& buffer, std::vector<std::string>* fields);

// "statvfs" request: measure the volume behind `url` (an smb:// URL whose parts are
// percent-encoded). `user` empty: log on as guest, falling back to an anonymous session.
struct StatvfsRequest {
    std::string url;
    std::string workgroup;  // empty: the client configuration's workgroup
    std::string user;
    std::string password;
    int timeoutMs = 10000;  // libsmbclient's own time-out for connecting and for each answer
    int port = 445;

    std::vector<std::string> toFields() const;
    static bool fromFields(const std::vector<std::string>& fields, StatvfsRequest* out);
};

// The answer: errno of the failed call (0 on success) and the raw statvfs fields.
struct StatvfsReply {
    int error = 0;
    SmbStatvfs st;

    std::vector<std::string> toFields() const;
    static bool fromFields(const std::vector<std::string>& fields, StatvfsReply* out);
};

}  // namespace torvalen::platform::smb
