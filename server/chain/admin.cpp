/*
 * Administration steps for a PostgreSQL chain database: creating or re-keying login roles for
 * sites and readers, and calling the schema's functions for months ahead, site moves, time zones,
 * status and folding. The database steps other than the folds first check the schema and throw its
 * mismatch text. AddRole makes a random password, sends only its SCRAM verifier inside one
 * transaction, and returns a password-file line for the client to keep.
 */
#include "server/chain/admin.h"

#include "platform/pg/pg.h"
#include "common/chain/schema.h"
#include "common/chain/sitename.h"

#include <QByteArray>
#include <QList>

#include <sys/random.h>

#include <stdexcept>

namespace chain {

std::string RoleName(RoleKind kind, const QString &name)
{
    // The name is checked before any role name is built from it; an invalid one throws
    // invalid_argument stating the rule.
    if (!ValidSiteName(name))
        throw std::invalid_argument("the name \"" + name.toStdString() + "\" is not " + kSiteNameRule);
    return kind == RoleKind::Site ? SiteRole(name) : ReaderRole(name);
}

std::string RandomPassword()
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    // Each accepted byte gives one of 62 characters, so the 24 characters carry about 143 bits; a
    // batch of 32 bytes is drawn again only when rejections leave it short.
    while (out.size() < 24) {
        unsigned char bytes[32];
        if (::getrandom(bytes, sizeof bytes, 0) != ssize_t(sizeof bytes))
            throw std::runtime_error("the system's random source failed");
        for (unsigned char b : bytes)
            if (b < 248 && out.size() < 24) // 248 = 4 * 62: no bias
                out += alphabet[b % 62];
    }
    return out;
}

std::string PassfileLine(const std::string &host, const std::string &port, const std::string &db,
                         const std::string &role, const std::string &password)
{
    // Example: a password "a:b" is written as "a\:b", and a backslash as two backslashes.
    auto esc = [](const std::string &s) {
        std::string o;
        for (char ch : s) {
            if (ch == ':' || ch == '\\')
                o += '\\';
            o += ch;
        }
        return o;
    };
    return esc(host) + ":" + esc(port) + ":" + esc(db) + ":" + esc(role) + ":" + esc(password);
}

namespace {

void requireSchema(pg::Connection &c)
{
    const std::string mismatch = CheckSchema(c).why;
    if (!mismatch.empty())
        throw std::runtime_error(mismatch);
}

} // namespace

NewRole AddRole(pg::Connection &c, RoleKind kind, const QString &name, const std::string &host, const std::string &port)
{
    NewRole out;
    out.role = RoleName(kind, name);
    requireSchema(c);
    out.password = RandomPassword();
    // Only the verifier reaches the server: no statement or log there holds the password.
    const std::string scram = c.scramVerifier(out.role, out.password);

    pg::Transaction t(c);
    // Whether the role exists is read inside the transaction: an existing role gets ALTER and then
    // a separate GRANT of its group, a new one gets CREATE ... IN ROLE.
    out.existed = c.exec("SELECT 1 FROM pg_roles WHERE rolname = $1", {out.role}).rows() > 0;
    const std::string group = kind == RoleKind::Site ? "ovimetra_sites" : "ovimetra_readers";
    // Role names cannot be parameters: the checked name is quoted by the server's format().
    const std::string make = c.exec(out.existed ? "SELECT format('ALTER ROLE %I LOGIN PASSWORD %L', $1::text, $2::text)"
                                                : "SELECT format('CREATE ROLE %I LOGIN PASSWORD %L IN ROLE %I', $1::text, $2::text, $3::text)",
                                    out.existed ? std::vector<pg::Param> {out.role, scram} : std::vector<pg::Param> {out.role, scram, group})
                                 .text(0, 0);
    c.exec(make);
    if (out.existed)
        c.exec(c.exec("SELECT format('GRANT %I TO %I', $1::text, $2::text)", {group, out.role}).text(0, 0));
    if (kind == RoleKind::Site) {
        // A site already listed keeps its row as it is.
        c.exec("INSERT INTO ovimetra.sites (site, role_name) VALUES ($1, $2) ON CONFLICT (site) DO NOTHING",
               {name.toStdString(), out.role});
        c.exec("SELECT ovimetra.set_site_role_limits($1)", {out.role});
    }
    t.commit();

    std::string reached = c.host();
    // A host or port given by the caller overrides the one the connection reached.
    if (reached.empty())
        reached = "localhost"; // a socket's line in the password file
    out.passfileLine = PassfileLine(host.empty() ? reached : host, port.empty() ? c.port() : port, c.database(), out.role,
                                    out.password);
    return out;
}

std::vector<std::string> MakeMonthsAhead(pg::Connection &c)
{
    requireSchema(c);
    pg::Result r = c.exec("SELECT unnest(ovimetra.make_months_ahead())");
    std::vector<std::string> made;
    for (int i = 0; i < r.rows(); ++i)
        made.push_back(r.text(i, 0));
    return made;
}

MovedSite MoveSite(pg::Connection &c, const QString &site)
{
    requireSchema(c);
    MovedSite out;
    pg::Result r = c.exec("SELECT ovimetra.move_site($1)", {site.toStdString()});
    if (r.isNull(0, 0))
        return out;
    // move_site answers "machine\tfolder"; a null answer leaves found false, and a missing part
    // becomes an empty string.
    const QList<QByteArray> parts = QByteArray(r.value(0, 0)).split('\t');
    out.found = true;
    out.machine = parts.value(0).toStdString();
    out.folder = parts.value(1).toStdString();
    return out;
}

std::optional<std::string> SetSiteZone(pg::Connection &c, const QString &site, const std::string &zone)
{
    requireSchema(c);
    // RETURNING sees only the updated row, so the locked self-join supplies the old zone; an empty
    // string means none was set, no row means an unknown site.
    pg::Result r = c.exec("UPDATE ovimetra.sites n SET time_zone = $2 FROM (SELECT site, time_zone FROM ovimetra.sites "
                          "WHERE site = $1 FOR UPDATE) o WHERE n.site = o.site RETURNING coalesce(o.time_zone, '')",
                          {site.toStdString(), zone});
    if (r.rows() == 0)
        return std::nullopt;
    return r.text(0, 0);
}

std::vector<SiteStatus> Status(pg::Connection &c)
{
    requireSchema(c);
    std::vector<SiteStatus> out;
    pg::Result r = c.exec("SELECT site, coalesce(to_char(last_shipped_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), 'never'), "
                        "coalesce(to_char(last_row_time AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), 'never'), "
                        "coalesce(shipper, ''), coalesce(backlog_rows, -1) FROM ovimetra.sites ORDER BY site");
    // Times are UTC in ISO form or "never", and a missing backlog reads as -1.
    for (int i = 0; i < r.rows(); ++i)
        out.push_back({r.text(i, 0), r.text(i, 1), r.text(i, 2), r.text(i, 3), r.number(i, 4), {}});
    pg::Result aside = c.exec("SELECT site, file, record, reason FROM ovimetra.set_aside ORDER BY site, file, record");
    // Each set-aside row goes to its site by a scan of the list; a row whose site is not in sites
    // is dropped.
    for (int i = 0; i < aside.rows(); ++i)
        for (SiteStatus &s : out)
            if (s.site == aside.text(i, 0))
                s.setAside.push_back({aside.text(i, 1), aside.number(i, 2), aside.text(i, 3)});
    return out;
}

long long FoldOnce(pg::Connection &c, int maxRows)
{
    return c.exec("SELECT ovimetra.fold($1)", {std::to_string(maxRows)}).number(0, 0);
}

long long FoldAll(pg::Connection &c, const std::function<bool()> &stop)
{
    long long moved = 0;
    // A fold that moves fewer than it may has emptied the inbox of what was there when it began.
    for (;;) {
        const long long now = FoldOnce(c);
        moved += now;
        // stop is asked only after a full fold, so one batch always runs. Example: folds of
        // kFoldRows, kFoldRows, then 7 rows return 2 × kFoldRows + 7.
        if (now < kFoldRows || (stop && stop()))
            return moved;
    }
}

} // namespace chain
