// The hall occupancy report by hour for 50 halls over 1, 2 and 4 years (438,000 table lines a
// year) made as --run makes it, each output in a process of its own: its time and its peak
// memory (wait4's ru_maxrss of that child), least of the runs with the median beside it, against
// the floor of the engine's figures alone over one year (the same run writing nothing). Aim:
// every output within 150 MB, whatever the length: the peak of 4 years about that of one.
// Usage: bench_occupancy_memory [directory [runs [years...]]]  (runs: 5 unless given; years:
//        1 2 4 unless given; the year generated there once, the years before it linked to it)

#include "support/childpeak.h"
#include "timing.h"
#include "yearoccupancy.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>
#include <map>
#include <vector>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const QString dir = args.size() > 1 ? args[1] : QDir::temp().filePath(QStringLiteral("ovimetra-bench-occupancy"));
    const int runs = args.size() > 2 ? std::max(1, args[2].toInt()) : 5;
    std::vector<int> lengths;
    for (qsizetype i = 3; i < args.size(); ++i)
        lengths.push_back(std::clamp(args[i].toInt(), 1, 4));
    if (lengths.empty())
        lengths = {1, 2, 4};
    QDir().mkpath(dir);
    benchyear::generate(dir);
    benchyear::linkEarlierYears(dir, *std::max_element(lengths.begin(), lengths.end()));
    QTemporaryDir out;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    std::printf("by hour, %d halls (%d table lines a year), each output made as --run makes it, min of %d runs\n",
                benchyear::kHalls, benchyear::kHalls * benchyear::kDays * 24, runs);
    double floorPeak = 0;
    std::map<std::string, double> firstPeak;   // each output's peak over the shortest length
    for (const int years : lengths) {
        const QString first = QStringLiteral("%1-01").arg(benchyear::kFirstDay.year() + 1 - years);
        const QString last = QStringLiteral("%1-12").arg(benchyear::kFirstDay.year());
        for (const char *format : {"none", "csv", "xlsx", "pdf"}) {
            std::vector<double> times, peaks;
            const QString file = out.filePath(QStringLiteral("report.") + format);
            for (int i = 0; i < runs; ++i) {
                const testsupport::ChildRun r = testsupport::runChild(OVI_OUTPUT_CHILD, {format, dir, file, first, last});
                if (r.exitCode != 0)
                    qFatal("the %s run of %d years failed (%d)", format, years, r.exitCode);
                times.push_back(r.seconds);
                peaks.push_back(double(r.peakKb) / 1024);
            }
            const benchtiming::Figure t = benchtiming::figure(times), m = benchtiming::figure(peaks);
            if (floorPeak == 0)
                floorPeak = m.min;   // the engine alone over the shortest length
            const double shortest = firstPeak.try_emplace(format, m.min).first->second;
            std::printf("%d year(s) %-4s %8.1f MB file: %.2f s (min), median %.2f s; peak %.0f MB (min), median %.0f MB, "
                        "%.2fx the floor (%.0f MB), %.2fx its peak over %d year(s) %s\n",
                        years, format, QByteArray(format) == "none" ? 0.0 : double(QFileInfo(file).size()) / 1e6, t.min,
                        t.median, m.min, m.median, m.min / floorPeak, floorPeak, m.min / shortest, lengths.front(),
                        m.median <= 150 ? "OK" : "OVER AIM (150 MB)");
            std::fflush(stdout);
        }
    }
    return 0;
}
