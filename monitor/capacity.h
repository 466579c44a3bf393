#pragma once
// A hall's capacity on its window: how full the hall is, the colour its count takes, the text and
// hint the window shows. Pure rules, checked as tables without a window; the window only paints.
//
// The capacity is the monitor's own setting (section CAPACITY of its settings file, key the
// hall's id); NEARFULL under MAIN is the percentage from which a hall is near full.

#include <QColor>
#include <QString>

#include <optional>

namespace monitor {

inline constexpr int kCapacityMin = 1;
inline constexpr int kCapacityMax = 9'999'999;
inline constexpr int kNearFullMin = 1;
inline constexpr int kNearFullMax = 100;
inline constexpr int kNearFullDefault = 90;

enum class Fill {
    Unlimited,   // no capacity: the window looks as it always did
    Below,       // under the near line
    Near,        // from the near line up to the capacity
    Full,        // at or above the capacity
};

// Near when count * 100 >= nearPercent * capacity, full when count >= capacity, in whole
// numbers. A count below zero is under any line.
Fill fillOf(qint32 count, std::optional<int> capacity, int nearPercent);

// The colour of the count's characters. Green as always without a capacity or below the near
// line, amber near, red full. The error display keeps its own colour (errorColour), an orange
// red apart from the full red, and its own text.
QColor countColour(Fill fill);
QColor errorColour();

// A whole number from kCapacityMin to kCapacityMax, written as plain decimal digits (blanks
// around them allowed); nothing for anything else.
std::optional<int> parseCapacity(const QString &value);
// A whole number from kNearFullMin to kNearFullMax; nothing for anything else.
std::optional<int> parseNearFull(const QString &value);

// What the window shows: "05: 95/100" with a capacity, and as always ("05:    37") without one
// or for a count below zero.
QString capacityCountText(const QString &hallId, qint32 count, std::optional<int> capacity);
// How much of the bar along the window's bottom edge is lit, in thousandths (0..1000); nothing
// where the window has no bar (no capacity, a count below zero).
std::optional<int> barPermille(qint32 count, std::optional<int> capacity);
// The share of the capacity in whole per cent, cut toward zero (95 of 100 is 95, 119 of 120 is 99).
qint64 percentOf(qint32 count, int capacity);

} // namespace monitor
