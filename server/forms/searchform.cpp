/*
 * Provides a shared condition dialog and two variants built on it. The search variant scans the
 * dataset for the first row that matches the built condition. The filter variant turns the
 * condition into a filter expression and sets it on the dataset. The base dialog fills a field
 * list from the grid's columns and adds an operator group, a value edit and six condition buttons.
 * It routes changes to the field list, the operators and the edit to the variant's build and
 * chooseOperator, which place a comparison into the shared SearchConditions. The search dialog
 * stays a child of its window so that find next and previous reuse it, and a single-shot timer
 * starts the repeated search once the dialog is shown.
 */
#include "server/forms/searchform.h"

#include "common/widgets/dialogs.h"
#include "common/widgets/application.h"
#include "common/functions.h"
#include "common/language.h"
#include "common/widgets/keypreview.h"
#include "common/widgets/modal.h"
#include "platform/dbgrid/dbgrid.h"
#include "server/base/texts.h"
#include "server/forms/directoryform.h"
#include "server/forms/filtertext.h"
#include "platform/help/help.h"

#include <QApplication>
#include <QButtonGroup>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTextEdit>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

namespace server {

namespace {

// Creates one radio button per item, with ids in item order, and checks the first one. Items must
// not be empty, because button 0 is dereferenced. The group is parented to parent, so Qt frees it
// together with that widget.
QButtonGroup *radioGroup(QWidget *parent, QLayout *layout, const QStringList &items)
{
    auto *group = new QButtonGroup(parent);
    for (int i = 0; i < items.size(); ++i) {
        auto *r = new QRadioButton(items[i], parent);
        group->addButton(r, i);
        layout->addWidget(r);
    }
    group->button(0)->setChecked(true);
    return group;
}

} // namespace

TConditionDialog::TConditionDialog(QWidget *owner, std::shared_ptr<SearchConditions> conditions, db::Dataset &data,
                                   dbgrid::DBGrid *grid, const common::InterfaceTexts &texts,
                                   const QStringList &operators)
    : QDialog(owner), conditions_(std::move(conditions)), data_(data), grid_(grid), texts_(texts)
{
    // CustomizeWindowHint drops the default frame buttons, and only the title hint is added back,
    // so the title bar has no close, minimize or maximize buttons.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    auto *layout = new QGridLayout(this);
    ListBox1 = new QListWidget(this);
    // Grid rows: 0–1 hold the field list and the operators, 2 the value, 3 the condition buttons
    // and 4 the condition text. The derived dialogs add their own rows from 5 on.
    layout->addWidget(ListBox1, 0, 0, 2, 1);
    auto *ops = new QGroupBox(this);
    auto *opsLayout = new QVBoxLayout(ops);
    RadioGroup2 = radioGroup(ops, opsLayout, operators);
    layout->addWidget(ops, 0, 1, 2, 1);
    Edit1 = new QLineEdit(this);
    layout->addWidget(Edit1, 2, 0, 1, 2);
    buttons_ = new QWidget(this);
    auto *row = new QHBoxLayout(buttons_);
    row->setContentsMargins(0, 0, 0, 0);
    const QStringList captions = {text(tx::v3), text(tx::v4), QStringLiteral("("), QStringLiteral(")"),
                                  text(tx::v7), text(tx::v5)};
    // Pointers to the member fields let the loop create and store each button. A button's index in
    // this array is the value passed to conditionButton, so the order must match that method's
    // switch.
    std::array<QPushButton **, 6> targets = {&btnAnd, &btnOr, &btnOtkr, &btnZakr, &btnDelLast, &btnClear};
    for (int i = 0; i < 6; ++i) {
        *targets[size_t(i)] = new QPushButton(captions[i], buttons_);
        (*targets[size_t(i)])->setAutoDefault(false);
        row->addWidget(*targets[size_t(i)]);
        connect(*targets[size_t(i)], &QPushButton::clicked, this, [this, i] { conditionButton(i); });
    }
    layout->addWidget(buttons_, 3, 0, 1, 2);
    RichEdit1 = new QTextEdit(this);
    RichEdit1->setReadOnly(true);
    RichEdit1->setMaximumHeight(60);
    layout->addWidget(RichEdit1, 4, 0, 1, 2);

    // Titles are listed in grid order. chosenColumn later maps the selected title back to a column
    // with a case-insensitive title match.
    for (const dbgrid::GridColumn &c : grid_->datasetModel()->columns())
        ListBox1->addItem(c.title);
    connect(ListBox1, &QListWidget::currentRowChanged, this, [this] {
        // building_ is set while code changes the selection, which suppresses this rebuild; that
        // code then calls build itself.
        if (!building_)
            build(false);
    });
    connect(RadioGroup2, &QButtonGroup::idClicked, this, [this](int id) { chooseOperator(id); });
    connect(Edit1, &QLineEdit::textEdited, this, [this] {
        // Typing sets keepOperator_, so the operator the user chose survives. build(true) keeps
        // the typed text as the comparison's value.
        keepOperator_ = true;
        build(true);
    });
    common::helpOnF1(this, [this] { showHelp(); });
}

QString TConditionDialog::text(int key) const
{
    return texts_[key];
}

int TConditionDialog::chosenColumn() const
{
    // Returns -1 when nothing is selected. When titles repeat, the first matching column wins.
    const QListWidgetItem *item = ListBox1->currentItem();
    if (!item)
        return -1;
    const auto &columns = grid_->datasetModel()->columns();
    for (size_t i = 0; i < columns.size(); ++i) {
        if (columns[i].title.compare(item->text(), Qt::CaseInsensitive) == 0)
            return int(i);
    }
    return -1;
}

QString TConditionDialog::chosenField() const
{
    const int c = chosenColumn();
    return c < 0 ? QString() : grid_->datasetModel()->columns()[size_t(c)].field;
}

void TConditionDialog::setOperator(int index)
{
    if (QAbstractButton *b = RadioGroup2->button(index))
        b->setChecked(true);
}

int TConditionDialog::chosenOperator() const
{
    // checkedId is -1 when no button is checked; the clamp makes that case read as operator 0.
    return std::max(0, RadioGroup2->checkedId());
}

void TConditionDialog::showCondition()
{
    RichEdit1->setPlainText(conditions_->conditionText());
}

void TConditionDialog::conditionButton(int which)
{
    // r stays default-constructed for the delete and clear cases. When it converts to true, the
    // conditions refused the step and r.key selects the message text.
    ConditionRefusal r;
    switch (which) {
    case 0:
        r = conditions_->connective(false, text(tx::v3), QStringLiteral("and"));
        break;
    case 1:
        r = conditions_->connective(true, text(tx::v4), QStringLiteral("or"));
        break;
    case 2:
        r = conditions_->openBracket();
        break;
    case 3:
        r = conditions_->closeBracket();
        break;
    case 4:
        // The comparison is rebuilt, keeping the typed value, only when deleteLast reports a
        // removal.
        if (conditions_->deleteLast())
            build(true);
        break;
    default:
        // Clearing drops every element and resets the current index to 0. build(false) then places
        // a fresh comparison from the current row's value.
        conditions_->elements.clear();
        conditions_->CurrentCondition = 0;
        build(false);
        break;
    }
    if (r)
        common::ShowInfoBox(text(r.key));
    showCondition();
}

void TConditionDialog::keyPressEvent(QKeyEvent *event)
{
    if (Edit1->hasFocus() && (event->key() == Qt::Key_Up || event->key() == Qt::Key_Down)) {
        // Up and Down in the value edit move the field selection instead, stopping at the list
        // ends. The selection change rebuilds through currentRowChanged.
        const int next = ListBox1->currentRow() + (event->key() == Qt::Key_Up ? -1 : 1);
        if (next >= 0 && next < ListBox1->count())
            ListBox1->setCurrentRow(next);
        return;
    }
    QDialog::keyPressEvent(event);
}

// --- The search dialog ---------------------------------------------------------------------

TSearchForm::TSearchForm(QWidget *owner, std::shared_ptr<SearchConditions> conditions, db::Dataset &data,
                         dbgrid::DBGrid *grid, const common::InterfaceTexts &texts)
    : TConditionDialog(owner, std::move(conditions), data, grid, texts,
                       {texts[tx::v14], texts[tx::v15], texts[tx::v16], texts[tx::v17], texts[tx::v18],
                        texts[tx::v19], texts[tx::v20], texts[tx::v21]})
{
    setObjectName(QStringLiteral("SearchForm"));
    setWindowTitle(text(tx::v0));
    // The base constructor installed a QGridLayout, so this cast holds. The rows added here start
    // at 5, after the base's rows.
    auto *layout = static_cast<QGridLayout *>(this->layout());
    auto *from = new QGroupBox(this);
    auto *fromLayout = new QHBoxLayout(from);
    // Button ids 0, 1 and 2 are read as SearchFrom values: Search casts the checked id directly,
    // and RepeatLastSearch checks the button for its mode.
    RadioGroup1 = radioGroup(from, fromLayout, {text(tx::v8), text(tx::v9), text(tx::v10)});
    layout->addWidget(from, 5, 0, 1, 2);
    Panel1 = new QWidget(this);
    auto *panel = new QHBoxLayout(Panel1);
    panel->addWidget(new QLabel(text(tx::v1), Panel1));
    Label2 = new QLabel(QStringLiteral("0"), Panel1);
    panel->addWidget(Label2);
    // Its place is kept while it is hidden, so that the dialog does not jump when a search starts.
    QSizePolicy keep = Panel1->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    Panel1->setSizePolicy(keep);
    Panel1->hide();
    layout->addWidget(Panel1, 6, 0, 1, 2);
    auto *row = new QHBoxLayout;
    btnSearch = new QPushButton(text(tx::v0), this);   // the dialog's own name, "Поиск"
    btnCancel = new QPushButton(text(tx::v2), this);
    btnExit = new QPushButton(text(tx::v6), this);
    for (QPushButton *b : {btnSearch, btnCancel, btnExit}) {
        b->setAutoDefault(false);
        row->addWidget(b);
    }
    layout->addLayout(row, 7, 0, 1, 2);
    // Cancel is enabled only while runSearch is scanning.
    btnCancel->setEnabled(false);
    Timer1 = new QTimer(this);
    // The timer is started on each showing, so Timer1Timer runs 100 ms later, after the dialog has
    // appeared. It shows the condition and, for a repeat, runs the search.
    Timer1->setSingleShot(true);
    Timer1->setInterval(100);
    connect(Timer1, &QTimer::timeout, this, &TSearchForm::Timer1Timer);
    connect(btnSearch, &QPushButton::clicked, this, &TSearchForm::Search);
    connect(btnCancel, &QPushButton::clicked, this, [this] {
        // Cancel ends the scan through the progress callback and marks the stop as the user's,
        // which keeps the dialog open afterwards.
        StoppedByUser = CancelRequested = true;
    });
    connect(btnExit, &QPushButton::clicked, this, [this] {
        CancelRequested = true;
        // During a scan, runSearch is still on the stack inside processEvents, so the close is
        // deferred until the scan returns.
        if (running_)
            exitRequested_ = true;   // the scan stops where it is and the dialog closes
        else
            QDialog::reject();
    });
    resize(450, 270);
}

void TSearchForm::showEvent(QShowEvent *event)
{
    TConditionDialog::showEvent(event);
    // A showing that happens during a scan leaves the controls and the timer as runSearch set
    // them.
    if (running_)
        return;
    btnCancel->setEnabled(false);
    CancelRequested = false;
    Timer1->start();
    // Only a fresh dialog-built search with no condition yet preselects the grid's current column.
    // A reopened dialog keeps its condition and its selection.
    if (!conditions_->empty() || SearchMode != 0)
        return;
    building_ = true;
    // A negative current column is clamped to the first list row.
    ListBox1->setCurrentRow(std::max(0, grid_->currentColumn()));
    building_ = false;
    build(false);
}

void TSearchForm::Timer1Timer()
{
    showCondition();
    // Runs only for a repeat whose search is still pending. Clearing repeatPending_ before the
    // scan means a later showing, after a stopped repeat, does not start another scan.
    if (SearchMode == 0 || !repeatPending_ || running_)
        return;
    repeatPending_ = false;
    Edit1->setReadOnly(true);
    // Mode 2 scans backward from the current row, and mode 1 scans forward.
    runSearch(SearchMode == 2 ? SearchFrom::Backward : SearchFrom::Forward);
}

// Lookup fields count as text ('C'). Unless keepOperator_ is set, a physical text field defaults
// to Contains and any other physical type to Exact; a logical ('L') field is always Exact.
// keepOperator_ is set by typing a value and cleared by clicking an operator on an existing
// comparison.
void TSearchForm::build(bool keepValue)
{
    const int column = chosenColumn();
    if (column < 0)
        return;
    const QString field = chosenField();
    const int f = data_.fieldIndex(field);
    if (f < 0)
        return;
    const bool physical = !data_.isLookup(f);
    const char type = physical ? data_.tableFields()[size_t(f)].type : 'C';
    Op op = Op(chosenOperator());
    // Runs before the operator is set, so the enabled buttons match the newly chosen field.
    allowOperators();
    if (physical && type == 'C' && !keepOperator_)
        op = Op::Contains;
    else if (type == 'L' || (physical && type != 'C' && (!keepOperator_)))
        op = Op::Exact;
    setOperator(int(op));
    // Without keepValue, the edit takes the current row's trimmed display text, or is cleared when
    // the dataset has no rows.
    if (!keepValue && !data_.isEmpty())
        Edit1->setText(data_.text(f).trimmed());
    else if (!keepValue)
        Edit1->clear();
    conditions_->place(ConditionElement::comparison(ListBox1->currentItem()->text(), field, op, Edit1->text()));
    showCondition();
    if (!keepValue) {
        Edit1->setFocus();
        Edit1->selectAll();
    }
}

// When the last element is a comparison, only the current comparison's operator changes and its
// value is kept. Otherwise, with an empty condition or one ending in a connective or bracket, a
// new comparison is built that keeps the clicked operator.
void TSearchForm::chooseOperator(int index)
{
    keepOperator_ = false;
    const ConditionElement *l = conditions_->last();
    if (l && l->kind == ConditionElement::Comparison) {
        conditions_->elements[size_t(conditions_->CurrentCondition)].setOp(Op(index));
        showCondition();
        return;
    }
    keepOperator_ = true;
    build(true);
}

void TSearchForm::showHelp()
{
    help::showTopic(QStringLiteral("ServerOvimetra"), QStringLiteral("Search"));
}

void TSearchForm::keyPressEvent(QKeyEvent *event)
{
    // Enter is consumed here and starts a search unless one is already running.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        if (!running_)
            Search();
        return;
    }
    if (event->key() == Qt::Key_Escape) {
        // The first Escape only marks a stop. A later Escape closes the dialog, but only while no
        // scan runs. Example: an idle, fresh dialog has StoppedByUser false, so the first press
        // stays open and the second closes. After a stopped search the flag is already true, so
        // one press closes.
        const bool close = StoppedByUser && !running_;
        StoppedByUser = CancelRequested = true;
        if (close)
            QDialog::reject();
        return;
    }
    TConditionDialog::keyPressEvent(event);
}

// A close request during a scan only sets exitRequested_; runSearch closes the dialog after it
// unwinds.
void TSearchForm::reject()
{
    CancelRequested = true;
    if (running_)
        exitRequested_ = true;   // closing during a search: it stops where it is, then the dialog closes
    else
        QDialog::reject();
}

void TSearchForm::setControlsEnabled(bool enabled)
{
    // Re-enabling goes through allowOperators, so operators that the field's type forbids stay
    // disabled.
    for (QWidget *w : std::initializer_list<QWidget *>{ListBox1, Edit1, buttons_})
        w->setEnabled(enabled);
    for (QAbstractButton *b : RadioGroup2->buttons())
        b->setEnabled(enabled);
    if (enabled)
        allowOperators();
}

// Operators 0 and 2 need a text or lookup field, and operators 4 to 7 are disabled for logical
// fields. The indices refer to the search dialog's eight operators.
void TSearchForm::allowOperators()
{
    const int f = data_.fieldIndex(chosenField());
    if (f < 0)
        return;
    const bool physical = !data_.isLookup(f);
    const char type = physical ? data_.tableFields()[size_t(f)].type : 'C';
    for (int i : {0, 2})
        RadioGroup2->button(i)->setEnabled(!physical || type == 'C');
    for (int i : {4, 5, 6, 7})
        RadioGroup2->button(i)->setEnabled(type != 'L');
}

void TSearchForm::Search()
{
    if (running_)
        return;
    // startCheck validates the whole condition before any scan. A refusal shows its message and
    // nothing runs.
    if (const ConditionRefusal r = conditions_->startCheck()) {
        common::ShowInfoBox(text(r.key));
        return;
    }
    // Tells StartSearch's caller that a search ran, whatever its outcome.
    SearchStarted = true;
    runSearch(SearchFrom(std::max(0, RadioGroup1->checkedId())));
}

void TSearchForm::runSearch(SearchFrom from)
{
    // Remembers the focused control, kept only if it is inside this dialog, to restore focus after
    // a stop. QPointer makes it null if that widget is deleted during the scan.
    QPointer<QWidget> focused = QApplication::focusWidget();
    if (focused && focused->window() != this)
        focused = nullptr;
    running_ = true;
    // Each scan starts with all stop and exit flags cleared, so requests left over from an earlier
    // scan have no effect.
    CancelRequested = StoppedByUser = exitRequested_ = false;
    Panel1->show();
    setControlsEnabled(false);
    btnSearch->setEnabled(false);
    btnCancel->setEnabled(true);
    // The grid is hidden while the rows are walked, so that it does not follow them.
    const bool gridShown = grid_ && grid_->isVisible();
    if (grid_) {
        // A focused grid that is hidden passes the focus on as Tab does, which moves its column.
        if (QWidget *f = QApplication::focusWidget(); f && (f == grid_ || grid_->isAncestorOf(f)))
            f->clearFocus();
        grid_->setVisible(false);
    }
    SearchOutcome outcome = SearchOutcome::NotFound;
    QString error;
    int reached = -1;
    try {
        outcome = RunSearch(
            data_, *conditions_, from, text(tx::v12),
            [this](int rejected) {
                // Receives the count of rows rejected so far. On every 256th row it shows the
                // count and processes events, so that Cancel, Escape and Exit can act. Returning
                // false ends the scan. Example: at 512 rejected rows, Label2 shows 512.
                if (rejected % 256 == 0) {
                    Label2->setText(QString::number(rejected));
                    QApplication::processEvents();
                }
                return !CancelRequested;
            },
            &reached);
    } catch (const ConditionError &e) {
        // A value that is no number: the search stops as if the operator had stopped it.
        outcome = SearchOutcome::Stopped;
        // Falls back to a generic message text when the error carries none.
        error = e.message().isEmpty() ? text(tx::v13) : e.message();
        StoppedByUser = true;
    }
    if (grid_) {
        // The grid gets back the visibility it had before the scan and takes the focus.
        grid_->setVisible(gridShown);
        grid_->setFocus();
    }
    running_ = false;
    Panel1->hide();
    Label2->setText(QStringLiteral("0"));
    setControlsEnabled(true);
    // After a repeat that was not stopped the dialog closes anyway, so Search is re-enabled for
    // dialog-built searches and after a stop.
    btnSearch->setEnabled(SearchMode == 0 || StoppedByUser);
    btnCancel->setEnabled(false);

    if (exitRequested_) {
        // Leaving during a search keeps the row the scan had reached.
        if (outcome == SearchOutcome::Stopped && reached >= 0)
            data_.moveTo(reached);
        QDialog::reject();
        return;
    }
    if (outcome == SearchOutcome::Found) {
        accept();
        return;
    }
    // Nothing found, or stopped: the row that was current stays current. The dialog closes
    // before "not found"; stopped, it stays for another try with the focus where it was.
    if (!StoppedByUser)
        QDialog::reject();
    else if (focused && focused->isEnabled())
        focused->setFocus();
    else
        Edit1->setFocus();
    // The message is shown after the dialog has closed or refocused. A conversion error takes
    // precedence over the not-found message.
    if (!error.isEmpty())
        common::ShowApplicationError(error);
    else if (outcome == SearchOutcome::NotFound)
        common::ShowInfoBox(text(tx::v11));
}

// Conditions that are null, empty or refused by startCheck are ignored without a message.
// repeatPending_ is read by Timer1Timer during the modal run and cleared afterwards, so a later
// showing does not repeat the search.
void TSearchForm::RepeatSearch(const QString &, std::shared_ptr<SearchConditions> conditions)
{
    if (!conditions || conditions->empty() || conditions->startCheck())
        return;
    conditions_ = std::move(conditions);
    repeatPending_ = true;
    common::execModal(*this);
    repeatPending_ = false;
}

bool StartSearch(QWidget *window, std::shared_ptr<SearchConditions> &conditions, db::Dataset &data,
                 dbgrid::DBGrid *grid, const common::InterfaceTexts &texts)
{
    // Only direct child search dialogs are deleted, so each new search replaces the window's
    // previous dialog.
    for (TSearchForm *old : window->findChildren<TSearchForm *>(QString(), Qt::FindDirectChildrenOnly))
        delete old;
    // The caller's pointer is replaced, so the window and the new dialog share the one object that
    // RepeatLastSearch later passes back.
    conditions = std::make_shared<SearchConditions>();
    auto *dialog = new TSearchForm(window, conditions, data, grid, texts);
    dialog->SearchMode = 0;
    common::execModal(*dialog);
    // The dialog is not deleted here; it stays the window's child for find next and previous.
    return dialog->SearchStarted;
}

void RepeatLastSearch(QWidget *window, const std::shared_ptr<SearchConditions> &conditions, int mode)
{
    auto *dialog = window->findChild<TSearchForm *>(QString(), Qt::FindDirectChildrenOnly);
    // Does nothing without an earlier dialog or conditions, or while that dialog's scan is
    // running.
    if (!dialog || !conditions || dialog->searching())
        return;
    dialog->SearchMode = mode;
    // mode indexes RadioGroup1's buttons, so only 0, 1 and 2 name a button.
    dialog->RadioGroup1->button(mode)->setChecked(true);
    dialog->RepeatSearch(QString(), conditions);
}

} // namespace server

namespace server {

void installSearchDialog(const common::InterfaceTexts &texts)
{
    // texts is captured by reference and must outlive every directory window's use of this
    // callback. Mode 0 starts a new search and returns whether one ran; other modes repeat the
    // last search and return false.
    TDirectoryForm::setSearchDialog([&texts](TDirectoryForm &form, int mode) {
        if (mode == 0)
            return StartSearch(&form, form.Conditions, form.Table, form.Grid, texts);
        RepeatLastSearch(&form, form.Conditions, mode);
        return false;
    });
}

} // namespace server

// --- The filter dialog ---------------------------------------------------------------------

namespace server {

// This operator list is the search list without its first entry. That is why build and
// chooseOperator pass index + 1 as the Op.
TFilterForm::TFilterForm(QWidget *owner, db::Dataset &data, dbgrid::DBGrid *grid, const common::InterfaceTexts &texts)
    : TConditionDialog(owner, std::make_shared<SearchConditions>(), data, grid, texts,
                       {texts[tx::v15], texts[tx::v16], texts[tx::v17], texts[tx::v18], texts[tx::v19],
                        texts[tx::v20], texts[tx::v21]})
{
    setObjectName(QStringLiteral("FilterForm"));
    setWindowTitle(text(tx::v28));
    setOperator(1);
    // Only the columns whose shown text is what the table holds can be filtered.
    building_ = true;
    ListBox1->clear();
    const auto &columns = grid_->datasetModel()->columns();
    // The list is rebuilt in table-field order. A grid column is offered only when the field has
    // no getText handler, or when the current row's display text equals its stored value's text.
    // With an empty dataset, every field that has a handler is left out.
    for (const db::FieldDef &def : data_.tableFields()) {
        const int f = data_.fieldIndex(def.name);
        for (const dbgrid::GridColumn &c : columns) {
            if (c.field.compare(def.name, Qt::CaseInsensitive) != 0)
                continue;
            const bool same = !data_.hasGetText(f) ||
                              (!data_.isEmpty() && data_.text(f) == data_.value(f).text());
            if (same)
                ListBox1->addItem(c.title);
            // Only the first grid column showing a given field is considered.
            break;
        }
    }
    building_ = false;
    auto *row = new QHBoxLayout;
    btnFilter = new QPushButton(text(tx::v28), this);   // the dialog's own name, "Фильтр"
    btnExit = new QPushButton(text(tx::v6), this);
    for (QPushButton *b : {btnFilter, btnExit}) {
        b->setAutoDefault(false);
        row->addWidget(b);
    }
    static_cast<QGridLayout *>(layout())->addLayout(row, 5, 0, 1, 2);
    connect(btnFilter, &QPushButton::clicked, this, &TFilterForm::ApplyFilter);
    connect(btnExit, &QPushButton::clicked, this, &QDialog::reject);
    resize(450, 252);
}

void TFilterForm::showEvent(QShowEvent *event)
{
    TConditionDialog::showEvent(event);
    // Nothing is preselected when a condition already exists or when no column qualifies.
    if (!conditions_->empty() || ListBox1->count() == 0)
        return;
    // The grid's current column when it is offered, else the first offered one to its right.
    const auto &columns = grid_->datasetModel()->columns();
    int choice = 0;
    // Example: the current grid column 3 is not offered but column 5 is, so column 5's list row is
    // chosen. If no column from the current one rightward qualifies, row 0 is chosen.
    for (size_t c = size_t(std::max(0, grid_->currentColumn())); c < columns.size(); ++c) {
        const auto items = ListBox1->findItems(columns[c].title, Qt::MatchExactly);
        if (!items.isEmpty()) {
            choice = ListBox1->row(items.first());
            break;
        }
    }
    building_ = true;
    ListBox1->setCurrentRow(choice);
    building_ = false;
    build(false);
}

// Matches the chosen column's field to a table field case-insensitively. Returns null when there
// is no match.
const db::FieldDef *TFilterForm::chosenDef() const
{
    const QString field = chosenField();
    for (const db::FieldDef &def : data_.tableFields()) {
        if (def.name.compare(field, Qt::CaseInsensitive) == 0)
            return &def;
    }
    return nullptr;
}

void TFilterForm::build(bool keepValue)
{
    const db::FieldDef *def = chosenDef();
    if (!def)
        return;
    // Filter index 1 applies only to text fields, and indices 3 to 6 are disabled for logical
    // fields.
    const bool isText = def->type == 'C';
    const bool logical = def->type == 'L';
    RadioGroup2->button(1)->setEnabled(isText);
    for (int i : {3, 4, 5, 6})
        RadioGroup2->button(i)->setEnabled(!logical);
    // A logical field always takes operator 0. A text field defaults to 1 unless the operator is
    // kept. Any other type falls back to 0 when the operator is not kept, or when the text-only 1
    // was left chosen.
    int op = chosenOperator();
    if (logical)
        op = 0;
    else if (isText && !keepOperator_)
        op = 1;
    else if (!isText && (!keepOperator_ || op == 1))
        op = 0;
    setOperator(op);
    QString stored = Edit1->text();
    if (!keepValue) {
        const int f = data_.fieldIndex(def->name);
        // Both texts come from the current row: the stored value's text goes to filterComparison,
        // and the display text fills the edit.
        stored = data_.isEmpty() ? QString() : data_.value(f).text();
        Edit1->setText(data_.isEmpty() ? QString() : data_.text(f));
    }
    conditions_->place(filterComparison(ListBox1->currentItem()->text(), *def, Op(op + 1), Edit1->text(), stored));
    showCondition();
    if (!keepValue) {
        Edit1->setFocus();
        Edit1->selectAll();
    }
}

void TFilterForm::chooseOperator(int index)
{
    keepOperator_ = false;
    const ConditionElement *l = conditions_->last();
    const db::FieldDef *def = chosenDef();
    if (l && l->kind == ConditionElement::Comparison && def) {
        ConditionElement &e = conditions_->elements[size_t(conditions_->CurrentCondition)];
        // The operator is set through the table definition of the comparison's own field, matched
        // case-insensitively, not through the currently chosen field.
        for (const db::FieldDef &d : data_.tableFields()) {
            if (d.name.compare(e.field, Qt::CaseInsensitive) == 0)
                setFilterOp(e, d, Op(index + 1));
        }
        showCondition();
        return;
    }
    keepOperator_ = true;
    build(true);
}

void TFilterForm::showHelp()
{
    help::showTopic(QStringLiteral("ServerOvimetra"), QStringLiteral("Filter"));
}

void TFilterForm::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        ApplyFilter();
        return;
    }
    TConditionDialog::keyPressEvent(event);
}

void TFilterForm::ApplyFilter()
{
    // A nonzero bracket count refuses the filter with a message and keeps the dialog open.
    if (conditions_->countBrackets() != 0) {
        common::ShowInfoBox(text(tx::v24));
        return;
    }
    FilterText = QLatin1Char('(') + conditions_->filterExpression() + QLatin1Char(')');
    try {
        // The expression is parsed against the table fields. The lambda holds its own copy of the
        // filter, so the filter lives as long as the dataset keeps the predicate.
        const FilterExpression filter(FilterText, data_.tableFields());
        data_.setFilter([filter](const std::vector<db::Value> &record) { return filter.test(record); });
    } catch (const std::exception &) {
        common::ShowInfoBox(text(tx::v29));
    }
    accept();
}

void installFilterDialog(const common::InterfaceTexts &texts)
{
    TDirectoryForm::setFilterDialog([&texts](TDirectoryForm &form) {
        // The dialog lives on the stack and is destroyed when the modal run returns.
        TFilterForm dialog(&form, form.Table, form.Grid, texts);
        common::execModal(dialog);
    });
}

} // namespace server
