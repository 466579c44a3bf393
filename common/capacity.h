#pragma once
// A hall's capacity and how full the hall is: one rule for every screen that shows a hall (the
// monitor's windows, the server's web pages) and for the occupancy report. Pure functions.

#include <QString>
#include <QtGlobal>

#include <optional>

namespace common {

inline constexpr int kCapacityMin = 1;
inline constexpr int kCapacityMax = 9'999'999;
inline constexpr int kNearFullMin = 1;
inline constexpr int kNearFullMax = 100;
inline constexpr int kNearFullDefault = 90;

enum class Fill {
    Unlimited,   // no capacity
    Below,       // under the near line
    Near,        // from the near line up to the capacity
    Full,        // at or above the capacity
};

// Near when count * 100 >= nearPercent * capacity, full when count >= capacity, in whole
// numbers. A count below zero is under any line.
Fill fillOf(qint32 count, std::optional<int> capacity, int nearPercent);

// A whole number from kCapacityMin to kCapacityMax, written as plain decimal digits (blanks
// around them allowed); nothing for anything else.
std::optional<int> parseCapacity(const QString &value);
// A whole number from kNearFullMin to kNearFullMax; nothing for anything else.
std::optional<int> parseNearFull(const QString &value);

} // namespace common
