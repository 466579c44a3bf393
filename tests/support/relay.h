#pragma once
// A TCP relay of the test's own between a client and a server on 127.0.0.1, that can swallow
// traffic the way a cut link does: nothing is refused or reset, every byte simply vanishes.
//
//     testsupport::Relay relay(pg.port());          // listens on 127.0.0.1, a port of its own
//     relay.port();
//     relay.swallow(true);    // from now on nothing passes, either way; new connections are
//                             // taken and never reach the server
//     relay.swallow(false);   // new connections pass again; a connection that lost bytes stays
//                             // dead (its server side open, as a server sees a vanished client)
//
// One thread polls every socket; it ends with the object.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace testsupport {

class Relay {
public:
    explicit Relay(int targetPort) : target_(targetPort)
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        socklen_t len = sizeof a;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(listener_, 64) != 0
            || ::getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        if (::pipe2(wake_, O_CLOEXEC) != 0)
            return;
        thread_ = std::thread([this] { run(); });
    }
    ~Relay()
    {
        stop_ = true;
        poke();
        if (thread_.joinable())
            thread_.join();
        for (Pair &p : pairs_) {
            closeFd(p.client);
            closeFd(p.server);
        }
        closeFd(listener_);
        closeFd(wake_[0]);
        closeFd(wake_[1]);
    }
    Relay(const Relay &) = delete;
    Relay &operator=(const Relay &) = delete;

    bool ok() const { return port_ > 0; }
    int port() const { return port_; }
    void swallow(bool on)
    {
        swallowing_ = on;
        poke();
    }
    // Connections that passed bytes both ways since the start.
    int connections() const { return accepted_; }

private:
    struct Pair {
        int client = -1, server = -1;
        bool dead = false;   // has lost bytes: never passes anything again
    };

    static void closeFd(int &fd)
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    void poke()
    {
        if (wake_[1] >= 0) {
            const char c = 1;
            [[maybe_unused]] ssize_t n = ::write(wake_[1], &c, 1);
        }
    }
    int connectTarget() const
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(target_));
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
            return fd;
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    static bool sendAll(int fd, const char *data, ssize_t n)
    {
        while (n > 0) {
            const ssize_t w = ::send(fd, data, size_t(n), MSG_NOSIGNAL);
            if (w <= 0)
                return false;
            data += w;
            n -= w;
        }
        return true;
    }
    void run()
    {
        char buffer[65536];
        while (!stop_) {
            std::vector<pollfd> fds {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            for (const Pair &p : pairs_) {
                fds.push_back({p.client, short(p.client >= 0 ? POLLIN : 0), 0});
                fds.push_back({p.server, short(p.server >= 0 ? POLLIN : 0), 0});
            }
            if (::poll(fds.data(), nfds_t(fds.size()), 1000) <= 0)
                continue;
            if (fds[1].revents)
                while (::read(wake_[0], buffer, sizeof buffer) == sizeof buffer) {
                }
            if (swallowing_)
                for (Pair &p : pairs_)
                    p.dead = true;
            for (size_t i = 0; i < pairs_.size(); ++i) {
                Pair &p = pairs_[i];
                for (int side = 0; side < 2; ++side) {
                    int &from = side == 0 ? p.client : p.server;
                    int &to = side == 0 ? p.server : p.client;
                    if (from < 0 || !(fds[2 + 2 * i + size_t(side)].revents & (POLLIN | POLLHUP | POLLERR)))
                        continue;
                    const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
                    if (n <= 0) {
                        // A dead link carries no goodbye either: the other side stays open.
                        closeFd(from);
                        if (!p.dead)
                            closeFd(to);
                        continue;
                    }
                    if (p.dead || to < 0)
                        continue; // swallowed
                    if (!sendAll(to, buffer, n)) {
                        closeFd(from);
                        closeFd(to);
                    }
                }
            }
            if (fds[0].revents & POLLIN) {
                const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) {
                    Pair p;
                    p.client = client;
                    p.dead = swallowing_;
                    if (!p.dead) {
                        p.server = connectTarget();
                        if (p.server < 0)
                            closeFd(p.client);
                        else
                            ++accepted_;
                    }
                    if (p.client >= 0)
                        pairs_.push_back(p);
                }
            }
            std::erase_if(pairs_, [](const Pair &p) { return p.client < 0 && p.server < 0; });
        }
    }

    int target_;
    int listener_ = -1;
    int port_ = 0;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stop_ {false};
    std::atomic<bool> swallowing_ {false};
    std::atomic<int> accepted_ {0};
    std::vector<Pair> pairs_; // the thread's own
    std::thread thread_;
};

} // namespace testsupport
