#pragma once
// The server's main loop as the main window drives it from the interface thread: Start and Stop,
// the clock synchronisation, the two polling timers, the lists they fill and the worker that
// empties them. The main window's handlers delegate here.

#include "common/language.h"
#include "platform/db/dbf.h"
#include "server/link/counterport.h"
#include "server/loop/livesettings.h"
#include "server/loop/tasklists.h"
#include "server/loop/worker.h"

#include <QObject>
#include <QProperty>
#include <QStringList>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class QTimer;

namespace server {
class OccupancyRecord;
class HallRegistry;
}

namespace db {
class Database;
}

namespace server {
namespace directory {
struct ControllerRow;
}


class LogSink;

struct LoopContext {
    LogSink *log = nullptr;
    const common::InterfaceTexts *texts = nullptr;
    std::atomic<bool> *stopped = nullptr;   // the main window's Stopped
    QStringList *areaList = nullptr;        // the main window's AreaList
    QString configPath;                     // config_srv.ini (devices of the COM ports)
    bool debugCounters = false;
    LiveSettings *settings = nullptr;       // the main window's; the loop's own when none
};

class ServerLoop : public QObject {
    Q_OBJECT
public:
    // The timers are the main window's; their ticks run the timer handlers here.
    ServerLoop(LoopContext context, QTimer *countersTimer, QTimer *transTimer, QObject *parent = nullptr);
    ~ServerLoop() override;

    // --- Settings read by Start and the timers -----------------------------------------------
    QString DatabaseDir;
    std::atomic<bool> &TIMESYNCHRONIZE;
    std::atomic<bool> &GETCOUNTS;
    int WorkerPauseMs = 1000;        // tests shorten the worker's pause
    int AnswerTimeoutMs = 1000;      // every port's answer time-out, applied at Start
    bool RecordOccupancy = true;     // keep the halls' minute record while running (benchmarks compare)

    // --- Lists -------------------------------------------------------------------------------
    TaskList CounterTaskList;
    TaskList TransTaskList;
    CounterList ControllerCounterList;
    CorrectionList Corrections;
    std::unique_ptr<TPortList> PortList;

    // --- Loaders (interface thread) ----------------------------------------------------------
    // Names the ports of the unblocked controllers: creates PortList, or reloads it (refused
    // while ports are open). False when the controller directory cannot be read.
    bool BuildPortList();
    void LoadCounterCache();
    // Fills AreaList and hands each hall to registerHall (number as read, name) and to
    // setCapacity (number as read, capacity, 0 for none).
    void LoadAreas(const std::function<void(const QString &, const QString &)> &registerHall,
                   const std::function<void(const QString &, qint32)> &setCapacity = {});

    // --- Commands ----------------------------------------------------------------------------
    // Start as the menu item does; true when the server now runs.
    bool Start();
    // Stop: waits for the worker in 100 ms steps with the interface kept alive.
    void Stop();
    void QueueTimeSync();
    void CounetrsTimerTimer();
    void TransTimerTimer();
    bool Running() const { return worker_ != nullptr; }
    // Whether the server is started, for readers on any thread. Unlike Stopped, an operator's
    // controller command run while the server is stopped leaves it alone.
    std::atomic<bool> Started{false};
    // The interface thread's connection to the database of DatabaseDir.
    db::Database &Database();

    // The main window's handler of the worker's message (hall totals); runs on the interface
    // thread while the worker waits.
    std::function<void()> OnCountersPass;
    // The error dialog of a failed Start; empty: only logged.
    std::function<void(const QString &)> ShowError;

    // A polling round's valid hall totals into the occupancy record at when (the clock's time
    // of the round's end), with the capacities and near line halls holds now (none without it);
    // nothing while stopped. Never waits on the disk: the record writes on a thread of its own.
    // Stop writes the open minute.
    void RecordCounts(const std::vector<std::pair<QString, qint64>> &counts, const QDateTime &when,
                      HallRegistry *halls = nullptr);

    // How often the worker's message was handled (tests).
    int CountersPassCount() const { return passes_.load(); }

    // What readers on any thread are told of the polling, changed in one step: Stop ends all
    // of it at once, so that no reader sees a stopped server beside a round's answers.
    struct Polling {
        bool Running = false;  // started
        int PeriodMs = 0;      // the counters timer's interval
        int Answering = 0;     // controllers that answered in the last round of this run
    };
    Polling PollingNow() const;
    // When the last round whose readings have all run was queued (MonotonicMs; -1: none in this
    // run). Interface thread: valid while OnCountersPass runs, for the hall totals' mark.
    qint64 LastRoundQueuedAt = -1;

    // For the metrics: the last polling round from its tick to its hall totals (-1: none yet),
    // the rounds completed and the transactions stored since the program started.
    std::atomic<qint64> LastRoundMs{-1};
    std::atomic<quint64> RoundsDone{0};
    std::atomic<quint64> TransactionsStored{0};

private slots:
    void handleCountersPass();

private:
    void log(bool isError, const QString &text, bool blankLineBefore = false);
    const QString &text(int index) const;
    QString tableError(int tableText, const db::DbError &e) const;
    // The controllers to queue tasks for (polled: only those of the listed halls); none, after
    // the table error is logged, when the controller table cannot be read.
    std::vector<directory::ControllerRow> readControllers(bool polled);

    LiveSettings ownSettings_;
    LoopContext c_;
    QTimer *countersTimer_;
    QTimer *transTimer_;
    std::unique_ptr<TTheThread> worker_;
    std::unique_ptr<db::Database> base_;
    std::unique_ptr<OccupancyRecord> occupancy_;
    std::atomic<int> passes_{0};
    std::uint64_t round_ = 0; // ticks of the counters timer that queued readings
    // Rounds not yet published, with the moment each was queued (MonotonicMs) and the
    // controllers it reads (interface thread only).
    struct QueuedRound {
        std::uint64_t round = 0;
        qint64 at = 0;
        QStringList numbers;
    };
    std::deque<QueuedRound> roundsQueued_;
    void setPolling(const Polling &polling);
    mutable std::mutex pollingLock_;
    Polling polling_;
    // A period changed while running (the settings) is the counts' measure at once.
    QPropertyNotifier periodChanged_;
};

} // namespace server
