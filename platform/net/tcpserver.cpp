/*
 * Runs an accept loop on its own thread, polling the listener and a wake pipe, and starts one
 * thread per admitted connection to run the handler. Connection records sit in a std::list guarded
 * by mutex_, and each thread keeps a pointer to its own record, setting done when it ends.
 * reapFinished() joins finished threads and drops their records. admits() applies the overall and
 * per-peer limits. stop() wakes the loop, joins it, then cuts and joins every connection left.
 */
#include "platform/net/tcpserver.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace net {

namespace {

long long steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

RequestStamp::RequestStamp() : last_(steadyNs()) {}

void RequestStamp::mark()
{
    last_.store(steadyNs(), std::memory_order_relaxed);
}

TcpServer::TcpServer(Handler handler)
    : handler_(std::move(handler))
{
}

// The wrapper ignores the stamp, which keeps its acceptance time, so making room cuts the
// connection accepted first.
TcpServer::TcpServer(PlainHandler handler)
    : handler_([h = std::move(handler)](TcpSocket &s, RequestStamp &) { h(s); })
{
}

TcpServer::~TcpServer()
{
    stop();
}

bool TcpServer::start(const std::string &bindAddress, std::uint16_t port, std::string *error, int *errorNumber)
{
    // Already started: succeeds without starting a second accept thread.
    if (listening_.load())
        return true;
    // The pipe comes first; if listen fails below, it is closed again and nothing is left open.
    if (::pipe2(wakeFd_, O_CLOEXEC | O_NONBLOCK) != 0) {
        if (error)
            *error = "cannot create wake pipe";
        if (errorNumber)
            *errorNumber = errno;
        return false;
    }
    if (!listener_.listen(bindAddress, port, error, errorNumber)) {
        ::close(wakeFd_[0]);
        ::close(wakeFd_[1]);
        wakeFd_[0] = wakeFd_[1] = -1;
        return false;
    }
    stopping_ = false;
    port_ = listener_.port();
    listening_ = true;
    acceptThread_ = std::thread(&TcpServer::acceptLoop, this);
    return true;
}

void TcpServer::acceptLoop()
{
    while (!stopping_.load()) {
        pollfd p[2] = {{listener_.fd(), POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
        // The timeout only bounds how long finished connection threads wait to be joined.
        const int r = ::poll(p, 2, 1000);
        reapFinished();
        if (r < 0 && errno != EINTR)
            break;
        // A wake byte, a timeout or a stop request skips accepting; once stopping_ is set, the
        // loop condition ends the thread.
        if (r <= 0 || (p[1].revents & POLLIN) || stopping_.load())
            continue;
        // Timeout 0: poll has already reported a pending connection.
        std::unique_ptr<TcpSocket> s = listener_.accept(0);
        if (!s)
            continue;
        // Admission and insertion happen under one lock, so the counts in admits() match the list
        // the new record joins.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!admits(s->peerAddress()))
            continue;   // s is closed on leaving scope
        connections_.emplace_back();
        Connection &c = connections_.back();
        c.peer = s->peerAddress();
        c.socket = std::move(s);
        TcpSocket *socket = c.socket.get();
        // std::list keeps an element's address fixed while others are added or spliced away, so
        // the thread may hold it until it is joined.
        Connection *self = &c;
        try {
            c.thread = std::thread([this, socket, self] {
                try {
                    handler_(*socket, self->stamp);
                } catch (...) {
                    // A failing handler ends its connection only.
                }
                // The thread only shuts the socket down; the descriptor is closed when the record
                // is destroyed after the join.
                socket->shutdown();
                std::lock_guard<std::mutex> l(mutex_);
                self->done = true;
            });
        } catch (...) {
            // Destroying the record closes the socket, and its thread was never started, so there
            // is nothing to join.
            connections_.pop_back();   // no thread to be had: this connection is closed at once
        }
    }
}

bool TcpServer::admits(const std::string &peer)
{
    const int limit = maxConnections_.load();
    const int perPeer = maxPerPeer_.load();
    // Done and cut records are left out. Example: limit 2 with two active and make-room on: the
    // oldest stamp is cut and shut down, and the newcomer comes in.
    int active = 0, fromPeer = 0;
    Connection *stalest = nullptr;
    for (Connection &c : connections_) {
        if (c.done || c.cut)
            continue;
        ++active;
        fromPeer += c.peer == peer ? 1 : 0;
        if (!stalest || c.stamp.last() < stalest->stamp.last())
            stalest = &c;
    }
    // The per-peer check comes first, so make-room never lets a peer past its own limit.
    if (perPeer > 0 && fromPeer >= perPeer)
        return false;
    if (limit <= 0 || active < limit)
        return true;
    if (!makeRoom_.load() || !stalest)
        return false;
    // Its handler's blocked read returns at once and the thread ends; reaped like any other.
    stalest->cut = true;
    stalest->socket->shutdown();
    return true;
}

void TcpServer::reapFinished()
{
    std::list<Connection> finished;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Finished records are moved out under the lock, and their threads are joined after the
        // lock is released.
        for (auto it = connections_.begin(); it != connections_.end();) {
            const auto next = std::next(it);
            if (it->done)
                finished.splice(finished.end(), connections_, it);
            it = next;
        }
    }
    // The records, sockets included, are destroyed when finished leaves scope, after every join.
    for (Connection &c : finished)
        c.thread.join();   // the thread is past its last use of the record
}

void TcpServer::stop()
{
    if (!listening_.load())
        return;
    stopping_ = true;
    const char b = 1;
    // The byte makes the accept poll return at once instead of after up to a second; if the write
    // fails, stop only takes longer.
    [[maybe_unused]] ssize_t w = ::write(wakeFd_[1], &b, 1);
    if (acceptThread_.joinable())
        acceptThread_.join();
    listener_.close();

    // Cut every connection; the handler's blocked read returns at once.
    std::list<Connection> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Connection &c : connections_)
            c.socket->shutdown();
        all.splice(all.end(), connections_);
    }
    // mutex_ is released before joining, because each finishing thread locks it to set done and
    // joining under the lock would deadlock.
    for (Connection &c : all)
        if (c.thread.joinable())
            c.thread.join();
    all.clear();

    ::close(wakeFd_[0]);
    ::close(wakeFd_[1]);
    wakeFd_[0] = wakeFd_[1] = -1;
    port_ = 0;
    listening_ = false;
}

int TcpServer::connectionCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const Connection &c : connections_)
        n += c.done || c.cut ? 0 : 1;
    return n;
}

} // namespace net
