#include "reports/app/chainsetting.h"

#include "platform/ini/inifile.h"
#include "platform/pg/pg.h"
#include "reports/engine/chainsource.h"
#include "reports/engine/foldersource.h"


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

std::unique_ptr<ReportSource> reportSource(const QString &databaseDir, const QString &conninfo,
                                           const QStringList &sites, const EngineTexts &texts)
{
    if (conninfo.isEmpty())
        return std::make_unique<FolderSource>(databaseDir);
    return std::make_unique<ChainSource>(conninfo, sites, texts);
}

QString chainPlace(const QString &conninfo)
{
    return QString::fromStdString(pg::Describe(conninfo.toStdString()));
}

} // namespace reports
