/*
 * Runs the SQL layer over dbf tables in a temporary directory. Helpers build the directory and day
 * tables with Table::create and appendRow, and Database and Query then run statement texts whose
 * rows are read through fieldByName. The tests cover the programs' own statements, sums with NULL,
 * refused statements, the ReadAndSum mode, binding, writes that reach the files, changes by
 * another program, join order and per-thread connections. The physical row orders are chosen so
 * that walking the wrong table first or sorting unasked gives different rows.
 */
#include "platform/db/sql.h"

#include "support/tempdir.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

using db::Database;
using db::FieldDef;
using db::Query;
using db::SqlError;
using db::Table;
using db::Value;

namespace {

// Blank is a default Value, used for a field left empty, which queries see as NULL.
const Value T(true), F(false), Blank;

Value s(const char *t) { return Value(QString::fromUtf8(t)); }
// Builds numeric field values.
Value n(int v) { return Value(v); }

// Controller table layout: key, name, serial, port and a logical LOCK.
const std::vector<FieldDef> kCountFields = {
    {"NUM_COUNT", 'C', 2, 0}, {"NAME_COUNT", 'C', 30, 0}, {"SNUM_COUNT", 'C', 6, 0},
    {"NUM_PORT", 'N', 2, 0}, {"LOCK", 'L', 1, 0}};

// The door table of an older installation: without BLOCK_TIME and BLOCK_BEEP.
const std::vector<FieldDef> kOldDoorFields = {
    {"NUM_COUNT", 'C', 2, 0}, {"NUM_DOOR", 'C', 1, 0}, {"NAME_DOOR", 'C', 30, 0},
    {"NUM_AREA_1", 'C', 2, 0}, {"NUM_AREA_2", 'C', 2, 0}, {"DIRECTION", 'N', 1, 0},
    {"PERIOD", 'N', 3, 0}, {"TIME_NULL", 'C', 5, 0}, {"NEED_NULL", 'L', 1, 0}, {"LOCK", 'L', 1, 0},
    {"BEGIN_IN", 'N', 4, 0}, {"BEGIN_OUT", 'N', 4, 0}, {"INDICATOR1", 'N', 1, 0},
    {"INDICATOR2", 'N', 1, 0}, {"SENS_CLOSE", 'N', 3, 0}, {"SENS_OPEN", 'N', 3, 0}};

// Hall table layout.
const std::vector<FieldDef> kAreaFields = {
    {"NUM_AREA", 'C', 2, 0}, {"NAME_AREA", 'C', 30, 0}, {"TIME_NULL", 'C', 5, 0},
    {"NEED_NULL", 'L', 1, 0}, {"LOCK", 'L', 1, 0}};

// The names are lower case while the queries write them upper case, so column lookup must ignore
// case.
const std::vector<FieldDef> kDayFields = {
    {"num_count", 'C', 2, 0}, {"num_door", 'C', 1, 0}, {"event_time", 'C', 8, 0},
    {"count_1", 'N', 5, 0}, {"count_2", 'N', 5, 0}, {"direction", 'N', 1, 0},
    {"num_area_1", 'C', 2, 0}, {"num_area_2", 'C', 2, 0}};

// Result table that the statements empty and fill.
const std::vector<FieldDef> kReportFields = {{"name", 'C', 50, 0}, {"value", 'N', 8, 0}};

// Creates the table, appends the rows in order so that record numbers start at 0, then marks the
// listed record numbers deleted.
void fill(const QString &dir, const QString &name, const std::vector<FieldDef> &fields,
          const std::vector<std::vector<Value>> &rows, const std::vector<quint32> &deleted = {})
{
    Table::create(dir, name, fields);
    Table t = Table::open(dir, name);
    for (const auto &r : rows)
        t.appendRow(r);
    for (quint32 rec : deleted)
        t.markDeleted(rec);
}

// The directory tables in physical orders that differ from every key order, so that a query
// that walks the wrong table first, or sorts when it should not, gives other rows.
void makeDirectories(const QString &dir)
{
    // Controllers are stored 02, 01, 03, 04, 05, and record 4 (05) is deleted, so a live walk in
    // table order gives 02, 01, 03, 04.
    fill(dir, "Sp_count.dbf", kCountFields,
         {{s("02"), s("Ctrl 2"), s("000202"), n(1), F},
          {s("01"), s("Ctrl 1"), s("000101"), n(2), F},
          {s("03"), s("Ctrl 3"), s("000303"), n(1), T},      // blocked
          {s("04"), s("Ctrl 4"), s("000404"), n(3), Blank},  // LOCK empty: not packed yet
          {s("05"), s("Gone"), s("000505"), n(4), F}},       // deleted
         {4});
    // Every door is named "Door c-d" and gets PERIOD 5 and fixed values for the other fields. Only
    // the key, the halls, the direction and LOCK vary.
    auto door = [](const char *c, const char *d, const char *a1, const char *a2, int dir, const Value &lock) {
        return std::vector<Value>{s(c), s(d), s((std::string("Door ") + c + "-" + d).c_str()), s(a1), s(a2),
                                  n(dir), n(5), s("00:00"), F, lock, n(0), n(0), n(1), n(2), n(128), n(128)};
    };
    // The file name is upper case while queries use 'Sp_door.dbf', SP_DOOR and 'SP_DOOR.DBF'.
    // Record 6 (controller 09) is deleted.
    fill(dir, "SP_DOOR.DBF", kOldDoorFields,
         {door("01", "1", "02", "03", 0, F),
          door("01", "2", "03", "04", 1, F),
          door("02", "1", "03", "01", 0, F),
          door("02", "2", "01", "02", 0, T),        // blocked door
          door("03", "1", "03", "01", 0, F),        // door of a blocked controller
          door("04", "1", "01", "02", 1, Blank),    // LOCK empty
          door("09", "1", "01", "03", 0, F)},       // deleted
         {6});
    // "99" is the start hall that the hall list leaves out. "5" has one character, so as text it
    // sorts after "04".
    fill(dir, "sp_area.dbf", kAreaFields,
         {{s("03"), s("Hall 3"), s("00:00"), F, F},
          {s("99"), s("Start"), s("00:00"), F, F},
          {s("01"), s("Hall 1"), s("00:00"), F, F},
          {s("02"), s("Hall 2"), s("00:00"), F, T},
          {s("04"), s("Зал 4"), s("00:00"), F, Blank},
          {s("5"), s("Hall five"), s("00:00"), F, F}});
}

// Values in kDayFields order.
std::vector<Value> day(const char *c, const char *d, const char *time, const Value &c1, const Value &c2, int dir,
                       const char *a1, const char *a2)
{
    return {s(c), s(d), s(time), c1, c2, n(dir), s(a1), s(a2)};
}

// A day table for the worked query texts; the comment of each row says where it counts.
void makeDay(const QString &dir, const QString &name = QStringLiteral("20261214.dbf"))
{
    // Record 8 is deleted. Worked text 1 (COUNT_1, door 01-2, direction 0, whole day) gives
    // 100+1000+7=1107, leaving out the deleted 50. Text 2 (COUNT_2, direction 1, 08:00:00–12:00:59
    // or 14:30:00–14:30:59) gives 20+2+4=26. Text 3 (COUNT_2, hall 03, 14:00:00–14:59:59) gives
    // 4+40+9=53.
    fill(dir, name, kDayFields,
         {day("01", "2", "07:59:59", n(100), n(1000), 0, "03", "04"),  // q1 100
          day("01", "2", "08:00:00", n(10), n(20), 1, "03", "04"),     // q2 20
          day("01", "2", "12:00:59", n(1), n(2), 1, "03", "04"),       // q2 2
          day("01", "2", "12:01:00", n(5), n(7), 1, "03", "04"),       // after the range
          day("01", "2", "14:30:30", n(3), n(4), 1, "03", "04"),       // q2 4, q3 4
          day("01", "2", "14:31:00", n(30), n(40), 1, "03", "04"),     // q3 40
          day("01", "1", "09:00:00", n(500), n(600), 0, "02", "03"),   // another door
          day("02", "1", "14:00:00", n(8), n(9), 0, "03", "01"),       // q3 9
          day("01", "2", "10:00:00", n(50), n(60), 0, "03", "04"),     // deleted
          day("01", "2", "15:00:00", n(1000), n(2000), 0, "03", "04"), // q1 1000
          day("01", "2", "11:00:00", Blank, Blank, 1, "03", "04"),     // blank counts add nothing
          day("01", "2", "22:30:00", n(7), n(11), 0, "03", "04")},     // q1 7
         {8});
}

// Rows of a query, each as its named fields read as text and joined by "|".
std::vector<std::string> rowsOf(Query &q, const QStringList &columns)
{
    std::vector<std::string> out;
    // open is followed by walking until eof, and close at the end leaves the Query ready for the
    // next setSql.
    for (q.open(); !q.eof(); q.next()) {
        QStringList parts;
        for (const QString &c : columns)
            parts << q.fieldByName(c).asString();
        // A null field reads as an empty string here, as the blank LOCK of controller 04 shows.
        out.push_back(parts.join(u'|').toStdString());
    }
    q.close();
    return out;
}

// Each test gets its own directory, and dir is its path.
class SqlTest : public ::testing::Test {
protected:
    QTemporaryDir tmp;
    QString dir = tmp.path();
};

} // namespace

// Every statement text the programs send, as they build it, in the order a system's life would
// run them: the door-table upgrade first.
TEST_F(SqlTest, EveryStatementOfTheProgramsRunsUnchanged)
{
    makeDirectories(dir);
    makeDay(dir);
    // Two rows, so that the DELETE case reports 2 changed rows.
    fill(dir, "Report.dbf", kReportFields, {{s("Old"), n(5)}, {s("Older"), n(6)}});

    struct Case {
        const char *where;
        const char *sql;
        const char *columns;            // read from each row; empty: run as a statement without rows
        std::vector<std::string> rows;  // expected rows in order, or the count of rows changed
    };
    // The cases run in order on one connection, so each sees the changes of those before it. The
    // ALTER changes no row (0), and each UPDATE then fills a new field in the 6 live door rows,
    // leaving out the deleted one. LOCK = FALSE drops controller 03 (true), 04 (blank, so NULL)
    // and 05 (deleted), and rows without ORDER BY come in table order. Worked text 4 asks for two
    // time ranges that never overlap, so its sum is NULL and reads as "".
    const Case cases[] = {
        {"door table upgrade", "ALTER TABLE 'Sp_door.dbf' add BLOCK_TIME numeric(3), add BLOCK_BEEP numeric(1)", "",
         {"0"}},
        {"door table upgrade", "UPDATE 'Sp_door.dbf' SET BLOCK_TIME= 0 WHERE BLOCK_TIME IS NULL", "", {"6"}},
        {"door table upgrade", "UPDATE 'Sp_door.dbf' SET BLOCK_BEEP= 0 WHERE BLOCK_BEEP IS NULL", "", {"6"}},
        {"door table upgrade", "SELECT * FROM SP_DOOR WHERE BLOCK_TIME = 0 AND BLOCK_BEEP = 0",
         "NUM_COUNT,NUM_DOOR,BLOCK_TIME", {"01|1|0", "01|2|0", "02|1|0", "02|2|0", "03|1|0", "04|1|0"}},
        {"controller cache", "SELECT * FROM SP_COUNT WHERE LOCK = FALSE ", "NUM_COUNT", {"02", "01"}},
        {"port list", "SELECT DISTINCT NUM_PORT FROM SP_COUNT WHERE LOCK=FALSE", "NUM_PORT", {"1", "2"}},
        {"hall list", "SELECT * FROM SP_AREA WHERE NUM_AREA != '99' AND LOCK = FALSE ORDER BY NUM_AREA",
         "NUM_AREA,NAME_AREA", {"01|Hall 1", "03|Hall 3", "5|Hall five"}},
        {"start", "SELECT * FROM SP_COUNT WHERE LOCK=FALSE ORDER BY NUM_COUNT", "NUM_COUNT", {"01", "02"}},
        {"clock and transactions timer", "SELECT * FROM SP_COUNT", "NUM_COUNT,LOCK",
         {"02|0", "01|0", "03|1", "04|"}},
        {"counters timer",
         "SELECT DISTINCT SP_COUNT.NUM_COUNT, SP_COUNT.SNUM_COUNT, SP_COUNT.NUM_PORT FROM SP_DOOR, SP_COUNT WHERE "
         "(NUM_AREA_1 IN ( '01' , '03' )  OR NUM_AREA_2 IN ( '01' , '03' ) ) AND SP_DOOR.LOCK = FALSE AND "
         "SP_COUNT.LOCK = FALSE AND SP_DOOR.NUM_COUNT = SP_COUNT.NUM_COUNT ",
         "NUM_COUNT,SNUM_COUNT,NUM_PORT", {"01|000101|2", "02|000202|1"}},
        {"correction doors, in door-table order",
         "SELECT * FROM SP_DOOR, SP_COUNT WHERE (NUM_AREA_1 = '03' OR NUM_AREA_2 = '03') AND SP_DOOR.LOCK = FALSE "
         "AND SP_COUNT.LOCK = FALSE AND  SP_DOOR.NUM_COUNT = SP_COUNT.NUM_COUNT",
         "NUM_COUNT,NUM_DOOR,NUM_AREA_1,NUM_AREA_2,SNUM_COUNT", {"01|1|02|03|000101", "01|2|03|04|000101",
                                                                  "02|1|03|01|000202"}},
        {"correction controller", "SELECT * FROM SP_COUNT WHERE NUM_COUNT = '01'", "NUM_COUNT,NUM_PORT", {"01|2"}},
        {"one controller", "SELECT * FROM SP_COUNT WHERE NUM_COUNT = '03'", "NUM_COUNT,LOCK", {"03|1"}},
        {"one unblocked controller", "SELECT * FROM SP_COUNT WHERE NUM_COUNT = '03' AND LOCK=FALSE", "NUM_COUNT",
         {}},
        {"door list", "SELECT NUM_DOOR, NAME_DOOR FROM SP_DOOR WHERE LOCK=FALSE AND NUM_COUNT='01' ORDER BY NUM_DOOR",
         "NUM_DOOR,NAME_DOOR", {"1|Door 01-1", "2|Door 01-2"}},
        {"parameters, doors", "SELECT * FROM SP_DOOR WHERE NUM_COUNT = '02' ", "NUM_DOOR,LOCK", {"1|0", "2|1"}},
        {"parameters, halls", "SELECT * FROM SP_AREA WHERE NUM_AREA IN ( '03' , '01' ) ", "NUM_AREA",
         {"03", "01"}},
        {"transaction download", "SELECT * FROM 'SP_DOOR.DBF' WHERE NUM_COUNT = '01'",
         "NUM_DOOR,DIRECTION,NUM_AREA_1,NUM_AREA_2", {"1|0|02|03", "2|1|03|04"}},
        {"hall totals",
         "SELECT * FROM SP_DOOR, SP_COUNT WHERE (NUM_AREA_1 = '01' OR NUM_AREA_2 = '01') AND SP_DOOR.LOCK = FALSE "
         "AND SP_COUNT.LOCK = FALSE AND  SP_DOOR.NUM_COUNT = SP_COUNT.NUM_COUNT",
         "NUM_COUNT,NUM_DOOR", {"02|1"}},
        {"hall key check", "SELECT * FROM 'SP_AREA.DBF' WHERE NUM_AREA = '03'", "NAME_AREA", {"Hall 3"}},
        {"hall reference check", "SELECT * FROM 'SP_DOOR.DBF' \r\nWHERE NUM_AREA_1 = '04' OR NUM_AREA_2 = '04'",
         "NUM_COUNT,NUM_DOOR", {"01|2"}},
        {"controller key check", "SELECT * FROM 'SP_COUNT.DBF' WHERE NUM_COUNT = '04'", "NAME_COUNT", {"Ctrl 4"}},
        {"serial check", "SELECT * FROM 'SP_COUNT.DBF' WHERE SNUM_COUNT = '000303'", "NUM_COUNT", {"03"}},
        {"controller reference check", "SELECT * FROM 'SP_DOOR.DBF' \r\nWHERE NUM_COUNT = '09'", "NUM_COUNT", {}},
        {"door's controller check", "SELECT * FROM 'SP_COUNT.DBF' WHERE NUM_COUNT = '07'", "NUM_COUNT", {}},
        {"door's hall check", "SELECT * FROM 'SP_AREA.DBF' WHERE NUM_AREA = '5'", "NAME_AREA", {"Hall five"}},
        {"door duplicate check", "SELECT * FROM 'SP_DOOR.DBF' WHERE NUM_COUNT = '01' AND NUM_DOOR = '2'",
         "NAME_DOOR", {"Door 01-2"}},
        {"report door list", "SELECT * FROM SP_DOOR ORDER BY NUM_COUNT, NUM_DOOR", "NUM_COUNT,NUM_DOOR",
         {"01|1", "01|2", "02|1", "02|2", "03|1", "04|1"}},
        {"report hall list", "SELECT * FROM SP_AREA ORDER BY NUM_AREA", "NUM_AREA,NAME_AREA",
         {"01|Hall 1", "02|Hall 2", "03|Hall 3", "04|Зал 4", "5|Hall five", "99|Start"}},
        {"report No. 1, a table operand with its blanks, time split",
         "SELECT SUM(COUNT_2) as Summa FROM  '20261214.dbf'  WHERE NUM_AREA_1='03' AND  (EVENT_TIME >= '14:00:00' "
         "AND EVENT_TIME <= '14:59:59')  ",
         "SUMMA", {"53"}},
        {"report No. 1, door in",
         "SELECT SUM(COUNT_1) as Summa FROM '20261214.dbf' WHERE NUM_COUNT='01' AND NUM_DOOR='2' AND DIRECTION=0 AND "
         "( (EVENT_TIME >= '00:00:00' AND EVENT_TIME <= '23:59:59') ) ",
         "SUMMA", {"1107"}},
        {"report No. 2, worked text 1",
         "SELECT SUM(COUNT_1) as Summa FROM '20261214.dbf' WHERE NUM_COUNT='01' AND NUM_DOOR='2' AND DIRECTION=0 AND "
         "( (EVENT_TIME >= '00:00:00' AND EVENT_TIME <= '23:59:59') ) ",
         "SUMMA", {"1107"}},
        {"report No. 2, worked text 2",
         "SELECT SUM(COUNT_2) as Summa FROM '20261214.dbf' WHERE NUM_COUNT='01' AND NUM_DOOR='2' AND DIRECTION=1 AND "
         "( (EVENT_TIME >= '08:00:00' AND EVENT_TIME <= '12:00:59')  OR  (EVENT_TIME >= '14:30:00' AND EVENT_TIME <= "
         "'14:30:59') ) ",
         "SUMMA", {"26"}},
        {"report No. 2, worked text 3",
         "SELECT SUM(COUNT_2) as Summa FROM '20261214.dbf' WHERE NUM_AREA_1='03' AND (  (EVENT_TIME >= '14:00:00' AND "
         "EVENT_TIME <= '14:59:59')  AND ( (EVENT_TIME >= '00:00:00' AND EVENT_TIME <= '23:59:59') )) ",
         "SUMMA", {"53"}},
        {"report No. 2, worked text 4",
         "SELECT SUM(COUNT_1) as Summa FROM '20261214.dbf' WHERE NUM_AREA_1='03' AND ((  (EVENT_TIME >= '22:00:00' AND "
         "EVENT_TIME <= '22:59:59')  OR  (EVENT_TIME >= '23:00:00' AND EVENT_TIME <= '23:59:59')  ) AND  (EVENT_TIME "
         ">= '08:00:00' AND EVENT_TIME <= '12:00:59') ) ",
         "SUMMA", {""}},
        {"result table emptied", "DELETE FROM 'Report.dbf' ", "", {"2"}},
        {"result table emptied", "SELECT COUNT(*) AS N FROM 'Report.dbf'", "N", {"0"}},
    };
    // One Database and one Query serve every case, and setSql replaces the text each time.
    Database base(dir);
    Query q(base);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.where) + ": " + c.sql);
        q.setSql(QString::fromUtf8(c.sql));
        try {
            // An empty column list means a statement without rows. execSql's count of changed rows
            // is then compared as text, and otherwise rowsOf reads the named columns.
            if (*c.columns == 0) {
                const int changed = q.execSql();
                EXPECT_EQ(std::vector<std::string>{std::to_string(changed)}, c.rows);
            } else {
                EXPECT_EQ(rowsOf(q, QString::fromUtf8(c.columns).split(u',')), c.rows);
            }
        } catch (const db::DbError &e) {
            // A file-layer error fails only this case, and the loop goes on to the next.
            ADD_FAILURE() << e.message().toStdString();
        }
    }
    // The upgrade gave the door table its two fields, in place, and kept the other values.
    Table doors = Table::open(dir, "sp_door");
    // The added fields come right after the 16 old ones, at indexes 16 and 17.
    ASSERT_EQ(doors.fields().size(), kOldDoorFields.size() + 2);
    EXPECT_EQ(doors.fields()[16], (FieldDef{"BLOCK_TIME", 'N', 3, 0}));
    EXPECT_EQ(doors.fields()[17], (FieldDef{"BLOCK_BEEP", 'N', 1, 0}));
    EXPECT_EQ(doors.value(1, doors.fieldIndex("NAME_DOOR")), s("Door 01-2"));
    // The ALTER was made in place: deleted record 6 is still deleted and record 1 keeps its name.
    EXPECT_TRUE(doors.isDeleted(6));
}

TEST_F(SqlTest, SumsOfTheWorkedQueryTexts)
{
    makeDay(dir);
    Database base(dir);
    Query q(base);
    // null is the expected isNull of the sum, and sum is what asInteger reads, which is 0 for
    // NULL.
    struct Case { const char *sql; qint64 sum; bool null; };
    const Case cases[] = {
        {"SELECT SUM(COUNT_1) as Summa FROM '20261214.dbf' WHERE NUM_COUNT='01' AND NUM_DOOR='2' AND DIRECTION=0 AND ( "
         "(EVENT_TIME >= '00:00:00' AND EVENT_TIME <= '23:59:59') ) ",
         1107, false},
        {"SELECT SUM(COUNT_2) as Summa FROM '20261214.dbf' WHERE NUM_COUNT='01' AND NUM_DOOR='2' AND DIRECTION=1 AND ( "
         "(EVENT_TIME >= '08:00:00' AND EVENT_TIME <= '12:00:59')  OR  (EVENT_TIME >= '14:30:00' AND EVENT_TIME <= "
         "'14:30:59') ) ",
         26, false},
        {"SELECT SUM(COUNT_2) as Summa FROM '20261214.dbf' WHERE NUM_AREA_1='03' AND (  (EVENT_TIME >= '14:00:00' AND "
         "EVENT_TIME <= '14:59:59')  AND ( (EVENT_TIME >= '00:00:00' AND EVENT_TIME <= '23:59:59') )) ",
         53, false},
        // a sum over no row is NULL and reads 0
        {"SELECT SUM(COUNT_1) as Summa FROM '20261214.dbf' WHERE NUM_AREA_1='03' AND ((  (EVENT_TIME >= '22:00:00' AND "
         "EVENT_TIME <= '22:59:59')  OR  (EVENT_TIME >= '23:00:00' AND EVENT_TIME <= '23:59:59')  ) AND  (EVENT_TIME >= "
         "'08:00:00' AND EVENT_TIME <= '12:00:59') ) ",
         0, true},
    };
    // a day table without rows sums to NULL as well
    Table::create(dir, "20261215.dbf", kDayFields);
    // This day table has the fields but no rows.
    q.setSql("SELECT SUM(COUNT_1) as Summa FROM '20261215.dbf' WHERE NUM_COUNT='01'");
    q.open();
    EXPECT_TRUE(q.fieldByName("SUMMA").isNull());
    // A NULL sum reads as 0 through asInteger.
    EXPECT_EQ(q.fieldByName("SUMMA").asInteger(), 0);
    q.close();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sql);
        q.setSql(QString::fromUtf8(c.sql));
        q.open();
        // An aggregate without GROUP BY gives exactly one row, even when no row matches.
        ASSERT_FALSE(q.eof());
        EXPECT_EQ(q.fieldByName("SUMMA").asInteger(), c.sum);  // the column is named Summa
        EXPECT_EQ(q.fieldByName("Summa").isNull(), c.null);
        q.next();
        EXPECT_TRUE(q.eof());
        q.close();
    }
}

TEST_F(SqlTest, EmptyLockIsLeftOutBySqlAndReadsFalseInCode)
{
    makeDirectories(dir);
    Database base(dir);
    Query q(base);
    // A blank logical is NULL in SQL, so neither = FALSE nor <> TRUE matches controller 04.
    q.setSql("SELECT * FROM SP_COUNT WHERE LOCK = FALSE ");
    EXPECT_EQ(rowsOf(q, {"NUM_COUNT"}), (std::vector<std::string>{"02", "01"}));
    q.setSql("SELECT * FROM SP_COUNT WHERE LOCK <> TRUE");
    EXPECT_EQ(rowsOf(q, {"NUM_COUNT"}), (std::vector<std::string>{"02", "01"}));
    q.setSql("SELECT * FROM SP_COUNT WHERE NUM_COUNT = '04'");
    q.open();
    ASSERT_FALSE(q.eof());
    // In code, the same NULL reads as false, as 0 and as an empty string. The name "lock" finds
    // LOCK.
    EXPECT_TRUE(q.fieldByName("lock").isNull());
    EXPECT_FALSE(q.fieldByName("LOCK").asBoolean());
    EXPECT_EQ(q.fieldByName("LOCK").asInteger(), 0);
    EXPECT_EQ(q.fieldByName("LOCK").asString(), "");
    // text right-trimmed, numbers as numbers
    EXPECT_EQ(q.fieldByName("NAME_COUNT").asString(), "Ctrl 4");
    EXPECT_EQ(q.fieldByName("NUM_PORT").asInteger(), 3);
    EXPECT_EQ(q.fieldByName("NUM_PORT").asFloat(), 3.0);
    // An unknown field name throws instead of giving a null value.
    EXPECT_THROW(q.fieldByName("NO_SUCH"), SqlError);
}

TEST_F(SqlTest, MissingOrDamagedDayTableRaisesAndTheNextQueryRuns)
{
    makeDay(dir);
    Database base(dir);
    Query q(base);
    const QString sum = "SELECT SUM(COUNT_1) as Summa FROM '%1' WHERE NUM_COUNT='01' AND NUM_DOOR='2' AND DIRECTION=0 "
                        "AND ( (EVENT_TIME >= '00:00:00' AND EVENT_TIME <= '23:59:59') ) ";
    // Runs worked text 1 on the given table and closes the query whether or not a row was read.
    auto value = [&](const QString &table) {
        q.setSql(sum.arg(table));
        q.open();
        const qint64 v = q.fieldByName("SUMMA").asInteger();
        q.close();
        return v;
    };
    EXPECT_EQ(value("20261214.dbf"), 1107);
    try {
        value("20261213.dbf");
        ADD_FAILURE() << "a missing table must raise";
    } catch (const SqlError &e) {
        // The message names the table as the query wrote it.
        EXPECT_TRUE(e.message().contains("no such table: 20261213.dbf")) << e.message().toStdString();
    }
    EXPECT_EQ(value("20261214.dbf"), 1107);

    // damaged: a header that cannot be trusted
    testsupport::writeAll(QDir(dir).filePath("20261212.dbf"), QByteArray(40, '\x7f'));
    // Forty bytes that do not form a usable header make the query raise, and the connection still
    // answers the next query.
    EXPECT_THROW(value("20261212.dbf"), SqlError);
    EXPECT_EQ(value("20261214.dbf"), 1107);

    // a table that was read once and then went away, then came back
    makeDay(dir, "20261211.dbf");
    EXPECT_EQ(value("20261211.dbf"), 1107);
    ASSERT_TRUE(QFile::remove(QDir(dir).filePath("20261211.dbf")));
    // After the file is removed, a table read once raises instead of answering from what was
    // decoded before.
    EXPECT_THROW(value("20261211.dbf"), SqlError);
    EXPECT_EQ(value("20261214.dbf"), 1107);
    // The file comes back with an upper-case extension and is found by the lower-case name.
    makeDay(dir, "20261211.DBF");
    EXPECT_EQ(value("20261211.dbf"), 1107);
}

TEST_F(SqlTest, OtherStatementsThanQueriesAndTheUpgradeAreRefused)
{
    makeDirectories(dir);
    Database base(dir);
    Query q(base);
    const char *refused[] = {
        "CREATE TABLE x(a)",
        "DROP TABLE SP_COUNT",
        "CREATE VIRTUAL TABLE temp.y USING dbf",
        "PRAGMA table_info(SP_COUNT)",
        "ATTACH 'other.db' AS other",
        "ALTER TABLE SP_COUNT RENAME TO X",
        "VACUUM",
        "BEGIN",
        "SELECT * FROM SP_COUNT; DROP TABLE SP_COUNT",
        "SELECT * FROM SP_COUNT; SELECT 1",
        "",
        "SELECT * FROM '../SP_COUNT.dbf'",
    };
    for (const char *sql : refused) {
        SCOPED_TRACE(sql);
        q.setSql(QString::fromUtf8(sql));
        // Each refusal comes from execSql, and the checks below show that the DROP did nothing.
        EXPECT_THROW(q.execSql(), SqlError);
    }
    q.setSql("SELECT COUNT(*) AS N FROM SP_COUNT");
    // The count is 4 because the deleted controller is not counted.
    EXPECT_EQ(rowsOf(q, {"N"}), (std::vector<std::string>{"4"}));
    EXPECT_TRUE(QFile::exists(QDir(dir).filePath("Sp_count.dbf")));
}

TEST_F(SqlTest, AReadAndSumConnectionOnlyReadsAndSums)
{
    makeDirectories(dir);
    // In ReadAndSum mode, open refuses writes, COUNT, the functions LENGTH and load_extension,
    // multiple statements and writes to the engine's own tables. A SUM with comparisons and a
    // plain column select still run.
    Database base(dir, db::Access::ReadAndSum);
    Query q(base);
    const char *refused[] = {
        "DELETE FROM SP_COUNT",
        "UPDATE SP_COUNT SET NAME_COUNT = 'x'",
        "INSERT INTO SP_COUNT (NUM_COUNT) VALUES ('77')",
        "ALTER TABLE SP_COUNT ADD X numeric(3)",
        "SELECT COUNT(*) AS N FROM SP_COUNT",
        "SELECT SUM(NUM_PORT) AS S FROM SP_COUNT WHERE LENGTH(NAME_COUNT) > 0",
        "SELECT load_extension('x')",
        "SELECT * FROM SP_COUNT; DELETE FROM SP_COUNT",
        "UPDATE sqlite_temp_master SET sql = ''",
    };
    for (const char *sql : refused) {
        SCOPED_TRACE(sql);
        q.setSql(QString::fromUtf8(sql));
        EXPECT_THROW(q.open(), SqlError);
    }
    q.setSql("SELECT SUM(NUM_PORT) as Summa FROM 'Sp_count.dbf' WHERE NUM_COUNT >= '01' AND (NUM_PORT=1 OR NUM_PORT=2)");
    q.open();
    EXPECT_FALSE(q.eof());
    q.close();
    q.setSql("SELECT NUM_COUNT FROM SP_COUNT");
    EXPECT_EQ(rowsOf(q, {"NUM_COUNT"}).size(), 4u);
    // A second connection with full access still counts four rows and no name 'x', so nothing was
    // changed by the refused statements.
    Database writer(dir);
    Query w(writer);
    w.setSql("SELECT COUNT(*) AS N FROM SP_COUNT WHERE NAME_COUNT <> 'x'");
    EXPECT_EQ(rowsOf(w, {"N"}), (std::vector<std::string>{"4"}));
}

TEST_F(SqlTest, UpgradeOfADoorTableInUseRaisesAndLeavesItUnchanged)
{
    makeDirectories(dir);
    Database base(dir);
    {
        // A Table opened outside the SQL layer blocks the exclusive open the ALTER needs. The
        // error is a DbError, and the table keeps its fields.
        Table held = Table::open(dir, "Sp_door.dbf");   // another program has it open
        EXPECT_THROW(base.execSql("ALTER TABLE 'Sp_door.dbf' add BLOCK_TIME numeric(3), add BLOCK_BEEP numeric(1)"),
                     db::DbError);
        EXPECT_EQ(held.fields().size(), kOldDoorFields.size());
    }
    // Once the outside open is closed, the same ALTER goes through, reporting 0 changed rows.
    EXPECT_EQ(base.execSql("ALTER TABLE 'Sp_door.dbf' add BLOCK_TIME numeric(3), add BLOCK_BEEP numeric(1)"), 0);
    // the second start finds the field; adding it again is an error
    EXPECT_THROW(base.execSql("ALTER TABLE 'Sp_door.dbf' add BLOCK_TIME numeric(3)"), SqlError);
    EXPECT_EQ(Table::open(dir, "sp_door").fields().size(), kOldDoorFields.size() + 2);
}

TEST_F(SqlTest, ValuesFromOutsideAreBound)
{
    makeDirectories(dir);
    Database base(dir);
    Query q(base);
    q.setSql("SELECT * FROM SP_DOOR, SP_COUNT WHERE (NUM_AREA_1 = :hall OR NUM_AREA_2 = :hall) AND SP_DOOR.LOCK = "
             "FALSE AND SP_COUNT.LOCK = FALSE AND  SP_DOOR.NUM_COUNT = SP_COUNT.NUM_COUNT");
    // A name binds with or without its leading colon.
    q.bind("hall", s("03"));
    EXPECT_EQ(rowsOf(q, {"NUM_COUNT", "NUM_DOOR"}), (std::vector<std::string>{"01|1", "01|2", "02|1"}));
    // The whole text, quotes included, is one value, which matches no hall instead of widening the
    // condition.
    q.bind(":hall", s("03' OR '1'='1"));
    EXPECT_EQ(rowsOf(q, {"NUM_COUNT"}), std::vector<std::string>{});
    q.setSql("SELECT NAME_AREA FROM SP_AREA WHERE NAME_AREA = ? OR NUM_AREA = ?");
    // Positional placeholders count from 1.
    q.bind(1, s("Зал 4"));
    q.bind(2, s("5"));
    EXPECT_EQ(rowsOf(q, {"NAME_AREA"}), (std::vector<std::string>{"Зал 4", "Hall five"}));
    // Binding a third position for a text with two placeholders makes open throw.
    q.bind(3, s("x"));
    EXPECT_THROW(q.open(), SqlError);
    // 1251 text compared as the engine would, literal or bound, equal or in order
    q.setSql("SELECT NUM_AREA FROM SP_AREA WHERE NAME_AREA = 'Зал 4'");
    EXPECT_EQ(rowsOf(q, {"NUM_AREA"}), std::vector<std::string>{"04"});
    q.setSql("SELECT NUM_AREA FROM SP_AREA WHERE NAME_AREA = :name");
    q.bind("name", s("Зал 4"));
    EXPECT_EQ(rowsOf(q, {"NUM_AREA"}), std::vector<std::string>{"04"});
    q.bind("name", s("Зал ☃"));   // no 1251 form: no row
    EXPECT_EQ(rowsOf(q, {"NUM_AREA"}), std::vector<std::string>{});
    q.setSql("SELECT NUM_AREA FROM SP_AREA WHERE NAME_AREA > 'Hall 3' AND NAME_AREA < 'Зал 5'");
    // Rows come in table order. 'Start' lies between the two bounds, and in the 1251 order the
    // Cyrillic name sorts after the Latin ones.
    EXPECT_EQ(rowsOf(q, {"NUM_AREA"}), (std::vector<std::string>{"99", "04", "5"}));
    q.setSql("SELECT * FROM SP_AREA WHERE NUM_AREA = :n");
    // Binding a name that the text lacks, while :n stays unbound, makes open throw.
    q.bind("m", s("x"));
    EXPECT_THROW(q.open(), SqlError);
}

TEST_F(SqlTest, WritesReachTheFile)
{
    makeDirectories(dir);
    fill(dir, "Report.dbf", kReportFields, {{s("Old"), n(5)}});
    Database base(dir);
    Query q(base);
    // DELETE marks the only row deleted and reports 1. The row stays in the file as record 0.
    EXPECT_EQ(base.execSql("DELETE FROM 'Report.dbf' "), 1);
    q.setSql("INSERT INTO Report (NAME, VALUE) VALUES (:name, :value)");
    q.bind("name", s("Итого"));
    q.bind("value", n(42));
    EXPECT_EQ(q.execSql(), 1);
    // The expression is evaluated against the stored value: 42+1 gives 43.
    EXPECT_EQ(base.execSql("UPDATE report SET VALUE = VALUE + 1 WHERE NAME = 'Итого'"), 1);
    {
        Table t = Table::open(dir, "report");
        ASSERT_EQ(t.recordCount(), 2u);
        EXPECT_TRUE(t.isDeleted(0));
        EXPECT_EQ(t.values(1), (std::vector<Value>{s("Итого"), Value(qint64(43))}));
    }
    // a value that does not fit is the file layer's error, with its message
    q.setSql("UPDATE Report SET VALUE = 123456789");
    try {
        q.execSql();
        ADD_FAILURE() << "must raise";
    } catch (const SqlError &e) {
        EXPECT_TRUE(e.message().contains("does not fit")) << e.message().toStdString();
    }
    q.setSql("SELECT NAME, VALUE FROM 'REPORT.DBF'");
    // The failed UPDATE left 43 in place, and the deleted row is not returned.
    EXPECT_EQ(rowsOf(q, {"NAME", "VALUE"}), (std::vector<std::string>{"Итого|43"}));
}

TEST_F(SqlTest, ChangesByAnotherProgramAreSeenAndTornAppendsAreNot)
{
    makeDay(dir);
    Database base(dir);
    Query q(base);
    q.setSql("SELECT COUNT(*) AS N, SUM(COUNT_1) AS S FROM '20261214.dbf'");
    // 11 live rows of 12. COUNT_1 adds to 1664, without the deleted 50 and the blank row.
    EXPECT_EQ(rowsOf(q, {"N", "S"}), (std::vector<std::string>{"11|1664"}));
    {
        Table t = Table::open(dir, "20261214");
        t.appendRow(day("03", "1", "23:00:00", n(4), n(0), 0, "01", "02"));
        // Record 0 goes from 100 to 101 and the new row adds 4, giving 12 rows and 1669.
        t.update(0, {{3, n(101)}}); // same size: seen all the same
    }
    EXPECT_EQ(rowsOf(q, {"N", "S"}), (std::vector<std::string>{"12|1669"}));
    // half a record at the end, as an append cut short: not a row
    {
        QFile f(QDir(dir).filePath("20261214.dbf"));
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        QByteArray all = f.readAll();
        ASSERT_TRUE(all.endsWith('\x1a'));
        // The end marker is overwritten by 11 bytes, fewer than one record, so the tail must not
        // count as a row.
        f.seek(all.size() - 1);
        f.write(" 0412:00:00");
    }
    EXPECT_EQ(rowsOf(q, {"N", "S"}), (std::vector<std::string>{"12|1669"}));
}

TEST_F(SqlTest, JoinsWalkTheFirstTableOfTheFromListOutside)
{
    makeDirectories(dir);
    Database base(dir);
    Query q(base);
    // SP_COUNT holds 02 before 01; SP_DOOR 01 before 02: each order follows the first table
    q.setSql("SELECT SP_DOOR.NUM_COUNT, NUM_DOOR FROM SP_DOOR, SP_COUNT WHERE SP_DOOR.NUM_COUNT = "
             "SP_COUNT.NUM_COUNT AND SP_COUNT.LOCK = FALSE");
    // Doors are walked in their own order, each joined to an unlocked controller. Door 03-1 goes
    // with locked controller 03 and door 04-1 with a blank LOCK.
    EXPECT_EQ(rowsOf(q, {"NUM_COUNT", "NUM_DOOR"}), (std::vector<std::string>{"01|1", "01|2", "02|1", "02|2"}));
    q.setSql("SELECT SP_DOOR.NUM_COUNT, NUM_DOOR FROM SP_COUNT, SP_DOOR WHERE SP_DOOR.NUM_COUNT = "
             "SP_COUNT.NUM_COUNT AND SP_COUNT.LOCK = FALSE");
    // With SP_COUNT first, controller order 02, 01 leads and doors follow inside each.
    EXPECT_EQ(rowsOf(q, {"NUM_COUNT", "NUM_DOOR"}), (std::vector<std::string>{"02|1", "02|2", "01|1", "01|2"}));
    // SELECT * over a join: the first of two equal names
    q.setSql("SELECT * FROM SP_DOOR, SP_COUNT WHERE SP_DOOR.NUM_COUNT = SP_COUNT.NUM_COUNT AND SP_DOOR.NUM_COUNT = "
             "'03'");
    q.open();
    ASSERT_FALSE(q.eof());
    // Door 03-1 has LOCK false and controller 03 has LOCK true, so false shows the door's column
    // was taken.
    EXPECT_EQ(q.fieldByName("lock").asBoolean(), false); // the door's LOCK, not the controller's
    EXPECT_EQ(q.fieldByName("NAME_COUNT").asString(), "Ctrl 3");
    q.close();
}

// One connection per thread; the decoded tables are shared between them.
TEST_F(SqlTest, ThreadsWithTheirOwnConnectionsShareTheTables)
{
    makeDay(dir);
    makeDirectories(dir);
    std::atomic<int> wrong{0};
    // Each thread makes its own Database in its own thread and runs both queries 200 times.
    auto reader = [&] {
        Database base(dir);
        Query q(base);
        for (int i = 0; i < 200; ++i) {
            q.setSql("SELECT SUM(COUNT_1) as Summa FROM '20261214.dbf' WHERE NUM_COUNT='01' AND NUM_DOOR='2' AND "
                     "DIRECTION=0");
            q.open();
            if (q.fieldByName("SUMMA").asInteger() != 1107)
                ++wrong;
            q.close();
            q.setSql("SELECT COUNT(*) AS N FROM SP_DOOR, SP_COUNT WHERE SP_DOOR.NUM_COUNT = SP_COUNT.NUM_COUNT");
            q.open();
            // Six live doors have a controller in SP_COUNT whatever its LOCK. Deleted door 09 has
            // none.
            if (q.fieldByName("N").asInteger() != 6)
                ++wrong;
            q.close();
        }
    };
    std::thread a(reader), b(reader);
    {
        // another program appends rows that the sums do not count
        Table t = Table::open(dir, "20261214");
        // The appended rows belong to controller 07, which neither query counts, so the results
        // stay the same during the appends.
        for (int i = 0; i < 50; ++i)
            t.appendRow(day("07", "1", "12:00:00", n(1), n(1), 0, "01", "02"));
    }
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);

    Database base(dir);
    std::thread other([&] {
        // A Database used from a thread other than the one that made it throws SqlError.
        EXPECT_THROW(base.execSql("SELECT 1"), SqlError); // a connection serves its own thread
    });
    other.join();
    // On its own thread the same connection runs the statement, which changes no row.
    EXPECT_EQ(base.execSql("SELECT 1"), 0);
}

// The upgrade made by another program while this connection knows the door table.
TEST_F(SqlTest, FieldsAddedByAnotherProgramAreSeen)
{
    makeDirectories(dir);
    Database base(dir);
    Query q(base);
    q.setSql("SELECT * FROM SP_DOOR WHERE NUM_COUNT = '01'");
    EXPECT_EQ(rowsOf(q, {"NUM_DOOR"}), (std::vector<std::string>{"1", "2"}));
    {
        db::OpenOptions opt;
        opt.exclusive = true;
        Table t = Table::open(dir, "Sp_door.dbf", opt);
        // The field is added through the file layer after the connection has already read SP_DOOR.
        // The next query must see the new column, null in every row.
        t.addFields({{"BLOCK_TIME", 'N', 3, 0}});
    }
    q.setSql("SELECT NUM_DOOR, BLOCK_TIME FROM SP_DOOR WHERE NUM_COUNT = '01' AND BLOCK_TIME IS NULL");
    // The null BLOCK_TIME reads as an empty string.
    EXPECT_EQ(rowsOf(q, {"NUM_DOOR", "BLOCK_TIME"}), (std::vector<std::string>{"1|", "2|"}));
    {
        db::OpenOptions opt;
        opt.exclusive = true;
        Table t = Table::open(dir, "Sp_door.dbf", opt);
        // A second outside change in the same way, this time seen through SELECT *.
        t.addFields({{"BLOCK_BEEP", 'N', 1, 0}});
    }
    q.setSql("SELECT * FROM SP_DOOR WHERE NUM_COUNT = '02'");
    EXPECT_EQ(rowsOf(q, {"NUM_DOOR", "BLOCK_BEEP"}), (std::vector<std::string>{"1|", "2|"}));
}

// A statement that writes several rows of an indexed table leaves its index in step.
TEST_F(SqlTest, WritesKeepTheIndexOfADirectoryTable)
{
    // The index tag orders by NUM_COUNT. The records are 03, 01, 02 at numbers 0, 1, 2.
    Table::create(dir, "Sp_count.dbf", kCountFields, db::IndexTag{"NUM_COUNT", "NUM_COUNT"});
    {
        Table t = Table::open(dir, "Sp_count.dbf");
        for (const char *num : {"03", "01", "02"})
            t.appendRow({s(num), s("c"), s("000000"), n(1), F});
    }
    Database base(dir);
    // '0' || NUM_COUNT gives three characters for a field two wide, so the statement raises.
    EXPECT_THROW(base.execSql("UPDATE SP_COUNT SET NUM_COUNT = '0' || NUM_COUNT"), SqlError); // too wide
    // 03 becomes 00 and 01 becomes 09, and 02 is left out by WHERE, so two rows change.
    EXPECT_EQ(base.execSql("UPDATE SP_COUNT SET NUM_COUNT = CASE NUM_COUNT WHEN '01' THEN '09' ELSE '00' END "
                           "WHERE NUM_COUNT <> '02'"),
              2);
    // The insert is record 3, with key 05 and the other fields empty.
    EXPECT_EQ(base.execSql("INSERT INTO SP_COUNT (NUM_COUNT, LOCK) VALUES ('05', 0)"), 1);
    Table t = Table::open(dir, "Sp_count.dbf");
    ASSERT_TRUE(t.indexTag().has_value());
    // Key order gives record 0 (00), 2 (02), 3 (05) and 1 (09).
    EXPECT_EQ(t.indexOrder(), (std::vector<quint32>{0, 2, 3, 1})); // 00, 02, 05, 09
    EXPECT_EQ(t.value(1, 0), s("09"));
}
