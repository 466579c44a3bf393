#include "server/web/webthread.h"

#include <QDeadlineTimer>
#include <QThread>
#include <QtGlobal>

namespace server::web {

namespace {

// Only a hang waits this long: closing every connection is one short event.
constexpr int kJoinMs = 30000;

} // namespace

WebThread::WebThread(HallRegistry &halls, WebLimits limits) : halls_(halls), limits_(limits) {}

WebThread::~WebThread()
{
    Stop();
}

WebFailure WebThread::Start(const WebSettings &settings)
{
    Stop();
    thread_ = std::make_unique<QThread>();
    thread_->setObjectName(QStringLiteral("web"));
    anchor_ = new QObject;
    anchor_->moveToThread(thread_.get());
    thread_->start();
    WebFailure failure;
    // The web thread never waits for this one, so waiting for its answer cannot lock up.
    QMetaObject::invokeMethod(
        anchor_,
        [&] {
            auto service = std::make_unique<WebService>(halls_, limits_);
            service->Figures = Figures;
            service->MoreMetrics = MoreMetrics;
            service->Now = Now;
            failure = service->Start(settings);
            if (failure.kind != WebFailure::None)
                return;
            port_ = service->Port();
            secure_ = service->Secure();
            url_ = service->Url();
            service_ = service.release();
        },
        Qt::BlockingQueuedConnection);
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
    QMetaObject::invokeMethod(
        anchor_,
        [this] {
            delete service_;
            service_ = nullptr;
            QThread::currentThread()->quit();
        },
        Qt::QueuedConnection);
    if (!thread_->wait(QDeadlineTimer(kJoinMs))) {
        qWarning("the web side's thread did not end within %d ms", kJoinMs);
        thread_->wait();
    }
    delete anchor_;
    anchor_ = nullptr;
    thread_.reset();
    active_ = false;
    secure_ = false;
    port_ = 0;
    url_.clear();
}

void WebThread::Refresh()
{
    if (!anchor_)
        return;
    QMetaObject::invokeMethod(
        anchor_,
        [this] {
            if (service_)
                service_->Refresh();
        },
        Qt::QueuedConnection);
}

int WebThread::ConnectionCount() const
{
    int n = 0;
    if (anchor_)
        QMetaObject::invokeMethod(anchor_, [&] { n = service_ ? service_->ConnectionCount() : 0; },
                                  Qt::BlockingQueuedConnection);
    return n;
}

int WebThread::StreamCount() const
{
    int n = 0;
    if (anchor_)
        QMetaObject::invokeMethod(anchor_, [&] { n = service_ ? service_->StreamCount() : 0; },
                                  Qt::BlockingQueuedConnection);
    return n;
}

} // namespace server::web
