#include "server/loop/controllercommands.h"

#include "common/tables.h"
#include "platform/db/dbf.h"
#include "server/base/logsink.h"
#include "server/base/texts.h"
#include "server/loop/daytables.h"
#include "server/loop/parameters.h"

#include <algorithm>

namespace server {

namespace {

db::Table openReadOnly(const QString &dir, const tables::Layout &layout)
{
    db::OpenOptions o;
    o.readOnly = true;
    return db::Table::open(dir, layout.fileName, o);
}

int field(const db::Table &t, const char *name)
{
    const int i = t.fieldIndex(QString::fromLatin1(name));
    if (i < 0)
        throw db::DbError(t.name(), QStringLiteral("no field %1").arg(QString::fromLatin1(name)));
    return i;
}

// Polling takes the rows with LOCK = FALSE, which an empty logical never equals: the operator's
// commands count such a row as blocked too.
bool isBlocked(const db::Value &lock)
{
    return !(lock.isBool() && !lock.toBool());
}

} // namespace

ControllerCommands::ControllerCommands(Context context) : c_(std::move(context)) {}

void ControllerCommands::errorLine(const QString &text)
{
    c_.log->WriteLog(true, text, true, {}, {}, 1);
}

void ControllerCommands::labelledError(const Counter &c, const QString &text)
{
    c_.log->WriteLog(true, text, true, QString::number(c.Port), c.Number, 1);
}

void ControllerCommands::showError(const QString &text)
{
    if (c_.dialogs.ShowError)
        c_.dialogs.ShowError(text);
}

QString ControllerCommands::tableMessage(int tableText) const
{
    if (refusal_)
        return tableRefusal(*c_.texts, tableText, *refusal_, c_.databaseDir ? c_.databaseDir() : QString());
    return text(tx::er02) + " '" + text(tableText) + "'";
}

std::vector<ControllerCommands::Row> ControllerCommands::controllers() const
{
    std::lock_guard lock(*c_.dbLock);
    const db::Table t = openReadOnly(c_.databaseDir(), tables::spCount());
    const int number = field(t, "NUM_COUNT"), name = field(t, "NAME_COUNT"), serial = field(t, "SNUM_COUNT"),
              port = field(t, "NUM_PORT"), lock_ = field(t, "LOCK");
    std::vector<Row> rows;
    for (db::Cursor c(t); c.next();)
        if (!c.deleted())
            rows.push_back({c.value(number).text(), c.value(name).text(), c.value(serial).text(),
                            qint32(c.value(port).toInteger()), isBlocked(c.value(lock_))});
    return rows;
}

std::optional<std::vector<ControllerCommands::Row>> ControllerCommands::unblocked() const
{
    std::vector<Row> rows;
    refusal_.reset();
    try {
        rows = controllers();
    } catch (const db::DbError &e) {
        refusal_ = e;
        return std::nullopt;
    }
    std::erase_if(rows, [](const Row &r) { return r.Lock; });
    std::stable_sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) { return a.Number < b.Number; });
    return rows;
}

QStringList ControllerCommands::DoorLines(const QString &controllerLine, bool &failed)
{
    failed = false;
    const QString number = controllerLine.left(2);
    std::vector<std::pair<QString, QString>> doors;
    try {
        std::lock_guard lock(*c_.dbLock);
        const db::Table t = openReadOnly(c_.databaseDir(), tables::spDoor());
        const int count = field(t, "NUM_COUNT"), door = field(t, "NUM_DOOR"), name = field(t, "NAME_DOOR"),
                  lock_ = field(t, "LOCK");
        for (db::Cursor c(t); c.next();)
            if (!c.deleted() && !isBlocked(c.value(lock_)) && c.value(count).text() == number)
                doors.emplace_back(c.value(door).text(), c.value(name).text());
    } catch (const db::DbError &e) {
        refusal_ = e;
        failed = true;
        showError(tableMessage(tx::nt3));
        return {};
    }
    std::stable_sort(doors.begin(), doors.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    QStringList lines;
    for (const auto &[door, name] : doors)
        lines << door + "-" + name;
    return lines;
}

TCounterPort *ControllerCommands::openFor(const Counter &c, bool &noPort)
{
    noPort = false;
    TPortList *ports = c_.ports ? c_.ports() : nullptr;
    TCounterPort *port = ports ? ports->FindPort(QString::number(c.Port)) : nullptr;
    if (!port) {
        noPort = true;
        labelledError(c, text(tx::er25));
        return nullptr;
    }
    c_.log->WriteLog(false, QString(), false, QString::number(c.Port), c.Number, 1);
    return port->OpenPort() ? port : nullptr;
}

bool ControllerCommands::runOn(TCounterPort *port, const std::function<bool(TCounterPort &)> &command)
{
    port->Pump = c_.pump;
    *c_.stopped = false;
    const bool ok = command(*port);
    *c_.stopped = true;
    port->ClosePort();
    port->Pump = nullptr;
    return ok;
}

bool ControllerCommands::ControllerOperation(Operation op)
{
    if (running()) {
        showError(text(tx::er15));
        errorLine(text(tx::er15));
        return false;
    }
    const std::optional<std::vector<Row>> list = unblocked();
    if (!list || list->empty()) {
        const QString message = list ? text(tx::er16) : tableMessage(tx::nt2);
        showError(message);
        errorLine(message);
        return false;
    }
    ChoiceRequest request;
    request.Mode = int(op) + 1;
    for (const Row &r : *list)
        request.Controllers << r.Number + "-" + r.Name;
    const std::optional<Choice> choice = c_.dialogs.ChooseController ? c_.dialogs.ChooseController(request)
                                                                     : std::nullopt;
    if (!choice)
        return false;
    const QString number = choice->ControllerLine.left(2);

    std::vector<Row> rows;
    try {
        rows = controllers();
    } catch (const db::DbError &e) {
        refusal_ = e;
        errorLine(tableMessage(tx::nt2));
        return false;
    }
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const Row &r) { return r.Number == number; });
    if (row == rows.end()) {
        const QString message = text(tx::er17) + " '" + number + "'.";
        showError(message);
        errorLine(message);
        return false;
    }
    const Counter counter(row->Number, row->Serial, row->Port);

    CParameters block = DefaultParameters(number, c_.sensCloseDef ? c_.sensCloseDef() : 128,
                                          c_.sensOpenDef ? c_.sensOpenDef() : 128);
    if (op == Operation::SetParams) {
        ParameterBuild built;
        {
            std::lock_guard lock(*c_.dbLock);
            built = BuildParameters(c_.databaseDir(), block, *c_.texts);
        }
        switch (built.outcome) {
        case ParameterBuild::Ok:
            break;
        case ParameterBuild::DoorTableError:
        case ParameterBuild::AreaTableError:
            errorLine(built.message);
            return false;
        default:
            showError(built.message);
            return false;
        }
        if (!c_.dialogs.ConfirmParameters || !c_.dialogs.ConfirmParameters(block))
            return false;
    }

    bool noPort = false;
    TCounterPort *port = openFor(counter, noPort);
    if (!port)
        return false;
    const bool ok = runOn(port, [&](TCounterPort &p) {
        switch (op) {
        case Operation::GetTime:
            return p.GetTime(false, counter.Number, counter.Serial);
        case Operation::SetTime:
            return p.SetTime(false, counter.Number, counter.Serial);
        case Operation::GetParams:
            return p.GetParam(false, counter.Number, counter.Serial, block);
        case Operation::SetParams:
            return p.SetParam(false, counter.Number, counter.Serial, block);
        }
        return false;
    });
    if (op == Operation::GetParams && ok && c_.dialogs.ShowParameters)
        c_.dialogs.ShowParameters(block);
    return ok;
}

void ControllerCommands::GetTrans()
{
    const std::optional<std::vector<Row>> list = unblocked();
    if (!list || list->empty()) {
        showError(list ? text(tx::er16) : tableMessage(tx::nt2));
        return;
    }
    ChoiceRequest request;
    request.Mode = 1;
    request.AllBox = true;
    for (const Row &r : *list)
        request.Controllers << r.Number + "-" + r.Name;
    const std::optional<Choice> choice = c_.dialogs.ChooseController ? c_.dialogs.ChooseController(request)
                                                                     : std::nullopt;
    if (!choice)
        return;

    // The lock stays taken while the rows are handled, port commands included.
    std::lock_guard lock(*c_.dbLock);
    std::vector<Row> rows;
    if (choice->All) {
        const std::optional<std::vector<Row>> all = unblocked();
        if (!all) {
            showError(tableMessage(tx::nt2));
            return;
        }
        rows = *all;
    } else {
        try {
            rows = controllers();
        } catch (const db::DbError &e) {
            refusal_ = e;
            showError(tableMessage(tx::nt2));
            return;
        }
        const QString number = choice->ControllerLine.left(2);
        std::erase_if(rows, [&](const Row &r) { return r.Lock || r.Number != number; });
    }
    const bool queue = running();
    if (queue)
        c_.log->WriteLog(false, text(tx::lg12), true, {}, {}, 1);
    for (const Row &r : rows) {
        if (c_.pump)
            c_.pump();
        const Counter counter(r.Number, r.Serial, r.Port);
        if (queue) {
            c_.transTasks->Append(ATask(counter.Port, ATask::GetTrans, counter.Number, counter.Serial, std::nullopt, 0));
            continue;
        }
        bool noPort = false;
        TCounterPort *port = openFor(counter, noPort);
        if (noPort)
            break;
        if (!port)
            continue;
        DayTableStore store(c_.databaseDir());
        runOn(port, [&](TCounterPort &p) { return p.GetTrans(false, counter.Number, counter.Serial, store); });
    }
}

void ControllerCommands::NullCounters()
{
    const std::optional<std::vector<Row>> list = unblocked();
    if (!list || list->empty()) {
        showError(list ? text(tx::er16) : tableMessage(tx::nt2));
        return;
    }
    ChoiceRequest request;
    request.Mode = 6;
    for (const Row &r : *list)
        request.Controllers << r.Number + "-" + r.Name;
    request.Doors = [this](const QString &line, bool &failed) { return DoorLines(line, failed); };
    const std::optional<Choice> choice = c_.dialogs.ChooseController ? c_.dialogs.ChooseController(request)
                                                                     : std::nullopt;
    if (!choice)
        return;
    bool numeric = false;
    const int door = choice->DoorLine.left(1).toInt(&numeric);
    if (!numeric) {
        showError(text(tx::er18));
        return;
    }
    const QString number = choice->ControllerLine.left(2);
    std::vector<Row> rows;
    try {
        rows = controllers();
    } catch (const db::DbError &e) {
        refusal_ = e;
        showError(tableMessage(tx::nt2));
        return;
    }
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const Row &r) { return !r.Lock && r.Number == number; });
    if (row == rows.end()) {
        showError(text(tx::er16));
        return;
    }
    const Counter counter(row->Number, row->Serial, row->Port);
    if (running()) {
        c_.log->WriteLog(false, text(tx::lg29), true, {}, {}, 1);
        c_.counterTasks->Append(ATask(counter.Port, ATask::ResetCount, counter.Number, counter.Serial, std::nullopt, door));
        return;
    }
    bool noPort = false;
    TCounterPort *port = openFor(counter, noPort);
    if (!port)
        return;
    runOn(port, [&](TCounterPort &p) { return p.ResetCount(false, counter.Number, counter.Serial, door); });
}

} // namespace server
