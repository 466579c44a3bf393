#pragma once
// The shipper's figures in Prometheus' text format, for the web side's /metrics.

#include "server/chain/shipper.h"

#include <QString>

namespace chain {

// ovimetra_chain_backlog_rows, ovimetra_chain_last_shipped_timestamp_seconds,
// ovimetra_chain_batches_shipped_total, ovimetra_chain_batches_failed_total, labelled by site.
QString MetricsText(const QString &site, const ShipperFigures &f);

// What is wrong with a CONNECTION value ("" when nothing): a string libpq cannot read, or one
// holding a password (it belongs in the password file, never in config_srv.ini).
QString ConnectionProblem(const QString &conninfo);

} // namespace chain
