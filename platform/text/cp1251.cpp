/*
 * Converts between code page 1251 bytes and Qt text, one character per byte, and works on 1251
 * bytes directly. Decoding reads the kHigh table; encoding uses a reverse table built from kHigh
 * once, on first use, so the two directions always agree. Case mapping works byte by byte with no
 * conversion to Unicode. firstUnheld relies on toCp1251Char returning '?' to find characters that
 * have no byte.
 */
#include "platform/text/cp1251.h"

#include <array>

namespace text {
namespace {

// Unicode code points of bytes 0x80..0xFF.
constexpr std::array<char16_t, 128> kHigh = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x0098, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,
};

// Bytes are zero-initialised, so 0 means "no byte"; every mapped byte is at least 0x80, so a real
// mapping is never 0.
struct ReverseTable {
    // Index: Unicode code point below 0x2200 covers every 1251 character.
    std::array<unsigned char, 0x2200> bytes{};
    constexpr ReverseTable()
    {
        for (int i = 0; i < 128; ++i) {
            if (kHigh[i] != 0)
                bytes[kHigh[i]] = static_cast<unsigned char>(0x80 + i);
        }
    }
};

const ReverseTable &reverse()
{
    // Built on the first call, and C++ makes that first construction thread-safe; later calls
    // share the same table.
    static const ReverseTable table;
    return table;
}

// ASCII and the a..я range sit exactly 32 above their capitals; the other Cyrillic letters are not
// 32 apart, so each is paired by hand. Example: 0xE0 becomes 0xC0. Any other byte comes back
// unchanged.
unsigned char upperByte(unsigned char b)
{
    if (b >= 'a' && b <= 'z')
        return b - 32;
    if (b >= 0xE0)                // а..я -> А..Я
        return b - 32;
    switch (b) {
    case 0xB8: return 0xA8;       // ё
    case 0xBA: return 0xAA;       // є
    case 0xBF: return 0xAF;       // ї
    case 0xB3: return 0xB2;       // і
    case 0xB4: return 0xA5;       // ґ
    case 0xA2: return 0xA1;       // ў
    case 0xBC: return 0xA3;       // ј
    case 0xBE: return 0xBD;       // ѕ
    case 0x90: return 0x80;       // ђ
    case 0x83: return 0x81;       // ѓ
    case 0x9A: return 0x8A;       // љ
    case 0x9C: return 0x8C;       // њ
    case 0x9D: return 0x8D;       // ќ
    case 0x9E: return 0x8E;       // ћ
    case 0x9F: return 0x8F;       // џ
    default: return b;
    }
}

// The switch must stay the exact inverse of upperByte's so that a round trip keeps each letter.
unsigned char lowerByte(unsigned char b)
{
    if (b >= 'A' && b <= 'Z')
        return b + 32;
    if (b >= 0xC0 && b <= 0xDF)
        return b + 32;
    switch (b) {
    case 0xA8: return 0xB8;
    case 0xAA: return 0xBA;
    case 0xAF: return 0xBF;
    case 0xB2: return 0xB3;
    case 0xA5: return 0xB4;
    case 0xA1: return 0xA2;
    case 0xA3: return 0xBC;
    case 0xBD: return 0xBE;
    case 0x80: return 0x90;
    case 0x81: return 0x83;
    case 0x8A: return 0x9A;
    case 0x8C: return 0x9C;
    case 0x8D: return 0x9D;
    case 0x8E: return 0x9E;
    case 0x8F: return 0x9F;
    default: return b;
    }
}

} // namespace

QChar fromCp1251Char(char byte)
{
    const auto b = static_cast<unsigned char>(byte);
    // Bytes below 0x80 are ASCII with the same code; for example, byte 0x80 reads kHigh[0].
    return b < 0x80 ? QChar(b) : QChar(kHigh[b - 0x80]);
}

char toCp1251Char(QChar c)
{
    const char16_t u = c.unicode();
    if (u < 0x80)
        return static_cast<char>(u);
    // The bounds check keeps code points above the table out of range; a zero entry means 1251 has
    // no byte for the character.
    if (u < reverse().bytes.size()) {
        const unsigned char b = reverse().bytes[u];
        if (b != 0)
            return static_cast<char>(b);
    }
    return '?';
}

QString firstUnheld(QStringView s)
{
    for (qsizetype i = 0; i < s.size(); ++i) {
        const QChar c = s[i];
        // A literal '?' is skipped because toCp1251Char also returns '?' for it, and it would
        // otherwise count as unheld.
        if (c == u'?' || toCp1251Char(c) != '?')
            continue;
        // A high surrogate followed by a low one is returned as a single code point; a lone
        // surrogate is returned alone.
        if (c.isHighSurrogate() && i + 1 < s.size() && s[i + 1].isLowSurrogate())
            return s.sliced(i, 2).toString();
        return QString(c);
    }
    return QString();
}

QString characterName(const QString &character)
{
    if (character.isEmpty())
        return QString();
    const char32_t code = character.size() == 2 && character[0].isHighSurrogate() && character[1].isLowSurrogate()
                              ? QChar::surrogateToUcs4(character[0], character[1])
                              : character[0].unicode();
    // Example: "ß" has code 0xDF, giving "DF", padded to "00DF".
    const QString hex = QString::number(quint32(code), 16).toUpper().rightJustified(4, u'0');
    // A control or a lone surrogate shows nothing by itself.
    const bool visible = QChar::isPrint(code) && !QChar::isSurrogate(code);
    return visible ? QStringLiteral("%1 (U+%2)").arg(character, hex) : QStringLiteral("U+%1").arg(hex);
}

QString fromCp1251(QByteArrayView bytes)
{
    QString out(bytes.size(), Qt::Uninitialized);
    QChar *dst = out.data();
    for (qsizetype i = 0; i < bytes.size(); ++i)
        dst[i] = fromCp1251Char(bytes[i]);
    return out;
}

QByteArray toCp1251(QStringView s)
{
    // One byte per UTF-16 unit, so a surrogate pair becomes two '?' bytes.
    QByteArray out(s.size(), Qt::Uninitialized);
    char *dst = out.data();
    for (qsizetype i = 0; i < s.size(); ++i)
        dst[i] = toCp1251Char(s[i]);
    return out;
}

QByteArray upper1251(QByteArrayView bytes)
{
    QByteArray out(bytes.size(), Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i)
        out[i] = static_cast<char>(upperByte(static_cast<unsigned char>(bytes[i])));
    return out;
}

QByteArray lower1251(QByteArrayView bytes)
{
    QByteArray out(bytes.size(), Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i)
        out[i] = static_cast<char>(lowerByte(static_cast<unsigned char>(bytes[i])));
    return out;
}

bool sameText(QStringView a, QStringView b)
{
    // Uses Qt's Unicode case folding, not the byte mapping of upper1251 and lower1251.
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

} // namespace text
