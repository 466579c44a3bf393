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
//     relay.throttle(10240);  // at most that many bytes a second each way, all connections
//                             // together (0: no limit); what waits is not read, so the sender
//                             // feels it as a slow link, not as a deep buffer
//     relay.delay(2000);      // every byte passes that many milliseconds after it came
//
// One thread polls every socket; it ends with the object.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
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
    void throttle(long long bytesPerSecond)
    {
        rate_ = bytesPerSecond;
        poke();
    }
    void delay(int ms)
    {
        delayMs_ = ms;
        poke();
    }
    // Connections that passed bytes both ways since the start.
    int connections() const { return accepted_; }

private:
    using Clock = std::chrono::steady_clock;
    struct Chunk {
        Clock::time_point due;
        std::string bytes;
    };
    struct Pair {
        int client = -1, server = -1;
        bool dead = false;   // has lost bytes: never passes anything again
        std::deque<Chunk> waiting[2]; // read from client (0) or server (1), not yet passed on
        size_t waitingBytes[2] = {0, 0};
        bool closing[2] = {false, false}; // that side ended: the other is closed once all passed
    };
    static constexpr size_t kMostWaiting = 65536; // per direction: beyond it nothing more is read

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
    // Passes on what is due, within the rate's allowance of direction side; false when the
    // receiving side is gone.
    bool passOn(Pair &p, int side, Clock::time_point now)
    {
        int &to = side == 0 ? p.server : p.client;
        auto &q = p.waiting[side];
        while (!q.empty() && q.front().due <= now) {
            size_t n = q.front().bytes.size();
            if (rate_ > 0) {
                if (allowance_[side] < 1)
                    return true; // not a whole byte yet
                n = std::min<size_t>(n, size_t(allowance_[side]));
                allowance_[side] -= double(n);
            }
            if (to < 0 || p.dead) {
                q.clear();
                p.waitingBytes[side] = 0;
                return true;
            }
            if (!sendAll(to, q.front().bytes.data(), ssize_t(n)))
                return false;
            p.waitingBytes[side] -= n;
            if (n == q.front().bytes.size())
                q.pop_front();
            else
                q.front().bytes.erase(0, n);
        }
        return true;
    }
    void run()
    {
        char buffer[65536];
        Clock::time_point last = Clock::now();
        while (!stop_) {
            std::vector<pollfd> fds {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            bool pending = false;
            for (const Pair &p : pairs_) {
                const bool roomC = p.waitingBytes[0] < kMostWaiting, roomS = p.waitingBytes[1] < kMostWaiting;
                fds.push_back({p.client, short(p.client >= 0 && !p.closing[0] && roomC ? POLLIN : 0), 0});
                fds.push_back({p.server, short(p.server >= 0 && !p.closing[1] && roomS ? POLLIN : 0), 0});
                pending = pending || p.waitingBytes[0] > 0 || p.waitingBytes[1] > 0 || p.closing[0] || p.closing[1];
            }
            const int polled = ::poll(fds.data(), nfds_t(fds.size()), pending ? 5 : 1000);
            if (polled < 0)
                continue;
            const Clock::time_point now = Clock::now();
            const double seconds = std::chrono::duration<double>(now - last).count();
            last = now;
            for (double &a : allowance_) // a tenth of a second's worth may gather, no more
                a = rate_ > 0 ? std::min(a + seconds * double(rate_), std::max(double(rate_) / 10, 1.0)) : 0;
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
                    if (from < 0 || p.closing[side] || !(fds[2 + 2 * i + size_t(side)].revents & (POLLIN | POLLHUP | POLLERR)))
                        continue;
                    const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
                    if (n <= 0) {
                        // A dead link carries no goodbye either: the other side stays open.
                        if (p.dead) {
                            closeFd(from);
                        } else {
                            p.closing[side] = true; // closed once what it sent has passed
                        }
                        continue;
                    }
                    if (p.dead || to < 0)
                        continue; // swallowed
                    p.waiting[side].push_back({now + std::chrono::milliseconds(delayMs_.load()), std::string(buffer, size_t(n))});
                    p.waitingBytes[side] += size_t(n);
                }
            }
            // Each connection first in turn: one with much to pass does not starve a new one.
            const size_t count = pairs_.size();
            first_ = count ? (first_ + 1) % count : 0;
            for (size_t k = 0; k < count; ++k) {
                Pair &p = pairs_[(first_ + k) % count];
                for (int side = 0; side < 2; ++side) {
                    int &from = side == 0 ? p.client : p.server;
                    int &to = side == 0 ? p.server : p.client;
                    if (!passOn(p, side, now)) {
                        closeFd(from);
                        closeFd(to);
                    }
                    if (p.closing[side] && p.waitingBytes[side] == 0) {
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
                        pairs_.push_back(std::move(p));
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
    std::atomic<long long> rate_ {0};
    std::atomic<int> delayMs_ {0};
    double allowance_[2] = {0, 0}; // bytes each direction may pass now (the thread's own)
    size_t first_ = 0;             // the connection served first this round
    std::vector<Pair> pairs_; // the thread's own
    std::thread thread_;
};

} // namespace testsupport
