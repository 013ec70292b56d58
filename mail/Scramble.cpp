/*
 * Shifts each kept character forward (scramble) or backward (unscramble) along a fixed
 * 94-character alphabet, by the alphabet position of the key character at the same output index,
 * wrapping at the end. Since dropped characters do not advance the key, the two directions undo
 * each other.
 */
#include "mail/Scramble.h"

namespace torvalen::mail {

const char kScrambleAlphabet[] =
    "(p#s "
    "?NHWEajZ/@\\]U{ID25frk_uh<&~m*lLwGi-q:Cv^zbxt8OP4d'TyVg97XM,6n}J;YoKR|F%.Q1`>A0)S[c=+B$e!3";
const char kDefaultScrambleKey[] = "WER_DZQXMI";

// The literal must hold exactly the alphabet plus its terminating NUL, or the lookups and the
// wrap-around below would be off.
static_assert(sizeof(kScrambleAlphabet) == kScrambleAlphabetSize + 1);

namespace {

// Position in the alphabet counted from 1; 0 when absent.
int positionOf(QChar c) {
    if (c.unicode() > 126) return 0;
    const char ch = static_cast<char>(c.unicode());
    for (int i = 0; i < kScrambleAlphabetSize; ++i) {
        if (kScrambleAlphabet[i] == ch) return i + 1;
    }
    return 0;
}

QString trimSpaces(const QString& s) {
    qsizetype b = 0, e = s.size();
    while (b < e && s[b] == QLatin1Char(' '))
        ++b;
    while (e > b && s[e - 1] == QLatin1Char(' '))
        --e;
    return s.mid(b, e - b);
}

}  // namespace

QString ScrambleText(const QString& text, const QString& key, ScrambleDirection direction) {
    const QString input = direction == ScrambleDirection::Scramble ? trimSpaces(text) : text;
    // Repeated to at least input.size() + 1 characters, so k[out.size()] stays in range: a
    // 3-character key and 7-character input give (7+3)/3 = 3 copies, 9 characters.
    const QString k = key.isEmpty() ? key : key.repeated((input.size() + key.size()) / key.size());
    constexpr int n = kScrambleAlphabetSize;
    QString out;
    out.reserve(input.size());
    for (qsizetype i = 0; i < input.size(); ++i) {
        const int p = positionOf(input[i]);
        if (p == 0) continue;
        // The key advances with the characters kept, so that a dropped character leaves the
        // rest of the text unscrambling to itself.
        int shift = k.isEmpty() ? 0 : positionOf(k[out.size()]);
        if (direction == ScrambleDirection::Unscramble) shift = n - shift;
        int s = p + shift;
        // One subtraction is enough, since p and shift are each at most n. For example, p = 90 and
        // shift = 10 give 100, which wraps to 6; unscrambling 6 with 94 - 10 = 84 gives 90 again.
        // A key character outside the alphabet gives shift 0 one way and 94 the other, which also
        // wraps back to p.
        if (s > n) s -= n;
        out += QLatin1Char(kScrambleAlphabet[s - 1]);
    }
    return out;
}

}  // namespace torvalen::mail
