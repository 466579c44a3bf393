#pragma once
// A scripted monitor-link server on 127.0.0.1 for the client's tests: greets, takes the
// identification, then answers every request block with whatever the test's replier returns
// (any bytes, well formed or not), and records what it received. It can be stopped and
// started again on the same port, which it holds in between: stopped, a connect there is
// refused, and no other program can take the port.

#include "common/monitorlink.h"
#include "platform/net/socket.h"
#include "support/heldport.h"
#include "support/pump.h"

#include <QByteArray>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

inline QByteArray le16(int v)
{
    QByteArray b;
    b.append(char(v & 0xff));
    b.append(char((v >> 8) & 0xff));
    return b;
}

// A reply record as bytes; size < 0 takes the payload's size, otherwise the size field lies.
inline QByteArray replyRecord(quint16 command, quint8 status, const QByteArray &payload = {}, int size = -1)
{
    return le16(command) + QByteArray(1, char(status)) + le16(size < 0 ? int(payload.size()) : size) + payload;
}

inline QByteArray hallRecord(const char *id, qint32 count, qint32 state, const QString &name)
{
    return replyRecord(ovlink::CmdHallList, ovlink::StDone,
                       ovlink::EncodeMonitorRecord({QString::fromLatin1(id), name, count, state}));
}

inline QByteArray refusalRecord(quint16 command, qint32 code)
{
    return replyRecord(command, ovlink::StNotAllowed, ovlink::EncodeInt32(code));
}

inline QByteArray endRecord()
{
    return replyRecord(ovlink::CmdHallList, ovlink::StEndOfList);
}

// A whole reply block around body (records) with its correct length and CRC.
inline QByteArray replyBlock(const QByteArray &body)
{
    return *ovlink::EncodeBlock(body);
}

class FakeServer {
public:
    // The answer to one request block: command and payload of its first record. Empty: no
    // answer at all.
    using Replier = std::function<QByteArray(quint16 command, const QByteArray &payload)>;

    std::atomic<int> greeting{ovlink::kByteOk};      // -1: never greet
    std::atomic<int> loginAnswer{ovlink::kByteOk};   // -1: never answer

    FakeServer() { start(); }
    ~FakeServer() { stop(); }

    quint16 port() const { return port_; }

    void start()
    {
        listener_ = bindLocalTcp(port_, true, true);
        ASSERT_GE(listener_, 0) << "no listener on 127.0.0.1:" << port_ << ": " << std::strerror(errno);
        if (!held_)
            held_ = std::make_unique<HeldLocalPort>(port_, true);
        ASSERT_EQ(held_->port(), port_) << "the port is not held: " << std::strerror(errno);
        quit_ = false;
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    // Closes the listener and every connection.
    void stop()
    {
        quit_ = true;
        if (acceptor_.joinable())
            acceptor_.join();
        if (listener_ >= 0)
            ::close(listener_);
        listener_ = -1;
        std::vector<std::thread> sessions;
        {
            std::lock_guard<std::mutex> l(mutex_);
            for (auto &s : sockets_)
                s->shutdown();
            sessions.swap(sessions_);
        }
        for (auto &t : sessions)
            t.join();
        std::lock_guard<std::mutex> l(mutex_);
        sockets_.clear();
    }

    void setReplier(Replier r)
    {
        std::lock_guard<std::mutex> l(mutex_);
        replier_ = std::move(r);
    }
    // The same bytes for every request.
    void replyAlways(const QByteArray &bytes)
    {
        setReplier([bytes](quint16, const QByteArray &) { return bytes; });
    }

    // What came in: identification bytes per connection, request blocks, keep-alives, and
    // the commands in order with "login" marking each identification.
    std::vector<QByteArray> logins() const { return locked(logins_); }
    std::vector<QByteArray> requests() const { return locked(requests_); }
    std::vector<int> commands() const { return locked(commands_); }
    int pings() const { return pings_; }
    int connections() const { return connections_; }

private:
    template <class T>
    T locked(const T &v) const
    {
        std::lock_guard<std::mutex> l(mutex_);
        return v;
    }

    void acceptLoop()
    {
        while (!quit_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            auto s = std::make_unique<net::TcpSocket>(fd);
            ++connections_;
            std::shared_ptr<net::TcpSocket> shared(std::move(s));
            std::lock_guard<std::mutex> l(mutex_);
            sockets_.push_back(shared);
            sessions_.emplace_back([this, shared] { session(*shared); });
        }
    }

    void session(net::TcpSocket &s)
    {
        // The client sends and reads whole blocks: the rest of one comes, however late.
        auto send = [&](const QByteArray &b) { return s.writeAll(b.constData(), size_t(b.size()), eventLimitMs); };
        auto readByte = [&]() -> int {
            quint8 b;
            return s.readExact(&b, 1, -1) ? b : -1;
        };
        const int greet = greeting;
        if (greet < 0) {
            readByte();   // until the client or stop() cuts it
            return;
        }
        if (!send(QByteArray(1, char(greet))) || greet != ovlink::kByteOk)
            return;
        const int first = readByte();
        QByteArray login(1, char(first));
        if (first == ovlink::kByteBlock) {
            QByteArray rest(2, '\0');
            if (!s.readExact(rest.data(), 2, eventLimitMs))
                return;
            QByteArray body((quint8(rest[0]) | (quint8(rest[1]) << 8)), '\0');
            if (!body.isEmpty() && !s.readExact(body.data(), size_t(body.size()), eventLimitMs))
                return;
            login += rest + body;
        } else if (first < 0) {
            return;
        }
        {
            std::lock_guard<std::mutex> l(mutex_);
            logins_.push_back(login);
            commands_.push_back(-1);
        }
        const int answer = loginAnswer;
        if (answer < 0) {
            readByte();
            return;
        }
        if (!send(QByteArray(1, char(answer))) || answer != ovlink::kByteOk)
            return;
        for (;;) {
            const int b = readByte();
            if (b == ovlink::kByteOk) {
                ++pings_;
                continue;
            }
            if (b != ovlink::kByteBlock)
                return;
            quint8 len[2];
            if (!s.readExact(len, 2, eventLimitMs))
                return;
            QByteArray frame(len[0] | (len[1] << 8), '\0');
            if (!frame.isEmpty() && !s.readExact(frame.data(), size_t(frame.size()), eventLimitMs))
                return;
            const ovlink::DecodedRequest req = ovlink::DecodeRequestBody(ovlink::FrameBody(QByteArrayView(frame)));
            const quint16 command = req.records.empty() ? 0 : req.records[0].command;
            const QByteArray payload = req.records.empty() ? QByteArray() : req.records[0].payload.toByteArray();
            Replier replier;
            {
                std::lock_guard<std::mutex> l(mutex_);
                requests_.push_back(QByteArray(1, char(b)) + QByteArray(reinterpret_cast<char *>(len), 2) + frame);
                commands_.push_back(command);
                replier = replier_;
            }
            const QByteArray answer = replier ? replier(command, payload) : QByteArray();
            if (!answer.isEmpty() && !send(answer))
                return;
        }
    }

    int listener_ = -1;
    quint16 port_ = 0;
    std::unique_ptr<HeldLocalPort> held_;   // from the first start to the end
    std::atomic<bool> quit_{false};
    std::thread acceptor_;

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<net::TcpSocket>> sockets_;
    std::vector<std::thread> sessions_;
    Replier replier_;
    std::vector<QByteArray> logins_;
    std::vector<QByteArray> requests_;
    std::vector<int> commands_;
    std::atomic<int> pings_{0};
    std::atomic<int> connections_{0};
};

// A port where a connect gets no answer: a listener with a backlog of 0 that never accepts,
// its queue filled by one connection.
class SilentListener {
public:
    SilentListener()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd_, 0) != 0
            || ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            ADD_FAILURE() << "no silent listener";
        port_ = ntohs(a.sin_port);
        std::string error;
        queued_ = net::connectTcp("127.0.0.1", port_, eventLimitMs, &error);
        if (!queued_)
            ADD_FAILURE() << "the silent listener's queue stays empty: " << error;
    }
    ~SilentListener() { ::close(fd_); }
    quint16 port() const { return port_; }

private:
    int fd_ = -1;
    quint16 port_ = 0;
    std::unique_ptr<net::TcpSocket> queued_;
};

// True while a connect to port on 127.0.0.1 waits for its answer (a socket in SYN-SENT): a
// client is inside its connect.
inline bool connectUnderWay(quint16 port)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);   // the heading
    while (std::getline(table, line)) {
        unsigned remoteAddress = 0, remotePort = 0, state = 0;
        if (std::sscanf(line.c_str(), " %*u: %*x:%*x %x:%x %x", &remoteAddress, &remotePort, &state) == 3
            && remoteAddress == 0x0100007F && remotePort == port && state == 0x02)
            return true;
    }
    return false;
}

// Polls cond until it holds or timeoutMs passed.
template <class F>
bool waitUntil(F &&cond, int timeoutMs = eventLimitMs)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace testsupport
