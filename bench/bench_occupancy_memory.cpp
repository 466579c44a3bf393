// The hall occupancy report of a year by hour for 50 halls (438,000 table lines) made as --run
// makes it, each output in a process of its own: its time and its peak memory (wait4's
// ru_maxrss of that child), least of 5 runs with the median beside it, against the floor of the
// engine's figures alone (the same run writing nothing). Aim: every output within 150 MB.
// Usage: bench_occupancy_memory [directory]  (the year generated there once, reused afterwards)

#include "support/childpeak.h"
#include "timing.h"
#include "yearoccupancy.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>
#include <vector>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const QString dir = args.size() > 1 ? args[1] : QDir::temp().filePath(QStringLiteral("ovimetra-bench-occupancy"));
    QDir().mkpath(dir);
    benchyear::generate(dir);
    QTemporaryDir out;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    std::printf("a year by hour, %d halls (%d table lines), each output made as --run makes it\n", benchyear::kHalls,
                benchyear::kHalls * benchyear::kDays * 24);
    benchtiming::Figure floorTime, floorPeak;
    for (const char *format : {"none", "csv", "xlsx", "pdf"}) {
        std::vector<double> times, peaks;
        const QString file = out.filePath(QStringLiteral("year.") + format);
        for (int i = 0; i < 5; ++i) {
            const testsupport::ChildRun r = testsupport::runChild(OVI_OUTPUT_CHILD, {format, dir, file, "2025-01", "2025-12"});
            if (r.exitCode != 0)
                qFatal("the %s run failed (%d)", format, r.exitCode);
            times.push_back(r.seconds);
            peaks.push_back(double(r.peakKb) / 1024);
        }
        const benchtiming::Figure t = benchtiming::figure(times), m = benchtiming::figure(peaks);
        if (QByteArray(format) == "none") {
            floorTime = t;
            floorPeak = m;
            std::printf("the engine's figures alone (the floor): %.2f s (min of 5), median %.2f s; peak %.0f MB (min of 5), median %.0f MB\n",
                        t.min, t.median, m.min, m.median);
            continue;
        }
        std::printf("%-4s %8.1f MB file: %.2f s (min of 5), median %.2f s, %.2fx the floor; peak %.0f MB (min of 5), median %.0f MB, "
                    "%.0f MB above the floor (aim: within 150 MB) %s\n",
                    format, double(QFileInfo(file).size()) / 1e6, t.min, t.median, t.min / floorTime.min, m.min, m.median,
                    m.min - floorPeak.min, m.median <= 150 ? "OK" : "OVER AIM");
    }
    return 0;
}
