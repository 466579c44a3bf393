/*
 * Turns a report definition into one period value: fixed first and last months for kinds up to 2,
 * and for kind 5 when its periods list is not empty; otherwise a count of the last hours, days or
 * months, with the split flag taken from the group chosen.
 */
#include "reports/engine/period.h"

namespace reports {

DefinitionPeriod periodOf(const Report &r)
{
    DefinitionPeriod p;
    p.current = r.nowPeriod;
    if (r.type <= 2 || (r.type == kOccupancyKind && !r.periods.isEmpty())) {
        // "MM.YYYY-MM.YYYY"
        const QString &v = r.periods.front();
        const qsizetype dash = v.indexOf(u'-');
        // Reads "MM.YYYY" as day 1 of that month: the text after position 3 is the year and the
        // first two characters are the month.
        const auto month = [](const QString &m) { return QDate(m.mid(3).toInt(), m.left(2).toInt(), 1); };
        p.period = Period::FixedMonths;
        p.firstMonth = month(v.left(dash));
        p.lastMonth = month(v.mid(dash + 1));
        p.split = r.razdPeriods;
    }
    else if (r.lastTEmpty) {
        p.period = Period::LastHours;
        p.count = r.lastTValue;
        p.split = r.lastTRazd;
    }
    else if (r.lastDEmpty) {
        p.period = Period::LastDays;
        p.count = r.lastDValue;
        p.split = r.lastDRazd;
    }
    else {
        p.period = Period::LastMonths;
        p.count = r.lastMValue;
        p.split = r.lastMRazd;
    }
    return p;
}

} // namespace reports
