#include "server/loop/occupancy.h"

#include "common/refusal.h"
#include "common/rows/localtime.h"
#include "common/rows/minute.h"
#include "common/tables.h"
#include "platform/db/dbf.h"
#include "server/base/logsink.h"
#include "server/base/texts.h"

#include <QDir>

#include <algorithm>
#include <array>
#include <set>
#include <tuple>
#include <utility>

namespace server {

namespace {

// N(8,0) holds -9,999,999 .. 99,999,999; a count beyond is kept at the nearest end rather than
// losing the row.
qint64 fits(qint64 v)
{
    return std::clamp<qint64>(v, -9999999, 99999999);
}

constexpr qint64 kMinuteMs = 60000;

qint64 minuteStart(qint64 ms)
{
    return ms - ((ms % kMinuteMs) + kMinuteMs) % kMinuteMs;
}

// A part of a minute begun again, as the row model merges it.
rowmodel::Minute part(qint64 low, qint64 high, qint64 last, qint64 capacity, int nearFull)
{
    rowmodel::Minute m;
    m.lowest = low;
    m.highest = high;
    m.last = last;
    m.capacity = capacity;
    m.nearFull = nearFull;
    return m;
}

using rowmodel::Area, rowmodel::Time, rowmodel::CntMin, rowmodel::CntMax, rowmodel::CntLast, rowmodel::Capacity, rowmodel::NearFull, rowmodel::UtcOff;

} // namespace

OccupancyRecord::OccupancyRecord(QString databaseDir, LogSink *log, const common::InterfaceTexts *texts, Mode mode)
    : dir_(std::move(databaseDir)), log_(log), texts_(texts)
{
    if (mode == OnThread)
        thread_ = std::thread([this] { run(); });
}

OccupancyRecord::~OccupancyRecord()
{
    if (thread_.joinable()) {
        {
            std::lock_guard hold(mutex_);
            quit_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
}

void OccupancyRecord::log(bool isError, const QString &text)
{
    if (log_)
        log_->WriteLog(isError, text, true, QString(), QString(), 1);
}

void OccupancyRecord::Observe(const QDateTime &when, const std::vector<std::pair<QString, qint64>> &counts,
                              const std::map<QString, qint32> &capacities, int nearFull)
{
    const qint64 minute = minuteStart(when.toMSecsSinceEpoch());
    // A clock set back starts a new minute too; one that was written already is merged on disk.
    if (minute != minute_) {
        closeMinute();
        handOver();
    }
    minute_ = minute;
    for (const auto &[hall, count] : counts) {
        const auto c = capacities.find(hall);
        const qint32 capacity = c == capacities.end() ? 0 : std::max<qint32>(0, c->second);
        const auto [it, added] = open_.try_emplace(hall, Open{count, count, count, capacity, nearFull});
        if (!added) {
            Open &o = it->second;
            const rowmodel::Minute m = rowmodel::mergedMinute(part(o.low, o.high, o.last, o.capacity, o.nearFull),
                                                              part(count, count, count, capacity, nearFull));
            o = Open{m.lowest, m.highest, m.last, qint32(m.capacity.value_or(0)), m.nearFull};
        }
    }
}

void OccupancyRecord::Close()
{
    closeMinute();
    handOver();
}

bool OccupancyRecord::WaitIdle(std::chrono::milliseconds timeout)
{
    if (!thread_.joinable())
        return true;
    std::unique_lock hold(mutex_);
    return idle_.wait_for(hold, timeout, [this] { return handed_.empty() && !busy_; });
}

void OccupancyRecord::closeMinute()
{
    if (minute_) {
        const QDateTime local = QDateTime::fromMSecsSinceEpoch(*minute_);
        const QString time = local.time().toString(QStringLiteral("HH:mm"));
        const int offset = local.offsetFromUtc() / 60;
        for (const auto &[hall, o] : open_)
            closed_.push_back({local.date(), hall, time, fits(o.low), fits(o.high), fits(o.last), fits(o.capacity),
                               std::clamp(o.nearFull, 0, 999), offset});
    }
    open_.clear();
    minute_.reset();
}

void OccupancyRecord::handOver()
{
    if (!thread_.joinable()) {
        waiting_.insert(waiting_.end(), closed_.begin(), closed_.end());
        closed_.clear();
        trimWaiting();
        writeWaiting();
        return;
    }
    if (closed_.empty())
        return;
    {
        std::lock_guard hold(mutex_);
        handed_.insert(handed_.end(), closed_.begin(), closed_.end());
        // A writer held up for days (a share that does not answer) costs a bounded memory too;
        // the writer says so when it takes them.
        if (handed_.size() > kMaxWaiting) {
            handed_.erase(handed_.begin(), handed_.end() - qsizetype(kMaxWaiting));
            handedTrimmed_ = true;
        }
    }
    closed_.clear();
    wake_.notify_one();
}

void OccupancyRecord::run()
{
    std::unique_lock hold(mutex_);
    for (;;) {
        wake_.wait(hold, [this] { return quit_ || !handed_.empty(); });
        if (handed_.empty())
            break;
        std::vector<OccupancyRow> rows;
        rows.swap(handed_);
        const bool trimmed = std::exchange(handedTrimmed_, false);
        busy_ = true;
        hold.unlock();
        waiting_.insert(waiting_.end(), rows.begin(), rows.end());
        trimWaiting(trimmed);
        writeWaiting();
        hold.lock();
        busy_ = false;
        idle_.notify_all();
    }
    idle_.notify_all();
}

void OccupancyRecord::trimWaiting(bool trimmed)
{
    if (waiting_.size() > kMaxWaiting || trimmed) {
        while (waiting_.size() > kMaxWaiting)
            waiting_.pop_front();
        if (!gaveUp_ && texts_) {
            const OccupancyRow &first = waiting_.front();
            log(true, (*texts_)[tx::oc3].arg(first.date.toString(QStringLiteral("dd.MM.yyyy")) + u' ' + first.time));
        }
        gaveUp_ = true;
    }
    waitingCount_ = waiting_.size();
}

void OccupancyRecord::writeWaiting()
{
    if (waiting_.empty())
        return;
    std::set<std::tuple<QDate, QString, int>> minutes;
    if (failing_)
        for (const OccupancyRow &r : waiting_)
            minutes.insert({r.date, r.time, r.utcOffset});
    QString lastTable;
    while (!waiting_.empty()) {
        const QDate date = waiting_.front().date;
        const QString name = tables::occupancyTableName(date);
        size_t rows = 0;
        while (rows < waiting_.size() && waiting_[rows].date == date)
            ++rows;
        try {
            writeDay(date, rows);
        } catch (const db::DbError &e) {
            // The day's change is all or nothing, and a row written again is merged into itself:
            // after any failure, the sync's too, the rows simply wait.
            if (!failing_ && texts_) {
                const QString detail = common::RefusalDetail(refusalTexts(*texts_), e, dir_);
                log(true, (*texts_)[tx::oc1].arg(name) + (detail.isEmpty() ? QStringLiteral(".") : detail));
            }
            failing_ = true;
            return;
        }
        waiting_.erase(waiting_.begin(), waiting_.begin() + qsizetype(rows));
        waitingCount_ = waiting_.size();
        lastTable = name;
    }
    if (failing_ && texts_)
        log(false, (*texts_)[tx::oc2].arg(lastTable).arg(minutes.size()));
    failing_ = false;
    gaveUp_ = false;
}

void OccupancyRecord::writeDay(const QDate &date, size_t rows)
{
    const QString name = tables::occupancyTableName(date);
    tables::ensureOccupancyTable(dir_, date);
    std::optional<db::Table> t(db::Table::open(dir_, name));
    if (t->fieldIndex(QString::fromLatin1(rowmodel::kMinuteFieldNames[UtcOff])) < 0
        || t->fieldIndex(QString::fromLatin1(rowmodel::kMinuteFieldNames[Capacity])) < 0
        || t->fieldIndex(QString::fromLatin1(rowmodel::kMinuteFieldNames[NearFull])) < 0) {
        // A table of the day begun before the record kept capacities: upgraded first, whole.
        t.reset();
        tables::upgradeOccupancyTable(dir_, date);
        t.emplace(db::Table::open(dir_, name));
    }
    const std::array<int, rowmodel::MinuteFields> col = rowmodel::columnsOf(*t, rowmodel::kMinuteFieldNames, rowmodel::MinuteFields);
    const db::FieldDef &areaField = t->fields()[size_t(col[Area])];
    const db::FieldDef &timeField = t->fields()[size_t(col[Time])];

    // A minute of a hall: its AREA and TIME bytes as stored, and its offset.
    using Key = std::pair<QByteArray, int>;
    struct Merged {
        std::optional<quint32> rec; // the row it goes into; none: a new row
        rowmodel::Minute figures;
        QString area, time;
    };
    // The day's rows, a minute begun again merged in the order it came.
    std::map<Key, Merged> byKey;
    std::vector<Key> order;
    std::set<QByteArray> areaTimes;
    for (size_t i = 0; i < rows; ++i) {
        const OccupancyRow &r = waiting_[i];
        const QByteArray areaTime = db::encodeField(areaField, db::Value(r.area)) + db::encodeField(timeField, db::Value(r.time));
        const rowmodel::Minute figures = part(r.low, r.high, r.last, r.capacity, r.nearFull);
        const auto [it, added] = byKey.try_emplace(Key{areaTime, r.utcOffset}, Merged{std::nullopt, figures, r.area, r.time});
        if (added) {
            order.push_back(it->first);
            areaTimes.insert(areaTime);
        } else {
            it->second.figures = rowmodel::mergedMinute(it->second.figures, figures);
        }
    }
    t->changeRows([&] {
        // What stands, read under the write lock: rows of these minutes written before, by this
        // copy or another, take the new figures in.
        std::map<QByteArray, int> offsetOfTime;
        for (db::Cursor c(*t); c.next();) {
            if (c.deleted())
                continue;
            const QByteArray time = c.raw(col[Time]).toByteArray();
            const QByteArray areaTime = c.raw(col[Area]).toByteArray() + time;
            if (!areaTimes.count(areaTime))
                continue;
            rowmodel::Minute standing;
            const bool whole = !rowmodel::readMinute(rowmodel::Record(*t, c.record()), col, standing);
            // A row that cannot be read is still the minute's: found by its offset as written,
            // it takes the new figures alone.
            std::optional<qint64> offset = whole ? std::optional<qint64>(standing.offset) : c.integer(col[UtcOff]);
            if (!offset) {
                // A row of the layout before the offset: the system's offset for its local time.
                const auto known = offsetOfTime.find(time);
                if (known != offsetOfTime.end()) {
                    offset = known->second;
                } else {
                    const QTime tm = QTime::fromString(QString::fromLatin1(time), QStringLiteral("HH:mm"));
                    offset = offsetOfTime[time] = tm.isValid() ? rowmodel::utcOffsetMinutes(QTimeZone::systemTimeZone(), date, tm) : 0;
                }
            }
            const auto it = byKey.find(Key{areaTime, int(*offset)});
            if (it == byKey.end())
                continue;
            Merged &m = it->second;
            m.rec = c.recno();
            if (whole) {
                // The part on disk came first; a capacity or near line it left blank is none, and
                // the default line, as written now.
                if (!standing.capacity)
                    standing.capacity = 0;
                if (standing.nearFull == 0)
                    standing.nearFull = common::kNearFullDefault;
                m.figures = rowmodel::mergedMinute(standing, m.figures);
            }
        }
        db::Table::RowChanges changes;
        for (const Key &key : order) {
            const Merged &m = byKey.at(key);
            const rowmodel::Minute &f = m.figures;
            std::vector<std::pair<int, db::Value>> fields{{col[CntMin], db::Value(f.lowest)},
                                                          {col[CntMax], db::Value(f.highest)},
                                                          {col[CntLast], db::Value(f.last)},
                                                          {col[Capacity], db::Value(f.capacity.value_or(0))},
                                                          {col[NearFull], db::Value(f.nearFull)},
                                                          {col[UtcOff], db::Value(key.second)}};
            if (m.rec) {
                changes.updates.emplace_back(*m.rec, std::move(fields));
            } else {
                fields.insert(fields.begin(), {{col[Area], db::Value(m.area)}, {col[Time], db::Value(m.time)}});
                changes.appends.push_back(std::move(fields));
            }
        }
        return changes;
    });
    t->sync();
}

} // namespace server
