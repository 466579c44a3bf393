// One reading of a table answering many summation texts, against the same texts run by SQLite:
// a whole reading and a piecewise one, on day tables with damaged rows.

#include "platform/db/sql.h"
#include "platform/db/sqlsums.h"

#include "sumsfixture.h"

#include <memory>
#include <tuple>

#include <gtest/gtest.h>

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

// Readings one after another on one thread, each with ranges of its own made anew (often where the
// last ones were): each answers its own ranges as SQLite does, whatever was asked before it.
TEST_F(SqlSumsTest, ReadingsOneAfterAnotherAnswerTheirOwnRanges)
{
    using db::sqlsums::Ranges;
    using db::sqlsums::TableSums;
    const QStringList door = {"NUM_COUNT", "NUM_DOOR", "DIRECTION"};
    const std::vector<TableSums::Literal> key = {{true, "01", 0}, {true, "2", 0}, {false, {}, 1}};
    const char *conditions[][2] = {
        {"EVENT_TIME >= '08:00:00' AND EVENT_TIME <= '12:00:59'", "EVENT_TIME >= '12:01:00'"},
        {"EVENT_TIME >= '08:00:00' AND EVENT_TIME <= '12:00:59'", "EVENT_TIME > '12:01:00'"},
        {"EVENT_TIME = '08:00:00'", "EVENT_TIME >= '12:01:00'"},
        {"EVENT_TIME >= '08:00:00' AND EVENT_TIME <= '12:00:59'", "EVENT_TIME >= '12:01:00'"},
    };
    const QString path = QDir(dir).filePath("20261214.dbf");
    for (const auto &pair : conditions) {
        const std::optional<Ranges> a = Ranges::of(QString::fromLatin1(pair[0]));
        const std::optional<Ranges> b = Ranges::of(QString::fromLatin1(pair[1]));
        ASSERT_TRUE(a && b);
        int g = -2;
        const std::unique_ptr<TableSums> sums =
            TableSums::readGrouped(path, door, "EVENT_TIME", {&*a, &*b}, {"COUNT_1"}, g);
        ASSERT_TRUE(sums);
        ASSERT_EQ(g, 0);
        std::vector<TableSums::Sum> out;
        ASSERT_TRUE(sums->sumAll(g, sums->match(g, door, key), "COUNT_1", out));
        for (size_t i = 0; i < 2; ++i) {
            const QString sql = QStringLiteral("SELECT SUM(COUNT_1) as Summa FROM '20261214.dbf' WHERE NUM_COUNT='01' "
                                               "AND NUM_DOOR='2' AND DIRECTION=1 AND %1")
                                    .arg(QString::fromLatin1(pair[i]));
            EXPECT_EQ(out[i].null ? "null" : "integer " + std::to_string(out[i].value), run(plain, sql).value)
                << sql.toStdString();
        }
    }
}

// Long runs of one key and range, as a report's day tables hold them: thousands of the largest
// numbers in one run, rows deleted and numbers of other forms within runs, times at the ranges'
// bounds, shorter than the field, and going back: the piecewise reading sums them as SQLite does.
TEST_F(SqlSumsTest, APiecewiseReadingSumsLongRunsAsSqliteDoes)
{
    using db::sqlsums::Ranges;
    using db::sqlsums::TableSums;
    const char *conditions[] = {"EVENT_TIME >= '10:00:00' AND EVENT_TIME <= '10:59:59'", "EVENT_TIME > '10:00:00'",
                                "EVENT_TIME < '11:00:00'", "EVENT_TIME = '11:00'", "EVENT_TIME >= '11:00:00'"};
    std::vector<Ranges> ranges;
    for (const char *c : conditions)
        ranges.push_back(*Ranges::of(QString::fromLatin1(c)));
    std::vector<const Ranges *> asked;
    for (const Ranges &r : ranges)
        asked.push_back(&r);
    // (key, time, rows): the counts of each row "99999" but every 97th, which is "  -12"
    struct Run {
        const char *controller, *door;
        int direction;
        const char *time;
        int rows;
    };
    const Run runs[] = {{"01", "1", 0, "10:00:00", 9000}, {"01", "1", 0, "10:00:01", 3},
                        {"02", "2", 1, "10:00:01", 5000}, {"02", "2", 1, "10:00:00", 5},
                        {"01", "1", 0, "10:59:59", 12},
                        {"01", "1", 0, "11:00", 7},       {"01", "1", 0, "11:00:00", 12},
                        {"02", "2", 1, "09:59:59", 12},   {"01", "1", 0, "23:59:59", 4200}};
    const QString name = QStringLiteral("runs.dbf");
    Table::create(dir, name, kDayFields);
    std::vector<QByteArray> odd;
    {
        Table t = Table::open(dir, name);
        quint32 row = 0;
        for (const Run &r : runs) {
            for (int i = 0; i < r.rows; ++i, ++row) {
                t.appendRow(day(r.controller, r.door, r.time, n(99999), n(99999), n(r.direction), "01", "02"));
                if (row % 97 == 0)
                    odd.push_back(QByteArray::number(row));
            }
        }
        for (quint32 r = 5; r < row; r += 301)
            t.markDeleted(r);
    }
    for (const QByteArray &row : odd)
        testsupport::patchField(dir, name, row.toInt(), 3, QByteArray("  -12"));
    int g = -2;
    const QStringList door = {"NUM_COUNT", "NUM_DOOR", "DIRECTION"};
    const std::unique_ptr<TableSums> sums =
        TableSums::readGrouped(QDir(dir).filePath(name), door, "EVENT_TIME", asked, {"COUNT_1", "COUNT_2"}, g);
    ASSERT_TRUE(sums);
    ASSERT_EQ(g, 0);
    for (const auto &[controller, doorNumber, direction] :
         {std::tuple{"01", "1", 0}, std::tuple{"02", "2", 1}, std::tuple{"03", "1", 0}}) {
        const std::vector<TableSums::Literal> key = {{true, controller, 0}, {true, doorNumber, 0}, {false, {}, direction}};
        for (const char *field : {"COUNT_1", "COUNT_2"}) {
            std::vector<TableSums::Sum> out;
            ASSERT_TRUE(sums->sumAll(g, sums->match(g, door, key), field, out)) << field;
            for (size_t i = 0; i < ranges.size(); ++i) {
                const QString sql = QStringLiteral("SELECT SUM(%1) as Summa FROM 'runs.dbf' WHERE NUM_COUNT='%2' AND "
                                                   "NUM_DOOR='%3' AND DIRECTION=%4 AND %5")
                                        .arg(QLatin1String(field), QLatin1String(controller), QLatin1String(doorNumber))
                                        .arg(direction)
                                        .arg(QLatin1String(conditions[i]));
                EXPECT_EQ(out[i].null ? "null" : "integer " + std::to_string(out[i].value), run(plain, sql).value)
                    << sql.toStdString();
            }
        }
    }
}

// Keys taking turns in short runs, as a day's downloads interleave its doors: thousands of the
// largest numbers reach each key's cell a few rows at a time, a key first met late, rows deleted
// and numbers of other forms among them. What each key's rows add up to is kept as they are
// written; the piecewise reading gives the same.
TEST_F(SqlSumsTest, APiecewiseReadingSumsKeysTakingTurnsAsTheirRowsAddUp)
{
    using db::sqlsums::Ranges;
    using db::sqlsums::TableSums;
    const std::vector<Ranges> hours = {*Ranges::of(QStringLiteral("EVENT_TIME >= '10:00:00' AND EVENT_TIME <= '10:59:59'")),
                                       *Ranges::of(QStringLiteral("EVENT_TIME >= '11:00:00' AND EVENT_TIME <= '11:59:59'"))};
    const std::vector<const Ranges *> asked = {&hours[0], &hours[1]};
    const QStringList door = {"NUM_COUNT", "NUM_DOOR", "DIRECTION"};
    const std::vector<TableSums::Literal> keys[] = {{{true, "01", 0}, {true, "1", 0}, {false, {}, 0}},
                                                    {{true, "01", 0}, {true, "2", 0}, {false, {}, 1}},
                                                    {{true, "02", 0}, {true, "1", 0}, {false, {}, 1}},
                                                    {{true, "03", 0}, {true, "2", 0}, {false, {}, 0}}};
    // expected[key][hour][field]: the sum and the count of the rows that are not deleted
    qint64 sum[4][2][2] = {}, count[4][2][2] = {};
    const QString name = QStringLiteral("turns.dbf");
    Table::create(dir, name, kDayFields);
    {
        Table t = Table::open(dir, name);
        quint32 row = 0;
        for (int turn = 0; turn < 6000; ++turn) {
            const int k = turn % (turn < 4500 ? 3 : 4), hour = turn < 5000 ? 0 : 1;
            const auto &key = keys[k];
            for (int i = 0; i < 5; ++i, ++row) {
                t.appendRow(day(key[0].bytes.constData(), key[1].bytes.constData(), hour == 0 ? "10:30:00" : "11:30:00",
                                n(99999), n(99999), n(int(key[2].number)), "01", "02"));
                if (row % 503 == 7) {
                    t.markDeleted(row);
                    continue;
                }
                const bool odd = row % 211 == 0; // COUNT_2 made "  -12" below
                for (int f = 0; f < 2; ++f) {
                    sum[k][hour][f] += f == 1 && odd ? -12 : 99999;
                    ++count[k][hour][f];
                }
            }
        }
    }
    for (quint32 row = 0; row < 30000; row += 211)
        testsupport::patchField(dir, name, row, 4, QByteArray("  -12"));
    int g = -2;
    const auto sums = TableSums::readGrouped(QDir(dir).filePath(name), door, "EVENT_TIME", asked, {"COUNT_1", "COUNT_2"}, g);
    ASSERT_TRUE(sums && g == 0);
    for (int k = 0; k < 4; ++k) {
        for (int f = 0; f < 2; ++f) {
            std::vector<TableSums::Sum> out;
            ASSERT_TRUE(sums->sumAll(g, sums->match(g, door, keys[k]), f == 0 ? "COUNT_1" : "COUNT_2", out));
            ASSERT_EQ(out.size(), 2u);
            for (int hour = 0; hour < 2; ++hour) {
                SCOPED_TRACE(testing::Message() << "key " << k << ", field " << f << ", hour " << hour);
                EXPECT_EQ(out[size_t(hour)].null, count[k][hour][f] == 0);
                EXPECT_EQ(out[size_t(hour)].value, count[k][hour][f] == 0 ? 0 : sum[k][hour][f]);
            }
        }
    }
}
