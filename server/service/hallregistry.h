#pragma once
// The hall registry: one entry per hall offered to monitors, with its current count and state.
// The hall totals and the hall list write it on the interface thread; the monitor connections
// read it on theirs. Every operation takes the registry's lock for itself alone.

#include "common/monitorlink.h"

#include <QString>
#include <QStringList>

#include <map>
#include <mutex>
#include <vector>

namespace server {

using ovlink::OvmetMonitor;

class HallRegistry {
public:
    // 0; 2411 for a hall number that is not 1 or 2 digits of at least 1; 2311 when the
    // operation failed. Numbers are padded to two characters; entries stay sorted by number.
    int AddOrUpdateMonitor(const QString &id, const QString &name, qint32 count, qint32 state);
    int DeleteMonitor(const QString &id);
    int SetMonitorValue(const QString &id, qint32 count);
    int SetMonitorState(const QString &id, qint32 state);
    int RenameMonitor(const QString &id, const QString &name);
    // An unregistered hall gives an empty name, 0 and 0, and the result 0.
    int GetMonitorEntry(const QString &id, QString &name, qint32 &count, qint32 &state);
    int GetMonitorIds(QStringList &ids);
    // Every entry in number order, copied under one hold of the lock.
    int GetMonitors(std::vector<OvmetMonitor> &halls);
    // Every hall not valid at once (2512), as when the server stops polling. A new run (a
    // start) also ends every count: until a round gives a hall one, it has none (Run() tells
    // readers which run a count belongs to).
    void EndCounts(bool newRun);
    quint64 Run();

    // A hall's capacity from the hall directory (0: none). Kept apart from the entries, so a
    // hall re-added by the hall list keeps it.
    int SetMonitorCapacity(const QString &id, qint32 capacity);
    // The percentage from which a hall is near full (the server's NEARFULL).
    void SetNearFull(int percent);
    int NearFull();
    // One record per registered hall in number order, the near line in each.
    int GetCapacities(std::vector<ovlink::HallCapacity> &halls);

private:
    std::vector<OvmetMonitor> entries_;
    std::map<QString, qint32> capacities_;
    int nearFull_ = 90;
    quint64 run_ = 0;
    std::mutex lock_;
};

namespace detail {

// Runs one list operation under its lock; an exception becomes 2311 after the lock was released.
template <typename F>
int guarded(std::mutex &lock, F &&operation)
{
    try {
        std::lock_guard<std::mutex> hold(lock);
        return operation();
    } catch (...) {
        return ovlink::code::Internal;
    }
}

// Texts cross threads only as copies of their own: no character data is shared between a
// list and its callers, whichever thread frees its copy last.
inline QString own(const QString &text)
{
    return QString(text.constData(), text.size());
}

} // namespace detail

} // namespace server
