// What putting an answer's rows on disk before its confirmation costs: answers of 90 records
// stored in a day table and confirmed (the note written, the rows appended and synced, the note
// marked stored, then dropped), against the same run with the table syncs left out, beside one
// bare fdatasync of the same disk; and a download round of two controllers over a simulated line
// against the shortest transactions interval (5 minutes).
// Usage: bench_download [answers per run (40)] [records per controller in a round (450)]
// The directory is made under $TMPDIR: point it at the disk the database lives on.

#include "common/tables.h"
#include "platform/db/dbf.h"
#include "server/base/logsink.h"
#include "server/link/counterport.h"
#include "server/link/frames.h"
#include "server/loop/daytables.h"
#include "tools/controller-sim/controllersim.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int kRuns = 7;
const QDate kDay(2024, 5, 17);

class NullLog : public server::LogSink {
public:
    void WriteLog(bool, const QString &, bool, const QString &, const QString &, int) override {}
};

struct Figures {
    double min = 0;
    double median = 0;
};

Figures figures(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2]};
}

void syncTables(bool on)
{
    if (on)
        db::Table::setSyncHook({});
    else
        db::Table::setSyncHook([](const QString &) { return -1; });
}

// Milliseconds per answer: stored, then confirmed.
double storeRun(int answers, bool sync)
{
    QTemporaryDir dir;
    server::DayTableStore store(dir.path());
    const server::ControllerDoors doors{{{0, "01", "02"}, {1, "03", "04"}}};
    std::vector<std::vector<server::TransRow>> all;
    int n = 0;
    for (int a = 0; a < answers; ++a) {
        std::vector<server::TransRow> rows;
        for (int i = 0; i < 90; ++i, ++n) {
            const auto record = sim::transactionRecord(0x00, std::uint16_t(n), 1, QDateTime(kDay, QTime(0, 0)).addSecs(n));
            rows.push_back(server::parseTransaction(record.data(), "05", doors, QDate(2026, 12, 14)));
        }
        all.push_back(std::move(rows));
    }
    syncTables(sync);
    QElapsedTimer t;
    t.start();
    for (const auto &rows : all) {
        if (!store.StoreAnswer("05", rows).stored) {
            std::fprintf(stderr, "an answer was not stored\n");
            std::exit(1);
        }
        store.AnswerConfirmed("05", int(rows.size()));
    }
    const double ms = double(t.nsecsElapsed()) / 1e6 / answers;
    syncTables(true);
    return ms;
}

// Milliseconds of one write of a day table's record size followed by fdatasync, on the same disk.
double bareSync()
{
    QTemporaryDir dir;
    const QByteArray path = QFile::encodeName(dir.filePath("floor"));
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    const char record[27] = {};
    std::vector<double> v;
    for (int i = 0; i < 50; ++i) {
        QElapsedTimer t;
        t.start();
        if (::pwrite(fd, record, sizeof record, off_t(i) * qint64(sizeof record)) != qint64(sizeof record) || ::fdatasync(fd) != 0)
            std::fprintf(stderr, "the floor's write failed\n");
        v.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    ::close(fd);
    return figures(v).median;
}

// Seconds of one download round: both controllers emptied of `records` records each.
double roundRun(int records, bool sync)
{
    sim::ControllerSim line;
    const char *const controllers[2][2] = {{"05", "001234"}, {"12", "987654"}};
    QTemporaryDir dir;
    for (const tables::Layout *l : {&tables::spCount(), &tables::spDoor(), &tables::spArea()})
        tables::createTable(dir.path(), *l);
    for (const auto &c : controllers) {
        line.addController(QString::fromLatin1(c[0]), QString::fromLatin1(c[1]));
        for (int i = 0; i < records; ++i)
            line.addTransaction(QString::fromLatin1(c[0]),
                                sim::transactionRecord(0x00, std::uint16_t(i), 1, QDateTime(kDay, QTime(8, 0)).addSecs(i)));
    }
    const QString config = dir.filePath("config_srv.ini");
    {
        QFile f(config);
        if (!f.open(QIODevice::WriteOnly) || f.write("[SERIAL]\r\nCOM1=" + line.devicePath().toLocal8Bit() + "\r\n") <= 0)
            std::exit(1);
    }
    NullLog log;
    server::LinkContext context;
    context.log = &log;
    context.configPath = config;
    server::TCounterPort port("1", context);
    if (!port.OpenPort()) {
        std::fprintf(stderr, "cannot open the simulated line\n");
        std::exit(1);
    }
    syncTables(sync);
    QElapsedTimer t;
    t.start();
    bool ok = true;
    {
        server::DayTableStore store(dir.path());
        for (const auto &c : controllers)
            ok = port.GetTrans(true, QString::fromLatin1(c[0]), QString::fromLatin1(c[1]), store) && ok;
    }
    const double s = double(t.nsecsElapsed()) / 1e9;
    syncTables(true);
    if (!ok || !line.state("05").transactions.empty() || !line.state("12").transactions.empty()) {
        std::fprintf(stderr, "the round did not empty both stores\n");
        std::exit(1);
    }
    return s;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int answers = argc > 1 ? std::max(1, atoi(argv[1])) : 40;
    const int records = argc > 2 ? std::max(1, atoi(argv[2])) : 450;

    std::vector<double> with, without;
    for (int r = 0; r < kRuns; ++r) {
        with.push_back(storeRun(answers, true));
        without.push_back(storeRun(answers, false));
    }
    const Figures w = figures(with), wo = figures(without);
    const double floor = bareSync();
    std::printf("stored and confirmed answers of 90 records, %d answers x %d runs, min (median)\n", answers, kRuns);
    std::printf("  with the day table synced:   %8.2f ms (%8.2f) per answer\n", w.min, w.median);
    std::printf("  without it:                  %8.2f ms (%8.2f) per answer\n", wo.min, wo.median);
    std::printf("  ratio:                       %8.2f x (%8.2f)\n", w.min / wo.min, w.median / wo.median);
    std::printf("  one bare write + fdatasync:  %8.2f ms (median of 50, the floor of one sync)\n", floor);

    std::vector<double> roundWith, roundWithout;
    for (int r = 0; r < 5; ++r) {
        roundWith.push_back(roundRun(records, true));
        roundWithout.push_back(roundRun(records, false));
    }
    const Figures rw = figures(roundWith), rwo = figures(roundWithout);
    // On the line per answer of 90 records: select 12 + answer 998, select 12 + "OK" 2 + data frame
    // 7 + 06 06 2, 10 bits a byte at 115200 baud; and the final select and 04 04.
    const int answersPerController = (records + 89) / 90;
    const double lineS = 2 * (answersPerController * (12 + 998 + 12 + 2 + 7 + 2) + 12 + 2) * 10.0 / 115200;
    std::printf("download round of two controllers with %d records each, 5 runs, min (median)\n", records);
    std::printf("  with the day tables synced:  %8.2f s (%8.2f)\n", rw.min, rw.median);
    std::printf("  without it:                  %8.2f s (%8.2f)\n", rwo.min, rwo.median);
    std::printf("  ratio:                       %8.2f x (%8.2f)\n", rw.min / rwo.min, rw.median / rwo.median);
    std::printf("  line time of its bytes:      %8.2f s at 115200 baud (the floor)\n", lineS);
    std::printf("  share of a 5-minute interval: %7.2f %% (%7.2f %%)\n", 100 * rw.min / 300, 100 * rw.median / 300);
    return 0;
}
