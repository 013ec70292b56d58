// The text helpers: number conversions, Base64, the address finder and the byte-exact text of
// file names. Each is checked against a property that must hold for every input.
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "core/Convert.h"
#include "mail/Base64.h"
#include "mail/EmailAddress.h"
#include "platform/RawText.h"

using namespace torvalen;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const QString text = QString::fromUtf8(bytes);

    // Byte-exact text: every byte string comes back unchanged.
    bool invalid = false;
    const QString raw = platform::textFromBytes(bytes, &invalid);
    if (platform::bytesFromText(raw) != bytes) std::abort();
    if (!invalid && raw != text && !bytes.startsWith("\xEF\xBB\xBF")) std::abort();

    // Numbers: conversions either fail or give a value within range, rounded to the nearest.
    const double v = core::numericValue(text);
    if (std::isnan(v)) std::abort();
    if (const auto n = core::toInt16(v)) {
        if (std::fabs(double(*n) - v) > 0.5) std::abort();
    }
    if (const auto n = core::toInt32(v)) {
        if (std::fabs(double(*n) - v) > 0.5) std::abort();
    }
    if (const auto s = core::strictNumber(text)) {
        if (!std::isfinite(*s)) std::abort();
    }
    core::toBool(text);

    // Base64 agrees with the standard form.
    if (mail::EncodeB64(bytes) != bytes.toBase64()) std::abort();
    if (mail::EncodeB64FromStringToString(text).toLatin1() != text.toUtf8().toBase64())
        std::abort();

    // The address found is one word of allowed characters holding "@", or nothing.
    const QString address = mail::FindEmailAddress(text);
    if (!address.isEmpty()) {
        if (!address.contains(QLatin1Char('@'))) std::abort();
        for (const QChar c : address) {
            const bool allowed = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
                                 (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
                                 (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
                                 c == QLatin1Char('@') || c == QLatin1Char('.') ||
                                 c == QLatin1Char('_') || c == QLatin1Char('-');
            if (!allowed) std::abort();
        }
        if (!text.contains(address)) std::abort();
    }
    return 0;
}
