/*
 * Builds the toolbar, grid and status bar that the directory windows share, and runs their
 * commands. Toolbar clicks and grid hot keys both reach the command handlers, and each first takes
 * the cell being typed. The handlers do their table work through guard, so a refusal shows a
 * message and leaves the table as it was. The table's state-change callback drives onStateChange.
 * It switches the buttons between the browse and edit layouts and remembers the find, filter and
 * select states so it can restore them. The search and filter dialogs are process-wide: they are
 * set once for all windows and called with the window and a mode.
 */
#include "server/forms/directoryform.h"

#include "common/widgets/windowplace.h"
#include "common/widgets/dialogs.h"
#include "common/widgets/application.h"
#include "common/functions.h"
#include "common/widgets/glyphicon.h"
#include "common/widgets/keypreview.h"
#include "common/language.h"
#include "platform/db/sql.h"
#include "platform/text/cp1251.h"
#include "server/app/images.h"
#include "server/base/texts.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QScreen>
#include <QStyle>
#include <QLabel>
#include <QStatusBar>
#include <QTime>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace server {

namespace {

// Every directory window uses these: whatever setSearchDialog or setFilterDialog stored last
// serves all of them. An empty function makes search, find and filter do nothing.
TDirectoryForm::SearchDialog searchDialog;
TDirectoryForm::FilterDialog filterDialog;


// Picture pairs: the enabled picture in the main window's colours, then the same glyph in grey;
// filter has a second face (18/19).
struct Face {
    // kFaces holds one entry per face. Entries 0 to 8 follow the Command order up to Filter, 9 is
    // the filter's remove face and 10 is Select's face; faceOf picks the entry.
    const char *glyph;
    QRgb colour;
};
const std::array<Face, 11> kFaces = {{
    {"+", colours::green}, {"\u2212", colours::red}, {"\u2714", colours::blue}, {"\u21b6", colours::brown},
    {"\u2026", colours::blue}, {"?", colours::teal}, {"\u00bb", colours::teal}, {"\u00ab", colours::teal},
    {"\u25bd", colours::brown}, {"\u25bc", colours::red}, {"\u23ce", colours::green},
}};

// Filter shows face 9 while its remove face is on, and Select uses face 10. Every other command
// uses its own number, so Search (5) takes face 5.
int faceOf(TDirectoryForm::Command c, bool removeFilter)
{
    if (c == TDirectoryForm::Filter && removeFilter)
        return 9;
    return c == TDirectoryForm::Select ? 10 : int(c);
}

// Both arrays are indexed by Command. A tooltip is the hint followed by the hot key that
// gridKeyDown handles. Select has no key here; startSelectMode appends one.
const std::array<int, TDirectoryForm::CommandCount> kHints = {tx::c0, tx::c1, tx::c2, tx::c3, tx::c4,
                                                              tx::c5, tx::c6, tx::c7, tx::c8, tx::c9};
const std::array<const char *, TDirectoryForm::CommandCount> kHotKeys = {
    " [Ins]", " [Ctrl+Del]", " [Ctrl+S]", " [Esc]", " [F4]", " [Ctrl+F6]", " [F6]", " [Shift+F6]", " [Ctrl+F]", ""};

} // namespace

// The length check accepts exactly five characters, so "07:30" passes while "07:30 " with a
// trailing space fails before parsing.
bool isTimeOfDay(const QString &text)
{
    return text.size() == 5 && QTime::fromString(text, QStringLiteral("hh:mm")).isValid();
}

void TDirectoryForm::setSearchDialog(SearchDialog dialog)
{
    searchDialog = std::move(dialog);
}

void TDirectoryForm::setFilterDialog(FilterDialog dialog)
{
    filterDialog = std::move(dialog);
}

TDirectoryForm::TDirectoryForm(QWidget *owner, const DirectoryContext &ctx, const Names &names)
    : QDialog(owner), ctx_(ctx), helpTopic_(QString::fromLatin1(names.helpTopic)),
      tableCaption_(names.tableCaption)
{
    setObjectName(QString::fromLatin1(names.form));
    common::centreOnScreen(this);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    Toolbar = new QToolBar(this);
    Toolbar->setObjectName(QString::fromLatin1(names.toolbar));
    Toolbar->setFixedHeight(29);
    Toolbar->setIconSize(QSize(20, 20));
    layout->addWidget(Toolbar);
    // Indexed by Command. Save has no member pointer because the click lambda calls SaveClick
    // directly, whose bool result this pointer type cannot hold.
    const std::array<void (TDirectoryForm::*)(), CommandCount> handlers = {
        &TDirectoryForm::AddClick,      &TDirectoryForm::DeleteClick,   nullptr,
        &TDirectoryForm::CancelClick,   &TDirectoryForm::ChooseClick,   &TDirectoryForm::SearchClick,
        &TDirectoryForm::FindNextClick, &TDirectoryForm::FindPriorClick, &TDirectoryForm::FilterClick,
        &TDirectoryForm::SelectClick};
    for (int c = 0; c < CommandCount; ++c) {
        auto *b = new QToolButton(Toolbar);
        b->setObjectName(QString::fromLatin1(names.buttons[size_t(c)]));
        b->setAutoRaise(true);
        // Keys belong to the grid: a button never keeps the focus, so Space cannot press one.
        b->setFocusPolicy(Qt::NoFocus);
        Toolbar->addWidget(b);
        Buttons[size_t(c)] = b;
        // A command clicked takes the cell being typed first, as its hot key does: a refused
        // text keeps its editor and the command does not run. The cursor stays in the grid.
        connect(b, &QToolButton::clicked, this, [this, c, handler = handlers[size_t(c)]] {
            if (c == Cancel) {
                // Cancel is the way out of a text the field refuses: that text is dropped, as
                // Esc drops it, without its refusal, and the question comes next.
                dropRefused_ = true;
                // dropRefused_ is raised only around this take, which keeps the model's fieldError
                // signal silent. If the editor still refuses, dropEditor discards its text.
                const bool taken = Grid->takeEditor();
                dropRefused_ = false;
                if (!taken)
                    Grid->dropEditor();
            } else if (!Grid->takeEditor()) {
                return;
            }
            if (c == Save)
                SaveClick();
            else
                (this->*handler)();
            // The command may have closed the window (Select accepts) or left an editor open.
            // Focus returns to the grid only when neither happened.
            if (isVisible() && !Grid->editing())
                Grid->setFocus();
        });
        // A separator follows Delete, Cancel, Choose, FindPrior and Filter, grouping the buttons.
        if (c == Delete || c == Cancel || c == Choose || c == FindPrior || c == Filter)
            Toolbar->addSeparator();
    }

    Grid = new dbgrid::DBGrid(this);
    Grid->setObjectName(QString::fromLatin1(names.grid));
    layout->addWidget(Grid, 1);
    // The model is built over Table before the grid gets it. unheldMessage turns the column number
    // into its field, so the message names that column's caption.
    Model = new dbgrid::DatasetModel(Table, this);
    Grid->setDatasetModel(Model);
    Model->unheldMessage = [this](int column, const QString &character) {
        return unheldText(Model->columns()[size_t(column)].field, character);
    };
    connect(Model, &dbgrid::DatasetModel::fieldError, this, [this](const QString &m) {
        if (!dropRefused_)
            common::ShowApplicationError(m);
    });
    connect(Grid, &dbgrid::DBGrid::colEnter, this, &TDirectoryForm::showColumnHint);
    // keyDown returns true when a hot key was consumed. keyPress returns true when the column
    // takes no typed text; otherwise it puts the record into edit so the grid can open the cell
    // with the character.
    Grid->keyDown = [this](QKeyEvent *e) { return gridKeyDown(e); };
    Grid->keyPress = [this](int column, QChar ch) {
        bool consumed = false;
        guard([&] {
            consumed = toggleColumn(column, ch == u' ');
            if (!consumed)
                startTyping(column);
        });
        return consumed;
    };
    // SaveClick's result tells the grid whether the row it is leaving was written.
    Grid->leaveRow = [this] { return SaveClick(); };
    Grid->insertRecord = [this] { AddClick(); };
    Grid->cancelRecord = [this] { guard([this] { Table.cancel(); }); };

    auto *status = new QStatusBar(this);
    status->setSizeGripEnabled(false);
    StatePane = new QLabel(status);
    CountPane = new QLabel(status);
    CountPane->setFixedWidth(61);
    DescriptionPane = new QLabel(status);
    status->addWidget(StatePane);
    status->addWidget(CountPane);
    status->addWidget(DescriptionPane, 1);
    layout->addWidget(status);

    // Every state change of the table reaches onStateChange. The destructor clears this callback
    // before it deletes the grid and model.
    Table.events.stateChange = [this](db::Dataset &) { onStateChange(); };
    // F1 before the grid and its cell editor see it: the cell being typed stays as it is,
    // neither checked nor taken, while the help is read.
    common::helpOnF1(this, QStringLiteral("ServerOvimetra"), [this] { return helpTopic_; });

    for (int c = 0; c < CommandCount; ++c) {
        button(Command(c))->setToolTip(text(kHints[size_t(c)]) + QString::fromLatin1(kHotKeys[size_t(c)]));
        // At start only Add, Delete, Search and Filter are enabled. The rest wait for the table's
        // first state change or for startSelectMode.
        const bool enabled = c == Add || c == Delete || c == Search || c == Filter;
        setCommand(Command(c), enabled);
    }
}

TDirectoryForm::~TDirectoryForm()
{
    // The grid and its model go before the table they show.
    Table.events = {};
    delete Grid;
    delete Model;
}

const QString &TDirectoryForm::text(int key) const
{
    return (*ctx_.texts)[key];
}

QString TDirectoryForm::invalid(int descriptionKey) const
{
    return text(tx::er03) + QStringLiteral(" '") + text(descriptionKey) + QStringLiteral("'.");
}

bool TDirectoryForm::exists(const QString &sql, const QStringList &values) const
{
    // Without a connection the check cannot run, so it refuses with FormError rather than
    // answering false.
    if (!ctx_.database)
        throw FormError(text(tx::er02));
    db::Query q(*ctx_.database);
    q.setSql(sql);
    // Parameters are numbered from 1: the first value goes to the first "?".
    for (int i = 0; i < values.size(); ++i)
        q.bind(i + 1, db::Value(values[i]));
    q.open();
    // Only whether a first row exists matters; eof right after open means there is none.
    return !q.eof();
}

bool TDirectoryForm::referencedByDoors(const QString &where, const QString &key) const
{
    bool found = false;
    try {
        // The key is repeated once per "?" in where, so a condition with two placeholders gets two
        // copies of the same key.
        found = exists(QStringLiteral("SELECT * FROM 'SP_DOOR.DBF' \n") + where, QStringList(where.count(u'?'), key));
    } catch (const db::DbError &e) {
        // A failed check counts as found: the error is shown and the delete is refused, because
        // the reference could not be ruled out.
        common::ShowError(tableRefusal(*ctx_.texts, tx::nt3, e, ctx_.databaseDir));
        return true;
    } catch (const std::exception &) {
        common::ShowError(text(tx::er02) + QStringLiteral(" '") + text(tx::nt3) + QStringLiteral("'."));
        return true;
    }
    if (found) {
        QString message = text(tx::s13);
        // The "%s" in the message is replaced by the door table's caption.
        message.replace(QStringLiteral("%s"), text(tx::nt3));
        common::ShowError(message);
    }
    return found;
}

bool TDirectoryForm::guard(const std::function<void()> &work)
{
    // FormError is a CheckError, so it is caught by the first branch. An exception not derived
    // from std::exception is not caught here.
    try {
        work();
        return true;
    } catch (const db::CheckError &e) {
        common::ShowApplicationError(e.message());
    } catch (const db::DbError &e) {
        common::ShowApplicationError(e.message());
    } catch (const std::exception &e) {
        common::ShowApplicationError(QString::fromStdString(e.what()));
    }
    return false;
}

// --- Toolbar -------------------------------------------------------------------------------------

void TDirectoryForm::setCommand(Command c, bool enabled)
{
    QToolButton *b = button(c);
    b->setEnabled(enabled);
    // For example, Filter with its remove face is face 9: enabled it uses picture 18; greyed it
    // uses picture 19 and the glyph drawn in grey.
    const int face = faceOf(c, removeFilterFace_);
    // Pictures come in pairs: 2n enabled, 2n + 1 greyed.
    common::SetCommandPicture(b, face * 2 + (enabled ? 0 : 1),
                              common::GlyphIcon(kFaces[size_t(face)].glyph, enabled ? kFaces[size_t(face)].colour
                                                                                    : colours::grey));
}

void TDirectoryForm::setFilterFace(bool removeFilter)
{
    // Redraws the filter button with its new face and keeps its current enabled state.
    removeFilterFace_ = removeFilter;
    setCommand(Filter, button(Filter)->isEnabled());
}

void TDirectoryForm::updateCount()
{
    CountPane->setText(QString::number(Table.recordCount()));
}

void TDirectoryForm::startSelectMode()
{
    // SelectMode also feeds the browse layout: onStateChange enables Select from it, and
    // enterEditState saves the button's state back into it.
    SelectMode = true;
    setCommand(Select, true);
    button(Select)->setToolTip(button(Select)->toolTip() + QStringLiteral(" Enter"));
}

void TDirectoryForm::onStateChange()
{
    // Browse restores the states that enterEditState saved. Find stays on whenever search
    // conditions exist, and the record count is refreshed.
    switch (Table.state()) {
    case db::Dataset::State::Browse:
        StatePane->setText(text(tx::dst1));
        setCommand(Add, true);
        setCommand(Delete, true);
        setCommand(Save, false);
        setCommand(Cancel, false);
        setCommand(Search, true);
        setCommand(FindNext, Conditions ? true : FindWasEnabled);
        setCommand(FindPrior, Conditions ? true : FindWasEnabled);
        setCommand(Filter, FilterWasEnabled);
        setCommand(Select, SelectMode);
        updateCount();
        break;
    case db::Dataset::State::Insert:
        StatePane->setText(text(tx::dst3));
        enterEditState();
        // A new record starts in the first column.
        Grid->setCurrentColumn(0);
        break;
    case db::Dataset::State::Edit:
        StatePane->setText(text(tx::dst2));
        enterEditState();
        break;
    case db::Dataset::State::Inactive:
        StatePane->setText(QString());
        break;
    }
    // Subclasses hear of each state change after the toolbar has been set for it.
    stateChanged();
}

// The toolbar of a record being edited or inserted: what was enabled is remembered for the
// return to browsing.
void TDirectoryForm::enterEditState()
{
    setCommand(Add, false);
    setCommand(Delete, false);
    setCommand(Save, true);
    setCommand(Cancel, true);
    setCommand(Search, false);
    // Saving FindWasEnabled before the buttons are turned off is what lets browse restore them; in
    // the reverse order false would always be saved.
    FindWasEnabled = button(FindNext)->isEnabled();
    setCommand(FindNext, false);
    setCommand(FindPrior, false);
    FilterWasEnabled = button(Filter)->isEnabled();
    setCommand(Filter, false);
    SelectMode = button(Select)->isEnabled();
    setCommand(Select, false);
}

// --- Commands ------------------------------------------------------------------------------------

void TDirectoryForm::AddClick()
{
    guard([this] {
        // The insert runs through guard, so a table that refuses it leaves the state and the
        // toolbar as they were.
        Table.insert();
        Grid->setCurrentColumn(0);
    });
}

void TDirectoryForm::PutInEdit()
{
    // A record already being edited is left as it is, so a second Enter does not start editing
    // again.
    if (Table.editing())
        return;
    Table.edit();
}

// A character typed on a cell that is not being edited starts editing that cell, as in a
// spreadsheet: the record goes into edit, and the grid then opens the cell's editor with the
// character. A cell that takes no text even then (a protected record, a key kept while editing)
// leaves the record as it was.
void TDirectoryForm::startTyping(int column)
{
    // Any of these refuses without touching the record: a record already in edit, no open or
    // writable table, a column outside the model, a column with no field, or a field that the
    // model or the table marks read-only.
    if (Table.editing() || !Table.active() || !Table.writable() || column < 0 || column >= Model->columnCount())
        return;
    const int field = Model->fieldOf(column);
    if (field < 0 || Model->columns()[size_t(column)].readOnly || Table.readOnly(field))
        return;
    PutInEdit();
    // Whether the cell is editable is known only once edit has started. If the model still refuses
    // the cell, the edit is cancelled so the typed character leaves nothing behind.
    if (Table.editing() && !(Model->flags(Model->index(Table.row(), column)) & Qt::ItemIsEditable))
        Table.cancel();
}

QString TDirectoryForm::notWritten(const db::DbError &e) const
{
    // The system's reason where there is one (a full disk, no permission); the layer's own
    // reasons are for the log, not the operator.
    const QString reason = e.systemReason();
    return text(tx::er12) + QStringLiteral(" '") + text(tableCaption_)
           + (reason.isEmpty() ? QStringLiteral("'. ") : QStringLiteral("': ") + reason + QStringLiteral(". "))
           + text(tx::dwr1);
}

QString TDirectoryForm::unheldText(const QString &field, const QString &character) const
{
    // columnOf gives -1 when no grid column shows the field, and the field's own name is used
    // then.
    const int column = Model->columnOf(field);
    const QString caption = column >= 0 ? Model->columns()[size_t(column)].title : field;
    return text(tx::tc1).arg(caption, text::characterName(character));
}

void TDirectoryForm::tableUnavailable()
{
    for (int c = 0; c < CommandCount; ++c)
        setCommand(Command(c), false);
}

bool TDirectoryForm::SaveClick()
{
    // The post's DbError is recast as FormError so that guard shows the operator's text. If one
    // character was refused, the message names it; otherwise it reports the write failure with the
    // system's reason.
    return guard([this] {
        // A post that fails writes nothing and keeps the record open.
        try {
            Table.post();
        } catch (const db::DbError &e) {
            throw FormError(e.unheldCharacter().isEmpty() ? notWritten(e) : unheldText(e.object(), e.unheldCharacter()));
        }
        // Reopening rereads the table, and the bookmark taken beforehand brings the cursor back to
        // the saved record.
        const db::Dataset::Bookmark mark = Table.bookmark();
        Table.close();
        Table.open();
        Table.gotoBookmark(mark);
        // Find is restored from FindWasEnabled; Search, Filter and Select are not touched here.
        setCommand(Add, true);
        setCommand(Delete, true);
        setCommand(Save, false);
        setCommand(Cancel, false);
        setCommand(FindNext, FindWasEnabled);
        setCommand(FindPrior, FindWasEnabled);
    });
}

void TDirectoryForm::CancelClick()
{
    // The question comes first; answering no keeps the record in edit.
    if (common::AskConfirm(text(tx::sk2)))
        guard([this] { Table.cancel(); });
}

void TDirectoryForm::DeleteClick()
{
    guard([this] {
        // Nothing happens when there is no open table, a record is being edited, the table is
        // empty, or mayDelete refuses (having shown its reason).
        if (!Table.active() || Table.editing() || Table.isEmpty() || !mayDelete())
            return;
        if (!common::AskConfirm(text(tx::sk1)))
            return;
        // The key is read before remove, while the record is still current; deleted receives the
        // removed key.
        const QString key = Table.value(keyField()).text();
        try {
            Table.remove();
        } catch (const db::DbError &e) {
            throw FormError(notWritten(e));
        }
        updateCount();
        deleted(key);
    });
}

void TDirectoryForm::SearchClick()
{
    // A new search drops the previous conditions. FindNext and FindPrior are enabled only when the
    // dialog reports that a search started; otherwise they stay as they were.
    Conditions.reset();
    if (searchDialog && searchDialog(*this, 0)) {
        setCommand(FindNext, true);
        setCommand(FindPrior, true);
    }
}

void TDirectoryForm::FindNextClick()
{
    if (searchDialog)
        searchDialog(*this, 1);
}

void TDirectoryForm::FindPriorClick()
{
    if (searchDialog)
        searchDialog(*this, 2);
}

void TDirectoryForm::FilterClick()
{
    // While the button shows its remove face, pressing it clears the filter and uses the bookmark
    // to keep the current record.
    if (removeFilterFace_) {
        setFilterFace(false);
        button(Filter)->setToolTip(text(tx::c8));
        guard([this] {
            const db::Dataset::Bookmark mark = Table.bookmark();
            Table.setFilter({});
            Table.gotoBookmark(mark);
        });
        return;
    }
    if (filterDialog)
        filterDialog(*this);
    // The result is read from the table, not the dialog: only a filter actually set turns the
    // button to its remove face. A cancelled dialog leaves the button as it was.
    if (Table.filtered()) {
        setFilterFace(true);
        button(Filter)->setToolTip(text(tx::c12));
    }
}

void TDirectoryForm::SelectClick()
{
    // The parent directory window receives this table's key in selection mode.
    auto *door = qobject_cast<TDirectoryForm *>(parentWidget());
    if (!SelectMode || !door || !button(Select)->isEnabled() || Table.isEmpty())
        return;
    const QString key = Table.value(keyField()).text();
    // The write runs under the parent's guard, so a refusal is shown there and this window stays
    // open; only a written value accepts it.
    const bool written = door->guard([&] {
        door->PutInEdit();
        door->Table.setValue(selectField(), db::Value(key));
    });
    if (written)
        accept();
}

// --- Window --------------------------------------------------------------------------------------

void TDirectoryForm::FormActivate()
{
    // Hints are refreshed on every activation, before activating can skip the rest.
    ColumnHints = columnHints();
    if (!activating())
        return;
    auto *door = qobject_cast<TDirectoryForm *>(parentWidget());
    // Only a parent whose object name is FORMDOOR in any case positions this table. It moves to
    // the key in the parent's current cell, with spaces trimmed.
    if (door && door->objectName().toUpper() == QLatin1String("FORMDOOR") && Table.active()) {
        Table.locate(Table.fieldIndex(keyField()), door->Grid->currentText().trimmed());
    }
    showColumnHint(Grid->currentColumn());
}

void TDirectoryForm::showColumnHint(int column)
{
    DescriptionPane->setText(column >= 0 && column < ColumnHints.size() ? ColumnHints[column] : QString());
}

void TDirectoryForm::changeEvent(QEvent *event)
{
    QDialog::changeEvent(event);
    // Becoming the active window runs the activation again, so returning from another window
    // refreshes the hints and the position.
    if (event->type() == QEvent::ActivationChange && isActiveWindow())
        FormActivate();
}

void TDirectoryForm::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // On showing, the window activates first, then its width is checked against the header's
    // length, then focus goes to the grid.
    FormActivate();
    fitColumns();
    Grid->setFocus();
}

// The window opens wide enough for every column when the screen has room for them all; a
// table wider than that keeps the window's size and scrolls.
void TDirectoryForm::fitColumns()
{
    // For example, a header of 600, frames of 2×1 and a scroll bar of 17 need 619. A window 500
    // wide on a screen 1920 wide, with 16 of frame, has a limit of 1904, so the window grows to
    // 619.
    const int columns = Grid->horizontalHeader()->length() + 2 * Grid->frameWidth()
                        + Grid->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, Grid);
    int limit = columns;
    if (const QScreen *s = screen())
        limit = s->availableGeometry().width() - (frameGeometry().width() - width());
    if (columns > width() && columns <= limit) {
        resize(columns, height());
        common::centreIn(this, common::screenWorkArea());   // still in the middle, now wider
    }
}

void TDirectoryForm::keyPressEvent(QKeyEvent *event)
{
    // Esc belongs to the grid (cell, then record); the window does not close on it.
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void TDirectoryForm::done(int result)
{
    // A record in edit blocks every close, whether by Ok or Cancel, with a message. The table is
    // closed before the dialog ends.
    if (Table.editing()) {
        common::ShowApplicationError(text(tx::sk3));
        return;
    }
    Table.close();
    QDialog::done(result);
}

bool TDirectoryForm::gridKeyDown(QKeyEvent *event)
{
    // Only Ctrl, Shift and Alt are looked at. With Alt held no key is consumed, so those
    // combinations go on to the grid.
    const Qt::KeyboardModifiers mods = event->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier);
    if (mods & Qt::AltModifier)
        return false;
    // A hot key is consumed even when its button is disabled, so the grid does not act on it
    // either.
    auto click = [this](Command c) {
        if (button(c)->isEnabled())
            button(c)->click();
        return true;
    };
    const bool ctrl = mods == Qt::ControlModifier;
    const bool shift = mods == Qt::ShiftModifier;
    const bool none = mods == Qt::NoModifier;
    switch (event->key()) {
    case Qt::Key_Delete:
        return ctrl && click(Delete);
    case Qt::Key_S:
        return ctrl && click(Save);
    case Qt::Key_F4:
        return none && click(Choose);
    case Qt::Key_F6:
        // F6 alone finds next, Ctrl+F6 starts a search and Shift+F6 finds backwards. With any
        // other modifier the key is not consumed.
        return ctrl ? click(Search) : none ? click(FindNext) : shift && click(FindPrior);
    case Qt::Key_F:
        return ctrl && click(Filter);
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // In selection mode Enter selects; otherwise Enter or Shift+Enter puts the record into
        // edit. The key is never consumed, so the grid still handles it as well.
        if (none && button(Select)->isEnabled())
            button(Select)->click();
        else if (none || shift)
            guard([this] { PutInEdit(); });
        return false;
    default:
        return false;
    }
}

QString TDirectoryForm::yesNo(const db::Value &v, const common::InterfaceTexts &t)
{
    return v.toBool() ? t[tx::s8] : t[tx::s9];
}

void TDirectoryForm::setYesNoHooks(const QString &field)
{
    const common::InterfaceTexts &t = *ctx_.texts;
    // The hooks capture the texts by reference, so the texts must outlive the table. Typing the
    // yes text, with spaces ignored, stores true; any other text stores false.
    Table.setGetText(field, [&t](const db::Value &v) { return yesNo(v, t); });
    Table.setSetText(field, [&t](const QString &s) { return db::Value(s.trimmed() == t[tx::s8]); });
}

void TDirectoryForm::setKeyNumberHooks(const QString &field, int descriptionKey, const QString &duplicateSql)
{
    // For example, "5" is stored as "05". The validator then refuses "00" and any number the
    // duplicate query already finds.
    Table.setSetText(field, [](const QString &t) { return db::Value(common::PadLeft(t.trimmed(), 2, u'0')); });
    Table.setValidate(field, [this, descriptionKey, duplicateSql](const db::Value &v) {
        if (v.text() == QLatin1String("00"))
            throw db::CheckError(invalid(descriptionKey));
        if (exists(duplicateSql, {v.text()}))
            throw db::CheckError(text(tx::er04));
    });
}

void TDirectoryForm::invert(const QString &field)
{
    PutInEdit();
    // PutInEdit comes first so the change lands in an edited record. The value is read before the
    // inverted value is written back.
    Table.setValue(field, db::Value(!Table.value(field).toBool()));
}

} // namespace server
