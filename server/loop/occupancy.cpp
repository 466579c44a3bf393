#include "server/loop/occupancy.h"

#include "common/refusal.h"
#include "common/tables.h"
#include "platform/db/dbf.h"
#include "server/base/logsink.h"
#include "server/base/texts.h"

#include <QDir>

#include <algorithm>
#include <array>
#include <optional>
#include <set>

namespace server {

namespace {

// N(8,0) holds -9,999,999 .. 99,999,999; a count beyond is kept at the nearest end rather than
// losing the row.
qint64 fits(qint64 v)
{
    return std::clamp<qint64>(v, -9999999, 99999999);
}

QDateTime minuteOf(const QDateTime &when)
{
    const QTime t = when.time();
    return QDateTime(when.date(), QTime(t.hour(), t.minute()), when.timeSpec());
}

} // namespace

OccupancyRecord::OccupancyRecord(QString databaseDir, LogSink *log, const common::InterfaceTexts *texts)
    : dir_(std::move(databaseDir)), log_(log), texts_(texts)
{
}

OccupancyRecord::~OccupancyRecord() = default;

void OccupancyRecord::log(bool isError, const QString &text)
{
    if (log_)
        log_->WriteLog(isError, text, true, QString(), QString(), 1);
}

void OccupancyRecord::Observe(const QDateTime &when, const std::vector<std::pair<QString, qint64>> &counts)
{
    const QDateTime minute = minuteOf(when);
    // A clock set back is a new minute too: the rows of the one before are kept, not merged.
    if (minute != minute_) {
        closeMinute();
        writeWaiting();
    }
    minute_ = minute;
    for (const auto &[hall, count] : counts) {
        const auto [it, added] = open_.try_emplace(hall, Open{count, count, count});
        if (!added) {
            it->second.low = std::min(it->second.low, count);
            it->second.high = std::max(it->second.high, count);
            it->second.last = count;
        }
    }
}

void OccupancyRecord::Close()
{
    closeMinute();
    writeWaiting();
}

void OccupancyRecord::closeMinute()
{
    if (minute_.isValid()) {
        const QString time = minute_.time().toString(QStringLiteral("HH:mm"));
        for (const auto &[hall, o] : open_)
            waiting_.push_back({minute_.date(), hall, time, fits(o.low), fits(o.high), fits(o.last)});
    }
    open_.clear();
    minute_ = QDateTime();
    if (waiting_.size() > kMaxWaiting) {
        while (waiting_.size() > kMaxWaiting)
            waiting_.pop_front();
        if (!gaveUp_ && texts_) {
            const OccupancyRow &first = waiting_.front();
            log(true, (*texts_)[tx::oc3].arg(first.date.toString(QStringLiteral("dd.MM.yyyy")) + u' ' + first.time));
        }
        gaveUp_ = true;
    }
}

void OccupancyRecord::writeWaiting()
{
    if (waiting_.empty())
        return;
    std::set<std::pair<QDate, QString>> minutes;
    if (failing_)
        for (const OccupancyRow &r : waiting_)
            minutes.insert({r.date, r.time});
    QString lastTable;
    while (!waiting_.empty()) {
        const QDate date = waiting_.front().date;
        const QString name = tables::occupancyTableName(date);
        // Rows appended but not yet synced: they leave the queue only once on disk.
        std::vector<OccupancyRow> appended;
        std::optional<db::Table> t;
        bool syncing = false;
        try {
            tables::ensureOccupancyTable(dir_, date);
            t.emplace(db::Table::open(dir_, name));
            std::array<int, 5> col {};
            const char *const names[5] = {"AREA", "TIME", "CNT_MIN", "CNT_MAX", "CNT_LAST"};
            for (size_t f = 0; f < col.size(); ++f) {
                col[f] = t->fieldIndex(QString::fromLatin1(names[f]));
                if (col[f] < 0)
                    throw db::DbError(t->name(), QStringLiteral("no field %1").arg(QString::fromLatin1(names[f])));
            }
            while (!waiting_.empty() && waiting_.front().date == date) {
                const OccupancyRow &r = waiting_.front();
                t->append({{col[0], db::Value(r.area)},
                           {col[1], db::Value(r.time)},
                           {col[2], db::Value(r.low)},
                           {col[3], db::Value(r.high)},
                           {col[4], db::Value(r.last)}});
                appended.push_back(r);
                waiting_.pop_front();
            }
            syncing = true;
            t->sync();
            lastTable = t->name();
        } catch (const db::DbError &e) {
            // A failed append leaves the table as it was; what went in before it is kept if a sync
            // takes it. After a failed sync nothing appended is known to be on disk (a second sync
            // may report what the first lost as written): it all waits again, and the report counts
            // a minute written twice once.
            bool kept = false;
            if (t && !syncing && !appended.empty()) {
                try {
                    t->sync();
                    kept = true;
                } catch (const db::DbError &) {
                }
            }
            if (!kept)
                waiting_.insert(waiting_.begin(), appended.begin(), appended.end());
            if (!failing_ && texts_) {
                const QString detail = common::RefusalDetail(refusalTexts(*texts_), e, dir_);
                log(true, (*texts_)[tx::oc1].arg(name) + (detail.isEmpty() ? QStringLiteral(".") : detail));
            }
            failing_ = true;
            return;
        }
    }
    if (failing_ && texts_)
        log(false, (*texts_)[tx::oc2].arg(lastTable).arg(minutes.size()));
    failing_ = false;
    gaveUp_ = false;
}

} // namespace server
