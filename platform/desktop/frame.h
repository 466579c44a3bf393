#pragma once
// The frame the window manager has put around a top-level window.

#include <QMargins>
#include <QPoint>

#include <optional>

class QWindow;

namespace desktop {

// On X11 the frame as the window manager tells it now (_NET_FRAME_EXTENTS), asked of the X server
// each time; null margins while it has not framed the window. Qt's own figure lags behind while
// the window is being framed and is guessed from the window tree until the window manager has
// told it. Nothing elsewhere, and for a window with no native window yet.
std::optional<QMargins> frameExtents(const QWindow *window);

// On X11 the corner of the window's contents on the screen as the X server tells it now. Qt's own
// figure may stay behind for good: it asks the X server where the window is only when the window
// is resized, and an answer given while the window manager is framing the window (processed late
// on a loaded machine) is the frame's place before the window manager has put it where it goes;
// no later event tells Qt otherwise. Nothing elsewhere, and for a window with no native window yet.
std::optional<QPoint> contentsOnScreen(const QWindow *window);

} // namespace desktop
