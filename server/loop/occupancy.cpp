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

// A part of a minute begun again: its highest count and what it was judged against.
struct Part {
    qint64 high = 0;
    qint64 capacity = 0;   // 0: none
    int nearFull = common::kNearFullDefault;
    bool full() const { return capacity > 0 && high >= capacity; }
};

// Two parts of one minute as one row that keeps their judgement: full when either was full
// against its own capacity (the lowest capacity of those it was full against), else the highest
// capacity, which the highest count stays below (none when a part without one counted more).
Part merged(const Part &a, const Part &b)
{
    Part out;
    out.high = std::max(a.high, b.high);
    const Part *kept = nullptr;
    if (a.full() || b.full())
        kept = !b.full() || (a.full() && a.capacity <= b.capacity) ? &a : &b;
    else
        kept = a.capacity >= b.capacity ? &a : &b;
    out.capacity = kept->capacity;
    out.nearFull = kept->nearFull;
    if (!a.full() && !b.full() && out.high >= out.capacity)
        out.capacity = 0;
    return out;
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
            const Part m = merged({o.high, o.capacity, o.nearFull}, {count, capacity, nearFull});
            o.low = std::min(o.low, count);
            o.high = m.high;
            o.last = count;
            o.capacity = qint32(m.capacity);
            o.nearFull = m.nearFull;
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
        qint64 low, high, last, capacity;
        int nearFull;
        int offset;
        QString area, time;
    };
    // The day's rows, a minute begun again merged in the order it came.
    std::map<Key, Merged> byKey;
    std::vector<Key> order;
    std::set<QByteArray> areaTimes;
    for (size_t i = 0; i < rows; ++i) {
        const OccupancyRow &r = waiting_[i];
        const QByteArray areaTime = db::encodeField(areaField, db::Value(r.area)) + db::encodeField(timeField, db::Value(r.time));
        const auto [it, added] = byKey.try_emplace(Key{areaTime, r.utcOffset}, Merged{std::nullopt, r.low, r.high, r.last,
                                                                                      r.capacity, r.nearFull, r.utcOffset, r.area, r.time});
        Merged &m = it->second;
        if (added) {
            order.push_back(it->first);
            areaTimes.insert(areaTime);
        } else {
            const Part p = merged({m.high, m.capacity, m.nearFull}, {r.high, r.capacity, r.nearFull});
            m.low = std::min(m.low, r.low);
            m.high = p.high;
            m.last = r.last;
            m.capacity = p.capacity;
            m.nearFull = p.nearFull;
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
            std::optional<qint64> offset = c.integer(col[UtcOff]);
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
            if (const std::optional<qint64> low = c.integer(col[CntMin]))
                m.low = std::min(m.low, *low);
            if (const std::optional<qint64> high = c.integer(col[CntMax])) {
                // The part on disk judged against its own capacity, as the minute's others.
                const Part p = merged({*high, std::max<qint64>(c.integer(col[Capacity]).value_or(0), 0),
                                       int(c.integer(col[NearFull]).value_or(common::kNearFullDefault))},
                                      {m.high, m.capacity, m.nearFull});
                m.high = p.high;
                m.capacity = p.capacity;
                m.nearFull = p.nearFull;
            }
        }
        db::Table::RowChanges changes;
        for (const Key &key : order) {
            const Merged &m = byKey.at(key);
            std::vector<std::pair<int, db::Value>> fields{{col[CntMin], db::Value(m.low)},
                                                          {col[CntMax], db::Value(m.high)},
                                                          {col[CntLast], db::Value(m.last)},
                                                          {col[Capacity], db::Value(m.capacity)},
                                                          {col[NearFull], db::Value(m.nearFull)},
                                                          {col[UtcOff], db::Value(m.offset)}};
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
