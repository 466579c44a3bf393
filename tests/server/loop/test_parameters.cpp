// The parameter block built from directory tables in a temporary directory, written to a
// simulated controller and read back; the names of the display types.

#include "loopfixture.h"
#include "server/base/texts.h"
#include "server/loop/parameters.h"

#include <gtest/gtest.h>

using server::CParameters;
using server::ParameterBuild;
using namespace testsupport;

namespace {

// Fixture that fills the door and hall tables of a test database and builds a controller's
// parameter block from them; texts, context() and mapPort used below come from LinkTest.
class Parameters : public LinkTest {
protected:
    // Holds the directory tables the builds read; the tables exist from the start, and each test
    // appends its own rows to them.
    TestDatabase base;

    // A door row with every parameter field.
    void door(const QString &count, const QString &number, const QString &a1, const QString &a2, int period,
              bool lock = false, int blockTime = 30, int beep = 1)
    {
        db::Table t = db::Table::open(base.path(), "Sp_door");
        // Pairs a field's column index with its value, so rows are written by field name whatever
        // the table's column order.
        auto f = [&](const char *n, db::Value v) { return std::pair<int, db::Value>(t.fieldIndex(n), std::move(v)); };
        // TIME_NULL, NEED_NULL and the begin, indicator and sensitivity fields are fixed here; the
        // first test expects exactly these values in Door1.
        t.append({f("NUM_COUNT", db::Value(count)), f("NUM_DOOR", db::Value(number)), f("NUM_AREA_1", db::Value(a1)),
                  f("NUM_AREA_2", db::Value(a2)), f("PERIOD", db::Value(period)), f("TIME_NULL", db::Value("07:30")),
                  f("NEED_NULL", db::Value(false)), f("LOCK", db::Value(lock)), f("BEGIN_IN", db::Value(11)),
                  f("BEGIN_OUT", db::Value(12)), f("INDICATOR1", db::Value(4)), f("INDICATOR2", db::Value(6)),
                  f("SENS_CLOSE", db::Value(40)), f("SENS_OPEN", db::Value(50)), f("BLOCK_TIME", db::Value(blockTime)),
                  f("BLOCK_BEEP", db::Value(beep))});
    }
    void area(const QString &number, const QString &time, bool need)
    {
        db::Table t = db::Table::open(base.path(), "Sp_area");
        t.append({{t.fieldIndex("NUM_AREA"), db::Value(number)},
                  {t.fieldIndex("TIME_NULL"), db::Value(time)},
                  {t.fieldIndex("NEED_NULL"), db::Value(need)}});
    }
    // Reads both tables under base.path() into p, starting from whatever p already holds, and
    // returns the outcome with its message.
    ParameterBuild build(CParameters &p) { return server::BuildParameters(base.path(), p, texts); }
};

} // namespace

TEST_F(Parameters, OnlyDoorOneAndAMissingHall)
{
    door("05", "1", "01", "02", 9);
    // Without a row for hall 02 the build still succeeds: Area2 keeps the number, but its
    // TIME_NULL and NEED_NULL stay at the defaults.
    area("01", "06:15", false);   // hall 02 has no row
    // The two numbers become the close and open sensitivities of a door without a row, as Door2
    // shows below.
    CParameters p = server::DefaultParameters("05", 100, 110);
    ASSERT_EQ(build(p).outcome, ParameterBuild::Ok);

    server::DoorParameters one;
    one.Period = 9;
    one.TimeNull = "07:30";
    one.BeginIn = 11;
    one.BeginOut = 12;
    one.NeedNull = false;
    one.Indicator1 = 4;
    one.Indicator2 = 6;
    one.SensClose = 40;
    one.SensOpen = 50;
    one.Area1 = "01";
    one.Area1TimeNull = "06:15";
    one.Area1NeedNull = false;
    one.Area2 = "02";
    // BLOCK_TIME 30 and BLOCK_BEEP 1 come from the door() defaults, and the beep's integer is read
    // as a flag.
    one.BlockTime = 30;
    one.BlockBeep = true;
    EXPECT_EQ(p.Door1, one);
    // Door 2 keeps its defaults with the configured sensitivities.
    server::DoorParameters two;
    two.SensClose = 100;
    two.SensOpen = 110;
    EXPECT_EQ(p.Door2, two);
}

TEST_F(Parameters, ABlockedDoorGoesWithItsAlarmOffAndAHallFillsEveryPlace)
{
    // The halls are crossed between the doors, so each hall must fill whichever of Area1 or Area2
    // names it.
    door("05", "1", "03", "04", 9);
    // Door 2 is locked, so its BLOCK_TIME of 30 and BLOCK_BEEP of 1 must come out as 0 and false.
    door("05", "2", "04", "03", 7, true);
    door("06", "1", "03", "04", 1);   // another controller's door is not read
    area("03", "01:00", true);
    area("04", "02:00", false);
    CParameters p = server::DefaultParameters("05", 128, 128);
    ASSERT_EQ(build(p).outcome, ParameterBuild::Ok);
    EXPECT_EQ(p.Door2.Period, 7);
    EXPECT_EQ(p.Door2.BlockTime, 0);
    EXPECT_FALSE(p.Door2.BlockBeep);
    EXPECT_EQ(p.Door1.BlockTime, 30);
    // Hall 04 is Door1's second hall and Door2's first, so both places get its 02:00.
    EXPECT_EQ(p.Door1.Area2TimeNull, "02:00");
    EXPECT_EQ(p.Door2.Area1TimeNull, "02:00");
    EXPECT_FALSE(p.Door2.Area1NeedNull);
    EXPECT_EQ(p.Door2.Area2TimeNull, "01:00");
    EXPECT_TRUE(p.Door1.Area1NeedNull);
}

TEST_F(Parameters, FailuresGiveTheirMessages)
{
    // The fixture's tables exist but hold no rows, so the build fails on the missing doors rather
    // than on opening a table.
    CParameters p = server::DefaultParameters("05", 128, 128);
    ParameterBuild b = build(p);
    EXPECT_EQ(b.outcome, ParameterBuild::NoDoors);
    EXPECT_EQ(b.message, "Нет данных о дверях для контроллера '05'");

    // A door table another program changed: SENS_OPEN holds text.
    QTemporaryDir other;
    tables::Layout layout = tables::spDoor();
    // SENS_OPEN becomes a three-character text field, so the stored value cannot be read as a
    // number and the message names the field by its caption.
    for (db::FieldDef &f : layout.fields)
        if (f.name == "SENS_OPEN")
            f = db::FieldDef{"SENS_OPEN", 'C', 3, 0};
    tables::createTable(other.path(), layout);
    tables::createTable(other.path(), tables::spArea());
    {
        // The block closes the table before the build reads the directory.
        db::Table t = db::Table::open(other.path(), "Sp_door");
        t.append({{t.fieldIndex("NUM_COUNT"), db::Value("05")},
                  {t.fieldIndex("NUM_DOOR"), db::Value("2")},
                  {t.fieldIndex("SENS_OPEN"), db::Value("x1")}});
    }
    b = server::BuildParameters(other.path(), p, texts);
    EXPECT_EQ(b.outcome, ParameterBuild::DoorFieldError);
    EXPECT_EQ(b.message, "Ошибка при считывании данных с таблицы 'Справочник дверей' поле "
                         "'Чувствительность излучателя/приемника на открывание (от 5 до 255)'");

    QTemporaryDir empty;
    // In a directory without tables, the message carries the system's reason and the full path of
    // the missing door file.
    b = server::BuildParameters(empty.path(), p, texts);
    EXPECT_EQ(b.outcome, ParameterBuild::DoorTableError);
    EXPECT_EQ(b.message, QString::fromUtf8("Невозможно открыть таблицу 'Справочник дверей': нет такого файла или папки "
                                           "(файл '%1').")
                             .arg(QDir(empty.path()).filePath("Sp_door.dbf")));
}

TEST_F(Parameters, WrittenToTheControllerAndReadBack)
{
    door("05", "1", "01", "02", 9);
    door("05", "2", "02", "01", 3, true);
    area("01", "06:15", false);
    area("02", "23:59", true);
    CParameters p = server::DefaultParameters("05", 100, 110);
    ASSERT_EQ(build(p).outcome, ParameterBuild::Ok);

    sim::ControllerSim line;
    line.addController("05", "001234");
    mapPort(3, line.devicePath());
    // Port "3" reaches the simulated line through the mapping of port 3 above.
    server::TCounterPort port("3", context());
    ASSERT_TRUE(port.OpenPort());
    // Uses the same two identifiers the simulator was given; GetParam then reads back from that
    // controller.
    ASSERT_TRUE(port.SetParam(false, "05", "001234", p));
    CParameters back("05");
    ASSERT_TRUE(port.GetParam(false, "05", "001234", back));
    port.ClosePort();
    // The hall numbers select rows only and are not sent.
    for (server::DoorParameters *d : {&p.Door1, &p.Door2})
        d->Area1 = d->Area2 = "00";
    EXPECT_EQ(back.Door1, p.Door1);
    EXPECT_EQ(back.Door2, p.Door2);
}

TEST(IndicatorNames, SevenNamesAndErrorValue)
{
    // The names come from the server's language keys, so the expected strings are that language's
    // texts.
    const common::InterfaceTexts texts{server::serverLanguageKeys()};
    const QStringList names = server::MakeIndicatorNames(texts);
    ASSERT_EQ(names.size(), 7);
    struct Case {
        int type;
        const char *name;
    };
    // Types 0 to 6 index the seven names, while 7 and -1 fall outside the list and give the error
    // text.
    for (const Case &c : {Case{0, "Без отображения"}, Case{1, "Время"}, Case{3, "Количество 2->1"},
                          Case{6, "Направление 1<->2"}, Case{7, "error value"}, Case{-1, "error value"}})
        EXPECT_EQ(server::GetIndicatorName(names, c.type), QString::fromUtf8(c.name)) << c.type;
}
