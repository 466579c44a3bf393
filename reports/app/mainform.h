#pragma once
// The reports program's main window: a small toolbar whose drop-down menus start a new report
// in a report master, open a saved definition of report.xml, rename and delete definitions, and
// open the options, the about box and the help. It owns the interface texts, the settings file
// config_rpt.ini and the database it opened by its alias. Everything runs on the interface
// thread.

#include "common/language.h"
#include "common/widgets/traywindow.h"
#include "reports/app/places.h"
#include "reports/engine/report.h"

#include <QPoint>
#include <QRect>
#include <QSize>

#include <functional>
#include <optional>

class QAction;
class QMenu;
class QToolButton;

namespace reports {

class ReportFile;

// What the main window takes from the machine, behind seams that tests set.
struct ReportsEnvironment {
    // Directory of the program's settings, Languages, help and temporary tables. Empty: the
    // places reports::makeReportsPlaces finds for the executable.
    QString programDir;
    // Directory of report.xml. Empty: the process's current directory.
    QString reportDir;
    // The desktop's work area. Empty: the primary screen's available geometry.
    std::function<QRect()> workArea;
    // Opens a report master: kind 1..5, the saved definition or nothing for a new report.
    // Empty: the masters are not part of the program yet, a message says so.
    std::function<void(int kind, const std::optional<Report> &saved)> openMaster;
};

// The stored FORMS/MAIN value "top;left" placed in the work area: only a value holding ";";
// a part that is not a decimal number counts 0; the window's frame (of that size) whole inside
// the work area. Nothing for any other value.
std::optional<QPoint> storedMainPosition(const QString &value, QSize frame, const QRect &workArea);

class TMainForm : public common::TrayWindow {
    Q_OBJECT
public:
    // Runs the whole start-up. Throws common::StartFailure after telling the user, when no
    // language file exists or the database cannot be opened.
    explicit TMainForm(ReportsEnvironment env = {}, QWidget *parent = nullptr);
    ~TMainForm() override;

    // --- Components -------------------------------------------------------------------------
    QToolButton *BtnMasterReport, *BtnReport, *BtnService, *BtnHelp, *BtnExit;
    QMenu *pm1, *pm2, *popSetup, *PopHelp;
    QMenu *itemRDoor, *itemRArea, *itemRDoor2, *itemRArea2;     // in pm1, kinds 1..4
    QMenu *itemROcc;                                             // in pm1, the hall occupancy
    QAction *itemAddR, *itemRenameR, *itemDeleteR;
    QAction *itemAddA, *itemRenameA, *itemDeleteA;
    QAction *itemAddR2, *itemRenameR2, *itemDeleteR2;
    QAction *itemAddA2, *itemRenameA2, *itemDeleteA2;
    QAction *itemAddO, *itemRenameO, *itemDeleteO;
    QMenu *itemRDoor1, *itemRArea1, *itemRDoor3, *itemRArea3;   // in pm2, kinds 1..4
    QMenu *itemROcc1;                                            // in pm2, the hall occupancy
    QAction *itemSetup, *itemAbout, *itemHelp;

    // --- Members ----------------------------------------------------------------------------
    common::InterfaceTexts InterfaceTexts;
    QString ConfigFileName;
    QString ALIAS;
    QString DatabaseDir;   // ends with "/"
    QString ChainConnection;   // [CHAIN] CONNECTION: the rows from the chain database; empty: the folder

    // --- Operations -------------------------------------------------------------------------
    void ReadConfig();
    void LoadLanguage(const QString &fileName);
    void ApplyLanguage();
    // Opens the database of the alias; DbError when it cannot be opened. The program keeps the
    // database it has until one opens.
    // er01 for the alias, with the alias files it was looked up in; al2 when it is registered but
    // its folder does not exist.
    QString UnknownAliasMessage(const QString &alias) const;
    void OpenDatabase(const QString &alias);
    // After an alias whose database does not open at start: the options dialog to choose
    // another. True once one opens (ALIAS and DatabaseDir are then its); false on Cancel.
    bool ChooseDatabase();
    // "1".."7" for the weekday names s0..s6, "0" for anything else; and back ("" for anything
    // else).
    QString WeekdayNumber(const QString &name) const;
    QString WeekdayName(const QString &number) const;
    QStringList WeekdayNames() const;

    void DeleteReport(int kind);
    void RenameReport(int kind);
    // The menus of the saved report of the kind in pm2, and the submenus in pm1 by kind.
    QMenu *SavedMenu(int kind) const;
    QMenu *MasterMenu(int kind) const;

    // The folder of the files the program writes (settings, window places, temporary tables)
    // and the one of its Languages and help; both end with "/" (reports::makeReportsPlaces).
    QString ProgramDir() const { return places_.settingsDir; }
    QString DataDir() const { return places_.dataDir; }
    QString ConfigPath() const { return places_.settingsFile; }
    QString ReportFilePath() const { return places_.reportFile; }
    QRect WorkArea() const;
    // Picture index of a command or menu item.
    static int Picture(const QObject *command);

    void TerminateRequested() override;

public slots:
    void BtnExitClick();
    void itemSetupClick();
    void BtnHelpClick();
    void itemHelpClick();
    void itemInDoorClick();
    void itemRAreaClick();
    void itemAddR2Click();
    void itemAddA2Click();
    void itemAddOClick();
    void pm1Popup();
    void pm2Popup();
    void ReportItemClick(QAction *item);
    void FormCreate();
    void FormActivate();

protected:
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void buildComponents();
    void fitToolbar();
    void FormDestroy();
    void setPicture(QObject *command, int picture);
    void OpenMaster(int kind, const std::optional<Report> &saved);
    // Opens report.xml for a lister or writer; shows the error and gives false when it cannot.
    // For a menu's drop-down (dropDown) a missing file that cannot be made shows no error.
    bool openFile(ReportFile &file, bool dropDown = false);
    void saveFile(const ReportFile &file);

    ReportsEnvironment env_;
    ReportsPlaces places_;   // found once per start
    bool destroyed_ = false;
    // The reading of report.xml the saved-reports menu was built from; kept while it stays.
    quint64 savedMenuVersion_ = 0;
};

// The one main window while it exists.
extern TMainForm *MainForm;

} // namespace reports
