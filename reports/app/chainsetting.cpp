#include "reports/app/chainsetting.h"

#include "platform/ini/inifile.h"
#include "reports/engine/chainsource.h"
#include "reports/engine/foldersource.h"

#include <libpq-fe.h>

namespace reports {

QString chainConnection(const ini::IniFile &config)
{
    return config.readString(kChainSection, kChainConnection, QString()).trimmed();
}

bool namesPassword(const QString &conninfo)
{
    char *error = nullptr;
    PQconninfoOption *options = PQconninfoParse(conninfo.toUtf8().constData(), &error);
    if (error)
        PQfreemem(error);
    if (!options)
        return true;
    bool found = false;
    for (PQconninfoOption *o = options; o->keyword; ++o)
        found = found || (o->val && *o->val && QByteArrayView(o->keyword) == "password");
    PQconninfoFree(options);
    return found;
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
    return ChainSource(conninfo).where();
}

} // namespace reports
