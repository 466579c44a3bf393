#pragma once
// The damaged tables of the hall occupancy report a page shows slots of, and the note naming
// them at the page's foot; the charts' scale beside a capacity far above the counts.
//
//     const reports::OccupancyDamage damage(table);
//     std::set<size_t> shown;
//     damage.add(table.hallOf(i), table.slotOf(i), shown);   // each slot the page shows
//     painter.drawText(..., damage.note(shown));

#include "reports/engine/occupancy.h"

#include <array>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace reports {

// A capacity more than four times a chart's highest count: on its scale the counts would be a
// sliver, so the scale follows the counts and the capacity is marked above it (printed and in
// the workbook alike).
inline bool capacityOffScale(qint64 peakTop, qint64 capacity)
{
    return peakTop > 0 && capacity > 4 * peakTop;
}

// Every how many slots a chart's axis is labelled, at least least: whole parts of a day (1, 2, 3,
// 4, 6, 12 hours) or whole days; 1, 2, 3, 5 days or whole weeks.
inline size_t labelEvery(size_t least, bool hourly)
{
    for (const size_t n : hourly ? std::array<size_t, 6>{1, 2, 3, 4, 6, 12} : std::array<size_t, 6>{1, 2, 3, 5, 5, 5})
        if (n >= least)
            return n;
    const size_t unit = hourly ? 24 : 7;
    return (least + unit - 1) / unit * unit;
}

class OccupancyDamage {
public:
    explicit OccupancyDamage(const OccupancyTable &table);
    bool any() const { return count_ > 0; }

    // Adds to shown the damaged tables (indices into the result's) whose minutes fall in the
    // slot of the hall: those of its site and its day.
    void add(const OccupancyHall &hall, const OccupancySlot &slot, std::set<size_t> &shown) const;
    // Those of every slot of the hall.
    void addHall(const OccupancyHall &hall, std::set<size_t> &shown) const;
    // The note naming the tables in day order, each with its reason, or by its file alone when
    // brief; empty for none.
    QString note(const std::set<size_t> &shown, bool brief = false) const;

private:
    const OccupancyTable &table_;
    size_t count_ = 0;
    std::map<std::pair<QString, QDate>, std::vector<size_t>> byDay_;   // by site and day
    std::map<QString, std::vector<size_t>> undated_;   // no day known: any damaged slot of the site
};

} // namespace reports
