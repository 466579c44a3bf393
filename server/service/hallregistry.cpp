#include "server/service/hallregistry.h"

#include <algorithm>

namespace server {

using namespace ovlink;
using detail::guarded;
using detail::own;

int HallRegistry::AddOrUpdateMonitor(const QString &id, const QString &name, qint32 count, qint32 state)
{
    return guarded(lock_, [&] {
        const auto key = NormalizeHallId(id);
        if (!key)
            return code::BadParameter;
        auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](const OvmetMonitor &m) { return m.Id >= *key; });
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
        auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](const OvmetMonitor &m) { return m.Id == *key; });
        if (it != entries_.end())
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
    for (OvmetMonitor &m : list) {
        if (m.Id == *key) {
            change(m);
            break;
        }
    }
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
        name.clear();
        count = 0;
        state = 0;
        for (const OvmetMonitor &m : entries_) {
            if (m.Id == *key) {
                name = own(m.Name);
                count = m.Count;
                state = m.State;
                break;
            }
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

} // namespace server
