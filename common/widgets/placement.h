#pragma once
// Where the programs' top-level windows go on the desktop's work area. A window's position is
// its frame's (title bar and borders included), and the frame is known only once the window
// manager has framed the window: placeWindow applies its rule at once with the frame it can
// estimate and again once the window is shown and its frame is known.
//
//     common::placeWindow(dialog, common::Centred);                       // centred on the screen
//     common::placeWindow(main, common::KeptInside(stored), workAreaSeam);   // a stored place
//     common::placeWindow(&box, common::CentredOn(owner));                // over its window

#include <QPoint>
#include <QRect>
#include <QSize>

#include <functional>

class QWidget;

namespace common {

// The frame's new geometry, given its present geometry and the work area.
using PlacementRule = std::function<QRect(const QRect &frame, const QRect &area)>;

// The top-left corner that keeps a frame of that size whole inside the work area, as near to
// topLeft as it can be; a frame larger than the area keeps its top-left corner on it.
QPoint keepInside(QPoint topLeft, QSize frame, const QRect &area);

// Rules: the frame centred in the work area; the frame at topLeft, kept whole inside it; the
// frame centred on the window's frame (a box over the window it belongs to; without a window, in
// the middle of the work area), kept whole inside the work area.
QRect Centred(const QRect &frame, const QRect &area);
PlacementRule KeptInside(QPoint topLeft);
PlacementRule CentredOn(const QWidget *window);

// Places the top-level window by the rule, now and once its frame is known. workArea: the
// desktop's work area (empty: the primary screen's). A rule may change the frame's size; the
// window keeps at least its minimum size.
void placeWindow(QWidget *window, PlacementRule rule, std::function<QRect()> workArea = {});

} // namespace common
