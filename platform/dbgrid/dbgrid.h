#pragma once
// A data grid over a db::Dataset: an item model, the cell editors (mask, pick list, ellipsis
// button, fixed yes/no lists) and a table view whose keys the form sees first.
//
//     db::Dataset ds;  ds.open(dir, "Sp_area.dbf");
//     auto *model = new dbgrid::DatasetModel(ds, form);
//     model->setColumns({GridColumn::text("NUM_AREA", "No."), GridColumn::picked("LOCK", "Blocked", 46, {"Yes", "No"}, true)});
//     auto *grid = new dbgrid::DBGrid(form);
//     grid->setDatasetModel(model);
//     grid->keyDown = [&](QKeyEvent *e) { return handled(e); };   // true: the key is consumed
//
// Editing starts only when the dataset is in Edit or Insert state (the grid itself never puts it
// there; the keyPress hook may, and a typed character then opens the cell's editor with it),
// and only in the current row's columns that are neither read-only in the column nor in the
// dataset. A typed text goes to Dataset::setText; a refusal (db::CheckError, db::DbError) is
// reported through DatasetModel::fieldError, the field keeps its value and the editor stays open
// with the typed text, selected. A text field's editor takes no more characters than the field holds; a
// number's editor takes every digit typed, for the field's checks to refuse what does not fit.
// A masked editor hands over its blanks too (" 12 4 " as typed, not "124").
// A dataset opened read-only is never edited from the grid: Ins inserts nothing, no editor opens.
//
// Keys of the view, after the form's keyDown hook (a consumed key does nothing else, so for
// instance the view never deletes on Ctrl+Del): Ins inserts (insertRecord), Esc cancels the
// record without a question (an open cell editor takes the first Esc and reverts the cell),
// Enter opens the current cell's editor when it may be edited, F2 too; arrows and Tab move.
// A character typed outside a cell editor goes to the keyPress hook first, which may consume it
// (a column that takes no typed text).
// Moving to another row while a row is edited takes the open editor's text, then asks leaveRow
// (false keeps the row); the cursor then lands on the record that was chosen, wherever leaveRow
// put it. The editing keys of a cell editor (copy, paste, undo, word moves) stay in the editor.
// Tab out of an editor opens the next cell's editor, except in a pick-list column, where the
// cursor only moves: Space and typed characters there act as in a cell reached by the arrows.
// Commands from outside the grid (a toolbar clicked with the mouse) call takeEditor() first.
//
// Column widths: a column without a width takes that of its title and its texts (those of up to
// 50 rows, the ones in sight first); a width given never clips the title. Numbers are right-aligned unless the column says otherwise.

#include "platform/db/dataset.h"

#include <QAbstractTableModel>
#include <QPointer>
#include <QStringList>
#include <QStyledItemDelegate>
#include <QTableView>

#include <functional>
#include <vector>

class QKeyEvent;

namespace dbgrid {

enum class Editor { Text, Mask, PickList, Ellipsis };

struct GridColumn {
    QString field;                   // a field of the dataset, lookups included
    QString title;
    int width = 0;                   // 0: the view's default
    Editor editor = Editor::Text;
    QString mask;                    // Qt input mask (Editor::Mask)
    QStringList pickList;            // Editor::PickList
    bool pickOnly = false;           // only the pick list's texts can be chosen, none typed
    bool readOnly = false;
    Qt::Alignment alignment = {};    // none: numbers right, other values left

    static GridColumn text(const QString &field, const QString &title, int width = 0)
    {
        GridColumn c;
        c.field = field;
        c.title = title;
        c.width = width;
        return c;
    }
    static GridColumn readOnlyText(const QString &field, const QString &title, int width = 0)
    {
        GridColumn c = text(field, title, width);
        c.readOnly = true;
        return c;
    }
    static GridColumn masked(const QString &field, const QString &title, int width, const QString &mask)
    {
        GridColumn c = text(field, title, width);
        c.editor = Editor::Mask;
        c.mask = mask;
        return c;
    }
    static GridColumn picked(const QString &field, const QString &title, int width, const QStringList &list, bool only)
    {
        GridColumn c = text(field, title, width);
        c.editor = Editor::PickList;
        c.pickList = list;
        c.pickOnly = only;
        return c;
    }
    static GridColumn ellipsis(const QString &field, const QString &title, int width = 0)
    {
        GridColumn c = text(field, title, width);
        c.editor = Editor::Ellipsis;
        return c;
    }
};

class DatasetModel : public QAbstractTableModel {
    Q_OBJECT
public:
    DatasetModel(db::Dataset &dataset, QObject *parent = nullptr);
    ~DatasetModel() override;

    db::Dataset &dataset() const { return ds_; }
    void setColumns(std::vector<GridColumn> columns);
    const std::vector<GridColumn> &columns() const { return columns_; }
    GridColumn &column(int i) { return columns_[size_t(i)]; }
    // The column showing field, -1 when none does.
    int columnOf(const QString &field) const;
    int fieldOf(int column) const;

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role) override;
    // The characters the column's text field holds; 0 when it is not a text field.
    int textWidth(int column) const;
    // The message for a text refused because the table cannot hold one of its characters
    // (column, that character); unset, the table layer's own message is reported.
    std::function<QString(int column, const QString &character)> unheldMessage;

signals:
    void fieldError(const QString &message);
    void currentRowChanged(int row);

private:
    void datasetChanged(db::Dataset::Change change, int row);
    void mapFields();

    db::Dataset &ds_;
    std::vector<GridColumn> columns_;
    std::vector<int> fields_;
};

class DBGrid : public QTableView {
    Q_OBJECT
public:
    explicit DBGrid(QWidget *parent = nullptr);

    void setDatasetModel(DatasetModel *model);
    DatasetModel *datasetModel() const { return model_; }
    int currentColumn() const;
    void setCurrentColumn(int column);
    // Whether an editor is open on the current cell.
    bool editing() const { return state() == QAbstractItemView::EditingState; }
    // The text of the current cell as shown.
    QString currentText() const;
    // Opens the current cell's editor when it may be edited.
    bool openEditor();
    // Hands the open editor's text to the field and closes the editor; false when the text was
    // refused (the editor stays open with it and the cursor in it). True when none is open.
    bool takeEditor();
    // Closes the open editor with the cell as it was, its text dropped, as Esc in it does.
    void dropEditor();

    // Hooks set by the form.
    std::function<bool(QKeyEvent *)> keyDown;                       // true: consumed
    std::function<bool(int column, QChar ch)> keyPress;             // true: consumed
    std::function<bool()> leaveRow;                                 // may the edited row be left
    std::function<void()> insertRecord;                             // Ins; default Dataset::insert
    std::function<void()> cancelRecord;                             // Esc; default Dataset::cancel

signals:
    void colEnter(int column);
    void editButtonClicked();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void currentChanged(const QModelIndex &current, const QModelIndex &previous) override;
    void commitData(QWidget *editor) override;
    void closeEditor(QWidget *editor, QAbstractItemDelegate::EndEditHint hint) override;

private:
    friend class GridDelegate;
    void followDataset(int row);
    void applyWidths();
    // Puts the cursor back on index without the checks of a move.
    void backTo(const QModelIndex &index);

    DatasetModel *model_ = nullptr;
    bool following_ = false;
    QPointer<QWidget> editor_;   // the open cell editor
    bool refused_ = false;       // the last commit was refused
    bool focusBeforeReset_ = false;   // the grid or its editor had the focus when the rows went
    QStringList sizedFor_;       // the columns the widths were set for
    bool sizedWithRows_ = false;
    int lastColumn_ = 0;
};

// The cell editors of the columns; owned by the grid.
class GridDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit GridDelegate(DBGrid *grid);
    QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    void setEditorData(QWidget *editor, const QModelIndex &index) const override;
    void setModelData(QWidget *editor, QAbstractItemModel *model, const QModelIndex &index) const override;

protected:
    bool eventFilter(QObject *object, QEvent *event) override;

private:
    DBGrid *grid_;
};

} // namespace dbgrid
