#pragma once
// The worker's tasks and the lists that the interface thread and the worker share. Every list
// has its own mutex, held for one operation only; records leave a list as copies, so nothing a
// reader holds can be freed under it.

#include "server/link/records.h"

#include <QString>

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace server {

// One task for the worker.
struct ATask {
    enum : std::int32_t { GetTrans = 0, GetCounters = 1, CorrectCounters = 2, SetTime = 3, ResetCount = 4 };

    ATask() = default;
    ATask(std::int32_t port, std::int32_t command, QString number, QString serial,
          std::optional<CValue> values = std::nullopt, std::int32_t door = 0)
        : Port(port), Command(command), Number(std::move(number)), Serial(std::move(serial)),
          Values(std::move(values)), Door(door)
    {
    }

    std::int32_t Port = 0;
    std::int32_t Command = -1;
    QString Number;
    QString Serial;
    std::optional<CValue> Values = CValue();  // the amounts of a correction
    std::int32_t Door = 0;
    std::uint64_t Sequence = 0;               // set by the list: order of queuing
    std::uint64_t Round = 0;                  // a reading: the counters timer's tick that queued it; else 0
};

// Tasks oldest first.
class TaskList {
public:
    void Append(ATask task);
    // A get-counters task is not queued for a controller that has one waiting (or running):
    // a slow line must not make the queue grow without bound. Result: whether it was queued.
    bool AppendPoll(ATask task);
    std::optional<ATask> Front() const;
    // Whether a reading of that polling round or an earlier one still waits (or runs).
    bool HoldsRound(std::uint64_t round) const;
    // Removes the task of that sequence number when it is still in the list.
    void Remove(std::uint64_t sequence);
    int Count() const;
    void Clear();
    std::vector<ATask> Snapshot() const;

private:
    mutable std::mutex mutex_;
    std::deque<ATask> tasks_;
    std::uint64_t next_ = 1;
};

// The last counters of every controller.
class CounterList {
public:
    void Assign(std::vector<CValue> records);
    void Clear();
    // Replaces the first record with the same number; a controller that has none yet (added or
    // unblocked after start-up) gets one at the end.
    void Store(const CValue &record);
    // A copy of the first record with that number exactly; a zero record of that number when none.
    CValue Find(const QString &number) const;
    std::vector<CValue> Snapshot() const;
    int Count() const;

private:
    mutable std::mutex mutex_;
    std::vector<CValue> records_;
};

// One counter correction asked for by a monitor.
struct EditCounter {
    QString Area;
    std::int32_t Value = 0;
};

class CorrectionList {
public:
    void Append(EditCounter request);
    std::vector<EditCounter> TakeAll();
    int Count() const;

private:
    mutable std::mutex mutex_;
    std::vector<EditCounter> items_;
};

} // namespace server
