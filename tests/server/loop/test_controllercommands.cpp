// The operator's controller commands against simulated controllers on a pseudo-terminal and a
// temporary database: at once while the server is stopped, queued while it runs, and the
// failure table.

#include "common/functions.h"
#include "loopfixture.h"
#include "server/base/texts.h"
#include "server/loop/controllercommands.h"
#include "server/loop/corrections.h"

#include <QCoreApplication>

#include "support/asuser.h"

#include <gtest/gtest.h>

using server::ATask;
using server::Choice;
using server::ChoiceRequest;
using server::CParameters;
using Op = server::ControllerCommands::Operation;
using namespace testsupport;

namespace {

// Fixture that wires one ControllerCommands object to a simulated controller line on port 3, a
// temporary database and scripted dialogs. Each test drives a command and then checks what the
// commands asked, showed, logged and sent to the line.
class Commands : public LinkTest {
protected:
    // Held through a pointer so the failure table can swap in a fresh database for each case. The
    // databaseDir callback reads the path through this pointer on every call, so the commands
    // object sees the new database without being rebuilt.
    std::unique_ptr<TestDatabase> base = std::make_unique<TestDatabase>();
    sim::ControllerSim line;
    // Kept apart from the inherited stopped flag. A test models a running server by setting
    // started true and stopped false. The desk and the commands both read this one flag.
    std::atomic<bool> started{false};
    server::TaskList counterTasks, transTasks;
    std::unique_ptr<server::TPortList> ports;
    std::recursive_mutex dbLock;
    std::unique_ptr<server::ControllerCommands> commands;

    // The scripted operator.
    std::function<std::optional<Choice>(const ChoiceRequest &)> choose;
    // Every request passed to ChooseController, in call order. It is recorded before the scripted
    // answer, so cancelled choices are counted too.
    std::vector<ChoiceRequest> asked;
    QStringList shown;
    // Hold the last parameters given to ConfirmParameters and ShowParameters. They stay empty
    // until that dialog is called.
    std::optional<CParameters> confirmed, viewed;
    // The answer ConfirmParameters gives. Set it to false to act out a cancel.
    bool confirm = true;
    // What the monitor service was told while a command waited for its controller.
    std::vector<int> canEditDuringCommand;
    std::unique_ptr<server::CorrectionDesk> desk;
    // The desk appends accepted corrections here. A test expects it to stay empty while a command
    // runs with the server stopped.
    server::CorrectionList requests;

    void SetUp() override
    {
        // The server begins stopped. The at-once commands depend on this, and each test expects
        // the flag to be set again when a command ends.
        stopped = true;
        // Port 3 is mapped to the simulator's device, so the port list {"3"} opens the simulated
        // line. A controller registered on any other port, such as 9, has no port in that list.
        mapPort(3, line.devicePath());
        ports = std::make_unique<server::TPortList>(QStringList{"3"}, context());
        server::CorrectionDesk::Context dc;
        dc.log = &log;
        dc.texts = &texts;
        dc.started = &started;
        dc.requests = &requests;
        dc.tasks = &counterTasks;
        desk = std::make_unique<server::CorrectionDesk>(dc);
        // With counts on, OnCanEdit depends only on started. It gives 0 when started and 500 when
        // not, as Desk.CanEditCodes shows.
        desk->SetGetCounts(true);

        server::ControllerCommands::Context c;
        c.log = &log;
        c.texts = &texts;
        c.stopped = &stopped;
        c.started = &started;
        // Callbacks rather than values, so every call reads the fixture's current ports and
        // database.
        c.ports = [this] { return ports.get(); };
        c.counterTasks = &counterTasks;
        c.transTasks = &transTasks;
        c.databaseDir = [this] { return base->path(); };
        c.dbLock = &dbLock;
        // The door defaults used for a door with no row.
        // ParametersWrittenFromTheDirectoriesAndReadBack expects 100 and 110 for door 2.
        c.sensCloseDef = [] { return 100; };
        c.sensOpenDef = [] { return 110; };
        // Called while a command waits for its controller. It acts for a monitor only when the
        // link flag is cleared: it records the desk's edit code and submits a correction of 5 for
        // hall 01. The test can then check that the wait never made corrections possible.
        c.pump = [this] {
            if (!stopped.load()) {
                canEditDuringCommand.push_back(desk->OnCanEdit());
                desk->OnCorrectionRequest("01", 5);
            }
            QCoreApplication::processEvents();
        };
        // With no script, it picks the first offered controller with the request's own AllBox
        // value and no door. QStringList::value gives an empty string when nothing is offered.
        c.dialogs.ChooseController = [this](const ChoiceRequest &r) {
            asked.push_back(r);
            return choose ? choose(r) : std::optional<Choice>(Choice{r.Controllers.value(0), r.AllBox, {}});
        };
        c.dialogs.ConfirmParameters = [this](const CParameters &p) {
            confirmed = p;
            return confirm;
        };
        c.dialogs.ShowParameters = [this](const CParameters &p) { viewed = p; };
        c.dialogs.ShowError = [this](const QString &m) { shown << m; };
        commands = std::make_unique<server::ControllerCommands>(c);
    }
    // Registers a controller in the database with its port and lock flag. It is also added to the
    // simulator unless simulated is false, which models a controller with no device answering.
    void controller(const QString &nn, const QString &serial, int port = 3, bool lock = false, bool simulated = true)
    {
        if (simulated)
            line.addController(nn, serial);
        base->addController(nn, serial, port, lock);
    }
    // Builds a Choice from the controller text as the dialog offers it (for example "07-controller
    // 07"), a door text and the all-controllers box.
    static std::optional<Choice> pick(const QString &line, const QString &door = {}, bool all = false)
    {
        return Choice{line, all, door};
    }
    // Only log lines flagged as errors, in log order, so a whole list can be compared with the
    // expected error text.
    QStringList errors() const
    {
        QStringList out;
        for (const LogLine &l : log.lines())
            if (l.isError)
                out << l.text;
        return out;
    }
};

} // namespace

TEST_F(Commands, ClockReadAndSetWhileStopped)
{
    controller("07", "000777");
    controller("05", "000555");
    // No script is set, so the first offered controller is chosen. The list is sorted by number,
    // "05-…" before "07-…", so 05 is read even though 07 was added first.
    ASSERT_TRUE(commands->ControllerOperation(Op::GetTime));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].Mode, 2);
    EXPECT_EQ(asked[0].Controllers, QStringList({"05-controller 05", "07-controller 07"}));
    EXPECT_EQ(line.selectCount("05", 0x21), 1);
    EXPECT_TRUE(stopped.load()) << "the link flag is set again after the command";
    EXPECT_FALSE(ports->GetPort(0)->Opened) << "the port is closed after the command";

    choose = [](const ChoiceRequest &) { return pick("07-controller 07"); };
    ASSERT_TRUE(commands->ControllerOperation(Op::SetTime));
    EXPECT_EQ(line.selectCount("07", 0x20), 1);
    // The header line heads the command's own lines.
    const std::vector<LogLine> lines = log.lines();
    // The header is a log line with empty text whose port and controller fields name the command's
    // target.
    const auto header = std::find_if(lines.begin(), lines.end(), [](const LogLine &l) {
        return l.text.isEmpty() && l.port == "3" && l.controller == "07";
    });
    EXPECT_NE(header, lines.end());
}

TEST_F(Commands, ACommandWhileStoppedKeepsTheServerClosedToCorrections)
{
    controller("05", "000555");
    // The first try goes unanswered, so the command waits with the interface pumped.
    line.queueFaults("05", 0x21, {fault(sim::Fault::Silent)});
    ASSERT_TRUE(commands->ControllerOperation(Op::GetTime));
    ASSERT_FALSE(canEditDuringCommand.empty()) << "the command waited with the interface pumped";
    // 500 is the code OnCanEdit gives while started is false. The command's wait therefore never
    // looked like a started server to a monitor.
    for (int code : canEditDuringCommand)
        EXPECT_EQ(code, 500);
    EXPECT_EQ(requests.Count(), 0) << "no correction accepted while the command ran";
    EXPECT_FALSE(started.load());
}

TEST_F(Commands, ParametersWrittenFromTheDirectoriesAndReadBack)
{
    controller("05", "000555");
    // Only door 1 has a row, so door 2's values come from the configured defaults.
    base->addDoor("05", "1", "01", "02");
    ASSERT_TRUE(commands->ControllerOperation(Op::SetParams));
    ASSERT_TRUE(confirmed);
    EXPECT_EQ(confirmed->Door2.SensClose, 100) << "door 2 without a row keeps the configured default";
    EXPECT_EQ(line.selectCount("05", sim::SerialSelect), 1);

    ASSERT_TRUE(commands->ControllerOperation(Op::GetParams));
    ASSERT_TRUE(viewed);
    EXPECT_EQ(viewed->Door2.SensOpen, 110);
    // The read-back for door 1 must match what the confirmation showed before the write.
    EXPECT_EQ(viewed->Door1.Period, confirmed->Door1.Period);
    EXPECT_EQ(viewed->Version, "V2.10");

    // Cancel in the confirmation sends nothing and logs nothing.
    confirm = false;
    // Cleared so that the empty-log check covers only the cancelled call.
    log.clear();
    EXPECT_FALSE(commands->ControllerOperation(Op::SetParams));
    EXPECT_EQ(line.selectCount("05", sim::SerialSelect), 1);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(Commands, FailureTableOfTheClockAndParameterCommands)
{
    // Each case prepares one failing situation. An empty shownMessage or loggedError means nothing
    // is expected there.
    struct Case {
        const char *name;
        std::function<void()> prepare;
        int mode;
        QString shownMessage;    // empty: nothing shown
        QString loggedError;     // empty: nothing logged as an error
    };
    const Case cases[] = {
        {"no unblocked controller", [this] { controller("05", "000555", 3, true); }, 1, "Нет доступных контроллеров",
         "Нет доступных контроллеров"},
        {"server running", [this] { controller("05", "000555"); started = true; }, 2,
         "Данная операция невозможна при запушеном сервере.", "Данная операция невозможна при запушеном сервере."},
        {"chosen controller gone", [this] { controller("05", "000555"); choose = [](auto &) { return pick("77-x"); }; }, 1,
         "В 'Справочнике контроллеров' отсуствует контроллер с сетевым номером '77'.",
         "В 'Справочнике контроллеров' отсуствует контроллер с сетевым номером '77'."},
        {"port not in the list", [this] { controller("05", "000555", 9); }, 1, {}, "COM-порт не открыт."},
        {"no door row before a write", [this] { controller("05", "000555"); }, 4,
         "Нет данных о дверях для контроллера '05'", {}},
        {"cancel in the choice", [this] { controller("05", "000555"); choose = [](auto &) { return std::nullopt; }; },
         3, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh database keeps rows from the previous case's prepare step out of this case.
        base = std::make_unique<TestDatabase>();   // a fresh database for each case
        // Reset everything a prepare step may have changed in an earlier case.
        started = false;
        choose = nullptr;
        shown.clear();
        log.clear();
        c.prepare();
        EXPECT_FALSE(commands->ControllerOperation(Op(c.mode)));
        EXPECT_EQ(shown, c.shownMessage.isEmpty() ? QStringList() : QStringList{c.shownMessage});
        EXPECT_EQ(errors(), c.loggedError.isEmpty() ? QStringList() : QStringList{c.loggedError});
        // Every failure path must leave the link flag set.
        EXPECT_TRUE(stopped.load());
        EXPECT_EQ(line.selectCount("05", sim::AnyCommand), 0) << "nothing reached the controller";
        // Removed from the simulator so the next case's controller("05") adds it afresh.
        line.removeController("05");
    }
}

// The controller table root's alone, the server run by a member of the folder's group: the box
// and the log name the table, its file, the reason and what the group needs.
TEST_F(Commands, AControllerTableTheServerMayNotReadIsNamedWithItsFileAndTheAdvice)
{
    // The test runs only when rootOnly returns an empty reason; otherwise it is skipped with that
    // reason.
    if (const QString why = testsupport::rootOnly(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    controller("05", "000555");
    const QString file = base->file("Sp_count.dbf");
    // The folder stays readable and searchable for others, but the table file is readable only by
    // its owner. Opening the table under the other identity then fails with a denied access.
    ASSERT_EQ(::chmod(QFile::encodeName(base->path()).constData(), 0755), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0600), 0);
    {
        // The command runs under this identity for the block only. The scope ends before the
        // checks.
        testsupport::AsUser member({61002, 61002, {61000}, 002});
        ASSERT_TRUE(member.ok());
        EXPECT_FALSE(commands->ControllerOperation(Op(1)));
    }
    const QString message = QString::fromUtf8("Невозможно открыть таблицу 'Справочник контроллеров': доступ запрещен (файл "
                                              "'%1'). Группе папки базы данных нужны права на чтение и запись папки и ее "
                                              "файлов.")
                                .arg(file);
    EXPECT_EQ(shown, QStringList{message});
    EXPECT_EQ(line.selectCount("05", sim::AnyCommand), 0) << "nothing reached the controller";
}

TEST_F(Commands, TransactionDownloadQueuedWhileRunning)
{
    controller("12", "000012");
    controller("05", "000005");
    controller("08", "000008", 3, true);
    // Started and not stopped: the command queues tasks instead of using the line.
    started = true;
    stopped = false;
    commands->GetTrans();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(asked[0].AllBox);
    EXPECT_EQ(log.ordinary(), QStringList({"|Задание на получение транзакций."}));
    const std::vector<ATask> tasks = transTasks.Snapshot();
    // The locked controller 08 is left out. Tasks come in number order, 05 then 12, although 12
    // was added first.
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[0].Number, "05");
    EXPECT_EQ(tasks[1].Number, "12");
    EXPECT_EQ(tasks[0].Command, ATask::GetTrans);
    // Queued only: nothing reached the line.
    EXPECT_EQ(line.selectCount("05", sim::AnyCommand), 0);
}

TEST_F(Commands, TransactionDownloadWhileStoppedEndsAtAMissingPort)
{
    controller("03", "000003");
    // Not simulated and on port 9, which is not in the port list.
    controller("05", "000005", 9, false, false);   // its port is not in the list
    controller("07", "000007");
    base->addDoor("03", "1", "01", "02");
    const QDateTime when(QDate(2026, 12, 14), QTime(9, 30, 0));
    line.addTransaction("03", sim::transactionRecord(0x00, 4, 1, when));
    // Stopped, so the download runs at once, controller by controller in number order.
    commands->GetTrans();
    EXPECT_EQ(base->dayRows(when.date()).size(), 1) << "the controller before the missing port was downloaded";
    EXPECT_GE(line.selectCount("03", 0x27), 1);
    EXPECT_EQ(line.selectCount("07", 0x27), 0) << "the download ended at the controller without a port";
    EXPECT_EQ(errors(), QStringList({"COM-порт не открыт."}));
    // Nothing was queued, because the download ran directly.
    EXPECT_TRUE(transTasks.Snapshot().empty());
    EXPECT_TRUE(stopped.load());
}

TEST_F(Commands, CounterResetAtOnceAndQueued)
{
    controller("05", "000555");
    base->addDoor("05", "2", "01", "02");
    // The locked door is not offered, so the script's first door is door 2.
    base->addDoor("05", "1", "01", "02", 0, true);   // blocked: not offered
    line.setCounters("05", {1, 2, 3, 4, 5, 6, 7, 8});
    choose = [](const ChoiceRequest &r) {
        bool failed = false;
        const QStringList doors = r.Doors(r.Controllers.value(0), failed);
        return pick(r.Controllers.value(0), doors.value(0));
    };
    commands->NullCounters();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].Mode, 6);
    EXPECT_EQ(line.selectCount("05", 0x26), 1);
    // Resetting door 2 zeroes the last four counters and keeps the first four: {1,2,3,4,5,6,7,8}
    // becomes {1,2,3,4,0,0,0,0}.
    EXPECT_EQ(line.state("05").counters, (std::array<std::uint32_t, 8>{1, 2, 3, 4, 0, 0, 0, 0}));

    started = true;
    stopped = false;
    log.clear();
    // Running now, so the same choice becomes a ResetCount task for door 2. The select count stays
    // at 1 from the at-once reset.
    commands->NullCounters();
    EXPECT_EQ(log.ordinary(), QStringList({"|Задание на обнуление счетчиков."}));
    const std::vector<ATask> tasks = counterTasks.Snapshot();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].Command, ATask::ResetCount);
    EXPECT_EQ(tasks[0].Door, 2);
    EXPECT_EQ(line.selectCount("05", 0x26), 1);
}

TEST_F(Commands, EmptyLockCountsAsBlockedAsInPolling)
{
    // Rows whose LOCK was never filled in: polling's LOCK = FALSE leaves them out, so do the
    // dialogs, the "all controllers" download and the door list of the reset.
    auto blankLock = [this](const char *table, const QString &count, const QString &door) {
        // Finds rows by NUM_COUNT, and by NUM_DOOR when a door is given, and writes an empty value
        // into their LOCK field.
        db::Table t = db::Table::open(base->path(), table);
        const int num = t.fieldIndex("NUM_COUNT"), doorField = t.fieldIndex("NUM_DOOR"), lock = t.fieldIndex("LOCK");
        for (quint32 r = 0; r < t.recordCount(); ++r)
            if (t.value(r, num).text() == count && (door.isEmpty() || t.value(r, doorField).text() == door))
                t.update(r, {{lock, db::Value()}});
    };
    controller("05", "000005");
    controller("08", "000008");
    blankLock("Sp_count", "08", {});
    base->addDoor("05", "1", "01", "02");
    base->addDoor("05", "2", "03", "04");
    blankLock("Sp_door", "05", "1");

    QStringList doors;
    choose = [&](const ChoiceRequest &r) {
        bool failed = false;
        // The transaction request may come without a Doors callback, hence the check.
        if (r.Doors)
            doors = r.Doors(r.Controllers.value(0), failed);
        return pick(r.Controllers.value(0), doors.value(0), true);
    };
    started = true;
    stopped = false;
    commands->GetTrans();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].Controllers, QStringList({"05-controller 05"}));
    const std::vector<ATask> tasks = transTasks.Snapshot();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].Number, "05");

    commands->NullCounters();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].Controllers, QStringList({"05-controller 05"}));
    // Door 1's LOCK is blank, so only door 2 is offered, shown as "2-".
    EXPECT_EQ(doors, QStringList({"2-"}));
}

TEST_F(Commands, CounterResetWithoutUnblockedDoor)
{
    controller("05", "000555");
    base->addDoor("05", "1", "01", "02", 0, true);
    QStringList doors{"x"};
    choose = [&](const ChoiceRequest &r) {
        // Starts as true so the check below proves Doors cleared it. An empty door list is not
        // reported as a failure.
        bool failed = true;
        doors = r.Doors(r.Controllers.value(0), failed);
        EXPECT_FALSE(failed);
        return pick(r.Controllers.value(0), doors.value(0));
    };
    commands->NullCounters();
    EXPECT_TRUE(doors.isEmpty());
    // No unblocked door: the message is shown and nothing is sent.
    EXPECT_EQ(shown, QStringList({"Нет доступных дверей контроллера"}));
    EXPECT_EQ(line.selectCount("05", sim::AnyCommand), 0);
}
