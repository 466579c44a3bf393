#include "platform/dbgrid/dbgrid.h"

#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QToolButton>

namespace dbgrid {

namespace {

// A refused text back in its editor, selected: what is typed next replaces it rather than
// being added to it.
void refocusRefused(QWidget *editor)
{
    editor->setFocus();
    auto *line = qobject_cast<QLineEdit *>(editor);
    if (!line)
        line = editor->findChild<QLineEdit *>();
    if (line)
        line->selectAll();
}

bool editingKey(const QKeyEvent *key)
{
    // Ctrl itself goes down with the Ctrl modifier set.
    if (key->key() >= Qt::Key_Shift && key->key() <= Qt::Key_ScrollLock)
        return true;
    static const QKeySequence::StandardKey keys[] = {
        QKeySequence::Copy,          QKeySequence::Cut,
        QKeySequence::Paste,         QKeySequence::Undo,
        QKeySequence::Redo,          QKeySequence::SelectAll,
        QKeySequence::Deselect,      QKeySequence::MoveToNextWord,
        QKeySequence::MoveToPreviousWord, QKeySequence::SelectNextWord,
        QKeySequence::SelectPreviousWord, QKeySequence::DeleteEndOfWord,
        QKeySequence::DeleteStartOfWord,  QKeySequence::MoveToStartOfDocument,
        QKeySequence::MoveToEndOfDocument, QKeySequence::SelectStartOfDocument,
        QKeySequence::SelectEndOfDocument, QKeySequence::DeleteCompleteLine,
    };
    for (const QKeySequence::StandardKey k : keys) {
        if (key->matches(k))
            return true;
    }
    return false;
}

// A key the form may take while a cell is typed: function keys and Ctrl with anything else.
bool hotKey(const QKeyEvent *key)
{
    return (key->key() >= Qt::Key_F1 && key->key() <= Qt::Key_F12)
           || ((key->modifiers() & Qt::ControlModifier) && !editingKey(key));
}

} // namespace

// --- Model ---------------------------------------------------------------------------------------

DatasetModel::DatasetModel(db::Dataset &dataset, QObject *parent) : QAbstractTableModel(parent), ds_(dataset)
{
    ds_.setListener([this](db::Dataset::Change c, int row) { datasetChanged(c, row); });
}

DatasetModel::~DatasetModel()
{
    ds_.setListener({});
}

void DatasetModel::setColumns(std::vector<GridColumn> columns)
{
    beginResetModel();
    columns_ = std::move(columns);
    mapFields();
    endResetModel();
}

void DatasetModel::mapFields()
{
    fields_.clear();
    for (const GridColumn &c : columns_)
        fields_.push_back(ds_.fieldIndex(c.field));
}

int DatasetModel::columnOf(const QString &field) const
{
    for (int i = 0; i < int(columns_.size()); ++i) {
        if (columns_[size_t(i)].field.compare(field, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

int DatasetModel::fieldOf(int column) const
{
    return column >= 0 && column < int(fields_.size()) ? fields_[size_t(column)] : -1;
}

void DatasetModel::datasetChanged(db::Dataset::Change change, int row)
{
    switch (change) {
    case db::Dataset::Change::Reset:
        beginResetModel();
        mapFields();
        endResetModel();
        break;
    case db::Dataset::Change::Row:
        if (row >= 0 && row < rowCount() && !columns_.empty())
            emit dataChanged(index(row, 0), index(row, columnCount() - 1));
        break;
    case db::Dataset::Change::Current:
        emit currentRowChanged(row);
        break;
    }
}

int DatasetModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ds_.rowCount();
}

int DatasetModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(columns_.size());
}

QVariant DatasetModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid())
        return {};
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
        return ds_.textAt(index.row(), fieldOf(index.column()));
    case Qt::TextAlignmentRole: {
        Qt::Alignment a = columns_[size_t(index.column())].alignment;
        if (!a) {
            const int f = fieldOf(index.column());
            const bool number = f >= 0 && !ds_.isLookup(f) && !ds_.hasGetText(f)
                                && QByteArrayLiteral("NFIBY").contains(ds_.tableFields()[size_t(f)].type);
            a = (number ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter;
        }
        return QVariant::fromValue(a);
    }
    default:
        return {};
    }
}

QVariant DatasetModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && section >= 0 && section < columnCount()) {
        if (role == Qt::DisplayRole)
            return columns_[size_t(section)].title;
        if (role == Qt::TextAlignmentRole)
            return QVariant::fromValue(Qt::Alignment(Qt::AlignCenter));
    }
    return QAbstractTableModel::headerData(section, orientation, role);
}

Qt::ItemFlags DatasetModel::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    const int field = fieldOf(index.column());
    if (ds_.editing() && index.row() == ds_.row() && field >= 0 && !columns_[size_t(index.column())].readOnly
        && !ds_.readOnly(field))
        f |= Qt::ItemIsEditable;
    return f;
}

bool DatasetModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (role != Qt::EditRole || !(flags(index) & Qt::ItemIsEditable))
        return false;
    try {
        ds_.setText(fieldOf(index.column()), value.toString());
        return true;
    } catch (const db::CheckError &e) {
        emit fieldError(e.message());
    } catch (const db::DbError &e) {
        emit fieldError(!e.unheldCharacter().isEmpty() && unheldMessage
                            ? unheldMessage(index.column(), e.unheldCharacter())
                            : e.message());
    }
    return false;
}

int DatasetModel::textWidth(int column) const
{
    const int f = fieldOf(column);
    if (f < 0 || ds_.isLookup(f))
        return 0;
    const db::FieldDef &def = ds_.tableFields()[size_t(f)];
    // A number cut at its width would change what it means ("100" as "10"): its digits all go
    // to the field's checks.
    return def.type == 'C' ? def.width : 0;
}

// --- View ----------------------------------------------------------------------------------------

DBGrid::DBGrid(QWidget *parent) : QTableView(parent)
{
    setSelectionBehavior(QAbstractItemView::SelectItems);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed
                    | QAbstractItemView::AnyKeyPressed);
    setItemDelegate(new GridDelegate(this));
    // Buttons and editors keep the cursor in the cell: the grid is the window's one focus.
    setFocusPolicy(Qt::StrongFocus);
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->hide();
    // A width from the texts looks at a window's worth of rows, the ones in sight first: a large
    // table opens without measuring every row's texts.
    horizontalHeader()->setResizeContentsPrecision(50);
    setWordWrap(false);
}

void DBGrid::setDatasetModel(DatasetModel *model)
{
    model_ = model;
    setModel(model);
    connect(model, &DatasetModel::currentRowChanged, this, &DBGrid::followDataset);
    connect(model, &DatasetModel::fieldError, this, [this] { refused_ = true; });
    // A reload (a save reopens the table) drops an open editor; the cursor it had stays in the
    // grid rather than going nowhere.
    connect(model, &QAbstractItemModel::modelAboutToBeReset, this, [this] {
        const QWidget *focus = QApplication::focusWidget();
        focusBeforeReset_ = focus && (focus == this || isAncestorOf(focus));
    });
    connect(model, &QAbstractItemModel::modelReset, this, [this] {
        if (std::exchange(focusBeforeReset_, false) && !hasFocus())
            setFocus();
        applyWidths();
        followDataset(model_->dataset().row());
    });
    applyWidths();
    followDataset(model->dataset().row());
}

void DBGrid::applyWidths()
{
    // Once per set of columns, and again when the first rows arrive; a width the operator
    // dragged stays over later reloads.
    QStringList columns;
    for (const GridColumn &c : model_->columns())
        columns << c.field + u'\t' + c.title;
    const bool rows = model_->rowCount() > 0;
    if (columns == sizedFor_ && (sizedWithRows_ || !rows))
        return;
    sizedFor_ = columns;
    sizedWithRows_ = rows;
    for (int c = 0; c < model_->columnCount(); ++c) {
        const int title = horizontalHeader()->sectionSizeHint(c);
        const int given = model_->columns()[size_t(c)].width;
        setColumnWidth(c, given > 0 ? std::max(given, title) : std::max(title, sizeHintForColumn(c)));
    }
}

void DBGrid::followDataset(int row)
{
    if (following_ || !model_ || row < 0 || row >= model_->rowCount())
        return;
    following_ = true;
    // A reload (a save reopens the table) loses the view's cursor, not its column.
    const int column = currentIndex().isValid() ? currentIndex().column()
                                                : std::clamp(lastColumn_, 0, std::max(0, model_->columnCount() - 1));
    if (currentIndex().row() != row || currentIndex().column() != column)
        setCurrentIndex(model_->index(row, column));
    following_ = false;
}

int DBGrid::currentColumn() const
{
    return currentIndex().isValid() ? currentIndex().column() : 0;
}

void DBGrid::setCurrentColumn(int column)
{
    if (!model_ || column < 0 || column >= model_->columnCount())
        return;
    const int row = std::max(0, model_->dataset().row());
    if (row < model_->rowCount())
        setCurrentIndex(model_->index(row, column));
}

QString DBGrid::currentText() const
{
    return currentIndex().isValid() ? currentIndex().data(Qt::DisplayRole).toString() : QString();
}

bool DBGrid::openEditor()
{
    const QModelIndex i = currentIndex();
    if (!i.isValid() || !(model_->flags(i) & Qt::ItemIsEditable) || editing())
        return false;
    return edit(i, QAbstractItemView::AllEditTriggers, nullptr);
}

void DBGrid::backTo(const QModelIndex &index)
{
    const QPersistentModelIndex target(index);
    QMetaObject::invokeMethod(
        this,
        [this, target] {
            if (!target.isValid())
                return;
            following_ = true;
            setCurrentIndex(target);
            following_ = false;
            if (editor_)
                editor_->setFocus();
        },
        Qt::QueuedConnection);
}

bool DBGrid::takeEditor()
{
    if (!editor_ || !editing())
        return true;
    QWidget *editor = editor_;
    commitData(editor);
    if (std::exchange(refused_, false)) {
        refocusRefused(editor);
        return false;
    }
    closeEditor(editor, QAbstractItemDelegate::NoHint);
    return true;
}

void DBGrid::dropEditor()
{
    if (!editor_ || !editing())
        return;
    refused_ = false;
    closeEditor(editor_, QAbstractItemDelegate::RevertModelCache);
}

void DBGrid::commitData(QWidget *editor)
{
    refused_ = false;
    QTableView::commitData(editor);
}

void DBGrid::closeEditor(QWidget *editor, QAbstractItemDelegate::EndEditHint hint)
{
    // A refused text stays in its editor for mending, the cursor in the cell; Esc still reverts.
    if (std::exchange(refused_, false) && hint != QAbstractItemDelegate::RevertModelCache && editor == editor_) {
        refocusRefused(editor);
        return;
    }
    if (editor == editor_)
        editor_ = nullptr;
    // Tab into a pick-list column only moves there: an open list would take the Space that
    // toggles the cell, and the next Tab with it.
    if (model_ && (hint == QAbstractItemDelegate::EditNextItem || hint == QAbstractItemDelegate::EditPreviousItem)) {
        const QModelIndex next =
            moveCursor(hint == QAbstractItemDelegate::EditNextItem ? MoveNext : MovePrevious, Qt::NoModifier);
        if (next.isValid() && model_->columns()[size_t(next.column())].editor == Editor::PickList) {
            QTableView::closeEditor(editor, QAbstractItemDelegate::NoHint);
            setCurrentIndex(next);
            return;
        }
    }
    QTableView::closeEditor(editor, hint);
}

void DBGrid::currentChanged(const QModelIndex &current, const QModelIndex &previous)
{
    if (!following_ && model_ && current.isValid()) {
        // The cell being typed gives its text first; refused, the cursor stays in it.
        if (previous.isValid() && !takeEditor()) {
            backTo(previous);
            return;
        }
        db::Dataset &ds = model_->dataset();
        if (current.row() != ds.row()) {
            bool moved = false;
            if (!ds.editing()) {
                moved = ds.moveTo(current.row());
            } else {
                // The save reads the rows again, possibly in another order: the record chosen
                // is found by its bookmark.
                const db::Dataset::Bookmark target = ds.bookmarkAt(current.row());
                const bool left = leaveRow ? leaveRow() : (ds.post(), true);
                moved = left && (target.valid() ? ds.gotoBookmark(target) : ds.moveTo(current.row()));
            }
            if (!moved || ds.row() != current.row()) {
                // The view follows the dataset's row: the record chosen, or the one kept.
                backTo(model_->index(std::max(0, ds.row()), current.column()));
                return;
            }
        }
    }
    QTableView::currentChanged(current, previous);
    if (current.isValid())
        lastColumn_ = current.column();
    if (current.column() != previous.column() || !previous.isValid())
        emit colEnter(current.column());
}

void DBGrid::keyPressEvent(QKeyEvent *event)
{
    // An editor left open without the focus gives its text before a hot key acts.
    if (keyDown && hotKey(event) && editing() && !takeEditor()) {
        event->accept();
        return;
    }
    if (keyDown && keyDown(event)) {
        event->accept();
        return;
    }
    if (!model_) {
        QTableView::keyPressEvent(event);
        return;
    }
    db::Dataset &ds = model_->dataset();
    const QString text = event->text();
    const bool plainCharacter = !text.isEmpty() && text.at(0).isPrint()
                                && !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier));
    if (plainCharacter && keyPress && keyPress(currentColumn(), text.at(0))) {
        event->accept();
        return;
    }
    switch (event->key()) {
    case Qt::Key_Insert:
        // Ins of the keypad too; a table open for reading takes no new row.
        if ((event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
            if (ds.writable())
                insertRecord ? insertRecord() : ds.insert();
            event->accept();
            return;
        }
        break;
    case Qt::Key_Escape:
        if (ds.editing())
            cancelRecord ? cancelRecord() : ds.cancel();
        event->accept();
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        openEditor();
        event->accept();
        return;
    case Qt::Key_Delete:
        // The view itself never deletes.
        event->accept();
        return;
    default:
        break;
    }
    QTableView::keyPressEvent(event);
}

bool DBGrid::eventFilter(QObject *watched, QEvent *event)
{
    // Hot keys typed while a cell editor is open reach the form as if the grid had them; the
    // cell's text is taken first, so a save saves what was typed.
    // The editing keys of a line editor stay with it, and so do the modifier keys themselves.
    if (event->type() == QEvent::KeyPress && keyDown && watched != this && watched != viewport()) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (hotKey(key)) {
            // A refused text keeps its editor and the key does nothing more.
            if (editing() && !takeEditor())
                return true;
            keyDown(key);
            return true;
        }
    }
    return QTableView::eventFilter(watched, event);
}

// --- Cell editors --------------------------------------------------------------------------------

namespace {

// A line editor with the ellipsis button that starts the choice from another directory.
class EllipsisEditor : public QWidget {
public:
    EllipsisEditor(QWidget *parent, DBGrid *grid) : QWidget(parent)
    {
        auto *layout = new QHBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        edit = new QLineEdit(this);
        auto *button = new QToolButton(this);
        button->setObjectName(QStringLiteral("ellipsis"));
        button->setText(QStringLiteral("…"));
        button->setFocusPolicy(Qt::NoFocus);
        layout->addWidget(edit);
        layout->addWidget(button);
        setFocusProxy(edit);
        QObject::connect(button, &QToolButton::clicked, grid, &DBGrid::editButtonClicked);
    }
    QLineEdit *edit;
};

} // namespace

GridDelegate::GridDelegate(DBGrid *grid) : QStyledItemDelegate(grid), grid_(grid) {}

QWidget *GridDelegate::createEditor(QWidget *parent, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const GridColumn &c = grid_->datasetModel()->columns()[size_t(index.column())];
    QWidget *editor = nullptr;
    switch (c.editor) {
    case Editor::Mask: {
        auto *e = new QLineEdit(parent);
        e->setInputMask(c.mask);
        editor = e;
        break;
    }
    case Editor::PickList: {
        auto *e = new QComboBox(parent);
        e->addItems(c.pickList);
        e->setEditable(!c.pickOnly);
        editor = e;
        break;
    }
    case Editor::Ellipsis:
        editor = new EllipsisEditor(parent, grid_);
        static_cast<EllipsisEditor *>(editor)->edit->installEventFilter(grid_);
        break;
    case Editor::Text:
        editor = QStyledItemDelegate::createEditor(parent, option, index);
        break;
    }
    // A text is never longer than its field holds (a mask sets its own length).
    if (const int width = grid_->datasetModel()->textWidth(index.column()); width > 0 && c.editor != Editor::Mask) {
        if (auto *e = dynamic_cast<EllipsisEditor *>(editor))
            e->edit->setMaxLength(width);
        else if (auto *line = qobject_cast<QLineEdit *>(editor))
            line->setMaxLength(width);
    }
    editor->installEventFilter(grid_);
    grid_->editor_ = editor;
    return editor;
}

bool GridDelegate::eventFilter(QObject *object, QEvent *event)
{
    // A box over the window takes the focus from the editor: its text stays there, untaken. The
    // grid takes the focus back before it moves on, and takes the text itself then.
    if (event->type() == QEvent::FocusOut
        && (static_cast<QFocusEvent *>(event)->reason() == Qt::ActiveWindowFocusReason
            || QApplication::focusWidget() == grid_))
        return false;
    return QStyledItemDelegate::eventFilter(object, event);
}

void GridDelegate::setEditorData(QWidget *editor, const QModelIndex &index) const
{
    const QString text = index.data(Qt::EditRole).toString();
    if (auto *e = dynamic_cast<EllipsisEditor *>(editor))
        e->edit->setText(text);
    else if (auto *combo = qobject_cast<QComboBox *>(editor))
        combo->setCurrentText(text);
    else if (auto *line = qobject_cast<QLineEdit *>(editor))
        line->setText(text);
    else
        QStyledItemDelegate::setEditorData(editor, index);
}

void GridDelegate::setModelData(QWidget *editor, QAbstractItemModel *model, const QModelIndex &index) const
{
    QString text;
    if (auto *e = dynamic_cast<EllipsisEditor *>(editor))
        text = e->edit->text();
    else if (auto *combo = qobject_cast<QComboBox *>(editor))
        text = combo->currentText();
    else if (auto *line = qobject_cast<QLineEdit *>(editor)) {
        if (line->inputMask().isEmpty()) {
            text = line->text();
        } else {
            // text() drops the blanks typed inside a mask; the field's rule reads them. A mask
            // shows blanks in a cell nobody typed in, which is no new value.
            if (!line->isModified())
                return;
            text = line->displayText();
        }
    } else {
        QStyledItemDelegate::setModelData(editor, model, index);
        return;
    }
    // An unchanged cell writes nothing, so its checks do not run for nothing.
    if (text != index.data(Qt::EditRole).toString())
        model->setData(index, text, Qt::EditRole);
}

} // namespace dbgrid
