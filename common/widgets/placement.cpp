#include "common/widgets/placement.h"

#include "common/widgets/dialogs.h"
#include "common/widgets/windowplace.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace common {
namespace {

// How long after the window manager has framed a window its answers to earlier moves may still
// arrive.
constexpr int kFrameWaitMs = 2000;
constexpr int kFramePollMs = 25;
// How long a shown window may wait for its frame.
constexpr int kFrameLimitMs = 10000;

// The frame the window will get: its own once framed, else that of another framed window of the
// program (the window manager frames them alike), else none.
QMargins estimatedMargins(const QWidget *window)
{
    if (const QMargins own = knownFrameMargins(window); !own.isNull())
        return own;
    if (window->windowFlags() & Qt::FramelessWindowHint)
        return {};
    for (const QWidget *other : QApplication::topLevelWidgets()) {
        if (other != window && !(other->windowFlags() & Qt::FramelessWindowHint)) {
            if (const QMargins m = knownFrameMargins(other); !m.isNull())
                return m;
        }
    }
    return {};
}

// The frame goes where the rule wants it through the window's own geometry, the frame's margins
// added: Qt's frame position (pos(), move()) goes by a frame it may not know yet.
void apply(QWidget *window, const PlacementRule &rule, const QRect &area)
{
    const QMargins m = estimatedMargins(window);
    const QRect inner = window->geometry();
    const QRect frame = inner.marginsAdded(m);
    const QRect wanted = rule(frame, area);
    QRect placed(wanted.topLeft() + QPoint(m.left(), m.top()), inner.size());
    if (wanted.size() != frame.size())
        placed.setSize(wanted.size().shrunkBy(m).expandedTo(window->minimumSize()));
    if (placed != inner)
        window->setGeometry(placed);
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

    // The window manager's frame arrives a moment after the window is shown, not always with a
    // move of the window; the placer ends a while after it has arrived.
    void watch()
    {
        if (watching_)
            return;
        watching_ = true;
        waited_.start();
        auto *poll = new QTimer(this);
        poll->setInterval(kFramePollMs);
        connect(poll, &QTimer::timeout, this, [this, poll] {
            if (!window_ || !window_->isVisible() || waited_.hasExpired(kFrameLimitMs)) {
                deleteLater();   // hidden, or no window manager frames it
            } else if (!knownFrameMargins(window_).isNull()) {
                poll->stop();
                again();
                QTimer::singleShot(kFrameWaitMs, this, [this] { deleteLater(); });
            }
        });
        poll->start();
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == window_) {
            switch (event->type()) {
            case QEvent::Show:
                again();
                watch();
                break;
            case QEvent::Move:
            case QEvent::Resize:
                // The window manager's answers to the window's earlier moves may still come in,
                // each moving the window back for a moment: the rule holds until the frame is
                // known and a while after.
                if (window_->isVisible())
                    again();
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
    QElapsedTimer waited_;
    bool busy_ = false, watching_ = false;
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
        const QRect of = owner->geometry().marginsAdded(estimatedMargins(owner));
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
    if (window->isVisible())
        placer->watch();
}

} // namespace common
