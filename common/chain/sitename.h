#pragma once
// The one rule of a site's name and the roles named after it: 1 to 32 of ASCII letters, digits,
// '-' and '_'. The schema's CHECK on ovimetra.sites.site says the same (a test compares them).

#include <QString>

#include <string>

namespace chain {

// The rule as the regular expression the schema's CHECK holds: "^[A-Za-z0-9_-]{1,32}$".
std::string SiteNamePattern();
// The rule in words, for messages: "1 to 32 of letters, digits, '-' and '_'".
extern const char *const kSiteNameRule;

bool ValidSiteName(const QString &site);

// The login role of a site and of a reader: "ovimetra_site_NAME", "ovimetra_reader_NAME". The
// name is not checked here.
std::string SiteRole(const QString &site);
std::string ReaderRole(const QString &name);

} // namespace chain
