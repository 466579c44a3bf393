// The chain database over TLS with sslmode=verify-full: a certificate authority made by the test
// signs the server's certificate for 127.0.0.1; the shipper ships through it, and refuses a server
// whose certificate another authority signed or that names another host.

#include "chainfixture.h"
#include "server/chain/shipper.h"
#include "support/sanitizer.h"
#include "support/tlspostgres.h"

using namespace chaintest;

// Sets up a PostgreSQL whose TCP logins need TLS, a second authority named "other", and a chain
// database holding one site role, north, plus a folder of ten passages. Each case builds its own
// Shipper over that same folder with a different conninfo, and ShipAll is expected to succeed only
// for verify-full against the authority that signed the server's certificate. After all cases, the
// passage count is checked against the ten rows of that one successful case.
TEST(ChainTls, VerifyFullShipsThroughTheAuthorityMadeHereAndRefusesAnother)
{
    if (testsupport::underThreadSanitizer)
        GTEST_SKIP() << "starts other programs";
    testsupport::Postgres pg({}, false);
    // TCP only with TLS.
    const QString certs = testsupport::serveTls(pg);
    ASSERT_FALSE(certs.isEmpty());
    // The "other" authority supplies a root certificate that did not sign the server's, for the
    // second case.
    ASSERT_TRUE(testsupport::makeAuthority(certs, "other"));
    ASSERT_TRUE(pg.start()) << pg.error();

    pg::Connection root(pg.conninfo());
    root.exec("CREATE DATABASE chain");
    pg::Connection admin(pg.conninfo("chain"));
    chain::ApplySchema(admin);
    const chain::NewRole north = chain::AddRole(admin, chain::RoleKind::Site, "north");
    QTemporaryDir folder;
    appendPassages(folder.path(), QDate(2026, 5, 1), passages(10));

    // The password goes inline in the conninfo, so no password file is needed.
    const std::string login = pg.tcpConninfo("chain") + " user=" + north.role + " password=" + north.password;
    struct Case {
        const char *what;
        std::string conninfo;
        bool ships;
    } cases[] = {
        {"verify-full, our authority", login + " " + testsupport::verifyFull(certs), true},
        {"verify-full, another authority", login + " " + testsupport::verifyFull(certs, "other"), false},
        {"verify-full, another host name",
         "host=localhost port=" + std::to_string(pg.port()) + " dbname=chain user=" + north.role + " password="
             + north.password + " " + testsupport::verifyFull(certs),
         false},
        {"without TLS", login + " sslmode=disable", false},
    };
    for (const Case &c : cases) {
        chain::Shipper s(folder.path(), "north", c.conninfo);
        QString error;
        EXPECT_EQ(s.ShipAll(&error), c.ships) << c.what << ": " << error.toStdString();
        if (c.ships) {
            // A second connection with the same conninfo checks through pg_stat_ssl that the
            // session really is encrypted, which a true return from ShipAll alone does not show.
            pg::Connection tls(c.conninfo);
            EXPECT_EQ(tls.exec("SELECT ssl::text FROM pg_stat_ssl WHERE pid = pg_backend_pid()").text(0, 0), "true");
        }
    }
    fold(admin);
    EXPECT_EQ(admin.exec("SELECT count(*) FROM ovimetra.passages").number(0, 0), 10);
}
