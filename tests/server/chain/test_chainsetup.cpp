// The README's set-up of the chain database, read from README.md and run as printed on a
// PostgreSQL of the test's own. Only what a test must is replaced: the cluster's socket and its
// superuser postgres stand in for Debian's (`sudo -u postgres` dropped), 127.0.0.1 for db.example,
// the test's certificates for the machine's. Then the printed password-file lines alone let the
// site and the reader in over TLS, under the README's pg_hba.conf lines.

#include "support/tlspostgres.h"
#include "chainfixture.h"
#include "server/chain/shipper.h"
#include "support/pump.h"
#include "support/sanitizer.h"

#include <QProcess>

#include <map>

using namespace chaintest;

namespace {

struct Block {
    QString info; // after the opening ```
    QStringList lines;
};

// The fenced blocks of the README's section "A chain of sites".
std::vector<Block> chainBlocks()
{
    QFile f(QStringLiteral(OVI_SOURCE_DIR "/README.md"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    std::vector<Block> out;
    bool inSection = false, inBlock = false;
    for (const QString &line : QString::fromUtf8(f.readAll()).split('\n')) {
        if (inBlock && line.startsWith(QLatin1String("```")))
            inBlock = false;
        else if (inBlock)
            out.back().lines << line;
        else if (line.startsWith(QLatin1String("### ")))
            inSection = line == QLatin1String("### A chain of sites");
        else if (inSection && line.startsWith(QLatin1String("```"))) {
            out.push_back({line.mid(3), {}});
            inBlock = true;
        }
    }
    return out;
}

// The first block of that info string whose first line is first (any, when empty).
const Block *findBlock(const std::vector<Block> &blocks, const QString &info, const QString &first = {})
{
    for (const Block &b : blocks)
        if (b.info == info && !b.lines.isEmpty() && (first.isEmpty() || b.lines[0] == first))
            return &b;
    return nullptr;
}

// The value of key= in a block of settings.
QString valueOf(const Block &b, const QString &key)
{
    for (const QString &line : b.lines)
        if (line.startsWith(key + '='))
            return line.mid(key.size() + 1);
    return {};
}

// A shell line's words: quotes as the shell takes them, a '#' starting a word begins a comment.
QStringList shellWords(const QString &line)
{
    QStringList words;
    QString word;
    bool inWord = false;
    QChar quote;
    for (QChar ch : line) {
        if (!quote.isNull()) {
            if (ch == quote)
                quote = QChar();
            else
                word += ch;
        } else if (ch == QLatin1Char('"') || ch == QLatin1Char('\'')) {
            quote = ch;
            inWord = true;
        } else if (ch.isSpace()) {
            if (inWord)
                words << word;
            word.clear();
            inWord = false;
        } else if (ch == QLatin1Char('#') && !inWord) {
            break;
        } else {
            word += ch;
            inWord = true;
        }
    }
    if (inWord)
        words << word;
    return words;
}

struct LineRun {
    int code = -1;
    QString out, err;
};

// Runs a README line as the test's stand-in for Debian's postgres user: the programs find the
// cluster's socket and superuser in PGHOST, PGPORT and PGUSER, as Debian's find theirs by default.
// A line the test does not know how to run fails.
LineRun runLine(const QString &line, const testsupport::Postgres &pg)
{
    QStringList words = shellWords(line);
    if (words.isEmpty() || words.mid(0, 2) == QStringList {"sudo", "apt-get"})
        return {0, {}, {}}; // nothing to run; the packages are the test machine's
    if (words.mid(0, 3) != QStringList {"sudo", "-u", "postgres"})
        return {-1, {}, "the test does not run this line: " + line};
    words = words.mid(3);
    const QString program = words.takeFirst();
    QString path;
    if (program == QLatin1String("createdb"))
        path = QString::fromLatin1(testsupport::Postgres::kBin) + "/createdb";
    else if (program == QLatin1String("ovimetra-chain"))
        path = QStringLiteral(OVI_CHAIN_TOOL);
    else
        return {-1, {}, "the test does not know the program of this line: " + line};
    words.replaceInStrings(QStringLiteral("db.example"), QStringLiteral("127.0.0.1"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("PGHOST", QString::fromStdString(pg.folder()));
    env.insert("PGPORT", QString::number(pg.port()));
    env.insert("PGUSER", "postgres");
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(path, words);
    p.waitForFinished(testsupport::eventLimitMs);
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAllStandardOutput()),
            QString::fromUtf8(p.readAllStandardError())};
}

// "" when conninfo logs in, else libpq's words.
std::string loginError(const std::string &conninfo)
{
    try {
        pg::Connection c(conninfo);
        return {};
    } catch (const pg::Error &e) {
        return e.what();
    }
}

bool overTls(pg::Connection &c)
{
    return c.exec("SELECT ssl::text FROM pg_stat_ssl WHERE pid = pg_backend_pid()").text(0, 0) == "true";
}

bool writeFile(const QString &path, const QStringList &lines, QFileDevice::Permissions mode)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write((lines.join('\n') + '\n').toUtf8()) > 0 && f.flush()
           && f.setPermissions(mode);
}

} // namespace

TEST(ChainSetup, TheReadmesSetUpWorksAsPrinted)
{
    if (testsupport::underThreadSanitizer)
        GTEST_SKIP() << "starts other programs";
    const std::vector<Block> blocks = chainBlocks();
    const Block *shell = findBlock(blocks, "sh");
    const Block *conf = findBlock(blocks, "", "# /etc/postgresql/15/main/postgresql.conf");
    const Block *hba = findBlock(blocks, "", "# /etc/postgresql/15/main/pg_hba.conf");
    const Block *settings = findBlock(blocks, "ini", "[CHAIN]");
    ASSERT_TRUE(shell && conf && hba && settings) << "the README's chain set-up blocks";

    // postgresql.conf as printed but for the certificate's files; its listen_addresses gives way
    // to the test server's command line (127.0.0.1 only).
    testsupport::Postgres pg({}, false);
    const QString certs = testsupport::serverCertificates(pg);
    ASSERT_FALSE(certs.isEmpty());
    std::string confText;
    for (const QString &line : conf->lines) {
        const QString key = line.section('=', 0, 0).trimmed();
        if (key == QLatin1String("ssl_cert_file") || key == QLatin1String("ssl_key_file"))
            confText += key.toStdString() + " = '" + certs.toStdString()
                        + (key.endsWith("cert_file") ? "/server.crt'\n" : "/server.key'\n");
        else
            confText += line.toStdString() + "\n";
    }
    pg.appendConf(confText);
    ASSERT_TRUE(pg.start()) << pg.error();

    // The shell lines in order; the password-file line each add- command printed last.
    std::map<QString, QString> printed;
    std::map<QString, QString> lineOf; // the README's line of each add- command
    for (const QString &line : shell->lines) {
        const LineRun r = runLine(line, pg);
        ASSERT_EQ(r.code, 0) << line.toStdString() << "\n" << r.err.toStdString();
        const QStringList words = shellWords(line);
        if (words.size() > 4 && words[4].startsWith(QLatin1String("add-"))) {
            printed[words[4]] = r.out.trimmed().split('\n').last();
            lineOf[words[4]] = line;
        }
    }
    ASSERT_EQ(printed.size(), 2u) << "the README adds a site and a reader";
    std::map<QString, QStringList> fields;
    for (const auto &[command, line] : printed) {
        fields[command] = line.split(':');
        ASSERT_EQ(fields[command].size(), 5) << line.toStdString();
        EXPECT_EQ(fields[command][0], "127.0.0.1") << "the host --host named";
        EXPECT_EQ(fields[command][1], QString::number(pg.port())) << "the port the tool reached";
        EXPECT_EQ(fields[command][2], "chain");
    }
    EXPECT_TRUE(fields["add-site"][3].startsWith("ovimetra_site_"));
    EXPECT_TRUE(fields["add-reader"][3].startsWith("ovimetra_reader_"));

    // The printed lines are the only passwords; the CA's certificate stands in for root.crt.
    QTemporaryDir home;
    const QString passfile = home.filePath("pgpass");
    const QFileDevice::Permissions mode0600 = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    ASSERT_TRUE(writeFile(passfile, {printed["add-site"], printed["add-reader"]}, mode0600));
    qputenv("PGPASSFILE", passfile.toLocal8Bit());
    qputenv("PGSSLROOTCERT", (certs + "/ca.crt").toLocal8Bit());

    // The README's pg_hba.conf lines where it puts them: after Debian's "local all postgres peer"
    // (trust here: the test is not the system's user postgres), above Debian's other lines.
    QStringList hbaLines = {"local all postgres trust"};
    for (const QString &line : hba->lines)
        if (!line.startsWith('#') && !line.trimmed().isEmpty())
            hbaLines << line;
    hbaLines << "local all all trust" << "host all all 127.0.0.1/32 scram-sha-256" << "host all all ::1/128 scram-sha-256";
    pg.writeHba(hbaLines.join('\n').toStdString() + "\n");
    pg::Connection admin(pg.conninfo("chain"));
    admin.exec("SELECT pg_reload_conf()");

    const std::string tcp = "host=127.0.0.1 port=" + std::to_string(pg.port()) + " dbname=chain";
    const std::string reader = tcp + " user=" + fields["add-reader"][3].toStdString() + " sslmode=verify-full";
    const std::string site = tcp + " user=" + fields["add-site"][3].toStdString() + " sslmode=verify-full";
    // The reload is done when a login without TLS, which initdb's lines let in, is refused.
    auto refused = [](const std::string &conninfo) {
        const std::string e = loginError(conninfo);
        return e.find("no pg_hba.conf entry") != std::string::npos || e.find("pg_hba.conf rejects connection") != std::string::npos;
    };
    EXPECT_TRUE(testsupport::pumpUntil([&] { return refused(reader + " sslmode=disable"); }, testsupport::eventLimitMs))
        << loginError(reader + " sslmode=disable");
    for (const std::string &login : {site + " sslmode=disable", tcp + " user=postgres sslmode=verify-full"})
        EXPECT_TRUE(refused(login)) << login << ": " << loginError(login);

    // The site ships with the README's settings, the host and port of its CONNECTION the test's.
    const QString connection = valueOf(*settings, "CONNECTION")
                                   .replace("db.example", "127.0.0.1")
                                   .replace("port=5432", "port=" + QString::number(pg.port()));
    ASSERT_FALSE(connection.isEmpty());
    QTemporaryDir folder;
    appendPassages(folder.path(), QDate(2026, 5, 1), passages(10));
    {
        chain::Shipper shipper(folder.path(), valueOf(*settings, "SITE"), connection.toStdString());
        QString error;
        ASSERT_TRUE(shipper.ShipAll(&error)) << error.toStdString() << " (" << connection.toStdString() << ")";
        pg::Connection c(connection.toStdString());
        EXPECT_TRUE(overTls(c));
    }
    fold(admin);
    EXPECT_EQ(admin.exec("SELECT count(*) FROM ovimetra.passages").number(0, 0), 10);

    // The reader reads every site over TLS and writes nothing.
    ASSERT_EQ(loginError(reader), "");
    pg::Connection r(reader);
    EXPECT_TRUE(overTls(r));
    EXPECT_EQ(r.exec("SELECT count(*) FROM ovimetra.passages").number(0, 0), 10);
    for (const char *write : {"INSERT INTO ovimetra.sites (site, role_name) VALUES ('east', 'ovimetra_site_east')",
                              "DELETE FROM ovimetra.passages", "UPDATE ovimetra.sites SET backlog_rows = 0",
                              "CREATE TABLE ovimetra.mine (x int)"}) {
        try {
            r.exec(write);
            ADD_FAILURE() << "the reader wrote: " << write;
        } catch (const pg::Error &e) {
            EXPECT_EQ(e.sqlState(), "42501") << write << ": " << e.what();
        }
    }

    // Under these lines the administrator's add-site over the socket works again: a new password,
    // which the site's new line alone lets in.
    const LineRun again = runLine(lineOf["add-site"], pg);
    ASSERT_EQ(again.code, 0) << again.err.toStdString();
    const QString renewed = again.out.trimmed().split('\n').last();
    EXPECT_NE(renewed, printed["add-site"]);
    ASSERT_TRUE(writeFile(passfile, {renewed}, mode0600));
    EXPECT_EQ(loginError(site), "");
}
