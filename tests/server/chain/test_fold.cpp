// The fold: what sites ship waits in the inbox until a fold moves it into the passages, minutes
// and sums; folds killed or run two at once move every row once. A site in an open transaction
// keeps no other site, no fold and no init that changes nothing waiting; an init that waits on
// a reader ends within its limit naming that reader's session.

#include "server/chain/chainfixture.h"
#include "support/pump.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <iostream>
#include <memory>

using namespace chaintest;

namespace {

const QDate kDay(2026, 4, 1);

class Fold : public ChainTest {
protected:
    // The rows as the chain holds them without folding first (count() folds).
    long long raw(const std::string &sql) { return admin_->exec(sql).number(0, 0); }

    // Every sum as kept, then as made anew from the passages.
    std::pair<std::string, std::string> sumsKeptAndRemade()
    {
        const auto all = [&] {
            std::string out;
            for (const char *t : {"month_hours", "day_slots", "day_totals", "weekday_hours", "month_quarters"}) {
                const pg::Result r = admin_->exec(std::string("SELECT coalesce(string_agg(x::text, ' ' ORDER BY x::text), '') FROM ovimetra.")
                                                  + t + " x");
                out += std::string(t) + ": " + r.text(0, 0) + "\n";
            }
            return out;
        };
        const std::string kept = all();
        admin_->exec("SELECT ovimetra.remake_month_hours(array_agg(site)), ovimetra.remake_day_slots(array_agg(site)) "
                     "FROM ovimetra.sites");
        return {kept, all()};
    }

    void startFold(QProcess &p)
    {
        p.setProgram(QStringLiteral(OVI_CHAIN_TOOL));
        p.setArguments({QStringLiteral("fold"), QStringLiteral("--db"), QString::fromStdString(adminInfo())});
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p.start();
        ASSERT_TRUE(p.waitForStarted(testsupport::eventLimitMs));
    }

    struct Site {
        std::unique_ptr<QTemporaryDir> dir = std::make_unique<QTemporaryDir>();
        std::unique_ptr<chain::Shipper> shipper;
        int written = 0;
    };
    std::vector<Site> startSites(int n)
    {
        std::vector<Site> sites(n);
        for (int i = 0; i < n; ++i) {
            const chain::NewRole role = addSite(QStringLiteral("s%1").arg(i));
            sites[i].shipper = std::make_unique<chain::Shipper>(sites[i].dir->path(), QStringLiteral("s%1").arg(i), siteInfo(role));
            sites[i].shipper->SetBatchRows(37);
            sites[i].shipper->Start(20);
        }
        return sites;
    }
    void writeRound(std::vector<Site> &sites, int rows)
    {
        for (Site &s : sites) {
            appendPassages(s.dir->path(), kDay, passages(rows, s.written));
            s.written += rows;
            s.shipper->Wake();
        }
    }
    // Every row written shipped (the marks), then folded: each site's rows once, in order.
    void expectEveryRowOnce(std::vector<Site> &sites)
    {
        for (size_t i = 0; i < sites.size(); ++i) {
            const std::string site = "s" + std::to_string(i);
            ASSERT_TRUE(waitUntil([&] {
                return raw("SELECT coalesce(sum(rows), 0) FROM ovimetra.passage_marks WHERE site = '" + site + "'") == sites[i].written;
            })) << site;
        }
        for (Site &s : sites)
            s.shipper->Stop();
        fold(*admin_);
        EXPECT_EQ(raw("SELECT count(*) FROM ovimetra.inbox_passages"), 0);
        for (size_t i = 0; i < sites.size(); ++i)
            EXPECT_EQ(chainRows(*admin_, "s" + std::to_string(i), kDay), siteRows(sites[i].dir->path(), kDay)) << i;
        const auto [kept, remade] = sumsKeptAndRemade();
        EXPECT_EQ(kept, remade);
    }
};

} // namespace

// The fold service killed with SIGKILL ten times while sites ship: each fold is one transaction,
// whole or not at all, and the next takes on from the inbox.
TEST_F(Fold, AFoldKilledTenTimesWhileSitesShipMovesEveryRowOnce)
{
    std::vector<Site> sites = startSites(3);
    for (int kill = 0; kill < 10; ++kill) {
        writeRound(sites, 60);
        QProcess fold;
        ASSERT_NO_FATAL_FAILURE(startFold(fold));
        const long long before = raw("SELECT count(*) FROM ovimetra.passages");
        // killed once it has moved rows, or (later kills) while rows arrive
        ASSERT_TRUE(waitUntil([&] { return raw("SELECT count(*) FROM ovimetra.passages") > before; }));
        writeRound(sites, 25);
        fold.kill();
        ASSERT_TRUE(fold.waitForFinished(testsupport::eventLimitMs));
    }
    expectEveryRowOnce(sites);
}

// Two fold services at once: one fold at a time takes the inbox, every row once; SIGTERM ends each.
TEST_F(Fold, TwoFoldsAtOnceMoveEveryRowOnce)
{
    std::vector<Site> sites = startSites(2);
    QProcess a, b;
    ASSERT_NO_FATAL_FAILURE(startFold(a));
    ASSERT_NO_FATAL_FAILURE(startFold(b));
    for (int round = 0; round < 8; ++round)
        writeRound(sites, 50);
    for (size_t i = 0; i < sites.size(); ++i) {
        const std::string site = "s" + std::to_string(i);
        ASSERT_TRUE(waitUntil([&] {
            return raw("SELECT count(*) FROM ovimetra.passages WHERE site = '" + site + "'") == sites[i].written;
        })) << site;
    }
    for (QProcess *p : {&a, &b}) {
        p->terminate();
        ASSERT_TRUE(p->waitForFinished(testsupport::eventLimitMs));
        EXPECT_EQ(p->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p->exitCode(), 0);
    }
    expectEveryRowOnce(sites);
}

// A site's session that called every function it may call and keeps its transaction open: other
// sites ship, the fold folds and an init that changes nothing ends, none waiting on it.
TEST_F(Fold, ASiteInAnOpenTransactionKeepsNoOneWaiting)
{
    const chain::NewRole a = addSite("a");
    const chain::NewRole b = addSite("b");
    pg::Connection open(siteInfo(a));
    open.exec("BEGIN");
    const char *const calls[] = {
        "SELECT ovimetra.claim_site_from('a', 'tok', 'test', 'UTC', 60, NULL, 'here', '/a', true)",
        "SELECT ovimetra.ship_passages('tok', 60, now(), '{2026-04-01}', '{0}', '{1}', '{01}', '{1}', '{\"2026-04-01 08:00+00\"}', "
        "'{1}', '{0}', '{0}', '{01}', '{02}', '{2026-04-01}', '{1}', '{\"2026-04-01 08:00\"}', '{0}', '{}', '{}', '{}', "
        "'{2026-04-01}', '{\"2026-04-01 00:00+00\"}', '{0}', 'UTC')",
        "SELECT ovimetra.ship_minutes('tok', 60, now(), '2026-04-01', 1, 'x', '{01}', '{\"2026-04-01 08:00+00\"}', '{1}', '{2}', "
        "'{1}', '{100}', '{90}', '{\"2026-04-01 08:00\"}', '{0}', '{}', '{}', 'UTC', false)",
        "SELECT ovimetra.ship_directories('tok', 60, '{01}', '{Main}', '{100}', '{01}', '{C}', '{S}', '{01}', '{1}', '{Door}', "
        "'{01}', '{02}', '{0}', '{}', '{}', '{}')",
        "SELECT ovimetra.ship_damaged('tok', 60, '2026-04-02', 'minutes', 'x.dbf', 'short', 2, 1, 'short', 0, 'damaged')",
        "SELECT count(*) FROM ovimetra.my_marks('tok')",
        "SELECT ovimetra.report_status('tok', 5)",
        "SELECT count(*) FROM ovimetra.schema_steps()",
        "SELECT count(*) FROM ovimetra.my_site_zone()",
        "SELECT ovimetra.my_site()",
    };
    for (const char *call : calls) {
        const pg::Result r = open.exec(call);
        if (std::string(call).find("ship_") != std::string::npos || std::string(call).find("claim_") != std::string::npos) {
            EXPECT_EQ(r.text(0, 0), "ok") << call;
        }
    }

    // Each wait below would end only at its hang limit, failing.
    appendPassages(dir(), kDay, passages(40));
    writeMinutes(dir(), kDay, {{"01", "08:00", 1, 5, 4, 50, 90, 60}}, true);
    chain::Shipper other(dir(), "b", siteInfo(b));
    QString error;
    EXPECT_TRUE(other.ShipAll(&error)) << error.toStdString();
    pg::Options limited;
    limited.statementTimeoutMs = 60000;
    pg::Connection folder(adminInfo(), limited);
    EXPECT_EQ(chain::FoldAll(folder), 40);
    EXPECT_TRUE(chain::ApplySchema(*admin_, chain::SchemaSteps(), chain::SchemaObjects(), nullptr, 60000).empty());
    EXPECT_EQ(raw("SELECT count(*) FROM ovimetra.passages WHERE site = 'b'"), 40);
    EXPECT_EQ(raw("SELECT count(*) FROM ovimetra.occupancy WHERE site = 'b'"), 1);

    open.exec("COMMIT");
    EXPECT_EQ(count("SELECT count(*) FROM ovimetra.passages WHERE site = 'a'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM ovimetra.occupancy WHERE site = 'a'"), 1);
}

// An upgrade that waits on a table a reader's long transaction reads ends at init's limit,
// changes nothing and names the reader's session; once it has ended, init applies the step.
TEST_F(Fold, InitWaitingOnAReaderEndsWithinItsLimitNamingTheSession)
{
    const chain::NewRole reader = chain::AddRole(*admin_, chain::RoleKind::Reader, "hq");
    pg::Options named;
    named.applicationName = "a long report";
    pg::Connection r(siteInfo(reader), named);
    const std::string pid = r.exec("SELECT pg_backend_pid()").text(0, 0);
    r.exec("BEGIN");
    r.exec("SELECT count(*) FROM ovimetra.passages");
    const std::vector<chain::SchemaStep> later = stepsAnd({compatibleStep()});
    try {
        chain::ApplySchema(*admin_, later, chain::SchemaObjects(), nullptr, 500);
        ADD_FAILURE() << "init did not wait";
    } catch (const pg::Error &e) {
        const std::string what = e.what();
        EXPECT_EQ(e.sqlState(), "55P03") << what;
        for (const std::string &named : {"pid " + pid, reader.role, std::string("a long report"), std::string("127.0.0.1"),
                                         std::string("init again")})
            EXPECT_NE(what.find(named), std::string::npos) << named << " in: " << what;
    }
    EXPECT_EQ(chain::SchemaVersionOf(*admin_), chain::KnownSchemaVersion());
    r.exec("ROLLBACK");
    EXPECT_EQ(chain::ApplySchema(*admin_, later, chain::SchemaObjects(), nullptr, 60000),
              std::vector<int>{chain::KnownSchemaVersion() + 1});
}

// A batch's transaction holds few relations: within the lock manager's 16 fast-path slots per
// session, however many sites ship at once.
TEST_F(Fold, ABatchLocksFewRelations)
{
    const chain::NewRole a = addSite("a");
    pg::Connection site(siteInfo(a));
    ASSERT_EQ(site.exec("SELECT ovimetra.claim_site_from('a', 'tok', 'test', 'UTC', 60, NULL, 'here', '/a', true)").text(0, 0), "ok");
    const std::string pid = site.exec("SELECT pg_backend_pid()").text(0, 0);
    const auto held = [&] {
        return raw("SELECT count(DISTINCT relation) FROM pg_locks WHERE locktype = 'relation' AND pid = " + pid);
    };
    struct Case {
        const char *what;
        std::string call;
    } cases[] = {
        {"passages", "SELECT ovimetra.ship_passages('tok', 60, now(), '{2026-04-01}', '{0}', '{2}', '{01,01}', '{1,1}', "
                     "'{\"2026-04-01 08:00+00\",\"2026-04-01 08:01+00\"}', '{1,1}', '{0,0}', '{0,0}', '{01,01}', '{02,02}', "
                     "'{2026-04-01,2026-04-01}', '{1,2}', '{\"2026-04-01 08:00\",\"2026-04-01 08:01\"}', '{0,0}', '{}', '{}', '{}', "
                     "'{2026-04-01}', '{\"2026-04-01 00:00+00\"}', '{0}', 'UTC')"},
        {"minutes", "SELECT ovimetra.ship_minutes('tok', 60, now(), '2026-04-01', 1, 'x', '{01}', '{\"2026-04-01 08:00+00\"}', "
                    "'{1}', '{2}', '{1}', '{100}', '{90}', '{\"2026-04-01 08:00\"}', '{0}', '{\"2026-04-01 00:00+00\"}', '{0}', "
                    "'UTC', true)"},
    };
    for (const Case &c : cases) {
        site.exec("BEGIN");
        EXPECT_EQ(site.exec(c.call).text(0, 0), "ok") << c.what;
        const long long relations = held();
        std::cout << "a batch of " << c.what << " locks " << relations << " relations: "
                  << admin_->exec("SELECT string_agg(DISTINCT l.relation::regclass::text, ' ') FROM pg_locks l WHERE "
                                  "l.locktype = 'relation' AND l.pid = " + pid).text(0, 0) << "\n";
        EXPECT_LE(relations, 16) << c.what;
        site.exec("COMMIT");
    }
}
