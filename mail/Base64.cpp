/*
 * Turns bytes into Base64 text: each full group of three bytes becomes four 6-bit alphabet
 * indexes, and a one- or two-byte tail is padded with "=" to four characters; the text form
 * encodes the string's UTF-8 bytes.
 */
#include "mail/Base64.h"

namespace torvalen::mail {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

QByteArray EncodeB64(const QByteArray& in) {
    const qsizetype n = in.size();
    const qsizetype rest = n % 3;
    QByteArray out;
    out.reserve(4 * ((n + 2) / 3));
    auto byte = [&](qsizetype i) { return static_cast<quint8>(in[i]); };
    qsizetype i = 0;
    for (; i + 3 <= n; i += 3) {
        const quint8 b0 = byte(i), b1 = byte(i + 1), b2 = byte(i + 2);
        out += kAlphabet[b0 >> 2];
        // The low four bits of b0 move up beside the high four of b1; "Man" (77, 97, 110) gives
        // indexes 19, 22, 5, 46, that is "TWFu".
        out += kAlphabet[((b0 << 4) & 63) | (b1 >> 4)];
        out += kAlphabet[((b1 << 2) & 63) | (b2 >> 6)];
        out += kAlphabet[b2 & 63];
    }
    if (rest == 1) {
        const quint8 b0 = byte(i);
        out += kAlphabet[b0 >> 2];
        out += kAlphabet[(b0 << 4) & 63];
        out += "==";
    } else if (rest == 2) {
        const quint8 b0 = byte(i), b1 = byte(i + 1);
        out += kAlphabet[b0 >> 2];
        out += kAlphabet[((b0 << 4) & 63) | (b1 >> 4)];
        out += kAlphabet[(b1 << 2) & 63];
        out += '=';
    }
    return out;
}

QString EncodeB64FromStringToString(const QString& input) {
    if (input.isEmpty()) return QString();
    return QString::fromLatin1(EncodeB64(input.toUtf8()));
}

}  // namespace torvalen::mail
