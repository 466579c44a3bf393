// The shipper's thread through faults of a real PostgreSQL: a backend ended mid-batch, the
// database stopped and started again, and ovimetra-chain ship-history killed at random moments.
// The backlog ships, the log says so once each way, and every row is there once.

#include "chainfixture.h"
#include "server/chain/shipper.h"
#include "support/sanitizer.h"

#include <QDir>
#include <QProcess>
#include <QThread>
#include <QTimeZone>

#include <atomic>
#include <mutex>
#include <random>

using namespace chaintest;

namespace {

const QDate kDay(2026, 4, 1);

// The zone the test's tables are written in: the computer's.
QString systemZone() { return QString::fromUtf8(QTimeZone::systemTimeZoneId()); }

} // namespace

class Faults : public ChainTest {};

TEST_F(Faults, ABackendEndedAndTheDatabaseStoppedThenTheBacklogShipsAndTheLogSaysSoOnceEachWay)
{
    const chain::NewRole north = addSite("north");
    appendPassages(dir(), kDay, passages(400));
    Lines log;
    // Over the socket: a restarted server is found at the same path.
    chain::Shipper s(dir(), "north", pg_->conninfo(dbName_) + " user=" + north.role, log.events());
    s.SetBatchRows(20);
    s.Start(50);
    // Ended mid-shipping: some batches committed, the one in flight rolled back.
    ASSERT_TRUE(waitUntil([&] { return count("SELECT count(*) FROM ovimetra.passages") > 0; }));
    count("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE usename = '" + north.role + "'");
    ASSERT_TRUE(waitUntil([&] { return log.countOf("caught up") >= 1 && s.Figures().backlogRows == 0; }));
    EXPECT_EQ(count("SELECT count(*) FROM ovimetra.passages"), 400);

    // The database down while rows come in: they wait on disk, the backlog grows.
    const int stoppedBefore = log.countOf("stopped");
    ASSERT_TRUE(pg_->stop());
    appendPassages(dir(), kDay, passages(100, 400));
    s.Wake();
    ASSERT_TRUE(waitUntil([&] { return log.countOf("stopped") > stoppedBefore && s.Figures().backlogRows >= 100; }))
        << log.dump() << " backlog " << s.Figures().backlogRows;
    for (int i = 0; i < 5; ++i) // passes while down add no line
        s.Wake(), QThread::msleep(30);
    const int caughtBefore = log.countOf("caught up");
    ASSERT_TRUE(pg_->start()) << pg_->error();
    admin_ = std::make_unique<pg::Connection>(adminInfo()); // ended by the stop
    s.Wake();
    ASSERT_TRUE(waitUntil([&] { return log.countOf("caught up") > caughtBefore; })) << log.dump();
    s.Stop();
    EXPECT_EQ(count("SELECT count(*) FROM ovimetra.passages"), 500);
    EXPECT_EQ(count("SELECT count(DISTINCT seq) FROM ovimetra.passages"), 500);
    EXPECT_EQ(log.countOf("stopped"), stoppedBefore + 1);
    EXPECT_EQ(log.countOf("caught up"), caughtBefore + 1);
    // 25 batches of 20; one whose COMMIT the database took as its backend was ended is not
    // counted by the shipper, which never heard the answer.
    EXPECT_GE(s.Figures().batchesShipped, 24);
    EXPECT_GT(s.Figures().lastShippedUnix, 0);
}

TEST_F(Faults, ShipHistoryKilledAtRandomMomentsShipsEveryRowOnce)
{
    if (testsupport::underThreadSanitizer)
        GTEST_SKIP() << "starts other programs";
    addSite("north");
    writeMinutes(dir(), kDay, {{"01", "08:00", 1, 5, 4, 50, 90, 60}}, true);
    std::mt19937 rng(72);
    std::uniform_int_distribution<int> after(0, 60);
    int killed = 0;
    int days = 0;
    // Each round brings new day tables, so that every kill falls while there is work.
    for (int round = 0; round < 60 && killed < 10; ++round) {
        for (int k = 0; k < 3; ++k)
            appendPassages(dir(), kDay.addDays(days++), passages(3000));
        QProcess p;
        p.start(QStringLiteral(OVI_CHAIN_TOOL),
                {"ship-history", dir(), "--site", "north", "--zone", systemZone(), "--db", QString::fromStdString(adminInfo())});
        ASSERT_TRUE(p.waitForStarted());
        p.setReadChannel(QProcess::StandardError);
        p.waitForReadyRead(60000); // a batch is in
        QThread::msleep(after(rng));
        if (p.state() == QProcess::Running) {
            ::kill(pid_t(p.processId()), SIGKILL);
            ++killed;
        }
        p.waitForFinished(60000);
    }
    EXPECT_GE(killed, 10);
    QProcess last;
    last.start(QStringLiteral(OVI_CHAIN_TOOL), {"ship-history", dir(), "--site", "north", "--zone", systemZone(), "--db", QString::fromStdString(adminInfo())});
    ASSERT_TRUE(last.waitForFinished(60000));
    EXPECT_EQ(last.exitCode(), 0) << last.readAllStandardError().toStdString();
    EXPECT_EQ(count("SELECT count(*) FROM ovimetra.passages"), days * 3000);
    EXPECT_EQ(count("SELECT count(*) FROM (SELECT DISTINCT day, seq FROM ovimetra.passages) d"), days * 3000);
    EXPECT_EQ(count("SELECT sum(rows) FROM ovimetra.passage_marks"), days * 3000);
    EXPECT_EQ(count("SELECT count(*) FROM ovimetra.occupancy"), 1);
}

// The tool's commands as a script runs them: exit codes, the password line last on standard
// output, one status line per site; a bad name refused before anything connects.
TEST_F(Faults, TheToolsCommands)
{
    if (testsupport::underThreadSanitizer)
        GTEST_SKIP() << "starts other programs";
    const QString db = QString::fromStdString(adminInfo());
    struct Run {
        int code;
        QString out, err;
    };
    auto run = [](const QStringList &args) {
        QProcess p;
        p.start(QStringLiteral(OVI_CHAIN_TOOL), args);
        p.waitForFinished(60000);
        return Run {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError())};
    };
    Run r = run({"init", "--db", db});
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("up to date")) << r.err.toStdString();
    r = run({"add-site", "west", "--db", db});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    const QStringList lines = r.out.split('\n', Qt::SkipEmptyParts);
    ASSERT_FALSE(lines.isEmpty());
    const QStringList fields = lines.last().split(':');
    ASSERT_EQ(fields.size(), 5) << lines.last().toStdString();
    EXPECT_EQ(fields[0], "localhost");
    EXPECT_EQ(fields[1], QString::number(pg_->port()));
    EXPECT_EQ(fields[2], QString::fromStdString(dbName_));
    EXPECT_EQ(fields[3], "ovimetra_site_west");
    EXPECT_EQ(fields[4].size(), 24);
    EXPECT_FALSE(r.err.contains(fields[4])) << "the password only on its line";
    EXPECT_NO_THROW(pg::Connection(pg_->tcpConninfo(dbName_) + " user=ovimetra_site_west password=" + fields[4].toStdString()));

    r = run({"add-reader", "hq", "--db", db});
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.trimmed().split(':').value(3) == "ovimetra_reader_hq") << r.out.toStdString();

    // --host and --port name where the reader will connect; either left out, what --db reached.
    const QString port = QString::number(pg_->port());
    struct Place {
        QStringList options;
        QString start; // of the password file's line
    } places[] = {
        {{"--host", "db.example", "--port", "6432"}, "db.example:6432:"},
        {{"--host", "db.example"}, "db.example:" + port + ":"},
        {{"--port", "05433"}, "localhost:5433:"},
        {{"--host", "::1"}, "\\:\\:1:" + port + ":"},
    };
    for (const Place &p : places) {
        r = run(QStringList {"add-reader", "hq", "--db", db} + p.options);
        EXPECT_EQ(r.code, 0) << r.err.toStdString();
        EXPECT_TRUE(r.out.startsWith(p.start)) << p.options.join(' ').toStdString() << ": " << r.out.toStdString();
    }
    struct Wrong {
        QStringList args;
        const char *says;
    } wrongs[] = {
        {{"add-site", "west", "--port", "0"}, "1 to 65535"},
        {{"add-site", "west", "--port", "65536"}, "1 to 65535"},
        {{"add-reader", "hq", "--port", "54x"}, "1 to 65535"},
        {{"add-reader", "hq", "--port", "-1"}, "1 to 65535"},
        {{"add-reader", "hq", "--port", ""}, "1 to 65535"},
        {{"add-site", "west", "--host", ""}, "is not a host name"},
        {{"status", "--host", "db.example"}, "usage:"},
    };
    for (const Wrong &w : wrongs) {
        r = run(w.args + QStringList {"--db", db});
        EXPECT_EQ(r.code, 2) << w.args.join(' ').toStdString();
        EXPECT_TRUE(r.err.contains(w.says)) << r.err.toStdString();
    }

    appendPassages(dir(), kDay, passages(12));
    r = run({"ship-history", dir(), "--site", "west", "--zone", systemZone(), "--db", db});
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    r = run({"status", "--db", db});
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.out.startsWith("west last_shipped=")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("newest_row=2026-04-01T")) << r.out.toStdString();

    for (const QStringList &bad : {QStringList {"add-site", "west;drop", "--db", "host=/nowhere"},
                                   QStringList {"add-reader", QString(33, 'a'), "--db", "host=/nowhere"},
                                   QStringList {"ship-history", dir(), "--site", "a b", "--db", "host=/nowhere"}}) {
        r = run(bad);
        EXPECT_EQ(r.code, bad[0] == "ship-history" ? 2 : 1) << bad.join(' ').toStdString();
        EXPECT_TRUE(r.err.contains("letters, digits")) << r.err.toStdString();
    }
    r = run({"frobnicate", "--db", db});
    EXPECT_EQ(r.code, 2);
}

// ship-history reads a site's stamps in its registered zone, whatever the zone of the computer it
// runs on, and never changes that zone; once the site's server ships, another folder is refused
// until move-site, which says what it does.
TEST_F(Faults, ShipHistoryKeepsTheSitesZoneAndItsFolder)
{
    if (testsupport::underThreadSanitizer)
        GTEST_SKIP() << "starts other programs";
    const QString db = QString::fromStdString(adminInfo());
    struct Run {
        int code;
        QString err;
    };
    auto run = [](const QStringList &args) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TZ", "UTC"); // the database's machine, say
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(OVI_CHAIN_TOOL), args);
        p.waitForFinished(60000);
        return Run {p.exitCode(), QString::fromUtf8(p.readAllStandardError())};
    };
    addSite("north");
    appendPassages(dir(), kDay, passages(6));
    Run r = run({"ship-history", dir(), "--site", "north", "--db", db});
    EXPECT_EQ(r.code, 2);
    EXPECT_TRUE(r.err.contains("--zone")) << r.err.toStdString();
    r = run({"set-zone", "north", "Europe/Berlin", "--db", db});
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("time zone Europe/Berlin (it had none)")) << r.err.toStdString();
    r = run({"ship-history", dir(), "--site", "north", "--zone", "UTC", "--db", db});
    EXPECT_EQ(r.code, 2);
    EXPECT_TRUE(r.err.contains("registered in the time zone Europe/Berlin")) << r.err.toStdString();
    EXPECT_EQ(count("SELECT count(*) FROM ovimetra.passages"), 0);

    r = run({"ship-history", dir(), "--site", "north", "--db", db});
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    // the stamps are Berlin's summer time: two hours before UTC
    EXPECT_EQ(count("SELECT count(*) FROM ovimetra.passages p WHERE to_char(p.event_time AT TIME ZONE 'Europe/Berlin', "
                    "'HH24:MI:SS') = to_char(p.local_time, 'HH24:MI:SS') AND p.utc_offset = 120"),
              6);
    EXPECT_EQ(admin_->exec("SELECT time_zone FROM ovimetra.sites WHERE site = 'north'").text(0, 0), "Europe/Berlin");

    // the site's own server ships from its folder: from then on the folder is the site's
    {
        chain::Shipper server(dir(), "north", adminInfo());
        server.SetTimeZone(QTimeZone("Europe/Berlin"));
        QString error;
        EXPECT_TRUE(server.ShipAll(&error)) << error.toStdString();
    }
    QTemporaryDir other;
    appendPassages(other.path(), kDay.addDays(1), passages(3));
    r = run({"ship-history", other.path(), "--site", "north", "--db", db});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.contains("is shipped from the folder " + QDir(dir()).canonicalPath())) << r.err.toStdString();
    r = run({"move-site", "north", "--db", db});
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QDir(dir()).canonicalPath() + " on ") && r.err.contains("refused from now on"))
        << r.err.toStdString();
    r = run({"ship-history", other.path(), "--site", "north", "--db", db});
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(count("SELECT count(*) FROM ovimetra.passages"), 9);
    r = run({"move-site", "nowhere", "--db", db});
    EXPECT_EQ(r.code, 1);
}
