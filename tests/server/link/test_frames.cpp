/*
 * Checks the byte encodings of the controller link and their decoding. Frames, addresses, serial
 * digits, clock blocks, counter blocks, time fields and the parameter block are compared against
 * spaced hex text. Answer frames built by the simulator's answerFrame are parsed and read with
 * takeCounters and takeParams. Short, overlong and random frames show that every AnswerFrame
 * accessor stays inside the frame's declared length. The helpers move bytes between QByteArray,
 * the Bytes view and std::array blocks, so each case reads as the bytes that travel.
 */
#include "common/language.h"
#include "server/base/texts.h"
#include "server/link/frames.h"
#include "tools/controller-sim/controllersim.h"

#include <gtest/gtest.h>

#include <random>

using namespace server::link;
using server::CParameters;
using server::CValue;

namespace {

using sim::answerFrame;

// Spaces are stripped first so cases can be written byte by byte; an empty text gives an empty
// array.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// The result points into the array's storage, so the tests keep each frame in a named variable for
// as long as the view is read.
Bytes bytesOf(const QByteArray &a)
{
    return Bytes(reinterpret_cast<const std::uint8_t *>(a.constData()), size_t(a.size()));
}

// Accepts any container with data() and size(), such as the std::array blocks the encoders return,
// so they can be compared with hex().
QByteArray toArray(const auto &a)
{
    return QByteArray(reinterpret_cast<const char *>(a.data()), qsizetype(a.size()));
}

// Built on first call and shared by every test; the clock texts take their weekday names from it.
const common::InterfaceTexts &texts()
{
    static const common::InterfaceTexts t(server::serverLanguageKeys());
    return t;
}

} // namespace

// The expected values follow an end-around-carry sum: each time the total passes 255, 255 is taken
// off. So FE 02 01 runs 254, 256 → 1, then 2, and FF stays FF rather than becoming 00.
TEST(Frames, Checksum)
{
    struct Case { const char *bytes; int expected; };
    const Case cases[] = {
        {"02 AA BB CC DD EE FF 01 01 25 25", 0x4E},
        {"02 AA BB CC DD EE FF 12 12 21 21", 0x68},
        {"06 06", 0x0C},
        {"01 01 00 00 03", 0x05},
        {"", 0x00},
        {"00 00 00", 0x00},
        {"FF", 0xFF},          // sums to exactly 255
        {"FF 01", 0x01},       // 256: the carry comes around
        {"80 7F", 0xFF},
        {"FF FF", 0xFF},       // 255 + 255 = 510 - 255
        {"FE 02 01", 0x02},
    };
    for (const Case &c : cases) {
        // Labels a failure with the case's hex text, since the loop gives no case number.
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(checksum(bytesOf(hex(c.bytes))), c.expected);
    }
}

TEST(Frames, SelectAndDataFrames)
{
    // A select frame is 02, six fixed bytes, the address twice, the code twice and the checksum of
    // the eleven bytes before it; 4E is the first checksum case above.
    EXPECT_EQ(selectFrame(addressByte("01"), code::GetCounters), hex("02 AA BB CC DD EE FF 01 01 25 25 4E"));
    EXPECT_EQ(selectFrame(addressByte("12"), code::GetTime), hex("02 AA BB CC DD EE FF 12 12 21 21 68"));
    // Only the doubled address and code are compared, leaving the checksum out.
    EXPECT_EQ(selectFrame(addressByte("12"), code::GetTrans).mid(7, 4), hex("12 12 27 27"));
    // The parameter write selects by serial number: 001234 travels as 00 12 34, twice.
    const QByteArray bySerial = selectBySerialFrame("001234");
    ASSERT_EQ(bySerial.size(), SerialSelectFrameSize);
    EXPECT_EQ(bySerial.left(15), hex("02 AA BB CC DD EE FF 00 00 00 12 34 00 12 34"));
    // The sixteenth byte is the checksum over the fifteen before it.
    EXPECT_EQ(std::uint8_t(bySerial[15]), checksum(bytesOf(bySerial.left(15))));

    // A data frame is 01, a two-byte little-endian length, the payload, 03 and a checksum:
    // 01+01+00+00+03 gives 05.
    EXPECT_EQ(dataFrame(hex("00")), hex("01 01 00 00 03 05"));
    EXPECT_EQ(dataFrame(hex("01")), hex("01 01 00 01 03 06"));
    // 300 is 0x012C, so the length reads 2C 01 and the frame is 300 bytes plus five of framing.
    const QByteArray big = dataFrame(QByteArray(300, '\x01'));
    EXPECT_EQ(big.mid(1, 2), hex("2C 01"));
    EXPECT_EQ(big.size(), 305);
}

TEST(Frames, AddressesAndSerialNumbers)
{
    struct Case { const char *text; int expected; };
    // Two hex digits give the byte and a single digit is the low one. Any non-hex character gives
    // 0. Of three digits only the last two count, so 123 gives 0x23.
    const Case addresses[] = {{"12", 0x12}, {"01", 0x01}, {"99", 0x99}, {"1", 0x01}, {"ab", 0xAB},
                              {"1x", 0x00}, {"", 0x00},   {" 1", 0x00}, {"123", 0x23}};
    for (const Case &c : addresses) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(addressByte(c.text), c.expected);
    }
    // Six digits pack into three bytes; a shorter text is padded with zero bytes at the end, as 12
    // gives 12 00 00.
    EXPECT_EQ(toArray(serialBytes("001234")), hex("00 12 34"));
    EXPECT_EQ(toArray(serialBytes("987654")), hex("98 76 54"));
    EXPECT_EQ(toArray(serialBytes("12")), hex("12 00 00"));

    // The serial is the three data bytes after the start byte and two length bytes, each byte
    // written as its two nibbles.
    EXPECT_EQ(answerSerialText(bytesOf(hex("01 0A 00 00 12 34"))), "001234");
    EXPECT_EQ(answerSerialText(bytesOf(hex("01 0A 00 00 12 1A"))), "0012110"); // never six digits
    // With the third serial byte missing, the text is empty.
    EXPECT_EQ(answerSerialText(bytesOf(hex("01 0A 00 00 12"))), "");
    // Each nibble is written as a decimal number, so 0xA9 gives 10 then 9.
    EXPECT_EQ(nibbleText(0x05), "05");
    EXPECT_EQ(nibbleText(0xA9), "109");
    EXPECT_EQ(nibbleText(0xFF), "1515");
}

TEST(Frames, HexDump)
{
    // Raw numbers give the same frame as the GetCounters select above; each byte is two uppercase
    // digits followed by a space.
    EXPECT_EQ(" > 1. " + hexDump(bytesOf(selectFrame(0x01, 0x25))), " > 1. 02 AA BB CC DD EE FF 01 01 25 25 4E ");
    EXPECT_EQ(hexDump(Bytes()), "");
}

TEST(Frames, ClockBlockAndTexts)
{
    // Sunday 2 September 2012, 08:05:09.
    const QDateTime sunday(QDate(2012, 9, 2), QTime(8, 5, 9));
    // The block is seconds, minutes, hours, weekday, day, month and two-digit year, each written
    // as decimal digits read as hex. The weekday counts 1 for Sunday up to 7 for Saturday.
    EXPECT_EQ(toArray(clockBlock(sunday)), hex("09 05 08 01 02 09 12"));
    EXPECT_EQ(clockBlock(QDateTime(QDate(2012, 9, 8), QTime(23, 59, 59)))[3], 7); // Saturday
    EXPECT_EQ(clockBlock(QDateTime(QDate(2012, 9, 3), QTime(0, 0)))[3], 2);       // Monday
    // Only the last two digits of the year travel, so 2100 gives 00.
    EXPECT_EQ(clockBlock(QDateTime(QDate(2100, 1, 1), QTime(0, 0)))[6], 0x00);

    struct Case { const char *block; const char *expected; };
    // Decoding writes a weekday outside 1..7 as the placeholder, and a nibble above 9 as its
    // decimal value.
    const Case cases[] = {
        {"49 40 08 03 18 09 12", "08:40:49, Вторник, 18.09.12"},
        {"00 00 00 01 01 01 00", "00:00:00, Воскресенье, 01.01.00"},
        {"59 59 23 07 31 12 99", "23:59:59, Суббота, 31.12.99"},
        {"09 05 08 00 02 09 12", "08:05:09, ??????? , 02.09.12"},
        {"09 05 08 08 02 09 12", "08:05:09, ??????? , 02.09.12"},
        {"0A 05 1F 02 02 09 12", "115:05:010, Понедельник, 02.09.12"}, // nibbles above 9 as 10..15
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.block);
        // The block starts zeroed and each case supplies every byte of it.
        std::array<std::uint8_t, ClockBlockSize> b {};
        const QByteArray raw = hex(c.block);
        std::copy(raw.begin(), raw.end(), b.begin());
        EXPECT_EQ(controllerClockText(b, texts()), QString::fromUtf8(c.expected));
    }
    const QString pc = pcClockText(sunday, texts());
    EXPECT_TRUE(pc.startsWith("08:05:09")) << pc.toStdString();
    EXPECT_TRUE(pc.contains(", Воскресенье, 02")) << pc.toStdString();
    // The character between month and year is read from the text itself, so only the digits 09 and
    // 12 are checked.
    EXPECT_TRUE(pc.endsWith("09" + pc.mid(pc.size() - 3, 1) + "12")) << pc.toStdString();
}

TEST(Frames, CountersBlock)
{
    // Eight counters of three little-endian bytes each; counter 2 = 300 puts 2C 01 00 at offset 3.
    CValue amounts("05");
    amounts.SetCounter(2, 300);
    EXPECT_EQ(toArray(countersBlock(amounts)), hex("00 00 00 2C 01 00") + QByteArray(18, '\0'));

    // 16777215 is FF FF FF, the largest three-byte value; 10000 is 0x2710, so counter 8 ends the
    // block with 10 27 00.
    CValue edge("05");
    edge.SetCounter(1, 16777215);
    edge.SetCounter(2, 16777216); // cannot be carried: clamped, never wrapped to 0
    edge.SetCounter(3, -5);       // clamped to 0
    edge.SetCounter(8, 10000);
    EXPECT_EQ(toArray(countersBlock(edge)),
              hex("FF FF FF FF FF FF 00 00 00") + QByteArray(12, '\0') + hex("10 27 00"));
}

TEST(Frames, TakeCountersStaysInsideTheAnswer)
{
    const QByteArray serial = hex("00 12 34");
    QByteArray counters;
    // Each counter is 0x2710 with its low byte replaced by its number k, so counter 4 reads
    // 0x2704; counter 1 is then set back to 10000.
    for (int k = 1; k <= 8; ++k)
        counters += hex("10 27 00").replace(0, 1, QByteArray(1, char(k)));
    counters.replace(0, 3, hex("10 27 00")); // counter 1 = 10000

    struct Case { int dataBytes; int expectedCount; };
    // Only whole three-byte counters lying after the serial and inside the data length are taken.
    const Case cases[] = {
        {24, 8}, // full answer, L = 27
        {12, 4}, // L = 15: counters 1 to 4
        {13, 4}, // odd length: the loose byte, end byte and checksum make no counter
        {14, 4},
        {0, 0},  // serial only
        {2, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dataBytes);
        const QByteArray frame = answerFrame(serial + counters.left(c.dataBytes));
        const auto a = AnswerFrame::parse(bytesOf(frame));
        ASSERT_TRUE(a);
        // A fresh record shows that counters past the returned count stay at zero.
        CValue v("01");
        EXPECT_EQ(takeCounters(*a, v), c.expectedCount);
        for (int k = c.expectedCount + 1; k <= 8; ++k) {
            EXPECT_EQ(v.GetCounter(k), 0) << k;
        }
        if (c.expectedCount >= 1) {
            EXPECT_EQ(v.GetCounter(1), 10000);
        }
        if (c.expectedCount >= 4) {
            EXPECT_EQ(v.GetCounter(4), 0x2704);
        }
    }
    // A longer answer than eight counters: the rest is dropped.
    const QByteArray longer = answerFrame(serial + counters + hex("01 02 03")); // outlives the frame's view
    const auto a = AnswerFrame::parse(bytesOf(longer));
    CValue v("01");
    // Three extra bytes past the eighth counter still give eight.
    EXPECT_EQ(takeCounters(*a, v), 8);
}

TEST(Frames, AnswerParseNeverReadsOutside)
{
    // Rejected: input too short for start byte, two length bytes, end byte and checksum, and a
    // start byte other than 01.
    EXPECT_FALSE(AnswerFrame::parse(Bytes()));
    EXPECT_FALSE(AnswerFrame::parse(bytesOf(hex("01"))));
    EXPECT_FALSE(AnswerFrame::parse(bytesOf(hex("01 05"))));
    EXPECT_FALSE(AnswerFrame::parse(bytesOf(hex("02 00 00 03 05"))));
    // The length counts data only: 01 04 00 needs 1+2+4+2 = 9 bytes, but eight are given.
    EXPECT_FALSE(AnswerFrame::parse(bytesOf(hex("01 FF FF 00 12 34 03 00")))); // length beyond the bytes
    EXPECT_FALSE(AnswerFrame::parse(bytesOf(hex("01 04 00 00 12 34 03 00")))); // one byte short

    // An answer with no data still parses, with a matching checksum; reads outside the data give 0
    // rather than framing bytes.
    const QByteArray empty = answerFrame(QByteArray());
    const auto a = AnswerFrame::parse(bytesOf(empty));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->length(), 0);
    EXPECT_TRUE(a->checksumOk());
    EXPECT_FALSE(a->has(0));
    EXPECT_EQ(a->at(0), 0);     // the end byte is never given out as data
    EXPECT_EQ(a->u16(-1), 0);

    // Extra bytes after the frame are not part of it.
    const QByteArray extra = answerFrame(hex("00 12 34")) + hex("AA BB");
    const auto b = AnswerFrame::parse(bytesOf(extra));
    ASSERT_TRUE(b);
    // bytes() covers start byte to checksum, 1+2+3+2 = 8, leaving AA BB outside.
    EXPECT_EQ(b->bytes().size(), 8u);
    EXPECT_TRUE(b->checksumOk());
    // has(offset, count) asks whether count data bytes from offset lie inside the data: 2 plus 2
    // runs past three bytes, and a negative count is refused.
    EXPECT_TRUE(b->has(0, 3));
    EXPECT_FALSE(b->has(2, 2));
    EXPECT_FALSE(b->has(0, -1));

    // Random frames with random length bytes: every accessor stays inside the frame.
    std::mt19937 random(7);
    for (int i = 0; i < 3000; ++i) {
        QByteArray f(int(random() % 80), '\0');
        for (char &c : f)
            c = char(random());
        // A forced start byte of 01 lets many frames past the first check; zeroing the high length
        // byte half the time keeps lengths small enough to fit.
        if (!f.isEmpty())
            f[0] = '\x01';
        if (f.size() >= 3 && random() % 2)
            f[2] = 0;
        const auto p = AnswerFrame::parse(bytesOf(f));
        if (!p)
            continue;
        // Any frame that parse accepts holds its data length plus five framing bytes.
        ASSERT_LE(size_t(p->length()) + 5, size_t(f.size()));
        CValue v;
        // Run for their bounds only; their results are not checked.
        takeCounters(*p, v);
        CParameters params("01");
        takeParams(*p, params);
        (void)p->checksumOk();
    }
}

TEST(Frames, TimeAndFourDigitEncodings)
{
    struct TimeCase { const char *text; const char *bytes; };
    // Only exactly HH:MM is encoded, minutes first; a one-digit hour, another separator or a
    // non-digit gives 00 00.
    const TimeCase times[] = {{"07:30", "30 07"}, {"00:00", "00 00"}, {"23:59", "59 23"},
                              {"7:30", "00 00"},  {"", "00 00"},      {"07-30", "00 00"}, {"07:3x", "00 00"}};
    for (const TimeCase &c : times) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(toArray(timeBytes(c.text)), hex(c.bytes));
    }
    struct DigitCase { int value; const char *bytes; };
    // Low two digits come first; 10000 clamps to 99 99 and a negative value to 00 00.
    const DigitCase digits[] = {{1234, "34 12"}, {0, "00 00"}, {9999, "99 99"}, {7, "07 00"},
                                {10000, "99 99"}, {-1, "00 00"}};
    for (const DigitCase &c : digits) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(toArray(fourDigitBytes(c.value)), hex(c.bytes));
    }
}

TEST(Frames, ParamBlockLayout)
{
    CParameters p("05");
    p.Door1.Period = 300;
    p.Door1.Indicator1 = 2;
    p.Door1.Indicator2 = 3;
    p.Door1.TimeNull = "07:30";
    p.Door1.BeginIn = 1234;
    p.Door1.BeginOut = 0;
    p.Door1.NeedNull = p.Door1.Area1NeedNull = p.Door1.Area2NeedNull = true;
    p.Door1.BlockTime = 30;
    p.Door1.BlockBeep = true;
    p.Door1.SensOpen = 200;
    p.Door1.SensClose = 100;
    p.Door2.NeedNull = false;
    p.Door2.Area1NeedNull = false;
    p.Door2.Area2NeedNull = true;
    p.Door2.Area2TimeNull = "22:15";
    // The block starts with the serial twice and the network number twice.
    const QByteArray b = toArray(paramBlock("001234", "05", p));
    ASSERT_EQ(b.size(), ParamBlockSize);
    EXPECT_EQ(b.mid(0, 6), hex("00 12 34 00 12 34"));
    EXPECT_EQ(b.mid(6, 2), hex("05 05"));
    // Period 300 is 2C 01; the next byte holds indicator 1 in the high nibble and indicator 2 in
    // the low, so 2 and 3 give 23.
    EXPECT_EQ(b.mid(8, 3), hex("2C 01 23"));
    // The flags byte holds NeedNull in bit 0, Area1NeedNull in bit 1 and Area2NeedNull in bit 2;
    // door 1 sets all three, and door 2 only bit 2, giving 04.
    EXPECT_EQ(b.mid(14, 1), hex("07"));
    // TimeNull 07:30 travels as 30 07, BeginIn 1234 as 34 12, BeginOut 0 as 00 00.
    EXPECT_EQ(b.mid(15, 6), hex("30 07 34 12 00 00"));
    EXPECT_EQ(b.mid(21, 1), hex("04"));
    EXPECT_EQ(b.mid(34, 2), hex("15 22"));
    // Sensor thresholds take one byte each: 200 and 100 give C8 64.
    EXPECT_EQ(b.mid(36, 2), hex("C8 64"));
    // The block time is written doubled, so 30 travels as 60 (3C 00), followed by the beep flag.
    EXPECT_EQ(b.mid(40, 3), hex("3C 00 01"));
    EXPECT_EQ(b.mid(43, 3), hex("00 00 00"));

    // Values the encodings cannot carry are clamped to the field.
    CParameters wide("05");
    wide.Door1.Period = 70000;
    wide.Door1.Indicator1 = 16;
    wide.Door1.Indicator2 = -1;
    wide.Door1.SensOpen = 300;
    wide.Door1.BlockTime = 40000;
    const QByteArray w = toArray(paramBlock("001234", "05", wide));
    // Period 70000 clamps to FF FF; indicator 16 clamps to F in the high nibble and -1 to 0 in the
    // low.
    EXPECT_EQ(w.mid(8, 3), hex("FF FF F0"));
    EXPECT_EQ(w.mid(36, 1), hex("FF"));
    // BlockTime 40000 doubled passes 16 bits and clamps to FF FF.
    EXPECT_EQ(w.mid(40, 2), hex("FF FF"));
}

namespace {

// A parameter answer's data (serial first) with recognisable values.
QByteArray paramAnswerData()
{
    // The inline comments give the values the decoding test below expects from each field.
    QByteArray d(53, '\0');
    auto put = [&](int offset, const char *bytes) { d.replace(offset, hex(bytes).size(), hex(bytes)); };
    put(0, "00 12 34");
    put(3, "56 32 2E 31 00"); // "V2.1" and a zero byte
    put(8, "07");
    put(9, "2C 01 23");       // door 1: period 300, rows 2 and 3
    put(12, "3C 00 45");      // door 2: period 60, rows 4 and 5
    put(15, "05 30 07 34 12 00 00");
    put(22, "02 15 22 99 99 01 00");
    put(29, "02 00 05");      // 48 * 2 + 5
    put(32, "00 01 00");      // 48 * 256
    put(35, "00 01 30 02 45 03 59 23");
    put(43, "C8 64 05 FF");
    put(47, "3C 00 01 0B 00 00");
    return d;
}

} // namespace

TEST(Frames, ParamAnswerDecoding)
{
    const QByteArray full = paramAnswerData();
    CParameters p("01");
    // Preset so the check further down shows that takeParams leaves this field as it was.
    p.Door1.Area1 = "12";
    {
        const QByteArray frame = answerFrame(full);
        auto a = AnswerFrame::parse(bytesOf(frame));
        ASSERT_TRUE(a);
        ASSERT_TRUE(takeParams(*a, p));
    }
    EXPECT_EQ(p.Version, "V2.1");
    EXPECT_EQ(p.Number, "07");
    EXPECT_EQ(p.Door1.Period, 300);
    EXPECT_EQ(p.Door1.Indicator1, 2);
    EXPECT_EQ(p.Door1.Indicator2, 3);
    EXPECT_EQ(p.Door2.Period, 60);
    EXPECT_EQ(p.Door2.Indicator1, 4);
    EXPECT_EQ(p.Door2.Indicator2, 5);
    EXPECT_TRUE(p.Door1.NeedNull);
    EXPECT_FALSE(p.Door1.Area1NeedNull);
    EXPECT_TRUE(p.Door1.Area2NeedNull);
    EXPECT_EQ(p.Door1.TimeNull, "07:30");
    EXPECT_EQ(p.Door1.BeginIn, 1234);
    EXPECT_EQ(p.Door1.BeginOut, 0);
    EXPECT_FALSE(p.Door2.NeedNull);
    EXPECT_TRUE(p.Door2.Area1NeedNull);
    EXPECT_EQ(p.Door2.TimeNull, "22:15");
    EXPECT_EQ(p.Door2.BeginIn, 9999);
    EXPECT_EQ(p.Door2.BeginOut, 1);
    EXPECT_EQ(p.TransCount, 101);
    EXPECT_EQ(p.FreeCount, 48 * 256);
    EXPECT_EQ(p.Door1.Area1TimeNull, "01:00");
    EXPECT_EQ(p.Door1.Area2TimeNull, "02:30");
    EXPECT_EQ(p.Door2.Area1TimeNull, "03:45");
    EXPECT_EQ(p.Door2.Area2TimeNull, "23:59");
    EXPECT_EQ(p.Door1.SensOpen, 200);
    EXPECT_EQ(p.Door1.SensClose, 100);
    EXPECT_EQ(p.Door2.SensOpen, 5);
    EXPECT_EQ(p.Door2.SensClose, 255);
    EXPECT_EQ(p.Door1.BlockTime, 30);
    EXPECT_TRUE(p.Door1.BlockBeep);
    // The same halving that undoes the doubled write: 0B is 11, and 11 / 2 gives 5.
    EXPECT_EQ(p.Door2.BlockTime, 5); // 11 / 2, the remainder dropped
    EXPECT_FALSE(p.Door2.BlockBeep);
    EXPECT_EQ(p.Door1.Area1, "12"); // halls are not in the answer

    // Short answers: the alarm fields of a door are taken only when the answer holds them.
    struct Case { int length; bool ok; bool door1Alarm; bool door2Alarm; };
    // From paramAnswerData, door 1's alarm fields sit at data bytes 47 to 49 and door 2's at 50 to
    // 52. Each is taken only when all its bytes lie inside the length. Below 47 bytes takeParams
    // fails.
    const Case cases[] = {
        {53, true, true, true},
        {52, true, true, false},
        {50, true, true, false},
        {49, true, false, false},
        {48, true, false, false}, // would have read the end byte and checksum as alarm fields
        {47, true, false, false},
        {46, false, false, false},
        {3, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        CParameters q("01");
        // Values unlike the answer's make an untaken field visible; door 2's beep starts true and
        // the answer clears it, so its expectation is inverted.
        q.Door1.BlockTime = 77;
        q.Door1.BlockBeep = false;
        q.Door2.BlockTime = 88;
        q.Door2.BlockBeep = true;
        const CParameters before = q;
        const QByteArray frame = answerFrame(full.left(c.length));
        auto a = AnswerFrame::parse(bytesOf(frame));
        ASSERT_TRUE(a);
        EXPECT_EQ(takeParams(*a, q), c.ok);
        if (!c.ok) {
            // A failed decode leaves the record exactly as it was.
            EXPECT_EQ(q, before);
            continue;
        }
        EXPECT_EQ(q.Door1.SensOpen, 200);
        EXPECT_EQ(q.Door1.BlockTime, c.door1Alarm ? 30 : 77);
        EXPECT_EQ(q.Door1.BlockBeep, c.door1Alarm);
        EXPECT_EQ(q.Door2.BlockTime, c.door2Alarm ? 5 : 88);
        EXPECT_EQ(q.Door2.BlockBeep, !c.door2Alarm);
    }
}

TEST(Frames, ParamBlockAndAnswerAgree)
{
    // A controller answers its parameters at the answer's offsets: write block 8..27 at 9..28,
    // 28..45 at 35..52. Encoding then decoding gives the record back.
    CParameters p("05");
    p.Door1 = {300, "07:30", 1234, 5, true, 2, 3, 100, 200, "01", "01:00", false, "02", "02:30", true, 30, true};
    p.Door2 = {60, "22:15", 9999, 0, false, 6, 0, 5, 255, "00", "03:45", true, "00", "23:59", false, 0, false};
    const QByteArray block = toArray(paramBlock("001234", "05", p));
    QByteArray data(53, '\0');
    data.replace(0, 3, hex("00 12 34"));
    // Data byte 8 is the network number, set to match the record's 05.
    data[8] = '\x05';
    data.replace(9, 20, block.mid(8, 20));
    data.replace(35, 18, block.mid(28, 18));
    const QByteArray frame = answerFrame(data);
    CParameters back("05");
    // Areas are not in the answer, so they are preset to the written values to let whole doors
    // compare equal.
    back.Door1.Area1 = "01";
    back.Door1.Area2 = "02";
    ASSERT_TRUE(takeParams(*AnswerFrame::parse(bytesOf(frame)), back));
    EXPECT_EQ(back.Door1, p.Door1);
    EXPECT_EQ(back.Door2, p.Door2);
}

TEST(Records, CValueAccessors)
{
    CValue v("05");
    v.SetCounter(3, 10);
    v.AddCounter(3, -5);
    // Counters are numbered 1 to 8; index 0 and 9 are ignored by SetCounter and AddCounter and
    // read as 0.
    v.AddCounter(0, 100);
    v.AddCounter(9, 100);
    v.SetCounter(0, 1);
    v.SetCounter(9, 1);
    EXPECT_EQ(v.GetCounter(3), 5);
    EXPECT_EQ(v.GetCounter(0), 0);
    EXPECT_EQ(v.GetCounter(9), 0);
    v.SetCounter(8, INT32_MAX);
    v.AddCounter(8, 1); // wraps like 32-bit arithmetic, no undefined overflow
    EXPECT_EQ(v.GetCounter(8), INT32_MIN);
    v.Status = 2512;
    // Clear resets counters and Status, leaving a record equal to a fresh one with the same
    // number.
    v.Clear();
    EXPECT_EQ(v, CValue("05"));
}
