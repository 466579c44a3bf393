// The archive view over a busy day (40 doors every 300 s plus events, about 11,500 rows), a
// large site's day (100,000 rows) and a day of 2,000,000 rows: opening the view (day table read,
// names looked up, the grid painted on the last row) with its time and the process's peak
// resident memory, and a search and a filter that match nothing, so every row is tested. The
// floor is a plain read of the day table's bytes with one field of every record compared (its
// memory: the process holding those bytes). Prints the minimum of 7 runs with the median beside
// it. Runs offscreen.
#include "common/language.h"
#include "common/tables.h"
#include "platform/dbgrid/dbgrid.h"
#include "server/base/texts.h"
#include "server/forms/conditions.h"
#include "server/forms/filtertext.h"
#include "server/forms/formarch.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QTemporaryDir>
#include <QFile>
#include <QLocale>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

namespace {

constexpr int kRuns = 7;

// The rows are encoded by the table layer's field codec and written after the header in one go
// (an append per row would take minutes for two million rows); the table layer reads them back.
void makeDay(const QString &dir, const QDate &date, int rows)
{
    // The day table is created from the layout first, so its header fixes the field list and
    // record length that the bytes below must follow.
    const tables::Layout layout = tables::dayTable(date);
    tables::createTable(dir, layout);
    const QString path = db::Table::find(dir, layout.fileName);
    db::Header header;
    {
        // The table object lives only in this block, so it is gone before the file is reopened
        // below for raw writing.
        const db::Table day = db::Table::open(dir, layout.fileName);
        header = day.header();
    }
    QByteArray bytes;
    // Room for every record plus the single end byte appended after the loop.
    bytes.reserve(qsizetype(rows) * header.recordLength + 1);
    for (int i = 0; i < rows; ++i) {
        // Rows cycle through 40 doors, and each block of 40 rows shares one time 300 s later than
        // the previous block, wrapping at midnight. For example, i = 85 gives door 5 and step 2,
        // so 00:10:00. A day holds 288 steps, so beyond 11,520 rows the times repeat.
        const int door = i % 40;
        const QTime t = QTime(0, 0).addSecs((i / 40) * 300 % 86400);
        // Door 5 becomes controller "03", door "2". The hall codes stay within 01..98, the halls
        // that makeDirectories writes. Every numeric field stays at or below 16.
        const db::Value row[] = {db::Value(QString::number(door / 2 + 1).rightJustified(2, u'0')),
                                 db::Value(QString::number(door % 2 + 1)),
                                 db::Value(t.toString(QStringLiteral("hh:mm:ss"))), db::Value(i % 17), db::Value(i % 13),
                                 db::Value(i % 50 == 0 ? 7 : i % 2),
                                 db::Value(QString::number(door % 98 + 1).rightJustified(2, u'0')),
                                 db::Value(QString::number((door + 1) % 98 + 1).rightJustified(2, u'0'))};
        // One leading byte per record; floorSeconds skips it with its +1 offset.
        bytes.append(' ');
        for (size_t f = 0; f < header.fields.size(); ++f)
            bytes.append(db::encodeField(header.fields[f], row[f]));
    }
    bytes.append(char(0x1A));
    QFile file(path);
    // The records overwrite everything after the header.
    if (!file.open(QIODevice::ReadWrite) || !file.seek(header.headerLength) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
    // The row count is written little-endian into the four bytes at offset 4. For example, 100,000
    // = 0x000186A0 is written as A0 86 01 00. The reopen below checks that recordCount reads it
    // back.
    const quint32 count = quint32(rows);
    const char countBytes[4] = {char(count), char(count >> 8), char(count >> 16), char(count >> 24)};
    if (!file.seek(4) || file.write(countBytes, 4) != 4)
        qFatal("cannot write %s", qPrintable(path));
    file.close();
    if (db::Table::open(dir, layout.fileName).recordCount() != count)
        qFatal("the table layer does not read %d rows back", rows);
}

void makeDirectories(const QString &dir)
{
    for (const tables::Layout *l : {&tables::spArea(), &tables::spCount()})
        tables::createTable(dir, *l);
    db::Table area = tables::openDirectoryTable(dir, tables::spArea());
    db::Table count = tables::openDirectoryTable(dir, tables::spCount());
    // Hall codes "01".."98" and controller codes "01".."40" are written. makeDay refers to
    // controllers 01..20 only.
    for (int h = 1; h <= 98; ++h)
        area.appendRow({db::Value(QString::number(h).rightJustified(2, u'0')), db::Value(QStringLiteral("Hall %1").arg(h)),
                        db::Value("00:00"), db::Value(true), db::Value(false)});
    for (int c = 1; c <= 40; ++c)
        count.appendRow({db::Value(QString::number(c).rightJustified(2, u'0')), db::Value(QStringLiteral("Controller %1").arg(c)),
                         db::Value(QString::number(c).rightJustified(6, u'0')), db::Value(1 + c % 4), db::Value(false)});
}

// The peak resident memory is measured from here on (the kernel's high-water mark is reset).
void resetPeak()
{
    // Freed heap is returned to the kernel first, and writing "5" to clear_refs resets VmHWM to
    // the current resident size.
    malloc_trim(0);
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (!clear.open(QIODevice::WriteOnly) || clear.write("5") != 1)
        qFatal("cannot reset the peak resident memory");
}

double peakMegabytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    // VmHWM is given in kB, so dividing by 1024 gives MB; "VmHWM: 204800 kB" gives 200. The
    // function returns 0 when the file or the line is missing.
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024;
    }
    return 0;
}

double seconds(const std::function<void()> &work)
{
    QElapsedTimer t;
    t.start();
    work();
    return t.nsecsElapsed() / 1e9;
}

struct Runs {
    std::vector<double> v;
    double min() const { return *std::min_element(v.begin(), v.end()); }
    // This is the middle element after sorting, so with kRuns = 7 it is index 3.
    double median() const
    {
        std::vector<double> s = v;
        std::sort(s.begin(), s.end());
        return s[s.size() / 2];
    }
};

// The floor: the table's records read raw and their first field compared with a key.
double floorSeconds(const QString &dir, const QDate &date, Runs *memory = nullptr)
{
    // The peak is reset before the read, so the recorded memory covers only this table's bytes.
    resetPeak();
    const double s = seconds([&] {
        const db::Table t = db::Table::open(dir, tables::dayTable(date).fileName);
        QByteArray raw;
        const quint32 n = t.readRaw(0, t.recordCount(), raw);
        int hits = 0;
        for (quint32 r = 0; r < n; ++r)
            hits += std::memcmp(raw.constData() + qsizetype(r) * t.recordLength() + 1, "zz", 2) == 0;
        if (hits < 0)
            std::puts("");
    });
    if (memory)
        memory->v.push_back(peakMegabytes());
    return s;
}

void report(const char *what, const Runs &runs, const Runs &floor, int rows)
{
    // The speed uses the minimum time. The ratios pair minimum with minimum and median with
    // median.
    std::printf("%-36s min %8.1f ms  median %8.1f ms  %6.2f M rows/s  ratio to floor %6.1f (median %6.1f)\n", what,
                runs.min() * 1e3, runs.median() * 1e3, rows / runs.min() / 1e6, runs.min() / floor.min(),
                runs.median() / floor.median());
}

void reportMemory(const char *what, const Runs &peak, const Runs &floor)
{
    std::printf("%-36s peak RSS min %7.1f MB  median %7.1f MB  floor (the bytes read) min %7.1f MB  median %7.1f MB\n",
                what, peak.min(), peak.median(), floor.min(), floor.median());
}

struct Day {
    QDate date;
    int rows;
    const char *open;
    const char *memory;
};

} // namespace

int main(int argc, char **argv)
{
    // The platform must be set before QApplication is constructed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir dir;
    const Day days[] = {{QDate(2026, 12, 1), 11500, "archive open, 11,500 rows", "memory, 11,500 rows"},
                        {QDate(2026, 12, 2), 100000, "archive open, 100,000 rows", "memory, 100,000 rows"},
                        {QDate(2026, 12, 3), 2000000, "archive open, 2,000,000 rows", "memory, 2,000,000 rows"}};
    makeDirectories(dir.path());
    for (const Day &d : days)
        makeDay(dir.path(), d.date, d.rows);
    const common::InterfaceTexts texts(server::serverLanguageKeys());
    // The image is larger than the 700x407 form, so the whole grid viewport fits when rendered.
    static QImage image(1024, 768, QImage::Format_ARGB32_Premultiplied);

    for (const Day &day : days) {
        Runs open, floor, peak, floorPeak;
        for (int run = 0; run < kRuns; ++run) {
            // Each run measures the floor just before the open, so both see similar cache and load
            // conditions.
            floor.v.push_back(floorSeconds(dir.path(), day.date, &floorPeak));
            resetPeak();
            open.v.push_back(seconds([&] {
                server::TFormArch form(nullptr, day.date, dir.path(), texts);
                form.resize(700, 407);
                form.show();
                // Rendering paints the grid. The check below requires every row to be loaded and
                // the current row to be the last one.
                form.RzDBGrid3->viewport()->render(&image);
                if (form.tblTabArch.recordCount() != day.rows || form.tblTabArch.row() != day.rows - 1)
                    qFatal("the view does not show the day's %d rows", day.rows);
            }));
            // The peak is read after the form is destroyed at the end of the lambda, so it
            // includes everything the open allocated.
            peak.v.push_back(peakMegabytes());
        }
        report(day.open, open, floor, day.rows);
        reportMemory(day.memory, peak, floorPeak);
    }

    // Only the 100,000- and 2,000,000-row days are searched and filtered.
    for (const Day &day : {days[1], days[2]}) {
        server::TFormArch form(nullptr, day.date, dir.path(), texts);
        db::Dataset &data = form.tblTabArch;
        server::SearchConditions c;
        // Neither condition can match makeDay's rows, since codes are digits and counts stay below
        // 17, so the search scans to the end.
        c.place(server::ConditionElement::comparison("N", "NUM_COUNT", server::Op::Exact, "zz"));
        c.connective(true, "ИЛИ", "or");
        c.place(server::ConditionElement::comparison("C", "COUNT_1", server::Op::GreaterEqual, "1000"));
        // The filter repeats the search condition as text over the dataset's fields.
        const server::FilterExpression filter("(NUM_COUNT = 'zz' or COUNT_1 >= 1000 )", data.tableFields());
        Runs search, filtering, floor;
        for (int run = 0; run < kRuns; ++run) {
            floor.v.push_back(floorSeconds(dir.path(), day.date));
            // Each run's search starts from the same current row.
            data.moveTo(5);
            search.v.push_back(seconds([&] { server::RunSearch(data, c, server::SearchFrom::Start, "%s"); }));
            filtering.v.push_back(seconds([&] {
                data.setFilter([&filter](const std::vector<db::Value> &r) { return filter.test(r); });
            }));
            // The filter is cleared after each timing, so the next run filters the full day again.
            data.setFilter({});
        }
        // The English locale groups digits, giving labels like "100,000" that match the open
        // lines.
        const QByteArray rows = QLocale(QLocale::English).toString(day.rows).toLatin1();
        report(("search, " + rows + " rows").constData(), search, floor, day.rows);
        report(("filter, " + rows + " rows").constData(), filtering, floor, day.rows);
    }
    return 0;
}
