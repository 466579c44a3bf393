// The monitor's network thread: the merge of hall lists, its thread-safe operations, and its
// cycle against a scripted server on 127.0.0.1.

#include "monitor/net/clientthread.h"

#include "fakeserver.h"

#include <QString>

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <chrono>
#include <mutex>
#include <thread>
#include <stdexcept>
#include <vector>

using namespace ovlink;
using monitor::TOvmetTCPClientThread;
using namespace testsupport;

namespace {

using T = TOvmetTCPClientThread;

// Holds the arguments of one OnMonitorChange call. The defaulted == lets whole vectors of changes
// be compared against a case's expected list.
struct Change {
    QString id;
    QString name;
    int count = 0;
    int state = 0;
    int kind = 0;
    bool operator==(const Change &) const = default;
};

// Holds the stage and code of one OnStatus call. The two texts are checked when the call arrives
// and are not stored.
struct Report {
    int stage = 0;
    int code = 0;
    bool operator==(const Report &) const = default;
};

// Lets gtest print a Change or a Report when an expectation fails.
std::ostream &operator<<(std::ostream &o, const Change &c)
{
    return o << "{" << c.id.toStdString() << " " << c.name.toStdString() << " " << c.count << " " << c.state
             << " kind " << c.kind << "}";
}
std::ostream &operator<<(std::ostream &o, const Report &s)
{
    return o << "{stage " << s.stage << " code " << s.code << "}";
}

// Records both events of a thread, from whatever thread they come.
class Recorder {
public:
    // Replaces both handlers of the thread. The status handler also checks that each report's
    // texts equal T::StageText(stage) and monitor::NetErrorText(code), so every report is verified
    // as it fires. The mutex is there because the events arrive from the network thread while the
    // test reads.
    void attach(T &thread)
    {
        thread.OnMonitorChange = [this](const QString &id, const QString &name, int count, int state, int kind) {
            std::lock_guard<std::mutex> l(mutex_);
            changes_.push_back({id, name, count, state, kind});
        };
        thread.OnStatus = [this](int stage, const QString &stageText, int code, const QString &errorText) {
            EXPECT_EQ(stageText, T::StageText(stage));
            EXPECT_EQ(errorText, monitor::NetErrorText(code));
            std::lock_guard<std::mutex> l(mutex_);
            statuses_.push_back({stage, code});
        };
    }
    // Returns a copy taken under the lock, so the test reads a snapshot while the thread keeps
    // appending.
    std::vector<Change> changes() const
    {
        std::lock_guard<std::mutex> l(mutex_);
        return changes_;
    }
    std::vector<Report> statuses() const
    {
        std::lock_guard<std::mutex> l(mutex_);
        return statuses_;
    }
    // Counts reports whose stage and code both match.
    int count(int stage, int code) const
    {
        int n = 0;
        for (const Report &s : statuses())
            n += s.stage == stage && s.code == code;
        return n;
    }
    bool has(int stage, int code) const { return count(stage, code) > 0; }
    void clear()
    {
        std::lock_guard<std::mutex> l(mutex_);
        changes_.clear();
        statuses_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Change> changes_;
    std::vector<Report> statuses_;
};

OvmetMonitor hall(const char *id, const char *name, int count, int state = 0)
{
    return {QString::fromLatin1(id), QString::fromLatin1(name), count, state};
}

// A thread that is never resumed: its merge and lookups run on the test's thread.
std::unique_ptr<T> idleThread()
{
    // Port 1 is never contacted, because this thread is not resumed.
    return std::make_unique<T>(true, "127.0.0.1", 1, QString(), QString(), true);
}

// Builds a list reply block: an optional refusal record (0 means none), one done record per hall,
// then the end record.
QByteArray listReply(const std::vector<OvmetMonitor> &halls, int refusal = 0)
{
    QByteArray body;
    if (refusal)
        body += refusalRecord(CmdHallList, refusal);
    for (const auto &h : halls)
        body += replyRecord(CmdHallList, StDone, EncodeMonitorRecord(h));
    return replyBlock(body + endRecord());
}

// A 20 ms cycle keeps the keep-alive and list rhythm short enough for the waits in these tests.
monitor::ClientThreadOptions fast()
{
    monitor::ClientThreadOptions o;
    o.cycleMs = 20;
    o.watchdogMs = eventLimitMs;   // the server answers: only a failure waits it out
    return o;
}

} // namespace

// For each case, `before` is merged first and must return 0. The recorder is attached only after
// that, so only the second merge's events are compared. That merge must return 0, consume
// `received`, fire exactly the listed changes in order and leave the ids in the listed order.
TEST(MergeMonitors, Cases)
{
    struct Case {
        const char *name;
        std::vector<OvmetMonitor> before;
        std::vector<OvmetMonitor> received;
        std::vector<Change> changes;
        std::vector<QString> after;
    };
    // The cases show the merge rules. Removals are fired before additions. A name change is fired
    // first with the old count, then the count, then the state, and each carries the received
    // state. New ids go into their sorted place in a non-empty list, while a list filled from
    // empty keeps the server's order. Halls are matched by id, not position. A repeated id is
    // added once, and its second copy acts as a count change.
    const Case cases[] = {
        {"first fill keeps the server's order",
         {},
         {hall("07", "C", 1), hall("02", "A", 2)},
         {{"07", "C", 1, 0, T::HallAdded}, {"02", "A", 2, 0, T::HallAdded}},
         {"07", "02"}},
        {"unchanged list fires nothing", {hall("01", "A", 1)}, {hall("01", "A", 1)}, {}, {"01"}},
        {"removal before addition",
         {hall("01", "A", 1), hall("03", "B", 2, 2512)},
         {hall("01", "A", 1), hall("02", "N", 5)},
         {{"03", "B", 2, 2512, T::HallRemoved}, {"02", "N", 5, 0, T::HallAdded}},
         {"01", "02"}},
        {"everything gone",
         {hall("01", "A", 1), hall("02", "B", 2)},
         {},
         {{"01", "A", 1, 0, T::HallRemoved}, {"02", "B", 2, 0, T::HallRemoved}},
         {}},
        {"all replaced: the new list is a first fill",
         {hall("05", "A", 1)},
         {hall("09", "X", 3), hall("02", "Y", 4)},
         {{"05", "A", 1, 0, T::HallRemoved}, {"09", "X", 3, 0, T::HallAdded}, {"02", "Y", 4, 0, T::HallAdded}},
         {"09", "02"}},
        {"name and count: name first with the old count",
         {hall("01", "Old", 10)},
         {hall("01", "New", 12)},
         {{"01", "New", 10, 0, T::NameChanged}, {"01", "New", 12, 0, T::CountChanged}},
         {"01"}},
        {"name, count and state, each with the received state",
         {hall("01", "Old", 10)},
         {hall("01", "New", 12, 2511)},
         {{"01", "New", 10, 2511, T::NameChanged},
          {"01", "New", 12, 2511, T::CountChanged},
          {"01", "New", 12, 2511, T::StateChanged}},
         {"01"}},
        {"count and state: count first",
         {hall("04", "A", 33)},
         {hall("04", "A", 0, 2512)},
         {{"04", "A", 0, 2512, T::CountChanged}, {"04", "A", 0, 2512, T::StateChanged}},
         {"04"}},
        {"state 0 to 2512, count held",
         {hall("04", "A", 33)},
         {hall("04", "A", 33, 2512)},
         {{"04", "A", 33, 2512, T::StateChanged}},
         {"04"}},
        {"sorted insertion",
         {hall("03", "A", 1), hall("07", "B", 2)},
         {hall("03", "A", 1), hall("05", "M", 3), hall("07", "B", 2), hall("09", "Z", 4), hall("01", "F", 5)},
         {{"05", "M", 3, 0, T::HallAdded}, {"09", "Z", 4, 0, T::HallAdded}, {"01", "F", 5, 0, T::HallAdded}},
         {"01", "03", "05", "07", "09"}},
        {"a list out of order never doubles a hall",
         {hall("02", "B", 7), hall("01", "A", 3)},
         {hall("02", "B", 7), hall("01", "A", 4)},
         {{"01", "A", 4, 0, T::CountChanged}},
         {"02", "01"}},
        {"an id twice in a first fill is taken once",
         {},
         {hall("01", "A", 3), hall("01", "A", 5)},
         {{"01", "A", 3, 0, T::HallAdded}, {"01", "A", 5, 0, T::CountChanged}},
         {"01"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh thread per case, so no list carries over between cases.
        auto thread = idleThread();
        if (!c.before.empty()) {
            auto first = c.before;
            ASSERT_EQ(thread->MergeMonitors(first), 0);
        }
        Recorder rec;
        rec.attach(*thread);
        auto received = c.received;
        EXPECT_EQ(thread->MergeMonitors(received), 0);
        EXPECT_TRUE(received.empty());
        EXPECT_EQ(rec.changes(), c.changes);
        std::vector<QString> ids;
        for (const auto &m : thread->Monitors())
            ids.push_back(m.Id);
        EXPECT_EQ(ids, c.after);
    }
}

// The handler calls FindMonitor during the merge, which shows the merge does not hold its list
// lock while firing. When the handler throws on adding 02, the merge returns 2321. Hall 02 is
// already in the list, and 03 is never taken.
TEST(MergeMonitors, HandlerMayLookUpAndAThrowStopsTheMerge)
{
    auto thread = idleThread();
    std::vector<QString> seen;
    thread->OnMonitorChange = [&](const QString &id, const QString &, int, int, int kind) {
        // No lock is held: the list can be read from inside the handler.
        QString name;
        int count = 0, state = 0;
        EXPECT_EQ(thread->FindMonitor(id, name, count, state), 0);
        seen.push_back(name);
        if (kind == T::HallAdded && id == "02")
            throw std::runtime_error("handler failed");
    };
    std::vector<OvmetMonitor> received{hall("01", "A", 1), hall("02", "B", 2), hall("03", "C", 3)};
    EXPECT_EQ(thread->MergeMonitors(received), 2321);
    EXPECT_EQ(seen, (std::vector<QString>{"A", "B"}));
    // Entries taken in stay; the rest of the merge was not done.
    EXPECT_EQ(thread->Monitors().size(), 2u);
}

// FindMonitor takes "3" for hall 03. A valid but unknown id returns 0 and clears the outputs. Ids
// outside 1 to 99, or not numeric, return 2411 and leave the outputs untouched.
TEST(ClientThread, FindMonitorAndParams)
{
    auto thread = idleThread();
    std::vector<OvmetMonitor> received{hall("03", "Foyer", 12, 0)};
    ASSERT_EQ(thread->MergeMonitors(received), 0);
    QString name = "x";
    int count = -1, state = -1;
    EXPECT_EQ(thread->FindMonitor("3", name, count, state), 0);
    EXPECT_EQ(name, "Foyer");
    EXPECT_EQ(count, 12);
    EXPECT_EQ(thread->FindMonitor("04", name, count, state), 0);
    EXPECT_EQ(name, "");
    EXPECT_EQ(count, 0);
    EXPECT_EQ(state, 0);
    name = "kept";
    for (const char *bad : {"abc", "0", "100", ""})
        EXPECT_EQ(thread->FindMonitor(bad, name, count, state), 2411) << bad;
    EXPECT_EQ(name, "kept");

    // SetParams refuses an empty host and ports outside 1 to 65535 with 2411.
    EXPECT_EQ(thread->SetParams("", 1024, {}, {}, true), 2411);
    EXPECT_EQ(thread->SetParams("host", 0, {}, {}, true), 2411);
    EXPECT_EQ(thread->SetParams("host", 65536, {}, {}, true), 2411);
    EXPECT_EQ(thread->SetParams("host", 65535, {}, {}, true), 0);
}

// A thread constructed with true starts paused and makes no connection. Pausing a paused thread
// gives 2417, and resuming a running one gives 2416. Waiting for two keep-alives proves the link
// was up before the second pause.
TEST(ClientThread, PauseAndResume)
{
    FakeServer server;
    server.replyAlways(listReply({}));
    T thread(true, "127.0.0.1", server.port(), {}, {}, true, fast());
    EXPECT_TRUE(thread.Paused());
    EXPECT_EQ(thread.PauseWork(), 2417);
    EXPECT_EQ(server.connections(), 0);
    EXPECT_EQ(thread.ResumeWork(), 0);
    EXPECT_EQ(thread.ResumeWork(), 2416);
    EXPECT_FALSE(thread.Paused());
    ASSERT_TRUE(waitUntil([&] { return server.pings() >= 2; }));
    EXPECT_EQ(thread.PauseWork(), 0);
    EXPECT_EQ(thread.PauseWork(), 2417);
    EXPECT_TRUE(thread.Paused());
    // Paused: no cycle runs, but the interface thread's requests are served.
    server.setReplier([](quint16 command, const QByteArray &) {
        // CmdEditRight is refused, so CanEditCounters returns 2322. The correction succeeds, and
        // the last request block shows "7" sent as the id "07".
        return replyBlock(replyRecord(command, command == CmdEditRight ? StRefused : StDone));
    });
    EXPECT_EQ(thread.CanEditCounters(), 2322);
    EXPECT_EQ(thread.CorrectMonitor("7", -5), 0);
    const auto requests = server.requests();
    EXPECT_EQ(requests.back(), CorrectionRequest(u"07", -5));
    EXPECT_EQ(thread.CorrectMonitor("abc", 1), 2411);
    EXPECT_EQ(thread.ResumeWork(), 0);
}

// The same two halls are returned for every request. The second list request ends the wait, after
// which the order of commands and the keep-alive count are checked. A successful run reports no
// status and uses one connection.
TEST(ClientThread, FirstListThenKeepAlives)
{
    FakeServer server;
    server.replyAlways(listReply({hall("02", "B", 7), hall("01", "A", 3)}));
    T thread(true, "127.0.0.1", server.port(), {}, {}, true, fast());
    Recorder rec;
    rec.attach(thread);
    ASSERT_EQ(thread.ResumeWork(), 0);
    // Two lists: one at connection, the next after four keep-alives.
    ASSERT_TRUE(waitUntil([&] {
        int lists = 0;
        for (int c : server.commands())
            lists += c == CmdHallList;
        return lists >= 2;
    }));
    thread.PauseWork();
    const auto commands = server.commands();
    ASSERT_GE(commands.size(), 3u);
    EXPECT_EQ(commands[0], -1);           // identification
    EXPECT_EQ(commands[1], CmdHallList);  // the list at once
    EXPECT_GE(server.pings(), 4);
    EXPECT_EQ(rec.changes(),
              (std::vector<Change>{{"02", "B", 7, 0, T::HallAdded}, {"01", "A", 3, 0, T::HallAdded}}));
    EXPECT_TRUE(rec.statuses().empty());
    EXPECT_EQ(server.connections(), 1);
}

// The first reply is a single bad-CRC byte. The client reports StageRequest 2315 once and asks
// again, and the second reply is merged. Exactly two lists and a single report show that one
// repeat does not bring a later recovery report.
TEST(ClientThread, RepeatOnceThenSuccess)
{
    FakeServer server;
    std::atomic<int> lists{0};
    server.setReplier([&](quint16, const QByteArray &) {
        return ++lists == 1 ? QByteArray(1, char(kByteBadCrc)) : listReply({hall("01", "A", 3)});
    });
    T thread(true, "127.0.0.1", server.port(), {}, {}, true, fast());
    Recorder rec;
    rec.attach(thread);
    thread.ResumeWork();
    ASSERT_TRUE(waitUntil([&] { return rec.changes().size() == 1 && server.pings() >= 2; }));
    thread.PauseWork();
    EXPECT_EQ(rec.statuses(), (std::vector<Report>{{T::StageRequest, 2315}}));
    EXPECT_EQ(lists, 2);
}

// Three bad-CRC replies in a row give three 2315 reports. The list is next asked for only after
// the keep-alives, and its success is reported as StageRecovered 0.
TEST(ClientThread, RepeatThreeTimesIsAnError)
{
    FakeServer server;
    std::atomic<int> lists{0};
    server.setReplier([&](quint16, const QByteArray &) {
        return ++lists <= 3 ? QByteArray(1, char(kByteBadCrc)) : listReply({hall("01", "A", 3)});
    });
    T thread(true, "127.0.0.1", server.port(), {}, {}, true, fast());
    Recorder rec;
    rec.attach(thread);
    thread.ResumeWork();
    ASSERT_TRUE(waitUntil([&] { return rec.has(T::StageRecovered, 0); }));
    thread.PauseWork();
    // Three reports in one cycle, four keep-alives, then the list and the recovery.
    EXPECT_EQ(rec.statuses(), (std::vector<Report>{{T::StageRequest, 2315},
                                                   {T::StageRequest, 2315},
                                                   {T::StageRequest, 2315},
                                                   {T::StageRecovered, 0}}));
    EXPECT_GE(server.pings(), 4);
    EXPECT_EQ(rec.changes().size(), 1u);
}

// Each reply starts with a refusal record 501 before the halls. Every such reply reports
// StageRequest 501, yet its halls are still merged, as the count moving from 3 to 4 shows. No
// recovery is reported while refusals continue.
TEST(ClientThread, RefusedListsAreStillShown)
{
    FakeServer server;
    std::atomic<int> refusal{501};
    std::atomic<int> count{3};
    server.setReplier([&](quint16, const QByteArray &) { return listReply({hall("01", "A", count)}, refusal); });
    T thread(true, "127.0.0.1", server.port(), {}, {}, true, fast());
    Recorder rec;
    rec.attach(thread);
    thread.ResumeWork();
    ASSERT_TRUE(waitUntil([&] { return rec.count(T::StageRequest, 501) >= 2; }));
    count = 4;
    ASSERT_TRUE(waitUntil([&] { return rec.changes().size() == 2; }));
    EXPECT_EQ(rec.changes()[0], (Change{"01", "A", 3, 0, T::HallAdded}));
    EXPECT_EQ(rec.changes()[1], (Change{"01", "A", 4, 0, T::CountChanged}));
    EXPECT_FALSE(rec.has(T::StageRecovered, 0));
    // The server polls again: the first list without refusal brings the recovery.
    refusal = 0;
    ASSERT_TRUE(waitUntil([&] { return rec.has(T::StageRecovered, 0); }));
    thread.PauseWork();
    for (const Report &s : rec.statuses())
        EXPECT_TRUE(s == (Report{T::StageRequest, 501}) || s == (Report{T::StageRecovered, 0})) << s;
}

TEST(ClientThread, BrokenListIsNotMerged)
{
    FakeServer server;
    std::atomic<bool> broken{false};
    // A reply without the end record is rejected as a whole with 2320. Its refusal 500 is not
    // reported, hall 01's count of 9 is not taken, and hall 02 is not removed.
    server.setReplier([&](quint16, const QByteArray &) {
        // Cut short: the refusal and one hall, no end record.
        return broken ? replyBlock(refusalRecord(CmdHallList, 500) + hallRecord("01", 9, 0, "A"))
                      : listReply({hall("01", "A", 3), hall("02", "B", 4)});
    });
    T thread(true, "127.0.0.1", server.port(), {}, {}, true, fast());
    Recorder rec;
    rec.attach(thread);
    thread.ResumeWork();
    ASSERT_TRUE(waitUntil([&] { return rec.changes().size() == 2; }));
    broken = true;
    ASSERT_TRUE(waitUntil([&] { return rec.has(T::StageRequest, 2320); }));
    thread.PauseWork();
    EXPECT_FALSE(rec.has(T::StageRequest, 500));
    EXPECT_EQ(rec.changes().size(), 2u);   // hall 02 did not vanish
    EXPECT_EQ(thread.Monitors().size(), 2u);
}

TEST(ClientThread, ServerGoesAwayAndComesBack)
{
    FakeServer server;
    server.replyAlways(listReply({hall("01", "A", 3)}));
    T thread(true, "127.0.0.1", server.port(), {}, {}, true, fast());
    Recorder rec;
    rec.attach(thread);
    thread.ResumeWork();
    ASSERT_TRUE(waitUntil([&] { return rec.changes().size() == 1 && server.pings() >= 1; }));

    // While stopped, the server keeps holding its port, so each connect is refused and reports
    // StageConnect 2312. Waiting for three such reports shows the retry happens every cycle.
    server.stop();
    ASSERT_TRUE(waitUntil([&] { return rec.count(T::StageConnect, 2312) >= 3; }));
    server.replyAlways(listReply({hall("01", "A", 5)}));
    server.start();
    ASSERT_TRUE(waitUntil([&] { return rec.has(T::StageRecovered, 0); }));
    thread.PauseWork();

    const auto statuses = rec.statuses();
    // First the lost link (keep-alive or list), then a failed connect every cycle, then the
    // recovery in the cycle that connected.
    ASSERT_GE(statuses.size(), 5u);
    EXPECT_TRUE(statuses[0] == (Report{T::StagePing, 2314}) || statuses[0] == (Report{T::StageRequest, 2314}))
        << statuses[0];
    for (size_t i = 1; i + 1 < statuses.size(); ++i)
        EXPECT_EQ(statuses[i], (Report{T::StageConnect, 2312}));
    EXPECT_EQ(statuses.back(), (Report{T::StageRecovered, 0}));
    // The list came right after the identification on the new connection.
    const auto commands = server.commands();
    // On a reverse iterator, std::prev steps forward in commands. It gives the command recorded
    // right after the last identification, which must be the list.
    const auto login = std::find(commands.rbegin(), commands.rend(), -1);
    ASSERT_NE(login, commands.rend());
    ASSERT_NE(login, commands.rbegin());
    EXPECT_EQ(*std::prev(login), CmdHallList);
    EXPECT_EQ(rec.changes().back(), (Change{"01", "A", 5, 0, T::CountChanged}));
}

// Two servers with different lists. SetParams with the unchanged address still makes a second
// connection to the first server. A rejected SetParams changes nothing. Switching to the second
// server removes the old hall and adds the new one, and none of this is reported as a status.
TEST(ClientThread, NewParamsReconnect)
{
    FakeServer first;
    FakeServer second;
    first.replyAlways(listReply({hall("01", "A", 1)}));
    second.replyAlways(listReply({hall("02", "B", 2)}));
    T thread(true, "127.0.0.1", first.port(), {}, {}, true, fast());
    Recorder rec;
    rec.attach(thread);
    thread.ResumeWork();
    ASSERT_TRUE(waitUntil([&] { return rec.changes().size() == 1; }));
    // The same address again still reconnects.
    EXPECT_EQ(thread.SetParams("127.0.0.1", first.port(), {}, {}, true), 0);
    ASSERT_TRUE(waitUntil([&] { return first.connections() == 2; }));
    EXPECT_EQ(thread.SetParams("", 1, {}, {}, true), 2411);
    EXPECT_EQ(thread.SetParams("127.0.0.1", second.port(), {}, {}, true), 0);
    ASSERT_TRUE(waitUntil([&] { return rec.changes().size() == 3; }));
    thread.PauseWork();
    EXPECT_EQ(rec.changes()[1], (Change{"01", "A", 1, 0, T::HallRemoved}));
    EXPECT_EQ(rec.changes()[2], (Change{"02", "B", 2, 0, T::HallAdded}));
    EXPECT_EQ(first.connections(), 2);
    EXPECT_TRUE(rec.statuses().empty());
}

TEST(ClientThread, HandlerErrorsAreReported)
{
    FakeServer server;
    server.replyAlways(listReply({hall("01", "A", 1)}));
    T thread(true, "127.0.0.1", server.port(), {}, {}, true, fast());
    Recorder rec;
    rec.attach(thread);
    // This replaces the recorder's change handler but keeps its status handler, so the cycle's
    // StageMerge 2321 report is recorded.
    thread.OnMonitorChange = [](const QString &, const QString &, int, int, int) {
        throw std::runtime_error("handler failed");
    };
    thread.ResumeWork();
    ASSERT_TRUE(waitUntil([&] { return rec.has(T::StageMerge, 2321); }));
    thread.PauseWork();
}

// The port is held but has no listener, so connects are refused. Requests from the interface
// thread then return 2313 at once, both while the link is down and after StopWork.
TEST(ClientThread, RequestsWhileDownAndAfterTheEnd)
{
    FakeServer server;
    const quint16 port = server.port();
    server.stop();
    auto thread = std::make_unique<T>(true, "127.0.0.1", port, QString(), QString(), true, fast());
    Recorder rec;
    rec.attach(*thread);
    thread->ResumeWork();
    ASSERT_TRUE(waitUntil([&] { return rec.has(T::StageConnect, 2312); }));
    EXPECT_EQ(thread->CorrectMonitor("1", 1), 2313);
    EXPECT_EQ(thread->CanEditCounters(), 2313);
    // A paused thread asked to end ends; requests after that are answered at once.
    thread->PauseWork();
    thread->StopWork();
    EXPECT_EQ(thread->CanEditCounters(), 2313);
    thread.reset();
}

// SilentListener accepts no connection, so the connect stays in SYN-SENT. A 60 s watchdog rules
// out a timeout as the reason the thread ends. Destroying the thread must finish well inside that
// and must fire no status.
TEST(ClientThread, EndsWithoutWaitingForAConnect)
{
    SilentListener silent;
    auto options = fast();
    options.watchdogMs = 60000;
    auto thread = std::make_unique<T>(true, "127.0.0.1", silent.port(), QString(), QString(), true, options);
    Recorder rec;
    rec.attach(*thread);
    thread->ResumeWork();
    ASSERT_TRUE(waitUntil([&] { return connectUnderWay(silent.port()); }));   // inside the connect
    const auto start = std::chrono::steady_clock::now();
    thread.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_TRUE(rec.statuses().empty());   // nothing fired once the end began
}
