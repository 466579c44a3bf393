#include "common/rows/localtime.h"

#include <limits>

namespace rowmodel {

ZoneSpans::ZoneSpans(int firstOffset)
{
    starts.push_back(std::numeric_limits<qint64>::min());
    offsets.push_back(firstOffset);
}

void ZoneSpans::change(qint64 since, int minutes)
{
    if (minutes == offsets.back())
        return;
    starts.push_back(since);
    offsets.push_back(minutes);
}

ZoneSpans::ZoneSpans(const QTimeZone &zone, const QDate &first, const QDate &last)
{
    // Wall-clock bounds widened by a day reach every offset the days can have.
    const QDateTime a(first.addDays(-1), QTime(0, 0), QTimeZone::utc()), b(last.addDays(2), QTime(0, 0), QTimeZone::utc());
    starts.push_back(std::numeric_limits<qint64>::min());
    offsets.push_back(zone.isValid() ? zone.offsetFromUtc(a) / 60 : 0);
    if (!zone.isValid() || !zone.hasTransitions())
        return;
    for (const QTimeZone::OffsetData &t : zone.transitions(a, b))
        change(t.atUtc.toSecsSinceEpoch(), t.offsetFromUtc / 60);
}

int ZoneSpans::offsetOf(qint64 wall) const
{
    for (size_t i = 0; i < offsets.size(); ++i) {
        const qint64 instant = wall - qint64(offsets[i]) * 60;
        if (instant >= starts[i] && (i + 1 == offsets.size() || instant < starts[i + 1]))
            return offsets[i];
    }
    // skipped: the offset before the change
    for (size_t i = 1; i < offsets.size(); ++i)
        if (wall - qint64(offsets[i]) * 60 < starts[i])
            return offsets[i - 1];
    return offsets.back();
}

int utcOffsetMinutes(const QTimeZone &zone, const QDate &date, const QTime &time)
{
    const ZoneSpans spans(zone, date, date);
    return spans.offsetOf(QDateTime(date, time, QTimeZone::utc()).toSecsSinceEpoch());
}

std::vector<std::pair<qint64, int>> dayOffsets(const QTimeZone &zone, const QDate &day)
{
    const ZoneSpans spans(zone, day, day);
    const qint64 midnight = QDateTime(day, QTime(0, 0), QTimeZone::utc()).toSecsSinceEpoch();
    const int firstOffset = spans.offsetOf(midnight);
    const qint64 first = midnight - qint64(firstOffset) * 60;
    const qint64 next = midnight + 86400 - qint64(spans.offsetOf(midnight + 86400)) * 60;
    std::vector<std::pair<qint64, int>> out {{first, firstOffset}};
    for (size_t i = 1; i < spans.starts.size(); ++i)
        if (spans.starts[i] > first && spans.starts[i] < next && spans.offsets[i] != out.back().second)
            out.emplace_back(spans.starts[i], spans.offsets[i]);
    return out;
}

int LocalOffsets::seconds(const QDate &date, int secondOfDay)
{
    if (!last_ || date != lastDate_) {
        auto it = days_.find(date);
        if (it == days_.end()) {
            if (days_.size() > 4000)
                days_.clear();
            it = days_.emplace(date, Day{ZoneSpans(zone_, date, date),
                                         QDateTime(date, QTime(0, 0), QTimeZone::utc()).toSecsSinceEpoch()})
                     .first;
        }
        last_ = &it->second;
        lastDate_ = date;
    }
    if (last_->spans.offsets.size() == 1)
        return last_->spans.offsets.front() * 60;
    return last_->spans.offsetOf(last_->midnight + secondOfDay) * 60;
}

} // namespace rowmodel
