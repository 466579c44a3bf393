// The whole road of a correction: a monitor connected over TCP asks for one, the correction run
// queues the increments, the worker sends them to the simulated controller, and the next counter
// poll carries the corrected hall total back to the monitor.

#include "../service/linkclient.h"
#include "common/functions.h"
#include "looptest.h"
#include "platform/db/sql.h"
#include "server/loop/corrections.h"
#include "server/loop/directorydata.h"
#include "server/loop/mainloop.h"
#include "server/service/halltotals.h"
#include "server/service/ovmettcpserver.h"
#include "support/pump.h"

#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

using namespace testsupport;

namespace {

class CorrectionRoad : public LoopTest {
protected:
    TestDatabase base;
    sim::ControllerSim line;
    QStringList areas{"01", "02"};
    QTimer countersTimer, transTimer, editTimer;
    std::unique_ptr<server::ServerLoop> loop;
    std::unique_ptr<server::CorrectionDesk> desk;
    std::unique_ptr<server::TOvmetTCPServer> service;
    std::unique_ptr<db::Database> interfaceBase;   // the interface thread's connection

    void SetUp() override
    {
        stopped = true;
        mapPort(3, line.devicePath());
        base.addArea("01", "Foyer");
        base.addArea("02", "Hall");
        line.addController("05", "001234");
        base.addController("05", "001234", 3);
        // Door 1 of controller 05: the foyer on side 1, the hall on side 2.
        base.addDoor("05", "1", "01", "02");
        // Ten came into the foyer from outside.
        line.setCounters("05", {0, 10, 0, 0, 0, 0, 0, 0});

        loop = makeLoop(&areas, &countersTimer, &transTimer, base);
        loop->GETCOUNTS = true;
        countersTimer.setInterval(300);
        transTimer.setInterval(600000);

        server::ServiceOptions options;
        options.anyFreePort = true;
        service = std::make_unique<server::TOvmetTCPServer>(1024, true, options);
        service->AddAllowedIP("127.0.0.1");
        loop->BuildPortList();
        loop->LoadCounterCache();
        loop->LoadAreas([this](const QString &id, const QString &name) { service->Halls().AddOrUpdateMonitor(id, name, 0, 0); });
        const QString dir = base.path();
        interfaceBase = std::make_unique<db::Database>(dir);
        loop->OnCountersPass = [this, dir] {
            server::UpdateAreaCounts(areas, loop->ControllerCounterList.Snapshot(),
                                     [this](const QString &hall) -> std::optional<std::vector<server::DoorRow>> {
                                         return server::directory::HallDoors(*interfaceBase, hall);
                                     },
                                     service->Halls(), log, texts);
        };

        server::CorrectionDesk::Context dc;
        dc.log = &log;
        dc.texts = &texts;
        dc.started = &loop->Started;
        dc.requests = &loop->Corrections;
        dc.tasks = &loop->CounterTaskList;
        dc.timer = &editTimer;
        dc.sources = [this] { return server::CorrectionSources::FromDatabase(*interfaceBase); };
        desk = std::make_unique<server::CorrectionDesk>(dc);
        desk->SetGetCounts(true);
        service->OnEditCheck = [this](int, const QString &, int &code) { code = desk->OnCanEdit(); };
        service->OnCorrection = [this](const QString &hall, qint32 amount) { desk->OnCorrectionRequest(hall, amount); };
        ASSERT_EQ(service->StartServer(0), 0);
    }
    void TearDown() override
    {
        service->StopServer();
        if (loop->Running())
            loop->Stop();
    }
    // The monitor's view of a hall: count, or -1 when not listed.
    qint32 hallCount(LinkClient &monitor, const QString &hall)
    {
        qint32 count = -1;
        for (const auto &r : monitor.request(ovlink::HallListRequest()).records)
            if (r.status == ovlink::StDone)
                if (const auto m = ovlink::DecodeMonitorRecord(r.payload); m && m->Id == hall)
                    count = m->Count;
        return count;
    }
    // Sends a correction and gives the answer's status.
    int correct(LinkClient &monitor, const QString &hall, qint32 amount)
    {
        const auto answer = monitor.request(ovlink::CorrectionRequest(hall, amount));
        return answer.records.empty() ? -1 : answer.records[0].status;
    }
};

} // namespace

TEST_F(CorrectionRoad, ACorrectionFromAMonitorReachesTheControllerAndComesBack)
{
    LinkClient monitor;
    ASSERT_TRUE(monitor.connectAnonymous(service->ListeningPort()));
    // Stopped: the monitor is told the server is not started and nothing is queued.
    EXPECT_EQ(correct(monitor, "01", -3), ovlink::StNotAllowed);
    EXPECT_EQ(loop->Corrections.Count(), 0);

    ASSERT_TRUE(loop->Start());
    ASSERT_TRUE(pumpUntil([&] { return hallCount(monitor, "01") == 10; }, testsupport::eventLimitMs));

    EXPECT_EQ(correct(monitor, "01", -3), ovlink::StDone);
    // The increment: door 1, hall on side 1, downwards: counter 1 + 3.
    ASSERT_TRUE(pumpUntil([&] { return line.selectCount("05", 0x22) == 1; }, testsupport::eventLimitMs));
    ASSERT_TRUE(pumpUntil([&] { return line.state("05").counters[0] == 3; }, testsupport::eventLimitMs));
    EXPECT_EQ(line.state("05").dataFrames.back().left(3), QByteArray::fromHex("030000"));
    ASSERT_TRUE(pumpUntil([&] { return hallCount(monitor, "01") == 7; }, testsupport::eventLimitMs));
    // The hall on the other side of the door is untouched.
    EXPECT_EQ(hallCount(monitor, "02"), 0);
    EXPECT_TRUE(log.ordinary().contains("Указанная коррекция вступит в силу после связи с контроллером."));

    loop->Stop();
    EXPECT_EQ(correct(monitor, "01", 5), ovlink::StNotAllowed);
}
