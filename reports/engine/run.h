#pragma once
// One report run, from a run description to the rows of Report.dbf and the preview's texts,
// for both report masters:
//
//     reports::ReportEngine engine(databaseDir, reports::reportSource(databaseDir, conninfo, sites, texts), texts);
//     QString problem;
//     if (auto d = reports::describeRun(settings, texts, &problem)) {
//         reports::RunResult r = engine.run(*d, [&] { pump(); return wait.cancelled(); });
//         if (r.end == reports::RunResult::End::Failed) ShowError(r.message);
//         if (r.end == reports::RunResult::End::Completed) preview(r.preview);
//     } else ShowError(problem);
//
// The run reads the clock once (clock seam), walks the calendar days of its period, collects the
// days its source holds (for the folder: the day tables, file names without regard to case) that
// pass the weekday and day filters, asks the source for the sums of every day, door or hall
// entry and condition at once (source.h; the folder answers them as one query per table, entry
// and counter pass would, each table read once), and writes one record per row into Report.dbf,
// created in the database directory when missing. Its VALUE is N(8,0) while the figures fit; a
// figure that does not fit refuses a folder's run (er41), while a run over the chain, whose totals
// grow with its sites, writes its report into a Report.dbf of VALUE N(20,0)
// (tables::wideReport()), made anew in its place, and the next run whose figures fit makes N(8,0) again.
// The run, its polls and Report.dbf stay on the calling thread (day tables are read there and, in
// a run of more than two, ahead on up to four threads of the run's own, ended before it returns);
// the poll hook is called between the steps and a true answer ends the run at once, leaving
// Report.dbf as that step found it. The rows go to Report.dbf in one write, which is synced
// before the run completes.
//
// Report.dbf is held (db::TableHold) from before its emptying until the caller lets it go with
// releaseResultTable() once the preview has read the rows (or the engine's next run or its end
// does): another copy of the program on the same database
// waits meanwhile (polling, so it can be cancelled; the busy hook tells its wait window why), and
// so does one that finds the server packing the table. A Report.dbf that is damaged (its header,
// its fields, an index) is replaced by a new empty one, and the result's notice says so.

#include "platform/db/dbf.h"
#include "reports/engine/period.h"
#include "reports/engine/report.h"
#include "reports/engine/source.h"
#include "reports/engine/texts.h"

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace reports {

// How the results are split: one row per item of one list or of the period.
enum class Split {
    None,        // one row "Итого"
    Month,       // per calendar month of the period, "MM.YYYY"
    Day,         // per day of a last-days period, "DD.MM.YYYY"
    Hour,        // per hour of a last-hours period, "HH:00-HH:59 DD.MM.YYYY"
    DoorArea,    // per door or hall entry
    Weekday,     // per weekday entry
    DayOfMonth,  // per day-of-month entry
    Time,        // per time entry
};

struct RunDescription {
    int type = 1;                 // 1 doors, 2 halls (fixed months); 3 doors, 4 halls (last N)
    QString name;                 // the saved definition's name; empty for a new report
    Period period = Period::FixedMonths;
    QDate firstMonth, lastMonth;  // FixedMonths: any day of the first and of the last month
    int count = 1;                // Last*: 1..48
    bool current = true;          // Last*: the current month, day or hour belongs to the period
    Split split = Split::None;
    bool showZeroRows = true;     // rows whose sum is 0 are written (the total row always is)
    QStringList doorArea;         // door or hall entries; at least one
    QStringList weekdays;         // weekday numbers "n" or "n-m"; empty: every weekday
    QStringList days;             // days of the month; empty: every day
    QStringList times;            // "HH:MM" or "HH:MM-HH:MM"; empty: the whole day
    // A source of several sites (the chain): the sites read (empty: the source's own choice,
    // every site unless it was made for some; the run leaves that choice as it found it) and
    // whether each site has rows of its own: the split's rows site after site, each named
    // "SITE: row" (cut to Report.dbf's NAME), "SITE" alone without another split. A site's
    // folder is one site: both are passed over there.
    QStringList sites;
    bool splitSites = false;
};

// The run a definition (saved, or a master's controls written into its record) describes, or
// nullopt with the problem for the user: values off their forms, no door or hall, more than one
// split. The split box of a last-N group that is not the chosen one does not count.
std::optional<RunDescription> describeRun(const Report &r, const EngineTexts &texts, QString *problem);
// The same checks on a description; empty when it can run.
QString checkRun(const RunDescription &d, const EngineTexts &texts);

// A calendar day as year, month, day: the end of a last-months period is day 31 of its month.
struct CalendarDay {
    int year = 0, month = 0, day = 0;
    bool operator==(const CalendarDay &) const = default;
};

struct PeriodBounds {
    CalendarDay start, end;   // both included
    // LastHours: one entry per hour, earliest first: "09:00-09:59 05.03.2024 '20240305.dbf'"
    QStringList hours;
};
// The period of a run at the moment now.
PeriodBounds periodBounds(const RunDescription &d, const QDateTime &now);

struct DayTables {
    // One list per group of day tables summed into one row (or into the rows of every entry):
    // "'yyyymmdd.dbf'" in date order.
    std::vector<QStringList> buckets;
    QStringList labels;       // Month and Day splits: one per month or day of the period
};
// The day tables of the source within the bounds that pass the filters; nullopt when polled to stop.
std::optional<DayTables> walkDays(const RunDescription &d, const PeriodBounds &b, ReportSource &source,
                                  const Poll &poll = {});
// The same over the day tables of the folder dir.
std::optional<DayTables> walkDays(const RunDescription &d, const PeriodBounds &b, const QString &dir,
                                  const Poll &poll = {});

struct Row {
    QString label;
    qint64 value = 0;
};

// What the preview shows besides the rows of Report.dbf.
struct PreviewText {
    QString title;
    QStringList memo;          // the filter lines, then the day tables that could not be read
    bool totalBand = false;    // the results are split: a total line under the rows
    QString totalCaption, nameHeading, valueHeading, dateText, pageText;
    int chartHeight = 30;      // 20 per row + 30
    int chartBandHeight = 65;  // the chart's band: 35 more
    // The period as a file name may carry it: "2024-01_2024-03" for months, "2024-03-01_2024-03-07"
    // for days and hours, one part when the period starts and ends on the same month or day.
    QString periodName;
    Split split = Split::None;   // Month and Day rows are labelled with their dates
    bool siteNamed = false;      // each row's name starts with its site's, "SITE: " (split by site)
};

struct RunResult {
    enum class End { Completed, Cancelled, Failed };
    End end = End::Completed;
    QString message;           // Failed: what to show
    bool sourceFault = false;  // Failed: the source could not answer (the chain's faults)
    std::vector<Row> rows;     // every row of the report, zero rows included
    int written = 0;           // records written to Report.dbf
    QStringList unreadable;    // day tables that could not be read; they add nothing
    PreviewText preview;       // Completed
    QString notice;            // Report.dbf was damaged and has been replaced: what to tell the user
};

class FolderSource;

class ReportEngine {
public:
    // The rows from source (the program's made by reportSource(), sources.h: the folder or the
    // chain), Report.dbf in dir, the directory of the open database.
    ReportEngine(const QString &dir, std::unique_ptr<ReportSource> source, EngineTexts texts = EngineTexts());
    ~ReportEngine();

    RunResult run(const RunDescription &d, const Poll &poll = {});

    // Called with true when the run finds Report.dbf in use by another copy (or the server's
    // packing) and waits for it, and with false when it has it. The wait lasts until the table is
    // free or the poll hook says stop: a run without one waits as long as it takes.
    void onResultTableBusy(std::function<void(bool busy)> notice) { busy_ = std::move(notice); }
    // Lets Report.dbf go, held since a completed run emptied it.
    void releaseResultTable() { hold_.reset(); }
    bool holdsResultTable() const { return hold_.has_value(); }

    // The folder source's switches and counts (foldersource.h), for tests and diagnostics; with
    // another source they do nothing, and queries() and tablesRead() give nothing.
    // Every query text of the last run, in the order run; the texts answered from one reading of
    // their table are made only while this is on.
    void recordQueries(bool on);
    const QStringList &queries() const;
    // On (the default), each day table is read once and all its texts answered from that
    // reading, with SQL's answers; a table or text outside what that knows goes through SQL.
    // Off, every text goes through SQL one by one: the reference of the tests and benchmarks.
    void setOneReading(bool on);
    // Off, the texts through SQL are run by SQLite alone, without the sums layer's aggregates.
    void setSumShortcut(bool on);
    // Day tables the last run answered from one reading.
    int tablesRead() const;

private:
    // The rows' sums; with sites, each site's rows in turn, the sites in their order.
    std::optional<std::vector<qint64>> sum(const RunDescription &d, const PeriodBounds &b, const DayTables &t,
                                           const QStringList &sites, const Poll &poll, QStringList &unreadable);
    // split: more than one row (a split, by a list or by site).
    RunResult write(const RunDescription &d, std::vector<Row> rows, bool split, const Poll &poll);
    // Report.dbf made when missing, then held and sound, its VALUE N(8,0), or N(20,0) when wide;
    // null when polled to stop or on failure (result's end and message say which).
    std::optional<db::TableHold> holdResultTable(const Poll &poll, RunResult &result, bool wide);

    QString dir_;
    EngineTexts texts_;
    std::unique_ptr<ReportSource> source_;
    FolderSource *folder_ = nullptr;   // source_ when it is the folder
    std::function<void(bool)> busy_;
    std::optional<db::TableHold> hold_;
};

} // namespace reports
