// The operations menu of the main window against simulated controllers: the commands run at
// once through their dialogs while the server is stopped, are queued for the worker while it
// runs, and the monitor service's events follow the server's state.

#include "../loop/loopfixture.h"
#include "common/functions.h"
#include "common/widgets/confirmform.h"
#include "common/widgets/modal.h"
#include "platform/text/cp1251.h"
#include "server/app/mainform.h"
#include "server/forms/choicecount.h"
#include "server/forms/counterparameters.h"
#include "server/loop/mainloop.h"
#include "support/tempdir.h"

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace server;
using namespace testsupport;

namespace {

// Fixture that runs one main form against a simulated line carrying controller 05 and a test
// database describing that controller, its door 2 and area 01.
class MenuCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before the form is built at the end of SetUp, so the form sees the temporary runtime
        // folder.
        qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
        for (const char *name : {"Rus_srv.ini", "Eng_srv.ini"})
            writeAll(dir.filePath(QString("Languages/") + name), readAll(QString(OVI_SERVER_LANGUAGES "/") + name));
        // The settings file is written in CP1251 with CRLF line ends. RUNNING=NO makes the form
        // start stopped. SENSCLOSEDEF=90 is the default the parameter dialog later shows. COM3
        // names the simulated line's device.
        writeAll(dir.filePath("config_srv.ini"),
                 text::toCp1251("[DATABASE]\r\nALIAS=Ovimetra\r\nPACK=NO\r\n[MAIN]\r\nGETCOUNTS=YES\r\nRUNNING=NO\r\n"
                                "PORT=1024\r\n[SENSOPT]\r\nSENSCLOSEDEF=90\r\nSENSOPENDEF=95\r\n[SERIAL]\r\nCOM3="
                                + line.devicePath() + "\r\n"));
        line.addController("05", "001234");
        base.addController("05", "001234", 3);
        // Door 2 of controller 05 joins areas 01 and 02; the correction test below relies on area
        // 01 being on side 1.
        base.addDoor("05", "2", "01", "02");
        base.addArea("01", "Foyer");
        // Stands in for every modal dialog. Each dialog's class is recorded and confirmation texts
        // are collected. The count choice is answered by whether its OK button is enabled. The
        // parameter dialog's sc1 field is recorded and the dialog accepted. Any other dialog gets
        // 0, the value of QDialog::Rejected.
        common::setModalHandler([this](QDialog &d) {
            dialogs << d.metaObject()->className();
            if (auto *confirm = qobject_cast<TConfirmForm *>(&d))
                messages << confirm->Label1->text();
            if (auto *choice = qobject_cast<TFormChoiceCount *>(&d))
                return choice->btnOk->isEnabled() ? int(QDialog::Accepted) : int(QDialog::Rejected);
            if (auto *params = qobject_cast<TFormCounterParameters *>(&d)) {
                shownSensClose << params->findChild<QLineEdit *>("sc1")->text();
                return int(QDialog::Accepted);
            }
            return 0;
        });
        // The hooks open the test database whatever alias is set. Start shortens the worker's
        // pause to 50 ms, so the waits in the tests see queued commands carried out soon.
        ServerEnvironment e;
        e.programDir = dir.path();
        e.workArea = [] { return QRect(0, 0, 1024, 738); };
        e.trayAvailable = [] { return false; };
        e.openDatabase = [this](const QString &) -> std::optional<QString> { return base.path(); };
        e.buildPortList = [](TMainForm &f) { f.Loop->BuildPortList(); };
        e.loadCounterCache = [](TMainForm &f) { f.Loop->LoadCounterCache(); };
        e.startServer = [](TMainForm &f) {
            f.Loop->WorkerPauseMs = 50;
            return f.Loop->Start();
        };
        e.stopServer = [](TMainForm &f) { f.Loop->Stop(); };
        form = std::make_unique<TMainForm>(e);
    }
    // The form is destroyed while the handler, which captures this fixture, is still set; the
    // handler is cleared afterwards so it cannot outlive the fixture.
    void TearDown() override
    {
        form.reset();
        common::setModalHandler({});
    }
    // Starts at -1, so a handler that never sets the code shows up. The tests expect 500 while
    // stopped and 0 while running.
    int canEdit()
    {
        int code = -1;
        form->OnCanEdit(0x01, {}, code);
        return code;
    }
    // Both items enabled means no command is holding the menu.
    bool menuFree() const { return form->itemStart->isEnabled() && form->itemGetTime->isEnabled(); }

    QTemporaryDir dir, runtime;
    sim::ControllerSim line;
    TestDatabase base;
    std::unique_ptr<TMainForm> form;
    QStringList dialogs, messages, shownSensClose;
};

} // namespace

TEST_F(MenuCommands, WhileStoppedTheCommandsRunAtOnce)
{
    form->itemGetTime->trigger();
    EXPECT_EQ(line.selectCount("05", 0x21), 1);
    EXPECT_TRUE(menuFree());
    form->itemSetTime->trigger();
    EXPECT_EQ(line.selectCount("05", 0x20), 1);

    form->itemSet->trigger();
    EXPECT_EQ(line.selectCount("05", sim::SerialSelect), 1);
    form->itemGet->trigger();
    EXPECT_EQ(line.selectCount("05", 0x23), 1);
    // The confirmation shows door 1 without a row with the configured default; the view shows
    // what the controller returned.
    EXPECT_EQ(shownSensClose, QStringList({"90", "90"}));

    // The reset leaves the first four counters alone and zeroes only the last four.
    line.setCounters("05", {1, 2, 3, 4, 5, 6, 7, 8});
    form->itemNullCounters->trigger();
    EXPECT_EQ(line.state("05").counters, (std::array<std::uint32_t, 8>{1, 2, 3, 4, 0, 0, 0, 0}));

    form->itemGetTrans->trigger();
    EXPECT_GE(line.selectCount("05", 0x27), 1);
    EXPECT_TRUE(menuFree());
    EXPECT_TRUE(form->Stopped.load());
    // Every command has returned and the server is still stopped, so the edit check still answers
    // 500.
    EXPECT_EQ(canEdit(), 500);
    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
}

TEST_F(MenuCommands, WhileRunningTheyAreQueuedOrRefused)
{
    form->itemStartClick();
    ASSERT_TRUE(form->Loop->Started.load());
    // Once started, the edit check answers 0 instead of 500.
    EXPECT_EQ(canEdit(), 0);

    // Called directly while running, this is refused with a confirmation text and never reaches
    // the line.
    form->ControllerOperation(ControllerCommands::Operation::GetTime);
    EXPECT_EQ(messages, QStringList({"Данная операция невозможна при запушеном сервере."}));
    EXPECT_EQ(line.selectCount("05", 0x21), 0);

    line.setCounters("05", {1, 2, 3, 4, 5, 6, 7, 8});
    // Queued rather than run, so the menu keeps the running state; the reset only lands later,
    // inside the wait.
    form->itemNullCounters->trigger();
    EXPECT_FALSE(form->itemStart->isEnabled()) << "still running";
    EXPECT_TRUE(form->itemStop->isEnabled());
    form->itemGetTrans->trigger();
    // Each poll calls common::Delay(20) so that events keep being processed while the worker takes
    // the queue.
    ASSERT_TRUE(waitFor([&] {
        common::Delay(20);
        return line.state("05").counters[4] == 0 && line.selectCount("05", 0x27) >= 1;
    }, testsupport::eventLimitMs));

    // A correction from a monitor goes through the form's handlers to the controller.
    form->OnCorrectionRequest("01", 4);
    ASSERT_TRUE(waitFor([&] {
        common::Delay(20);
        return line.selectCount("05", 0x22) == 1;
    }, testsupport::eventLimitMs));
    // Door 2, hall 01 on side 1, upwards: counter 6 (zero since the reset of door 2).
    ASSERT_TRUE(waitFor([&] { return line.state("05").counters[5] == 4u; }, testsupport::eventLimitMs));

    // After the stop, the edit check falls back to 500.
    form->itemStopClick();
    EXPECT_EQ(canEdit(), 500);
}
