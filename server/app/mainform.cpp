#include "server/app/mainform.h"
#include "server/app/program.h"

#include "common/capacity.h"
#include "common/refusal.h"
#include "common/widgets/application.h"
#include "common/widgets/glyphicon.h"
#include "common/functions.h"
#include "common/language.h"
#include "common/widgets/dialogs.h"
#include "common/widgets/letters.h"
#include "common/widgets/formparts.h"
#include "common/widgets/dialogtexts.h"
#include "common/widgets/formabout.h"
#include "common/widgets/modal.h"
#include "common/widgets/placement.h"
#include "common/widgets/modal.h"
#include "common/tables.h"
#include "common/storingnote.h"
#include "platform/clock/clock.h"
#include "platform/db/aliases.h"
#include "platform/db/dbf.h"
#include "platform/files/files.h"
#include "platform/files/tempfiles.h"
#include "platform/help/help.h"
#include "platform/ini/inifile.h"
#include "platform/text/cp1251.h"
#include "server/app/images.h"
#include "server/app/startup.h"
#include "server/base/texts.h"
#include "common/chain/sitename.h"
#include "server/chain/metrics.h"
#include "server/chain/shipper.h"
#include "server/forms/archdate.h"
#include "server/forms/formarch.h"
#include "server/forms/formarea.h"
#include "server/forms/formcounter.h"
#include "server/forms/formdoor.h"
#include "server/forms/formoption.h"
#include "server/forms/settingrules.h"
#include "server/forms/pack.h"
#include "server/loop/controllercommands.h"
#include "server/loop/corrections.h"
#include "server/loop/directorydata.h"
#include "server/loop/mainloop.h"
#include "server/forms/searchform.h"
#include "server/service/halltotals.h"
#include "server/service/ovmettcpserver.h"
#include "server/web/webthread.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDateEdit>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QShortcut>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTextCursor>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

#include <cerrno>
#include <stdexcept>

namespace server {

TMainForm *MainForm = nullptr;

namespace {

const QString kProgramName = QStringLiteral("ServerOvimetra");

QRect workAreaOf(const ServerEnvironment &env)
{
    return common::WorkArea(env.workArea);
}

} // namespace

TMainForm::TMainForm(ServerEnvironment env, QWidget *parent)
    : common::TrayWindow(parent), InterfaceTexts(serverLanguageKeys()), env_(std::move(env)),
      places_(common::ProgramPlacesOf(env_.programDir, QStringLiteral("server"))), programDir_(places_.settings),
      dataDir_(places_.data), log_(programDir_)
{
    MainForm = this;
    if (env_.programDir.isEmpty())
        help::setFolder(dataDir_);
    log_.bindMode(LOG);
    try {
        // Built-in texts, members' first values and DbLock come with the members above.
        buildComponents();
        installSearchDialog(InterfaceTexts);
        installFilterDialog(InterfaceTexts);
        SENSCLOSEDEF = 128;
        SENSOPENDEF = 128;
        RUNNING = false;
        ConfigFileName = QStringLiteral("config_srv.ini");
        // Left by a copy killed while it saved; a file another copy is writing is held, and stays.
        files::removeStaleTemporaries(programDir_, [this](const QString &target) {
            return text::sameText(target, ConfigFileName);
        });

        if (env_.createMonitorService)
            TCPServer = env_.createMonitorService(*this);

        try {
            ReadConfig();
        } catch (const ini::IniError &e) {
            // Reading still works: the message comes in the configured language.
            LoadLanguage(ini::IniFile(ConfigPath())
                             .readString(QStringLiteral("LANGUAGE"), QStringLiteral("LANG"), QStringLiteral("Ukr_srv.ini")));
            throw std::runtime_error(withReason(InterfaceTexts[tx::sf3], ConfigPath(), e.systemReason()).toStdString());
        }

        LoopContext loop;
        loop.log = this;
        loop.texts = &InterfaceTexts;
        loop.stopped = &Stopped;
        loop.areaList = &AreaList;
        loop.configPath = ConfigPath();
        loop.debugCounters = DEBUG_COUNTERS;
        loop.settings = &Live;
        Loop = new ServerLoop(loop, CounetrsTimer, TransTimer, this);
        Loop->OnCountersPass = [this] { UpdateAreaCounts(); };
        Loop->ShowError = [](const QString &message) { common::ShowError(message); };
        setupControllerCommands();

        const ini::IniFile config(ConfigPath());
        if (config.valueExists(QStringLiteral("FORMS"), QStringLiteral("MAIN")))
            placeWindow(config.readString(QStringLiteral("FORMS"), QStringLiteral("MAIN"), QString()));

        std::optional<QString> dir;
        for (;;) {
            // A value that cannot be an alias is never looked up, nor shown whole.
            const bool aliasFits = db::AliasRegistry::fitsNameRules(ALIAS);
            if (!aliasFits)
                WriteLog(true, InterfaceTexts[tx::sf4] + QStringLiteral(" '") + common::Shortened(ALIAS) + u'\'', false,
                         QString(), QString(), 1);
            try {
                dir = !aliasFits        ? std::nullopt
                      : env_.openDatabase ? env_.openDatabase(ALIAS)
                                          : std::optional<QString>(QString());
            } catch (const db::AliasFolderMissing &e) {
                // Registered, but its folder is gone: where to attach or correct it.
                throw std::runtime_error(
                    QString(InterfaceTexts[tx::al2]).arg(common::Shortened(ALIAS), e.directory(), e.file()).toStdString());
            }
            if (dir)
                break;
            if (!mendAlias(aliasFits))
                throw ProgramEnd{1};
        }
        DatabaseDir = dir->isEmpty() ? QString() : common::WithSlash(*dir);
        // Before anything of the folder is touched: a second server on it ends here.
        if (!DatabaseDir.isEmpty()) {
            lockDatabaseFolder();
            warnOfUnwritableFolder();
        }
        Loop->DatabaseDir = DatabaseDir;
        // Rewritten tables and indexes, and the download's notes, of writers that were killed.
        files::removeStaleTemporaries(DatabaseDir, [](const QString &target) {
            return common::IsTableFileName(target) || common::IsNoteFileName(target);
        });
        logMissingDirectoryTables();

        if (env_.upgradeDoorTable) {
            try {
                env_.upgradeDoorTable(*this);
            } catch (const db::DbError &e) {
                // The file or folder refused and the reason, in the interface language.
                throw std::runtime_error(tableRefusal(InterfaceTexts, tx::nt3, e, DatabaseDir).toStdString());
            }
        }
        if (env_.upgradeAreaTable && !DatabaseDir.isEmpty()) {
            try {
                env_.upgradeAreaTable(*this);
            } catch (const tables::UpgradeRefused &e) {
                // The server goes on without capacities; the log says why and what to do.
                const QString detail = common::RefusalDetail(refusalTexts(InterfaceTexts), e, DatabaseDir);
                WriteLog(true, QString(InterfaceTexts[tx::hc1]).arg(InterfaceTexts[tx::nt4])
                                   + (detail.isEmpty() ? QStringLiteral(".") : detail),
                         false, QString(), QString(), 1);
            } catch (const db::DbError &e) {
                throw std::runtime_error(tableRefusal(InterfaceTexts, tx::nt4, e, DatabaseDir).toStdString());
            }
        }

        mendIndexes();
        if (ini::isYes(config.readString(QStringLiteral("DATABASE"), QStringLiteral("PACK"), QStringLiteral("YES"))))
            packTables(PackMode::StartUp);

        if (env_.buildPortList)
            env_.buildPortList(*this);
        Stopped = true;
        if (env_.loadCounterCache)
            env_.loadCounterCache(*this);
        if (env_.loadAreas)
            env_.loadAreas(*this);

        // A refused port leaves the service not listening; a socket error ends the start-up.
        if (TCPServer) {
            try {
                TCPServer->StartServer(PORT);
            } catch (const std::exception &e) {
                // The terminal gets the message below, in the interface language, with the box.
                const auto *listen = dynamic_cast<const ListenError *>(&e);
                QString message = InterfaceTexts[listen && listen->errorNumber() == EADDRINUSE ? tx::sf1 : tx::sf2];
                message.replace(QStringLiteral("%s"), QString::number(listen ? listen->port() : PORT));
                // The settings open only from a running server: the file is the way to another port.
                if (listen && listen->errorNumber() == EADDRINUSE)
                    message += u' ' + QString(InterfaceTexts[tx::sf5]).replace(QStringLiteral("%s"), ConfigPath());
                throw std::runtime_error(message.toStdString());
            }
        }

        StartWeb();
        StartChain();

        if (RUNNING)
            itemStartClick();
    } catch (const std::exception &e) {
        // A start that ends is told in the log too, in the box's words: a server started at
        // login may have shown its box to no one.
        WriteLog(true, QString::fromUtf8(e.what()), false, QString(), QString(), 1);
        // The web thread reads the loop's figures: it ends first.
        Web.reset();
        delete Loop;
        Loop = nullptr;
        MainForm = nullptr;
        throw;
    } catch (...) {
        // The loop's ports log while they close: gone before the log they write to.
        Web.reset();
        delete Loop;
        Loop = nullptr;
        MainForm = nullptr;
        throw;
    }
}

bool TMainForm::mendAlias(bool aliasFits)
{
    // The file and its key, and where the names are looked up: what to mend by hand.
    QString message = QString(InterfaceTexts[tx::sr13]).arg(common::Shortened(ALIAS), ConfigPath());
    if (aliasFits)
        message += u' '
                   + QString(InterfaceTexts[tx::al1])
                         .replace(QStringLiteral("%s"), db::AliasRegistry::defaultPaths().join(QStringLiteral("', '")));
    // Said before the question: a server started at login may show its box to no one, and a
    // script waiting on the start learns it failed.
    WriteLog(true, message, false, QString(), QString(), 1);
    common::reportStartFailure(message);
    if (!common::AskConfirm(message + u' ' + InterfaceTexts[tx::sr14]))
        return false;
    // Cancel ends the program as No does: the name is left as it was.
    TFormOption form(this, nullptr, true);
    if (common::execModal(form) != QDialog::Accepted)
        return false;
    // Everything saved takes effect as at any start.
    if (TCPServer) {
        for (const QString &address : TCPServer->GetAllowedIPs())
            TCPServer->RemoveAllowedIP(address);
    }
    try {
        ReadConfig();
    } catch (const ini::IniError &e) {
        throw std::runtime_error(withReason(InterfaceTexts[tx::sf3], ConfigPath(), e.systemReason()).toStdString());
    }
    return true;
}

TMainForm::~TMainForm()
{
    FormDestroy();
    // They point into the loop's lists, which went with the loop.
    Commands.reset();
    delete Corrections;
    Corrections = nullptr;
    if (MainForm == this)
        MainForm = nullptr;
}

// One entry per command of the drop-down menus, in menu order.
void TMainForm::buildMenus()
{
    struct Menu {
        QMenu *TMainForm::*menu;
        const char *name;
    };
    static const Menu menus[] = {
        {&TMainForm::popServer, "popServer"}, {&TMainForm::popAction, "popAction"},
        {&TMainForm::popTables, "popTables"}, {&TMainForm::popSetup, "popSetup"},
        {&TMainForm::PopHelp, "PopHelp"},
    };
    for (const Menu &m : menus) {
        this->*m.menu = new QMenu(this);
        (this->*m.menu)->setObjectName(QString::fromLatin1(m.name));
    }

    struct Item {
        QMenu *TMainForm::*menu;
        bool separatorBefore;
        QAction *TMainForm::*item;
        const char *name;
        int picture;
        void (TMainForm::*slot)();   // nullptr: connected with the controller commands
    };
    static const Item items[] = {
        {&TMainForm::popServer, false, &TMainForm::itemStart, "itemStart", 2, &TMainForm::itemStartClick},
        {&TMainForm::popServer, false, &TMainForm::itemStop, "itemStop", 4, &TMainForm::itemStopClick},
        {&TMainForm::popAction, false, &TMainForm::itemGetTrans, "itemGetTrans", 17, nullptr},
        {&TMainForm::popAction, true, &TMainForm::itemNullCounters, "itemNullCounters", 52, nullptr},
        {&TMainForm::popAction, true, &TMainForm::itemGet, "itemGet", 19, nullptr},
        {&TMainForm::popAction, false, &TMainForm::itemSet, "itemSet", 21, nullptr},
        {&TMainForm::popAction, true, &TMainForm::itemGetTime, "itemGetTime", 23, nullptr},
        {&TMainForm::popAction, false, &TMainForm::itemSetTime, "itemSetTime", 25, nullptr},
        {&TMainForm::popTables, false, &TMainForm::itemTArea, "itemTArea", 8, &TMainForm::itemTAreaClick},
        {&TMainForm::popTables, false, &TMainForm::itemTCount, "itemTCount", 10, &TMainForm::itemTCountClick},
        {&TMainForm::popTables, false, &TMainForm::itemTDoors, "itemTDoors", 12, &TMainForm::itemTDoorsClick},
        {&TMainForm::popTables, true, &TMainForm::itemTArhiv, "itemTArhiv", 14, &TMainForm::itemTArhivClick},
        {&TMainForm::popSetup, false, &TMainForm::itemSetup, "itemSetup", 41, &TMainForm::itemSetupClick},
        {&TMainForm::popSetup, true, &TMainForm::itemPack, "itemPack", 43, &TMainForm::itemPackClick},
        {&TMainForm::PopHelp, false, &TMainForm::itemAbout, "itemAbout", 36, &TMainForm::BtnHelpClick},
        {&TMainForm::PopHelp, false, &TMainForm::itemHelp, "itemHelp", 46, &TMainForm::itemHelpClick},
    };
    for (const Item &i : items) {
        QMenu *menu = this->*i.menu;
        if (i.separatorBefore)
            menu->addSeparator();
        QAction *action = menuItem(menu, i.name);
        this->*i.item = action;
        setPicture(action, i.picture);
        if (i.slot)
            connect(action, &QAction::triggered, this, i.slot);
    }
}

// The toolbar's buttons, each opening its drop-down menu; Exit ends the program.
void TMainForm::buildToolbar()
{
    struct Button {
        QToolButton *TMainForm::*button;
        const char *name;
        int width;
        QMenu *TMainForm::*menu;
        int picture;
    };
    static const Button buttons[] = {
        {&TMainForm::BtnServer, "BtnServer", 74, &TMainForm::popServer, 0},
        {&TMainForm::BtnAction, "BtnAction", 74, &TMainForm::popAction, 16},
        {&TMainForm::BtnTable, "BtnTable", 88, &TMainForm::popTables, 6},
        {&TMainForm::BtnService, "BtnService", 74, &TMainForm::popSetup, 34},
        {&TMainForm::BtnHelp, "BtnHelp", 74, &TMainForm::PopHelp, 36},
        {&TMainForm::BtnExit, "BtnExit", 60, nullptr, 37},
    };
    for (const Button &b : buttons) {
        if (b.button != &TMainForm::BtnServer)
            RzToolbar1->addSeparator();
        QToolButton *button = common::toolbarButton(RzToolbar1, b.name, b.width, b.menu ? this->*b.menu : nullptr);
        this->*b.button = button;
        setPicture(button, b.picture);
    }
    BtnAction->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(BtnAction, &QWidget::customContextMenuRequested, this,
            [this](const QPoint &at) { popAction->popup(BtnAction->mapToGlobal(at)); });
}

void TMainForm::buildComponents()
{
    setObjectName(QStringLiteral("MainForm"));
    setWindowIcon(serverImage(47));
    resize(kDesignWidth, kDesignHeight);
    move(kDesignLeft, kDesignTop);
    setMinimumSize(kMinWidth, kMinHeight);
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMaximizeButtonHint
                   | Qt::WindowCloseButtonHint);

    buildMenus();
    BuildTrayMenuAndToolbar();
    buildToolbar();

    RichView1 = new QPlainTextEdit(this);
    RichView1->setObjectName(QStringLiteral("RichView1"));
    RichView1->setReadOnly(true);
    // The caret keys move through the log: Ctrl+End to its end, Ctrl+Home to its start.
    RichView1->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    RichView1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    RichView1->setLineWrapMode(QPlainTextEdit::NoWrap);
    // The view follows new lines unless the user has scrolled up. The edit's own check looks at
    // the last line's place, which a wide line's horizontal bar hides after the fact, and the view
    // then stayed behind for good. Here a view standing at the end as it was before the lines
    // came goes to the new end. The position is read when the range changes, since the edit
    // moves it silently when it shows the caret (Ctrl+Home, Page Up).
    QScrollBar *logBar = RichView1->verticalScrollBar();
    connect(logBar, &QScrollBar::rangeChanged, this, [this, logBar](int, int maximum) {
        const bool atEnd = logBar->value() >= logEnd_;
        logEnd_ = maximum;
        if (atEnd)
            logBar->setValue(maximum);
    });
    QFont mono(QStringLiteral("Courier New"));
    mono.setStyleHint(QFont::Monospace);
    mono.setFixedPitch(true);
    RichView1->setFont(mono);
    QPalette pal = RichView1->palette();
    pal.setColor(QPalette::Base, pal.color(QPalette::ToolTipBase));
    pal.setColor(QPalette::Text, pal.color(QPalette::ToolTipText));
    RichView1->setPalette(pal);
    setCentralWidget(RichView1);

    RzStatusBar1 = new QStatusBar(this);
    RzStatusBar1->setObjectName(QStringLiteral("RzStatusBar1"));
    RzStatusBar1->setSizeGripEnabled(true);
    RzVersionInfoStatus1 = new QLabel(RzStatusBar1);
    RzVersionInfoStatus1->setObjectName(QStringLiteral("RzVersionInfoStatus1"));
    RzVersionInfoStatus1->setMinimumWidth(104);
    RzStatusBar1->addPermanentWidget(RzVersionInfoStatus1);
    setStatusBar(RzStatusBar1);

    CounetrsTimer = new QTimer(this);
    CounetrsTimer->setObjectName(QStringLiteral("CounetrsTimer"));
    CounetrsTimer->setInterval(1000);
    TransTimer = new QTimer(this);
    TransTimer->setObjectName(QStringLiteral("TransTimer"));
    TransTimer->setInterval(1000);
    EditCountTimer = new QTimer(this);
    EditCountTimer->setObjectName(QStringLiteral("EditCountTimer"));
    EditCountTimer->setInterval(100);

    // The designed state: everything enabled except Stop.
    setCommand(itemStop, false, 4, 5);
    setPicture(itemExit, 37);
    setRestoreState(false);

    connect(itemRestore, &QAction::triggered, this, &TMainForm::itemRestoreClick);
    connect(itemExit, &QAction::triggered, this, &TMainForm::BtnExitClick);
    connect(BtnExit, &QToolButton::clicked, this, &TMainForm::BtnExitClick);
    // The controller commands of the operations menu come with the link code.

    // F1 anywhere in the window opens the help contents.
    auto *f1 = new QShortcut(QKeySequence(Qt::Key_F1), this);
    f1->setContext(Qt::WindowShortcut);
    connect(f1, &QShortcut::activated, this, &TMainForm::itemHelpClick);
    // Ctrl+End and Ctrl+Home take the log to its end and its start also while a toolbar button
    // has the focus, as it has when the window opens; the log's own caret keys do the same.
    for (const auto &keyAndPlace : {std::pair{Qt::Key_End, QTextCursor::End}, std::pair{Qt::Key_Home, QTextCursor::Start}}) {
        auto *shortcut = new QShortcut(QKeySequence(Qt::CTRL | keyAndPlace.first), this);
        shortcut->setContext(Qt::WindowShortcut);
        const QTextCursor::MoveOperation to = keyAndPlace.second;
        connect(shortcut, &QShortcut::activated, this, [this, to] { RichView1->moveCursor(to); });
    }

    // F10 and the menu key drop the toolbar's menus down, as a menu bar's would.
    common::menuKeys(this, {BtnServer, BtnAction, BtnTable, BtnService, BtnHelp});

    const bool tray = env_.trayAvailable ? env_.trayAvailable() : QSystemTrayIcon::isSystemTrayAvailable();
    CreateTrayIcon(tray, serverImage(47), popTray);

    // By name: called from the worker too, and the call event is then made and freed inside Qt.
    log_.setMemoNotifier([this] { QMetaObject::invokeMethod(this, "DrainLog", Qt::QueuedConnection); });
}

// --- Settings -----------------------------------------------------------------------------------

void TMainForm::ReadConfig()
{
    const QString kDatabase = QStringLiteral("DATABASE"), kTimeopt = QStringLiteral("TIMEOPT"),
                  kSensopt = QStringLiteral("SENSOPT"), kMain = QStringLiteral("MAIN"),
                  kLanguage = QStringLiteral("LANGUAGE"), kDebug = QStringLiteral("DEBUG");
    // The missing keys are written together, once: each write replaces the whole file.
    ini::IniFile::Completion config(ConfigPath());

    ALIAS = config.completeString(kDatabase, QStringLiteral("ALIAS"), QStringLiteral("Ovimetra"),
                                  QStringLiteral("OVIMETRA"));

    // A product that is 0, negative or beyond the timer's range takes the fallback interval.
    TIMETOGETTRANS = config.completeInteger(kTimeopt, QStringLiteral("TIMETOGETTRANS"), QStringLiteral("10"), 10);
    TransTimer->setInterval(timerInterval(TIMETOGETTRANS, 60000, 600000));
    TIMETOGETCOUNTERS = config.completeInteger(kTimeopt, QStringLiteral("TIMETOGETCOUNTERS"), QStringLiteral("5"), 5);
    CounetrsTimer->setInterval(timerInterval(TIMETOGETCOUNTERS, 1000, 5000));
    TIMESYNCHRONIZE = config.completeYesNo(kTimeopt, QStringLiteral("TIMESYNCHRONIZE"), QStringLiteral("YES"),
                                           QStringLiteral("YES"));

    for (auto [key, member] : {std::pair{QStringLiteral("SENSCLOSEDEF"), &SENSCLOSEDEF},
                               std::pair{QStringLiteral("SENSOPENDEF"), &SENSOPENDEF}}) {
        *member = config.completeInteger(kSensopt, key, QStringLiteral("128"), 128);
        if (*member < 5 || *member > 255) {
            config.writeString(kSensopt, key, QStringLiteral("128"));
            *member = 128;
        }
    }

    TOTRAY = config.completeYesNo(kMain, QStringLiteral("TOTRAY"), QStringLiteral("NO"), QStringLiteral("NO"));
    setRestoreState(TOTRAY);

    config.complete(kMain, QStringLiteral("GETCOUNTS"), QStringLiteral("NO"));
    config.complete(kDatabase, QStringLiteral("PACK"), QStringLiteral("YES"));
    LOG = config.completeInteger(kMain, QStringLiteral("LOG"), QStringLiteral("1"), 1);
    PORT = config.completeInteger(kMain, QStringLiteral("PORT"), QStringLiteral("1024"), 1024);
    config.complete(kLanguage, QStringLiteral("LANG"), QStringLiteral("Ukr_srv.ini"));
    config.complete(kMain, QStringLiteral("RUNNING"), QStringLiteral("NO"));
    GETCOUNTS = config.readYesNo(kMain, QStringLiteral("GETCOUNTS"), QStringLiteral("NO"));
    RUNNING = config.readYesNo(kMain, QStringLiteral("RUNNING"), QStringLiteral("NO"));

    if (TCPServer)
        TCPServer->AddAllowedIP(QStringLiteral("127.0.0.1"));
    if (TCPServer && config.valueExists(kMain, QStringLiteral("IPALLOWED"))) {
        for (const QString &ip : allowedAddresses(config.readString(kMain, QStringLiteral("IPALLOWED"), QString())))
            TCPServer->AddAllowedIP(common::CanonicalIP(ip));
    }

    // A start without language files ends at their box and writes nothing after it.
    if (!common::findLanguageFiles(dataDir_, QStringLiteral("_srv.ini")).isEmpty())
        config.complete(kDebug, QStringLiteral("DEBUG_COUNTERS"), QStringLiteral("0"));
    config.write();
    if (common::noLanguageFiles(dataDir_, QStringLiteral("_srv.ini"), this))
        throw ProgramEnd{1};
    LoadLanguage(config.readString(kLanguage, QStringLiteral("LANG"), QStringLiteral("Ukr_srv.ini")));
    ApplyLanguage();

    DEBUG_COUNTERS = config.readInteger(kDebug, QStringLiteral("DEBUG_COUNTERS"), 0) != 0;

    // Not written when missing: the settings dialog writes it. A value out of range is left in
    // the file for its owner to mend, and said in the log.
    const QString nearFull = config.readString(kMain, QStringLiteral("NEARFULL"), QString());
    NEARFULL = common::kNearFullDefault;
    if (const auto percent = common::parseNearFull(nearFull))
        NEARFULL = *percent;
    else if (config.valueExists(kMain, QStringLiteral("NEARFULL")))
        WriteLog(true, QString(InterfaceTexts[tx::hc2]).arg(ConfigPath(), nearFull, QString::number(common::kNearFullDefault)), false,
                 QString(), QString(), 1);
}

void TMainForm::placeWindow(const QString &value)
{
    const QRect area = workAreaOf(env_);
    const Placement p = parsePlacement(value, area);
    if (p.top)
        move(x(), *p.top);
    if (p.left)
        move(*p.left, y());
    if (p.height)
        resize(width(), *p.height);
    if (p.width)
        resize(*p.width, height());
    // The whole window, frame and title included, on the work area and no larger than it (at
    // least its least size); placed again once the window manager has framed it.
    const QRect stored = geometry();
    common::placeWindow(
        this,
        [](const QRect &frame, const QRect &workArea) {
            const QSize size = frame.size().boundedTo(workArea.size());
            return QRect(common::keepInside(frame.topLeft(), size, workArea), size);
        },
        env_.workArea);
    // Bounded by the work area, here or by the reading: said in the log.
    const QRect anywhere(-(1 << 28), -(1 << 28), 1 << 29, 1 << 29);
    const Placement unbounded = parsePlacement(value, anywhere);
    const bool bounded = geometry() != stored || unbounded.top != p.top || unbounded.left != p.left
                         || unbounded.height != p.height || unbounded.width != p.width;
    if (bounded) {
        QString shown = value.left(40);
        if (shown.size() < value.size())
            shown += QStringLiteral("...");
        WriteLog(false, QString(InterfaceTexts[tx::lg45]).replace(QStringLiteral("%s"), shown), false, QString(),
                 QString(), 1);
    }
}

// --- Texts --------------------------------------------------------------------------------------

void TMainForm::LoadLanguage(const QString &fileName)
{
    common::loadLanguageFile(InterfaceTexts, dataDir_, fileName);
    const auto &t = InterfaceTexts;
    IndicatorNames = {t[tx::df0],
                      t[tx::df1],
                      t[tx::df2] + QStringLiteral(" 1->2"),
                      t[tx::df2] + QStringLiteral(" 2->1"),
                      t[tx::df3] + QStringLiteral(" 1->2"),
                      t[tx::df3] + QStringLiteral(" 2->1"),
                      t[tx::df3] + QStringLiteral(" 1<->2")};

    common::ApplyDialogTexts(t);
    log_.setLabels({t[tx::lg1], t[tx::lg2], t[tx::s15]});
}

void TMainForm::ApplyLanguage()
{
    const auto &t = InterfaceTexts;
    setWindowTitle(t[tx::ca0]);
    if (RzTrayIcon1)
        RzTrayIcon1->setToolTip(t[tx::ca0]);
    RzVersionInfoStatus1->setText(t[tx::ca7] + u' ' + common::GetFileVersionText());
    BtnServer->setText(t[tx::cm10]);
    itemStart->setText(t[tx::cm11]);
    itemStop->setText(t[tx::cm12]);
    BtnTable->setText(t[tx::cm20]);
    itemTArea->setText(t[tx::ca3]);
    itemTCount->setText(t[tx::ca4]);
    itemTDoors->setText(t[tx::ca5]);
    itemTArhiv->setText(t[tx::cm24]);
    BtnAction->setText(t[tx::cm30]);
    itemSet->setText(t[tx::cm31]);
    itemGet->setText(t[tx::cm32]);
    itemGetTrans->setText(t[tx::cm33]);
    itemGetTime->setText(t[tx::cm35]);
    itemSetTime->setText(t[tx::cm36]);
    itemNullCounters->setText(t[tx::cm37]);
    BtnService->setText(t[tx::cm40]);
    itemSetup->setText(t[tx::cm41]);
    itemPack->setText(t[tx::cm42]);
    BtnHelp->setText(t[tx::cm70]);
    itemAbout->setText(t[tx::cm71]);
    itemHelp->setText(t[tx::cm70]);
    BtnExit->setText(t[tx::cm80]);
    itemRestore->setText(t[tx::cm81]);
    itemExit->setText(t[tx::cm80]);
    // Alt letters of the language just taken: a toolbar button's opens its menu.
    common::giveLetters({BtnServer, BtnAction, BtnTable, BtnService, BtnHelp, BtnExit});
    for (QMenu *menu : {popServer, popAction, popTables, popSetup, PopHelp, popTray})
        common::giveLetters(menu);
}

// --- Commands -----------------------------------------------------------------------------------

int TMainForm::Picture(const QObject *command)
{
    return common::CommandPicture(command);
}

void TMainForm::setPicture(QObject *command, int picture)
{
    common::SetCommandPicture(command, picture, serverImage(picture));
}

void TMainForm::setCommand(QObject *command, bool enabled, int pictureEnabled, int pictureDisabled)
{
    if (auto *a = qobject_cast<QAction *>(command))
        a->setEnabled(enabled);
    else if (auto *w = qobject_cast<QWidget *>(command))
        w->setEnabled(enabled);
    setPicture(command, enabled ? pictureEnabled : pictureDisabled);
}

void TMainForm::UpdateMenuState(bool stopped, bool idle)
{
    idle_ = idle;
    const bool free = stopped && idle;
    setCommand(itemStop, !stopped && idle, 4, 5);
    setCommand(itemGetTrans, idle, 17, 18);
    setCommand(itemNullCounters, idle, 52, 52);
    setCommand(itemStart, free, 2, 3);
    setPicture(BtnServer, free ? 0 : 1);
    setCommand(itemTArea, free, 8, 9);
    setCommand(itemTCount, free, 10, 11);
    setCommand(itemTDoors, free, 12, 13);
    setCommand(itemGet, free, 19, 20);
    setCommand(itemSet, free, 21, 22);
    setCommand(itemGetTime, free, 23, 24);
    setCommand(itemSetTime, free, 25, 26);
    setCommand(BtnExit, free, 37, 38);
    setCommand(itemExit, free, 37, 38);
    setCommand(BtnService, free, 34, 35);
}

void TMainForm::itemStartClick()
{
    UpdateMenuState(false, false);
    // Counts from before a Stop may be stale (counters reset meanwhile): every hall has no count
    // until the first round of this run, as after the program's start.
    endCounts(true);
    const bool running = env_.startServer ? env_.startServer(*this) : false;
    Stopped = !running;
    UpdateMenuState(!running, true);
}

void TMainForm::endCounts(bool newRun)
{
    if (TOvmetTCPServer *service = TCPServer ? TCPServer->Service() : nullptr)
        service->Halls().EndCounts(newRun);
    if (Web)
        Web->Refresh();
}

void TMainForm::itemStopClick()
{
    UpdateMenuState(false, false);
    if (env_.stopServer)
        env_.stopServer(*this);
    Stopped = true;
    // A count is valid only while it is polled.
    endCounts(false);
    UpdateMenuState(true, true);
}

DirectoryContext TMainForm::directoryContext()
{
    DirectoryContext ctx;
    ctx.databaseDir = DatabaseDir;
    ctx.database = Loop && !DatabaseDir.isEmpty() ? &Loop->Database() : nullptr;
    ctx.texts = &InterfaceTexts;
    ctx.registry = TCPServer.get();
    ctx.sensCloseDef = SENSCLOSEDEF;
    ctx.sensOpenDef = SENSOPENDEF;
    ctx.indicatorNames = IndicatorNames;
    return ctx;
}

// A hall written or deleted in a directory joins the polled halls at the next Start.
void TMainForm::hallsChanged()
{
    if (env_.reloadAreaList)
        env_.reloadAreaList(*this);
}

void TMainForm::itemTAreaClick()
{
    const DirectoryContext ctx = directoryContext();
    try {
        TFormArea form(this, ctx);
        common::execModal(form);
        if (form.Changed)
            hallsChanged();
    } catch (const FormError &e) {
        common::ShowApplicationError(e.message());
    }
}

void TMainForm::itemTCountClick()
{
    const DirectoryContext ctx = directoryContext();
    TFormCounter form(this, ctx);
    common::execModal(form);
    if (form.Changed && env_.buildPortList)
        env_.buildPortList(*this);
}

void TMainForm::itemTDoorsClick()
{
    const DirectoryContext ctx = directoryContext();
    try {
        TFormDoor form(this, ctx);
        common::execModal(form);
        if (form.AreasChanged)
            hallsChanged();
    } catch (const FormError &e) {
        common::ShowApplicationError(e.message());
    }
}

void TMainForm::itemSetupClick()
{
    TFormOption form(this, this);
    common::execModal(form);
}

void TMainForm::packTables(PackMode mode)
{
    TPack pack(nullptr, mode, &InterfaceTexts);
    pack.Directory = DatabaseDir;
    pack.Log = [this](const QString &line) { WriteLog(true, line, false, {}, {}, 1); };
    common::execModal(pack);
}

// The programs read in key order without the .cdx; other readers of the tables rely on it.
void TMainForm::logMissingDirectoryTables()
{
    if (DatabaseDir.isEmpty())
        return;
    QStringList missing;
    for (const tables::Layout *l : {&tables::spArea(), &tables::spCount(), &tables::spDoor()})
        if (db::Table::find(DatabaseDir, l->fileName).isEmpty())
            missing << l->fileName;
    if (missing.isEmpty())
        return;
    const QString folder = QDir::cleanPath(DatabaseDir);
    // A folder without any of them is a new site's: say how to make its database. One that lost
    // some of them needs its backup; a new database there would be refused.
    const QString line = missing.size() == 3
                             ? QString(InterfaceTexts[tx::db1]).arg(folder, NewDatabaseCommand(folder))
                             : QString(InterfaceTexts[tx::db2]).arg(folder, missing.join(QStringLiteral(", ")));
    WriteLog(true, line, false, QString(), QString(), 1);
}

namespace {
// A word for a POSIX shell: as it is when it holds nothing the shell would take apart.
QString shellWord(const QString &word)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_@%+=:,./-]+$"));
    if (plain.match(word).hasMatch())
        return word;
    return u'\'' + QString(word).replace(QStringLiteral("'"), QStringLiteral("'\\''")) + u'\'';
}
} // namespace

QString TMainForm::NewDatabaseCommand(const QString &folder) const
{
    // The tool as installed beside the program, or where the build puts it; else by its name alone.
    const QString name = QStringLiteral("ovimetra-sampledb");
    QString tool = name;
    for (const QString &place : {programDir_ + name, programDir_ + QStringLiteral("../tools/sample-db/") + name})
        if (QFileInfo(place).isExecutable() && QFileInfo(place).isFile()) {
            tool = QDir::cleanPath(QFileInfo(place).absoluteFilePath());
            break;
        }
    return shellWord(tool) + u' ' + shellWord(folder) + QStringLiteral(" --empty --alias ") + shellWord(ALIAS.trimmed());
}

QString TMainForm::indexFaultText(const tables::IndexFault &fault) const
{
    switch (fault.kind) {
    case tables::IndexFault::None:
        break;
    case tables::IndexFault::NoFile:
        return InterfaceTexts[tx::ix2];
    case tables::IndexFault::Unreadable:
        return InterfaceTexts[tx::ix6];
    case tables::IndexFault::OtherTag:
        return QString(InterfaceTexts[tx::ix3]).arg(fault.tag);
    case tables::IndexFault::KeyCount:
        return QString(InterfaceTexts[tx::ix4]).arg(fault.keys).arg(fault.records);
    case tables::IndexFault::OtherKeys:
        return InterfaceTexts[tx::ix5];
    }
    return {};
}

void TMainForm::mendIndexes()
{
    if (DatabaseDir.isEmpty())
        return;
    for (const tables::PackEntry &table : tables::packTables()) {
        // A table that cannot be read at all is no matter for its index: packing cannot mend it.
        if (const QString dbf = db::Table::find(DatabaseDir, table.fileName); !dbf.isEmpty()) {
            try {
                db::OpenOptions readOnly;
                readOnly.readOnly = true;
                db::Table::open(DatabaseDir, table.fileName, readOnly);
            } catch (const db::DbError &) {
                WriteLog(true, InterfaceTexts[tx::er41] + QStringLiteral(" '") + QFileInfo(dbf).fileName() + u'\'',
                         false, QString(), QString(), 1);
                continue;
            }
        }
        const tables::IndexMend mend = tables::MendIndex(DatabaseDir, table);
        if (mend.damage.isEmpty())
            continue;
        if (mend.failure.isEmpty()) {
            WriteLog(false, InterfaceTexts[tx::ix1] + QStringLiteral(" '") + mend.cdxName + u'\'', false, QString(),
                     QString(), 1);
            continue;
        }
        const QString detail = common::RefusalDetail(refusalTexts(InterfaceTexts), mend.systemError,
                                                     mend.systemError != 0 ? QString() : mend.failure, mend.refused);
        // A folder that refuses new files, or a full disk, refuses the pack too: what to do instead.
        if (common::FolderRefuses(mend.systemError))
            WriteLog(true, QString(InterfaceTexts[tx::ix7]).arg(mend.cdxName, indexFaultText(mend.fault)) + detail,
                     false, QString(), QString(), 1);
        else
            WriteLog(true, InterfaceTexts[tx::er40] + QStringLiteral(" '") + mend.cdxName + QStringLiteral("' (")
                         + indexFaultText(mend.fault) + u')' + detail,
                     false, QString(), QString(), 1);
    }
}

void TMainForm::itemPackClick()
{
    if (!common::AskConfirm(InterfaceTexts[tx::sk4]))
        return;
    packTables(PackMode::Menu);
    if (env_.loadAreas)
        env_.loadAreas(*this);
    if (env_.buildPortList)
        env_.buildPortList(*this);
}

void TMainForm::itemTArhivClick()
{
    QDate date;
    {
        TArchDate dialog(nullptr);
        dialog.setWindowTitle(InterfaceTexts[tx::ca6]);
        dialog.txtDate->setText(InterfaceTexts[tx::sd1]);
        dialog.btnOk->setText(InterfaceTexts[tx::sd2]);
        dialog.btnCancel->setText(InterfaceTexts[tx::sd3]);
        dialog.theDate->setDate(clock_seam::now().date());
        if (common::execModal(dialog) != TArchDate::kOk)
            return;
        date = dialog.theDate->date();
    }
    const QString name = tables::dayTableName(date);
    if (DatabaseDir.isEmpty() || files::findNoCase(DatabaseDir, name).isEmpty()) {
        common::ShowError(InterfaceTexts[tx::er08]);
        return;
    }
    try {
        TFormArch form(this, date, DatabaseDir, InterfaceTexts);
        form.setWindowTitle(InterfaceTexts[tx::ca6] + u' ' + date.toString(QStringLiteral("dd.MM.yyyy")));
        common::execModal(form);
    } catch (const FormError &e) {
        common::ShowApplicationError(e.message());
    }
}

void TMainForm::BtnHelpClick()
{
    TFormAbout::Execute(this, InterfaceTexts[tx::ca0], InterfaceTexts[tx::cm71], InterfaceTexts[tx::ca7],
                        {InterfaceTexts[tx::ca8], QString(), InterfaceTexts[tx::ca9], QString(),
                         QString(InterfaceTexts[tx::ab1]).replace(QStringLiteral("%s"), programDir_)});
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
    if (!idle_) {
        // Start, Stop or a command is in hand: end once it is done.
        QTimer::singleShot(100, this, &TMainForm::TerminateRequested);
        return;
    }
    if (terminating_)
        return;
    terminating_ = true;
    if (!Stopped)
        itemStopClick();
    EndProgram();
}

// --- Showing and hiding -------------------------------------------------------------------------

void TMainForm::setRestoreState(bool enabled)
{
    setCommand(itemRestore, enabled, 39, 40);
}

// --- Log ----------------------------------------------------------------------------------------

void TMainForm::WriteLog(bool isError, const QString &text, bool blankLineBefore, const QString &portText,
                         const QString &controllerText, int level)
{
    log_.write(isError, text, blankLineBefore, portText, controllerText, level);
}

void TMainForm::UpdateAreaCounts()
{
    TOvmetTCPServer *service = TCPServer ? TCPServer->Service() : nullptr;
    // A pass handled while Stop waits for the worker counts no more: the halls end with the run.
    if (!service || !Loop || !Loop->Started)
        return;
    const HallDoorQuery query = [this](const QString &hall) -> std::optional<std::vector<DoorRow>> {
        try {
            return directory::HallDoors(Loop->Database(), hall);
        } catch (const db::DbError &e) {
            throw common::WithFullPath(e, DatabaseDir);
        }
    };
    std::vector<std::pair<QString, qint64>> valid;
    server::UpdateAreaCounts(AreaList, Loop->ControllerCounterList.Snapshot(), query, service->Halls(), *this,
                             InterfaceTexts, &valid);
    // After the totals: a reader never sees this round's mark beside the last round's states.
    if (Loop->LastRoundQueuedAt >= 0)
        service->Halls().MarkRound(Loop->LastRoundQueuedAt, RoundAllowanceMs(Loop->PollingNow().PeriodMs, Loop->LastRoundMs));
    Loop->RecordCounts(valid, clock_seam::now(), &service->Halls());
    if (Web)
        Web->Refresh();
}

void TMainForm::StartChain()
{
    setChain(nullptr, QString());
    const QString section = QStringLiteral("CHAIN");
    const ini::IniFile config(ConfigPath());
    const QString site = config.readString(section, QStringLiteral("SITE"), QString()).trimmed();
    const QString connection = config.readString(section, QStringLiteral("CONNECTION"), QString()).trimmed();
    if (site.isEmpty() && connection.isEmpty())
        return; // off: the site's folder is its only record
    const auto &t = InterfaceTexts;
    const QString file = ConfigPath();
    auto refuse = [&](const QString &key, const QString &why) {
        WriteLog(true, QString(t[tx::ch4]).arg(key, file, why), false, QString(), QString(), 1);
    };
    if (site.isEmpty() || connection.isEmpty())
        return refuse(site.isEmpty() ? QStringLiteral("SITE") : QStringLiteral("CONNECTION"), t[tx::ch7]);
    if (!chain::ValidSiteName(site))
        return refuse(QStringLiteral("SITE"), t[tx::ch5]);
    if (const QString problem = chain::ConnectionProblem(connection); !problem.isEmpty())
        return refuse(QStringLiteral("CONNECTION"), problem == QLatin1String("password") ? QString(t[tx::ch6]) : problem);
    // A value libpq reads but refuses only when it connects: said once here, not at every try.
    if (const ConnectionFault fault = connectionFault(connection); fault.kind == ConnectionFault::BadValue)
        return refuse(QStringLiteral("CONNECTION"), fault.reason);

    // The shipper's thread writes its lines itself (the log may be written from any thread), in
    // the words of the language in use now.
    chain::ShipperEvents events;
    // Only where the log may say it: host, port, database and user.
    const QString logged = chain::LoggedConnection(connection);
    events.stopped = [this, text = QString(t[tx::ch1]), logged](const QString &why) {
        WriteLog(true, text.arg(logged, why), false, QString(), QString(), 1);
    };
    events.caughtUp = [this, text = QString(t[tx::ch2])](const QString &server) {
        WriteLog(false, text.arg(server), false, QString(), QString(), 1);
    };
    events.refused = [this, text = QString(t[tx::ch3]), site, file](const QString &other) {
        WriteLog(true, text.arg(site, other, file), false, QString(), QString(), 1);
    };
    events.setAside = [this, text = QString(t[tx::ch11]), logged](const chain::SetAsideRow &row) {
        WriteLog(true, text.arg(row.file).arg(row.record).arg(logged, row.reason), false, QString(), QString(), 1);
    };
    events.slow = [this, text = QString(t[tx::ch12]), logged](const QString &why) {
        WriteLog(false, text.arg(logged, why), false, QString(), QString(), 1);
    };
    auto shipper = std::make_unique<chain::Shipper>(DatabaseDir, site, connection.toStdString(), std::move(events));
    shipper->Start();
    setChain(std::move(shipper), site);
}

void TMainForm::setChain(std::unique_ptr<chain::Shipper> shipper, const QString &site)
{
    std::unique_ptr<chain::Shipper> old;
    {
        std::lock_guard hold(ChainLock);
        old = std::move(Chain);
        Chain = std::move(shipper);
        ChainSite = site;
    }
    // Stopped outside the lock: its stop may take a second, and /metrics waits for nothing.
    old.reset();
}

void TMainForm::StartWeb()
{
    Web.reset();
    if (WebStatus)
        WebStatus->hide();
    TOvmetTCPServer *service = TCPServer ? TCPServer->Service() : nullptr;
    if (!service)
        return;
    const web::WebConfig config = web::ReadWebSettings(ConfigPath());
    const web::WebSettings &settings = config.settings;
    const QString &port = config.portText;
    const bool numeric = config.portNumeric;
    if (settings.Port == 0 && numeric)
        return;

    // Well below the open-files limit, whatever number of web clients comes.
    web::WebLimits limits = web::LimitsForOpenFiles(OpenFilesLimit());
    limits.anyFreePort = env_.webAnyFreePort;
    auto page = std::make_unique<web::WebThread>(service->Halls(), limits);
    // Both run on the web thread: they read the chain under its lock, and the loop's polling copy
    // and atomics, its counter list's size and the monitor service's count, each safe across
    // threads.
    page->MoreMetrics = [this] {
        std::lock_guard hold(ChainLock);
        return Chain ? chain::MetricsText(ChainSite, Chain->Figures()).toUtf8() : QByteArray();
    };
    page->Figures = [this, service] {
        web::ServerFigures f;
        f.MonitorsConnected = service->ConnectionCount();
        // Without the loop nothing polls: no count is current.
        f.PollingPeriodMs = 0;
        if (Loop) {
            // One copy: running, the period and the answers change together.
            const ServerLoop::Polling polling = Loop->PollingNow();
            f.Running = polling.Running;
            f.PollingPeriodMs = polling.PeriodMs;
            f.ControllersPolled = Loop->ControllerCounterList.Count();
            f.ControllersAnswering = polling.Answering;
            if (const qint64 ms = Loop->LastRoundMs; ms >= 0)
                f.LastRoundSeconds = ms / 1000.0;
            f.Rounds = Loop->RoundsDone.load();
            f.TransactionsStored = Loop->TransactionsStored.load();
        }
        return f;
    };
    const web::WebFailure failure = numeric ? page->Start(settings)
                                            : web::WebFailure{web::WebFailure::BadPort, QStringLiteral("PORT"), {}, port, {}, {}};
    const auto &t = InterfaceTexts;
    const QString file = ConfigPath();
    QString message;
    switch (failure.kind) {
    case web::WebFailure::None:
        break;
    case web::WebFailure::BadPort:
    case web::WebFailure::BadAddress:
        message = QString(t[tx::wb4]).arg(failure.reason, failure.key, file);
        break;
    case web::WebFailure::PortTaken:
        message = QString(t[tx::wb2]).arg(QString::number(settings.Port), file);
        break;
    case web::WebFailure::PortRefused:
        message = QString(t[tx::wb3]).arg(QString::number(settings.Port),
                                          settings.Address.isEmpty() ? QStringLiteral("*") : settings.Address, file,
                                          failure.reason);
        break;
    case web::WebFailure::HalfTls:
        message = QString(t[tx::wb17]).arg(failure.key, file, failure.otherKey, failure.otherFile);
        break;
    case web::WebFailure::FileUnreadable:
        message = QString(t[tx::wb5]).arg(failure.file, failure.key, file, failure.reason);
        break;
    case web::WebFailure::NoCertificate:
        message = QString(t[tx::wb5]).arg(failure.file, failure.key, file, t[tx::wb6]);
        break;
    case web::WebFailure::NoPrivateKey:
        message = QString(t[tx::wb5]).arg(failure.file, failure.key, file, t[tx::wb7]);
        break;
    case web::WebFailure::KeyMismatch:
        message = QString(t[tx::wb18]).arg(failure.file, file, failure.otherFile,
                                           failure.reason.isEmpty() ? QString() : QStringLiteral(" (") + failure.reason + u')');
        break;
    }
    if (!message.isEmpty()) {
        WriteLog(true, message, true, QString(), QString(), 1);
        return;
    }
    Web = std::move(page);
    WriteLog(false, QString(t[tx::wb1]).arg(Web->Url()), true, QString(), QString(), 1);
    if (!WebStatus) {
        WebStatus = new QLabel(RzStatusBar1);
        WebStatus->setObjectName(QStringLiteral("WebStatus"));
        WebStatus->setTextInteractionFlags(Qt::TextSelectableByMouse);
        RzStatusBar1->addWidget(WebStatus);
    }
    WebStatus->setText(Web->Url());
    WebStatus->show();
}

void TMainForm::DrainLog()
{
    for (const ServerLog::MemoOp &op : log_.takeMemoOps()) {
        if (op.kind == ServerLog::MemoOp::Clear)
            RichView1->clear();
        else
            RichView1->appendPlainText(op.line);
    }
}

// --- Start and end ------------------------------------------------------------------------------

void TMainForm::FormCreate()
{
    DeleteTempFiles();
}

void TMainForm::DeleteTempFiles()
{
    // Only the program's own directory: the temporary answer tables are never looked for
    // wherever the process happens to stand.
    common::DeleteTempTables(programDir_);
}

void TMainForm::lockDatabaseFolder()
{
    const QString path = DatabaseDir + QLatin1String(kDatabaseLockFile);
    switch (databaseLock_.acquire(path, files::lockFileMode(DatabaseDir))) {
    case files::FileLock::Result::Held:
        // Only to name the holder to whoever is kept out: a note that cannot be written names no one.
        databaseLock_.writeNote(holderNote(thisHolder()));
        return;
    case files::FileLock::Result::Busy: {
        QString message = QString(InterfaceTexts[tx::lk1]).arg(QDir::toNativeSeparators(QDir::cleanPath(DatabaseDir)));
        if (const std::optional<LockHolder> holder = parseHolderNote(databaseLock_.note())) {
            const QString unknown = QStringLiteral("?");
            const auto known = [&unknown](const QString &s) { return s.isEmpty() ? unknown : s; };
            const QString since = holder->since.isValid()
                                      ? holder->since.toLocalTime().toString(QStringLiteral("dd.MM.yyyy hh:mm:ss"))
                                      : unknown;
            message += u' ' + QString(InterfaceTexts[tx::lk2]).arg(known(holder->user), known(holder->host), known(holder->pid), since);
        }
        // What to do: the computer named where the holder wrote it.
        if (const std::optional<LockHolder> holder = parseHolderNote(databaseLock_.note()); holder && !holder->host.isEmpty())
            message += u' ' + QString(InterfaceTexts[tx::lk5]).arg(holder->host);
        else
            message += u' ' + InterfaceTexts[tx::lk6];
        throw std::runtime_error(message.toStdString());
    }
    case files::FileLock::Result::Failed:
        break;
    }
    const int err = databaseLock_.error();
    if (err == ENOLCK || err == EOPNOTSUPP) {
        // A shared folder whose file system takes no locks: the server works, unguarded, and says so.
        WriteLog(true, QString(InterfaceTexts[tx::lk4]).arg(QDir::toNativeSeparators(QDir::cleanPath(DatabaseDir)), qt_error_string(err)),
                 false, QString(), QString(), 1);
        return;
    }
    const common::RefusalTexts words = refusalTexts(InterfaceTexts);
    QString message = QString(InterfaceTexts[tx::lk3]).arg(path, common::RefusalReason(words, err, qt_error_string(err)));
    if (const QString advice = common::LockRefusalAdvice(words, path, err); !advice.isEmpty())
        message += u' ' + advice;
    throw std::runtime_error(message.toStdString());
}

void TMainForm::warnOfUnwritableFolder()
{
    const int err = common::FolderWriteError(DatabaseDir);
    if (err == 0)
        return;
    // Said at once: otherwise the first sign would be a download refused minutes later.
    const common::RefusalTexts words = refusalTexts(InterfaceTexts);
    QString line = QString(InterfaceTexts[tx::dw1])
                       .arg(QDir::toNativeSeparators(QDir::cleanPath(DatabaseDir)),
                            common::RefusalReason(words, err, qt_error_string(err)));
    if (const QString advice = common::RefusalAdvice(words, err, DatabaseDir); !advice.isEmpty())
        line += u' ' + advice;
    WriteLog(true, line, false, QString(), QString(), 1);
}

void TMainForm::FormDestroy()
{
    // The page reads the service's halls and the loop's figures: it goes first.
    Web.reset();
    setChain(nullptr, QString());
    if (TCPServer) {
        TCPServer->StopServer();
        TCPServer.reset();
    }
    if (!Stopped && env_.stopServer)
        env_.stopServer(*this);
    // Whatever the hooks did, no worker outlives the window.
    if (Loop && Loop->Running())
        Loop->Stop();
    Stopped = true;
    AreaList.clear();
    try {
        ini::IniFile(ConfigPath())
            .writeString(QStringLiteral("FORMS"), QStringLiteral("MAIN"), placementText(y(), x(), height(), width()));
    } catch (const std::exception &) {
        // A settings file that cannot be written keeps its old placement.
    }
    DeleteTempFiles();
    // The port list with its ports goes with the loop, while the log still exists.
    delete Loop;
    Loop = nullptr;
}

} // namespace server
