/*
 * Builds and checks the controller's frames and data blocks as pure byte work, with no I/O. Select
 * frames repeat the address and command (or the serial bytes) behind a fixed seven-byte preamble.
 * Data frames wrap their data in 01, a length sent low byte first, and 03. Every built frame ends
 * with the end-around-carry checksum. AnswerFrame::parse cuts a received answer to its announced
 * length, and the take functions read fields by data offset through at and u16, which give 0
 * outside that length. Numbers go out as BCD or as little-endian fields clamped to what the field
 * can carry, and clock and time texts come back by nibbles.
 */
#include "server/link/frames.h"

#include "common/functions.h"
#include "common/language.h"
#include "platform/text/cp1251.h"
#include "server/core/texts.h"

#include <QLocale>
#include <QRegularExpression>

#include <algorithm>

namespace server::link {
namespace {

// Clamps to 0..99, then puts the tens in the high nibble: 47 gives 0x47, and 123 gives 0x99.
std::uint8_t bcd(int value)
{
    value = std::clamp(value, 0, 99);
    return std::uint8_t(((value / 10) << 4) | (value % 10));
}

std::int32_t clampInt(std::int32_t v, std::int32_t lo, std::int32_t hi)
{
    return std::clamp(v, lo, hi);
}

// Little-endian, clamped to 0..0xFFFF: 300 gives 2C 01, and 70000 gives FF FF.
void putU16(std::uint8_t *p, std::int32_t value)
{
    const auto v = std::uint16_t(clampInt(value, 0, 0xFFFF));
    p[0] = std::uint8_t(v & 0xFF);
    p[1] = std::uint8_t(v >> 8);
}

void put2(std::uint8_t *p, const std::array<std::uint8_t, 2> &b)
{
    p[0] = b[0];
    p[1] = b[1];
}

// Bit 0 is needNull, bit 1 is area1 and bit 2 is area2; takeParams reads back the same bits.
std::uint8_t flagsByte(bool needNull, bool area1, bool area2)
{
    return std::uint8_t((needNull ? 1 : 0) | (area1 ? 2 : 0) | (area2 ? 4 : 0));
}

// row1 goes in the high nibble and row2 in the low one, each clamped to 0..15: 3 and 20 give 0x3F.
std::uint8_t indicatorsByte(std::int32_t row1, std::int32_t row2)
{
    return std::uint8_t((clampInt(row1, 0, 15) << 4) | clampInt(row2, 0, 15));
}

// The hours byte follows the minutes byte, as timeBytes writes them: 0x08 then 0x17 gives "17:08".
QString answerTime(const AnswerFrame &a, int offset)
{
    return nibbleText(a.at(offset + 1)) + QLatin1Char(':') + nibbleText(a.at(offset));
}

// The high two digits are at offset+1: 0x34 then 0x12 gives "1234", which is 1234, the inverse of
// fourDigitBytes.
std::int32_t answerFourDigits(const AnswerFrame &a, int offset)
{
    return (nibbleText(a.at(offset + 1)) + nibbleText(a.at(offset))).toInt();
}

// The system's long time format without the time zone, which the clock text never shows.
QString systemTimeText(const QTime &t)
{
    QString format = QLocale::system().timeFormat(QLocale::LongFormat);
    // Drops every run of 't' together with the blanks before it, so "HH:mm:ss t" becomes
    // "HH:mm:ss".
    format.remove(QRegularExpression(QStringLiteral("\\s*t+")));
    return QLocale::system().toString(t, format.trimmed());
}

QChar systemDateSeparator()
{
    // Takes the first non-letter of the short date format ('.' for "dd.MM.yyyy") and falls back to
    // '.' when the format has only letters.
    for (QChar c : QLocale::system().dateFormat(QLocale::ShortFormat))
        if (!c.isLetter())
            return c;
    return QLatin1Char('.');
}

} // namespace

std::uint8_t checksum(Bytes bytes)
{
    // The sum stays at or below 255 after each step, because 255 + 255 - 255 = 255. For example
    // 0xF0 + 0x20 = 272, which becomes 17. Empty input gives 0.
    unsigned s = 0;
    for (std::uint8_t b : bytes) {
        s += b;
        if (s > 255)
            s -= 255;
    }
    return std::uint8_t(s);
}

std::uint8_t hexByte(const QString &text)
{
    // Only the low byte is kept, so a longer hex text such as "123" gives 0x23.
    return std::uint8_t(common::HexToInt64(text) & 0xFF);
}

std::uint8_t addressByte(const QString &networkNumber)
{
    return hexByte(networkNumber);
}

std::array<std::uint8_t, 3> serialBytes(const QString &serialNumber)
{
    return {hexByte(serialNumber.mid(0, 2)), hexByte(serialNumber.mid(2, 2)), hexByte(serialNumber.mid(4, 2))};
}

static void appendChecksum(QByteArray &frame)
{
    // The checksum covers every byte already in the frame, preamble included: 7 + 4 + 1 gives the
    // 12 bytes of SelectFrameSize.
    frame.append(char(checksum(Bytes(reinterpret_cast<const std::uint8_t *>(frame.constData()), size_t(frame.size())))));
}

static const char kPreamble[] = "\x02\xAA\xBB\xCC\xDD\xEE\xFF";

QByteArray selectFrame(std::uint8_t address, std::uint8_t command)
{
    // Copies exactly seven bytes, so the literal's terminating zero is not part of the frame.
    QByteArray f(kPreamble, 7);
    f.append(char(address));
    f.append(char(address));
    f.append(char(command));
    f.append(char(command));
    appendChecksum(f);
    return f;
}

QByteArray selectBySerialFrame(const QString &serialNumber)
{
    QByteArray f(kPreamble, 7);
    // Two zero address bytes, then the three serial bytes twice and the checksum: 7 + 2 + 6 + 1 =
    // 16, which is SerialSelectFrameSize.
    f.append('\0');
    f.append('\0');
    const auto s = serialBytes(serialNumber);
    for (int twice = 0; twice < 2; ++twice)
        for (std::uint8_t b : s)
            f.append(char(b));
    appendChecksum(f);
    return f;
}

QByteArray dataFrame(const QByteArray &data)
{
    QByteArray f;
    f.append(char(mark::FrameStart));
    // Low byte first: 46 bytes of data give 2E 00.
    f.append(char(data.size() & 0xFF));
    f.append(char((data.size() >> 8) & 0xFF));
    f.append(data);
    f.append(char(mark::FrameEnd));
    appendChecksum(f);
    return f;
}

QString hexDump(Bytes bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    QString out;
    out.reserve(qsizetype(bytes.size() * 3));
    for (std::uint8_t b : bytes) {
        out += QLatin1Char(digits[b >> 4]);
        out += QLatin1Char(digits[b & 15]);
        out += QLatin1Char(' ');
    }
    return out;
}

QString nibbleText(std::uint8_t byte)
{
    // Each nibble is printed in decimal, so a BCD byte such as 0x59 reads directly as "59".
    return QString::number(byte >> 4) + QString::number(byte & 15);
}

QString answerSerialText(Bytes frame)
{
    if (frame.size() < 6)
        return {};
    // Frame offsets 3 to 5 follow 01 and the two length bytes.
    return nibbleText(frame[3]) + nibbleText(frame[4]) + nibbleText(frame[5]);
}

std::optional<AnswerFrame> AnswerFrame::parse(Bytes frame)
{
    if (frame.size() < size_t(AnswerHeaderSize) || frame[0] != mark::FrameStart)
        return std::nullopt;
    // The length is little-endian, and total = 3 + L + 2, so L = 10 needs 15 bytes; any bytes
    // beyond total are cut off.
    const int length = frame[1] | (frame[2] << 8);
    const size_t total = size_t(AnswerHeaderSize + length + AnswerTrailerSize);
    if (frame.size() < total)
        return std::nullopt;
    return AnswerFrame(frame.first(total), length);
}

bool AnswerFrame::checksumOk() const
{
    // The last byte must equal the checksum of all bytes before it. The frame always holds at
    // least 5 bytes, so size - 1 is at least 4.
    return checksum(bytes().first(frame_.size() - 1)) == frame_.back();
}

std::array<std::uint8_t, ClockBlockSize> clockBlock(const QDateTime &when)
{
    const QDate d = when.date();
    const QTime t = when.time();
    // Qt counts Monday 1 to Sunday 7; % 7 + 1 turns this into Sunday 1, Monday 2 … Saturday 7.
    return {bcd(t.second()), bcd(t.minute()), bcd(t.hour()), std::uint8_t(d.dayOfWeek() % 7 + 1),
            bcd(d.day()),    bcd(d.month()),  bcd(d.year() % 100)};
}

QString weekdayName(int number, const common::InterfaceTexts &texts)
{
    if (number < 1 || number > 7)
        return {};
    // Sunday (1) takes s6, and Monday to Saturday (2 to 7) take s0 to s5.
    return texts[number == 1 ? tx::s6 : tx::s0 + number - 2];
}

QString controllerClockText(const std::array<std::uint8_t, ClockBlockSize> &b, const common::InterfaceTexts &texts)
{
    // The block runs seconds, minutes, hours, so the hours come from b[2].
    QString s = nibbleText(b[2]) + QLatin1Char(':') + nibbleText(b[1]) + QLatin1Char(':') + nibbleText(b[0]);
    if (b[3] >= 1 && b[3] <= 7)
        s += QStringLiteral(", ") + weekdayName(b[3], texts) + QStringLiteral(", ");
    else
        s += QStringLiteral(", ??????? , ");
    return s + nibbleText(b[4]) + QLatin1Char('.') + nibbleText(b[5]) + QLatin1Char('.') + nibbleText(b[6]);
}

QString pcClockText(const QDateTime &when, const common::InterfaceTexts &texts)
{
    const QDate d = when.date();
    const QChar sep = systemDateSeparator();
    auto two = [](int v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); };
    return systemTimeText(when.time()) + QStringLiteral(", ") + weekdayName(d.dayOfWeek() % 7 + 1, texts)
         + QStringLiteral(", ") + two(d.day()) + sep + two(d.month()) + sep + two(d.year() % 100);
}

std::array<std::uint8_t, CountersBlockSize> countersBlock(const CValue &amounts)
{
    std::array<std::uint8_t, CountersBlockSize> out {};
    for (int k = 1; k <= 8; ++k) {
        // Counter k is stored at 3(k-1), low byte first: 70000 = 0x011170 is sent as 70 11 01.
        const std::int64_t v = std::clamp<std::int64_t>(amounts.GetCounter(k), 0, MaxCounterAmount);
        const size_t o = size_t(3 * (k - 1));
        out[o] = std::uint8_t(v & 0xFF);
        out[o + 1] = std::uint8_t((v >> 8) & 0xFF);
        out[o + 2] = std::uint8_t((v >> 16) & 0xFF);
    }
    return out;
}

int takeCounters(const AnswerFrame &answer, CValue &target)
{
    int k = 0;
    // Counter k+1 lies at data offsets 3 + 3k .. 5 + 3k (frame offsets 6 + 3k ..).
    while (k < 8 && answer.has(3 + 3 * k, 3)) {
        const int o = 3 + 3 * k;
        // Rebuilt low byte first, as countersBlock writes it. The loop stops at the first counter
        // not wholly inside the answer, and the later counters of target keep their values.
        target.SetCounter(k + 1, std::int32_t(answer.at(o) | (answer.at(o + 1) << 8) | (answer.at(o + 2) << 16)));
        ++k;
    }
    return k;
}

std::array<std::uint8_t, 2> timeBytes(const QString &hhmm)
{
    static const QRegularExpression shape(QStringLiteral("^[0-9]{2}:[0-9]{2}$"));
    // Exactly two digits, a colon and two digits are needed; "7:05" gives 00 00.
    if (!shape.match(hhmm).hasMatch())
        return {0, 0};
    // The digits are read as hex, which makes them BCD: "17:08" gives 08 17, minutes first.
    return {hexByte(hhmm.mid(3, 2)), hexByte(hhmm.mid(0, 2))};
}

std::array<std::uint8_t, 2> fourDigitBytes(std::int32_t value)
{
    const int v = clampInt(value, 0, 9999);
    // 1234 gives bcd(34) = 0x34, then bcd(12) = 0x12.
    return {bcd(v % 100), bcd(v / 100)};
}

std::array<std::uint8_t, ParamBlockSize> paramBlock(const QString &serialNumber, const QString &networkNumber,
                                                    const CParameters &p)
{
    std::array<std::uint8_t, ParamBlockSize> b {};
    const auto s = serialBytes(serialNumber);
    // The serial bytes fill 0..5 twice and the address byte fills 6 and 7, as in the two select
    // frames.
    std::copy(s.begin(), s.end(), b.begin());
    std::copy(s.begin(), s.end(), b.begin() + 3);
    b[6] = b[7] = addressByte(networkNumber);
    const DoorParameters &d1 = p.Door1;
    const DoorParameters &d2 = p.Door2;
    putU16(&b[8], d1.Period);
    b[10] = indicatorsByte(d1.Indicator1, d1.Indicator2);
    putU16(&b[11], d2.Period);
    b[13] = indicatorsByte(d2.Indicator1, d2.Indicator2);
    b[14] = flagsByte(d1.NeedNull, d1.Area1NeedNull, d1.Area2NeedNull);
    put2(&b[15], timeBytes(d1.TimeNull));
    put2(&b[17], fourDigitBytes(d1.BeginIn));
    put2(&b[19], fourDigitBytes(d1.BeginOut));
    b[21] = flagsByte(d2.NeedNull, d2.Area1NeedNull, d2.Area2NeedNull);
    put2(&b[22], timeBytes(d2.TimeNull));
    put2(&b[24], fourDigitBytes(d2.BeginIn));
    put2(&b[26], fourDigitBytes(d2.BeginOut));
    put2(&b[28], timeBytes(d1.Area1TimeNull));
    put2(&b[30], timeBytes(d1.Area2TimeNull));
    put2(&b[32], timeBytes(d2.Area1TimeNull));
    put2(&b[34], timeBytes(d2.Area2TimeNull));
    b[36] = std::uint8_t(clampInt(d1.SensOpen, 0, 255));
    b[37] = std::uint8_t(clampInt(d1.SensClose, 0, 255));
    b[38] = std::uint8_t(clampInt(d2.SensOpen, 0, 255));
    b[39] = std::uint8_t(clampInt(d2.SensClose, 0, 255));
    // BlockTime is doubled in 64 bits so that the product cannot overflow before the clamp;
    // takeParams halves it again.
    putU16(&b[40], std::int32_t(std::clamp<std::int64_t>(std::int64_t(d1.BlockTime) * 2, 0, 0xFFFF)));
    b[42] = d1.BlockBeep ? 1 : 0;
    putU16(&b[43], std::int32_t(std::clamp<std::int64_t>(std::int64_t(d2.BlockTime) * 2, 0, 0xFFFF)));
    b[45] = d2.BlockBeep ? 1 : 0;
    return b;
}

bool takeParams(const AnswerFrame &a, CParameters &p)
{
    // Checked before any assignment, so a short answer leaves the record unchanged.
    if (!a.has(0, ParamAnswerBaseLength))
        return false;

    QByteArray version;
    // Data offsets 3 to 7 hold the version text. Zero bytes are skipped wherever they stand, not
    // treated as an end.
    for (int o = 3; o <= 7; ++o)
        if (a.at(o) != 0)
            version.append(char(a.at(o)));
    p.Version = text::fromCp1251(version);
    p.Number = nibbleText(a.at(8));

    DoorParameters *doors[2] = {&p.Door1, &p.Door2};
    for (int i = 0; i < 2; ++i) {
        // Door i has its period at 9 + 3i and its indicators byte two further on.
        const int o = 9 + 3 * i;
        doors[i]->Period = a.u16(o);
        doors[i]->Indicator1 = a.at(o + 2) >> 4;
        doors[i]->Indicator2 = a.at(o + 2) & 15;
    }
    for (int i = 0; i < 2; ++i) {
        // The door blocks are 7 bytes each, at 15 and 22: flags, the zero time, begin in, begin
        // out.
        const int o = 15 + 7 * i;
        const std::uint8_t flags = a.at(o);
        doors[i]->NeedNull = flags & 1;
        doors[i]->Area1NeedNull = flags & 2;
        doors[i]->Area2NeedNull = flags & 4;
        doors[i]->TimeNull = answerTime(a, o + 1);
        doors[i]->BeginIn = answerFourDigits(a, o + 3);
        doors[i]->BeginOut = answerFourDigits(a, o + 5);
    }
    // A 16-bit count of 48s plus a remainder byte: 2 and 5 give 101.
    p.TransCount = 48 * a.u16(29) + a.at(31);
    p.FreeCount = 48 * a.u16(32) + a.at(34);
    p.Door1.Area1TimeNull = answerTime(a, 35);
    p.Door1.Area2TimeNull = answerTime(a, 37);
    p.Door2.Area1TimeNull = answerTime(a, 39);
    p.Door2.Area2TimeNull = answerTime(a, 41);
    p.Door1.SensOpen = a.at(43);
    p.Door1.SensClose = a.at(44);
    p.Door2.SensOpen = a.at(45);
    p.Door2.SensClose = a.at(46);
    // Alarm fields only when the answer holds them: older controllers send a shorter block.
    for (int i = 0; i < 2; ++i) {
        const int o = 47 + 3 * i;
        // The alarm fields lie at data offsets 47 and 50, so L = 53 gives both doors and L = 47 to
        // 49 gives neither. Reading halves the value, so an odd raw value loses its low bit.
        if (a.has(o, 3)) {
            doors[i]->BlockTime = a.u16(o) / 2;
            doors[i]->BlockBeep = a.at(o + 2) != 0;
        }
    }
    return true;
}

} // namespace server::link
