/*
 * Chooses where a run's rows come from. Without connection info, a FolderSource reads the database
 * folder. Otherwise a ChainSource is limited to the given sites and receives the stop poll.
 */
#include "reports/engine/sources.h"

#include "reports/engine/chainsource.h"
#include "reports/engine/foldersource.h"

namespace reports {

std::unique_ptr<ReportSource> reportSource(const QString &databaseDir, const QString &conninfo,
                                           const QStringList &sites, const EngineTexts &texts, const Poll &stop)
{
    if (conninfo.isEmpty())
        return std::make_unique<FolderSource>(databaseDir);
    auto chain = std::make_unique<ChainSource>(conninfo, sites, texts);
    chain->setStop(stop);
    return chain;
}

} // namespace reports
