// The row model: each reader and its verdict on a table of cases, the minute record's verdict as
// a whole, and a site's local time to its offset.
#include "common/rows/directory.h"
#include "common/rows/localtime.h"
#include "common/rows/minute.h"
#include "common/rows/passage.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// A record of the given fields' bytes, deletion flag first.
struct Bytes {
    db::Header h;
    QByteArray rec = " ";
    Bytes(std::initializer_list<std::pair<const char *, QByteArray>> fields, char type = 'C')
    {
        for (const auto &[name, value] : fields) {
            db::FieldDef f{QString::fromLatin1(name), type, quint8(value.size()), 0};
            h.offsets.push_back(int(rec.size()));
            h.fields.push_back(f);
            rec += value;
        }
    }
    rowmodel::Record record() const { return rowmodel::Record(h, rec.constData()); }
    template <size_t N>
    std::array<int, N> cols() const
    {
        std::array<int, N> c;
        for (size_t i = 0; i < N; ++i)
            c[i] = int(i) < int(h.fields.size()) ? int(i) : -1;
        return c;
    }
};

// A reader's verdict on b's record ("" when the row is taken).
template <class Row, size_t N>
QString verdict(const Bytes &b, std::optional<rowmodel::Broken> (*read)(const rowmodel::Record &, const std::array<int, N> &, Row &),
                Row &row)
{
    const std::optional<rowmodel::Broken> broken = read(b.record(), b.cols<N>(), row);
    return broken ? broken->text() : QString();
}

// A row's figures as one text, for a table of cases.
QString opt(const auto &v)
{
    return v ? QString::number(*v) : QStringLiteral("-");
}

TEST(RowModel, PassageReaderAndVerdict)
{
    // the row's verdict, or its figures: "seconds count_1 count_2 direction"
    struct Case {
        const char *what;
        QByteArray time, c1, c2, direction, door;
        const char *expected;
    } cases[] = {
        {"plain", "08:00:01", "       3", "       0", "1", "1", "28801 3 0 1"},
        {"blank counts add nothing", "23:59:59", "        ", "        ", "0", "1", "86399 0 0 0"},
        {"negative", "00:00:00", "      -2", "      +4", "0", "1", "0 -2 4 0"},
        {"a fraction", "08:00:00", "     1.5", "       0", "0", "1", "COUNT_1 is not a number: \"1.5\""},
        {"garbage", "08:00:00", "       1", "     x12", "0", "1", "COUNT_2 is not a number: \"x12\""},
        {"past an integer", "08:00:00", "99999999999", "0", "0", "1", "COUNT_1 is past the range of an integer"},
        {"direction blank", "08:00:00", "1", "1", " ", "1", "DIRECTION is blank"},
        {"hour out of range", "24:00:00", "1", "1", "0", "1", "EVENT_TIME \"24:00:00\" is not a time"},
        {"minutes out of range", "12:60:00", "1", "1", "0", "1", "EVENT_TIME \"12:60:00\" is not a time"},
        {"no seconds", "12:30   ", "1", "1", "0", "1", "EVENT_TIME \"12:30\" is not a time"},
        {"a blank hour digit", " 7:05:00", "1", "1", "0", "1", "EVENT_TIME \"7:05:00\" is not a time"},
        {"letters", "ab:cd:ef", "1", "1", "0", "1", "EVENT_TIME \"ab:cd:ef\" is not a time"},
        {"a NUL in a key", "08:00:00", "1", "1", "0", QByteArray(1, '\0'), "NUM_DOOR holds a NUL byte"},
    };
    for (const Case &c : cases) {
        const Bytes b({{"NUM_COUNT", "01"}, {"NUM_DOOR", c.door}, {"EVENT_TIME", c.time}, {"COUNT_1", c.c1},
                       {"COUNT_2", c.c2}, {"DIRECTION", c.direction}, {"NUM_AREA_1", "01"}, {"NUM_AREA_2", "02"}});
        rowmodel::Passage p;
        QString got = verdict(b, &rowmodel::readPassage, p);
        if (got.isEmpty())
            got = QStringLiteral("%1 %2 %3 %4").arg(p.seconds).arg(p.count1).arg(p.count2).arg(p.direction);
        EXPECT_EQ(got, QString::fromLatin1(c.expected)) << c.what;
    }
}

TEST(RowModel, MinuteReaderAndVerdict)
{
    // the field that cannot be read, or "minute capacity near_line offset" ("-": not kept)
    struct Case {
        const char *what;
        QByteArray area, time, low, high, capacity, near, offset;
        const char *expected;
    } cases[] = {
        {"plain", "07", "08:30", "   3", "   9", "  50", " 90", "  60", "510 50 90 60"},
        {"before the fields: blanks", "07", "08:30", "3", "9", "    ", "   ", "    ", "510 - 0 -"},
        {"near line out of range: not kept", "07", "00:00", "3", "9", "10", "101", "0", "0 10 0 0"},
        {"one digit hall", "7 ", "08:30", "3", "9", "", "", "", "AREA"},
        {"bad time", "07", "24:00", "3", "9", "", "", "", "TIME"},
        {"a time without its leading zero", "07", "8:30 ", "3", "9", "", "", "", "TIME"},
        {"a fraction", "07", "08:30", "1.5", "9", "", "", "", "CNT_MIN"},
        {"blank count", "07", "08:30", "   ", "9", "", "", "", "CNT_MIN"},
        {"bad highest", "07", "08:30", "3", "x", "", "", "", "CNT_MAX"},
        {"negative capacity", "07", "08:30", "3", "9", "  -1", "", "", "CAPACITY"},
        {"offset out of range", "07", "08:30", "3", "9", "", "", " 900", "UTCOFF"},
        {"offset not a number", "07", "08:30", "3", "9", "", "", " 1.5", "UTCOFF"},
    };
    for (const Case &c : cases) {
        const Bytes b({{"AREA", c.area}, {"TIME", c.time}, {"CNT_MIN", c.low}, {"CNT_MAX", c.high}, {"CNT_LAST", "1"},
                       {"CAPACITY", c.capacity}, {"NEARFULL", c.near}, {"UTCOFF", c.offset}});
        rowmodel::Minute m;
        QString got = verdict(b, &rowmodel::readMinute, m);
        if (got.isEmpty())
            got = QStringLiteral("%1 %2 %3 %4").arg(m.minute).arg(opt(m.capacity)).arg(m.nearFull).arg(opt(m.offset));
        EXPECT_EQ(got, QString::fromLatin1(c.expected)) << c.what;
    }
}

TEST(RowModel, DirectoryRows)
{
    const Bytes hall({{"NUM_AREA", "05"}, {"NAME_AREA", QByteArray("Main") + QByteArray(4, '\0')}, {"CAPACITY", " 120"}});
    rowmodel::Hall h;
    ASSERT_EQ(verdict(hall, &rowmodel::readHall, h), "");
    EXPECT_EQ(h.number, "05");
    EXPECT_EQ(h.name, "Main"); // NULs that end a text are its padding
    EXPECT_EQ(h.capacity, 120);          // as the table layer reads a text field

    const Bytes broken({{"NUM_AREA", "05"}, {"NAME_AREA", QByteArray("Ma\0n", 4)}});
    EXPECT_EQ(verdict(broken, &rowmodel::readHall, h), "NAME_AREA holds a NUL byte");

    const Bytes controller({{"NUM_COUNT", "01"}, {"NAME_COUNT", "North  "}});
    rowmodel::Controller k;
    ASSERT_EQ(verdict(controller, &rowmodel::readController, k), "");
    EXPECT_EQ(k.name, "North");
    EXPECT_EQ(k.serial, ""); // a field the layout lacks reads blank

    Bytes door({{"NUM_COUNT", "01"}, {"NUM_DOOR", "2"}, {"NAME_DOOR", "Gate"}, {"NUM_AREA_1", "01"}, {"NUM_AREA_2", "02"}});
    Bytes dir({{"DIRECTION", "99999999999"}}, 'N');
    door.h.fields.push_back(dir.h.fields[0]);
    door.h.offsets.push_back(int(door.rec.size()));
    door.rec += dir.rec.mid(1);
    rowmodel::Door d;
    EXPECT_EQ(verdict(door, &rowmodel::readDoor, d), "DIRECTION is past the range of an integer");
}

TEST(RowModel, AMinuteRecordDamagedAsAWhole)
{
    QTemporaryDir dir;
    const std::vector<db::FieldDef> fields = {{QStringLiteral("AREA"), 'C', 2, 0}, {QStringLiteral("TIME"), 'C', 5, 0},
                                              {QStringLiteral("CNT_MIN"), 'N', 8, 0}, {QStringLiteral("CNT_MAX"), 'N', 8, 0}};
    db::Table::create(dir.path(), QStringLiteral("m.dbf"), fields);
    {
        db::Table t = db::Table::open(dir.path(), QStringLiteral("m.dbf"));
        for (int i = 0; i < 3; ++i)
            t.appendRow({db::Value("01"), db::Value("08:00"), db::Value(qint64(1)), db::Value(qint64(2))});
        t.sync();
        EXPECT_FALSE(rowmodel::minuteTableDamage(t));
    }
    QFile f(dir.filePath(QStringLiteral("m.dbf")));
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.resize(f.size() - 20)); // the last row cut short
    f.close();
    const db::Table t = db::Table::open(dir.path(), QStringLiteral("m.dbf"), db::OpenOptions{false, true, std::nullopt});
    const std::optional<rowmodel::TableDamage> d = rowmodel::minuteTableDamage(t);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->why, rowmodel::TableDamage::Why::Short);
    EXPECT_EQ(d->headerValue, 3);
    EXPECT_EQ(d->fileValue, 2);
}

TEST(RowModel, LocalTimeToOffset)
{
    const QTimeZone berlin("Europe/Berlin"), york("America/New_York");
    struct Case {
        const QTimeZone &zone;
        QDate day;
        QTime time;
        int minutes;
    } cases[] = {
        {berlin, {2026, 1, 15}, {12, 0}, 60},
        {berlin, {2026, 7, 15}, {12, 0}, 120},
        {berlin, {2026, 3, 29}, {1, 59}, 60},
        {berlin, {2026, 3, 29}, {2, 30}, 60},  // skipped: the offset before the change
        {berlin, {2026, 3, 29}, {3, 0}, 120},
        {berlin, {2026, 10, 25}, {2, 30}, 120}, // passed twice: the earlier instant
        {berlin, {2026, 10, 25}, {3, 0}, 60},
        {york, {2026, 3, 8}, {2, 30}, -300},
        {york, {2026, 11, 1}, {1, 30}, -240},
        {york, {2026, 11, 1}, {2, 0}, -300},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(rowmodel::utcOffsetMinutes(c.zone, c.day, c.time), c.minutes) << c.day.toString().toStdString() << " "
                                                                                << c.time.toString().toStdString();
        rowmodel::LocalOffsets many(c.zone);
        EXPECT_EQ(many.seconds(c.day, c.time.msecsSinceStartOfDay() / 1000), c.minutes * 60);
    }
}

} // namespace
