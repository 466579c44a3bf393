#pragma once
// Giving the keyboard to a window of the program when the window manager does not.

#include <QWindow>

#include <optional>

namespace desktop {

// Gives the keyboard to the shown top-level window. On X11 straight through the X server, for a
// window manager that passed over the window's activation request (openbox does for a window
// without a taskbar button once another program's window has the focus); elsewhere, and when
// the window is not shown, asks for its activation as usual.
void giveFocus(QWindow *window);

// The window that has the keyboard as the X server tells it, whichever program's it is (0: none,
// 1: the window under the pointer); nothing where that cannot be known.
std::optional<WId> inputFocus();

} // namespace desktop
