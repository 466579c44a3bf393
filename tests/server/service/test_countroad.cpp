// The last stretch of a count's road: counters of a polling pass become hall totals in the
// registry, and a monitor connected over TCP reads them.

#include "server/base/logsink.h"
#include "server/base/texts.h"
#include "server/service/halltotals.h"
#include "server/service/ovmettcpserver.h"

#include "linkclient.h"

#include <gtest/gtest.h>

namespace {

class NullLog : public server::LogSink {
public:
    void WriteLog(bool, const QString &, bool, const QString &, const QString &, int) override {}
};

} // namespace

TEST(CountRoad, NewCountsReachAConnectedMonitor)
{
    server::ServiceOptions options;
    options.anyFreePort = true;
    server::TOvmetTCPServer service(1024, true, options);
    service.AddAllowedIP("127.0.0.1");
    // As at start-up: every listed hall registered with count 0 and state 0.
    service.Halls().AddOrUpdateMonitor("1", QString::fromUtf8("Фойе"), 0, 0);
    service.Halls().AddOrUpdateMonitor("2", QString::fromUtf8("Зал"), 0, 0);
    ASSERT_EQ(service.StartServer(0), 0);

    testsupport::LinkClient monitor;
    ASSERT_TRUE(monitor.connectAnonymous(service.ListeningPort()));
    auto readHalls = [&] {
        std::vector<ovlink::OvmetMonitor> halls;
        for (const auto &r : monitor.request(ovlink::HallListRequest()).records)
            if (r.status == ovlink::StDone)
                halls.push_back(*ovlink::DecodeMonitorRecord(r.payload));
        return halls;
    };
    EXPECT_EQ(readHalls().at(0).Count, 0);

    // One controller, door 1 between the foyer (side 1) and the hall (side 2): 12 came in
    // from outside, 30 went from the foyer into the hall and 4 came back.
    server::CValue counters{"01"};
    counters.Counters = {0, 12, 30, 4, 0, 0, 0, 0};
    std::vector<server::CValue> list{counters};
    server::HallDoorQuery query = [](const QString &hall) -> std::optional<std::vector<server::DoorRow>> {
        if (hall == "01" || hall == "02")
            return std::vector<server::DoorRow>{{"01", "1", "01", "02"}};
        return std::vector<server::DoorRow>{};
    };
    NullLog log;
    const common::InterfaceTexts texts(server::serverLanguageKeys());
    ASSERT_TRUE(server::UpdateAreaCounts({"01", "02"}, list, query, service.Halls(), log, texts));

    auto halls = readHalls();
    ASSERT_EQ(halls.size(), 2u);
    EXPECT_EQ(halls[0], (ovlink::OvmetMonitor{"01", QString::fromUtf8("Фойе"), 12, 0}));
    EXPECT_EQ(halls[1], (ovlink::OvmetMonitor{"02", QString::fromUtf8("Зал"), 26, 0}));

    // The controller stops answering: the halls show the state and keep their counts.
    list[0].Status = ovlink::code::NoData;
    list[0].Counters = {};
    server::UpdateAreaCounts({"01", "02"}, list, query, service.Halls(), log, texts);
    halls = readHalls();
    EXPECT_EQ(halls[1].State, ovlink::code::NoData);
    EXPECT_EQ(halls[1].Count, 26);
}
