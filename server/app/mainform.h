#pragma once
// The server's main window: owns the server's state, shows the log, offers every command in the
// drop-down menus of its toolbar and hides to the notification area.

#include "common/functions.h"
#include "common/language.h"
#include "common/tables.h"
#include "common/widgets/traywindow.h"
#include "platform/files/filelock.h"
#include "server/app/environment.h"
#include "server/app/serverlog.h"
#include "server/base/logsink.h"
#include "server/forms/pack.h"
#include "server/loop/controllercommands.h"
#include "server/loop/livesettings.h"
#include "server/forms/directoryform.h"

#include <QStringList>

#include <atomic>
#include <memory>
#include <mutex>

class QAction;
class QMenu;
class QPlainTextEdit;
class QLabel;
class QStatusBar;
class QSystemTrayIcon;
class QTimer;
class QToolBar;
class QToolButton;

namespace chain {
class Shipper;
}

namespace server {

namespace web {
class WebThread;
}

// Thrown to end the program during construction once the user was told why (the
// missing-language box): a start that failed.
struct ProgramEnd {
    int exitCode = 1;
};

class ServerLoop;
class CorrectionDesk;
class ControllerCommands;

class TMainForm : public common::TrayWindow, public LogSink {
    Q_OBJECT
public:
    // Runs every step of start-up; throws std::exception (shown in the application's error
    // box, then the program ends) or ProgramEnd.
    explicit TMainForm(ServerEnvironment env = {}, QWidget *parent = nullptr);
    ~TMainForm() override;

    // --- Components -------------------------------------------------------------------------
    QToolButton *BtnServer, *BtnAction, *BtnTable, *BtnService, *BtnHelp, *BtnExit;
    QPlainTextEdit *RichView1;   // the log view: a read-only plain-text edit, not a rich-text one
    QStatusBar *RzStatusBar1;
    QLabel *RzVersionInfoStatus1;
    QMenu *popServer, *popAction, *popTables, *popSetup, *PopHelp;
    QAction *itemStart, *itemStop;
    QAction *itemGetTrans, *itemNullCounters, *itemGet, *itemSet, *itemGetTime, *itemSetTime;
    QAction *itemTArea, *itemTCount, *itemTDoors, *itemTArhiv;
    QAction *itemSetup, *itemPack;
    QAction *itemAbout, *itemHelp;
    QTimer *CounetrsTimer, *TransTimer, *EditCountTimer;

    // --- Members ----------------------------------------------------------------------------
    // Serialises the users of the shared query on the interface thread.
    std::recursive_mutex DbLock;
    bool DEBUG_COUNTERS = false;
    common::InterfaceTexts InterfaceTexts;
    QString ALIAS;
    qint32 TIMETOGETTRANS = 0;
    qint32 TIMETOGETCOUNTERS = 0;
    qint32 SENSCLOSEDEF = 128;
    qint32 SENSOPENDEF = 128;
    // GETCOUNTS, TIMESYNCHRONIZE and LOG are read by the loop, the correction desk and the log
    // on their threads: held once, here, so that a change takes effect at once.
    LiveSettings Live;
    std::atomic<bool> &TIMESYNCHRONIZE = Live.TIMESYNCHRONIZE;
    std::atomic<int> &LOG = Live.LOG;
    bool RUNNING = false;
    std::atomic<bool> &GETCOUNTS = Live.GETCOUNTS;
    QString ConfigFileName;
    qint32 PORT = 0;
    // The percentage of its capacity from which a hall is near full, for every monitor.
    qint32 NEARFULL = 90;
    std::unique_ptr<MonitorService> TCPServer;   // none when the environment gives no service
    // The halls page of [WEB] on a thread of its own; none while it is off. Goes before the
    // service whose halls it reads and the loop whose figures it reads.
    std::unique_ptr<web::WebThread> Web;
    QLabel *WebStatus = nullptr;                 // its address in the status bar
    // The shipper of [CHAIN] to the chain database; none while it is off.
    std::unique_ptr<::chain::Shipper> Chain;
    QString ChainSite;
    // Held while Chain and ChainSite change and while the web thread reads them for /metrics.
    std::mutex ChainLock;
    QStringList IndicatorNames;
    QString DatabaseDir;   // ends with "/"
    std::atomic<bool> Stopped{false};
    QStringList AreaList;
    // The main loop: task lists, counter list, port list, worker, Start and Stop.
    ServerLoop *Loop = nullptr;
    // Corrections from monitors: queue, timer run, tasks (mainform_commands.cpp).
    CorrectionDesk *Corrections = nullptr;
    // The operator's controller commands (mainform_commands.cpp).
    std::unique_ptr<ControllerCommands> Commands;

    // --- Operations -------------------------------------------------------------------------
    void ReadConfig();
    // After a start-up found no database by ALIAS: says so, with the file and its key, and offers
    // the settings. False when the operator ends the program instead.
    bool mendAlias(bool aliasFits);
    void LoadLanguage(const QString &fileName);
    void ApplyLanguage();
    void UpdateMenuState(bool stopped, bool idle);
    void DeleteTempFiles();
    // Safe from any thread.
    // Starts the halls page anew from [WEB] of the settings: its address, or why it is off, goes
    // to the log; the server runs on either way.
    void StartWeb();
    // Starts shipping to the chain database from [CHAIN] (SITE, CONNECTION); a bad value is one
    // line in the log naming the key, and the server runs on either way.
    void StartChain();
    // Puts shipper (none: off) in Chain's place under ChainLock; the one it replaces stops after.
    void setChain(std::unique_ptr<::chain::Shipper> shipper, const QString &site);
    void WriteLog(bool isError, const QString &text, bool blankLineBefore, const QString &portText,
                  const QString &controllerText, int level) override;

    // The folder of the files the program writes (settings, window places, temporary tables)
    // and the one of its Languages and help; both end with "/" (common::ProgramPlacesOf).
    QString ProgramDir() const { return programDir_; }
    QString DataDir() const { return dataDir_; }
    QString ConfigPath() const { return programDir_ + ConfigFileName; }
    ServerLog &Log() { return log_; }

    // Ends the program like Exit, without the question: stops the server first when it runs.
    // Waits while a command is in hand. Used for SIGTERM and SIGINT.
    void TerminateRequested() override;

    // The monitor service's events; asked on its connection threads.
    void OnCanEdit(int command, const QString &text, int &code);
    void OnCorrectionRequest(const QString &hall, qint32 amount);
    // Modes 1 get the clock, 2 set it, 3 get parameters, 4 set them; true on success.
    bool ControllerOperation(ControllerCommands::Operation op);
    QString GetIndicatorName(qint32 type) const;
    // What the directory windows take from the window (database, texts, registry, defaults).
    DirectoryContext directoryContext();

    // Picture index of a command, as UpdateMenuState and the handlers set it.
    static int Picture(const QObject *command);

public slots:
    void FormCreate();
    void itemStartClick();
    void itemStopClick();
    // Every hall not valid at once (Stop; a start, which also ends every count).
    void endCounts(bool newRun);
    void itemTArhivClick();
    void BtnExitClick();
    void itemTAreaClick();
    void itemTCountClick();
    void itemTDoorsClick();
    void itemPackClick();
    void itemSetupClick();
    void BtnHelpClick();
    void itemHelpClick();
    void DrainLog();
    // The handler of the worker's message: every listed hall's total into the hall registry.
    void UpdateAreaCounts();
    void itemGetTimeClick();
    void itemSetTimeClick();
    void itemGetClick();
    void itemSetClick();
    void itemGetTransClick();
    void itemNullCountersClick();

private:
    void buildComponents();
    void buildMenus();
    void buildToolbar();
    void hallsChanged();
    void setupControllerCommands();
    void restoreMenus();
    void placeWindow(const QString &value);
    void packTables(PackMode mode);
    // Writes anew each index of a directory table that does not match its table (a writer killed
    // between a row and its index leaves one so); the lines name the files as they are on disk.
    void mendIndexes();
    // What is wrong with an index, in the interface language.
    QString indexFaultText(const tables::IndexFault &fault) const;
    // A line naming the database folder when directory tables are missing from it.
    void logMissingDirectoryTables();
    // The command that makes an empty database in folder under the settings' alias, as a shell
    // runs it: the tool by its full path when it lies beside the program or where the build puts it.
    QString NewDatabaseCommand(const QString &folder) const;
    void FormDestroy();
    // Takes the database folder's lock file; throws the refusal when another server holds it or
    // the file cannot be opened.
    void lockDatabaseFolder();
    // A line in the log when this user may not make files in the database folder: the server runs
    // on, but downloads, edits and packs fail until the folder can be written.
    void warnOfUnwritableFolder();
    void setRestoreState(bool enabled) override;
    void setPicture(QObject *command, int picture);
    void setCommand(QObject *command, bool enabled, int pictureEnabled, int pictureDisabled);

    ServerEnvironment env_;
    common::ProgramPlaces places_;   // looked up once per start
    QString programDir_;
    QString dataDir_;
    ServerLog log_;
    // Held from the start-up to the end: no other server works on the folder meanwhile.
    files::FileLock databaseLock_;
    bool idle_ = true;
    bool terminating_ = false;
    int logEnd_ = 0;   // the log view's scroll maximum as last seen: a view standing there follows
};

// The one main window while it exists.
extern TMainForm *MainForm;

} // namespace server
