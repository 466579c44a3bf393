// The monitor's network thread against the real monitor service: counters read from a
// simulated controller become hall totals that reach the monitor, and a correction sent by
// the monitor comes out of the service's correction handler and is written to the
// controller. The test plays the server's worker between the two (poll, totals, correction
// task), which the worker thread will do in the program.

#include "monitor/net/clientthread.h"
#include "platform/ini/inifile.h"
#include "server/base/logsink.h"
#include "server/base/texts.h"
#include "server/link/counterport.h"
#include "server/service/halltotals.h"
#include "server/service/ovmettcpserver.h"
#include "tools/controller-sim/controllersim.h"

#include "fakeserver.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <mutex>

using monitor::TOvmetTCPClientThread;
using testsupport::waitUntil;

namespace {

class NullLog : public server::LogSink {
public:
    void WriteLog(bool, const QString &, bool, const QString &, const QString &, int) override {}
};

server::ServiceOptions anyFreePort()
{
    server::ServiceOptions o;
    o.anyFreePort = true;
    return o;
}

class MonitorRoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        line.addController("01", "001234");
        // Door 1 between the foyer (side 1) and the hall (side 2): 12 came in from outside,
        // 30 went from the foyer into the hall and 4 came back.
        line.setCounters("01", {0, 12, 30, 4, 0, 0, 0, 0});
        ini::IniFile(dir.filePath("config_srv.ini")).writeString("SERIAL", "COM3", line.devicePath());
        server::LinkContext context;
        context.configPath = dir.filePath("config_srv.ini");
        port = std::make_unique<server::TCounterPort>("3", context);
        ASSERT_TRUE(port->OpenPort());

        service.OnEditCheck = [this](int, const QString &, int &code) { code = serverState; };
        service.OnCorrection = [this](const QString &hall, qint32 amount) {
            std::lock_guard<std::mutex> l(mutex);
            corrections.push_back({hall, amount});
        };
        ASSERT_EQ(service.AddAllowedIP("127.0.0.1"), 0);
        service.Halls().AddOrUpdateMonitor("1", QString::fromUtf8("Фойе"), 0, 0);
        service.Halls().AddOrUpdateMonitor("2", QString::fromUtf8("Зал"), 0, 0);
        ASSERT_EQ(service.StartServer(0), 0);
    }

    // One polling pass of the worker and the hall totals after it.
    void poll()
    {
        server::CValue counters{"01"};
        ASSERT_TRUE(port->GetCounters(false, "01", "001234", counters));
        const server::HallDoorQuery query = [](const QString &) -> std::optional<std::vector<server::DoorRow>> {
            return std::vector<server::DoorRow>{{"01", "1", "01", "02"}};
        };
        ASSERT_TRUE(server::UpdateAreaCounts({"01", "02"}, {counters}, query, service.Halls(), log, texts));
    }

    int countOf(const QString &id)
    {
        QString name;
        int count = 0, state = 0;
        monitor->FindMonitor(id, name, count, state);
        return count;
    }

    std::vector<std::pair<QString, qint32>> takeCorrections()
    {
        std::lock_guard<std::mutex> l(mutex);
        return std::exchange(corrections, {});
    }

    std::unique_ptr<TOvmetTCPClientThread> startMonitor()
    {
        monitor::ClientThreadOptions options;
        options.cycleMs = 20;
        auto t = std::make_unique<TOvmetTCPClientThread>(true, "127.0.0.1", service.ListeningPort(), QString(),
                                                         QString(), true, options);
        t->OnStatus = [this](int stage, const QString &, int code, const QString &) {
            std::lock_guard<std::mutex> l(mutex);
            statuses.push_back({stage, code});
        };
        t->ResumeWork();
        return t;
    }

    bool hasStatus(int stage, int code)
    {
        std::lock_guard<std::mutex> l(mutex);
        return std::find(statuses.begin(), statuses.end(), std::pair{stage, code}) != statuses.end();
    }

    QTemporaryDir dir;
    sim::ControllerSim line;
    std::unique_ptr<server::TCounterPort> port;
    NullLog log;
    const common::InterfaceTexts texts{server::serverLanguageKeys()};
    server::TOvmetTCPServer service{1024, true, anyFreePort()};
    std::atomic<int> serverState{0};
    std::mutex mutex;
    std::vector<std::pair<QString, qint32>> corrections;
    std::vector<std::pair<int, int>> statuses;
    std::unique_ptr<TOvmetTCPClientThread> monitor;
};

} // namespace

TEST_F(MonitorRoad, CountsReachTheMonitorAndACorrectionReachesTheController)
{
    poll();
    monitor = startMonitor();
    ASSERT_TRUE(waitUntil([&] { return countOf("1") == 12 && countOf("2") == 26; }));
    const auto halls = monitor->Monitors();
    ASSERT_EQ(halls.size(), 2u);
    EXPECT_EQ(halls[1], (ovlink::OvmetMonitor{"02", QString::fromUtf8("Зал"), 26, 0}));

    // The operator adds 5 to the hall.
    EXPECT_EQ(monitor->CanEditCounters(), 0);
    EXPECT_EQ(monitor->CorrectMonitor("2", 5), 0);
    const auto corrected = takeCorrections();
    ASSERT_EQ(corrected.size(), 1u);
    EXPECT_EQ(corrected[0], (std::pair<QString, qint32>{"02", 5}));

    // The correction task: the hall is side 2 of door 1, whose total is counter 3 minus
    // counter 4, so counter 3 takes the amount.
    server::CValue amounts{"01"};
    amounts.SetCounter(3, corrected[0].second);
    ASSERT_TRUE(port->CorrectCounters(false, "01", "001234", amounts));
    EXPECT_EQ(line.state("01").counters[2], 35u);

    // The next poll carries the corrected total to the monitor.
    poll();
    ASSERT_TRUE(waitUntil([&] { return countOf("2") == 31; }));
    EXPECT_EQ(countOf("1"), 12);
}

TEST_F(MonitorRoad, RefusalsOfTheRealServer)
{
    poll();
    monitor = startMonitor();
    ASSERT_TRUE(waitUntil([&] { return countOf("2") == 26; }));

    // Not polling: the list still comes, with the refusal reported.
    serverState = ovlink::code::NotPolling;
    ASSERT_TRUE(waitUntil([&] { return hasStatus(TOvmetTCPClientThread::StageRequest, 501); }));
    EXPECT_EQ(monitor->CorrectMonitor("2", 1), 501);
    serverState = 0;
    ASSERT_TRUE(waitUntil([&] { return hasStatus(TOvmetTCPClientThread::StageRecovered, 0); }));

    // An address not allowed to correct.
    ASSERT_EQ(service.RemoveAllowedIP("127.0.0.1"), 0);
    EXPECT_EQ(monitor->CanEditCounters(), ovlink::code::NoRights);
    EXPECT_EQ(monitor->CorrectMonitor("2", 1), ovlink::code::NoRights);
    EXPECT_TRUE(takeCorrections().empty());
}
