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
    // The header lists each field's definition and its offset in rec. rec starts with the deletion
    // flag byte ' ', so the first field sits at offset 1.
    db::Header h;
    QByteArray rec = " ";
    // Each field is exactly as wide as its value, and all fields share one type, 'C' unless
    // another is given. A case therefore sets field widths by the bytes it supplies.
    Bytes(std::initializer_list<std::pair<const char *, QByteArray>> fields, char type = 'C')
    {
        for (const auto &[name, value] : fields) {
            db::FieldDef f{QString::fromLatin1(name), type, quint8(value.size()), 0};
            // The offset is taken before the value is appended, so it marks the value's first
            // byte.
            h.offsets.push_back(int(rec.size()));
            h.fields.push_back(f);
            rec += value;
        }
    }
    rowmodel::Record record() const { return rowmodel::Record(h, rec.constData()); }
    // Column i is field i, or -1 past the last field. A reader thus gets N columns even from a
    // narrower layout, which is how a missing field reads blank.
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
    // An empty optional means the reader took the row; otherwise the verdict is the Broken's text.
    const std::optional<rowmodel::Broken> broken = read(b.record(), b.cols<N>(), row);
    return broken ? broken->text() : QString();
}

// A row's figures as one text, for a table of cases.
QString opt(const auto &v)
{
    // A "-" marks an empty optional, so the expected strings tell "not kept" apart from a kept
    // value.
    return v ? QString::number(*v) : QStringLiteral("-");
}

// Times become seconds since midnight: 08:00:01 is 8 × 3600 + 1 = 28801. Counts accept padding, a
// sign and blanks (read as 0). A time needs two digits each for hours, minutes and seconds, with
// hours below 24 and minutes below 60. The value quoted in a verdict has its padding trimmed.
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
        // NUM_COUNT and both areas stay fixed; only the fields under test change, and each is as
        // wide as its case's bytes.
        const Bytes b({{"NUM_COUNT", "01"}, {"NUM_DOOR", c.door}, {"EVENT_TIME", c.time}, {"COUNT_1", c.c1},
                       {"COUNT_2", c.c2}, {"DIRECTION", c.direction}, {"NUM_AREA_1", "01"}, {"NUM_AREA_2", "02"}});
        rowmodel::Passage p;
        // The template deduces the row type and the column count from readPassage's signature.
        QString got = verdict(b, &rowmodel::readPassage, p);
        if (got.isEmpty())
            got = QStringLiteral("%1 %2 %3 %4").arg(p.seconds).arg(p.count1).arg(p.count2).arg(p.direction);
        EXPECT_EQ(got, QString::fromLatin1(c.expected)) << c.what;
    }
}

// Here the minute is hours × 60 + minutes, so 08:30 gives 510. Blank capacity and offset are not
// kept, and a blank near line reads 0. A near line above 100 drops to 0 but the row is still
// taken. Offset 60 passes while 900 fails. Failures other than overflow give only the field's name
// as the verdict. The int32 ends pass, but 3000000000 is past the range.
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
        {"highest past an integer", "07", "08:30", "3", "99999999999", "", "", "", "CNT_MAX is past the range of an integer"},
        {"lowest past an integer", "07", "08:30", "-99999999999", "9", "", "", "", "CNT_MIN is past the range of an integer"},
        {"capacity past an integer", "07", "08:30", "3", "9", "3000000000", "", "", "CAPACITY is past the range of an integer"},
        {"the integers' ends", "07", "08:30", "-2147483648", "2147483647", "2147483647", "", "", "510 2147483647 0 -"},
    };
    for (const Case &c : cases) {
        // CNT_LAST stays fixed at 1. TIME is usually five characters, so "8:30 " keeps that width
        // but lacks the leading zero.
        const Bytes b({{"AREA", c.area}, {"TIME", c.time}, {"CNT_MIN", c.low}, {"CNT_MAX", c.high}, {"CNT_LAST", "1"},
                       {"CAPACITY", c.capacity}, {"NEARFULL", c.near}, {"UTCOFF", c.offset}});
        rowmodel::Minute m;
        QString got = verdict(b, &rowmodel::readMinute, m);
        if (got.isEmpty())
            got = QStringLiteral("%1 %2 %3 %4").arg(m.minute).arg(opt(m.capacity)).arg(m.nearFull).arg(opt(m.offset));
        EXPECT_EQ(got, QString::fromLatin1(c.expected)) << c.what;
    }
}

TEST(RowModel, TwoRowsOfOneMinuteMerged)
{
    // a part: lowest, highest, last, capacity (-1: not kept), near line
    struct Part {
        qint64 low, high, last, capacity;
        int near;
        rowmodel::Minute minute() const
        {
            rowmodel::Minute m;
            m.hall = 7;
            m.minute = 510;
            m.lowest = low;
            m.highest = high;
            m.last = last;
            // A capacity of 0 is kept as a value, unlike -1, and one case below depends on that.
            m.capacity = capacity < 0 ? std::nullopt : std::optional<qint64>(capacity);
            m.nearFull = near;
            return m;
        }
    };
    // expected: "lowest highest last capacity near full" ("-": no capacity kept)
    struct Case {
        const char *what;
        Part earlier, later;
        const char *expected;
    } cases[] = {
        {"counts: lowest, highest, the later's last", {3, 9, 5, 50, 90}, {1, 7, 6, 50, 90}, "1 9 6 50 90 0"},
        {"full against 30, then not against 100: the 30", {20, 35, 35, 30, 90}, {40, 50, 50, 100, 80}, "20 50 50 30 90 1"},
        {"not full against 100, then full against 30", {40, 50, 50, 100, 80}, {20, 35, 35, 30, 90}, "20 50 35 30 90 1"},
        {"both full: the lower capacity", {1, 40, 40, 35, 90}, {1, 40, 40, 30, 85}, "1 40 40 30 85 1"},
        {"full at exactly the capacity", {1, 29, 29, 30, 90}, {1, 30, 30, 30, 80}, "1 30 30 30 80 1"},
        {"neither full: the higher capacity", {1, 20, 20, 30, 90}, {1, 25, 25, 100, 80}, "1 25 25 100 80 0"},
        {"neither full, yet the higher count fills the lower: still the higher", {1, 50, 50, 100, 90}, {1, 25, 25, 30, 80},
         "1 50 25 100 90 0"},
        {"a part without a capacity counted more: none", {1, 500, 500, 0, 90}, {1, 50, 50, 100, 90}, "1 500 50 0 90 0"},
        {"neither kept one: none kept", {1, 5, 5, -1, 0}, {1, 9, 9, -1, 0}, "1 9 9 - 0 0"},
        {"kept by the later only", {1, 10, 10, -1, 0}, {1, 20, 20, 100, 90}, "1 20 20 100 90 0"},
        {"kept by the earlier only, full", {1, 40, 40, 30, 90}, {1, 10, 10, -1, 0}, "1 40 10 30 90 1"},
        {"negative counts", {-3, -1, -1, 10, 90}, {-5, 2, 2, 10, 90}, "-5 2 2 10 90 0"},
    };
    for (const Case &c : cases) {
        // The merge takes the lower lowest, the higher highest and the later part's last. A full
        // part hands over its capacity and near line, the lower capacity when both are full; a
        // highest of 30 against 30 already counts as full. When neither part is full, these cases
        // take the values of the part with the higher count. A 500 count against capacity 0 is not
        // full, and the merge keeps that 0.
        const rowmodel::Minute m = rowmodel::mergedMinute(c.earlier.minute(), c.later.minute());
        const QString got = QStringLiteral("%1 %2 %3 %4 %5 %6")
                                .arg(m.lowest).arg(m.highest).arg(m.last).arg(opt(m.capacity)).arg(m.nearFull)
                                .arg(int(rowmodel::fullMinute(m)));
        EXPECT_EQ(got, QString::fromLatin1(c.expected)) << c.what;
        // the merge keeps the verdict: full when either part was
        EXPECT_EQ(rowmodel::fullMinute(m), rowmodel::fullMinute(c.earlier.minute()) || rowmodel::fullMinute(c.later.minute()))
            << c.what;
        EXPECT_EQ(m.hall, 7);
        EXPECT_EQ(m.minute, 510);
    }

    // A day's rows: a minute repeated merged into its first row; the autumn's second 02:30 (its
    // own offset) and a row without an offset are minutes of their own.
    const auto row = [](int hall, int minute, std::optional<int> offset, qint64 high, qint64 capacity) {
        rowmodel::Minute m;
        m.hall = hall;
        m.minute = minute;
        m.offset = offset;
        m.lowest = m.highest = m.last = high;
        m.capacity = capacity;
        m.nearFull = 90;
        return m;
    };
    std::vector<rowmodel::Minute> day{row(1, 150, 180, 35, 30), row(2, 150, 180, 5, 30), row(1, 150, 120, 7, 30),
                                      row(1, 150, std::nullopt, 8, 30), row(1, 150, 180, 50, 100), row(1, 151, 180, 1, 30)};
    // Rows merge only when hall, minute and offset all match. The first and fifth rows become one
    // row, 35 to 50 against 30, because 35 against 30 was already full. That row stays in the
    // first row's place, and the others keep their order.
    rowmodel::mergeRepeatedMinutes(day);
    QStringList got;
    for (const rowmodel::Minute &m : day)
        got << QStringLiteral("%1/%2/%3: %4-%5 of %6").arg(m.hall).arg(m.minute).arg(opt(m.offset)).arg(m.lowest).arg(m.highest).arg(opt(m.capacity));
    EXPECT_EQ(got.join(u','), QStringLiteral("1/150/180: 35-50 of 30,2/150/180: 5-5 of 30,1/150/120: 7-7 of 30,"
                                            "1/150/-: 8-8 of 30,1/151/180: 1-1 of 30"));
}

TEST(RowModel, DirectoryRows)
{
    const Bytes hall({{"NUM_AREA", "05"}, {"NAME_AREA", QByteArray("Main") + QByteArray(4, '\0')}, {"CAPACITY", " 120"}});
    rowmodel::Hall h;
    ASSERT_EQ(verdict(hall, &rowmodel::readHall, h), "");
    EXPECT_EQ(h.number, "05");
    EXPECT_EQ(h.name, "Main"); // NULs that end a text are its padding
    EXPECT_EQ(h.capacity, 120);          // as the table layer reads a text field

    // A NUL inside the text, rather than at its end, rejects the row.
    const Bytes broken({{"NUM_AREA", "05"}, {"NAME_AREA", QByteArray("Ma\0n", 4)}});
    EXPECT_EQ(verdict(broken, &rowmodel::readHall, h), "NAME_AREA holds a NUL byte");

    const Bytes controller({{"NUM_COUNT", "01"}, {"NAME_COUNT", "North  "}});
    rowmodel::Controller k;
    ASSERT_EQ(verdict(controller, &rowmodel::readController, k), "");
    EXPECT_EQ(k.name, "North");
    EXPECT_EQ(k.serial, ""); // a field the layout lacks reads blank

    // DIRECTION must be numeric while the other fields are text, so it is built as its own Bytes
    // and spliced on. The splice adds its definition, an offset at the current end, and its value
    // without that record's deletion flag byte.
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
    // With its deletion flag a row takes 1 + 2 + 5 + 8 + 8 = 24 bytes. Cutting 20 leaves the third
    // row partial, so the header still counts 3 rows while the file holds 2 whole ones.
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
    // utcOffsetMinutes gives minutes east of UTC for a local date and time. A local time skipped
    // in spring takes the offset in force before the change. One passed twice in autumn takes the
    // earlier instant's offset, which is the summer one. The New York cases check the same rules
    // west of UTC.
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
        // LocalOffsets takes seconds since midnight and answers in seconds, so each case's minutes
        // are compared times 60.
        rowmodel::LocalOffsets many(c.zone);
        EXPECT_EQ(many.seconds(c.day, c.time.msecsSinceStartOfDay() / 1000), c.minutes * 60);
    }
}

} // namespace
