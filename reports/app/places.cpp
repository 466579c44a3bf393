/*
 * Works out where the reports program keeps its settings, data and report file, and builds the
 * message for a database alias that will not open. findReportsPlaces only computes paths.
 * makeReportsPlaces also creates the settings folder.
 */
#include "reports/app/places.h"

#include "common/functions.h"
#include "platform/db/aliases.h"
#include "reports/app/texts.h"

#include <QDir>

namespace reports {

QString reportsSettingsFileName()
{
    return QStringLiteral("config_rpt.ini");
}

ReportsPlaces findReportsPlaces(const QString &programDir, const QString &reportDir)
{
    const common::ProgramPlaces found = common::FindProgramPlacesOf(programDir, QStringLiteral("reports"));
    ReportsPlaces p;
    p.settingsDir = found.settings;
    p.dataDir = found.data;
    // settingsDir already ends with a slash, so the file name is appended directly.
    p.settingsFile = p.settingsDir + reportsSettingsFileName();
    // With an empty reportDir, the current folder at the moment of the call is used.
    p.reportFile = QDir(reportDir.isEmpty() ? QDir::currentPath() : reportDir).filePath(QStringLiteral("report.xml"));
    return p;
}

ReportsPlaces makeReportsPlaces(const QString &programDir, const QString &reportDir)
{
    const ReportsPlaces p = findReportsPlaces(programDir, reportDir);
    // A failure here is ignored; it shows up later, when the settings are written.
    QDir().mkpath(p.settingsDir);
    return p;
}

QString databaseFolder(const QString &alias)
{
    return common::WithSlash(db::AliasRegistry().directory(alias));
}

QString unknownAliasMessage(const common::InterfaceTexts &texts, const QString &alias)
{
    // Registered, but its folder is gone: where to attach or correct it.
    if (db::AliasRegistry::fitsNameRules(alias)) {
        // The lookup is made only to see whether it throws AliasFolderMissing. Any other DbError
        // falls through to the general message below.
        try {
            db::AliasRegistry().directory(alias);
        } catch (const db::AliasFolderMissing &e) {
            return QString(texts[tx::al2]).arg(common::Shortened(alias), e.directory(), e.file());
        } catch (const db::DbError &) {
        }
    }
    // The text uses a %s marker, so it is replaced directly rather than filled with arg.
    QString message = QString(texts[tx::er01]).replace(QStringLiteral("%s"), common::Shortened(alias));
    // A text that cannot be a name was never looked up.
    if (db::AliasRegistry::fitsNameRules(alias))
        message += QStringLiteral(". ")
                   + QString(texts[tx::al1])
                         .replace(QStringLiteral("%s"), db::AliasRegistry::defaultPaths().join(QStringLiteral("', '")));
    return message;
}

} // namespace reports
