// The demonstration's numbers add up: an hour of simulated visitors on the sample installation,
// read as the server reads it (the counters through the link into the halls' counts, the stored
// transactions through the download into the day table), then the hall report over that day
// through the report engine. Each hall's entries minus exits equal the change of its count.

#include "../link/simulatedline.h"
#include "common/tables.h"
#include "loopfixture.h"
#include "platform/clock/clock.h"
#include "platform/db/sql.h"
#include "reports/engine/foldersource.h"
#include "reports/engine/run.h"
#include "server/base/logsink.h"
#include "server/loop/daytables.h"
#include "server/loop/directorydata.h"
#include "server/service/hallregistry.h"
#include "server/service/halltotals.h"
#include "tools/sample-db/sampledb.h"

#include <map>

#include <gtest/gtest.h>

using namespace testsupport;

namespace {

class NoLog : public server::LogSink {
public:
    void WriteLog(bool, const QString &, bool, const QString &, const QString &, int) override {}
};

const QDateTime kOpening(QDate(2026, 12, 14), QTime(9, 0));
// The sample installation's controllers: network and serial numbers.
const std::vector<std::pair<QString, QString>> kControllers = {{"01", "000001"}, {"02", "000002"}};

class DemoDay : public LinkTest {
protected:
    void SetUp() override
    {
        sample::createSampleDatabase(dir.filePath("db"), 3, 0, kOpening.date());
        base = std::make_unique<db::Database>(dir.filePath("db"));
        for (const server::directory::AreaRow &a : server::directory::ListedAreas(*base)) {
            halls << a.Number;
            names[a.Number] = a.Name;
            registry.AddOrUpdateMonitor(a.Number, a.Name, 0, 0);
        }
        for (const auto &[nn, serial] : kControllers)
            controllers.addController(nn, serial);
        auto stream = std::make_unique<SimulatedLine>(controllers);
        port = std::make_unique<server::TCounterPort>("3", context());
        port->Handle = std::move(stream);
        port->Opened = true;
    }
    void TearDown() override { clock_seam::setNow({}); }

    // Every hall's count as the server computes it from the counters it polls.
    std::map<QString, qint32> hallCounts()
    {
        std::vector<server::CValue> counters;
        for (const auto &[nn, serial] : kControllers) {
            server::CValue v{nn};
            EXPECT_TRUE(port->GetCounters(false, nn, serial, v));
            counters.push_back(v);
        }
        const server::HallDoorQuery query = [this](const QString &hall) {
            return std::optional(server::directory::HallDoors(*base, hall));
        };
        EXPECT_TRUE(server::UpdateAreaCounts(halls, counters, query, registry, log, texts));
        std::map<QString, qint32> out;
        for (const QString &h : halls) {
            QString name;
            qint32 count = 0, state = 0;
            registry.GetMonitorEntry(h, name, count, state);
            EXPECT_EQ(state, 0) << h.toStdString();
            out[h] = count;
        }
        return out;
    }

    QTemporaryDir dir;
    std::unique_ptr<db::Database> base;
    QStringList halls;
    std::map<QString, QString> names;
    server::HallRegistry registry;
    NoLog log;
    sim::ControllerLine controllers;
    std::unique_ptr<server::TCounterPort> port;
};

} // namespace

TEST_F(DemoDay, EntriesMinusExitsOfEveryHallEqualTheChangeOfItsCount)
{
    ASSERT_EQ(halls, QStringList({"01", "02", "03"}));
    for (const auto &c : kControllers)
        controllers.edit(c.first, [](sim::Controller &s) { sim::demoOpen(s); });
    const std::map<QString, qint32> before = hallCounts();

    std::mt19937 random(2026);
    for (int second = 0; second < 3600; ++second)
        for (const auto &c : kControllers)
            controllers.edit(c.first, [&](sim::Controller &s) { sim::demoSecond(s, random, kOpening.addSecs(second)); });
    const std::map<QString, qint32> after = hallCounts();

    // The day's transactions as the server stores them.
    {
        server::DayTableStore store(dir.filePath("db"));
        for (const auto &[nn, serial] : kControllers) {
            EXPECT_TRUE(port->GetTrans(false, nn, serial, store));
            EXPECT_TRUE(controllers.state(nn).transactions.empty()) << nn.toStdString();
        }
    }

    // The hall report over that day: each hall in and out.
    clock_seam::setNow([] { return kOpening.addSecs(3600); });
    reports::RunDescription d;
    d.type = 4;
    d.period = reports::Period::LastDays;
    d.count = 1;
    d.split = reports::Split::DoorArea;
    for (const QString &h : halls)
        d.doorArea << h + QStringLiteral(": ") + names[h] + QStringLiteral(" >")
                   << h + QStringLiteral(": ") + names[h] + QStringLiteral(" <");
    reports::ReportEngine engine(dir.filePath("db"), std::make_unique<reports::FolderSource>(dir.filePath("db")));
    const reports::RunResult r = engine.run(d);
    ASSERT_EQ(r.end, reports::RunResult::End::Completed) << r.message.toStdString();
    ASSERT_TRUE(r.unreadable.isEmpty());
    std::map<QString, qint64> values;
    for (const reports::Row &row : r.rows)
        values[row.label] = row.value;

    qint64 passages = 0;
    for (int i = 0; i < halls.size(); ++i) {
        const QString &h = halls[i];
        SCOPED_TRACE(h.toStdString());
        const qint64 in = values.at(d.doorArea[2 * i]), out = values.at(d.doorArea[2 * i + 1]);
        EXPECT_EQ(in - out, qint64(after.at(h)) - before.at(h));
        EXPECT_GE(after.at(h), 0) << "no hall's count below zero";
        passages += in + out;
    }
    EXPECT_GT(passages, 3000) << "people came and went";
}
