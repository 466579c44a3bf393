#pragma once
// What the server reads from its directory tables, through the SQL layer with the system's own
// statements: the controllers to poll and to download, the COM ports, the listed halls, the
// doors of a controller and of a hall. Each thread that calls these passes its own connection.
// Every reader throws db::DbError when its statement cannot be run; values from outside (hall
// and controller numbers) are always bound as parameters, never joined into the text.

#include "server/link/transactions.h"
#include "server/service/halltotals.h"

#include <QString>
#include <QStringList>

#include <vector>

namespace db {
class Database;
}

namespace server::directory {

struct ControllerRow {
    QString Number;   // NUM_COUNT
    QString Serial;   // SNUM_COUNT
    qint32 Port = 0;  // NUM_PORT
    bool Lock = false;
};

struct AreaRow {
    QString Number;   // NUM_AREA as read
    QString Name;     // NAME_AREA
    qint32 Capacity = 0;   // CAPACITY; 0 for none, blank, out of range, or a table without it
};

// Every row of SP_COUNT in table order ("SELECT * FROM SP_COUNT").
std::vector<ControllerRow> Controllers(db::Database &base);
// Unblocked controllers, for the counter list.
std::vector<ControllerRow> UnblockedControllers(db::Database &base);
// Reads the unblocked controllers in number order through; the check before Start.
void CheckControllers(db::Database &base);
// The distinct COM port numbers of the unblocked controllers, as decimal texts.
QStringList PortNames(db::Database &base);
// Unblocked halls other than "99", ascending by number, with their capacities.
std::vector<AreaRow> ListedAreas(db::Database &base);
// Distinct unblocked controllers with at least one unblocked door into a hall of areaList
// (the first two characters of each entry).
std::vector<ControllerRow> PolledControllers(db::Database &base, const QStringList &areaList);
// Direction and halls of door 1 and door 2 of a controller; a later row replaces an earlier one.
ControllerDoors Doors(db::Database &base, const QString &networkNumber);
// The unblocked doors of unblocked controllers with the hall on either side (kHallDoorsQuery).
std::vector<DoorRow> HallDoors(db::Database &base, const QString &hall);

// Brings an old door table up to date: when Sp_door.dbf has no field BLOCK_TIME, adds
// BLOCK_TIME numeric(3) and BLOCK_BEEP numeric(1) and sets both to 0 in every row. A failing
// statement ends the upgrade quietly; a door table that cannot be opened exclusively throws.
void UpgradeDoorTable(db::Database &base);

} // namespace server::directory
