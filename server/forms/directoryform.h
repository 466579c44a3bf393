#pragma once
// What the hall, controller and door directories share: a toolbar of ten commands with hot keys,
// a grid over one table in index order that edits on request or on a character typed on a cell,
// commands enabled by the
// table's state, save, cancel and delete with their questions, no closing while a record is
// edited, the current column's description in the status bar, search and filter through the
// dialogs set below, help on F1, and selection mode for the door directory.
//
//     DirectoryContext ctx = mainForm.directoryContext();
//     TFormArea form(&mainForm, ctx);          // throws FormError when its table cannot be opened
//     common::execModal(form);
//
// Commands run their work through guard(): a refusal (db::CheckError, FormError, db::DbError)
// is shown in the application's error box and leaves the window and its table as they were.
//
// Search and filter: the search dialog and the filter dialog are plugged in through
// setSearchDialog and setFilterDialog. The search dialog receives the window (its Table, Grid
// and SearchConditions) and the search mode (0 new search, 1 forward, 2 backward) and returns
// whether a search was started; the filter dialog sets a filter on the window's Table
// (db::Dataset::setFilter), and the window reads Table.filtered() afterwards.

#include "platform/db/dataset.h"
#include "platform/dbgrid/dbgrid.h"

#include <QDialog>
#include <QIcon>
#include <QStringList>

#include <array>
#include <functional>
#include <memory>
#include <stdexcept>

class QKeyEvent;
class QLabel;
class QToolBar;
class QToolButton;

namespace common {
class InterfaceTexts;
}
namespace db {
class Database;
}

namespace server {

class MonitorService;
struct SearchConditions;

// A refusal of a directory window (a table that cannot be opened) with the text for the operator.
class FormError : public db::CheckError {
public:
    using db::CheckError::CheckError;
};

// "hh:mm" with hours 00..23 and minutes 00..59.
bool isTimeOfDay(const QString &text);

// What the directories take from the main window.
struct DirectoryContext {
    QString databaseDir;                           // where the directory tables lie
    db::Database *database = nullptr;              // the check queries' connection
    const common::InterfaceTexts *texts = nullptr;
    MonitorService *registry = nullptr;            // the monitors' hall registry (halls)
    qint32 sensCloseDef = 128;
    qint32 sensOpenDef = 128;
    QStringList indicatorNames;                    // types 0 to 6
};

class TDirectoryForm : public QDialog {
    Q_OBJECT
public:
    enum Command { Add, Delete, Save, Cancel, Choose, Search, FindNext, FindPrior, Filter, Select, CommandCount };

    using SearchDialog = std::function<bool(TDirectoryForm &form, int searchMode)>;
    using FilterDialog = std::function<void(TDirectoryForm &form)>;
    static void setSearchDialog(SearchDialog dialog);
    static void setFilterDialog(FilterDialog dialog);

    ~TDirectoryForm() override;

    // --- Components --------------------------------------------------------------------------
    QToolBar *Toolbar;
    std::array<QToolButton *, CommandCount> Buttons{};
    dbgrid::DBGrid *Grid;
    QLabel *StatePane, *CountPane, *DescriptionPane;
    db::Dataset Table;
    dbgrid::DatasetModel *Model;

    // --- State of one opening ----------------------------------------------------------------
    std::shared_ptr<SearchConditions> Conditions;
    bool FindWasEnabled = false;
    bool FilterWasEnabled = true;
    bool SelectMode = false;
    QStringList ColumnHints;

    QToolButton *button(Command c) const { return Buttons[size_t(c)]; }
    // Whether the filter button shows its remove-filter face.
    bool filterFace() const { return removeFilterFace_; }
    // Selection mode, set by the door directory: select enabled, " Enter" after its hint.
    void startSelectMode();

    // --- Commands ----------------------------------------------------------------------------
    void AddClick();
    void DeleteClick();
    bool SaveClick();
    void CancelClick();
    void SearchClick();
    void FindNextClick();
    void FindPriorClick();
    void FilterClick();
    void SelectClick();
    virtual void ChooseClick() {}
    // Puts the table into edit state; an empty table starts an insert.
    void PutInEdit();
    void FormActivate();

    // Runs work; a refusal is shown in the application's error box. False when it was refused.
    bool guard(const std::function<void()> &work);

    // Object names of the window and its components, and its help topic.
    struct Names {
        const char *form;
        const char *toolbar;
        const char *grid;
        std::array<const char *, CommandCount> buttons;
        const char *helpTopic;
        int tableCaption;   // the table as the operator knows it, in messages
    };

protected:
    TDirectoryForm(QWidget *owner, const DirectoryContext &ctx, const Names &names);

    // --- What a directory adds ---------------------------------------------------------------
    // The key field: selection mode hands it over and locates on it; delete reports it.
    virtual QString keyField() const = 0;
    // The description of each grid column, in column order.
    virtual QStringList columnHints() const = 0;
    // Checks before the delete question; false refuses (having said why).
    virtual bool mayDelete() { return true; }
    // After a successful delete of the record whose key was given.
    virtual void deleted(const QString &) {}
    // A character typed in a column (space: Space): true when the column takes no typed text
    // (the character is consumed; Space toggles the value).
    virtual bool toggleColumn(int column, bool space) { Q_UNUSED(column) Q_UNUSED(space) return false; }
    // The door field that receives this window's key in selection mode.
    virtual QString selectField() const { return keyField(); }
    virtual void stateChanged() {}
    // First step of every activation; false skips the rest.
    virtual bool activating() { return true; }

    // --- Helpers -----------------------------------------------------------------------------
    const QString &text(int key) const;
    // "Некорректное значение поля 'description'."
    QString invalid(int descriptionKey) const;
    // True when the check query finds any row; values are bound to its "?" in order.
    bool exists(const QString &sql, const QStringList &values) const;
    // The reference check of a delete: true when a door refers to key, bound to every "?" of
    // where (the error was shown).
    bool referencedByDoors(const QString &where, const QString &key) const;
    void setCommand(Command c, bool enabled);
    void updateCount();
    // "Невозможно записать в таблицу '<table>': <the system's reason>. Изменения не сохранены."
    QString notWritten(const db::DbError &e) const;
    // A text refused for a character 1251 lacks: the column's caption (the field's name where no
    // column shows it), the character and what to do.
    QString unheldText(const QString &field, const QString &character) const;
    // The table could not be opened: every command off, the window only for closing.
    void tableUnavailable();
    static QString yesNo(const db::Value &v, const common::InterfaceTexts &t);
    void setYesNoHooks(const QString &field);
    // A two-digit key typed as any number of digits: padded with "0", "00" refused with the
    // field's description, a number already in the table (duplicateSql, one "?") refused.
    void setKeyNumberHooks(const QString &field, int descriptionKey, const QString &duplicateSql);
    // Toggles a logical field of the current row (empty counts as false).
    void invert(const QString &field);

    const DirectoryContext ctx_;

    void keyPressEvent(QKeyEvent *event) override;
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;

public:
    void done(int result) override;

private:
    bool gridKeyDown(QKeyEvent *event);
    void startTyping(int column);
    void onStateChange();
    void enterEditState();
    void showColumnHint(int column);
    void setFilterFace(bool removeFilter);
    void fitColumns();

    QString helpTopic_;
    int tableCaption_;
    bool removeFilterFace_ = false;
    bool dropRefused_ = false;   // a refused cell text is dropped without its message
};

} // namespace server
