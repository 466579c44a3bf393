#pragma once
// What the server reads from its directory tables: the controllers to poll and to download, the
// COM ports, the listed halls, the doors of a controller and of a hall. Each reader opens the
// tables itself (one connection per call, so any thread may call it) and throws db::DbError when
// a table cannot be opened or read. Values from outside are compared, never joined into text.

#include "server/link/transactions.h"
#include "server/service/halltotals.h"

#include <QString>
#include <QStringList>

#include <vector>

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
};

// Every row of SP_COUNT in table order.
std::vector<ControllerRow> Controllers(const QString &dir);
// Unblocked controllers in table order.
std::vector<ControllerRow> UnblockedControllers(const QString &dir);
// The distinct COM port numbers of the unblocked controllers, as decimal texts, ascending.
QStringList PortNames(const QString &dir);
// Unblocked halls other than "99", ascending by number.
std::vector<AreaRow> ListedAreas(const QString &dir);
// Distinct unblocked controllers with at least one unblocked door into a hall of areaList
// (compared by the first two characters of each entry).
std::vector<ControllerRow> PolledControllers(const QString &dir, const QStringList &areaList);
// Direction and halls of door 1 and door 2 of a controller; a later row replaces an earlier one.
ControllerDoors Doors(const QString &dir, const QString &networkNumber);
// The unblocked doors of unblocked controllers with the hall on either side.
std::vector<DoorRow> HallDoors(const QString &dir, const QString &hall);

} // namespace server::directory
