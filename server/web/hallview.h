#pragma once
// What the web side shows of the halls: a copy of the hall registry taken at each refresh, with
// the times the registry does not keep (when a hall's figures last changed, since when its count
// has not been valid). Pure: the service feeds it snapshots and a time; tests feed it tables.
//
//   HallBook book;
//   if (book.Update(monitors, capacities, registry.NearFull(), now))
//       send(HallsJson(book.Halls()));
//
// The JSON, the metrics text, the key check and the page language are functions of their
// arguments alone.

#include "common/capacity.h"
#include "common/monitorlink.h"
#include "server/service/hallregistry.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <optional>
#include <vector>

namespace server::web {

struct HallView {
    QString Id;                  // "01".."99"
    QString Name;
    std::optional<qint32> Count; // the last valid count while not valid; none before the first of a run
    std::optional<int> Capacity; // none for 0
    int NearFull = common::kNearFullDefault;
    std::optional<common::Fill> Fill; // of the count, when there is one
    bool Valid = false;
    qint32 State = 0;            // the registry's state: 0 when the count is valid
    QDateTime Updated;           // when the figures last changed
    QDateTime InvalidSince;      // set while not valid

    bool operator==(const HallView &) const = default;
};

class HallBook {
public:
    // Takes a new snapshot (halls in number order). True when anything shown changed; a hall's
    // Updated moves only when its own figures changed, InvalidSince when it stopped being valid.
    // A hall is valid only with state 0 while its round is current (CountsCurrent); the
    // registry's entry count of a hall not valid is not shown: the last valid count of the same
    // run is, and none in a new run (the registry's Run()).
    bool Update(const std::vector<ovlink::OvmetMonitor> &monitors, const std::vector<ovlink::HallCapacity> &capacities,
                int nearFull, const QDateTime &now, quint64 run = 0, bool current = true);
    const std::vector<HallView> &Halls() const { return halls_; }
    // Whether the last update had the round current.
    bool Current() const { return current_; }
    // The time of the last update that changed anything (the pages' "last update").
    const QDateTime &LastChange() const { return lastChange_; }

private:
    std::vector<HallView> halls_;
    QDateTime lastChange_;
    quint64 run_ = 0;
    bool current_ = true;
};

// "unlimited", "below", "near", "full".
QString FillName(common::Fill fill);
// id, name, count (null before the first valid count of a run), capacity (null for none),
// nearFull, fill (null without a count), valid, updated (ISO 8601 with the offset), and
// invalidSince while not valid.
QJsonObject HallJson(const HallView &hall);
// The array of every hall, compact.
QByteArray HallsJson(const std::vector<HallView> &halls);

// What the metrics tell beside the halls; a figure that is not known yet stays empty.
struct ServerFigures {
    std::optional<int> ControllersPolled;     // controllers in the counter list
    std::optional<int> ControllersAnswering;  // of those the last round of this run polled, those that answered
    std::optional<double> LastRoundSeconds;   // the last polling round, queued to totals
    std::optional<quint64> Rounds;            // polling rounds completed
    std::optional<quint64> TransactionsStored;
    std::optional<int> MonitorsConnected;
    bool Running = false;                     // the server is started
    // The counters timer's period while the counts' age is judged (CountsCurrent); none: the
    // registry's states alone say what is valid.
    std::optional<int> PollingPeriodMs;
};

// The monitor link judges a round's age by the same rule.
using server::RoundAllowanceMs;
// Whether the counts of the round queued at roundAt may be shown as valid at now (both on the
// monotonic clock; roundAt negative: no round in this run): always without a period in figures,
// else only while running and within the allowance.
bool CountsCurrent(const ServerFigures &figures, qint64 roundAt, qint64 now);

// The web side's own connections.
struct WebClients {
    int connections = 0; // every open connection, streams among them
    int streams = 0;     // the open /events streams
};

// The Prometheus text format (version 0.0.4). A hall without a count has no visitors and no
// full sample; its valid sample is 0.
QByteArray MetricsText(const std::vector<HallView> &halls, const ServerFigures &figures, const WebClients &web);

// Whether given equals key, in a time that depends on their lengths only. An empty key
// matches nothing.
bool KeyMatches(const QByteArray &given, const QByteArray &key);

// "ru" or "en": lang when it is one of them, else Russian when the browser's first language
// is Russian, else English.
QString PageLanguage(const QString &lang, const QByteArray &acceptLanguage);

} // namespace server::web
