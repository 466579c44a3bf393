// Many sites shipping at once: N simulated sites, each the real shipper (its thread, a pass every
// 2 s as the server runs it) on a small folder of its own, to which a passage a second is written
// through the table layer as the polling writes it (appended and synced); through a pgbouncer in
// transaction mode (or, with "direct", straight to PostgreSQL) into one PostgreSQL of the
// benchmark's own on this machine, for minutes. The chain holds a year (2025) of history for every
// site beforehand (4 passages a site and hour of the day's middle, loaded by SQL, with their day
// marks), so that headquarters' report has its year to read. The sites are driven only through
// the shipper's public interface; when ovimetra-chain has a "fold" command (a process that moves
// what the sites sent into the passages and sums), it runs beside them for the whole run.
// With "failover", PostgreSQL is a pg_auto_failover formation (a monitor, a primary and its
// synchronous standby) and the primary's machine is killed at 40% of the run: once the monitor
// has promoted the standby, the pooler is pointed at it (its settings rewritten and read again,
// as a hook on the monitor's notice would), and the sites find it by themselves (with "direct",
// libpq's list of both hosts, target_session_attrs=read-write).
// The floor, first, on the same PostgreSQL and settings: the same rows (a passage a second per
// site, for the same time) inserted by 20 sessions of the chain's owner straight into the
// passages table, a batch per session each second, through the same indexes and sums triggers.
// Figures:
//   delay: from a row synced at its site to the commit that put it in the passages
//          (track_commit_timestamp; with a fold, the fold's commit), p50 / p99 / max over every
//          row written; the floor is the shipper's pass (2 s): a row waits for the next pass,
//          one pass at most, half of one on average.
//   rows: missing and twice, against what was written, once everything has arrived (or 5 min
//          after the writing stopped).
//   connections: PostgreSQL's sessions (most seen, sampled each second) against the sites; what
//          the active sessions wait on and the locks not granted, summed over the samples.
//   CPU: PostgreSQL's processes (the postmaster's own and its children's, ended or not; both
//          nodes with failover) per site and second of writing, for the sites and for the floor,
//          and their ratio; pgbouncer's and this process's (sites and writers) as shares of a
//          core; the machine's load average beside (it is shared).
//   report: a year by month over every site (month sums) through ChainSource, 5 runs or more
//          while the sites ship (in the run's second half; its last quarter with failover) and 5
//          with them stopped: min and median, and their ratios.
//   failover: from the kill to the promotion, and to the first commit of every site after it;
//          the delay of the rows written after the promotion; every row written there once.
//
//     bench_sites [sites] [seconds] [server connections] [failover] [direct] [nofloor] [fold|nofold]
//                 (default 1000 sites, 600 s, a server connection a site and 20 more)
// The server connections are pgbouncer's max_db_connections; PostgreSQL's max_connections is
// 20 more. Each site logs in as its own role, so pgbouncer keeps a pool per site: below the
// number of sites, an idle connection of one site is closed for another's transaction. "fold"
// insists on a fold process, "nofold" runs none; by default one runs when ovimetra-chain has the
// command (OVI_CHAIN_TOOL names another ovimetra-chain). Everything lives in temporary folders,
// removed at the end; an interrupt (SIGINT, SIGTERM, SIGHUP) ends the run early the same way, and
// a watchdog stops the servers of a run that outlasts every wait's limit.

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

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <cctype>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace benchtiming;

namespace {

const QDate kDay(2026, 7, 1);
const QDate kFloorDay(2026, 7, 2); // the floor's rows: another day of the same month
constexpr int kWriters = 16;
constexpr int kFloorSessions = 20;

// A failure unwinds to main, so that every server and folder of the run goes with it.
struct Failure {
    std::string why;
};

[[noreturn]] void fail(const std::string &why)
{
    throw Failure {why};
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


// Interrupts and the watchdog: a signal asks the run to end early (its loops look each second);
// the watchdog, past the run's longest bound or at a second signal, ends the servers under it so
// that whatever waits on them fails and the run unwinds.
std::atomic<int> gSignals {0};

extern "C" void onSignal(int)
{
    gSignals.fetch_add(1);
}

void checkInterrupted()
{
    if (gSignals.load() > 0)
        fail("interrupted: stopping everything it started");
}

struct Children {
    std::mutex lock;
    std::vector<std::pair<pid_t, int>> pids; // a process and the signal that ends it at once
    testsupport::AutoFailover *formation = nullptr;
};
Children gChildren;

void addChild(pid_t pid, int sig)
{
    std::lock_guard l(gChildren.lock);
    gChildren.pids.push_back({pid, sig});
}

void dropChild(pid_t pid)
{
    std::lock_guard l(gChildren.lock);
    std::erase_if(gChildren.pids, [&](const auto &c) { return c.first == pid; });
}

class Watchdog {
public:
    explicit Watchdog(double limitSeconds)
        : thread_([this, limitSeconds] {
              std::unique_lock l(lock_);
              const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(limitSeconds);
              while (!done_ && gSignals.load() < 2 && std::chrono::steady_clock::now() < end)
                  wake_.wait_for(l, std::chrono::milliseconds(500));
              if (done_)
                  return;
              std::fprintf(stderr, "bench_sites: %s: ending the servers\n",
                           gSignals.load() >= 2 ? "interrupted again" : "past the run's longest bound");
              {
                  std::lock_guard c(gChildren.lock);
                  for (const auto &[pid, sig] : gChildren.pids)
                      ::kill(pid, sig);
                  if (gChildren.formation) {
                      gChildren.formation->kill(0);
                      gChildren.formation->kill(1);
                  }
              }
              // the run unwinds once its waits fail; one that cannot is ended
              const auto last = std::chrono::steady_clock::now() + std::chrono::seconds(120);
              while (!done_ && std::chrono::steady_clock::now() < last)
                  wake_.wait_for(l, std::chrono::milliseconds(500));
              if (!done_)
                  ::_exit(3);
          })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard l(lock_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

private:
    std::mutex lock_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

// Threads that stop and are joined however the scope ends.
struct Joined {
    std::atomic<bool> &running;
    std::vector<std::thread> &threads;
    ~Joined()
    {
        running = false;
        for (auto &t : threads)
            if (t.joinable())
                t.join();
    }
};

// A program started with its output into a file; its pid, 0 when it could not start.
pid_t spawnInto(std::vector<std::string> argv, const std::string &outFile)
{
    std::vector<char *> args;
    for (std::string &a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    const int err = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return err == 0 ? pid : 0;
}

std::string slurp(const std::string &path)
{
    QFile f(QString::fromStdString(path));
    return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
}

// Whether ovimetra-chain names a fold command in its usage (it prints it for no command).
bool toolFolds(const std::string &tool, const std::string &scratch)
{
    const std::string out = scratch + "/usage.txt";
    const pid_t pid = spawnInto({tool}, out);
    if (pid == 0)
        return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return slurp(out).find("\n  fold") != std::string::npos;
}

// `ovimetra-chain fold --db CONNINFO` for the whole run: started again whenever it ends (a
// fold that runs once and one that runs until stopped both fit); ended with the run.
class Fold {
public:
    Fold(std::string tool, std::string conninfo, std::string log)
        : tool_(std::move(tool)), conninfo_(std::move(conninfo)), log_(std::move(log))
    {
        tick();
    }
    ~Fold() { end(); }
    Fold(const Fold &) = delete;
    Fold &operator=(const Fold &) = delete;

    // Started again when it has ended.
    void tick()
    {
        if (pid_ > 0) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) != pid_)
                return;
            dropChild(pid_);
            pid_ = 0;
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                ++failed_;
        }
        pid_ = spawnInto({tool_, "fold", "--db", conninfo_}, log_);
        if (pid_ == 0)
            fail("cannot start " + tool_ + " fold");
        addChild(pid_, SIGKILL);
        ++starts_;
    }
    // Asked to stop; killed when it has not within 30 s.
    void end()
    {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 300 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (::kill(pid_, 0) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        dropChild(pid_);
        pid_ = 0;
    }
    int starts() const { return starts_; }
    int failed() const { return failed_; }
    const std::string &log() const { return log_; }

private:
    std::string tool_, conninfo_, log_;
    pid_t pid_ = 0;
    int starts_ = 0, failed_ = 0;
};

int run(int argc, char **argv)
{
    std::vector<std::string> numbers;
    std::set<std::string> words;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (!a.empty() && std::isdigit(static_cast<unsigned char>(a[0])))
            numbers.push_back(a);
        else if (a == "failover" || a == "direct" || a == "nofloor" || a == "fold" || a == "nofold")
            words.insert(a);
        else
            fail("unknown argument " + a
                 + "; usage: bench_sites [sites] [seconds] [server connections] [failover] [direct] [nofloor] [fold|nofold]");
    }
    const int sites = numbers.size() > 0 ? std::max(1, std::atoi(numbers[0].c_str())) : 1000;
    const int runSeconds = numbers.size() > 1 ? std::max(10, std::atoi(numbers[1].c_str())) : 600;
    const int runs = std::max(5, qEnvironmentVariableIntValue("OVI_BENCH_RUNS"));
    const int serverConnections = numbers.size() > 2 ? std::max(1, std::atoi(numbers[2].c_str())) : sites + 20;
    const bool failover = words.count("failover") > 0;
    const bool direct = words.count("direct") > 0;
    const bool withFloor = words.count("nofloor") == 0;

    // The floor, the run, the wait for the last rows and for a promotion, with room to set up.
    Watchdog watchdog((withFloor ? 2.0 : 1.0) * runSeconds + 300 + (failover ? 600 : 0) + 1800 + 0.5 * sites);
    QTemporaryDir scratch; // this run's own files: the fold's log, the tool's usage
    if (!scratch.isValid())
        fail("no temporary folder");

    // A session a site: this process holds a socket and a table a site, and PostgreSQL's children
    // inherit the limit.
    rlimit files {};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (double(files.rlim_cur) < 3.0 * sites + 200)
        std::printf("warning: only %llu open files allowed for %d sites\n", static_cast<unsigned long long>(files.rlim_cur), sites);

    // The fold: when ovimetra-chain has one (or is told to run one).
    const std::string tool = qEnvironmentVariableIsSet("OVI_CHAIN_TOOL") ? qEnvironmentVariable("OVI_CHAIN_TOOL").toStdString()
                                                                          : std::string(OVI_CHAIN_TOOL);
    const bool hasFold = words.count("nofold") == 0 && toolFolds(tool, scratch.path().toStdString());
    if (words.count("fold") && !hasFold)
        fail(tool + " has no fold command");

    const std::string pgConf = "fsync = on\nmax_connections = " + std::to_string(std::max(serverConnections, sites) + 20)
                               + "\nshared_buffers = 1GB\ntrack_commit_timestamp = on\nmax_wal_size = 4GB\n";
    std::unique_ptr<testsupport::Postgres> single;
    std::unique_ptr<testsupport::AutoFailover> formation;
    if (failover) {
        formation = std::make_unique<testsupport::AutoFailover>(pgConf);
        {
            std::lock_guard l(gChildren.lock);
            gChildren.formation = formation.get();
        }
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
    // The watchdog forgets the formation before it goes.
    struct Forget {
        ~Forget()
        {
            std::lock_guard l(gChildren.lock);
            gChildren.formation = nullptr;
        }
    } forget;
    // Node 0 is the primary until the kill, node 1 (failover only) after its promotion.
    const auto superuser = [&](int node, const std::string &db) {
        return formation ? formation->superuser(node, db) : single->conninfo(db);
    };
    const auto postmasterOf = [&](int node) {
        return pidFile((formation ? formation->data(node) : single->data()) + "/postmaster.pid");
    };
    const int nodes = formation ? 2 : 1;
    for (int n = 0; n < nodes; ++n)
        addChild(postmasterOf(n), SIGQUIT); // PostgreSQL's immediate stop
    std::vector<chain::NewRole> roles;
    std::vector<std::string> roleNames;
    std::string readerInfo;
    double loading = 0;
    {
        pg::Connection admin(superuser(0, "chain"));
        chain::ApplySchema(admin);
        for (int s = 0; s < sites; ++s) {
            roles.push_back(chain::AddRole(admin, chain::RoleKind::Site, siteName(s)));
            roleNames.push_back(roles.back().role);
        }
        const chain::NewRole hq = chain::AddRole(admin, chain::RoleKind::Reader, QStringLiteral("hq"));
        roleNames.push_back(hq.role);
        readerInfo = " user=" + hq.role + " password=" + hq.password;
        // the months of the history and of the days the sites and the floor write have their
        // partitions, as a chain's daily maintenance makes them: nothing waits in the default partition
        admin.exec("SELECT ovimetra.ensure_month(m) FROM generate_series('2025-01-15'::timestamptz, '2025-12-15', '1 month') m");
        admin.exec("SELECT ovimetra.ensure_month($1::timestamptz)", {kDay.toString(Qt::ISODate).toStdString() + " 12:00:00+00"});
        admin.exec("SELECT ovimetra.ensure_month($1::timestamptz)", {kFloorDay.toString(Qt::ISODate).toStdString() + " 12:00:00+00"});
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
    }
    // Room for every site's login and the stale ones of sites that gave up on a slow login;
    // a login rush is queued, not dropped (the kernel caps the backlog at net.core.somaxconn);
    // a server login that failed under load is tried again within a second, not after 15, and
    // one slow under load is waited for as long as PostgreSQL waits (authentication_timeout):
    // done, it serves the site's next try instead of being thrown away and begun again.
    std::unique_ptr<testsupport::PgBouncer> bouncer;
    if (!direct) {
        bouncer = std::make_unique<testsupport::PgBouncer>(
            superuser(0, "postgres"), formation ? formation->port(0) : single->port(), "transaction", roleNames,
            "max_db_connections = " + std::to_string(serverConnections) + "\nmax_client_conn = " + std::to_string(4 * sites + 100)
                + "\nlisten_backlog = 4096\nserver_login_retry = 1\nserver_connect_timeout = 60\n");
        if (!bouncer->ok())
            fail("no pgbouncer: " + bouncer->error());
        addChild(pidFile(bouncer->pidPath()), SIGKILL);
    }
    struct ForgetBouncer {
        const std::unique_ptr<testsupport::PgBouncer> &b;
        ~ForgetBouncer()
        {
            if (b)
                dropChild(pidFile(b->pidPath()));
        }
    } forgetBouncer {bouncer};
    // Where the sites and the reader log in: the pooler, or PostgreSQL itself (both nodes, the
    // one taking writes, with failover).
    const std::string chainInfo = bouncer ? bouncer->conninfo("chain")
                                  : formation ? formation->hosts("chain") + " target_session_attrs=read-write"
                                              : single->tcpConninfo("chain");
    std::printf("bench_sites: %d sites, each the shipper (a pass every 2 s) on a folder of its own, a passage a second "
                "written to each; %s into PostgreSQL 15 (fsync on, synchronous_commit on, shared_buffers 1GB, max_connections "
                "%d%s); %d s; open files allowed %llu; fold: %s; history: a year of %d sites x 4 passages a day loaded in %.1f s\n",
                sites,
                bouncer ? ("through pgbouncer 1.18 (transaction mode, max_db_connections " + std::to_string(serverConnections) + ")").c_str()
                        : "each site straight",
                std::max(serverConnections, sites) + 20,
                failover ? ", a primary and its synchronous standby under pg_auto_failover" : "", runSeconds,
                static_cast<unsigned long long>(files.rlim_cur), hasFold ? (tool + " fold").c_str() : "none", sites, loading);
    std::fflush(stdout);

    // CPU: each node's last reading stays when its machine is gone.
    std::vector<pid_t> postmasters;
    std::vector<double> pgCpuLast;
    for (int n = 0; n < nodes; ++n) {
        postmasters.push_back(postmasterOf(n));
        pgCpuLast.push_back(postgresCpu(postmasters.back()));
    }
    const auto samplePgCpu = [&] {
        for (int n = 0; n < nodes; ++n)
            if (::kill(postmasters[size_t(n)], 0) == 0)
                pgCpuLast[size_t(n)] = std::max(pgCpuLast[size_t(n)], postgresCpu(postmasters[size_t(n)]));
    };
    const auto pgCpuNow = [&] {
        samplePgCpu();
        double total = 0;
        for (double c : pgCpuLast)
            total += c;
        return total;
    };
    double load[3] = {0, 0, 0};
    int primary = 0;
    std::unique_ptr<pg::Connection> watch = std::make_unique<pg::Connection>(superuser(primary, "chain"));
    // What the sessions wait on, sampled each second in the floor and in the run alike.
    long long mostConnections = 0;
    std::map<std::string, long long> waits; // sessions waiting, summed over the samples
    const auto sampleSessions = [&](long long *most, std::map<std::string, long long> *seen) {
        try {
            if (!watch)
                watch = std::make_unique<pg::Connection>(superuser(primary, "chain"));
            *most = std::max(*most, watch->exec("SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend'")
                                        .number(0, 0));
            // what the sessions wait on, and the locks not granted: summed over the samples
            const pg::Result w = watch->exec(
                "SELECT 'wait ' || wait_event_type || ':' || wait_event, count(*) FROM pg_stat_activity"
                " WHERE backend_type = 'client backend' AND state = 'active' AND wait_event_type IS NOT NULL GROUP BY 1"
                " UNION ALL SELECT 'lock ' || locktype || ' ' || coalesce(relation::regclass::text, '') || ' ' || mode, count(*)"
                " FROM pg_locks WHERE NOT granted GROUP BY 1");
            for (int i = 0; i < w.rows(); ++i)
                (*seen)[w.text(i, 0)] += w.number(i, 1);
        } catch (const pg::Error &e) {
            fail(std::string("the watch on PostgreSQL failed: ") + e.what());
        }
    };

    // The floor: the same rows, a batch per session each second, as the chain's owner.
    double floorCpu = 0, floorSeconds = 0, floorLoadLeast = 0, floorLoadMost = 0;
    qint64 floorRows = 0, floorLate = 0;
    if (withFloor) {
        ::getloadavg(load, 3);
        floorLoadLeast = floorLoadMost = load[0];
        std::vector<std::unique_ptr<pg::Connection>> sessions;
        for (int w = 0; w < kFloorSessions; ++w)
            sessions.push_back(std::make_unique<pg::Connection>(superuser(0, "chain")));
        std::atomic<bool> floorRunning {true};
        std::atomic<qint64> rows {0}, late {0};
        std::vector<std::thread> floorThreads;
        Joined joinFloor {floorRunning, floorThreads};
        const double cpu0 = pgCpuNow();
        const double floorStart = nowSeconds();
        const std::string day = kFloorDay.toString(Qt::ISODate).toStdString();
        for (int w = 0; w < kFloorSessions; ++w) {
            floorThreads.emplace_back([&, w] {
                std::string names = "{";
                qint64 batch = 0;
                for (int s = w; s < sites; s += kFloorSessions, ++batch)
                    names += (names.size() > 1 ? "," : "") + siteName(s).toStdString();
                names += "}";
                if (batch == 0)
                    return;
                try {
                    for (int second = 0; floorRunning && second < runSeconds; ++second) {
                        const double due = floorStart + second;
                        while (nowSeconds() < due && floorRunning)
                            std::this_thread::sleep_for(std::chrono::milliseconds(5));
                        if (!floorRunning)
                            break;
                        if (nowSeconds() > due + 1)
                            ++late;
                        sessions[size_t(w)]->exec(
                            "INSERT INTO ovimetra.passages (site, controller, door, event_time, count_1, count_2, direction, hall_1, "
                            "hall_2, day, seq, local_time, utc_offset) SELECT s, '01', '1', ($2::date + time '08:00' + "
                            "make_interval(secs => $3::int)) AT TIME ZONE 'UTC', $3::int, $3::int + 1, $3::int % 2, '01', '02', "
                            "$2::date, $3::int, $2::date + time '08:00' + make_interval(secs => $3::int), 0 FROM unnest($1::text[]) s",
                            {names, day, std::to_string(second)});
                        rows += batch;
                    }
                } catch (const pg::Error &e) {
                    std::fprintf(stderr, "bench_sites: the floor's session %d failed: %s\n", w, e.what());
                    floorRunning = false;
                }
            });
        }
        long long floorMost = 0;
        std::map<std::string, long long> floorWaits;
        while (nowSeconds() < floorStart + runSeconds && floorRunning) {
            checkInterrupted();
            samplePgCpu();
            ::getloadavg(load, 3);
            floorLoadLeast = std::min(floorLoadLeast, load[0]);
            floorLoadMost = std::max(floorLoadMost, load[0]);
            sampleSessions(&floorMost, &floorWaits);
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        floorRunning = false;
        for (auto &t : floorThreads)
            t.join();
        floorSeconds = nowSeconds() - floorStart;
        floorCpu = pgCpuNow() - cpu0;
        floorRows = rows;
        floorLate = late;
        if (floorRows < qint64(sites) * runSeconds)
            fail("the floor wrote only " + std::to_string(floorRows) + " of " + std::to_string(qint64(sites) * runSeconds) + " rows");
        std::printf("floor: %lld rows by %d sessions of the owner in %.0f s (%lld batches more than a second late); PostgreSQL "
                    "%.0f%% of a core, %.4f ms CPU per site and second; load average (1 min) %.1f to %.1f\n",
                    floorRows, kFloorSessions, floorSeconds, floorLate, 100 * floorCpu / floorSeconds,
                    1000 * floorCpu / (double(sites) * runSeconds), floorLoadLeast, floorLoadMost);
        std::fflush(stdout);
    }

    // The fold, when there is one: as the chain's owner, on the node taking writes.
    std::unique_ptr<Fold> fold;
    if (hasFold)
        fold = std::make_unique<Fold>(tool,
                                      formation ? formation->hosts("chain") + " user=postgres target_session_attrs=read-write"
                                                : single->conninfo("chain"),
                                      scratch.path().toStdString() + "/fold.log");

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
                                                            chainInfo + " user=" + roles[size_t(s)].role
                                                                + " password=" + roles[size_t(s)].password,
                                                            events));
    }
    // The shippers stop before their folders and the servers go, however the run ends.
    struct StopShippers {
        std::vector<std::unique_ptr<chain::Shipper>> &s;
        ~StopShippers()
        {
            for (auto &x : s)
                x->Stop();
        }
    } stopShippers {shippers};
    // The reader takes the first node that answers, as the pooler does.
    const QString reportInfo
        = QString::fromStdString((!bouncer && formation ? formation->hosts("chain") : chainInfo) + readerInfo);
    auto report = std::make_unique<reports::ChainSource>(reportInfo);
    yearByMonth(*report); // connected, and one run unmeasured

    const double pgCpu0 = pgCpuNow();
    const pid_t bouncerPid = bouncer ? pidFile(bouncer->pidPath()) : 0;
    const double bouncerCpu0 = bouncer ? cpuOf(bouncerPid, false) : 0, selfCpu0 = selfCpu();
    const auto sessionsOn = [](pg::Connection &c) {
        return c.exec("SELECT sessions FROM pg_stat_database WHERE datname = 'chain'").number(0, 0);
    };
    const long long sessions0 = sessionsOn(*watch);
    long long sessionsBefore = 0; // begun on the old primary, with failover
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
    Joined joinWriters {writing, writers};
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
    std::vector<double> busy;
    int reportsFailed = 0;
    const double killAt = start + 0.4 * runSeconds;
    double killed = 0, promoted = 0;
    const double busyFrom = start + (failover ? 0.75 : 0.5) * runSeconds;
    // Once the standby takes writes (out of recovery, and no longer read-only as pg_auto_failover
    // keeps it a moment longer), the pooler is pointed at it.
    const auto checkPromoted = [&] {
        try {
            pg::Connection c(superuser(1, "chain"));
            if (c.exec("SELECT NOT pg_is_in_recovery() AND current_setting('transaction_read_only') = 'off'").text(0, 0) == "t") {
                promoted = nowSeconds();
                primary = 1;
                if (bouncer && !bouncer->repoint(formation->port(1)))
                    fail("cannot point pgbouncer at the new primary");
                std::printf("standby promoted %.1f s after the kill%s\n", promoted - killed,
                            bouncer ? "; pgbouncer pointed at it" : "");
                std::fflush(stdout);
            }
        } catch (const pg::Error &) {
        }
    };
    while (nowSeconds() < start + runSeconds) {
        checkInterrupted();
        samplePgCpu();
        if (fold)
            fold->tick();
        ::getloadavg(load, 3);
        loadLeast = std::min(loadLeast, load[0]);
        loadMost = std::max(loadMost, load[0]);
        if (failover && killed == 0 && nowSeconds() >= killAt) {
            sessionsBefore = sessionsOn(*watch) - sessions0;
            watch.reset();
            formation->kill(0);
            dropChild(postmasters[0]); // its pid may be another process's from now on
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
        sampleSessions(&mostConnections, &waits);
        if (nowSeconds() > busyFrom && int(busy.size()) < runs) {
            try {
                busy.push_back(seconds([&] { yearByMonth(*report); }));
            } catch (const reports::SourceError &e) {
                // A report that fails under the load is counted; the next one connects anew.
                std::printf("report while shipping failed: %s\n", e.what());
                ++reportsFailed;
                report = std::make_unique<reports::ChainSource>(reportInfo);
                std::this_thread::sleep_for(std::chrono::seconds(1));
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
        checkInterrupted();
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
        checkInterrupted();
        samplePgCpu();
        if (fold)
            fold->tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const double elapsed = nowSeconds() - start;
    const double pgCpu = pgCpuNow() - pgCpu0;
    const double bouncerCpu = bouncer ? cpuOf(bouncerPid, false) - bouncerCpu0 : 0, ownCpu = selfCpu() - selfCpu0;
    const long long newSessions = sessionsBefore + sessionsOn(*watch) - (primary == 0 ? sessions0 : 0);
    ::getloadavg(load, 3);
    const double loadAtEnd = load[0];
    for (auto &s : shippers)
        s->Stop();
    if (fold)
        fold->end();
    if (killed > 0) {
        // the reader's session may have been the old primary's: connected anew, one run unmeasured
        report = std::make_unique<reports::ChainSource>(reportInfo);
        yearByMonth(*report);
    }
    const Figure idle = timed(runs, [&] { yearByMonth(*report); });

    // Delays: the k-th row of a site by seq is its k-th written.
    std::vector<double> delays, steady, afterPromotion; // steady: rows written after the first 30 s (the sites' first logins)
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
        if (s >= 0 && s < sites && k < written[size_t(s)].size()) {
            const double at = written[size_t(s)][k];
            delays.push_back(committed - at);
            if (at > start + 30)
                steady.push_back(delays.back());
            if (promoted > 0 && at > promoted)
                afterPromotion.push_back(delays.back());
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
    std::printf("delay row synced -> committed%s: p50 %.2f s, p99 %.2f s, max %.2f s (p99 %.2fx the 2 s pass)\n",
                fold ? " in the passages by the fold" : "", p50, p99, worst, p99 / 2.0);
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
        const double a50 = percentile(afterPromotion, 0.5), a99 = percentile(afterPromotion, 0.99);
        if (afterPromotion.empty())
            std::printf("  no row was written after the promotion (the run ended first)\n");
        else
            std::printf("  rows written after the promotion: %zu, delay p50 %.2f s, p99 %.2f s, max %.2f s\n", afterPromotion.size(),
                        a50, a99, afterPromotion.back());
    }
    for (const auto &[why, n] : reasons)
        std::printf("  stopped %d times: %s\n", n, why.c_str());
    if (fold)
        std::printf("fold: started %d times, %d ended with a failure (its log: %s)\n", fold->starts(), fold->failed(),
                    QString::fromStdString(slurp(fold->log()).substr(0, 400)).trimmed().toStdString().c_str());
    std::printf("connections: %d sites %s, PostgreSQL client sessions at most %lld, %lld sessions begun (%.1f a second)\n", sites,
                bouncer ? "to pgbouncer" : "straight to PostgreSQL", mostConnections, newSessions, double(newSessions) / elapsed);
    std::printf("CPU over %.0f s: PostgreSQL %.0f%% of a core%s, pgbouncer %.0f%%, the sites and writers %.0f%%; load average "
                "(1 min) %.1f at the start, %.1f to %.1f during the run, %.1f at its end (8 cores, shared)\n",
                elapsed, 100 * pgCpu / elapsed, failover ? " (both nodes)" : "", 100 * bouncerCpu / elapsed, 100 * ownCpu / elapsed,
                loadAtStart, loadLeast, loadMost, loadAtEnd);
    const double writeSeconds = writeEnd - start;
    const double perSite = 1000 * pgCpu / (double(sites) * writeSeconds);
    if (withFloor) {
        const double floorPerSite = 1000 * floorCpu / (double(sites) * runSeconds);
        std::printf("PostgreSQL CPU per site and second: %.4f ms, the floor %.4f ms: %.2fx (aim 2x)\n", perSite, floorPerSite,
                    perSite / floorPerSite);
    } else
        std::printf("PostgreSQL CPU per site and second: %.4f ms (no floor run)\n", perSite);
    if (busy.empty())
        std::printf("report, a year by month over %d sites: none ran while shipping (%d failed; the run ended first), idle min "
                    "%.3f s (median %.3f)\n",
                    sites, reportsFailed, idle.min, idle.median);
    else
        std::printf("report, a year by month over %d sites: while shipping min %.3f s (median %.3f, %zu runs, %d failed), idle "
                    "min %.3f s (median %.3f): %.2fx (medians %.2fx; aim 1.5x)\n",
                    sites, shipping.min, shipping.median, busy.size(), reportsFailed, idle.min, idle.median,
                    shipping.min / idle.min, shipping.median / idle.median);
    return everyRowOnce ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    struct sigaction on {};
    on.sa_handler = onSignal;
    ::sigemptyset(&on.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(sig, &on, nullptr);
    try {
        return run(argc, argv);
    } catch (const Failure &f) {
        std::fprintf(stderr, "bench_sites: %s\n", f.why.c_str());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_sites: %s\n", e.what());
    }
    return 1;
}
