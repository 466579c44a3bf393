#include "server/chain/shipperparts.h"

#include "common/rows/directory.h"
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
    // Each live row through its reader: one that cannot be taken is set aside, the others ship.
    const auto each = [&]<class Row, size_t N>(const QString &file, const std::array<const char *, N> &names,
                                               std::optional<rowmodel::Broken> (*read)(const rowmodel::Record &,
                                                                                       const std::array<int, N> &, Row &),
                                               const auto &use) {
        db::Table t = db::Table::open(folder_, file);
        const std::array<int, N> col = rowmodel::columnsOf(t, names, 0);
        for (db::Cursor c(t); c.next();) {
            Row row;
            if (c.deleted())
                continue;
            if (const std::optional<rowmodel::Broken> broken = read(rowmodel::Record(t, c.record()), col, row))
                aside.push_back({file, qint64(c.recno()) + 1, broken->text()});
            else
                use(row);
        }
    };
    const auto text = [](const QString &v) { return v.toStdString(); };
    // A key's first row holds from always (passages shipped from the site's past find their
    // names and capacities); a change holds from when it is shipped.
    pg::Transaction tx(*db_);
    if (!areaPath.isEmpty()) {
        pg::ArrayText halls, names, caps;
        each(tables::spArea().fileName, rowmodel::kHallFieldNames, &rowmodel::readHall, [&](const rowmodel::Hall &h) {
            halls.add(text(h.number));
            names.add(text(h.name));
            const qint64 c = h.capacity.value_or(0);
            caps.add(c > 0 && c <= 2147483647 ? pg::Param(std::to_string(c)) : std::nullopt);
        });
        db_->exec("INSERT INTO ovimetra.halls (site, hall, valid_from, name, capacity) "
                  "SELECT $1, u.h, CASE WHEN EXISTS (SELECT 1 FROM ovimetra.halls e WHERE e.site = $1 AND e.hall = u.h) "
                  "THEN now() ELSE '-infinity' END, u.n, u.c FROM unnest($2::text[], $3::text[], $4::int[]) AS u(h, n, c) "
                  "WHERE NOT EXISTS (SELECT 1 FROM (SELECT name, capacity FROM ovimetra.halls l WHERE l.site = $1 "
                  "AND l.hall = u.h ORDER BY valid_from DESC LIMIT 1) last "
                  "WHERE last.name = u.n AND last.capacity IS NOT DISTINCT FROM u.c)",
                  {site, halls.done(), names.done(), caps.done()});
    }
    if (!countPath.isEmpty()) {
        pg::ArrayText nums, names, serials;
        each(tables::spCount().fileName, rowmodel::kControllerFieldNames, &rowmodel::readController,
             [&](const rowmodel::Controller &k) {
                 nums.add(text(k.number));
                 names.add(text(k.name));
                 serials.add(text(k.serial));
             });
        db_->exec("INSERT INTO ovimetra.controllers (site, controller, valid_from, name, serial) "
                  "SELECT $1, u.k, CASE WHEN EXISTS (SELECT 1 FROM ovimetra.controllers e WHERE e.site = $1 AND e.controller = u.k) "
                  "THEN now() ELSE '-infinity' END, u.n, u.s FROM unnest($2::text[], $3::text[], $4::text[]) AS u(k, n, s) "
                  "WHERE NOT EXISTS (SELECT 1 FROM (SELECT name, serial FROM ovimetra.controllers l WHERE l.site = $1 "
                  "AND l.controller = u.k ORDER BY valid_from DESC LIMIT 1) last "
                  "WHERE last.name = u.n AND last.serial = u.s)",
                  {site, nums.done(), names.done(), serials.done()});
    }
    if (!doorPath.isEmpty()) {
        pg::ArrayText nums, doors, names, h1, h2, dirs;
        each(tables::spDoor().fileName, rowmodel::kDoorFieldNames, &rowmodel::readDoor, [&](const rowmodel::Door &d) {
            nums.add(text(d.controller));
            doors.add(text(d.door));
            names.add(text(d.name));
            h1.add(text(d.hall1));
            h2.add(text(d.hall2));
            dirs.add(d.direction);
        });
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
