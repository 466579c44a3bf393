#pragma once
// The chain database (PostgreSQL, schema ovimetra) as a report's source: every chosen site's
// passages and occupancy minutes, read through libpq as a reading role.
//
//     reports::ChainSource chain("host=hq dbname=chain user=ovimetra_reader_hq", {"north"});
//     auto sums = chain.sums(question, poll);    // one grouped query; poll may cancel it
//     chain.lastBySite();                        // the same answers, one set per site
//
// Sums: one statement per report, grouped in the database by site, group of days (days.group),
// condition and entry; every value (sites, days, conditions, entries) is bound as a parameter.
// Which sums answer is the plan's (chainplan.h): the coarsest sums that answer the whole quarter
// hours (month sums, sums by day, by weekday and hour or quarter hour, by month and quarter hour,
// the day sums), with only the passages of the edge quarters (an entry starting or ending off the
// quarter, single minutes) beside them in the same statement; every passage only where a day has
// too many edges.
// Each statement runs in a transaction of its own with JIT off. The chosen sites' sums
// are added; a door or hall entry ("01:1: name >", "05: name <") keys each chosen site's own
// door or hall of that number. A passage's time of day is the local time its site wrote.
// The occupancy report reads one site at a time (hall numbers are each site's own): a run of
// several sites chooses each in turn (setSites, which also drops the minutes read ahead).
//
// Faults (unreachable, login refused, no schema or another version, a query failing) throw
// SourceError with the texts' words; a poll answering true cancels the running statement
// (the server is asked to cancel it) and sums() answers nullopt. The connection is opened at the first call.
// Threads: occupancyDay() may be called from several threads; calls take turns on the one
// connection. An occupancy run (halls() starts it) reads its minutes a month at a time.
// A standby: right before each statement of rows (the sums, a block of minutes) the server is
// asked whether it is one that lags (kLagSeconds); asOf() then gives the time its rows reach.

#include "reports/engine/chainplan.h"
#include "reports/engine/source.h"
#include "reports/engine/texts.h"

#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pg {
class Error;
}

namespace reports {

class ChainSource : public ReportSource, public SiteSource {
public:
    // A standby lags when its last replayed commit is older than this and it holds WAL not yet
    // replayed, or receives none (cut off, it cannot know what its primary has since). Streaming
    // replays in milliseconds: under this a report on a standby is as current as one on the
    // primary a moment later, and a busy standby does not say "as of" at every report.
    static constexpr int kLagSeconds = 5;

    // sites: the chosen sites; empty: every site of the chain.
    explicit ChainSource(QString conninfo, QStringList sites = {}, EngineTexts texts = EngineTexts());
    ~ChainSource() override;

    SiteSource *sites() override { return this; }
    void setSites(const QStringList &sites) override;
    QStringList chosenSites() const override { return chosen_; }
    QStringList runSites() override;
    const std::vector<DaySums> *lastSiteSums(const QString &site) const override;
    QStringList siteNames() override;
    std::vector<SiteDoor> doors() override;
    std::vector<SiteHall> siteHalls() override;
    std::vector<OffsetFrom> siteOffsets(const QDate &first, const QDate &last) override;

    std::vector<QDate> days(const QDate &first, const QDate &last) override;
    std::optional<std::vector<DaySums>> sums(const SumsQuestion &question, const Poll &poll) override;
    std::vector<HallChoice> halls() override;
    MinuteDay occupancyDay(const QDate &day, const std::function<void(std::span<const MinuteRow>)> &rows) override;
    std::optional<QDateTime> asOf() const override;
    QString answeredBy() const override;

    // The last sums() answered site by site (each site's days in the question's order, a group's
    // sums on its first day); every site of runSites() has its answers, zero where it has no
    // passages.
    const std::map<QString, std::vector<DaySums>> &lastBySite() const { return bySite_; }

    // Where the source reads, for titles: host and database, never a password.
    QString where() const;

    // The last sums() statement with the values bound to it, as sent: what a benchmark sets the
    // database's own time for the same query against.
    // What a statement reads: the passages or one of the sums kept with them.
    using Reads = chainplan::Reads;
    static const char *nameOf(Reads reads);
    struct Statement {
        std::string sql;
        std::vector<std::string> params;
        Reads reads = Reads::Passages;
        size_t edges = 0;   // runs of minutes read from the passages beside the sums (or alone)
    };
    const Statement &lastStatement() const { return statement_; }

    // Asked beside each call's own poll during every wait of every statement (and while
    // connecting): true cancels the statement, which then fails. Set before the first call.
    void setStop(Poll stop) { stop_ = std::move(stop); }

private:
    struct Connection;
    Connection &connection();
    // A failing statement's fault: the database named, libpq's words as the reason.
    std::function<SourceError(const pg::Error &)> failed() const;
    // A refusal's class in the interface language; libpq's own words to the terminal only.
    QString faultWords(const pg::Error &e) const;
    // The sites the statements are limited to: the chosen ones, checked, or every site.
    std::vector<std::string> sitesParam();
    // The days each chosen site shipped in the months from first's to last's; false: stopped.
    bool readMarks(const QDate &first, const QDate &last, const Poll &poll);
    struct Marks {
        std::vector<std::string> sites;
        chainplan::Shipped shipped;   // by site: shipped, by day from shipped.from (a month's first)
        QDate to;
    };
    std::optional<Marks> marks_;
    Poll stop_;
    // The one site's minutes of kMinuteBlockDays days from day, by local day.
    void readMinutes(const QDate &day);
    // Asks a standby how far its replay reaches (asOf_); false: polled to stop.
    bool readReplay(const Poll &poll);
    static constexpr int kMinuteBlockDays = 32;

    QString conninfo_;
    QStringList chosen_;
    EngineTexts texts_;
    std::unique_ptr<Connection> c_;
    std::vector<std::string> sites_;   // resolved for the chosen list
    bool sitesResolved_ = false;
    std::map<QString, std::vector<DaySums>> bySite_;
    Statement statement_;
    std::map<QDate, std::vector<MinuteRow>> minutes_;   // days [minutesFrom_, minutesTo_)
    std::map<QDate, DamagedTable> damagedMinutes_;      // the same days, their minute record damaged
    QDate minutesFrom_, minutesTo_;
    std::optional<QDateTime> asOf_;    // the oldest time a lagging standby's reads reached
    QString answeredBy_;               // the server the last connection reached
    mutable std::mutex mutex_;         // the connection's turns
};

} // namespace reports
