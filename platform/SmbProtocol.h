#pragma once

#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

// Messages between the SMB layers (volumes, network browsing) and their helper process
// (torvalen-smb), which owns all libsmbclient state. Plain C++ on purpose: the helper links neither
// Qt nor the platform library.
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

// Upper bound of one payload; a longer announced length is a protocol fault. Large enough for
// the listing of a big domain's servers.
constexpr std::size_t kMaxPayload = 1024 * 1024;
// The error of a server's listing whose server name does not resolve (an errno the SMB client
// does not give for listings).
constexpr int kNameUnknown = EADDRNOTAVAIL;

std::string encodeMessage(const std::vector<std::string>& fields);

enum class Take { Incomplete, Message, Malformed };
// Removes the first complete message from the front of `buffer` into `fields`.
// Incomplete: more bytes are needed (buffer untouched). Malformed: the stream cannot be trusted.
Take takeMessage(std::string& buffer, std::vector<std::string>* fields);

// What a request asks of the helper.
enum class Op {
    Statvfs,  // measure the volume behind `url`; answered with a StatvfsReply
    List,     // the entries of `url` ("smb://SERVER/": its shares); a ListReply
    Browse,   // as List, for the NetBIOS browse lists ("smb://": the workgroups, "smb://WG/":
              // their servers), which exist only in SMB1: the session uses NT1
    Folder,   // whether `url` opens as a folder; a ListReply without entries
};

// One request. `url` is an smb:// URL whose parts are percent-encoded. `user` empty: log on as
// guest, falling back to an anonymous session.
struct Request {
    Op op = Op::Statvfs;
    std::string url;
    std::string workgroup;  // empty: the client configuration's workgroup
    std::string user;
    std::string password;
    int timeoutMs = 10000;  // libsmbclient's own time-out for connecting and for each answer
    int port = 445;

    std::vector<std::string> toFields() const;
    static bool fromFields(const std::vector<std::string>& fields, Request* out);
};
using StatvfsRequest = Request;

// The answer to Statvfs: errno of the failed call (0 on success) and the raw statvfs fields.
struct StatvfsReply {
    int error = 0;
    SmbStatvfs st;

    std::vector<std::string> toFields() const;
    static bool fromFields(const std::vector<std::string>& fields, StatvfsReply* out);
};

// libsmbclient's entry types (smbc_dirent::smbc_type).
enum EntryType : unsigned {
    kWorkgroup = 1,
    kServer = 2,
    kFileShare = 3,
    kPrinterShare = 4,
    kCommsShare = 5,
    kIpcShare = 6,
    kDir = 7,
    kFile = 8,
    kLink = 9,
};

// The answer to List, Browse and Folder: errno of the failed call (0 on success) and the entries
// in the order the server gave them. `truncated`: the helper stopped at kMaxEntries or at the
// size of a message.
struct ListReply {
    struct Entry {
        unsigned type = 0;
        std::string name;
        std::string comment;
        bool operator==(const Entry&) const = default;
    };
    static constexpr std::size_t kMaxEntries = 10000;

    int error = 0;
    bool truncated = false;
    std::vector<Entry> entries;

    std::vector<std::string> toFields() const;
    static bool fromFields(const std::vector<std::string>& fields, ListReply* out);
};

}  // namespace torvalen::platform::smb
