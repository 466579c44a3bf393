/*
 * Reads the controller, hall and door directory tables through SQL queries on the caller's
 * connection. Each reader sets its statement, binds any outside values, and walks the result with
 * open, eof and next, copying fields by name or position into row structs. UpgradeDoorTable opens
 * the door table exclusively to look for BLOCK_TIME, then adds the two fields by ALTER TABLE and
 * fills their nulls.
 */
#include "server/loop/directorydata.h"

#include "common/capacity.h"
#include "common/tables.h"
#include "platform/db/dbf.h"
#include "platform/db/sql.h"

namespace server::directory {
namespace {

ControllerRow controllerRow(const db::Query &q)
{
    // Reads fields by name, so the statement must return NUM_COUNT, SNUM_COUNT, NUM_PORT and LOCK.
    return {q.fieldByName(QStringLiteral("NUM_COUNT")).asString(), q.fieldByName(QStringLiteral("SNUM_COUNT")).asString(),
            qint32(q.fieldByName(QStringLiteral("NUM_PORT")).asInteger()),
            q.fieldByName(QStringLiteral("LOCK")).asBoolean()};
}

std::vector<ControllerRow> controllers(db::Database &base, const QString &sql)
{
    db::Query q(base);
    q.setSql(sql);
    std::vector<ControllerRow> rows;
    for (q.open(); !q.eof(); q.next())
        rows.push_back(controllerRow(q));
    return rows;
}

} // namespace

std::vector<ControllerRow> Controllers(db::Database &base)
{
    return controllers(base, QStringLiteral("SELECT * FROM SP_COUNT"));
}

std::vector<ControllerRow> UnblockedControllers(db::Database &base)
{
    return controllers(base, QStringLiteral("SELECT * FROM SP_COUNT WHERE LOCK = FALSE "));
}

// The rows are read and discarded; only a DbError thrown by the statement or the read tells the
// caller anything.
void CheckControllers(db::Database &base)
{
    (void)controllers(base, QStringLiteral("SELECT * FROM SP_COUNT WHERE LOCK=FALSE ORDER BY NUM_COUNT"));
}

QStringList PortNames(db::Database &base)
{
    db::Query q(base);
    q.setSql(QStringLiteral("SELECT DISTINCT NUM_PORT FROM SP_COUNT WHERE LOCK=FALSE"));
    QStringList names;
    for (q.open(); !q.eof(); q.next())
        names << QString::number(q.fieldByName(QStringLiteral("NUM_PORT")).asInteger());
    return names;
}

std::vector<AreaRow> ListedAreas(db::Database &base)
{
    db::Query q(base);
    q.setSql(QStringLiteral("SELECT * FROM SP_AREA WHERE NUM_AREA != '99' AND LOCK = FALSE ORDER BY NUM_AREA"));
    std::vector<AreaRow> rows;
    q.open();
    // A table whose upgrade failed has no capacities: every hall without one.
    const int capacity = q.fieldIndex(QStringLiteral("CAPACITY"));
    for (; !q.eof(); q.next()) {
        AreaRow row{q.fieldByName(QStringLiteral("NUM_AREA")).asString(),
                    q.fieldByName(QStringLiteral("NAME_AREA")).asString()};
        if (capacity >= 0 && !q.field(capacity).isNull()) {
            const qint64 c = q.field(capacity).asInteger();
            // A capacity outside common::kCapacityMin..kCapacityMax leaves the default 0 rather
            // than being clamped.
            if (c >= common::kCapacityMin && c <= common::kCapacityMax)
                row.Capacity = qint32(c);
        }
        rows.push_back(row);
    }
    return rows;
}

std::vector<ControllerRow> PolledControllers(db::Database &base, const QStringList &areaList)
{
    // The hall list becomes one parameter per hall, bound to both IN lists.
    QStringList marks;
    for (int i = 0; i < areaList.size(); ++i)
        marks << QStringLiteral(":h%1").arg(i);
    // An empty hall list returns before any statement is built, since the IN lists would have no
    // members.
    if (marks.isEmpty())
        return {};
    // For two halls this gives "( :h0 , :h1 )", and the same text is used for both IN lists.
    const QString halls = QStringLiteral("( ") + marks.join(QStringLiteral(" , ")) + QStringLiteral(" )");
    db::Query q(base);
    q.setSql(QStringLiteral("SELECT DISTINCT SP_COUNT.NUM_COUNT, SP_COUNT.SNUM_COUNT, SP_COUNT.NUM_PORT FROM SP_DOOR, "
                            "SP_COUNT WHERE (NUM_AREA_1 IN ")
             + halls + QStringLiteral(" OR NUM_AREA_2 IN ") + halls
             + QStringLiteral(") AND SP_DOOR.LOCK = FALSE AND SP_COUNT.LOCK = FALSE AND SP_DOOR.NUM_COUNT = "
                              "SP_COUNT.NUM_COUNT "));
    for (int i = 0; i < areaList.size(); ++i)
        q.bind(QStringLiteral("h%1").arg(i), db::Value(areaList[i].left(2)));
    std::vector<ControllerRow> rows;
    for (q.open(); !q.eof(); q.next())
        rows.push_back({q.field(0).asString(), q.field(1).asString(), qint32(q.field(2).asInteger()), false});
    return rows;
}

ControllerDoors Doors(db::Database &base, const QString &networkNumber)
{
    db::Query q(base);
    q.setSql(QStringLiteral("SELECT * FROM 'SP_DOOR.DBF' WHERE NUM_COUNT = :n"));
    q.bind(QStringLiteral("n"), db::Value(networkNumber));
    ControllerDoors doors;
    for (q.open(); !q.eof(); q.next()) {
        const QString door = q.fieldByName(QStringLiteral("NUM_DOOR")).asString();
        // The comparison is exact with no trimming, so a door number stored as " 1" is skipped.
        if (door != QLatin1String("1") && door != QLatin1String("2"))
            continue;
        doors[door == QLatin1String("1") ? 0 : 1] = {qint32(q.fieldByName(QStringLiteral("DIRECTION")).asInteger()),
                                                     q.fieldByName(QStringLiteral("NUM_AREA_1")).asString(),
                                                     q.fieldByName(QStringLiteral("NUM_AREA_2")).asString()};
    }
    return doors;
}

std::vector<DoorRow> HallDoors(db::Database &base, const QString &hall)
{
    db::Query q(base);
    q.setSql(QString::fromUtf8(kHallDoorsQuery));
    // The hall is bound to two positional parameters, one for each side of the door.
    q.bind(1, db::Value(hall));
    q.bind(2, db::Value(hall));
    std::vector<DoorRow> rows;
    for (q.open(); !q.eof(); q.next())
        rows.push_back({q.fieldByName(QStringLiteral("NUM_COUNT")).asString(),
                        q.fieldByName(QStringLiteral("NUM_DOOR")).asString(),
                        q.fieldByName(QStringLiteral("NUM_AREA_1")).asString(),
                        q.fieldByName(QStringLiteral("NUM_AREA_2")).asString()});
    return rows;
}

void UpgradeDoorTable(db::Database &base)
{
    const QString dir = base.directory();
    const QString file = db::Table::find(dir, tables::spDoor().fileName);
    // Without a door table file there is nothing to upgrade.
    if (file.isEmpty())
        return;
    {
        // Throws when another program holds the table: start-up cannot go on.
        const db::Table t = tables::openDirectoryTable(dir, tables::spDoor(), true);
        // The exclusive table closes at the end of this block, before the ALTER statements run on
        // the same file.
        for (const db::FieldDef &f : t.fields())
            if (f.name == QLatin1String("BLOCK_TIME"))
                return;
    }
    const QString name = tables::spDoor().fileName;
    try {
        base.execSql(QStringLiteral("ALTER TABLE '") + name
                     + QStringLiteral("' add BLOCK_TIME numeric(3), add BLOCK_BEEP numeric(1)"));
        // Existing rows get NULL in the new fields, so these updates set them to 0.
        base.execSql(QStringLiteral("UPDATE '") + name + QStringLiteral("' SET BLOCK_TIME= 0 WHERE BLOCK_TIME IS NULL"));
        base.execSql(QStringLiteral("UPDATE '") + name + QStringLiteral("' SET BLOCK_BEEP= 0 WHERE BLOCK_BEEP IS NULL"));
    } catch (const db::DbError &) {
        // Passed over: the server goes on with the table as it is.
    }
}

} // namespace server::directory
