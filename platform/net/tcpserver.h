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

class TcpServer {
public:
    // Runs on the connection's own thread; the connection is cut when it returns.
    using Handler = std::function<void(TcpSocket &)>;

    explicit TcpServer(Handler handler);
    ~TcpServer();
    TcpServer(const TcpServer &) = delete;
    TcpServer &operator=(const TcpServer &) = delete;

    // Connections beyond this number are accepted and closed at once. 0: no limit.
    void setMaxConnections(int n) { maxConnections_ = n; }
    // The same for the connections of one peer address, so that one host cannot take every
    // connection of the server. 0: no limit.
    void setMaxConnectionsPerPeer(int n) { maxPerPeer_ = n; }

    bool start(const std::string &bindAddress, std::uint16_t port, std::string *error);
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
        bool done = false;
    };

    void acceptLoop();
    void reapFinished();
    // Whether a connection from peer stays within both limits; mutex_ held.
    bool admits(const std::string &peer) const;

    Handler handler_;
    TcpListener listener_;
    std::thread acceptThread_;
    std::atomic<bool> listening_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint16_t> port_{0};
    std::atomic<int> maxConnections_{0};
    std::atomic<int> maxPerPeer_{0};
    int wakeFd_[2] = {-1, -1};   // stop() writes here to end the accept wait at once

    mutable std::mutex mutex_;   // guards connections_
    std::list<Connection> connections_;
};

} // namespace net
