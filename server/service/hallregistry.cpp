/*
 * Keeps the halls offered to monitors in a vector sorted by normalized hall number, with
 * capacities in a separate map and a near-full percentage. Alongside them sit a run counter and
 * the mark and allowance of the last round. Every public method holds lock_; most go through
 * guarded, which turns an exception into the internal error code. Writers add, change or remove
 * entries by normalized number, and readers get copies whose texts are made through own.
 * GetMonitorsAt reports zero states as NoData once the last round has aged past its allowance, and
 * EndCounts clears every state and the round mark.
 */
#include "server/service/hallregistry.h"

#include <algorithm>

namespace server {

// Example: a period of 1000 ms and a last round of 1500 ms give 2*(1000+1500)+2000 = 7000 ms.
// Negative inputs count as 0, so the result is never below 2000 ms.
qint64 RoundAllowanceMs(int periodMs, qint64 lastRoundMs)
{
    constexpr qint64 kMarginMs = 2000;
    return 2 * (qint64(std::max(periodMs, 0)) + std::max<qint64>(lastRoundMs, 0)) + kMarginMs;
}

using namespace ovlink;
using detail::guarded;
using detail::own;

namespace {

// Entries stay sorted by number, so a hall is found without a walk.
std::vector<OvmetMonitor>::iterator place(std::vector<OvmetMonitor> &list, const QString &key)
{
    // lower_bound needs entries_ sorted by Id; every insertion goes through place, which keeps
    // that order.
    return std::lower_bound(list.begin(), list.end(), key,
                            [](const OvmetMonitor &m, const QString &k) { return m.Id < k; });
}

// The pointer is into list and is valid only until the list changes, so it is used under the same
// hold of the lock.
OvmetMonitor *find(std::vector<OvmetMonitor> &list, const QString &key)
{
    const auto it = place(list, key);
    return it != list.end() && it->Id == key ? &*it : nullptr;
}

} // namespace

int HallRegistry::AddOrUpdateMonitor(const QString &id, const QString &name, qint32 count, qint32 state)
{
    return guarded(lock_, [&] {
        // A number that NormalizeHallId rejects gives BadParameter before anything changes.
        const auto key = NormalizeHallId(id);
        if (!key)
            return code::BadParameter;
        auto it = place(entries_, *key);
        // An existing entry is updated in place and keeps its position; a new one goes in at its
        // lower bound, so the order holds.
        if (it != entries_.end() && it->Id == *key) {
            it->Name = own(name);
            it->Count = count;
            it->State = state;
        } else {
            entries_.insert(it, OvmetMonitor{*key, own(name), count, state});
        }
        return code::Ok;
    });
}

int HallRegistry::DeleteMonitor(const QString &id)
{
    return guarded(lock_, [&] {
        const auto key = NormalizeHallId(id);
        if (!key)
            return code::BadParameter;
        // Deleting an unregistered hall still returns Ok.
        auto it = place(entries_, *key);
        if (it != entries_.end() && it->Id == *key)
            entries_.erase(it);
        return code::Ok;
    });
}

namespace {

template <typename F>
int withEntry(std::vector<OvmetMonitor> &list, const QString &id, F &&change)
{
    const auto key = NormalizeHallId(id);
    if (!key)
        return code::BadParameter;
    // An unregistered hall is left alone and still gives Ok; only a number that does not normalize
    // is refused.
    if (OvmetMonitor *m = find(list, *key))
        change(*m);
    return code::Ok;
}

} // namespace

int HallRegistry::SetMonitorValue(const QString &id, qint32 count)
{
    return guarded(lock_, [&] { return withEntry(entries_, id, [&](OvmetMonitor &m) { m.Count = count; }); });
}

int HallRegistry::SetMonitorState(const QString &id, qint32 state)
{
    return guarded(lock_, [&] { return withEntry(entries_, id, [&](OvmetMonitor &m) { m.State = state; }); });
}

int HallRegistry::RenameMonitor(const QString &id, const QString &name)
{
    return guarded(lock_, [&] { return withEntry(entries_, id, [&](OvmetMonitor &m) { m.Name = own(name); }); });
}

int HallRegistry::GetMonitorEntry(const QString &id, QString &name, qint32 &count, qint32 &state)
{
    return guarded(lock_, [&] {
        const auto key = NormalizeHallId(id);
        if (!key)
            return code::BadParameter;
        // Cleared only after the number is accepted, so on BadParameter the outputs keep what the
        // caller passed.
        name.clear();
        count = 0;
        state = 0;
        if (const OvmetMonitor *m = find(entries_, *key)) {
            name = own(m->Name);
            count = m->Count;
            state = m->State;
        }
        return code::Ok;
    });
}

int HallRegistry::GetMonitorIds(QStringList &ids)
{
    return guarded(lock_, [&] {
        ids.clear();
        for (const OvmetMonitor &m : entries_)
            ids.append(own(m.Id));
        return code::Ok;
    });
}

int HallRegistry::GetMonitors(std::vector<OvmetMonitor> &halls, qint64 *roundAt)
{
    return guarded(lock_, [&] {
        if (roundAt)
            *roundAt = roundAt_;
        halls.clear();
        halls.reserve(entries_.size());
        for (const OvmetMonitor &m : entries_)
            halls.push_back({own(m.Id), own(m.Name), m.Count, m.State});
        return code::Ok;
    });
}

int HallRegistry::GetMonitorsAt(std::vector<OvmetMonitor> &halls, qint64 now)
{
    return guarded(lock_, [&] {
        // Judged under the same hold as the copy: a round marked meanwhile is never missed.
        const bool stale = roundAt_ >= 0 && allowanceMs_ >= 0 && now - roundAt_ > allowanceMs_;
        halls.clear();
        halls.reserve(entries_.size());
        for (const OvmetMonitor &m : entries_)
            halls.push_back({own(m.Id), own(m.Name), m.Count, stale && m.State == 0 ? ovlink::code::NoData : m.State});
        return code::Ok;
    });
}

void HallRegistry::EndCounts(bool newRun)
{
    guarded(lock_, [&] {
        // With both the mark and the allowance reset to -1 below, GetMonitorsAt will not judge
        // staleness until MarkRound is called again.
        for (OvmetMonitor &m : entries_)
            m.State = ovlink::code::NoData;
        if (newRun)
            ++run_;
        roundAt_ = -1;
        allowanceMs_ = -1;
        return 0;
    });
}

void HallRegistry::MarkRound(qint64 queuedAt, qint64 allowanceMs)
{
    std::lock_guard<std::mutex> hold(lock_);
    roundAt_ = queuedAt;
    allowanceMs_ = allowanceMs;
}

qint64 HallRegistry::RoundAt()
{
    std::lock_guard<std::mutex> hold(lock_);
    return roundAt_;
}

quint64 HallRegistry::Run()
{
    std::lock_guard<std::mutex> hold(lock_);
    return run_;
}

int HallRegistry::SetMonitorCapacity(const QString &id, qint32 capacity)
{
    return guarded(lock_, [&] {
        const auto key = NormalizeHallId(id);
        if (!key)
            return code::BadParameter;
        // A zero or negative capacity removes the entry, so GetCapacities reports 0 for that hall.
        if (capacity > 0)
            capacities_[*key] = capacity;
        else
            capacities_.erase(*key);
        return code::Ok;
    });
}

void HallRegistry::SetNearFull(int percent)
{
    std::lock_guard<std::mutex> hold(lock_);
    nearFull_ = percent;
}

int HallRegistry::NearFull()
{
    std::lock_guard<std::mutex> hold(lock_);
    return nearFull_;
}

int HallRegistry::GetCapacities(std::vector<HallCapacity> &halls)
{
    return guarded(lock_, [&] {
        halls.clear();
        halls.reserve(entries_.size());
        // Built from the entries, so a capacity for a hall that is not registered is kept but not
        // reported.
        for (const OvmetMonitor &m : entries_) {
            const auto c = capacities_.find(m.Id);
            halls.push_back({own(m.Id), c == capacities_.end() ? 0 : c->second, quint8(nearFull_)});
        }
        return code::Ok;
    });
}

} // namespace server
