#pragma once
// The frame the window manager has put around a top-level window.

#include <QMargins>

#include <optional>

class QWindow;

namespace desktop {

// On X11 the frame as the window manager tells it now (_NET_FRAME_EXTENTS), asked of the X server
// each time; null margins while it has not framed the window. Qt's own figure lags behind while
// the window is being framed and is guessed from the window tree until the window manager has
// told it. Nothing elsewhere, and for a window with no native window yet.
std::optional<QMargins> frameExtents(const QWindow *window);

} // namespace desktop
