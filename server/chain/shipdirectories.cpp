/*
 * Ships the site's hall, controller and door tables to the chain database in one ship_directories
 * call, only when their joined file state differs from the state last shipped. Each table's live
 * rows go through its reader. A row that fails becomes a set-aside entry with file, record and
 * reason; the others are appended to parallel arrays, one per column. directoryState_ changes only
 * after the call returns, so a failed call leaves it as it was and the next pass tries again.
 */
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
    // The three states are joined with '|' into one key; a change in any one of them ships all
    // three tables again.
    const std::string state = fileState(areaPath) + "|" + fileState(countPath) + "|" + fileState(doorPath);
    if (state == directoryState_)
        return;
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
            // Record numbers in set-aside entries count from 1: the cursor's recno 0 is reported
            // as record 1.
            if (const std::optional<rowmodel::Broken> broken = read(rowmodel::Record(t, c.record()), col, row))
                aside.push_back({file, qint64(c.recno()) + 1, broken->text()});
            else
                use(row);
        }
    };
    const auto text = [](const QString &v) { return v.toStdString(); };
    // A key's first row holds from always (passages shipped from the site's past find their
    // names and capacities); a change holds from when it is shipped.
    pg::ArrayText halls, hallNames, caps, controllers, controllerNames, serials, doorControllers, doors, doorNames, h1, h2, dirs;
    // Each callback adds to every array of its group once, so index i of halls, hallNames and caps
    // describes the same hall; the controller and door groups keep the same alignment.
    if (!areaPath.isEmpty()) {
        auto &names = hallNames;
        each(tables::spArea().fileName, rowmodel::kHallFieldNames, &rowmodel::readHall, [&](const rowmodel::Hall &h) {
            halls.add(text(h.number));
            names.add(text(h.name));
            const qint64 c = h.capacity.value_or(0);
            // A capacity that is absent, zero, negative or above the largest int is sent as NULL,
            // so the int[] cast cannot overflow; 2147483648 becomes NULL.
            caps.add(c > 0 && c <= 2147483647 ? pg::Param(std::to_string(c)) : std::nullopt);
        });
    }
    if (!countPath.isEmpty()) {
        auto &nums = controllers;
        auto &names = controllerNames;
        each(tables::spCount().fileName, rowmodel::kControllerFieldNames, &rowmodel::readController,
             [&](const rowmodel::Controller &k) {
                 nums.add(text(k.number));
                 names.add(text(k.name));
                 serials.add(text(k.serial));
             });
    }
    if (!doorPath.isEmpty()) {
        auto &nums = doorControllers;
        auto &names = doorNames;
        each(tables::spDoor().fileName, rowmodel::kDoorFieldNames, &rowmodel::readDoor, [&](const rowmodel::Door &d) {
            nums.add(text(d.controller));
            doors.add(text(d.door));
            names.add(text(d.name));
            h1.add(text(d.hall1));
            h2.add(text(d.hall2));
            dirs.add(d.direction);
        });
    }
    // A directory missing keeps what the chain has of it: its arrays are empty.
    const AsideArrays a = asideArrays(aside);
    // A table whose path was not found adds nothing, so its arrays reach the call empty.
    callBatch("ship_directories($2, $3, $4::text[], $5::text[], $6::int[], $7::text[], $8::text[], $9::text[], $10::text[], "
              "$11::text[], $12::text[], $13::text[], $14::text[], $15::int[], $16::text[], $17::int[], $18::text[])",
              {halls.done(), hallNames.done(), caps.done(), controllers.done(), controllerNames.done(), serials.done(),
               doorControllers.done(), doors.done(), doorNames.done(), h1.done(), h2.done(), dirs.done(), a.files.done(),
               a.records.done(), a.reasons.done()});
    --shipped_; // not a batch of rows
    // Set-aside rows are recorded only after the call has succeeded; a throwing call records none
    // of them.
    setAside(aside);
    directoryState_ = state;
}

} // namespace chain
