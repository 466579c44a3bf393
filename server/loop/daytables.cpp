#include "server/loop/daytables.h"

#include "common/tables.h"
#include "platform/db/dbf.h"
#include "platform/db/sql.h"
#include "server/loop/directorydata.h"

#include <QFile>

#include <map>

namespace server {

DayTableStore::DayTableStore(QString databaseDir)
    : dir_(std::move(databaseDir)), base_(std::make_unique<db::Database>(dir_))
{
}

DayTableStore::~DayTableStore() = default;

std::optional<ControllerDoors> DayTableStore::Doors(const QString &networkNumber)
{
    try {
        return directory::Doors(*base_, networkNumber);
    } catch (const db::DbError &) {
        return std::nullopt;
    }
}

namespace {

struct OpenDay {
    std::optional<db::Table> table;
    std::array<int, 8> col {};
    bool created = false;
};

const char *const kFields[8] = {"NUM_COUNT", "NUM_DOOR", "EVENT_TIME", "COUNT_1",
                                "COUNT_2",   "DIRECTION", "NUM_AREA_1", "NUM_AREA_2"};

} // namespace

bool DayTableStore::StoreAnswer(const std::vector<TransRow> &rows, int &failedRow, QString &error)
{
    std::map<QDate, OpenDay> days;
    auto undoCreated = [&] {
        for (auto &[date, day] : days) {
            day.table.reset();
            if (day.created)
                QFile::remove(db::Table::find(dir_, tables::dayTableName(date)));
        }
    };

    for (size_t i = 0; i < rows.size(); ++i) {
        const QDate date = rows[i].Date;
        if (days.count(date))
            continue;
        OpenDay &day = days[date];
        try {
            day.created = tables::ensureDayTable(dir_, date);
            day.table.emplace(db::Table::open(dir_, tables::dayTableName(date)));
            for (int f = 0; f < 8; ++f) {
                day.col[size_t(f)] = day.table->fieldIndex(QString::fromLatin1(kFields[f]));
                if (day.col[size_t(f)] < 0)
                    throw db::DbError(day.table->name(), QStringLiteral("no field %1").arg(QString::fromLatin1(kFields[f])));
            }
        } catch (const db::DbError &e) {
            failedRow = int(i);
            error = e.message();
            undoCreated();
            return false;
        }
    }

    std::vector<std::pair<db::Table *, quint32>> written;
    for (size_t i = 0; i < rows.size(); ++i) {
        const TransRow &r = rows[i];
        OpenDay &day = days[r.Date];
        const auto &c = day.col;
        try {
            const quint32 rec = day.table->append({{c[0], db::Value(r.NUM_COUNT)},
                                                   {c[1], db::Value(r.NUM_DOOR)},
                                                   {c[2], db::Value(r.EVENT_TIME)},
                                                   {c[3], db::Value(qint64(r.COUNT_1))},
                                                   {c[4], db::Value(qint64(r.COUNT_2))},
                                                   {c[5], db::Value(qint64(r.DIRECTION))},
                                                   {c[6], db::Value(r.NUM_AREA_1)},
                                                   {c[7], db::Value(r.NUM_AREA_2)}});
            written.emplace_back(&*day.table, rec);
        } catch (const db::DbError &e) {
            failedRow = int(i);
            error = e.message();
            for (auto it = written.rbegin(); it != written.rend(); ++it) {
                try {
                    it->first->markDeleted(it->second);
                } catch (const db::DbError &) {
                    // The table cannot be written at all any more; nothing more to take back.
                }
            }
            undoCreated();
            return false;
        }
    }
    return true;
}

} // namespace server
