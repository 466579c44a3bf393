#include "reports/engine/chainsource.h"

#include "common/capacity.h"
#include "common/chain/schema.h"
#include "reports/engine/chainplan.h"
#include "reports/engine/entries.h"
#include "platform/pg/pg.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QTimeZone>


#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>

namespace reports {

namespace {

using Result = pg::Result;

std::string arrayOf(const std::vector<std::string> &items)
{
    return pg::ArrayOf(items);
}

std::string arrayOf(const std::vector<int> &items)
{
    return pg::ArrayOf(items);
}

std::string isoDay(const QDate &d)
{
    return d.toString(Qt::ISODate).toStdString();
}

std::string utcMidnight(const QDate &d)
{
    return isoDay(d) + " 00:00:00+00";
}

QString twoDigits(const QString &number)
{
    const QString t = number.trimmed();
    return t.size() >= 2 ? t : QString(2 - t.size(), u'0') + t;
}

// A report's sums in one pass over the passages, grouped by site, group of days, cell and key: a
// cell is a set of minutes of the day that lie in the same of the day's conditions ($1 gives each
// day from $3 its set of conditions, -1 none asked; $2 each set's 1440 minutes their cell, -1 in
// none); $9 gives each day its group (days whose sums add into the same rows), -1 none asked. The
// program adds the cells' sums into each condition and entry. No join with the question's lists:
// the plan cannot go wrong on their sizes, and each row is read once. The minute of the day comes
// from the epoch of the local time the site wrote (no zone, no calendar breakdown) and the cell is
// computed once a row, the minutes in no condition dropped after the grouping (OFFSET 0 keeps
// that filter from being pushed back into the rows). Doors are keyed by controller, door and
// direction, halls by both sides.
#define OVI_SUMS(keys, filter)                                                                                  \
    "SELECT g.site, g.grp, g.cell, g.a, g.b, g.x, g.c1, g.c2 FROM ("                                          \
    " SELECT p.site, ($9::int[])[p.day - $3::date + 1] AS grp, k.cell, " keys ","                              \
    "  sum(p.count_1) AS c1, sum(p.count_2) AS c2"                                                             \
    "  FROM ovimetra.passages p"                                                                               \
    "  CROSS JOIN LATERAL (SELECT floor(date_part('epoch', p.local_time) / 60)::bigint AS m) l"                \
    "  CROSS JOIN LATERAL (SELECT ($2::int[])[($1::int[])[p.day - $3::date + 1] * 1440"                       \
    "   + ((l.m % 1440 + 1440) % 1440)::int + 1] AS cell) k"                                                   \
    "  WHERE p.site = ANY($6::text[]) AND p.day BETWEEN $3::date AND $4::date"                                \
    "   AND p.event_time >= $7::timestamptz AND p.event_time < $8::timestamptz AND " filter                     \
    "  GROUP BY 1, 2, 3, 4, 5, 6 OFFSET 0) g WHERE g.cell >= 0"

#define OVI_DOOR_KEYS "p.controller AS a, p.door AS b, p.direction AS x"
#define OVI_DOOR_FILTER(keys) "p.controller = ANY(" keys "::text[])"
#define OVI_HALL_KEYS "p.hall_1 AS a, p.hall_2 AS b, 0 AS x"
#define OVI_HALL_FILTER(keys) "(p.hall_1 = ANY(" keys "::text[]) OR p.hall_2 = ANY(" keys "::text[]))"
const char *const kDoorSums = OVI_SUMS(OVI_DOOR_KEYS, OVI_DOOR_FILTER("$5"));
const char *const kHallSums = OVI_SUMS(OVI_HALL_KEYS, OVI_HALL_FILTER("$5"));

// The days each site shipped a day table of in the days from $2 to $3 (a table is shipped whole,
// its mark with it): per site and block of 31 days from $2, a bit per day of the block (integer
// arithmetic only: the statement runs at every run's start).
const char *const kMarks =
    "SELECT site, (day - $2::date) / 31, bit_or(1::bigint << ((day - $2::date) % 31))"
    " FROM ovimetra.passage_marks WHERE site = ANY($1::text[]) AND day BETWEEN $2::date AND $3::date GROUP BY 1, 2";

// A report's sums from the month sums, where every day a site shipped in each month from $2 to $3
// is asked and in one group, the same for every site ($4 gives each month from $2, by the days
// from $2 to its first, its group), and every condition keeps whole hours ($5 gives each group its
// set of conditions; $6 each set's 1440 minutes their cell, -1 in none; $7 the controllers or
// halls). The keys are the passages'.
// The sums' rows of the sites $1 from $2 to $3 (both sums tables key them alike).
#define OVI_SUMS_OF(column) " WHERE p.site = ANY($1::text[]) AND p." column " BETWEEN $2::date AND $3::date AND "
#define OVI_MONTH_SUMS(keys, filter)                                                                            \
    "SELECT p.site, g.grp, k.cell, " keys ", sum(p.count_1), sum(p.count_2)"                                  \
    " FROM ovimetra.month_hours p"                                                                             \
    " CROSS JOIN LATERAL (SELECT ($4::int[])[p.month - $2::date + 1] AS grp) g"                               \
    " CROSS JOIN LATERAL (SELECT ($6::int[])[($5::int[])[g.grp + 1] * 1440 + p.hour * 60 + 1] AS cell) k"    \
    OVI_SUMS_OF("month") "k.cell >= 0 AND " filter " GROUP BY 1, 2, 3, 4, 5, 6"

const char *const kDoorMonthSums = OVI_MONTH_SUMS(OVI_DOOR_KEYS, OVI_DOOR_FILTER("$7"));
const char *const kHallMonthSums = OVI_MONTH_SUMS(OVI_HALL_KEYS, OVI_HALL_FILTER("$7"));

// A report's sums from the day sums, where every condition keeps each quarter hour's minutes but
// the first in one cell: the days from $2 to $3 as the passages' statement gives them ($4 each
// day's set of conditions, $5 each day's group, -1 none asked), $6 each set's 96 quarter hours
// two cells, that of the first minute and that of the others (-1 in none), $7 the controllers or
// halls, $8 the days asked, $9 and $10 the first and last quarter hour any condition keeps (ranges
// of the day sums' key, not every quarter hour of every day). Grouped by both cells: the program adds the first minute's sums to the one, the rest to
// the other.
// The sums by quarter hour: both cells of each row's quarter ($6 at g.at), the rows in neither left.
#define OVI_QUARTERS_SELECT(keys)                                                                               \
    "SELECT p.site, g.grp, ($6::int[])[g.at + 1], ($6::int[])[g.at + 2], " keys ", sum(p.first_1), sum(p.first_2),"  \
    " sum(p.count_1), sum(p.count_2)"
#define OVI_QUARTERS_IN_CELLS(filter) \
    "g.grp >= 0 AND (($6::int[])[g.at + 1] >= 0 OR ($6::int[])[g.at + 2] >= 0) AND " filter " GROUP BY 1, 2, 3, 4, 5, 6, 7"
#define OVI_DAY_SUMS(keys, filter)                                                                              \
    OVI_QUARTERS_SELECT(keys) " FROM ovimetra.day_slots p CROSS JOIN LATERAL (SELECT ($5::int[])[p.day - $2::date + 1]" \
    " AS grp, (($4::int[])[p.day - $2::date + 1] * 96 + p.slot) * 2 AS at) g"                                        \
    OVI_SUMS_OF("day") "p.day = ANY($8::date[]) AND p.slot BETWEEN $9::int AND $10::int AND " OVI_QUARTERS_IN_CELLS(filter)
// by door (controller, door, direction), by hall (both sides)
const char *const kDoorDaySums = OVI_DAY_SUMS(OVI_DOOR_KEYS, OVI_DOOR_FILTER("$7"));
const char *const kHallDaySums = OVI_DAY_SUMS(OVI_HALL_KEYS, OVI_HALL_FILTER("$7"));

// From the sums by day, where each day's conditions all take the whole day: the days from $2 to
// $3, $4 each day's group and $5 its one cell (-1 none asked), $6 the controllers or halls.
#define OVI_DAY_TOTALS(keys, filter)                                                                            \
    "SELECT p.site, g.grp, g.cell, " keys ", sum(p.count_1), sum(p.count_2) FROM ovimetra.day_totals p"         \
    " CROSS JOIN LATERAL (SELECT ($4::int[])[p.day - $2::date + 1] AS grp, ($5::int[])[p.day - $2::date + 1] AS cell) g" \
    OVI_SUMS_OF("day") "g.grp >= 0 AND g.cell >= 0 AND " filter " GROUP BY 1, 2, 3, 4, 5, 6"
const char *const kDoorDayTotals = OVI_DAY_TOTALS(OVI_DOOR_KEYS, OVI_DOOR_FILTER("$6"));
const char *const kHallDayTotals = OVI_DAY_TOTALS(OVI_HALL_KEYS, OVI_HALL_FILTER("$6"));

// From the sums by month, weekday and hour, where each month's days of each weekday are asked
// alike and every condition keeps whole hours: $4 each month's weekdays their group (by the days
// from $2 to the month's first, times 7, plus the weekday, 1 Monday), $5 each group's set of
// conditions, $6 each set's 1440 minutes their cell, $7 the controllers or halls.
#define OVI_WEEKDAY_HOURS(keys, filter)                                                                         \
    "SELECT p.site, g.grp, k.cell, " keys ", sum(p.count_1), sum(p.count_2) FROM ovimetra.weekday_hours p"      \
    " CROSS JOIN LATERAL (SELECT ($4::int[])[(p.month - $2::date) * 7 + p.weekday] AS grp) g"                  \
    " CROSS JOIN LATERAL (SELECT ($6::int[])[($5::int[])[g.grp + 1] * 1440 + p.hour * 60 + 1] AS cell) k"    \
    OVI_SUMS_OF("month") "k.cell >= 0 AND " filter " GROUP BY 1, 2, 3, 4, 5, 6"
const char *const kDoorWeekdayHours = OVI_WEEKDAY_HOURS(OVI_DOOR_KEYS, OVI_DOOR_FILTER("$7"));
const char *const kHallWeekdayHours = OVI_WEEKDAY_HOURS(OVI_HALL_KEYS, OVI_HALL_FILTER("$7"));

// From the sums by month and quarter hour, where whole months are asked as for the month sums and
// every condition keeps each quarter hour's minutes but the first in one cell: $4 each month's
// group, $5 each group's set of conditions, $6 each set's quarter hours their two cells as for
// the day sums, $7 the controllers or halls, $8 and $9 the first and last quarter hour kept.
#define OVI_MONTH_QUARTERS(keys, filter)                                                                        \
    OVI_QUARTERS_SELECT(keys) " FROM ovimetra.month_quarters p"                                                \
    " CROSS JOIN LATERAL (SELECT ($4::int[])[p.month - $2::date + 1] AS grp) m"                               \
    " CROSS JOIN LATERAL (SELECT m.grp, (($5::int[])[m.grp + 1] * 96 + p.slot) * 2 AS at) g"                  \
    OVI_SUMS_OF("month") "p.slot BETWEEN $8::int AND $9::int AND " OVI_QUARTERS_IN_CELLS(filter)
const char *const kDoorMonthQuarters = OVI_MONTH_QUARTERS(OVI_DOOR_KEYS, OVI_DOOR_FILTER("$7"));
const char *const kHallMonthQuarters = OVI_MONTH_QUARTERS(OVI_HALL_KEYS, OVI_HALL_FILTER("$7"));

// The passages of the edges (minutes of a quarter hour the sums gave to the cell most of its
// minutes lie in, not theirs) beside the sums: the passages whose local time of day lies in one
// of the edges' runs (ranges of the index by site and local time of day, $11 on in pairs), each
// added into its minute's own cell ($2: each set's 1440 minutes, -1 where no edge) and taken from
// the cell the sums gave it ($10 likewise); the days from $3 to $4, $5 each day's set, $6 its
// group, as the passages' statement gives them; $7 the controllers or halls; $8 and $9 the UTC
// window of the days. A statement of two cells (the sums by quarter hour) gets the edge's sums as
// its first minute's, none as the others'.
std::string edgeSums(bool doors, bool twoCells, int at, size_t ranges)
{
    const auto n = [&](size_t k) { return "$" + std::to_string(size_t(at) + k); };
    const std::string keys = doors ? OVI_DOOR_KEYS : OVI_HALL_KEYS;
    const std::string filter = doors ? "p.controller = ANY(" + n(7) + "::text[])"
                                     : "(p.hall_1 = ANY(" + n(7) + "::text[]) OR p.hall_2 = ANY(" + n(7) + "::text[]))";
    std::string times;
    for (size_t r = 0; r < ranges; ++r)
        times += (r ? " OR " : "") + ("p.local_time::time BETWEEN " + n(11 + 2 * r) + "::time AND " + n(12 + 2 * r) + "::time");
    const std::string minute = "d.st * 1440 + ((l.m % 1440 + 1440) % 1440)::int + 1";
    return "SELECT g.site, g.grp, g.cell" + std::string(twoCells ? ", -1" : "") + ", g.a, g.b, g.x, g.c1, g.c2"
           + (twoCells ? ", g.c1, g.c2" : "") + " FROM ("
           " SELECT p.site, d.grp, v.cell, " + keys + ", sum(v.sign * p.count_1) AS c1, sum(v.sign * p.count_2) AS c2"
           " FROM ovimetra.passages p"
           " CROSS JOIN LATERAL (SELECT floor(date_part('epoch', p.local_time) / 60)::bigint AS m) l"
           " CROSS JOIN LATERAL (SELECT (" + n(5) + "::int[])[p.day - " + n(3) + "::date + 1] AS st, (" + n(6) + "::int[])[p.day - "
           + n(3) + "::date + 1] AS grp) d"
             " CROSS JOIN LATERAL (VALUES ((" + n(2) + "::int[])[" + minute + "], 1), ((" + n(10) + "::int[])[" + minute + "], -1)) v(cell, sign)"
             " WHERE p.site = ANY(" + n(1) + "::text[]) AND (" + times + ") AND p.day BETWEEN " + n(3) + "::date AND " + n(4)
           + "::date AND p.event_time >= " + n(8) + "::timestamptz AND p.event_time < " + n(9) + "::timestamptz AND " + filter
           + " GROUP BY 1, 2, 3, 4, 5, 6 OFFSET 0) g WHERE g.cell >= 0 AND g.grp >= 0";
}

// From the sums by month, weekday and quarter hour, where each month's days of each weekday are
// asked alike (as for the sums by weekday and hour) and every condition keeps each quarter hour's
// minutes but the first in one cell: $5 each group's set of conditions, $6 its quarter hours'
// two cells as for the day sums, $7 the controllers or halls, $8 and $9 as for the month's.
#define OVI_WEEKDAY_QUARTERS(keys, filter)                                                                      \
    OVI_QUARTERS_SELECT(keys) " FROM ovimetra.weekday_quarters p"                                              \
    " CROSS JOIN LATERAL (SELECT ($4::int[])[(p.month - $2::date) * 7 + p.weekday] AS grp) m"                  \
    " CROSS JOIN LATERAL (SELECT m.grp, (($5::int[])[m.grp + 1] * 96 + p.slot) * 2 AS at) g"                  \
    OVI_SUMS_OF("month") "p.slot BETWEEN $8::int AND $9::int AND " OVI_QUARTERS_IN_CELLS(filter)
const char *const kDoorWeekdayQuarters = OVI_WEEKDAY_QUARTERS(OVI_DOOR_KEYS, OVI_DOOR_FILTER("$7"));
const char *const kHallWeekdayQuarters = OVI_WEEKDAY_QUARTERS(OVI_HALL_KEYS, OVI_HALL_FILTER("$7"));

// The days whose minute record the site's shipper found damaged: named as the folder names them.
const char *const kDamagedMinutes =
    "SELECT day::text, file, why, header_value, file_value, detail FROM ovimetra.damaged_days"
    " WHERE site = $1 AND kind = 'minutes' AND day >= $2::date AND day < $3::date";

// The minutes of the local days [$4, $5) of one site, each with its local day and offset as the
// site wrote them.
const char *const kMinutes =
    "SELECT o.hall, (extract(hour FROM o.local_time) * 60 + extract(minute FROM o.local_time))::int, o.cnt_min, o.cnt_max,"
    " o.local_time::date::text, o.capacity, o.near_full, o.utc_offset"
    " FROM ovimetra.occupancy o"
    " WHERE o.site = $1 AND o.minute >= $2::timestamptz AND o.minute < $3::timestamptz"
    "  AND o.local_time >= $4::date AND o.local_time < $5::date"
    " ORDER BY o.minute, o.hall";

// The site's offsets through the local days [$2, $3] it shipped: each day's from its first
// instant, then its changes, with the zone they came from; first the zone of the last day it
// shipped before $2 (no offsets), then the site's zone now (no day).
const char *const kDayOffsets =
    "SELECT day::text, floor(extract(epoch FROM since))::bigint, utc_offset, time_zone FROM ("
    " (SELECT 0 AS k, day, since, utc_offset, time_zone FROM ovimetra.day_offsets WHERE site = $1 AND day < $2::date"
    "  ORDER BY day DESC LIMIT 1)"
    " UNION ALL SELECT 1, day, since, utc_offset, time_zone FROM ovimetra.day_offsets"
    "  WHERE site = $1 AND day BETWEEN $2::date AND $3::date"
    " UNION ALL SELECT 2, NULL, NULL, NULL, time_zone FROM ovimetra.sites WHERE site = $1) o ORDER BY k, since";

// Whether the server is a standby, the time its replay reaches (its last replayed commit, to the
// second; none replayed since it started: the checkpoint it started from, which holds every
// commit before it) and whether it lags: that time older than $1 seconds while WAL it received
// waits to be replayed or none arrives (kLagSeconds).
const char *const kReplay =
    "SELECT r.standby, floor(extract(epoch FROM r.at))::bigint, now() - r.at > make_interval(secs => $1::int)"
    "  AND (pg_last_wal_receive_lsn() IS NULL OR pg_last_wal_receive_lsn() > pg_last_wal_replay_lsn()"
    "   OR NOT EXISTS (SELECT 1 FROM pg_stat_wal_receiver))"
    " FROM (SELECT pg_is_in_recovery() AS standby,"
    "  coalesce(pg_last_xact_replay_timestamp(), (pg_control_checkpoint()).checkpoint_time) AS at) r";

} // namespace

// The one connection: statements sent with their values bound, waited for with the poll hook
// asked between; a poll that says stop cancels the statement and ends the connection.
struct ChainSource::Connection {
    std::unique_ptr<pg::Connection> c;
    bool primary = false;   // known not a standby: a primary stays one while connected

    // The statement's rows; none when the caller's poll said stop. Throws SourceError (fail gives
    // the words) for every other end, a statement the source's stop cancelled among them: no
    // caller goes on as if it had answered with no rows.
    Result run(const std::string &sql, const std::vector<std::string> &params, const Poll &poll,
               const std::function<SourceError(const pg::Error &)> &fail)
    {
        const std::vector<pg::Param> values(params.begin(), params.end());
        try {
            // each statement in a transaction of its own (a pooler keeps no session): JIT off, as
            // compiling takes longer than these statements run
            c->execScript("BEGIN; SET LOCAL jit = off");
            Result r = c->exec(sql, values, 0, poll);
            c->exec("COMMIT");
            return r;
        } catch (const pg::Error &e) {
            if (c->ok()) {
                try {
                    c->exec("ROLLBACK");
                } catch (const pg::Error &) {
                    // the connection is given up at the next call
                }
            }
            if (e.fault() == pg::Fault::Cancelled && poll && poll())
                return Result();
            throw fail(e);
        }
    }
};

ChainSource::ChainSource(QString conninfo, QStringList sites, EngineTexts texts)
    : conninfo_(std::move(conninfo)), chosen_(std::move(sites)), texts_(std::move(texts))
{
}

ChainSource::~ChainSource() = default;

void ChainSource::setSites(const QStringList &sites)
{
    std::lock_guard lock(mutex_);
    if (sites == chosen_)
        return;   // the sites found for them still hold
    chosen_ = sites;
    sitesResolved_ = false;
    // the minutes read ahead are the last site's
    minutes_.clear();
    minutesFrom_ = minutesTo_ = QDate();
}

QStringList ChainSource::runSites()
{
    std::lock_guard lock(mutex_);
    QStringList out;
    for (const std::string &s : sitesParam())
        out << QString::fromStdString(s);
    return out;
}

const std::vector<DaySums> *ChainSource::lastSiteSums(const QString &site) const
{
    const auto it = bySite_.find(site);
    return it == bySite_.end() ? nullptr : &it->second;
}

QString ChainSource::where() const
{
    // what the connection string names, without opening it (a password it holds stays out)
    return QString::fromStdString(pg::Describe(conninfo_.toStdString()));
}

std::function<SourceError(const pg::Error &)> ChainSource::failed() const
{
    return [this](const pg::Error &e) { return SourceError(texts_(QStringLiteral("ch5")).arg(where(), faultWords(e))); };
}

QString ChainSource::faultWords(const pg::Error &e) const
{
    // libpq's own words (English, or half of them) go to the terminal for whoever looks into it;
    // the box says the fault's class in the interface language. A wait this program stopped
    // itself has no words of libpq's.
    if (e.fault() != pg::Fault::Cancelled)
        std::fprintf(stderr, "ReportOvimetra: %s: %s\n", qPrintable(where()), e.what());
    const bool rights = e.sqlState().rfind("42501", 0) == 0 || e.sqlState().rfind("28", 0) == 0;
    switch (e.fault()) {
    case pg::Fault::Connection:
        return texts_(QStringLiteral("ch18"));
    case pg::Fault::Cancelled:
        return texts_(QStringLiteral("ch21"));
    case pg::Fault::Login:
        return texts_(QStringLiteral("ch19"));
    default:
        return texts_(rights ? QStringLiteral("ch19") : QStringLiteral("ch20"));
    }
}

ChainSource::Connection &ChainSource::connection()
{
    if (c_ && c_->c->ok())
        return *c_;
    c_.reset();
    auto c = std::make_unique<Connection>();
    pg::Options options;
    options.applicationName = "ReportOvimetra";
    options.stop = stop_;
    try {
        c->c = std::make_unique<pg::Connection>(conninfo_.toStdString(), options);
    } catch (const pg::Error &e) {
        const bool login = e.fault() == pg::Fault::Login;
        if (e.fault() != pg::Fault::Cancelled)
            std::fprintf(stderr, "ReportOvimetra: %s: %s\n", qPrintable(where()), e.what());
        throw SourceError(texts_(login ? QStringLiteral("ch2") : QStringLiteral("ch1")).arg(where()));
    }
    // of the servers the settings may name, the one reached (a socket's folder is not told)
    const std::string host = c->c->host();
    answeredBy_ = host.empty() ? QString() : QString::fromStdString(host + ':' + c->c->port() + '/' + c->c->database());
    chain::SchemaFit fit;
    try {
        // the version this program's steps make (and newer ones whose steps say it still works)
        fit = chain::CheckSchema(*c->c, chain::KnownSchemaVersion());
    } catch (const pg::Error &e) {
        throw failed()(e);
    }
    if (fit.kind == chain::SchemaFit::Kind::NoSchema)
        throw SourceError(texts_(QStringLiteral("ch3")).arg(where()));
    if (!fit.works())
        throw SourceError(texts_(QStringLiteral("ch4")).arg(where()).arg(fit.database).arg(chain::KnownSchemaVersion()));
    c_ = std::move(c);
    return *c_;
}

std::vector<std::string> ChainSource::sitesParam()
{
    if (sitesResolved_)
        return sites_;
    Connection &c = connection();
    Result r = c.run("SELECT site FROM ovimetra.sites ORDER BY site", {}, {}, failed());
    std::vector<std::string> all;
    for (int i = 0; r && i < r.rows(); ++i)
        all.push_back(r.value(i, 0));
    if (chosen_.isEmpty()) {
        sites_ = all;
    } else {
        sites_.clear();
        for (const QString &s : chosen_) {
            const std::string name = s.toStdString();
            if (std::find(all.begin(), all.end(), name) == all.end())
                throw SourceError(texts_(QStringLiteral("ch6")).arg(s));
            if (std::find(sites_.begin(), sites_.end(), name) == sites_.end())
                sites_.push_back(name);
        }
    }
    sitesResolved_ = true;
    return sites_;
}

QStringList ChainSource::siteNames()
{
    std::lock_guard lock(mutex_);
    Result r = connection().run("SELECT site FROM ovimetra.sites ORDER BY site", {}, {}, failed());
    QStringList out;
    for (int i = 0; r && i < r.rows(); ++i)
        out << QString::fromUtf8(r.value(i, 0));
    return out;
}

std::vector<ChainSource::SiteDoor> ChainSource::doors()
{
    std::lock_guard lock(mutex_);
    const std::vector<std::string> sites = sitesParam();
    Result r = connection().run("SELECT DISTINCT ON (site, controller, door) site, controller, door, name FROM ovimetra.doors"
                                " WHERE site = ANY($1::text[]) ORDER BY site, controller, door, valid_from DESC",
                                {arrayOf(sites)}, {}, failed());
    std::vector<SiteDoor> out;
    for (int i = 0; r && i < r.rows(); ++i) {
        out.push_back({QString::fromUtf8(r.value(i, 0)), twoDigits(QString::fromUtf8(r.value(i, 1))),
                       QString::fromUtf8(r.value(i, 2)).trimmed(),
                       QString::fromUtf8(r.value(i, 3)).trimmed()});
    }
    return out;
}

std::vector<ChainSource::SiteHall> ChainSource::siteHalls()
{
    std::lock_guard lock(mutex_);
    const std::vector<std::string> sites = sitesParam();
    Result r = connection().run("SELECT DISTINCT ON (site, hall) site, hall, name, capacity FROM ovimetra.halls"
                                " WHERE site = ANY($1::text[]) ORDER BY site, hall, valid_from DESC",
                                {arrayOf(sites)}, {}, failed());
    std::vector<SiteHall> out;
    for (int i = 0; r && i < r.rows(); ++i) {
        SiteHall h;
        h.site = QString::fromUtf8(r.value(i, 0));
        h.hall.number = twoDigits(QString::fromUtf8(r.value(i, 1)));
        h.hall.name = QString::fromUtf8(r.value(i, 2)).trimmed();
        if (!r.isNull(i, 3)) {
            const qint64 cap = std::atoll(r.value(i, 3));
            if (cap >= common::kCapacityMin && cap <= common::kCapacityMax)
                h.hall.capacity = cap;
        }
        out.push_back(std::move(h));
    }
    return out;
}

std::vector<OffsetFrom> ChainSource::siteOffsets(const QDate &first, const QDate &last)
{
    std::lock_guard lock(mutex_);
    const std::vector<std::string> sites = sitesParam();
    if (sites.size() != 1)
        throw SourceError(texts_(QStringLiteral("ch7")));
    Result r = connection().run(kDayOffsets, {sites.front(), isoDay(first), isoDay(last)}, {}, failed());
    const auto zoneOf = [&](int i) {
        const QByteArray id = r.isNull(i, 3) ? QByteArray() : QByteArray(r.value(i, 3));
        return id.isEmpty() || !QTimeZone::isTimeZoneIdAvailable(id) ? QTimeZone::utc() : QTimeZone(id);
    };
    // the days shipped; a day not shipped takes the zone of the last shipped day before it, else
    // of the first one after it, else the site's now
    struct Shipped {
        std::vector<OffsetFrom> offsets;
        QTimeZone zone;
    };
    std::map<QDate, Shipped> byDay;
    std::optional<QTimeZone> before, now;
    for (int i = 0; r && i < r.rows(); ++i) {
        if (r.isNull(i, 0)) {
            now = zoneOf(i);
            continue;
        }
        const QDate day = QDate::fromString(QString::fromLatin1(r.value(i, 0)), Qt::ISODate);
        if (day < first) {
            before = zoneOf(i);
            continue;
        }
        Shipped &s = byDay[day];
        if (s.offsets.empty())
            s.zone = zoneOf(i);
        s.offsets.push_back({std::atoll(r.value(i, 1)), std::atoi(r.value(i, 2))});
    }
    QTimeZone zone = before ? *before : !byDay.empty() ? byDay.begin()->second.zone : now ? *now : QTimeZone::utc();
    std::vector<OffsetFrom> out;
    const auto add = [&](qint64 since, int minutes) {
        if (out.empty() || out.back().minutes != minutes)
            out.push_back({since, minutes});
    };
    for (QDate d = first; d <= last; d = d.addDays(1)) {
        if (const auto it = byDay.find(d); it != byDay.end()) {
            for (const OffsetFrom &o : it->second.offsets)
                add(o.since, o.minutes);
            zone = it->second.zone;
            continue;
        }
        const QDateTime start(d, QTime(0, 0), zone), end(d.addDays(1), QTime(0, 0), zone);
        add(start.toSecsSinceEpoch(), zone.offsetFromUtc(start) / 60);
        for (const QTimeZone::OffsetData &t : zone.transitions(start, end.addSecs(-1)))
            add(t.atUtc.toSecsSinceEpoch(), t.offsetFromUtc / 60);
    }
    return out;
}

std::vector<HallChoice> ChainSource::halls()
{
    std::vector<SiteHall> all = siteHalls();
    std::lock_guard lock(mutex_);
    // an occupancy run starts here: its minutes are read afresh
    minutes_.clear();
    minutesFrom_ = minutesTo_ = QDate();
    if (sites_.size() > 1)
        throw SourceError(texts_(QStringLiteral("ch7")));
    std::vector<HallChoice> out;
    for (SiteHall &h : all) {
        if (out.empty() || out.back().number != h.hall.number)
            out.push_back(std::move(h.hall));
    }
    return out;
}

std::vector<QDate> ChainSource::days(const QDate &first, const QDate &last)
{
    std::lock_guard lock(mutex_);
    // read afresh at each run's start, kept for its sums; never gone on without them
    marks_.reset();
    if (!readMarks(first, last, {}) || !marks_)
        throw SourceError(texts_(QStringLiteral("ch5")).arg(where(), texts_(QStringLiteral("ch21"))));
    std::vector<bool> any(size_t(marks_->shipped.from.daysTo(marks_->to) + 1));
    for (const auto &[site, shipped] : marks_->shipped.days) {
        for (size_t d = 0; d < shipped.size(); ++d)
            any[d] = any[d] || shipped[d];
    }
    std::vector<QDate> out;
    for (QDate day = first; day <= last; day = day.addDays(1)) {
        if (any[size_t(marks_->shipped.from.daysTo(day))])
            out.push_back(day);
    }
    return out;
}

std::optional<std::vector<DaySums>> ChainSource::sums(const SumsQuestion &q, const Poll &poll)
{
    std::lock_guard lock(mutex_);
    bySite_.clear();
    const size_t entries = size_t(q.entries.size());
    std::vector<DaySums> out(q.days.size());
    if (q.days.empty() || entries == 0) {
        for (size_t i = 0; i < q.days.size(); ++i)
            out[i].values.assign(entries * q.days[i].count, 0);
        for (const std::string &s : sitesParam())
            bySite_[QString::fromStdString(s)] = out;
        return out;
    }
    const std::vector<std::string> sites = sitesParam();
    const chainplan::Cells cellsOfQ = chainplan::cellsOf(q);
    const std::vector<int> &canonOf = cellsOfQ.canonOf, &cells = cellsOfQ.cells, &setOfDay = cellsOfQ.setOfDay,
                           &groupOfDay = cellsOfQ.groupOfDay;
    const std::vector<std::vector<int>> &condsOfCell = cellsOfQ.condsOfCell;
    const std::vector<size_t> &firstDayOf = cellsOfQ.firstDayOf;
    const QDate first = cellsOfQ.first, last = cellsOfQ.last;

    // The entries by key (entries.h forms, checked before a run): a door's controller and door
    // with the DIRECTION whose COUNT_1 counts; a hall with the side whose COUNT_1 counts.
    const bool doors = q.type == 1 || q.type == 3;
    struct Entry {
        size_t index;
        std::string a, b;
        int x;
    };
    std::vector<Entry> keyed;
    std::vector<std::string> keys;
    for (size_t e = 0; e < entries; ++e) {
        const QString &entry = q.entries[qsizetype(e)];
        const bool in = entry.endsWith(u'>');
        Entry k{e, entry.left(2).toStdString(), doors ? entry.mid(3, 1).toStdString() : std::string(), 0};
        k.x = doors ? (in ? 0 : 1) : (in ? 2 : 1);
        if (std::find(keys.begin(), keys.end(), k.a) == keys.end())
            keys.push_back(k.a);
        keyed.push_back(std::move(k));
    }

    // the marks days() read serve when they cover the months asked of the same sites
    const QDate fromMonth(first.year(), first.month(), 1), toMonth(last.year(), last.month(), 1);
    if (!marks_ || marks_->sites != sites || marks_->shipped.from > fromMonth || marks_->to < toMonth.addMonths(1).addDays(-1)) {
        if (!readMarks(first, last, poll))
            return std::nullopt;
    }
    const chainplan::Plan plan = chainplan::planOf(cellsOfQ, marks_->shipped);
    const Reads reads = plan.reads;
    const bool twoCells = reads == Reads::DaySlots || reads == Reads::MonthQuarters || reads == Reads::WeekdayQuarters;
    // the first and last quarter hour any condition keeps: the sums by quarter hour read those
    int lo = 95, hi = 0;
    for (size_t i = 0; i < plan.quarterCells.size(); ++i) {
        if (plan.quarterCells[i] >= 0) {
            lo = std::min(lo, int(i / 2 % 96));
            hi = std::max(hi, int(i / 2 % 96));
        }
    }
    std::vector<std::string> params;
    const std::vector<std::string> months = {arrayOf(sites), isoDay(fromMonth), isoDay(toMonth), arrayOf(plan.groupOfBucket)};
    switch (reads) {
    case Reads::MonthHours:
    case Reads::WeekdayHours:
        params = months;
        params.insert(params.end(), {arrayOf(cellsOfQ.setOfGroup), arrayOf(plan.sumCells), arrayOf(keys)});
        statement_ = {reads == Reads::MonthHours ? (doors ? kDoorMonthSums : kHallMonthSums)
                                                 : (doors ? kDoorWeekdayHours : kHallWeekdayHours),
                      std::move(params), reads};
        break;
    case Reads::MonthQuarters:
        params = months;
        params.insert(params.end(), {arrayOf(cellsOfQ.setOfGroup), arrayOf(plan.quarterCells), arrayOf(keys), std::to_string(lo),
                                     std::to_string(hi)});
        statement_ = {doors ? kDoorMonthQuarters : kHallMonthQuarters, std::move(params), reads};
        break;
    case Reads::WeekdayQuarters:
        params = months;
        params.insert(params.end(), {arrayOf(cellsOfQ.setOfGroup), arrayOf(plan.quarterCells), arrayOf(keys), std::to_string(lo),
                                     std::to_string(hi)});
        statement_ = {doors ? kDoorWeekdayQuarters : kHallWeekdayQuarters, std::move(params), reads};
        break;
    case Reads::DayTotals:
        statement_ = {doors ? kDoorDayTotals : kHallDayTotals,
                      {arrayOf(sites), isoDay(first), isoDay(last), arrayOf(groupOfDay), arrayOf(plan.cellOfDay), arrayOf(keys)},
                      reads};
        break;
    case Reads::DaySlots: {
        // only the days asked and the quarter hours any of their conditions keep: ranges of the
        // day sums' key, never every quarter hour of every day from first to last
        std::vector<std::string> days;
        for (const SumsQuestion::Day &d : q.days)
            days.push_back(isoDay(d.date));
        statement_ = {doors ? kDoorDaySums : kHallDaySums,
                      {arrayOf(sites), isoDay(first), isoDay(last), arrayOf(setOfDay), arrayOf(groupOfDay),
                       arrayOf(plan.quarterCells), arrayOf(keys), arrayOf(days), std::to_string(lo), std::to_string(hi)},
                      reads};
        break;
    }
    case Reads::Passages:
        // a day's passages lie within a day of its UTC date whatever the site's zone
        statement_ = {doors ? kDoorSums : kHallSums,
                      {arrayOf(setOfDay), arrayOf(cells), isoDay(first), isoDay(last), arrayOf(keys), arrayOf(sites),
                       utcMidnight(first.addDays(-2)), utcMidnight(last.addDays(3)), arrayOf(groupOfDay)},
                      reads};
        break;
    }
    if (!plan.edges.empty()) {
        // the edges' passages beside the sums, or alone where they hold every minute asked
        // the edges' ranges of minutes, each minute once
        std::vector<std::pair<int, int>> ranges;
        for (const chainplan::Edge &e : plan.edges)
            ranges.push_back({e.firstMinute, e.lastMinute});
        std::sort(ranges.begin(), ranges.end());
        std::vector<std::pair<int, int>> merged;
        for (const auto &r : ranges) {
            if (!merged.empty() && r.first <= merged.back().second + 1)
                merged.back().second = std::max(merged.back().second, r.second);
            else
                merged.push_back(r);
        }
        // a day's passages lie within a day of its UTC date whatever the site's zone
        std::vector<std::string> edgeParams = {arrayOf(sites),      arrayOf(plan.edgeCells),        isoDay(first),
                                               isoDay(last),        arrayOf(setOfDay),              arrayOf(groupOfDay),
                                               arrayOf(keys),       utcMidnight(first.addDays(-2)), utcMidnight(last.addDays(3)),
                                               arrayOf(plan.fromCells)};
        for (const auto &[lo, hi] : merged) {
            edgeParams.push_back(QTime(0, 0).addSecs(lo * 60).toString(u"HH:mm:ss").toStdString());
            edgeParams.push_back(QTime(0, 0).addSecs(hi * 60).toString(u"HH:mm").toStdString() + ":59.999999");
        }
        const int at = plan.sums ? int(statement_.params.size()) : 0;
        const std::string edges = edgeSums(doors, twoCells, at, merged.size());
        statement_.sql = plan.sums ? statement_.sql + " UNION ALL " + edges : edges;
        if (!plan.sums)
            statement_.params.clear();
        statement_.params.insert(statement_.params.end(), edgeParams.begin(), edgeParams.end());
        statement_.edges = plan.edges.size();
    }
    if (!readReplay(poll))
        return std::nullopt;
    Result r = connection().run(statement_.sql, statement_.params, poll, failed());
    if (!r)
        return std::nullopt;

    // (site, group, canonical condition, entry) -> sum
    const size_t conds = cellsOfQ.conditions, groups = firstDayOf.size();
    std::map<QString, std::vector<qint64>> siteSums;   // group * conds * entries + cond * entries + entry
    for (const std::string &s : sites)
        siteSums[QString::fromStdString(s)].assign(groups * conds * entries, 0);
    QString lastSite;
    std::vector<qint64> *sumsOfSite = nullptr;
    for (int i = 0; i < r.rows(); ++i) {
        const char *site = r.value(i, 0);
        if (!sumsOfSite || lastSite != QLatin1String(site)) {
            lastSite = QString::fromUtf8(site);
            const auto it = siteSums.find(lastSite);
            sumsOfSite = it == siteSums.end() ? nullptr : &it->second;
        }
        if (!sumsOfSite || r.isNull(i, 1))
            continue;
        const int group = std::atoi(r.value(i, 1));
        // the sums by quarter hour give two cells (a quarter's first minute, its others) and both sums
        const int at = twoCells ? 1 : 0;
        const char *a = r.value(i, 3 + at), *b = r.value(i, 4 + at);
        const int x = std::atoi(r.value(i, 5 + at));
        const qint64 c1 = std::atoll(r.value(i, 6 + at)), c2 = std::atoll(r.value(i, 7 + at));
        const auto add = [&](const char *cellText, qint64 count1, qint64 count2) {
            const int cell = cellText[0] ? std::atoi(cellText) : -1;   // NULL: in no cell
            if (group < 0 || size_t(group) >= groups || cell < 0 || size_t(cell) >= condsOfCell.size())
                return;
            for (const Entry &e : keyed) {
                qint64 value = 0;
                if (doors) {
                    if (e.a != a || e.b != b)
                        continue;
                    value = (x == e.x ? count1 : 0) + (x == 1 - e.x ? count2 : 0);
                } else {
                    // e.x 2: into the hall, whose passages have it on side 2 for COUNT_1, side 1 for COUNT_2
                    const bool on1 = e.a == (e.x == 2 ? b : a), on2 = e.a == (e.x == 2 ? a : b);
                    if (!on1 && !on2)
                        continue;
                    value = (on1 ? count1 : 0) + (on2 ? count2 : 0);
                }
                for (int c : condsOfCell[size_t(cell)])
                    (*sumsOfSite)[(size_t(group) * conds + size_t(c)) * entries + e.index] += value;
            }
        };
        add(r.value(i, 2), c1, c2);
        if (twoCells)
            add(r.value(i, 3), std::atoll(r.value(i, 9)) - c1, std::atoll(r.value(i, 10)) - c2);
    }
    // each group's sums on its first day, its other days nothing
    std::vector<int> groupFirstAt(q.days.size(), -1);
    for (size_t g = 0; g < groups; ++g)
        groupFirstAt[firstDayOf[g]] = int(g);
    const auto answer = [&](const std::vector<qint64> &sums, size_t i) {
        const SumsQuestion::Day &d = q.days[i];
        DaySums day;
        day.values.assign(entries * d.count, 0);
        const int g = groupFirstAt[i];
        for (size_t e = 0; g >= 0 && e < entries; ++e) {
            for (size_t c = 0; c < d.count; ++c)
                day.values[e * d.count + c] = sums[(size_t(g) * conds + size_t(canonOf[d.first + c])) * entries + e];
        }
        return day;
    };
    for (size_t i = 0; i < q.days.size(); ++i)
        out[i].values.assign(entries * q.days[i].count, 0);
    for (const auto &[site, sums] : siteSums) {
        std::vector<DaySums> &own = bySite_[site];
        for (size_t i = 0; i < q.days.size(); ++i) {
            own.push_back(answer(sums, i));
            for (size_t k = 0; k < own.back().values.size(); ++k)
                out[i].values[k] += own.back().values[k];
        }
    }
    return out;
}

bool ChainSource::readMarks(const QDate &first, const QDate &last, const Poll &poll)
{
    const std::vector<std::string> sites = sitesParam();
    const QDate from(first.year(), first.month(), 1), to = QDate(last.year(), last.month(), 1).addMonths(1).addDays(-1);
    Result r = connection().run(kMarks, {arrayOf(sites), isoDay(from), isoDay(to)}, poll, failed());
    if (!r)
        return false;
    marks_ = Marks{sites, {from, {}}, to};
    const size_t span = size_t(from.daysTo(to) + 1);
    for (int i = 0; i < r.rows(); ++i) {
        std::vector<bool> &shipped = marks_->shipped.days[r.value(i, 0)];
        shipped.resize(span);
        const qint64 block = std::atoll(r.value(i, 1));
        const quint64 bits = std::strtoull(r.value(i, 2), nullptr, 10);
        for (qint64 d = 0; d < 31; ++d) {
            const qint64 at = block * 31 + d;
            if ((bits >> d) & 1u && at >= 0 && size_t(at) < span)
                shipped[size_t(at)] = true;
        }
    }
    return true;
}

const char *ChainSource::nameOf(Reads reads)
{
    switch (reads) {
    case Reads::MonthHours: return "month sums";
    case Reads::DayTotals: return "sums by day";
    case Reads::WeekdayHours: return "sums by weekday and hour";
    case Reads::MonthQuarters: return "sums by month and quarter hour";
    case Reads::DaySlots: return "day sums";
    case Reads::WeekdayQuarters: return "sums by weekday and quarter hour";
    case Reads::Passages: break;
    }
    return "passages";
}

MinuteDay ChainSource::occupancyDay(const QDate &day, const std::function<void(std::span<const MinuteRow>)> &give)
{
    MinuteDay out;
    std::vector<MinuteRow> rows;
    {
        std::lock_guard lock(mutex_);
        try {
            if (!minutesFrom_.isValid() || day < minutesFrom_ || day >= minutesTo_)
                readMinutes(day);
            if (const auto it = damagedMinutes_.find(day); it != damagedMinutes_.end()) {
                out.found = true;
                out.damaged = it->second;
                return out;
            }
            if (const auto it = minutes_.find(day); it != minutes_.end())
                rows = it->second;
        } catch (const SourceError &e) {
            // the chain's fault, not the day's: the run ends with it
            out.fault = e.message();
            return out;
        }
    }
    out.found = !rows.empty();
    out.rowsRead = qint64(rows.size());
    if (!rows.empty())
        give(std::span<const MinuteRow>(rows));
    return out;
}

bool ChainSource::readReplay(const Poll &poll)
{
    Connection &c = connection();
    if (c.primary)
        return true;
    const Result r = c.run(kReplay, {std::to_string(kLagSeconds)}, poll, failed());
    if (!r)
        return false;
    if (std::strcmp(r.value(0, 0), "t") != 0) {
        c.primary = true;
        return true;
    }
    if (r.isNull(0, 1) || std::strcmp(r.value(0, 2), "t") != 0)
        return true;
    const QDateTime at = QDateTime::fromSecsSinceEpoch(std::atoll(r.value(0, 1)));
    if (!asOf_ || at < *asOf_)
        asOf_ = at;
    return true;
}

std::optional<QDateTime> ChainSource::asOf() const
{
    std::lock_guard lock(mutex_);
    return asOf_;
}

QString ChainSource::answeredBy() const
{
    std::lock_guard lock(mutex_);
    return answeredBy_;
}

void ChainSource::readMinutes(const QDate &day)
{
    // a run asks its days in turn: the minutes of a month from the day asked are read at once
    const std::vector<std::string> sites = sitesParam();
    if (sites.size() != 1)
        throw SourceError(texts_(QStringLiteral("ch7")));
    const QDate to = day.addDays(kMinuteBlockDays);
    readReplay({});
    Result r = connection().run(kMinutes, {sites.front(), utcMidnight(day.addDays(-2)), utcMidnight(to.addDays(2)),
                                           isoDay(day), isoDay(to)},
                                {}, failed());
    minutes_.clear();
    for (int i = 0; r && i < r.rows(); ++i) {
        MinuteRow m;
        const QByteArray hall = QByteArray(r.value(i, 0)).trimmed();
        if (hall.size() == 2 && hall[0] >= '0' && hall[0] <= '9' && hall[1] >= '0' && hall[1] <= '9')
            m.hall = (hall[0] - '0') * 10 + (hall[1] - '0');
        m.minute = std::atoi(r.value(i, 1));
        if (m.hall >= 0) {
            m.lowest = std::atoll(r.value(i, 2));
            m.highest = std::atoll(r.value(i, 3));
        }
        // capacity NULL is none (0) where the minute keeps a near line; a minute shipped from a
        // table without the fields keeps neither (no capacity kept)
        if (!r.isNull(i, 5))
            m.capacity = std::atoll(r.value(i, 5));
        else if (!r.isNull(i, 6))
            m.capacity = 0;
        if (!r.isNull(i, 6))
            m.nearFull = std::atoi(r.value(i, 6));
        m.offset = std::atoi(r.value(i, 7));
        minutes_[QDate::fromString(QString::fromLatin1(r.value(i, 4)), Qt::ISODate)].push_back(m);
    }
    damagedMinutes_.clear();
    Result d = connection().run(kDamagedMinutes, {sites.front(), isoDay(day), isoDay(to)}, {}, failed());
    for (int i = 0; d && i < d.rows(); ++i) {
        const std::string why = d.value(i, 2);
        DamagedTable t;
        t.file = QString::fromUtf8(d.value(i, 1));
        t.why = why == "short"           ? DamagedTable::Why::Short
                : why == "long"          ? DamagedTable::Why::Long
                : why == "record_length" ? DamagedTable::Why::RecordLength
                : why == "bad_field"     ? DamagedTable::Why::BadField
                                         : DamagedTable::Why::Unreadable;
        if (t.why == DamagedTable::Why::BadField) {
            t.row = std::atoll(d.value(i, 3));
            t.field = QString::fromUtf8(d.value(i, 5));
        }
        else {
            t.headerValue = std::atoll(d.value(i, 3));
            t.fileValue = std::atoll(d.value(i, 4));
        }
        if (t.why == DamagedTable::Why::Unreadable)
            t.detail = QString::fromUtf8(d.value(i, 5)); // the others' words are the report's
        damagedMinutes_[QDate::fromString(QString::fromLatin1(d.value(i, 0)), Qt::ISODate)] = t;
    }
    minutesFrom_ = day;
    minutesTo_ = to;
}

} // namespace reports
