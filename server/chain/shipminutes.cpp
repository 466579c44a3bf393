#include "server/chain/shipperparts.h"

#include "platform/pg/pg.h"

#include <QDir>

#include <algorithm>

namespace chain {

using namespace ship;

void Shipper::shipMinutes(const QDate &day, const QString &file)
{
    auto &slot = minutes_[day];
    if (!slot)
        slot = std::make_unique<MinuteState>();
    MinuteState &st = *slot;
    const std::string state = fileState(QDir(folder_).filePath(file));
    if (state.empty() || state == st.shippedState)
        return;

    db::Table t = db::Table::open(folder_, file);
    const int area = t.fieldIndex(QStringLiteral("AREA")), time = t.fieldIndex(QStringLiteral("TIME")),
              lo = t.fieldIndex(QStringLiteral("CNT_MIN")), hi = t.fieldIndex(QStringLiteral("CNT_MAX")),
              last = t.fieldIndex(QStringLiteral("CNT_LAST")), cap = t.fieldIndex(QStringLiteral("CAPACITY")),
              near = t.fieldIndex(QStringLiteral("NEARFULL")), utcoff = t.fieldIndex(QStringLiteral("UTCOFF"));
    if (area < 0 || time < 0 || lo < 0 || hi < 0 || last < 0)
        throw db::DbError(file, QStringLiteral("not an occupancy table"));
    struct Minute {
        std::string hall;
        qint64 utc = 0;
        int seconds = 0, offset = 0;  // the wall time as the table holds it, its offset (seconds)
        qint64 low = 0, high = 0, last = 0;
        std::optional<qint64> capacity, nearFull;
    };
    // By key: a table written before minutes were merged may hold one twice.
    std::map<std::pair<std::string, qint64>, Minute> rows;
    std::vector<quint64> hashes;
    std::set<std::pair<std::string, qint64>> changed;
    std::vector<SetAsideRow> aside;
    LocalZone zone(zone_);
    const quint32 count = t.recordCount();
    for (quint32 r = 0; r < count; ++r) {
        if (t.isDeleted(r)) {
            hashes.push_back(0);
            continue;
        }
        const std::vector<db::Value> v = t.values(r);
        Minute m;
        m.hall = v[size_t(area)].text().trimmed().toStdString();
        const QString timeText = v[size_t(time)].text();
        const int secs = SecondsOfDay(QByteArrayView(timeText.toLatin1()));
        // The row's verdict: what the database cannot take is set aside, named once a run.
        QString why;
        if (m.hall.find('\0') != std::string::npos)
            why = QStringLiteral("AREA holds a NUL byte");
        else if (secs < 0)
            why = QStringLiteral("TIME \"%1\" is not a time").arg(printable(timeText.toLatin1()));
        for (int c : {lo, hi, last, cap, near}) {
            const qint64 n = c >= 0 && !v[size_t(c)].isNull() ? v[size_t(c)].toInteger() : 0;
            if (why.isEmpty() && (n < -2147483648LL || n > 2147483647LL))
                why = QStringLiteral("%1 is past the range of an integer").arg(t.fields()[size_t(c)].name);
        }
        if (!why.isEmpty()) {
            hashes.push_back(0);
            if (st.asideNamed.insert(r).second)
                aside.push_back({file, qint64(r) + 1, why});
            continue;
        }
        const int off = utcoff >= 0 && !v[size_t(utcoff)].isNull()
                            ? int(v[size_t(utcoff)].toInteger()) * 60
                            : zone.offset(day, QTime(secs / 3600, secs / 60 % 60));
        m.utc = QDateTime(day, QTime(0, 0), QTimeZone::utc()).toSecsSinceEpoch() + secs - off;
        m.seconds = secs;
        m.offset = off;
        m.low = v[size_t(lo)].toInteger();
        m.high = v[size_t(hi)].toInteger();
        m.last = v[size_t(last)].toInteger();
        if (cap >= 0 && !v[size_t(cap)].isNull())
            m.capacity = v[size_t(cap)].toInteger();
        if (near >= 0 && !v[size_t(near)].isNull())
            m.nearFull = v[size_t(near)].toInteger();
        const quint64 h = qHashMulti(0, QByteArray::fromStdString(m.hall), m.utc, m.low, m.high, m.last,
                                     m.capacity.value_or(-1), m.nearFull.value_or(-1)) | 1;
        hashes.push_back(h);
        const auto key = std::make_pair(m.hall, m.utc);
        if (st.hashes.empty() || r >= st.hashes.size() || st.hashes[r] != h)
            changed.insert(key);
        auto it = rows.find(key);
        if (it == rows.end()) {
            rows.emplace(key, m);
        } else {
            it->second.low = std::min(it->second.low, m.low);
            it->second.high = std::max(it->second.high, m.high);
            it->second.last = m.last; // the later row
            if (m.capacity)
                it->second.capacity = m.capacity;
            if (m.nearFull)
                it->second.nearFull = m.nearFull;
        }
    }

    const std::string site = site_.toStdString();
    const auto opt = [](const std::optional<qint64> &v) {
        return v ? pg::Param(std::to_string(*v)) : std::nullopt;
    };
    std::set<int> months;
    pg::ArrayText halls, minutes, locals, offsets, lows, highs, lasts, caps, nears;
    qint64 n = 0;
    qint64 newest = 0;
    for (const auto &key : changed) {
        const Minute &m = rows.at(key);
        newest = std::max(newest, m.utc);
        const QDateTime utc = QDateTime::fromSecsSinceEpoch(m.utc, QTimeZone::utc());
        months.insert(monthOf(utc.date()));
        halls.add(m.hall);
        minutes.add(utc.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss+00")).toStdString());
        std::string local;
        appendStamp(local, day, m.seconds, std::nullopt);
        locals.add(local);
        offsets.add(std::to_string(m.offset / 60));
        lows.add(std::to_string(m.low));
        highs.add(std::to_string(m.high));
        lasts.add(std::to_string(m.last));
        // No capacity (0) is NULL, as a hall's; a minute that kept a capacity keeps a near line (0:
        // not set), so that a NULL there tells the minutes of a table that kept none.
        caps.add(m.capacity && *m.capacity > 0 ? opt(m.capacity) : std::nullopt);
        nears.add(m.capacity ? opt(m.nearFull.value_or(0)) : std::nullopt);
        ++n;
    }
    ensureMonths(months);
    inBatch([&] {
        if (n > 0)
            db_->exec("INSERT INTO ovimetra.occupancy (site, hall, minute, cnt_min, cnt_max, cnt_last, capacity, near_full, "
                      "local_time, utc_offset) "
                      "SELECT $1, u.h, u.m, u.a, u.b, u.c, u.cap, u.nf, u.l, u.o FROM unnest($2::text[], $3::timestamptz[], $4::int[], "
                      "$5::int[], $6::int[], $7::int[], $8::int[], $9::timestamp[], $10::smallint[]) AS u(h, m, a, b, c, cap, nf, l, o) "
                      "ON CONFLICT (site, hall, minute) DO UPDATE SET cnt_min = excluded.cnt_min, cnt_max = excluded.cnt_max, "
                      "cnt_last = excluded.cnt_last, capacity = excluded.capacity, near_full = excluded.near_full, "
                      "local_time = excluded.local_time, utc_offset = excluded.utc_offset "
                      "WHERE (occupancy.cnt_min, occupancy.cnt_max, occupancy.cnt_last, occupancy.capacity, occupancy.near_full, "
                      "occupancy.local_time, occupancy.utc_offset) IS DISTINCT FROM (excluded.cnt_min, excluded.cnt_max, "
                      "excluded.cnt_last, excluded.capacity, excluded.near_full, excluded.local_time, excluded.utc_offset)",
                      {site, halls.done(), minutes.done(), lows.done(), highs.done(), lasts.done(), caps.done(), nears.done(),
                       locals.done(), offsets.done()});
        db_->exec("INSERT INTO ovimetra.minute_marks (site, day, records, file_state) VALUES ($1, $2, $3, $4) "
                  "ON CONFLICT (site, day) DO UPDATE SET records = excluded.records, file_state = excluded.file_state",
                  {site, day.toString(Qt::ISODate).toStdString(), std::to_string(count), state});
        insertSetAside(*db_, site, aside);
    }, n > 0 ? std::optional<qint64>(newest) : std::nullopt);
    setAside(aside);
    st.shippedState = state;
    st.hashes = std::move(hashes);
    if (events_.progress && n > 0)
        events_.progress(file, n);
}

} // namespace chain
