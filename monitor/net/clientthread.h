#pragma once
// The monitor's network thread: owns the program's one TOvmetTCPClient and works in cycles
// of about a second. Each cycle takes changed settings, connects and identifies when the
// connection is down, asks for the hall list every fifth cycle (and at once in the cycle
// that connected) and sends the keep-alive byte in the others, merges each hall list into
// its own and reports every change and every failure and recovery.
//
// Threads. The network thread alone touches the socket: a correction or a right request
// from the interface thread is queued and run by the network thread between its steps (also
// while paused), and the caller gets the result through a future. No lock of this class is
// held across a socket wait or while an event handler runs.
//
// Events. OnStatus, OnMonitorChange, OnCapacitiesChange and OnMergeEnd run on the network
// thread with no lock held; they may
// call FindMonitor. Assign them before the first ResumeWork (or before construction returns
// for a thread created running, which then fires none) and leave them alone afterwards.
// A handler must not wait for the interface thread (hand the event over with a queued call,
// never a blocking one): the destructor, run there, waits for the network thread. A handler
// that throws makes the step's code 2321.

#include "monitor/net/ovmettcpclient.h"

#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace monitor {

struct ClientThreadOptions {
    int cycleMs = 1000;                               // the wait between cycles
    int watchdogMs = TOvmetTCPClient::kWatchdogMs;    // bound of one connect or read
};

class TOvmetTCPClientThread {
public:
    // Stages of OnStatus.
    enum Stage {
        StageParams = 1,     // reading the settings failed
        StageConnect = 2,    // ConnectAndLogin failed
        StageRequest = 5,    // a hall-list request failed, or the list carried a refusal
        StageMerge = 6,      // merging the list failed
        StagePing = 7,       // the keep-alive failed
        StageRecovered = 8,  // the link works again after an error (code 0)
    };
    // Kinds of OnMonitorChange.
    enum ChangeKind {
        HallAdded = 1,       // values of the new hall
        HallRemoved = 2,     // its last values
        CountChanged = 3,    // name already updated, new count, received state
        NameChanged = 4,     // new name, the count held before this merge, received state
        StateChanged = 5,    // count held (already updated), new state
    };

    using StatusEvent = std::function<void(int stage, const QString &stageText, int code, const QString &errorText)>;
    using MonitorChangeEvent =
        std::function<void(const QString &id, const QString &name, int count, int state, int kind)>;

    // A port outside 1..65535 is stored as 1024; the host is stored as it is.
    TOvmetTCPClientThread(bool createSuspended, const QString &host, int port, const QString &login,
                          const QString &password, bool encodeFlag, ClientThreadOptions options = {});
    // Ends the thread and waits for it: cuts the connection so that no read holds it up.
    // No event fires once the destructor has begun.
    ~TOvmetTCPClientThread();
    TOvmetTCPClientThread(const TOvmetTCPClientThread &) = delete;
    TOvmetTCPClientThread &operator=(const TOvmetTCPClientThread &) = delete;

    StatusEvent OnStatus;
    MonitorChangeEvent OnMonitorChange;
    // The halls' capacities as the server gives them changed (Capacities), or the server stopped
    // or began giving them. Fired before the hall changes of the same list.
    std::function<void()> OnCapacitiesChange;
    // A merge of a hall list ended, fired behind every change it fired: merges is
    // ChangingMerges() as it ended.
    std::function<void(int merges)> OnMergeEnd;

    // Any thread. 2411 for an empty host or a port outside 1..65535 (nothing stored);
    // otherwise the settings take effect at the start of the next cycle, which closes the
    // connection and opens it again; 0.
    int SetParams(const QString &host, int port, const QString &login, const QString &password, bool encodeFlag);
    // Any thread. 2411 for an id that is not one or two digits of at least 1; otherwise 0,
    // with an empty name, 0 and 0 when the hall is not in the list.
    int FindMonitor(const QString &id, QString &name, int &count, int &state) const;

    // Any thread but the network thread itself (an event handler would wait for its own
    // thread). The request runs on the network thread at its next pause point, within about
    // one step. Codes of SendCorrection / RequestEditRight; 2313 when the connection is down
    // or the thread has ended. The async forms let the interface thread keep pumping events
    // while it waits.
    int CorrectMonitor(const QString &id, qint32 delta);
    int CanEditCounters();
    std::future<int> CorrectMonitorAsync(const QString &id, qint32 delta);
    std::future<int> CanEditCountersAsync();

    // 2416 when running; else resumes and 0.
    int ResumeWork();
    // 2417 when paused; else pauses at the next pause point of the cycle (never inside an
    // exchange) and 0. An open connection stays open.
    int PauseWork();
    // Asks the thread to end; it ends after its current step, also when paused. 0.
    int StopWork();
    bool Paused() const { return paused_; }

    // The current hall list: ascending ids as long as the server sends them so (it does).
    std::vector<OvmetMonitor> Monitors() const;
    // Any thread. The capacities the server gave with its last whole hall list; nothing while it
    // gives none (an older server, or none asked yet).
    std::optional<std::vector<ovlink::HallCapacity>> Capacities() const;

    // The network thread's merge; public so that it can be driven on a thread that was never
    // resumed. Fires the changes, empties received; 0, 2321 when a handler threw (the merge
    // stops there), 2311 on any other failure.
    int MergeMonitors(std::vector<OvmetMonitor> &received);

    static QString StageText(int stage);

    // Any thread. How many merges have fired a change so far: a merge is counted at its first
    // change, so a receiver that has seen fewer merge ends has more of its changes to come.
    int ChangingMerges() const { return changingMerges_; }

private:
    struct Params {
        QString Host;
        int Port = 1024;
        QString Login;
        QString Password;
        bool EncodeFlag = true;
    };
    struct Request {
        std::function<int(TOvmetTCPClient &)> run;
        std::promise<int> result;
    };

    void Execute();
    int GetParams(Params &out, bool &changed);
    // Waits while paused (serving requests); true when the cycle must be abandoned.
    bool pauseCheck();
    // Waits up to ms for the wake event, serving requests meanwhile.
    void waitCycle(int ms);
    void serveRequests(std::unique_lock<std::mutex> &lock);
    std::future<int> submit(std::function<int(TOvmetTCPClient &)> run);
    // 0, or 2321 when the handler threw.
    int report(int stage, int code);
    bool fireChange(const OvmetMonitor &hall, int kind);
    // Keeps the capacities of a whole list and tells a change; 0, or 2321 when the handler threw.
    int takeCapacities(std::optional<std::vector<ovlink::HallCapacity>> capacities);

    ClientThreadOptions options_;

    mutable std::mutex ParamsLock;   // params_, ParamsChanged
    Params params_;
    bool ParamsChanged = false;

    mutable std::mutex ListLock;     // Monitors_
    std::vector<OvmetMonitor> Monitors_;

    mutable std::mutex CapacityLock;   // Capacities_
    std::optional<std::vector<ovlink::HallCapacity>> Capacities_;

    // The wake event, pause and end requests and the queue of the interface thread's requests.
    std::mutex WakeLock;
    std::condition_variable wakeCond_;
    bool WakeEvent = false;
    bool terminated_ = false;
    bool ended_ = false;
    std::deque<Request> requests_;
    std::atomic<bool> paused_;
    std::atomic<bool> quiet_{false};
    std::atomic<int> changingMerges_{0};

    // Network thread only.
    std::vector<OvmetMonitor> ReceivedMonitors;
    TOvmetTCPClient Client;

    std::thread thread_;
};

} // namespace monitor
