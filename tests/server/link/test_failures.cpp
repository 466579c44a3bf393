// The failure table of the frame exchange: silence, wrong checksums and serial numbers, missing
// "OK" and 06 06, short and over-long answers, and Stop during a command. The simulated
// controllers answer on an in-memory line whose clock jumps over the time-outs; a case of each
// table also runs on the simulator's pseudo-terminal, through the real serial line.

#include "linkfixture.h"
#include "simulatedline.h"

#include <string_view>

using server::CParameters;
using server::CValue;
using sim::Fault;
using sim::FaultPlan;
using namespace testsupport;

namespace {

const char *const er09 = "! Контроллер не отвечает.";
const char *const er19 = "! Ошибочные данные.";
const char *const er33 = "! Несоответсвие серийных номеров";

FaultPlan plan(Fault f, int delayMs = 0)
{
    return {f, delayMs, {}};
}

FaultPlan raw(const char *hexBytes)
{
    return {Fault::Raw, 0, hex(hexBytes)};
}

QByteArray withChecksum(const QByteArray &bytes)
{
    return bytes + char(sim::frameChecksum(bytes));
}

FaultPlan rawFrame(const char *hexBytes)
{
    return {Fault::Raw, 0, withChecksum(hex(hexBytes))};
}

struct FailureCase;

// Port "3" on the controllers "05" (serial 001234) and "12" (serial 987654).
class FailureTest : public LinkTest {
public:
    enum Command { GetTime, GetCounters, GetParam, ResetCount, SetTime, CorrectCounters, SetParam };

protected:
    void SetUp() override
    {
        addControllers(memory);
        auto stream = std::make_unique<SimulatedLine>(memory);
        simulated = stream.get();
        port = std::make_unique<server::TCounterPort>("3", context());
        port->Handle = std::move(stream);
        port->Opened = true;
    }
    void TearDown() override { port.reset(); }
    static void addControllers(sim::ControllerLine &controllers)
    {
        controllers.addController("05", "001234");
        controllers.addController("12", "987654");
    }
    // Milliseconds a call takes on the line's clock.
    template <class F>
    qint64 lineTimed(F &&f)
    {
        const auto start = port->Handle->now();
        f();
        return std::chrono::duration_cast<std::chrono::milliseconds>(port->Handle->now() - start).count();
    }

    void check(const std::vector<FailureCase> &cases);
    bool run(Command c)
    {
        CValue v("05");
        CParameters p("05");
        switch (c) {
        case GetTime: return port->GetTime(false, "05", "001234");
        case GetCounters: return port->GetCounters(false, "05", "001234", v);
        case GetParam: return port->GetParam(false, "05", "001234", p);
        case ResetCount: return port->ResetCount(false, "05", "001234", 1);
        case SetTime: return port->SetTime(false, "05", "001234");
        case CorrectCounters: return port->CorrectCounters(false, "05", "001234", v);
        case SetParam: return port->SetParam(false, "05", "001234", p);
        }
        return false;
    }
    static int code(Command c)
    {
        switch (c) {
        case GetTime: return 0x21;
        case GetCounters: return 0x25;
        case GetParam: return 0x23;
        case ResetCount: return 0x26;
        case SetTime: return 0x20;
        case CorrectCounters: return 0x22;
        case SetParam: return sim::SerialSelect;
        }
        return 0;
    }
    QStringList errors() const
    {
        QStringList out;
        for (const QString &l : log.ordinary())
            if (l.startsWith("! "))
                out << l;
        return out;
    }
    // Forgets what an earlier case left on the line: queued slow or late answer bytes.
    void reset()
    {
        line->cancelOutput();
        port->Handle->sleep(20);
        port->DrainLine();
        line->clearFaults();
        line->clearReceived();
        log.clear();
        stopped = false;
    }

    sim::ControllerLine memory;
    sim::ControllerLine *line = &memory;
    SimulatedLine *simulated = nullptr; // the in-memory line; none on the pseudo-terminal
    std::unique_ptr<server::TCounterPort> port;
};

// The simulator's pseudo-terminal instead: the real serial line and real time-outs.
class PseudoTerminalFailureTest : public FailureTest {
protected:
    void SetUp() override
    {
        addControllers(pty);
        line = &pty;
        mapPort(3, pty.devicePath());
        port = std::make_unique<server::TCounterPort>("3", context());
        ASSERT_TRUE(port->OpenPort());
        // The simulator answers on a thread of its own, which a busy machine runs late: an answer
        // that comes is never taken for silence. A silent try costs this long.
        port->AnswerTimeout = lateLimitMs;
        log.clear();
    }

    sim::ControllerSim pty;
};

struct FailureCase {
    const char *what;
    FailureTest::Command command;
    std::vector<FaultPlan> faults; // one per select frame
    bool result;
    const char *error;             // the closing error line, or none
    int selects;
};

} // namespace

void FailureTest::check(const std::vector<FailureCase> &cases)
{
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        line->queueFaults("05", code(c.command), c.faults);
        EXPECT_EQ(run(c.command), c.result);
        EXPECT_EQ(errors(), c.error ? QStringList({QString::fromUtf8(c.error)}) : QStringList());
        if (c.error) {
            EXPECT_EQ(log.ordinary().back(), QString::fromUtf8(c.error)); // the closing line
        }
        EXPECT_EQ(line->selectCount("05", code(c.command)), c.selects);
        for (const LogLine &l : log.lines()) {
            EXPECT_EQ(l.port, "3");
            EXPECT_EQ(l.controller, "05");
            EXPECT_FALSE(l.blankLineBefore);
            EXPECT_TRUE(l.level == 1 || !l.isError); // dumps are never errors
        }
    }
}

namespace {

using enum FailureTest::Command;

const std::vector<FailureCase> &readingFailures()
{
    static const std::vector<FailureCase> cases {
        {"silent twice in a row", GetTime, {plan(Fault::Silent), plan(Fault::Silent), plan(Fault::Silent)}, false, er09, 2},
        {"answer after one silent try", GetTime, {plan(Fault::Silent)}, true, nullptr, 2},
        {"wrong checksum in every try", GetTime, {plan(Fault::BadChecksum), plan(Fault::BadChecksum), plan(Fault::BadChecksum)},
         false, er19, 3},
        {"wrong checksum in the last try after good ones", GetTime,
         {plan(Fault::WrongSerial), plan(Fault::WrongSerial), plan(Fault::BadChecksum)}, false, er19, 3},
        {"another serial number in the last try", GetTime,
         {plan(Fault::BadChecksum), plan(Fault::BadChecksum), plan(Fault::WrongSerial)}, false, er33, 3},
        {"silence rule before the checksum mark", GetTime,
         {plan(Fault::BadChecksum), plan(Fault::Silent), plan(Fault::Silent)}, false, er09, 3},
        {"an answer ends the silence", GetTime,
         {plan(Fault::Silent), plan(Fault::WrongFirstByte), plan(Fault::Silent)}, false, er09, 3},
        {"length bytes never come: a failed try, not silence", GetTime,
         {plan(Fault::Truncated), plan(Fault::Truncated), plan(Fault::Truncated)}, false, er09, 3},
        {"answer too slow to complete", GetTime,
         {plan(Fault::SlowBytes, 100), plan(Fault::SlowBytes, 100), plan(Fault::SlowBytes, 100)}, false, er09, 3},
        // A byte every 80 ms never lets a 100 ms read come back empty: the answer time-out
        // from the select frame must still end the try.
        {"answer dripping a byte every 80 ms", GetTime,
         {plan(Fault::SlowBytes, 80), plan(Fault::SlowBytes, 80), plan(Fault::SlowBytes, 80)}, false, er09, 3},
        {"long answer dripping a byte every 80 ms", GetParam,
         {plan(Fault::SlowBytes, 80), plan(Fault::SlowBytes, 80), plan(Fault::SlowBytes, 80)}, false, er09, 3},
        {"\"OK\" to a reading command", GetTime, {raw("4F 4B"), raw("4F 4B"), raw("4F 4B")}, false, er09, 3},
        {"length beyond the receive buffer", GetTime,
         {raw("01 F0 03 00 12 34"), raw("01 FF FF 00 12 34"), raw("01 E4 03 00 12 34")}, false, er09, 3},
        {"no room for a serial number", GetTime,
         {rawFrame("01 00 00 03"), rawFrame("01 01 00 00 03"), rawFrame("01 02 00 00 12 03")}, false, er19, 3},
        {"clock answer too short for a clock", GetTime,
         {rawFrame("01 05 00 00 12 34 08 05 03"), rawFrame("01 05 00 00 12 34 08 05 03"),
          rawFrame("01 05 00 00 12 34 08 05 03")},
         false, er19, 3},
        {"serial with a nibble above 9", GetTime,
         {rawFrame("01 0A 00 00 12 3A 09 05 08 01 02 09 12 03"), rawFrame("01 0A 00 00 12 3A 09 05 08 01 02 09 12 03"),
          rawFrame("01 0A 00 00 12 3A 09 05 08 01 02 09 12 03")},
         false, er33, 3},
        {"parameter answer too short", GetParam,
         {rawFrame("01 03 00 00 12 34 03"), rawFrame("01 03 00 00 12 34 03"), rawFrame("01 03 00 00 12 34 03")},
         false, er19, 3},
    };
    return cases;
}

const std::vector<FailureCase> &writingFailures()
{
    static const std::vector<FailureCase> cases {
        {"counter read: one silent try", GetCounters, {plan(Fault::Silent)}, false, er09, 1},
        {"counter read: wrong checksum", GetCounters, {plan(Fault::BadChecksum)}, false, er19, 1},
        {"counter read: another serial number", GetCounters, {plan(Fault::WrongSerial)}, false, er33, 1},
        {"counter read: wrong first byte", GetCounters, {plan(Fault::WrongFirstByte)}, false, er09, 1},
        {"no \"OK\"", ResetCount, {plan(Fault::NotOk), plan(Fault::NotOk), plan(Fault::NotOk)}, false, er09, 3},
        {"\"OK\" but never 06 06", ResetCount, {plan(Fault::NoAck), plan(Fault::NoAck), plan(Fault::NoAck)}, false, er09, 3},
        {"\"OK\" but another confirmation", CorrectCounters, {plan(Fault::BadAck), plan(Fault::BadAck), plan(Fault::BadAck)},
         false, er09, 3},
        {"clock: \"OK\" three times, never 06 06", SetTime, {plan(Fault::NoAck), plan(Fault::NoAck), plan(Fault::NoAck)},
         false, er09, 3},
        {"parameters: \"OK\" but never confirmed", SetParam, {plan(Fault::NoAck), plan(Fault::NoAck), plan(Fault::NoAck)},
         false, er09, 3},
        {"writing: silent twice", SetTime, {plan(Fault::Silent), plan(Fault::Silent)}, false, er09, 2},
        {"writing: confirmed in the second try", ResetCount, {plan(Fault::NoAck)}, true, nullptr, 2},
        {"writing: wrong checksum and serial do not matter", ResetCount, {plan(Fault::BadChecksum)}, true, nullptr, 1},
    };
    return cases;
}

FailureCase caseNamed(const std::vector<FailureCase> &table, std::string_view what)
{
    for (const FailureCase &c : table)
        if (c.what == what)
            return c;
    ADD_FAILURE() << "no case " << what;
    return {};
}

} // namespace

TEST_F(FailureTest, ReadingFailures)
{
    check(readingFailures());
}

TEST_F(FailureTest, WritingFailures)
{
    check(writingFailures());
}

TEST_F(PseudoTerminalFailureTest, ACaseOfEachTable)
{
    check({caseNamed(readingFailures(), "answer after one silent try"),
           caseNamed(writingFailures(), "writing: confirmed in the second try")});
}

TEST_F(FailureTest, SilentControllerDumpsAndTiming)
{
    line->setFault("05", sim::AnyCommand, plan(Fault::Silent));
    bool ok = true;
    const qint64 reading = lineTimed([&] { ok = port->GetTime(false, "05", "001234"); });
    EXPECT_FALSE(ok);
    EXPECT_GE(reading, 2100); // two tries of one second each, plus the drains
    EXPECT_LT(reading, 2100 + lateLimitMs);
    EXPECT_EQ(log.dumps(), QStringList({" > 1. 02 AA BB CC DD EE FF 05 05 21 21 4E ", " < 2. ",
                                        " > 1. 02 AA BB CC DD EE FF 05 05 21 21 4E ", " < 2. "}));

    log.clear();
    CValue v("05");
    v.SetCounter(1, 7);
    const qint64 poll = lineTimed([&] { ok = port->GetCounters(true, "05", "001234", v); });
    EXPECT_FALSE(ok);
    EXPECT_GE(poll, 1050);
    EXPECT_LT(poll, 1050 + lateLimitMs);
    EXPECT_EQ(v.GetCounter(1), 0);
    EXPECT_EQ(log.ordinary(), QStringList({"|Получение счетчиков...", er09}));
    EXPECT_EQ(log.dumps(), QStringList({" > 1. 02 AA BB CC DD EE FF 05 05 25 25 56 ", " < 2. "}));
}

// On the line's clock the noise never pauses: the drain ends exactly when Stop comes, or at the
// answer time.
TEST_F(FailureTest, DrainOnANoisyLineEndsOnStopOrAfterTheAnswerTime)
{
    memory.setNoise(true, 300);
    simulated->stopAfter(200, stopped);
    const qint64 stoppedAfter = lineTimed([&] { port->DrainLine(); });
    EXPECT_GE(stoppedAfter, 200);
    EXPECT_LE(stoppedAfter, 201);

    stopped = false;
    const qint64 bounded = lineTimed([&] { port->DrainLine(); });
    EXPECT_GE(bounded, 1000);
    EXPECT_LE(bounded, 1001);
}

TEST_F(FailureTest, FailedWritingTryDumps)
{
    line->queueFaults("05", 0x26, {plan(Fault::NotOk), plan(Fault::NoAck)});
    ASSERT_TRUE(port->ResetCount(false, "05", "001234", 2));
    const QString select = " > 1. 02 AA BB CC DD EE FF 05 05 26 26 58 ";
    const QString data = " > 3. 01 01 00 01 03 06 ";
    EXPECT_EQ(log.dumps(), QStringList({select, " < 2. 4E 4F ",                   // no "OK"
                                        select, " < 2. 4F 4B ", data, " < 4. ",   // no 06 06
                                        select, " < 2. 4F 4B ", data, " < 4. 06 06 "}));
    EXPECT_EQ(log.ordinary(), QStringList({"Обнуление счетчиков...", "Счетчики обнулены."}));
}

TEST_F(FailureTest, FailedReadingTryDumpsWhatCame)
{
    line->queueFaults("05", 0x21, {plan(Fault::Truncated), plan(Fault::BadChecksum)});
    ASSERT_TRUE(port->GetTime(false, "05", "001234"));
    const QStringList dumps = log.dumps();
    ASSERT_EQ(dumps.size(), 6);
    EXPECT_EQ(dumps[1], " < 2. 01 0A 00 ");
    EXPECT_TRUE(dumps[3].startsWith(" < 2. 01 0A 00 00 12 34 "));
    EXPECT_EQ(dumps[3].size(), 6 + 15 * 3);
}

TEST_F(FailureTest, LateAnswerIsDrainedBeforeTheNextTry)
{
    // The first answer comes after the try gave up; the next try drains it and gets its own.
    line->queueFaults("05", 0x25, {plan(Fault::Late, 1300)});
    line->setCounters("05", {1, 2, 3, 4, 5, 6, 7, 8});
    CValue v("05");
    EXPECT_FALSE(port->GetCounters(false, "05", "001234", v));
    port->Handle->sleep(400);
    EXPECT_TRUE(port->GetCounters(false, "05", "001234", v));
    EXPECT_EQ(v.GetCounter(8), 8);
}

TEST_F(FailureTest, StopDuringAWaitReturnsPromptly)
{
    line->setFault("05", sim::AnyCommand, plan(Fault::Silent));
    for (int which = 0; which < 3; ++which) {
        SCOPED_TRACE(which);
        reset();
        line->setFault("05", sim::AnyCommand, plan(Fault::Silent));
        simulated->stopAfter(300, stopped);
        bool ok = true;
        const qint64 ms = lineTimed([&] {
            CValue v("05");
            ok = which == 0 ? port->GetTime(false, "05", "001234")
               : which == 1 ? port->SetTime(false, "05", "001234")
                            : port->GetCounters(false, "05", "001234", v);
        });
        EXPECT_FALSE(ok);
        EXPECT_LT(ms, 300 + lateLimitMs);
        EXPECT_TRUE(errors().isEmpty()); // a stopped command ends without a line of its own
    }
}

TEST_F(FailureTest, StopOnANoisyLine)
{
    line->setNoise(true, 200);
    for (int which = 0; which < 2; ++which) {
        SCOPED_TRACE(which);
        stopped = false;
        log.clear();
        simulated->stopAfter(300, stopped);
        bool ok = true;
        const qint64 ms = lineTimed([&] {
            CParameters p("05");
            ok = which == 0 ? port->GetParam(false, "05", "001234", p) : port->SetParam(false, "05", "001234", p);
        });
        EXPECT_FALSE(ok);
        EXPECT_LT(ms, 300 + lateLimitMs);
        EXPECT_TRUE(errors().isEmpty());
    }
}

TEST_F(FailureTest, NoisyLineEndsTheCommandWithAnError)
{
    // A line that never falls quiet must not hold the command for ever.
    line->setNoise(true, 200);
    line->setFault("05", sim::AnyCommand, plan(Fault::Silent));
    bool ok = true;
    const qint64 ms = lineTimed([&] { ok = port->GetTime(false, "05", "001234"); });
    EXPECT_FALSE(ok);
    EXPECT_LT(ms, 9000);
    ASSERT_EQ(errors().size(), 1);
    EXPECT_TRUE(errors()[0] == er09 || errors()[0] == er19) << errors()[0].toStdString();
}
