// Hall totals against polling rounds longer than the counters interval. Two sites on one line of
// simulated controllers, each run 5 times:
//   healthy: 30 answering controllers; prints the polling rounds, the totals published and
//            publishes per round (floor 1: totals after every round);
//   silent:  5 silent controllers beside 5 answering ones; prints the rounds until every silent
//            controller reads as 2512 at a publish (floor 1) and the longest gap between publishes.
// The minimum of the runs is the figure (the worst for publishes per round), the median
// stands beside it.

#include "common/tables.h"
#include "server/base/logsink.h"
#include "server/loop/mainloop.h"
#include "platform/db/dbf.h"
#include "platform/ini/inifile.h"
#include "support/onedoorsite.h"
#include "tools/controller-sim/controllersim.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

using testsupport::NullLog;
using testsupport::siteNumber;

struct Run {
    double publishesPerRound = 0; // healthy
    int rounds = 0;
    int publishes = 0;
    int roundsTo2512 = 0;        // silent
    qint64 longestGapMs = 0;
};

// healthy answering controllers 01.., then silent ones; counters every intervalMs for ms.
Run runSite(int healthy, int silent, int intervalMs, int answerTimeoutMs, int ms)
{
    QTemporaryDir dir;
    sim::ControllerSim line;
    testsupport::OneDoorSite site;
    site.count = healthy + silent;
    site.each = [&](int i, const QString &nn) {
        if (i > healthy)
            line.setFault(nn, sim::AnyCommand, {sim::Fault::Silent, 0, {}});
    };
    const QString db = testsupport::makeOneDoorSite(dir.path(), line, site);
    const QString config = dir.filePath("config_srv.ini");

    NullLog log;
    std::atomic<bool> stopped{true};
    QStringList areaList;
    QTimer countersTimer, transTimer;
    server::LoopContext c;
    c.log = &log;
    c.stopped = &stopped;
    c.areaList = &areaList;
    c.configPath = config;
    server::ServerLoop loop(c, &countersTimer, &transTimer);
    loop.DatabaseDir = db;
    loop.GETCOUNTS = true;
    loop.AnswerTimeoutMs = answerTimeoutMs;
    loop.LoadAreas({});
    loop.BuildPortList();
    loop.LoadCounterCache();
    countersTimer.setInterval(intervalMs);
    transTimer.setInterval(3600000);

    auto roundsOf = [&](int first, int last) {
        int least = INT32_MAX;
        for (int i = first; i <= last; ++i)
            least = std::min(least, line.selectCount(siteNumber(i), 0x25));
        return least == INT32_MAX ? 0 : least;
    };
    Run run;
    QElapsedTimer t, sincePublish;
    loop.OnCountersPass = [&] {
        ++run.publishes;
        if (run.publishes > 1)
            run.longestGapMs = std::max(run.longestGapMs, sincePublish.elapsed());
        sincePublish.restart();
        if (silent > 0 && run.roundsTo2512 == 0) {
            bool all = true;
            for (int i = healthy + 1; i <= healthy + silent; ++i)
                all = all && loop.ControllerCounterList.Find(siteNumber(i)).Status == server::ReadFailedStatus;
            if (all)
                run.roundsTo2512 = roundsOf(healthy + 1, healthy + silent);
        }
    };
    if (!loop.Start()) {
        std::fprintf(stderr, "cannot start polling\n");
        std::exit(1);
    }
    t.start();
    sincePublish.start();
    while (t.elapsed() < ms && !(silent > 0 && run.roundsTo2512 > 0 && run.publishes >= 3)) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    loop.Stop();
    run.rounds = roundsOf(1, healthy);
    run.publishesPerRound = run.rounds > 0 ? double(run.publishes) / run.rounds : 0;
    if (run.roundsTo2512 == 0)
        run.roundsTo2512 = 999;
    return run;
}

template <class T>
T median(std::vector<T> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int runs = 5;

    std::vector<double> ratio;
    std::vector<int> rounds, publishes;
    for (int r = 0; r < runs; ++r) {
        const Run run = runSite(30, 0, 1000, 1000, 20000);
        ratio.push_back(run.publishesPerRound);
        rounds.push_back(run.rounds);
        publishes.push_back(run.publishes);
    }
    std::printf("healthy: 30 controllers, counters every 1 s, 20 s: rounds %d, totals published %d (median)\n",
                median(rounds), median(publishes));
    std::printf("healthy: totals published per round %.2f (min of %d), median %.2f; floor 1.00\n",
                *std::min_element(ratio.begin(), ratio.end()), runs, median(ratio));

    std::vector<int> to2512;
    std::vector<qint64> gap;
    for (int r = 0; r < runs; ++r) {
        const Run run = runSite(5, 5, 1000, 300, 15000);
        to2512.push_back(run.roundsTo2512);
        gap.push_back(run.longestGapMs);
    }
    std::printf("silent: 5 silent beside 5 healthy, counters every 1 s, answer time-out 300 ms\n");
    std::printf("silent: rounds until the silent halls read 2512: %d (min of %d), median %d; floor 1\n",
                *std::min_element(to2512.begin(), to2512.end()), runs, median(to2512));
    std::printf("silent: longest gap between published totals %lld ms (min of %d), median %lld ms\n",
                static_cast<long long>(*std::min_element(gap.begin(), gap.end())), runs,
                static_cast<long long>(median(gap)));
    return 0;
}
