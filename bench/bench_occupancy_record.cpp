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
#include "platform/db/dbf.h"
#include "platform/db/sql.h"
#include "platform/ini/inifile.h"
#include "recordedrounds.h"
#include "timing.h"

#include <QCoreApplication>
#include <QDir>
#include <QThread>

#include <cstdio>

namespace {

constexpr int kSyncMs = 200;

bench::RoundsFigures runSite(bool record, int rounds)
{
    bench::RoundsWay way;
    way.record = record;
    way.capacity = 120;
    // The site is made: from here on every sync takes 200 ms more, as on a slow disk or share.
    way.started = [](const QString &) {
        db::Table::setSyncHook([](const QString &) {
            QThread::msleep(kSyncMs);
            return 0;
        });
    };
    way.stopped = [] { db::Table::setSyncHook({}); };
    return bench::recordedRounds(way, rounds);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    constexpr int runs = 5, rounds = 120;
    std::vector<double> with, without, share;
    for (int r = 0; r < runs; ++r) {
        const bench::RoundsFigures off = runSite(false, rounds);
        const bench::RoundsFigures on = runSite(true, rounds);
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
