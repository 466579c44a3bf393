// The door report over the chain database, against a real PostgreSQL of the benchmark's own:
// a year (2025) of 100 sites generated straight into ovimetra.passages by COPY (not through the
// shipper), 500 rows a site and day: 2 controllers x 2 doors, each door's rows by the local
// hour as a shop's or museum's day goes (one an hour at night, rising to 11 an hour in the early
// afternoon, 125 a day), each site in one of five time zones; the month sums
// (ovimetra.month_hours) kept by the schema's triggers as the rows come. VACUUM ANALYZE after
// loading (so that no autovacuum falls into the timings). Both reports are of whole months and
// whole hours: the engine reads the month sums, and says so.
//   month: the year by month over every door of every site (kind 1, split by month), with each
//          site's figures (lastBySite), run by the report engine through ChainSource (its
//          connection opened beforehand and kept from run to run, as the floor's is; Report.dbf
//          in a folder of its own),
//          against the very statement it sent, its values written into its text, run through
//          libpq straight on an open connection (the floor: the database's own time and the
//          rows' transfer), with psql -f as a process beside it. Aim: at most 1.5x.
//   hour:  the year by hour (24 time entries) across every site, by the engine. Aim: under 1 s.
//   shapes: every shape across every site in one table: whole months and hours (the month sums),
//          chosen days, weekdays and the last days with and without times of day (the coarser sums
//          or the day sums), times off the quarter hours and single minutes (the sums for their
//          whole quarters, the passages of their edge quarters); each by the engine against its
//          own statement through libpq (its time in the database and the rows' transfer) and
//          against the same report on the first site's own folder of day tables (written from the
//          same rows; its total checked against the chain's figures for that site). Aim: every
//          shape under 1 s, within 2x of the folder's one site. The load average is printed.
// Runs taken in turns after one unmeasured run; the least is the figure, the median beside it.
// Every figure is checked against the sums the generator kept.
//
//     bench_chain_report [month|hour|shapes] [sites]   (default every case, 100 sites)
//     bench_chain_report --hold [sites]          (load, print the connection, wait for Enter:
//                                                 for EXPLAIN ANALYZE by hand)

#include "reports/engine/chainsource.h"
#include "reports/engine/foldersource.h"
#include "reports/engine/run.h"
#include "server/chain/admin.h"
#include "platform/pg/pg.h"
#include "common/chain/schema.h"
#include "platform/clock/clock.h"
#include "support/postgres.h"
#include "timing.h"
#include "yeartables.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <numeric>
#include <random>
#include <thread>

using namespace benchtiming;

namespace {

const QDate kFirst(2025, 1, 1);
constexpr int kDays = 365;
constexpr int kControllers = 2, kDoors = 2;
// a door's rows in each local hour
constexpr std::array<int, 24> kRowsPerDoorHour{1, 1, 1, 1, 1, 1, 1, 3, 5, 7, 8, 9, 10, 11, 11, 10, 9, 9, 8, 7, 5, 3, 2, 1};
constexpr int kRowsPerSiteDay = kControllers * kDoors * std::accumulate(kRowsPerDoorHour.begin(), kRowsPerDoorHour.end(), 0);
const std::array<const char *, 5> kZones{"Europe/Moscow", "Asia/Yekaterinburg", "Europe/Kaliningrad", "Asia/Novosibirsk", "Europe/Samara"};
// The loading connections (the build rule's three jobs).
constexpr int kLoaders = 3;

std::string siteName(int s)
{
    char name[16];
    std::snprintf(name, sizeof name, "s%03d", s + 1);
    return name;
}

// What the report's entries ("cc:d: Door >") add up to: per site by month and by local hour;
// over every site by door, day and minute of the day.
struct Expected {
    std::vector<std::array<qint64, 12>> month;
    std::vector<std::array<qint64, 24>> hour;
    std::vector<qint64> minute;
};
constexpr int kDoorKeys = kControllers * kDoors;
size_t minuteAt(int doorKey, int day, int minute)
{
    return (size_t(doorKey) * kDays + size_t(day)) * 1440 + size_t(minute);
}

// One site's year as COPY text in its local time (the loading session's zone is the site's).
std::string siteYear(int site, Expected &e, std::vector<qint64> &minute)
{
    const std::string name = siteName(site);
    std::string out;
    out.reserve(size_t(kRowsPerSiteDay) * kDays * 64);
    std::mt19937 rng(unsigned(site) + 1);
    char line[192];
    for (int d = 0; d < kDays; ++d) {
        const QDate day = kFirst.addDays(d);
        const std::string iso = day.toString(Qt::ISODate).toStdString();
        int seq = 0;
        for (int c = 1; c <= kControllers; ++c) {
            for (int door = 1; door <= kDoors; ++door) {
                const int direction = (c + door) % 2;
                for (int h = 0; h < 24; ++h) {
                    const int n = kRowsPerDoorHour[size_t(h)];
                    for (int k = 0; k < n; ++k) {
                        const int s = h * 3600 + k * 3600 / n + int(rng() % unsigned(3600 / n));
                        const int c1 = int(rng() % unsigned(1 + 3 * n)), c2 = int(rng() % unsigned(1 + 2 * n));
                        // the stamp twice: the instant in the session's zone (the site's), and its local time
                        std::snprintf(line, sizeof line, "%s\t%02d\t%d\t%s %02d:%02d:%02d\t%d\t%d\t%d\t%02d\t00\t%s\t%d\t%s %02d:%02d:%02d\n",
                                      name.c_str(), c, door, iso.c_str(), s / 3600, s / 60 % 60, s % 60, c1, c2, direction, c,
                                      iso.c_str(), ++seq, iso.c_str(), s / 3600, s / 60 % 60, s % 60);
                        out += line;
                        // a door's "in" entry: COUNT_1 of direction 0, COUNT_2 of direction 1
                        const int figure = direction == 0 ? c1 : c2;
                        e.month[size_t(site)][size_t(day.month() - 1)] += figure;
                        e.hour[size_t(site)][size_t(h)] += figure;
                        minute[minuteAt((c - 1) * kDoors + door - 1, d, s / 60)] += figure;
                    }
                }
            }
        }
    }
    return out;
}

// The chain's sites, doors, halls and day marks, then every site's year on kLoaders connections.
Expected load(const std::string &admin, int sites)
{
    pg::Connection c(admin);
    std::string names = "{", zones = "{";
    for (int s = 0; s < sites; ++s) {
        names += (s ? "," : "") + siteName(s);
        zones += std::string(s ? "," : "") + kZones[size_t(s) % kZones.size()];
    }
    c.exec("INSERT INTO ovimetra.sites (site, role_name, time_zone) SELECT s, 'ovimetra_site_' || s, z "
           "FROM unnest($1::text[], $2::text[]) AS t(s, z)",
           {names + "}", zones + "}"});
    c.exec("INSERT INTO ovimetra.doors (site, controller, door, valid_from, name, hall_1, hall_2, direction) "
           "SELECT s.site, lpad(k::text, 2, '0'), d::text, '2024-12-01', 'Door ' || k || ':' || d, lpad(k::text, 2, '0'), '00', "
           "(k + d) % 2 FROM ovimetra.sites s, generate_series(1, $1::int) k, generate_series(1, $2::int) d",
           {std::to_string(kControllers), std::to_string(kDoors)});
    c.exec("INSERT INTO ovimetra.halls (site, hall, valid_from, name, capacity) "
           "SELECT s.site, lpad(k::text, 2, '0'), '2024-12-01', 'Hall ' || k, 200 FROM ovimetra.sites s, generate_series(1, $1::int) k",
           {std::to_string(kControllers)});
    c.exec("INSERT INTO ovimetra.passage_marks (site, day, rows) SELECT s.site, d::date, $3::int "
           "FROM ovimetra.sites s, generate_series($1::date, $2::date, interval '1 day') d",
           {kFirst.toString(Qt::ISODate).toStdString(), kFirst.addDays(kDays - 1).toString(Qt::ISODate).toStdString(),
            std::to_string(kRowsPerSiteDay)});
    for (QDate m = kFirst.addMonths(-1); m <= kFirst.addMonths(12); m = m.addMonths(1))
        c.exec("SELECT ovimetra.ensure_month($1::timestamptz)", {m.toString(Qt::ISODate).toStdString() + " 12:00+00"});

    Expected e;
    e.month.assign(size_t(sites), {});
    e.hour.assign(size_t(sites), {});
    std::vector<std::thread> loaders;
    std::vector<std::string> failures(kLoaders);
    std::vector<std::vector<qint64>> minutes(kLoaders, std::vector<qint64>(size_t(kDoorKeys) * kDays * 1440));
    for (int k = 0; k < kLoaders; ++k) {
        loaders.emplace_back([&, k] {
            try {
                pg::Connection l(admin);
                for (int s = k; s < sites; s += kLoaders) {
                    const std::string text = siteYear(s, e, minutes[size_t(k)]);
                    l.exec(std::string("SET TimeZone = '") + kZones[size_t(s) % kZones.size()] + "'");
                    l.copyIn("COPY ovimetra.passages (site, controller, door, event_time, count_1, count_2, direction, hall_1, "
                             "hall_2, day, seq, local_time) FROM STDIN",
                             text);
                }
            } catch (const std::exception &x) {
                failures[size_t(k)] = x.what();
            }
        });
    }
    for (std::thread &t : loaders)
        t.join();
    for (const std::string &f : failures) {
        if (!f.empty())
            throw std::runtime_error("loading failed: " + f);
    }
    e.minute = std::move(minutes.front());
    for (size_t k = 1; k < minutes.size(); ++k) {
        for (size_t i = 0; i < e.minute.size(); ++i)
            e.minute[i] += minutes[k][i];
    }
    return e;
}

reports::RunDescription yearOfDoors()
{
    reports::RunDescription d;
    d.type = 1;
    d.firstMonth = kFirst;
    d.lastMonth = kFirst.addMonths(11);
    for (int c = 1; c <= kControllers; ++c) {
        for (int door = 1; door <= kDoors; ++door)
            d.doorArea << QStringLiteral("%1:%2: Door >").arg(c, 2, 10, QLatin1Char('0')).arg(door);
    }
    return d;
}

// The statement with its values written into its text as literals, as one would type it.
std::string literalSql(const reports::ChainSource::Statement &s)
{
    std::string sql = s.sql;
    for (size_t i = s.params.size(); i >= 1; --i) {   // $12 before $1
        const std::string mark = "$" + std::to_string(i);
        std::string quoted = "'";
        for (char ch : s.params[i - 1]) {
            if (ch == '\'')
                quoted += '\'';
            quoted += ch;
        }
        quoted += '\'';
        for (size_t at = sql.find(mark); at != std::string::npos; at = sql.find(mark, at + quoted.size()))
            sql.replace(at, mark.size(), quoted);
    }
    return sql;
}

struct EngineRun {
    double seconds = 0;
    std::vector<reports::Row> rows;
    std::map<QString, std::vector<reports::DaySums>> bySite;
    std::string sql;
    std::string reads;   // the sums (or passages) the statement read
};

// The report engine over the chain, its connection opened before the first run and kept, as the
// floor's is: every run after the first finds a warm backend, like the floor's statements.
struct ChainEngine {
    QTemporaryDir dir;   // Report.dbf
    reports::ChainSource *chain = nullptr;
    std::unique_ptr<reports::ReportEngine> engine;

    explicit ChainEngine(const std::string &reader, const QStringList &sites = {})
    {
        auto source = std::make_unique<reports::ChainSource>(QString::fromStdString(reader), sites);
        chain = source.get();
        chain->siteNames();
        engine = std::make_unique<reports::ReportEngine>(dir.path(), std::move(source));
    }
    EngineRun run(const reports::RunDescription &d)
    {
        EngineRun out;
        reports::RunResult r;
        out.seconds = seconds([&] { r = engine->run(d); });
        engine->releaseResultTable();
        if (r.end != reports::RunResult::End::Completed)
            throw std::runtime_error("the report failed: " + r.message.toStdString());
        out.rows = r.rows;
        out.bySite = chain->lastBySite();
        out.sql = literalSql(chain->lastStatement());
        const reports::ChainSource::Statement &last = chain->lastStatement();
        const std::string edges = "the passages of " + std::to_string(last.edges) + " edges";
        out.reads = last.edges == 0 ? reports::ChainSource::nameOf(last.reads)
                    : last.reads == reports::ChainSource::Reads::Passages
                        ? edges
                        : std::string(reports::ChainSource::nameOf(last.reads)) + " and " + edges;
        return out;
    }
};

// The engine's figures against the generator's; the first difference, or "".
std::string checkMonths(const EngineRun &r, const Expected &e, const QStringList &sites, int entries)
{
    if (r.rows.size() != 12 || r.bySite.size() != size_t(sites.size()))
        return "rows or sites missing";
    std::array<qint64, 12> all{};
    for (qsizetype s = 0; s < sites.size(); ++s) {
        std::array<qint64, 12> own{};
        const std::vector<reports::DaySums> &days = r.bySite.at(sites[s]);
        for (int d = 0; d < kDays && size_t(d) < days.size(); ++d) {
            for (int k = 0; k < entries; ++k)
                own[size_t(kFirst.addDays(d).month() - 1)] += days[size_t(d)].values.at(size_t(k));
        }
        if (own != e.month[size_t(s)])
            return "site " + sites[s].toStdString() + " differs";
        for (size_t m = 0; m < 12; ++m)
            all[m] += own[m];
    }
    for (size_t m = 0; m < 12; ++m) {
        if (r.rows[m].value != all[m])
            return "month " + std::to_string(m + 1) + " differs";
    }
    return {};
}

std::string checkHours(const EngineRun &r, const Expected &e)
{
    if (r.rows.size() != 24)
        return "rows missing";
    for (size_t h = 0; h < 24; ++h) {
        qint64 all = 0;
        for (const auto &site : e.hour)
            all += site[h];
        if (r.rows[h].value != all)
            return "hour " + std::to_string(h) + " differs";
    }
    return {};
}

// A shape of a report: its definition and its rows from the generator's minutes.
struct Shape {
    const char *name;
    reports::RunDescription d;
    std::vector<qint64> rows;
};

// The rows' figures summed by row(door key, day, minute of the day) (-1: in none).
std::vector<qint64> expectedRows(const Expected &e, size_t rows, const std::function<int(int, int, int)> &row)
{
    std::vector<qint64> out(rows, 0);
    for (int k = 0; k < kDoorKeys; ++k) {
        for (int d = 0; d < kDays; ++d) {
            for (int m = 0; m < 1440; ++m) {
                const int r = row(k, d, m);
                if (r >= 0)
                    out[size_t(r)] += e.minute[minuteAt(k, d, m)];
            }
        }
    }
    return out;
}

QString hhmm(int m)
{
    return QStringLiteral("%1:%2").arg(m / 60, 2, 10, QLatin1Char('0')).arg(m % 60, 2, 10, QLatin1Char('0'));
}

// Every shape timed: whole months (the month sums), the coarser sums, the day sums, and times off
// the quarter hours (the sums for their whole quarters, the passages of their edges).
std::vector<Shape> allShapes(const Expected &e)
{
    std::vector<Shape> out;
    const auto dayOf = [](int d) { return kFirst.addDays(d); };
    const auto in = [](int m, int lo, int hi) { return m >= lo && m <= hi; };
    {
        reports::RunDescription d = yearOfDoors();
        d.split = reports::Split::Month;
        out.push_back({"the year by month", d, expectedRows(e, 12, [&](int, int day, int) { return dayOf(day).month() - 1; })});
    }
    {
        reports::RunDescription d = yearOfDoors();
        d.split = reports::Split::Time;
        for (int h = 0; h < 24; ++h)
            d.times << hhmm(h * 60) + u'-' + hhmm(h * 60 + 59);
        out.push_back({"the year by hour", d, expectedRows(e, 24, [&](int, int, int m) { return m / 60; })});
    }
    {
        reports::RunDescription d = yearOfDoors();
        d.weekdays = {QStringLiteral("1-5")};
        d.split = reports::Split::Time;
        for (int h = 0; h < 24; ++h)
            d.times << hhmm(h * 60) + u'-' + hhmm(h * 60 + 59);
        out.push_back({"Monday to Friday by hour", d, expectedRows(e, 24, [&](int, int day, int m) {
                           return dayOf(day).dayOfWeek() <= 5 ? m / 60 : -1;
                       })});
    }
    {
        reports::RunDescription d = yearOfDoors();
        d.times = {QStringLiteral("09:30-17:45")};
        d.split = reports::Split::Month;
        out.push_back({"09:30-17:45 by month", d, expectedRows(e, 12, [&](int, int day, int m) {
                           return in(m, 570, 1065) ? dayOf(day).month() - 1 : -1;
                       })});
    }
    {
        reports::RunDescription d = yearOfDoors();
        d.times = {QStringLiteral("09:32-17:50")};
        d.split = reports::Split::Month;
        out.push_back({"09:32-17:50 by month", d, expectedRows(e, 12, [&](int, int day, int m) {
                           return in(m, 572, 1070) ? dayOf(day).month() - 1 : -1;
                       })});
    }
    {
        reports::RunDescription d = yearOfDoors();
        d.times = {QStringLiteral("08:07"), QStringLiteral("12:00"), QStringLiteral("17:59")};
        d.split = reports::Split::Time;
        out.push_back({"single minutes by time", d, expectedRows(e, 3, [&](int, int, int m) {
                           return m == 487 ? 0 : m == 720 ? 1 : m == 1079 ? 2 : -1;
                       })});
    }
    {
        reports::RunDescription d = yearOfDoors();
        d.days = {QStringLiteral("1"), QStringLiteral("10"), QStringLiteral("20-21")};
        d.split = reports::Split::DoorArea;
        out.push_back({"chosen days by door", d, expectedRows(e, size_t(kDoorKeys), [&](int k, int day, int) {
                           const int n = dayOf(day).day();
                           return n == 1 || n == 10 || n == 20 || n == 21 ? k : -1;
                       })});
    }
    {
        reports::RunDescription d = yearOfDoors();
        d.days = {QStringLiteral("1"), QStringLiteral("10"), QStringLiteral("20-21")};
        d.times = {QStringLiteral("09:30-17:45")};
        d.split = reports::Split::DoorArea;
        out.push_back({"chosen days 09:30-17:45 by door", d, expectedRows(e, size_t(kDoorKeys), [&](int k, int day, int m) {
                           const int n = dayOf(day).day();
                           return (n == 1 || n == 10 || n == 20 || n == 21) && in(m, 570, 1065) ? k : -1;
                       })});
    }
    {
        reports::RunDescription d = yearOfDoors();
        d.weekdays = {QStringLiteral("1-5")};
        d.times = {QStringLiteral("09:30-17:45")};
        d.split = reports::Split::Month;
        out.push_back({"Monday to Friday 09:30-17:45 by month", d, expectedRows(e, 12, [&](int, int day, int m) {
                           return dayOf(day).dayOfWeek() <= 5 && in(m, 570, 1065) ? dayOf(day).month() - 1 : -1;
                       })});
    }
    // the last 31 days on 14 June: 15 May to 14 June, by day
    const int from = int(kFirst.daysTo(QDate(2025, 5, 15)));
    const auto lastDays = [&](const char *name, const QStringList &times, int lo, int hi) {
        reports::RunDescription d = yearOfDoors();
        d.type = 3;
        d.period = reports::Period::LastDays;
        d.count = 31;
        d.current = true;
        d.split = reports::Split::Day;
        d.times = times;
        out.push_back({name, d, expectedRows(e, 31, [&](int, int day, int m) {
                           return day >= from && day < from + 31 && in(m, lo, hi) ? day - from : -1;
                       })});
    };
    lastDays("the 15th to the 14th by day", {}, 0, 1439);
    lastDays("the 15th to the 14th, 09:30-17:45, by day", {QStringLiteral("09:30-17:45")}, 570, 1065);
    lastDays("the 15th to the 14th, 09:32-17:50, by day", {QStringLiteral("09:32-17:50")}, 572, 1070);
    {
        reports::RunDescription d = yearOfDoors();
        d.split = reports::Split::Time;
        for (int m = 0; m < 1440; m += 15)
            d.times << hhmm(m) + u'-' + hhmm(m + 14);
        out.push_back({"the year in quarter hours", d, expectedRows(e, 96, [&](int, int, int m) { return m / 15; })});
    }
    return out;
}

std::string checkRows(const EngineRun &r, const std::vector<qint64> &expected)
{
    if (r.rows.size() != expected.size())
        return std::to_string(r.rows.size()) + " rows, not " + std::to_string(expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        if (r.rows[i].value != expected[i])
            return "row " + std::to_string(i + 1) + " (" + r.rows[i].label.toStdString() + "): " + std::to_string(r.rows[i].value)
                   + ", not " + std::to_string(expected[i]);
    }
    return {};
}

// The same text through libpq on an open connection: the rows fetched, nothing else done.
double straight(pg::Connection &c, const std::string &sql)
{
    return seconds([&] { c.exec(sql); });
}

// The same text typed into psql: a process of its own, its rows printed to /dev/null.
double throughPsql(const std::string &reader, const QString &file)
{
    return seconds([&] {
        QProcess p;
        p.start(QStringLiteral("psql"), {QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-A"), QStringLiteral("-t"),
                                         QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1"), QStringLiteral("-o"),
                                         QStringLiteral("/dev/null"), QStringLiteral("-d"), QString::fromStdString(reader),
                                         QStringLiteral("-f"), file});
        p.waitForFinished(-1);
        if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
            throw std::runtime_error("psql failed: " + p.readAllStandardError().toStdString());
    });
}

// Site s001's year as its own folder of day tables, the rows the chain holds for it.
void writeFolder(const QString &dir)
{
    Expected scratch;
    scratch.month.assign(1, {});
    scratch.hour.assign(1, {});
    std::vector<qint64> minutes(size_t(kDoorKeys) * kDays * 1440);
    const std::string text = siteYear(0, scratch, minutes);
    QStringList paths;
    std::unique_ptr<db::Table> table;
    QString day;
    for (const QString &line : QString::fromStdString(text).split(u'\n', Qt::SkipEmptyParts)) {
        // site, controller, door, instant, count_1, count_2, direction, hall_1, hall_2, day, seq, local time
        const QStringList f = line.split(u'\t');
        if (f[9] != day) {
            day = f[9];
            const QDate date = QDate::fromString(day, Qt::ISODate);
            tables::createTable(dir, tables::dayTable(date));
            table = std::make_unique<db::Table>(db::Table::open(dir, tables::dayTableName(date)));
            paths << QDir(dir).filePath(tables::dayTableName(date));
        }
        table->appendRow({db::Value(f[1]), db::Value(f[2]), db::Value(f[11].mid(11)), db::Value(f[4].toInt()),
                          db::Value(f[5].toInt()), db::Value(f[6].toInt()), db::Value(f[7]), db::Value(f[8])});
    }
    table.reset();
    // the table layer keeps a file's rows once it has been left alone for a while
    benchyear::letSettle(paths);
}

std::vector<reports::Row> runFolder(const QString &dir, const reports::RunDescription &d)
{
    reports::ReportEngine engine(dir, std::make_unique<reports::FolderSource>(dir));
    const reports::RunResult r = engine.run(d);
    if (r.end != reports::RunResult::End::Completed)
        throw std::runtime_error("the folder's report failed: " + r.message.toStdString());
    return r.rows;
}

bool sameRows(const std::vector<reports::Row> &a, const std::vector<reports::Row> &b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const reports::Row &x, const reports::Row &y) {
               return x.label == y.label && x.value == y.value;
           });
}

qint64 total(const std::vector<reports::Row> &rows)
{
    qint64 out = 0;
    for (const reports::Row &r : rows)
        out += r.value;
    return out;
}

qint64 total(const std::vector<reports::DaySums> &days)
{
    qint64 out = 0;
    for (const reports::DaySums &d : days)
        out += std::accumulate(d.values.begin(), d.values.end(), qint64(0));
    return out;
}

std::string loadAverage()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    if (!f.open(QIODevice::ReadOnly))
        return "unknown";
    return f.readLine().split(' ').mid(0, 3).join(' ').toStdString();
}

void fail(const std::string &what)
{
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const bool hold = argc > 1 && std::strcmp(argv[1], "--hold") == 0;
    const QString only = argc > 1 && !hold ? QString::fromLocal8Bit(argv[1]) : QString();
    const int sites = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100;
    const int runs = std::max(5, qEnvironmentVariableIntValue("OVI_BENCH_RUNS"));
    // a chain server's usual settings rather than initdb's smallest
    testsupport::Postgres pg("shared_buffers = 2GB\nwork_mem = 64MB\nmaintenance_work_mem = 512MB\nmax_wal_size = 8GB\n");
    if (!pg.ok())
        fail("no PostgreSQL: " + pg.error());

    Expected expected;
    std::string reader;
    try {
        pg::Connection root(pg.conninfo());
        root.exec("CREATE DATABASE chain");
        pg::Connection admin(pg.conninfo("chain"));
        chain::ApplySchema(admin);
        reader = pg.conninfo("chain") + " user=" + chain::AddRole(admin, chain::RoleKind::Reader, QStringLiteral("hq")).role;
        const double loading = seconds([&] { expected = load(pg.conninfo("chain"), sites); });
        const double analyzing = seconds([&] { admin.exec("VACUUM ANALYZE"); });
        const long long rows = admin.exec("SELECT count(*) FROM ovimetra.passages").number(0, 0);
        const std::string size = admin.exec("SELECT pg_size_pretty(sum(pg_total_relation_size(inhrelid))) FROM pg_inherits "
                                            "WHERE inhparent = 'ovimetra.passages'::regclass")
                                     .text(0, 0);
        std::printf("chain: %d sites x %d days x %d rows a site and day (%d doors, the hours' shape) = %lld rows, %s with indexes\n",
                    sites, kDays, kRowsPerSiteDay, kControllers * kDoors, rows, size.c_str());
        std::printf("loaded by COPY on %d connections in %.1f s (%.0f rows/s); VACUUM ANALYZE %.1f s\n", kLoaders, loading,
                    double(rows) / loading, analyzing);
        for (const char *table : {"month_hours", "day_slots", "day_totals", "weekday_hours", "month_quarters", "weekday_quarters"}) {
            const std::string name = std::string("ovimetra.") + table;
            pg::Result size = admin.exec("SELECT count(*), pg_total_relation_size('" + name + "') FROM " + name);
            std::printf("%s: %lld rows, %.1f MB with its index: %.0f rows and %.3f MB a site-year\n", name.c_str(),
                        size.number(0, 0), double(size.number(0, 1)) / 1e6, double(size.number(0, 0)) / sites,
                        double(size.number(0, 1)) / 1e6 / sites);
        }
        std::fflush(stdout);
        if (rows != qint64(sites) * kDays * kRowsPerSiteDay)
            fail("rows missing");
    } catch (const std::exception &x) {
        fail(x.what());
    }
    if (hold) {
        std::printf("psql \"%s\"   (Enter ends)\n", reader.c_str());
        std::fflush(stdout);
        std::string line;
        std::getline(std::cin, line);
        return 0;
    }

    QStringList siteNames;
    for (int s = 0; s < sites; ++s)
        siteNames << QString::fromStdString(siteName(s));
    const reports::RunDescription months = [] {
        reports::RunDescription d = yearOfDoors();
        d.split = reports::Split::Month;
        return d;
    }();
    reports::RunDescription hours = yearOfDoors();
    hours.split = reports::Split::Time;
    for (int h = 0; h < 24; ++h)
        hours.times << QStringLiteral("%1:00-%1:59").arg(h, 2, 10, QLatin1Char('0'));

    try {
        pg::Connection open(reader);
        // the statement alone as the reports run it: without JIT
        open.exec("SET jit = off");
        ChainEngine report(reader);
        if (only.isEmpty() || only == QLatin1String("month")) {
            EngineRun first = report.run(months);
            if (const std::string bad = checkMonths(first, expected, siteNames, int(months.doorArea.size())); !bad.empty())
                fail("year by month: " + bad);
            QTemporaryDir dir;
            const QString file = dir.filePath(QStringLiteral("query.sql"));
            QFile f(file);
            if (!f.open(QIODevice::WriteOnly) || f.write(QByteArray::fromStdString("SET jit = off;\n" + first.sql + ";\n")) < 0 || !f.flush())
                fail("cannot write the query's file");
            f.close();
            straight(open, first.sql);
            std::vector<double> engine, floor, psql;
            for (int r = 0; r < runs; ++r) {
                const EngineRun e = report.run(months);
                if (const std::string bad = checkMonths(e, expected, siteNames, int(months.doorArea.size())); !bad.empty())
                    fail("year by month: " + bad);
                engine.push_back(e.seconds);
                floor.push_back(straight(open, first.sql));
                psql.push_back(throughPsql(reader, file));
            }
            const Figure en = figure(engine), fl = figure(floor), ps = figure(psql);
            std::printf("year by month and by site, %lld door entries, every site's figures checked, read from the %s\n",
                        qint64(months.doorArea.size()), first.reads.c_str());
            std::printf("  the grouped query through libpq on an open connection (floor): %.3f s (min of %d), median %.3f s\n", fl.min, runs, fl.median);
            std::printf("  the same typed into psql -f (a process): %.3f s (min of %d), median %.3f s\n", ps.min, runs, ps.median);
            std::printf("  the report engine through ChainSource (connection opened beforehand, kept): %.3f s (min of %d), median %.3f s\n", en.min, runs, en.median);
            std::printf("  ratio to the floor (aim at most 1.5): %.2f (min to min of %d), median to median %.2f\n", en.min / fl.min,
                        runs, en.median / fl.median);
            std::fflush(stdout);
        }
        if (only.isEmpty() || only == QLatin1String("hour")) {
            EngineRun first = report.run(hours);
            if (const std::string bad = checkHours(first, expected); !bad.empty())
                fail("year by hour: " + bad);
            std::vector<double> engine, floor;
            for (int r = 0; r < runs; ++r) {
                engine.push_back(report.run(hours).seconds);
                floor.push_back(straight(open, first.sql));
            }
            const Figure en = figure(engine), fl = figure(floor);
            std::printf("year by hour across all sites, 24 time entries, figures checked, read from the %s\n",
                        first.reads.c_str());
            std::printf("  the report engine through ChainSource (aim under 1 s): %.3f s (min of %d), median %.3f s\n", en.min,
                        runs, en.median);
            std::printf("  its grouped query through libpq:                       %.3f s (min of %d), median %.3f s\n", fl.min,
                        runs, fl.median);
        }
        if (only.isEmpty() || only == QLatin1String("shapes")) {
            clock_seam::setNow([] { return QDateTime(QDate(2025, 6, 14), QTime(12, 0)); });
            QTemporaryDir folder;
            writeFolder(folder.path());
            const QString firstSite = siteNames.front();
            ChainEngine oneSite(reader, {firstSite});
            struct Line {
                const Shape *shape;
                std::string reads;
                Figure engine, query, site, folder;
            };
            std::vector<Line> lines;
            const std::string loadBefore = loadAverage();
            const std::vector<Shape> shapes = allShapes(expected);
            std::printf("%-44s %17s %11s %17s %17s %s\n", "", "chain: min median", "to its SQL", "1 site: chain",
                        "its folder", "read from");
            for (const Shape &shape : shapes) {
                EngineRun first = report.run(shape.d);
                if (const std::string bad = checkRows(first, shape.rows); !bad.empty())
                    fail(std::string(shape.name) + ": " + bad);
                // the first site alone, on the chain and in its own folder: the same figures
                const EngineRun alone = oneSite.run(shape.d);
                const std::vector<reports::Row> own = runFolder(folder.path(), shape.d);
                if (total(own) != total(first.bySite.at(firstSite)) || !sameRows(own, alone.rows))
                    fail(std::string(shape.name) + ": the folder's figures differ from the chain's for " + firstSite.toStdString());
                straight(open, first.sql);
                std::vector<double> engine, query, site, folderTimes;
                for (int r = 0; r < runs; ++r) {
                    const EngineRun e = report.run(shape.d);
                    if (const std::string bad = checkRows(e, shape.rows); !bad.empty())
                        fail(std::string(shape.name) + ": " + bad);
                    engine.push_back(e.seconds);
                    query.push_back(straight(open, first.sql));
                    site.push_back(oneSite.run(shape.d).seconds);
                    folderTimes.push_back(seconds([&] { runFolder(folder.path(), shape.d); }));
                }
                const Line l{&shape, first.reads, figure(engine), figure(query), figure(site), figure(folderTimes)};
                lines.push_back(l);
                std::printf("%-44s %8.3f %8.3f %5.2f %5.2f %8.3f %8.3f %8.3f %8.3f %s\n", shape.name, l.engine.min, l.engine.median,
                            l.engine.min / l.query.min, l.engine.median / l.query.median, l.site.min, l.site.median, l.folder.min,
                            l.folder.median, first.reads.c_str());
                std::fflush(stdout);
            }
            clock_seam::setNow({});
            std::printf("\nEvery shape across %d sites (every row checked against the generator's sums; the first site alone "
                        "on the chain equal to its own folder), min of %d runs with the median beside it, seconds:\n",
                        sites, runs);
            std::printf("| shape | chain, %d sites | its statement alone | ratio to it | chain, 1 site | its folder | ratio "
                        "1 site to folder | read from |\n|---|---|---|---|---|---|---|---|\n",
                        sites);
            for (const Line &l : lines)
                std::printf("| %s | %.3f (%.3f) | %.3f (%.3f) | %.2f (%.2f) | %.3f (%.3f) | %.3f (%.3f) | %.2f (%.2f) | %s |\n",
                            l.shape->name, l.engine.min, l.engine.median, l.query.min, l.query.median, l.engine.min / l.query.min,
                            l.engine.median / l.query.median, l.site.min, l.site.median, l.folder.min, l.folder.median,
                            l.site.min / l.folder.min, l.site.median / l.folder.median, l.reads.c_str());
            std::printf("load average before: %s; after: %s\n", loadBefore.c_str(), loadAverage().c_str());
        }
    } catch (const std::exception &x) {
        fail(x.what());
    }
    return 0;
}
