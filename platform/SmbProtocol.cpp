/*
 * Encodes and decodes the length-framed messages exchanged with the SMB helper, and converts
 * requests and replies to and from field lists. encodeMessage and takeMessage handle only framing.
 * Each struct's toFields and fromFields fix the field order, so a request goes out through
 * toFields then encodeMessage, and comes back in through takeMessage then fromFields. Numbers
 * travel as decimal text and are parsed strictly.
 */
#include "platform/SmbProtocol.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace torvalen::platform::smb {

namespace {

// Writes the low 32 bits of n big-endian; e.g. 300 gives 00 00 01 2C.
void putLength(std::string& out, std::size_t n) {
    out.push_back(static_cast<char>((n >> 24) & 0xff));
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    out.push_back(static_cast<char>((n >> 8) & 0xff));
    out.push_back(static_cast<char>(n & 0xff));
}

// The caller must ensure four bytes exist at `at`. Casting each byte to unsigned char keeps bytes
// above 0x7F from sign-extending.
std::size_t getLength(const std::string& in, std::size_t at) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < 4; ++i)
        n = (n << 8) | static_cast<unsigned char>(in[at + i]);
    return n;
}

// The whole text must be the number: "12" passes, while "12x", " 12", "+12" and "" fail, and a
// value out of T's range fails too.
template <typename T>
bool parseNumber(const std::string& text, T* out) {
    if (text.empty()) return false;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, *out);
    return ec == std::errc() && ptr == end;
}

// By the value of Op.
const std::string opNames[] = {"statvfs", "list", "browse", "folder"};

}  // namespace

// For example, the fields {"ab"} give 00 00 00 06, then 00 00 00 02 and the bytes of "ab"; the
// payload is 4 + 2 = 6 bytes.
std::string encodeMessage(const std::vector<std::string>& fields) {
    std::string payload;
    for (const std::string& f : fields) {
        putLength(payload, f.size());
        payload += f;
    }
    std::string out;
    putLength(out, payload.size());
    out += payload;
    return out;
}

Take takeMessage(std::string& buffer, std::vector<std::string>* fields) {
    fields->clear();
    if (buffer.size() < 4) return Take::Incomplete;
    const std::size_t length = getLength(buffer, 0);
    // The length is checked before waiting for the payload, so an announced length above
    // kMaxPayload is refused at once.
    if (length > kMaxPayload) return Take::Malformed;
    if (buffer.size() < 4 + length) return Take::Incomplete;
    std::size_t at = 4;
    const std::size_t end = 4 + length;
    while (at < end) {
        // The fields must tile the payload exactly; a cut-off length header or a field longer than
        // what remains makes the stream Malformed.
        if (end - at < 4) return Take::Malformed;
        const std::size_t n = getLength(buffer, at);
        at += 4;
        if (n > end - at) return Take::Malformed;
        fields->push_back(buffer.substr(at, n));
        at += n;
    }
    // The buffer is consumed only after the whole message parsed, so an Incomplete or Malformed
    // result leaves it as it was.
    buffer.erase(0, end);
    return Take::Message;
}

// The order is op name, url, workgroup, user, password, time-out, port, the order fromFields reads
// back.
std::vector<std::string> Request::toFields() const {
    return {
        opNames[static_cast<int>(op)], url, workgroup, user, password, std::to_string(timeoutMs),
        std::to_string(port)};
}

// Needs exactly seven fields and one of the four op names, a positive time-out and a port from 0
// to 65535. On false, *out may already be partly written.
bool Request::fromFields(const std::vector<std::string>& fields, Request* out) {
    if (fields.size() != 7) return false;
    const auto name = std::find(std::begin(opNames), std::end(opNames), fields[0]);
    if (name == std::end(opNames)) return false;
    out->op = static_cast<Op>(name - std::begin(opNames));
    out->url = fields[1];
    out->workgroup = fields[2];
    out->user = fields[3];
    out->password = fields[4];
    return parseNumber(fields[5], &out->timeoutMs) && out->timeoutMs > 0 &&
           parseNumber(fields[6], &out->port) && out->port >= 0 && out->port <= 65535;
}

std::vector<std::string> StatvfsReply::toFields() const {
    return {std::to_string(error),     std::to_string(st.bsize), std::to_string(st.frsize),
            std::to_string(st.blocks), std::to_string(st.bfree), std::to_string(st.bavail),
            std::to_string(st.flags)};
}

// Reads the errno, then the six statvfs numbers, in toFields' order.
bool StatvfsReply::fromFields(const std::vector<std::string>& fields, StatvfsReply* out) {
    return fields.size() == 7 && parseNumber(fields[0], &out->error) &&
           parseNumber(fields[1], &out->st.bsize) && parseNumber(fields[2], &out->st.frsize) &&
           parseNumber(fields[3], &out->st.blocks) && parseNumber(fields[4], &out->st.bfree) &&
           parseNumber(fields[5], &out->st.bavail) && parseNumber(fields[6], &out->st.flags);
}

// Two header fields, then three per entry; two entries give 8 fields.
std::vector<std::string> ListReply::toFields() const {
    std::vector<std::string> fields = {std::to_string(error), truncated ? "1" : "0"};
    for (const Entry& e : entries) {
        fields.push_back(std::to_string(e.type));
        fields.push_back(e.name);
        fields.push_back(e.comment);
    }
    return fields;
}

bool ListReply::fromFields(const std::vector<std::string>& fields, ListReply* out) {
    out->entries.clear();
    // The count must be 2 + 3k, and the truncated flag must be exactly "0" or "1".
    if (fields.size() < 2 || (fields.size() - 2) % 3 != 0) return false;
    if (!parseNumber(fields[0], &out->error) || (fields[1] != "0" && fields[1] != "1"))
        return false;
    out->truncated = fields[1] == "1";
    for (std::size_t i = 2; i < fields.size(); i += 3) {
        Entry e;
        if (!parseNumber(fields[i], &e.type)) return false;
        e.name = fields[i + 1];
        e.comment = fields[i + 2];
        out->entries.push_back(std::move(e));
    }
    return true;
}

}  // namespace torvalen::platform::smb
