#pragma once
// The search dialog: builds a condition from the grid's columns and finds the first row that
// satisfies it, from the start, forward or backward of the current row; the found row becomes
// the dataset's current row. The condition stays with the caller for find next and previous.
//
//     auto conditions = std::make_shared<SearchConditions>();
//     TSearchForm form(owner, conditions, table, grid, texts);
//     form.SearchMode = 0;
//     common::execModal(form);                          // form.SearchStarted: a search ran
//     TSearchForm::RepeatSearch(*conditions, table, grid, texts, SearchFrom::Forward);   // F6

#include "server/directories/conditions.h"

#include <QDialog>

#include <memory>

class QButtonGroup;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTextEdit;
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

    int SearchMode = 0;
    bool SearchStarted = false;
    bool CancelRequested = false;
    bool StoppedByUser = false;

    // Starts the search with the condition built ("Поиск", Enter).
    void Search();
    // Find next (Forward) or previous (Backward) with a condition built before: the found row
    // becomes current; otherwise "not found" (or the number message) is shown.
    static void RepeatSearch(const SearchConditions &conditions, db::Dataset &data, dbgrid::DBGrid *grid,
                             const common::InterfaceTexts &texts, SearchFrom from);

protected:
    void build(bool keepValue) override;
    void chooseOperator(int index) override;
    void keyPressEvent(QKeyEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void reject() override;

private:
    static SearchOutcome run(const SearchConditions &c, db::Dataset &data, dbgrid::DBGrid *grid,
                             const common::InterfaceTexts &texts, SearchFrom from,
                             const std::function<bool(int)> &keepGoing);
    bool running_ = false;
};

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
