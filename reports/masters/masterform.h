#pragma once
// What the report masters share: the filter lists, the zero-rows box, the buttons, the run
// behind "Просмотреть" and the saving of a new definition into report.xml. TMasterReport (fixed
// months, kinds 1 and 2) and TMasterReport2 (the last months, days or hours, kinds 3 and 4) add
// their period controls and say how their controls go into the definition; TMasterOccupancy
// (kind 5) shows the hall list alone and computes its own report in the same run.
//
// With the chain database as the source ([CHAIN] CONNECTION) the sites group stands first among
// the lists: the chain's sites, all (none listed) or chosen, and a split by site (not for
// occupancy, whose rows are each one site's hall). The doors or halls offered are the listed
// sites', one item a number, named with the sites' names for it. The folder source hides it.
//
// A run: the check, the wait window, the controls into Settings, the engine on the day tables
// into Report.dbf, then the preview. It runs on the interface thread and lets events through
// between its steps, so the wait window's clock runs and Cancel (or Esc) ends the run. The wait
// window ends on every way out of the run. While a run computes, a second run and a save are
// refused; while its preview is open the master is usable, and a new run's preview replaces it.
// Closing the master cancels the run or closes its preview, and closes the master after it.

#include "common/language.h"
#include "reports/engine/report.h"
#include "reports/app/texts.h"
#include "reports/engine/texts.h"

#include <QDialog>

#include <functional>
#include <vector>

#include <optional>
#include <stdexcept>

class QCheckBox;
class QComboBox;
class QHBoxLayout;
class QSpinBox;
class QPushButton;

namespace reports {

class FilterLists;
class TFormWait;
class TMainForm;

// The wait window of one run, ended when the run ends whichever way it does.
class WaitWindow {
public:
    // owner: the modal master, whose child window alone takes input while the master is shown.
    WaitWindow(const QString &message, const QString &cancel, QWidget *owner);
    ~WaitWindow() { end(); }
    WaitWindow(const WaitWindow &) = delete;
    WaitWindow &operator=(const WaitWindow &) = delete;

    bool cancelled() const;
    void say(const QString &message);
    void end();

private:
    TFormWait *window_;
};

// What a master takes from the reports program.
struct MasterEnvironment {
    const common::InterfaceTexts *texts = nullptr;   // indexed by the keys of reports/app/texts.h
    QString databaseDir;                             // the directory tables, day tables, Report.dbf
    QString reportFile;                              // report.xml
    QString configFile;                              // config_rpt.ini (the preview's export); empty:
                                                     // nothing remembered
};
MasterEnvironment masterEnvironment(const TMainForm &main);
// The chain database's connection string of env's settings ([CHAIN] CONNECTION): the rows come
// from there; empty: from the database folder.
QString chainOf(const MasterEnvironment &env);

// Raised by a master's constructor when the directory gives no door or hall to choose, or the
// chain database cannot answer; the message is the one for the user.
class NoDirectoryData : public std::runtime_error {
public:
    explicit NoDirectoryData(const QString &message);
    QString message() const { return message_; }

private:
    QString message_;
};

class MasterForm : public QDialog {
    Q_OBJECT
public:
    ~MasterForm() override;

    Report Settings;      // the definition the controls are written into by a run or a save
    int ReportType = 0;   // 1..5
    QString ReportName;   // empty for a new report
    bool IsNew = true;

    FilterLists *Lists;
    QCheckBox *chkShowNullValue;
    QPushButton *btnView, *btnSave, *RzButton4;

    // The checks before a run (viewing) or a save; false after telling the user.
    virtual bool ValidateInput(bool viewing) = 0;
    // A run or its preview is under way.
    bool running() const { return runs_ > 0; }
    // A run is computing: its wait window is shown.
    bool computing() const { return computing_; }

public slots:
    void btnViewClick();
    void btnSaveClick();
    void RzButton4Click();
    // F1: the master's help topic.
    void FormKeyUp();

protected:
    // saved: the definition of a saved report, else a new one of the kind. Fills the door or hall
    // list from the directory, or with the chain as the source the sites group and the chain's
    // doors or halls named with their sites; NoDirectoryData when either gives none or the chain
    // cannot be read (the master never opens as a folder's when the chain is its source).
    MasterForm(const MasterEnvironment &env, const std::optional<Report> &saved, const QString &name, int kind,
               QWidget *owner);

    QString text(int key) const;
    const MasterEnvironment &environment() const { return env_; }
    // Lays the window out: the master's period row over the lists, the buttons under them, in
    // as little room as the texts allow. The Tab key follows the rows: the period controls in
    // periodOrder, the lists from left to right, the buttons.
    void arrange(QHBoxLayout *periodRow, const QList<QWidget *> &periodOrder);
    // The margins and spacings of the master's rows; a check box's room between box and text.
    static constexpr int kMargin = 6, kSpacing = 3;
    static void compact(QCheckBox *box);
    // Every "Разделять результаты" box of the master: checking one clears the others.
    void makeExclusive(const QList<QCheckBox *> &boxes);
    // A period of months: both ends a month of 2000..3000, the end not before the start; false
    // after telling the user.
    bool checkMonths(const QComboBox *monthFrom, const QSpinBox *yearFrom, const QComboBox *monthTo,
                     const QSpinBox *yearTo);
    // The run's source: the chain database's connection string; empty: the database folder.
    const QString &chain() const { return chain_; }
    // The lists and the split boxes of the filter groups from a saved definition.
    void restoreLists(const Report &r);

    // The master's own controls into the record, for a run and for a save.
    virtual void takeControls(Report &r) const = 0;
    // The run's work once the controls are in Settings: the engine on the day tables into
    // Report.dbf and its preview. poll lets events through and tells a Cancel; computed is
    // called once the wait window has ended and the preview is about to show.
    virtual void compute(WaitWindow &wait, const std::function<bool()> &poll, const std::function<void()> &computed);
    // The help section of F1: "CrReport" for a new report, "GetReport" for a saved one.
    virtual QString helpTopic() const;

    void keyPressEvent(QKeyEvent *event) override;
    void changeEvent(QEvent *event) override;
    // Exit, the close box and a save: while a run or its preview lasts, after it.
    void done(int result) override;

private:
    // computed: called once the run's wait window has ended.
    void run(const std::function<void()> &computed);
    // The controls into Settings, as a run and a save take them.
    void snapshot();
    void takeLists(Report &r) const;
    // With the chain as the source: its sites into the sites group and its doors or halls, by
    // site, as items; NoDirectoryData with the chain's fault.
    QStringList readChain(int kind, QStringList *tips);
    // The door or hall items of the listed sites (none listed: every site).
    // tips: each item's every name with every site, for its tooltip.
    QStringList chainItems(QStringList *tips = nullptr) const;

    // A door or hall of a chain site: its key ("NN:D" or "HH") and its latest name.
    struct SiteItem {
        QString site, key, name;
    };
    std::vector<SiteItem> siteItems_;
    QString chain_;

    MasterEnvironment env_;
    int runs_ = 0;              // runs on the stack: one computing, or waiting in their preview
    bool computing_ = false;
    int closeWith_ = -1;        // the result the master closes with once its runs have ended
};

// Opens the master of the kind, for a new report or for the saved definition, modally; an empty
// directory gives its message and no master.
void ShowMaster(const MasterEnvironment &env, int kind, const std::optional<Report> &saved, QWidget *owner);

} // namespace reports
