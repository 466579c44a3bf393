#include "common/chain/sitename.h"

#include <QRegularExpression>

namespace chain {

namespace {

constexpr const char *kBody = "[A-Za-z0-9_-]{1,32}";

} // namespace

const char *const kSiteNameRule = "1 to 32 of letters, digits, '-' and '_'";

std::string SiteNamePattern()
{
    return std::string("^") + kBody + "$";
}

bool ValidSiteName(const QString &site)
{
    // Anchored at the very ends: PCRE's '$' would let a trailing line feed through, PostgreSQL's
    // does not.
    static const QRegularExpression re(QRegularExpression::anchoredPattern(QLatin1String(kBody)));
    return re.match(site).hasMatch();
}

std::string SiteRole(const QString &site)
{
    return "ovimetra_site_" + site.toStdString();
}

std::string ReaderRole(const QString &name)
{
    return "ovimetra_reader_" + name.toStdString();
}

} // namespace chain
