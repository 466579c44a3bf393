// The archive view over a busy day (40 doors every 300 s plus events, about 11,500 rows) and a
// large site's day (100,000 rows): opening the view (day table read, names looked up, the grid
// painted on the last row), and a search and a filter over the 100,000 rows that match nothing,
// so every row is tested. The floor is a plain read of the day table's bytes with one field of
// every record compared. Prints the minimum of 7 runs with the median beside it. Runs offscreen.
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

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

namespace {

constexpr int kRuns = 7;

void makeDay(const QString &dir, const QDate &date, int rows)
{
    tables::createTable(dir, tables::dayTable(date));
    db::Table day = db::Table::open(dir, tables::dayTable(date).fileName);
    for (int i = 0; i < rows; ++i) {
        const int door = i % 40;
        const QTime t = QTime(0, 0).addSecs((i / 40) * 300 % 86400);
        day.appendRow({db::Value(QString::number(door / 2 + 1).rightJustified(2, u'0')), db::Value(QString::number(door % 2 + 1)),
                       db::Value(t.toString(QStringLiteral("hh:mm:ss"))), db::Value(i % 17), db::Value(i % 13),
                       db::Value(i % 50 == 0 ? 7 : i % 2), db::Value(QString::number(door % 98 + 1).rightJustified(2, u'0')),
                       db::Value(QString::number((door + 1) % 98 + 1).rightJustified(2, u'0'))});
    }
}

void makeDirectories(const QString &dir)
{
    for (const tables::Layout *l : {&tables::spArea(), &tables::spCount()})
        tables::createTable(dir, *l);
    db::Table area = tables::openDirectoryTable(dir, tables::spArea());
    db::Table count = tables::openDirectoryTable(dir, tables::spCount());
    for (int h = 1; h <= 98; ++h)
        area.appendRow({db::Value(QString::number(h).rightJustified(2, u'0')), db::Value(QStringLiteral("Hall %1").arg(h)),
                        db::Value("00:00"), db::Value(true), db::Value(false)});
    for (int c = 1; c <= 40; ++c)
        count.appendRow({db::Value(QString::number(c).rightJustified(2, u'0')), db::Value(QStringLiteral("Controller %1").arg(c)),
                         db::Value(QString::number(c).rightJustified(6, u'0')), db::Value(1 + c % 4), db::Value(false)});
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
    double median() const
    {
        std::vector<double> s = v;
        std::sort(s.begin(), s.end());
        return s[s.size() / 2];
    }
};

// The floor: the table's records read raw and their first field compared with a key.
double floorSeconds(const QString &dir, const QDate &date)
{
    return seconds([&] {
        const db::Table t = db::Table::open(dir, tables::dayTable(date).fileName);
        QByteArray raw;
        const quint32 n = t.readRaw(0, t.recordCount(), raw);
        int hits = 0;
        for (quint32 r = 0; r < n; ++r)
            hits += std::memcmp(raw.constData() + qsizetype(r) * t.recordLength() + 1, "zz", 2) == 0;
        if (hits < 0)
            std::puts("");
    });
}

void report(const char *what, const Runs &runs, const Runs &floor, int rows)
{
    std::printf("%-34s min %8.1f ms  median %8.1f ms  %6.2f M rows/s  ratio to floor %6.1f (median %6.1f)\n", what,
                runs.min() * 1e3, runs.median() * 1e3, rows / runs.min() / 1e6, runs.min() / floor.min(),
                runs.median() / floor.median());
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir dir;
    const QDate busy(2026, 12, 1), large(2026, 12, 2);
    makeDirectories(dir.path());
    makeDay(dir.path(), busy, 11500);
    makeDay(dir.path(), large, 100000);
    const common::InterfaceTexts texts(server::serverLanguageKeys());
    static QImage image(1024, 768, QImage::Format_ARGB32_Premultiplied);

    for (const auto &day : {std::pair{busy, 11500}, std::pair{large, 100000}}) {
        // Plain copies: lambdas below capture them (clang does not capture structured bindings).
        const QDate date = day.first;
        const int rows = day.second;
        Runs open, floor;
        for (int run = 0; run < kRuns; ++run) {
            floor.v.push_back(floorSeconds(dir.path(), date));
            open.v.push_back(seconds([&] {
                server::TFormArch form(nullptr, date, dir.path(), texts);
                form.resize(700, 407);
                form.show();
                form.RzDBGrid3->viewport()->render(&image);
            }));
        }
        report(rows == 11500 ? "archive open, 11,500 rows" : "archive open, 100,000 rows", open, floor, rows);
    }

    server::TFormArch form(nullptr, large, dir.path(), texts);
    db::Dataset &data = form.tblTabArch;
    server::SearchConditions c;
    c.place(server::ConditionElement::comparison("N", "NUM_COUNT", server::Op::Exact, "zz"));
    c.connective(true, "ИЛИ", "or");
    c.place(server::ConditionElement::comparison("C", "COUNT_1", server::Op::GreaterEqual, "1000"));
    const server::FilterExpression filter("(NUM_COUNT = 'zz' or COUNT_1 >= 1000 )", data.tableFields());
    Runs search, filtering, floor;
    for (int run = 0; run < kRuns; ++run) {
        floor.v.push_back(floorSeconds(dir.path(), large));
        data.moveTo(5);
        search.v.push_back(seconds([&] { server::RunSearch(data, c, server::SearchFrom::Start, "%s"); }));
        filtering.v.push_back(seconds([&] {
            data.setFilter([&filter](const std::vector<db::Value> &r) { return filter.test(r); });
        }));
        data.setFilter({});
    }
    report("search, 100,000 rows", search, floor, 100000);
    report("filter, 100,000 rows", filtering, floor, 100000);
    return 0;
}
