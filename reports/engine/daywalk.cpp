/*
 * Turns a run's description into the days it covers and sorts those days into buckets of quoted
 * day-table names. periodBounds fixes the first and last day of the period from the clock time it
 * is given, and for an hours period it also builds the hour entries. walkDays asks the source once
 * which days it holds in that span. It then walks every calendar day, skipping days the source
 * lacks or the weekday and day lists leave out, and puts each kept day in the bucket its split
 * picks. A poll answering true, asked once per year of the walk, ends it with nullopt.
 */
#include "reports/engine/run.h"

#include "common/tables.h"
#include "reports/engine/entries.h"
#include "reports/engine/foldersource.h"
#include "reports/engine/runparts.h"

#include <algorithm>
#include <unordered_set>

namespace reports {

using namespace runparts;

namespace {

int daysInMonth(int year, int month)
{
    return QDate(year, month, 1).daysInMonth();
}

// Example: hour 9 on 5 March 2024 gives "09:00-09:59 05.03.2024 '" followed by that day's table
// name and a closing quote.
QString hourEntry(int hour, const QDate &date)
{
    return two(hour) + QStringLiteral(":00-") + two(hour) + QStringLiteral(":59 ") + two(date.day()) + u'.'
           + two(date.month()) + u'.' + four(date.year()) + QStringLiteral(" '") + tables::dayTableName(date) + u'\'';
}

} // namespace

PeriodBounds periodBounds(const RunDescription &d, const QDateTime &now)
{
    PeriodBounds b;
    const QDate today = now.date();
    switch (d.period) {
    case Period::FixedMonths:
        b.start = {d.firstMonth.year(), d.firstMonth.month(), 1};
        // Day 31 is used for every month; walkDays clamps it to the month's length, so a February
        // end reads as the month's last day.
        b.end = {d.lastMonth.year(), d.lastMonth.month(), 31};
        break;
    case Period::LastMonths: {
        // Example: today 10.03.2024, count 3, not current: latest is 02.2024 and earliest is
        // 12.2023, so the period runs from 01.12.2023 to 31.02.2024, which the walk reads as
        // 29.02.
        QDate latest(today.year(), today.month(), 1);
        if (!d.current)
            latest = latest.addMonths(-1);
        const QDate earliest = latest.addMonths(-(d.count - 1));
        b.start = {earliest.year(), earliest.month(), 1};
        b.end = {latest.year(), latest.month(), 31};
        break;
    }
    case Period::LastDays: {
        // Not current leaves today out: count 7 on 10.03 ends on 09.03 and starts on 03.03.
        const QDate latest = d.current ? today : today.addDays(-1);
        const QDate earliest = latest.addDays(-(d.count - 1));
        b.start = {earliest.year(), earliest.month(), earliest.day()};
        b.end = {latest.year(), latest.month(), latest.day()};
        break;
    }
    case Period::LastHours: {
        int hour = now.time().hour();
        QDate date = today;
        // Steps one hour back, wrapping from hour 0 to hour 23 of the day before.
        const auto back = [&] {
            if (hour == 0) {
                hour = 23;
                date = date.addDays(-1);
            }
            else
                --hour;
        };
        // Example: now 01:20, count 3, not current: the first step gives hour 00 today, which
        // fixes the end. Two more steps give 23 and 22 of yesterday; these are prepended, so the
        // hours read 22, 23, 00 and the start is yesterday.
        if (!d.current)
            back();
        b.end = {date.year(), date.month(), date.day()};
        b.hours << hourEntry(hour, date);
        for (int i = 1; i < d.count; ++i) {
            back();
            b.hours.prepend(hourEntry(hour, date));
        }
        b.start = {date.year(), date.month(), date.day()};
        break;
    }
    }
    return b;
}

std::optional<DayTables> walkDays(const RunDescription &d, const PeriodBounds &b, const QString &dir, const Poll &poll)
{
    FolderSource folder(dir);
    return walkDays(d, b, folder, poll);
}

std::optional<DayTables> walkDays(const RunDescription &d, const PeriodBounds &b, ReportSource &source, const Poll &poll)
{
    const QStringList weekdays = weekdaysOf(d);
    const QStringList days = daysOf(d);
    DayTables out;
    switch (d.split) {
    // Splits with a known number of buckets are sized here; Month and Hour buckets are appended as
    // the walk reaches each month or held day.
    case Split::None: case Split::DoorArea: case Split::Time: out.buckets.resize(1); break;
    case Split::Day: out.buckets.resize(size_t(d.count)); break;
    case Split::DayOfMonth: out.buckets.resize(size_t(days.size())); break;
    case Split::Weekday: out.buckets.resize(size_t(weekdays.size())); break;
    case Split::Month: case Split::Hour: break;
    }
    // The days the source holds, asked once for the whole period.
    const QDate first(b.start.year, b.start.month, b.start.day);
    // The end day may be 31 in a shorter month, so it is clamped before it becomes a date.
    const QDate last(b.end.year, b.end.month, std::min(b.end.day, daysInMonth(b.end.year, b.end.month)));
    // Julian day numbers key the held days, so testing each walked day is a single lookup.
    std::unordered_set<qint64> held;
    for (const QDate &day : source.days(first, last))
        held.insert(day.toJulianDay());
    // An empty list holds no number, so anyHolds answers false for it.
    const auto anyHolds = [](const QStringList &entries, int n) {
        for (const QString &e : entries) {
            if (InRange(e, n))
                return true;
        }
        return false;
    };

    // position counts walked days under LastDays only; it stops the walk after count days and
    // gives a Day split its bucket index, position - 1.
    int position = 0;
    for (int y = b.start.year; y <= b.end.year; ++y) {
        if (stop(poll))
            return std::nullopt;
        const int firstMonth = y == b.start.year ? b.start.month : 1;
        const int lastMonth = y == b.end.year ? b.end.month : 12;
        for (int m = firstMonth; m <= lastMonth; ++m) {
            // Every month of the period is labelled, held or not, because each month also appends
            // one bucket; labels and Month buckets stay one to one.
            if (d.split == Split::Month)
                out.labels << two(m) + u'.' + four(y);
            QStringList month;
            const bool firstOfPeriod = y == b.start.year && m == b.start.month;
            const bool lastOfPeriod = y == b.end.year && m == b.end.month;
            const int lastDay = std::min(lastOfPeriod ? b.end.day : 31, daysInMonth(y, m));
            for (int day = firstOfPeriod ? b.start.day : 1; day <= lastDay; ++day) {
                // Once past count, each later day breaks at once, so the rest of the period places
                // nothing.
                if (d.period == Period::LastDays && ++position > d.count)
                    break;
                const QDate date(y, m, day);
                // Days are labelled before the held test, so the Day labels match the buckets
                // indexed by position.
                if (d.split == Split::Day)
                    out.labels << two(day) + u'.' + two(m) + u'.' + four(y);
                if (!held.count(date.toJulianDay()))
                    continue;
                const QString entry = u'\'' + tables::dayTableName(date) + u'\'';
                // The weekday of the date itself, whatever the locale writes dates like.
                const int weekday = date.dayOfWeek();
                // Split by a filter list: into the bucket of every entry that holds the day,
                // when the other list holds it at all.
                const auto placeBy = [&](const QStringList &split, int n, const QStringList &other, int m) {
                    if (!anyHolds(other, m))
                        return;
                    // A day lands in every split entry that holds it: with "1-10" and "5-15", day
                    // 7 goes into both buckets.
                    for (qsizetype j = 0; j < split.size(); ++j) {
                        if (InRange(split[j], n))
                            out.buckets[size_t(j)] << entry;
                    }
                };
                if (d.split == Split::DayOfMonth) {
                    placeBy(days, day, weekdays, weekday);
                    continue;
                }
                if (d.split == Split::Weekday) {
                    placeBy(weekdays, weekday, days, day);
                    continue;
                }
                // Unsplit lists must both hold the day, its day of the month and its weekday.
                if (!anyHolds(days, day) || !anyHolds(weekdays, weekday))
                    continue;
                switch (d.split) {
                case Split::Month: month << entry; break;
                case Split::Day: out.buckets[size_t(position - 1)] << entry; break;
                // Under an hours split, each held day gets a bucket of its own.
                case Split::Hour: out.buckets.push_back(QStringList{entry}); break;
                default: out.buckets[0] << entry; break;
                }
            }
            if (d.split == Split::Month)
                out.buckets.push_back(month);
        }
    }
    return out;
}

} // namespace reports
