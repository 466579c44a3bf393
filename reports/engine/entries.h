#pragma once
// The forms of the report masters' list entries and of a definition's values, checked before
// anything builds a statement from them, and the two readings of range entries that the runs use.
//
//     door entry     "NN:D: name >"   NN the controller (two digits), D the door ("1" or "2")
//     hall entry     "HH: name <"     HH the hall (two digits)
//                    the last two characters: " >" counts in, " <" counts out
//     weekday entry  "n" or "n-m"     1 = Monday .. 7 = Sunday
//     day entry      "d" or "d-e"     1..31, no leading zero
//     time entry     "HH:MM" or "HH:MM-HH:MM"   00..23, 00..59
//     period value   "MM.YYYY-MM.YYYY"
//
// A range whose first value lies after its second keeps its form: it holds nothing.

#include "reports/engine/report.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace reports {

// The longest entry: a row label of Report.dbf, whose NAME holds 50 characters.
inline constexpr qsizetype kEntryWidth = 50;

// A label within width: its head (a site, a door's or hall's number) and its tail (the
// direction) kept whole, the name between them cut, no gap left before the tail.
QString fitLabel(const QString &head, const QString &name, const QString &tail, qsizetype width = kEntryWidth);

bool isDoorEntry(const QString &entry);
bool isHallEntry(const QString &entry);
bool isWeekdayEntry(const QString &entry);
bool isDayEntry(const QString &entry);
bool isTimeEntry(const QString &entry);
bool isPeriodValue(const QString &value);

// The minutes of the day a time entry keeps, for every source: from its first minute to its last,
// both whole ("09:30-17:45" keeps 09:30:00 to 17:45:59; "12:00" the one minute). A range whose
// first lies after its last keeps none (first > last). nullopt: not a time entry's form.
struct MinuteSpan {
    int first = 0, last = -1;   // minutes of the day
    bool operator==(const MinuteSpan &) const = default;
};
std::optional<MinuteSpan> timeEntryMinutes(const QString &entry);

// The door form for kinds 1 and 3, the hall form for kinds 2, 4 and 5.
bool isDoorAreaEntry(const QString &entry, int type);

// The first problem of a definition's values as a text for the user; empty when there is none.
// unknownWeekdays lets a weekday number 0 through: a name that was not among the interface's
// weekday names when a master turned its list into numbers; it holds no day.
QString checkDefinition(const Report &r, bool unknownWeekdays = false);
bool isWeekdayNumbersEntry(const QString &entry, bool unknownWeekdays);
// Kinds 3 and 4: a run needs exactly one of the last-months, last-days and last-hours groups
// chosen. A saved definition may hold any mix of the three flags: its master settles them when
// it opens (months win; none chosen opens on months too), so the reader lets every mix through.
QString checkChosenGroup(const Report &r);

// Whether n lies in "a-b" (both ends included) or equals "a"; false when a bound is no number.
bool InRange(const QString &entry, int n);

// The weekday names of the interface (Monday first, seven of them) and the numbers "1".."7".
// A name that is not among them gives "0"; a number outside "1".."7" gives an empty name.
QString WeekdayNumber(const QString &name, const QStringList &weekdayNames);
QString WeekdayName(const QString &number, const QStringList &weekdayNames);
// "Понедельник-Пятница" gives "1-5", "Среда" gives "3": each side of the first "-".
QString WeekdayRangeToNumbers(const QString &entry, const QStringList &weekdayNames);
// And back: "1-5" gives "Понедельник-Пятница".
QString WeekdayNumbersToNames(const QString &entry, const QStringList &weekdayNames);

} // namespace reports
