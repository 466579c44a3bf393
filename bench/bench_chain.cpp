// The chain's shipping, against a real PostgreSQL of the benchmark's own:
//   year:    a year of one site (bench's year of day tables, 4.2 million rows) shipped by the
//            shipper into ovimetra.passages, against a plain COPY of the same rows (prepared in
//            memory beforehand) into the same table: the floor. 5 runs each, alternating.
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

// The year's rows as COPY text, formatted once (what the floor sends).
std::string copyText(const QString &dir, const QDate &first)
{
    std::string out;
    for (int d = 0; d < benchyear::kDays; ++d) {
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
                   + day.toString(Qt::ISODate).toStdString() + "\t" + std::to_string(++seq) + "\n";
        }
    }
    return out;
}

void emptyChain(pg::Connection &admin)
{
    admin.exec("TRUNCATE ovimetra.passages, ovimetra.passage_marks, ovimetra.occupancy, ovimetra.minute_marks");
    admin.exec("UPDATE ovimetra.sites SET shipper = NULL");
    admin.exec("CHECKPOINT");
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
    testsupport::Postgres pg;
    if (!pg.ok()) {
        std::fprintf(stderr, "no PostgreSQL: %s\n", pg.error().c_str());
        return 1;
    }
    pg::Connection root(pg.conninfo());
    root.exec("CREATE DATABASE chain");
    pg::Connection admin(pg.conninfo("chain"));
    chain::ApplySchema(admin);
    const chain::NewRole role = chain::AddRole(admin, chain::RoleKind::Site, "north");
    const std::string siteInfo = pg.conninfo("chain") + " user=" + role.role;

    const QString only = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (only.isEmpty() || only == QLatin1String("year")) {
        QTemporaryDir dir;
        const QDate first(2025, 1, 1);
        benchyear::makeYear(dir.path(), first);
        const std::string data = copyText(dir.path(), first);
        const qint64 rows = std::count(data.begin(), data.end(), '\n');
        for (int m = 0; m < 13; ++m)
            admin.exec("SELECT ovimetra.ensure_month($1::timestamptz)", {first.addMonths(m).toString(Qt::ISODate).toStdString() + " 12:00+00"});
        std::vector<double> shipping, copying, ratio;
        for (int r = 0; r < runs; ++r) {
            emptyChain(admin);
            copying.push_back(benchtiming::seconds([&] {
                pg::Connection c(pg.conninfo("chain"));
                c.copyIn("COPY ovimetra.passages (site, controller, door, event_time, count_1, count_2, direction, hall_1, "
                         "hall_2, day, seq) FROM STDIN",
                         data);
            }));
            emptyChain(admin);
            shipping.push_back(benchtiming::seconds([&] {
                chain::Shipper s(dir.path(), "north", siteInfo);
                QString error;
                if (!s.ShipAll(&error) || !s.Complete()) {
                    std::fprintf(stderr, "shipping failed: %s\n", error.toUtf8().constData());
                    std::exit(1);
                }
            }));
            if (admin.exec("SELECT count(*) FROM ovimetra.passages").number(0, 0) != rows) {
                std::fprintf(stderr, "shipped rows differ\n");
                return 1;
            }
            ratio.push_back(shipping.back() / copying.back());
        }
        const std::string size = admin.exec("SELECT pg_size_pretty(sum(pg_total_relation_size(inhrelid))) FROM pg_inherits "
                                            "WHERE inhparent = 'ovimetra.passages'::regclass")
                                     .text(0, 0);
        const auto s = benchtiming::figure(shipping), c = benchtiming::figure(copying), q = benchtiming::figure(ratio);
        std::printf("year: %lld rows of 365 day tables; in the database with their indexes: %s\n", rows, size.c_str());
        std::printf("plain COPY of the rows (floor): %.2f s (min of %d), median %.2f s\n", c.min, runs, c.median);
        std::printf("shipping the folder:            %.2f s (min of %d), median %.2f s; %.0f rows/s\n", s.min, runs, s.median,
                    double(rows) / s.min);
        std::printf("ratio to the plain COPY (floor 1.00; aim at most 2): %.2f (min of %d), median %.2f\n", q.min, runs, q.median);
    }
    if (only.isEmpty() || only == QLatin1String("polling")) {
        emptyChain(admin);
        constexpr int rounds = 120;
        std::vector<double> with, without, ratio;
        for (int r = 0; r < runs; ++r) {
            without.push_back(pollingRound(false, siteInfo, rounds));
            with.push_back(pollingRound(true, siteInfo, rounds));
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
