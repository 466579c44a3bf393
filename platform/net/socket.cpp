/*
 * Wraps IPv4 TCP descriptors and drives every read and write through poll() against one
 * steady-clock deadline. TcpSocket keeps the text of its last failure under a mutex that also
 * orders close() against shutdown(). shutdown() makes a waiting poll return, so the blocked call
 * then fails. TcpListener binds and hands out each accepted descriptor as a new TcpSocket.
 * connectTcp connects non-blocking under a sliced wait, then puts the descriptor back into
 * blocking mode.
 */
#include "platform/net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace net {

namespace {

long long nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Milliseconds left until deadline for poll(); -1 for no deadline.
int remaining(long long deadline)
{
    if (deadline < 0)
        return -1;
    const long long left = deadline - nowMs();
    // The clamp keeps a far deadline within poll()'s int argument. A deadline already passed gives
    // 0, so poll checks once and waitFor reports a timeout.
    return left <= 0 ? 0 : int(left > 0x7fffffff ? 0x7fffffff : left);
}

std::string errnoText(int e)
{
    return std::strerror(e);
}

std::string dotted(const sockaddr_in &a)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return text;
}

} // namespace

TcpSocket::TcpSocket(int fd)
    : fd_(fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // Only an IPv4 peer fills peer_ and peerPort_; otherwise, or when getpeername fails, they stay
    // empty and 0.
    if (fd_ >= 0 && ::getpeername(fd_, reinterpret_cast<sockaddr *>(&a), &len) == 0 && a.sin_family == AF_INET) {
        peer_ = dotted(a);
        peerPort_ = ntohs(a.sin_port);
    }
    // TCP_NODELAY turns off Nagle's algorithm, so small writes go out at once.
    if (fd_ >= 0) {
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
}

TcpSocket::~TcpSocket()
{
    close();
}

void TcpSocket::setError(const std::string &text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    lastError_ = text;
}

std::string TcpSocket::lastError() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lastError_;
}

// Any revents counts, hang-up and error included, and the caller's recv or send shows the outcome.
// EINTR waits again for only the time left, because remaining() is recomputed from the fixed
// deadline.
bool TcpSocket::waitFor(short events, long long deadline)
{
    for (;;) {
        pollfd p{fd_, events, 0};
        const int r = ::poll(&p, 1, remaining(deadline));
        if (r > 0)
            return true;   // readiness, hang-up or error: the next call tells which
        if (r == 0) {
            setError("timed out");
            return false;
        }
        if (errno != EINTR) {
            setError(errnoText(errno));
            return false;
        }
    }
}

bool TcpSocket::readExact(void *buffer, std::size_t n, int timeoutMs)
{
    if (fd_ < 0) {
        setError("not connected");
        return false;
    }
    // One deadline covers the whole read: with timeoutMs 1000 and bytes arriving in three pieces,
    // all three must come within that one second.
    const long long deadline = timeoutMs < 0 ? -1 : nowMs() + timeoutMs;
    auto *p = static_cast<unsigned char *>(buffer);
    std::size_t done = 0;
    while (done < n) {
        if (!waitFor(POLLIN, deadline))
            return false;
        // recv may return fewer bytes than asked; done advances by what came, and EINTR or EAGAIN
        // loops back to poll.
        const ssize_t r = ::recv(fd_, p + done, n - done, 0);
        if (r > 0) {
            done += std::size_t(r);
        } else if (r == 0) {
            setError("end of stream");
            return false;
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            setError(errnoText(errno));
            return false;
        }
    }
    return true;
}

bool TcpSocket::writeAll(const void *data, std::size_t n, int timeoutMs)
{
    if (fd_ < 0) {
        setError("not connected");
        return false;
    }
    const long long deadline = timeoutMs < 0 ? -1 : nowMs() + timeoutMs;
    const auto *p = static_cast<const unsigned char *>(data);
    std::size_t done = 0;
    while (done < n) {
        if (!waitFor(POLLOUT, deadline))
            return false;
        // MSG_NOSIGNAL makes a vanished peer an EPIPE error instead of SIGPIPE. MSG_DONTWAIT keeps
        // send from blocking when there is room for fewer bytes than offered.
        const ssize_t r = ::send(fd_, p + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) {
            done += std::size_t(r);
        } else if (r < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            setError(errnoText(errno));
            return false;
        }
    }
    return true;
}

void TcpSocket::shutdown()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // shut_ makes a second call do nothing; fd_ stays allocated, but isOpen() now returns false.
    if (fd_ >= 0 && !shut_) {
        ::shutdown(fd_, SHUT_RDWR);
        shut_ = true;
    }
}

void TcpSocket::close()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool TcpSocket::isOpen() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return fd_ >= 0 && !shut_;
}

std::uint16_t TcpSocket::localPort() const
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return 0;
    return ntohs(a.sin_port);
}

TcpListener::~TcpListener()
{
    close();
}

bool TcpListener::listen(const std::string &bindAddress, std::uint16_t port, std::string *error, int *errorNumber)
{
    // Any earlier descriptor is closed first, so a second listen rebinds and nothing is leaked.
    close();
    auto fail = [&](int e, const std::string &text) {
        if (error)
            *error = text;
        if (errorNumber)
            *errorNumber = e;
        return false;
    };
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // Names are refused with EINVAL, because inet_pton accepts only dotted IPv4 text and does no
    // lookup.
    if (bindAddress.empty()) {
        a.sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (::inet_pton(AF_INET, bindAddress.c_str(), &a.sin_addr) != 1) {
        return fail(EINVAL, "invalid address " + bindAddress);
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail(errno, errnoText(errno));
    // A quick restart must find the port free although old connections linger in TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        const int e = errno;
        ::close(fd);
        return fail(e, errnoText(e));
    }
    // With port 0 the kernel picks the port, and getsockname reads it back for port().
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    fd_ = fd;
    port_ = ntohs(a.sin_port);
    return true;
}

std::unique_ptr<TcpSocket> TcpListener::accept(int timeoutMs)
{
    if (fd_ < 0)
        return nullptr;
    pollfd p{fd_, POLLIN, 0};
    int r;
    // After EINTR the wait restarts with the full timeoutMs. A timeout, another poll error or a
    // failed accept4 gives nullptr.
    do {
        r = ::poll(&p, 1, timeoutMs);
    } while (r < 0 && errno == EINTR);
    if (r <= 0)
        return nullptr;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0)
        return nullptr;
    return std::make_unique<TcpSocket>(c);
}

void TcpListener::close()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    port_ = 0;
}

std::unique_ptr<TcpSocket> connectTcp(const std::string &host, std::uint16_t port, int timeoutMs,
                                      std::string *error, const std::atomic<bool> *cancel)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const int g = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (g != 0 || !found) {
        if (error)
            *error = g != 0 ? gai_strerror(g) : "host not found";
        return nullptr;
    }
    // Only IPv4 results were asked for, so ai_addr is a sockaddr_in; the first address is copied
    // out before the list is freed.
    sockaddr_in a = *reinterpret_cast<sockaddr_in *>(found->ai_addr);
    ::freeaddrinfo(found);
    a.sin_port = htons(port);

    // The socket is non-blocking, so connect returns EINPROGRESS at once and the wait can be
    // bounded and cancelled.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        if (error)
            *error = errnoText(errno);
        return nullptr;
    }
    auto fail = [&](int e, const char *why = "timed out") -> std::unique_ptr<TcpSocket> {
        if (error)
            *error = e ? errnoText(e) : why;
        ::close(fd);
        return nullptr;
    };
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        if (errno != EINPROGRESS)
            return fail(errno);
        // In slices, so that a cancel from another thread is seen.
        const long long deadline = timeoutMs < 0 ? -1 : nowMs() + timeoutMs;
        pollfd p{fd, POLLOUT, 0};
        int r;
        for (;;) {
            if (cancel && cancel->load())
                return fail(0, "cancelled");
            const int left = remaining(deadline);
            // With cancel, slices last at most 50 ms; without it, one poll covers all the time
            // left (-1 when there is no deadline). Example: 120 ms left gives 50, 50, then 20.
            const int slice = cancel && (left < 0 || left > 50) ? 50 : left;
            r = ::poll(&p, 1, slice);
            if (r < 0 && errno == EINTR)
                continue;
            // The loop ends on readiness or error, or when a slice that covered all the time left
            // runs out. With cancel and no deadline, it keeps slicing.
            if (r != 0 || (slice == left && left >= 0))
                break;
        }
        if (r == 0)
            return fail(0);
        if (r < 0)
            return fail(errno);
        // Writability only says the attempt ended; SO_ERROR says whether it failed, for example by
        // refusal.
        int soError = 0;
        socklen_t len = sizeof soError;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
        if (soError != 0)
            return fail(soError);
    }
    // Back to blocking: every wait goes through poll() with its own deadline.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return std::make_unique<TcpSocket>(fd);
}

} // namespace net
