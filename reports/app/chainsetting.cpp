/*
 * Reads the chain connection string from the settings and checks it with pg::ConninfoProblem. Its
 * place and title come from pg::Describe, never from the raw string. The result feeds the line
 * that names where a report's rows come from.
 */
#include "reports/app/chainsetting.h"

#include "platform/clock/clock.h"
#include "platform/ini/inifile.h"
#include "platform/pg/pg.h"
#include "reports/app/texts.h"

#include <QDir>

namespace reports {

QString chainConnection(const ini::IniFile &config)
{
    return config.readString(kChainSection, kChainConnection, QString()).trimmed();
}

bool namesPassword(const QString &conninfo)
{
    // one libpq cannot read is refused alike
    return !pg::ConninfoProblem(conninfo.toStdString()).empty();
}

bool readsAsConnection(const QString &conninfo)
{
    const std::string problem = pg::ConninfoProblem(conninfo.toStdString());
    // A string whose only problem is a password still reads, while namesPassword refuses it.
    return problem.empty() || problem == "password";
}

QString chainPlace(const QString &conninfo)
{
    return QString::fromStdString(pg::Describe(conninfo.toStdString()));
}

QString chainTitle(const QString &conninfo)
{
    // "host:port/db" as the one road describes it; a service stays as it is
    const QString place = chainPlace(conninfo);
    const qsizetype slash = place.lastIndexOf(u'/');
    // Example: "hq:5432/chain" becomes "chain @ hq:5432"; a text with no slash, or with nothing
    // after the last slash, is returned unchanged.
    if (place.startsWith(QLatin1String("service=")) || slash < 0 || slash + 1 >= place.size())
        return place;
    return place.mid(slash + 1) + QStringLiteral(" @ ") + place.left(slash);
}

QString sourceLine(const common::InterfaceTexts &texts, const QString &databaseDir, const QString &conninfo,
                   const QStringList &sites, const std::optional<QDateTime> &asOf, const QString &answeredBy)
{
    // With no connection string, the rows come from the folder, shown cleaned and with the
    // platform's separators.
    if (conninfo.isEmpty())
        return QString(texts[tx::ch16]).arg(QDir::toNativeSeparators(QDir::cleanPath(databaseDir)));
    // of several servers the settings may name, the one that answered
    const QString place = answeredBy.isEmpty() ? chainPlace(conninfo) : answeredBy;
    QString line = QString(texts[tx::ch13]).arg(place, sites.isEmpty() ? texts[tx::ch14] : sites.join(QStringLiteral(", ")));
    if (asOf) {
        const QDateTime local = asOf->toLocalTime();
        // "Today" is taken from clock_seam::now(), in local time, not from the system clock
        // directly.
        const bool today = local.date() == clock_seam::now().toLocalTime().date();
        const QString at = local.toString(today ? QStringLiteral("HH:mm:ss") : QStringLiteral("dd.MM.yyyy HH:mm:ss"));
        line += QStringLiteral(", ") + QString(texts[tx::ch17]).arg(at);
    }
    return line;
}

QString sourceLine(const common::InterfaceTexts &texts, const QString &databaseDir, const QString &conninfo,
                   const QStringList &sites, const ReportSource &read)
{
    return sourceLine(texts, databaseDir, conninfo, sites, read.asOf(), read.answeredBy());
}

} // namespace reports
