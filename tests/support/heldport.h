#pragma once
// A port of 127.0.0.1 that a test holds without listening on it: a connect there is refused at
// once, and while it is held no other program can bind it or take it for a connection of its own,
// as one can take a port found free and let go.

#include <QtGlobal>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

// A TCP socket bound to 127.0.0.1 and port (0: one the system picks), set in port; -1 when the bind
// fails. shared sets SO_REUSEPORT (with SO_REUSEADDR for a listener, against TIME_WAIT): sockets
// of this user that set it too may bind the same port, none else. No program the tests run sets it.
inline int bindLocalTcp(quint16 &port, bool shared, bool listener)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    if (shared)
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    if (listener)
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || (listener && ::listen(fd, SOMAXCONN) != 0)
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

class HeldLocalPort {
public:
    // port 0: one the system picks. shared: a listener that sets SO_REUSEPORT may use it while it
    // is held (bindLocalTcp), so that a server of the test that stops and starts again on its
    // port keeps it through the gap.
    explicit HeldLocalPort(quint16 port = 0, bool shared = false) : port_(port), fd_(bindLocalTcp(port_, shared, false))
    {
        if (fd_ < 0)
            port_ = 0;
    }
    ~HeldLocalPort() { ::close(fd_); }   // -1 when the bind failed: nothing is closed
    HeldLocalPort(const HeldLocalPort &) = delete;
    HeldLocalPort &operator=(const HeldLocalPort &) = delete;

    // 0 when the bind failed.
    quint16 port() const { return port_; }

private:
    quint16 port_;
    int fd_;
};

} // namespace testsupport
