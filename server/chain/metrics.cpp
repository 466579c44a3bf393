/*
 * Renders one site's shipper figures as Prometheus text and passes connection-string checks
 * through to the pg layer. MetricsText writes each figure as a HELP line, a TYPE line and a sample
 * labelled with the site. A refused site gets only the refused gauge; any other site gets five
 * more figures and one gauge line per row set aside lately.
 */
#include "server/chain/metrics.h"

#include "common/functions.h"
#include "platform/pg/pg.h"

namespace chain {

using common::PrometheusLabelValue;

QString MetricsText(const QString &site, const ShipperFigures &f)
{
    // The site name is checked (letters, digits, '-', '_'): nothing to escape in the label.
    const QString label = QStringLiteral("{site=\"%1\"}").arg(site);
    QString out;
    // The first arg fills %1 with the name, %2 with help, %3 with type and %4 with the label, and
    // the second fills %5 with the value. %1 occurs three times, so the HELP, TYPE and sample
    // lines share the name; a site north that is not refused gives
    // ovimetra_chain_refused{site="north"} 0.
    auto metric = [&](const char *name, const char *type, const char *help, qint64 value) {
        out += QStringLiteral("# HELP %1 %2\n# TYPE %1 %3\n%1%4 %5\n")
                   .arg(QLatin1String(name), QLatin1String(help), QLatin1String(type), label)
                   .arg(value);
    };
    metric("ovimetra_chain_refused", "gauge", "1 while another program ships this site (nothing else is said for it then).",
           f.refused ? 1 : 0);
    if (f.refused)
        return out; // the site's figures are the other program's to give
    metric("ovimetra_chain_backlog_rows", "gauge", "Rows in the site's tables not yet shipped to the chain database.",
           f.backlogRows);
    metric("ovimetra_chain_last_shipped_timestamp_seconds", "gauge", "When the last batch was shipped (0: never).",
           f.lastShippedUnix);
    metric("ovimetra_chain_batches_shipped_total", "counter", "Batches committed in the chain database.", f.batchesShipped);
    metric("ovimetra_chain_batches_failed_total", "counter", "Batches and passes the chain database did not take.",
           f.batchesFailed);
    metric("ovimetra_chain_rows_set_aside_total", "counter", "Rows the chain database cannot take, passed over.",
           f.rowsSetAside);
    // The header is written only when at least one row exists, so an empty list adds no metric
    // family. File and reason come from table contents and go through PrometheusLabelValue; the
    // site is used as it stands.
    if (!f.lastSetAside.empty()) {
        out += QStringLiteral("# HELP ovimetra_chain_row_set_aside A row set aside lately: its file, record and why.\n"
                              "# TYPE ovimetra_chain_row_set_aside gauge\n");
        for (const SetAsideRow &r : f.lastSetAside)
            out += QStringLiteral("ovimetra_chain_row_set_aside{site=\"%1\",file=\"%2\",record=\"%3\",reason=\"%4\"} 1\n")
                       .arg(site, PrometheusLabelValue(r.file))
                       .arg(r.record)
                       .arg(PrometheusLabelValue(r.reason));
    }
    return out;
}

QString ConnectionProblem(const QString &conninfo)
{
    return QString::fromStdString(pg::ConninfoProblem(conninfo.toStdString()));
}

} // namespace chain
