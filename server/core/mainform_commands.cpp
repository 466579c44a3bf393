// The main window's corrections and operator's controller commands: the handlers delegate to
// CorrectionDesk and ControllerCommands, the dialogs are the choice and parameter dialogs.

#include "common/functions.h"
#include "server/core/controllercommands.h"
#include "server/core/corrections.h"
#include "server/core/mainform.h"
#include "server/core/mainloop.h"
#include "server/core/parameters.h"
#include "server/directories/choicecount.h"
#include "server/directories/counterparameters.h"
#include "common/modal.h"

#include <QAction>
#include <QCoreApplication>
#include <QTimer>

namespace server {

void TMainForm::setupControllerCommands()
{
    CorrectionDesk::Context dc;
    dc.log = this;
    dc.texts = &InterfaceTexts;
    dc.started = &Loop->Started;
    dc.requests = &Loop->Corrections;
    dc.tasks = &Loop->CounterTaskList;
    dc.timer = EditCountTimer;
    dc.sources = [this] { return CorrectionSources::FromDatabase(Loop->Database()); };
    dc.getCounts = &Live.GETCOUNTS;
    Corrections = new CorrectionDesk(dc, this);

    ControllerCommands::Context c;
    c.log = this;
    c.texts = &InterfaceTexts;
    c.stopped = &Stopped;
    c.started = &Loop->Started;
    c.ports = [this] { return Loop->PortList.get(); };
    c.counterTasks = &Loop->CounterTaskList;
    c.transTasks = &Loop->TransTaskList;
    c.databaseDir = [this] { return DatabaseDir; };
    c.dbLock = &DbLock;
    c.sensCloseDef = [this] { return SENSCLOSEDEF; };
    c.sensOpenDef = [this] { return SENSOPENDEF; };
    c.pump = [] { QCoreApplication::processEvents(); };
    c.dialogs.ChooseController = [this](const ChoiceRequest &r) { return RunChoiceDialog(this, r, InterfaceTexts); };
    c.dialogs.ConfirmParameters = [this](const CParameters &block) {
        TFormCounterParameters form(this, false, InterfaceTexts, IndicatorNames);
        form.Fill(block);
        return common::execModal(form) == QDialog::Accepted;
    };
    c.dialogs.ShowParameters = [this](const CParameters &block) {
        TFormCounterParameters form(this, true, InterfaceTexts, IndicatorNames);
        form.Fill(block);
        common::execModal(form);
    };
    c.dialogs.ShowError = [](const QString &message) { common::ShowError(message); };
    Commands = std::make_unique<ControllerCommands>(c);

    connect(itemGetTime, &QAction::triggered, this, &TMainForm::itemGetTimeClick);
    connect(itemSetTime, &QAction::triggered, this, &TMainForm::itemSetTimeClick);
    connect(itemGet, &QAction::triggered, this, &TMainForm::itemGetClick);
    connect(itemSet, &QAction::triggered, this, &TMainForm::itemSetClick);
    connect(itemGetTrans, &QAction::triggered, this, &TMainForm::itemGetTransClick);
    connect(itemNullCounters, &QAction::triggered, this, &TMainForm::itemNullCountersClick);
}

void TMainForm::OnCanEdit(int, const QString &, int &code)
{
    code = Corrections ? Corrections->OnCanEdit() : 500;
}

void TMainForm::OnCorrectionRequest(const QString &hall, qint32 amount)
{
    if (Corrections)
        Corrections->OnCorrectionRequest(hall, amount);
}

bool TMainForm::ControllerOperation(int mode)
{
    return Commands->ControllerOperation(mode);
}

QString TMainForm::GetIndicatorName(qint32 type) const
{
    return server::GetIndicatorName(IndicatorNames, type);
}

void TMainForm::restoreMenus()
{
    const bool started = Loop && Loop->Started.load();
    UpdateMenuState(!started, true);
}

namespace {

template <class F>
void asCommand(TMainForm &form, F &&run)
{
    form.UpdateMenuState(false, false);
    run();
}

} // namespace

void TMainForm::itemGetTimeClick()
{
    asCommand(*this, [this] { ControllerOperation(1); });
    UpdateMenuState(true, true);
}

void TMainForm::itemSetTimeClick()
{
    asCommand(*this, [this] { ControllerOperation(2); });
    UpdateMenuState(true, true);
}

void TMainForm::itemGetClick()
{
    asCommand(*this, [this] { ControllerOperation(3); });
    UpdateMenuState(true, true);
}

void TMainForm::itemSetClick()
{
    asCommand(*this, [this] { ControllerOperation(4); });
    UpdateMenuState(true, true);
}

void TMainForm::itemGetTransClick()
{
    asCommand(*this, [this] { Commands->GetTrans(); });
    restoreMenus();
}

void TMainForm::itemNullCountersClick()
{
    asCommand(*this, [this] { Commands->NullCounters(); });
    restoreMenus();
}

} // namespace server
