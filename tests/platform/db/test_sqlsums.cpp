// The report's sums answered from the per-table aggregates against the same texts run by SQLite:
// the same value, type, NULL, column name and failure, on day tables with damaged rows.

#include "platform/db/sql.h"
#include "platform/db/sqlsums.h"

#include "support/bulktable.h"
#include "support/tempdir.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <memory>
#include <thread>

#include <gtest/gtest.h>

using db::Database;
using db::FieldDef;
using db::Query;
using db::SqlError;
using db::Table;
using db::Value;

namespace {

const std::vector<FieldDef> kDayFields = {
    {"num_count", 'C', 2, 0}, {"num_door", 'C', 1, 0}, {"event_time", 'C', 8, 0},
    {"count_1", 'N', 5, 0}, {"count_2", 'N', 5, 0}, {"direction", 'N', 1, 0},
    {"num_area_1", 'C', 2, 0}, {"num_area_2", 'C', 2, 0}};

Value s(const char *t) { return Value(QString::fromUtf8(t)); }
Value n(int v) { return Value(v); }
const Value Blank;

std::vector<Value> day(const char *c, const char *d, const char *time, const Value &c1, const Value &c2,
                       const Value &dir, const char *a1, const char *a2)
{
    return {s(c), s(d), s(time), c1, c2, dir, s(a1), s(a2)};
}

// Times a day ahead, as a file written by a machine whose clock runs ahead has them: a file that
// counts as changed just now however long the test takes, so it is never kept.
void changedJustNow(const QString &dir, const QString &name)
{
    QFile f(QDir(dir).filePath(name));
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.setFileTime(QDateTime::currentDateTimeUtc().addDays(1), QFileDevice::FileModificationTime));
}

// Rows for every form: two controllers, both doors, both directions, halls on both sides, times
// at the edges of the ranges asked.
std::vector<std::vector<Value>> cleanRows()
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
void makeDamaged(const QString &dir, const QString &name)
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

struct Outcome {
    std::string error;
    std::vector<std::string> names;
    std::string value; // type and value
    int rows = 0;
    bool operator==(const Outcome &) const = default;
};

std::ostream &operator<<(std::ostream &o, const Outcome &x)
{
    o << (x.error.empty() ? "" : "error " + x.error) << " [";
    for (const auto &n : x.names)
        o << n << ' ';
    return o << "] " << x.value << " rows " << x.rows;
}

Outcome run(Database &base, const QString &sql)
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
QStringList reportTexts(const QString &table)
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

TEST_F(SqlSumsTest, ReportTextsGiveWhatSqliteGives)
{
    struct Case { const char *table; bool answered1, answered2; }; // texts summing COUNT_1, COUNT_2
    const Case cases[] = {
        {"'20261214.dbf'", true, true},   // clean
        {"'20261215.dbf'", true, true},   // damaged: blank and garbage read NULL
        {"'20261216.dbf'", false, true},  // a fraction in COUNT_1: summed as a real by SQLite
        {"'20261213.dbf'", false, false}, // missing
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.table);
        const QStringList texts = reportTexts(c.table);
        for (qsizetype i = 0; i < texts.size(); ++i)
            EXPECT_EQ(same(texts[i]), i % 2 == 0 ? c.answered1 : c.answered2) << texts[i].toStdString();
    }
    EXPECT_TRUE(same("SELECT SUM(COUNT_2) as Summa FROM '20261215.dbf' WHERE EVENT_TIME < '09' OR EVENT_TIME > '13'"));
}

TEST_F(SqlSumsTest, VariantsOfTheTextGiveWhatSqliteGives)
{
    struct Case { const char *sql; bool answered; };
    const Case cases[] = {
        {"select sum(count_1) as summa from '20261214.dbf' where num_count='01' and direction=0", true},
        {"SELECT SUM(COUNT_1) Summa FROM '20261214.dbf' WHERE NUM_COUNT=='01'", true},
        {"SELECT SUM(COUNT_1) FROM '20261214.dbf' WHERE NUM_COUNT='01'", true},
        {"SELECT Sum( Count_1 )  FROM '20261214.dbf' WHERE NUM_COUNT='01'", true},
        {"SELECT SUM(COUNT_1) AS S FROM '20261214.DBF' WHERE NUM_COUNT <> '01'", true},
        {"SELECT SUM(COUNT_1) AS S FROM '20261214' WHERE NUM_COUNT != '01' AND DIRECTION <> 1 ;", true},
        {"SELECT SUM(COUNT_1) AS S FROM '20261214.dbf' WHERE EVENT_TIME < '08:00:00';;", true},
        {"SELECT SUM(COUNT_1) AS S FROM '20261214.dbf' WHERE EVENT_TIME > '12:00:59' AND DIRECTION < 2", true},
        {"SELECT SUM(COUNT_1) AS S FROM '20261214.dbf' WHERE DIRECTION > 0 OR NUM_DOOR = '1'", true},
        {"SELECT SUM(COUNT_1) AS S FROM '20261214.dbf' WHERE NUM_COUNT='01' AND NUM_COUNT='02'", true},
        {"SELECT SUM(COUNT_1) AS S FROM '20261214.dbf' WHERE (NUM_COUNT='01' OR NUM_COUNT='02') AND DIRECTION=08", true},
        {"SELECT SUM(COUNT_1) AS S FROM '20261214.dbf' WHERE EVENT_TIME = '08:00:00'", true},
        {"SELECT SUM(COUNT_1) AS S FROM '20261214.dbf' WHERE EVENT_TIME = '08:00:00 '", true},
        {"SELECT SUM(COUNT_1) AS S FROM '20261214.dbf'", true},
        {"SELECT SUM(COUNT_1) AS S FROM '20261214.dbf' WHERE NUM_COUNT='07'", true},  // NULL
        {"SELECT SUM(DIRECTION) AS S FROM '20261214.dbf' WHERE NUM_AREA_2 = 'it''s'", true},
        // mismatched literal types: SQLite converts one side
        {"SELECT SUM(COUNT_1) AS S FROM '20261214.dbf' WHERE NUM_COUNT=1", false},
        {"SELECT SUM(COUNT_1) AS S FROM '20261214.dbf' WHERE DIRECTION='1'", false},
        {"SELECT SUM(COUNT_1) AS S FROM '20261214.dbf' WHERE DIRECTION='x'", false},
        {"SELECT SUM(COUNT_1) AS S FROM '20261214.dbf' WHERE DIRECTION=1.0", false},
        {"SELECT SUM(NUM_COUNT) AS S FROM '20261214.dbf'", false},
        // missing tables and fields: SQLite's own messages
        {"SELECT SUM(COUNT_1) as Summa FROM '20261299.dbf' WHERE NUM_COUNT='01'", false},
        {"SELECT SUM(COUNT_3) as Summa FROM '20261214.dbf' WHERE NUM_COUNT='01'", false},
        {"SELECT SUM(COUNT_1) as Summa FROM '20261214.dbf' WHERE NUM_COUNTER='01'", false},
        {"SELECT SUM(COUNT_1) as Summa FROM '../20261214.dbf'", false},
        // other shapes
        {"SELECT SUM(COUNT_1) as Summa FROM '20261214.dbf' WHERE NOT NUM_COUNT='01'", false},
        {"SELECT SUM(COUNT_1) as Summa FROM '20261214.dbf' WHERE NUM_COUNT IN ('01')", false},
        {"SELECT SUM(COUNT_1) as Summa FROM '20261214.dbf' WHERE NUM_COUNT='01' -- a comment", false},
        {"SELECT SUM(COUNT_1) as Summa FROM '20261214.dbf' WHERE NUM_COUNT='01'; SELECT 1", false},
        {"SELECT SUM(COUNT_1) as Summa FROM '20261214.dbf' WHERE (NUM_COUNT='01'", false},
        {"SELECT SUM(COUNT_1) as Summa FROM '20261214.dbf' WHERE NUM_COUNT='Зал'", false},
        {"SELECT SUM(COUNT_1) as Summa, 1 FROM '20261214.dbf'", false},
        {"SELECT SUM(COUNT_1) as FROM '20261214.dbf'", false},
        {"SELECT SUM(COUNT_1) as order FROM '20261214.dbf'", false},
        {"SELECT SUM(COUNT_1) as Summa FROM '20261217.dbf'", false}, // overflows
        {"SELECT SUM(COUNT_1) as Summa FROM '20261217.dbf' WHERE NUM_COUNT='02'", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(same(QString::fromUtf8(c.sql)), c.answered) << c.sql;
}

// Texts that differ only in their time ranges are answered from each door's rows sorted by time;
// the texts of one shape from one scan.
TEST_F(SqlSumsTest, ScansOncePerShapeAndSortsForRanges)
{
    changedJustNow(dir, "20261214.dbf"); // the test may be slower than a file takes to settle
    const auto &k = fast.sumCounters();
    for (const QString &sql : reportTexts("'20261214.dbf'").mid(0, 2))
        EXPECT_TRUE(same(sql));
    EXPECT_EQ(k.scans, 2); // not kept: the file was changed just now
    for (int h = 0; h < 24; ++h) {
        for (const char *door : {"NUM_DOOR='1'", "NUM_DOOR='2'"}) {
            for (int pass = 1; pass <= 2; ++pass) {
                EXPECT_TRUE(same(QStringLiteral("SELECT SUM(COUNT_%1) as Summa FROM '20261214.dbf' WHERE NUM_COUNT='01' "
                                                "AND %2 AND DIRECTION=%3 AND ( (EVENT_TIME >= '%4:00:00' AND EVENT_TIME "
                                                "<= '%4:59:59') ) ")
                                     .arg(pass)
                                     .arg(door)
                                     .arg(pass - 1)
                                     .arg(h, 2, 10, QChar(u'0'))));
            }
        }
    }
    EXPECT_GE(k.sortedBuilds, 1);
    EXPECT_EQ(k.handedOn, 0);
}

// Aggregates are kept while the file stays as it was; a row added is seen by the next text.
TEST_F(SqlSumsTest, KeptWhileTheFileIsUnchangedAndRebuiltAfterAnAppend)
{
    // A file is kept only once it has been left alone for two seconds; a slow machine only lets
    // it rest longer.
    QThread::msleep(2100);
    const QString sql = "SELECT SUM(COUNT_1) as Summa FROM '20261214.dbf' WHERE NUM_COUNT='01' AND NUM_DOOR='2' AND "
                        "DIRECTION=1 AND ( (EVENT_TIME >= '00:00:00' AND EVENT_TIME <= '23:59:59') ) ";
    const QString other = QString(sql).replace("COUNT_1", "COUNT_2").replace("DIRECTION=1", "DIRECTION=0");
    const auto &k = fast.sumCounters();
    EXPECT_TRUE(same(sql));
    EXPECT_TRUE(same(other));
    EXPECT_TRUE(same(sql));
    EXPECT_EQ(k.scans, 1);
    EXPECT_EQ(run(fast, sql).value, "integer 63");
    {
        Table t = Table::open(dir, "20261214.dbf");
        t.appendRow(day("01", "2", "23:00:00", n(1000), n(0), n(1), "03", "04"));
    }
    changedJustNow(dir, "20261214.dbf"); // not settled again, however slow the next texts are
    EXPECT_TRUE(same(sql));
    EXPECT_EQ(run(fast, sql).value, "integer 1063");
    EXPECT_EQ(k.scans, 3);
}

TEST_F(SqlSumsTest, AConnectionAnswersItsOwnThreadOnly)
{
    const QString sql = "SELECT SUM(COUNT_1) as Summa FROM '20261214.dbf' WHERE NUM_COUNT='01'";
    Outcome a, b;
    std::thread([&] {
        a = run(fast, sql);
        b = run(plain, sql);
    }).join();
    EXPECT_FALSE(a.error.empty());
    EXPECT_EQ(a, b);
}

// One reading of a table answering many texts, against each text run by SQLite alone: door keys
// of three fields, hall keys of one field of a grouping by all five, the ranges of every form.
TEST_F(SqlSumsTest, OneReadingOfATableGivesWhatSqliteGivesItsTexts)
{
    using db::sqlsums::Ranges;
    using db::sqlsums::TableSums;
    const auto text = [](const char *s) { return TableSums::Literal{true, QByteArray(s), 0}; };
    const auto number = [](qint64 v) { return TableSums::Literal{false, {}, v}; };
    struct Key {
        QStringList fields;
        std::vector<TableSums::Literal> values;
        const char *where;
    };
    const QStringList door = {"NUM_COUNT", "NUM_DOOR", "DIRECTION"};
    const Key keys[] = {
        {door, {text("01"), text("2"), number(0)}, "NUM_COUNT='01' AND NUM_DOOR='2' AND DIRECTION=0"},
        {door, {text("01"), text("2"), number(1)}, "NUM_COUNT='01' AND NUM_DOOR='2' AND DIRECTION=1"},
        {door, {text("02"), text("1"), number(0)}, "NUM_COUNT='02' AND NUM_DOOR='1' AND DIRECTION=0"},
        {{"NUM_AREA_1"}, {text("03")}, "NUM_AREA_1='03'"},
        {{"num_area_2"}, {text("03")}, "NUM_AREA_2='03'"},
        {{"NUM_AREA_2"}, {text("99")}, "NUM_AREA_2='99'"},
        {{"NUM_COUNT"}, {text("1")}, "NUM_COUNT='1'"},
    };
    QStringList conditions;
    for (const QString &t : reportTexts(QString()).mid(0, 16)) {   // the tails of the first key
        const QString tail = t.mid(t.indexOf(QLatin1String("DIRECTION=0")) + 11);
        if (!conditions.contains(tail.mid(5)))
            conditions << tail.mid(5);
    }
    ASSERT_EQ(conditions.size(), 8);
    std::vector<Ranges> ranges;
    for (const QString &c : conditions) {
        const std::optional<Ranges> r = Ranges::of(c);
        ASSERT_TRUE(r.has_value()) << c.toStdString();
        ranges.push_back(*r);
    }
    std::vector<const Ranges *> asked;
    for (const Ranges &r : ranges)
        asked.push_back(&r);
    const QStringList all = {"NUM_COUNT", "NUM_DOOR", "DIRECTION", "NUM_AREA_1", "NUM_AREA_2"};

    struct Case { const char *table; bool answered1, answered2; };
    const Case cases[] = {{"20261214.dbf", true, true}, {"20261215.dbf", true, true}, {"20261216.dbf", false, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.table);
        const std::unique_ptr<TableSums> sums = TableSums::read(QDir(dir).filePath(c.table));
        ASSERT_TRUE(sums);
        const int g = sums->grouping(all, "event_time", asked);
        ASSERT_GE(g, 0);
        std::vector<TableSums::Sum> out;
        for (const Key &k : keys) {
            for (int pass = 1; pass <= 2; ++pass) {
                const bool answered = sums->sumAll(g, sums->match(g, k.fields, k.values),
                                                   QStringLiteral("COUNT_%1").arg(pass), out);
                EXPECT_EQ(answered, pass == 1 ? c.answered1 : c.answered2) << k.where;
                for (qsizetype i = 0; answered && i < conditions.size(); ++i) {
                    const QString sql = QStringLiteral("SELECT SUM(COUNT_%1) as Summa FROM '%2' WHERE %3 AND %4")
                                            .arg(pass)
                                            .arg(c.table, k.where, conditions[i]);
                    const TableSums::Sum &s = out[size_t(i)];
                    EXPECT_EQ(s.null ? "null" : "integer " + std::to_string(s.value), run(plain, sql).value)
                        << sql.toStdString();
                }
            }
        }
    }

    // what the reading does not know goes to SQLite
    EXPECT_FALSE(TableSums::read(QDir(dir).filePath("20261213.dbf")));
    const std::unique_ptr<TableSums> clean = TableSums::read(QDir(dir).filePath("20261214.dbf"));
    EXPECT_EQ(clean->grouping({"NUM_COUNT", "NO_SUCH"}, "EVENT_TIME", asked), -1);
    EXPECT_EQ(clean->grouping({"NUM_COUNT", "num_count"}, "EVENT_TIME", asked), -1);   // named twice
    EXPECT_EQ(clean->grouping({"NUM_COUNT"}, "COUNT_1", {}), -1);                      // not a text
    EXPECT_EQ(clean->grouping({"NUM_COUNT"}, "NUM_DOOR", asked), -1);                  // ranges of another field
    const int g = clean->grouping(door, "EVENT_TIME", asked);
    ASSERT_GE(g, 0);
    std::vector<TableSums::Sum> out;
    for (const auto &values : {std::vector<TableSums::Literal>{text("01"), text("2"), text("0")},   // a text for a number
                               std::vector<TableSums::Literal>{number(1), text("2"), number(0)},    // a number for a text
                               std::vector<TableSums::Literal>{text("0'"), text("2"), number(0)},   // a quote
                               std::vector<TableSums::Literal>{text("Ж"), text("2"), number(0)}}) { // not ASCII
        EXPECT_FALSE(clean->sumAll(g, clean->match(g, door, values), "COUNT_1", out));
    }
    EXPECT_FALSE(clean->sumAll(g, clean->match(g, door, {text("01"), text("2"), number(0)}), "NUM_DOOR", out));
}

// The reading a report run makes, a piece of the file at a time with one grouping, against the
// reading of the whole table that the test above holds to SQLite's answers: the same answers, and
// the same texts left to SQLite.
TEST_F(SqlSumsTest, APiecewiseReadingAnswersAsAWholeReadingDoes)
{
    using db::sqlsums::Ranges;
    using db::sqlsums::TableSums;
    const auto text = [](const char *s) { return TableSums::Literal{true, QByteArray(s), 0}; };
    const auto number = [](qint64 v) { return TableSums::Literal{false, {}, v}; };
    std::vector<Ranges> ranges;
    for (const char *c : {"EVENT_TIME >= '08:00:00' AND EVENT_TIME <= '12:00:59'",
                          "(EVENT_TIME >= '00:00:00' AND EVENT_TIME <= '07:59:59') OR EVENT_TIME > '22:00'",
                          "EVENT_TIME = '13:00:00'", "EVENT_TIME <> '14:00:00'"})
        ranges.push_back(*Ranges::of(QString::fromLatin1(c)));
    std::vector<const Ranges *> asked;
    for (const Ranges &r : ranges)
        asked.push_back(&r);
    const QStringList door = {"NUM_COUNT", "NUM_DOOR", "DIRECTION"};
    const std::vector<std::pair<QStringList, std::vector<TableSums::Literal>>> keys = {
        {door, {text("01"), text("2"), number(0)}}, {door, {text("01"), text("2"), number(1)}},
        {door, {text("02"), text("1"), number(0)}}, {{"NUM_COUNT"}, {text("01")}},
        {{"NUM_DOOR", "NUM_COUNT"}, {text("2"), text("02")}}, {door, {text("09"), text("1"), number(0)}}};
    for (const char *table : {"20261214.dbf", "20261215.dbf", "20261216.dbf"}) {
        SCOPED_TRACE(table);
        const QString path = QDir(dir).filePath(table);
        const std::unique_ptr<TableSums> whole = TableSums::read(path);
        ASSERT_TRUE(whole);
        const int g = whole->grouping(door, "EVENT_TIME", asked);
        int p = -2;
        const std::unique_ptr<TableSums> pieces = TableSums::readGrouped(path, door, "EVENT_TIME", asked,
                                                                         {"COUNT_1", "COUNT_2"}, p);
        ASSERT_TRUE(pieces);
        ASSERT_GE(g, 0);
        ASSERT_EQ(p, 0);
        EXPECT_EQ(pieces->rowsDecoded(), whole->rowsDecoded());
        for (const auto &[fields, values] : keys) {
            for (const char *field : {"COUNT_1", "count_2"}) {
                std::vector<TableSums::Sum> a, b;
                const bool answered = whole->sumAll(g, whole->match(g, fields, values), field, a);
                EXPECT_EQ(pieces->sumAll(p, pieces->match(p, fields, values), field, b), answered) << field;
                for (size_t i = 0; answered && i < a.size(); ++i) {
                    EXPECT_EQ(b[i].null, a[i].null) << field << " range " << i;
                    EXPECT_EQ(b[i].value, a[i].value) << field << " range " << i;
                }
            }
        }
        // a field not summed as it was read goes to SQLite
        std::vector<TableSums::Sum> out;
        EXPECT_FALSE(pieces->sumAll(p, pieces->match(p, door, keys[0].second), "DIRECTION", out));
    }

    // what the reading does not know goes to SQLite; a missing file cannot be read
    int p = -2;
    EXPECT_FALSE(TableSums::readGrouped(QDir(dir).filePath("20261299.dbf"), door, "EVENT_TIME", asked, {"COUNT_1"}, p));
    const QString clean = QDir(dir).filePath("20261214.dbf");
    for (const auto &[fields, range] : std::vector<std::pair<QStringList, QString>>{
             {{"NUM_COUNT", "NO_SUCH"}, "EVENT_TIME"}, {{"NUM_COUNT", "num_count"}, "EVENT_TIME"},
             {{"NUM_COUNT"}, "COUNT_1"}, {{"NUM_COUNT"}, "NUM_DOOR"}}) {
        EXPECT_TRUE(TableSums::readGrouped(clean, fields, range, asked, {"COUNT_1"}, p));
        EXPECT_EQ(p, -1) << fields.join(u',').toStdString() << " " << range.toStdString();
    }
}

// Every form a whole number's bytes may take, in a field that starts the record and in one read
// as one word with the bytes before it: the piecewise reading sums it as SQLite does, or leaves
// the text to SQLite where the whole reading does.
TEST_F(SqlSumsTest, APiecewiseReadingSumsEveryFormOfANumberAsSqliteDoes)
{
    using db::sqlsums::Ranges;
    using db::sqlsums::TableSums;
    const std::optional<Ranges> all = Ranges::of("EVENT_TIME >= '00:00'");
    ASSERT_TRUE(all);
    struct Case {
        const char *raw;   // five bytes of COUNT_1
        bool answered;     // false: as the whole reading does, whichever that is
    };
    const Case cases[] = {
        {"   12", true}, {"12345", true}, {"00012", true}, {"    0", true}, {"12   ", true}, {"  -12", true},
        {"  +12", true}, {" 1 2 ", false}, {"     ", true}, {"*****", true}, {"  1.5", false}, {"1e3  ", false},
        {"  1\0\0", true}, {" \x31\x32\x21\x20", false}, {"  !12", false}, {"  912", true}, {"  :12", false},
        {"\0\0\0\0\0", false}, {" 1-2 ", false},
    };
    const std::vector<std::vector<FieldDef>> layouts = {
        {{"count_1", 'N', 5, 0}, {"num_count", 'C', 2, 0}, {"event_time", 'C', 8, 0}},
        {{"num_count", 'C', 2, 0}, {"event_time", 'C', 8, 0}, {"count_1", 'N', 5, 0}},
    };
    int table = 0;
    for (const std::vector<FieldDef> &layout : layouts) {
        const int field = layout.front().name == "count_1" ? 0 : 2;
        for (const Case &c : cases) {
            const QString name = QStringLiteral("n%1.dbf").arg(++table);
            SCOPED_TRACE(name.toStdString() + " '" + std::string(c.raw, 5) + "'");
            Table::create(dir, name, layout);
            {
                Table t = Table::open(dir, name);
                for (int i = 0; i < 2; ++i) {
                    std::vector<Value> row(3);
                    row[size_t(field)] = n(7);
                    row[size_t(field == 0 ? 1 : 0)] = s("01");
                    row[size_t(field == 0 ? 2 : 1)] = s("10:00:00");
                    t.appendRow(row);
                }
            }
            testsupport::patchField(dir, name, 1, field, QByteArray(c.raw, 5));
            int g = -2;
            const std::unique_ptr<TableSums> sums =
                TableSums::readGrouped(QDir(dir).filePath(name), {"NUM_COUNT"}, "EVENT_TIME", {&*all}, {"COUNT_1"}, g);
            ASSERT_TRUE(sums);
            ASSERT_EQ(g, 0);
            const std::unique_ptr<TableSums> whole = TableSums::read(QDir(dir).filePath(name));
            ASSERT_TRUE(whole);
            const int w = whole->grouping({"NUM_COUNT"}, "EVENT_TIME", {&*all});
            const std::vector<TableSums::Literal> key = {TableSums::Literal{true, "01", 0}};
            std::vector<TableSums::Sum> out, wholeOut;
            const bool answered = sums->sumAll(g, sums->match(g, {"NUM_COUNT"}, key), "COUNT_1", out);
            EXPECT_EQ(answered, whole->sumAll(w, whole->match(w, {"NUM_COUNT"}, key), "COUNT_1", wholeOut));
            if (c.answered) {
                EXPECT_TRUE(answered);
            }
            if (answered) {
                const QString sql = QStringLiteral("SELECT SUM(COUNT_1) as Summa FROM '%1' WHERE NUM_COUNT='01' AND "
                                                   "EVENT_TIME >= '00:00'")
                                        .arg(name);
                EXPECT_EQ(out[0].null ? "null" : "integer " + std::to_string(out[0].value), run(plain, sql).value);
            }
        }
    }
}
