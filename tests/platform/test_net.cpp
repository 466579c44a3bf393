/*
 * Tests the TCP socket and server layer against real loopback connections. Servers run a handler
 * per accepted connection. The tests cover port choice, echoing, and how stop cuts and joins
 * connections. They also cover rebinding a port, write failure to a vanished peer, read deadlines,
 * shutdown from another thread, connection limits including making room, and connect refusal,
 * timeout and cancel. The helpers echo, connectTo and eventually are shared, and eventLimitMs
 * bounds every wait.
 */
#include "platform/net/socket.h"
#include "platform/net/tcpserver.h"
#include "support/heldport.h"
#include "support/pump.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using testsupport::eventLimitMs;

namespace {

// Echoes single bytes until the peer closes.
void echo(net::TcpSocket &s)
{
    // A readExact with no deadline blocks until a byte arrives, and it returns false once the peer
    // closes or the server cuts, which ends the handler.
    char c;
    while (s.readExact(&c, 1))
        if (!s.writeAll(&c, 1))
            return;
}

std::unique_ptr<net::TcpSocket> connectTo(std::uint16_t port)
{
    // EXPECT rather than ASSERT, because ASSERT needs a void function; a failed connect is
    // reported and the null pointer is returned to the caller.
    std::string error;
    auto c = net::connectTcp("127.0.0.1", port, eventLimitMs, &error);
    EXPECT_TRUE(c) << error;
    return c;
}

template <typename Pred>
bool eventually(Pred pred)
{
    // Polls every 5 ms until pred holds or eventLimitMs passes. The last pred() is called once
    // more, so a condition met right at the deadline still counts.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(eventLimitMs);
    while (!pred() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    return pred();
}

} // namespace

TEST(Net, ListenerOnAnyPortServesAConnection)
{
    net::TcpServer server(echo);
    std::string error;
    // Port 0 lets the system pick a free port, and port() reports the one actually bound, so it
    // must not be 0.
    ASSERT_TRUE(server.start("127.0.0.1", 0, &error)) << error;
    ASSERT_NE(server.port(), 0);
    auto c = connectTo(server.port());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->peerAddress(), "127.0.0.1");
    ASSERT_TRUE(c->writeAll("x", 1));
    char back = 0;
    ASSERT_TRUE(c->readExact(&back, 1, eventLimitMs));
    EXPECT_EQ(back, 'x');
    server.stop();
    EXPECT_FALSE(server.isListening());
    // After stop, the client's read sees end of stream, not a timeout, so stop closes open
    // connections rather than waiting for them.
    EXPECT_FALSE(c->readExact(&back, 1, eventLimitMs));
    EXPECT_EQ(c->lastError(), "end of stream");   // the server cut the connection
}

TEST(Net, ListeningOnEveryAddressSeesLocalPeerAsLoopback)
{
    std::string peer;
    std::atomic<bool> seen{false};
    // The handler runs on a server thread; seen is atomic so the main thread can poll it.
    net::TcpServer server([&](net::TcpSocket &s) {
        peer = s.peerAddress();
        seen = true;
    });
    std::string error;
    ASSERT_TRUE(server.start("", 0, &error)) << error;
    auto c = connectTo(server.port());
    ASSERT_TRUE(eventually([&] { return seen.load(); }));
    server.stop();
    // peer is read only after stop, which joins the handler thread, so its write is complete.
    EXPECT_EQ(peer, "127.0.0.1");
}

TEST(Net, QuickRestartOnTheSamePort)
{
    net::TcpServer first(echo);
    std::string error;
    ASSERT_TRUE(first.start("127.0.0.1", 0, &error)) << error;
    const std::uint16_t port = first.port();
    {
        auto c = connectTo(port);
        ASSERT_TRUE(c->writeAll("a", 1));
        char b;
        ASSERT_TRUE(c->readExact(&b, 1, eventLimitMs));
    }
    first.stop();   // the server side closes first: its end lingers in TIME_WAIT
    net::TcpServer second(echo);
    // This succeeds only if start allows the port to be bound again while the old connection
    // lingers.
    EXPECT_TRUE(second.start("127.0.0.1", port, &error)) << error;
}

TEST(Net, PortInUseIsAnError)
{
    net::TcpServer first(echo), second(echo);
    std::string error;
    ASSERT_TRUE(first.start("127.0.0.1", 0, &error));
    // Binding a port that another server holds must fail, fill error and leave the second server
    // not listening.
    EXPECT_FALSE(second.start("127.0.0.1", first.port(), &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(second.isListening());
}

TEST(Net, StopCutsReadsBlockedWithoutDeadline)
{
    std::atomic<int> ended{0};
    net::TcpServer server([&](net::TcpSocket &s) {
        char c;
        // With no deadline, each of the five handlers can end only when stop cuts its socket.
        s.readExact(&c, 1);   // no deadline: only the cut ends it
        ++ended;
    });
    std::string error;
    ASSERT_TRUE(server.start("127.0.0.1", 0, &error));
    std::vector<std::unique_ptr<net::TcpSocket>> clients;
    for (int i = 0; i < 5; ++i)
        clients.push_back(connectTo(server.port()));
    ASSERT_TRUE(eventually([&] { return server.connectionCount() == 5; }));
    server.stop();   // returns only after every connection thread was joined
    // This is checked right after stop, so it relies on stop joining all five threads before it
    // returns.
    EXPECT_EQ(ended.load(), 5);
    EXPECT_EQ(server.connectionCount(), 0);
}

TEST(Net, VanishedPeerGivesAFailedWriteNotASignal)
{
    std::atomic<bool> writeFailed{false};
    net::TcpServer server([&](net::TcpSocket &s) {
        char c;
        if (!s.readExact(&c, 1, eventLimitMs))
            return;
        // 1 MiB per write, up to 50 writes, each with a 2000 ms deadline. The buffers absorb the
        // first writes, and a later one must return false instead of raising SIGPIPE and killing
        // the test.
        const std::vector<char> big(1 << 20, 'z');
        // The peer is gone: the first writes may still land in buffers, a later one fails.
        for (int i = 0; i < 50 && !writeFailed; ++i)
            if (!s.writeAll(big.data(), big.size(), 2000))
                writeFailed = true;
    });
    std::string error;
    ASSERT_TRUE(server.start("127.0.0.1", 0, &error));
    {
        auto c = connectTo(server.port());
        // One byte lets the handler pass its read, and then the client closes at once.
        ASSERT_TRUE(c->writeAll("g", 1));
    }   // closed at once
    EXPECT_TRUE(eventually([&] { return writeFailed.load(); }));
}

TEST(Net, ReadDeadlineAndShutdownFromAnotherThread)
{
    net::TcpServer server([](net::TcpSocket &s) {
        char c;
        s.readExact(&c, 1);   // holds the connection until the client closes it
    });
    std::string error;
    ASSERT_TRUE(server.start("127.0.0.1", 0, &error));
    auto c = connectTo(server.port());
    char b;
    // The server never writes, so a 50 ms deadline must end in "timed out".
    EXPECT_FALSE(c->readExact(&b, 1, 50));
    EXPECT_EQ(c->lastError(), "timed out");

    std::atomic<bool> returned{false};
    std::thread reader([&] {
        c->readExact(&b, 1);
        returned = true;
    });
    std::this_thread::sleep_for(50ms);   // mostly blocked by then; a later start finds the socket shut
    // shutdown from this thread must wake the reader blocked without a deadline; isOpen is false
    // afterwards.
    c->shutdown();
    reader.join();
    EXPECT_TRUE(returned);
    EXPECT_FALSE(c->isOpen());
}

TEST(Net, ConnectionsBeyondTheLimitAreClosed)
{
    net::TcpServer server([](net::TcpSocket &s) {
        char c;
        s.readExact(&c, 1);   // holds its place until the client closes
    });
    // The kernel still completes the third connect, so the server refuses it by accepting it and
    // closing it; the client then sees end of stream.
    server.setMaxConnections(2);
    std::string error;
    ASSERT_TRUE(server.start("127.0.0.1", 0, &error));
    auto a = connectTo(server.port());
    auto b = connectTo(server.port());
    ASSERT_TRUE(eventually([&] { return server.connectionCount() == 2; }));
    auto third = connectTo(server.port());
    char x;
    EXPECT_FALSE(third->readExact(&x, 1, eventLimitMs));
    EXPECT_EQ(third->lastError(), "end of stream");
    EXPECT_EQ(server.connectionCount(), 2);
}

TEST(Net, AtTheLimitTheConnectionLongestWithoutARequestMakesRoom)
{
    // 'r' is a request (stamped and echoed); any other byte only holds the connection.
    net::TcpServer server([](net::TcpSocket &s, net::RequestStamp &stamp) {
        char c;
        while (s.readExact(&c, 1)) {   // until the client closes or the server cuts
            if (c == 'r') {
                // mark records when this connection last made a request; the server uses it to
                // pick whom to cut when making room.
                stamp.mark();
                if (!s.writeAll(&c, 1))
                    return;
            }
        }
    });
    server.setMaxConnections(3);
    // At the limit, a new connection evicts the one longest without a request instead of being
    // refused.
    server.setMakeRoomAtLimit(true);
    std::string error;
    ASSERT_TRUE(server.start("127.0.0.1", 0, &error));
    auto asking = connectTo(server.port());
    auto holding = connectTo(server.port());
    auto holding2 = connectTo(server.port());
    ASSERT_TRUE(eventually([&] { return server.connectionCount() == 3; }));
    char x = 'r';
    ASSERT_TRUE(asking->writeAll(&x, 1));
    // asking's stamp is now newer than the connect times of holding and holding2. holding
    // connected first, so it has waited longest.
    ASSERT_TRUE(asking->readExact(&x, 1, eventLimitMs));   // asked after the other two came
    x = '.';
    ASSERT_TRUE(holding2->writeAll(&x, 1));         // a byte that is no request earns nothing

    // Count is 3, so the newcomer evicts holding, and asking, holding2 and newcomer remain.
    auto newcomer = connectTo(server.port());
    EXPECT_FALSE(holding->readExact(&x, 1, eventLimitMs)) << "the longest without a request is cut";
    EXPECT_EQ(holding->lastError(), "end of stream");
    x = 'r';
    ASSERT_TRUE(newcomer->writeAll(&x, 1));
    EXPECT_TRUE(newcomer->readExact(&x, 1, eventLimitMs)) << "the newcomer is served";
    x = 'r';
    ASSERT_TRUE(asking->writeAll(&x, 1));
    EXPECT_TRUE(asking->readExact(&x, 1, eventLimitMs)) << "the one that asked keeps its place";
    EXPECT_TRUE(eventually([&] { return server.connectionCount() == 3; }));

    // The limit per peer still refuses: the fourth from one address is closed itself.
    server.setMaxConnectionsPerPeer(3);
    auto fourth = connectTo(server.port());
    EXPECT_FALSE(fourth->readExact(&x, 1, eventLimitMs));
    EXPECT_EQ(fourth->lastError(), "end of stream");
    x = 'r';
    ASSERT_TRUE(newcomer->writeAll(&x, 1));
    EXPECT_TRUE(newcomer->readExact(&x, 1, eventLimitMs));
}

TEST(Net, ConnectToAClosedPortFails)
{
    const testsupport::HeldLocalPort closed;   // bound, nobody listening
    ASSERT_NE(closed.port(), 0);
    std::string error;
    // Nothing listens on a port that is only bound, so the connect is refused well within its 1000
    // ms.
    EXPECT_FALSE(net::connectTcp("127.0.0.1", closed.port(), 1000, &error));
    EXPECT_FALSE(error.empty());
}

TEST(Net, ConnectUnderWayIsCancelled)
{
    // A listener with a backlog of 0 that never accepts: once its queue holds one connection,
    // further connects get no answer.
    const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding loopback with port 0 and then calling getsockname gives a free port without any
    // other server.
    ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(l, 0), 0);
    socklen_t len = sizeof a;
    ::getsockname(l, reinterpret_cast<sockaddr *>(&a), &len);
    const std::uint16_t port = ntohs(a.sin_port);
    std::string error;
    // This connect fills the backlog-0 queue, so later connects stay pending.
    auto first = net::connectTcp("127.0.0.1", port, eventLimitMs, &error);
    ASSERT_TRUE(first) << error;
    // Without a cancel the deadline ends it.
    EXPECT_FALSE(net::connectTcp("127.0.0.1", port, 100, &error));
    EXPECT_EQ(error, "timed out");

    std::atomic<bool> cancel{false};
    std::thread canceller([&] {
        std::this_thread::sleep_for(100ms);
        cancel = true;
    });
    const auto start = std::chrono::steady_clock::now();
    // The deadline is 60 s, but the flag set after 100 ms must end the connect with "cancelled".
    // The 30 s bound shows the cancel ended it, not the deadline.
    EXPECT_FALSE(net::connectTcp("127.0.0.1", port, 60000, &error, &cancel));
    canceller.join();
    EXPECT_EQ(error, "cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    ::close(l);
}
