#pragma once
// Where top-level windows open: centred on the screen, or kept inside the desktop's work area,
// counting the frame the window manager puts around them.

#include <QMargins>
#include <QRect>

class QWidget;

namespace common {

// The frame the window manager gave the shown window, as it tells it where it can (Qt's own
// figure is a guess until then); none while it is hidden or unframed.
QMargins knownFrameMargins(const QWidget *window);

// The frame around window: its own once the window manager has framed it, else the largest
// frame of the program's other shown windows (none known: no frame).
QMargins frameMargins(const QWidget *window);

// The work area of the screen of the program's main window (see setMainWindow), else of the
// primary screen.
QRect screenWorkArea();

// From now on window opens centred on that work area every time it is shown, its title bar
// inside the area.
void centreOnScreen(QWidget *window);

// The width a window needs for the window manager to show its title whole: the title centred in
// the bar between the window's icon and the bar's buttons.
int titleBarWidth(const QWidget *window);

// From now on the program knows where window stands once it is on the screen after each showing:
// where the desktop tells otherwise than Qt (whose figure can stay behind for good, see
// desktop::contentsOnScreen), the window's geometry is set to the desktop's.
void keepPlaceKnown(QWidget *window);

// Moves window so that it and its frame stand in the middle of area, the title bar inside it.
void centreIn(QWidget *window, const QRect &area);

// Moves window, shrinking it where it must, so that it and its frame lie inside area.
void keepInside(QWidget *window, const QRect &area);

} // namespace common
