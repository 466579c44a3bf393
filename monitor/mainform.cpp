/*
 * The monitor's main window: a toolbar with a hall menu, a tray icon, and the hall windows. At
 * start it reads config_mnt.ini, the language and the hall capacities, then runs a network client
 * thread. The thread's callbacks post queued calls back to this object. Hall additions, removals,
 * counts and renames become ATask entries in TaskList, which TaskTimer applies in order.
 * popMonitor holds an "all" item, a separator and then the halls sorted by number, and each item's
 * picture number (kOpen or kClosed) doubles as its open or closed state. Full halls are gathered
 * and shown as tray balloons, paced by balloonHold_ and held back while a BalloonBatch is alive.
 * FormDestroy stops the timers first, then the thread, and then frees the windows.
 */
#include "monitor/mainform.h"

#include "common/functions.h"
#include "common/widgets/dialogs.h"
#include "common/widgets/formparts.h"
#include "common/widgets/dialogtexts.h"
#include "common/widgets/formabout.h"
#include "common/widgets/glyphicon.h"
#include "common/widgets/letters.h"
#include "common/widgets/modal.h"
#include "common/widgets/placement.h"
#include "monitor/formeditcounter.h"
#include "monitor/formmonitor.h"
#include "monitor/formoption.h"
#include "monitor/placement.h"
#include "monitor/texts.h"
#include "platform/help/help.h"
#include "platform/files/tempfiles.h"
#include "platform/ini/inifile.h"
#include "platform/text/cp1251.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHash>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScreen>
#include <QShortcut>
#include <QSystemTrayIcon>
#include <QTimer>

#include <stdexcept>
#include <QToolBar>
#include <QToolButton>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace monitor {

// Set by the constructor. It is cleared when construction fails, and by the destructor only while
// it still points to that object.
TMainForm *MainForm = nullptr;

namespace {

const QString kProgramName = QStringLiteral("MonitorOvimetra");
const QString kMain = QStringLiteral("MAIN");
const QString kLanguage = QStringLiteral("LANGUAGE");
const QString kForms = QStringLiteral("FORMS");
const QString kRuns = QStringLiteral("RUNS");
const QString kCapacity = QStringLiteral("CAPACITY");
// The picture numbers put on menu items. Picture() reads them back as the item's open or closed
// state, so they must stay distinct.
constexpr int kOpen = 32, kClosed = 33;

// The pictures of the commands, drawn: a glyph on a coloured square.
QIcon monitorImage(int index)
{
    // Any index not listed gets an empty glyph on grey.
    const char *glyph = "";
    QRgb colour = 0xff9a9a9a;
    switch (index) {
    case 31: glyph = "M"; colour = 0xff2e8b3a; break;
    case 32: glyph = "●"; colour = 0xff2e8b3a; break;
    case 33: glyph = "○"; colour = 0xff9a9a9a; break;
    case 34: glyph = "✎"; colour = 0xff8a5a15; break;
    case 36: glyph = "?"; colour = 0xff1f5fa8; break;
    case 37: glyph = "×"; colour = 0xffc0392b; break;
    case 39: glyph = "□"; colour = 0xff1f5fa8; break;
    case 40: glyph = "□"; break;
    case 41: glyph = "✎"; colour = 0xff8a5a15; break;
    case 46: glyph = "?"; colour = 0xff1f5fa8; break;
    case 52: glyph = "M"; colour = 0xff15808a; break;
    default: break;
    }
    return common::GlyphIcon(glyph, colour);
}

QToolButton *toolButton(QToolBar *bar, const char *name)
{
    return common::toolbarButton(bar, name, 60);
}

} // namespace

// Widgets are built before the settings are read, because ReadConfig's ApplyLanguage and
// fitToolbar set their texts and size. When no program folder is given, help is looked up in the
// data folder.
TMainForm::TMainForm(MonitorEnvironment env, QWidget *parent)
    : common::TrayWindow(parent), InterfaceTexts(monitorLanguageKeys()), env_(std::move(env)),
      places_(common::ProgramPlacesOf(env_.programDir, QStringLiteral("monitor"))), programDir_(places_.settings),
      dataDir_(places_.data)
{
    MainForm = this;
    if (env_.programDir.isEmpty())
        help::setFolder(dataDir_);
    // Any exception, including a ProgramEnd thrown by ReadConfig, drops the client thread and
    // clears MainForm before it is rethrown, so nothing is left pointing at a half-built window.
    try {
        buildComponents();
        // Must be set before ConfigPath() is used, by the clean-up below and by ReadConfig.
        ConfigFileName = QStringLiteral("config_mnt.ini");
        // Left by a copy killed while it saved; a file another copy is writing is held, and stays.
        files::removeStaleTemporaries(programDir_, [this](const QString &target) {
            return text::sameText(target, ConfigFileName);
        });
        AutoOpenList.clear();
        AutoOpenBusy = false;
        LastError = 0;
        try {
            // An ini::IniError here becomes a std::runtime_error. Its text is the folder refusal
            // if the folder takes no new file, otherwise sf3 with %s replaced by the config path.
            ReadConfig();
        } catch (const ini::IniError &) {
            // Reading still works: the message comes in the configured language.
            LoadLanguage(ini::IniFile(ConfigPath()).readString(kLanguage, QStringLiteral("LANG"), QStringLiteral("Ukr_mnt.ini")));
            throw std::runtime_error(FolderRefusal(InterfaceTexts[tx::cp17])
                                         .value_or(QString(InterfaceTexts[tx::sf3]).replace(QStringLiteral("%s"), ConfigPath()))
                                         .toStdString());
        }

        MonitorForms.clear();
        TaskList.clear();
        // Started before the thread exists. ApplyTasks on an empty list does nothing.
        TaskTimer->start();

        // Each callback below hands its work to this object's thread through a queued call, so the
        // network thread never touches the widgets.
        ClientThread = std::make_unique<TOvmetTCPClientThread>(true, IPSERVER, PORT, QString(), QString(), true,
                                                               env_.clientOptions);
        ClientThread->OnMonitorChange = [this](const QString &id, const QString &name, int count, int state,
                                               int kind) { OnMonitorChange(id, name, count, state, kind); };
        ClientThread->OnStatus = [this](int stage, const QString &stageText, int code, const QString &errorText) {
            OnNetStatus(stage, stageText, code, errorText);
        };
        ClientThread->OnCapacitiesChange = [this] {
            QMetaObject::invokeMethod(this, "applyCapacities", Qt::QueuedConnection);
        };
        ClientThread->OnMergeEnd = [this](int merges) {
            QMetaObject::invokeMethod(this, "mergeEnded", Qt::QueuedConnection, Q_ARG(int, merges));
        };
        // With startNetwork false, the thread is created but not resumed.
        if (env_.startNetwork)
            ClientThread->ResumeWork();

        popMonitor->clear();
        // No parent: it is not freed with the window's children. FormDestroy only rejects it if it
        // is active.
        FormEditCounter = std::make_unique<TFormEditCounter>(nullptr);
    } catch (...) {
        ClientThread.reset();
        MainForm = nullptr;
        throw;
    }
}

TMainForm::~TMainForm()
{
    FormDestroy();
    if (MainForm == this)
        MainForm = nullptr;
}

void TMainForm::buildComponents()
{
    setObjectName(QStringLiteral("MainForm"));
    setWindowIcon(monitorImage(52));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);

    popMonitor = new QMenu(this);
    popMonitor->setObjectName(QStringLiteral("popMonitor"));
    popSetup = new QMenu(this);
    popSetup->setObjectName(QStringLiteral("popSetup"));
    itemSetup = menuItem(popSetup, "itemSetup");
    PopHelp = new QMenu(this);
    PopHelp->setObjectName(QStringLiteral("PopHelp"));
    itemAbout = menuItem(PopHelp, "itemAbout");
    itemHelp = menuItem(PopHelp, "itemHelp");
    // Must come before the buttons below, which are added to RzToolbar1.
    BuildTrayMenuAndToolbar();
    BtnMonitor = toolButton(RzToolbar1, "BtnMonitor");
    RzToolbar1->addSeparator();
    BtnService = toolButton(RzToolbar1, "BtnService");
    BtnService->setMenu(popSetup);
    BtnService->setPopupMode(QToolButton::InstantPopup);
    RzToolbar1->addSeparator();
    BtnHelp = toolButton(RzToolbar1, "BtnHelp");
    BtnHelp->setMenu(PopHelp);
    BtnHelp->setPopupMode(QToolButton::InstantPopup);
    RzToolbar1->addSeparator();
    BtnExit = toolButton(RzToolbar1, "BtnExit");
    // The hall menu drops down from the button; an empty one explains itself instead.
    connect(BtnMonitor, &QToolButton::clicked, this, &TMainForm::BtnMonitorMouseUp);
    // An empty central widget. The window's size comes from fitToolbar alone.
    setCentralWidget(new QWidget(this));
    fitToolbar();

    TimerForms = new QTimer(this);
    TimerForms->setObjectName(QStringLiteral("TimerForms"));
    // A single shot, 100 ms. AddMonitorMenuItem restarts it for each hall to open, so a burst of
    // new halls is opened in one pass, 100 ms after the last of them.
    TimerForms->setInterval(100);
    TimerForms->setSingleShot(true);
    connect(TimerForms, &QTimer::timeout, this, &TMainForm::TimerFormsTimer);
    TaskTimer = new QTimer(this);
    TaskTimer->setObjectName(QStringLiteral("TaskTimer"));
    // Repeating, at the environment's interval. Each tick empties TaskList.
    TaskTimer->setInterval(env_.taskIntervalMs);
    connect(TaskTimer, &QTimer::timeout, this, &TMainForm::ApplyTasks);
    // While it runs, flushBalloons holds back. Its timeout flushes whatever gathered meanwhile.
    balloonHold_ = new QTimer(this);
    balloonHold_->setSingleShot(true);
    balloonHold_->setTimerType(Qt::PreciseTimer);   // never shorter than the hold
    balloonHold_->setInterval(env_.balloonHoldMs);
    connect(balloonHold_, &QTimer::timeout, this, &TMainForm::flushBalloons);

    setPicture(BtnMonitor, 31);
    setPicture(BtnService, 34);
    setPicture(BtnHelp, 36);
    setPicture(BtnExit, 37);
    setPicture(itemSetup, 41);
    setPicture(itemAbout, 36);
    setPicture(itemHelp, 46);
    setPicture(itemExit, 37);
    // Stays disabled until ReadConfig has read TOTRAY.
    setRestoreState(false);

    connect(itemSetup, &QAction::triggered, this, &TMainForm::itemSetupClick);
    connect(itemAbout, &QAction::triggered, this, &TMainForm::BtnHelpClick);
    connect(itemHelp, &QAction::triggered, this, &TMainForm::itemHelpClick);
    connect(itemRestore, &QAction::triggered, this, &TMainForm::itemRestoreClick);
    connect(itemExit, &QAction::triggered, this, &TMainForm::BtnExitClick);
    connect(BtnExit, &QToolButton::clicked, this, &TMainForm::BtnExitClick);
    connect(popMonitor, &QMenu::triggered, this, &TMainForm::ViewMonitor);

    auto *f1 = new QShortcut(QKeySequence(Qt::Key_F1), this);
    f1->setContext(Qt::WindowShortcut);
    connect(f1, &QShortcut::activated, this, &TMainForm::itemHelpClick);
    // F10 and the menu key drop the toolbar's menus down, as a menu bar's would.
    common::menuKeys(this, {{BtnMonitor, popMonitor}, {BtnService, popSetup}, {BtnHelp, PopHelp}});

    // An environment hook, when given, decides instead of the system's tray check.
    const bool tray = env_.trayAvailable ? env_.trayAvailable() : QSystemTrayIcon::isSystemTrayAvailable();
    CreateTrayIcon(tray, monitorImage(52), popTray);
}

QRect TMainForm::WorkArea() const
{
    return common::WorkArea(env_.workArea);
}

// --- Settings and texts -------------------------------------------------------------------------

void TMainForm::ReadConfig()
{
    // The missing keys are written together, once: each write replaces the whole file.
    ini::IniFile::Completion config(ConfigPath());
    const QRect area = WorkArea();

    // FORMS/MAIN holds "top;left", as FormDestroy writes it.
    const bool placed = config.valueExists(kForms, kMain);
    if (placed) {
        // Each coordinate is optional and applied on its own, keeping the other one. A value
        // missing or refused leaves the window where it was.
        const MainPosition p = parseMainPosition(config.readString(kForms, kMain, QString()), area);
        if (p.top)
            move(x(), *p.top);
        if (p.left)
            move(*p.left, y());
    }

    IPSERVER = config.completeString(kMain, QStringLiteral("IPSERVER"), QStringLiteral("127.0.0.1"),
                                     QStringLiteral("127.0.0.1"));
    PORT = config.completeInteger(kMain, QStringLiteral("PORT"), QStringLiteral("1024"), 1024);
    ALPHABLEND = config.completeInteger(kMain, QStringLiteral("ALPHABLEND"), QStringLiteral("100"), 100);
    TOTRAY = config.completeYesNo(kMain, QStringLiteral("TOTRAY"), QStringLiteral("NO"), QStringLiteral("NO"));
    // The tray's restore item is usable only when the window is set to start in the tray.
    setRestoreState(TOTRAY);
    // Completed but not kept: it is read as a plain string once the file is written.
    config.complete(kLanguage, QStringLiteral("LANG"), QStringLiteral("Ukr_mnt.ini"));
    BIGMONITOR =
        config.completeYesNo(kMain, QStringLiteral("BIGMONITOR"), QStringLiteral("YES"), QStringLiteral("YES"));
    TOPMONITOR =
        config.completeYesNo(kMain, QStringLiteral("TOPMONITOR"), QStringLiteral("YES"), QStringLiteral("YES"));
    config.write();

    // With no language file in the data folder, the program ends with a ProgramEnd carrying 1. The
    // constructor's catch then clears MainForm and rethrows.
    if (common::noLanguageFiles(dataDir_, QStringLiteral("_mnt.ini"), this))
        throw ProgramEnd{1};
    LoadLanguage(config.readString(kLanguage, QStringLiteral("LANG"), QStringLiteral("Ukr_mnt.ini")));
    // Texts before placing: they set the toolbar's width, and so the size of the frame placed
    // below.
    ApplyLanguage();
    if (placed) {
        // The whole window, frame and title included, on the work area, at the size its texts
        // gave it; placed again once the window manager has framed it.
        common::placeWindow(
            this,
            [](const QRect &frame, const QRect &workArea) {
                // Only the top-left moves, so the whole frame lies on the work area. The size is
                // kept.
                return QRect(common::keepInside(frame.topLeft(), frame.size(), workArea), frame.size());
            },
            env_.workArea);
    }
    // Last, because its messages come in the language just loaded.
    ReadCapacities();
}

// Rebuilds the file's capacities and NEARFULL from scratch. Every refused line is gathered into
// bad and shown in one error box.
void TMainForm::ReadCapacities()
{
    const ini::IniFile config(ConfigPath());
    QStringList bad;
    // An unreadable NEARFULL keeps the default and is named.
    NEARFULL = kNearFullDefault;
    if (config.valueExists(kMain, QStringLiteral("NEARFULL"))) {
        const QString value = config.readString(kMain, QStringLiteral("NEARFULL"), QString());
        if (const auto near = parseNearFull(value))
            NEARFULL = *near;
        else
            bad.append(QString(InterfaceTexts[tx::cp7]).arg(ConfigPath(), value));
    }
    // Bad keys, repeated keys and empty or unreadable values are left out. Only the first valid
    // line of each key counts.
    capacities_.clear();
    QSet<QString> seen;
    for (const auto &[key, value] : config.sectionLines(kCapacity)) {
        // A key names a hall only as the windows name it: two digits.
        if (!isHallKey(key)) {
            // If the key can be read as some id other than "00", the message (cp9) offers that id.
            // Otherwise cp10 says the key names no hall.
            const auto id = hallKey(key);
            bad.append(id && *id != QStringLiteral("00")
                           ? QString(InterfaceTexts[tx::cp9]).arg(ConfigPath(), key, *id)
                           : QString(InterfaceTexts[tx::cp10]).arg(ConfigPath(), key));
            continue;
        }
        // The message cp11 shows the value the reader takes and the line that is ignored.
        if (seen.contains(key)) {
            // The reader takes the first line of a key.
            bad.append(QString(InterfaceTexts[tx::cp11])
                           .arg(ConfigPath(), key, config.readString(kCapacity, key, QString()), value));
            continue;
        }
        seen.insert(key);
        // An empty value is not named as bad.
        if (value.trimmed().isEmpty())
            continue;   // written empty: no capacity, as the dialog leaves it
        if (const auto capacity = parseCapacity(value))
            capacities_.insert(key, *capacity);
        else
            bad.append(QString(InterfaceTexts[tx::cp6]).arg(ConfigPath(), key, value));
    }
    // Named once, together, at start; the program goes on without them.
    if (!bad.isEmpty())
        common::ShowError(bad.join(QStringLiteral("\n\n")));
}

std::optional<int> TMainForm::Capacity(const QString &hallId) const
{
    // Once the server has sent a table, it replaces the file's values entirely. Even an empty
    // table leaves every hall without a capacity.
    const QHash<QString, int> &in = serverCapacities_ ? *serverCapacities_ : capacities_;
    const auto it = in.constFind(hallId);
    if (it == in.constEnd())
        return std::nullopt;
    return *it;
}

int TMainForm::NearFull() const
{
    // The server's near-full value while its table is in use, otherwise the file's.
    return serverCapacities_ ? serverNearFull_ : NEARFULL;
}

// Runs on this object's thread, queued from OnCapacitiesChange.
void TMainForm::applyCapacities()
{
    if (destroyed_ || !ClientThread)
        return;
    // When the thread has no table, serverCapacities_ is reset and the file's values are used
    // again.
    const auto given = ClientThread->Capacities();
    if (given) {
        QHash<QString, int> capacities;
        // Starts from the previous server value. The last in-range NearFull of the table wins.
        int nearFull = serverNearFull_;
        // A hall whose capacity is out of range gets no capacity at all. The file's value is not
        // used for it while the table is in use.
        for (const ovlink::HallCapacity &hall : *given) {
            // Values outside the ranges count as none: the server's table may hold anything.
            if (hall.Capacity >= kCapacityMin && hall.Capacity <= kCapacityMax)
                capacities.insert(hall.Id, hall.Capacity);
            if (hall.NearFull >= kNearFullMin && hall.NearFull <= kNearFullMax)
                nearFull = hall.NearFull;
        }
        serverCapacities_ = std::move(capacities);
        serverNearFull_ = nearFull;
    } else {
        serverCapacities_.reset();
    }
    // Every window's look is refreshed. Full-hall news raised meanwhile are held until the batch
    // ends and then shown together.
    const BalloonBatch batch(*this);
    for (TFormMonitor *w : MonitorForms)
        w->RefreshLook();
}

// The dialog's path for one hall's capacity. An empty optional removes it.
void TMainForm::SetCapacity(const QString &hallId, std::optional<int> capacity)
{
    if (!isHallKey(hallId))
        return;   // ids come over the network: only a two-digit id becomes a key
    // The file is written first. If that write throws, the in-memory table is left unchanged.
    ini::IniFile config(ConfigPath());
    if (capacity)
        config.writeString(kCapacity, hallId, QString::number(*capacity));
    else if (config.valueExists(kCapacity, hallId))
        config.eraseKey(kCapacity, hallId);
    if (capacity)
        capacities_.insert(hallId, *capacity);
    else
        capacities_.remove(hallId);
    const BalloonBatch batch(*this);
    // Only that hall's window, if it is open, is refreshed.
    if (TFormMonitor *w = findWindow(hallId))
        w->RefreshLook();
}

// With a character, the message names it (cs1). Otherwise it is the folder refusal, or st24 with
// %s replaced by the config path.
QString TMainForm::ConfigRefusal(const QString &character) const
{
    if (!character.isEmpty())
        return QString(InterfaceTexts[tx::cs1]).arg(ConfigPath(), text::characterName(character));
    return FolderRefusal(InterfaceTexts[tx::cp16])
        .value_or(QString(InterfaceTexts[tx::st24]).replace(QStringLiteral("%s"), ConfigPath()));
}

// Returns nothing when the folder can be written; otherwise a message naming the file, the folder,
// the reason and the consequence given.
std::optional<QString> TMainForm::FolderRefusal(const QString &consequence) const
{
    // A file is replaced by a new one beside it: a folder that takes no new file refuses it,
    // however writable the file itself is.
    const QString folder = QFileInfo(ConfigPath()).absolutePath();
    // As the effective user: the one the writes are made as.
    if (::faccessat(AT_FDCWD, QFile::encodeName(folder).constData(), W_OK | X_OK, AT_EACCESS) == 0)
        return std::nullopt;
    // Taken at once, before any other call can change errno.
    const int error = errno;
    // EACCES and EPERM become cp13, EROFS becomes cp14, and any other error is the system's own
    // text.
    const QString reason = error == EACCES || error == EPERM ? InterfaceTexts[tx::cp13]
                           : error == EROFS                  ? InterfaceTexts[tx::cp14]
                                                             : QString::fromLocal8Bit(std::strerror(error));
    return QString(InterfaceTexts[tx::cp12]).arg(ConfigPath(), folder, reason, consequence);
}

// Tells of a hall once per filling. Example: hall 05 reaches Full and is told; Near tells nothing
// and keeps it marked; Full again is skipped; Below clears the mark; the next Full is told again.
void TMainForm::HallFillShown(const QString &hallId, const QString &hallName, qint32 count, Fill fill)
{
    switch (fill) {
    case Fill::Full:
        if (fullTold_.contains(hallId))
            return;
        fullTold_.insert(hallId);
        // A hall with no capacity is marked as told, but nothing is queued for it.
        if (const auto capacity = Capacity(hallId))
            fullPending_.insert(hallId, QString(InterfaceTexts[tx::cp5])
                                    .arg(hallName.isEmpty() ? hallId : hallName, QString::number(count),
                                         QString::number(*capacity)));
        // Inside a BalloonBatch, the news waits for the batch to end.
        if (batchDepth_ == 0)
            flushBalloons();
        return;
    case Fill::Near:
        return;   // still full enough not to be told again
    case Fill::Below:
    case Fill::Unlimited:
        fullTold_.remove(hallId);
        return;
    }
}

void TMainForm::mergeEnded(int merges)
{
    if (destroyed_)
        return;
    // Records how many merges have finished, so a held flush can now go ahead.
    mergesEnded_ = merges;
    flushBalloons();
}

void TMainForm::flushBalloons()
{
    // Nothing to tell, a balloon still being held, shutdown, or an open batch: the news keeps
    // gathering.
    if (fullPending_.isEmpty() || balloonHold_->isActive() || destroyed_ || batchDepth_ > 0)
        return;
    // Halls that fill in one list are told together: the rest of it is still on its way.
    if (ClientThread && ClientThread->ChangingMerges() > mergesEnded_)
        return;
    // In hall order, however their news came.
    ShowBalloon(QStringList(fullPending_.cbegin(), fullPending_.cend()).join(u'\n'));
    // Emptied only once shown. The hold then makes the next balloon wait balloonHoldMs, and its
    // timeout calls this method again.
    fullPending_.clear();
    balloonHold_->start();
}

void TMainForm::ShowBalloon(const QString &message)
{
    // Without a notification area nothing is shown: a box would stop the monitor until someone
    // answers it, and the window's red already says it.
    if (!RzTrayIcon1)
        return;
    // An environment hook takes the message in place of the tray.
    if (env_.balloon)
        env_.balloon(InterfaceTexts[tx::ca0], message);
    else
        RzTrayIcon1->showMessage(InterfaceTexts[tx::ca0], message, QSystemTrayIcon::Warning, env_.balloonHoldMs);
}

void TMainForm::LoadLanguage(const QString &fileName)
{
    // The file is loaded into InterfaceTexts, which are then shared with the common dialogs.
    common::loadLanguageFile(InterfaceTexts, dataDir_, fileName);
    common::ApplyDialogTexts(InterfaceTexts);
}

void TMainForm::ApplyLanguage()
{
    const auto &t = InterfaceTexts;
    setWindowTitle(t[tx::ca0]);
    if (RzTrayIcon1)
        RzTrayIcon1->setToolTip(t[tx::ca0]);
    BtnService->setText(t[tx::cm40]);
    itemSetup->setText(t[tx::cm41]);
    BtnHelp->setText(t[tx::cm70]);
    itemHelp->setText(t[tx::cm70]);
    itemAbout->setText(t[tx::cm71]);
    BtnExit->setText(t[tx::cm80]);
    itemExit->setText(t[tx::cm80]);
    BtnMonitor->setText(t[tx::cm90]);
    itemRestore->setText(t[tx::cm81]);
    // The hall menu and the open hall windows follow at once, not at the next start.
    if (QAction *all = popMonitor->findChild<QAction *>(QStringLiteral("itemAll")))
        all->setText(common::withLetters({t[tx::cm91]}).constFirst());
    // Open hall windows take the new language too.
    for (TFormMonitor *w : MonitorForms)
        w->ApplyLanguage();
    // Alt letters of the language just taken. The halls' items keep their plain "number-name":
    // it is what names their hall.
    common::giveLetters({BtnMonitor, BtnService, BtnHelp, BtnExit});
    for (QMenu *menu : {popSetup, PopHelp, popTray})
        common::giveLetters(menu);
    // The captions just set may change the toolbar's width.
    fitToolbar();
}

void TMainForm::fitToolbar()
{
    // The designed 432 x 41 toolbar, grown where the captions need more room; measured from
    // the buttons as they are now (the bar's layout keeps its last answer until it is told),
    // so that the first showing and a change of language agree, and the window is exactly as
    // high as its toolbar.
    RzToolbar1->layout()->invalidate();
    const QSize bar = RzToolbar1->sizeHint();
    // Never below 432 x 41. Example: a hint of 500 x 38 gives 500 x 41.
    setFixedSize(std::max(432, bar.width()), std::max(41, bar.height()));
}

// Maps the network's and server's codes to texts. 0 gives nt00, and any code not listed gives
// nt19.
QString TMainForm::ErrorText(int code) const
{
    int key;
    switch (code) {
    case 0: key = tx::nt00; break;
    case 500: key = tx::nt21; break;
    case 501: key = tx::nt22; break;
    case 2311: key = tx::nt01; break;
    case 2312: key = tx::nt02; break;
    case 2313: key = tx::nt03; break;
    case 2314: key = tx::nt04; break;
    case 2315: key = tx::nt05; break;
    case 2316: key = tx::nt06; break;
    case 2317: key = tx::nt07; break;
    case 2318: key = tx::nt08; break;
    case 2319: key = tx::nt09; break;
    case 2320: key = tx::nt10; break;
    case 2321: key = tx::nt11; break;
    case 2322: key = tx::nt20; break;
    case 2411: key = tx::nt12; break;
    case 2412: key = tx::nt13; break;
    case 2413: key = tx::nt14; break;
    case 2414: key = tx::nt15; break;
    case 2415: key = tx::nt16; break;
    case 2416: key = tx::nt17; break;
    case 2417: key = tx::nt18; break;
    case 2511: key = tx::nt23; break;
    case 2512: key = tx::nt24; break;
    default: key = tx::nt19; break;
    }
    return InterfaceTexts[key];
}

// --- Pictures -----------------------------------------------------------------------------------

int TMainForm::Picture(const QObject *command)
{
    // The number last stored by setPicture, not the icon itself.
    return common::CommandPicture(command);
}

void TMainForm::setPicture(QObject *command, int picture)
{
    common::SetCommandPicture(command, picture, monitorImage(picture));
}

void TMainForm::setRestoreState(bool enabled)
{
    itemRestore->setEnabled(enabled);
    // 39 while usable, the grey 40 while not.
    setPicture(itemRestore, enabled ? 39 : 40);
}

// --- The hall menu ------------------------------------------------------------------------------

int TMainForm::FindMonitorMenuIndex(const QString &id) const
{
    // Item 0 is "all" and item 1 the separator; halls start at 2. Returns -1 when no caption
    // carries the id.
    const QList<QAction *> items = popMonitor->actions();
    for (int i = 2; i < items.size(); ++i) {
        if (hallIdFromCaption(items[i]->text()) == id)
            return i;
    }
    return -1;
}

void TMainForm::AddMonitorMenuItem(const QString &id, const QString &name)
{
    // An id that gives no hall key is refused with an error box, and no item is made for it.
    const auto key = hallKey(id);
    if (!key) {
        common::ShowError(QStringLiteral("Error!!!"));
        return;
    }
    const int number = key->toInt();
    QList<QAction *> items = popMonitor->actions();
    // The first hall also makes the "all" item and the separator.
    if (items.isEmpty()) {
        QAction *all = popMonitor->addAction(common::withLetters({InterfaceTexts[tx::cm91]}).constFirst());
        all->setObjectName(QStringLiteral("itemAll"));
        setPicture(all, kClosed);
        popMonitor->addSeparator();
        items = popMonitor->actions();
    }
    QAction *before = nullptr;
    // Keeps the halls sorted by number. Example: with 03 and 10 present, 07 goes before 10 and 12
    // goes last, since before stays null. A caption with no key counts as 99.
    for (int i = 2; i < items.size(); ++i) {
        const auto other = hallKey(hallIdFromCaption(items[i]->text()));
        if ((other ? other->toInt() : 99) > number) {
            before = items[i];
            break;
        }
    }
    // The caption "id-name" is what hallIdFromCaption and hallNameFromCaption read back.
    auto *item = new QAction(id + u'-' + name, popMonitor);
    setPicture(item, kClosed);
    popMonitor->insertAction(before, item);

    // A hall last left open (RUNS = 1) is queued for the next auto-open pass.
    const ini::IniFile config(ConfigPath());
    if (config.valueExists(kRuns, *key) && config.readInteger(kRuns, *key, 0) == 1) {
        AutoOpenList.append(*key);
        TimerForms->start();
    }
}

void TMainForm::RemoveMonitorMenuItem(const QString &id)
{
    const int index = FindMonitorMenuIndex(id);
    if (index < 0)
        return;
    QAction *item = popMonitor->actions().at(index);
    // An open hall's window is closed before its item goes.
    if (Picture(item) == kOpen)
        CloseMonitorWindows(id);
    popMonitor->removeAction(item);
    delete item;
    // With only "all" and the separator left, the menu is emptied, so BtnMonitor explains instead
    // of dropping down.
    if (popMonitor->actions().size() <= 2)
        popMonitor->clear();
}

void TMainForm::UpdateMonitorItem(bool rename, const QString &id, qint32 count, const QString &name)
{
    const QList<QAction *> items = popMonitor->actions();
    // Only the first item with that id is changed.
    for (QAction *item : items) {
        if (item->isSeparator() || hallIdFromCaption(item->text()) != id)
            continue;
        if (rename)
            item->setText(id + u'-' + name);
        // A closed hall keeps no count: the count only reaches an open window.
        if (Picture(item) == kOpen) {
            if (TFormMonitor *w = findWindow(id)) {
                if (rename)
                    w->SetName(name);
                else
                    w->SetValue(count);
            }
        }
        return;
    }
}

void TMainForm::ViewMonitor(QAction *item)
{
    const QList<QAction *> items = popMonitor->actions();
    const int index = int(items.indexOf(item));
    // Separators and items of another menu are ignored.
    if (index < 0 || item->isSeparator())
        return;
    // Used only when every window is closed.
    ini::IniFile config(ConfigPath());
    try {
        // A hall item toggles its window and records the new state in RUNS.
        if (index >= 2) {
            const QString id = hallIdFromCaption(item->text());
            if (Picture(item) == kClosed) {
                OpenMonitorWindows(id);
                writeRuns(id, 1);
            } else {
                CloseMonitorWindows(id);
                writeRuns(id, 0);
            }
        } else if (Picture(item) == kClosed) {
            // "All" opens every hall and marks each one in RUNS.
            OpenMonitorWindows(QString());
            for (int i = 2; i < items.size(); ++i)
                writeRuns(hallIdFromCaption(items[i]->text()), 1);
        } else {
            // Closing all sets every key already in RUNS to 0, whatever hall it names.
            CloseMonitorWindows(QString());
            for (const QString &key : config.sectionKeys(kRuns))
                config.writeInteger(kRuns, key, 0);
        }
    } catch (const ini::IniError &) {
        // The windows follow the menu even when the settings file cannot be written.
    }
}

// Stores whether a hall's window opens at the next start.
void TMainForm::writeRuns(const QString &id, int value)
{
    // Only a two-digit hall id becomes a key: ids come over the network.
    if (isHallKey(id))
        ini::IniFile(ConfigPath()).writeInteger(kRuns, id, value);
}

void TMainForm::BtnMonitorMouseUp()
{
    // Drops down below the button, like a menu bar's menu.
    if (!popMonitor->isEmpty()) {
        popMonitor->popup(BtnMonitor->mapToGlobal(QPoint(0, BtnMonitor->height())));
        return;
    }
    // With no halls, the message says why: er36 with no network error, or er37 followed by the
    // error's text.
    if (LastError == 0)
        common::ShowError(InterfaceTexts[tx::er36]);
    else
        common::ShowError(InterfaceTexts[tx::er37] + u'\n' + InterfaceTexts[tx::s15] + QStringLiteral(": ")
                          + ErrorText(LastError));
}

void TMainForm::TimerFormsTimer()
{
    TimerForms->stop();
    // One pass at a time: a pass waits for the one under way.
    while (AutoOpenBusy)
        common::Delay(100);
    AutoOpenBusy = true;
    // The list is taken whole. Halls added while this pass opens windows start a new list and a
    // new timer shot.
    const QStringList ids = std::exchange(AutoOpenList, {});
    for (const QString &id : ids)
        OpenMonitorWindows(id);
    AutoOpenBusy = false;
}

// --- Hall windows -------------------------------------------------------------------------------

bool TMainForm::placeTaken(QPoint topLeft) const
{
    // Only an exact top-left match counts as taken.
    for (TFormMonitor *w : MonitorForms) {
        if (w->pos() == topLeft)
            return true;
    }
    return false;
}

// The first open window of that hall, or null.
TFormMonitor *TMainForm::findWindow(const QString &id) const
{
    for (TFormMonitor *w : MonitorForms) {
        if (w->HallId == id)
            return w;
    }
    return nullptr;
}

void TMainForm::OpenMonitorWindows(const QString &id)
{
    const QList<QAction *> items = popMonitor->actions();
    // No halls, nothing to open.
    if (items.isEmpty())
        return;
    const QSize size = monitorSize(BIGMONITOR);
    const QRect area = WorkArea();
    // Laid out for every hall in the menu, not just the ones opened now.
    Tiler tiler(int(items.size()) - 2, size, area);

    std::vector<QAction *> handled;
    // An empty id opens every hall; an id that is not in the menu opens nothing.
    if (!id.isEmpty()) {
        const int index = FindMonitorMenuIndex(id);
        if (index < 0)
            return;
        handled.push_back(items[index]);
    } else {
        handled.assign(items.begin() + 2, items.end());
    }

    const ini::IniFile config(ConfigPath());
    bool opened = false;
    // Halls already open are skipped.
    for (QAction *item : handled) {
        if (Picture(item) == kOpen)
            continue;
        const QString hallId = id.isEmpty() ? hallIdFromCaption(item->text()) : id;
        const QString hallName = hallNameFromCaption(item->text());
        QString name;
        int count = 0, state = 0;
        // The server's data only while the thread runs. Otherwise the window starts at 0 with no
        // error.
        if (ClientThread && !ClientThread->Paused())
            ClientThread->FindMonitor(hallId, name, count, state);

        auto *w = new TFormMonitor(this, hallId, hallName, count, ALPHABLEND);
        w->SetMonitorSize(BIGMONITOR);
        // A hall in an error state shows it. Otherwise the count is judged against its capacity.
        if (state != 0)
            w->SetError(true, ErrorText(state));
        else
            w->JudgeFill();

        std::optional<QPoint> stored;
        if (const auto key = hallKey(hallId); key && config.valueExists(kForms, *key))
            stored = parseStoredPosition(config.readString(kForms, *key, QString()));
        QPoint at;
        // A stored position is clamped onto the work area, whatever it was.
        if (stored) {
            at = clampPosition(*stored, size, area);
        } else {
            // Windows opened one at a time (at start, from the menu) would all take the first
            // place: pass over the places where an open window already stands.
            at = tiler.next();
            // At most one full round of places is tried. After that, the last place is used even
            // if it is taken.
            for (int tries = tiler.rows() * tiler.columns(); tries > 0 && placeTaken(at); --tries)
                at = tiler.next();
        }
        w->move(at);
        w->show();
        MonitorForms.push_back(w);
        setPicture(item, kOpen);
        opened = true;
    }

    // "All" shows as open after an open-all that opened anything, or once every hall is open.
    // Example: with three halls, opening the third one alone marks "all" open.
    bool allOpen = true;
    for (int i = 2; i < popMonitor->actions().size(); ++i)
        allOpen = allOpen && Picture(popMonitor->actions().at(i)) == kOpen;
    if ((id.isEmpty() && opened) || allOpen)
        setPicture(popMonitor->actions().at(0), kOpen);
}

void TMainForm::CloseMonitorWindows(const QString &id)
{
    // The window is scheduled for deletion, not deleted. closing_ keeps a guarded pointer, so
    // FormDestroy can free any window still pending.
    auto closeOne = [this](TFormMonitor *w) {
        const int index = FindMonitorMenuIndex(w->HallId);
        if (index >= 0)
            setPicture(popMonitor->actions().at(index), kClosed);
        w->close();
        // Its own menu may have called this: free it once its handler has returned.
        closing_.push_back(w);
        w->deleteLater();
    };
    // Taken out of MonitorForms before closing, so nothing reached from close() finds it in the
    // list.
    if (id.isEmpty()) {
        for (TFormMonitor *w : std::exchange(MonitorForms, {}))
            closeOne(w);
    } else {
        for (auto it = MonitorForms.begin(); it != MonitorForms.end(); ++it) {
            if ((*it)->HallId == id) {
                TFormMonitor *w = *it;
                MonitorForms.erase(it);
                closeOne(w);
                break;
            }
        }
    }
    // After close-all, or when the last window has gone, "all" shows closed again.
    if (id.isEmpty() || MonitorForms.empty()) {
        if (!popMonitor->isEmpty())
            setPicture(popMonitor->actions().at(0), kClosed);
        MonitorForms.clear();
    }
}

void TMainForm::SetMonitorsAlpha(int value)
{
    // Any value outside 0..255 becomes 255.
    if (value < 0 || value > 255)
        value = 255;
    for (TFormMonitor *w : MonitorForms)
        w->SetAlpha(value);
}

void TMainForm::SetMonitorsSize(bool big)
{
    const QRect area = WorkArea();
    for (TFormMonitor *w : MonitorForms) {
        w->hide();
        w->SetMonitorSize(big);
        // The new size may reach past the work area, so the position is clamped again.
        w->move(clampPosition(w->pos(), w->size(), area));
        w->show();
    }
}

void TMainForm::SetMonitorsOnTop(bool on)
{
    for (TFormMonitor *w : MonitorForms)
        w->SetOnTop(on);
}

// --- Network ------------------------------------------------------------------------------------

int TMainForm::waitFor(std::future<int> &result)
{
    // The interface stays alive while the network thread runs the request.
    while (result.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // Other handlers, queued network calls among them, run while this waits.
    return result.get();
}

int TMainForm::CorrectCounter(const QString &hallId, int amount, bool add)
{
    // Nothing to send; 0 is returned without asking the server.
    if (amount == 0)
        return 0;
    // No running thread: ProcessStopped, with no request made.
    if (!ClientThread || ClientThread->Paused())
        return ovlink::code::ProcessStopped;
    // The sign carries the direction. Example: 5 with add false sends -5.
    std::future<int> result = ClientThread->CorrectMonitorAsync(hallId, add ? amount : -amount);
    return waitFor(result);
}

int TMainForm::CanEditCounters()
{
    // Only a missing thread is refused here. A paused thread is still asked.
    if (!ClientThread)
        return ovlink::code::ConnectionLost;
    std::future<int> result = ClientThread->CanEditCountersAsync();
    return waitFor(result);
}

void TMainForm::OnMonitorChange(const QString &id, const QString &name, int count, int state, int kind)
{
    // By name: the queued call then copies its arguments into the event itself.
    QMetaObject::invokeMethod(this, "applyMonitorChange", Qt::QueuedConnection, Q_ARG(QString, id),
                              Q_ARG(QString, name), Q_ARG(int, count), Q_ARG(int, state), Q_ARG(int, kind));
}

// Only the code is kept; the stage and the texts are dropped.
void TMainForm::OnNetStatus(int, const QString &, int code, const QString &)
{
    QMetaObject::invokeMethod(this, "applyNetStatus", Qt::QueuedConnection, Q_ARG(int, code));
}

void TMainForm::applyMonitorChange(const QString &id, const QString &name, int count, int state, int kind)
{
    if (destroyed_)
        return;
    // Additions, removals, counts and renames wait in TaskList and are applied in arrival order. A
    // state change goes at once to an open window.
    switch (kind) {
    case TOvmetTCPClientThread::HallAdded:
        TaskList.push_back({ATask::KindAdd, id, name, 0});
        break;
    case TOvmetTCPClientThread::HallRemoved:
        TaskList.push_back({ATask::KindRemove, id, QString(), 0});
        break;
    case TOvmetTCPClientThread::CountChanged:
        TaskList.push_back({ATask::KindCount, id, name, count, state});
        break;
    case TOvmetTCPClientThread::NameChanged:
        TaskList.push_back({ATask::KindRename, id, name, 0});
        break;
    case TOvmetTCPClientThread::StateChanged:
        if (TFormMonitor *w = findWindow(id)) {
            const BalloonBatch batch(*this);
            // A valid count is shown only while the connection itself has no error.
            if (state != 0)
                w->SetError(true, ErrorText(state));
            else if (LastError == 0)
                w->SetValid(count);
        }
        break;
    default:
        break;
    }
}

void TMainForm::applyNetStatus(int code)
{
    if (destroyed_)
        return;
    // Also read by BtnMonitorMouseUp and applyMonitorChange.
    LastError = code;
    const BalloonBatch batch(*this);
    for (TFormMonitor *w : MonitorForms) {
        // A connection error is shown on every window.
        if (code != 0) {
            w->SetError(true, ErrorText(code));
            continue;
        }
        // With the network stopped, each window leaves its error display with an empty text.
        if (!ClientThread || ClientThread->Paused()) {
            w->SetError(false, QString());
            continue;
        }
        // Only a count the server gives as valid is shown and judged: a hall without data
        // yet (a server just started) goes from one error display to the other.
        QString name;
        int count = 0, state = 0;
        ClientThread->FindMonitor(w->HallId, name, count, state);
        if (state != 0)
            w->SetError(true, ErrorText(state));
        else
            w->SetValid(count);
    }
}

void TMainForm::ApplyTasks()
{
    const BalloonBatch batch(*this);
    // Stops at once if the window is being destroyed while a task still runs, for example under an
    // error box's own event loop.
    while (!TaskList.empty() && !destroyed_) {
        const ATask task = TaskList.front();
        TaskList.pop_front();
        switch (task.Kind) {
        case ATask::KindAdd: AddMonitorMenuItem(task.HallId, task.HallName); break;
        case ATask::KindRemove: RemoveMonitorMenuItem(task.HallId); break;
        case ATask::KindRename: UpdateMonitorItem(true, task.HallId, 0, task.HallName); break;
        case ATask::KindCount:
            // A count given with a hall state is no count: its window shows the state.
            if (task.State == 0)
                UpdateMonitorItem(false, task.HallId, task.Count, task.HallName);
            break;
        default: break;
        }
    }
}

// --- Commands -----------------------------------------------------------------------------------

void TMainForm::itemSetupClick()
{
    // On the stack, so it is freed when the modal run returns.
    TFormOption form(this, this);
    common::execModal(form);
}

void TMainForm::BtnHelpClick()
{
    // The last line names the settings file in use.
    TFormAbout::Execute(this, InterfaceTexts[tx::ca0], InterfaceTexts[tx::cm71], InterfaceTexts[tx::ca7],
                        {InterfaceTexts[tx::ca8], QString(), InterfaceTexts[tx::ca9], QString(),
                         QString(InterfaceTexts[tx::ab1]).replace(QStringLiteral("%s"), ConfigPath())});
}

void TMainForm::itemHelpClick()
{
    help::showTopic(kProgramName);
}

void TMainForm::BtnExitClick()
{
    ConfirmExit(InterfaceTexts[tx::sk5]);
}

void TMainForm::TerminateRequested()
{
    // Only the first request ends the program.
    if (terminating_)
        return;
    terminating_ = true;
    EndProgram();
}

// --- The end ------------------------------------------------------------------------------------

void TMainForm::FormDestroy()
{
    // Runs once; the destructor's later call does nothing.
    if (destroyed_)
        return;
    destroyed_ = true;
    // The task timer first, then the network thread: it ends (and its events with it) before
    // the lists and windows it reaches are freed.
    TaskTimer->stop();
    // No more balloons, auto-opens or tasks after this.
    TimerForms->stop();
    balloonHold_->stop();
    if (ClientThread) {
        ClientThread->PauseWork();
        ClientThread->StopWork();
        ClientThread.reset();
    }
    // Events it handed over before it ended have nothing left to change.
    QCoreApplication::removePostedEvents(this, QEvent::MetaCall);

    // The counter dialog, if open, is cleared of its hall and dismissed.
    if (FormEditCounter && FormEditCounter->Active()) {
        FormEditCounter->HallId.clear();
        FormEditCounter->reject();
    }
    // RUNS stays as it is: the same windows open at the next start.
    for (TFormMonitor *w : std::exchange(MonitorForms, {})) {
        w->close();
        delete w;
    }
    // Windows already freed by deleteLater have null guards, and deleting null does nothing.
    for (const QPointer<TFormMonitor> &w : std::exchange(closing_, {}))
        delete w.data();
    TaskList.clear();
    try {
        // Saved as "top;left", the order ReadConfig reads back.
        ini::IniFile(ConfigPath()).writeString(kForms, kMain, QString::number(y()) + u';' + QString::number(x()));
    } catch (const ini::IniError &) {
        // A settings file that cannot be written keeps the old position.
    }
    // Halls queued for auto-opening are dropped.
    AutoOpenList.clear();
}

} // namespace monitor
