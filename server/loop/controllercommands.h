#pragma once
// The operator's controller commands from the operations menu: read and set a controller's
// clock, read and write its parameters (only while the server is stopped, at once on this
// thread), download its transactions and reset a door's counters (queued for the worker while
// the server runs, at once while it is stopped). The dialogs stand behind seams.

#include "common/language.h"
#include "platform/db/dbf.h"
#include "server/link/counterport.h"
#include "server/loop/tasklists.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace server {

class LogSink;

// What the controller choice dialog is asked to show.
struct ChoiceRequest {
    int Mode = 0;             // 1 transactions, 2 get clock, 3 set clock, 4 get params, 5 set params, 6 reset
    QStringList Controllers;  // "NN-name" lines, the first one chosen
    bool AllBox = false;      // the all-controllers box is offered (ticked at first)
    // Mode 6: the door lines of a controller line ("D-name"); failed set when the door
    // directory cannot be read (the message is already shown).
    std::function<QStringList(const QString &controllerLine, bool &failed)> Doors;
};

// What the operator chose.
struct Choice {
    QString ControllerLine;
    bool All = false;
    QString DoorLine;   // mode 6; empty when the door list was empty
};

struct CommandDialogs {
    // Empty result: Cancel (or Esc, or the close box).
    std::function<std::optional<Choice>(const ChoiceRequest &)> ChooseController;
    // The block before a write: true to set it.
    std::function<bool(const CParameters &)> ConfirmParameters;
    // The block a read returned.
    std::function<void(const CParameters &)> ShowParameters;
    std::function<void(const QString &)> ShowError;
};

class ControllerCommands {
public:
    struct Context {
        LogSink *log = nullptr;
        const common::InterfaceTexts *texts = nullptr;
        // The link's flag: every wait of a port ends early while it is set. Cleared here only
        // for the duration of one controller command while the server is stopped.
        std::atomic<bool> *stopped = nullptr;
        // Whether the server is started (the main loop's state); never changed here.
        const std::atomic<bool> *started = nullptr;
        std::function<TPortList *()> ports;
        TaskList *counterTasks = nullptr;
        TaskList *transTasks = nullptr;
        std::function<QString()> databaseDir;
        std::recursive_mutex *dbLock = nullptr;
        std::function<qint32()> sensCloseDef;
        std::function<qint32()> sensOpenDef;
        // The pump for waits of a command run on the interface thread.
        std::function<void()> pump;
        CommandDialogs dialogs;
    };

    explicit ControllerCommands(Context context);

    // The single-controller commands of the operations menu; the value plus one is the choice
    // dialog's mode.
    enum class Operation { GetTime = 1, SetTime = 2, GetParams = 3, SetParams = 4 };
    // True when the controller command reported success.
    bool ControllerOperation(Operation op);
    // Transaction download of one or all unblocked controllers.
    void GetTrans();
    // Counter reset of one door of one controller.
    void NullCounters();
    // The unblocked doors of the controller of a "NN-name" line, as "D-name" lines by door.
    QStringList DoorLines(const QString &controllerLine, bool &failed);

private:
    struct Row {
        QString Number, Name, Serial;
        qint32 Port = 0;
        bool Lock = false;
    };
    bool running() const { return c_.started && c_.started->load(); }
    const QString &text(int key) const { return (*c_.texts)[key]; }
    void errorLine(const QString &text);
    void labelledError(const Counter &c, const QString &text);
    void showError(const QString &text);
    // "Cannot open the table", with the file, reason and advice of the last refusal of the layer.
    QString tableMessage(int tableText) const;
    mutable std::optional<db::DbError> refusal_;
    // Every SP_COUNT row; throws db::DbError.
    std::vector<Row> controllers() const;
    // The unblocked controllers by network number, as lines; nullopt when unreadable.
    std::optional<std::vector<Row>> unblocked() const;
    // The port of a controller and the header line, opened; nullptr when it has none (logged)
    // or it did not open. noPort tells which.
    TCounterPort *openFor(const Counter &c, bool &noPort);
    // Runs a command on an opened port with Stopped cleared for it, then closes the port.
    bool runOn(TCounterPort *port, const std::function<bool(TCounterPort &)> &command);

    Context c_;
};

} // namespace server
