// The chain database over TLS with sslmode=verify-full: a certificate authority made by the test
// signs the server's certificate for 127.0.0.1; the shipper ships through it, and refuses a server
// whose certificate another authority signed or that names another host.

#include "chainfixture.h"
#include "server/chain/shipper.h"
#include "support/sanitizer.h"

#include <QProcess>

using namespace chaintest;

namespace {

bool openssl(const QStringList &args, const QString &dir)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start(QStringLiteral("openssl"), args);
    return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// ca.crt/ca.key, and server.crt/server.key signed by it for the IP address 127.0.0.1.
bool makeAuthority(const QString &dir, const QString &name)
{
    const QString ca = name;
    return openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=" + ca, "-keyout",
                    ca + ".key", "-out", ca + ".crt"},
                   dir);
}

bool signServer(const QString &dir, const QString &ca, const QString &san)
{
    QFile ext(QDir(dir).filePath("ext.cnf"));
    if (!ext.open(QIODevice::WriteOnly))
        return false;
    ext.write(("subjectAltName=" + san + "\n").toUtf8());
    ext.close();
    return openssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=chain", "-keyout", "server.key", "-out", "server.csr"}, dir)
           && openssl({"x509", "-req", "-in", "server.csr", "-CA", ca + ".crt", "-CAkey", ca + ".key", "-CAcreateserial",
                       "-days", "2", "-extfile", "ext.cnf", "-out", "server.crt"},
                      dir);
}

} // namespace

TEST(ChainTls, VerifyFullShipsThroughTheAuthorityMadeHereAndRefusesAnother)
{
    if (testsupport::underThreadSanitizer)
        GTEST_SKIP() << "starts other programs";
    testsupport::Postgres pg({}, false);
    const QString certs = QString::fromStdString(pg.folder()) + "/certs";
    QDir().mkpath(certs);
    ASSERT_TRUE(makeAuthority(certs, "ca"));
    ASSERT_TRUE(makeAuthority(certs, "other"));
    ASSERT_TRUE(signServer(certs, "ca", "IP:127.0.0.1"));
    for (const char *f : {"server.crt", "server.key"})
        pg.giveToServer((certs + "/" + f).toStdString(), 0600);
    ::chmod(certs.toLocal8Bit().constData(), 0755);
    pg.appendConf("ssl = on\nssl_cert_file = '" + (certs + "/server.crt").toStdString() + "'\nssl_key_file = '"
                  + (certs + "/server.key").toStdString() + "'\n");
    // TCP only with TLS.
    pg.writeHba("local all all trust\nhostssl all all 127.0.0.1/32 scram-sha-256\nhost all all 127.0.0.1/32 reject\n");
    ASSERT_TRUE(pg.start()) << pg.error();

    pg::Connection root(pg.conninfo());
    root.exec("CREATE DATABASE chain");
    pg::Connection admin(pg.conninfo("chain"));
    chain::ApplySchema(admin);
    const chain::NewRole north = chain::AddRole(admin, chain::RoleKind::Site, "north");
    QTemporaryDir folder;
    appendPassages(folder.path(), QDate(2026, 5, 1), passages(10));

    const std::string login = pg.tcpConninfo("chain") + " user=" + north.role + " password=" + north.password;
    struct Case {
        const char *what;
        std::string conninfo;
        bool ships;
    } cases[] = {
        {"verify-full, our authority", login + " sslmode=verify-full sslrootcert=" + certs.toStdString() + "/ca.crt", true},
        {"verify-full, another authority", login + " sslmode=verify-full sslrootcert=" + certs.toStdString() + "/other.crt", false},
        {"verify-full, another host name",
         "host=localhost port=" + std::to_string(pg.port()) + " dbname=chain user=" + north.role + " password="
             + north.password + " sslmode=verify-full sslrootcert=" + certs.toStdString() + "/ca.crt",
         false},
        {"without TLS", login + " sslmode=disable", false},
    };
    for (const Case &c : cases) {
        chain::Shipper s(folder.path(), "north", c.conninfo);
        QString error;
        EXPECT_EQ(s.ShipAll(&error), c.ships) << c.what << ": " << error.toStdString();
        if (c.ships) {
            pg::Connection tls(c.conninfo);
            EXPECT_EQ(tls.exec("SELECT ssl::text FROM pg_stat_ssl WHERE pid = pg_backend_pid()").text(0, 0), "true");
        }
    }
    EXPECT_EQ(admin.exec("SELECT count(*) FROM ovimetra.passages").number(0, 0), 10);
}
