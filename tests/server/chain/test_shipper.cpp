// The shipper against a real PostgreSQL: rows equal the site's own tables, nothing twice across
// passes, packs, notes of answers being stored, a second shipper, ship-history then the server;
// the database's own rights refuse a site another site's rows.

#include "chainfixture.h"
#include "server/chain/admin.h"
#include "common/chain/sitename.h"
#include "common/storingnote.h"
#include "server/chain/metrics.h"
#include "server/chain/shipper.h"
#include "server/chain/shipperparts.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTimeZone>

#include <mutex>

using namespace chaintest;

namespace {

bool shipAll(chain::Shipper &s)
{
    QString error;
    const bool ok = s.ShipAll(&error);
    EXPECT_TRUE(ok) << error.toStdString();
    return ok && s.Complete();
}

void writeDirectories(const QString &dir, int capacity)
{
    if (db::Table::find(dir, tables::spArea().fileName).isEmpty())
        tables::createTable(dir, tables::spArea());
    db::Table a = db::Table::open(dir, tables::spArea().fileName);
    a.markAllDeleted();
    a.appendRow({db::Value("01"), db::Value(QStringLiteral("Зал один")), db::Value("00:00"), db::Value(false), db::Value(false),
                 db::Value(qint64(capacity))});
    a.appendRow({db::Value("02"), db::Value("Hall two"), db::Value("00:00"), db::Value(false), db::Value(false), db::Value(qint64(0))});
    a.sync();
}

const QDate kDay1(2026, 3, 1);
const QDate kDay2(2026, 3, 2);

} // namespace

class Shipper : public ChainTest {};

TEST_F(Shipper, SchemaStepsApplyOnceAndANewerSchemaIsRefused)
{
    EXPECT_TRUE(chain::ApplySchema(*admin_).empty());
    EXPECT_EQ(chain::SchemaVersionOf(*admin_), chain::KnownSchemaVersion());
    const chain::NewRole north = addSite("north");
    admin_->exec("INSERT INTO ovimetra.schema_version (version) VALUES ($1)", {std::to_string(chain::KnownSchemaVersion() + 1)});
    EXPECT_THROW(chain::ApplySchema(*admin_), std::runtime_error);
    chain::Shipper s(dir(), "north", siteInfo(north));
    QString error;
    EXPECT_FALSE(s.ShipAll(&error));
    EXPECT_TRUE(error.contains("newer")) << error.toStdString();
}

TEST_F(Shipper, NamesAndPasswordLines)
{
    struct Case {
        QString name;
        bool valid;
    } cases[] = {{"a", true},          {"north-1_B", true}, {QString(32, 'x'), true}, {"", false},
                 {QString(33, 'x'), false}, {"a b", false},    {"a;drop", false},        {QStringLiteral("зал"), false},
                 {"north\n", false},        {"\nnorth", false}};
    for (const Case &c : cases)
        EXPECT_EQ(chain::ValidSiteName(c.name), c.valid) << c.name.toStdString();
    EXPECT_EQ(chain::RoleName(chain::RoleKind::Site, "north-1"), chain::SiteRole("north-1"));
    EXPECT_EQ(chain::RoleName(chain::RoleKind::Reader, "hq"), "ovimetra_reader_hq");
    EXPECT_THROW(chain::AddRole(*admin_, chain::RoleKind::Site, "x\"; DROP"), std::invalid_argument);
    EXPECT_EQ(chain::PassfileLine("h", "5432", "d:b", "r", "p\\w"), "h:5432:d\\:b:r:p\\\\w");
    const std::string a = chain::RandomPassword(), b = chain::RandomPassword();
    EXPECT_EQ(a.size(), 24u);
    EXPECT_NE(a, b);
    const chain::NewRole r = addSite("east");
    EXPECT_EQ(r.role, "ovimetra_site_east");
    EXPECT_EQ(r.passfileLine.substr(r.passfileLine.rfind(':') + 1), r.password);
    // The server keeps only the verifier.
    EXPECT_EQ(count("SELECT count(*) FROM pg_authid WHERE rolname = $1 AND rolpassword LIKE 'SCRAM-SHA-256$%'", {r.role}), 1);
    // A second add-site gives a new password; the old one no longer logs in.
    const chain::NewRole again = addSite("east");
    EXPECT_TRUE(again.existed);
    EXPECT_THROW(pg::Connection(siteInfo(r)), pg::Error);
    EXPECT_NO_THROW(pg::Connection(siteInfo(again)));
}

TEST_F(Shipper, EveryRowOnceRowForRowAcrossPassesAndBatches)
{
    const chain::NewRole north = addSite("north");
    writeDirectories(dir(), 120);
    appendPassages(dir(), kDay1, passages(250));
    appendPassages(dir(), kDay2, passages(3));
    writeMinutes(dir(), kDay1, {{"01", "08:00", 1, 5, 4, {}, {}, {}}, {"02", "08:00", 0, 2, 2, {}, {}, {}}}, false);
    writeMinutes(dir(), kDay2, {{"01", "09:30", 3, 7, 6, 120, 90, 180}}, true);

    chain::Shipper s(dir(), "north", siteInfo(north));
    s.SetBatchRows(100);
    ASSERT_TRUE(shipAll(s));
    ASSERT_TRUE(shipAll(s)); // nothing new: nothing twice
    EXPECT_EQ(chainRows(*admin_, "north", kDay1), siteRows(dir(), kDay1));
    EXPECT_EQ(chainRows(*admin_, "north", kDay2), siteRows(dir(), kDay2));
    EXPECT_EQ(s.Figures().batchesShipped, 3 /* 253 rows of both days, 100 a batch */ + 2 /* minutes */);

    appendPassages(dir(), kDay2, passages(150, 3));
    ASSERT_TRUE(shipAll(s));
    EXPECT_EQ(chainRows(*admin_, "north", kDay2), siteRows(dir(), kDay2));
    EXPECT_EQ(count("SELECT count(*) FROM ovimetra.passages"), 403);

    // Minutes: the old layout's offset from the system's zone, the new one's from UTCOFF.
    EXPECT_EQ(count("SELECT count(*) FROM ovimetra.occupancy"), 3);
    EXPECT_EQ(count("SELECT extract(epoch FROM minute)::bigint FROM ovimetra.occupancy WHERE hall = '01' AND cnt_last = 6"),
              QDateTime(kDay2, QTime(9, 30), QTimeZone::utc()).toSecsSinceEpoch() - 180 * 60);
    EXPECT_EQ(count("SELECT extract(epoch FROM minute)::bigint FROM ovimetra.occupancy WHERE hall = '01' AND cnt_last = 4"),
              QDateTime(kDay1, QTime(8, 0)).toSecsSinceEpoch());
    EXPECT_EQ(count("SELECT count(*) FROM ovimetra.occupancy WHERE capacity IS NULL"), 2);
    EXPECT_EQ(count("SELECT capacity FROM ovimetra.occupancy WHERE cnt_last = 6"), 120);

    // Directories: a capacity changed is a new version; the old one stays.
    EXPECT_EQ(count("SELECT count(*) FROM ovimetra.halls WHERE site = 'north'"), 2);
    writeDirectories(dir(), 150);
    ASSERT_TRUE(shipAll(s));
    EXPECT_EQ(count("SELECT count(*) FROM ovimetra.halls WHERE site = 'north' AND hall = '01'"), 2);
    EXPECT_EQ(admin_->exec("SELECT name FROM ovimetra.halls WHERE hall = '01' ORDER BY valid_from DESC LIMIT 1").text(0, 0),
              "Зал один");

    // A new run (a restart) starts from the database's marks.
    s.Disconnect();
    chain::Shipper again(dir(), "north", siteInfo(north));
    ASSERT_TRUE(shipAll(again));
    EXPECT_EQ(count("SELECT count(*) FROM ovimetra.passages"), 403);
    EXPECT_EQ(count("SELECT count(*) FROM ovimetra.occupancy"), 3);
}

// A key's first row holds from always (passages shipped from the site's past find it), a change
// from when it was shipped; no capacity is NULL, in the halls and in the minutes.
TEST_F(Shipper, DirectoriesFirstRowsHoldFromAlwaysAndChangesFromWhenShipped)
{
    const chain::NewRole north = addSite("north");
    writeDirectories(dir(), 120);
    tables::createTable(dir(), tables::spCount());
    tables::createTable(dir(), tables::spDoor());
    const auto writeDoor = [&](const QString &name) {
        db::Table d = db::Table::open(dir(), tables::spDoor().fileName);
        d.markAllDeleted();
        d.appendRow({db::Value("01"), db::Value("1"), db::Value(name), db::Value("01"), db::Value("02"), db::Value(qint64(0))});
        d.sync();
    };
    {
        db::Table c = db::Table::open(dir(), tables::spCount().fileName);
        c.appendRow({db::Value("01"), db::Value("Counter"), db::Value("123456")});
        c.sync();
    }
    writeDoor(QStringLiteral("Main door"));
    // CAPACITY 0 (none), a capacity, and a table from before the field (none kept)
    writeMinutes(dir(), kDay1, {{"01", "08:00", 1, 5, 4, 0, 90, 180}, {"01", "08:01", 1, 5, 4, 80, 95, 180}}, true);
    writeMinutes(dir(), kDay2, {{"01", "08:00", 1, 5, 4, {}, {}, {}}}, false);
    chain::Shipper s(dir(), "north", siteInfo(north));
    ASSERT_TRUE(shipAll(s));

    // Each key's versions in order ("always", "shipped": now() or before), the keys in order.
    const auto versions = [&](const std::string &table, const std::string &key) {
        return admin_->exec("SELECT string_agg(v, ' ' ORDER BY k) FROM (SELECT " + key + " AS k, string_agg(CASE WHEN "
                            "valid_from = '-infinity' THEN 'always' WHEN valid_from <= now() THEN 'shipped' ELSE 'later' END, "
                            "',' ORDER BY valid_from) AS v FROM ovimetra." + table + " GROUP BY 1) x")
            .text(0, 0);
    };
    EXPECT_EQ(versions("halls", "hall"), "always always");
    EXPECT_EQ(versions("controllers", "controller"), "always");
    EXPECT_EQ(versions("doors", "controller || door"), "always");
    EXPECT_EQ(count("SELECT count(*) FROM ovimetra.halls WHERE hall = '02' AND capacity IS NULL"), 1);
    EXPECT_EQ(admin_->exec("SELECT string_agg(coalesce(capacity::text, '-') || '/' || coalesce(near_full::text, '-'), ' ' "
                           "ORDER BY minute) FROM ovimetra.occupancy")
                  .text(0, 0),
              "-/90 80/95 -/-");

    // Hall 01's capacity and the door's name change, a hall is added: the changes hold from now,
    // the new hall from always.
    writeDirectories(dir(), 150);
    {
        db::Table a = db::Table::open(dir(), tables::spArea().fileName);
        a.appendRow({db::Value("03"), db::Value("Hall three"), db::Value("00:00"), db::Value(false), db::Value(false), db::Value(qint64(9))});
        a.sync();
    }
    writeDoor(QStringLiteral("Front door"));
    ASSERT_TRUE(shipAll(s));
    EXPECT_EQ(versions("halls", "hall"), "always,shipped always always");
    EXPECT_EQ(versions("controllers", "controller"), "always");
    EXPECT_EQ(versions("doors", "controller || door"), "always,shipped");
    EXPECT_EQ(admin_->exec("SELECT name FROM ovimetra.doors WHERE valid_from <> '-infinity'").text(0, 0), "Front door");
}

TEST_F(Shipper, AMinuteMergedAtTheSiteIsAnUpdateOfItsRow)
{
    const chain::NewRole north = addSite("north");
    writeMinutes(dir(), kDay1, {{"01", "08:00", 1, 5, 4, 50, 90, 60}, {"01", "08:01", 4, 4, 4, 50, 90, 60}}, true);
    chain::Shipper s(dir(), "north", siteInfo(north));
    ASSERT_TRUE(shipAll(s));
    {
        db::Table t = db::Table::open(dir(), tables::occupancyTableName(kDay1));
        t.update(0, {{2, db::Value(qint64(0))}, {3, db::Value(qint64(9))}, {4, db::Value(qint64(8))}});
        t.sync();
    }
    ASSERT_TRUE(shipAll(s));
    EXPECT_EQ(count("SELECT count(*) FROM ovimetra.occupancy"), 2);
    EXPECT_EQ(count("SELECT cnt_min * 100 + cnt_max * 10 + cnt_last FROM ovimetra.occupancy WHERE minute = "
                    "'2026-03-01 07:00:00+00'"),
              98);
    // A restart after a merge that was never shipped ships the table again whole.
    {
        db::Table t = db::Table::open(dir(), tables::occupancyTableName(kDay1));
        t.update(1, {{4, db::Value(qint64(3))}});
        t.sync();
    }
    s.Disconnect();
    chain::Shipper again(dir(), "north", siteInfo(north));
    ASSERT_TRUE(shipAll(again));
    EXPECT_EQ(count("SELECT cnt_last FROM ovimetra.occupancy WHERE minute = '2026-03-01 07:01:00+00'"), 3);
}

TEST_F(Shipper, RowsOfAnAnswerBeingStoredWaitAndAPackKeepsTheMark)
{
    const chain::NewRole north = addSite("north");
    appendPassages(dir(), kDay1, passages(10));
    {
        db::Table t = db::Table::open(dir(), tables::dayTableName(kDay1));
        t.markDeleted(3); // taken back by an earlier failed write
        t.sync();
    }
    // The day tables' note: an answer is being stored from record 6 on.
    // The name the day tables' writer gives controller 01's note.
    ASSERT_EQ(common::NoteFileName("01"), "unconfirmed_3031");
    ASSERT_TRUE(common::IsNoteFileName(u"unconfirmed_3031"));
    ASSERT_FALSE(common::IsNoteFileName(u"20260301.dbf"));
    const QString note = QDir(dir()).filePath(common::NoteFileName("01"));
    {
        QFile f(note);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("storing\nkept 0\ntable " + tables::dayTableName(kDay1).toUtf8() + ";6\n");
    }
    chain::Shipper s(dir(), "north", siteInfo(north));
    QString error;
    ASSERT_TRUE(s.ShipAll(&error)) << error.toStdString();
    EXPECT_FALSE(s.Complete());
    EXPECT_EQ(count("SELECT count(*) FROM ovimetra.passages"), 5);
    QFile::remove(note);
    ASSERT_TRUE(shipAll(s));
    EXPECT_EQ(count("SELECT count(*) FROM ovimetra.passages"), 9);

    // Packed at the site, then more rows: the live rows keep their order, nothing twice.
    ASSERT_TRUE(tables::PackTable(dir(), tables::dayTableName(kDay1), false, {}, {}, false));
    appendPassages(dir(), kDay1, passages(4, 10));
    ASSERT_TRUE(shipAll(s));
    s.Disconnect();
    chain::Shipper fresh(dir(), "north", siteInfo(north));
    ASSERT_TRUE(shipAll(fresh));
    EXPECT_EQ(chainRows(*admin_, "north", kDay1), siteRows(dir(), kDay1));
}

// A batch the database rolled back for a serialization failure, a deadlock or a statement it
// cancelled is sent again at once: the pass ships every row and sets none aside. One that keeps
// failing ends the pass as a failure after a few tries, and still sets nothing aside.
TEST_F(Shipper, ABatchRolledBackForARetryableFaultIsSentAgain)
{
    const chain::NewRole north = addSite("north");
    // Fails the batch's marks update the first `times` times with the code.
    admin_->execScript(
        "CREATE TABLE public.flaky (code text, times int);"
        "CREATE SEQUENCE public.flaky_calls;"
        "CREATE FUNCTION public.flaky() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER AS $$"
        " DECLARE f public.flaky; BEGIN SELECT * INTO f FROM public.flaky;"
        " IF f.code IS NOT NULL AND nextval('public.flaky_calls') <= f.times THEN"
        "  RAISE EXCEPTION 'flaky batch' USING ERRCODE = f.code; END IF; RETURN NULL; END $$;"
        "CREATE TRIGGER flaky BEFORE UPDATE ON ovimetra.passage_marks FOR EACH STATEMENT EXECUTE FUNCTION public.flaky();");
    const auto failWith = [&](const std::string &code, int times) {
        admin_->exec("DELETE FROM public.flaky");
        admin_->exec("INSERT INTO public.flaky VALUES ($1, $2)", {code, std::to_string(times)});
        admin_->exec("SELECT setval('public.flaky_calls', 1, false)");
    };
    const auto calls = [&] { return count("SELECT CASE WHEN is_called THEN last_value ELSE 0 END FROM public.flaky_calls"); };

    chain::Shipper s(dir(), "north", siteInfo(north));
    int written = 0;
    for (const char *code : {"40001", "40P01", "57014"}) {
        SCOPED_TRACE(code);
        failWith(code, 2);
        appendPassages(dir(), kDay1, passages(5, written));
        written += 5;
        ASSERT_TRUE(shipAll(s));
        EXPECT_EQ(calls(), 3);
        EXPECT_EQ(chainRows(*admin_, "north", kDay1), siteRows(dir(), kDay1));
    }

    failWith("40001", 1000);
    appendPassages(dir(), kDay1, passages(5, written));
    QString error;
    EXPECT_FALSE(s.ShipAll(&error));
    EXPECT_TRUE(error.contains("flaky batch")) << error.toStdString();
    EXPECT_EQ(calls(), chain::ship::kBatchAttempts);
    EXPECT_EQ(count("SELECT count(*) FROM ovimetra.passages"), written);
    admin_->exec("DELETE FROM public.flaky");
    ASSERT_TRUE(shipAll(s));
    EXPECT_EQ(chainRows(*admin_, "north", kDay1), siteRows(dir(), kDay1));
    EXPECT_EQ(s.Figures().rowsSetAside, 0);
}

// A site is one folder: a second program of the same folder is refused while the first holds the
// lease, naming it; another folder is refused whether or not the first runs, naming the folder and
// machine that ship the site, until an operator moves the site: then the other folder ships it and
// the first is refused, saying it was moved away.
TEST_F(Shipper, ASecondProgramWithTheSameSiteIsRefusedNamingTheFirst)
{
    const chain::NewRole north = addSite("north");
    appendPassages(dir(), kDay1, passages(5));
    chain::Shipper first(dir(), "north", siteInfo(north));
    ASSERT_TRUE(shipAll(first));
    chain::Shipper second(dir(), "north", siteInfo(north));
    QString error;
    EXPECT_FALSE(second.ShipAll(&error));
    EXPECT_TRUE(second.Refused());
    EXPECT_TRUE(second.RefusedBy().contains(QStringLiteral("pid %1").arg(::getpid()))) << second.RefusedBy().toStdString();
    EXPECT_TRUE(second.RefusedBy().contains(QDir(dir()).absolutePath())) << second.RefusedBy().toStdString();

    QTemporaryDir other;
    appendPassages(other.path(), kDay2, passages(3));
    for (bool firstReleased : {false, true}) {
        if (firstReleased)
            first.Disconnect(); // its lease free, as after a stop
        chain::Shipper elsewhere(other.path(), "north", siteInfo(north));
        EXPECT_FALSE(elsewhere.ShipAll(&error));
        EXPECT_TRUE(error.contains("is shipped from the folder " + QDir(dir()).canonicalPath())) << error.toStdString();
        EXPECT_TRUE(error.contains("ovimetra-chain move-site north")) << error.toStdString();
    }
    EXPECT_EQ(count("SELECT count(*) FROM ovimetra.passages"), 5);

    const chain::MovedSite moved = chain::MoveSite(*admin_, "north");
    EXPECT_TRUE(moved.found);
    EXPECT_EQ(moved.folder, QDir(dir()).canonicalPath().toStdString());
    EXPECT_FALSE(chain::MoveSite(*admin_, "nowhere").found);
    appendPassages(dir(), kDay1, passages(2, 5));
    chain::Shipper back(dir(), "north", siteInfo(north));
    EXPECT_FALSE(back.ShipAll(&error));
    EXPECT_TRUE(error.contains("was moved away from the folder " + QDir(dir()).canonicalPath())) << error.toStdString();
    chain::Shipper elsewhere(other.path(), "north", siteInfo(north));
    ASSERT_TRUE(shipAll(elsewhere));
    EXPECT_EQ(count("SELECT count(*) FROM ovimetra.passages"), 8);
    EXPECT_FALSE(back.ShipAll(&error));
    EXPECT_TRUE(error.contains("is shipped from the folder " + QDir(other.path()).canonicalPath())) << error.toStdString();
    EXPECT_EQ(count("SELECT count(*) FROM ovimetra.passages"), 8);
}

// The registered zone is the operator's: a program in another zone is refused and ships nothing,
// the zone stays; set-zone changes it.
TEST_F(Shipper, AProgramInAnotherZoneIsRefusedAndTheZoneStays)
{
    const chain::NewRole north = addSite("north");
    appendPassages(dir(), kDay1, passages(4));
    chain::Shipper berlin(dir(), "north", siteInfo(north));
    berlin.SetTimeZone(QTimeZone("Europe/Berlin"));
    ASSERT_TRUE(shipAll(berlin));
    berlin.Disconnect();
    appendPassages(dir(), kDay1, passages(2, 4));
    chain::Shipper utc(dir(), "north", siteInfo(north));
    utc.SetTimeZone(QTimeZone("UTC"));
    QString error;
    EXPECT_FALSE(utc.ShipAll(&error));
    EXPECT_TRUE(error.contains("registered in the time zone Europe/Berlin")) << error.toStdString();
    EXPECT_EQ(count("SELECT count(*) FROM ovimetra.passages"), 4);
    EXPECT_EQ(admin_->exec("SELECT time_zone FROM ovimetra.sites WHERE site = 'north'").text(0, 0), "Europe/Berlin");
    EXPECT_EQ(chain::SetSiteZone(*admin_, "north", "UTC"), std::optional<std::string>("Europe/Berlin"));
    ASSERT_TRUE(shipAll(utc));
    EXPECT_EQ(count("SELECT count(*) FROM ovimetra.passages"), 6);
}

TEST_F(Shipper, HistoryShippedByTheToolThenByTheSitesOwnServer)
{
    const chain::NewRole north = addSite("north");
    appendPassages(dir(), kDay1, passages(120));
    writeMinutes(dir(), kDay1, {{"01", "08:00", 1, 5, 4, 50, 90, 60}}, true);
    {
        chain::Shipper history(dir(), "north", adminInfo()); // ship-history's own login
        history.SetBatchRows(50);
        ASSERT_TRUE(shipAll(history));
    }
    appendPassages(dir(), kDay1, passages(7, 120));
    chain::Shipper server(dir(), "north", siteInfo(north));
    ASSERT_TRUE(shipAll(server));
    EXPECT_EQ(chainRows(*admin_, "north", kDay1), siteRows(dir(), kDay1));
    EXPECT_EQ(count("SELECT count(*) FROM ovimetra.occupancy"), 1);
}

// A site's role holds no right on any table of the chain: it reads, writes and locks none, not
// even its own rows (it ships through the chain's functions); a reader reads every site's rows.
TEST_F(Shipper, ASiteRoleReadsWritesAndLocksNoTable)
{
    const chain::NewRole north = addSite("north");
    const chain::NewRole south = addSite("south");
    const chain::NewRole reader = chain::AddRole(*admin_, chain::RoleKind::Reader, "hq");
    appendPassages(dir(), kDay1, passages(5));
    writeMinutes(dir(), kDay1, {{"01", "08:00", 1, 5, 4, 50, 90, 60}}, true);
    chain::Shipper s(dir(), "north", siteInfo(north));
    ASSERT_TRUE(shipAll(s));
    ASSERT_EQ(count("SELECT count(*) FROM ovimetra.passages"), 5);

    // every table and partition, with a column to update (none: the lock tables)
    const pg::Result tables = admin_->exec("SELECT c.relname, coalesce((SELECT a.attname FROM pg_attribute a WHERE a.attrelid = c.oid "
                                           "AND a.attnum = 1), '') FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                                           "WHERE n.nspname = 'ovimetra' AND c.relkind IN ('r', 'p') ORDER BY 1");
    ASSERT_GT(tables.rows(), 20);
    const char *const statements[] = {
        "SELECT count(*) FROM ovimetra.%1",
        "INSERT INTO ovimetra.%1 DEFAULT VALUES",
        "UPDATE ovimetra.%1 SET %2 = %2",
        "DELETE FROM ovimetra.%1",
        "TRUNCATE ovimetra.%1",
        "LOCK TABLE ovimetra.%1 IN ACCESS SHARE MODE NOWAIT",
        "LOCK TABLE ovimetra.%1 IN ROW EXCLUSIVE MODE NOWAIT",
        "LOCK TABLE ovimetra.%1 IN ACCESS EXCLUSIVE MODE NOWAIT",
    };
    for (const chain::NewRole *role : {&north, &south}) {
        pg::Connection c(siteInfo(*role));
        for (int t = 0; t < tables.rows(); ++t) {
            for (const char *statement : statements) {
                const QString column = QString::fromStdString(tables.text(t, 1));
                if (column.isEmpty() && QByteArray(statement).contains("%2"))
                    continue;
                const std::string sql =
                    QString::fromLatin1(statement).arg(QString::fromStdString(tables.text(t, 0)), column).toStdString();
                pg::Transaction tx(c); // every refusal in a transaction of its own
                try {
                    c.exec(sql);
                    ADD_FAILURE() << role->role << " may: " << sql;
                } catch (const pg::Error &e) {
                    EXPECT_EQ(e.sqlState(), "42501") << role->role << ": " << sql << ": " << e.what();
                }
            }
        }
        EXPECT_THROW(c.exec("CREATE TABLE ovimetra.mine (x int)"), pg::Error);
        EXPECT_THROW(c.exec("SELECT ovimetra.ensure_month(now())"), pg::Error);
        EXPECT_THROW(c.exec("SELECT ovimetra.fold(10)"), pg::Error);
    }
    EXPECT_EQ(count("SELECT rows FROM ovimetra.passage_marks WHERE site = 'north'"), 5);

    pg::Connection r(siteInfo(reader));
    EXPECT_EQ(r.exec("SELECT count(*) FROM ovimetra.passages").number(0, 0), 5);
    EXPECT_THROW(r.exec("INSERT INTO ovimetra.occupancy VALUES ('north','01','2026-03-01 10:00+00',1,1,1,NULL,NULL)"), pg::Error);
}

TEST(ChainMetrics, FiguresInPrometheusTextAndConnectionStringsChecked)
{
    chain::ShipperFigures f;
    f.backlogRows = 42;
    f.lastShippedUnix = 1700000000;
    f.batchesShipped = 7;
    f.batchesFailed = 2;
    const QString text = chain::MetricsText("north-1", f);
    for (const char *line : {"ovimetra_chain_backlog_rows{site=\"north-1\"} 42\n",
                             "ovimetra_chain_last_shipped_timestamp_seconds{site=\"north-1\"} 1700000000\n",
                             "ovimetra_chain_batches_shipped_total{site=\"north-1\"} 7\n",
                             "ovimetra_chain_batches_failed_total{site=\"north-1\"} 2\n",
                             "# TYPE ovimetra_chain_batches_failed_total counter\n",
                             "# TYPE ovimetra_chain_backlog_rows gauge\n"})
        EXPECT_TRUE(text.contains(QString::fromUtf8(line))) << line;
    struct Case {
        const char *conninfo;
        const char *problem; // "?": libpq's words
    } cases[] = {
        {"host=db dbname=chain user=ovimetra_site_north sslmode=verify-full", ""},
        {"service=chain", ""},
        {"postgresql://db/chain?sslmode=verify-full", ""},
        {"host=db password=secret", "password"},
        {"postgresql://u:secret@db/chain", "password"},
        {"host='db", "?"},
        {"nonsense=1", "?"},
    };
    for (const Case &c : cases) {
        const QString p = chain::ConnectionProblem(c.conninfo);
        if (std::string(c.problem) == "?") {
            EXPECT_FALSE(p.isEmpty() || p == "password") << c.conninfo;
        } else {
            EXPECT_EQ(p, QString::fromUtf8(c.problem)) << c.conninfo;
        }
    }
}

TEST(ChainReaders, TimesAndNotesOfAnswersBeingStored)
{
    struct Time {
        const char *text;
        int seconds;
    } times[] = {{"08:00:01", 8 * 3600 + 1}, {"23:59:59", 86399}, {"00:00", 0}, {" 7:05:00", 7 * 3600 + 300},
                 {"24:00:00", -1},         {"12:60:00", -1},     {"", -1},      {"12", -1},
                 {"ab:cd:ef", -1},         {"1:2:3:4", -1},      {"99999999999:00", -1}};
    for (const Time &t : times)
        EXPECT_EQ(chain::SecondsOfDay(QByteArrayView(t.text)), t.seconds) << t.text;

    using Limits = std::map<QString, quint32>;
    struct Note {
        const char *text;
        Limits limits;
    } notes[] = {
        {"storing\nkept 0\nrecord 00ff\ntable 20260101.DBF;6\ntable 20260102.dbf;0\n",
         {{"20260101.dbf", 6}, {"20260102.dbf", 0}}},
        {"storing\n20260101.dbf;9\n", {{"20260101.dbf", 9}}}, // an older note: no word before the table
        {"stored\ntable 20260101.dbf;6\n", {}},
        {"storing\ntable 20260101.dbf;x\ntable ;;\n", {}},
        {"", {}},
    };
    for (const Note &n : notes)
        EXPECT_EQ(chain::StoringTables(QByteArray(n.text)), n.limits) << n.text;

    std::string out;
    pg::AppendCopyText(out, "a\tb\\c\nd\re");
    EXPECT_EQ(out, "a\\tb\\\\c\\nd\\re");
}

// The clock set back at the site: rows come for a day already shipped (its table grows again)
// and a minute already shipped is begun again and merged into its row.
TEST_F(Shipper, TheClockSetBackAddsToOlderTablesAndMergesMinutes)
{
    const chain::NewRole north = addSite("north");
    appendPassages(dir(), kDay1, passages(5));
    appendPassages(dir(), kDay2, passages(5));
    writeMinutes(dir(), kDay2, {{"01", "10:00", 2, 4, 3, 50, 90, 60}, {"01", "10:01", 3, 3, 3, 50, 90, 60}}, true);
    chain::Shipper s(dir(), "north", siteInfo(north));
    ASSERT_TRUE(shipAll(s));
    appendPassages(dir(), kDay1, passages(3, 5));
    {
        db::Table t = db::Table::open(dir(), tables::occupancyTableName(kDay2));
        t.update(0, {{2, db::Value(qint64(1))}, {4, db::Value(qint64(1))}}); // 10:00 again: lower low, later last
        t.sync();
    }
    ASSERT_TRUE(shipAll(s));
    EXPECT_EQ(chainRows(*admin_, "north", kDay1), siteRows(dir(), kDay1));
    EXPECT_EQ(chainRows(*admin_, "north", kDay2), siteRows(dir(), kDay2));
    EXPECT_EQ(count("SELECT count(*) FROM ovimetra.occupancy"), 2);
    EXPECT_EQ(count("SELECT cnt_min * 100 + cnt_max * 10 + cnt_last FROM ovimetra.occupancy WHERE minute = "
                    "'2026-03-02 09:00:00+00'"),
              141);
}

// Each day shipped keeps the offsets the site's own zone data gives it, never the database's: a
// fixed zone whose name PostgreSQL reads with the opposite sign, and a day the clocks go forward.
TEST_F(Shipper, EachDayKeepsTheOffsetsTheSiteSent)
{
    const auto offsets = [&](const char *site) {
        pg::Result r = admin_->exec("SELECT concat_ws('|', day, to_char(since AT TIME ZONE 'UTC', 'DD HH24:MI'), utc_offset, "
                                    "time_zone) FROM ovimetra.day_offsets WHERE site = $1 ORDER BY day, since",
                                    {std::string(site)});
        std::vector<std::string> out;
        for (int i = 0; i < r.rows(); ++i)
            out.push_back(r.text(i, 0));
        return out;
    };
    const chain::NewRole north = addSite("north"), south = addSite("south");
    appendPassages(dir(), kDay1, passages(3));
    writeMinutes(dir(), kDay2, {{"01", "08:00", 1, 5, 4, 50, 90, 60}}, true);
    chain::Shipper s(dir(), "north", siteInfo(north));
    s.SetTimeZone(QTimeZone(5 * 3600 + 30 * 60));
    ASSERT_TRUE(shipAll(s));
    EXPECT_EQ(offsets("north"), (std::vector<std::string>{"2026-03-01|28 18:30|330|UTC+05:30", "2026-03-02|01 18:30|330|UTC+05:30"}));
    EXPECT_EQ(admin_->exec("SELECT string_agg(utc_offset::text, ' ') FROM ovimetra.zone_day_offsets('UTC+05:30', '2026-03-01')")
                  .text(0, 0),
              "-330"); // what the database's own zone data would have kept

    QTemporaryDir other;
    const QDate change(2026, 3, 29);
    appendPassages(other.path(), change, passages(2));
    chain::Shipper berlin(other.path(), "south", siteInfo(south));
    berlin.SetTimeZone(QTimeZone("Europe/Berlin"));
    ASSERT_TRUE(shipAll(berlin));
    EXPECT_EQ(offsets("south"),
              (std::vector<std::string>{"2026-03-29|28 23:00|60|Europe/Berlin", "2026-03-29|29 01:00|120|Europe/Berlin"}));
}

TEST_F(Shipper, ADamagedMinuteTableIsNamedOnceAcrossReconnectsAndNoRowIsNewerThanTomorrow)
{
    const chain::NewRole north = addSite("north");
    writeMinutes(dir(), kDay1, {{"01", "08:00", 1, 5, 4, {}, {}, {}}, {"01", "08:01", 1, 5, 5, {}, {}, {}}}, false);
    // Cut inside its last record: a table the folder's reports name damaged.
    QFile minutes(QDir(dir()).filePath(tables::occupancyTableName(kDay1)));
    ASSERT_TRUE(minutes.resize(minutes.size() - 4));
    // A day table far in the future (a wrong clock): its rows ship, the site's newest row stays sane.
    appendPassages(dir(), QDate(2099, 1, 1), passages(2));
    Lines log;
    chain::Shipper s(dir(), "north", siteInfo(north), log.events());
    for (int pass = 0; pass < 3; ++pass) {
        QString error;
        ASSERT_TRUE(s.ShipAll(&error)) << error.toStdString();
        s.Disconnect();
    }
    EXPECT_EQ(log.countOf("set aside"), 1) << log.dump();
    EXPECT_EQ(s.Figures().rowsSetAside, 1);
    EXPECT_EQ(count("SELECT count(*) FROM ovimetra.set_aside"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM ovimetra.damaged_days WHERE kind = 'minutes'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM ovimetra.passages"), 2);
    EXPECT_EQ(count("SELECT count(*) FROM ovimetra.sites WHERE site = 'north' AND last_row_time <= now() + interval '1 day'"), 1);
}

TEST(ChainWords, ReasonsBySqlStateAndConnectionStringsAsTheLogShowsThem)
{
    struct Reason {
        pg::Error error;
        const char *says;
    };
    const Reason reasons[] = {
        {pg::Error("canceling statement due to lock timeout", pg::Fault::Other, "55P03"), "lock timeout ran out"},
        {pg::Error("canceling statement due to statement timeout", pg::Fault::Other, "57014"), "statement timeout"},
        {pg::Error("deadlock detected", pg::Fault::Other, "40P01"), "deadlock"},
        {pg::Error("terminating connection due to administrator command", pg::Fault::Connection, "57P01"), "shutting down"},
        {pg::Error("permission denied for table passages", pg::Fault::Other, "42501"), "(SQLSTATE 42501)"},
        {pg::Error("no answer from the database within 30 s", pg::Fault::Connection), "no answer from the database within 30 s"},
    };
    for (const Reason &r : reasons) {
        const QString text = chain::ReasonOf(r.error);
        EXPECT_TRUE(text.contains(QString::fromUtf8(r.says))) << text.toStdString();
        EXPECT_TRUE(text.contains(QString::fromUtf8(r.error.what()))) << text.toStdString();
    }
    EXPECT_FALSE(chain::ReasonOf(reasons[0].error).contains("no answer"));

    const std::pair<const char *, const char *> connections[] = {
        {"host=db.example port=5432 dbname=chain user=ovimetra_site_north sslmode=verify-full sslkey=/home/k/key",
         "host=db.example port=5432 dbname=chain user=ovimetra_site_north"},
        {"host = 'db one' dbname='ch\\'ain' passfile=/secret/pgpass user=u", "host='db one' dbname=ch'ain user=u"},
        {"service=chain", "service=chain"},
        {"postgresql://north:secret@db.example:6432/chain?sslmode=require&passfile=/x", "postgresql://north@db.example:6432/chain"},
    };
    for (const auto &[given, logged] : connections)
        EXPECT_EQ(chain::LoggedConnection(QString::fromUtf8(given)).toStdString(), logged);
}

TEST_F(Shipper, APasswordFileOthersMayReadIsNamedWhenTheLoginIsRefused)
{
    const chain::NewRole north = addSite("north");
    QTemporaryDir home;
    const QString file = home.filePath("pgpass");
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray::fromStdString("*:*:*:" + north.role + ":" + north.password + "\n"));
    f.close();
    const std::string info = pg_->tcpConninfo(dbName_) + " user=" + north.role + " passfile=" + file.toStdString();
    struct Case {
        QFileDevice::Permissions mode;
        bool ships;
    };
    const QFileDevice::Permissions owners = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    for (const Case c : {Case {owners | QFileDevice::ReadGroup | QFileDevice::ReadOther, false}, Case {owners, true}}) {
        ASSERT_TRUE(f.setPermissions(c.mode));
        chain::Shipper s(dir(), "north", info);
        QString error;
        EXPECT_EQ(s.ShipAll(&error), c.ships) << error.toStdString();
        EXPECT_EQ(error.contains("chmod 0600 " + file), !c.ships) << error.toStdString();
        s.Stop();
    }
}
