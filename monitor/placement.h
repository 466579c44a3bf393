#pragma once
// The small rules of the monitor's windows, apart from the windows so they can be checked as
// tables: snapping a dropped window, pulling a stored position inside the work area, tiling
// new windows, the display texts, hall ids and the transparency range.
//
// The work area counts from the screen's origin; only its right and bottom edges are used.

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

#include <optional>

namespace monitor {

// Sizes of a hall window's client area.
inline constexpr QSize kBigMonitor{165, 30};
inline constexpr QSize kSmallMonitor{115, 20};
inline QSize monitorSize(bool big) { return big ? kBigMonitor : kSmallMonitor; }

// A window dropped at topLeft: each edge pair snaps to the work area's far edge when the gap
// is under 15 pixels, else to the nearest multiple of 10 (a remainder of 5 goes down); it is
// pulled back inside the far edges, and a near edge under 15 becomes 0.
QPoint snapPosition(QPoint topLeft, QSize size, const QRect &workArea);

// A stored or resized position pulled inside the work area: left at most right - width, top at
// most bottom - height, negatives 0.
QPoint clampPosition(QPoint topLeft, QSize size, const QRect &workArea);

// A hall window's FORMS value "top;left": the part before the first ";" and the rest, both
// numbers; nothing for any other text.
std::optional<QPoint> parseStoredPosition(const QString &value);
// "top;left".
QString positionText(QPoint topLeft);

// The main window's FORMS/MAIN value: up to two numbers (top, left), a part that is not a
// number counting 0; top at most bottom - 20, left at most right - 20, negatives 0.
// Nothing for an empty value.
struct MainPosition {
    std::optional<int> top, left;
};
MainPosition parseMainPosition(const QString &value, const QRect &workArea);

// Places new windows in columns from the top right: as many columns as the halls need, each
// as high as the work area holds whole windows; past the right edge it starts again at the
// left edge of the screen.
class Tiler {
public:
    Tiler(int halls, QSize size, const QRect &workArea);
    QPoint next();

    int rows() const { return rows_; }
    int columns() const { return columns_; }

private:
    QSize size_;
    int right_;
    int rows_, columns_, lastRowTop_;
    int x_, y_ = 0;
};

// The display: "05:    37" (the count right-aligned in 6, never cut) and "05: Error".
QString countText(const QString &hallId, qint32 count);
QString errorDisplayText(const QString &hallId);

// The hall id of a menu caption: without its first "&", the first two characters.
QString hallIdFromCaption(const QString &caption);
// The hall name of a menu caption "id-name": from the fourth character on.
QString hallNameFromCaption(const QString &caption);
// The settings key of a hall id: the id read as a whole number, "0"-padded to two characters;
// nothing when it is not a number of one or two digits. Keys written into the settings file
// come from the network, so nothing else is ever used as a key.
std::optional<QString> hallKey(const QString &hallId);
// Whether the id is a key of the settings file as it stands: two digits, as the windows name halls.
bool isHallKey(const QString &hallId);

// The transparency actually given to a window: 25..255, so that no value makes it invisible.
int clampAlpha(int value);

} // namespace monitor
