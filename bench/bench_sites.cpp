// Many sites shipping at once through a pooler: N simulated sites, each the real shipper (its
// thread, a pass every 2 s as the server runs it) on a small folder of its own, to which a
// passage a second is written through the table layer as the polling writes it (appended and
// synced); through a pgbouncer in transaction mode (max_db_connections 40) into one PostgreSQL
// of the benchmark's own on this machine, for a few minutes. The chain holds a year (2025) of
// history for every site beforehand (4 passages a site and hour of the day's middle, loaded by
// SQL, with their day marks), so that headquarters' report has its year to read.
// Figures:
//   delay: from a row synced at its site to its batch's commit (track_commit_timestamp),
//          p50 / p99 / max over every row written; the floor is the shipper's pass (2 s): a row
//          waits for the next pass, one pass at most, half of one on average.
//   connections: PostgreSQL's sessions (most seen, sampled each second) against the sites.
//   CPU: PostgreSQL's processes (the postmaster's own and its children's, ended or not) and
//          pgbouncer's, as a share of one core over the run, and this process (sites and writers).
//   report: a year by month over every site (month sums) through ChainSource, 5 runs or more
//          while the sites ship and 5 with them stopped: min and median, and their ratio.
//
//     bench_sites [sites] [seconds] [server connections]   (default 1000 sites, 600 s, 40)
// The server connections are pgbouncer's max_db_connections; PostgreSQL's max_connections is
// 20 more. Each site logs in as its own role, so pgbouncer keeps a pool per site: below the
// number of sites, an idle connection of one site is closed for another's transaction.

#include "reports/engine/chainsource.h"
#include "server/chain/admin.h"
#include "server/chain/shipper.h"
#include "platform/pg/pg.h"
#include "common/chain/schema.h"
#include "common/tables.h"
#include "platform/db/dbf.h"
#include "support/pgbouncer.h"
#include "support/postgres.h"
#include "timing.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace benchtiming;

namespace {

const QDate kDay(2026, 7, 1);
constexpr int kWriters = 8;

[[noreturn]] void fail(const std::string &why)
{
    std::fprintf(stderr, "bench_sites: %s\n", why.c_str());
    std::exit(1);
}

QString siteName(int s)
{
    return QStringLiteral("s%1").arg(s, 4, 10, QLatin1Char('0'));
}

double nowSeconds()
{
    return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

// CPU seconds of a process (utime + stime), with its ended children's when children.
double cpuOf(pid_t pid, bool children)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream in(text.substr(close + 2));
    std::vector<std::string> field((std::istream_iterator<std::string>(in)), std::istream_iterator<std::string>());
    if (field.size() < 15)
        return 0;
    // fields from state (3): utime 14, stime 15, cutime 16, cstime 17 (1-based in proc(5))
    double ticks = std::stod(field[11]) + std::stod(field[12]);
    if (children)
        ticks += std::stod(field[13]) + std::stod(field[14]);
    return ticks / double(sysconf(_SC_CLK_TCK));
}

pid_t parentOf(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close == std::string::npos ? 0 : pid_t(std::atoi(text.c_str() + close + 4));
}

// The postmaster's CPU with every child's, ended (reaped into its own figures) or running.
double postgresCpu(pid_t postmaster)
{
    double total = cpuOf(postmaster, true);
    for (const auto &e : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const pid_t pid = pid_t(e.toInt(&number));
        if (number && parentOf(pid) == postmaster)
            total += cpuOf(pid, false);
    }
    return total;
}

double selfCpu()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

pid_t pidFile(const std::string &path)
{
    std::ifstream f(path);
    pid_t pid = 0;
    f >> pid;
    return pid;
}

double percentile(std::vector<double> &v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// A year by month of hall 01's entries over every site: the month sums answer it.
qint64 yearByMonth(reports::ChainSource &source)
{
    reports::SumsQuestion q;
    q.type = 4;
    q.entries = {QStringLiteral("01: Hall >")};
    q.conditions.push_back({reports::TimeCondition::Shape::Plain, {}, {QStringLiteral("00:00-23:59")}});
    for (QDate d(2025, 1, 1); d.year() == 2025; d = d.addDays(1))
        q.days.push_back({d, 0, 1, d.month() - 1});
    const auto sums = source.sums(q, {});
    if (!sums)
        fail("the report was stopped");
    qint64 total = 0;
    for (const reports::DaySums &d : *sums)
        for (qint64 v : d.values)
            total += v;
    return total;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int sites = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
    const int runSeconds = argc > 2 ? std::max(10, std::atoi(argv[2])) : 600;
    const int runs = std::max(5, qEnvironmentVariableIntValue("OVI_BENCH_RUNS"));
    const int serverConnections = argc > 3 ? std::max(1, std::atoi(argv[3])) : 40;

    testsupport::Postgres pg("fsync = on\nmax_connections = " + std::to_string(serverConnections + 20) + "\nshared_buffers = 1GB\ntrack_commit_timestamp = on\nmax_wal_size = 4GB\n");
    if (!pg.ok())
        fail("no PostgreSQL: " + pg.error());
    std::vector<chain::NewRole> roles;
    std::vector<std::string> roleNames;
    std::string readerInfo;
    double loading = 0;
    try {
        pg::Connection root(pg.conninfo());
        root.exec("CREATE DATABASE chain");
        pg::Connection admin(pg.conninfo("chain"));
        chain::ApplySchema(admin);
        for (int s = 0; s < sites; ++s) {
            roles.push_back(chain::AddRole(admin, chain::RoleKind::Site, siteName(s)));
            roleNames.push_back(roles.back().role);
        }
        const chain::NewRole hq = chain::AddRole(admin, chain::RoleKind::Reader, QStringLiteral("hq"));
        roleNames.push_back(hq.role);
        readerInfo = " user=" + hq.role + " password=" + hq.password;
        loading = seconds([&] {
            admin.exec("INSERT INTO ovimetra.passages (site, controller, door, event_time, count_1, count_2, direction, hall_1, "
                       "hall_2, day, seq) SELECT s.site, '01', '1', d + make_interval(hours => 10 + h % 8), h, h + 1, h % 2, '01', "
                       "'02', d::date, h FROM ovimetra.sites s, generate_series('2025-01-01'::timestamptz, '2025-12-31', '1 day') d, "
                       "generate_series(0, 3) h",
                       {}, 0);
            admin.exec("INSERT INTO ovimetra.passage_marks (site, day, rows) SELECT s.site, d::date, 4 FROM ovimetra.sites s, "
                       "generate_series('2025-01-01'::timestamptz, '2025-12-31', '1 day') d",
                       {}, 0);
            admin.exec("VACUUM ANALYZE", {}, 0);
        });
    } catch (const std::exception &e) {
        fail(e.what());
    }
    testsupport::PgBouncer bouncer(pg, "transaction", roleNames,
                                   "max_db_connections = " + std::to_string(serverConnections) + "\n");
    if (!bouncer.ok())
        fail("no pgbouncer: " + bouncer.error());
    std::printf("bench_sites: %d sites, each the shipper (a pass every 2 s) on a folder of its own, a passage a second "
                "written to each; through pgbouncer 1.18 (transaction mode, max_db_connections %d) into PostgreSQL 15 "
                "(fsync on, synchronous_commit on, shared_buffers 1GB); %d s; history: a year of %d sites x 4 passages a day loaded in %.1f s\n",
                sites, serverConnections, runSeconds, sites, loading);
    std::fflush(stdout);

    // The sites.
    std::vector<std::unique_ptr<QTemporaryDir>> folders;
    std::vector<std::unique_ptr<chain::Shipper>> shippers;
    std::atomic<qint64> stoppedEvents {0};
    std::mutex reasonsLock;
    std::map<std::string, int> reasons;
    for (int s = 0; s < sites; ++s) {
        folders.push_back(std::make_unique<QTemporaryDir>());
        tables::ensureDayTable(folders.back()->path(), kDay);
        chain::ShipperEvents events;
        events.stopped = [&](const QString &why) {
            ++stoppedEvents;
            std::lock_guard lock(reasonsLock);
            ++reasons[why.left(120).toStdString()];
        };
        shippers.push_back(std::make_unique<chain::Shipper>(folders.back()->path(), siteName(s),
                                                            bouncer.conninfo("chain") + " user=" + roles[size_t(s)].role
                                                                + " password=" + roles[size_t(s)].password,
                                                            events));
    }
    reports::ChainSource report(QString::fromStdString(bouncer.conninfo("chain") + readerInfo));
    yearByMonth(report); // connected, and one run unmeasured

    const pid_t postmaster = pidFile(pg.data() + "/postmaster.pid");
    const pid_t bouncerPid = pidFile(bouncer.pidPath());
    const double pgCpu0 = postgresCpu(postmaster), bouncerCpu0 = cpuOf(bouncerPid, false), selfCpu0 = selfCpu();
    const auto sessions = [&] {
        pg::Connection c(pg.conninfo("chain"));
        return c.exec("SELECT sessions FROM pg_stat_database WHERE datname = 'chain'").number(0, 0);
    };
    const long long sessions0 = sessions();
    const double start = nowSeconds();
    for (auto &s : shippers)
        s->Start(2000);

    // Writers: a passage a second to every site, each thread its slice; the time each row was synced.
    std::vector<std::vector<double>> written(static_cast<size_t>(sites));
    std::atomic<bool> writing {true};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int second = 0; writing; ++second) {
                const double due = start + second;
                while (nowSeconds() < due && writing)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                for (int s = w; s < sites && writing; s += kWriters) {
                    db::Table t = db::Table::open(folders[size_t(s)]->path(), tables::dayTableName(kDay));
                    const int i = int(written[size_t(s)].size());
                    const int at = 8 * 3600 + i;
                    t.appendRow({db::Value(QStringLiteral("01")), db::Value(QStringLiteral("1")),
                                 db::Value(QStringLiteral("%1:%2:%3").arg(at / 3600, 2, 10, QLatin1Char('0')).arg(at / 60 % 60, 2, 10, QLatin1Char('0')).arg(at % 60, 2, 10, QLatin1Char('0'))),
                                 db::Value(qint64(i)), db::Value(qint64(i + 1)), db::Value(qint64(i % 2)), db::Value(QStringLiteral("01")),
                                 db::Value(QStringLiteral("02"))});
                    t.sync();
                    written[size_t(s)].push_back(nowSeconds());
                }
            }
        });
    }

    // Connections sampled; the report timed while the sites ship, in the run's second half.
    long long mostConnections = 0;
    std::vector<double> busy;
    pg::Connection watch(pg.conninfo("chain"));
    while (nowSeconds() < start + runSeconds) {
        mostConnections = std::max(mostConnections, watch.exec("SELECT count(*) FROM pg_stat_activity WHERE backend_type = "
                                                               "'client backend'")
                                                        .number(0, 0));
        if (nowSeconds() > start + runSeconds / 2.0 && int(busy.size()) < runs) {
            try {
                busy.push_back(seconds([&] { yearByMonth(report); }));
            } catch (const reports::SourceError &e) {
                // A report that fails under the load is a figure too; the sites go on.
                std::printf("report while shipping failed: %s\n", e.what());
                busy.push_back(1e9);
            }
        } else
            std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    writing = false;
    for (auto &t : writers)
        t.join();
    const double writeEnd = nowSeconds();
    // Everything written is shipped: the last rows wait a pass at most.
    qint64 total = 0;
    for (const auto &w : written)
        total += qint64(w.size());
    while (watch.exec("SELECT count(*) FROM ovimetra.passages WHERE day = $1", {kDay.toString(Qt::ISODate).toStdString()}).number(0, 0)
               < total
           && nowSeconds() < writeEnd + 300)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double elapsed = nowSeconds() - start;
    const double pgCpu = postgresCpu(postmaster) - pgCpu0, bouncerCpu = cpuOf(bouncerPid, false) - bouncerCpu0,
                 ownCpu = selfCpu() - selfCpu0;
    const long long newSessions = sessions() - sessions0;
    for (auto &s : shippers)
        s->Stop();
    const Figure idle = timed(runs, [&] { yearByMonth(report); });

    // Delays: the k-th row of a site by seq is its k-th written.
    std::vector<double> delays, steady; // steady: rows written after the first 30 s (the sites' first logins)
    const pg::Result r = watch.exec("SELECT site, extract(epoch FROM pg_xact_commit_timestamp(xmin))::float8 FROM ovimetra.passages "
                                    "WHERE day = $1 ORDER BY site, seq",
                                    {kDay.toString(Qt::ISODate).toStdString()}, 0);
    std::map<std::string, size_t> next;
    for (int i = 0; i < r.rows(); ++i) {
        const std::string site = r.text(i, 0);
        const int s = std::atoi(site.c_str() + 1);
        const size_t k = next[site]++;
        if (k < written[size_t(s)].size()) {
            delays.push_back(std::stod(r.text(i, 1)) - written[size_t(s)][k]);
            if (written[size_t(s)][k] > start + 30)
                steady.push_back(delays.back());
        }
    }
    const Figure shipping = figure(busy.empty() ? std::vector<double> {0} : busy);
    const double p50 = percentile(delays, 0.5), p99 = percentile(delays, 0.99), worst = delays.empty() ? 0 : delays.back();
    double load[3] = {0, 0, 0};
    ::getloadavg(load, 3);
    std::printf("rows written %lld, shipped %d (every row once: %s); shipping stopped %lld times\n", total, r.rows(),
                r.rows() == total ? "yes" : "NO", qint64(stoppedEvents));
    std::printf("delay row synced -> committed: p50 %.2f s, p99 %.2f s, max %.2f s (p99 %.2fx the 2 s pass)\n", p50, p99, worst,
                p99 / 2.0);
    const double s50 = percentile(steady, 0.5), s99 = percentile(steady, 0.99), smax = steady.empty() ? 0 : steady.back();
    std::printf("  after the first 30 s: p50 %.2f s, p99 %.2f s, max %.2f s (p99 %.2fx the pass)\n", s50, s99, smax, s99 / 2.0);
    for (const auto &[why, n] : reasons)
        std::printf("  stopped %d times: %s\n", n, why.c_str());
    std::printf("connections: %d sites to pgbouncer, PostgreSQL client sessions at most %lld, %lld sessions begun (%.1f a second)\n",
                sites, mostConnections, newSessions, double(newSessions) / elapsed);
    std::printf("CPU over %.0f s: PostgreSQL %.0f%% of a core, pgbouncer %.0f%%, the sites and writers %.0f%%; load average %.1f %.1f %.1f\n",
                elapsed, 100 * pgCpu / elapsed, 100 * bouncerCpu / elapsed, 100 * ownCpu / elapsed, load[0], load[1], load[2]);
    std::printf("report, a year by month over %d sites: while shipping min %.3f s (median %.3f), idle min %.3f s (median %.3f): "
                "%.2fx\n",
                sites, shipping.min, shipping.median, idle.min, idle.median, shipping.min / idle.min);
    return r.rows() == total ? 0 : 1;
}
