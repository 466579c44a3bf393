#pragma once
// A site's local wall time and its offset from UTC: the one rule for the day tables' writer, the
// minute record, the shipper and the occupancy engine.
//
// The rule: the offset in force at that wall time. A time the clocks passed twice (the hour they
// go back) takes the earlier instant (the larger offset); a time the clocks skipped (the hour they
// go forward) takes the offset before the change: the hour a lagging clock stamps is the hour the
// site's folder reports show it in, so that a passage stamped 02:30 stays 02:30.

#include <QDate>
#include <QTime>
#include <QTimeZone>

#include <map>
#include <utility>
#include <vector>

namespace rowmodel {

// The zone's offsets over a span of days: intervals of one offset each, by their first UTC second.
struct ZoneSpans {
    std::vector<qint64> starts;   // seconds since the epoch; the first is the lowest there is
    std::vector<int> offsets;     // minutes east of UTC

    // Every offset the wall-clock days first to last can have.
    ZoneSpans(const QTimeZone &zone, const QDate &first, const QDate &last);
    // One offset from the start; changes follow, ascending (offsets a site kept, say).
    explicit ZoneSpans(int firstOffset);
    // From since (seconds since the epoch) on, minutes: nothing when it is the offset in force.
    void change(qint64 since, int minutes);
    // The offset (minutes) of a wall-clock second, counted as if the wall clock were UTC.
    int offsetOf(qint64 wall) const;
};

// The offset (minutes east of UTC) of a local date and time in zone.
int utcOffsetMinutes(const QTimeZone &zone, const QDate &date, const QTime &time);

// A local day's offsets: the one in force at its first instant (its midnight, by the rule above),
// then each change before the next day's first instant; as (seconds since the epoch, minutes east
// of UTC). What a site sends of each day it ships, so that the chain reads its days by its zone.
std::vector<std::pair<qint64, int>> dayOffsets(const QTimeZone &zone, const QDate &day);

// The same for many rows of few days: each day's spans worked out once.
class LocalOffsets {
public:
    explicit LocalOffsets(QTimeZone zone = QTimeZone::systemTimeZone()) : zone_(std::move(zone)) {}
    // seconds east of UTC
    int seconds(const QDate &date, int secondOfDay);

private:
    struct Day {
        ZoneSpans spans;
        qint64 midnight;   // the day's 00:00 counted as UTC
    };
    QTimeZone zone_;
    std::map<QDate, Day> days_;
    const Day *last_ = nullptr;
    QDate lastDate_;
};

} // namespace rowmodel
