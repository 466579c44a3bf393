// The occupancy record's cost to the polling: 50 simulated controllers, one hall each, polled
// round after round on one line; every round's hall totals computed from the directory tables as
// the main window computes them, then (in the runs with the record) kept in the minute record
// with the halls' capacities. The server's clock moves one second at each round, as the shortest
// counters interval gives it, and runs on as time does between: a minute is written about every
// 50 rounds. While polling, every sync takes 200 ms more (a slow disk or share), in both ways. Each way
// is run 5 times, alternating; the figure is the time of a round with the record against one
// without (the floor, 1.00), least of the runs with the median beside it, and the record's own
// share of a round.

#include "common/tables.h"
#include "platform/clock/clock.h"
#include "platform/db/dbf.h"
#include "platform/db/sql.h"
#include "platform/ini/inifile.h"
#include "server/base/logsink.h"
#include "server/base/texts.h"
#include "server/loop/directorydata.h"
#include "server/loop/mainloop.h"
#include "server/service/hallregistry.h"
#include "server/service/halltotals.h"
#include "timing.h"
#include "support/onedoorsite.h"
#include "tools/controller-sim/controllersim.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <cstdio>

namespace {

using testsupport::NullLog;

constexpr int kSyncMs = 200;

struct Figures {
    double perRound = 0;  // seconds of a round, first round left out
    double recording = 0; // seconds in the record per round
};

Figures runSite(bool record, int rounds)
{
    constexpr int halls = 50;
    QTemporaryDir dir;
    sim::ControllerSim line;
    testsupport::OneDoorSite site;
    site.count = halls;
    site.hallOnSide1 = true;
    site.each = [&](int i, const QString &nn) { line.setCounters(nn, {0, std::uint32_t(100 + i), 0, 0, 0, 0, 0, 0}); };
    const QString db = testsupport::makeOneDoorSite(dir.path(), line, site);
    const QString config = dir.filePath("config_srv.ini");

    // The server's clock: 1 s on at each round, running as time does between (Stop waits on it).
    const qint64 startMs = QDateTime(QDate(2026, 3, 14), QTime(9, 0)).toMSecsSinceEpoch();
    std::atomic<qint64> jumpMs{0};
    QElapsedTimer running;
    running.start();
    clock_seam::setNow([&] { return QDateTime::fromMSecsSinceEpoch(startMs + jumpMs.load() + running.elapsed()); });

    NullLog log;
    const common::InterfaceTexts texts(server::serverLanguageKeys());
    std::atomic<bool> stopped{true};
    QStringList areaList;
    QTimer countersTimer, transTimer;
    server::LoopContext c;
    c.log = &log;
    c.texts = &texts;
    c.stopped = &stopped;
    c.areaList = &areaList;
    c.configPath = config;
    server::ServerLoop loop(c, &countersTimer, &transTimer);
    loop.DatabaseDir = db;
    loop.GETCOUNTS = true;
    loop.WorkerPauseMs = 0;
    loop.RecordOccupancy = record;
    server::HallRegistry registry;
    loop.LoadAreas([&](const QString &id, const QString &name) { registry.AddOrUpdateMonitor(id, name, 0, 0); },
                   [&](const QString &id, qint32) { registry.SetMonitorCapacity(id, 120); });
    loop.BuildPortList();
    loop.LoadCounterCache();
    countersTimer.setInterval(1);
    transTimer.setInterval(3600000);

    int passes = 0;
    QElapsedTimer sinceFirst;
    qint64 recordingNs = 0;
    double perRound = 0;
    loop.OnCountersPass = [&] {
        std::vector<std::pair<QString, qint64>> valid;
        server::UpdateAreaCounts(areaList, loop.ControllerCounterList.Snapshot(),
                                 [&](const QString &hall) { return std::optional(server::directory::HallDoors(loop.Database(), hall)); },
                                 registry, log, texts, &valid);
        QElapsedTimer t;
        t.start();
        loop.RecordCounts(valid, clock_seam::now(), &registry);
        if (passes > 0)
            recordingNs += t.nsecsElapsed();
        jumpMs += 1000;
        if (++passes == 1)
            sinceFirst.start();
        else if (passes == rounds + 1)
            perRound = double(sinceFirst.nsecsElapsed()) / 1e9 / rounds;
    };
    // The site is made: from here on every sync takes 200 ms more, as on a slow disk or share.
    db::Table::setSyncHook([](const QString &) {
        QThread::msleep(kSyncMs);
        return 0;
    });
    if (!loop.Start()) {
        std::fprintf(stderr, "cannot start polling\n");
        std::exit(1);
    }
    while (passes <= rounds)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    loop.Stop();
    db::Table::setSyncHook({});
    clock_seam::setNow({});
    return {perRound, double(recordingNs) / 1e9 / rounds};
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    constexpr int runs = 5, rounds = 120;
    std::vector<double> with, without, share;
    for (int r = 0; r < runs; ++r) {
        const Figures off = runSite(false, rounds);
        const Figures on = runSite(true, rounds);
        without.push_back(off.perRound);
        with.push_back(on.perRound);
        share.push_back(on.recording / on.perRound);
    }
    const benchtiming::Figure w = benchtiming::figure(with), wo = benchtiming::figure(without), s = benchtiming::figure(share);
    std::vector<double> ratio;
    for (size_t i = 0; i < with.size(); ++i)
        ratio.push_back(with[i] / without[i]);
    const benchtiming::Figure q = benchtiming::figure(ratio);
    std::printf("polling round, 50 controllers and halls, %d rounds a run, a round a second of the server clock: a minute written about every 50 rounds; every sync takes %d ms more\n",
                rounds, kSyncMs);
    std::printf("without the record: %.2f ms a round (min of %d), median %.2f ms\n", wo.min * 1e3, runs, wo.median * 1e3);
    std::printf("with the record:    %.2f ms a round (min of %d), median %.2f ms\n", w.min * 1e3, runs, w.median * 1e3);
    std::printf("ratio to the round without it (floor 1.00): %.4f (min of %d), median %.4f\n", q.min, runs, q.median);
    std::printf("the record's own share of a round: %.3f%% (min of %d), median %.3f%%\n", s.min * 100, runs,
                s.median * 100);
    return 0;
}
