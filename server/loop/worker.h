#pragma once
// The server's worker: while the server runs it is the only thread that talks to the
// controllers. It works off the task lists one task at a time, keeps the counter list current
// and, after a pass of counter tasks, makes the main window compute the hall totals through a
// blocking call into the interface thread.

#include "common/language.h"
#include "server/link/transactions.h"
#include "server/loop/tasklists.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace server {

class LogSink;
class TPortList;

struct WorkerContext {
    TaskList *counterTasks = nullptr;
    TaskList *transTasks = nullptr;
    CounterList *counters = nullptr;
    TPortList *ports = nullptr;
    const std::atomic<bool> *stopped = nullptr;
    LogSink *log = nullptr;
    const common::InterfaceTexts *texts = nullptr;
    // The worker's own way into the day tables (its own database connection), made per download.
    std::function<std::unique_ptr<TransactionStore>()> makeStore;
    // The message to the main window; returns once the main window has handled it.
    std::function<void()> notify;
    int pauseMs = 1000;   // between passes
};

class TTheThread {
public:
    // Starts running at once.
    explicit TTheThread(WorkerContext context);
    // Asks the thread to end and waits for it (owners wait with Finished first, pumping events).
    ~TTheThread();
    TTheThread(const TTheThread &) = delete;
    TTheThread &operator=(const TTheThread &) = delete;

    // The terminate request: the loops end at their next check, the pause is cut short.
    void Terminate();
    // True before Execute begins and once it has returned; the object outlives the thread.
    bool Finished() const { return finished_.load(); }

private:
    void Execute();
    bool ending() const;
    void runTask(const ATask &task);
    // A counters reading into the list: the counters read, or none (a failed status) when the
    // controller was not read; numbers outside 1..99 are left out.
    void storeReading(const QString &number, std::optional<CValue> value);

    WorkerContext c_;
    std::atomic<bool> finished_{true};
    std::atomic<bool> terminated_{false};
    std::mutex sleepMutex_;
    std::condition_variable sleepWake_;
    std::thread thread_;
};

} // namespace server
