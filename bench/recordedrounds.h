#pragma once
// A site of simulated controllers, one hall each, polled round after round as the server does:
// every round's hall totals computed from the directory tables as the main window computes them,
// then kept in the minute record. The server's clock moves one second at each round and runs on
// as time does between (Stop waits on it). Shared by the benchmarks that weigh something beside
// the polling (the record itself, a shipper).

#include "platform/clock/clock.h"
#include "server/base/texts.h"
#include "server/loop/directorydata.h"
#include "server/loop/mainloop.h"
#include "server/service/hallregistry.h"
#include "server/service/halltotals.h"
#include "support/onedoorsite.h"
#include "tools/controller-sim/controllersim.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <vector>

namespace bench {

struct RoundsWay {
    int halls = 50;
    bool record = true;                              // keep the minute record
    std::optional<qint32> capacity;                  // every hall's, when set
    std::function<void(const QString &db)> started;  // the site made, before the first round
    std::function<void()> stopped;                   // after the polling stopped
};

struct RoundsFigures {
    double perRound = 0;   // seconds of a round, the first round left out
    double recording = 0;  // seconds in the record a round
};

inline RoundsFigures recordedRounds(const RoundsWay &way, int rounds)
{
    QTemporaryDir dir;
    sim::ControllerSim line;
    testsupport::OneDoorSite site;
    site.count = way.halls;
    site.hallOnSide1 = true;
    site.each = [&](int i, const QString &nn) { line.setCounters(nn, {0, std::uint32_t(100 + i), 0, 0, 0, 0, 0, 0}); };
    const QString db = testsupport::makeOneDoorSite(dir.path(), line, site);

    const qint64 startMs = QDateTime(QDate(2026, 3, 14), QTime(9, 0)).toMSecsSinceEpoch();
    std::atomic<qint64> jumpMs{0};
    QElapsedTimer running;
    running.start();
    clock_seam::setNow([&] { return QDateTime::fromMSecsSinceEpoch(startMs + jumpMs.load() + running.elapsed()); });

    testsupport::NullLog log;
    const common::InterfaceTexts texts(server::serverLanguageKeys());
    std::atomic<bool> stopped{true};
    QStringList areaList;
    QTimer countersTimer, transTimer;
    server::LoopContext c;
    c.log = &log;
    c.texts = &texts;
    c.stopped = &stopped;
    c.areaList = &areaList;
    c.configPath = dir.filePath("config_srv.ini");
    server::ServerLoop loop(c, &countersTimer, &transTimer);
    loop.DatabaseDir = db;
    loop.GETCOUNTS = true;
    loop.WorkerPauseMs = 0;
    loop.RecordOccupancy = way.record;
    server::HallRegistry registry;
    std::function<void(const QString &, qint32)> capacityOf;
    if (way.capacity)
        capacityOf = [&](const QString &id, qint32) { registry.SetMonitorCapacity(id, *way.capacity); };
    loop.LoadAreas([&](const QString &id, const QString &name) { registry.AddOrUpdateMonitor(id, name, 0, 0); }, capacityOf);
    loop.BuildPortList();
    loop.LoadCounterCache();
    countersTimer.setInterval(1);
    transTimer.setInterval(3600000);

    int passes = 0;
    QElapsedTimer sinceFirst;
    qint64 recordingNs = 0;
    RoundsFigures figures;
    loop.OnCountersPass = [&] {
        std::vector<std::pair<QString, qint64>> valid;
        server::UpdateAreaCounts(areaList, loop.ControllerCounterList.Snapshot(),
                                 [&](const QString &hall) { return std::optional(server::directory::HallDoors(loop.Database(), hall)); },
                                 registry, log, texts, &valid);
        QElapsedTimer t;
        t.start();
        loop.RecordCounts(valid, clock_seam::now(), way.capacity ? &registry : nullptr);
        if (passes > 0)
            recordingNs += t.nsecsElapsed();
        jumpMs += 1000;
        if (++passes == 1)
            sinceFirst.start();
        else if (passes == rounds + 1)
            figures.perRound = double(sinceFirst.nsecsElapsed()) / 1e9 / rounds;
    };
    if (way.started)
        way.started(db);
    if (!loop.Start()) {
        std::fprintf(stderr, "cannot start polling\n");
        std::exit(1);
    }
    while (passes <= rounds)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    loop.Stop();
    if (way.stopped)
        way.stopped();
    clock_seam::setNow({});
    figures.recording = double(recordingNs) / 1e9 / rounds;
    return figures;
}

} // namespace bench
