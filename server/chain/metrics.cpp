#include "server/chain/metrics.h"

#include <libpq-fe.h>

namespace chain {

QString MetricsText(const QString &site, const ShipperFigures &f)
{
    // The site name is checked (letters, digits, '-', '_'): nothing to escape in the label.
    const QString label = QStringLiteral("{site=\"%1\"}").arg(site);
    QString out;
    auto metric = [&](const char *name, const char *type, const char *help, qint64 value) {
        out += QStringLiteral("# HELP %1 %2\n# TYPE %1 %3\n%1%4 %5\n")
                   .arg(QLatin1String(name), QLatin1String(help), QLatin1String(type), label)
                   .arg(value);
    };
    metric("ovimetra_chain_backlog_rows", "gauge", "Rows in the site's tables not yet shipped to the chain database.",
           f.backlogRows);
    metric("ovimetra_chain_last_shipped_timestamp_seconds", "gauge", "When the last batch was shipped (0: never).",
           f.lastShippedUnix);
    metric("ovimetra_chain_batches_shipped_total", "counter", "Batches committed in the chain database.", f.batchesShipped);
    metric("ovimetra_chain_batches_failed_total", "counter", "Batches the chain database did not take.", f.batchesFailed);
    return out;
}

QString ConnectionProblem(const QString &conninfo)
{
    char *error = nullptr;
    PQconninfoOption *options = PQconninfoParse(conninfo.toUtf8().constData(), &error);
    if (!options) {
        QString why = error ? QString::fromUtf8(error).trimmed() : QStringLiteral("cannot be read");
        PQfreemem(error);
        return why;
    }
    bool password = false;
    for (PQconninfoOption *o = options; o->keyword; ++o)
        if (qstrcmp(o->keyword, "password") == 0 && o->val && *o->val)
            password = true;
    PQconninfoFree(options);
    return password ? QStringLiteral("password") : QString();
}

} // namespace chain
