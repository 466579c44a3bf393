// Every controller command against simulated controllers on a pseudo-terminal: success paths,
// the frames on the line, the log lines and the frame dumps.

#include "linkfixture.h"

#include "platform/clock/clock.h"
#include "server/link/frames.h"

#include <QDateTime>

using server::CParameters;
using server::CValue;
using namespace testsupport;

namespace {

class CommandTest : public SimTest {
protected:
    void TearDown() override
    {
        SimTest::TearDown();
        clock_seam::setNow({});
    }
    // The PC clock runs from the given moment.
    void clockFrom(const QDateTime &start)
    {
        auto real = std::make_shared<QElapsedTimer>();
        real->start();
        clock_seam::setNow([start, real] { return start.addMSecs(real->elapsed()); });
    }
    static QByteArray withChecksum(const QByteArray &bytes)
    {
        return bytes + char(sim::frameChecksum(bytes));
    }
    static QString dump(const char *prefix, const QByteArray &bytes)
    {
        return QString::fromLatin1(prefix)
             + server::link::hexDump(server::link::Bytes(reinterpret_cast<const std::uint8_t *>(bytes.constData()),
                                                         size_t(bytes.size())));
    }
};

} // namespace

TEST_F(CommandTest, GetCountersReadsEightCounters)
{
    line.setCounters("05", {10000, 2, 3, 4, 16777215, 6, 7, 8});
    CValue value("05");
    value.Status = 2512;
    EXPECT_TRUE(port->GetCounters(true, "05", "001234", value));
    EXPECT_EQ(value.Counters, (std::array<std::int32_t, 8> {10000, 2, 3, 4, 16777215, 6, 7, 8}));
    EXPECT_EQ(value.Status, 0);
    EXPECT_EQ(value.Number, "05");

    EXPECT_EQ(log.ordinary(), QStringList({"|Получение счетчиков...", "Счетчики получены."}));
    // Polled every few seconds: only the select frame is dumped.
    EXPECT_EQ(log.dumps(), QStringList({" > 1. 02 AA BB CC DD EE FF 05 05 25 25 56 "}));
    for (const LogLine &l : log.lines()) {
        EXPECT_EQ(l.port, "3");
        EXPECT_EQ(l.controller, "05");
        EXPECT_FALSE(l.isError);
    }
    EXPECT_EQ(line.receivedFrames(), std::vector<QByteArray>({hex("02 AA BB CC DD EE FF 05 05 25 25 56")}));
}

TEST_F(CommandTest, GetCountersDebugLines)
{
    port->Context.debugCounters = true;
    line.setCounters("12", {1, 2, 1520, 4, 5, 6, 7, 8});
    CValue value("12");
    ASSERT_TRUE(port->GetCounters(false, "12", "987654", value));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 12u); // first line, dump, eight values, the answer, success line
    EXPECT_EQ(lines[4].text, "3. значение = 1520");
    QStringList unlabelled;
    for (const LogLine &l : lines)
        if (l.port.isEmpty() && l.controller.isEmpty() && l.level == 1 && !l.isError)
            unlabelled << l.text;
    ASSERT_EQ(unlabelled.size(), 9);
    EXPECT_EQ(unlabelled[0], "1. значение = 1");
    EXPECT_EQ(unlabelled[7], "8. значение = 8");
    EXPECT_TRUE(unlabelled[8].startsWith("01 1B 00 98 76 54 01 00 00 02 00 00 F0 05 00 ")) << unlabelled[8].toStdString();
    EXPECT_EQ(unlabelled[8].size(), 32 * 3);
    EXPECT_EQ(lines.back().text, "Счетчики получены.");
}

TEST_F(CommandTest, GetCountersFromShortAnswers)
{
    struct Case { int length; int counters; };
    const Case cases[] = {{27, 8}, {15, 4}, {16, 4}, {17, 4}, {18, 5}, {3, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        line.edit("05", [&](sim::Controller &s) {
            s.counters = {1, 2, 3, 4, 5, 6, 7, 8};
            s.countersAnswerLength = c.length;
        });
        CValue value("05");
        EXPECT_TRUE(port->GetCounters(false, "05", "001234", value));
        for (int k = 1; k <= 8; ++k)
            EXPECT_EQ(value.GetCounter(k), k <= c.counters ? k : 0) << k;
    }
}

TEST_F(CommandTest, SetTimeSendsThePcClock)
{
    clockFrom(QDateTime(QDate(2012, 9, 2), QTime(8, 5, 9)));
    EXPECT_TRUE(port->SetTime(true, "05", "001234"));
    EXPECT_EQ(line.state("05").lastClockSet, (std::array<std::uint8_t, 7> {0x09, 0x05, 0x08, 0x01, 0x02, 0x09, 0x12}));

    const QStringList lines = log.ordinary();
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].startsWith("|Установка даты/времени.08:05:09, Воскресенье, 02")) << lines[0].toStdString();
    EXPECT_EQ(lines[1], "Дата/время установлено.");
    const QByteArray data = withChecksum(hex("01 07 00 09 05 08 01 02 09 12 03"));
    EXPECT_EQ(log.dumps(), QStringList({dump(" > 1. ", hex("02 AA BB CC DD EE FF 05 05 20 20 4C")), " < 2. 4F 4B ",
                                        dump(" > 3. ", data), " < 4. 06 06 "}));
    EXPECT_EQ(line.receivedFrames().back(), data);
}

TEST_F(CommandTest, SetTimeBuildsItsDataWhenItSendsIt)
{
    // The "OK" comes after midnight: the data frame carries the new date.
    clockFrom(QDateTime(QDate(2012, 12, 31), QTime(23, 59, 59, 600)));
    line.queueFaults("05", 0x20, {{sim::Fault::Late, 700, {}}});
    EXPECT_TRUE(port->SetTime(false, "05", "001234"));
    const auto set = line.state("05").lastClockSet;
    EXPECT_EQ(set[4], 0x01);
    EXPECT_EQ(set[5], 0x01);
    EXPECT_EQ(set[6], 0x13);
    EXPECT_EQ(set[3], 0x03); // Tuesday
}

TEST_F(CommandTest, GetTimeLogsTheControllerClock)
{
    struct Case { const char *block; const char *line; };
    const Case cases[] = {
        {"49 40 08 03 18 09 12", "Дата/время получено:08:40:49, Вторник, 18.09.12"},
        {"09 05 08 00 02 09 12", "Дата/время получено:08:05:09, ??????? , 02.09.12"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.block);
        std::array<std::uint8_t, 7> b {};
        const QByteArray raw = hex(c.block);
        std::copy(raw.begin(), raw.end(), b.begin());
        line.edit("12", [&](sim::Controller &s) { s.fixedClock = b; });
        log.clear();
        EXPECT_TRUE(port->GetTime(false, "12", "987654"));
        EXPECT_EQ(log.ordinary(), QStringList({"Получение даты/времени...", QString::fromUtf8(c.line)}));
        const QStringList dumps = log.dumps();
        ASSERT_EQ(dumps.size(), 2);
        EXPECT_EQ(dumps[0], " > 1. 02 AA BB CC DD EE FF 12 12 21 21 68 ");
        EXPECT_TRUE(dumps[1].startsWith(" < 2. 01 0A 00 98 76 54 " + QString::fromLatin1(raw.toHex(' ').toUpper())));
    }
}

TEST_F(CommandTest, ClockRoundTrip)
{
    clockFrom(QDateTime(QDate(2024, 5, 17), QTime(10, 15, 0)));
    ASSERT_TRUE(port->SetTime(false, "05", "001234"));
    ASSERT_TRUE(port->GetTime(false, "05", "001234"));
    EXPECT_TRUE(port->LastControllerClock().endsWith(", Пятница, 17.05.24")) << port->LastControllerClock().toStdString();
}

TEST_F(CommandTest, CorrectCountersAddsTheAmounts)
{
    line.setCounters("05", {10, 20, 30, 40, 50, 60, 70, 80});
    CValue amounts("05");
    amounts.SetCounter(2, 300);
    amounts.SetCounter(8, 1);
    EXPECT_TRUE(port->CorrectCounters(true, "05", "001234", amounts));
    EXPECT_EQ(line.state("05").counters, (std::array<std::uint32_t, 8> {10, 320, 30, 40, 50, 60, 70, 81}));
    EXPECT_EQ(line.state("05").dataFrames.back(), hex("00 00 00 2C 01 00") + QByteArray(15, '\0') + hex("01 00 00"));
    // Tests the port first, so its first line never has the empty line.
    EXPECT_EQ(log.ordinary(), QStringList({"Корректировка счетчиков...", "Счетчики откорректированы."}));
    EXPECT_EQ(amounts.GetCounter(2), 300);
}

TEST_F(CommandTest, ResetCountClearsOneDoor)
{
    struct Case { int door; const char *data; std::array<std::uint32_t, 8> after; };
    const Case cases[] = {
        {2, "01", {1, 2, 3, 4, 0, 0, 0, 0}},
        {1, "00", {0, 0, 0, 0, 5, 6, 7, 8}},
        {3, "01", {1, 2, 3, 4, 0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.door);
        line.setCounters("12", {1, 2, 3, 4, 5, 6, 7, 8});
        log.clear();
        EXPECT_TRUE(port->ResetCount(false, "12", "987654", c.door));
        EXPECT_EQ(line.state("12").counters, c.after);
        EXPECT_EQ(line.state("12").dataFrames.back(), hex(c.data));
        EXPECT_EQ(log.ordinary(), QStringList({"Обнуление счетчиков...", "Счетчики обнулены."}));
        EXPECT_EQ(log.dumps().at(2), dump(" > 3. ", withChecksum(hex("01 01 00") + hex(c.data) + hex("03"))));
    }
}

TEST_F(CommandTest, ParametersRoundTrip)
{
    CParameters p("05");
    p.Door1 = {300, "07:30", 1234, 0, true, 2, 3, 100, 200, "01", "01:00", true, "02", "02:30", false, 30, true};
    p.Door2 = {60, "22:15", 9999, 1, false, 6, 0, 5, 255, "03", "03:45", false, "00", "00:00", true, 0, false};
    ASSERT_TRUE(port->SetParam(true, "05", "001234", p));
    EXPECT_EQ(log.ordinary(), QStringList({"|Установка параметров...", "Параметры установлены."}));
    const auto frames = line.receivedFrames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], withChecksum(hex("02 AA BB CC DD EE FF 00 00 00 12 34 00 12 34")));
    EXPECT_EQ(frames[1].size(), 51);
    EXPECT_EQ(frames[1].mid(3, 11), hex("00 12 34 00 12 34 05 05 2C 01 23"));

    log.clear();
    line.edit("05", [](sim::Controller &s) {
        s.version = "V3.02";
        s.transactions.resize(101);
    });
    CParameters read("05");
    read.Door1.Area1 = "01";
    read.Door1.Area2 = "02";
    read.Door2.Area1 = "03";
    ASSERT_TRUE(port->GetParam(false, "05", "001234", read));
    EXPECT_EQ(read.Door1, p.Door1);
    EXPECT_EQ(read.Door2, p.Door2);
    EXPECT_EQ(read.Number, "05");
    EXPECT_EQ(read.Version, "V3.02");
    EXPECT_EQ(read.TransCount, 101);
    EXPECT_EQ(read.FreeCount, 8000 - 101);
    EXPECT_EQ(log.ordinary(), QStringList({"Получение параметров...", "Параметры получены."}));
    EXPECT_EQ(log.dumps().size(), 2);
    EXPECT_TRUE(log.dumps()[1].startsWith(" < 2. 01 35 00 00 12 34 56 33 2E 30 32 05 "));
}

TEST_F(CommandTest, ParameterReadWithoutAlarmFields)
{
    line.edit("05", [](sim::Controller &s) {
        s.paramAnswerLength = 47;
        s.params[40] = 0x3C;
        s.params[42] = 1;
    });
    CParameters read("05");
    read.Door1.BlockTime = 11;
    read.Door2.BlockBeep = true;
    ASSERT_TRUE(port->GetParam(false, "05", "001234", read));
    EXPECT_EQ(read.Door1.Period, 60);
    EXPECT_EQ(read.Door1.SensOpen, 128);
    EXPECT_EQ(read.Door1.BlockTime, 11);
    EXPECT_FALSE(read.Door1.BlockBeep);
    EXPECT_TRUE(read.Door2.BlockBeep);

    line.edit("05", [](sim::Controller &s) { s.paramAnswerLength = 53; });
    ASSERT_TRUE(port->GetParam(false, "05", "001234", read));
    EXPECT_EQ(read.Door1.BlockTime, 30);
    EXPECT_TRUE(read.Door1.BlockBeep);
}

TEST_F(CommandTest, ControllersShareTheLine)
{
    line.setCounters("05", {5, 0, 0, 0, 0, 0, 0, 0});
    line.setCounters("12", {12, 0, 0, 0, 0, 0, 0, 0});
    for (int round = 0; round < 3; ++round) {
        CValue a("05"), b("12");
        ASSERT_TRUE(port->GetCounters(false, "05", "001234", a));
        ASSERT_TRUE(port->GetCounters(false, "12", "987654", b));
        EXPECT_EQ(a.GetCounter(1), 5);
        EXPECT_EQ(b.GetCounter(1), 12);
    }
    EXPECT_EQ(line.selectCount("05", 0x25), 3);
    EXPECT_EQ(line.selectCount("12", 0x25), 3);
}

TEST_F(CommandTest, ClosedPortOrStoppedServer)
{
    port->ClosePort();
    log.clear();
    CValue v("05");
    v.SetCounter(1, 9);
    EXPECT_FALSE(port->GetCounters(true, "05", "001234", v));
    EXPECT_EQ(v.GetCounter(1), 0);
    EXPECT_FALSE(port->GetTime(true, "05", "001234"));
    EXPECT_FALSE(port->CorrectCounters(true, "05", "001234", v));
    EXPECT_FALSE(port->ResetCount(false, "05", "001234", 1));
    EXPECT_EQ(log.ordinary(), QStringList({"|Получение счетчиков...", "! COM-порт не открыт.",
                                           "|Получение даты/времени...", "! COM-порт не открыт.",
                                           // the correction and the reset test the port before
                                           // their first line, and carry the empty line
                                           "|! COM-порт не открыт.", "! COM-порт не открыт."}));
    EXPECT_TRUE(log.dumps().isEmpty());

    ASSERT_TRUE(port->OpenPort());
    log.clear();
    stopped = true;
    CParameters p("05");
    const CParameters before = p;
    EXPECT_FALSE(port->GetParam(false, "05", "001234", p));
    EXPECT_FALSE(port->SetParam(false, "05", "001234", p));
    EXPECT_EQ(p, before);
    EXPECT_EQ(log.ordinary(), QStringList({"Получение параметров...", "Установка параметров..."}));
    EXPECT_TRUE(line.receivedFrames().empty());
}
