#pragma once
// The search dialog: builds a condition from the grid's columns and finds the first row that
// satisfies it, from the start, forward or backward of the current row; the found row becomes
// the dataset's current row. The condition stays with the caller, and the caller keeps the
// dialog, for find next and previous: they run that condition again through the same dialog,
// with its progress and its Cancel.
//
//     auto conditions = std::make_shared<SearchConditions>();
//     TSearchForm *form = new TSearchForm(owner, conditions, table, grid, texts);   // owner's child
//     form->SearchMode = 0;
//     common::execModal(*form);                        // form->SearchStarted: a search ran
//     form->SearchMode = 1;                            // F6: forward
//     form->RadioGroup1->button(1)->setChecked(true);
//     form->RepeatSearch(QString(), conditions);
//
// StartSearch and RepeatLastSearch do this for a window.

#include "server/forms/conditions.h"

#include <QDialog>

#include <memory>

class QButtonGroup;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTextEdit;
class QTimer;
class QWidget;

namespace common {
class InterfaceTexts;
}
namespace dbgrid {
class DBGrid;
}

namespace server {

// What the search and filter dialogs share: the field list, the operator group, the value, the
// condition and its buttons.
class TConditionDialog : public QDialog {
    Q_OBJECT
public:
    QLineEdit *Edit1;
    QListWidget *ListBox1;
    QButtonGroup *RadioGroup2;
    QPushButton *btnAnd, *btnOr, *btnOtkr, *btnZakr, *btnDelLast, *btnClear;
    QTextEdit *RichEdit1;

    // The button of a condition: "И", "ИЛИ", "(", ")", "Удалить последнее", "Очистить".
    void conditionButton(int which);

protected:
    TConditionDialog(QWidget *owner, std::shared_ptr<SearchConditions> conditions, db::Dataset &data,
                     dbgrid::DBGrid *grid, const common::InterfaceTexts &texts, const QStringList &operators);
    // Builds the comparison of the chosen field with Edit1's text (keepValue) or the row's value.
    virtual void build(bool keepValue) = 0;
    // A choice of operator (index into the dialog's operator group).
    virtual void chooseOperator(int index) = 0;
    // F1, from any of the dialog's controls.
    virtual void showHelp() = 0;
    void showCondition();
    QString text(int key) const;
    // The grid column whose title is the chosen field; -1 when none is chosen.
    int chosenColumn() const;
    QString chosenField() const;
    void setOperator(int index);
    int chosenOperator() const;
    void keyPressEvent(QKeyEvent *event) override;

    std::shared_ptr<SearchConditions> conditions_;
    db::Dataset &data_;
    dbgrid::DBGrid *grid_;
    const common::InterfaceTexts &texts_;
    QWidget *buttons_;
    bool keepOperator_ = false;
    bool building_ = false;
};

class TSearchForm : public TConditionDialog {
    Q_OBJECT
public:
    TSearchForm(QWidget *owner, std::shared_ptr<SearchConditions> conditions, db::Dataset &data, dbgrid::DBGrid *grid,
                const common::InterfaceTexts &texts);

    QButtonGroup *RadioGroup1;   // 0 from the start, 1 forward, 2 backward
    QPushButton *btnSearch, *btnCancel, *btnExit;
    QWidget *Panel1;
    QLabel *Label2;
    QTimer *Timer1;   // once, shortly after each showing: the condition shown, a repeated search run

    int SearchMode = 0;   // 0 built in the dialog, 1 find next, 2 find previous
    bool SearchStarted = false;
    bool CancelRequested = false;
    bool StoppedByUser = false;

    // Starts the search with the condition built ("Поиск", Enter).
    void Search();
    // Find next or previous: the caller has set SearchMode and RadioGroup1. The dialog shows itself
    // modally, runs the search of conditions and closes; stopped by the operator, it stays open.
    // The text is not used.
    void RepeatSearch(const QString &text, std::shared_ptr<SearchConditions> conditions);
    bool searching() const { return running_; }

protected:
    void build(bool keepValue) override;
    void chooseOperator(int index) override;
    void showHelp() override;
    void keyPressEvent(QKeyEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void reject() override;

private:
    void Timer1Timer();
    // The scan with the controls disabled, the progress shown and the grid hidden, then what
    // follows its outcome: closing, a message, or the dialog left open.
    void runSearch(SearchFrom from);
    void setControlsEnabled(bool enabled);
    // Enables the operators the chosen field's type allows.
    void allowOperators();
    bool running_ = false;
    bool exitRequested_ = false;   // "Выход" or closing during a search
    bool repeatPending_ = false;   // RepeatSearch's search not run yet
};

// A new search in window: a new empty condition and a new dialog, kept as the window's child
// for find next and previous (the one before is released). True when a search was started.
bool StartSearch(QWidget *window, std::shared_ptr<SearchConditions> &conditions, db::Dataset &data,
                 dbgrid::DBGrid *grid, const common::InterfaceTexts &texts);
// Find next (mode 1) or previous (2) through the dialog of window's last search; nothing
// without one.
void RepeatLastSearch(QWidget *window, const std::shared_ptr<SearchConditions> &conditions, int mode);

// The filter dialog: builds a condition from the columns whose shown text is the stored one and
// sets the filter it makes on the dataset (FilterText keeps its text); the caller reads
// data.filtered() afterwards and removes the filter itself.
class TFilterForm : public TConditionDialog {
    Q_OBJECT
public:
    TFilterForm(QWidget *owner, db::Dataset &data, dbgrid::DBGrid *grid, const common::InterfaceTexts &texts);

    QPushButton *btnFilter, *btnExit;
    QString FilterText;

    // "Фильтр", Enter: sets the filter unless the brackets do not balance.
    void ApplyFilter();

protected:
    void build(bool keepValue) override;
    void chooseOperator(int index) override;
    void showHelp() override;
    void keyPressEvent(QKeyEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    const db::FieldDef *chosenDef() const;
};

// Plugs the search dialog into the directory windows.
void installSearchDialog(const common::InterfaceTexts &texts);
// Plugs the filter dialog into the directory windows.
void installFilterDialog(const common::InterfaceTexts &texts);

} // namespace server
