// The real server shipping to a chain database through a relay of the test's own: SIGTERM while
// the link swallows everything ends the program within two seconds, wherever the shipper waits.

#include "chainfixture.h"
#include "platform/ini/inifile.h"
#include "support/serverfixture.h"
#include "support/relay.h"
#include "support/sanitizer.h"

#include <QElapsedTimer>
#include <QThread>

using namespace chaintest;
using testsupport::Child;

namespace {

class ChainServer : public WithPostgres<testsupport::ServerProgramFixture> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pg_->ok()) << pg_->error();
        ASSERT_NO_FATAL_FAILURE(installServer());
        admin_ = makeChainDatabase(*pg_, "s", &dbName_);
        site_ = chain::AddRole(*admin_, chain::RoleKind::Site, "north");
    }

    // The server with [CHAIN] through relay; its password in a password file of its own.
    void launchWith(Child &p, const testsupport::Relay &relay)
    {
        const QString passfile = dir.filePath("pgpass");
        QFile f(passfile);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QByteArray::fromStdString("127.0.0.1:" + std::to_string(relay.port()) + ":" + dbName_ + ":" + site_.role + ":"
                                          + site_.password + "\n"));
        f.close();
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        ini::IniFile config(dir.filePath("config_srv.ini"));
        config.writeString("MAIN", "PORT", "70000"); // no monitor service
        config.writeString("CHAIN", "SITE", "north");
        config.writeString("CHAIN", "CONNECTION",
                           QString::fromStdString("host=127.0.0.1 port=" + std::to_string(relay.port()) + " dbname=" + dbName_
                                                  + " user=" + site_.role));
        ProgramFixture::launch(p, {"OVIMETRA_ALIASES=" + dir.filePath("aliases.ini"), "PGPASSFILE=" + passfile});
    }
    long long count(const std::string &sql)
    {
        fold(*admin_);
        return admin_->exec(sql).number(0, 0);
    }

    std::string dbName_;
    std::unique_ptr<pg::Connection> admin_;
    chain::NewRole site_;
};

const QDate kDay(2026, 4, 1);

} // namespace

TEST_F(ChainServer, SigtermWhileTheLinkSwallowsEndsTheServerWithinTwoSeconds)
{
    enum class Where { Connecting, Statement };
    for (Where where : {Where::Connecting, Where::Statement}) {
        SCOPED_TRACE(where == Where::Connecting ? "connecting" : "in a statement");
        admin_->exec("UPDATE ovimetra.sites SET lease_token = NULL, lease_until = NULL");
        testsupport::Relay relay(pg_->port());
        ASSERT_TRUE(relay.ok());
        appendPassages(dir.filePath("db"), kDay, passages(50, where == Where::Connecting ? 0 : 50));
        if (where == Where::Connecting)
            relay.swallow(true);
        Child p;
        launchWith(p, relay);
        ASSERT_EQ(startState(p), "up\n");
        if (where == Where::Statement) {
            // Shipped, then cut: the next pass's first statement waits on the swallowed link.
            QElapsedTimer shipped;
            shipped.start();
            while (count("SELECT count(*) FROM ovimetra.passages") < 100 && shipped.elapsed() < testsupport::eventLimitMs)
                QThread::msleep(50);
            ASSERT_EQ(count("SELECT count(*) FROM ovimetra.passages"), 100);
            relay.swallow(true);
        }
        QThread::msleep(3000); // a pass is waiting on the link
        QElapsedTimer t;
        t.start();
        p.signal(SIGTERM);
        ASSERT_TRUE(p.waitForExit(testsupport::eventLimitMs));
        EXPECT_EQ(p.exitCode(), 0);
        if (!testsupport::underThreadSanitizer) {
            EXPECT_LE(t.elapsed(), 2000);
        }
    }
}
