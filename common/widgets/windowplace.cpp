/*
 * Measures the frame the window manager puts around top-level windows and places windows by it:
 * centreIn and keepInside work out where the frame's top-left corner goes, then set the window's
 * own geometry offset by the frame's left and top edges. frameMargins uses the window's own known
 * frame, else borrows the tallest from the program's other shown windows, so a window not yet
 * framed is placed with a likely frame. Centring and PlaceKnown are event filters owned by their
 * window, so they live as long as it does, and act on each showing.
 */
#include "common/widgets/windowplace.h"

#include "common/widgets/dialogs.h"
#include "platform/desktop/frame.h"

#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace common {
namespace {

// Places the window each time it is about to be shown, before the dialog's own placement.
class Centring : public QObject {
public:
    explicit Centring(QWidget *window) : QObject(window), window_(window) { window->installEventFilter(this); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Only showings the program asks for; a spontaneous Show leaves the place alone. Returning
        // false lets the window handle the event as usual.
        if (watched == window_ && event->type() == QEvent::Show && !event->spontaneous())
            centreIn(window_, screenWorkArea());
        return false;
    }

private:
    QWidget *window_;
};

// Once the window is exposed after a showing, its geometry from the desktop's figure where Qt's
// differs: Qt has then taken in every answer the window manager gave while framing it.
class PlaceKnown : public QObject {
public:
    explicit PlaceKnown(QWidget *window) : QObject(window), window_(window) { window->installEventFilter(this); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == window_ && event->type() == QEvent::Show) {
            QWindow *handle = window_->windowHandle();
            // The native window can change between showings, so the filter follows the current
            // one; the QPointer turns null if the old one is destroyed.
            if (handle && handle != handle_) {
                handle_ = handle;
                handle->installEventFilter(this);
            }
            // Set on each showing and cleared by the first exposure after it, so the correction
            // runs at most once per showing.
            pending_ = true;
        } else if (watched == handle_ && event->type() == QEvent::Expose && pending_ && handle_->isExposed()) {
            pending_ = false;
            const std::optional<QPoint> at = desktop::contentsOnScreen(handle_);
            // Only the position is taken from the desktop; the size stays as it is.
            if (at && *at != window_->geometry().topLeft())
                window_->setGeometry(QRect(*at, window_->size()));
        }
        return false;
    }

private:
    QWidget *window_;
    QPointer<QWindow> handle_;
    bool pending_ = false;
};

} // namespace

void keepPlaceKnown(QWidget *window)
{
    new PlaceKnown(window);
}

// Moves the window so that its frame's top-left corner is at frameTopLeft. Through the window's
// own geometry: Qt's frame position (move()) goes by a frame it may not know yet.
static void moveFrame(QWidget *window, QPoint frameTopLeft, const QMargins &frame)
{
    window->setGeometry(QRect(frameTopLeft + QPoint(frame.left(), frame.top()), window->size()));
}

QMargins knownFrameMargins(const QWidget *window)
{
    const QWindow *handle = window->windowHandle();
    // A hidden window, or one without a native window, gives zero margins, which frameMargins
    // takes as unknown.
    if (!handle || !window->isVisible())
        return {};
    return desktop::frameExtents(handle).value_or(handle->frameMargins());
}

QMargins frameMargins(const QWidget *window)
{
    if (window->isVisible()) {
        const QMargins own = knownFrameMargins(window);
        if (!own.isNull())
            return own;
    }
    QMargins largest;
    for (const QWidget *w : QApplication::topLevelWidgets()) {
        if (w == window || !w->isVisible() || w->windowType() == Qt::Popup || w->windowType() == Qt::ToolTip)
            continue;
        const QMargins m = knownFrameMargins(w);
        // Compared by height: of (4,24,4,4) and (2,20,2,2) the first wins, 28 against 22; on a tie
        // the window found first stays.
        if (m.top() + m.bottom() > largest.top() + largest.bottom())
            largest = m;
    }
    return largest;
}

QRect screenWorkArea()
{
    const QWidget *main = mainWindow();
    const QScreen *screen = main ? main->screen() : QGuiApplication::primaryScreen();
    // Without any screen, a fixed 1024 by 768 area at the origin.
    return screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
}

void centreOnScreen(QWidget *window)
{
    new Centring(window);
}

int titleBarWidth(const QWidget *window)
{
    QFont bold = QApplication::font();
    bold.setBold(true);
    return QFontMetrics(bold).horizontalAdvance(window->windowTitle()) + 130;
}

void centreIn(QWidget *window, const QRect &area)
{
    const QMargins m = frameMargins(window);
    const QSize outer = window->size().grownBy(m);
    // With area (0,0,1920,1040), a 400x300 window and margins (4,24,4,4): outer 408x328, frame at
    // (756,356), window at (760,380).
    const int left = area.left() + (area.width() - outer.width()) / 2;
    const int top = area.top() + (area.height() - outer.height()) / 2;
    // A frame larger than the area gives a negative offset; the max keeps its top-left corner, and
    // so the title bar, on the area.
    moveFrame(window, QPoint(std::max(left, area.left()), std::max(top, area.top())), m);
}

void keepInside(QWidget *window, const QRect &area)
{
    const QMargins m = frameMargins(window);
    const QSize room = area.size().shrunkBy(m);
    // boundedTo fits the window to the room left by the frame; expandedTo comes last, so a minimum
    // size larger than the room wins.
    const QSize size = window->size().boundedTo(room).expandedTo(window->minimumSize());
    if (size != window->size())
        window->resize(size);
    const QSize outer = window->size().grownBy(m);
    // A shown window, or one the program has moved, starts from its own frame's place; any other
    // starts at the area's top-left corner.
    QPoint at = window->isVisible() || window->testAttribute(Qt::WA_Moved)
                  ? window->geometry().topLeft() - QPoint(m.left(), m.top())
                  : area.topLeft();
    // QRect's right() is the last pixel, so right()+1 is the edge: in an area 1920 wide from 0, a
    // 408-wide frame goes no further right than x 1512. The max keeps a wider frame at the left
    // edge.
    at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() + 1 - outer.width())));
    at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() + 1 - outer.height())));
    moveFrame(window, at, m);
}

} // namespace common
