// The monthly partitions against a real PostgreSQL: a site's clock far off ships every row into
// the default partition and makes no partition; a site's role makes none outside the window and
// finds a month made without waiting on the lock that makes months; a
// month made later takes its rows from the default partition and the month sums stay; maintain
// and init make the coming months; a database of the schema before them upgraded.

#include "chainfixture.h"
#include "releasedsteps.h"
#include "support/sanitizer.h"
#include "server/chain/shipper.h"

#include <QProcess>
#include <QTimeZone>

using namespace chaintest;

namespace {

bool shipAll(chain::Shipper &s)
{
    QString error;
    const bool ok = s.ShipAll(&error);
    EXPECT_TRUE(ok) << error.toStdString();
    return ok && s.Complete();
}

// The partitions of a table, by name.
std::vector<std::string> partitionsOf(pg::Connection &c, const std::string &table)
{
    pg::Result r = c.exec("SELECT i.inhrelid::regclass::text FROM pg_inherits i WHERE i.inhparent = $1::regclass ORDER BY 1",
                               {"ovimetra." + table});
    std::vector<std::string> out;
    for (int i = 0; i < r.rows(); ++i)
        out.push_back(r.text(i, 0));
    return out;
}

// The month sums as kept, and as made anew from the passages (by the local hour each keeps, which
// a zone changed later leaves as it was): "site|month|hour|keys|c1|c2|n".
#define OVI_SUMS_LINE "concat_ws('|', site, month, hour, controller, door, direction, hall_1, hall_2, count_1, count_2, passages)"
const char kKeptSums[] = "SELECT " OVI_SUMS_LINE " FROM ovimetra.month_hours ORDER BY 1";
const char kPassageSums[] =
    "SELECT " OVI_SUMS_LINE " FROM (SELECT p.site, p.day - date_part('day', p.day)::int + 1 AS month, "
    "date_part('hour', p.local_time)::smallint AS hour, p.controller, "
    "p.door, p.direction, p.hall_1, p.hall_2, sum(p.count_1) AS count_1, sum(p.count_2) AS count_2, count(*) AS passages "
    "FROM ovimetra.passages p JOIN ovimetra.sites s ON s.site = p.site GROUP BY 1, 2, 3, 4, 5, 6, 7, 8) x ORDER BY 1";

std::vector<std::string> lines(pg::Connection &c, const char *sql)
{
    pg::Result r = c.exec(sql);
    std::vector<std::string> out;
    for (int i = 0; i < r.rows(); ++i)
        out.push_back(r.text(i, 0));
    return out;
}

// "yyyy"mm: a partition's suffix.
std::string suffixOf(const QDate &month)
{
    return QStringLiteral("y%1m%2").arg(month.year()).arg(month.month(), 2, 10, QLatin1Char('0')).toStdString();
}

} // namespace

class Partitions : public ChainTest {};

// The one window of months that get partitions, as of the database's clock.
TEST_F(Partitions, TheWindowOfMonths)
{
    struct Case {
        const char *instant;
        bool made;
    } cases[] = {{"1999-12-31 23:59:59+00", false}, {"2000-01-01 00:00+00", true}, {"2026-12-31 23:00-05", true},
                 {"2027-02-28 23:59:59+00", true},  {"2027-03-01 00:00+00", false}, {"2099-05-10 00:00+00", false}};
    for (const Case &c : cases)
        EXPECT_EQ(admin_->exec("SELECT ovimetra.month_has_partitions($1, '2026-12-16 12:00+00')", {std::string(c.instant)})
                      .text(0, 0),
                  c.made ? "t" : "f")
            << c.instant;
}

// Day and minute tables of 2099 and 1980: every row shipped, into the default partitions; no
// partition for those months, one for the sane month beside them.
TEST_F(Partitions, ASitesClockFarOffShipsEveryRowAndMakesNoPartition)
{
    const chain::NewRole north = addSite("north");
    const QDate sane(2026, 3, 1);
    const QDate days[] = {QDate(2099, 5, 10), QDate(1980, 3, 2), sane};
    for (const QDate &d : days) {
        appendPassages(dir(), d, passages(7));
        writeMinutes(dir(), d, {{"01", "10:00", 1, 3, 2, 40, 90, 0}}, true);
    }
    chain::Shipper s(dir(), "north", siteInfo(north));
    ASSERT_TRUE(shipAll(s));
    EXPECT_EQ(count("SELECT count(*) FROM ovimetra.passages"), 21);
    EXPECT_EQ(count("SELECT count(*) FROM ovimetra.occupancy"), 3);
    EXPECT_EQ(count("SELECT count(*) FROM ovimetra.passages_default"), 14);
    EXPECT_EQ(count("SELECT count(*) FROM ovimetra.occupancy_default"), 2);
    for (const char *month : {"y2099m05", "y1980m03"}) {
        for (const char *table : {"passages", "occupancy"}) {
            const std::string name = std::string("ovimetra.") + table + "_" + month;
            EXPECT_EQ(count("SELECT count(*) FROM pg_class WHERE oid = to_regclass($1)", {name}), 0) << name;
        }
    }
    EXPECT_EQ(partitionsOf(*admin_, "passages"),
              (std::vector<std::string>{"ovimetra.passages_default", "ovimetra.passages_y2026m03"}));
    EXPECT_EQ(partitionsOf(*admin_, "occupancy"),
              (std::vector<std::string>{"ovimetra.occupancy_default", "ovimetra.occupancy_y2026m03"}));
    EXPECT_EQ(lines(*admin_, kKeptSums), lines(*admin_, kPassageSums));

    // From the database's marks again (a restart): nothing twice.
    s.Disconnect();
    ASSERT_TRUE(shipAll(s));
    EXPECT_EQ(count("SELECT count(*) FROM ovimetra.passages"), 21);
    EXPECT_EQ(count("SELECT count(*) FROM ovimetra.occupancy"), 3);
}

TEST_F(Partitions, TheFoldMakesNoPartitionOutsideTheWindowAndASiteNone)
{
    const chain::NewRole north = addSite("north");
    pg::Connection site(siteInfo(north));
    pg::Connection maker(adminInfo()); // the fold's login: sites make no months
    try {
        site.exec("SELECT ovimetra.ensure_month('2000-01-01 00:00+00')");
        ADD_FAILURE() << "a site's role made a month";
    } catch (const pg::Error &e) {
        EXPECT_EQ(e.sqlState(), "42501") << e.what();
    }
    struct Case {
        std::string ts; // an expression: the month after the window is the database's clock's
        std::string made; // the array ensure_month returns
    } cases[] = {
        {"'2099-06-15 12:00+00'", "{}"},
        {"'1999-12-31 23:59:59+00'", "{}"},
        {"'-infinity'", "{}"},
        {"'infinity'", "{}"},
        {"NULL", "{}"},
        {"(date_trunc('month', now() AT TIME ZONE 'UTC') + interval '3 months') AT TIME ZONE 'UTC'", "{}"},
        {"'2000-01-01 00:00+00'", "{passages_y2000m01,occupancy_y2000m01}"},
        {"'2000-01-31 23:00+00'", "{}"}, // made already
    };
    for (const Case &c : cases)
        EXPECT_EQ(maker.exec("SELECT ovimetra.ensure_month((" + c.ts + ")::timestamptz)").text(0, 0), c.made) << c.ts;
    EXPECT_EQ(count("SELECT count(*) FROM pg_inherits WHERE inhparent = 'ovimetra.passages'::regclass"), 2);
    // A month made already is found while another holds the lock that makes months; one not made
    // yet waits for it (the lock limit ends the wait, which would otherwise last as long as the lock).
    pg::Connection holder(adminInfo());
    holder.exec("BEGIN");
    holder.exec("LOCK TABLE ovimetra.month_maker IN EXCLUSIVE MODE");
    maker.exec("SET lock_timeout = '1s'");
    EXPECT_EQ(maker.exec("SELECT ovimetra.ensure_month('2000-01-20 00:00+00')").text(0, 0), "{}");
    try {
        maker.exec("SELECT ovimetra.ensure_month('2000-02-20 00:00+00')");
        ADD_FAILURE() << "a month not made yet was made past the lock";
    } catch (const pg::Error &e) {
        EXPECT_EQ(e.sqlState(), "55P03") << e.what();
    }
    holder.exec("ROLLBACK");
    maker.exec("RESET lock_timeout");
    // The months ahead are the administrator's.
    try {
        site.exec("SELECT ovimetra.make_months_ahead()");
        ADD_FAILURE() << "a site's role made the months ahead";
    } catch (const pg::Error &e) {
        EXPECT_EQ(e.sqlState(), "42501") << e.what();
    }
}

// Rows of a month without its partition wait in the default one; the month's partition made
// later takes them, and the month sums do not move (statements on a partition fire none of the
// parent's triggers).
TEST_F(Partitions, AMonthMadeLaterTakesItsRowsFromTheDefaultPartitionAndTheSumsStay)
{
    const chain::NewRole north = addSite("north");
    admin_->exec("UPDATE ovimetra.sites SET time_zone = 'Asia/Yekaterinburg' WHERE site = 'north'");
    // Through the parent, as the shipper writes them: the sums are kept as for any batch.
    admin_->exec("INSERT INTO ovimetra.passages SELECT 'north', '0' || (i % 3 + 1), (i % 2 + 1)::text, "
                 "timestamptz '2025-01-31 18:00+00' + i * interval '1 hour', i, i + 1, i % 2, '01', '02', "
                 "date '2025-02-01' - (i < 1)::int, i FROM generate_series(0, 9) i");
    admin_->exec("INSERT INTO ovimetra.occupancy SELECT 'north', '01', timestamptz '2025-01-31 23:58+00' + i * interval '1 minute', "
                 "1, 2, 1, 50, 90 FROM generate_series(0, 4) i");
    EXPECT_EQ(count("SELECT count(*) FROM ovimetra.passages_default"), 10);
    const std::vector<std::string> sums = lines(*admin_, kKeptSums);
    ASSERT_EQ(sums, lines(*admin_, kPassageSums));

    struct Step {
        const char *ts;
        const char *month;
        long long passagesLeft, minutesLeft; // in the default partition after
    } steps[] = {{"2025-02-10 00:00+00", "y2025m02", 6, 2}, {"2025-01-01 00:00+00", "y2025m01", 0, 0}};
    for (const Step &s : steps) {
        admin_->exec("SELECT ovimetra.ensure_month($1::timestamptz)", {std::string(s.ts)});
        EXPECT_EQ(count("SELECT count(*) FROM ovimetra.passages_default"), s.passagesLeft) << s.month;
        EXPECT_EQ(count("SELECT count(*) FROM ovimetra.occupancy_default"), s.minutesLeft) << s.month;
        EXPECT_EQ(lines(*admin_, kKeptSums), sums) << s.month;
    }
    EXPECT_EQ(count("SELECT count(*) FROM ovimetra.passages_y2025m01"), 6);
    EXPECT_EQ(count("SELECT count(*) FROM ovimetra.passages_y2025m02"), 4);
    EXPECT_EQ(count("SELECT count(*) FROM ovimetra.occupancy_y2025m02"), 3);
    EXPECT_EQ(count("SELECT count(*) FROM ovimetra.passages"), 10);
    EXPECT_EQ(lines(*admin_, kPassageSums), sums);

    // The partitions made so are as any other: the key refuses a row twice, the shipper ships on.
    EXPECT_THROW(admin_->exec("INSERT INTO ovimetra.passages SELECT * FROM ovimetra.passages LIMIT 1"), pg::Error);
    appendPassages(dir(), QDate(2025, 1, 15), passages(5));
    chain::Shipper ship(dir(), "north", siteInfo(north));
    ship.SetTimeZone(QTimeZone("Asia/Yekaterinburg")); // the site's
    ASSERT_TRUE(shipAll(ship));
    EXPECT_EQ(count("SELECT count(*) FROM ovimetra.passages_y2025m01"), 11);
    EXPECT_EQ(lines(*admin_, kKeptSums), lines(*admin_, kPassageSums));
}

// init and maintain (the cron job) make this month and the next two; made already, nothing again.
TEST_F(Partitions, InitAndMaintainMakeTheComingMonths)
{
    if (testsupport::underThreadSanitizer)
        GTEST_SKIP() << "starts other programs";
    const auto tool = [&](const QString &command) {
        QProcess p;
        p.start(QStringLiteral(OVI_CHAIN_TOOL), {command, "--db", QString::fromStdString(adminInfo())});
        EXPECT_TRUE(p.waitForFinished(120000));
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
        return QString::fromUtf8(p.readAllStandardError());
    };
    const auto dbMonth = [&] {
        return QDate::fromString(
            QString::fromStdString(admin_->exec("SELECT date_trunc('month', now() AT TIME ZONE 'UTC')::date").text(0, 0)),
            Qt::ISODate);
    };
    for (const QString &command : {QStringLiteral("init"), QStringLiteral("maintain")}) {
        const QDate first = dbMonth();
        admin_->exec("DROP TABLE IF EXISTS ovimetra.passages_" + suffixOf(first.addMonths(1)));
        QString said = tool(command);
        const QDate month = dbMonth();
        if (month != first)
            said += tool(command); // a month's first instant between the two looks
        EXPECT_TRUE(said.contains(QString::fromStdString("made the partition ovimetra.passages_" + suffixOf(first.addMonths(1)))))
            << said.toStdString();
        for (int m = 0; m < 4; ++m) {
            for (const char *table : {"passages", "occupancy"}) {
                const std::string name = std::string("ovimetra.") + table + "_" + suffixOf(month.addMonths(m));
                EXPECT_EQ(count("SELECT count(*) FROM pg_class WHERE oid = to_regclass($1)", {name}), m < 3 ? 1 : 0)
                    << command.toStdString() << " " << name;
            }
        }
        EXPECT_FALSE(tool(QStringLiteral("maintain")).contains(QStringLiteral("made the partition")));
    }
}

// A database made by the steps before these: its rows stay where they are, each key's first
// directory row holds from always, and a minute's capacity 0 becomes NULL (none) beside its near
// line while a minute that kept no capacity keeps no near line.
TEST_F(Partitions, AnOlderSchemaUpgradedKeepsItsRowsUnderTheNewRules)
{
    admin_->exec("DROP SCHEMA ovimetra CASCADE");
    for (const chain::SchemaStep &step : releasedSteps(2))
        admin_->execScript(step.sql);
    admin_->execScript(
        "INSERT INTO ovimetra.sites (site, role_name, time_zone) VALUES ('north', 'ovimetra_site_north', 'UTC');"
        "INSERT INTO ovimetra.halls VALUES ('north', '01', '2026-01-01 10:00+00', 'A', 100), "
        " ('north', '01', '2026-02-01 10:00+00', 'A', 120), ('north', '02', '2026-01-05 10:00+00', 'B', NULL);"
        "INSERT INTO ovimetra.controllers VALUES ('north', '01', '2026-01-01 10:00+00', 'C', '123');"
        "INSERT INTO ovimetra.doors VALUES ('north', '01', '1', '2026-01-01 10:00+00', 'D', '01', '02', 0), "
        " ('north', '01', '1', '2026-03-01 10:00+00', 'E', '01', '02', 0);"
        "SELECT ovimetra.ensure_month('2026-03-15 00:00+00');"
        "INSERT INTO ovimetra.passages SELECT 'north', '01', '1', timestamptz '2026-03-01 10:00+00' + i * interval '1 minute', "
        " 1, 0, 0, '01', '02', '2026-03-01', i FROM generate_series(1, 5) i;"
        "INSERT INTO ovimetra.occupancy SELECT 'north', '01', timestamptz '2026-03-01 10:00+00' + i * interval '1 minute', "
        " 1, 2, 1, c, n FROM unnest('{0,NULL,NULL,50,-1,0}'::int[], '{90,NULL,80,90,NULL,NULL}'::int[]) WITH ORDINALITY u(c, n, i);");
    const std::vector<std::string> sums = lines(*admin_, kKeptSums);
    ASSERT_FALSE(sums.empty());

    chain::ApplySchema(*admin_);
    EXPECT_EQ(chain::SchemaVersionOf(*admin_), chain::KnownSchemaVersion());
    EXPECT_EQ(admin_->exec("SELECT string_agg(concat_ws(' ', t, k, CASE WHEN isfinite(valid_from) THEN "
                           "to_char(valid_from AT TIME ZONE 'UTC', 'MM-DD') ELSE valid_from::text END), ', ' ORDER BY t, k, valid_from) "
                           "FROM (SELECT 'h' AS t, hall AS k, valid_from FROM ovimetra.halls UNION ALL "
                           "SELECT 'c', controller, valid_from FROM ovimetra.controllers UNION ALL "
                           "SELECT 'd', controller || door, valid_from FROM ovimetra.doors) x")
                  .text(0, 0),
              "c 01 -infinity, d 011 -infinity, d 011 03-01, h 01 -infinity, h 01 02-01, h 02 -infinity");
    EXPECT_EQ(admin_->exec("SELECT string_agg(coalesce(capacity::text, '-') || '/' || coalesce(near_full::text, '-'), ' ' "
                           "ORDER BY minute) FROM ovimetra.occupancy")
                  .text(0, 0),
              "-/90 -/- -/- 50/90 -/0 -/0");
    EXPECT_EQ(count("SELECT count(*) FROM ovimetra.passages_y2026m03"), 5);
    EXPECT_EQ(partitionsOf(*admin_, "passages"),
              (std::vector<std::string>{"ovimetra.passages_default", "ovimetra.passages_y2026m03"}));
    EXPECT_EQ(lines(*admin_, kKeptSums), sums);
}
