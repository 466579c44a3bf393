#include "reports/app/mainform.h"

#include "common/widgets/letters.h"
#include "common/widgets/dialogs.h"
#include "common/widgets/formparts.h"
#include "common/widgets/application.h"
#include "common/widgets/dialogtexts.h"
#include "common/widgets/formabout.h"
#include "common/functions.h"
#include "common/widgets/glyphicon.h"
#include "common/widgets/modal.h"
#include "common/widgets/placement.h"
#include "platform/db/aliases.h"
#include "platform/db/dbf.h"
#include "platform/help/help.h"
#include "platform/files/tempfiles.h"
#include "platform/ini/inifile.h"
#include "platform/text/cp1251.h"
#include "reports/app/chainsetting.h"
#include "reports/app/formoption.h"
#include "reports/app/formwait.h"
#include "reports/app/namedialogs.h"
#include "reports/app/reportfile.h"
#include "reports/app/texts.h"
#include "reports/engine/entries.h"
#include "reports/engine/texts.h"
#include "reports/export/reportexport.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHash>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProxyStyle>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QToolBar>
#include <QToolButton>

namespace reports {

TMainForm *MainForm = nullptr;

namespace {

const QString kProgramName = QStringLiteral("ReportOvimetra");
const QString kDatabase = QStringLiteral("DATABASE");
const QString kLanguage = QStringLiteral("LANGUAGE");
const QString kForms = QStringLiteral("FORMS");
const QString kMain = QStringLiteral("MAIN");

// The pictures of the commands, drawn: a glyph on a coloured square; the disabled forms grey.
QIcon reportImage(int index)
{
    const char *glyph = "";
    QRgb colour = 0xff9a9a9a;
    switch (index) {
    case 27: glyph = "M"; colour = 0xff2e8b3a; break;
    case 28: glyph = "+"; colour = 0xff2e8b3a; break;
    case 29: glyph = "≡"; colour = 0xff15808a; break;
    case 30: glyph = "R"; colour = 0xff15808a; break;
    case 34: glyph = "✎"; colour = 0xff8a5a15; break;
    case 36: glyph = "?"; colour = 0xff1f5fa8; break;
    case 37: glyph = "×"; colour = 0xffc0392b; break;
    case 41: glyph = "✎"; colour = 0xff8a5a15; break;
    case 45: glyph = "R"; break;
    case 46: glyph = "?"; colour = 0xff1f5fa8; break;
    case 48: glyph = "−"; colour = 0xffc0392b; break;
    case 49: glyph = "−"; break;
    case 50: glyph = "A"; colour = 0xff1f5fa8; break;
    case 51: glyph = "A"; break;
    default: break;
    }
    return common::GlyphIcon(glyph, colour);
}

// At least 60 wide; a longer caption ("Мастер отчетов") widens its button.
QToolButton *toolButton(QToolBar *bar, const char *name, QMenu *menu = nullptr)
{
    QToolButton *b = common::toolbarButton(bar, name, 60, menu);
    b->setMinimumHeight(0);
    return b;
}

QMenu *subMenu(QMenu *parent, const char *name)
{
    auto *m = new QMenu(parent);
    m->setObjectName(QString::fromLatin1(name));
    parent->addMenu(m);
    return m;
}

QAction *item(QMenu *menu, const char *name)
{
    auto *a = menu->addAction(QString());
    a->setObjectName(QString::fromLatin1(name));
    return a;
}

// A menu longer than the screen scrolls (arrows at its ends, the wheel, and the keys, which keep
// the highlighted item in view) instead of spreading into columns wider than the screen.
class ScrollingMenuStyle : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                  QStyleHintReturn *returnData) const override
    {
        if (hint == QStyle::SH_Menu_Scrollable)
            return 1;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

int leadingNumber(const QString &part)
{
    bool ok = false;
    const int v = part.trimmed().toInt(&ok, 10);
    return ok ? v : 0;
}

} // namespace

std::optional<QPoint> storedMainPosition(const QString &value, QSize frame, const QRect &workArea)
{
    const qsizetype semi = value.indexOf(u';');
    if (semi < 0)
        return std::nullopt;
    const QPoint stored(leadingNumber(value.mid(semi + 1)), leadingNumber(value.left(semi)));
    return common::keepInside(stored, frame, workArea);
}

TMainForm::TMainForm(ReportsEnvironment env, QWidget *parent)
    : common::TrayWindow(parent), InterfaceTexts(reportLanguageKeys()), env_(std::move(env)),
      places_(makeReportsPlaces(env_.programDir, env_.reportDir))
{
    MainForm = this;
    if (env_.programDir.isEmpty())
        help::setFolder(places_.dataDir);
    try {
        buildComponents();
        ConfigFileName = reportsSettingsFileName();
        // Left by a copy killed while it saved; a file another copy is writing is held, and stays.
        files::removeStaleTemporaries(places_.settingsDir, [this](const QString &target) {
            return text::sameText(target, ConfigFileName);
        });
        const QFileInfo reportFile(ReportFilePath());
        files::removeStaleTemporaries(reportFile.absolutePath(), [&reportFile](const QString &target) {
            return target == reportFile.fileName();
        });
        exporting::removeLeftWorkFolders();
        try {
            ReadConfig();
        } catch (const ini::IniError &) {
            // Reading still works: the message comes in the configured language.
            LoadLanguage(ini::IniFile(ConfigPath()).readString(kLanguage, QStringLiteral("LANG"), QStringLiteral("Ukr_rpt.ini")));
            common::ShowStartFailure(QString(InterfaceTexts[tx::sf3]).replace(QStringLiteral("%s"), ConfigPath()));
            throw common::StartFailure{1};
        }
        try {
            // A value that cannot be an alias is never looked up, nor shown whole.
            if (!db::AliasRegistry::fitsNameRules(ALIAS))
                throw db::DbError(common::Shortened(ALIAS), QStringLiteral("not an alias"));
            OpenDatabase(ALIAS);
            files::removeStaleTemporaries(DatabaseDir, common::IsTableFileName);
        } catch (const db::DbError &) {
            // The user may choose another database; only a refusal ends the start.
            const QString message = UnknownAliasMessage(ALIAS);
            common::ShowApplicationError(message);
            if (!ChooseDatabase()) {
                common::reportStartFailure(message);
                throw common::StartFailure{1};
            }
        }
        const ini::IniFile config(ConfigPath());
        const QString stored = config.readString(kForms, kMain, QString());
        if (storedMainPosition(stored, size(), WorkArea())) {
            // The whole window, frame and title included, on the work area: placed again once the
            // window manager has framed it.
            common::placeWindow(
                this,
                [stored](const QRect &frame, const QRect &area) {
                    return QRect(*storedMainPosition(stored, frame.size(), area), frame.size());
                },
                env_.workArea);
        }
    } catch (...) {
        destroyed_ = true;   // nothing to save of a window that was never shown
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
    setWindowIcon(reportImage(30));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                   | Qt::WindowCloseButtonHint);

    pm1 = new QMenu(this);
    pm1->setObjectName(QStringLiteral("pm1"));
    itemRDoor = subMenu(pm1, "itemRDoor");
    itemRArea = subMenu(pm1, "itemRArea");
    pm1->addSeparator();
    itemRDoor2 = subMenu(pm1, "itemRDoor2");
    itemRArea2 = subMenu(pm1, "itemRArea2");
    pm1->addSeparator();
    itemROcc = subMenu(pm1, "itemROcc");
    struct MasterItems {
        QMenu *menu;
        QAction **add, **rename, **remove;
        const char *addName, *renameName, *removeName;
    } const masters[] = {
        {itemRDoor, &itemAddR, &itemRenameR, &itemDeleteR, "itemAddR", "itemRenameR", "itemDeleteR"},
        {itemRArea, &itemAddA, &itemRenameA, &itemDeleteA, "itemAddA", "itemRenameA", "itemDeleteA"},
        {itemRDoor2, &itemAddR2, &itemRenameR2, &itemDeleteR2, "itemAddR2", "itemRenameR2", "itemDeleteR2"},
        {itemRArea2, &itemAddA2, &itemRenameA2, &itemDeleteA2, "itemAddA2", "itemRenameA2", "itemDeleteA2"},
        {itemROcc, &itemAddO, &itemRenameO, &itemDeleteO, "itemAddO", "itemRenameO", "itemDeleteO"},
    };
    for (int i = 0; i < kOccupancyKind; ++i) {
        const MasterItems &m = masters[i];
        setPicture(m.menu->menuAction(), 27);
        *m.add = item(m.menu, m.addName);
        setPicture(*m.add, 28);
        *m.rename = item(m.menu, m.renameName);
        setPicture(*m.rename, 50);
        *m.remove = item(m.menu, m.removeName);
        setPicture(*m.remove, 48);
        const int kind = i + 1;
        connect(*m.rename, &QAction::triggered, this, [this, kind] { RenameReport(kind); });
        connect(*m.remove, &QAction::triggered, this, [this, kind] { DeleteReport(kind); });
    }
    connect(itemAddR, &QAction::triggered, this, &TMainForm::itemInDoorClick);
    connect(itemAddA, &QAction::triggered, this, &TMainForm::itemRAreaClick);
    connect(itemAddR2, &QAction::triggered, this, &TMainForm::itemAddR2Click);
    connect(itemAddA2, &QAction::triggered, this, &TMainForm::itemAddA2Click);
    connect(itemAddO, &QAction::triggered, this, &TMainForm::itemAddOClick);
    connect(pm1, &QMenu::aboutToShow, this, &TMainForm::pm1Popup);

    pm2 = new QMenu(this);
    pm2->setObjectName(QStringLiteral("pm2"));
    itemRDoor1 = subMenu(pm2, "itemRDoor1");
    itemRArea1 = subMenu(pm2, "itemRArea1");
    pm2->addSeparator();
    itemRDoor3 = subMenu(pm2, "itemRDoor3");
    itemRArea3 = subMenu(pm2, "itemRArea3");
    pm2->addSeparator();
    itemROcc1 = subMenu(pm2, "itemROcc1");
    // Saved definitions can be thousands: their menus scroll.
    auto *scrolling = new ScrollingMenuStyle;
    scrolling->setParent(this);
    for (QMenu *m : {itemRDoor1, itemRArea1, itemRDoor3, itemRArea3, itemROcc1}) {
        m->setStyle(scrolling);
        // Scrolled back to the top once closed: the parent menu places a submenu by its first
        // item, which a scrolled menu holds far above its top, and would put it off the screen.
        connect(m, &QMenu::aboutToHide, m, [m] {
            QKeyEvent home(QEvent::KeyPress, Qt::Key_Home, Qt::NoModifier);
            QCoreApplication::sendEvent(m, &home);
        });
        setPicture(m->menuAction(), 30);
        connect(m, &QMenu::triggered, this, &TMainForm::ReportItemClick);
    }
    connect(pm2, &QMenu::aboutToShow, this, &TMainForm::pm2Popup);

    popSetup = new QMenu(this);
    popSetup->setObjectName(QStringLiteral("popSetup"));
    itemSetup = item(popSetup, "itemSetup");
    PopHelp = new QMenu(this);
    PopHelp->setObjectName(QStringLiteral("PopHelp"));
    itemAbout = item(PopHelp, "itemAbout");
    itemHelp = item(PopHelp, "itemHelp");

    BuildTrayMenuAndToolbar();
    BtnMasterReport = toolButton(RzToolbar1, "BtnMasterReport", pm1);
    RzToolbar1->addSeparator();
    BtnReport = toolButton(RzToolbar1, "BtnReport", pm2);
    RzToolbar1->addSeparator();
    BtnService = toolButton(RzToolbar1, "BtnService", popSetup);
    RzToolbar1->addSeparator();
    BtnHelp = toolButton(RzToolbar1, "BtnHelp", PopHelp);
    RzToolbar1->addSeparator();
    BtnExit = toolButton(RzToolbar1, "BtnExit");
    setCentralWidget(new QWidget(this));
    // A button in a bar takes the bar's picture size; a thin frame of its own keeps the glyph
    // and the whole caption within the designed height.
    RzToolbar1->setIconSize(QSize(18, 18));
    RzToolbar1->setStyleSheet(QStringLiteral(
        "QToolBar { border: 0px; padding: 0px; margin: 0px; spacing: 0px; }"
        "QToolButton { border: 1px solid transparent; border-radius: 2px; padding: 0px 2px; margin: 0px; }"
        "QToolButton:hover { border-color: rgb(0,60,116); background: rgb(244,244,240); }"
        "QToolButton:pressed, QToolButton:open { border-color: rgb(0,60,116); background: rgb(226,230,236); }"
        // The button with the keyboard framed in the colour the style frames it with elsewhere
        // (the frame above hides the style's own focus frame).
        "QToolButton:focus { border-color: palette(highlight); }"
        // The drop-down arrow in a margin of its own, clear of the caption.
        "QToolButton[popupMode=\"2\"] { padding-right: 9px; }"
        "QToolButton::menu-indicator { subcontrol-origin: padding; subcontrol-position: bottom right; }"));
    fitToolbar();
    move(447, 172);

    setPicture(BtnMasterReport, 27);
    setPicture(BtnReport, 30);
    setPicture(BtnService, 34);
    setPicture(BtnHelp, 36);
    setPicture(BtnExit, 37);
    setPicture(itemSetup, 41);
    setPicture(itemAbout, 36);
    setPicture(itemHelp, 46);

    connect(itemSetup, &QAction::triggered, this, &TMainForm::itemSetupClick);
    connect(itemAbout, &QAction::triggered, this, &TMainForm::BtnHelpClick);
    connect(itemHelp, &QAction::triggered, this, &TMainForm::itemHelpClick);
    connect(BtnExit, &QToolButton::clicked, this, &TMainForm::BtnExitClick);
    connect(itemExit, &QAction::triggered, this, &TMainForm::BtnExitClick);

    auto *f1 = new QShortcut(QKeySequence(Qt::Key_F1), this);
    f1->setContext(Qt::WindowShortcut);
    connect(f1, &QShortcut::activated, this, &TMainForm::itemHelpClick);
    // F10 and the menu key drop the toolbar's menus down, as a menu bar's would.
    common::menuKeys(this, {BtnMasterReport, BtnReport, BtnService, BtnHelp});
}

QRect TMainForm::WorkArea() const
{
    return common::WorkArea(env_.workArea);
}

// --- Settings, texts and the database -----------------------------------------------------------

void TMainForm::ReadConfig()
{
    // The missing keys are written together, once: each write replaces the whole file.
    ini::IniFile::Completion config(ConfigPath());
    ALIAS = config.completeString(kDatabase, QStringLiteral("ALIAS"), QStringLiteral("Ovimetra"),
                                  QStringLiteral("OVIMETRA"));
    config.write();
    ChainConnection = config.readString(kChainSection, kChainConnection, QString()).trimmed();
    if (common::noLanguageFiles(places_.dataDir, QStringLiteral("_rpt.ini"), this))
        throw common::StartFailure{1};
    // The start-up reads LANG without writing it; the options dialog completes it.
    LoadLanguage(config.readString(kLanguage, QStringLiteral("LANG"), QStringLiteral("Ukr_rpt.ini")));
    ApplyLanguage();
}

void TMainForm::LoadLanguage(const QString &fileName)
{
    common::loadLanguageFile(InterfaceTexts, places_.dataDir, fileName);
    common::ApplyDialogTexts(InterfaceTexts);
    // The messages of the definition file and of the entries' checks follow the language too.
    setMessageTexts(engineTexts(InterfaceTexts));
}

void TMainForm::ApplyLanguage()
{
    const auto &t = InterfaceTexts;
    // the source read, when it is not the database folder: its name first, where a title bar
    // as narrow as the window leaves it whole
    setWindowTitle(ChainConnection.isEmpty() ? t[tx::ca0] : chainTitle(ChainConnection) + QStringLiteral(" - ") + t[tx::ca0]);
    BtnService->setText(t[tx::cm40]);
    itemSetup->setText(t[tx::cm41]);
    BtnMasterReport->setText(t[tx::cm50]);
    const int kindTexts[] = {tx::cm51, tx::cm52, tx::cm56, tx::cm57, tx::oc1};
    for (int kind = 1; kind <= kOccupancyKind; ++kind) {
        MasterMenu(kind)->setTitle(t[kindTexts[kind - 1]]);
        SavedMenu(kind)->setTitle(t[kindTexts[kind - 1]]);
        const QList<QAction *> items = MasterMenu(kind)->actions();
        items[0]->setText(t[tx::cm53]);
        items[1]->setText(t[tx::cm55]);
        items[2]->setText(t[tx::cm54]);
    }
    BtnReport->setText(t[tx::cm60]);
    BtnHelp->setText(t[tx::cm70]);
    itemHelp->setText(t[tx::cm70]);
    itemAbout->setText(t[tx::cm71]);
    BtnExit->setText(t[tx::cm80]);
    itemExit->setText(t[tx::cm80]);
    // Alt letters of the language just taken; the saved definitions' names stay as they are.
    common::giveLetters({BtnMasterReport, BtnReport, BtnService, BtnHelp, BtnExit});
    for (QMenu *menu : {pm1, pm2, popSetup, PopHelp, popTray})
        common::giveLetters(menu);
    for (int kind = 1; kind <= kOccupancyKind; ++kind)
        common::giveLetters(MasterMenu(kind));
    fitToolbar();
}

void TMainForm::fitToolbar()
{
    // The designed 431 x 41, larger only where the captions need it.
    RzToolbar1->ensurePolished();
    for (QToolButton *b : RzToolbar1->findChildren<QToolButton *>())
        b->ensurePolished();
    const QSize bar = RzToolbar1->sizeHint();
    setFixedSize(std::max(431, bar.width()), std::max(41, bar.height()));
}

bool TMainForm::ChooseDatabase()
{
    // The settings open to correct the name: Save takes a name only once its database opens. A
    // signal during start-up has ended every dialog loop; this one then ends at once, as Cancel.
    TFormOption dialog(this, nullptr, TFormOption::Purpose::StartDatabase);
    return common::execModal(dialog) == QDialog::Accepted && !DatabaseDir.isEmpty();
}

void TMainForm::OpenDatabase(const QString &alias)
{
    // Resolved before anything changes: a failure keeps the database the program has.
    DatabaseDir = databaseFolder(alias);
}

QString TMainForm::UnknownAliasMessage(const QString &alias) const
{
    return unknownAliasMessage(InterfaceTexts, alias);
}

QStringList TMainForm::WeekdayNames() const
{
    QStringList names;
    for (int i = tx::s0; i <= tx::s6; ++i)
        names << InterfaceTexts[i];
    return names;
}

QString TMainForm::WeekdayNumber(const QString &name) const
{
    return reports::WeekdayNumber(name, WeekdayNames());
}

QString TMainForm::WeekdayName(const QString &number) const
{
    return reports::WeekdayName(number, WeekdayNames());
}

// --- Pictures -----------------------------------------------------------------------------------

int TMainForm::Picture(const QObject *command)
{
    return common::CommandPicture(command);
}

void TMainForm::setPicture(QObject *command, int picture)
{
    common::SetCommandPicture(command, picture, reportImage(picture));
}

// --- The menus of definitions -------------------------------------------------------------------

QMenu *TMainForm::SavedMenu(int kind) const
{
    switch (kind) {
    case 1: return itemRDoor1;
    case 2: return itemRArea1;
    case 3: return itemRDoor3;
    case 4: return itemRArea3;
    case kOccupancyKind: return itemROcc1;
    default: return nullptr;
    }
}

QMenu *TMainForm::MasterMenu(int kind) const
{
    switch (kind) {
    case 1: return itemRDoor;
    case 2: return itemRArea;
    case 3: return itemRDoor2;
    case 4: return itemRArea2;
    case kOccupancyKind: return itemROcc;
    default: return nullptr;
    }
}

bool TMainForm::openFile(ReportFile &file, bool dropDown)
{
    // A drop-down makes a missing file; where it cannot (a folder or lock this user may not
    // write), the menu drops down as for an empty file and the save tells why.
    const bool missing = dropDown && !QFileInfo::exists(file.path());
    try {
        file.open();
        return true;
    } catch (const ReportFileError &e) {
        if (!missing)
            common::ShowApplicationError(e.message());
        return false;
    }
}

void TMainForm::saveFile(const ReportFile &file)
{
    try {
        file.save();
    } catch (const ReportFileError &e) {
        common::ShowApplicationError(e.message());
    }
}

void TMainForm::pm1Popup()
{
    ReportFile file(ReportFilePath());
    const bool readable = openFile(file, true);
    for (int kind = 1; kind <= kOccupancyKind; ++kind) {
        const bool any = readable && file.hasKind(kind);
        const QList<QAction *> items = MasterMenu(kind)->actions();
        items[1]->setEnabled(any);
        setPicture(items[1], any ? 50 : 51);
        items[2]->setEnabled(any);
        setPicture(items[2], any ? 48 : 49);
    }
}

void TMainForm::pm2Popup()
{
    ReportFile file(ReportFilePath());
    const bool readable = openFile(file, true);
    // An unchanged file keeps the items built from it.
    if (readable && file.version() == savedMenuVersion_)
        return;
    savedMenuVersion_ = readable ? file.version() : 0;
    QStringList names[kOccupancyKind];
    if (readable) {
        for (const ReportFile::Entry &e : file.entries()) {
            if (e.kind >= 1 && e.kind <= kOccupancyKind)
                names[e.kind - 1] << e.name;
        }
    }
    for (int kind = 1; kind <= kOccupancyKind; ++kind) {
        QMenu *menu = SavedMenu(kind);
        const QStringList &wanted = names[kind - 1];
        // Only the items that differ are made anew: a menu adds one item in time that grows
        // with its length, so a file of many definitions changed by one keeps the rest.
        const QList<QAction *> items = menu->actions();
        qsizetype head = 0;
        while (head < items.size() && head < wanted.size() && items[head]->data().toString() == wanted[head])
            ++head;
        qsizetype tail = 0;
        while (tail < items.size() - head && tail < wanted.size() - head
               && items[items.size() - 1 - tail]->data().toString() == wanted[wanted.size() - 1 - tail])
            ++tail;
        const qsizetype oldEnd = items.size() - tail, newEnd = wanted.size() - tail;
        qsizetype i = head;
        for (; i < oldEnd && i < newEnd; ++i) {
            // The caption shows the name as it is; the name itself travels with the item.
            items[i]->setText(QString(wanted[i]).replace(u'&', QStringLiteral("&&")));
            items[i]->setData(wanted[i]);
        }
        for (qsizetype j = i; j < oldEnd; ++j)
            delete items[j];
        QAction *before = oldEnd < items.size() ? items[oldEnd] : nullptr;
        for (; i < newEnd; ++i) {
            auto *a = new QAction(QString(wanted[i]).replace(u'&', QStringLiteral("&&")), menu);
            a->setData(wanted[i]);
            setPicture(a, 29);
            menu->insertAction(before, a);
        }
    }
    for (int kind = 1; kind <= kOccupancyKind; ++kind) {
        QMenu *menu = SavedMenu(kind);
        const bool any = !menu->isEmpty();
        menu->menuAction()->setEnabled(any);
        setPicture(menu->menuAction(), any ? 30 : 45);
    }
}

void TMainForm::ReportItemClick(QAction *item)
{
    // The name travels with the item; a bare caption loses its first "&" (a mnemonic).
    QString name = item->data().toString();
    if (!item->data().isValid()) {
        name = item->text();
        if (const qsizetype amp = name.indexOf(u'&'); amp >= 0)
            name.remove(amp, 1);
    }
    ReportFile file(ReportFilePath());
    std::optional<Report> saved;
    try {
        file.load();
        saved = file.read(name);
    } catch (const ReportFileError &e) {
        common::ShowApplicationError(e.message());
        return;
    }
    if (!saved) {
        common::ShowError(InterfaceTexts[tx::er57].arg(name, file.path()));
        return;
    }
    OpenMaster(saved->type, saved);
}

void TMainForm::DeleteReport(int kind)
{
    ReportFile file(ReportFilePath());
    if (!openFile(file) || file.entries().empty())
        return;
    TFormNamesReport dialog(this);
    dialog.setWindowTitle(InterfaceTexts[tx::cm60]);
    dialog.btnOk->setText(InterfaceTexts[tx::cm54]);
    dialog.btnCancel->setText(InterfaceTexts[tx::sd3]);
    dialog.ListNames->addItems(file.names(kind));
    if (dialog.ListNames->count() == 0)
        return;
    dialog.ListNames->setCurrentRow(0);
    if (common::execModal(dialog) != QDialog::Accepted)
        return;
    const QString name = dialog.SelectedName();
    if (name.isEmpty() || name == QStringLiteral("0"))
        return;
    if (!common::AskConfirm(InterfaceTexts[tx::sk6] + QStringLiteral(" '") + name + QStringLiteral("' ?")))
        return;
    if (file.remove(name))
        saveFile(file);
}

void TMainForm::RenameReport(int kind)
{
    ReportFile file(ReportFilePath());
    if (!openFile(file) || file.entries().empty())
        return;
    TFormNamesReport list(this);
    list.setWindowTitle(InterfaceTexts[tx::cm60]);
    list.btnOk->setText(InterfaceTexts[tx::cm55]);
    list.btnCancel->setText(InterfaceTexts[tx::sd3]);
    list.ListNames->addItems(file.names(kind));
    if (list.ListNames->count() == 0)
        return;
    list.ListNames->setCurrentRow(0);
    if (common::execModal(list) != QDialog::Accepted)
        return;
    const QString oldName = list.SelectedName();
    if (oldName.isEmpty() || oldName == QStringLiteral("0"))
        return;

    TFormEnterName enter(this);
    enter.setTexts(InterfaceTexts);
    enter.txtName->setText(oldName);
    if (common::execModal(enter) != QDialog::Accepted)
        return;
    const QString newName = enter.txtName->text();
    switch (file.checkNewName(newName)) {
    case NameCheck::Ignored: return;
    case NameCheck::Ampersand: common::ShowError(InterfaceTexts[tx::vp23]); return;
    case NameCheck::InUse: common::ShowError(InterfaceTexts[tx::er13]); return;
    case NameCheck::Ok: break;
    }
    if (file.rename(oldName, newName))
        saveFile(file);
}

// --- The masters --------------------------------------------------------------------------------

void TMainForm::OpenMaster(int kind, const std::optional<Report> &saved)
{
    if (env_.openMaster) {
        env_.openMaster(kind, saved);
        return;
    }
    const int kindTexts[] = {tx::cm51, tx::cm52, tx::cm56, tx::cm57, tx::oc1};
    const QString caption = kind >= 1 && kind <= kOccupancyKind ? InterfaceTexts[kindTexts[kind - 1]] : QString::number(kind);
    common::ShowInfoBox(QStringLiteral("%1 \"%2\": мастер отчетов этого вида пока не входит в программу.")
                            .arg(InterfaceTexts[tx::cm50], caption));
}

void TMainForm::itemInDoorClick()
{
    OpenMaster(1, std::nullopt);
}

void TMainForm::itemRAreaClick()
{
    OpenMaster(2, std::nullopt);
}

void TMainForm::itemAddR2Click()
{
    OpenMaster(3, std::nullopt);
}

void TMainForm::itemAddA2Click()
{
    OpenMaster(4, std::nullopt);
}

void TMainForm::itemAddOClick()
{
    OpenMaster(kOccupancyKind, std::nullopt);
}

// --- Options, about, help -----------------------------------------------------------------------

void TMainForm::itemSetupClick()
{
    TFormOption dialog(this, this);
    common::execModal(dialog);
}

void TMainForm::BtnHelpClick()
{
    TFormAbout about(this, InterfaceTexts[tx::ca0]);
    about.setWindowTitle(InterfaceTexts[tx::cm71]);
    about.lblVersion->setText(InterfaceTexts[tx::ca7] + u' ' + common::GetFileVersionText());
    about.Memo1->clear();
    for (const QString &line : {InterfaceTexts[tx::ca8], QString(), InterfaceTexts[tx::ca9], QString(),
                                QStringLiteral("Ovimetra: ") + InterfaceTexts[tx::cm51] + QStringLiteral(", ")
                                    + InterfaceTexts[tx::cm52] + u'.',
                                QString(), QString(InterfaceTexts[tx::ab1]).replace(QStringLiteral("%s"), ConfigPath())})
        about.Memo1->appendPlainText(line);
    common::execModal(about);
}

void TMainForm::itemHelpClick()
{
    help::showTopic(kProgramName);
}

// --- Start and end ------------------------------------------------------------------------------

void TMainForm::FormCreate()
{
    // Only the program's own directory: temporary tables are never looked for wherever the
    // process happens to stand.
    common::DeleteTempTables(places_.settingsDir);
}

void TMainForm::FormActivate()
{
    if (FormWait && FormWait->isVisible()) {
        FormWait->raise();
        FormWait->activateWindow();
    }
}

void TMainForm::changeEvent(QEvent *event)
{
    common::TrayWindow::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow())
        FormActivate();
}

void TMainForm::BtnExitClick()
{
    ConfirmExit(InterfaceTexts[tx::sk5]);
}

void TMainForm::closeEvent(QCloseEvent *event)
{
    if (!closeRefused_) {
        event->accept();
        return;
    }
    // The close box asks like Exit.
    event->ignore();
    BtnExitClick();
}

void TMainForm::TerminateRequested()
{
    EndProgram();
}

void TMainForm::FormDestroy()
{
    if (destroyed_)
        return;
    destroyed_ = true;
    try {
        ini::IniFile(ConfigPath()).writeString(kForms, kMain, QString::number(y()) + u';' + QString::number(x()));
    } catch (const ini::IniError &) {
        // The position is not worth a message at exit.
    }
}

} // namespace reports
