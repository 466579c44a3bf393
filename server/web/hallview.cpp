/*
 * Builds what the web side shows of the halls. HallBook::Update merges each new monitor snapshot
 * and capacity list into per-hall views, keeping the last valid count of the same run and the
 * times each hall last changed or became invalid. HallJson and HallsJson turn those views into
 * JSON. MetricsText turns them into Prometheus text exposition, together with server and
 * web-client figures. CountsCurrent decides whether a polling round is recent enough for its
 * counts to be valid, KeyMatches compares an access key without an early exit, and PageLanguage
 * picks ru or en from a query value or the Accept-Language header.
 */
#include "server/web/hallview.h"

#include "common/functions.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QList>

#include <algorithm>
#include <map>

namespace server::web {

bool HallBook::Update(const std::vector<ovlink::OvmetMonitor> &monitors,
                      const std::vector<ovlink::HallCapacity> &capacities, int nearFull, const QDateTime &now,
                      quint64 run, bool current)
{
    current_ = current;
    // A new run: no count of the last one is shown again.
    const bool sameRun = run == run_;
    run_ = run;
    std::map<QString, qint32> capacityOf;
    for (const ovlink::HallCapacity &c : capacities)
        capacityOf[c.Id] = c.Capacity;

    std::map<QString, const HallView *> before;
    for (const HallView &h : halls_)
        before[h.Id] = &h;

    std::vector<HallView> next;
    next.reserve(monitors.size());
    for (const ovlink::OvmetMonitor &m : monitors) {
        HallView h;
        h.Id = m.Id;
        h.Name = m.Name;
        h.State = m.State;
        // A hall is valid only when its state is 0 and the caller says the round is current.
        h.Valid = m.State == 0 && current;
        const auto cap = capacityOf.find(m.Id);
        // A capacity of zero or less, or no entry at all, leaves Capacity empty.
        if (cap != capacityOf.end() && cap->second > 0)
            h.Capacity = cap->second;
        h.NearFull = nearFull;
        const auto old = before.find(m.Id);
        const HallView *was = old == before.end() ? nullptr : old->second;
        // Not valid: the last valid count of this run, or none; never the entry's made-up figure.
        if (h.Valid)
            h.Count = m.Count;
        else if (was && sameRun)
            h.Count = was->Count;
        if (h.Count)
            h.Fill = common::fillOf(*h.Count, h.Capacity, nearFull);
        const bool same = was && was->Name == h.Name && was->Count == h.Count && was->Capacity == h.Capacity
                          && was->NearFull == h.NearFull && was->Valid == h.Valid && was->State == h.State;
        // Updated keeps its old time only when every shown field equals the previous view; e.g. a
        // count going from 12 to 13 sets it to now.
        h.Updated = same ? was->Updated : now;
        if (!h.Valid)
            h.InvalidSince = was && !was->Valid ? was->InvalidSince : now;
        next.push_back(std::move(h));
    }
    // While lastChange_ is not valid, the update reports a change even when nothing differs.
    const bool changed = next != halls_ || !lastChange_.isValid();
    halls_ = std::move(next);
    if (changed)
        lastChange_ = now;
    return changed;
}

bool CountsCurrent(const ServerFigures &f, qint64 roundAt, qint64 now)
{
    // Without a polling period, the counts are taken as current.
    if (!f.PollingPeriodMs)
        return true;
    if (!f.Running || roundAt < 0)
        return false;
    // The last round's duration goes to RoundAllowanceMs in milliseconds, e.g. 2.5 s gives 2500,
    // or 0 when no duration is known.
    const qint64 lastRoundMs = f.LastRoundSeconds ? qint64(*f.LastRoundSeconds * 1000) : 0;
    return now - roundAt <= RoundAllowanceMs(*f.PollingPeriodMs, lastRoundMs);
}

QString FillName(common::Fill fill)
{
    switch (fill) {
    case common::Fill::Below:
        return QStringLiteral("below");
    case common::Fill::Near:
        return QStringLiteral("near");
    case common::Fill::Full:
        return QStringLiteral("full");
    case common::Fill::Unlimited:
        break;
    }
    // Unlimited, and any value outside the listed enumerators, gives unlimited.
    return QStringLiteral("unlimited");
}

namespace {

QString isoTime(const QDateTime &t)
{
    // The time is written in ISO form with its UTC offset; an invalid time gives an empty string.
    return t.isValid() ? t.toOffsetFromUtc(t.offsetFromUtc()).toString(Qt::ISODate) : QString();
}

} // namespace

QJsonObject HallJson(const HallView &hall)
{
    QJsonObject o;
    o.insert(QStringLiteral("id"), hall.Id);
    o.insert(QStringLiteral("name"), hall.Name);
    // A missing count, capacity or fill is written as JSON null rather than left out, so every
    // object has the same keys apart from invalidSince.
    o.insert(QStringLiteral("count"), hall.Count ? QJsonValue(*hall.Count) : QJsonValue(QJsonValue::Null));
    o.insert(QStringLiteral("capacity"), hall.Capacity ? QJsonValue(*hall.Capacity) : QJsonValue(QJsonValue::Null));
    o.insert(QStringLiteral("nearFull"), hall.NearFull);
    o.insert(QStringLiteral("fill"), hall.Fill ? QJsonValue(FillName(*hall.Fill)) : QJsonValue(QJsonValue::Null));
    o.insert(QStringLiteral("valid"), hall.Valid);
    o.insert(QStringLiteral("updated"), isoTime(hall.Updated));
    if (!hall.Valid)
        o.insert(QStringLiteral("invalidSince"), isoTime(hall.InvalidSince));
    return o;
}

QByteArray HallsJson(const std::vector<HallView> &halls)
{
    QJsonArray a;
    for (const HallView &h : halls)
        a.append(HallJson(h));
    return QJsonDocument(a).toJson(QJsonDocument::Compact);
}

namespace {

void family(QByteArray &out, const char *name, const char *type, const char *help)
{
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

template <typename T>
void sample(QByteArray &out, const char *name, const QByteArray &labels, T value)
{
    out += name;
    // A sample without labels is written as the bare metric name.
    if (!labels.isEmpty())
        out += '{' + labels + '}';
    out += ' ';
    out += QByteArray::number(value);
    out += '\n';
}

} // namespace

QByteArray MetricsText(const std::vector<HallView> &halls, const ServerFigures &f, const WebClients &web)
{
    QByteArray out;
    std::vector<QByteArray> labels;
    for (const HallView &h : halls)
        labels.push_back("hall=\"" + h.Id.toUtf8() + "\",name=\"" + common::PrometheusLabelValue(h.Name).toUtf8() + '"');

    // The HELP and TYPE lines of each hall family are written even when no hall has a sample for
    // it.
    family(out, "ovimetra_hall_visitors", "gauge",
           "Visitors in the hall (the last valid count while not valid; none before the first since the start).");
    for (std::size_t i = 0; i < halls.size(); ++i)
        if (halls[i].Count)
            sample(out, "ovimetra_hall_visitors", labels[i], *halls[i].Count);
    family(out, "ovimetra_hall_capacity", "gauge", "The hall's capacity; halls without one are left out.");
    for (std::size_t i = 0; i < halls.size(); ++i)
        if (halls[i].Capacity)
            sample(out, "ovimetra_hall_capacity", labels[i], *halls[i].Capacity);
    family(out, "ovimetra_hall_near_full_ratio", "gauge", "The share of the capacity from which a hall is near full.");
    for (std::size_t i = 0; i < halls.size(); ++i)
        if (halls[i].Capacity)
            sample(out, "ovimetra_hall_near_full_ratio", labels[i], halls[i].NearFull / 100.0);
    family(out, "ovimetra_hall_full", "gauge", "1 while the hall is at or above its capacity.");
    for (std::size_t i = 0; i < halls.size(); ++i)
        if (halls[i].Capacity && halls[i].Fill)
            sample(out, "ovimetra_hall_full", labels[i], *halls[i].Fill == common::Fill::Full ? 1 : 0);
    family(out, "ovimetra_hall_valid", "gauge", "1 while the hall's count is valid.");
    for (std::size_t i = 0; i < halls.size(); ++i)
        sample(out, "ovimetra_hall_valid", labels[i], halls[i].Valid ? 1 : 0);

    family(out, "ovimetra_server_running", "gauge", "1 while the server polls its controllers.");
    sample(out, "ovimetra_server_running", {}, f.Running ? 1 : 0);
    // A server figure that is unknown leaves out its whole family, HELP and TYPE lines included.
    if (f.ControllersPolled) {
        family(out, "ovimetra_controllers", "gauge", "Controllers the server has read counters of.");
        sample(out, "ovimetra_controllers", {}, *f.ControllersPolled);
    }
    if (f.ControllersAnswering) {
        family(out, "ovimetra_controllers_answering", "gauge", "Controllers that answered in the last polling round.");
        sample(out, "ovimetra_controllers_answering", {}, *f.ControllersAnswering);
    }
    if (f.LastRoundSeconds) {
        family(out, "ovimetra_polling_round_seconds", "gauge", "The last polling round, from queued to hall totals.");
        sample(out, "ovimetra_polling_round_seconds", {}, *f.LastRoundSeconds);
    }
    if (f.Rounds) {
        family(out, "ovimetra_polling_rounds_total", "counter", "Polling rounds completed since the program started.");
        sample(out, "ovimetra_polling_rounds_total", {}, *f.Rounds);
    }
    if (f.TransactionsStored) {
        family(out, "ovimetra_transactions_stored_total", "counter",
               "Transactions stored in the day tables since the program started.");
        sample(out, "ovimetra_transactions_stored_total", {}, *f.TransactionsStored);
    }
    if (f.MonitorsConnected) {
        family(out, "ovimetra_monitors_connected", "gauge", "Monitor programs connected.");
        sample(out, "ovimetra_monitors_connected", {}, *f.MonitorsConnected);
    }
    family(out, "ovimetra_web_clients_connected", "gauge", "Open connections to the web side, live events among them.");
    sample(out, "ovimetra_web_clients_connected", {}, web.connections);
    family(out, "ovimetra_web_streams_connected", "gauge", "Pages and programs following the live events.");
    sample(out, "ovimetra_web_streams_connected", {}, web.streams);
    return out;
}

bool KeyMatches(const QByteArray &given, const QByteArray &key)
{
    // An empty key never matches, not even an empty given text.
    if (key.isEmpty())
        return false;
    // Every byte of the key is looked at whatever the given text; a length that differs fails too.
    unsigned char diff = given.size() == key.size() ? 0 : 1;
    for (qsizetype i = 0; i < key.size(); ++i) {
        // Past the end of given a zero byte is used, so a shorter given text still walks the whole
        // key; the size flag already makes it fail.
        const char g = i < given.size() ? given[i] : '\0';
        diff |= static_cast<unsigned char>(g ^ key[i]);
    }
    return diff == 0;
}

QString PageLanguage(const QString &lang, const QByteArray &acceptLanguage)
{
    // An explicit ru or en wins over the header; any other value is ignored.
    if (lang == QLatin1String("ru") || lang == QLatin1String("en"))
        return lang;
    // The language the browser weighs most; the earlier one among equals.
    QByteArray best;
    double bestWeight = -1;
    for (const QByteArray &part : acceptLanguage.split(',')) {
        const QList<QByteArray> fields = part.split(';');
        const QByteArray tag = fields.value(0).trimmed().toLower();
        if (tag.isEmpty())
            continue;
        double weight = 1;
        for (qsizetype i = 1; i < fields.size(); ++i) {
            const QByteArray f = fields[i].trimmed();
            if (f.startsWith("q=")) {
                bool ok = false;
                weight = f.mid(2).toDouble(&ok);
                // An unreadable q value weighs 0, the same as q=0.
                if (!ok)
                    weight = 0;
            }
        }
        // The test is strictly greater, so among equal weights the first tag listed stays; e.g.
        // "en;q=0.8, ru, de" picks ru with weight 1.
        if (weight > bestWeight) {
            bestWeight = weight;
            best = tag;
        }
    }
    // Only ru or a ru- subtag gives Russian; every other tag, and an empty header, gives English.
    return best == "ru" || best.startsWith("ru-") ? QStringLiteral("ru") : QStringLiteral("en");
}

} // namespace server::web
