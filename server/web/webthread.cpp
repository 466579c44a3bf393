#include "server/web/webthread.h"

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>
#include <QtGlobal>

#include <chrono>

namespace server::web {

namespace {

// Only a hang waits this long: closing every connection is one short event.
constexpr auto kJoin = std::chrono::seconds(30);

} // namespace

// Told of new totals on the web thread. The event that wakes it carries nothing of ours: the
// flag says what to do.
class Waker : public QObject {
public:
    explicit Waker(WebService &service) : service_(service) {}
    std::atomic<bool> wanted{false};

protected:
    void customEvent(QEvent *) override
    {
        if (wanted.exchange(false))
            service_.Refresh();
    }

private:
    WebService &service_;
};

// The web thread: makes the service, tells the owner how its start went, runs the event loop
// until asked to end, and closes everything on its own thread.
class WebThread::Runner : public QThread {
public:
    explicit Runner(WebThread &owner) : owner_(owner) { setObjectName(QStringLiteral("web")); }

protected:
    void run() override
    {
        WebThread &o = owner_;
        auto service = std::make_unique<WebService>(o.halls_, o.limits_);
        service->Figures = o.Figures;
        service->MoreMetrics = o.MoreMetrics;
        service->Now = o.Now;
        const WebFailure failure = service->Start(o.settings_);
        Waker waker(*service);
        {
            std::lock_guard hold(o.lock_);
            o.failure_ = failure;
            if (failure.kind == WebFailure::None) {
                o.port_ = service->Port();
                o.secure_ = service->Secure();
                o.url_ = service->Url();
                o.waker_ = &waker;
            }
            o.started_ = true;
            // Under the lock: the owner may end this object as soon as it holds it again.
            o.changed_.notify_all();
        }
        if (failure.kind == WebFailure::None) {
            QTimer counts;
            counts.setInterval(50);
            QObject::connect(&counts, &QTimer::timeout, &counts, [&] {
                o.connections_ = service->ConnectionCount();
                o.streams_ = service->StreamCount();
            });
            counts.start();
            exec();
        }
        {
            std::lock_guard hold(o.lock_);
            o.waker_ = nullptr;
        }
        service.reset();
        {
            std::lock_guard hold(o.lock_);
            o.ended_ = true;
            o.changed_.notify_all();
        }
    }

private:
    WebThread &owner_;
};

WebThread::WebThread(HallRegistry &halls, WebLimits limits) : halls_(halls), limits_(limits) {}

WebThread::~WebThread()
{
    Stop();
}

WebFailure WebThread::Start(const WebSettings &settings)
{
    Stop();
    {
        std::lock_guard hold(lock_);
        settings_ = settings;
        started_ = ended_ = false;
        failure_ = {};
    }
    thread_ = std::make_unique<Runner>(*this);
    thread_->start();
    WebFailure failure;
    {
        // The web thread never waits for this one, so waiting for its answer cannot lock up.
        std::unique_lock hold(lock_);
        changed_.wait(hold, [this] { return started_; });
        failure = failure_;
    }
    if (failure.kind != WebFailure::None) {
        Stop();
        return failure;
    }
    active_ = true;
    return failure;
}

void WebThread::Stop()
{
    if (!thread_)
        return;
    thread_->quit();
    {
        std::unique_lock hold(lock_);
        if (!changed_.wait_for(hold, kJoin, [this] { return ended_; }))
            qWarning("the web side's thread did not end within %lld s", static_cast<long long>(kJoin.count()));
    }
    thread_->wait();
    thread_.reset();
    std::lock_guard hold(lock_);
    active_ = false;
    secure_ = false;
    port_ = 0;
    url_.clear();
    connections_ = 0;
    streams_ = 0;
}

void WebThread::Refresh()
{
    std::lock_guard hold(lock_);
    if (!waker_)
        return;
    waker_->wanted = true;
    // Qt frees the event on the web thread; nothing of ours is read from it.
    QCoreApplication::postEvent(waker_, new QEvent(QEvent::User));
}

} // namespace server::web
