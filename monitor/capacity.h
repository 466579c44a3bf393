#pragma once
// A hall's capacity on its window: how full the hall is, the colour its count takes, the text and
// hint the window shows. Pure rules, checked as tables without a window; the window only paints.
// How full a hall is (the fill) is the system's rule in common/capacity.h.
//
// The capacity and the near line are the server's where it gives them (command 0x34, from its
// hall directory); with an older server, the monitor's own setting (section CAPACITY of its
// settings file, key the hall's id, and NEARFULL under MAIN).

#include "common/capacity.h"

#include <QColor>
#include <QString>

#include <optional>

namespace monitor {

using common::Fill;
using common::fillOf;
using common::kCapacityMax;
using common::kCapacityMin;
using common::kNearFullDefault;
using common::kNearFullMax;
using common::kNearFullMin;
using common::parseCapacity;
using common::parseNearFull;

// The colour of the count's characters. Green as always without a capacity or below the near
// line, amber near, red full. The error display keeps its own colour (errorColour), an orange
// red apart from the full red, and its own text.
QColor countColour(Fill fill);
QColor errorColour();

// What the window shows: "05: 95/100" with a capacity, and as always ("05:    37") without one
// or for a count below zero.
QString capacityCountText(const QString &hallId, qint32 count, std::optional<int> capacity);
// How much of the bar along the window's bottom edge is lit, in thousandths (0..1000); nothing
// where the window has no bar (no capacity, a count below zero).
std::optional<int> barPermille(qint32 count, std::optional<int> capacity);
// The share of the capacity in whole per cent, cut toward zero (95 of 100 is 95, 119 of 120 is 99).
qint64 percentOf(qint32 count, int capacity);

} // namespace monitor
