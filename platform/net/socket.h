#pragma once
// TCP over POSIX sockets, IPv4 only: a connected stream, a listener and a client connect.
// Reads and writes take a deadline (milliseconds; negative waits without limit) and never
// raise SIGPIPE. shutdown() may be called from any thread to cut a blocked read or write.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace net {

class TcpSocket {
public:
    // Takes ownership of a connected stream descriptor.
    explicit TcpSocket(int fd);
    ~TcpSocket();
    TcpSocket(const TcpSocket &) = delete;
    TcpSocket &operator=(const TcpSocket &) = delete;

    // Exactly n bytes, or false on end of stream, error, shutdown or deadline.
    bool readExact(void *buffer, std::size_t n, int timeoutMs = -1);
    // Every byte, or false. A vanished peer gives false, never a signal.
    bool writeAll(const void *data, std::size_t n, int timeoutMs = -1);

    // Ends both directions; a read or write blocked in another thread returns false.
    // The descriptor stays allocated until close() or destruction, so a concurrent
    // shutdown can never hit a descriptor reused by someone else.
    void shutdown();
    void close();
    bool isOpen() const;

    // The peer's IPv4 address as dotted text, read once when the socket was made.
    const std::string &peerAddress() const { return peer_; }
    std::uint16_t peerPort() const { return peerPort_; }
    std::uint16_t localPort() const;

    // The reason of the last failed call ("end of stream", "timed out" or strerror).
    std::string lastError() const;

private:
    bool waitFor(short events, long long deadline);
    void setError(const std::string &text);

    int fd_;
    bool shut_ = false;
    std::string peer_;
    std::uint16_t peerPort_ = 0;
    mutable std::mutex mutex_;   // guards fd_ against close vs shutdown, and lastError_
    std::string lastError_;
};

class TcpListener {
public:
    TcpListener() = default;
    ~TcpListener();
    TcpListener(const TcpListener &) = delete;
    TcpListener &operator=(const TcpListener &) = delete;

    // Binds bindAddress ("" or "0.0.0.0": every local address) and port (0: any free port)
    // with address reuse, and listens. False with error (and errorNumber, the errno) set when
    // that fails.
    bool listen(const std::string &bindAddress, std::uint16_t port, std::string *error, int *errorNumber = nullptr);
    bool isListening() const { return fd_ >= 0; }
    std::uint16_t port() const { return port_; }
    int fd() const { return fd_; }

    // A connection, or nothing when none came within timeoutMs or the accept failed.
    std::unique_ptr<TcpSocket> accept(int timeoutMs);
    void close();

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Connects to host (name or dotted address) within timeoutMs. Nothing on failure, error set.
// When cancel is given, another thread may set it to end a connect under way within about
// 50 ms ("cancelled"); the name lookup itself is not cut.
std::unique_ptr<TcpSocket> connectTcp(const std::string &host, std::uint16_t port, int timeoutMs,
                                      std::string *error, const std::atomic<bool> *cancel = nullptr);

} // namespace net
