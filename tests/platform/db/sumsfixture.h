#pragma once
// The fixture of the sums' tests: day tables clean, damaged, with a fraction and with sums that
// overflow, in a temporary directory, and each text run with the sums answered in front of
// SQLite and by SQLite alone.

#include "platform/db/sql.h"

#include "support/bulktable.h"
#include "support/tempdir.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using db::FieldDef;
using db::Table;
using db::Value;

namespace {

const std::vector<FieldDef> kDayFields = {
    {"num_count", 'C', 2, 0}, {"num_door", 'C', 1, 0}, {"event_time", 'C', 8, 0},
    {"count_1", 'N', 5, 0}, {"count_2", 'N', 5, 0}, {"direction", 'N', 1, 0},
    {"num_area_1", 'C', 2, 0}, {"num_area_2", 'C', 2, 0}};

inline Value s(const char *t) { return Value(QString::fromUtf8(t)); }
inline Value n(int v) { return Value(v); }
const Value Blank;

inline std::vector<Value> day(const char *c, const char *d, const char *time, const Value &c1, const Value &c2,
                       const Value &dir, const char *a1, const char *a2)
{
    return {s(c), s(d), s(time), c1, c2, dir, s(a1), s(a2)};
}

// Times a day ahead, as a file written by a machine whose clock runs ahead has them: a file that
// counts as changed just now however long the test takes, so it is never kept.
inline void changedJustNow(const QString &dir, const QString &name)
{
    QFile f(QDir(dir).filePath(name));
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.setFileTime(QDateTime::currentDateTimeUtc().addDays(1), QFileDevice::FileModificationTime));
}

// Rows for every form: two controllers, both doors, both directions, halls on both sides, times
// at the edges of the ranges asked.
inline std::vector<std::vector<Value>> cleanRows()
{
    return {
        day("01", "2", "00:00:00", n(1), n(2), n(0), "03", "04"),
        day("01", "2", "07:59:59", n(100), n(1000), n(0), "03", "04"),
        day("01", "2", "08:00:00", n(10), n(20), n(1), "03", "04"),
        day("01", "2", "12:00:59", n(3), n(5), n(1), "03", "04"),
        day("01", "2", "12:01:00", n(7), n(11), n(1), "03", "04"),
        day("01", "2", "14:30:30", n(13), n(17), n(0), "03", "04"),
        day("01", "1", "09:00:00", n(500), n(600), n(0), "02", "03"),
        day("01", "1", "22:15:00", n(19), n(23), n(1), "02", "03"),
        day("02", "1", "14:00:00", n(8), n(9), n(0), "03", "01"),
        day("02", "1", "23:59:59", n(29), n(31), n(1), "03", "01"),
        day("02", "2", "14:59:59", n(37), n(41), n(8), "03", "03"),   // an event row
        day("01", "2", "10:00:00", n(50), n(60), n(0), "03", "04"),  // deleted below
        day("01", "2", "08:00:00", n(43), n(47), n(1), "03", "04"),  // a second row at one time
    };
}

// Rows a damaged file may hold: blank, garbage, negative counts, short and non-ASCII times,
// a blank direction, deleted rows.
inline void makeDamaged(const QString &dir, const QString &name)
{
    Table::create(dir, name, kDayFields);
    {
        Table t = Table::open(dir, name);
        for (const auto &r : cleanRows())
            t.appendRow(r);
        t.appendRow(day("01", "2", "09:00:00", Blank, Blank, n(0), "03", "04"));
        t.appendRow(day("01", "2", "09:30:00", n(-4), n(-6), n(0), "03", "04"));
        t.appendRow(day("01", "2", "8:00", n(53), n(59), n(1), "03", "04"));
        t.appendRow(day("01", "2", "08:3Ж", n(61), n(67), n(1), "03", "04"));
        t.appendRow(day("01", "2", "", n(71), n(73), n(0), "03", "04"));
        t.appendRow(day("01", "2", "13:00:00", n(79), n(83), Blank, "03", "04"));
        t.appendRow(day("01", "2", "13:00:00", n(89), n(97), n(0), "03", "04"));  // garbage below
        t.markDeleted(11);
    }
    testsupport::patchField(dir, name, 19, 3, "*****");
    testsupport::patchField(dir, name, 19, 5, "x");
}

} // namespace

// A text's outcome through SQL.
using db::Database;
using db::Query;
using db::SqlError;

namespace {

struct Outcome {
    std::string error;
    std::vector<std::string> names;
    std::string value; // type and value
    int rows = 0;
    bool operator==(const Outcome &) const = default;
};

inline std::ostream &operator<<(std::ostream &o, const Outcome &x)
{
    o << (x.error.empty() ? "" : "error " + x.error) << " [";
    for (const auto &n : x.names)
        o << n << ' ';
    return o << "] " << x.value << " rows " << x.rows;
}

inline Outcome run(Database &base, const QString &sql)
{
    Outcome out;
    Query q(base);
    q.setSql(sql);
    try {
        q.open();
    } catch (const SqlError &e) {
        out.error = e.message().toStdString();
        return out;
    }
    for (int i = 0; i < q.fieldCount(); ++i)
        out.names.push_back(q.fieldName(i).toStdString());
    if (!q.eof()) {
        const Value v = q.field(0).value();
        out.value = v.isNull() ? "null" : v.isInteger() ? "integer " + std::to_string(v.toInteger())
                                        : v.isReal()    ? "real " + std::to_string(v.toReal())
                                                        : "text " + v.text().toStdString();
    }
    for (; !q.eof(); q.next())
        ++out.rows;
    return out;
}

class SqlSumsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        plain.setSumShortcut(false);
        Table::create(dir, "20261214.dbf", kDayFields);
        Table t = Table::open(dir, "20261214.dbf");
        for (const auto &r : cleanRows())
            t.appendRow(r);
        t.markDeleted(11);
        makeDamaged(dir, "20261215.dbf");
        // a fraction in a whole-number field: SQLite sums it as a real
        Table::create(dir, "20261216.dbf", kDayFields);
        Table f = Table::open(dir, "20261216.dbf");
        for (const auto &r : cleanRows())
            f.appendRow(r);
        testsupport::patchField(dir, "20261216.dbf", 3, 3, "  1.5");
        // numbers so long that their sum overflows
        Table::create(dir, "20261217.dbf", {{"num_count", 'C', 2, 0}, {"count_1", 'N', 19, 0}});
        Table o = Table::open(dir, "20261217.dbf");
        for (int i = 0; i < 12; ++i)
            o.appendRow({s("01"), Value(qint64(900000000000000000))});
    }

    // Runs sql with the shortcut on and off: the outcomes must be equal; true when the shortcut
    // answered it.
    bool same(const QString &sql)
    {
        const qint64 before = fast.sumCounters().answered;
        const Outcome a = run(fast, sql);
        const Outcome b = run(plain, sql);
        EXPECT_EQ(a, b) << sql.toStdString();
        return fast.sumCounters().answered > before;
    }

    QTemporaryDir tmp;
    QString dir = tmp.path();
    Database fast{dir};
    Database plain{dir};
};

// The texts of the report engines, built as they build them.
inline QStringList reportTexts(const QString &table)
{
    const QString base[] = {
        "SELECT SUM(COUNT_%1) as Summa FROM %2 WHERE NUM_COUNT='01' AND NUM_DOOR='2' AND DIRECTION=0",
        "SELECT SUM(COUNT_%1) as Summa FROM %2 WHERE NUM_COUNT='01' AND NUM_DOOR='2' AND DIRECTION=1",
        "SELECT SUM(COUNT_%1) as Summa FROM %2 WHERE NUM_COUNT='02' AND NUM_DOOR='1' AND DIRECTION=0",
        "SELECT SUM(COUNT_%1) as Summa FROM %2 WHERE NUM_AREA_1='03'",
        "SELECT SUM(COUNT_%1) as Summa FROM %2 WHERE NUM_AREA_2='03'",
        "SELECT SUM(COUNT_%1) as Summa FROM %2 WHERE NUM_AREA_2='99'",
    };
    auto range = [](const char *from, const char *to) {
        return QStringLiteral(" (EVENT_TIME >= '%1:00' AND EVENT_TIME <= '%2:59') ").arg(from, to);
    };
    auto hour = [](const char *hh) {
        return QStringLiteral(" (EVENT_TIME >= '%1:00:00' AND EVENT_TIME <= '%1:59:59') ").arg(hh);
    };
    const QString whole = range("00:00", "23:59");
    const QString two = range("08:00", "12:00") + " OR " + range("14:30", "14:30");
    const QString tails[] = {
        " AND (" + whole + ") ",                                           // plain
        " AND (" + two + ") ",                                             // two ranges
        " AND ( " + hour("14") + " AND (" + whole + ")) ",                 // hour
        " AND ( " + hour("08") + " AND (" + two + ")) ",
        " AND ((  " + hour("22") + " OR " + hour("23") + " ) AND " + range("08:00", "12:00") + ") ", // split
        " AND (( " + hour("08") + " ) AND " + range("08:00", "08:00") + ") ",
        " AND " + range("22:00", "02:00") + " ",                           // start after end
        " AND " + range("12:00", "14:30") + " ",                           // the other engine's split
    };
    QStringList out;
    for (const QString &b : base) {
        for (const QString &t : tails) {
            for (int pass = 1; pass <= 2; ++pass)
                out << b.arg(pass).arg(table) + t;
        }
    }
    return out;
}

} // namespace
