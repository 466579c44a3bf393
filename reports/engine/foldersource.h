#pragma once
// The site's own folder as a report's source: the day tables "yyyymmdd.dbf", the minute record
// "occ_yyyymmdd.dbf" and the hall table, found without regard to case.
//
//     reports::FolderSource site(databaseDir);
//     site.recordQueries(true);                  // for tests: every text, answered or run
//     auto sums = site.sums(question, poll);
//
// Sums: each day table is read once (on up to four threads of its own, ended before sums()
// returns) and every text of the day answered from that reading, with SQL's exact answers; a
// table or text that reading does not know runs as the definition's text, "SELECT SUM(COUNT_1) as
// Summa FROM 'yyyymmdd.dbf' WHERE ...", on a connection that may only read and sum, opened at the
// first such text. A table that cannot be read at all is unread; a text that fails adds 0.

#include "platform/db/sql.h"
#include "platform/db/sqlsums.h"
#include "reports/engine/querytext.h"
#include "reports/engine/source.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <unordered_map>
#include <vector>

namespace reports {

// The halls of dir's hall table (Sp_area.dbf) in number order; throws db::DbError when it cannot
// be read. A hall table without CAPACITY means no capacities.
std::vector<HallChoice> occupancyHalls(const QString &dir);

class FolderSource : public ReportSource {
public:
    explicit FolderSource(const QString &dir);

    std::vector<QDate> days(const QDate &first, const QDate &last) override;
    std::optional<std::vector<DaySums>> sums(const SumsQuestion &question, const Poll &poll) override;
    std::vector<HallChoice> halls() override;
    MinuteDay occupancyDay(const QDate &day, const std::function<void(std::span<const MinuteRow>)> &rows) override;

    // Every text of the last sums(), in the order answered (for tests and diagnostics); the texts
    // answered from one reading of their table are made only while this is on.
    void recordQueries(bool on) { record_ = on; }
    const QStringList &queries() const { return queries_; }
    // On (the default), each day table is read once; off, every text goes through SQL one by one:
    // the reference of the tests and benchmarks.
    void setOneReading(bool on) { oneReading_ = on; }
    // Off, the texts through SQL are run by SQLite alone, without the sums layer's aggregates.
    void setSumShortcut(bool on);
    // Day tables the last sums() answered from one reading.
    int tablesRead() const { return tablesRead_; }
    // A new run: the record of texts and the conditions' ranges start afresh.
    void newRun();

    // The text of a condition after a table's key: the definition's text is base + tail.
    static QString tailOf(const TimeCondition &c);

private:
    struct TableResult;
    struct Matches;
    std::optional<TableResult> sumByTexts(int type, const QStringList &entries, const QString &table,
                                          const std::vector<QString> &tails, const Poll &poll);
    std::optional<TableResult> sumByReading(int type, const QStringList &entries,
                                            const std::vector<querytext::Key> &keys, const QString &table,
                                            const std::vector<QString> &tails, const db::sqlsums::TableSums &sums,
                                            int grouping, Matches &matches, const Poll &poll, bool &stopped);
    qint64 query(const QString &sql);
    // Whether the day table ('name') can be read at all.
    bool readable(const QString &table);
    // The connection the texts run on, opened at the first text: a run that reads every table
    // once needs none.
    db::Database &connection();

    QString dir_;
    std::optional<db::Database> sql_;
    bool sumShortcut_ = true;
    bool record_ = false;
    QStringList queries_;
    bool oneReading_ = true;
    int tablesRead_ = 0;
    std::unordered_map<QString, std::optional<db::sqlsums::Ranges>> ranges_; // by text tail
};

} // namespace reports
