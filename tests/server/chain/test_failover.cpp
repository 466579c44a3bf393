// The chain on a pg_auto_failover formation (a monitor, a primary and its synchronous standby):
// three sites ship through a list of both hosts with target_session_attrs=read-write. The
// reports read the standby (prefer-standby, read-only) with the primary's figures once it has
// replayed: a hot standby takes no write, so the reader needs none. Then the primary's machine is
// killed while the sites ship; the monitor promotes the standby and every site ships on to it by
// itself. On the new primary every row is there once, row for row; each site's log says once
// that shipping stopped and once that it goes on, naming the new primary.

#include "chainfixture.h"
#include "reports/engine/chainsource.h"
#include "support/autofailover.h"

using namespace chaintest;

namespace {

const QDate kDay(2026, 7, 1);

// The figures of a report on source: the day's two halves as month sums can answer them, and a
// minute of it as only the passages can.
std::vector<std::vector<qint64>> figures(reports::ChainSource &source)
{
    using reports::TimeCondition;
    std::vector<std::vector<qint64>> out;
    for (const QStringList &times : {QStringList {"00:00-11:59", "12:00-23:59"}, QStringList {"08:00-08:01"}}) {
        reports::SumsQuestion q;
        q.type = 4;
        q.entries = {QStringLiteral("01: Hall >"), QStringLiteral("02: Hall <")};
        for (const QString &t : times)
            q.conditions.push_back({TimeCondition::Shape::Plain, {}, {t}});
        for (const QDate &day : source.days(kDay, kDay.addDays(30)))
            q.days.push_back({day, 0, size_t(times.size()), 0});
        const auto sums = source.sums(q, {});
        if (!sums)
            return {};
        for (const reports::DaySums &d : *sums)
            out.push_back(d.values);
    }
    return out;
}

} // namespace

TEST(Failover, SitesShipOnToThePromotedStandbyEveryRowOnce)
{
    testsupport::AutoFailover formation;
    ASSERT_TRUE(formation.ok()) << formation.error();
    {
        pg::Connection su(formation.superuser(0, "postgres"));
        su.exec("CREATE DATABASE chain");
        // The standby is synchronous: a commit acknowledged is on both.
        EXPECT_NE(su.exec("SHOW synchronous_standby_names").text(0, 0), "");
    }
    pg::Connection admin(formation.superuser(0, "chain"));
    chain::ApplySchema(admin);

    const QStringList names = {"north", "south", "east"};
    std::vector<std::unique_ptr<QTemporaryDir>> folders;
    std::vector<std::unique_ptr<Lines>> logs;
    std::vector<std::unique_ptr<chain::Shipper>> shippers;
    for (const QString &n : names) {
        const chain::NewRole role = chain::AddRole(admin, chain::RoleKind::Site, n);
        folders.push_back(std::make_unique<QTemporaryDir>());
        logs.push_back(std::make_unique<Lines>());
        auto s = std::make_unique<chain::Shipper>(folders.back()->path(), n,
                                                  formation.hosts("chain") + " target_session_attrs=read-write user=" + role.role
                                                      + " password=" + role.password,
                                                  logs.back()->events());
        s->SetBatchRows(40);
        s->SetLongestPause(500);
        s->Start(100);
        shippers.push_back(std::move(s));
    }
    auto rowsOn = [&](int node) {
        try {
            pg::Connection c(formation.superuser(node, "chain"));
            try {
                fold(c); // the fold runs where the primary is; a standby takes it by replay
            } catch (const pg::Error &) {
            }
            return c.exec("SELECT count(*) FROM ovimetra.passages").number(0, 0);
        } catch (const pg::Error &) {
            return -1LL;
        }
    };
    int written = 0;
    auto writeRound = [&] {
        for (int i = 0; i < names.size(); ++i)
            appendPassages(folders[i]->path(), kDay, passages(30, written));
        written += 30;
    };
    for (int round = 0; round < 5; ++round)
        writeRound();
    ASSERT_TRUE(waitUntil([&] {
        return std::all_of(logs.begin(), logs.end(), [](auto &l) { return l->countOf("caught up") == 1; });
    }));
    // A site may have caught up before the last rounds were written: the chain stands still only
    // once every row written is on it, and nothing is left to ship.
    ASSERT_TRUE(waitUntil([&] { return rowsOn(0) == qint64(written) * names.size(); })) << rowsOn(0);

    // Reports on the standby, once it has replayed the primary as the primary's figures were read.
    const chain::NewRole hq = chain::AddRole(admin, chain::RoleKind::Reader, "hq");
    const std::string login = " user=" + hq.role + " password=" + hq.password;
    reports::ChainSource onPrimary(QString::fromStdString("host=127.0.0.1 port=" + std::to_string(formation.port(0)) + " dbname=chain" + login));
    const auto expected = figures(onPrimary);
    ASSERT_EQ(expected.size(), 2u);
    ASSERT_EQ(expected[0].size(), 4u); // two halls by two halves of the day
    EXPECT_GT(expected[0][0] + expected[0][1], 0);
    const std::string lsn = admin.exec("SELECT pg_current_wal_lsn()::text").text(0, 0);
    ASSERT_TRUE(waitUntil([&] {
        try {
            pg::Connection standby(formation.superuser(1, "postgres"));
            return standby.exec("SELECT pg_last_wal_replay_lsn() >= $1::pg_lsn", {lsn}).text(0, 0) == "t";
        } catch (const pg::Error &) {
            return false;
        }
    }));
    ASSERT_EQ(rowsOn(0), qint64(written) * names.size()) << "nothing shipped while the standby replayed";
    for (const char *attrs : {"prefer-standby", "read-only"}) {
        SCOPED_TRACE(attrs);
        reports::ChainSource onStandby(QString::fromStdString(formation.hosts("chain") + " target_session_attrs=" + attrs + login));
        EXPECT_EQ(figures(onStandby), expected);
        // The reader is on the standby; the session of the reading before ends by itself, after
        // its connection closed.
        pg::Connection standby(formation.superuser(1, "postgres"));
        EXPECT_TRUE(waitUntil([&] {
            return standby.exec("SELECT count(*) FROM pg_stat_activity WHERE usename = $1", {hq.role}).number(0, 0) == 1;
        })) << standby.exec("SELECT count(*) FROM pg_stat_activity WHERE usename = $1", {hq.role}).number(0, 0);
    }

    // Killed while they ship what was just written; rows go on being written meanwhile.
    writeRound();
    QThread::msleep(50);
    formation.kill(0);
    for (int round = 0; round < 5; ++round) {
        writeRound();
        QThread::msleep(200);
    }
    ASSERT_TRUE(formation.waitPrimary(1)) << formation.states();
    const qint64 all = qint64(written) * names.size();
    QElapsedTimer t;
    t.start();
    while (rowsOn(1) != all && t.elapsed() < 300000)
        QThread::msleep(100);
    ASSERT_EQ(rowsOn(1), all) << formation.states();
    // Each site tells that it caught up after its last batch is committed: stopped only then.
    const std::string newPrimary = "caught up: 127.0.0.1:" + std::to_string(formation.port(1));
    EXPECT_TRUE(waitUntil([&] {
        return std::all_of(logs.begin(), logs.end(), [&](auto &l) { return l->countOf(newPrimary) >= 1; });
    }));
    for (auto &s : shippers)
        s->Stop();

    pg::Connection now(formation.superuser(1, "chain"));
    EXPECT_EQ(now.exec("SELECT count(*) FROM (SELECT DISTINCT site, day, seq FROM ovimetra.passages) k").number(0, 0), all);
    for (int i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i].toStdString());
        EXPECT_EQ(chainRows(now, names[i].toStdString(), kDay), siteRows(folders[i]->path(), kDay));
        EXPECT_EQ(logs[i]->countOf("stopped"), 1) << logs[i]->dump();
        EXPECT_EQ(logs[i]->countOf(newPrimary), 1) << logs[i]->dump();
        EXPECT_EQ(logs[i]->countOf("caught up"), 2) << logs[i]->dump(); // at the start and after the failover
    }
}
