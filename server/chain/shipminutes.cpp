#include "server/chain/shipperparts.h"

#include "common/rows/localtime.h"
#include "common/rows/minute.h"
#include "platform/pg/pg.h"

#include <QDir>

#include <algorithm>
#include <string_view>

namespace chain {

using namespace ship;

DamagedDay ship::damagedDay(const QString &file, const rowmodel::TableDamage &d)
{
    using Why = rowmodel::TableDamage::Why;
    const char *why = d.why == Why::Short ? "short" : d.why == Why::Long ? "long" : "record_length";
    const QString detail = d.why == Why::Short
                               ? QStringLiteral("the file ends before the %1 rows its header counts (%2 in it)")
                               : d.why == Why::Long ? QStringLiteral("the header counts %1 rows, the file holds %2")
                                                    : QStringLiteral("the header's record length %1 is not its fields' %2");
    return DamagedDay{file, why, d.headerValue, d.fileValue, detail.arg(d.headerValue).arg(d.fileValue), 0};
}

void Shipper::nameDamaged(const QDate &day, const ship::DamagedDay &d)
{
    const QString words = std::string_view(d.why) == "bad_field" ? QStringLiteral("field %1 cannot be read").arg(d.detail) : d.detail;
    const std::vector<SetAsideRow> aside{{d.file, d.record, QStringLiteral("damaged, none of its rows shipped: %1").arg(words)}};
    callBatch("ship_damaged($2, $3, $4::date, 'minutes', $5, $6, $7::bigint, $8::bigint, $9, $10::int, $11)",
              {day.toString(Qt::ISODate).toStdString(), d.file.toStdString(), std::string(d.why), std::to_string(d.headerValue),
               std::to_string(d.fileValue), d.detail.toStdString(), std::to_string(aside[0].record),
               aside[0].reason.toStdString()});
    MinuteState &st = *minutes_[day];
    if (!st.damaged)
        setAside(aside);
    st.damaged = true;
}

void Shipper::shipMinutes(const QDate &day, const QString &file)
{
    auto &slot = minutes_[day];
    if (!slot)
        slot = std::make_unique<MinuteState>();
    MinuteState &st = *slot;
    const std::string state = fileState(QDir(folder_).filePath(file));
    if (state.empty() || state == st.shippedState)
        return;

    const db::Table t = db::Table::open(folder_, file, db::OpenOptions{false, true, std::nullopt});
    const std::string site = site_.toStdString();
    // The record's verdict, the folder's: a damaged record adds nothing there, so none of its
    // rows ships; the day is named (log, set aside, the chain's damaged days for the reports).
    std::optional<DamagedDay> damaged;
    std::array<int, rowmodel::MinuteFields> col {};
    try {
        col = rowmodel::minuteColumns(t);
    } catch (const db::DbError &e) {
        damaged = DamagedDay{file, "unreadable", 0, 0, e.message(), 0};
    }
    if (!damaged) {
        if (const std::optional<rowmodel::TableDamage> d = rowmodel::minuteTableDamage(t))
            damaged = damagedDay(file, *d);
    }
    struct Minute {
        std::string hall;
        qint64 utc = 0;
        int seconds = 0, offset = 0;  // the wall time as the table holds it, its offset (seconds)
        rowmodel::Minute row;         // its figures, the repeated rows of the minute merged
    };
    // By key: a table written before minutes were merged may hold one twice.
    std::map<std::pair<std::string, qint64>, Minute> rows;
    std::vector<quint64> hashes;
    std::set<std::pair<std::string, qint64>> changed;
    rowmodel::LocalOffsets zone(zone_);
    const quint32 count = t.recordCount();
    for (db::Cursor c(t); !damaged && c.next();) {
        const quint32 r = c.recno();
        if (c.deleted()) {
            hashes.push_back(0);
            continue;
        }
        rowmodel::Minute row;
        // A figure past the chain's integers is the row's verdict too: the day is named damaged,
        // as the folder's reports name it.
        if (const std::optional<rowmodel::Broken> broken = rowmodel::readMinute(rowmodel::Record(t, c.record()), col, row)) {
            // Kept as the folder names it: the row and its field.
            damaged = DamagedDay{file, "bad_field", qint64(r) + 1, 0, broken->field, qint64(r) + 1};
            break;
        }
        Minute m;
        m.hall = QByteArray::number(row.hall).rightJustified(2, '0').toStdString();
        const int off = row.offset ? *row.offset * 60 : zone.seconds(day, row.minute * 60);
        m.utc = QDateTime(day, QTime(0, 0), QTimeZone::utc()).toSecsSinceEpoch() + row.minute * 60 - off;
        m.seconds = row.minute * 60;
        m.offset = off;
        m.row = row;
        const quint64 h = qHashMulti(0, QByteArray::fromStdString(m.hall), m.utc, row.lowest, row.highest, row.last,
                                     row.capacity.value_or(-1), row.nearFull) | 1;
        hashes.push_back(h);
        const auto key = std::make_pair(m.hall, m.utc);
        if (st.hashes.empty() || r >= st.hashes.size() || st.hashes[r] != h)
            changed.insert(key);
        auto it = rows.find(key);
        if (it == rows.end())
            rows.emplace(key, m);
        else
            it->second.row = rowmodel::mergedMinute(it->second.row, row);
    }
    if (damaged) {
        nameDamaged(day, *damaged);
        st.shippedState = state;
        st.hashes.clear();
        return;
    }

    const auto opt = [](const std::optional<qint64> &v) {
        return v ? pg::Param(std::to_string(*v)) : std::nullopt;
    };
    pg::ArrayText halls, minutes, locals, offsets, lows, highs, lasts, caps, nears;
    qint64 n = 0;
    qint64 newest = 0;
    for (const auto &key : changed) {
        const Minute &m = rows.at(key);
        newest = std::max(newest, m.utc);
        const QDateTime utc = QDateTime::fromSecsSinceEpoch(m.utc, QTimeZone::utc());
        halls.add(m.hall);
        minutes.add(utc.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss+00")).toStdString());
        std::string local;
        appendStamp(local, day, m.seconds, std::nullopt);
        locals.add(local);
        offsets.add(std::to_string(m.offset / 60));
        lows.add(std::to_string(m.row.lowest));
        highs.add(std::to_string(m.row.highest));
        lasts.add(std::to_string(m.row.last));
        // No capacity (0) is NULL, as a hall's; a minute that kept a capacity keeps a near line (0:
        // not set), so that a NULL there tells the minutes of a table that kept none.
        caps.add(m.row.capacity && *m.row.capacity > 0 ? opt(m.row.capacity) : std::nullopt);
        nears.add(m.row.capacity ? opt(qint64(m.row.nearFull)) : std::nullopt);
        ++n;
    }
    pg::ArrayText since, offsetMinutes;
    dayOffsets({day}, nullptr, since, offsetMinutes);
    callBatch("ship_minutes($2, $3, $4::timestamptz, $5::date, $6::int, $7, $8::text[], $9::timestamptz[], $10::int[], "
              "$11::int[], $12::int[], $13::int[], $14::int[], $15::timestamp[], $16::smallint[], $17::timestamptz[], "
              "$18::smallint[], $19, $20::boolean)",
              {newestParam(n > 0 ? std::optional<qint64>(newest) : std::nullopt), day.toString(Qt::ISODate).toStdString(),
               std::to_string(count), state, halls.done(), minutes.done(), lows.done(), highs.done(), lasts.done(), caps.done(),
               nears.done(), locals.done(), offsets.done(), since.done(), offsetMinutes.done(), zoneName(),
               st.damaged ? "true" : "false"});
    st.damaged = false;
    st.shippedState = state;
    st.hashes = std::move(hashes);
    if (events_.progress && n > 0)
        events_.progress(file, n);
}

} // namespace chain
