// The web side on a thread of its own: it answers while the thread that made it handles no
// events, takes new totals by a queued call, starts anew and ends at once; its TLS handshakes on
// threads of their own; and a crowd from 16 addresses at a limit of 1024 open files leaves a
// client with the key its answers.

#include "common/monitorlink.h"
#include "common/tables.h"
#include "platform/db/dbf.h"
#include "platform/net/socket.h"
#include "server/service/hallregistry.h"
#include "server/service/ovmettcpserver.h"
#include "server/web/selfsigned.h"
#include "server/web/webthread.h"
#include "support/pump.h"
#include "support/openfiles.h"
#include "support/sanitizer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <memory>

using namespace server::web;
using testsupport::pumpUntil;

namespace {

constexpr int kLimit = testsupport::eventLimitMs;

// A connection driven with the socket's own waits: this thread runs no event loop meanwhile.
class Client {
public:
    Client(quint16 port, bool tls, int limitMs = kLimit) : limitMs_(limitMs)
    {
        if (tls) {
            auto *ssl = new QSslSocket;
            ssl->setPeerVerifyMode(QSslSocket::VerifyNone);
            ssl->connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
            socket_.reset(ssl);
            ok_ = ssl->waitForEncrypted(limitMs);
        } else {
            socket_ = std::make_unique<QTcpSocket>();
            socket_->connectToHost(QHostAddress::LocalHost, port);
            ok_ = socket_->waitForConnected(limitMs);
        }
    }
    bool ok() const { return ok_; }
    void send(const QByteArray &bytes)
    {
        socket_->write(bytes);
        socket_->waitForBytesWritten(limitMs_);
    }
    // Reads until the text has come or the server closed; all read so far.
    QByteArray readUntil(const QByteArray &text)
    {
        QElapsedTimer t;
        t.start();
        while (!got_.contains(text) && t.elapsed() < limitMs_) {
            if (socket_->bytesAvailable() == 0 && !socket_->waitForReadyRead(int(limitMs_ - t.elapsed())))
                break;
            got_ += socket_->readAll();
        }
        got_ += socket_->readAll();
        return got_;
    }
    bool closedByServer()
    {
        QElapsedTimer t;
        t.start();
        while (socket_->state() != QAbstractSocket::UnconnectedState && t.elapsed() < limitMs_)
            if (!socket_->waitForReadyRead(int(limitMs_ - t.elapsed())))
                break;
        return socket_->state() == QAbstractSocket::UnconnectedState;
    }

private:
    std::unique_ptr<QTcpSocket> socket_;
    QByteArray got_;
    int limitMs_;
    bool ok_ = false;
};

QByteArray get(const QByteArray &target, const QByteArray &key, bool close = true)
{
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + key + "\r\n"
           + (close ? "Connection: close\r\n" : "") + "\r\n";
}

int status(const QByteArray &answer)
{
    return answer.startsWith("HTTP/1.1 ") ? answer.mid(9, 3).toInt() : 0;
}

class WebThreadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        halls.AddOrUpdateMonitor("01", QStringLiteral("Main"), 5, 0);
        halls.SetMonitorCapacity("01", 100);
    }
    WebSettings local(const QByteArray &key) const
    {
        WebSettings s;
        s.Port = 1;
        s.Address = QStringLiteral("127.0.0.1");
        s.Key = key;
        return s;
    }
    static WebLimits testLimits(WebLimits limits = {})
    {
        limits.anyFreePort = true;
        limits.refreshMs = 3600000;   // only a queued Refresh tells the streams
        return limits;
    }
    server::HallRegistry halls;
};

} // namespace

TEST_F(WebThreadTest, AnswersAndFollowsTheTotalsWithoutTheCallersEvents)
{
    WebThread web(halls, testLimits());
    std::atomic<QThread *> metricsThread{nullptr};
    web.Figures = [&] {
        metricsThread = QThread::currentThread();
        ServerFigures f;
        f.MonitorsConnected = 2;
        return f;
    };
    ASSERT_EQ(web.Start(local("k")).kind, WebFailure::None);
    ASSERT_TRUE(web.Active());
    EXPECT_EQ(web.Url(), QStringLiteral("http://127.0.0.1:%1/").arg(web.Port()));

    Client api(web.Port(), false);
    ASSERT_TRUE(api.ok());
    api.send(get("/api/halls", "k"));
    const QByteArray halls01 = api.readUntil("]");
    EXPECT_EQ(status(halls01), 200);
    EXPECT_TRUE(halls01.contains("\"count\":5")) << halls01.constData();

    Client metrics(web.Port(), false);
    metrics.send(get("/metrics", "k"));
    EXPECT_TRUE(metrics.readUntil("ovimetra_monitors_connected 2").contains("ovimetra_monitors_connected 2"));
    EXPECT_NE(metricsThread.load(), nullptr);
    EXPECT_NE(metricsThread.load(), QThread::currentThread());

    // A stream gets the new count once it is told, from this thread, by a queued call.
    Client stream(web.Port(), false);
    stream.send(get("/events", "k", false));
    EXPECT_TRUE(stream.readUntil("\"count\":5").contains("\"count\":5"));
    EXPECT_TRUE(pumpUntil([&] { return web.StreamCount() == 1; }, kLimit));
    halls.SetMonitorValue("01", 9);
    web.Refresh();
    EXPECT_TRUE(stream.readUntil("\"count\":9").contains("\"count\":9"));
}

TEST_F(WebThreadTest, StartsAnewAndEndsAtOnceWithConnectionsOpen)
{
    WebThread web(halls, testLimits());
    quint16 lastPort = 0;
    for (int round = 0; round < 3; ++round) {
        const QByteArray key = "key" + QByteArray::number(round);
        ASSERT_EQ(web.Start(local(key)).kind, WebFailure::None) << round;
        lastPort = web.Port();
        {
            Client right(lastPort, false);
            right.send(get("/api/halls", key));
            EXPECT_EQ(status(right.readUntil("]")), 200) << round;
        }
        if (round > 0) {
            Client before(lastPort, false);
            before.send(get("/api/halls", "key" + QByteArray::number(round - 1)));
            EXPECT_EQ(status(before.readUntil("\r\n\r\n")), 401) << round;
        }
        // A stream and half a head stay open while the settings change.
        Client stream(lastPort, false), half(lastPort, false);
        stream.send(get("/events", key, false));
        stream.readUntil("data:");
        half.send("GET /api/halls HTTP/1.1\r\n");
        ASSERT_TRUE(pumpUntil([&] { return web.ConnectionCount() == 2; }, kLimit)) << round;
        if (round == 2) {
            QElapsedTimer t;
            t.start();
            web.Stop();
            EXPECT_LT(t.elapsed(), testsupport::earlyWaitMs / 2);
            EXPECT_FALSE(web.Active());
            EXPECT_EQ(web.Port(), 0);
            EXPECT_TRUE(stream.closedByServer());
            EXPECT_TRUE(half.closedByServer());
        }
    }
}

TEST_F(WebThreadTest, APortTakenLeavesNothingRunning)
{
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, 0));
    WebThread web(halls);
    WebSettings s = local({});
    s.Port = holder.serverPort();
    EXPECT_EQ(web.Start(s).kind, WebFailure::PortTaken);
    EXPECT_FALSE(web.Active());
    EXPECT_EQ(web.Port(), 0);
    web.Refresh();   // nothing to tell: no effect
}

// Over TLS with a certificate kept among the fixtures (no openssl to start: it runs under the
// thread checker too). Handshakes on threads of their own come back and are answered; connections
// that never finish theirs are cut from the service's thread, for newcomers of their address or
// by the head's time, and clients that leave in the middle of theirs are forgotten; the service
// ends at once with handshakes open.
TEST_F(WebThreadTest, HandshakesOnThreadsOfTheirOwnAreAnsweredCutAndEnded)
{
    WebLimits limits = testLimits();
    limits.halfOpenPerAddress = 4;
    limits.handshakeThreads = 3;
    limits.headerTimeoutMs = 1500;
    WebThread web(halls, limits);
    WebSettings settings = local("k");
    settings.Certificate = QStringLiteral(OVI_FIXTURES "/web/cert.pem");
    settings.PrivateKey = QStringLiteral(OVI_FIXTURES "/web/key.pem");
    ASSERT_EQ(web.Start(settings).kind, WebFailure::None);
    ASSERT_TRUE(web.Secure());

    const auto closed = [](const std::vector<std::unique_ptr<QTcpSocket>> &sockets) {
        return int(std::count_if(sockets.begin(), sockets.end(), [](const auto &s) {
            return s->state() == QAbstractSocket::UnconnectedState;
        }));
    };
    // Silent connections (no handshake begun), three times the address's limit: all but the
    // last four are cut as the next ones come.
    std::vector<std::unique_ptr<QTcpSocket>> silent;
    for (int i = 0; i < 3 * limits.halfOpenPerAddress; ++i) {
        silent.push_back(std::make_unique<QTcpSocket>());
        silent.back()->connectToHost(QHostAddress::LocalHost, web.Port());
        ASSERT_TRUE(silent.back()->waitForConnected(kLimit)) << i;
    }
    EXPECT_TRUE(pumpUntil([&] { return closed(silent) == 2 * limits.halfOpenPerAddress; }, kLimit)) << closed(silent);

    // Clients that leave in the middle of their handshake, between clients with the key that
    // each finish theirs on a connection of its own and are answered.
    for (int i = 0; i < 12; ++i) {
        QSslSocket leaving;
        leaving.setPeerVerifyMode(QSslSocket::VerifyNone);
        leaving.connectToHostEncrypted(QStringLiteral("127.0.0.1"), web.Port());
        ASSERT_TRUE(leaving.waitForConnected(kLimit)) << i;
        leaving.abort();
        Client right(web.Port(), true);
        ASSERT_TRUE(right.ok()) << i;
        right.send(get("/api/halls", "k"));
        EXPECT_EQ(status(right.readUntil("]")), 200) << i;
    }
    // The rest of the silent ones within the head's time; nothing is left over.
    EXPECT_TRUE(pumpUntil([&] { return closed(silent) == int(silent.size()); }, kLimit)) << closed(silent);
    EXPECT_TRUE(pumpUntil([&] { return web.ConnectionCount() == 0; }, kLimit)) << web.ConnectionCount();

    // Ends at once with handshakes open.
    std::vector<std::unique_ptr<QTcpSocket>> open;
    for (int i = 0; i < limits.halfOpenPerAddress; ++i) {
        open.push_back(std::make_unique<QTcpSocket>());
        open.back()->connectToHost(QHostAddress::LocalHost, web.Port());
        ASSERT_TRUE(open.back()->waitForConnected(kLimit)) << i;
    }
    ASSERT_TRUE(pumpUntil([&] { return web.ConnectionCount() == limits.halfOpenPerAddress; }, kLimit))
        << web.ConnectionCount();
    QElapsedTimer t;
    t.start();
    web.Stop();
    EXPECT_LT(t.elapsed(), testsupport::earlyWaitMs / 2);
    EXPECT_TRUE(pumpUntil([&] { return closed(open) == int(open.size()); }, kLimit)) << closed(open);
}

// Half-sent heads, connections without a word, clients asking with a wrong key and live streams
// from 16 addresses (all of them loopback on Linux) at a soft limit of 1024 open files: a client
// with the key asking on a new connection each time gets 99 % of its answers, and the places
// stay within their limits.
TEST_F(WebThreadTest, ACrowdFrom16AddressesAtALimitOf1024LeavesTheKeyItsAnswers)
{
    if (testsupport::underThreadSanitizer)
        GTEST_SKIP() << "starts python and openssl: the thread checker cannot follow QProcess's clone()";
    const testsupport::LowerOpenFiles openFiles(1024);
    ASSERT_TRUE(openFiles.ok());

    QTemporaryDir dir;
    const testsupport::Pem pem = testsupport::makePem(dir.path(), kLimit);
    ASSERT_TRUE(pem.error.isEmpty()) << pem.error.toStdString();
    WebSettings settings = local("the-key");
    settings.Certificate = pem.certificate;
    settings.PrivateKey = pem.key;
    const WebLimits limits = LimitsForOpenFiles(long(openFiles.soft()));
    WebThread web(halls, testLimits(limits));
    ASSERT_EQ(web.Start(settings).kind, WebFailure::None);

    // Per address: 20 half heads, 20 silent, 40 asking with a wrong key, 50 streams (800 in all).
    QProcess crowd;
    crowd.start(QStringLiteral("python3"), {QStringLiteral(OVI_SOURCE_DIR "/tests/server/web/crowd_clients.py"),
                                            QString::number(web.Port()), QStringLiteral("the-key"), QStringLiteral("16"),
                                            QStringLiteral("20"), QStringLiteral("20"), QStringLiteral("40"),
                                            QStringLiteral("50")});
    ASSERT_TRUE(crowd.waitForStarted(kLimit));
    QByteArray said;
    ASSERT_TRUE(pumpUntil([&] {
        said += crowd.readAllStandardOutput();
        return said.contains("ready") || crowd.state() == QProcess::NotRunning;
    }, kLimit)) << crowd.readAllStandardError().constData();
    ASSERT_TRUE(said.contains("ready")) << crowd.readAllStandardError().constData();
    ASSERT_TRUE(pumpUntil([&] { return web.ConnectionCount() >= limits.maxConnections / 2; }, kLimit))
        << web.ConnectionCount();

    constexpr int kAsked = 200;
    int answered = 0;
    for (int i = 0; i < kAsked; ++i) {
        Client right(web.Port(), true, 30000);
        if (right.ok()) {
            right.send(get("/api/halls", "the-key"));
            answered += status(right.readUntil("]")) == 200;
        }
        EXPECT_LE(web.ConnectionCount(), limits.maxConnections);
        EXPECT_LE(web.StreamCount(), limits.maxConnections / 2);
    }
    EXPECT_GE(answered * 100, kAsked * 99) << answered << " of " << kAsked;
    crowd.closeWriteChannel();
    EXPECT_TRUE(crowd.waitForFinished(kLimit));
    std::printf("crowd connections made, wrong-key answers: %s", crowd.readAllStandardOutput().constData());
}

// The process's open descriptors now.
int openDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot).size()) - 1;
}

// The holders' crowd from 16 addresses at a soft limit of 1024 open files (per address 40 silent
// connections, 20 half TLS hellos, 20 half heads, a wrong-key asker as fast as it is answered and
// a wrong-key stream, each back at once when cut): meanwhile the rest of the server still opens
// what it needs, over and over: a day table, a port and a monitor connection.
TEST_F(WebThreadTest, TheHoldersCrowdAtALimitOf1024LeavesTheServerItsDescriptors)
{
    if (testsupport::underThreadSanitizer)
        GTEST_SKIP() << "starts python and openssl: the thread checker cannot follow QProcess's clone()";
    const testsupport::LowerOpenFiles openFiles(1024);
    ASSERT_TRUE(openFiles.ok());

    QTemporaryDir dir;
    const testsupport::Pem pem = testsupport::makePem(dir.path(), kLimit);
    ASSERT_TRUE(pem.error.isEmpty()) << pem.error.toStdString();
    server::ServiceOptions options;
    options.bindAddress = "127.0.0.1";
    options.anyFreePort = true;
    server::TOvmetTCPServer monitors(1024, true, options);
    monitors.AddAllowedIP("127.0.0.1");
    monitors.StartServer(0);
    WebSettings settings = local("the-key");
    settings.Certificate = pem.certificate;
    settings.PrivateKey = pem.key;
    const WebLimits limits = LimitsForOpenFiles(long(openFiles.soft()));
    const int before = openDescriptors();
    WebThread web(halls, testLimits(limits));
    ASSERT_EQ(web.Start(settings).kind, WebFailure::None);

    QProcess crowd;
    crowd.start(QStringLiteral("python3"),
                {QStringLiteral(OVI_SOURCE_DIR "/tests/server/web/crowd_clients.py"), QString::number(web.Port()),
                 QStringLiteral("the-key"), QStringLiteral("16"), QStringLiteral("20"), QStringLiteral("40"),
                 QStringLiteral("1"), QStringLiteral("0"), QStringLiteral("0"), QStringLiteral("20"), QStringLiteral("1"),
                 QStringLiteral("0")});
    ASSERT_TRUE(crowd.waitForStarted(kLimit));
    QByteArray said;
    ASSERT_TRUE(pumpUntil([&] {
        said += crowd.readAllStandardOutput();
        return said.contains("ready") || crowd.state() == QProcess::NotRunning;
    }, kLimit)) << crowd.readAllStandardError().constData();
    ASSERT_TRUE(said.contains("ready")) << crowd.readAllStandardError().constData();
    ASSERT_TRUE(pumpUntil([&] { return web.ConnectionCount() >= limits.maxConnections / 2; }, kLimit))
        << web.ConnectionCount();

    const QDate first(2026, 1, 1);
    constexpr int kRounds = 100;
    int tables = 0, ports = 0, links = 0, most = 0;
    for (int i = 0; i < kRounds; ++i) {
        try {
            tables::ensureDayTable(dir.path(), first.addDays(i));
            const db::Table t = db::Table::open(dir.path(), tables::dayTableName(first.addDays(i)));
            tables += !t.fields().empty();
        } catch (const std::exception &) {
        }
        QTcpServer port;
        ports += port.listen(QHostAddress::LocalHost, 0);
        // The monitor's greeting, anonymous identification and acceptance, off this thread.
        std::atomic<int> linked{-1};
        std::thread monitor([&] {
            std::string error;
            const auto c = net::connectTcp("127.0.0.1", monitors.ListeningPort(), kLimit, &error);
            quint8 b = 0;
            const quint8 ok = ovlink::kByteOk;
            linked = c && c->readExact(&b, 1, kLimit) && c->writeAll(&ok, 1) && c->readExact(&b, 1, kLimit) && b == ok;
        });
        pumpUntil([&] { return linked >= 0; }, kLimit);
        monitor.join();
        links += linked == 1;
        EXPECT_LE(web.ConnectionCount(), limits.maxConnections);
        // The web side's own: its connections within their budget, and its threads' few.
        most = std::max(most, openDescriptors() - before);
    }
    EXPECT_LE(most, limits.DescriptorBudget() + 16);
    EXPECT_LE(before + limits.DescriptorBudget() + 16, 1024 - 256);
    EXPECT_EQ(tables, kRounds);
    EXPECT_EQ(ports, kRounds);
    EXPECT_EQ(links, kRounds);
    crowd.closeWriteChannel();
    EXPECT_TRUE(crowd.waitForFinished(kLimit));
    std::printf("crowd connections made, wrong-key answers: %s", crowd.readAllStandardOutput().constData());
}
