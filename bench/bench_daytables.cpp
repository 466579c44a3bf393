// A year of day tables (365 files, 40 doors, a row every 5 minutes: 11,520 rows each) read
// through the table layer, summing COUNT_1, against a plain read of the same bytes from the
// page cache. Usage: bench_daytables [directory]  (generated there once, reused afterwards)
#include "common/tables.h"
#include "platform/db/dbf.h"
#include "rawfiles.h"

#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int kDays = 365;
constexpr int kDoors = 40;
constexpr int kRowsPerDoor = 24 * 60 / 5;
// The floor reads in 64 KiB blocks, as this benchmark always has, so that its figures compare.
constexpr size_t kFloorBlock = size_t(1) << 16;
const QDate kFirstDay(2025, 1, 1);

// Writes the records in one go (the generator is not what is measured): the layer makes the
// empty table, then the rows and the count are put in place.
void generate(const QString &dir)
{
    for (int d = 0; d < kDays; ++d) {
        const QDate date = kFirstDay.addDays(d);
        const QString name = tables::dayTableName(date);
        if (!db::Table::find(dir, name).isEmpty())
            continue;
        tables::ensureDayTable(dir, date);
        db::Header h;
        {
            db::Table t = db::Table::open(dir, name);
            h = t.header();
        }
        QByteArray rows;
        rows.reserve(kDoors * kRowsPerDoor * h.recordLength + 1);
        for (int slot = 0; slot < kRowsPerDoor; ++slot) {
            const QString time = QStringLiteral("%1:%2:00").arg(slot / 12, 2, 10, QLatin1Char('0')).arg(slot % 12 * 5, 2, 10, QLatin1Char('0'));
            for (int door = 0; door < kDoors; ++door) {
                QByteArray r = " ";
                r += QByteArray::number(door / 2 + 1).rightJustified(2, '0');
                r += QByteArray::number(door % 2 + 1);
                r += time.toLatin1();
                r += QByteArray::number((slot * 7 + door) % 50).rightJustified(5, ' ');
                r += QByteArray::number((slot * 3 + door) % 40).rightJustified(5, ' ');
                r += "0";
                r += "0102";
                rows += r;
            }
        }
        benchraw::fillTable(QDir(dir).filePath(name), h.headerLength, rows, kDoors * kRowsPerDoor);
    }
}

qint64 layerSum(const QString &dir, const QStringList &names, qint64 &rows)
{
    qint64 sum = 0;
    rows = 0;
    db::OpenOptions o;
    o.readOnly = true;
    for (const QString &name : names) {
        db::Table t = db::Table::open(dir, name, o);
        const int col = t.fieldIndex(QStringLiteral("COUNT_1"));
        for (db::Cursor c(t); c.next();) {
            ++rows;
            if (!c.deleted())
                sum += c.integer(col).value_or(0);
        }
    }
    return sum;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::temp().filePath(QStringLiteral("ovimetra-bench-daytables"));
    QDir().mkpath(dir);
    QElapsedTimer gen;
    gen.start();
    generate(dir);
    QStringList names, paths;
    for (int d = 0; d < kDays; ++d) {
        names << tables::dayTableName(kFirstDay.addDays(d));
        paths << QDir(dir).filePath(names.back());
    }
    std::printf("day tables in %s (ready in %.1f s)\n", qPrintable(dir), gen.elapsed() / 1000.0);

    benchraw::readFiles(paths, kFloorBlock); // warm the page cache
    double plainBest = 1e9, layerBest = 1e9;
    qint64 bytes = 0, rows = 0, sum = 0;
    for (int run = 0; run < 5; ++run) {
        QElapsedTimer t;
        t.start();
        bytes = benchraw::readFiles(paths, kFloorBlock);
        plainBest = std::min(plainBest, t.nsecsElapsed() / 1e9);
        t.restart();
        sum = layerSum(dir, names, rows);
        layerBest = std::min(layerBest, t.nsecsElapsed() / 1e9);
    }
    std::printf("plain read : %lld bytes in %.3f s (%.0f MB/s)\n", static_cast<long long>(bytes), plainBest, bytes / plainBest / 1e6);
    std::printf("table layer: %lld rows in %.3f s (%.1f million rows/s), sum of COUNT_1 = %lld\n",
                static_cast<long long>(rows), layerBest, rows / layerBest / 1e6, static_cast<long long>(sum));
    const double ratio = layerBest / plainBest;
    std::printf("ratio to the plain read: %.2fx (aim: within 3x) %s\n", ratio, ratio <= 3.0 ? "OK" : "SLOWER THAN AIM");
    return 0;
}
