#pragma once
// Where a run's rows come from, made in this one place for every run of the program: the site's
// folder (foldersource.h) or the chain database (chainsource.h).
//
//     std::unique_ptr<reports::ReportSource> s = reports::reportSource(databaseDir, conninfo, sites, texts);
//     reports::ReportEngine engine(databaseDir, std::move(s), texts);

#include "reports/engine/source.h"
#include "reports/engine/texts.h"

#include <QString>
#include <QStringList>

#include <memory>

namespace reports {

// The chain limited to sites (empty: every site) when conninfo is set, else the database folder.
// stop, true: the chain's running statement is cancelled (a signal that ends the program).
std::unique_ptr<ReportSource> reportSource(const QString &databaseDir, const QString &conninfo,
                                           const QStringList &sites, const EngineTexts &texts,
                                           const Poll &stop = {});

} // namespace reports
