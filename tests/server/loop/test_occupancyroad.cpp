// The occupancy record on a running server: simulated controllers polled through an hour and a
// half of a clock of the test's own (45 seconds a round), across midnight, with visitors,
// corrections, a silent controller and the server stopped for a while. Every minute's row is
// checked against the counters the controllers gave, and every gap is a gap.

#include "common/tables.h"
#include "looptest.h"
#include "platform/clock/clock.h"
#include "platform/db/sql.h"
#include "server/loop/corrections.h"
#include "server/loop/directorydata.h"
#include "server/loop/mainloop.h"
#include "server/service/hallregistry.h"
#include "server/service/halltotals.h"
#include "support/pump.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <map>

using namespace testsupport;

namespace {

struct Pass {
    QDateTime when;
    std::map<QString, qint64> counts; // halls with a valid count
};

class OccupancyRoad : public LoopTest {
protected:
    TestDatabase base;
    sim::ControllerSim line;
    QStringList areas{"01", "02"};
    QTimer countersTimer, transTimer;
    std::unique_ptr<server::ServerLoop> loop;
    std::unique_ptr<db::Database> interfaceBase;
    server::HallRegistry registry;
    // The test's clock: its own start, moved on 45 s a round, and running as time does between.
    qint64 startMs = 0;
    std::atomic<qint64> jumpMs{0};
    QElapsedTimer running;
    std::vector<Pass> passes;       // what the controllers gave, pass by pass
    std::function<void(int)> script; // run after pass k, before the next one polls
    int corrected = 0;

    void SetUp() override
    {
        stopped = true;
        mapPort(3, line.devicePath());
        base.addArea("01", "Foyer");
        base.addArea("02", "Hall");
        // 05 door 1: foyer (side 1) to hall (side 2); 06 door 1: outside to the hall.
        line.addController("05", "000005");
        line.addController("06", "000006");
        base.addController("05", "000005", 3);
        base.addController("06", "000006", 3);
        base.addDoor("05", "1", "01", "02");
        base.addDoor("06", "1", "00", "02");
        line.setCounters("05", {0, 40, 0, 0, 0, 0, 0, 0});

        startMs = QDateTime(QDate(2026, 3, 14), QTime(23, 5, 3)).toMSecsSinceEpoch();
        running.start();
        clock_seam::setNow([this] { return QDateTime::fromMSecsSinceEpoch(startMs + jumpMs.load() + running.elapsed()); });

        loop = makeLoop(&areas, &countersTimer, &transTimer, base);
        loop->GETCOUNTS = true;
        loop->TIMESYNCHRONIZE = false;
        loop->AnswerTimeoutMs = 100;
        countersTimer.setInterval(20);
        transTimer.setInterval(600000);
        loop->BuildPortList();
        loop->LoadCounterCache();
        loop->LoadAreas([this](const QString &id, const QString &name) { registry.AddOrUpdateMonitor(id, name, 0, 0); });
        interfaceBase = std::make_unique<db::Database>(base.path());
        loop->OnCountersPass = [this] {
            const std::vector<server::CValue> counters = loop->ControllerCounterList.Snapshot();
            std::vector<std::pair<QString, qint64>> valid;
            server::UpdateAreaCounts(areas, counters,
                                     [this](const QString &hall) -> std::optional<std::vector<server::DoorRow>> {
                                         return server::directory::HallDoors(*interfaceBase, hall);
                                     },
                                     registry, log, texts, &valid);
            const QDateTime when = clock_seam::now();
            loop->RecordCounts(valid, when);
            if (!loop->Started)
                return; // a round that ends while the server stops is not recorded
            passes.push_back({when, expected(counters)});
            jumpMs += 45000;
            if (script)
                script(int(passes.size()) - 1);
        };
    }
    void TearDown() override
    {
        if (loop->Running())
            loop->Stop();
        clock_seam::setNow({});
    }

    // The halls' counts from the controllers' counters by the door plan above, worked out here.
    static std::map<QString, qint64> expected(const std::vector<server::CValue> &counters)
    {
        std::map<QString, const server::CValue *> byNumber;
        for (const server::CValue &c : counters)
            byNumber[c.Number] = &c;
        std::map<QString, qint64> out;
        const server::CValue *c5 = byNumber.count("05") ? byNumber["05"] : nullptr;
        const server::CValue *c6 = byNumber.count("06") ? byNumber["06"] : nullptr;
        if (c5 && c5->Status == 0)
            out["01"] = qint64(c5->Counters[1]) - c5->Counters[0];
        if (c5 && c6 && c5->Status == 0 && c6->Status == 0)
            out["02"] = qint64(c5->Counters[2]) - c5->Counters[3] + c6->Counters[2] - c6->Counters[3];
        return out;
    }

    void visitors(int k)
    {
        std::array<std::uint32_t, 8> a = line.state("05").counters;
        a[1] += std::uint32_t(k % 4);       // into the foyer
        a[2] += std::uint32_t(k % 3 == 0);  // foyer to hall
        a[3] += std::uint32_t(k % 5 == 0);  // hall to foyer
        line.setCounters("05", a);
        std::array<std::uint32_t, 8> b = line.state("06").counters;
        b[2] += std::uint32_t(k % 2) * 3;   // into the hall from outside
        b[3] += std::uint32_t(k % 7 == 1) * 4;
        line.setCounters("06", b);
    }
    void correct(const QString &hall, qint32 amount)
    {
        for (server::ATask &t : server::BuildCorrectionTasks({{hall, amount}}, server::CorrectionSources::FromDatabase(*interfaceBase),
                                                            log, texts))
            loop->CounterTaskList.Append(std::move(t));
        ++corrected;
    }

    // Rows of the occupancy tables as "date AREA HH:MM min max last".
    QStringList recorded() const
    {
        QStringList out;
        for (const QDate &d : {QDate(2026, 3, 14), QDate(2026, 3, 15)}) {
            if (db::Table::find(base.path(), tables::occupancyTableName(d)).isEmpty())
                continue;
            const db::Table t = db::Table::open(base.path(), tables::occupancyTableName(d));
            for (db::Cursor c(t); c.next();) {
                if (c.deleted())
                    continue;
                QStringList v{d.toString(Qt::ISODate)};
                for (const char *f : {"AREA", "TIME", "CNT_MIN", "CNT_MAX", "CNT_LAST"})
                    v << c.value(t.fieldIndex(f)).text().trimmed();
                out << v.join(' ');
            }
        }
        out.sort();
        return out;
    }
    // The rows the passes call for, worked out from the passes alone.
    QStringList fromPasses() const
    {
        struct Agg {
            qint64 low, high, last;
        };
        std::map<QString, Agg> rows; // "date AREA HH:MM"
        for (const Pass &p : passes)
            for (const auto &[hall, n] : p.counts) {
                const QString key = p.when.date().toString(Qt::ISODate) + ' ' + hall + ' ' + p.when.time().toString("HH:mm");
                auto [it, added] = rows.try_emplace(key, Agg{n, n, n});
                if (!added)
                    it->second = {std::min(it->second.low, n), std::max(it->second.high, n), n};
            }
        QStringList out;
        for (const auto &[key, a] : rows)
            out << QStringLiteral("%1 %2 %3 %4").arg(key).arg(a.low).arg(a.high).arg(a.last);
        out.sort();
        return out;
    }
    bool runUntilPasses(size_t n)
    {
        return pumpUntil([&] { return passes.size() >= n; }, eventLimitMs);
    }
};

} // namespace

TEST_F(OccupancyRoad, EveryMinuteOfAnHourAndAHalfAgreesWithTheControllers)
{
    constexpr int kSilentFrom = 30, kSilentTo = 38, kStopAt = 60, kEnd = 125;
    script = [this](int k) {
        visitors(k);
        if (k == 20)
            correct("01", -3);
        if (k == 90)
            correct("02", 5);
        if (k == kSilentFrom)
            line.setFault("06", sim::AnyCommand, fault(sim::Fault::Silent));
        if (k == kSilentTo)
            line.clearFaults();
    };
    ASSERT_TRUE(loop->Start());
    ASSERT_TRUE(runUntilPasses(kStopAt));
    // The server stopped for nine minutes of its clock.
    loop->Stop();
    const QDateTime stoppedAt = clock_seam::now();
    jumpMs += 9 * 60000;
    ASSERT_TRUE(loop->Start());
    ASSERT_TRUE(runUntilPasses(kEnd));
    loop->Stop();

    const QStringList rows = recorded();
    EXPECT_EQ(rows, fromPasses());

    // The plan did what it meant to: past midnight, counts moved by corrections, gaps seen.
    ASSERT_GE(passes.back().when.date(), QDate(2026, 3, 15));
    EXPECT_EQ(corrected, 2);
    EXPECT_GE(line.state("05").counters[0], 3u) << "the foyer's correction reached the controller";
    auto minutesOf = [&](const QString &hall) {
        return rows.filter(QRegularExpression("^\\S+ " + hall + " ")).size();
    };
    int silentPasses = 0;
    for (const Pass &p : passes)
        silentPasses += p.counts.count("01") && !p.counts.count("02") ? 1 : 0;
    EXPECT_GT(silentPasses, 0) << "the silent controller left the hall without a count";
    EXPECT_LT(minutesOf("02"), minutesOf("01"));
    // No row in the minutes the server was stopped.
    for (int m = 1; m < 9; ++m) {
        const QDateTime t = stoppedAt.addSecs(m * 60);
        EXPECT_TRUE(rows.filter(t.date().toString(Qt::ISODate) + " 01 " + t.time().toString("HH:mm")).isEmpty())
            << t.toString().toStdString();
    }
}

// The capacity and near line the hall registry holds at each round go into that minute's row,
// one changed while polling; a Stop and Start within one minute leave one row for it. A minute
// whose rounds met two capacities keeps their judgement: the lowest it was full against, else
// the highest.
TEST_F(OccupancyRoad, EachMinuteKeepsTheCapacityInForceAndOneRowAcrossAStop)
{
    constexpr int kStopAfter = 11, kEnd = 24;
    registry.SetMonitorCapacity("01", 30);
    struct Round {
        qint64 count, capacity;
        int nearFull;
    };
    std::map<QString, std::vector<Round>> rounds; // "date 01 HH:MM" -> each round's count and limits
    loop->OnCountersPass = [this, &rounds] {
        const std::vector<server::CValue> counters = loop->ControllerCounterList.Snapshot();
        std::vector<std::pair<QString, qint64>> valid;
        server::UpdateAreaCounts(areas, counters,
                                 [this](const QString &hall) -> std::optional<std::vector<server::DoorRow>> {
                                     return server::directory::HallDoors(*interfaceBase, hall);
                                 },
                                 registry, log, texts, &valid);
        const QDateTime when = clock_seam::now();
        loop->RecordCounts(valid, when, &registry);
        if (!loop->Started)
            return;
        passes.push_back({when, expected(counters)});
        std::vector<ovlink::HallCapacity> caps;
        registry.GetCapacities(caps);
        for (const ovlink::HallCapacity &h : caps)
            if (h.Id == "01" && passes.back().counts.count("01"))
                rounds[when.date().toString(Qt::ISODate) + " 01 " + when.time().toString("HH:mm")].push_back(
                    {passes.back().counts.at("01"), h.Capacity, h.NearFull});
        const int k = int(passes.size()) - 1;
        // Three rounds a minute; none moves the clock from the last round before the Stop on.
        if (k != kStopAfter)
            jumpMs += 20000;
        visitors(k);
        if (k == 7) {
            registry.SetMonitorCapacity("01", 45);
            registry.SetNearFull(80);
        }
    };
    ASSERT_TRUE(loop->Start());
    ASSERT_TRUE(runUntilPasses(kStopAfter + 1));
    loop->Stop();
    ASSERT_TRUE(loop->Start());
    ASSERT_TRUE(runUntilPasses(kEnd));
    loop->Stop();
    ASSERT_EQ(passes[kStopAfter].when.time().minute(), passes[kStopAfter + 1].when.time().minute());

    EXPECT_EQ(recorded(), fromPasses());
    std::map<QString, QString> kept;
    const QDate day(2026, 3, 14);
    const db::Table t = db::Table::open(base.path(), tables::occupancyTableName(day));
    for (db::Cursor c(t); c.next();)
        if (!c.deleted() && c.value(t.fieldIndex("AREA")).text() == "01")
            kept[day.toString(Qt::ISODate) + " 01 " + c.value(t.fieldIndex("TIME")).text()] =
                QStringLiteral("%1 %2").arg(c.value(t.fieldIndex("CAPACITY")).toInteger()).arg(c.value(t.fieldIndex("NEARFULL")).toInteger());
    std::map<QString, QString> limits;
    for (const auto &[minute, each] : rounds) {
        const Round *chosen = nullptr;
        for (const Round &r : each) {
            const bool full = r.count >= r.capacity;
            if (full && (!chosen || chosen->count < chosen->capacity || r.capacity < chosen->capacity))
                chosen = &r;
            else if (!full && (!chosen || (chosen->count < chosen->capacity && r.capacity > chosen->capacity)))
                chosen = &r;
        }
        limits[minute] = QStringLiteral("%1 %2").arg(chosen->capacity).arg(chosen->nearFull);
    }
    EXPECT_EQ(kept, limits);
    std::set<QString> seen;
    for (const auto &[minute, l] : kept)
        seen.insert(l);
    EXPECT_EQ(seen, (std::set<QString>{"30 90", "45 80"}));
}
