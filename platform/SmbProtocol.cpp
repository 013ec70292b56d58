#include "platform/SmbProtocol.h"

#include <charconv>
#include <cstdint>

namespace torvalen::platform::smb {

namespace {

void putLength(std::string& out, std::size_t n) {
    out.push_back(static_cast<char>((n >> 24) & 0xff));
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    out.push_back(static_cast<char>((n >> 8) & 0xff));
    out.push_back(static_cast<char>(n & 0xff));
}

std::size_t getLength(const std::string& in, std::size_t at) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < 4; ++i)
        n = (n << 8) | static_cast<unsigned char>(in[at + i]);
    return n;
}

template <typename T>
bool parseNumber(const std::string& text, T* out) {
    if (text.empty()) return false;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, *out);
    return ec == std::errc() && ptr == end;
}

const char kStatvfs[] = "statvfs";

}  // namespace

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
    if (length > kMaxPayload) return Take::Malformed;
    if (buffer.size() < 4 + length) return Take::Incomplete;
    std::size_t at = 4;
    const std::size_t end = 4 + length;
    while (at < end) {
        if (end - at < 4) return Take::Malformed;
        const std::size_t n = getLength(buffer, at);
        at += 4;
        if (n > end - at) return Take::Malformed;
        fields->push_back(buffer.substr(at, n));
        at += n;
    }
    buffer.erase(0, end);
    return Take::Message;
}

std::vector<std::string> StatvfsRequest::toFields() const {
    return {
        kStatvfs, url, workgroup, user, password, std::to_string(timeoutMs), std::to_string(port)};
}

bool StatvfsRequest::fromFields(const std::vector<std::string>& fields, StatvfsRequest* out) {
    if (fields.size() != 7 || fields[0] != kStatvfs) return false;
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

bool StatvfsReply::fromFields(const std::vector<std::string>& fields, StatvfsReply* out) {
    return fields.size() == 7 && parseNumber(fields[0], &out->error) &&
           parseNumber(fields[1], &out->st.bsize) && parseNumber(fields[2], &out->st.frsize) &&
           parseNumber(fields[3], &out->st.blocks) && parseNumber(fields[4], &out->st.bfree) &&
           parseNumber(fields[5], &out->st.bavail) && parseNumber(fields[6], &out->st.flags);
}

}  // namespace torvalen::platform::smb
