/*
 * Builds the door directory on the shared directory-form base: field hooks turn typed text into
 * stored values and refuse values out of range, defaults and insert/edit events prepare each row,
 * and a before-post check fills blanks and refuses a controller and door pair that is already
 * taken. The constructor reads hall and controller names into key-to-name maps for the lookup
 * columns, then opens the door table; a failing read becomes a FormError naming that table.
 * OldNumDoor is set when an edit begins and cleared on insert and after a post, so the door-number
 * check can pass the row's own number. The choose button opens the controller or hall directory as
 * a picker and re-reads both name maps afterwards.
 */
#include "server/forms/formdoor.h"

#include "common/functions.h"
#include "common/language.h"
#include "common/widgets/modal.h"
#include "common/tables.h"
#include "platform/db/sql.h"
#include "server/base/texts.h"
#include "server/forms/formarea.h"
#include "server/forms/formcounter.h"

#include <QToolButton>

namespace server {

namespace {

// Object names for the form, its toolbar, grid and ten tool buttons, then the table name and a
// caption key; tx::nt3 is also the caption the constructor names when the door table cannot be
// opened.
const TDirectoryForm::Names kNames = {
    "FormDoor", "RzToolbar4", "RzDBGrid2",
    {"RzToolButton15", "RzToolButton16", "RzToolButton17", "RzToolButton18", "RzToolButton19", "RzToolButton20",
     "RzToolButton21", "RzToolButton28", "RzToolButton29", "RzToolButton30"},
    "SpDoor", tx::nt3};

// Key to name of a directory table; throws DbError when it cannot be read.
QHash<QString, QString> names(const QString &dir, const tables::Layout &layout, const QString &key, const QString &name)
{
    const db::Table t = tables::openDirectoryTable(dir, layout);
    const int k = t.fieldIndex(key);
    const int n = t.fieldIndex(name);
    QHash<QString, QString> map;
    // Deleted records are skipped and the first live record of a key wins; for "01" deleted as A,
    // then "01" as B and "01" as C, the map holds "01" -> B.
    for (db::Cursor c(t); c.next();) {
        const QString number = c.value(k).text();
        if (!c.deleted() && !map.contains(number))
            map.insert(number, c.value(n).text());
    }
    return map;
}

QHash<QString, QString> hallNames(const QString &dir)
{
    return names(dir, tables::spArea(), QStringLiteral("NUM_AREA"), QStringLiteral("NAME_AREA"));
}

QHash<QString, QString> controllerNames(const QString &dir)
{
    return names(dir, tables::spCount(), QStringLiteral("NUM_COUNT"), QStringLiteral("NAME_COUNT"));
}

// A null field reads as 0, so an empty direction, beep or indicator field shows and cycles as its
// 0 choice.
qint64 integerOf(const db::Value &v)
{
    return v.isNull() ? 0 : v.toInteger();
}

} // namespace

TFormDoor::TFormDoor(QWidget *owner, const DirectoryContext &ctx) : TDirectoryForm(owner, ctx, kNames)
{
    resize(784, 431);
    const common::InterfaceTexts &t = *ctx.texts;

    // Controller keys are stored as two characters: a typed " 3" is trimmed and padded to "03"
    // before the existence check sees it.
    Table.setSetText(QStringLiteral("NUM_COUNT"), [](const QString &s) {
        return db::Value(common::PadLeft(s.trimmed(), 2, u'0'));
    });
    Table.setValidate(QStringLiteral("NUM_COUNT"), [this](const db::Value &v) {
        if (!exists(QStringLiteral("SELECT * FROM 'SP_COUNT.DBF' WHERE NUM_COUNT = ?"), {v.text()}))
            throw db::CheckError(text(tx::er05));
    });
    // Only "1" or "2" is taken; the number the row had when its edit began passes without a query,
    // any other must not already exist for this controller.
    Table.setValidate(QStringLiteral("NUM_DOOR"), [this](const db::Value &v) {
        const QString door = v.text();
        if (door != QLatin1String("1") && door != QLatin1String("2"))
            throw db::CheckError(text(tx::er03) + QStringLiteral(" '") + text(tx::df12) + QStringLiteral("' ")
                                 + text(tx::er06));
        if (door == OldNumDoor)
            return;
        if (exists(QStringLiteral("SELECT * FROM 'SP_DOOR.DBF' WHERE NUM_COUNT = ? AND NUM_DOOR = ?"),
                   {Table.value(QStringLiteral("NUM_COUNT")).text(), door}))
            throw db::CheckError(text(tx::er04));
    });
    // Both hall fields are padded like the controller key; "99" is taken without looking it up in
    // the hall table.
    for (const QString &hall : {QStringLiteral("NUM_AREA_1"), QStringLiteral("NUM_AREA_2")}) {
        Table.setSetText(hall, [](const QString &s) { return db::Value(common::PadLeft(s.trimmed(), 2, u'0')); });
        Table.setValidate(hall, [this](const db::Value &v) {
            if (v.text() != QLatin1String("99")
                && !exists(QStringLiteral("SELECT * FROM 'SP_AREA.DBF' WHERE NUM_AREA = ?"), {v.text()}))
                throw db::CheckError(text(tx::er05));
        });
    }
    // DIRECTION is stored as 0 or 1 and shown as "1->2" or "2->1"; any typed text other than
    // "2->1" stores 0.
    Table.setGetText(QStringLiteral("DIRECTION"), [](const db::Value &v) {
        return integerOf(v) == 1 ? QStringLiteral("2->1") : QStringLiteral("1->2");
    });
    Table.setSetText(QStringLiteral("DIRECTION"), [](const QString &s) {
        return db::Value(s.trimmed() == QLatin1String("2->1") ? 1 : 0);
    });
    // Typed text outside these ranges is refused: BEGIN_IN takes 1000, PERIOD refuses it.
    numberField("PERIOD", tx::df19, 0, 999);
    numberField("BEGIN_IN", tx::df111, 0, 9999);
    numberField("BEGIN_OUT", tx::df112, 0, 9999);
    numberField("SENS_CLOSE", tx::df117, 5, 255);
    numberField("SENS_OPEN", tx::df118, 5, 255);
    numberField("BLOCK_TIME", tx::df119, 0, 999);
    Table.setValidate(QStringLiteral("TIME_NULL"), [this](const db::Value &v) {
        if (!isTimeOfDay(v.text()))
            throw db::CheckError(invalid(tx::df110));
    });
    setYesNoHooks(QStringLiteral("NEED_NULL"));
    setYesNoHooks(QStringLiteral("LOCK"));
    // A nonzero beep shows the s8 text and zero the s9 text; typing exactly the s8 text stores 1,
    // anything else stores 0.
    Table.setGetText(QStringLiteral("BLOCK_BEEP"), [&t](const db::Value &v) { return integerOf(v) != 0 ? t[tx::s8] : t[tx::s9]; });
    Table.setSetText(QStringLiteral("BLOCK_BEEP"), [&t](const QString &s) { return db::Value(s.trimmed() == t[tx::s8] ? 1 : 0); });
    // Each indicator stores an index into ctx_.indicatorNames: a stored 2 shows the third name, an
    // index outside the list shows "error value", and a typed name not in the list is refused with
    // that field's own description key.
    for (const auto &[field, key] : {std::pair{"INDICATOR1", tx::df114}, std::pair{"INDICATOR2", tx::df115}}) {
        Table.setGetText(QString::fromLatin1(field), [this](const db::Value &v) {
            const qint64 type = integerOf(v);
            return type >= 0 && type < ctx_.indicatorNames.size() ? ctx_.indicatorNames[int(type)]
                                                                   : QStringLiteral("error value");
        });
        Table.setSetText(QString::fromLatin1(field), [this, key = key](const QString &s) {
            const int type = int(ctx_.indicatorNames.indexOf(s.trimmed()));
            if (type < 0)
                throw db::CheckError(invalid(key));
            return db::Value(type);
        });
    }

    // Column defaults for a new row; afterInsert then sets the sensitivities and TIME_NULL itself.
    Table.setDefault(QStringLiteral("PERIOD"), db::Value(0));
    Table.setDefault(QStringLiteral("TIME_NULL"), db::Value("00:00"));
    Table.setDefault(QStringLiteral("BEGIN_IN"), db::Value(0));
    Table.setDefault(QStringLiteral("BEGIN_OUT"), db::Value(0));
    Table.setDefault(QStringLiteral("NEED_NULL"), db::Value(true));
    Table.setDefault(QStringLiteral("INDICATOR1"), db::Value(2));
    Table.setDefault(QStringLiteral("INDICATOR2"), db::Value(3));
    Table.setDefault(QStringLiteral("BLOCK_TIME"), db::Value(10));
    Table.setDefault(QStringLiteral("LOCK"), db::Value(false));
    // These computed columns show the names held in the maps that setLookups hands over.
    Table.addLookupField(QStringLiteral("CountName"), QStringLiteral("NUM_COUNT"));
    Table.addLookupField(QStringLiteral("Code1Name"), QStringLiteral("NUM_AREA_1"));
    Table.addLookupField(QStringLiteral("Code2Name"), QStringLiteral("NUM_AREA_2"));

    // A new row needs its key fields typable again, since beforeEdit locks them.
    Table.events.beforeInsert = [](db::Dataset &d) {
        d.setReadOnly(QStringLiteral("NUM_COUNT"), false);
        d.setReadOnly(QStringLiteral("NUM_DOOR"), false);
    };
    // The sensitivities come from the context defaults, not from fixed numbers.
    Table.events.afterInsert = [this](db::Dataset &d) {
        d.setValue(QStringLiteral("SENS_CLOSE"), db::Value(ctx_.sensCloseDef));
        d.setValue(QStringLiteral("SENS_OPEN"), db::Value(ctx_.sensOpenDef));
        d.setValue(QStringLiteral("TIME_NULL"), db::Value("00:00"));
    };
    // The door number is kept before the key fields are locked, so NUM_DOOR's check can tell the
    // row's own number from a taken one.
    Table.events.beforeEdit = [this](db::Dataset &d) {
        OldNumDoor = d.value(QStringLiteral("NUM_DOOR")).text();
        d.setReadOnly(QStringLiteral("NUM_COUNT"), true);
        d.setReadOnly(QStringLiteral("NUM_DOOR"), true);
    };
    Table.events.beforePost = [this](db::Dataset &) { TableDoorBeforePost(); };
    connect(Grid, &dbgrid::DBGrid::colEnter, this, &TFormDoor::RzDBGrid2ColEnter);
    connect(Grid, &dbgrid::DBGrid::editButtonClicked, this, &TFormDoor::ChooseClick);

    // The three tables in the order hall, controller, door; the first that fails is named.
    auto step = [&ctx](int caption, const std::function<void()> &work) {
        try {
            work();
        } catch (const db::DbError &e) {
            throw FormError(tableRefusal(*ctx.texts, caption, e, ctx.databaseDir));
        }
    };
    // Names are read before the door table is opened, hall first and controller second, so a
    // failure names the first table that could not be read.
    QHash<QString, QString> halls, controllers;
    step(tx::nt4, [&] { halls = hallNames(ctx.databaseDir); });
    step(tx::nt2, [&] { controllers = controllerNames(ctx.databaseDir); });
    step(tx::nt3, [&] { Table.open(ctx.databaseDir, tables::spDoor().fileName, tables::spDoor().tag); });
    // Maps go to the lookup columns only after all three reads succeeded.
    setLookups(halls, controllers);
    TranslateForm();
}

// Both hall columns share one map; the controller name column gets the other.
void TFormDoor::setLookups(const QHash<QString, QString> &halls, const QHash<QString, QString> &controllers)
{
    Table.setLookupMap(QStringLiteral("Code1Name"), halls);
    Table.setLookupMap(QStringLiteral("Code2Name"), halls);
    Table.setLookupMap(QStringLiteral("CountName"), controllers);
}

// A whole number in low..high, typed or set; an empty text is refused too.
void TFormDoor::numberField(const char *field, int descriptionKey, int low, int high)
{
    const QString name = QString::fromLatin1(field);
    // Typed text must be a whole number within low..high; an empty or non-numeric entry fails
    // toInt and is refused.
    Table.setSetText(name, [this, descriptionKey, low, high](const QString &s) {
        bool ok = false;
        const int n = s.trimmed().toInt(&ok);
        if (!ok || n < low || n > high)
            throw db::CheckError(invalid(descriptionKey));
        return db::Value(n);
    });
    // A null value passes here; a stored value is compared as a real number against the same
    // bounds.
    Table.setValidate(name, [this, descriptionKey, low, high](const db::Value &v) {
        if (!v.isNull() && (v.toReal() < low || v.toReal() > high))
            throw db::CheckError(invalid(descriptionKey));
    });
}

void TFormDoor::TranslateForm()
{
    setWindowTitle(text(tx::ca5));
    const QStringList yesNo = {text(tx::s8), text(tx::s9)};
    using dbgrid::GridColumn;
    auto pick = [](const char *field, const QString &title, int width, const QStringList &list, bool only) {
        return GridColumn::picked(QString::fromLatin1(field), title, width, list, only);
    };
    auto plain = [](const char *field, const QString &title, int width = 0) {
        return GridColumn::text(QString::fromLatin1(field), title, width);
    };
    // RzDBGrid2ColEnter, toggleColumn and ChooseClick find a column's field through this list by
    // index, so its order decides which columns choose or toggle; the indicator lists are not
    // restricted to their entries.
    Model->setColumns({
        GridColumn::ellipsis(QStringLiteral("NUM_COUNT"), text(tx::df01), 57),
        GridColumn::readOnlyText(QStringLiteral("CountName"), text(tx::tf02)),
        plain("NUM_DOOR", text(tx::df02), 60),
        plain("NAME_DOOR", text(tx::df03), 177),
        GridColumn::ellipsis(QStringLiteral("NUM_AREA_1"), text(tx::df04)),
        GridColumn::readOnlyText(QStringLiteral("Code1Name"), text(tx::df05), 149),
        GridColumn::ellipsis(QStringLiteral("NUM_AREA_2"), text(tx::df06)),
        GridColumn::readOnlyText(QStringLiteral("Code2Name"), text(tx::df07), 142),
        pick("DIRECTION", text(tx::df08), 45, {QStringLiteral("1->2"), QStringLiteral("2->1")}, true),
        plain("PERIOD", text(tx::df09)),
        GridColumn::masked(QStringLiteral("TIME_NULL"), text(tx::df010), 0, QStringLiteral("99:99")),
        plain("BEGIN_IN", text(tx::df011)),
        plain("BEGIN_OUT", text(tx::df012)),
        pick("NEED_NULL", text(tx::df013), 0, yesNo, true),
        pick("INDICATOR1", text(tx::df014), 120, ctx_.indicatorNames, false),
        pick("INDICATOR2", text(tx::df015), 120, ctx_.indicatorNames, false),
        plain("SENS_CLOSE", text(tx::df017), 80),
        plain("SENS_OPEN", text(tx::df018), 80),
        plain("BLOCK_TIME", text(tx::df019), 89),
        pick("BLOCK_BEEP", text(tx::df020), 48, yesNo, true),
        pick("LOCK", text(tx::df016), 48, yesNo, true),
    });
}

// Twenty-one hints, one for each of the twenty-one columns set in TranslateForm, kept in that
// order so that LOCK's hint comes last.
QStringList TFormDoor::columnHints() const
{
    QStringList hints;
    for (const int key : {tx::df11, tx::tf12, tx::df12, tx::df13, tx::df14, tx::df15, tx::df16, tx::df17, tx::df18,
                          tx::df19, tx::df110, tx::df111, tx::df112, tx::df113, tx::df114, tx::df115, tx::df117,
                          tx::df118, tx::df119, tx::df120, tx::df116})
        hints << text(key);
    return hints;
}

// Clearing OldNumDoor on insert means a new row's door number is always checked against the table;
// Choose is then re-evaluated for the column the cursor is on.
void TFormDoor::stateChanged()
{
    if (Table.state() == db::Dataset::State::Insert)
        OldNumDoor.clear();
    setCommand(Select, false);
    RzDBGrid2ColEnter(Grid->currentColumn());
}

// An index outside the column list, such as -1 with no current column, yields an empty field and
// so turns Choose off.
void TFormDoor::RzDBGrid2ColEnter(int column)
{
    const QString field = column >= 0 && column < int(Model->columns().size()) ? Model->columns()[size_t(column)].field
                                                                              : QString();
    setCommand(Choose, field == QLatin1String("NUM_COUNT") || field == QLatin1String("NUM_AREA_1")
                           || field == QLatin1String("NUM_AREA_2"));
}

// Required fields are refused when blank; the other fields get a value only when null, so a value
// already set is kept.
void TFormDoor::TableDoorBeforePost()
{
    auto empty = [this](const char *f) { return Table.value(QString::fromLatin1(f)).text().trimmed().isEmpty(); };
    auto fill = [this](const char *f, const db::Value &v) {
        if (Table.value(QString::fromLatin1(f)).isNull())
            Table.setValue(QString::fromLatin1(f), v);
    };
    for (const auto &[field, key] : {std::pair{"NUM_COUNT", tx::df11}, std::pair{"NUM_DOOR", tx::df12},
                                     std::pair{"NAME_DOOR", tx::df13}, std::pair{"NUM_AREA_1", tx::df14},
                                     std::pair{"NUM_AREA_2", tx::df16}}) {
        if (empty(field))
            throw db::CheckError(invalid(key));
    }
    fill("PERIOD", db::Value(300));
    fill("BLOCK_TIME", db::Value(10));
    fill("BLOCK_BEEP", db::Value(0));
    fill("DIRECTION", db::Value(0));
    fill("INDICATOR1", db::Value(2));
    fill("INDICATOR2", db::Value(3));
    // A 1 in either indicator sets both to 1: INDICATOR1 = 1 with INDICATOR2 = 4 posts both as 1.
    if (integerOf(Table.value(QStringLiteral("INDICATOR1"))) == 1 || integerOf(Table.value(QStringLiteral("INDICATOR2"))) == 1) {
        Table.setValue(QStringLiteral("INDICATOR1"), db::Value(1));
        Table.setValue(QStringLiteral("INDICATOR2"), db::Value(1));
    }
    fill("SENS_CLOSE", db::Value(ctx_.sensCloseDef));
    fill("SENS_OPEN", db::Value(ctx_.sensOpenDef));
    fill("BEGIN_IN", db::Value(0));
    fill("BEGIN_OUT", db::Value(0));
    // TIME_NULL is tested for blank text rather than null, so whitespace is also replaced by
    // "00:00".
    if (empty("TIME_NULL"))
        Table.setValue(QStringLiteral("TIME_NULL"), db::Value("00:00"));
    fill("NEED_NULL", db::Value(true));
    // Equal halls are refused, and that includes both set to "99".
    if (Table.value(QStringLiteral("NUM_AREA_1")).text() == Table.value(QStringLiteral("NUM_AREA_2")).text())
        throw db::CheckError(text(tx::er11));
    // The pair is checked again here: the door number may have been typed before the controller.
    // An edited door counts itself once.
    db::Query q(*ctx_.database);
    q.setSql(QStringLiteral("SELECT COUNT(*) AS N FROM 'SP_DOOR.DBF' WHERE NUM_COUNT = :c AND NUM_DOOR = :d"));
    q.bind(QStringLiteral("c"), Table.value(QStringLiteral("NUM_COUNT")));
    q.bind(QStringLiteral("d"), Table.value(QStringLiteral("NUM_DOOR")));
    q.open();
    // Editing door 1 of controller "03" finds its own row, a count of 1, leaving 0 others;
    // inserting that pair finds 1 and is refused.
    const qint64 others = q.fieldByName(QStringLiteral("N")).asInteger() - (Table.state() == db::Dataset::State::Edit ? 1 : 0);
    if (others > 0)
        throw db::CheckError(text(tx::er04));
    OldNumDoor.clear();
}

// False leaves the key to the grid; fixed columns are claimed on any key, indicators only on
// space, and only space changes a value.
bool TFormDoor::toggleColumn(int column, bool space)
{
    const QString field = Model->columns()[size_t(column)].field;
    const bool logical = field == QLatin1String("NEED_NULL") || field == QLatin1String("LOCK");
    const bool indicator = field == QLatin1String("INDICATOR1") || field == QLatin1String("INDICATOR2");
    const bool fixed = logical || field == QLatin1String("BLOCK_BEEP") || field == QLatin1String("DIRECTION");
    if (!fixed && !(indicator && space))
        return false;
    if (!space)
        return true;
    if (logical) {
        invert(field);
        return true;
    }
    // The row is put in edit before its value changes, so the change can be posted like a typed
    // one.
    PutInEdit();
    const qint64 v = integerOf(Table.value(field));
    if (field == QLatin1String("BLOCK_BEEP"))
        Table.setValue(field, db::Value(v == 0 ? 1 : 0));
    else
        Table.setValue(field, db::Value(v + 1 > (indicator ? 6 : 1) ? 0 : int(v + 1)));
    return true;
}

void TFormDoor::ChooseClick()
{
    const int column = Grid->currentColumn();
    const QString field = column >= 0 && column < int(Model->columns().size()) ? Model->columns()[size_t(column)].field
                                                                              : QString();
    std::unique_ptr<TDirectoryForm> choice;
    if (field == QLatin1String("NUM_COUNT")) {
        // The controller directory is put in select mode only while inserting, since an edited
        // row's controller is locked.
        auto counter = std::make_unique<TFormCounter>(this, ctx_);
        if (Table.state() == db::Dataset::State::Insert)
            counter->startSelectMode();
        choice = std::move(counter);
    } else if (field == QLatin1String("NUM_AREA_1") || field == QLatin1String("NUM_AREA_2")) {
        std::unique_ptr<TFormArea> area;
        // When guard reports that the hall directory could not be made, nothing is shown.
        if (!guard([&] { area = std::make_unique<TFormArea>(this, ctx_); }))
            return;
        area->SelectField = field;
        area->startSelectMode();
        choice = std::move(area);
    } else {
        return;
    }
    // showChoice, when set, replaces the modal run of the picker.
    if (showChoice)
        showChoice(*choice);
    else
        common::execModal(*choice);
    // Hall edits made in the picker are passed on through AreasChanged.
    if (auto *area = dynamic_cast<TFormArea *>(choice.get()); area && area->Changed)
        AreasChanged = true;
    choice.reset();
    // Names are read again so the lookup columns show changes made in the picker; guard handles a
    // failed read.
    guard([this] { setLookups(hallNames(ctx_.databaseDir), controllerNames(ctx_.databaseDir)); });
}

} // namespace server
