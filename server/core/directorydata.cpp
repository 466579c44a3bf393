#include "server/core/directorydata.h"

#include "common/tables.h"
#include "platform/db/dbf.h"

#include <algorithm>
#include <set>

namespace server::directory {
namespace {

struct Columns {
    explicit Columns(const db::Table &t, std::initializer_list<const char *> names)
    {
        for (const char *n : names) {
            const int i = t.fieldIndex(QString::fromLatin1(n));
            if (i < 0)
                throw db::DbError(t.name(), QStringLiteral("no field %1").arg(QString::fromLatin1(n)));
            index.push_back(i);
        }
    }
    int operator[](size_t i) const { return index[i]; }
    std::vector<int> index;
};

db::Table openTable(const QString &dir, const tables::Layout &layout)
{
    db::OpenOptions o;
    o.readOnly = true;
    return db::Table::open(dir, layout.fileName, o);
}

template <class F>
void eachRow(const db::Table &t, F &&f)
{
    for (db::Cursor c(t); c.next();) {
        if (!c.deleted())
            f(c);
    }
}

} // namespace

std::vector<ControllerRow> Controllers(const QString &dir)
{
    const db::Table t = openTable(dir, tables::spCount());
    const Columns col(t, {"NUM_COUNT", "SNUM_COUNT", "NUM_PORT", "LOCK"});
    std::vector<ControllerRow> rows;
    eachRow(t, [&](const db::Cursor &c) {
        rows.push_back({c.value(col[0]).text(), c.value(col[1]).text(), qint32(c.value(col[2]).toInteger()),
                        c.value(col[3]).toBool()});
    });
    return rows;
}

std::vector<ControllerRow> UnblockedControllers(const QString &dir)
{
    std::vector<ControllerRow> rows = Controllers(dir);
    std::erase_if(rows, [](const ControllerRow &r) { return r.Lock; });
    return rows;
}

QStringList PortNames(const QString &dir)
{
    std::set<qint32> ports;
    for (const ControllerRow &r : UnblockedControllers(dir))
        ports.insert(r.Port);
    QStringList names;
    for (qint32 p : ports)
        names << QString::number(p);
    return names;
}

std::vector<AreaRow> ListedAreas(const QString &dir)
{
    const db::Table t = openTable(dir, tables::spArea());
    const Columns col(t, {"NUM_AREA", "NAME_AREA", "LOCK"});
    std::vector<AreaRow> rows;
    eachRow(t, [&](const db::Cursor &c) {
        const QString number = c.value(col[0]).text();
        if (number != QLatin1String("99") && !c.value(col[2]).toBool())
            rows.push_back({number, c.value(col[1]).text()});
    });
    std::stable_sort(rows.begin(), rows.end(), [](const AreaRow &a, const AreaRow &b) { return a.Number < b.Number; });
    return rows;
}

namespace {

struct DoorRecord {
    QString Count, Door, Area1, Area2;
    qint32 Direction = 0;
    bool Lock = false;
};

std::vector<DoorRecord> doorRecords(const QString &dir)
{
    const db::Table t = openTable(dir, tables::spDoor());
    const Columns col(t, {"NUM_COUNT", "NUM_DOOR", "NUM_AREA_1", "NUM_AREA_2", "DIRECTION", "LOCK"});
    std::vector<DoorRecord> rows;
    eachRow(t, [&](const db::Cursor &c) {
        rows.push_back({c.value(col[0]).text(), c.value(col[1]).text(), c.value(col[2]).text(),
                        c.value(col[3]).text(), qint32(c.value(col[4]).toInteger()), c.value(col[5]).toBool()});
    });
    return rows;
}

} // namespace

std::vector<ControllerRow> PolledControllers(const QString &dir, const QStringList &areaList)
{
    QStringList halls;
    for (const QString &a : areaList)
        halls << a.left(2);
    if (halls.isEmpty())
        return {};
    const std::vector<DoorRecord> doors = doorRecords(dir);
    std::vector<ControllerRow> out;
    for (const ControllerRow &c : UnblockedControllers(dir)) {
        const bool polled = std::any_of(doors.begin(), doors.end(), [&](const DoorRecord &d) {
            return !d.Lock && d.Count == c.Number && (halls.contains(d.Area1) || halls.contains(d.Area2));
        });
        const bool seen = std::any_of(out.begin(), out.end(), [&](const ControllerRow &o) {
            return o.Number == c.Number && o.Serial == c.Serial && o.Port == c.Port;
        });
        if (polled && !seen)
            out.push_back(c);
    }
    return out;
}

ControllerDoors Doors(const QString &dir, const QString &networkNumber)
{
    ControllerDoors doors;
    for (const DoorRecord &d : doorRecords(dir)) {
        if (d.Count != networkNumber)
            continue;
        if (d.Door == QLatin1String("1") || d.Door == QLatin1String("2"))
            doors[d.Door == QLatin1String("1") ? 0 : 1] = {d.Direction, d.Area1, d.Area2};
    }
    return doors;
}

std::vector<DoorRow> HallDoors(const QString &dir, const QString &hall)
{
    const std::vector<ControllerRow> controllers = UnblockedControllers(dir);
    std::vector<DoorRow> out;
    for (const DoorRecord &d : doorRecords(dir)) {
        if (d.Lock || (d.Area1 != hall && d.Area2 != hall))
            continue;
        for (const ControllerRow &c : controllers)
            if (c.Number == d.Count)
                out.push_back({d.Count, d.Door, d.Area1, d.Area2});
    }
    return out;
}

} // namespace server::directory
