#include "common/widgets/placement.h"

#include "common/widgets/dialogs.h"

#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace common {
namespace {

// How long after its showing a window's frame may still arrive from the window manager.
constexpr int kFrameWaitMs = 2000;
constexpr int kFramePollMs = 25;

QMargins knownMargins(const QWidget *w)
{
    const QWindow *handle = w->windowHandle();
    return handle && w->isVisible() ? handle->frameMargins() : QMargins();
}

// The frame the window will get: its own once framed, else that of another framed window of the
// program (the window manager frames them alike), else none.
QMargins estimatedMargins(const QWidget *window)
{
    if (const QMargins own = knownMargins(window); !own.isNull())
        return own;
    if (window->windowFlags() & Qt::FramelessWindowHint)
        return {};
    for (const QWidget *other : QApplication::topLevelWidgets()) {
        if (other != window && !(other->windowFlags() & Qt::FramelessWindowHint)) {
            if (const QMargins m = knownMargins(other); !m.isNull())
                return m;
        }
    }
    return {};
}

void apply(QWidget *window, const PlacementRule &rule, const QRect &area)
{
    const QMargins m = estimatedMargins(window);
    const QRect frame(window->pos(), window->size().grownBy(m));
    const QRect wanted = rule(frame, area);
    if (wanted.size() != frame.size()) {
        const QSize client = wanted.size().shrunkBy(m).expandedTo(window->minimumSize());
        if (client != window->size())
            window->resize(client);
    }
    if (wanted.topLeft() != window->pos())
        window->move(wanted.topLeft());
}

// Applies the rule again while the window is being shown and framed.
class Placer : public QObject {
public:
    Placer(QWidget *window, PlacementRule rule, std::function<QRect()> workArea)
        : QObject(window), window_(window), rule_(std::move(rule)), workArea_(std::move(workArea))
    {
        window->installEventFilter(this);
    }

    void again()
    {
        if (busy_ || !window_)
            return;
        busy_ = true;
        apply(window_, rule_, WorkArea(workArea_));
        busy_ = false;
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == window_) {
            switch (event->type()) {
            case QEvent::Show:
                again();
                if (!ending_) {
                    ending_ = true;
                    QTimer::singleShot(kFrameWaitMs, this, [this] { deleteLater(); });
                    // The window manager's frame arrives a moment after the window is shown,
                    // not always with a move of the window.
                    auto *poll = new QTimer(this);
                    poll->setInterval(kFramePollMs);
                    connect(poll, &QTimer::timeout, this, [this, poll] {
                        if (window_ && !knownMargins(window_).isNull()) {
                            poll->stop();
                            framed_ = true;
                            again();
                        }
                    });
                    poll->start();
                }
                break;
            case QEvent::Move:
            case QEvent::Resize:
                // Until the frame is known: the window manager's framing moves the window.
                if (window_->isVisible() && !framed_) {
                    framed_ = !knownMargins(window_).isNull();
                    again();
                }
                break;
            default:
                break;
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QPointer<QWidget> window_;
    PlacementRule rule_;
    std::function<QRect()> workArea_;
    bool busy_ = false, ending_ = false, framed_ = false;
};

} // namespace

QPoint keepInside(QPoint topLeft, QSize frame, const QRect &area)
{
    const int left = std::max(area.left(), std::min(topLeft.x(), area.left() + area.width() - frame.width()));
    const int top = std::max(area.top(), std::min(topLeft.y(), area.top() + area.height() - frame.height()));
    return {left, top};
}

QRect Centred(const QRect &frame, const QRect &area)
{
    const QPoint centred(area.left() + (area.width() - frame.width()) / 2,
                         area.top() + (area.height() - frame.height()) / 2);
    return QRect(keepInside(centred, frame.size(), area), frame.size());
}

PlacementRule KeptInside(QPoint topLeft)
{
    return [topLeft](const QRect &frame, const QRect &area) {
        return QRect(keepInside(topLeft, frame.size(), area), frame.size());
    };
}

PlacementRule CentredOn(const QWidget *window)
{
    return [owner = QPointer<const QWidget>(window)](const QRect &frame, const QRect &area) {
        if (!owner)
            return Centred(frame, area);
        const QRect of = owner->frameGeometry();
        const QPoint centred(of.left() + (of.width() - frame.width()) / 2, of.top() + (of.height() - frame.height()) / 2);
        return QRect(keepInside(centred, frame.size(), area), frame.size());
    };
}

void placeWindow(QWidget *window, PlacementRule rule, std::function<QRect()> workArea)
{
    // One placer per window: a later placement replaces an earlier one.
    for (QObject *child : window->children()) {
        if (auto *old = dynamic_cast<Placer *>(child)) {
            window->removeEventFilter(old);
            old->deleteLater();
        }
    }
    auto *placer = new Placer(window, std::move(rule), std::move(workArea));
    placer->again();
}

} // namespace common
