/*
 * Sets up a throwaway database for the main-loop tests and reads results back out of it.
 * TestDatabase creates the three directory tables in a temporary directory, and its add methods
 * append one row per call. dayRows then renders a day table's live rows as semicolon-joined text,
 * ready for list comparison. fault wraps a simulator fault and optional raw bytes into a plan, and
 * waitFor polls a condition against a steady-clock deadline.
 */
#pragma once
// Fixtures of the main-loop tests: a temporary database directory with the three directory
// tables, filled row by row; simulated controllers on a pseudo-terminal mapped to COM port 3.

#include "../link/linkfixture.h"
#include "common/tables.h"
#include "platform/db/dbf.h"
#include "server/link/records.h"
#include "server/link/transactions.h"
#include "support/pump.h"

#include <QDateTime>
#include <QDir>

#include <chrono>
#include <thread>

namespace testsupport {

class TestDatabase {
public:
    TestDatabase()
    {
        // Created in the constructor, so any add method can open its table at once.
        for (const tables::Layout *l : {&tables::spCount(), &tables::spDoor(), &tables::spArea()})
            tables::createTable(path(), *l);
    }
    QString path() const { return dir_.path(); }
    QString file(const QString &name) const { return dir_.filePath(name); }

    void addController(const QString &number, const QString &serial, int port, bool lock = false)
    {
        // Values are given by position in the Sp_count layout's order, unlike addDoor and addArea,
        // which name each field.
        db::Table t = db::Table::open(path(), "Sp_count");
        t.appendRow({db::Value(number), db::Value("controller " + number), db::Value(serial), db::Value(port),
                     db::Value(lock)});
    }
    void addDoor(const QString &count, const QString &door, const QString &area1, const QString &area2,
                 int direction = 0, bool lock = false)
    {
        db::Table t = db::Table::open(path(), "Sp_door");
        std::vector<std::pair<int, db::Value>> f{{t.fieldIndex("NUM_COUNT"), db::Value(count)},
                                                 {t.fieldIndex("NUM_DOOR"), db::Value(door)},
                                                 {t.fieldIndex("NUM_AREA_1"), db::Value(area1)},
                                                 {t.fieldIndex("NUM_AREA_2"), db::Value(area2)},
                                                 {t.fieldIndex("DIRECTION"), db::Value(direction)},
                                                 {t.fieldIndex("LOCK"), db::Value(lock)}};
        t.append(f);
    }
    void addArea(const QString &number, const QString &name, bool lock = false)
    {
        db::Table t = db::Table::open(path(), "Sp_area");
        t.append({{t.fieldIndex("NUM_AREA"), db::Value(number)},
                  {t.fieldIndex("NAME_AREA"), db::Value(name)},
                  {t.fieldIndex("LOCK"), db::Value(lock)}});
    }

    // Live rows of a day table as "count;door;time;c1;c2;dir;a1;a2"; empty when there is none.
    QStringList dayRows(const QDate &date) const
    {
        QStringList out;
        // A date with no day table gives an empty list instead of opening a file that is not
        // there.
        if (db::Table::find(path(), tables::dayTableName(date)).isEmpty())
            return out;
        const db::Table t = db::Table::open(path(), tables::dayTableName(date));
        for (db::Cursor c(t); c.next();) {
            // Rows marked deleted are skipped, so only live rows are compared.
            if (c.deleted())
                continue;
            QStringList v;
            for (const char *f : {"NUM_COUNT", "NUM_DOOR", "EVENT_TIME", "COUNT_1", "COUNT_2", "DIRECTION",
                                  "NUM_AREA_1", "NUM_AREA_2"})
                v << c.value(t.fieldIndex(f)).text();
            out << v.join(';');
        }
        return out;
    }
    bool dayTableExists(const QDate &date) const { return !db::Table::find(path(), tables::dayTableName(date)).isEmpty(); }
    // Day tables present, by file name.
    QStringList dayTables() const
    {
        QStringList out;
        // Day tables are told apart by name: twelve characters starting with a digit. Sp_count.dbf
        // is also twelve long, so the digit check keeps it out.
        for (const QString &n : QDir(path()).entryList({"*.dbf"}, QDir::Files))
            if (n.size() == 12 && n.at(0).isDigit())
                out << n;
        return out;
    }

private:
    // Removed together with the object, taking every table with it.
    QTemporaryDir dir_;
};

// raw defaults to empty for faults that need no bytes of their own.
inline sim::FaultPlan fault(sim::Fault f, const QByteArray &raw = {})
{
    sim::FaultPlan p;
    p.fault = f;
    p.raw = raw;
    return p;
}

// Waits up to ms for a condition, checking every 10 ms.
template <class F>
bool waitFor(F &&condition, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A last check after the deadline catches a condition that turned true during the final sleep;
    // with ms of 0 the condition is still checked once.
    return condition();
}

} // namespace testsupport
