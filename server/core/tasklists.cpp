#include "server/core/tasklists.h"

#include <algorithm>

namespace server {

void TaskList::Append(ATask task)
{
    std::lock_guard lock(mutex_);
    task.Sequence = next_++;
    tasks_.push_back(std::move(task));
}

bool TaskList::AppendPoll(ATask task)
{
    std::lock_guard lock(mutex_);
    const bool waiting = std::any_of(tasks_.begin(), tasks_.end(), [&](const ATask &t) {
        return t.Command == task.Command && t.Number == task.Number && t.Port == task.Port;
    });
    if (waiting)
        return false;
    task.Sequence = next_++;
    tasks_.push_back(std::move(task));
    return true;
}

std::optional<ATask> TaskList::Front() const
{
    std::lock_guard lock(mutex_);
    if (tasks_.empty())
        return std::nullopt;
    return tasks_.front();
}

bool TaskList::HoldsRound(std::uint64_t round) const
{
    std::lock_guard lock(mutex_);
    return std::any_of(tasks_.begin(), tasks_.end(), [&](const ATask &t) { return t.Round > 0 && t.Round <= round; });
}

void TaskList::Remove(std::uint64_t sequence)
{
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(tasks_.begin(), tasks_.end(), [&](const ATask &t) { return t.Sequence == sequence; });
    if (it != tasks_.end())
        tasks_.erase(it);
}

int TaskList::Count() const
{
    std::lock_guard lock(mutex_);
    return int(tasks_.size());
}

void TaskList::Clear()
{
    std::lock_guard lock(mutex_);
    tasks_.clear();
}

std::vector<ATask> TaskList::Snapshot() const
{
    std::lock_guard lock(mutex_);
    return {tasks_.begin(), tasks_.end()};
}

void CounterList::Assign(std::vector<CValue> records)
{
    std::lock_guard lock(mutex_);
    records_ = std::move(records);
}

void CounterList::Clear()
{
    std::lock_guard lock(mutex_);
    records_.clear();
}

void CounterList::Store(const CValue &record)
{
    std::lock_guard lock(mutex_);
    for (CValue &r : records_) {
        if (r.Number == record.Number) {
            r = record;
            return;
        }
    }
    records_.push_back(record);
}

CValue CounterList::Find(const QString &number) const
{
    std::lock_guard lock(mutex_);
    for (const CValue &r : records_)
        if (r.Number == number)
            return r;
    return CValue(number);
}

std::vector<CValue> CounterList::Snapshot() const
{
    std::lock_guard lock(mutex_);
    return records_;
}

int CounterList::Count() const
{
    std::lock_guard lock(mutex_);
    return int(records_.size());
}

void CorrectionList::Append(EditCounter request)
{
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(request));
}

std::vector<EditCounter> CorrectionList::TakeAll()
{
    std::lock_guard lock(mutex_);
    return std::exchange(items_, {});
}

int CorrectionList::Count() const
{
    std::lock_guard lock(mutex_);
    return int(items_.size());
}

} // namespace server
