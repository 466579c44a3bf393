#pragma once
// The period of a saved definition (or of a master's controls written into one), read in one
// place for the door, hall and occupancy runs:
//
//     if (checkDefinition(r, true).isEmpty()) {
//         const reports::DefinitionPeriod p = reports::periodOf(r);
//         if (p.period == reports::Period::FixedMonths) ... p.firstMonth, p.lastMonth
//         else ... p.count, p.current
//     }
//
// Kinds 1 and 2 are over fixed months, and kind 5 when its periods hold one; kinds 3, 4 and 5
// otherwise over the last months, days or hours. Of the three last-N groups the hours win, then
// the days, else the months (none chosen means months); the door and hall runs refuse any mix
// before they ask (checkChosenGroup), so only the occupancy run meets one.

#include "reports/engine/report.h"

#include <QDate>

namespace reports {

enum class Period {
    FixedMonths,  // kinds 1 and 2: from the first to the last month
    LastMonths,   // kinds 3 and 4: the last count months, days or hours
    LastDays,
    LastHours,
};

struct DefinitionPeriod {
    Period period = Period::FixedMonths;
    QDate firstMonth, lastMonth;  // FixedMonths: day 1 of the first and of the last month
    int count = 1;                // Last*: 1..48
    bool current = true;          // Last*: the current month, day or hour belongs to the period
    bool split = false;           // split by month (fixed or last months), day or hour of the period

    bool operator==(const DefinitionPeriod &) const = default;
};

// r's values must have passed checkDefinition: the period value's form is not checked again.
DefinitionPeriod periodOf(const Report &r);

} // namespace reports
