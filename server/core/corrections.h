#pragma once
// Counter corrections asked for by monitors: a request's amount is spread evenly over the
// doors of its hall, each share becomes an increment of the one controller counter that moves
// the hall total the wanted way (the door arithmetic of the hall totals), and the increments of
// one controller go out as one correct-counters task.

#include "common/language.h"
#include "server/core/directorydata.h"
#include "server/core/tasklists.h"
#include "server/service/halltotals.h"

#include <QObject>
#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

class QTimer;

namespace db {
class Database;
}

namespace server {

class LogSink;

// The counter (1 to 8) whose increase moves the total of the hall on that side of the door up
// (increase) or down; 0 for a door or side other than 1 or 2.
int CorrectionCounter(int door, int side, bool increase);

// magnitude over doors: every door takes the whole part, the first ones one more each until
// the remainder is used up. Empty for no doors.
std::vector<std::int64_t> SpreadShares(std::int64_t magnitude, int doors);

// Where a run reads the directories. Each returns std::nullopt when its table cannot be read.
struct CorrectionSources {
    HallDoorQuery doors;
    std::function<std::optional<std::vector<directory::ControllerRow>>()> controllers;

    // Both read through the connection, which must outlive the sources and belong to the
    // calling thread.
    static CorrectionSources FromDatabase(db::Database &base);
};

// One run over the requests (oldest first): logs as the run goes and gives one task per
// controller, in the order the controllers were first met. A request that cannot be served
// (no usable door, its door query failed, an increment beyond three bytes) is logged and left
// out; the others go on.
std::vector<ATask> BuildCorrectionTasks(const std::vector<EditCounter> &requests, const CorrectionSources &sources,
                                        LogSink &log, const common::InterfaceTexts &texts);

// The main window's part of the correction road: the monitor service's two events (asked on
// connection threads) and the correction timer's run (interface thread).
class CorrectionDesk : public QObject {
    Q_OBJECT
public:
    struct Context {
        LogSink *log = nullptr;
        const common::InterfaceTexts *texts = nullptr;
        // Whether the server is started: set by Start, cleared by Stop. Not the flag that lets a
        // running controller command end its waits (an operator's command clears that one).
        const std::atomic<bool> *started = nullptr;
        CorrectionList *requests = nullptr;
        TaskList *tasks = nullptr;
        QTimer *timer = nullptr;   // the one-shot correction timer; its ticks run the run
        std::function<CorrectionSources()> sources;
        std::atomic<bool> *getCounts = nullptr;   // GETCOUNTS of the settings; the desk's own when none
    };

    explicit CorrectionDesk(Context context, QObject *parent = nullptr);

    // Whether counters are polled (GETCOUNTS); read on connection threads.
    void SetGetCounts(bool on) { getCounts_->store(on); }

    // Any thread. 500 while the server is not started, 501 when it does not poll counters, else 0.
    int OnCanEdit() const;
    // Any thread. Queues a non-zero request while the server is started and arms the timer on
    // its own thread; ignores the rest.
    void OnCorrectionRequest(const QString &hall, std::int32_t amount);
    // The timer's handler.
    void EditCountTimerTimer();

    bool CorrectionBusy() const { return busy_; }

private:
    bool started() const { return c_.started && c_.started->load(); }

    Context c_;
    std::atomic<bool> ownGetCounts_{false};
    std::atomic<bool> *getCounts_;
    std::mutex armMutex_;
    bool busy_ = false;
};

} // namespace server
