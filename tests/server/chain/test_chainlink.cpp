// The shipper unattended, through a relay of the test's own between the site and the database:
// a link that swallows traffic is seen and outlived, a stop ends at once whatever the database
// does, a dead session or another site's role cannot hold a site, and a row the database cannot
// take is set aside while every other row ships.

#include "chainfixture.h"
#include "server/chain/metrics.h"
#include "server/chain/shipper.h"
#include "support/relay.h"
#include "support/sanitizer.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTimeZone>
#include <QThread>

#include <mutex>

using namespace chaintest;

namespace {

// Waits for cond (checked every 50 ms) up to a limit that only ends a hang.
template <class F>
bool eventually(F cond, int limitMs = 180000)
{
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        if (t.elapsed() > limitMs)
            return false;
        QThread::msleep(50);
    }
    return true;
}

const QDate kDay(2026, 4, 1);

// Writes bytes into a record's field of a day table, as a damaged file would hold them.
void patchField(const QString &dir, const QDate &day, quint32 record, const char *field, const QByteArray &bytes)
{
    db::Table t = db::Table::open(dir, tables::dayTableName(day));
    const db::Header &h = t.header();
    const int col = t.fieldIndex(QString::fromLatin1(field));
    ASSERT_GE(col, 0);
    const qint64 at = h.headerLength + qint64(record) * h.recordLength + h.offsets[size_t(col)];
    const QString path = t.path();
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.seek(at));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

} // namespace

class Link : public ChainTest {
protected:
    // The site's login through the relay.
    std::string relayed(const chain::NewRole &role, const testsupport::Relay &relay) const
    {
        return "host=127.0.0.1 port=" + std::to_string(relay.port()) + " dbname=" + dbName_ + " user=" + role.role
               + " password=" + role.password;
    }
};

TEST_F(Link, ALinkThatSwallowsTrafficIsSeenWithinAMinuteThenEverythingShipsOnce)
{
    const chain::NewRole north = addSite("north");
    testsupport::Relay relay(pg_->port());
    ASSERT_TRUE(relay.ok());
    appendPassages(dir(), kDay, passages(200));
    Lines log;
    chain::Shipper s(dir(), "north", relayed(north, relay), log.events());
    s.SetLongestPause(2000);
    s.Start(200);
    ASSERT_TRUE(eventually([&] { return log.countOf("caught up") == 1; })) << log.dump();
    const qint64 failedBefore = s.Figures().batchesFailed;

    relay.swallow(true);
    QElapsedTimer cut;
    cut.start();
    appendPassages(dir(), kDay, passages(100, 200));
    s.Wake();
    ASSERT_TRUE(eventually([&] { return log.countOf("stopped") == 1; })) << log.dump();
    EXPECT_LE(cut.elapsed(), 60000) << "the cut was seen after " << cut.elapsed() << " ms";
    ASSERT_TRUE(eventually([&] { return s.Figures().backlogRows >= 100 && s.Figures().batchesFailed > failedBefore; }));
    const QString metrics = chain::MetricsText("north", s.Figures());
    EXPECT_TRUE(metrics.contains("ovimetra_chain_backlog_rows{site=\"north\"} 100")) << metrics.toStdString();
    EXPECT_TRUE(metrics.contains("ovimetra_chain_refused{site=\"north\"} 0")) << metrics.toStdString();

    // Two minutes of a dead link: tries go on, the log says nothing more.
    while (cut.elapsed() < 120000)
        QThread::msleep(200);
    EXPECT_EQ(log.countOf("stopped"), 1) << log.dump();
    relay.swallow(false);
    ASSERT_TRUE(eventually([&] { return log.countOf("caught up") == 2; })) << log.dump();
    s.Stop();
    EXPECT_EQ(count("SELECT count(*) FROM ovimetra.passages"), 300);
    EXPECT_EQ(count("SELECT count(DISTINCT seq) FROM ovimetra.passages"), 300);
    EXPECT_EQ(log.countOf("stopped"), 1);
    EXPECT_EQ(s.Figures().backlogRows, 0);
}

// Stop ends the thread at once wherever the swallowed link holds it: in a statement, in a
// connection's start, in the pause between tries.
TEST_F(Link, StopDuringASwallowEndsWithinTwoSeconds)
{
    appendPassages(dir(), kDay, passages(50));
    enum class Where { Statement, Connecting, Pausing };
    for (Where where : {Where::Statement, Where::Connecting, Where::Pausing}) {
        SCOPED_TRACE(int(where));
        // A site each: the lease a stopped shipper could not give back stays for its minute.
        const QString site = QStringLiteral("site%1").arg(int(where));
        const chain::NewRole role = addSite(site);
        testsupport::Relay relay(pg_->port());
        Lines log;
        auto s = std::make_unique<chain::Shipper>(dir(), site, relayed(role, relay), log.events());
        s->Start(where == Where::Pausing ? 3000 : 100);
        ASSERT_TRUE(eventually([&] { return log.countOf("caught up") == 1; })) << log.dump();
        relay.swallow(true);
        if (where != Where::Statement) {
            ASSERT_TRUE(eventually([&] { return log.countOf("stopped") == 1; })) << log.dump();
        }
        QThread::msleep(where == Where::Pausing ? 1500 : 500);
        QElapsedTimer t;
        t.start();
        s.reset();
        EXPECT_LE(t.elapsed(), 2000);
    }
}

// A site's server killed while the link swallows leaves its session open in the database; the
// next start ships without waiting for the database to notice (the dead process was this
// machine's), and a holder on another machine lets the site go a minute after it fell silent.
TEST_F(Link, AKilledHoldersDeadSessionDoesNotKeepTheSiteFromShipping)
{
    if (testsupport::underThreadSanitizer)
        GTEST_SKIP() << "starts other programs";
    const chain::NewRole north = addSite("north");
    testsupport::Relay relay(pg_->port());
    // Ten batches: the program is killed in the middle of them.
    for (int d = 0; d < 5; ++d)
        appendPassages(dir(), kDay.addDays(d), passages(40000));
    QTemporaryDir home;
    QFile pass(home.filePath("pgpass"));
    ASSERT_TRUE(pass.open(QIODevice::WriteOnly));
    pass.write(QByteArray::fromStdString("127.0.0.1:" + std::to_string(relay.port()) + ":" + dbName_ + ":" + north.role + ":"
                                         + north.password + "\n"));
    pass.close();
    pass.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    QProcess history;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("PGPASSFILE", pass.fileName());
    history.setProcessEnvironment(env);
    history.start(QStringLiteral(OVI_CHAIN_TOOL),
                  {"ship-history", dir(), "--site", "north", "--zone", QString::fromUtf8(QTimeZone::systemTimeZoneId()), "--db",
                   QString::fromStdString("host=127.0.0.1 port=" + std::to_string(relay.port()) + " dbname=" + dbName_ + " user="
                                          + north.role)});
    ASSERT_TRUE(history.waitForStarted());
    history.setReadChannel(QProcess::StandardError);
    ASSERT_TRUE(history.waitForReadyRead(60000)); // a batch is in
    relay.swallow(true);
    QThread::msleep(300);
    ::kill(pid_t(history.processId()), SIGKILL);
    history.waitForFinished(60000);
    relay.swallow(false);
    ASSERT_GE(count("SELECT count(*) FROM pg_stat_activity WHERE usename = '" + north.role + "'"), 1)
        << "the dead program's session is still open";

    Lines log;
    QElapsedTimer t;
    t.start();
    chain::Shipper s(dir(), "north", relayed(north, relay), log.events());
    s.Start(200);
    ASSERT_TRUE(eventually([&] { return log.countOf("caught up") == 1; })) << log.dump();
    EXPECT_LE(t.elapsed(), 90000);
    s.Stop();
    EXPECT_EQ(count("SELECT count(*) FROM ovimetra.passages"), 200000);
    EXPECT_EQ(count("SELECT count(*) FROM (SELECT DISTINCT day, seq FROM ovimetra.passages) k"), 200000);

    // A holder elsewhere that fell silent: refused, then free once its lease ran out.
    admin_->exec("UPDATE ovimetra.sites SET lease_token = 'elsewhere 1 x', lease_until = clock_timestamp() + interval '2 s', "
                 "shipper = 'elsewhere pid 1' WHERE site = 'north'");
    chain::Shipper next(dir(), "north", relayed(north, relay));
    QString error;
    EXPECT_FALSE(next.ShipAll(&error));
    EXPECT_TRUE(next.Refused());
    EXPECT_EQ(next.RefusedBy(), "elsewhere pid 1");
    chain::ShipperFigures refused;
    refused.refused = true;
    refused.backlogRows = 5;
    EXPECT_EQ(chain::MetricsText("north", refused).count("site=\"north\""), 1) << "nothing but the refusal";
    ASSERT_TRUE(eventually([&] { return next.ShipAll(&error); })) << error.toStdString();
}

TEST_F(Link, AnotherSitesRoleHoldingEverythingItCanDoesNotKeepASiteFromShipping)
{
    const chain::NewRole north = addSite("north");
    const chain::NewRole south = addSite("south");
    pg::Connection other(siteInfo(south));
    other.exec("BEGIN");
    // Every lock and claim south's role can try for north.
    other.exec("SELECT pg_advisory_lock(hashtext('ovimetra.site'), hashtext('north'))");
    other.exec("SELECT pg_advisory_lock(hashtext('ovimetra.schema'))");
    other.exec("SELECT pg_advisory_lock(hashtext('ovimetra.ensure_month'))");
    EXPECT_EQ(other.exec("SELECT ovimetra.claim_site('north', 'south''s', 'south', NULL, 3600)").text(0, 0).substr(0, 9),
              "not yours");
    // What south may not do at all: refused by the database's rights, its transaction kept.
    for (const char *sql : {"UPDATE ovimetra.sites SET lease_until = 'infinity', lease_token = 'x' WHERE site = 'north'",
                            "LOCK TABLE ovimetra.month_maker IN ACCESS SHARE MODE", "SELECT * FROM ovimetra.passage_marks FOR UPDATE",
                            "LOCK TABLE ovimetra.inbox_passages IN ACCESS EXCLUSIVE MODE"}) {
        other.exec("SAVEPOINT s");
        try {
            other.exec(sql);
            ADD_FAILURE() << "a site's role may: " << sql;
        } catch (const pg::Error &e) {
            EXPECT_EQ(e.sqlState(), "42501") << sql << ": " << e.what();
        }
        other.exec("ROLLBACK TO SAVEPOINT s");
    }

    appendPassages(dir(), kDay, passages(40));
    chain::Shipper s(dir(), "north", siteInfo(north));
    QString error;
    EXPECT_TRUE(s.ShipAll(&error)) << error.toStdString();
    EXPECT_EQ(count("SELECT count(*) FROM ovimetra.passages WHERE site = 'north'"), 40);
    EXPECT_GE(count("SELECT count(*) FROM pg_inherits WHERE inhrelid = 'ovimetra.passages_y2026m04'::regclass"), 1)
        << "its month's partition made while south held every lock it could";

    // ship-history by a role that may not ship the site says exactly that.
    chain::Shipper wrong(dir(), "north", siteInfo(south));
    EXPECT_FALSE(wrong.ShipAll(&error));
    EXPECT_FALSE(wrong.Refused());
    EXPECT_TRUE(error.contains("ovimetra_site_south may not ship the site \"north\"")) << error.toStdString();
    other.exec("ROLLBACK");
}

TEST_F(Link, RowsTheDatabaseCannotTakeAreSetAsideAndNamedWhileTheRestShips)
{
    const chain::NewRole north = addSite("north");
    // A day table of a wider layout than the server writes: numbers past an integer fit in it.
    const QString name = tables::dayTableName(kDay);
    db::Table::create(dir(), name,
                      {{"NUM_COUNT", 'C', 2, 0}, {"NUM_DOOR", 'C', 1, 0}, {"EVENT_TIME", 'C', 8, 0}, {"COUNT_1", 'N', 12, 0},
                       {"COUNT_2", 'N', 12, 0}, {"DIRECTION", 'N', 1, 0}, {"NUM_AREA_1", 'C', 2, 0}, {"NUM_AREA_2", 'C', 2, 0}});
    appendPassages(dir(), kDay, passages(60));
    patchField(dir(), kDay, 4, "NUM_DOOR", QByteArray(1, '\0'));
    patchField(dir(), kDay, 9, "COUNT_1", " 99999999999");
    patchField(dir(), kDay, 17, "EVENT_TIME", "25:61:00");
    patchField(dir(), kDay, 30, "COUNT_2", "        1.5 ");
    // A rule of the database's own that the shipper cannot know: found by halving the batches.
    // as a step that adds a check would: on the passages and on the inbox the sites ship into
    admin_->exec("ALTER TABLE ovimetra.passages ADD CONSTRAINT no_44 CHECK (count_1 <> 44)");
    admin_->exec("ALTER TABLE ovimetra.inbox_passages ADD CONSTRAINT no_44 CHECK (count_1 <> 44)");

    Lines log;
    chain::Shipper s(dir(), "north", siteInfo(north), log.events());
    s.SetBatchRows(16);
    QString error;
    for (int pass = 0; pass < 3; ++pass)
        ASSERT_TRUE(s.ShipAll(&error)) << error.toStdString();
    EXPECT_TRUE(s.Complete());
    EXPECT_EQ(count("SELECT count(*) FROM ovimetra.passages"), 55);
    EXPECT_EQ(count("SELECT sum(rows) FROM ovimetra.passage_marks"), 60);
    const pg::Result aside = admin_->exec("SELECT file, record, reason FROM ovimetra.set_aside ORDER BY record");
    ASSERT_EQ(aside.rows(), 5) << log.dump();
    const struct {
        long long record;
        const char *reason;
    } expected[] = {{5, "NUM_DOOR holds a NUL byte"},
                    {10, "COUNT_1 is past the range of an integer"},
                    {18, "EVENT_TIME \"25:61:00\" is not a time"},
                    {31, "COUNT_2 is not a number"},
                    {45, "no_44"}};
    for (int i = 0; i < aside.rows(); ++i) {
        EXPECT_EQ(aside.text(i, 0), name.toStdString());
        EXPECT_EQ(aside.number(i, 1), expected[i].record);
        EXPECT_NE(aside.text(i, 2).find(expected[i].reason), std::string::npos) << aside.text(i, 2);
    }
    EXPECT_EQ(log.countOf("set aside: " + name.toStdString()), 5) << log.dump();
    EXPECT_EQ(s.Figures().rowsSetAside, 5);
    const QString metrics = chain::MetricsText("north", s.Figures());
    EXPECT_TRUE(metrics.contains("ovimetra_chain_rows_set_aside_total{site=\"north\"} 5")) << metrics.toStdString();
    EXPECT_TRUE(metrics.contains("file=\"" + name + "\",record=\"10\",reason=\"COUNT_1 is past the range of an integer\"} 1"))
        << metrics.toStdString();
}

// While the database is away, a new start's backlog is what the site's own marks know is waiting.
TEST_F(Link, ABacklogOfManyDayTablesGoesOnceThroughASlowLinkInBatchesThatFit)
{
    // 100 old day tables of 200 rows behind 10 KB/s: the first batches run out of a statement's
    // time and are halved until they fit; then everything goes, each row once, the slowness said once.
    const chain::NewRole north = addSite("north");
    testsupport::Relay relay(pg_->port());
    ASSERT_TRUE(relay.ok());
    relay.throttle(10 * 1024);
    for (int d = 1; d <= 100; ++d)
        appendPassages(dir(), kDay.addDays(-d), passages(200));
    Lines log;
    chain::Shipper s(dir(), "north", relayed(north, relay), log.events());
    s.SetLongestPause(2000);
    s.Start(200);
    ASSERT_TRUE(eventually([&] { return log.countOf("caught up") == 1; }, 1200000)) << log.dump();
    s.Stop();
    EXPECT_EQ(count("SELECT count(*) FROM ovimetra.passages"), 20000);
    EXPECT_EQ(count("SELECT count(*) FROM (SELECT DISTINCT day, seq FROM ovimetra.passages) k"), 20000);
    EXPECT_EQ(count("SELECT count(*) FROM ovimetra.passage_marks WHERE rows = 200"), 100);
    EXPECT_EQ(log.countOf("slow: "), 1) << log.dump();
    EXPECT_EQ(log.countOf("stopped"), 0) << log.dump();
    EXPECT_GT(s.Figures().batchesFailed, 0) << "the link was slower than the first batch";
}

TEST_F(Link, AConnectBehindALongDelayGetsMoreTimeUntilItGoesThrough)
{
    // Two seconds each way: a login's round trips take longer than the first limit of 10 s.
    const chain::NewRole north = addSite("north");
    testsupport::Relay relay(pg_->port());
    ASSERT_TRUE(relay.ok());
    relay.delay(2000);
    appendPassages(dir(), kDay, passages(10));
    Lines log;
    chain::Shipper s(dir(), "north", relayed(north, relay), log.events());
    s.SetLongestPause(2000);
    s.Start(200);
    ASSERT_TRUE(eventually([&] { return log.countOf("caught up") == 1; }, 600000)) << log.dump();
    s.Stop();
    EXPECT_EQ(count("SELECT count(*) FROM ovimetra.passages"), 10);
}

TEST_F(Link, ACommitWaitingOnAMissingSynchronousStandbyIsCancelledNamedAndNotShippedAgain)
{
    // A standby named that never comes: a commit waits for it until its own limit, is cancelled
    // (committed on the primary), the log says why; the marks read back keep every row once.
    const chain::NewRole north = addSite("north");
    auto standby = [&](const char *names) {
        admin_->exec(std::string("ALTER SYSTEM SET synchronous_standby_names = '") + names + "'");
        admin_->exec("SELECT pg_reload_conf()");
        return eventually([&] {
            pg::Connection c(adminInfo());
            return c.exec("SHOW synchronous_standby_names").text(0, 0) == names;
        });
    };
    ASSERT_TRUE(standby("nobody"));
    appendPassages(dir(), kDay, passages(20));
    Lines log;
    chain::Shipper s(dir(), "north", siteInfo(north), log.events());
    s.SetLongestPause(1000);
    s.Start(200);
    ASSERT_TRUE(eventually([&] { return log.countOf("stopped") == 1; })) << log.dump();
    EXPECT_NE(log.dump().find("synchronous standby"), std::string::npos) << log.dump();
    EXPECT_EQ(log.countOf("slow"), 0) << log.dump();
    ASSERT_TRUE(standby(""));
    ASSERT_TRUE(eventually([&] { return log.countOf("caught up") == 1; })) << log.dump();
    s.Stop();
    EXPECT_EQ(count("SELECT count(*) FROM ovimetra.passages"), 20);
    EXPECT_EQ(count("SELECT count(*) FROM ovimetra.passage_marks WHERE rows = 20"), 1);
}

TEST_F(Link, AStartWhileTheDatabaseIsAwayCountsOnlyWhatWaits)
{
    const chain::NewRole north = addSite("north");
    for (int d = 0; d < 5; ++d)
        appendPassages(dir(), kDay.addDays(d), passages(400));
    {
        chain::Shipper s(dir(), "north", siteInfo(north));
        QString error;
        ASSERT_TRUE(s.ShipAll(&error)) << error.toStdString();
    }
    appendPassages(dir(), kDay.addDays(4), passages(7, 400));
    testsupport::Relay relay(pg_->port());
    relay.swallow(true);
    chain::Shipper again(dir(), "north", relayed(north, relay));
    EXPECT_EQ(again.Figures().backlogRows, 7);
}
