#pragma once
// The web side in an event loop of its own thread, so that neither a crowd of web clients nor
// the window's work delays the other. The service, its listener and every connection live on
// that thread; it reads the hall registry under the registry's own lock, as the monitor
// connections do, and is told of new totals by a queued call.
//
//   WebThread web(service.Halls(), limits);
//   web.Figures = [&] { return figures(); };   // runs on the web thread
//   if (const WebFailure f = web.Start(settings); f.kind != WebFailure::None) report(f);
//   web.Refresh();                             // after each round's totals
//
// Start, Refresh and Stop are called from the thread that made the object. The callbacks run on
// the web thread and may read only what is safe across threads.

#include "server/web/webservice.h"

#include <QString>

#include <functional>
#include <memory>

class QThread;
class QObject;

namespace server {
class HallRegistry;
}

namespace server::web {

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
    // Asked of the service on its thread (the caller waits for one short event).
    int ConnectionCount() const;
    int StreamCount() const;

private:
    HallRegistry &halls_;
    WebLimits limits_;
    std::unique_ptr<QThread> thread_;
    QObject *anchor_ = nullptr;       // on the web thread: the target of queued calls
    WebService *service_ = nullptr;   // on the web thread; touched only there
    bool active_ = false;
    bool secure_ = false;
    quint16 port_ = 0;
    QString url_;
};

} // namespace server::web
