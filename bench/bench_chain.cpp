// The chain's shipping, against a real PostgreSQL of the benchmark's own that takes TCP only with
// TLS (sslmode=verify-full against an authority made here), the way a site reaches the chain:
//   year:    a year of one site (bench's year of day tables, 4.2 million rows) shipped by the
//            shipper into ovimetra.passages, against a plain COPY of the same rows (prepared in
//            memory beforehand) into the same table over the same kind of connection: the floor.
//   history: 1,000 day tables of 200 rows, the same way: the cost of each table besides its rows.
//            5 runs each, alternating, the chain emptied before each.
//   sums:    the same year shipped with every sum kept (month, day and coarser sums) against
//            the month sums alone, kept as before the others (a trigger the benchmark makes),
//            alternating: aim at most 10 % slower.
//   polling: a polling round of 50 controllers and halls with the minute record, with a shipper
//            shipping the same folder every 50 ms against without (floor 1.00). 5 runs each.
// The least of the runs is the figure, the median beside it.

#include "common/tables.h"
#include "platform/clock/clock.h"
#include "server/base/logsink.h"
#include "server/base/texts.h"
#include "server/chain/admin.h"
#include "platform/pg/pg.h"
#include "common/chain/schema.h"
#include "server/chain/shipper.h"
#include "server/loop/mainloop.h"
#include "support/onedoorsite.h"
#include "support/postgres.h"
#include "support/tlspostgres.h"
#include "recordedrounds.h"
#include "timing.h"
#include "tools/controller-sim/controllersim.h"
#include "yeartables.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

namespace {

// The rows of days day tables from first as COPY text, formatted once (what the floor sends).
std::string copyText(const QString &dir, const QDate &first, int days)
{
    std::string out;
    for (int d = 0; d < days; ++d) {
        const QDate day = first.addDays(d);
        db::Table t = db::Table::open(dir, tables::dayTableName(day));
        int seq = 0;
        for (db::Cursor c(t); c.next();) {
            if (c.deleted())
                continue;
            const QTime time = QTime::fromString(c.value(2).text().trimmed(), QStringLiteral("HH:mm:ss"));
            const QDateTime at(day, time);
            out += "north\t" + c.value(0).text().trimmed().toStdString() + "\t" + c.value(1).text().trimmed().toStdString() + "\t"
                   + at.toOffsetFromUtc(at.offsetFromUtc()).toString(Qt::ISODate).toStdString() + "\t" + std::to_string(c.value(3).toInteger()) + "\t"
                   + std::to_string(c.value(4).toInteger()) + "\t" + std::to_string(c.value(5).toInteger()) + "\t"
                   + c.value(6).text().trimmed().toStdString() + "\t" + c.value(7).text().trimmed().toStdString() + "\t"
                   + day.toString(Qt::ISODate).toStdString() + "\t" + std::to_string(++seq) + "\t"
                   + at.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString() + "\t"
                   + std::to_string(at.offsetFromUtc() / 60) + "\n";
        }
    }
    return out;
}

// days day tables from first of rows rows each (10 controllers, 2 doors), the first made through
// the table layer, the others copies of its bytes.
void makeHistory(const QString &dir, const QDate &first, int days, int rows)
{
    tables::createTable(dir, tables::dayTable(first));
    {
        db::Table t = db::Table::open(dir, tables::dayTableName(first));
        for (int i = 0; i < rows; ++i) {
            const int c = i % 10 + 1, door = i / 10 % 2 + 1, s = 6 * 3600 + i * 60;
            const QString time = QStringLiteral("%1:%2:%3").arg(benchyear::two(s / 3600), benchyear::two(s / 60 % 60), benchyear::two(s % 60));
            t.appendRow({db::Value(benchyear::two(c)), db::Value(QString::number(door)), db::Value(time), db::Value(qint64(i % 7)),
                         db::Value(qint64(i % 5)), db::Value(qint64(benchyear::directionOf(c, door))), db::Value(benchyear::two(c)),
                         db::Value(benchyear::two(c % 99 + 1))});
        }
        t.sync();
    }
    const QString firstPath = QDir(dir).filePath(tables::dayTableName(first));
    for (int d = 1; d < days; ++d)
        QFile::copy(firstPath, QDir(dir).filePath(tables::dayTableName(first.addDays(d))));
}

void emptyChain(pg::Connection &admin)
{
    admin.exec("TRUNCATE ovimetra.passages, ovimetra.passage_marks, ovimetra.occupancy, ovimetra.minute_marks, "
               "ovimetra.inbox_passages, ovimetra.inbox_minutes");
    admin.exec("UPDATE ovimetra.sites SET shipper = NULL");
    admin.exec("CHECKPOINT");
}

struct Chain {
    pg::Connection &admin;
    std::string siteInfo;  // the site's role over TLS
    std::string floorInfo; // the owner of the tables over the same kind of connection
    int runs = 5;
};

// The partitions of the days' months.
void ensureMonths(pg::Connection &admin, const QDate &first, int days)
{
    for (QDate m(first.year(), first.month(), 1); m <= first.addDays(days).addMonths(1); m = m.addMonths(1))
        admin.exec("SELECT ovimetra.ensure_month($1::timestamptz)", {m.addDays(14).toString(Qt::ISODate).toStdString() + " 12:00+00"});
}

// The folder shipped by the site's shipper into the emptied chain, in seconds; negative when it
// failed or the rows in the chain are not rows.
double shipFolder(const QString &dir, Chain &chain, qint64 rows)
{
    emptyChain(chain.admin);
    bool shipped = true;
    const double took = benchtiming::seconds([&] {
        chain::Shipper s(dir, "north", chain.siteInfo);
        QString error;
        if (!s.ShipAll(&error) || !s.Complete()) {
            std::fprintf(stderr, "shipping failed: %s\n", error.toUtf8().constData());
            shipped = false;
        }
        // into the tables and sums, as the fold service moves them
        chain::FoldAll(chain.admin);
    });
    if (shipped && chain.admin.exec("SELECT count(*) FROM ovimetra.passages").number(0, 0) != rows) {
        std::fprintf(stderr, "shipped rows differ\n");
        shipped = false;
    }
    return shipped ? took : -1;
}

// days day tables of dir from first shipped by the shipper against a plain COPY of their rows,
// alternating; the figures printed under title. false when shipping failed.
bool shipAgainstCopy(const char *title, const QString &dir, const QDate &first, int days, Chain &chain)
{
    pg::Connection &admin = chain.admin;
    const std::string data = copyText(dir, first, days);
    const qint64 rows = std::count(data.begin(), data.end(), '\n');
    ensureMonths(admin, first, days);
    const int runs = chain.runs;
    std::vector<double> shipping, copying, ratio;
    for (int r = 0; r < runs; ++r) {
        emptyChain(admin);
        copying.push_back(benchtiming::seconds([&] {
            pg::Connection c(chain.floorInfo);
            c.copyIn("COPY ovimetra.passages (site, controller, door, event_time, count_1, count_2, direction, hall_1, "
                     "hall_2, day, seq, local_time, utc_offset) FROM STDIN",
                     data);
        }));
        shipping.push_back(shipFolder(dir, chain, rows));
        if (shipping.back() < 0)
            return false;
        ratio.push_back(shipping.back() / copying.back());
    }
    const std::string size = admin.exec("SELECT pg_size_pretty(sum(pg_total_relation_size(inhrelid))) FROM pg_inherits "
                                        "WHERE inhparent = 'ovimetra.passages'::regclass")
                                 .text(0, 0);
    const auto s = benchtiming::figure(shipping), c = benchtiming::figure(copying), q = benchtiming::figure(ratio);
    std::printf("%s: %lld rows of %d day tables, over TLS; in the database with their indexes: %s\n", title, rows, days, size.c_str());
    std::printf("plain COPY of the rows (floor): %.2f s (min of %d), median %.2f s\n", c.min, runs, c.median);
    std::printf("shipping the folder:            %.2f s (min of %d), median %.2f s; %.0f rows/s\n", s.min, runs, s.median,
                double(rows) / s.min);
    std::printf("ratio to the plain COPY (floor 1.00; aim at most 2): %.2f (min of %d), median %.2f\n", q.min, runs, q.median);
    std::fflush(stdout);
    return true;
}

// The year shipped with the sums' trigger (the month sums, the day sums and the coarser sums in
// one statement) against the month sums alone as they were kept before the others, by a trigger
// of their own (made here only), alternating: what keeping the new sums costs the shipping.
bool shipWithAndWithoutDaySums(const QString &dir, const QDate &first, int days, Chain &chain)
{
    const std::string data = copyText(dir, first, days);
    const qint64 rows = std::count(data.begin(), data.end(), '\n');
    ensureMonths(chain.admin, first, days);
    // The month sums' own trigger function as chains kept it before the one sums trigger (inserts only).
    chain.admin.exec(
        "CREATE FUNCTION ovimetra.bench_month_hours() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "INSERT INTO ovimetra.month_hours AS h (site, month, hour, controller, door, direction, hall_1, hall_2, count_1, count_2, passages) "
        "SELECT r.site, date_trunc('month', r.day)::date, extract(hour FROM r.local_time), r.controller, r.door, r.direction, "
        "r.hall_1, r.hall_2, sum(r.count_1), sum(r.count_2), count(*) FROM new_rows r JOIN ovimetra.sites s ON s.site = r.site "
        "WHERE r.local_time IS NOT NULL GROUP BY 1, 2, 3, 4, 5, 6, 7, 8 "
        "ON CONFLICT (site, month, hour, controller, door, direction, hall_1, hall_2) DO UPDATE "
        "SET count_1 = h.count_1 + excluded.count_1, count_2 = h.count_2 + excluded.count_2, passages = h.passages + excluded.passages; "
        "RETURN NULL; END $$");
    chain.admin.exec("CREATE TRIGGER bench_month_hours AFTER INSERT ON ovimetra.passages REFERENCING NEW TABLE AS new_rows "
                     "FOR EACH STATEMENT EXECUTE FUNCTION ovimetra.bench_month_hours()");
    const auto sums = [&](bool all) {
        chain.admin.exec(std::string("ALTER TABLE ovimetra.passages ") + (all ? "ENABLE" : "DISABLE") + " TRIGGER day_slots_insert, "
                         + (all ? "DISABLE" : "ENABLE") + " TRIGGER bench_month_hours");
    };
    std::vector<double> with, without, ratio;
    for (int r = 0; r < chain.runs; ++r) {
        sums(false);
        without.push_back(shipFolder(dir, chain, rows));
        sums(true);
        with.push_back(shipFolder(dir, chain, rows));
        if (with.back() < 0 || without.back() < 0)
            return false;
        ratio.push_back(with.back() / without.back());
    }
    chain.admin.exec("DROP TRIGGER bench_month_hours ON ovimetra.passages");
    chain.admin.exec("DROP FUNCTION ovimetra.bench_month_hours()");
    const std::string kept = chain.admin.exec("SELECT count(*) || ' rows, ' || pg_size_pretty(pg_total_relation_size("
                                               "'ovimetra.day_slots')) FROM ovimetra.day_slots")
                                  .text(0, 0);
    const auto w = benchtiming::figure(with), wo = benchtiming::figure(without), q = benchtiming::figure(ratio);
    std::printf("sums: %lld rows of %d day tables, over TLS; day sums kept: %s\n", rows, days, kept.c_str());
    std::printf("shipping with the month sums alone:      %.2f s (min of %d), median %.2f s\n", wo.min, chain.runs, wo.median);
    std::printf("shipping with every sum:                 %.2f s (min of %d), median %.2f s\n", w.min, chain.runs, w.median);
    std::printf("ratio (aim at most 1.10): %.3f (min of %d), median %.3f\n", q.min, chain.runs, q.median);
    std::fflush(stdout);
    return true;
}

// What a connection's TLS is ("" without).
std::string tlsOf(const std::string &conninfo)
{
    pg::Connection c(conninfo);
    const pg::Result r = c.exec("SELECT version || ' ' || cipher FROM pg_stat_ssl WHERE pid = pg_backend_pid() AND ssl");
    return r.rows() ? r.text(0, 0) : std::string();
}

double pollingRound(bool ship, const std::string &conninfo, int rounds)
{
    std::unique_ptr<chain::Shipper> shipper;
    bench::RoundsWay way;
    way.started = [&](const QString &db) {
        if (ship) {
            shipper = std::make_unique<chain::Shipper>(db, "north", conninfo);
            shipper->Start(50);
        }
    };
    way.stopped = [&] {
        if (shipper)
            shipper->Stop();
    };
    return bench::recordedRounds(way, rounds).perRound;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int runs = std::max(5, qEnvironmentVariableIntValue("OVI_BENCH_RUNS"));
    testsupport::Postgres pg({}, false);
    const QString certs = testsupport::serveTls(pg);
    if (certs.isEmpty() || !pg.start()) {
        std::fprintf(stderr, "no PostgreSQL with TLS: %s\n", certs.isEmpty() ? "openssl failed" : pg.error().c_str());
        return 1;
    }
    pg::Connection root(pg.conninfo());
    root.exec("CREATE DATABASE chain");
    pg::Connection admin(pg.conninfo("chain"));
    chain::ApplySchema(admin);
    const chain::NewRole role = chain::AddRole(admin, chain::RoleKind::Site, "north");
    // The floor's login over TCP needs a password too; only its verifier reaches the server.
    const std::string ownerPassword = chain::RandomPassword();
    admin.exec(admin.exec("SELECT format('ALTER ROLE postgres PASSWORD %L', $1::text)",
                          {admin.scramVerifier("postgres", ownerPassword)})
                   .text(0, 0));
    const std::string tls = " " + testsupport::verifyFull(certs);
    Chain chain {admin, pg.tcpConninfo("chain") + " user=" + role.role + " password=" + role.password + tls,
                 pg.tcpConninfo("chain") + " user=postgres password=" + ownerPassword + tls, runs};
    const std::string siteTls = tlsOf(chain.siteInfo), floorTls = tlsOf(chain.floorInfo);
    if (siteTls.empty() || floorTls.empty()) {
        std::fprintf(stderr, "a connection went without TLS\n");
        return 1;
    }
    std::printf("TCP 127.0.0.1, sslmode=verify-full: site %s, floor %s\n", siteTls.c_str(), floorTls.c_str());

    const QString only = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (only.isEmpty() || only == QLatin1String("year")) {
        QTemporaryDir dir;
        const QDate first(2025, 1, 1);
        benchyear::makeYear(dir.path(), first);
        if (!shipAgainstCopy("year", dir.path(), first, benchyear::kDays, chain))
            return 1;
    }
    if (only.isEmpty() || only == QLatin1String("sums")) {
        QTemporaryDir dir;
        const QDate first(2025, 1, 1);
        benchyear::makeYear(dir.path(), first);
        if (!shipWithAndWithoutDaySums(dir.path(), first, benchyear::kDays, chain))
            return 1;
    }
    if (only.isEmpty() || only == QLatin1String("history")) {
        QTemporaryDir dir;
        const QDate first(2022, 1, 1);
        makeHistory(dir.path(), first, 1000, 200);
        if (!shipAgainstCopy("history", dir.path(), first, 1000, chain))
            return 1;
    }
    if (only.isEmpty() || only == QLatin1String("polling")) {
        emptyChain(admin);
        constexpr int rounds = 120;
        std::vector<double> with, without, ratio;
        for (int r = 0; r < runs; ++r) {
            without.push_back(pollingRound(false, chain.siteInfo, rounds));
            with.push_back(pollingRound(true, chain.siteInfo, rounds));
            ratio.push_back(with.back() / without.back());
            emptyChain(admin);
        }
        const auto w = benchtiming::figure(with), wo = benchtiming::figure(without), q = benchtiming::figure(ratio);
        std::printf("polling round, 50 controllers and halls with the minute record, %d rounds a run\n", rounds);
        std::printf("without shipping: %.2f ms a round (min of %d), median %.2f ms\n", wo.min * 1e3, runs, wo.median * 1e3);
        std::printf("with shipping:    %.2f ms a round (min of %d), median %.2f ms\n", w.min * 1e3, runs, w.median * 1e3);
        std::printf("ratio (floor 1.00; aim under 1.01): %.4f (min of %d), median %.4f\n", q.min, runs, q.median);
    }
    return 0;
}
