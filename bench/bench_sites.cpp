// Many sites shipping at once through a pooler: N simulated sites, each the real shipper (its
// thread, a pass every 2 s as the server runs it) on a small folder of its own, to which a
// passage a second is written through the table layer as the polling writes it (appended and
// synced); through a pgbouncer in transaction mode into one PostgreSQL of the benchmark's own on
// this machine, for minutes. The chain holds a year (2025) of history for every site beforehand
// (4 passages a site and hour of the day's middle, loaded by SQL, with their day marks), so that
// headquarters' report has its year to read.
// With "failover", PostgreSQL is a pg_auto_failover formation (a monitor, a primary and its
// synchronous standby) and the primary's machine is killed at 40% of the run: once the monitor
// has promoted the standby, the pooler is pointed at it (its settings rewritten and read again,
// as a hook on the monitor's notice would), and the sites find it by themselves.
// Figures:
//   delay: from a row synced at its site to its batch's commit (track_commit_timestamp),
//          p50 / p99 / max over every row written; the floor is the shipper's pass (2 s): a row
//          waits for the next pass, one pass at most, half of one on average.
//   connections: PostgreSQL's sessions (most seen, sampled each second) against the sites; what
//          the active sessions wait on and the locks not granted, summed over the samples.
//   CPU: PostgreSQL's processes (the postmaster's own and its children's, ended or not; both
//          nodes with failover) and pgbouncer's, as a share of one core over the run, and this
//          process (sites and writers); the machine's load average beside (it is shared).
//   report: a year by month over every site (month sums) through ChainSource, 5 runs or more
//          while the sites ship (in the run's second half; its last quarter with failover) and 5
//          with them stopped: min and median, and their ratio.
//   failover: from the kill to the promotion, and to the first commit of every site after it;
//          every row written there once.
//
//     bench_sites [sites] [seconds] [server connections] [failover]
//                 (default 1000 sites, 600 s, a server connection a site and 20 more)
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
#include "support/autofailover.h"
#include "support/pgbouncer.h"
#include "support/postgres.h"
#include "timing.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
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
constexpr int kWriters = 16;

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

// A /proc file's text; empty once the process is gone.
std::string procText(pid_t pid, const char *name)
{
    QFile f(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name)));
    return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
}

// CPU seconds of a process (utime + stime), with its ended children's when children.
double cpuOf(pid_t pid, bool children)
{
    const std::string text = procText(pid, "stat");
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
    const std::string text = procText(pid, "stat");
    const size_t close = text.rfind(')');
    return close == std::string::npos || close + 4 >= text.size() ? 0 : pid_t(std::atoi(text.c_str() + close + 4));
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
    const int serverConnections = argc > 3 ? std::max(1, std::atoi(argv[3])) : sites + 20;
    const bool failover = argc > 4 && std::string(argv[4]) == "failover";

    const std::string pgConf = "fsync = on\nmax_connections = " + std::to_string(serverConnections + 20)
                               + "\nshared_buffers = 1GB\ntrack_commit_timestamp = on\nmax_wal_size = 4GB\n";
    std::unique_ptr<testsupport::Postgres> single;
    std::unique_ptr<testsupport::AutoFailover> formation;
    if (failover) {
        formation = std::make_unique<testsupport::AutoFailover>(pgConf);
        if (!formation->ok())
            fail("no pg_auto_failover formation: " + formation->error());
        pg::Connection su(formation->superuser(0, "postgres"));
        su.exec("CREATE DATABASE chain");
    } else {
        single = std::make_unique<testsupport::Postgres>(pgConf);
        if (!single->ok())
            fail("no PostgreSQL: " + single->error());
        pg::Connection su(single->conninfo());
        su.exec("CREATE DATABASE chain");
    }
    // Node 0 is the primary until the kill, node 1 (failover only) after its promotion.
    const auto superuser = [&](int node, const std::string &db) {
        return formation ? formation->superuser(node, db) : single->conninfo(db);
    };
    const auto postmasterOf = [&](int node) {
        return pidFile((formation ? formation->data(node) : single->data()) + "/postmaster.pid");
    };
    std::vector<chain::NewRole> roles;
    std::vector<std::string> roleNames;
    std::string readerInfo;
    double loading = 0;
    try {
        pg::Connection admin(superuser(0, "chain"));
        chain::ApplySchema(admin);
        for (int s = 0; s < sites; ++s) {
            roles.push_back(chain::AddRole(admin, chain::RoleKind::Site, siteName(s)));
            roleNames.push_back(roles.back().role);
        }
        const chain::NewRole hq = chain::AddRole(admin, chain::RoleKind::Reader, QStringLiteral("hq"));
        roleNames.push_back(hq.role);
        readerInfo = " user=" + hq.role + " password=" + hq.password;
        // the months of the history and of the day the sites write have their partitions, as a
        // chain's daily maintenance makes them: nothing waits in the default partition
        admin.exec("SELECT ovimetra.ensure_month(m) FROM generate_series('2025-01-15'::timestamptz, '2025-12-15', '1 month') m");
        admin.exec("SELECT ovimetra.ensure_month($1::timestamptz)", {kDay.toString(Qt::ISODate).toStdString() + " 12:00:00+00"});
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
    // Room for every site's login and the stale ones of sites that gave up on a slow login;
    // a login rush is queued, not dropped (the kernel caps the backlog at net.core.somaxconn);
    // a server login that failed under load is tried again within a second, not after 15, and
    // one slow under load is waited for as long as PostgreSQL waits (authentication_timeout):
    // done, it serves the site's next try instead of being thrown away and begun again.
    testsupport::PgBouncer bouncer(superuser(0, "postgres"), formation ? formation->port(0) : single->port(), "transaction",
                                   roleNames,
                                   "max_db_connections = " + std::to_string(serverConnections) + "\nmax_client_conn = "
                                       + std::to_string(4 * sites + 100) + "\nlisten_backlog = 4096\nserver_login_retry = 1\nserver_connect_timeout = 60\n");
    if (!bouncer.ok())
        fail("no pgbouncer: " + bouncer.error());
    std::printf("bench_sites: %d sites, each the shipper (a pass every 2 s) on a folder of its own, a passage a second "
                "written to each; through pgbouncer 1.18 (transaction mode, max_db_connections %d) into PostgreSQL 15 "
                "(fsync on, synchronous_commit on, shared_buffers 1GB%s); %d s; history: a year of %d sites x 4 passages a day "
                "loaded in %.1f s\n",
                sites, serverConnections, failover ? ", a primary and its synchronous standby under pg_auto_failover" : "",
                runSeconds, sites, loading);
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
    const QString reportInfo = QString::fromStdString(bouncer.conninfo("chain") + readerInfo);
    auto report = std::make_unique<reports::ChainSource>(reportInfo);
    yearByMonth(*report); // connected, and one run unmeasured

    // CPU: each node's last reading stays when its machine is gone.
    const int nodes = formation ? 2 : 1;
    std::vector<pid_t> postmasters;
    std::vector<double> pgCpuLast, pgCpu0;
    for (int n = 0; n < nodes; ++n) {
        postmasters.push_back(postmasterOf(n));
        pgCpuLast.push_back(postgresCpu(postmasters.back()));
    }
    pgCpu0 = pgCpuLast;
    const auto samplePgCpu = [&] {
        for (int n = 0; n < nodes; ++n)
            if (::kill(postmasters[size_t(n)], 0) == 0)
                pgCpuLast[size_t(n)] = std::max(pgCpuLast[size_t(n)], postgresCpu(postmasters[size_t(n)]));
    };
    const pid_t bouncerPid = pidFile(bouncer.pidPath());
    const double bouncerCpu0 = cpuOf(bouncerPid, false), selfCpu0 = selfCpu();
    const auto sessionsOn = [](pg::Connection &c) {
        return c.exec("SELECT sessions FROM pg_stat_database WHERE datname = 'chain'").number(0, 0);
    };
    int primary = 0;
    auto watch = std::make_unique<pg::Connection>(superuser(primary, "chain"));
    const long long sessions0 = sessionsOn(*watch);
    long long sessionsBefore = 0; // begun on the old primary, with failover
    double load[3] = {0, 0, 0};
    ::getloadavg(load, 3);
    const double loadAtStart = load[0];
    double loadLeast = load[0], loadMost = load[0];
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

    // Connections sampled; the report timed while the sites ship; the primary killed (failover).
    long long mostConnections = 0;
    std::map<std::string, long long> waits;   // sessions waiting, summed over the samples
    std::vector<double> busy;
    int reportsFailed = 0;
    const double killAt = start + 0.4 * runSeconds;
    double killed = 0, promoted = 0;
    const double busyFrom = start + (failover ? 0.75 : 0.5) * runSeconds;
    // Once the standby takes writes, the pooler is pointed at it.
    const auto checkPromoted = [&] {
        try {
            pg::Connection c(superuser(1, "chain"));
            if (c.exec("SELECT pg_is_in_recovery()").text(0, 0) == "f") {
                promoted = nowSeconds();
                primary = 1;
                if (!bouncer.repoint(formation->port(1)))
                    fail("cannot point pgbouncer at the new primary");
                std::printf("standby promoted %.1f s after the kill; pgbouncer pointed at it\n", promoted - killed);
                std::fflush(stdout);
            }
        } catch (const pg::Error &) {
        }
    };
    while (nowSeconds() < start + runSeconds) {
        samplePgCpu();
        ::getloadavg(load, 3);
        loadLeast = std::min(loadLeast, load[0]);
        loadMost = std::max(loadMost, load[0]);
        if (failover && killed == 0 && nowSeconds() >= killAt) {
            sessionsBefore = sessionsOn(*watch) - sessions0;
            watch.reset();
            formation->kill(0);
            killed = nowSeconds();
            std::printf("primary killed at %.0f s\n", killed - start);
            std::fflush(stdout);
        }
        if (killed > 0 && promoted == 0)
            checkPromoted();
        if (killed > 0 && promoted == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            continue;
        }
        try {
            if (!watch)
                watch = std::make_unique<pg::Connection>(superuser(primary, "chain"));
            mostConnections = std::max(mostConnections, watch->exec("SELECT count(*) FROM pg_stat_activity WHERE backend_type = "
                                                                    "'client backend'")
                                                            .number(0, 0));
            // what the sessions wait on, and the locks not granted: summed over the samples
            const pg::Result w = watch->exec(
                "SELECT 'wait ' || wait_event_type || ':' || wait_event, count(*) FROM pg_stat_activity"
                " WHERE backend_type = 'client backend' AND state = 'active' AND wait_event_type IS NOT NULL GROUP BY 1"
                " UNION ALL SELECT 'lock ' || locktype || ' ' || coalesce(relation::regclass::text, '') || ' ' || mode, count(*)"
                " FROM pg_locks WHERE NOT granted GROUP BY 1");
            for (int i = 0; i < w.rows(); ++i)
                waits[w.text(i, 0)] += w.number(i, 1);
        } catch (const pg::Error &e) {
            fail(std::string("the watch on PostgreSQL failed: ") + e.what());
        }
        if (nowSeconds() > busyFrom && int(busy.size()) < runs) {
            try {
                busy.push_back(seconds([&] { yearByMonth(*report); }));
            } catch (const reports::SourceError &e) {
                // A report that fails under the load is counted; the next one connects anew.
                std::printf("report while shipping failed: %s\n", e.what());
                ++reportsFailed;
                report = std::make_unique<reports::ChainSource>(reportInfo);
            }
        } else
            std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    writing = false;
    for (auto &t : writers)
        t.join();
    const double writeEnd = nowSeconds();
    // A run that ends before the promotion waits for it (the limit only ends a hang).
    while (killed > 0 && promoted == 0 && nowSeconds() < killed + 600) {
        checkPromoted();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (killed > 0 && promoted == 0)
        fail("the standby was not promoted: " + formation->states());
    if (!watch)
        watch = std::make_unique<pg::Connection>(superuser(primary, "chain"));
    // Everything written is shipped: the last rows wait a pass at most.
    qint64 total = 0;
    for (const auto &w : written)
        total += qint64(w.size());
    const std::string day = kDay.toString(Qt::ISODate).toStdString();
    while (watch->exec("SELECT count(*) FROM ovimetra.passages WHERE day = $1", {day}).number(0, 0) < total
           && nowSeconds() < writeEnd + 300) {
        samplePgCpu();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    samplePgCpu();
    const double elapsed = nowSeconds() - start;
    double pgCpu = 0;
    for (int n = 0; n < nodes; ++n)
        pgCpu += pgCpuLast[size_t(n)] - pgCpu0[size_t(n)];
    const double bouncerCpu = cpuOf(bouncerPid, false) - bouncerCpu0, ownCpu = selfCpu() - selfCpu0;
    const long long newSessions = sessionsBefore + sessionsOn(*watch) - (primary == 0 ? sessions0 : 0);
    ::getloadavg(load, 3);
    const double loadAtEnd = load[0];
    for (auto &s : shippers)
        s->Stop();
    const Figure idle = timed(runs, [&] { yearByMonth(*report); });

    // Delays: the k-th row of a site by seq is its k-th written.
    std::vector<double> delays, steady; // steady: rows written after the first 30 s (the sites' first logins)
    const pg::Result r = watch->exec("SELECT site, extract(epoch FROM pg_xact_commit_timestamp(xmin))::float8 FROM ovimetra.passages "
                                     "WHERE day = $1 ORDER BY site, seq",
                                     {day}, 0);
    std::map<std::string, size_t> next;
    std::map<std::string, double> firstAfterKill;
    for (int i = 0; i < r.rows(); ++i) {
        const std::string site = r.text(i, 0);
        const int s = std::atoi(site.c_str() + 1);
        const size_t k = next[site]++;
        const double committed = std::stod(r.text(i, 1));
        if (killed > 0 && committed > killed && !firstAfterKill.count(site))
            firstAfterKill[site] = committed;
        if (k < written[size_t(s)].size()) {
            delays.push_back(committed - written[size_t(s)][k]);
            if (written[size_t(s)][k] > start + 30)
                steady.push_back(delays.back());
        }
    }
    const long long once = watch->exec("SELECT count(*) FROM (SELECT DISTINCT site, day, seq FROM ovimetra.passages WHERE day = $1) k",
                                       {day})
                               .number(0, 0);
    const Figure shipping = figure(busy.empty() ? std::vector<double> {0} : busy);
    const double p50 = percentile(delays, 0.5), p99 = percentile(delays, 0.99), worst = delays.empty() ? 0 : delays.back();
    const bool everyRowOnce = r.rows() == total && once == total;
    std::printf("rows written %lld, shipped %d (every row once: %s; %lld missing, %lld twice); shipping stopped %lld times\n",
                total, r.rows(), everyRowOnce ? "yes" : "NO", total - once, qint64(r.rows()) - once, qint64(stoppedEvents));
    std::vector<std::pair<long long, std::string>> worstWaits;
    for (const auto &[what, n] : waits)
        worstWaits.push_back({n, what});
    std::sort(worstWaits.rbegin(), worstWaits.rend());
    std::printf("waits seen (sessions waiting, summed over the samples a second apart):");
    for (size_t i = 0; i < worstWaits.size() && i < 10; ++i)
        std::printf("%s %s %lld", i ? "," : "", worstWaits[i].second.c_str(), worstWaits[i].first);
    std::printf("\n");
    std::printf("delay row synced -> committed: p50 %.2f s, p99 %.2f s, max %.2f s (p99 %.2fx the 2 s pass)\n", p50, p99, worst,
                p99 / 2.0);
    const double s50 = percentile(steady, 0.5), s99 = percentile(steady, 0.99), smax = steady.empty() ? 0 : steady.back();
    std::printf("  after the first 30 s: p50 %.2f s, p99 %.2f s, max %.2f s (p99 %.2fx the pass)\n", s50, s99, smax, s99 / 2.0);
    if (killed > 0) {
        std::vector<double> back;
        for (const auto &[site, at] : firstAfterKill)
            back.push_back(at - killed);
        const double half = percentile(back, 0.5), all = back.empty() ? 0 : back.back();
        std::printf("failover: the primary killed at %.0f s; promoted after %.1f s; %zu of %d sites shipped again, the median "
                    "site %.1f s after the kill, the last %.1f s after it\n",
                    killed - start, promoted > 0 ? promoted - killed : -1.0, back.size(), sites, half, all);
    }
    for (const auto &[why, n] : reasons)
        std::printf("  stopped %d times: %s\n", n, why.c_str());
    std::printf("connections: %d sites to pgbouncer, PostgreSQL client sessions at most %lld, %lld sessions begun (%.1f a second)\n",
                sites, mostConnections, newSessions, double(newSessions) / elapsed);
    std::printf("CPU over %.0f s: PostgreSQL %.0f%% of a core%s, pgbouncer %.0f%%, the sites and writers %.0f%%; load average "
                "(1 min) %.1f at the start, %.1f to %.1f during the run, %.1f at its end (8 cores, shared)\n",
                elapsed, 100 * pgCpu / elapsed, failover ? " (both nodes)" : "", 100 * bouncerCpu / elapsed, 100 * ownCpu / elapsed,
                loadAtStart, loadLeast, loadMost, loadAtEnd);
    std::printf("report, a year by month over %d sites: while shipping min %.3f s (median %.3f, %zu runs, %d failed), idle min "
                "%.3f s (median %.3f): %.2fx\n",
                sites, shipping.min, shipping.median, busy.size(), reportsFailed, idle.min, idle.median, shipping.min / idle.min);
    return everyRowOnce ? 0 : 1;
}
