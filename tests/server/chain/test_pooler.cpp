// Sites shipping through a real pgbouncer in front of the chain's database, in transaction mode
// (a server connection lent for one transaction at a time, so fewer of them than sites) and in
// session mode: every row once, row for row; a second program of one site refused through the
// pooler as it is without one.

#include "chainfixture.h"
#include "support/pgbouncer.h"
#include "support/sanitizer.h"
#include "support/tlspostgres.h"

using namespace chaintest;

namespace {

const QDate kDay(2026, 5, 4);

class Pooler : public ChainTest {};

// The lines of the fenced block of the README's section "A chain of sites" whose first line is first.
QStringList readmeBlock(const QString &first)
{
    QFile f(QStringLiteral(OVI_SOURCE_DIR "/README.md"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    bool inSection = false, inBlock = false;
    QStringList lines;
    for (const QString &line : QString::fromUtf8(f.readAll()).split('\n')) {
        if (inBlock && line.startsWith(QLatin1String("```"))) {
            if (!lines.isEmpty() && lines[0] == first)
                return lines;
            inBlock = false;
        } else if (inBlock) {
            lines << line;
        } else if (line.startsWith(QLatin1String("### "))) {
            inSection = line == QLatin1String("### A chain of sites");
        } else if (inSection && line.startsWith(QLatin1String("```"))) {
            inBlock = true;
            lines.clear();
        }
    }
    return {};
}

} // namespace

TEST_F(Pooler, SitesShipRowForRowExactlyOnceInTransactionAndSessionMode)
{
    struct Case {
        const char *mode;
        int serverConnections; // pgbouncer's limit for the database
    };
    const QStringList names = {"north", "south", "east"};
    std::vector<chain::NewRole> roles;
    std::vector<std::string> roleNames;
    for (const QString &n : names) {
        roles.push_back(addSite(n));
        roleNames.push_back(roles.back().role);
    }
    std::vector<std::unique_ptr<QTemporaryDir>> folders;
    for (int i = 0; i < names.size(); ++i)
        folders.push_back(std::make_unique<QTemporaryDir>());
    int written = 0; // rows each site has written so far
    // Transaction mode: two server connections for three sites (each its own role, so its own
    // pool), so that an idle one of one site is closed for another's transaction.
    for (const Case c : {Case {"transaction", 2}, Case {"session", 10}}) {
        SCOPED_TRACE(c.mode);
        testsupport::PgBouncer bouncer(*pg_, c.mode, roleNames, "max_db_connections = " + std::to_string(c.serverConnections) + "\n");
        ASSERT_TRUE(bouncer.ok()) << bouncer.error();
        Lines log;
        std::vector<std::unique_ptr<chain::Shipper>> shippers;
        for (int i = 0; i < names.size(); ++i) {
            auto s = std::make_unique<chain::Shipper>(folders[i]->path(), names[i],
                                                      bouncer.conninfo(dbName_) + " user=" + roles[i].role + " password=" + roles[i].password,
                                                      log.events());
            s->SetBatchRows(37);
            s->SetLongestPause(200);
            s->Start(50);
            shippers.push_back(std::move(s));
        }
        // Written while they ship, in rounds.
        for (int round = 0; round < 6; ++round) {
            for (int i = 0; i < names.size(); ++i)
                appendPassages(folders[i]->path(), kDay, passages(50, written));
            written += 50;
            QThread::msleep(30);
        }
        for (auto &s : shippers)
            s->Wake();
        long long most = 0; // server connections seen at once
        ASSERT_TRUE(waitUntil([&] {
            most = std::max(most, bouncer.serverConnections());
            return count("SELECT count(*) FROM ovimetra.passages") == qint64(written) * names.size();
        })) << log.dump() << bouncer.log();
        EXPECT_GT(most, 0) << "the pooler's console answered";
        EXPECT_LE(most, c.serverConnections);
        for (auto &s : shippers)
            s->Stop();
        for (int i = 0; i < names.size(); ++i) {
            EXPECT_EQ(chainRows(*admin_, names[i].toStdString(), kDay), siteRows(folders[i]->path(), kDay)) << names[i].toStdString();
        }
        EXPECT_EQ(count("SELECT count(*) FROM (SELECT DISTINCT site, day, seq FROM ovimetra.passages) k"), qint64(written) * names.size());
        EXPECT_EQ(log.countOf("stopped"), 0) << log.dump() << bouncer.log();
        EXPECT_EQ(log.countOf("set aside"), 0) << log.dump();
        // Stopped, each lets its site go: a release that waits on the pooler longer than its half
        // second is given up, and that lease runs out by itself within its minute.
        EXPECT_TRUE(waitUntil([&] { return count("SELECT count(*) FROM ovimetra.sites WHERE lease_token IS NOT NULL"
                                                 " AND lease_until > clock_timestamp()") == 0; }));
        admin_->exec("UPDATE ovimetra.sites SET lease_token = NULL, lease_until = NULL");
    }
}

TEST_F(Pooler, ASecondProgramOfOneSiteIsRefusedThroughThePooler)
{
    const chain::NewRole north = addSite("north");
    for (const char *mode : {"transaction", "session"}) {
        SCOPED_TRACE(mode);
        testsupport::PgBouncer bouncer(*pg_, mode, {north.role});
        ASSERT_TRUE(bouncer.ok()) << bouncer.error();
        const std::string info = bouncer.conninfo(dbName_) + " user=" + north.role + " password=" + north.password;
        appendPassages(dir(), kDay, passages(5));
        chain::Shipper first(dir(), "north", info);
        first.Start(50);
        ASSERT_TRUE(waitUntil([&] { return first.Figures().batchesShipped > 0; }));
        // Of the same folder: a site is one folder, another folder is refused for that alone.
        chain::Shipper second(dir(), "north", info);
        QString error;
        EXPECT_FALSE(second.ShipAll(&error));
        EXPECT_TRUE(second.Refused()) << error.toStdString();
        EXPECT_TRUE(second.RefusedBy().contains(QDir(dir()).absolutePath())) << second.RefusedBy().toStdString();
        // Let go, the site is the second's: at once, or, when the release waited on a loaded
        // pooler longer than Stop gives it, once the lease has run out.
        first.Stop();
        EXPECT_TRUE(waitUntil([&] { return count("SELECT count(*) FROM ovimetra.sites WHERE lease_token IS NOT NULL"
                                                 " AND lease_until > clock_timestamp()") == 0; }));
        EXPECT_TRUE(second.ShipAll(&error)) << error.toStdString();
        EXPECT_FALSE(second.Refused());
        second.Stop();
    }
}

TEST_F(Pooler, TheReadmesSettingsLoadAsPrintedAndASiteShipsThroughThem)
{
    if (testsupport::underThreadSanitizer)
        GTEST_SKIP() << "starts other programs";
    // As printed but for what the test must: its own ports, folder, certificates and database on
    // 127.0.0.1, and TLS to a server of the test's that has none.
    const QStringList block = readmeBlock(QStringLiteral("# /etc/pgbouncer/pgbouncer.ini"));
    ASSERT_FALSE(block.isEmpty()) << "the README's pgbouncer.ini";
    const QString certs = testsupport::serverCertificates(*pg_);
    ASSERT_FALSE(certs.isEmpty());
    const std::map<QString, QString> replaced = {
        {"chain", "host=127.0.0.1 port=@SERVER_PORT@ dbname=" + QString::fromStdString(dbName_)},
        {"listen_addr", "127.0.0.1"},
        {"listen_port", "@PORT@"},
        {"auth_file", "@ROOT@/users.txt"},
        {"client_tls_cert_file", certs + "/server.crt"},
        {"client_tls_key_file", certs + "/server.key"},
        {"server_tls_sslmode", "prefer"},
    };
    std::string ini;
    int seen = 0;
    for (const QString &line : block) {
        const QString key = line.section('=', 0, 0).trimmed();
        if (!line.startsWith(';') && !line.startsWith('#') && line.contains('=') && replaced.count(key)) {
            ini += (key + " = " + replaced.at(key)).toStdString() + "\n";
            ++seen;
        } else {
            ini += line.toStdString() + "\n";
        }
    }
    EXPECT_EQ(seen, int(replaced.size())) << ini;
    const chain::NewRole north = addSite("north");
    testsupport::PgBouncer bouncer(*pg_, {north.role}, testsupport::PgBouncer::Whole {ini});
    ASSERT_TRUE(bouncer.ok()) << bouncer.error() << "\n" << ini;
    EXPECT_EQ(bouncer.log().find("FATAL"), std::string::npos) << bouncer.log();
    appendPassages(dir(), kDay, passages(30));
    chain::Shipper s(dir(), "north", bouncer.conninfo("chain") + " user=" + north.role + " password=" + north.password
                                       + " sslmode=require");
    QString error;
    ASSERT_TRUE(s.ShipAll(&error)) << error.toStdString() << bouncer.log();
    EXPECT_EQ(chainRows(*admin_, "north", kDay), siteRows(dir(), kDay));
    // Without TLS the pooler lets nobody in (client_tls_sslmode = require).
    chain::Shipper plain(dir(), "north", bouncer.conninfo("chain") + " user=" + north.role + " password=" + north.password
                                           + " sslmode=disable");
    EXPECT_FALSE(plain.ShipAll(&error));
    s.Stop();
}
