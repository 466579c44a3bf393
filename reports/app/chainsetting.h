#pragma once
// Where the reports program reads: the database folder (the default) or the chain database named
// by [CHAIN] CONNECTION of config_rpt.ini, a libpq connection string. No password is ever kept
// there: libpq takes it from its password file (~/.pgpass) or service file.
//
//     const QString chain = reports::chainConnection(ini::IniFile(configFile));
//     std::unique_ptr<reports::ReportSource> s = reports::reportSource(databaseDir, chain, {}, texts);  // sources.h

#include "common/language.h"
#include "reports/engine/source.h"
#include "reports/engine/sources.h"
#include "reports/engine/texts.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace ini {
class IniFile;
}

namespace reports {

inline const QString kChainSection = QStringLiteral("CHAIN");
inline const QString kChainConnection = QStringLiteral("CONNECTION");

// The connection string of the settings, trimmed; empty: the database folder.
QString chainConnection(const ini::IniFile &config);

// Whether a connection string names a password (or cannot be read as one at all): such a string
// is refused, never stored.
bool namesPassword(const QString &conninfo);
// Whether libpq reads the string at all (a password in it aside).
bool readsAsConnection(const QString &conninfo);

// "host:port/db" of the chain (never a password), for titles and the preview.
QString chainPlace(const QString &conninfo);

// The chain for a window's title, its database first: "chain @ hq:5432" (never a password).
QString chainTitle(const QString &conninfo);

// The line every output of a run starts its notes with: where its rows come from and, for the
// chain, which sites ("all" when none is chosen); rows of a standby that lags (the source's
// asOf()) say how far they reach: "as of HH:MM:SS" in the reader's local time, its date before it
// when not today. The chain is named by the server that answered (the source's answeredBy()),
// else as the connection string names it.
QString sourceLine(const common::InterfaceTexts &texts, const QString &databaseDir, const QString &conninfo,
                   const QStringList &sites, const std::optional<QDateTime> &asOf = std::nullopt,
                   const QString &answeredBy = QString());
// The same for the rows a source read.
QString sourceLine(const common::InterfaceTexts &texts, const QString &databaseDir, const QString &conninfo,
                   const QStringList &sites, const ReportSource &read);

} // namespace reports
