#pragma once
// The monitor's main window: a small toolbar that normally lives in the notification area. It
// owns the settings and interface texts, the network thread, the queue of hall changes with
// the timer that applies it, the hall menu and the open hall windows.
//
// Threads. The network thread's two events (OnMonitorChange, OnNetStatus) are handed to the
// interface thread with queued calls and never wait for it; everything else runs on the
// interface thread. The network thread ends before anything it reaches is freed.

#include "common/functions.h"
#include "common/language.h"
#include "common/widgets/traywindow.h"
#include "monitor/capacity.h"
#include "monitor/environment.h"
#include "monitor/net/clientthread.h"

#include <QHash>
#include <QMap>
#include <QPointer>
#include <QSet>
#include <QStringList>

#include <deque>
#include <optional>
#include <future>
#include <memory>
#include <vector>

class QAction;
class QMenu;
class QSystemTrayIcon;
class QTimer;
class QToolBar;
class QToolButton;

namespace monitor {

class TFormMonitor;
class TFormEditCounter;

// Thrown to end the program during construction once the user was told why (the
// missing-language box): a start that failed.
struct ProgramEnd {
    int exitCode = 1;
};

// One queued change of the hall list.
struct ATask {
    enum Kinds : int { KindAdd = 1, KindRemove = 2, KindRename = 3, KindCount = 4 };
    int Kind = 0;
    QString HallId;
    QString HallName;
    qint32 Count = 0;
    qint32 State = 0;   // the hall's state with the count: 0 when the count is valid
};

class TMainForm : public common::TrayWindow {
    Q_OBJECT
public:
    // Runs the whole start-up; throws ProgramEnd when no language file exists.
    explicit TMainForm(MonitorEnvironment env = {}, QWidget *parent = nullptr);
    ~TMainForm() override;

    // --- Components -------------------------------------------------------------------------
    QToolButton *BtnMonitor, *BtnService, *BtnHelp, *BtnExit;
    QMenu *popMonitor, *popSetup, *PopHelp;
    QAction *itemSetup, *itemAbout, *itemHelp;
    QTimer *TimerForms;
    QTimer *TaskTimer;   // applies TaskList; stands for the task thread

    // --- Members ----------------------------------------------------------------------------
    common::InterfaceTexts InterfaceTexts;
    QString ConfigFileName;
    bool BIGMONITOR = true, TOPMONITOR = true;
    int ALPHABLEND = 100;
    QString IPSERVER;
    int PORT = 1024;
    // The percentage of a hall's capacity from which its window shows it near full.
    int NEARFULL = kNearFullDefault;
    QStringList AutoOpenList;
    bool AutoOpenBusy = false;
    int LastError = 0;
    std::vector<TFormMonitor *> MonitorForms;
    std::deque<ATask> TaskList;
    std::unique_ptr<TOvmetTCPClientThread> ClientThread;
    std::unique_ptr<TFormEditCounter> FormEditCounter;

    // --- Operations -------------------------------------------------------------------------
    void ReadConfig();
    void LoadLanguage(const QString &fileName);
    void ApplyLanguage();
    QString ErrorText(int code) const;

    int FindMonitorMenuIndex(const QString &id) const;
    void AddMonitorMenuItem(const QString &id, const QString &name);
    void RemoveMonitorMenuItem(const QString &id);
    void UpdateMonitorItem(bool rename, const QString &id, qint32 count, const QString &name);

    void OpenMonitorWindows(const QString &id);
    void CloseMonitorWindows(const QString &id);
    void SetMonitorsAlpha(int value);
    void SetMonitorsSize(bool big);
    void SetMonitorsOnTop(bool on);
    // Sends the signed correction and returns the link code (2417 while the thread is paused,
    // nothing sent; 0 for an amount of 0, nothing sent). Waits with the interface alive.
    int CorrectCounter(const QString &hallId, int amount, bool add);
    // Asks the server for the right to correct; 0 when granted. Waits with the interface alive.
    int CanEditCounters();

    // Network thread: hand the event to the interface thread and return at once.
    void OnMonitorChange(const QString &id, const QString &name, int count, int state, int kind);
    void OnNetStatus(int stage, const QString &stageText, int code, const QString &errorText);

    // Applies every queued hall change, oldest first (the task thread's pass).
    void ApplyTasks();

    // The folder of the files the program writes (settings, window places, temporary tables)
    // and the one of its Languages and help; both end with "/" (common::ProgramPlacesOf).
    QString ProgramDir() const { return programDir_; }
    QString DataDir() const { return dataDir_; }
    QString ConfigPath() const { return programDir_ + ConfigFileName; }
    QRect WorkArea() const;
    // Picture index of a command or menu item (32 open, 33 closed for the hall menu).
    static int Picture(const QObject *command);

    // Ends the program like Exit, without the question. Used for SIGTERM and SIGINT.
    void TerminateRequested() override;

    // --- Capacities -------------------------------------------------------------------------
    // The capacity of the hall: the server's when it gives capacities (0x34), else the monitor's
    // own as read at start or set since; nothing when it has none.
    std::optional<int> Capacity(const QString &hallId) const;
    // The near line in use: the server's when it gives capacities, else NEARFULL.
    int NearFull() const;
    // Whether the server gives the capacities: then the monitor's own are not used.
    bool CapacitiesFromServer() const { return serverCapacities_.has_value(); }
    // Writes the capacity under CAPACITY at once (nothing: the key is removed) and shows it on
    // the hall's window. Throws ini::IniError when the file refuses it: then nothing changes.
    void SetCapacity(const QString &hallId, std::optional<int> capacity);
    // What the operator is told when a settings file refuses a write, in the language in use:
    // the folder and the reason when the settings folder refuses new files.
    QString ConfigRefusal(const QString &character) const;
    // The refusal of a settings folder that takes no new file, ending with consequence;
    // nothing when the folder takes one.
    std::optional<QString> FolderRefusal(const QString &consequence) const;
    // A hall window has shown this valid count: the first time its hall is full the balloon says
    // so, and again only after a valid count under the near line. Halls that fill in one update
    // are told in one balloon; a balloon stays for the hold time before the next one is shown.
    void HallFillShown(const QString &hallId, const QString &hallName, qint32 count, Fill fill);
    // The tray icon's balloon; nothing without a notification area.
    void ShowBalloon(const QString &message);

public slots:
    void BtnExitClick();
    void itemSetupClick();
    void BtnHelpClick();
    void itemHelpClick();
    void TimerFormsTimer();
    void BtnMonitorMouseUp();
    void ViewMonitor(QAction *item);

private:
    // The window as large as its toolbar with the captions of the language in use.
    void fitToolbar();
    void buildComponents();
    void FormDestroy();
    void setRestoreState(bool enabled) override;
    void setPicture(QObject *command, int picture);
    // Reached from the network thread by name through queued calls.
    Q_INVOKABLE void applyMonitorChange(const QString &id, const QString &name, int count, int state, int kind);
    Q_INVOKABLE void applyNetStatus(int code);
    Q_INVOKABLE void applyCapacities();
    // Shows the full halls not yet told, unless a balloon is still being read or changes of a
    // hall list are still on their way (its end calls this again).
    Q_INVOKABLE void flushBalloons();
    Q_INVOKABLE void mergeEnded(int merges);
    // Halls judged inside one are told together at its end.
    struct BalloonBatch {
        explicit BalloonBatch(TMainForm &form) : form_(form) { ++form_.batchDepth_; }
        ~BalloonBatch()
        {
            if (--form_.batchDepth_ == 0)
                form_.flushBalloons();
        }
        TMainForm &form_;
    };
    TFormMonitor *findWindow(const QString &id) const;
    bool placeTaken(QPoint topLeft) const;
    void writeRuns(const QString &id, int value);
    int waitFor(std::future<int> &result);

    // Reads NEARFULL and the section CAPACITY; names every value that is not a whole number in
    // its range in one box, and those then count as not set.
    void ReadCapacities();

    MonitorEnvironment env_;
    common::ProgramPlaces places_;   // looked up once per start
    QString programDir_;
    QHash<QString, int> capacities_;
    // The server's capacities (0x34): set while it gives them.
    std::optional<QHash<QString, int>> serverCapacities_;
    int serverNearFull_ = kNearFullDefault;
    QSet<QString> fullTold_;   // halls whose being full the balloon has told
    QMap<QString, QString> fullPending_;   // their lines by hall, not yet shown
    int batchDepth_ = 0;
    int mergesEnded_ = 0;   // ChangingMerges() as the last merge end handed over said
    QTimer *balloonHold_ = nullptr;     // runs while a balloon is being read
    QString dataDir_;
    bool terminating_ = false;
    bool destroyed_ = false;
    std::vector<QPointer<TFormMonitor>> closing_;   // closed, deletion pending
};

// The one main window while it exists.
extern TMainForm *MainForm;

} // namespace monitor
