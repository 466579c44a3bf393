// The monitor's network client against a scripted server on 127.0.0.1.

#include "monitor/net/ovmettcpclient.h"

#include "fakeserver.h"

#include <QString>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace ovlink;
using monitor::TOvmetTCPClient;
using namespace testsupport;

namespace {

// Turns a spaced hex string such as "06 07 00" into bytes; the spaces only group the digits for
// reading and are removed before decoding.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// One scripted server and one client, used by tests that do not build their own for each case;
// tests that need a short watchdog set it after connecting.
class ClientTest : public ::testing::Test {
protected:
    // The server answers: only a failure waits out the watchdog.
    void SetUp() override { client.SetWatchdogMs(eventLimitMs); }

    // Anonymous login with an empty login and password and the Base64 flag set; any code other
    // than 0 fails the test at once.
    void connect()
    {
        ASSERT_EQ(client.ConnectAndLogin("127.0.0.1", server.port(), {}, {}, true), 0);
    }
    // Keeps only the ids, in order, so a case can compare which halls the client kept.
    std::vector<QString> ids(const std::vector<OvmetMonitor> &halls)
    {
        std::vector<QString> out;
        for (const auto &h : halls)
            out.push_back(h.Id);
        return out;
    }

    FakeServer server;
    TOvmetTCPClient client;
};

const QString kFoyer = QString::fromUtf8("Фойе");

} // namespace

TEST_F(ClientTest, HallListReplies)
{
    const QByteArray h1 = hallRecord("01", 12, 0, kFoyer);
    const QByteArray h2 = hallRecord("02", -3, 2512, "B");
    const QByteArray h3 = hallRecord("07", 5, 0, "C");
    const QByteArray refusal500 = refusalRecord(CmdHallList, 500);
    // A valid one-hall block with the lowest bit of its final byte flipped, so the block no longer
    // matches its check and must add nothing.
    QByteArray badCrc = replyBlock(h1 + endRecord());
    badCrc[badCrc.size() - 1] = char(badCrc[badCrc.size() - 1] ^ 0x01);

    struct Case {
        const char *name;
        QByteArray reply;
        int code;
        std::vector<QString> ids;
        // No case overrides this, so every reply below, however malformed, must leave the
        // connection open.
        bool connected = true;
    };
    // Reading the table: a refusal record sets the result code, but halls before and after it are
    // kept when the end record follows; a missing end gives 2320 and a bad size or record gives
    // 2319, both keeping the halls parsed before the fault; a reply of one byte 5 or 8 gives 2315
    // or 2318 and an empty list.
    const Case cases[] = {
        {"whole list", replyBlock(h1 + h2 + h3 + endRecord()), 0, {"01", "02", "07"}},
        {"empty list", replyBlock(endRecord()), 0, {}},
        {"refusal, halls, end", replyBlock(refusal500 + h1 + h2 + h3 + endRecord()), 500, {"01", "02", "07"}},
        {"refusal after the halls", replyBlock(h1 + refusalRecord(CmdHallList, 501) + endRecord()), 501, {"01"}},
        {"no end record", replyBlock(h1 + h2), 2320, {"01", "02"}},
        {"status 9 stops the walk", replyBlock(h1 + replyRecord(CmdHallList, 9) + h2 + endRecord()), 2319, {"01"}},
        {"status 8", replyBlock(replyRecord(CmdHallList, StFailure)), 2319, {}},
        {"first byte 5", QByteArray(1, char(kByteBadCrc)), 2315, {}},
        {"first byte 8", QByteArray(1, char(kByteFailure)), 2318, {}},
        {"bad CRC appends nothing", badCrc, 2315, {}},
        {"other command skipped", replyBlock(replyRecord(CmdEditRight, 9) + h1 + endRecord()), 0, {"01"}},
        {"walk stops at the end record", replyBlock(h1 + endRecord() + h2 + replyRecord(CmdHallList, 9)), 0, {"01"}},
        // A refusal does not make a broken list good: it is never merged as whole.
        {"refusal without end", replyBlock(refusal500 + h1), 2320, {"01"}},
        {"refusal with a record past the block", replyBlock(refusal500 + h1 + replyRecord(CmdHallList, 6, "0", 40)),
         2319, {"01"}},
        // Sizes are not trusted.
        {"block length 0", hex("06 00 00"), 2319, {}},
        {"block length 1", hex("06 01 00 00"), 2319, {}},
        {"record size past the block", replyBlock(h1 + replyRecord(CmdHallList, 6, "02", 500)), 2319, {"01"}},
        {"record header cut", replyBlock(h1 + hex("31 00 06")), 2319, {"01"}},
        {"hall record of 9 bytes", replyBlock(replyRecord(CmdHallList, 6, "0112345678") .left(5 + 9)
                                              .replace(3, 2, le16(9)) + endRecord()), 2319, {}},
        {"refusal record of 2 bytes", replyBlock(replyRecord(CmdHallList, StNotAllowed, hex("f4 01")) + h1 + endRecord()),
         2319, {}},
        // A refusal carrying one of the link's own codes would pass for a link failure.
        {"refusal code 2315", replyBlock(refusalRecord(CmdHallList, 2315) + h1 + endRecord()), 2319, {}},
        {"refusal code 2313", replyBlock(refusalRecord(CmdHallList, 2313) + h1 + endRecord()), 2319, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own server and client, so a reply that upsets one connection cannot
        // leak into the next case.
        FakeServer s;
        s.replyAlways(c.reply);
        TOvmetTCPClient cl;
        cl.SetWatchdogMs(eventLimitMs);
        ASSERT_EQ(cl.ConnectAndLogin("127.0.0.1", s.port(), {}, {}, true), 0);
        // The stale entry shows that the list is emptied before the reply is read: no case expects
        // "99" back, not even the failing ones.
        std::vector<OvmetMonitor> list{{"99", "stale", 1, 1}};
        EXPECT_EQ(cl.RequestMonitors(list), c.code);
        EXPECT_EQ(ids(list), c.ids);
        EXPECT_EQ(cl.Connected(), c.connected);
    }
}

TEST_F(ClientTest, HallRecordValues)
{
    server.replyAlways(replyBlock(hallRecord("03", -7, 2511, {}) + hallRecord("12", 40, 0, kFoyer) + endRecord()));
    connect();
    std::vector<OvmetMonitor> list;
    ASSERT_EQ(client.RequestMonitors(list), 0);
    ASSERT_EQ(list.size(), 2u);
    // An empty name comes back as an empty string, and a negative count and the fourth field pass
    // through exactly as sent.
    EXPECT_EQ(list[0], (OvmetMonitor{"03", "", -7, 2511}));
    EXPECT_EQ(list[1], (OvmetMonitor{"12", kFoyer, 40, 0}));
    // The request as sent: 06 07 00 01 31 00 00 00 CRC.
    ASSERT_EQ(server.requests().size(), 1u);
    // The request is compared both with the helper's encoding and with literal bytes, which pins
    // the helper as well as the client.
    EXPECT_EQ(server.requests()[0], HallListRequest());
    EXPECT_EQ(server.requests()[0].left(8), hex("06 07 00 01 31 00 00 00"));
}

TEST_F(ClientTest, CorrectionBytesAndIds)
{
    server.replyAlways(replyBlock(replyRecord(CmdCorrect, StDone)));
    connect();
    // A one-digit id goes out padded: the sent block equals the helper's encoding of u"07" with
    // -5.
    EXPECT_EQ(client.SendCorrection("7", -5), 0);
    ASSERT_EQ(server.requests().size(), 1u);
    const QByteArray sent = server.requests()[0];
    EXPECT_EQ(sent.size(), 16);
    EXPECT_EQ(sent.left(14), hex("06 0D 00 01 32 00 06 00 30 37 FB FF FF FF"));
    EXPECT_EQ(sent, CorrectionRequest(u"07", -5));

    // Ids that are zero, have three digits, contain letters, are empty, carry a sign or end in a
    // space are all refused with 2411 before anything is sent.
    for (const char *bad : {"0", "00", "100", "a", "", "-1", "7 "}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(client.SendCorrection(QString::fromLatin1(bad), 1), 2411);
    }
    // Only the first correction reached the server, and the refused ids left the connection up.
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(client.Connected());
}

TEST_F(ClientTest, CorrectionAndRightReplies)
{
    struct Case {
        const char *name;
        QByteArray reply;
        int correction;
        int right;
    };
    // Reading the table: a refusal with a code gives 501 for the correction but 2318 for the
    // right; a block without a record of the command, or with no record at all, counts as success.
    // In the last two rows the right answers 0 because the block holds no record of its command.
    const Case cases[] = {
        {"done", replyBlock(replyRecord(CmdCorrect, StDone) + replyRecord(CmdEditRight, StDone)), 0, 0},
        {"refused", replyBlock(replyRecord(CmdCorrect, StRefused) + replyRecord(CmdEditRight, StRefused)), 2322, 2322},
        {"state check", replyBlock(refusalRecord(CmdCorrect, 501) + refusalRecord(CmdEditRight, 501)), 501, 2318},
        {"unknown command", replyBlock(replyRecord(CmdCorrect, StUnknown) + replyRecord(CmdEditRight, StUnknown)),
         2318, 2318},
        {"no record of the command", replyBlock(replyRecord(CmdHallList, StRefused)), 0, 0},
        {"empty block", replyBlock({}), 0, 0},
        {"first byte 5", QByteArray(1, char(kByteBadCrc)), 2315, 2315},
        {"first byte 8", QByteArray(1, char(kByteFailure)), 2318, 2318},
        {"record past the block", replyBlock(replyRecord(CmdCorrect, StDone, {}, 9)), 2318, 2318},
        {"block length 1", hex("06 01 00 00"), 2318, 2318},
        {"refusal code cut short", replyBlock(replyRecord(CmdCorrect, StNotAllowed, "x")), 2318, 0},
        {"refusal with a link code", replyBlock(refusalRecord(CmdCorrect, 2315)), 2318, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer s;
        s.replyAlways(c.reply);
        TOvmetTCPClient cl;
        ASSERT_EQ(cl.ConnectAndLogin("127.0.0.1", s.port(), {}, {}, true), 0);
        EXPECT_EQ(cl.SendCorrection("5", 10), c.correction);
        EXPECT_EQ(cl.RequestEditRight(), c.right);
        EXPECT_TRUE(cl.Connected());
        // Each call sends exactly one request, even after a failed reply, and the second request
        // is always the edit-right one.
        ASSERT_EQ(s.requests().size(), 2u);
        EXPECT_EQ(s.requests()[1], EditRightRequest());
    }
}

// Without a connection every request returns 2313 and closing returns 2415, and none of these
// calls reaches the server.
TEST_F(ClientTest, NotConnected)
{
    std::vector<OvmetMonitor> list;
    EXPECT_EQ(client.RequestMonitors(list), 2313);
    EXPECT_EQ(client.SendCorrection("1", 1), 2313);
    EXPECT_EQ(client.RequestEditRight(), 2313);
    EXPECT_EQ(client.Ping(), 2313);
    EXPECT_EQ(client.CloseConnection(), 2415);
    EXPECT_EQ(server.connections(), 0);

    connect();
    // A second connect while already connected is refused with 2414 and opens nothing: the server
    // still counts one connection below.
    EXPECT_EQ(client.ConnectAndLogin("127.0.0.1", server.port(), {}, {}, true), 2414);
    EXPECT_EQ(client.CloseConnection(), 0);
    EXPECT_FALSE(client.Connected());
    // A second close finds nothing open.
    EXPECT_EQ(client.CloseConnection(), 2415);
    EXPECT_EQ(server.connections(), 1);
}

TEST_F(ClientTest, ConnectArguments)
{
    // An empty host, port 0 and port 65536 are each rejected with 2411.
    EXPECT_EQ(client.ConnectAndLogin("", server.port(), {}, {}, true), 2411);
    EXPECT_EQ(client.ConnectAndLogin("127.0.0.1", 0, {}, {}, true), 2411);
    EXPECT_EQ(client.ConnectAndLogin("127.0.0.1", 65536, {}, {}, true), 2411);
    // 192 bytes of Base64 fit, 256 plain bytes do not.
    EXPECT_EQ(client.ConnectAndLogin("127.0.0.1", server.port(), QString(256, 'x'), {}, false), 2411);
    EXPECT_EQ(client.ConnectAndLogin("127.0.0.1", server.port(), QString(192, 'x'), {}, true), 2411);
    // None of the rejected calls above opened a connection, so the arguments are checked before
    // connecting.
    EXPECT_EQ(server.connections(), 0);

    // A port where nobody listens.
    FakeServer gone;
    // The port of a server that has since been stopped: the connect there fails with 2312 and
    // leaves the client disconnected.
    const quint16 port = gone.port();
    gone.stop();
    EXPECT_EQ(client.ConnectAndLogin("127.0.0.1", port, {}, {}, true), 2312);
    EXPECT_FALSE(client.Connected());
}

// Three logins in a row to the same server, each closed before the next; the server keeps every
// identification block it receives.
TEST_F(ClientTest, Identification)
{
    // Anonymous: the single byte 2.
    connect();
    client.CloseConnection();
    // A one-character login, an empty password, Base64: 12 bytes.
    ASSERT_EQ(client.ConnectAndLogin("127.0.0.1", server.port(), "a", {}, true), 0);
    client.CloseConnection();
    ASSERT_EQ(client.ConnectAndLogin("127.0.0.1", server.port(), "ab", "c", false), 0);
    // Waits until the server has recorded all three logins before reading them.
    ASSERT_TRUE(waitUntil([&] { return server.logins().size() == 3; }));
    const auto logins = server.logins();
    EXPECT_EQ(logins[0], hex("02"));
    const QByteArray block = logins[1];
    ASSERT_EQ(block.size(), 12);
    EXPECT_EQ(block.left(10), QByteArray("\x06\x09\x00\x01\x04YQ==\x00", 10));
    // The Base64 login equals the helper's block for the same login body.
    EXPECT_EQ(block, *EncodeBlock(*EncodeLoginBody("a", "", true)));
    // The plain-text login "ab" with password "c" and the flag false, compared with a body written
    // out in full.
    EXPECT_EQ(logins[2], *EncodeBlock(QByteArray("\x00\x02" "ab\x01" "c", 6)));
}

TEST_F(ClientTest, GreetingAndLoginAnswers)
{
    struct Case {
        const char *name;
        int greeting;
        int answer;
        int code;
    };
    // A refused greeting gives 2316 and a refused login gives 2317; an unexpected greeting value
    // and a failure byte at login both give 2318.
    const Case cases[] = {
        {"address refused", kByteRefused, kByteOk, 2316},
        {"odd greeting", 7, kByteOk, 2318},
        {"login refused", kByteOk, kByteRefused, 2317},
        {"server error at login", kByteOk, kByteFailure, 2318},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture server is reused: each case sets the greeting and the login answer before
        // connecting, and every case must leave the client disconnected.
        server.greeting = c.greeting;
        server.loginAnswer = c.answer;
        EXPECT_EQ(client.ConnectAndLogin("127.0.0.1", server.port(), {}, {}, true), c.code);
        EXPECT_FALSE(client.Connected());
    }
}

TEST_F(ClientTest, WatchdogBoundsTheReadsOfAConnect)
{
    // A freshly made client starts with a 5000 ms watchdog.
    EXPECT_EQ(TOvmetTCPClient().WatchdogMs(), 5000);
    // The connect before the read has the same bound, which no busy machine may run out: so
    // both reads wait out a watchdog that long.
    client.SetWatchdogMs(lateLimitMs);

    // No greeting: the read is cut and the connection closed.
    server.greeting = -1;
    // With no greeting, the connect's read runs out the watchdog and returns 2314, the same code a
    // request returns when its read is cut.
    EXPECT_EQ(client.ConnectAndLogin("127.0.0.1", server.port(), {}, {}, true), 2314);
    EXPECT_FALSE(client.Connected());
    // No answer to the identification.
    server.greeting = kByteOk;
    server.loginAnswer = -1;
    EXPECT_EQ(client.ConnectAndLogin("127.0.0.1", server.port(), {}, {}, true), 2314);
    EXPECT_FALSE(client.Connected());
}

TEST_F(ClientTest, WatchdogBoundsTheReadsOfARequest)
{
    // Connected with a watchdog no answer runs out; the requests' reads then bounded short.
    connect();
    // Shortened only after connecting, since the connect's own reads use the same watchdog.
    client.SetWatchdogMs(200);
    // No answer to a request; the next one goes over a new connection.
    std::vector<OvmetMonitor> list;
    EXPECT_EQ(client.RequestMonitors(list), 2314);
    EXPECT_FALSE(client.Connected());
    // A reply that stops half-way.
    server.replyAlways(replyBlock(hallRecord("01", 1, 0, "A") + endRecord()).left(9));
    // Raised again so the connect succeeds, then shortened again for the request.
    client.SetWatchdogMs(eventLimitMs);
    connect();
    client.SetWatchdogMs(200);
    EXPECT_EQ(client.RequestMonitors(list), 2314);
    EXPECT_FALSE(client.Connected());
}

TEST_F(ClientTest, DisconnectFromAnotherThreadCutsARead)
{
    // A 60 s watchdog, twice the bound checked below, so only the Disconnect can end the read in
    // time.
    client.SetWatchdogMs(60000);
    connect();
    // Cut once the request is out: the read that follows waits for an answer that never comes.
    std::thread cutter([&] {
        // The cut waits until the server has the request, so it lands on the read and not on the
        // send.
        waitUntil([&] { return server.requests().size() == 1; });
        client.Disconnect();
    });
    std::vector<OvmetMonitor> list;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.RequestMonitors(list), 2314);   // the server never answers
    cutter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_FALSE(client.Connected());
    // After a cut the client behaves as if it had never connected.
    EXPECT_EQ(client.Ping(), 2313);
    // And it connects again.
    server.replyAlways(replyBlock(endRecord()));
    connect();
    EXPECT_EQ(client.RequestMonitors(list), 0);
}

TEST_F(ClientTest, DisconnectFromAnotherThreadCutsAConnect)
{
    // A listener that never answers: with a 200 ms watchdog a connect to it ends with 2312, the
    // same code the cut connect below must return.
    SilentListener silent;
    client.SetWatchdogMs(200);
    EXPECT_EQ(client.ConnectAndLogin("127.0.0.1", silent.port(), {}, {}, true), 2312);   // the watchdog
    // Long again, so that the cut and not the watchdog ends the second connect.
    client.SetWatchdogMs(60000);
    // Cut once the connect waits for its answer, never before it began.
    std::thread cutter([&] {
        // The cut waits until the connect is under way, so the test checks a cut made during a
        // connect and not one made before it began.
        waitUntil([&] { return connectUnderWay(silent.port()); });
        client.Disconnect();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.ConnectAndLogin("127.0.0.1", silent.port(), {}, {}, true), 2312);
    cutter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_FALSE(client.Connected());
    // A cut does not stick to the next connect.
    connect();
}

// The client's user ends just before its thread begins a connect: that connect must not wait for
// an answer the whole watchdog time.
TEST_F(ClientTest, AfterShutdownNoConnectBegins)
{
    SilentListener silent;
    client.SetWatchdogMs(testsupport::eventLimitMs);
    // Shutdown comes before the connect starts; the connect must still end with 2312 within the
    // bound and leave the client disconnected.
    client.Shutdown();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.ConnectAndLogin("127.0.0.1", silent.port(), {}, {}, true), 2312);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_FALSE(client.Connected());
}

TEST_F(ClientTest, PingAndServerGone)
{
    connect();
    EXPECT_EQ(client.Ping(), 0);
    EXPECT_EQ(client.Ping(), 0);
    // Waiting for the server's count to reach two confirms that both pings arrived.
    ASSERT_TRUE(waitUntil([&] { return server.pings() == 2; }));
    // The server closes: the next exchange fails as a link error and closes our end.
    server.stop();
    std::vector<OvmetMonitor> list;
    // Once the server has stopped, the next exchange fails with 2314 and closes the client's end.
    EXPECT_EQ(client.RequestMonitors(list), 2314);
    EXPECT_FALSE(client.Connected());
}

TEST(NetErrorText, Texts)
{
    using monitor::NetErrorText;
    EXPECT_EQ(NetErrorText(0), QString::fromUtf8("Нет ошибки."));
    EXPECT_EQ(NetErrorText(2315), QString::fromUtf8("Необходимо повторить команду."));
    EXPECT_EQ(NetErrorText(2320), QString::fromUtf8("Отсутствует признак конца блока данных."));
    EXPECT_EQ(NetErrorText(2417), QString::fromUtf8("Процесс остановлен."));
    EXPECT_EQ(NetErrorText(2512), QString::fromUtf8("Ошибка получения данных от контроллера."));
    // 500 and 2323 get the same text, so the text alone does not tell these codes apart.
    EXPECT_EQ(NetErrorText(500), QString::fromUtf8("Пользовательская ошибка."));
    EXPECT_EQ(NetErrorText(2323), QString::fromUtf8("Пользовательская ошибка."));
    EXPECT_TRUE(monitor::IsNetErrorCode(2322));
    // 2512 has a text of its own but is not counted as a network error, and neither is the refusal
    // code 501.
    EXPECT_FALSE(monitor::IsNetErrorCode(2512));
    EXPECT_FALSE(monitor::IsNetErrorCode(501));
}

TEST_F(ClientTest, CapacitiesAskedWithTheHallList)
{
    const QByteArray h1 = hallRecord("01", 12, 0, kFoyer);
    // Builds one capacity record from a hall id, its capacity and its near-full value.
    auto cap = [](const char *id, qint32 capacity, quint8 nearFull) {
        return replyRecord(CmdCapacities, StDone, EncodeCapacityRecord({QString::fromLatin1(id), capacity, nearFull}));
    };
    // The record that closes the capacity list.
    const QByteArray capEnd = replyRecord(CmdCapacities, StEndOfList);
    using Caps = std::optional<std::vector<HallCapacity>>;
    struct Case {
        const char *name;
        QByteArray reply;
        int code;
        Caps capacities;
    };
    // Reading the table: capacities come back only from a whole, well-formed capacity list, placed
    // before or after the halls. An unknown status, a bad or missing record, a failure among them
    // or a missing end leaves them unset without changing the hall list's code, which a refused
    // list still sets to 500. A hall list without its end gives 2320 and no capacities.
    const Case cases[] = {
        {"given", replyBlock(h1 + endRecord() + cap("01", 40, 80) + cap("02", 0, 80) + capEnd), 0,
         Caps{{{"01", 40, 80}, {"02", 0, 80}}}},
        {"given before the list", replyBlock(cap("01", 7, 90) + capEnd + h1 + endRecord()), 0, Caps{{{"01", 7, 90}}}},
        {"no hall, only the end", replyBlock(h1 + endRecord() + capEnd), 0, Caps{std::vector<HallCapacity>{}}},
        {"with a refused list", replyBlock(refusalRecord(CmdHallList, 500) + h1 + endRecord() + cap("01", 5, 90) + capEnd),
         500, Caps{{{"01", 5, 90}}}},
        // An older server: the unknown record, or nothing at all.
        {"status 9", replyBlock(h1 + endRecord() + replyRecord(CmdCapacities, StUnknown)), 0, std::nullopt},
        {"not answered", replyBlock(h1 + endRecord()), 0, std::nullopt},
        {"no end record", replyBlock(h1 + endRecord() + cap("01", 40, 80)), 0, std::nullopt},
        {"status 8 among them", replyBlock(h1 + endRecord() + cap("01", 40, 80) + replyRecord(CmdCapacities, StFailure)
                                           + capEnd), 0, std::nullopt},
        {"a record of 6 bytes", replyBlock(h1 + endRecord() + replyRecord(CmdCapacities, StDone, hex("3031 28000000"))
                                           + capEnd), 0, std::nullopt},
        {"a record past the block", replyBlock(h1 + endRecord() + replyRecord(CmdCapacities, StDone, "01", 300)), 0,
         std::nullopt},
        // A list that is no whole list brings no capacities either.
        {"list without its end", replyBlock(h1 + cap("01", 40, 80) + capEnd), 2320, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer s;
        s.replyAlways(c.reply);
        TOvmetTCPClient cl;
        cl.SetWatchdogMs(eventLimitMs);
        ASSERT_EQ(cl.ConnectAndLogin("127.0.0.1", s.port(), {}, {}, true), 0);
        std::vector<OvmetMonitor> list;
        Caps capacities;
        EXPECT_EQ(cl.RequestMonitorsAndCapacities(list, capacities), c.code);
        EXPECT_EQ(capacities, c.capacities);
        ASSERT_EQ(s.requests().size(), 1u);
        // One block asks for both.
        const DecodedRequest sent = DecodeRequestBody(FrameBody(QByteArrayView(s.requests()[0]).sliced(3)));
        // Exactly two records in a fixed order: the hall list first, then the capacity request
        // with an empty payload.
        ASSERT_EQ(sent.records.size(), 2u);
        EXPECT_EQ(sent.flag, 1);
        EXPECT_EQ(sent.records[0].command, CmdHallList);
        EXPECT_EQ(sent.records[1].command, CmdCapacities);
        EXPECT_TRUE(sent.records[1].payload.isEmpty());
    }
}
