#include "server/loop/worker.h"

#include "server/base/logsink.h"
#include "server/base/texts.h"
#include "server/link/counterport.h"

namespace server {

TTheThread::TTheThread(WorkerContext context) : c_(std::move(context))
{
    // Not finished from here on: an owner that looks before the thread has begun must wait.
    finished_ = false;
    thread_ = std::thread([this] { Execute(); });
}

TTheThread::~TTheThread()
{
    Terminate();
    if (thread_.joinable())
        thread_.join();
}

void TTheThread::Terminate()
{
    {
        std::lock_guard lock(sleepMutex_);
        terminated_ = true;
    }
    sleepWake_.notify_all();
}

bool TTheThread::ending() const
{
    return terminated_.load() || (c_.stopped && c_.stopped->load());
}

void TTheThread::storeReading(const QString &number, std::optional<CValue> value)
{
    bool numeric = false;
    const int n = number.toInt(&numeric);
    if (!numeric || n < 1 || n > 99)
        return;
    if (value) {
        value->Status = 0;
    } else {
        value = CValue(number);
        value->Status = ReadFailedStatus;
    }
    c_.counters->Store(*value);
}

void TTheThread::runTask(const ATask &task)
{
    TCounterPort *port = c_.ports ? c_.ports->FindPort(QString::number(task.Port)) : nullptr;
    if (!port) {
        if (c_.log && c_.texts)
            c_.log->WriteLog(true, (*c_.texts)[tx::er25], true, QString::number(task.Port), task.Number, 1);
        // Not read is not answered: its halls must not keep the last counters as valid.
        if (task.Command == ATask::GetCounters)
            storeReading(task.Number, std::nullopt);
        return;
    }
    switch (task.Command) {
    case ATask::GetTrans: {
        std::unique_ptr<TransactionStore> store = c_.makeStore ? c_.makeStore() : nullptr;
        if (store)
            port->GetTrans(true, task.Number, task.Serial, *store);
        break;
    }
    case ATask::GetCounters: {
        CValue value(task.Number);
        const bool ok = port->GetCounters(true, task.Number, task.Serial, value);
        storeReading(task.Number, ok ? std::optional<CValue>(value) : std::nullopt);
        break;
    }
    case ATask::CorrectCounters:
        port->CorrectCounters(true, task.Number, task.Serial, task.Values ? *task.Values : CValue(task.Number));
        break;
    case ATask::SetTime:
        port->SetTime(true, task.Number, task.Serial);
        break;
    case ATask::ResetCount:
        port->ResetCount(true, task.Number, task.Serial, task.Door);
        break;
    default:
        break;
    }
}

void TTheThread::Execute()
{
    bool clockMark = false;
    // The hall totals follow each polling round: the message goes once every reading queued by
    // one tick of the counters timer has run, even while later ticks keep the list from ever
    // running empty. roundSent: the last counter-list task closed a round and its message went.
    bool roundSent = false;
    while (!ending()) {
        const bool beganWithCounters = c_.counterTasks->Count() > 0;
        // Counter tasks go first; but once a download waits, it is taken after the counter tasks
        // that were queued ahead of it, so polls of slow controllers cannot starve it.
        int budget = -1;
        while ((c_.counterTasks->Count() > 0 || c_.transTasks->Count() > 0) && !ending()) {
            const int counterCount = c_.counterTasks->Count();
            bool takeTrans = counterCount == 0;
            if (counterCount > 0 && c_.transTasks->Count() > 0) {
                if (budget < 0)
                    budget = counterCount;
                takeTrans = budget == 0;
            }
            TaskList &list = takeTrans ? *c_.transTasks : *c_.counterTasks;
            const std::optional<ATask> task = list.Front();
            if (!task)
                continue;
            if (takeTrans)
                budget = -1;
            else if (budget > 0)
                --budget;

            const bool hasPort = c_.ports && c_.ports->FindPort(QString::number(task->Port));
            runTask(*task);
            list.Remove(task->Sequence);

            if (task->Command == ATask::GetTrans)
                clockMark = false;
            else if (hasPort)
                clockMark = task->Command == ATask::SetTime;
            if (!takeTrans)
                roundSent = false;
            if (task->Round > 0 && !c_.counterTasks->HoldsRound(task->Round) && !ending() && c_.notify) {
                c_.notify();
                roundSent = true;
            }
        }
        // A pass that Stop ended publishes nothing: its last reading may have been cut short.
        if (c_.counterTasks->Count() == 0 && beganWithCounters && !clockMark && !roundSent && !ending() && c_.notify)
            c_.notify();
        if (!ending()) {
            std::unique_lock lock(sleepMutex_);
            sleepWake_.wait_for(lock, std::chrono::milliseconds(c_.pauseMs), [this] { return terminated_.load(); });
        }
    }
    finished_ = true;
}

} // namespace server
