#pragma once
// The web side in an event loop of its own thread, so that neither a crowd of web clients nor
// the window's work delays the other. The service, its listener and every connection live on
// that thread (but for a connection's TLS handshake, on one of the service's few threads of its own); it reads the hall registry under the registry's own lock, as the monitor
// connections do, and is told of new totals by a queued call.
//
//   WebThread web(service.Halls(), limits);
//   web.Figures = [&] { return figures(); };   // runs on the web thread
//   if (const WebFailure f = web.Start(settings); f.kind != WebFailure::None) report(f);
//   web.Refresh();                             // after each round's totals
//
// Start, Refresh and Stop are called from the thread that made the object. The callbacks run on
// the web thread and may read only what is safe across threads. What crosses between the two
// threads goes through a mutex of this class's own (or the thread's start), never through data
// carried by Qt's event queue alone.

#include "server/web/webservice.h"

#include <QString>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace server {
class HallRegistry;
}

namespace server::web {

class Waker;

class WebThread {
public:
    explicit WebThread(HallRegistry &halls, WebLimits limits = {});
    ~WebThread();
    WebThread(const WebThread &) = delete;
    WebThread &operator=(const WebThread &) = delete;

    // Set before Start; they run on the web thread.
    std::function<ServerFigures()> Figures;
    std::function<QByteArray()> MoreMetrics;
    std::function<QDateTime()> Now;

    // Starts the thread and the service on it, and waits for the answer; on failure the thread
    // has ended and nothing listens.
    WebFailure Start(const WebSettings &settings);
    // Closes every connection and ends the thread. Every event the web thread handles is
    // short (nothing on it waits for a socket or for the window), so the join is bounded.
    void Stop();
    // Queued: the service looks at the registry on its own thread.
    void Refresh();

    bool Active() const { return active_; }
    quint16 Port() const { return port_; }
    bool Secure() const { return secure_; }
    QString Url() const { return url_; }
    const WebLimits &Limits() const { return limits_; }
    // As the service counted them at most 50 ms ago.
    int ConnectionCount() const { return connections_.load(); }
    int StreamCount() const { return streams_.load(); }

private:
    class Runner;
    friend class Runner;

    HallRegistry &halls_;
    WebLimits limits_;
    std::unique_ptr<Runner> thread_;
    bool active_ = false;
    bool secure_ = false;
    quint16 port_ = 0;
    QString url_;
    std::atomic<int> connections_{0};
    std::atomic<int> streams_{0};

    // Between the two threads.
    std::mutex lock_;
    std::condition_variable changed_;
    bool started_ = false;    // the service's Start has answered
    bool ended_ = false;      // the thread's work is over
    WebFailure failure_;
    WebSettings settings_;
    Waker *waker_ = nullptr;   // on the web thread while its loop runs
};

} // namespace server::web
