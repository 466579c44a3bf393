/*
 * ServerLoop runs the server from the interface thread. The loaders read the directory database to
 * build the port list, the counter cache and the hall list. Start opens the ports, checks the
 * controllers, clears the task lists and hands them to a worker thread, and the two timers then
 * queue counter polls and transaction reads into those lists. The worker reports each pass through
 * a blocking queued call to handleCountersPass, which retires finished rounds and publishes the
 * polling figures under pollingLock_. Stop undoes this: it flags the loop as stopped, stops the
 * timers, waits for the worker while pumping events, closes the ports and flushes the occupancy
 * record.
 */
#include "server/loop/mainloop.h"

#include "common/functions.h"
#include "platform/db/dbf.h"
#include "platform/db/sql.h"
#include "server/base/logsink.h"
#include "server/base/texts.h"
#include "server/loop/daytables.h"
#include "server/loop/directorydata.h"
#include "server/loop/occupancy.h"
#include "server/service/hallregistry.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QThread>
#include <QTimer>

namespace server {

namespace {

// Counts the rows that reach the day tables, for the metrics.
class CountingStore : public TransactionStore {
public:
    CountingStore(std::unique_ptr<TransactionStore> store, std::atomic<quint64> &stored)
        : store_(std::move(store)), stored_(stored) {}
    std::optional<ControllerDoors> Doors(const QString &networkNumber) override { return store_->Doors(networkNumber); }
    StoreOutcome StoreAnswer(const QString &networkNumber, const std::vector<TransRow> &rows) override
    {
        StoreOutcome outcome = store_->StoreAnswer(networkNumber, rows);
        // Only rows beyond those already stored are counted. For example, 10 rows with
        // storedBefore 7 add 3, and a refused answer adds nothing.
        if (outcome.stored && int(rows.size()) > outcome.storedBefore)
            stored_ += quint64(int(rows.size()) - outcome.storedBefore);
        return outcome;
    }
    void AnswerConfirmed(const QString &networkNumber, int records) override
    {
        store_->AnswerConfirmed(networkNumber, records);
    }

private:
    std::unique_ptr<TransactionStore> store_;
    std::atomic<quint64> &stored_;
};

} // namespace

// The two flags are references into the context's live settings, or into the loop's own settings
// when none are given, so Start and the timers always read the current value.
ServerLoop::ServerLoop(LoopContext context, QTimer *countersTimer, QTimer *transTimer, QObject *parent)
    : QObject(parent),
      TIMESYNCHRONIZE(context.settings ? context.settings->TIMESYNCHRONIZE : ownSettings_.TIMESYNCHRONIZE),
      GETCOUNTS(context.settings ? context.settings->GETCOUNTS : ownSettings_.GETCOUNTS),
      c_(std::move(context)), countersTimer_(countersTimer), transTimer_(transTimer)
{
    connect(countersTimer_, &QTimer::timeout, this, &ServerLoop::CounetrsTimerTimer);
    // PeriodMs follows the counters timer only while polling runs, so a stopped loop keeps its
    // all-zero Polling.
    periodChanged_ = countersTimer_->bindableInterval().addNotifier([this] {
        std::lock_guard hold(pollingLock_);
        if (polling_.Running)
            polling_.PeriodMs = countersTimer_->interval();
    });
    connect(transTimer_, &QTimer::timeout, this, &ServerLoop::TransTimerTimer);
}

ServerLoop::~ServerLoop()
{
    // Stop is run only if a worker still exists, because Stop itself resets worker_.
    if (worker_)
        Stop();
}

void ServerLoop::log(bool isError, const QString &line, bool blankLineBefore)
{
    if (c_.log)
        c_.log->WriteLog(isError, line, blankLineBefore, QString(), QString(), 1);
}

namespace {
const common::InterfaceTexts &builtInTexts()
{
    static const common::InterfaceTexts builtIn(serverLanguageKeys());
    return builtIn;
}
} // namespace

const QString &ServerLoop::text(int index) const
{
    // Without interface texts, the built-in texts of the server language keys are used.
    return c_.texts ? (*c_.texts)[index] : builtInTexts()[index];
}

QString ServerLoop::tableError(int tableText, const db::DbError &e) const
{
    static const common::InterfaceTexts builtIn(serverLanguageKeys());
    return tableRefusal(c_.texts ? *c_.texts : builtIn, tableText, e, DatabaseDir);
}

db::Database &ServerLoop::Database()
{
    // The connection is reopened whenever DatabaseDir has changed, so a reference from an earlier
    // call must not be kept across such a change.
    if (!base_ || base_->directory() != DatabaseDir)
        base_ = std::make_unique<db::Database>(DatabaseDir);
    return *base_;
}

// --- Loaders ------------------------------------------------------------------------------------

bool ServerLoop::BuildPortList()
{
    QStringList names;
    try {
        names = directory::PortNames(Database());
    } catch (const db::DbError &) {
        // Even when the directory cannot be read, an empty list is created so that PortList is
        // never null afterwards; an existing list is left unchanged.
        if (!PortList)
            PortList = std::make_unique<TPortList>(QStringList(), LinkContext{c_.log, c_.texts, c_.stopped,
                                                                               c_.configPath, c_.debugCounters});
        return false;
    }
    if (!PortList)
        PortList = std::make_unique<TPortList>(names, LinkContext{c_.log, c_.texts, c_.stopped, c_.configPath,
                                                                  c_.debugCounters});
    else
        PortList->ReloadPorts(names);
    return true;
}

void ServerLoop::LoadCounterCache()
{
    // The cache is cleared first, so a failed read leaves it empty rather than stale.
    ControllerCounterList.Clear();
    try {
        std::vector<CValue> records;
        for (const directory::ControllerRow &r : directory::UnblockedControllers(Database()))
            records.emplace_back(r.Number);
        ControllerCounterList.Assign(std::move(records));
    } catch (const db::DbError &e) {
        log(true, tableError(tx::nt2, e), true);
    }
}

void ServerLoop::LoadAreas(const std::function<void(const QString &, const QString &)> &registerHall,
                           const std::function<void(const QString &, qint32)> &setCapacity)
{
    if (c_.areaList)
        c_.areaList->clear();
    try {
        for (const directory::AreaRow &a : directory::ListedAreas(Database())) {
            if (registerHall)
                registerHall(a.Number, a.Name);
            if (setCapacity)
                setCapacity(a.Number, a.Capacity);
            if (c_.areaList)
                c_.areaList->append(common::PadLeft(a.Number, 2, u'0'));
        }
    } catch (const db::DbError &e) {
        log(true, tableError(tx::nt4, e), true);
    }
}

// --- Start and Stop -----------------------------------------------------------------------------

bool ServerLoop::Start()
{
    log(false, text(tx::lg3), true);
    // Start needs BuildPortList to have found at least one port.
    if (!PortList || PortList->Count == 0) {
        log(true, text(tx::er37));
        return false;
    }
    bool any = false;
    for (int i = 0; i < PortList->Count; ++i) {
        TCounterPort *port = PortList->GetPort(i);
        if (port->OpenPort())
            any = true;
        // The time-out is set on every port, including ports that failed to open; Start gives up
        // only when none opened.
        port->AnswerTimeout = AnswerTimeoutMs;
    }
    if (!any)
        return false;
    try {
        directory::CheckControllers(Database());
    } catch (const db::DbError &e) {
        // A failed controller check closes all ports again, so a refused Start leaves nothing
        // open.
        for (int i = 0; i < PortList->Count; ++i)
            PortList->GetPort(i)->ClosePort();
        if (ShowError)
            ShowError(tableError(tx::nt2, e));
        else
            log(true, tableError(tx::nt2, e));
        return false;
    }
    CounterTaskList.Clear();
    TransTaskList.Clear();
    // Rounds of the last run never end now: none of them is this run's.
    roundsQueued_.clear();
    LastRoundQueuedAt = -1;
    *c_.stopped = false;
    // Started must be true before QueueTimeSync, which returns at once otherwise.
    Started = true;
    setPolling({true, countersTimer_->interval(), 0});
    if (TIMESYNCHRONIZE)
        QueueTimeSync();

    WorkerContext w;
    w.counterTasks = &CounterTaskList;
    w.transTasks = &TransTaskList;
    w.counters = &ControllerCounterList;
    w.ports = PortList.get();
    w.stopped = c_.stopped;
    w.log = c_.log;
    w.texts = c_.texts;
    w.pauseMs = WorkerPauseMs;
    const QString dir = DatabaseDir;
    // Each store the worker makes is wrapped in CountingStore, so stored transactions reach
    // TransactionsStored.
    w.makeStore = [dir, this]() -> std::unique_ptr<TransactionStore> {
        return std::make_unique<CountingStore>(std::make_unique<DayTableStore>(dir), TransactionsStored);
    };
    // With BlockingQueuedConnection, the worker waits until handleCountersPass has run on this
    // thread; this is why Stop keeps handling events while it waits.
    w.notify = [this] {
        // By name: the call event is then made and freed inside Qt alone.
        QMetaObject::invokeMethod(this, "handleCountersPass", Qt::BlockingQueuedConnection);
    };
    // Each Start gets a fresh occupancy record that writes on a thread of its own.
    if (RecordOccupancy)
        occupancy_ = std::make_unique<OccupancyRecord>(DatabaseDir, c_.log, c_.texts ? c_.texts : &builtInTexts(),
                                                       OccupancyRecord::OnThread);
    worker_ = std::make_unique<TTheThread>(std::move(w));

    // The counters timer runs only with GETCOUNTS set, but the transactions timer always runs.
    if (GETCOUNTS)
        countersTimer_->start();
    transTimer_->start();
    log(false, text(tx::lg4));
    return true;
}

void ServerLoop::Stop()
{
    log(false, text(tx::lg5), true);
    // Polling is reset in one step before anything else, so readers see a stopped server at once.
    setPolling({});
    Started = false;
    LastRoundQueuedAt = -1;
    *c_.stopped = true;
    countersTimer_->stop();
    transTimer_->stop();
    if (worker_) {
        worker_->Terminate();
        // The worker may be waiting for this thread to handle its message: keep handling events.
        while (!worker_->Finished())
            common::Delay(100);
        // The worker is destroyed only after it reports Finished, so it no longer touches the
        // lists cleared below.
        worker_.reset();
    }
    if (PortList)
        for (int i = 0; i < PortList->Count; ++i)
            PortList->GetPort(i)->ClosePort();
    CounterTaskList.Clear();
    TransTaskList.Clear();
    if (occupancy_) {
        // The open minute goes to disk on the record's thread; the window stays alive meanwhile.
        occupancy_->Close();
        while (!occupancy_->WaitIdle(std::chrono::milliseconds(20)))
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        occupancy_.reset();
    }
    log(false, text(tx::lg6));
}

void ServerLoop::RecordCounts(const std::vector<std::pair<QString, qint64>> &counts, const QDateTime &when,
                              HallRegistry *halls)
{
    // Counts are dropped while stopped or when no record was made at Start.
    if (!occupancy_ || !Started)
        return;
    std::map<QString, qint32> capacities;
    int nearFull = common::kNearFullDefault;
    if (halls) {
        std::vector<ovlink::HallCapacity> all;
        halls->GetCapacities(all);
        // Halls with no positive capacity are left out, and the record then treats them as
        // capacity 0.
        for (const ovlink::HallCapacity &h : all)
            if (h.Capacity > 0)
                capacities.emplace(h.Id, h.Capacity);
        nearFull = halls->NearFull();
    }
    occupancy_->Observe(when, counts, capacities, nearFull);
}

ServerLoop::Polling ServerLoop::PollingNow() const
{
    std::lock_guard hold(pollingLock_);
    return polling_;
}

void ServerLoop::setPolling(const Polling &polling)
{
    std::lock_guard hold(pollingLock_);
    polling_ = polling;
}

void ServerLoop::handleCountersPass()
{
    ++passes_;
    // The rounds whose readings have all run are done; the latest of them gives the figures.
    std::optional<qint64> queuedAt;
    QStringList numbers;
    // Rounds retire strictly in queue order while the front round has no task left in the list.
    // For example, with rounds 4 and 5 queued and only 4 finished, just 4 retires; a finished
    // round behind a pending one waits for it.
    while (!roundsQueued_.empty() && !CounterTaskList.HoldsRound(roundsQueued_.front().round)) {
        queuedAt = roundsQueued_.front().at;
        numbers = roundsQueued_.front().numbers;
        roundsQueued_.pop_front();
        ++RoundsDone;
    }
    if (queuedAt) {
        LastRoundMs = MonotonicMs() - *queuedAt;
        LastRoundQueuedAt = *queuedAt;
        // Answered in this round: a reading of an earlier run or round counts for nothing.
        int answering = 0;
        // Only controllers with Status 0 that belong to the latest retired round are counted.
        // removeAll removes the number, so a controller listed twice still counts once.
        for (const CValue &c : ControllerCounterList.Snapshot())
            if (c.Status == 0 && numbers.removeAll(c.Number) > 0)
                ++answering;
        // A pass handled after Stop must not reopen the polling that Stop cleared.
        if (Started)
            setPolling({true, countersTimer_->interval(), answering});
    }
    if (OnCountersPass)
        OnCountersPass();
}

// --- Timers -------------------------------------------------------------------------------------

std::vector<directory::ControllerRow> ServerLoop::readControllers(bool polled)
{
    try {
        // Polled mode reads only the controllers of the halls in AreaList; the caller must make
        // sure the list exists.
        return polled ? directory::PolledControllers(Database(), *c_.areaList) : directory::Controllers(Database());
    } catch (const db::DbError &e) {
        log(true, tableError(tx::nt2, e), true);
        return {};
    }
}

void ServerLoop::QueueTimeSync()
{
    if (!Started || *c_.stopped)
        return;
    const std::vector<directory::ControllerRow> rows = readControllers(false);
    if (rows.empty())
        return;
    log(false, text(tx::lg11));
    // Locked controllers get no clock task.
    for (const directory::ControllerRow &r : rows)
        if (!r.Lock)
            CounterTaskList.Append(ATask(r.Port, ATask::SetTime, r.Number, r.Serial, std::nullopt, 0));
}

void ServerLoop::CounetrsTimerTimer()
{
    // Nothing is queued without GETCOUNTS or listed halls, and no round number is used up in that
    // case.
    if (!Started || *c_.stopped || !GETCOUNTS || !c_.areaList || c_.areaList->isEmpty())
        return;
    const std::vector<directory::ControllerRow> rows = readControllers(true);
    if (rows.empty())
        return;
    log(false, text(tx::lg13), true);
    // The round is numbered and queued before its tasks are appended, so handleCountersPass can
    // only retire it once they have all run.
    ++round_;
    QueuedRound queued{round_, MonotonicMs(), {}};
    for (const directory::ControllerRow &r : rows)
        queued.numbers.append(r.Number);
    roundsQueued_.push_back(std::move(queued));
    for (const directory::ControllerRow &r : rows) {
        ATask poll(r.Port, ATask::GetCounters, r.Number, r.Serial, std::nullopt, 0);
        poll.Round = round_;
        CounterTaskList.AppendPoll(std::move(poll));
    }
}

void ServerLoop::TransTimerTimer()
{
    if (!Started || *c_.stopped)
        return;
    const std::vector<directory::ControllerRow> rows = readControllers(false);
    if (rows.empty())
        return;
    log(false, text(tx::lg12), true);
    // Locked controllers are skipped, and a tick is logged only when there are controllers to
    // read.
    for (const directory::ControllerRow &r : rows)
        if (!r.Lock)
            TransTaskList.AppendPoll(ATask(r.Port, ATask::GetTrans, r.Number, r.Serial, std::nullopt, 0));
}

} // namespace server
