/*
 * Indexes the damaged tables of an occupancy result once, by site and day or by site alone when
 * undated, so that each slot a page shows can add the indices of its tables into a caller-held
 * set. note then turns the collected set into one line. Because the set is shared across calls, a
 * table hit by many slots is named once.
 */
#include "reports/document/occupancydamage.h"

namespace reports {

OccupancyDamage::OccupancyDamage(const OccupancyTable &table) : table_(table)
{
    if (!table.result)
        return;
    const std::vector<DamagedTable> &damaged = table.result->damaged;
    count_ = damaged.size();
    for (size_t i = 0; i < damaged.size(); ++i) {
        if (damaged[i].day.isValid())
            byDay_[{damaged[i].site, damaged[i].day}].push_back(i);
        else
            undated_[damaged[i].site].push_back(i);
    }
}

void OccupancyDamage::add(const OccupancyHall &hall, const OccupancySlot &slot, std::set<size_t> &shown) const
{
    // count_ is zero when the table has no result, so the lookups below never run then.
    if (!slot.damaged || count_ == 0)
        return;
    // A slot lies within one day: an hour, or a day from its midnight (or the period's start).
    if (const auto at = byDay_.find({hall.site, slot.start.date()}); at != byDay_.end())
        shown.insert(at->second.begin(), at->second.end());
    if (const auto at = undated_.find(hall.site); at != undated_.end())
        shown.insert(at->second.begin(), at->second.end());
}

void OccupancyDamage::addHall(const OccupancyHall &hall, std::set<size_t> &shown) const
{
    for (const OccupancySlot &s : hall.slotRows)
        add(hall, s, shown);
}

QString OccupancyDamage::note(const std::set<size_t> &shown, bool brief) const
{
    if (shown.empty() || !table_.result)
        return QString();
    QStringList each;
    // std::set iterates in ascending index order, so tables are named in the result's order.
    for (const size_t i : shown)
        each << (brief ? table_.result->damaged[i].file : damageText(table_.result->damaged[i], table_.texts));
    return QString(table_.texts.damaged).arg(each.join(brief ? QStringLiteral(", ") : QStringLiteral("; ")));
}

} // namespace reports
