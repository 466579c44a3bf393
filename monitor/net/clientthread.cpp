/*
 * Runs the monitor's network thread: Execute loops once per cycle, taking new settings, connecting
 * when needed, fetching the hall list with capacities in a list cycle or pinging otherwise, then
 * waiting. The interface thread reaches the socket only through submit, which queues a closure and
 * its promise under WakeLock. serveRequests runs these closures on the network thread from
 * pauseCheck and waitCycle, and WakeLock is released while each one runs. MergeMonitors folds each
 * received list into Monitors_ and fires one event per change with ListLock released. Destruction
 * sets quiet_ first, then stops the loop, shuts the client down and joins.
 */
#include "monitor/net/clientthread.h"

#include "platform/text/cp1251.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <utility>

namespace monitor {

namespace c = ovlink::code;

namespace {

// Ids compare as the bytes the link carries; for two digits that is numeric order.
bool idLess(const QString &a, const QString &b)
{
    // The comparison is lexicographic on the encoded bytes, not on QString code units; the merge
    // uses it only to place a new hall.
    return text::toCp1251(a) < text::toCp1251(b);
}

// Gives a future that is already satisfied, so submit can answer a refused or failed enqueue with
// the same type as a queued request; get() on it returns at once.
std::future<int> ready(int code)
{
    std::promise<int> p;
    p.set_value(code);
    return p.get_future();
}

} // namespace

TOvmetTCPClientThread::TOvmetTCPClientThread(bool createSuspended, const QString &host, int port,
                                             const QString &login, const QString &password, bool encodeFlag,
                                             ClientThreadOptions options)
    : options_(options)
    , paused_(createSuspended)
{
    params_.Host = host;
    // Unlike SetParams, an out-of-range port is not refused here: port 0 or 70000 is stored as
    // 1024.
    params_.Port = port >= 1 && port <= 65535 ? port : 1024;
    params_.Login = login;
    params_.Password = password;
    params_.EncodeFlag = encodeFlag;
    Client.SetWatchdogMs(options_.watchdogMs);
    // The thread starts last, after every member it reads is set; created suspended, it stops in
    // the first pauseCheck before reading settings or touching the socket.
    thread_ = std::thread([this] { Execute(); });
}

TOvmetTCPClientThread::~TOvmetTCPClientThread()
{
    // Set first so that report, fireChange, takeCapacities and the merge-end call fire nothing
    // more, even in the step the thread is in now.
    quiet_ = true;
    StopWork();
    // Cuts any socket wait short, so the join does not wait for a read bounded only by the
    // watchdog.
    Client.Shutdown();
    if (thread_.joinable())
        thread_.join();
}

QString TOvmetTCPClientThread::StageText(int stage)
{
    switch (stage) {
    case StageParams: return QStringLiteral("Чтение параметров инициализации.");
    case StageConnect: return QStringLiteral("Соединение с сервером.");
    case StageRequest: return QStringLiteral("Запрос информации о мониторах.");
    case StageMerge: return QStringLiteral("Обработка информации о мониторах.");
    case StagePing: return QStringLiteral("Проверка связи.");
    case StageRecovered: return QStringLiteral("Изменение состояния.");
    default: return {};
    }
}

int TOvmetTCPClientThread::SetParams(const QString &host, int port, const QString &login, const QString &password,
                                     bool encodeFlag)
{
    // Checked before the lock: a refused value leaves both the stored settings and the changed
    // flag as they were.
    if (host.isEmpty() || port < 1 || port > 65535)
        return c::BadParameter;
    try {
        std::lock_guard<std::mutex> lock(ParamsLock);
        params_ = Params{host, port, login, password, encodeFlag};
        // This flag makes Execute close the connection at the next cycle start, so storing the
        // same values again still causes a reconnect.
        ParamsChanged = true;
        return c::Ok;
    } catch (...) {
        return c::Internal;
    }
}

int TOvmetTCPClientThread::GetParams(Params &out, bool &changed)
{
    try {
        std::lock_guard<std::mutex> lock(ParamsLock);
        out = params_;
        // Reading clears the flag, so one SetParams is seen as a change by one read only.
        changed = std::exchange(ParamsChanged, false);
        return c::Ok;
    } catch (...) {
        return c::Internal;
    }
}

int TOvmetTCPClientThread::FindMonitor(const QString &id, QString &name, int &count, int &state) const
{
    const auto hall = ovlink::NormalizeHallId(id);
    if (!hall)
        return c::BadParameter;
    try {
        // Outputs are cleared before the search, so a hall that is not found reads as an empty
        // name, 0 and 0 while the result is still Ok.
        name.clear();
        count = 0;
        state = 0;
        std::lock_guard<std::mutex> lock(ListLock);
        for (const OvmetMonitor &m : Monitors_) {
            if (m.Id == *hall) {
                name = m.Name;
                count = m.Count;
                state = m.State;
                break;
            }
        }
        return c::Ok;
    } catch (...) {
        return c::Internal;
    }
}

std::vector<OvmetMonitor> TOvmetTCPClientThread::Monitors() const
{
    std::lock_guard<std::mutex> lock(ListLock);
    // Returns a copy taken under the lock; the caller iterates it without holding ListLock while a
    // merge runs.
    return Monitors_;
}

std::optional<std::vector<ovlink::HallCapacity>> TOvmetTCPClientThread::Capacities() const
{
    std::lock_guard<std::mutex> lock(CapacityLock);
    return Capacities_;
}

std::future<int> TOvmetTCPClientThread::submit(std::function<int(TOvmetTCPClient &)> run)
{
    try {
        std::lock_guard<std::mutex> lock(WakeLock);
        // After Execute sets ended_, nothing would serve the queue, so a late request is answered
        // at once with ConnectionLost.
        if (ended_ || terminated_)
            return ready(c::ConnectionLost);
        requests_.push_back(Request{std::move(run), {}});
        std::future<int> f = requests_.back().result.get_future();
        // Wakes pauseCheck or waitCycle: both also wait for the queue to become non-empty.
        wakeCond_.notify_all();
        return f;
    } catch (...) {
        return ready(c::Internal);
    }
}

std::future<int> TOvmetTCPClientThread::CorrectMonitorAsync(const QString &id, qint32 delta)
{
    // Captured by value because the closure runs later on the network thread.
    return submit([id, delta](TOvmetTCPClient &client) { return client.SendCorrection(id, delta); });
}

std::future<int> TOvmetTCPClientThread::CanEditCountersAsync()
{
    return submit([](TOvmetTCPClient &client) { return client.RequestEditRight(); });
}

int TOvmetTCPClientThread::CorrectMonitor(const QString &id, qint32 delta)
{
    // The blocking get() waits for the queue that only the network thread serves, so a call from
    // that thread would never return.
    return CorrectMonitorAsync(id, delta).get();
}

int TOvmetTCPClientThread::CanEditCounters()
{
    return CanEditCountersAsync().get();
}

void TOvmetTCPClientThread::serveRequests(std::unique_lock<std::mutex> &lock)
{
    while (!requests_.empty()) {
        // The request is taken out and the lock dropped before it runs, so submit, PauseWork and
        // StopWork never wait for a socket exchange; requests queued meanwhile are run in this
        // same pass.
        Request r = std::move(requests_.front());
        requests_.pop_front();
        lock.unlock();
        int code;
        try {
            code = r.run(Client);
        } catch (...) {
            code = c::Internal;
        }
        // Set outside the lock; a throwing closure still answers Internal, so no future is left
        // waiting.
        r.result.set_value(code);
        lock.lock();
    }
}

int TOvmetTCPClientThread::ResumeWork()
{
    std::lock_guard<std::mutex> lock(WakeLock);
    if (!paused_)
        return c::ProcessRunning;
    // PauseWork left WakeEvent set; if it were not cleared here, every waitCycle would return at
    // once and the cycles would lose their wait.
    WakeEvent = false;
    paused_ = false;
    wakeCond_.notify_all();
    return c::Ok;
}

int TOvmetTCPClientThread::PauseWork()
{
    std::lock_guard<std::mutex> lock(WakeLock);
    if (paused_)
        return c::ProcessStopped;
    // Makes a waitCycle in progress return at once, so the loop soon reaches pauseCheck.
    WakeEvent = true;
    paused_ = true;
    wakeCond_.notify_all();
    return c::Ok;
}

int TOvmetTCPClientThread::StopWork()
{
    std::lock_guard<std::mutex> lock(WakeLock);
    // WakeEvent ends a waitCycle, and terminated_ ends the wait in pauseCheck, so a stop is seen
    // in either place.
    WakeEvent = true;
    terminated_ = true;
    wakeCond_.notify_all();
    return c::Ok;
}

bool TOvmetTCPClientThread::pauseCheck()
{
    std::unique_lock<std::mutex> lock(WakeLock);
    if (!paused_)
        return false;
    // Paused only here, never inside an exchange: the interface thread's requests are
    // still served meanwhile.
    for (;;) {
        serveRequests(lock);
        // True abandons the cycle: Execute continues to its loop test, which either ends the
        // thread or starts the cycle afresh after a resume.
        if (!paused_ || terminated_)
            return true;
        wakeCond_.wait(lock, [this] { return !paused_ || terminated_ || !requests_.empty(); });
    }
}

void TOvmetTCPClientThread::waitCycle(int ms)
{
    // The deadline is fixed once, so requests served during the wait do not extend it: with 1000
    // ms and a request at 300 ms, the wait still ends at 1000 ms.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> lock(WakeLock);
    for (;;) {
        serveRequests(lock);
        if (WakeEvent || terminated_)
            return;
        // False only at the deadline with nothing to do; a true result loops back to serve
        // requests or return.
        if (!wakeCond_.wait_until(lock, until, [this] { return WakeEvent || terminated_ || !requests_.empty(); }))
            return;
    }
}

int TOvmetTCPClientThread::report(int stage, int code)
{
    // Without a handler, or once quiet, a report counts as success.
    if (!OnStatus || quiet_)
        return c::Ok;
    try {
        OnStatus(stage, StageText(stage), code, NetErrorText(code));
        return c::Ok;
    } catch (...) {
        return c::HandlerError;
    }
}

bool TOvmetTCPClientThread::fireChange(const OvmetMonitor &hall, int kind)
{
    if (!OnMonitorChange || quiet_)
        return true;
    try {
        OnMonitorChange(hall.Id, hall.Name, hall.Count, hall.State, kind);
        return true;
    } catch (...) {
        return false;
    }
}

int TOvmetTCPClientThread::takeCapacities(std::optional<std::vector<ovlink::HallCapacity>> capacities)
{
    {
        std::lock_guard<std::mutex> lock(CapacityLock);
        // An unchanged value, including no capacities twice, fires no event, so identical lists
        // give no OnCapacitiesChange.
        if (Capacities_ == capacities)
            return c::Ok;
        Capacities_ = std::move(capacities);
    }
    // Called after CapacityLock is released, so the handler may call Capacities().
    if (!OnCapacitiesChange || quiet_)
        return c::Ok;
    try {
        OnCapacitiesChange();
        return c::Ok;
    } catch (...) {
        return c::HandlerError;
    }
}

int TOvmetTCPClientThread::MergeMonitors(std::vector<OvmetMonitor> &received)
{
    // Deferred so that the lock is taken inside the try.
    std::unique_lock<std::mutex> lock(ListLock, std::defer_lock);
    // The lock is left around every event so that a handler may call FindMonitor. Only this
    // thread changes the list, so positions stay valid across the gaps.
    bool counted = false;
    auto fire = [&](const OvmetMonitor &hall, int kind) {
        // Counts each merge once, at its first change, before that change's handler runs, so
        // ChangingMerges() read in a handler already includes this merge.
        if (!std::exchange(counted, true))
            ++changingMerges_;
        lock.unlock();
        const bool ok = fireChange(hall, kind);
        lock.lock();
        return ok;
    };
    try {
        lock.lock();
        // Halls gone from the server's list, before any addition.
        for (size_t i = 0; i < Monitors_.size();) {
            const QString &id = Monitors_[i].Id;
            if (std::any_of(received.begin(), received.end(), [&](const OvmetMonitor &r) { return r.Id == id; })) {
                ++i;
                continue;
            }
            // The hall is erased only after its handler returns, and i is not advanced because the
            // erase moves the next hall into place; a failing handler leaves the hall listed.
            const OvmetMonitor gone = Monitors_[i];
            if (!fire(gone, HallRemoved))
                return c::HandlerError;
            Monitors_.erase(Monitors_.begin() + qsizetype(i));
        }

        // A first fill takes the server's order as it stands; later halls go before the first
        // greater id. A hall already in the list is updated wherever it stands, so that a list
        // out of order or with an id twice never leaves a hall in the list twice.
        const bool firstFill = Monitors_.empty();
        for (const OvmetMonitor &r : received) {
            const auto same = std::find_if(Monitors_.begin(), Monitors_.end(),
                                           [&](const OvmetMonitor &m) { return m.Id == r.Id; });
            if (same == Monitors_.end()) {
                auto at = Monitors_.end();
                if (!firstFill)
                    at = std::find_if(Monitors_.begin(), Monitors_.end(),
                                      [&](const OvmetMonitor &m) { return idLess(r.Id, m.Id); });
                Monitors_.insert(at, r);
                if (!fire(r, HallAdded))
                    return c::HandlerError;
                continue;
            }
            // The index is taken before the handlers run; only this thread inserts or erases, so
            // it still names the same hall after each unlocked event.
            const size_t i = size_t(same - Monitors_.begin());
            if (Monitors_[i].Name != r.Name) {
                Monitors_[i].Name = r.Name;
                // NameChanged carries the count held before this merge, because the count is
                // compared next.
                const OvmetMonitor e{r.Id, r.Name, Monitors_[i].Count, r.State};
                if (!fire(e, NameChanged))
                    return c::HandlerError;
            }
            // Name, count and state are compared in that order, so a hall changing all three fires
            // three events, each showing the values updated so far.
            if (Monitors_[i].Count != r.Count) {
                Monitors_[i].Count = r.Count;
                const OvmetMonitor e{r.Id, Monitors_[i].Name, r.Count, r.State};
                if (!fire(e, CountChanged))
                    return c::HandlerError;
            }
            if (Monitors_[i].State != r.State) {
                Monitors_[i].State = r.State;
                const OvmetMonitor e = Monitors_[i];
                if (!fire(e, StateChanged))
                    return c::HandlerError;
            }
        }
        lock.unlock();
        // Emptied only on success; on an early return the list keeps its contents until the next
        // request clears it.
        received.clear();
        return c::Ok;
    } catch (...) {
        return c::Internal;
    }
}

void TOvmetTCPClientThread::Execute()
{
    // 0 asks for the hall list; 1 to 4 ping. After connecting: list (cycle becomes 1), then pings
    // take it to 2, 3, 4, 5 (reset to 0), so a list is asked for every fifth cycle.
    int cycle = 0;
    bool errorMark = false;
    // A code from the request that is not a network error: the list still counts as received, and
    // the code is reported after the merge.
    int refusal = 0;
    auto ending = [this] {
        std::lock_guard<std::mutex> lock(WakeLock);
        return terminated_;
    };
    // A report sets the error mark; a handler that throws turns the step's code into 2321.
    auto fail = [&](int stage, int &result) {
        errorMark = true;
        if (report(stage, result) != c::Ok)
            result = c::HandlerError;
    };

    while (!ending()) {
        int result = c::Ok;
        if (pauseCheck())
            continue;
        Params p;
        bool changed = false;
        result = GetParams(p, changed);
        if (result != c::Ok)
            fail(StageParams, result);
        // Changed settings drop the connection, so the connect step below uses them in this same
        // cycle.
        if (changed)
            Client.CloseConnection();

        if (pauseCheck())
            continue;
        if (!ending() && result == c::Ok && !Client.Connected()) {
            result = Client.ConnectAndLogin(p.Host, p.Port, p.Login, p.Password, p.EncodeFlag);
            // A fresh connection asks for the list in this same cycle.
            cycle = 0;
            if (result != c::Ok)
                fail(StageConnect, result);
        }

        if (pauseCheck())
            continue;
        if (!ending() && result == c::Ok) {
            if (cycle == 0) {
                std::optional<std::vector<ovlink::HallCapacity>> capacities;
                // Up to three attempts, repeated only while the client answers Repeat.
                for (int attempt = 0; attempt < 3; ++attempt) {
                    ReceivedMonitors.clear();
                    capacities.reset();
                    result = Client.RequestMonitorsAndCapacities(ReceivedMonitors, capacities);
                    refusal = 0;
                    if (!IsNetErrorCode(result)) {
                        refusal = result;
                        result = c::Ok;
                    }
                    // Each failed attempt is told, but alone does not mark an error.
                    if (result != c::Ok && report(StageRequest, result) != c::Ok)
                        result = c::HandlerError;
                    if (result != c::Repeat)
                        break;
                }
                if (result != c::Ok)
                    errorMark = true;
                // A pause here drops the received list; cycle is still 0, so the list is asked for
                // again after the resume.
                if (pauseCheck())
                    continue;
                // A whole list: the capacities came with it, or the server gives none.
                if (!ending() && result == c::Ok) {
                    result = takeCapacities(std::move(capacities));
                    if (result != c::Ok)
                        fail(StageMerge, result);
                }
                if (!ending() && result == c::Ok) {
                    result = MergeMonitors(ReceivedMonitors);
                    // Fired even after a failed merge, carrying the counter, so a receiver can
                    // tell when every change fired so far has reached it.
                    if (OnMergeEnd && !quiet_) {
                        try {
                            OnMergeEnd(changingMerges_);
                        } catch (...) {
                            if (result == c::Ok)
                                result = c::HandlerError;
                        }
                    }
                    if (result != c::Ok)
                        fail(StageMerge, result);
                }
                // Reported after the merge; the code changes only when the handler threw, and then
                // this step's result becomes HandlerError.
                if (refusal != 0) {
                    int code = refusal;
                    fail(StageRequest, code);
                    if (code != refusal)
                        result = code;
                }
                // Set whether or not the list step succeeded.
                cycle = 1;
            } else {
                result = Client.Ping();
                if (result != c::Ok)
                    fail(StagePing, result);
                if (++cycle > 4)
                    cycle = 0;
            }
        }

        if (pauseCheck())
            continue;
        // cycle == 1 means a list request just ran: only such a cycle without a refusal clears the
        // error mark, never a successful ping.
        if (result == c::Ok && errorMark && cycle == 1 && refusal == 0) {
            report(StageRecovered, c::Ok);
            errorMark = false;
        }

        if (!ending())
            waitCycle(options_.cycleMs);
    }

    Client.CloseConnection();
    std::unique_lock<std::mutex> lock(WakeLock);
    // Set under WakeLock, so any later submit answers itself and the loop below answers only what
    // was queued before.
    ended_ = true;
    // Requests that came too late are answered, never left waiting.
    while (!requests_.empty()) {
        requests_.front().result.set_value(c::ConnectionLost);
        requests_.pop_front();
    }
}

} // namespace monitor
