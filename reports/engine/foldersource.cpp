#include "reports/engine/foldersource.h"

#include "common/capacity.h"
#include "common/rows/directory.h"
#include "common/rows/minute.h"
#include "common/tables.h"
#include "platform/db/dbf.h"
#include "reports/engine/readahead.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <dirent.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>

namespace reports {

namespace {

bool stop(const Poll &poll)
{
    return poll && poll();
}

// "'yyyymmdd.dbf'", as the texts name a day table.
QString quoted(const QDate &day)
{
    return u'\'' + tables::dayTableName(day) + u'\'';
}

QString twoDigits(const QString &number)
{
    const QString t = number.trimmed();
    return t.size() >= 2 ? t : QString(2 - t.size(), u'0') + t;
}

// A minute record's damage as a report names it.
DamagedTable damageOf(const db::Table &t, const rowmodel::TableDamage &d)
{
    using Why = rowmodel::TableDamage::Why;
    return DamagedTable{t.name(),
                        d.why == Why::Short  ? DamagedTable::Why::Short
                        : d.why == Why::Long ? DamagedTable::Why::Long
                                             : DamagedTable::Why::RecordLength,
                        d.headerValue, d.fileValue, {}};
}

} // namespace

std::vector<HallChoice> occupancyHalls(const QString &dir)
{
    std::vector<HallChoice> out;
    const db::Table t = db::Table::open(dir, tables::spArea().fileName, db::OpenOptions{false, true, std::nullopt});
    const std::array<int, rowmodel::HallFields> col = rowmodel::columnsOf(t, rowmodel::kHallFieldNames, 1);
    std::map<QString, HallChoice> byNumber;
    for (db::Cursor c(t); c.next();) {
        if (c.deleted())
            continue;
        rowmodel::Hall row;
        // a text with a NUL byte reads as far as the table layer reads it
        if (rowmodel::readHall(rowmodel::Record(t, c.record()), col, row)) {
            row.number = c.value(col[rowmodel::HallNumber]).text().trimmed();
            row.name = c.value(col[rowmodel::HallName]).text().trimmed();
        }
        HallChoice h;
        h.number = twoDigits(row.number);
        if (h.number.isEmpty() || byNumber.count(h.number))
            continue;
        h.name = row.name;
        if (row.capacity && *row.capacity >= common::kCapacityMin && *row.capacity <= common::kCapacityMax)
            h.capacity = row.capacity;
        byNumber.emplace(h.number, h);
    }
    for (auto &[n, h] : byNumber)
        out.push_back(std::move(h));
    return out;
}

FolderSource::FolderSource(const QString &dir) : dir_(dir)
{
}

void FolderSource::setSumShortcut(bool on)
{
    sumShortcut_ = on;
    if (sql_)
        sql_->setSumShortcut(on);
}

void FolderSource::newRun()
{
    queries_.clear();
    ranges_.clear();
    tablesRead_ = 0;
}

std::vector<QDate> FolderSource::days(const QDate &first, const QDate &last)
{
    // the tables are read next: the threads that help read them start now, while this looks
    if (oneReading_ && first.isValid() && last >= first)
        ReadAhead::prepare(size_t(first.daysTo(last) + 1));
    // A table copied as "20240105.DBF" counts like "20240105.dbf". A period of a few weeks
    // looks for each table by the name as written; a longer one, or one that misses a name,
    // lists the folder once (each entry's kind from the listing itself, not a stat per name).
    std::optional<QSet<QString>> listing;
    const qint64 span = first.daysTo(last);
    const auto present = [&](const QString &name) {
        if (!listing && span < 62 && QFileInfo(QDir(dir_).filePath(name)).isFile())
            return true;
        if (!listing) {
            listing.emplace();
            if (DIR *list = ::opendir(QFile::encodeName(dir_).constData())) {
                while (const dirent *e = ::readdir(list)) {
                    const QString entry = QFile::decodeName(e->d_name);
                    if (entry.startsWith(u'.'))
                        continue; // hidden, as QDir lists files
                    if (e->d_type == DT_REG || ((e->d_type == DT_LNK || e->d_type == DT_UNKNOWN)
                                                && QFileInfo(QDir(dir_).filePath(entry)).isFile()))
                        listing->insert(entry.toLower());
                }
                ::closedir(list);
            }
        }
        return listing->contains(name);
    };
    std::vector<QDate> out;
    for (QDate day = first; day <= last; day = day.addDays(1)) {
        if (present(tables::dayTableName(day)))
            out.push_back(day);
    }
    return out;
}

QString FolderSource::tailOf(const TimeCondition &c)
{
    switch (c.shape) {
    case TimeCondition::Shape::Plain: return querytext::plain(QString(), querytext::timeFilter(c.times));
    case TimeCondition::Shape::Hour:
        return querytext::hour(QString(), c.hours.value(0), querytext::timeFilter(c.times));
    case TimeCondition::Shape::Split:
        return querytext::split(QString(), querytext::hourPrefix(c.hours), querytext::rangeCondition(c.times.value(0)));
    case TimeCondition::Shape::FixedSplit:
        return querytext::fixedSplit(QString(), querytext::rangeCondition(c.times.value(0)));
    }
    return QString();
}

db::Database &FolderSource::connection()
{
    if (!sql_) {
        sql_.emplace(dir_, db::Access::ReadAndSum);
        sql_->setSumShortcut(sumShortcut_);
    }
    return *sql_;
}

bool FolderSource::readable(const QString &table)
{
    try {
        db::Query q(connection());
        q.setSql(QStringLiteral("SELECT 1 FROM ") + table + QStringLiteral(" LIMIT 1"));
        q.open();
        return true;
    } catch (const db::DbError &) {
        return false;
    }
}

qint64 FolderSource::query(const QString &sql)
{
    if (record_)
        queries_ << sql;
    db::Query q(connection());
    q.setSql(sql);
    q.open();
    return q.eof() ? 0 : q.fieldByName(QStringLiteral("SUMMA")).asInteger();
}

// What one table adds: per entry and condition, the value of both counter passes; or that it
// could not be read.
struct FolderSource::TableResult {
    bool unread = false;
    std::vector<qint64> values; // entry * conditions + condition
};

// The keys' matches in the tables of one layout, and the answers' room, kept from table to table.
struct FolderSource::Matches {
    std::vector<db::FieldDef> fields;
    int grouping = -1;
    std::vector<db::sqlsums::TableSums::Match> of; // per entry and pass
    std::vector<db::sqlsums::TableSums::Sum> answers;
};

std::optional<std::vector<DaySums>> FolderSource::sums(const SumsQuestion &q, const Poll &poll)
{
    // what each entry's texts say of their key, per counter pass, and all their key fields
    std::vector<querytext::Key> keys;
    for (const QString &entry : q.entries) {
        for (int pass = 1; pass <= 2; ++pass)
            keys.push_back(querytext::keyOf(q.type, entry, pass));
    }
    QStringList keyFields, sumFields;
    for (const querytext::Key &key : keys) {
        for (const QString &f : key.fields) {
            if (!keyFields.contains(f))
                keyFields << f;
        }
        if (!sumFields.contains(key.sumField))
            sumFields << key.sumField;
    }

    // Each day's texts, and its reading where it can have one: the texts of days alike (the same
    // conditions) are made once.
    using Tails = std::shared_ptr<const std::vector<QString>>;
    using Ranges = std::shared_ptr<const std::vector<db::sqlsums::Ranges>>;
    struct Plan {
        Tails tails;
        std::optional<size_t> job;
    };
    const auto tailsOf = [&](const SumsQuestion::Day &day) {
        auto tails = std::make_shared<std::vector<QString>>();
        for (size_t c = day.first; c < day.first + day.count; ++c)
            tails->push_back(tailOf(q.conditions[c]));
        std::pair<Tails, Ranges> out{tails, nullptr};
        if (!oneReading_ || tails->empty())
            return out;
        // the rows each condition keeps, worked out once per run
        auto ranges = std::make_shared<std::vector<db::sqlsums::Ranges>>();
        for (const QString &tail : *tails) {
            auto r = ranges_.find(tail);
            if (r == ranges_.end()) {
                // the text is base + " AND " + condition
                const QString condition = tail.startsWith(QLatin1String(" AND ")) ? tail.mid(5) : QString();
                r = ranges_.emplace(tail, db::sqlsums::Ranges::of(condition)).first;
            }
            if (!r->second)
                return out;
            ranges->push_back(*r->second);
        }
        out.second = std::move(ranges);
        return out;
    };
    std::optional<std::pair<Tails, Ranges>> alike;
    std::pair<size_t, size_t> alikeSpan;
    std::vector<Plan> plans;
    std::vector<ReadAhead::Job> jobs;
    for (const SumsQuestion::Day &day : q.days) {
        if (!alike || alikeSpan != std::pair{day.first, day.count}) {
            alike = tailsOf(day);
            alikeSpan = {day.first, day.count};
        }
        Plan &plan = plans.emplace_back();
        plan.tails = alike->first;
        if (!alike->second)
            continue;
        // found without regard to case when the table is opened
        ReadAhead::Job job;
        job.path = QDir(dir_).filePath(tables::dayTableName(day.date));
        job.fields = keyFields;
        job.sums = sumFields;
        job.ranges = alike->second;
        plan.job = jobs.size();
        jobs.push_back(std::move(job));
    }
    ReadAhead reading(std::move(jobs));
    Matches matches;

    std::vector<DaySums> out(q.days.size());
    for (size_t i = 0; i < q.days.size(); ++i) {
        if (stop(poll))
            return std::nullopt;
        const QString table = quoted(q.days[i].date);
        const Plan &plan = plans[i];
        std::optional<TableResult> result;
        if (plan.job) {
            ReadAhead::Read read = reading.take(*plan.job);
            bool stopped = false;
            if (read.sums && read.grouping >= 0) {
                result = sumByReading(q.type, q.entries, keys, table, *plan.tails, *read.sums, read.grouping, matches,
                                      poll, stopped);
            }
            if (stopped)
                return std::nullopt;
        }
        if (!result)
            result = sumByTexts(q.type, q.entries, table, *plan.tails, poll);
        if (!result)
            return std::nullopt;
        if (result->unread)
            out[i].unread = tables::dayTableName(q.days[i].date);
        else
            out[i].values = std::move(result->values);
    }
    return out;
}

std::optional<FolderSource::TableResult> FolderSource::sumByTexts(int type, const QStringList &entries,
                                                                  const QString &table,
                                                                  const std::vector<QString> &tails,
                                                                  const Poll &poll)
{
    // A query that fails adds 0 and the others still count (a table without COUNT_2 or
    // NUM_AREA_2, say). A table that cannot be read at all adds nothing and is named.
    TableResult r;
    r.values.assign(size_t(entries.size()) * tails.size(), 0);
    bool probed = false;
    for (qsizetype e = 0; e < entries.size(); ++e) {
        if (stop(poll))
            return std::nullopt;
        for (int pass = 1; pass <= 2; ++pass) {
            const QString base = querytext::base(type, table, entries[e], pass);
            for (size_t c = 0; c < tails.size(); ++c) {
                if (stop(poll))
                    return std::nullopt;
                if (r.unread)
                    continue;
                try {
                    r.values[size_t(e) * tails.size() + c] += query(base + tails[c]);
                } catch (const db::DbError &) {
                    if (!probed) {
                        probed = true;
                        r.unread = !readable(table);
                    }
                }
            }
        }
    }
    if (r.unread)
        r.values.clear();
    return r;
}

std::optional<FolderSource::TableResult>
FolderSource::sumByReading(int type, const QStringList &entries, const std::vector<querytext::Key> &keys,
                           const QString &table, const std::vector<QString> &tails,
                           const db::sqlsums::TableSums &sums, int grouping, Matches &matches, const Poll &poll,
                           bool &stopped)
{
    TableResult r;
    r.values.assign(size_t(entries.size()) * tails.size(), 0);
    QStringList texts; // the texts answered, when recorded: kept only when all of them are
    std::vector<db::sqlsums::TableSums::Sum> &answers = matches.answers;
    // what the keys' values are in a table of these fields, made once for the tables alike
    if (matches.fields != sums.fields() || matches.grouping != grouping) {
        matches.fields = sums.fields();
        matches.grouping = grouping;
        matches.of.clear();
        for (const querytext::Key &key : keys)
            matches.of.push_back(sums.match(grouping, key.fields, key.values));
    }
    for (qsizetype e = 0; e < entries.size(); ++e) {
        if (stop(poll)) {
            stopped = true;
            return std::nullopt;
        }
        qint64 *values = r.values.data() + size_t(e) * tails.size();
        for (int pass = 1; pass <= 2; ++pass) {
            const size_t k = size_t(e) * 2 + size_t(pass - 1);
            if (!sums.sumAll(grouping, matches.of[k], keys[k].sumField, answers))
                return std::nullopt;
            QString base;
            if (record_)
                base = querytext::base(type, table, entries[e], pass);
            for (size_t c = 0; c < tails.size(); ++c) {
                if (record_)
                    texts << base + tails[c];
                values[c] += answers[c].null ? 0 : answers[c].value;
            }
        }
    }
    ++tablesRead_;
    queries_ << texts;
    return r;
}

std::vector<HallChoice> FolderSource::halls()
{
    try {
        return occupancyHalls(dir_);
    } catch (const db::DbError &e) {
        throw SourceError(e.message());
    }
}

MinuteDay FolderSource::occupancyDay(const QDate &day, const std::function<void(std::span<const MinuteRow>)> &rows)
{
    MinuteDay out;
    const QString path = db::Table::find(dir_, tables::occupancyTableName(day));
    if (path.isEmpty())
        return out;
    out.found = true;
    try {
        const db::Table t = db::Table::open(dir_, QFileInfo(path).fileName(), db::OpenOptions{false, true, std::nullopt});
        if (const std::optional<rowmodel::TableDamage> d = rowmodel::minuteTableDamage(t)) {
            out.damaged = damageOf(t, *d);
            return out;
        }
        const std::array<int, rowmodel::MinuteFields> col = rowmodel::minuteColumns(t);
        // The whole day first: a minute begun again is one row, merged as the chain's shipper
        // merges it, and a damaged record gives nothing.
        std::vector<rowmodel::Minute> minutes;
        minutes.reserve(t.recordCount());
        for (db::Cursor c(t); c.next();) {
            if (c.deleted())
                continue;
            ++out.rowsRead;
            rowmodel::Minute &m = minutes.emplace_back();
            if (const std::optional<rowmodel::Broken> broken = rowmodel::readMinute(rowmodel::Record(t, c.record()), col, m)) {
                out.damaged = DamagedTable{QFileInfo(path).fileName(), DamagedTable::Why::BadField, 0, 0, {}, qint64(c.recno()) + 1, broken->field};
                return out;
            }
        }
        rowmodel::mergeRepeatedMinutes(minutes);
        out.rowsRead = qint64(minutes.size());
        // The rows go out a block at a time: a call per row would cost as much as reading it.
        std::array<MinuteRow, 512> block;
        size_t filled = 0;
        for (const rowmodel::Minute &m : minutes) {
            MinuteRow &r = block[filled];
            r.hall = m.hall;
            r.minute = m.minute;
            r.lowest = m.lowest;
            r.highest = m.highest;
            r.capacity = m.capacity;
            r.nearFull = m.nearFull;
            r.offset = m.offset;
            if (++filled == block.size()) {
                rows(std::span<const MinuteRow>(block.data(), filled));
                filled = 0;
            }
        }
        rows(std::span<const MinuteRow>(block.data(), filled));
    } catch (const db::DbError &e) {
        out.damaged = DamagedTable{QFileInfo(path).fileName(), DamagedTable::Why::Unreadable, 0, 0, e.message()};
    }
    return out;
}

} // namespace reports
