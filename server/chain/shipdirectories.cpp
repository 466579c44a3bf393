#include "server/chain/shipperparts.h"

#include "common/tables.h"
#include "platform/pg/pg.h"


namespace chain {

using namespace ship;

void Shipper::shipDirectories()
{
    const QString areaPath = db::Table::find(folder_, tables::spArea().fileName);
    const QString countPath = db::Table::find(folder_, tables::spCount().fileName);
    const QString doorPath = db::Table::find(folder_, tables::spDoor().fileName);
    const std::string state = fileState(areaPath) + "|" + fileState(countPath) + "|" + fileState(doorPath);
    if (state == directoryState_)
        return;
    const std::string site = site_.toStdString();
    std::vector<SetAsideRow> aside;
    // A text with a NUL byte sets its row aside; the others ship.
    auto text = [&](const db::Table &t, const QString &file, quint32 rec, int col, bool *good) {
        if (col < 0)
            return std::string();
        const std::string v = t.value(rec, col).text().trimmed().toStdString();
        if (*good && v.find('\0') != std::string::npos) {
            *good = false;
            aside.push_back({file, qint64(rec) + 1, QStringLiteral("%1 holds a NUL byte").arg(t.fields()[size_t(col)].name)});
        }
        return v;
    };
    // A key's first row holds from always (passages shipped from the site's past find their
    // names and capacities); a change holds from when it is shipped.
    pg::Transaction tx(*db_);
    if (!areaPath.isEmpty()) {
        const QString file = tables::spArea().fileName;
        db::Table t = db::Table::open(folder_, file);
        const int num = t.fieldIndex(QStringLiteral("NUM_AREA")), name = t.fieldIndex(QStringLiteral("NAME_AREA")),
                  cap = t.fieldIndex(QStringLiteral("CAPACITY"));
        pg::ArrayText halls, names, caps;
        for (quint32 r = 0, n = t.recordCount(); r < n; ++r) {
            if (t.isDeleted(r))
                continue;
            bool good = true;
            const std::string h = text(t, file, r, num, &good), nm = text(t, file, r, name, &good);
            if (!good)
                continue;
            halls.add(h);
            names.add(nm);
            const qint64 c = cap < 0 ? 0 : t.value(r, cap).toInteger();
            caps.add(c > 0 && c <= 2147483647 ? pg::Param(std::to_string(c)) : std::nullopt);
        }
        db_->exec("INSERT INTO ovimetra.halls (site, hall, valid_from, name, capacity) "
                  "SELECT $1, u.h, CASE WHEN EXISTS (SELECT 1 FROM ovimetra.halls e WHERE e.site = $1 AND e.hall = u.h) "
                  "THEN now() ELSE '-infinity' END, u.n, u.c FROM unnest($2::text[], $3::text[], $4::int[]) AS u(h, n, c) "
                  "WHERE NOT EXISTS (SELECT 1 FROM (SELECT name, capacity FROM ovimetra.halls l WHERE l.site = $1 "
                  "AND l.hall = u.h ORDER BY valid_from DESC LIMIT 1) last "
                  "WHERE last.name = u.n AND last.capacity IS NOT DISTINCT FROM u.c)",
                  {site, halls.done(), names.done(), caps.done()});
    }
    if (!countPath.isEmpty()) {
        const QString file = tables::spCount().fileName;
        db::Table t = db::Table::open(folder_, file);
        const int num = t.fieldIndex(QStringLiteral("NUM_COUNT")), name = t.fieldIndex(QStringLiteral("NAME_COUNT")),
                  serial = t.fieldIndex(QStringLiteral("SNUM_COUNT"));
        pg::ArrayText nums, names, serials;
        for (quint32 r = 0, n = t.recordCount(); r < n; ++r) {
            if (t.isDeleted(r))
                continue;
            bool good = true;
            const std::string k = text(t, file, r, num, &good), nm = text(t, file, r, name, &good),
                              sn = text(t, file, r, serial, &good);
            if (!good)
                continue;
            nums.add(k);
            names.add(nm);
            serials.add(sn);
        }
        db_->exec("INSERT INTO ovimetra.controllers (site, controller, valid_from, name, serial) "
                  "SELECT $1, u.k, CASE WHEN EXISTS (SELECT 1 FROM ovimetra.controllers e WHERE e.site = $1 AND e.controller = u.k) "
                  "THEN now() ELSE '-infinity' END, u.n, u.s FROM unnest($2::text[], $3::text[], $4::text[]) AS u(k, n, s) "
                  "WHERE NOT EXISTS (SELECT 1 FROM (SELECT name, serial FROM ovimetra.controllers l WHERE l.site = $1 "
                  "AND l.controller = u.k ORDER BY valid_from DESC LIMIT 1) last "
                  "WHERE last.name = u.n AND last.serial = u.s)",
                  {site, nums.done(), names.done(), serials.done()});
    }
    if (!doorPath.isEmpty()) {
        const QString file = tables::spDoor().fileName;
        db::Table t = db::Table::open(folder_, file);
        const int num = t.fieldIndex(QStringLiteral("NUM_COUNT")), door = t.fieldIndex(QStringLiteral("NUM_DOOR")),
                  name = t.fieldIndex(QStringLiteral("NAME_DOOR")), a1 = t.fieldIndex(QStringLiteral("NUM_AREA_1")),
                  a2 = t.fieldIndex(QStringLiteral("NUM_AREA_2")), dir = t.fieldIndex(QStringLiteral("DIRECTION"));
        pg::ArrayText nums, doors, names, h1, h2, dirs;
        for (quint32 r = 0, n = t.recordCount(); r < n; ++r) {
            if (t.isDeleted(r))
                continue;
            bool good = true;
            const std::string k = text(t, file, r, num, &good), d = text(t, file, r, door, &good),
                              nm = text(t, file, r, name, &good), a = text(t, file, r, a1, &good),
                              b = text(t, file, r, a2, &good);
            const qint64 direction = dir < 0 ? 0 : t.value(r, dir).toInteger();
            if (good && (direction < -2147483648LL || direction > 2147483647LL)) {
                good = false;
                aside.push_back({file, qint64(r) + 1, QStringLiteral("DIRECTION is past the range of an integer")});
            }
            if (!good)
                continue;
            nums.add(k);
            doors.add(d);
            names.add(nm);
            h1.add(a);
            h2.add(b);
            dirs.add(direction);
        }
        db_->exec("INSERT INTO ovimetra.doors (site, controller, door, valid_from, name, hall_1, hall_2, direction) "
                  "SELECT $1, u.k, u.d, CASE WHEN EXISTS (SELECT 1 FROM ovimetra.doors e WHERE e.site = $1 AND e.controller = u.k "
                  "AND e.door = u.d) THEN now() ELSE '-infinity' END, u.n, u.a, u.b, u.r FROM unnest($2::text[], $3::text[], $4::text[], "
                  "$5::text[], $6::text[], $7::int[]) AS u(k, d, n, a, b, r) "
                  "WHERE NOT EXISTS (SELECT 1 FROM (SELECT name, hall_1, hall_2, direction FROM ovimetra.doors l "
                  "WHERE l.site = $1 AND l.controller = u.k AND l.door = u.d ORDER BY valid_from DESC LIMIT 1) last "
                  "WHERE last.name = u.n AND last.hall_1 = u.a AND last.hall_2 = u.b AND last.direction = u.r)",
                  {site, nums.done(), doors.done(), names.done(), h1.done(), h2.done(), dirs.done()});
    }
    insertSetAside(*db_, site, aside);
    tx.commit();
    setAside(aside);
    directoryState_ = state;
}

} // namespace chain
