// The occupancy report's preview by hour for 50 halls over 4 years (1.75 million table lines,
// some 50,000 pages): each run in a process of its own opens the preview on the figures, asks
// for the last page once the first is shown and closes once that is painted. Printed: the time
// from the figures to the first page against the floor of painting its two charts alone, the
// time to the last page, and the process's peak memory throughout (wait4's ru_maxrss) against
// the floor of the engine's figures alone; least of the runs, the median beside it, and the
// load average. Aims: the first page within 3 s, the peak under 200 MB.
// Usage: bench_occupancy_preview [directory [runs [years]]]  (runs: 5 unless given; years: 4
//        unless given; the year generated there once, the years before it linked to it)

#include "support/childpeak.h"
#include "timing.h"
#include "yearoccupancy.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <vector>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const QString dir = args.size() > 1 ? args[1] : QDir::temp().filePath(QStringLiteral("ovimetra-bench-occupancy"));
    const int runs = args.size() > 2 ? std::max(1, args[2].toInt()) : 5;
    const int years = args.size() > 3 ? std::clamp(args[3].toInt(), 1, 4) : 4;
    QDir().mkpath(dir);
    benchyear::generate(dir);
    benchyear::linkEarlierYears(dir, years);
    QTemporaryDir out;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const QString first = QStringLiteral("%1-01").arg(benchyear::kFirstDay.year() + 1 - years);
    const QString last = QStringLiteral("%1-12").arg(benchyear::kFirstDay.year());
    const QString file = out.filePath(QStringLiteral("preview.txt"));
    std::vector<double> enginePeaks, toFirst, toLast, floors, peaks;
    int pages = 0;
    for (int i = 0; i < runs; ++i) {
        const testsupport::ChildRun engine = testsupport::runChild(OVI_OUTPUT_CHILD, {"none", dir, file, first, last});
        if (engine.exitCode != 0)
            qFatal("the figures of %d years failed (%d)", years, engine.exitCode);
        enginePeaks.push_back(double(engine.peakKb) / 1024);
        const testsupport::ChildRun r = testsupport::runChild(OVI_OUTPUT_CHILD, {"preview", dir, file, first, last});
        if (r.exitCode != 0)
            qFatal("the preview of %d years failed (%d)", years, r.exitCode);
        QFile f(file);
        f.open(QIODevice::ReadOnly);
        const QList<QByteArray> figures = f.readAll().simplified().split(' ');
        if (figures.size() != 4)
            qFatal("the preview told no figures");
        toFirst.push_back(figures[0].toDouble());
        toLast.push_back(figures[1].toDouble());
        pages = figures[2].toInt();
        floors.push_back(figures[3].toDouble());
        peaks.push_back(double(r.peakKb) / 1024);
    }
    const benchtiming::Figure a = benchtiming::figure(toFirst), b = benchtiming::figure(toLast),
                              f = benchtiming::figure(floors), m = benchtiming::figure(peaks),
                              e = benchtiming::figure(enginePeaks);
    QFile load(QStringLiteral("/proc/loadavg"));
    load.open(QIODevice::ReadOnly);
    std::printf("preview by hour, %d halls, %d year(s), %d pages, min of %d runs (load average %s)\n", benchyear::kHalls,
                years, pages, runs, load.readAll().trimmed().constData());
    std::printf("first page %.3f s (min), median %.3f s, %.1fx the floor (its two charts painted alone, %.3f s) %s\n", a.min,
                a.median, a.min / f.min, f.min, a.median < 3 ? "OK" : "OVER AIM (3 s)");
    std::printf("last page (all %d laid out) %.2f s (min), median %.2f s\n", pages, b.min, b.median);
    std::printf("peak %.0f MB (min), median %.0f MB, %.2fx the floor (the figures alone, %.0f MB) %s\n", m.min, m.median,
                m.min / e.min, e.min, m.median < 200 ? "OK" : "OVER AIM (200 MB)");
    return 0;
}
