#pragma once
// What the files of a report run share: the lists it works with and the forms of its labels.

#include "reports/engine/run.h"

#include <QString>
#include <QStringList>

namespace reports::runparts {

inline QString two(int n)
{
    return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
}

inline QString four(int n)
{
    return QStringLiteral("%1").arg(n, 4, 10, QLatin1Char('0'));
}

inline bool stop(const Poll &poll)
{
    return poll && poll();
}

// The lists a run works with: an empty filter list stands for its whole range.
inline QStringList orAll(const QStringList &list, const char *all)
{
    return list.isEmpty() ? QStringList{QString::fromLatin1(all)} : list;
}
inline QStringList weekdaysOf(const RunDescription &d) { return orAll(d.weekdays, "1-7"); }
inline QStringList daysOf(const RunDescription &d) { return orAll(d.days, "1-31"); }
inline QStringList timesOf(const RunDescription &d) { return orAll(d.times, "00:00-23:59"); }

inline bool doorKind(int type)
{
    return type == 1 || type == 3;
}

// "'yyyymmdd.dbf'" of an hour entry; its label is the first 22 characters.
inline QString tableOfHour(const QString &hourEntry)
{
    return hourEntry.mid(23).trimmed();
}

} // namespace reports::runparts
