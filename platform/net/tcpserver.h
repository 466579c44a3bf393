#pragma once
// A TCP server: one listening thread and one thread per connection (std::thread).
// stop() closes the listener, cuts every connection (also one blocked in a read) and joins
// every thread before it returns.

#include "platform/net/socket.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace net {

// A connection's last request, stamped by its handler: at the connection limit the connection
// stamped longest ago makes room for a newcomer (see TcpServer::setMakeRoomAtLimit).
class RequestStamp {
public:
    RequestStamp();
    // The peer asked for something: the connection is worth keeping.
    void mark();
    // Steady-clock nanoseconds of the last mark.
    long long last() const { return last_.load(std::memory_order_relaxed); }

private:
    std::atomic<long long> last_;
};

class TcpServer {
public:
    // Runs on the connection's own thread; the connection is cut when it returns. The stamp
    // starts at the connection's acceptance.
    using Handler = std::function<void(TcpSocket &, RequestStamp &)>;
    using PlainHandler = std::function<void(TcpSocket &)>;

    explicit TcpServer(Handler handler);
    // A handler that never stamps: at the limit the oldest connection makes room.
    explicit TcpServer(PlainHandler handler);
    ~TcpServer();
    TcpServer(const TcpServer &) = delete;
    TcpServer &operator=(const TcpServer &) = delete;

    // Connections beyond this number are accepted and closed at once (but see
    // setMakeRoomAtLimit). 0: no limit.
    void setMaxConnections(int n) { maxConnections_ = n; }
    // At the limit a newcomer is let in and the connection whose stamp is oldest is cut instead,
    // so that connections that only hold a place cannot keep out those that come to ask.
    // The limit per peer still refuses the newcomer.
    void setMakeRoomAtLimit(bool on) { makeRoom_ = on; }
    // The same for the connections of one peer address, so that one host cannot take every
    // connection of the server. 0: no limit.
    void setMaxConnectionsPerPeer(int n) { maxPerPeer_ = n; }

    // errorNumber, when given, gets the errno of a failed bind or listen.
    bool start(const std::string &bindAddress, std::uint16_t port, std::string *error, int *errorNumber = nullptr);
    void stop();
    bool isListening() const { return listening_.load(); }
    // The bound port (the real one when 0 was asked for); 0 when not listening.
    std::uint16_t port() const { return port_.load(); }
    // Connections whose handler is still running.
    int connectionCount() const;

private:
    struct Connection {
        std::unique_ptr<TcpSocket> socket;
        std::string peer;
        std::thread thread;
        RequestStamp stamp;
        bool done = false;
        bool cut = false;   // cut to make room; its thread is on its way out
    };

    void acceptLoop();
    void reapFinished();
    // Whether a connection from peer may come in, cutting the stalest connection when that
    // makes room; mutex_ held.
    bool admits(const std::string &peer);

    Handler handler_;
    TcpListener listener_;
    std::thread acceptThread_;
    std::atomic<bool> listening_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint16_t> port_{0};
    std::atomic<int> maxConnections_{0};
    std::atomic<int> maxPerPeer_{0};
    std::atomic<bool> makeRoom_{false};
    int wakeFd_[2] = {-1, -1};   // stop() writes here to end the accept wait at once

    mutable std::mutex mutex_;   // guards connections_
    std::list<Connection> connections_;
};

} // namespace net
