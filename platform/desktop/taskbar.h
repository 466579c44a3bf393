#pragma once
// Whether a top-level window has a taskbar button of its own.

class QWindow;

namespace desktop {

// On X11 sets or clears the window manager's skip-taskbar state of the window: on a window not
// yet shown as its property (read by the window manager when the window is mapped), on a shown
// one as a request to the window manager. Elsewhere, and for a null window, does nothing.
void setSkipTaskbar(QWindow *window, bool skip);

} // namespace desktop
