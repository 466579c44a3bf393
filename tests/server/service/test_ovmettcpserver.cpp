#include "server/service/ovmettcpserver.h"

#include "linkclient.h"
#include "support/freeport.h"
#include "support/pump.h"

#include <QString>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace ovlink;
using server::ServiceOptions;
using server::TOvmetTCPServer;
using testsupport::LinkClient;
using testsupport::requestBlock;
using namespace std::chrono_literals;

namespace {

// Turns spaced hex such as "06 01 00" into bytes, so frames can be written as they appear on the
// wire.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// anyFreePort lets StartServer(0) bind a free port, which tests then read back with ListeningPort,
// so no fixed port is needed.
ServiceOptions testOptions()
{
    ServiceOptions o;
    o.anyFreePort = true;
    return o;
}

// A listening service with two halls, 127.0.0.1 allowed to correct, and recording handlers.
class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The handlers are called by the service while the test thread inspects their records, so
        // the vectors are guarded by the mutex and the switches are atomics. The code written back
        // decides the answer: 0 lets the request through, while 500 and 501 are answered as
        // refusals in the tests below.
        service.OnEditCheck = [this](int command, const QString &text, int &code) {
            std::lock_guard<std::mutex> l(mutex);
            checks.push_back({command, text});
            code = editCode.load();
            if (editThrows)
                throw std::runtime_error("handler failed");
        };
        // A throw here reaches the service, which turns it into a failure status for the record.
        service.OnCorrection = [this](const QString &hall, qint32 amount) {
            if (correctionThrows)
                throw std::runtime_error("handler failed");
            std::lock_guard<std::mutex> l(mutex);
            corrections.push_back({hall, amount});
        };
        ASSERT_EQ(service.AddAllowedIP("127.0.0.1"), 0);
        ASSERT_EQ(service.StartServer(0), 0);
        port = service.ListeningPort();
        ASSERT_NE(port, 0);
    }

    void addHalls()
    {
        // Hall "5" carries state 2512 and is answered as "05", ahead of "12".
        service.Halls().AddOrUpdateMonitor("12", QString::fromUtf8("Малый зал"), 7, 0);
        service.Halls().AddOrUpdateMonitor("5", QString::fromUtf8("Большой зал"), 120, 2512);
    }

    // Uses EXPECT rather than ASSERT because gtest's ASSERT cannot be used in a function that
    // returns a value.
    LinkClient client()
    {
        LinkClient c;
        EXPECT_TRUE(c.connectAnonymous(port));
        return c;
    }

    // Takes and empties the recorded corrections under the mutex, so each case sees only its own.
    std::vector<std::pair<QString, qint32>> takeCorrections()
    {
        std::lock_guard<std::mutex> l(mutex);
        return std::exchange(corrections, {});
    }

    TOvmetTCPServer service{1024, true, testOptions()};
    quint16 port = 0;
    std::atomic<int> editCode{0};
    std::atomic<bool> editThrows{false};
    std::atomic<bool> correctionThrows{false};
    std::mutex mutex;
    std::vector<std::pair<int, QString>> checks;
    std::vector<std::pair<QString, qint32>> corrections;
};

// Decodes a hall-list record. If the payload does not decode, the test fails and an empty hall is
// returned.
OvmetMonitor hallOf(const LinkClient::Record &r)
{
    const auto m = DecodeMonitorRecord(r.payload);
    EXPECT_TRUE(m);
    return m.value_or(OvmetMonitor{});
}

} // namespace

// ---- identification -------------------------------------------------------------------

TEST_F(ServiceTest, AnonymousAndLoginIdentificationAreAcceptedWithoutUsers)
{
    // With no users added, every identification form is accepted, including a login block with an
    // empty name and password. The request afterwards proves the connection moved on to the
    // request phase.
    struct Case { const char *name; QByteArray identification; int answer; };
    const Case cases[] = {
        {"anonymous", QByteArray(1, char(kByteOk)), kByteOk},
        {"plain login", *EncodeBlock(*EncodeLoginBody("operator", "pw", false)), kByteOk},
        {"encoded login", *EncodeBlock(*EncodeLoginBody("operator", "pw", true)), kByteOk},
        {"empty login block", *EncodeBlock(*EncodeLoginBody("", "", false)), kByteOk},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LinkClient m;
        ASSERT_TRUE(m.connect(port));
        EXPECT_EQ(m.readByte(), kByteOk);   // greeting
        ASSERT_TRUE(m.send(c.identification));
        EXPECT_EQ(m.readByte(), c.answer);
        // identified: a request is answered
        EXPECT_EQ(m.request(HallListRequest()).byte, kByteBlock);
    }
}

TEST_F(ServiceTest, IdentificationFaultsCloseTheConnection)
{
    // Flipping one bit of the last byte makes the block fail its CRC check.
    QByteArray badCrc = *EncodeBlock(*EncodeLoginBody("operator", "pw", false));
    badCrc[badCrc.size() - 1] = char(badCrc[badCrc.size() - 1] ^ 0x01);
    struct Case { const char *name; QByteArray bytes; int answer; };
    // Each of these faults ends the identification. A bad CRC and a malformed block are answered
    // before the close, while an unknown first byte gets no answer at all, so readByte is skipped
    // for -1.
    const Case cases[] = {
        {"login block with a wrong CRC", badCrc, kByteBadCrc},
        {"unexpected first byte", hex("07"), -1},
        {"block of length 1", hex("06 01 00 00"), kByteFailure},
        {"login length past the body", *EncodeBlock(hex("00 09 61 62")), kByteFailure},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LinkClient m;
        ASSERT_TRUE(m.connect(port));
        EXPECT_EQ(m.readByte(), kByteOk);
        ASSERT_TRUE(m.send(c.bytes));
        if (c.answer >= 0) {
            EXPECT_EQ(m.readByte(), c.answer);
        }
        EXPECT_TRUE(m.closedByServer());
    }
}

TEST_F(ServiceTest, WithUsersOnlyTheirLoginsPass)
{
    // Once a user exists, anonymous identification is refused, and a login must match both name
    // and password, case included. Logins sent with the Base64 flag set are accepted as well.
    ASSERT_EQ(service.AddUser("operator", QString::fromUtf8("Пароль")), 0);
    const QByteArray pw = QByteArray("\xcf\xe0\xf0\xee\xeb\xfc");   // 1251
    struct Case { const char *name; QByteArray identification; int answer; };
    const Case cases[] = {
        {"anonymous", QByteArray(1, char(kByteOk)), kByteRefused},
        {"right login", *EncodeBlock(*EncodeLoginBody("operator", pw, false)), kByteOk},
        {"right login, Base64", *EncodeBlock(*EncodeLoginBody("operator", pw, true)), kByteOk},
        {"unknown login", *EncodeBlock(*EncodeLoginBody("guest", pw, false)), kByteRefused},
        {"password in other case", *EncodeBlock(*EncodeLoginBody("operator", "\xef\xe0\xf0\xee\xeb\xfc", false)), kByteRefused},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LinkClient m;
        ASSERT_TRUE(m.connect(port));
        EXPECT_EQ(m.readByte(), kByteOk);
        ASSERT_TRUE(m.send(c.identification));
        EXPECT_EQ(m.readByte(), c.answer);
        // Every refusal is followed by the server closing the connection.
        if (c.answer != kByteOk) {
            EXPECT_TRUE(m.closedByServer());
        }
    }
}

// Once the connect allow list has an entry, only listed addresses get the greeting; others get
// kByteRefused in its place and are closed. A deny entry overrides an allow entry for the same
// address.
TEST_F(ServiceTest, ConnectLists)
{
    {
        ASSERT_EQ(service.AddConnectAllowIP("10.1.1.1"), 0);   // 127.0.0.1 not among them
        LinkClient m;
        ASSERT_TRUE(m.connect(port));
        EXPECT_EQ(m.readByte(), kByteRefused);
        EXPECT_TRUE(m.closedByServer());
    }
    ASSERT_EQ(service.AddConnectAllowIP("127.0.0.1"), 0);
    {
        LinkClient m;
        EXPECT_TRUE(m.connectAnonymous(port));
    }
    ASSERT_EQ(service.AddConnectDenyIP("127.0.0.1"), 0);   // refusal wins
    {
        LinkClient m;
        ASSERT_TRUE(m.connect(port));
        EXPECT_EQ(m.readByte(), kByteRefused);
        EXPECT_TRUE(m.closedByServer());
    }
}

// ---- requests -------------------------------------------------------------------------

TEST_F(ServiceTest, EmptyRegistryAnswersTheExampleFrame)
{
    LinkClient m = client();
    const auto a = m.request(HallListRequest());
    // As LinkClient reads it, the block byte is followed by two length bytes, low byte first (7
    // here), and then the frame. With no halls, the list holds only its closing record.
    EXPECT_EQ(a.block, hex("06 07 00 31 00 14 00 00 1C 39"));
}

TEST_F(ServiceTest, HallListInNumberOrderWithNamesInCp1251)
{
    addHalls();
    LinkClient m = client();
    const auto a = m.request(HallListRequest());
    ASSERT_TRUE(a.crcOk);
    ASSERT_EQ(a.records.size(), 3u);
    EXPECT_EQ(a.records[0].status, StDone);
    // Halls come in number order, so hall 5 precedes 12, and its number is sent two digits wide.
    EXPECT_EQ(hallOf(a.records[0]), (OvmetMonitor{"05", QString::fromUtf8("Большой зал"), 120, 2512}));
    EXPECT_EQ(hallOf(a.records[1]), (OvmetMonitor{"12", QString::fromUtf8("Малый зал"), 7, 0}));
    // The name is compared as raw bytes from payload offset 10, which pins down its single-byte
    // CP1251 encoding.
    EXPECT_EQ(a.records[1].payload.mid(10), QByteArray("\xcc\xe0\xeb\xfb\xe9 \xe7\xe0\xeb"));
    EXPECT_EQ(a.records[2].status, StEndOfList);
    EXPECT_EQ(a.records[2].payload.size(), 0);
    // A hall-list request asks the may-edit check once, with the command and a readable
    // description.
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0], std::make_pair(0x31, QString::fromUtf8("Запрос списка мониторов")));
}

TEST_F(ServiceTest, KeepAliveIsNeverAnswered)
{
    LinkClient m = client();
    ASSERT_TRUE(m.sendByte(kByteOk));
    ASSERT_TRUE(m.sendByte(kByteOk));
    EXPECT_EQ(m.readByte(200), -1);
    EXPECT_EQ(m.request(EditRightRequest()).records.at(0).status, StDone);
}

TEST_F(ServiceTest, ReplyFlagZeroGivesOneStatusByte)
{
    addHalls();
    // With reply flag 0 the whole block is answered by a single status byte. Records run in order
    // until one is refused or unknown; that record ends the walk and sets the byte, and a
    // correction after it is not carried out. A capacities record passes even while stopped, but
    // the correction after it does not.
    struct Case { const char *name; std::vector<RequestRecord> records; int editCode; int byte; size_t corrections; };
    const Case cases[] = {
        {"hall list", {{CmdHallList, {}}}, 0, kByteOk, 0},
        {"hall list while stopped", {{CmdHallList, {}}}, 500, kByteNotAllowed, 0},
        {"correction", {{CmdCorrect, EncodeCorrection(u"05", 3)}}, 0, kByteOk, 1},
        {"correction not polling", {{CmdCorrect, EncodeCorrection(u"05", 3)}}, 501, kByteNotAllowed, 0},
        {"right", {{CmdEditRight, {}}}, 0, kByteOk, 0},
        {"unknown stops the walk", {{0x35, {}}, {CmdCorrect, EncodeCorrection(u"05", 3)}}, 0, kByteUnknown, 0},
        {"21 stops the walk", {{CmdHallList, {}}, {0x35, {}}}, 500, kByteNotAllowed, 0},
        {"capacities, stopped too", {{CmdCapacities, {}}, {CmdCorrect, EncodeCorrection(u"05", 3)}}, 500, kByteNotAllowed, 0},
        {"records after a 6 go on", {{CmdEditRight, {}}, {CmdCorrect, EncodeCorrection(u"12", -1)}}, 0, kByteOk, 1},
    };
    // One connection serves every case, so a refused block must not close it.
    LinkClient m = client();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        editCode = c.editCode;
        const auto a = m.request(requestBlock(false, c.records));
        EXPECT_EQ(a.byte, c.byte);
        EXPECT_EQ(takeCorrections().size(), c.corrections);
    }
}

TEST_F(ServiceTest, ServerStoppedOrNotPolling)
{
    addHalls();
    LinkClient m = client();
    // Codes 500 and 501 are handled alike. The list is still sent, led by a record whose payload
    // is the code, while corrections are refused with that code and the edit-right request is
    // still answered as done.
    for (int code : {500, 501}) {
        SCOPED_TRACE(code);
        editCode = code;
        const auto list = m.request(HallListRequest());
        ASSERT_EQ(list.records.size(), 4u);
        // The first record starts after the block byte and the two length bytes. It holds two
        // command bytes, one status byte, a two-byte length of 4, and then the code as four bytes.
        EXPECT_EQ(list.block.mid(3, 9), hex("31 00 15 04 00") + EncodeInt32(code));
        EXPECT_EQ(list.records[1].status, StDone);
        EXPECT_EQ(list.records[3].status, StEndOfList);

        const auto corr = m.request(CorrectionRequest(u"05", 3));
        ASSERT_EQ(corr.records.size(), 1u);
        EXPECT_EQ(corr.records[0].status, StNotAllowed);
        EXPECT_EQ(DecodeInt32(corr.records[0].payload), code);
        EXPECT_TRUE(takeCorrections().empty());

        const auto right = m.request(EditRightRequest());
        ASSERT_EQ(right.records.size(), 1u);
        EXPECT_EQ(right.records[0].status, StDone);
    }
    // the right request never asks the may-edit check
    for (const auto &c : checks)
        EXPECT_NE(c.first, 0x33);
}

// The halls' capacities: one record per registered hall in number order, then the end of the
// list; asked without the may-edit check, so a stopped server answers them as a running one.
TEST_F(ServiceTest, CapacitiesAreAnsweredInHallOrderWhetherTheServerRunsOrNot)
{
    addHalls();
    // Hall 3 gets a capacity and is then deleted, so it must not appear in the answer. A capacity
    // set for the unregistered 77 is accepted but never sent.
    service.Halls().AddOrUpdateMonitor("3", "Blocked later", 0, 0);
    ASSERT_EQ(service.Halls().SetMonitorCapacity("5", 120), 0);
    ASSERT_EQ(service.Halls().SetMonitorCapacity("3", 9999999), 0);
    ASSERT_EQ(service.Halls().SetMonitorCapacity("77", 40), 0) << "a hall not offered keeps its capacity unseen";
    service.Halls().DeleteMonitor("3");
    // The near-full value is one setting for all halls and is sent as the last byte of every
    // capacity record.
    service.Halls().SetNearFull(85);
    LinkClient m = client();
    for (const int code : {0, 500, 501}) {
        SCOPED_TRACE(code);
        editCode = code;
        const auto a = m.request(CapacitiesRequest());
        ASSERT_TRUE(a.crcOk);
        ASSERT_EQ(a.records.size(), 3u);
        for (const auto &r : a.records)
            EXPECT_EQ(r.command, CmdCapacities);
        EXPECT_EQ(a.records[0].status, StDone);
        // Following the note: "05" as two characters, 120 as four bytes with the low byte first
        // (0x78), and 85 as one byte (0x55).
        EXPECT_EQ(a.records[0].payload, hex("30 35 78 00 00 00 55")) << "05, 120, 85";
        EXPECT_EQ(a.records[1].status, StDone);
        // Hall 12 never had a capacity set, so 0 is sent for it.
        EXPECT_EQ(DecodeCapacityRecord(a.records[1].payload), (HallCapacity{"12", 0, 85}));
        EXPECT_EQ(a.records[2].status, StEndOfList);
        EXPECT_EQ(a.records[2].payload.size(), 0);
    }
    // The largest capacity and a hall that comes back: the registry keeps what the directory gave.
    service.Halls().AddOrUpdateMonitor("3", "Back", 0, 0);
    service.Halls().SetNearFull(100);
    editCode = 0;
    // With flag 1 both commands are answered in one block: the hall list's three halls and end
    // mark, then the capacities' three records and end mark. Hall 03 sorts first, so records[4] is
    // its capacity: 9999999 is 0x98967F, sent low byte first, followed by near-full 100 (0x64).
    const auto a = m.request(requestBlock(true, {{CmdHallList, {}}, {CmdCapacities, {}}}));
    ASSERT_EQ(a.records.size(), 8u);
    EXPECT_EQ(a.records[3].status, StEndOfList);
    EXPECT_EQ(a.records[4].payload, hex("30 33 7f 96 98 00 64"));
    EXPECT_EQ(a.records[7].status, StEndOfList);
    EXPECT_EQ(a.records[7].command, CmdCapacities);
    for (const auto &c : checks)
        EXPECT_NE(c.first, CmdCapacities) << "no may-edit check";
    EXPECT_EQ(m.request(requestBlock(false, {{CmdCapacities, {}}})).byte, kByteOk) << "a status byte for flag 0";
}

TEST_F(ServiceTest, CorrectionFromAnAllowedAddress)
{
    // A correction with flag 1 gets one record without payload; the handler has run, and the check
    // was asked with command 0x32.
    LinkClient m = client();
    const auto a = m.request(CorrectionRequest(u"05", 3));
    EXPECT_EQ(a.block, hex("06 07 00 32 00 06 00 00 CD FA"));
    EXPECT_EQ(takeCorrections(), (std::vector<std::pair<QString, qint32>>{{"05", 3}}));
    EXPECT_EQ(checks.back(), std::make_pair(0x32, QString::fromUtf8("Корректировка значения монитора")));
}

TEST_F(ServiceTest, RefusedAddressGetsTheListButMayNotCorrect)
{
    addHalls();
    // Without the address in the allowed list, reading the hall list still works, but corrections
    // and the edit-right question are refused.
    ASSERT_EQ(service.RemoveAllowedIP("127.0.0.1"), 0);
    LinkClient m = client();
    EXPECT_EQ(m.request(HallListRequest()).records.size(), 3u);
    EXPECT_EQ(m.request(CorrectionRequest(u"05", 3)).records.at(0).status, StRefused);
    EXPECT_EQ(m.request(EditRightRequest()).records.at(0).status, StRefused);
    EXPECT_TRUE(takeCorrections().empty());

    // Allowed from the next request on, on the same connection.
    ASSERT_EQ(service.AddAllowedIP("127.0.0.1"), 0);
    // The lists are consulted on each request, so the change takes effect on the already open
    // connection.
    EXPECT_EQ(m.request(EditRightRequest()).records.at(0).status, StDone);
    EXPECT_EQ(m.request(CorrectionRequest(u"05", 3)).records.at(0).status, StDone);

    // The deny list wins over the allowed list.
    ASSERT_EQ(service.AddEditDenyIP("127.0.0.1"), 0);
    EXPECT_EQ(m.request(EditRightRequest()).records.at(0).status, StRefused);
}

TEST_F(ServiceTest, CorrectionPayloadRules)
{
    struct Case { const char *name; QByteArray payload; int status; };
    // The payload is the hall number as two characters followed by a four-byte amount. Amounts
    // must stay within ±16777215, and the number must be digits. Fewer than six bytes make the
    // record a failure rather than a refusal, and only StDone passes the correction on to the
    // handler.
    const Case cases[] = {
        {"largest amount", QByteArray("05") + EncodeInt32(16777215), StDone},
        {"smallest amount", QByteArray("05") + EncodeInt32(-16777215), StDone},
        {"extra bytes ignored", QByteArray("05") + EncodeInt32(1) + "xyz", StDone},
        {"amount above 24 bits", QByteArray("05") + EncodeInt32(16777216), StRefused},
        {"amount below", QByteArray("05") + EncodeInt32(-16777216), StRefused},
        {"hall not digits", QByteArray("'5") + EncodeInt32(1), StRefused},
        {"payload of five bytes", QByteArray("05") + EncodeInt32(1).left(3), StFailure},
        {"empty payload", QByteArray(), StFailure},
    };
    LinkClient m = client();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto a = m.request(requestBlock(true, {{CmdCorrect, c.payload}}));
        ASSERT_EQ(a.records.size(), 1u);
        EXPECT_EQ(a.records[0].status, c.status);
        EXPECT_EQ(takeCorrections().size(), c.status == StDone ? 1u : 0u);
    }
}

TEST_F(ServiceTest, SeveralRecordsAreAnsweredInOrder)
{
    addHalls();
    LinkClient m = client();
    // With flag 1 an unknown command gets a record of its own, with status 0x09 and no payload,
    // and the walk goes on to the hall list. The edit-right record before it takes five bytes,
    // which is why the second header starts at offset 3 + 5.
    const auto a = m.request(requestBlock(true, {{CmdEditRight, {}}, {0x35, hex("01 02")}, {CmdHallList, {}}}));
    ASSERT_EQ(a.records.size(), 5u);
    EXPECT_EQ(a.records[0].command, CmdEditRight);
    EXPECT_EQ(a.records[0].status, StDone);
    EXPECT_EQ(a.block.mid(3 + 5, 5), hex("35 00 09 00 00"));
    EXPECT_EQ(a.records[2].command, CmdHallList);
    EXPECT_EQ(a.records[4].status, StEndOfList);
}

TEST_F(ServiceTest, BadCrcIsAnsweredAndTheConnectionStays)
{
    LinkClient m = client();
    QByteArray bad = HallListRequest();
    // One bit is flipped near the end of the block. The service answers kByteBadCrc, and the next
    // good request still gets the frame an empty registry gives.
    bad[bad.size() - 2] = char(bad[bad.size() - 2] ^ 0x40);
    EXPECT_EQ(m.request(bad).byte, kByteBadCrc);
    EXPECT_EQ(m.request(HallListRequest()).block, hex("06 07 00 31 00 14 00 00 1C 39"));
}

TEST_F(ServiceTest, MalformedBlocksAreAnsweredWithoutBeingCarriedOut)
{
    struct Case { const char *name; QByteArray bytes; int answer; };
    // Each block is checked whole before any record runs: even a well-formed correction ahead of a
    // cut record is not carried out, which the empty corrections confirm.
    const Case cases[] = {
        {"length 0", hex("06 00 00"), kByteFailure},
        {"length 1", hex("06 01 00 AA"), kByteFailure},
        {"no flag byte", *EncodeBlock(QByteArray()), kByteFailure},
        {"record header into the CRC", *EncodeBlock(hex("01 31 00")), kByteFailure},
        {"payload past the block", *EncodeBlock(hex("01 32 00 06 00 30 35")), kByteFailure},
        {"good record, then a cut one", *EncodeBlock(hex("01 32 00 06 00 30 35 03 00 00 00 31")), kByteFailure},
    };
    LinkClient m = client();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(m.request(c.bytes).byte, c.answer);
        EXPECT_TRUE(takeCorrections().empty());
        // the framing survived: the next request is answered normally
        EXPECT_EQ(m.request(EditRightRequest()).records.at(0).status, StDone);
    }
}

TEST_F(ServiceTest, UnexpectedByteInTheRequestPhaseCloses)
{
    LinkClient m = client();
    // A lone 0x31 is neither a keep-alive nor the start of a block, so the connection is closed. A
    // fresh client is still served.
    ASSERT_TRUE(m.sendByte(0x31));
    EXPECT_TRUE(m.closedByServer());
    EXPECT_TRUE(client().request(EditRightRequest()).crcOk);   // others go on
}

TEST_F(ServiceTest, HandlerFailuresBecomeStatus8)
{
    LinkClient m = client();
    editThrows = true;
    // The hall list asks the may-edit check and so fails, while edit right does not ask it and is
    // still answered. With flag 0 the same failure becomes kByteFailure.
    auto a = m.request(requestBlock(true, {{CmdHallList, {}}, {CmdEditRight, {}}}));
    ASSERT_EQ(a.records.size(), 2u);
    EXPECT_EQ(a.records[0].status, StFailure);
    EXPECT_EQ(a.records[1].status, StDone);
    EXPECT_EQ(m.request(requestBlock(false, {{CmdHallList, {}}})).byte, kByteFailure);
    editThrows = false;
    correctionThrows = true;
    EXPECT_EQ(m.request(CorrectionRequest(u"05", 3)).records.at(0).status, StFailure);
    correctionThrows = false;
    EXPECT_EQ(m.request(CorrectionRequest(u"05", 3)).records.at(0).status, StDone);
}

TEST_F(ServiceTest, UnboundCorrectionHandlerAnswersNothingForTheRecord)
{
    // The handler is changed only while the service is stopped. The port is read again because a
    // restart with anyFreePort binds afresh.
    service.StopServer();
    service.OnCorrection = nullptr;
    ASSERT_EQ(service.StartServer(0), 0);
    port = service.ListeningPort();
    LinkClient m = client();
    // With no correction handler, the correction record gets no answer record at all, and only the
    // edit-right record comes back.
    const auto a = m.request(requestBlock(true, {{CmdCorrect, EncodeCorrection(u"05", 1)}, {CmdEditRight, {}}}));
    ASSERT_EQ(a.records.size(), 1u);
    EXPECT_EQ(a.records[0].command, CmdEditRight);
}

TEST_F(ServiceTest, ListTooLongForTheAnswerBufferIsAFailure)
{
    // 98 halls with long names fit; the buffer only overflows with absurd names.
    for (int h = 1; h <= 98; ++h)
        service.Halls().AddOrUpdateMonitor(QString::number(h), QString(30, u'Ж'), h, 0);
    LinkClient m = client();
    auto a = m.request(HallListRequest());
    // 98 halls plus the end mark, all within kMaxAnswerSize.
    EXPECT_EQ(a.records.size(), 99u);
    EXPECT_LE(a.block.size(), kMaxAnswerSize);
    // With 700-character names one list no longer fits kMaxAnswerSize. The block is then answered
    // kByteFailure rather than with a cut list, and the connection still serves the next request.
    for (int h = 1; h <= 98; ++h)
        service.Halls().RenameMonitor(QString::number(h), QString(700, u'Ж'));
    EXPECT_EQ(m.request(HallListRequest()).byte, kByteFailure);
    EXPECT_EQ(m.request(EditRightRequest()).records.at(0).status, StDone);
}

TEST_F(ServiceTest, HostileBlocksAreCutShort)
{
    // Two lists of these halls no longer fit one answer: the walk ends at the second.
    for (int h = 1; h <= 98; ++h)
        service.Halls().AddOrUpdateMonitor(QString::number(h), QString(400, u'Ж'), h, 0);
    LinkClient m = client();
    const std::vector<RequestRecord> lists(10, {CmdHallList, {}});
    EXPECT_EQ(m.request(requestBlock(true, lists)).byte, kByteFailure);
    {
        std::lock_guard<std::mutex> l(mutex);
        // The may-edit check ran for only two lists: the walk stopped at the second, which no
        // longer fit.
        EXPECT_EQ(checks.size(), 2u);
        checks.clear();
    }

    // More records than a monitor ever sends: refused whole, nothing carried out.
    const std::size_t most = TOvmetTCPServer::kMaxRequestRecords;
    const std::vector<RequestRecord> corrections(most + 1, {CmdCorrect, EncodeCorrection(u"05", 1)});
    EXPECT_EQ(m.request(requestBlock(false, corrections)).byte, kByteFailure);
    EXPECT_EQ(m.request(requestBlock(true, corrections)).byte, kByteFailure);
    EXPECT_TRUE(takeCorrections().empty());
    const std::vector<RequestRecord> rights(most, {CmdEditRight, {}});
    EXPECT_EQ(m.request(requestBlock(true, rights)).records.size(), most);
    // A block of 16383 hall lists is refused before any check is asked, so the recorded checks
    // stay empty.
    const std::vector<RequestRecord> manyLists(16383, {CmdHallList, {}});
    EXPECT_EQ(m.request(requestBlock(false, manyLists)).byte, kByteFailure);
    std::lock_guard<std::mutex> l(mutex);
    EXPECT_TRUE(checks.empty());
}

// ---- connections ----------------------------------------------------------------------

TEST_F(ServiceTest, ManyClientsAtOnce)
{
    addHalls();
    // Each thread connects from a loopback address of its own, so no host holds more than one
    // connection. Every thread sends a keep-alive before each of its ten requests, and only
    // threads whose ten answers all hold three records count as good.
    constexpr int kClients = 40;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            // Each from an address of its own, as monitors on their own machines are.
            const std::string source = "127.0.0." + std::to_string(10 + i);
            LinkClient m;
            if (!m.connectFrom(source.c_str(), port) || !m.identify())
                return;
            bool ok = true;
            for (int k = 0; k < 10 && ok; ++k) {
                m.sendByte(kByteOk);
                ok = m.request(HallListRequest()).records.size() == 3;
            }
            if (ok)
                ++good;
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(good.load(), kClients);
}

TEST_F(ServiceTest, OneHostCannotTakeEveryConnection)
{
    addHalls();
    // 500 connections from one address, each identified where it was let in and kept alive.
    std::vector<LinkClient> hog(500);
    // All 500 connect first and identify afterwards, so admission is decided while every one of
    // them is pending.
    for (LinkClient &c : hog)
        c.connect(port);
    int admitted = 0;
    for (LinkClient &c : hog)
        admitted += c.identify() ? 1 : 0;
    for (LinkClient &c : hog)
        c.sendByte(kByteOk);
    // The bounds allow for a slow machine: at least one connection is admitted, but fewer than
    // 256, the service's total, so one host cannot fill it.
    EXPECT_GE(admitted, 1) << "a host still gets its monitor in";
    EXPECT_LT(admitted, 256) << "but not every connection of the service";

    LinkClient other;
    ASSERT_TRUE(other.connectFrom("127.0.0.2", port));
    ASSERT_TRUE(other.identify()) << "a monitor of another host is let in";
    EXPECT_EQ(other.request(HallListRequest()).records.size(), 3u);
}

TEST_F(ServiceTest, ClientVanishingMidAnswerLeavesTheServiceServing)
{
    // 98 halls with 30-character names make each of the 50 answers long, so the client closes
    // while answers are still being written.
    for (int h = 1; h <= 98; ++h)
        service.Halls().AddOrUpdateMonitor(QString::number(h), QString(30, u'Ж'), h, 0);
    for (int i = 0; i < 20; ++i) {
        LinkClient m = client();
        QByteArray many;
        for (int k = 0; k < 50; ++k)
            many += HallListRequest();
        m.send(many);
        m.readByte();   // take the first byte of the answers, then vanish
        m.close();
    }
    // After twenty clients vanished mid-answer, the service is still active and answers a full
    // list of 99 records.
    EXPECT_TRUE(service.Active());
    EXPECT_EQ(client().request(HallListRequest()).records.size(), 99u);
}

TEST_F(ServiceTest, StopEndsEveryConnectionAndThread)
{
    std::vector<LinkClient> clients;
    for (int i = 0; i < 5; ++i)
        clients.push_back(client());
    EXPECT_EQ(service.ConnectionCount(), 5);
    // StopServer has closed all five connections by the time it returns: the count is 0 at once
    // and each client sees end of stream. The listener is gone too, so a new connect fails.
    EXPECT_EQ(service.StopServer(), 0);
    EXPECT_EQ(service.ConnectionCount(), 0);
    for (LinkClient &c : clients)
        EXPECT_TRUE(c.closedByServer());
    LinkClient late;
    EXPECT_FALSE(late.connect(port));
}

TEST(ServiceConnections, SilentMonitorIsClosedAndTheLimitHolds)
{
    // An idle limit no stall of the test's threads reaches: only real silence ends a connection.
    ServiceOptions o = testOptions();
    // Using lateLimitMs as the idle limit keeps a stalled test thread from being mistaken for
    // silence.
    o.idleTimeoutMs = testsupport::lateLimitMs;
    o.maxConnections = 3;
    TOvmetTCPServer service(1024, true, o);
    service.StartServer(0);
    LinkClient a, b, c, d;
    ASSERT_TRUE(a.connectAnonymous(service.ListeningPort()));
    ASSERT_TRUE(b.connectAnonymous(service.ListeningPort()));
    ASSERT_TRUE(c.connectAnonymous(service.ListeningPort()));
    // a's request makes it the latest to speak, so b, connected before c and silent since
    // identifying, is the one closed to make room for d.
    EXPECT_TRUE(a.request(EditRightRequest()).crcOk);
    ASSERT_TRUE(d.connectAnonymous(service.ListeningPort())) << "over the limit a newcomer gets in";
    EXPECT_TRUE(b.closedByServer()) << "in place of the one longest without a request";
    EXPECT_EQ(service.ConnectionCount(), 3);

    // a keeps talking until c and d, silent, are closed
    auto cClosed = std::async(std::launch::async, [&] { return c.closedByServer(); });
    auto dClosed = std::async(std::launch::async, [&] { return d.closedByServer(); });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(testsupport::eventLimitMs);
    while ((cClosed.wait_for(0ms) != std::future_status::ready || dClosed.wait_for(0ms) != std::future_status::ready)
           && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(a.sendByte(kByteOk));
    }
    EXPECT_TRUE(cClosed.get());
    EXPECT_TRUE(dClosed.get());
    // a sent only keep-alive bytes after its first request and is still open, so those bytes count
    // as activity against the idle limit.
    EXPECT_TRUE(a.request(EditRightRequest()).crcOk) << "the one that kept talking stays";
}

TEST(ServiceConnections, KeepAliveOnlyConnectionsMakeRoomForMonitors)
{
    TOvmetTCPServer service(1024, true, testOptions());
    service.Halls().AddOrUpdateMonitor("12", QString::fromUtf8("Малый зал"), 7, 0);
    service.Halls().AddOrUpdateMonitor("5", QString::fromUtf8("Большой зал"), 120, 2512);
    ASSERT_EQ(service.StartServer(0), 0);
    const quint16 port = service.ListeningPort();

    // A monitor connected before the hogs; it asks for the hall list as monitors do, here once
    // per host that comes.
    LinkClient before;
    ASSERT_TRUE(before.connectFrom("127.0.0.200", port));
    ASSERT_TRUE(before.identify());
    int beforeAnswers = 0, beforeAsked = 0;
    // The early monitor keeps requesting throughout the test, and every one of its requests must
    // be answered.
    auto beforeAsks = [&] {
        ++beforeAsked;
        beforeAnswers += before.request(HallListRequest()).records.size() == 3 ? 1 : 0;
    };
    beforeAsks();

    // 16 hosts with 16 connections each (the most one host may hold), identified, then only
    // keep-alive bytes: with the monitor above they are one more than the service's 256 places.
    std::vector<LinkClient> hogs(256);
    for (int i = 0; i < 256; ++i) {
        if (i % 16 == 0)
            beforeAsks();
        const std::string source = "127.0.1." + std::to_string(1 + i / 16);
        ASSERT_TRUE(hogs[i].connectFrom(source.c_str(), port));
        ASSERT_TRUE(hogs[i].identify()) << "hog " << i;
        ASSERT_TRUE(hogs[i].sendByte(kByteOk));
    }
    beforeAsks();

    // 30 monitors of other hosts: each is let in and gets the hall list.
    std::vector<LinkClient> monitors(30);
    long long slowestMs = 0;
    for (int i = 0; i < 30; ++i) {
        const std::string source = "127.0.2." + std::to_string(1 + i);
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(monitors[i].connectFrom(source.c_str(), port));
        ASSERT_TRUE(monitors[i].identify()) << "monitor " << i;
        EXPECT_EQ(monitors[i].request(HallListRequest()).records.size(), 3u) << "monitor " << i;
        slowestMs = std::max<long long>(
            slowestMs, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
        if (i % 10 == 9)
            beforeAsks();
    }
    // The slowest admission time is printed for information only; nothing asserts on it.
    std::printf("slowest hall list of a new monitor: %lld ms\n", slowestMs);
    beforeAsks();
    EXPECT_EQ(beforeAnswers, beforeAsked) << "the monitor connected before kept its answers";

    // The places came from the hogs that came first: the first for the last hog, then one each.
    for (int i = 0; i <= 30; ++i)
        EXPECT_TRUE(hogs[i].closedByServer()) << "hog " << i;
    // Hog 31 is still open: its read times out after 100 ms instead of ending. Hogs 0 to 30 gave
    // up the 31 places, one for the 257th connection and one for each of the 30 monitors, taken
    // from the oldest hog first.
    EXPECT_EQ(hogs[31].readByte(100), -1);
    EXPECT_EQ(hogs[31].socket().lastError(), "timed out") << "a later hog keeps its place";
    EXPECT_EQ(service.ConnectionCount(), 256) << "the limit holds";
    for (LinkClient &m : monitors)
        EXPECT_EQ(m.request(HallListRequest()).records.size(), 3u);
}

TEST(ServiceControl, StartStopRestartCodes)
{
    TOvmetTCPServer s(1024, true, testOptions());
    EXPECT_FALSE(s.Active());
    // Restart requires a running service, and a start port above 65535 or below 0 is refused
    // without starting.
    EXPECT_EQ(s.RestartServer(2000), code::Stopped);
    EXPECT_EQ(s.StartServer(70000), code::BadParameter);
    EXPECT_EQ(s.StartServer(-1), code::BadParameter);
    EXPECT_FALSE(s.Active());
    EXPECT_EQ(s.DefaultPort(), 1024);

    EXPECT_EQ(s.StartServer(0), 0);
    EXPECT_TRUE(s.Active());
    EXPECT_EQ(s.StartServer(0), code::AlreadyRunning);
    EXPECT_EQ(s.StartServer(70000), code::AlreadyRunning);
    const quint16 bound = s.ListeningPort();
    // Restart checks its port even while running, and leaves DefaultPort unchanged when it
    // refuses. A valid restart port becomes the new DefaultPort, but with anyFreePort the service
    // keeps listening on the port it bound; 0 leaves the default as it is.
    EXPECT_EQ(s.RestartServer(70000), code::BadParameter);
    EXPECT_EQ(s.DefaultPort(), 1024);
    EXPECT_EQ(s.RestartServer(4321), 0);
    EXPECT_EQ(s.DefaultPort(), 4321);
    EXPECT_EQ(s.ListeningPort(), bound);   // goes on listening where it started
    EXPECT_EQ(s.RestartServer(0), 0);
    EXPECT_EQ(s.DefaultPort(), 4321);
    EXPECT_EQ(s.StopServer(), 0);
    // Stopping an already stopped service still returns 0.
    EXPECT_EQ(s.StopServer(), 0);
    EXPECT_FALSE(s.Active());
    EXPECT_EQ(s.StartServer(0), 0);   // starts again after a stop
}

TEST(ServiceControl, ConstructorPorts)
{
    struct Case { int port; int expected; };
    // Constructor ports outside 1 to 65534 fall back to 1024; 65535 itself is among the rejected.
    const Case cases[] = {{0, 1024}, {65535, 1024}, {-1, 1024}, {65534, 65534}, {1, 1}, {2048, 2048}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.port);
        TOvmetTCPServer s(c.port, true);
        EXPECT_EQ(s.DefaultPort(), c.expected);
        EXPECT_FALSE(s.Active());
    }
}

TEST(ServiceControl, ListensOnTheDefaultPortAndFailsLoudlyWhenTaken)
{
    // One service takes a free port as its default, another tries it.
    ServiceOptions local;
    local.bindAddress = "127.0.0.1";
    std::unique_ptr<TOvmetTCPServer> first;
    // Constructed with false, the service is listening as soon as construction ends, so a taken
    // port shows as a ListenError from the constructor. EADDRINUSE is caught and reported as false
    // to the helper; any other error is rethrown.
    const int port = testsupport::listenOnFreeLocalPort([&](quint16 p) {
        try {
            first = std::make_unique<TOvmetTCPServer>(p, false, local);
        } catch (const server::ListenError &e) {
            if (e.errorNumber() != EADDRINUSE)
                throw;
        }
        return first != nullptr;
    });
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->Active());
    EXPECT_EQ(first->ListeningPort(), port);
    TOvmetTCPServer second(port, true, local);
    // Constructed with true, the service is not yet listening. StartServer(0) then tries the
    // default port, which is taken, and throws, leaving the service inactive.
    EXPECT_THROW(second.StartServer(0), std::runtime_error);
    EXPECT_FALSE(second.Active());
}
