#pragma once
// The minute record's day table for tests: the layout with each minute's capacity, near line and
// offset from UTC, or the earlier one without them, and its rows.

#include "common/tables.h"
#include "platform/db/dbf.h"

#include <QDate>
#include <QString>

#include <optional>

namespace testsupport {

inline void makeOccupancyTable(const QString &dir, const QDate &day, bool recorded)
{
    std::vector<db::FieldDef> fields = tables::occupancyTable(day).fields;
    fields.resize(5);   // AREA, TIME, CNT_MIN, CNT_MAX, CNT_LAST
    if (recorded) {
        fields.push_back({"CAPACITY", 'N', 8, 0});
        fields.push_back({"NEARFULL", 'N', 3, 0});
        fields.push_back({"UTCOFF", 'N', 5, 0});
    }
    db::Table::create(dir, tables::occupancyTableName(day), fields);
}

struct OccupancyRow {
    QString area, time;
    qint64 low = 0, high = 0, last = 0;
    std::optional<qint64> capacity;   // written only to a table with the field
    int near = 90;
    int offset = 0;                   // minutes east of UTC
};

inline quint32 appendOccupancy(db::Table &t, const OccupancyRow &r)
{
    std::vector<db::Value> v{db::Value(r.area), db::Value(r.time), db::Value(r.low), db::Value(r.high), db::Value(r.last)};
    if (t.fieldIndex("CAPACITY") >= 0)
        v.insert(v.end(), {db::Value(r.capacity.value_or(0)), db::Value(qint64(r.near)), db::Value(qint64(r.offset))});
    return t.appendRow(v);
}

} // namespace testsupport
