// ovimetra-chain: makes the chain database's schema and its roles, ships a site's folder, and
// says how far every site has shipped. Every command takes --db CONNINFO (an administrator's).

#include "server/chain/admin.h"
#include "platform/pg/pg.h"
#include "common/chain/schema.h"
#include "common/chain/sitename.h"
#include "server/chain/shipper.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <QTimeZone>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>
#include <cstdio>
#include <iostream>
#include <optional>

namespace {

// Printed to stdout with status 0 for --help or -h, and to stderr with status 2 by usage.
const char kUsage[] =
    "usage: ovimetra-chain COMMAND --db CONNINFO\n"
    "  init [--lock-wait SECONDS]    make or upgrade the schema ovimetra, then as maintain does; a lock\n"
    "                                another session holds is waited for 30 s (or SECONDS), then init\n"
    "                                changes nothing and names that session\n"
    "  fold [--once]                 move what the sites shipped into the passages, minutes and sums,\n"
    "                                every second until SIGTERM (--once: what is there now, then exit)\n"
    "  maintain                      make the partitions of this month and the next two (daily from cron)\n"
    "  add-site NAME [--host H] [--port N]    add a site and its role ovimetra_site_NAME (new password)\n"
    "  add-reader NAME [--host H] [--port N]  add a reading role ovimetra_reader_NAME (new password)\n"
    "  ship-history FOLDER --site NAME [--zone ZONE]\n"
    "                                ship a site's folder once (resumable), its stamps read in the site's\n"
    "                                registered zone (--zone: the zone of a site that has none yet)\n"
    "  move-site NAME                let the site be shipped from another folder or machine (the one\n"
    "                                shipping it now is refused from then on)\n"
    "  set-zone NAME ZONE            the site's registered time zone (its stamps are read in it from then on)\n"
    "  status                        one line per site: last shipped, newest row, backlog\n"
    "The new password is printed as the last line, in libpq's password file form, for the host and\n"
    "port the site or reader will use (--host, --port; else those --db reached, a socket as localhost).\n"
    "Exit status: 0, done; 1, the database or the folder refused; 2, a wrong command line; 3, some rows\n"
    "wait (a table in use, rows being stored): run it again.\n";

// The database named in pg_stat_activity, and a time limit on each statement (0: none).
constexpr int kStatementMs = 30000;
// Every connection starts from these; fold sets a 300-second limit and its own name, and init has
// no statement limit.
pg::Options toolOptions(int statementMs)
{
    pg::Options o;
    o.applicationName = "ovimetra-chain";
    o.statementTimeoutMs = statementMs;
    return o;
}

// Returns 2 so that "return usage();" ends main with the wrong-command-line status.
int usage()
{
    std::cerr << kUsage;
    return 2;
}

// The port of the password file's line as libpq compares it (no leading zeros); empty unless 1 to
// 65535 in digits.
std::string PortOf(const QString &text)
{
    // At most five characters, all ASCII digits, so toInt cannot overflow and a sign or a space is
    // refused. "08080" gives "8080", while "0" and "70000" give an empty string.
    const bool digits = !text.isEmpty() && text.size() <= 5
                        && std::all_of(text.begin(), text.end(), [](QChar ch) { return ch >= QLatin1Char('0') && ch <= QLatin1Char('9'); });
    const int n = digits ? text.toInt() : 0;
    return n >= 1 && n <= 65535 ? std::to_string(n) : std::string();
}

// "version N", and this program's when the database's is newer (its later steps work with it).
std::string schemaState(pg::Connection &c)
{
    const int version = chain::SchemaVersionOf(c);
    std::string s = "version " + std::to_string(version);
    // A database at version 7 under a program that knows 5 reads "version 7, newer than this
    // program's 5, which works with it".
    if (version > chain::KnownSchemaVersion())
        s += ", newer than this program's " + std::to_string(chain::KnownSchemaVersion()) + ", which works with it";
    return s;
}

int makeMonthsAhead(pg::Connection &c)
{
    // Each partition made is named on stderr. A failure throws out to main's catch, so the result
    // is always 0 here.
    for (const std::string &made : chain::MakeMonthsAhead(c))
        std::cerr << "ovimetra-chain: made the partition ovimetra." << made << "\n";
    return 0;
}

// Only this flag is touched in the handler. The loops and the connection's stop callback read it.
volatile std::sig_atomic_t endAsked = 0;
extern "C" void askEnd(int) { endAsked = 1; }

// The fold: every second (at once again while folds take all they may) until SIGTERM or SIGINT,
// which cancel a fold running (it is rolled back whole); once with --once. A database out of
// reach is tried again with a growing pause.
int fold(const std::string &db, bool once)
{
    // Installed before the first connection, so a signal during connecting or folding is seen.
    std::signal(SIGTERM, askEnd);
    std::signal(SIGINT, askEnd);
    const auto ending = [] { return endAsked != 0; };
    // The pause after a failure doubles up to 30 seconds: 1, 2, 4, 8, 16, then 30 s each time.
    int pauseMs = 1000;
    // The last error printed, so a fault that repeats is reported once, and recovery from it once.
    std::string lastFault;
    while (!ending()) {
        try {
            pg::Options o = toolOptions(300000);
            o.applicationName = "ovimetra-chain fold";
            o.stop = ending;
            pg::Connection c(db, o);
            const chain::SchemaFit fit = chain::CheckSchema(c);
            // A schema that does not fit ends the fold with 1 at once; it is not retried.
            if (!fit.works()) {
                std::cerr << "ovimetra-chain: " << fit.why << "\n";
                return 1;
            }
            if (once) {
                std::cerr << "ovimetra-chain: folded " << chain::FoldAll(c, ending) << " rows\n";
                return 0;
            }
            if (!lastFault.empty())
                std::cerr << "ovimetra-chain: folding again\n";
            // A connection that gets this far resets the pause, so the next failure starts again
            // at one second.
            lastFault.clear();
            pauseMs = 1000;
            while (!ending()) {
                // A fold that took a full batch of kFoldRows suggests more is waiting, so the next
                // runs at once. Otherwise the loop sleeps one second in 50 ms steps, to see a stop
                // request within 50 ms.
                if (chain::FoldOnce(c) >= chain::kFoldRows)
                    continue;
                for (int waited = 0; waited < 1000 && !ending(); waited += 50)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        } catch (const pg::Error &e) {
            // An error that follows a stop request ends the loop with status 0.
            if (ending())
                break;
            if (once) {
                std::cerr << "ovimetra-chain: " << e.what() << "\n";
                return 1;
            }
            if (lastFault != e.what())
                std::cerr << "ovimetra-chain: the fold stopped: " << e.what() << "\n";
            lastFault = e.what();
            // Slept in 50 ms steps, so a signal cuts the pause short.
            for (int waited = 0; waited < pauseMs && !ending(); waited += 50)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            pauseMs = std::min(30000, pauseMs * 2);
        }
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Without the program's own name. Options may come anywhere; the other words, in order, go to
    // rest.
    QStringList args = app.arguments().mid(1);
    QString db, site, zone;
    int lockWaitMs = chain::kInitLockWaitMs;
    bool lockWaitGiven = false;
    bool once = false;
    // Optional, so that a host or port given as empty can be told apart from one not given, and
    // refused.
    std::optional<QString> host, port; // of the password file's line
    QStringList rest;
    for (int i = 0; i < args.size(); ++i) {
        // An option left without its value at the end of the line falls through into rest as a
        // word.
        if (args[i] == QLatin1String("--db") && i + 1 < args.size())
            db = args[++i];
        else if (args[i] == QLatin1String("--site") && i + 1 < args.size())
            site = args[++i];
        else if (args[i] == QLatin1String("--zone") && i + 1 < args.size())
            zone = args[++i];
        else if (args[i] == QLatin1String("--host") && i + 1 < args.size())
            host = args[++i];
        else if (args[i] == QLatin1String("--port") && i + 1 < args.size())
            port = args[++i];
        else if (args[i] == QLatin1String("--lock-wait") && i + 1 < args.size()) {
            bool ok = false;
            const double seconds = args[++i].toDouble(&ok);
            // Accepted from more than 0 up to 86400 seconds. NaN fails "seconds > 0", and
            // something like 0.0001 s still waits 1 ms.
            if (!ok || !(seconds > 0) || seconds > 86400) {
                std::cerr << "ovimetra-chain: --lock-wait takes seconds, more than 0 and at most 86400\n";
                return 2;
            }
            lockWaitMs = std::max(1, int(seconds * 1000));
            lockWaitGiven = true;
        } else if (args[i] == QLatin1String("--once"))
            once = true;
        else if (args[i] == QLatin1String("--help") || args[i] == QLatin1String("-h"))
            return std::cout << kUsage, 0;
        else
            rest << args[i];
    }
    if (rest.isEmpty() || db.isEmpty())
        return usage();
    // The first word is the command; what remains is its arguments.
    const QString command = rest.takeFirst();
    const bool addsRole = command == QLatin1String("add-site") || command == QLatin1String("add-reader");
    // An option given to a command that does not take it is a wrong command line, not ignored.
    if (((host || port) && !addsRole) || (lockWaitGiven && command != QLatin1String("init"))
        || (once && command != QLatin1String("fold")))
        return usage();
    if (host && (host->isEmpty() || std::any_of(host->begin(), host->end(), [](QChar ch) { return ch.isSpace(); }))) {
        std::cerr << "ovimetra-chain: the host \"" << host->toStdString() << "\" is not a host name or address\n";
        return 2;
    }
    // Checked for every command, before anything connects; ship-history relies on a given zone
    // being valid.
    if (!zone.isEmpty() && !QTimeZone(zone.toUtf8()).isValid()) {
        std::cerr << "ovimetra-chain: the time zone \"" << zone.toStdString()
                  << "\" is not one this computer knows (a name such as Europe/Berlin)\n";
        return 2;
    }
    if (port && PortOf(*port).empty()) {
        std::cerr << "ovimetra-chain: the port \"" << port->toStdString() << "\" is not a number from 1 to 65535\n";
        return 2;
    }
    try {
        // Each command also checks its count of arguments. A mismatch matches no branch and ends
        // at the usage at the end of main.
        if (command == QLatin1String("init") && rest.isEmpty()) {
            pg::Connection c(db.toStdString(), toolOptions(0)); // a step may take minutes
            std::vector<std::string> objects;
            const std::vector<int> applied = chain::ApplySchema(c, chain::SchemaSteps(), chain::SchemaObjects(), &objects, lockWaitMs);
            // Nothing applied and nothing remade means the schema was already at the program's
            // version or newer.
            if (applied.empty() && objects.empty())
                std::cerr << "ovimetra-chain: the schema ovimetra is up to date (" << schemaState(c) << ")\n";
            for (int v : applied)
                std::cerr << "ovimetra-chain: applied schema version " << v << "\n";
            if (!objects.empty())
                std::cerr << "ovimetra-chain: made anew " << objects.size() << " of the schema's "
                          << chain::SchemaObjects().size() << " functions, triggers and policies\n";
            // init ends with the same partitions as maintain.
            return makeMonthsAhead(c);
        }
        if (command == QLatin1String("fold") && rest.isEmpty())
            return fold(db.toStdString(), once);
        if (command == QLatin1String("maintain") && rest.isEmpty()) {
            pg::Connection c(db.toStdString(), toolOptions(kStatementMs));
            return makeMonthsAhead(c);
        }
        if (addsRole && rest.size() == 1) {
            const chain::RoleKind kind = command == QLatin1String("add-site") ? chain::RoleKind::Site : chain::RoleKind::Reader;
            chain::RoleName(kind, rest[0]); // the name is checked before anything connects
            pg::Connection c(db.toStdString(), toolOptions(kStatementMs));
            // A host or port not given is passed as an empty string.
            const chain::NewRole role = chain::AddRole(c, kind, rest[0], host.value_or(QString()).toStdString(),
                                                       port ? PortOf(*port) : std::string());
            // A role that existed gets a new password; otherwise it is made.
            std::cerr << "ovimetra-chain: " << (role.existed ? "new password for the role " : "made the role ")
                      << role.role << "; put the next line into the password file (~/.pgpass, mode 0600) of the "
                      << (kind == chain::RoleKind::Site ? "site's server" : "reader") << "\n";
            // The only line on stdout, so it can be captured apart from the messages on stderr.
            std::cout << role.passfileLine << std::endl;
            return 0;
        }
        if (command == QLatin1String("ship-history") && rest.size() == 1 && !site.isEmpty()) {
            if (!chain::ValidSiteName(site)) {
                std::cerr << "ovimetra-chain: the site name \"" << site.toStdString() << "\" is not " << chain::kSiteNameRule
                          << "\n";
                return 2;
            }
            const QString folder = rest[0];
            // A folder that does not exist is refused with 1, before any connection is made.
            if (!QFileInfo(folder).isDir()) {
                std::cerr << "ovimetra-chain: no folder " << folder.toStdString() << "\n";
                return 1;
            }
            chain::ShipperEvents events;
            qint64 tables = 0;
            events.progress = [&](const QString &table, qint64 rows) {
                ++tables;
                std::cerr << "ovimetra-chain: " << table.toStdString() << ": " << rows << " rows shipped\n";
            };
            events.setAside = [](const chain::SetAsideRow &r) {
                std::cerr << "ovimetra-chain: " << r.file.toStdString() << " record " << r.record << " set aside: "
                          << r.reason.toStdString() << "\n";
            };
            // The stamps are the site's wall times: read in the site's registered zone, never in
            // this computer's (the tool may run on the database's machine, in another zone).
            std::string registered;
            bool known = false;
            {
                // This connection only reads the zone and is closed at the end of the block; the
                // Shipper is given the --db string instead.
                pg::Connection c(db.toStdString(), toolOptions(kStatementMs));
                const chain::SchemaFit fit = chain::CheckSchema(c);
                if (!fit.works()) {
                    std::cerr << "ovimetra-chain: " << fit.why << "\n";
                    return 1;
                }
                // A site's login reads no table: its own site through the function.
                const bool reads = c.exec("SELECT has_table_privilege('ovimetra.sites', 'SELECT')").text(0, 0) == "t";
                // coalesce makes a site without a zone read as an empty string.
                const pg::Result r = reads ? c.exec("SELECT coalesce(time_zone, '') FROM ovimetra.sites WHERE site = $1",
                                                    {site.toStdString()})
                                           : c.exec("SELECT time_zone FROM ovimetra.my_site_zone() WHERE site = $1",
                                                    {site.toStdString()});
                // A site not yet in the chain database leaves known false and registered empty.
                known = r.rows() > 0;
                registered = known ? r.text(0, 0) : std::string();
            }
            // A known site without a registered zone needs --zone; shipping would otherwise read
            // its stamps in no zone.
            if (known && zone.isEmpty() && registered.empty()) {
                std::cerr << "ovimetra-chain: the site \"" << site.toStdString()
                          << "\" has no registered time zone yet: give the zone its tables were written in with --zone "
                             "(such as --zone Europe/Berlin)\n";
                return 2;
            }
            // A given zone that differs from the registered one is refused; only set-zone changes
            // a zone.
            if (!zone.isEmpty() && !registered.empty() && zone.toStdString() != registered) {
                std::cerr << "ovimetra-chain: the site \"" << site.toStdString() << "\" is registered in the time zone "
                          << registered << ", not " << zone.toStdString()
                          << ": nothing is shipped (a zone is changed by \"ovimetra-chain set-zone " << site.toStdString()
                          << " ZONE\" only)\n";
                return 2;
            }
            // A given zone wins, otherwise the registered one. A site unknown to the database and
            // given no --zone gets an invalid zone from the empty name, and SetTimeZone is
            // skipped.
            const QTimeZone siteZone(zone.isEmpty() ? QByteArray::fromStdString(registered) : zone.toUtf8());
            // Only the registered zone can be invalid here: a given one was checked at the start.
            if (known && !siteZone.isValid()) {
                std::cerr << "ovimetra-chain: the site's registered time zone " << registered
                          << " is not one this computer knows\n";
                return 1;
            }
            chain::Shipper shipper(folder, site, db.toStdString(), events);
            shipper.SetProgramName(QStringLiteral("ovimetra-chain"));
            shipper.SetSettlesSite(false);
            if (siteZone.isValid())
                shipper.SetTimeZone(siteZone);
            QString error;
            // Shipping that fails exits 1; shipping that leaves rows waiting exits 3, so a run can
            // be repeated until it exits 0.
            if (!shipper.ShipAll(&error)) {
                std::cerr << "ovimetra-chain: " << error.toStdString() << "\n";
                return 1;
            }
            if (!shipper.Complete()) {
                std::cerr << "ovimetra-chain: some rows wait (a table in use or rows being stored): run it again\n";
                return 3;
            }
            std::cerr << "ovimetra-chain: the folder is shipped\n";
            return 0;
        }
        if (command == QLatin1String("move-site") && rest.size() == 1) {
            if (!chain::ValidSiteName(rest[0])) {
                std::cerr << "ovimetra-chain: the site name \"" << rest[0].toStdString()
                          << "\" is not 1 to 32 of letters, digits, '-' and '_'\n";
                return 2;
            }
            pg::Connection c(db.toStdString(), toolOptions(kStatementMs));
            // found is false when the chain database has no such site; moved.folder is empty when
            // the site was never shipped.
            const chain::MovedSite moved = chain::MoveSite(c, rest[0]);
            if (!moved.found) {
                std::cerr << "ovimetra-chain: the chain database has no site \"" << rest[0].toStdString() << "\"\n";
                return 1;
            }
            std::cerr << "ovimetra-chain: the site " << rest[0].toStdString()
                      << (moved.folder.empty() ? std::string(" was shipped from no folder yet")
                                               : " was shipped from the folder " + moved.folder + " on " + moved.machine
                                                     + ", which is refused from now on")
                      << "; its lease is free: the next server or ship-history that ships it, from another folder or "
                         "machine, ships it from then on\n";
            return 0;
        }
        if (command == QLatin1String("set-zone") && rest.size() == 2) {
            const QTimeZone wanted(rest[1].toUtf8());
            if (!chain::ValidSiteName(rest[0]) || !wanted.isValid()) {
                std::cerr << "ovimetra-chain: set-zone takes a site's name and a time zone this computer knows "
                             "(such as Europe/Berlin)\n";
                return 2;
            }
            pg::Connection c(db.toStdString(), toolOptions(kStatementMs));
            // nullopt means no such site; an empty previous zone means the site had none.
            const std::optional<std::string> was = chain::SetSiteZone(c, rest[0], rest[1].toStdString());
            if (!was) {
                std::cerr << "ovimetra-chain: the chain database has no site \"" << rest[0].toStdString() << "\"\n";
                return 1;
            }
            std::cerr << "ovimetra-chain: the site " << rest[0].toStdString() << " is in the time zone "
                      << rest[1].toStdString() << (was->empty() ? std::string(" (it had none)") : " (it was " + *was + ")")
                      << ": its servers and ship-history read its stamps in it from now on; rows shipped before keep "
                         "their times\n";
            return 0;
        }
        if (command == QLatin1String("status") && rest.isEmpty()) {
            pg::Connection c(db.toStdString(), toolOptions(kStatementMs));
            for (const chain::SiteStatus &s : chain::Status(c)) {
                // A negative backlog is printed as "unknown", and the shipper only when there is
                // one.
                std::cout << s.site << " last_shipped=" << s.lastShipped << " newest_row=" << s.lastRow
                          << " backlog=" << (s.backlog < 0 ? std::string("unknown") : std::to_string(s.backlog))
                          << (s.shipper.empty() ? std::string() : " shipper=\"" + s.shipper + "\"") << "\n";
                // Each set-aside record of a site follows the site's line, with the site's name
                // first.
                for (const chain::SiteStatus::Row &r : s.setAside)
                    std::cout << s.site << " set_aside file=" << r.file << " record=" << r.record << " reason=\"" << r.reason
                              << "\"\n";
            }
            return 0;
        }
    } catch (const std::exception &e) {
        // Any exception from the database or the library ends the program with status 1.
        std::cerr << "ovimetra-chain: " << e.what() << "\n";
        return 1;
    }
    // A command that is unknown, or given the wrong count of arguments, gets the usage and status
    // 2.
    return usage();
}
