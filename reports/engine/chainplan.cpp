#include "reports/engine/chainplan.h"

#include "reports/engine/entries.h"

#include <algorithm>
#include <bitset>
#include <set>

namespace reports::chainplan {

namespace {

// The minutes of the day a time entry keeps, as the folder's texts keep them (entries.h).
std::bitset<1440> minutesOf(const QString &timeEntry)
{
    std::bitset<1440> out;
    if (const std::optional<MinuteSpan> span = timeEntryMinutes(timeEntry)) {
        for (int m = span->first; m <= span->last; ++m)
            out.set(size_t(m));
    }
    return out;
}

// A condition as the minutes of the day it keeps, in runs [lo, hi]: the shapes of the texts the
// folder runs keep the same passages (source.h).
std::vector<std::pair<int, int>> intervalsOf(const TimeCondition &c)
{
    std::bitset<1440> times;
    const QStringList used = c.shape == TimeCondition::Shape::Plain || c.shape == TimeCondition::Shape::Hour
                                 ? c.times
                                 : c.times.mid(0, 1);
    for (const QString &t : used)
        times |= minutesOf(t);
    if (c.shape == TimeCondition::Shape::Hour || (c.shape == TimeCondition::Shape::Split && !c.hours.isEmpty())) {
        std::bitset<1440> hours;
        for (const QString &h : c.shape == TimeCondition::Shape::Hour ? c.hours.mid(0, 1) : c.hours) {
            bool ok = false;
            const int hour = h.toInt(&ok);
            for (int m = 0; ok && hour >= 0 && hour < 24 && m < 60; ++m)
                hours.set(size_t(hour * 60 + m));
        }
        times &= hours;
    }
    std::vector<std::pair<int, int>> out;
    for (int m = 0; m < 1440; ++m) {
        if (!times.test(size_t(m)))
            continue;
        if (!out.empty() && out.back().second == m - 1)
            out.back().second = m;
        else
            out.push_back({m, m});
    }
    return out;
}

} // namespace

Cells cellsOf(const SumsQuestion &q)
{
    Cells out;
    // the conditions as minute runs, each distinct set once
    std::map<std::vector<std::pair<int, int>>, int> canon;
    std::vector<std::vector<std::pair<int, int>>> runsOf;
    out.canonOf.resize(q.conditions.size());
    for (size_t i = 0; i < q.conditions.size(); ++i) {
        auto runs = intervalsOf(q.conditions[i]);
        const auto [it, added] = canon.try_emplace(runs, int(canon.size()));
        out.canonOf[i] = it->second;
        if (added)
            runsOf.push_back(std::move(runs));
    }
    out.conditions = canon.size();
    if (q.days.empty())
        return out;
    // Each day's set of conditions, each distinct set once; in each set every minute's cell (the
    // conditions it lies in), each distinct cell once over all sets. Days of one group with one
    // set are summed together and answered on the first of them.
    std::map<std::set<int>, int> setIds;
    std::map<std::vector<int>, int> cellIds;
    std::map<std::pair<int, int>, int> groupIds;   // (the question's group or -1 - day, set)
    out.first = out.last = q.days.front().date;
    for (const SumsQuestion::Day &d : q.days) {
        out.first = std::min(out.first, d.date);
        out.last = std::max(out.last, d.date);
    }
    out.setOfDay.assign(size_t(out.first.daysTo(out.last) + 1), -1);
    out.groupOfDay.assign(out.setOfDay.size(), -1);
    for (size_t i = 0; i < q.days.size(); ++i) {
        const SumsQuestion::Day &d = q.days[i];
        std::set<int> own;
        for (size_t c = d.first; c < d.first + d.count; ++c)
            own.insert(out.canonOf[c]);
        const auto [it, added] = setIds.try_emplace(own, int(setIds.size()));
        const size_t at = size_t(out.first.daysTo(d.date));
        out.setOfDay[at] = it->second;
        const auto [group, newGroup] = groupIds.try_emplace({d.group >= 0 ? d.group : -1 - int(i), it->second}, int(groupIds.size()));
        out.groupOfDay[at] = group->second;
        if (newGroup) {
            out.firstDayOf.push_back(i);
            out.setOfGroup.push_back(it->second);
        }
        if (!added)
            continue;
        std::vector<std::vector<int>> in(1440);
        for (int c : own) {
            for (const auto &[lo, hi] : runsOf[size_t(c)]) {
                for (int m = lo; m <= hi; ++m)
                    in[size_t(m)].push_back(c);
            }
        }
        for (std::vector<int> &conds : in) {
            if (conds.empty()) {
                out.cells.push_back(-1);
                continue;
            }
            const auto [cell, fresh] = cellIds.try_emplace(conds, int(cellIds.size()));
            if (fresh)
                out.condsOfCell.push_back(std::move(conds));
            out.cells.push_back(cell->second);
        }
    }
    return out;
}

std::optional<std::vector<int>> monthGroups(const Cells &c, const Shipped &shipped, bool byWeekday)
{
    const QDate from(c.first.year(), c.first.month(), 1), to(c.last.year(), c.last.month(), 1);
    // each day of the months asked: its bucket (its month by the days from from to the month's
    // first, or that and its weekday) and its group
    const size_t days = size_t(from.daysTo(to.addMonths(1)));
    const size_t per = byWeekday ? 7 : 1;
    std::vector<size_t> bucketAt(days);
    std::vector<int> groupAt(days);
    for (size_t d = 0; d < days; ++d) {
        const QDate day = from.addDays(qint64(d));
        bucketAt[d] = size_t(from.daysTo(QDate(day.year(), day.month(), 1))) * per + (byWeekday ? size_t(day.dayOfWeek() - 1) : 0);
        groupAt[d] = day < c.first || day > c.last ? -1 : c.groupOfDay[size_t(c.first.daysTo(day))];
    }
    std::vector<int> groupOfBucket(size_t(from.daysTo(to) + 1) * per, -1);
    std::vector<bool> seen(groupOfBucket.size());
    const qint64 skip = shipped.from.daysTo(from);
    for (const auto &[site, own] : shipped.days) {
        for (size_t d = 0; d < days; ++d) {
            const qint64 at = skip + qint64(d);
            if (at < 0 || size_t(at) >= own.size() || !own[size_t(at)])
                continue;
            // every day shipped in a bucket is in one group (or none asked), alike for every site
            const size_t b = bucketAt[d];
            if (seen[b] && groupOfBucket[b] != groupAt[d])
                return std::nullopt;
            seen[b] = true;
            groupOfBucket[b] = groupAt[d];
        }
    }
    return groupOfBucket;
}

Plan planOf(const Cells &c, const Shipped &shipped)
{
    Plan plan;
    const size_t sets = c.sets();
    // Each quarter hour's minutes after the first given to the cell most of them lie in, so that
    // the sums by quarter hour answer them; the others (the edges) corrected from their passages:
    // added into their own cell, taken from that one.
    plan.sumCells = c.cells;
    plan.edgeCells.assign(c.cells.size(), -1);
    plan.fromCells.assign(c.cells.size(), -1);
    for (size_t s = 0; s < sets; ++s) {
        int edgeQuarters = 0;
        for (size_t q = 0; q < 96; ++q) {
            const size_t base = s * 1440 + q * 15;
            int most = c.cells[base + 1], mostCount = 0;
            for (size_t m = 1; m < 15; ++m) {
                const int cell = c.cells[base + m];
                const int count = int(std::count(c.cells.begin() + qint64(base) + 1, c.cells.begin() + qint64(base) + 15, cell));
                if (count > mostCount) {
                    most = cell;
                    mostCount = count;
                }
            }
            edgeQuarters += mostCount < 14;
            for (size_t m = 1; m < 15; ++m) {
                const size_t at = base + m;
                plan.sumCells[at] = most;
                if (c.cells[at] == most)
                    continue;
                plan.edgeCells[at] = c.cells[at];
                plan.fromCells[at] = most;
                const int minute = int(q * 15 + m);
                if (!plan.edges.empty() && plan.edges.back().set == int(s) && plan.edges.back().lastMinute == minute - 1)
                    plan.edges.back().lastMinute = minute;
                else
                    plan.edges.push_back({int(s), minute, minute});
            }
        }
        if (edgeQuarters > kMaxEdgeQuarters) {
            plan = Plan();
            plan.reads = Reads::Passages;
            plan.sumCells = c.cells;
            return plan;
        }
    }
    plan.sums = false;
    for (int cell : plan.sumCells)
        plan.sums = plan.sums || cell >= 0;
    // the edges hold every minute asked: only their passages are read
    if (!plan.sums && !plan.edges.empty()) {
        plan.reads = Reads::Passages;
        return plan;
    }
    plan.sums = true;

    // The coarsest sums that answer: whole hours in every condition (each hour's minutes in one
    // cell) of whole months: the month sums; each day's conditions all taking the whole day: the
    // sums by day; each month's weekdays asked alike: the sums by weekday and hour, or by weekday
    // and quarter hour; quarter hours of whole months: the sums by month and quarter hour; else the
    // day sums.
    const std::vector<int> &cells = plan.sumCells;
    bool wholeHours = true, wholeDays = true;
    for (size_t m = 1; m < cells.size(); ++m) {
        wholeHours = wholeHours && (m % 60 == 0 || cells[m] == cells[m - 1]);
        wholeDays = wholeDays && (m % 1440 == 0 || cells[m] == cells[m - 1]);
    }
    plan.reads = Reads::DaySlots;
    if (std::optional<std::vector<int>> months = monthGroups(c, shipped, false)) {
        plan.reads = wholeHours ? Reads::MonthHours : Reads::MonthQuarters;
        plan.groupOfBucket = std::move(*months);
    } else if (wholeDays) {
        plan.reads = Reads::DayTotals;
        plan.cellOfDay.assign(c.setOfDay.size(), -1);
        for (size_t d = 0; d < c.setOfDay.size(); ++d) {
            if (c.setOfDay[d] >= 0)
                plan.cellOfDay[d] = cells[size_t(c.setOfDay[d]) * 1440];
        }
    } else if (std::optional<std::vector<int>> weekdays = monthGroups(c, shipped, true)) {
        plan.reads = wholeHours ? Reads::WeekdayHours : Reads::WeekdayQuarters;
        plan.groupOfBucket = std::move(*weekdays);
    }
    for (size_t m = 0; m < cells.size(); m += 15)
        plan.quarterCells.insert(plan.quarterCells.end(), {cells[m], cells[m + 1]});
    return plan;
}

} // namespace reports::chainplan
