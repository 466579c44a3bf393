/*
 * Checks the monitor link codec against fixed byte vectors: the CRC, whole request and reply
 * blocks, Base64, the login, request and reply bodies, hall and capacity records, and the hall id
 * and error code rules. The vectors show a block as the byte 06, then a two-byte little-endian
 * length that counts the body plus its CRC, then the body, then the body's CRC with its low byte
 * first. CheckFrame, FrameBody and the body decoders take a block with its first three bytes
 * dropped. Malformed input comes from buffers of exact size.
 */
#include "common/monitorlink.h"

#include <gtest/gtest.h>

using namespace ovlink;

namespace {

// Spaces are stripped first, so a vector can be written one byte per group, as in "06 07 00".
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

} // namespace

TEST(MonitorLinkCrc, KnownVectors)
{
    EXPECT_EQ(Crc16("123456789"), 0x31C3);   // CRC-16/XMODEM check value
    EXPECT_EQ(Crc16(""), 0x0000);
    // A zero byte leaves a zero register at zero, and a single set bit brings out the polynomial
    // 0x1021 itself: the register starts at 0.
    EXPECT_EQ(Crc16Update(0, 0x00), 0x0000);
    EXPECT_EQ(Crc16Update(0, 0x01), 0x1021);
    // This is the hall list request's body; its CRC 0xF00C shows up low byte first, as "0C F0", at
    // the end of that request's block.
    EXPECT_EQ(Crc16(hex("01 31 00 00 00")), 0xF00C);
}

TEST(MonitorLinkBlocks, ExampleFramesByteForByte)
{
    // The 5 body bytes plus 2 CRC bytes give the length 07 00. The body is the flag 01 and then a
    // record: command 31, a zero byte and a two-byte size of 0.
    EXPECT_EQ(HallListRequest(), hex("06 07 00 01 31 00 00 00 0C F0"));
    // The payload is the hall id in ASCII ("05" as 30 35) followed by the amount 3 as a four-byte
    // little-endian integer. That makes the record size 06 00 and the block length 0D.
    EXPECT_EQ(CorrectionRequest(u"05", 3), hex("06 0D 00 01 32 00 06 00 30 35 03 00 00 00 7A B0"));
    // A one-digit hall id is padded to two digits before encoding, so "5" and "05" give the same
    // bytes.
    EXPECT_EQ(CorrectionRequest(u"5", 3), hex("06 0D 00 01 32 00 06 00 30 35 03 00 00 00 7A B0"));
    EXPECT_EQ(EditRightRequest(), hex("06 07 00 01 33 00 00 00 64 1D"));

    // A reply carries no flag byte: its body starts straight with the record, which is command, a
    // zero byte, status, then a two-byte size (here 0).
    ReplyWriter emptyList;
    emptyList.append(CmdHallList, StEndOfList);
    EXPECT_EQ(emptyList.finish(), hex("06 07 00 31 00 14 00 00 1C 39"));

    ReplyWriter corrected;
    corrected.append(CmdCorrect, StDone);
    EXPECT_EQ(corrected.finish(), hex("06 07 00 32 00 06 00 00 CD FA"));
}

TEST(MonitorLinkBlocks, RefusalRecordCarriesTheCode)
{
    ReplyWriter w;
    // The value 500 becomes F4 01 00 00, so the size field reads 04 00 and the payload follows
    // right after the status byte.
    w.append(CmdHallList, StNotAllowed, EncodeInt32(500));
    const QByteArray block = w.finish();
    EXPECT_EQ(block.mid(3, 9), hex("31 00 15 04 00 F4 01 00 00"));
    // Dropping 06 and the two length bytes leaves the body plus its CRC, which is the frame the
    // checker expects.
    const QByteArrayView frame = QByteArrayView(block).sliced(3);
    ASSERT_EQ(CheckFrame(frame), FrameCheck::Ok);
    const DecodedReply r = DecodeReplyBody(FrameBody(frame));
    ASSERT_FALSE(r.malformed);
    ASSERT_EQ(r.records.size(), 1u);
    EXPECT_EQ(DecodeInt32(r.records[0].payload), 500);
}

TEST(MonitorLinkBase64, DecodeSkipsJunkAndHandlesTails)
{
    struct Case { const char *in, *out; };
    // The decoder skips any character outside the alphabet, '=' included. It decodes a short tail
    // by its length: three characters give two bytes, two give one, and a lone character gives
    // nothing.
    const Case cases[] = {
        {"", ""},
        {"TWFu", "Man"},
        {"TWE=", "Ma"},
        {"TQ==", "M"},
        {"TWE", "Ma"},            // tail of 3 characters without padding: 2 bytes
        {"TQ", "M"},              // tail of 2: 1 byte
        {"T", ""},                // tail of 1: nothing
        {"T W\r\nF-u", "Man"},    // characters outside the alphabet are skipped
        {"=T=W=F=u=", "Man"},
        {"YWRtaW4=", "admin"},
        {"+/+/", "\xfb\xff\xbf"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(Base64Decode(c.in), QByteArray(c.out));
    }
}

TEST(MonitorLinkBase64, EncodeRoundTrips)
{
    const QByteArray samples[] = {"", "a", "ab", "abc", "abcd", QByteArray("\x00\xff\x80\x7f", 4),
                                  "\xcf\xe0\xf0\xee\xeb\xfc"};
    for (const QByteArray &s : samples) {
        SCOPED_TRACE(s.toHex().toStdString());
        // Encoding must match Qt's padded standard Base64, and decoding must restore zero bytes
        // and bytes above 0x7F.
        EXPECT_EQ(Base64Encode(s), s.toBase64());
        EXPECT_EQ(Base64Decode(Base64Encode(s)), s);
    }
}

TEST(MonitorLinkRecords, LoginBodyRoundTripAndFaults)
{
    const auto plain = EncodeLoginBody("user", "secret", false);
    ASSERT_TRUE(plain);
    // With encoding off the flag is 00, and login and password each sit behind a one-byte length:
    // 1 + 1 + 4 + 1 + 6 = 13 bytes.
    EXPECT_EQ(*plain, QByteArray("\x00\x04user\x06secret", 13));
    const auto d = DecodeLoginBody(*plain);
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->encoded);
    EXPECT_EQ(d->login, "user");
    EXPECT_EQ(d->password, "secret");

    // One-character login, empty password, encoded: 12 bytes as a block.
    const auto enc = EncodeLoginBody("a", "", true);
    ASSERT_TRUE(enc);
    // With encoding on, "a" becomes "YQ==". The body is then flag 01, length 04, four characters
    // and a zero password length: 7 bytes. Adding 3 header bytes and 2 CRC bytes gives 12.
    const QByteArray block = *EncodeBlock(*enc);
    EXPECT_EQ(block.size(), 12);
    EXPECT_EQ(block.left(9), QByteArray("\x06\x09\x00\x01\x04YQ==", 9));
    EXPECT_EQ(block[9], '\0');

    // The one-byte length caps a field at 255 bytes. A 200-byte login grows to 268 Base64
    // characters, so it is refused once encoded.
    EXPECT_FALSE(EncodeLoginBody(QByteArray(256, 'x'), "", false));
    EXPECT_FALSE(EncodeLoginBody(QByteArray(200, 'x'), "", true));   // 268 as Base64

    struct Case { QByteArray body; bool ok; };
    // The decoder needs the flag and both length bytes, and it rejects any length that runs past
    // the body. The last case claims a 255-byte password with no bytes behind it.
    const Case cases[] = {
        {QByteArray(), false},
        {QByteArray("\x00", 1), false},
        {QByteArray("\x00\x00", 2), false},                  // no password length
        {QByteArray("\x00\x00\x00", 3), true},               // empty login and password
        {QByteArray("\x00\x05user\x00", 7), false},         // login runs into the password length
        {QByteArray("\x00\x04user\x02p", 8), false},        // password cut short
        {QByteArray("\x00\x04user\xff", 7), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body.toHex().toStdString());
        EXPECT_EQ(DecodeLoginBody(c.body).has_value(), c.ok);
    }
}

TEST(MonitorLinkRecords, RequestBodyRoundTrip)
{
    const QByteArray body = EncodeRequestBody(true, {{CmdEditRight, {}}, {CmdHallList, {}},
                                                     {CmdCorrect, EncodeCorrection(u"7", -5)}});
    const DecodedRequest r = DecodeRequestBody(body);
    EXPECT_EQ(r.flag, 1);
    EXPECT_FALSE(r.malformed);
    ASSERT_EQ(r.records.size(), 3u);
    EXPECT_EQ(r.records[0].command, CmdEditRight);
    EXPECT_EQ(r.records[1].command, CmdHallList);
    // The id "7" is stored padded as "07", and -5 follows as FB FF FF FF, two's complement
    // little-endian.
    EXPECT_EQ(r.records[2].payload, hex("30 37 FB FF FF FF"));
    const auto c = DecodeCorrection(r.records[2].payload);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->hallId, "07");
    EXPECT_EQ(c->amount, -5);
}

TEST(MonitorLinkRecords, MalformedBodiesStayInsideTheirBytes)
{
    // Each body is copied into a buffer of its exact size so that a read past it shows up
    // under the sanitizers.
    struct Case { const char *name; const char *body; size_t records; bool malformed; };
    // A request body needs at least its flag byte. A record whose four-byte header or declared
    // payload is cut short sets malformed, but the whole records before it are still returned.
    const Case cases[] = {
        {"empty: no flag byte", "", 0, true},
        {"flag only", "01", 0, false},
        {"header cut after 1 byte", "01 31", 0, true},
        {"header cut after 3 bytes", "01 31 00 00", 0, true},
        {"size runs past the body", "01 31 00 05 00 AA", 0, true},
        {"size 0xFFFF", "01 31 00 FF FF", 0, true},
        {"second record cut short", "01 31 00 00 00 33 00 01 00", 1, true},
        {"two whole records", "00 31 00 00 00 33 00 01 00 7F", 2, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray bytes = hex(c.body);
        std::vector<char> exact(bytes.begin(), bytes.end());
        const DecodedRequest r = DecodeRequestBody(QByteArrayView(exact.data(), qsizetype(exact.size())));
        EXPECT_EQ(r.records.size(), c.records);
        EXPECT_EQ(r.malformed, c.malformed);
    }
}

TEST(MonitorLinkRecords, MalformedRepliesStayInsideTheirBytes)
{
    struct Case { const char *name; const char *body; size_t records; bool malformed; };
    // Unlike a request, an empty reply body is well formed. Reply headers take five bytes, so four
    // bytes are malformed, and a stray byte after a whole record keeps that record but marks the
    // reply malformed.
    const Case cases[] = {
        {"empty", "", 0, false},
        {"header of 4 bytes", "31 00 06 00", 0, true},
        {"payload past the end", "31 00 06 0A 00 30 35", 0, true},
        {"end record then junk", "31 00 14 00 00 01", 1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray bytes = hex(c.body);
        std::vector<char> exact(bytes.begin(), bytes.end());
        const DecodedReply r = DecodeReplyBody(QByteArrayView(exact.data(), qsizetype(exact.size())));
        EXPECT_EQ(r.records.size(), c.records);
        EXPECT_EQ(r.malformed, c.malformed);
    }
}

TEST(MonitorLinkBlocks, FrameChecks)
{
    struct Case { const char *name; QByteArray frame; FrameCheck expected; };
    // Fewer than two bytes cannot hold a CRC. The frame "00 00" passes because an empty body's CRC
    // is 0. Swapping the CRC bytes or changing a body byte fails the check.
    const Case cases[] = {
        {"length 0", QByteArray(), FrameCheck::TooShort},
        {"length 1", hex("00"), FrameCheck::TooShort},
        {"empty body, CRC 0", hex("00 00"), FrameCheck::Ok},
        {"good", hex("01 31 00 00 00 0C F0"), FrameCheck::Ok},
        {"CRC bytes swapped", hex("01 31 00 00 00 F0 0C"), FrameCheck::BadCrc},
        {"body bit flipped", hex("01 31 00 01 00 0C F0"), FrameCheck::BadCrc},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CheckFrame(c.frame), c.expected);
    }
    // A body of exactly kMaxBodyLength fills a block of kMaxBlockSize; one byte more is refused.
    EXPECT_FALSE(EncodeBlock(QByteArray(kMaxBodyLength + 1, 'x')));
    EXPECT_EQ(EncodeBlock(QByteArray(kMaxBodyLength, 'x'))->size(), kMaxBlockSize);
}

TEST(MonitorLinkRecords, MonitorRecord)
{
    OvmetMonitor hall{"05", QString::fromUtf8("Зал №1 Главный"), -17, 2512};
    const QByteArray payload = EncodeMonitorRecord(hall);
    // The record is hall id "05" in ASCII, then -17 as EF FF FF FF, then 2512 as D0 09 00 00, then
    // the name.
    EXPECT_EQ(payload.left(10), hex("30 35 EF FF FF FF D0 09 00 00"));
    // The payload grows by one byte per character of this Cyrillic name, so the name is written in
    // a single-byte encoding.
    EXPECT_EQ(payload.size(), 10 + hall.Name.size());
    EXPECT_EQ(DecodeMonitorRecord(payload), hall);

    const OvmetMonitor noName{"03", "", 0, 0};
    EXPECT_EQ(DecodeMonitorRecord(EncodeMonitorRecord(noName)), noName);
    // Nine bytes cannot hold the ten fixed bytes, so decoding fails.
    EXPECT_FALSE(DecodeMonitorRecord(hex("30 35 00 00 00 00 00 00 00")));

    // A 30-character name gives a record of 40 bytes, 45 with its header.
    ReplyWriter w;
    w.append(CmdHallList, StDone, EncodeMonitorRecord({"12", QString(30, u'Я'), 1, 0}));
    EXPECT_EQ(w.finish().size(), 3 + 45 + 2);
}

TEST(MonitorLinkRecords, CapacityRecord)
{
    const HallCapacity hall{"05", 1200, 90};
    // The record is the id, then 1200 as B0 04 00 00, then the single byte 90 as 5A. Without that
    // last byte decoding fails, while any bytes after it are ignored.
    EXPECT_EQ(EncodeCapacityRecord(hall), hex("30 35 B0 04 00 00 5A"));
    EXPECT_EQ(DecodeCapacityRecord(EncodeCapacityRecord(hall)), hall);
    const HallCapacity none{"12", 0, 100};
    EXPECT_EQ(DecodeCapacityRecord(EncodeCapacityRecord(none)), none);
    EXPECT_EQ(DecodeCapacityRecord(hex("30 35 FF FF FF FF 01 99"))->Capacity, -1) << "signed, later bytes ignored";
    EXPECT_FALSE(DecodeCapacityRecord(hex("30 35 B0 04 00 00")));
    // The capacities request body opens with the flag 01 and command 34.
    EXPECT_EQ(CapacitiesRequest().mid(3, 3), hex("01 34 00"));
}

TEST(MonitorLinkRecords, ReplyWriterStopsAtTheAnswerBuffer)
{
    ReplyWriter w;
    const QByteArray payload(1000, 'x');
    int appended = 0;
    while (w.append(CmdHallList, StDone, payload))
        ++appended;
    EXPECT_TRUE(w.overflowed());
    // Each record costs its 1000-byte payload plus a 5-byte header. The 5 subtracted from the
    // answer size leaves room for the 3 block header bytes and the 2 CRC bytes. The append that
    // would pass the limit returns false and sets overflowed, yet finish still gives a valid
    // frame.
    EXPECT_EQ(appended, (kMaxAnswerSize - 5) / 1005);
    const QByteArray block = w.finish();
    EXPECT_LE(block.size(), kMaxAnswerSize);
    EXPECT_EQ(CheckFrame(QByteArrayView(block).sliced(3)), FrameCheck::Ok);
}

TEST(MonitorLinkCodes, HallIdsAndNetErrorCodes)
{
    struct Case { const char *in; const char *out; };
    // A valid id is one or two digits from 1 to 99 and is padded to two. Zero, signs, spaces,
    // letters and three digits are refused.
    const Case cases[] = {
        {"5", "05"}, {"7", "07"}, {"07", "07"}, {"12", "12"}, {"99", "99"},
        {"0", nullptr}, {"00", nullptr}, {"-1", nullptr}, {"123", nullptr}, {"ab", nullptr},
        {"", nullptr}, {" 5", nullptr}, {"+5", nullptr}, {"1a", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        const auto id = NormalizeHallId(QString::fromLatin1(c.in));
        if (c.out)
            EXPECT_EQ(id, QString::fromLatin1(c.out));
        else
            EXPECT_FALSE(id);
    }
    // These cases pin the ends: 0, 2311 to 2322 and 2411 to 2417 count as network errors, while
    // their neighbours do not.
    for (int c : {0, 2311, 2322, 2411, 2417})
        EXPECT_TRUE(IsNetErrorCode(c)) << c;
    for (int c : {500, 501, 2310, 2323, 2410, 2418, 2511, 2512})
        EXPECT_FALSE(IsNetErrorCode(c)) << c;
}
