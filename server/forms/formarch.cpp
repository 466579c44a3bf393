/*
 * Builds a read-only dialog over one day's archive table. The constructor reads two directory
 * tables into key-to-name maps and installs display rules and lookup fields on tblTabArch. It then
 * opens the day table after checking its row count against the grid's row height, checks the
 * required fields, and binds the columns to a DatasetModel shown by RzDBGrid3. Every refusal
 * leaves the constructor as a thrown FormError, so no half-built dialog exists. The toolbar
 * buttons and the grid's key hook share the find, next, prior and filter handlers; next and prior
 * stay greyed until a search starts, and filterOn_ follows the filter button's face.
 */
#include "server/forms/formarch.h"

#include "common/tables.h"
#include "common/widgets/glyphicon.h"
#include "common/widgets/windowplace.h"
#include "common/widgets/modal.h"
#include "common/language.h"
#include "platform/dbgrid/dbgrid.h"
#include "platform/help/help.h"
#include "server/base/texts.h"
#include "server/forms/directoryform.h"
#include "server/forms/searchform.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QStatusBar>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>
#include <new>

namespace server {

namespace {

// The view only reads: every table it opens is open for reading alone.
db::OpenOptions forReading()
{
    db::OpenOptions o;
    o.readOnly = true;
    return o;
}

// key field -> name field of a directory table; a table that cannot be read gives FormError.
QHash<QString, QString> readNames(const QString &dir, const QString &file, const char *key, const char *name,
                                  const common::InterfaceTexts &texts, int caption)
{
    // Builds the map by scanning every record of the table once, so later lookups need no table
    // access.
    QHash<QString, QString> map;
    try {
        const db::Table t = db::Table::open(dir, file, forReading());
        const int k = t.fieldIndex(QString::fromLatin1(key));
        const int n = t.fieldIndex(QString::fromLatin1(name));
        // A missing key or name field goes through the same DbError path as an unreadable table,
        // so the caller gets one FormError naming that directory.
        if (k < 0 || n < 0)
            throw db::DbError(t.name(), QStringLiteral("no field %1 or %2").arg(QLatin1String(key), QLatin1String(name)));
        for (quint32 rec = 0, count = t.recordCount(); rec < count; ++rec) {
            // Deleted records are skipped. Keys are trimmed and names kept as stored. With
            // duplicate keys, QHash::insert leaves the later record's name.
            if (!t.isDeleted(rec))
                map.insert(t.value(rec, k).text().trimmed(), t.value(rec, n).text());
        }
    } catch (const db::DbError &e) {
        // The caption index picks which directory the refusal names, for example tx::nt2 or
        // tx::nt4 from the constructor.
        throw FormError(tableRefusal(texts, caption, e, dir));
    }
    return map;
}

// The pictures of the directories' search and filter buttons: 2n enabled, 2n + 1 greyed; the
// filter button shows its remove-filter face while a filter is on.
struct Face {
    const char *glyph;
    QRgb colour;
};
// These values index kFaces, so their order must match the rows of that table.
enum { kFindFace, kNextFace, kPriorFace, kFilterFace, kRemoveFilterFace };
const Face kFaces[] = {{"?", 0xff00838f}, {"\u00bb", 0xff00838f}, {"\u00ab", 0xff00838f},
                       {"\u25bd", 0xff6a1b9a}, {"\u25bc", 0xffad1457}};
// Face n takes picture slots (kFirstPicture + n) * 2 and the one after. For example, the filter
// face (3) is picture (5 + 3) * 2 = 16 when enabled and 17 when greyed.
const int kFirstPicture = 5;

void setFace(QToolButton *b, int face, bool enabled)
{
    b->setEnabled(enabled);
    // Both the enabled and the greyed slot get the same glyph; only the slot index differs.
    common::SetCommandPicture(b, (kFirstPicture + face) * 2 + (enabled ? 0 : 1),
                              common::GlyphIcon(kFaces[face].glyph, kFaces[face].colour));
}

} // namespace

// texts_ keeps a reference, so the texts object must outlive the dialog.
TFormArch::TFormArch(QWidget *owner, const QDate &date, const QString &databaseDir, const common::InterfaceTexts &texts)
    : QDialog(owner), Date(date), texts_(texts)
{
    setObjectName(QStringLiteral("FormArch"));
    resize(700, 407);
    common::centreOnScreen(this);
    // One description per grid column, in the order of the columns list below (11 each); the
    // status pane shows the entry for the column entered.
    ColumnDescriptions = {texts[tx::tf11], texts[tx::tf12], texts[tx::tf13], texts[tx::tf14],
                          texts[tx::tf15], texts[tx::tf16], texts[tx::df18], texts[tx::df14],
                          texts[tx::df15], texts[tx::df16], texts[tx::df17]};

    // Display rules: the start event's door "0" shows empty, event codes as words.
    tblTabArch.setGetText(QStringLiteral("NUM_DOOR"), [](const db::Value &v) {
        const QString t = v.text().trimmed();
        // Only a value that is exactly "0" after trimming shows empty; "00" or "10" show as
        // stored.
        return t == u'0' ? QString() : t;
    });
    const QString unblock = texts[tx::tf08], block = texts[tx::tf07];
    tblTabArch.setGetText(QStringLiteral("DIRECTION"), [unblock, block](const db::Value &v) {
        // Codes 7, 8 and 9 show fixed words and 1 shows "2->1"; any other code, for example 0 or
        // 2, shows "1->2".
        switch (v.toInteger()) {
        case 7: return unblock;
        case 8: return block;
        case 9: return QStringLiteral("Пуск");
        case 1: return QStringLiteral("2->1");
        default: return QStringLiteral("1->2");
        }
    });
    // Both directories are read before the day table, so an unreadable directory refuses the view
    // before the day is touched.
    const QHash<QString, QString> controllers =
        readNames(databaseDir, QStringLiteral("SP_COUNT.DBF"), "NUM_COUNT", "NAME_COUNT", texts, tx::nt2);
    const QHash<QString, QString> halls =
        readNames(databaseDir, QStringLiteral("Sp_area.dbf"), "NUM_AREA", "NAME_AREA", texts, tx::nt4);
    // The two hall columns share one map, read once, rather than reading the hall table twice.
    tblTabArch.addLookupField(QStringLiteral("Name"), QStringLiteral("NUM_COUNT"), controllers);
    tblTabArch.addLookupField(QStringLiteral("NameA1"), QStringLiteral("NUM_AREA_1"), halls);
    tblTabArch.addLookupField(QStringLiteral("NameA2"), QStringLiteral("NUM_AREA_2"), halls);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    RzToolbar2 = new QToolBar(this);
    layout->addWidget(RzToolbar2);
    // Each button copies its hint into text and tooltip and calls its handler on click; the lambda
    // returns the button so it can be stored in its member.
    const auto tool = [&](const QString &hint, void (TFormArch::*handler)()) {
        auto *b = new QToolButton(RzToolbar2);
        b->setText(hint);
        b->setToolTip(hint);
        b->setFocusPolicy(Qt::NoFocus);   // keys belong to the grid
        RzToolbar2->addWidget(b);
        connect(b, &QToolButton::clicked, this, handler);
        return b;
    };
    RzToolButton6 = tool(texts[tx::c5] + QStringLiteral(" Ctrl+F6"), &TFormArch::FindClick);
    RzToolButton7 = tool(texts[tx::c6] + QStringLiteral(" F6"), &TFormArch::FindNextClick);
    RzToolButton22 = tool(texts[tx::c7] + QStringLiteral(" Shift+F6"), &TFormArch::FindPriorClick);
    RzToolbar2->addSeparator();
    RzToolButton23 = tool(texts[tx::c8] + QStringLiteral(" Ctrl+F"), &TFormArch::FilterClick);
    RzToolbar2->setIconSize(QSize(20, 20));
    // Next and prior start greyed because there is no search to repeat until FindClick succeeds.
    setFace(RzToolButton6, kFindFace, true);
    setFace(RzToolButton7, kNextFace, false);
    setFace(RzToolButton22, kPriorFace, false);
    setFace(RzToolButton23, kFilterFace, true);

    RzDBGrid3 = new dbgrid::DBGrid(this);
    RzDBGrid3->setObjectName(QStringLiteral("RzDBGrid3"));
    layout->addWidget(RzDBGrid3, 1);

    // The dataset keeps only the record numbers of the rows, so a day of tens of millions of
    // rows opens; a day whose rows the grid cannot lay out (their heights summed past an int)
    // or that memory cannot hold is refused with a message.
    const QString dayName = tables::dayTableName(date);
    // Declared outside the try so that tooLarge can name the count, including on the bad_alloc
    // path.
    quint32 records = 0;
    const auto tooLarge = [&] {
        return FormError(QString(texts[tx::tr1]).replace(QStringLiteral("%s"), QString::number(records)));
    };
    try {
        // The table is opened once here only to read its record count before the dataset opens it.
        records = db::Table::open(databaseDir, dayName, forReading()).recordCount();
        // The max guards the division below against a zero section size.
        const int rowHeight = std::max(1, RzDBGrid3->verticalHeader()->defaultSectionSize());
        // The rows' summed height must fit an int. For example, a row height of 30 allows
        // 2147483647 / 30 = 71582788 records, and one more is refused.
        if (records > quint32(std::numeric_limits<int>::max() / rowHeight))
            throw tooLarge();
        tblTabArch.open(databaseDir, dayName, std::nullopt, db::Dataset::Access::ReadOnly);
    } catch (const db::DbError &e) {
        // A DbError from either the counting open or the dataset open is reported with the
        // day-table caption tx::nt1.
        throw FormError(tableRefusal(texts, tx::nt1, e, databaseDir));
    } catch (const std::bad_alloc &) {
        throw tooLarge();
    }
    // These are the fields the display rules, lookups and columns rely on; a day table lacking any
    // of them is refused by name.
    for (const char *f : {"NUM_COUNT", "NUM_DOOR", "EVENT_TIME", "COUNT_1", "COUNT_2", "DIRECTION", "NUM_AREA_1",
                          "NUM_AREA_2"}) {
        if (tblTabArch.fieldIndex(QString::fromLatin1(f)) < 0)
            throw FormError(tableRefusal(
                texts, tx::nt1, db::DbError(dayName, QStringLiteral("no field %1").arg(QLatin1String(f))), databaseDir));
    }
    Model = new dbgrid::DatasetModel(tblTabArch, this);
    using dbgrid::GridColumn;
    const std::pair<const char *, int> columns[] = {
        {"NUM_COUNT", tx::tf01}, {"Name", tx::tf02},       {"NUM_DOOR", tx::tf03},   {"EVENT_TIME", tx::tf04},
        {"COUNT_1", tx::tf05},   {"COUNT_2", tx::tf06},    {"DIRECTION", tx::df08},  {"NUM_AREA_1", tx::df04},
        {"NameA1", tx::df05},    {"NUM_AREA_2", tx::df06}, {"NameA2", tx::df07}};
    std::vector<GridColumn> grid;
    for (const auto &[field, title] : columns)
        grid.push_back(GridColumn::readOnlyText(QString::fromLatin1(field), texts[title]));
    // A memory failure while binding the columns or the model gives the same too-large refusal as
    // an oversized count.
    try {
        Model->setColumns(std::move(grid));
        RzDBGrid3->setDatasetModel(Model);
    } catch (const std::bad_alloc &) {
        throw tooLarge();
    }
    // The grid asks this hook about its key presses, and the result tells whether the key was
    // handled.
    RzDBGrid3->keyDown = [this](QKeyEvent *e) { return gridKeyDown(e); };

    auto *status = new QStatusBar(this);
    status->setSizeGripEnabled(false);
    // The record count is set once here; nothing in the handlers below updates it.
    RzStatusPane1 = new QLabel(QString::number(tblTabArch.recordCount()), status);
    RzStatusPane1->setFixedWidth(61);
    RzStatusPane4 = new QLabel(status);
    status->addWidget(RzStatusPane1);
    status->addWidget(RzStatusPane4, 1);
    layout->addWidget(status);
    // QStringList::value gives an empty string for a column outside the descriptions, so the pane
    // clears rather than failing.
    const auto describe = [this](int column) { RzStatusPane4->setText(ColumnDescriptions.value(column)); };
    connect(RzDBGrid3, &dbgrid::DBGrid::colEnter, this, describe);
    // The view opens on the last row of the day.
    tblTabArch.last();
    // With no current column, currentColumn may be negative; it is clamped to the first column's
    // description.
    describe(std::max(0, RzDBGrid3->currentColumn()));
    RzDBGrid3->setFocus();
}

TFormArch::~TFormArch() = default;

void TFormArch::FindClick()
{
    // Next and prior are enabled only when StartSearch reports success, and nothing in the code
    // shown greys them again.
    if (StartSearch(this, Conditions, tblTabArch, RzDBGrid3, texts_)) {
        setFace(RzToolButton7, kNextFace, true);
        setFace(RzToolButton22, kPriorFace, true);
    }
}

void TFormArch::FindNextClick()
{
    // The enabled check makes F6 do nothing before a first search, since the key path reaches here
    // without the button.
    if (RzToolButton7->isEnabled())
        RepeatLastSearch(this, Conditions, 1);
}

void TFormArch::FindPriorClick()
{
    // Same guard as FindNextClick, passing the other direction argument.
    if (RzToolButton22->isEnabled())
        RepeatLastSearch(this, Conditions, 2);
}

void TFormArch::FilterClick()
{
    // A second press while a filter is on removes it without opening the dialog.
    if (filterOn_) {
        filterOn_ = false;
        setFace(RzToolButton23, kFilterFace, true);
        RzToolButton23->setToolTip(texts_[tx::c8] + QStringLiteral(" Ctrl+F"));
        // The bookmark keeps the current row current once the filter is removed.
        const db::Dataset::Bookmark mark = tblTabArch.bookmark();
        tblTabArch.setFilter({});
        tblTabArch.gotoBookmark(mark);
        return;
    }
    // The dialog sets or leaves the filter. The face changes only if the dataset reports a filter
    // after it closes, so a cancelled dialog leaves filterOn_ false.
    TFilterForm dialog(this, tblTabArch, RzDBGrid3, texts_);
    common::execModal(dialog);
    if (tblTabArch.filtered()) {
        filterOn_ = true;
        setFace(RzToolButton23, kRemoveFilterFace, true);
        RzToolButton23->setToolTip(texts_[tx::c12]);
    }
}

bool TFormArch::gridKeyDown(QKeyEvent *e)
{
    // Only Shift, Ctrl and Alt are compared, so other modifier bits do not stop a match. Any
    // combination with Alt is left to others.
    const Qt::KeyboardModifiers mods = e->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier);
    if (mods & Qt::AltModifier)
        return false;
    // Modifiers must match exactly: Ctrl+Shift+F6 matches none of these and is not handled.
    if (e->key() == Qt::Key_F6 && mods == Qt::ControlModifier)
        FindClick();
    else if (e->key() == Qt::Key_F6 && mods == Qt::NoModifier)
        FindNextClick();
    else if (e->key() == Qt::Key_F6 && mods == Qt::ShiftModifier)
        FindPriorClick();
    else if (e->key() == Qt::Key_F && mods == Qt::ControlModifier)
        FilterClick();
    else
        return false;
    // A key handled here is not passed on to QDialog.
    return true;
}

void TFormArch::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape)
        return;   // the view is closed by its window only
    // Other keys reach QDialog; Escape is kept from its default handling by the return above.
    if (!gridKeyDown(event))
        QDialog::keyPressEvent(event);
}

void TFormArch::keyReleaseEvent(QKeyEvent *event)
{
    // Help opens on release of F1, and the event still goes on to QDialog.
    if (event->key() == Qt::Key_F1)
        help::showTopic(QStringLiteral("ServerOvimetra"), QStringLiteral("Trans"));
    QDialog::keyReleaseEvent(event);
}

} // namespace server
