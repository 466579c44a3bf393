#pragma once
// The administrator's commands of ovimetra-chain: roles for sites and readers, and the chain's
// view of every site. Names are checked before they become role names; passwords are made here,
// sent to the database only as a SCRAM verifier, and handed back once.

#include <QString>

#include <optional>

#include <functional>
#include <string>
#include <vector>

namespace pg {
class Connection;
}

namespace chain {

enum class RoleKind { Site, Reader };

struct NewRole {
    std::string role;
    std::string password;
    bool existed = false;     // the role was there: its password is new
    std::string passfileLine; // host:port:dbname:role:password
};

// "ovimetra_site_NAME" / "ovimetra_reader_NAME"; throws std::invalid_argument for a bad name.
std::string RoleName(RoleKind kind, const QString &name);
// A new random password (24 letters and digits from the system's random source).
std::string RandomPassword();
// One line of libpq's password file, ':' and '\' escaped.
std::string PassfileLine(const std::string &host, const std::string &port, const std::string &db,
                         const std::string &role, const std::string &password);

// Makes the role (a site's too in ovimetra.sites) or gives an existing one a new password. The
// password file's line names host and port, those the site or reader will use; when empty, the
// ones c reached (a socket's path becomes localhost).
NewRole AddRole(pg::Connection &c, RoleKind kind, const QString &name, const std::string &host = {},
                const std::string &port = {});

// Makes the monthly partitions of the current month and the next two where not yet there (init,
// and maintain from cron); returns the partitions made. Throws for another schema version.
std::vector<std::string> MakeMonthsAhead(pg::Connection &c);

// One fold, in a transaction of its own: up to maxRows of the inbox's passages and as many
// minutes moved into their tables and sums. Returns the most rows taken of either kind; another
// fold running at the same time is waited for.
inline constexpr int kFoldRows = 50000;
long long FoldOnce(pg::Connection &c, int maxRows = kFoldRows);
// Folds until a fold takes less than it may (stop: end early). Returns the rows taken.
long long FoldAll(pg::Connection &c, const std::function<bool()> &stop = {});

// Moves a site away from the machine and folder that ship it (its lease freed, that folder refused
// from then on; the next claim from another folder or machine ships it). found: false when there
// is no such site.
struct MovedSite {
    bool found = false;
    std::string machine, folder; // what shipped the site ("" none yet)
};
MovedSite MoveSite(pg::Connection &c, const QString &site);
// Sets the site's registered zone, in which its stamps are read from then on (rows shipped before
// keep their times); returns the zone it had ("" none), nullopt when there is no such site.
std::optional<std::string> SetSiteZone(pg::Connection &c, const QString &site, const std::string &zone);

struct SiteStatus {
    std::string site, lastShipped, lastRow, shipper;
    long long backlog = -1; // -1 unknown
    struct Row {
        std::string file;
        long long record = 0;
        std::string reason;
    };
    std::vector<Row> setAside; // rows the site passed over
};
std::vector<SiteStatus> Status(pg::Connection &c);

} // namespace chain
