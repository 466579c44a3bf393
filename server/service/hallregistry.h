#pragma once
// The hall registry: one entry per hall offered to monitors, with its current count and state.
// The hall totals and the hall list write it on the interface thread; the monitor connections
// read it on theirs. Every operation takes the registry's lock for itself alone.

#include "common/monitorlink.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <map>
#include <mutex>
#include <vector>

namespace server {

using ovlink::OvmetMonitor;

// The clock of the rounds' marks: monotonic, so that it runs on while the process is stopped and
// never jumps with the wall clock.
inline qint64 MonotonicMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// How long after its round was queued a count stays current: two periods and twice the last
// round's length (the next round is queued a period later and may take longer than the last),
// and a margin for the worker's pause and the timers. Past it the process was stopped or the
// polling hangs.
qint64 RoundAllowanceMs(int periodMs, qint64 lastRoundMs);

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
    // Every entry in number order, copied under one hold of the lock; roundAt (when given) gets
    // the mark of the round the states come from, under the same hold.
    int GetMonitors(std::vector<OvmetMonitor> &halls, qint64 *roundAt = nullptr);
    // Every entry as a monitor is told it at now (MonotonicMs): once the last round is older than
    // the allowance its mark came with, every hall is NoData (its count as it was) until the next
    // round, as after a stop. Without a mark or an allowance, the states as they are.
    int GetMonitorsAt(std::vector<OvmetMonitor> &halls, qint64 now);
    // Every hall not valid at once (2512), as when the server stops polling. A new run (a
    // start) also ends every count: until a round gives a hall one, it has none (Run() tells
    // readers which run a count belongs to). The round's mark goes too.
    void EndCounts(bool newRun);
    quint64 Run();
    // The round whose totals were just written: when it was queued, in MonotonicMs. Set after
    // the totals, so that a reader never sees a newer mark beside older states. -1: none.
    // allowanceMs: how long its counts stay current (RoundAllowanceMs); negative: no limit.
    void MarkRound(qint64 queuedAt, qint64 allowanceMs = -1);
    qint64 RoundAt();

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
    qint64 roundAt_ = -1;
    qint64 allowanceMs_ = -1;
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
