// The hall, controller and door directories under offscreen Qt on real tables in a temporary
// directory: enabling by state, the grid's keys, the close refusal, each directory's field
// rules and messages, the reserved hall, references before a delete, the hall registry, the
// duplicate door pair, the port-list flag, selection mode, and files other readers agree with.

#include "../../platform/db/readers.h"
#include "common/widgets/confirmform.h"
#include "common/language.h"
#include "common/widgets/modal.h"
#include "common/tables.h"
#include "platform/db/cdx.h"
#include "platform/db/sql.h"
#include "platform/help/help.h"
#include "server/app/environment.h"
#include "server/base/texts.h"
#include "server/forms/formarea.h"
#include "server/forms/formcounter.h"
#include "server/forms/formdoor.h"
#include "server/app/images.h"
#include "support/asuser.h"
#include "support/fulldisk.h"
#include "support/nullmonitorservice.h"
#include "support/tempdir.h"

#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace server;
using db::Value;
using testsupport::NullMonitorService;

namespace {

// The monitors' hall registry as the directories call it.
class RecordingRegistry : public NullMonitorService {
public:
    // Each non-capacity registry call is kept as one line of text, in call order, so a step can
    // compare the exact sequence with a QStringList.
    QStringList calls;
    // Fields are joined by spaces. For example, hall 04 named "Hall D" with count 0 and state 2512
    // records "add 04 Hall D 0 2512", the text the registry test expects.
    void AddOrUpdateMonitor(const QString &id, const QString &name, qint32 count, qint32 state) override
    {
        calls << QStringLiteral("add %1 %2 %3 %4").arg(id, name).arg(count).arg(state);
    }
    void DeleteMonitor(const QString &id) override { calls << QStringLiteral("delete %1").arg(id); }
    void RenameMonitor(const QString &id, const QString &name) override
    {
        calls << QStringLiteral("rename %1 %2").arg(id, name);
    }
    // Capacities are kept apart from calls, so the capacity test ignores add, rename and delete
    // traffic, and the registry test ignores capacity traffic.
    QStringList capacities;
    // Records "id capacity". For example, giving hall 02 a capacity of 34 records "02 34".
    void SetMonitorCapacity(const QString &id, qint32 capacity) override
    {
        capacities << QStringLiteral("%1 %2").arg(id).arg(capacity);
    }
};

// Each test gets a fresh temporary directory holding the hall, controller and door tables, a
// database over it, and a context wired to the texts and the recording registry. It also gets
// modal and help hooks that capture every box and topic instead of showing them.
class Directories : public ::testing::Test {
protected:
    QTemporaryDir dir;
    // Declared after dir, so it is destroyed first and the database is gone before the temporary
    // directory is removed.
    std::unique_ptr<db::Database> base;
    // Expected messages are built from these texts, so they follow whichever language file is
    // loaded, as the last test does with the English one.
    common::InterfaceTexts texts{serverLanguageKeys()};
    RecordingRegistry registry;
    // Shared by every form a test constructs; SetUp fills it, and some tests point it at another
    // directory before building a form.
    DirectoryContext ctx;
    QStringList messages;   // every question and error box, in order
    // The answer given to every confirmation box; a test sets it to false to refuse one.
    bool answerYes = true;
    QStringList topics;

    void SetUp() override
    {
        // The tables are created and filled through direct table handles before the Database is
        // made over the directory. The forms therefore open onto three halls, one controller and
        // one door.
        for (const tables::Layout *l : {&tables::spArea(), &tables::spCount(), &tables::spDoor()})
            tables::createTable(dir.path(), *l);
        append(tables::spArea(), {{"01", "Hall A", "00:00", true, false}, {"02", "Hall B", "00:00", true, false},
                                  {"03", "Hall C", "00:00", true, false}});
        append(tables::spCount(), {{"01", "East", "000001", 1, false}});
        // The only door refers to controller 01 and to halls 01 and 02. This is why the delete
        // tests refuse those three records and accept hall 03.
        append(tables::spDoor(), {{"01", "1", "Main", "01", "02", 0, 300, "00:00", true, false, 0, 0, 2, 3, 128, 128, 10, 0}});
        base = std::make_unique<db::Database>(dir.path());
        // The trailing slash is part of the value; other tests set it the same way when they move
        // the database.
        ctx.databaseDir = dir.path() + u'/';
        ctx.database = base.get();
        ctx.texts = &texts;
        ctx.registry = &registry;
        // Defaults for a new door's sensors. DoorFieldRules expects 120 and 130 after AddClick,
        // and the written row in TablesStayReadable carries them.
        ctx.sensCloseDef = 120;
        ctx.sensOpenDef = 130;
        // The position in this list is the stored indicator value: typing "Время" stores 1, and
        // Space steps through all seven, from 6 back to 0.
        ctx.indicatorNames = {"Без отображения", "Время", "Количество 1->2", "Количество 2->1",
                              "Направление 1->2", "Направление 2->1", "Направление 1<->2"};
        // Stands in for every dialog's exec. A confirm form records Label1 and answers per
        // answerYes, a message box records its text and is acknowledged with Ok, and any other
        // dialog gets 0.
        common::setModalHandler([this](QDialog &d) {
            if (auto *c = qobject_cast<TConfirmForm *>(&d)) {
                messages << c->Label1->text();
                return int(answerYes ? TConfirmForm::Yes : TConfirmForm::No);
            }
            if (auto *box = qobject_cast<QMessageBox *>(&d)) {
                messages << box->text();
                return int(QMessageBox::Ok);
            }
            return 0;
        });
        // Only the topic is kept; GridKeys checks that F1 asks for "SpArea".
        help::setRecorder([this](const QString &, const QString &topic) { topics << topic; });
    }
    // The hooks capture this fixture, so they are reset before it is destroyed. The write hook is
    // reset too, in case a step that set it failed before clearing it.
    void TearDown() override
    {
        common::setModalHandler({});
        help::setRecorder({});
        db::Table::setWriteHook({});
    }

    using Cell = std::variant<const char *, int, bool>;
    // Each inner vector becomes one appended row, with each Cell turned into a Value through
    // std::visit. The cells must follow the layout's field order, since values are passed by
    // position.
    void append(const tables::Layout &layout, const std::vector<std::vector<Cell>> &rows)
    {
        db::Table t = tables::openDirectoryTable(dir.path(), layout);
        for (const auto &row : rows) {
            std::vector<Value> values;
            for (const Cell &c : row)
                values.push_back(std::visit([](auto x) { return Value(x); }, c));
            t.appendRow(values);
        }
    }
    // The form of a field refusal is the er03 text, the field's caption in single quotes, then a
    // period. For example, invalid(tx::af11) is the refusal for the hall number.
    QString invalid(int key) const { return texts[tx::er03] + " '" + texts[key] + "'."; }
    // Gives an empty string when no box was shown, so comparing with an expected message fails
    // instead of reading past the list.
    QString last() const { return messages.isEmpty() ? QString() : messages.last(); }

    // Types text into the current row's cell of field, as the grid's editor hands it over.
    static void type(TDirectoryForm &f, const char *field, const QString &text)
    {
        // columnOf is negative for a field that is not a grid column. ASSERT_GE then returns from
        // this helper only, with a failure naming the field.
        const int column = f.Model->columnOf(QString::fromLatin1(field));
        ASSERT_GE(column, 0) << field;
        // Writing through the model in EditRole takes the same path as the grid's editor, so the
        // field checks run here. Any refusal shows as a box caught by the modal handler.
        f.Model->setData(f.Model->index(f.Table.row(), column), text, Qt::EditRole);
    }
    // The raw stored text of the current record, for example "T" for LOCK. shown below gives the
    // display text instead, for example "Нет".
    static QString stored(const TDirectoryForm &f, const char *field)
    {
        return f.Table.value(QString::fromLatin1(field)).text();
    }
    static QString shown(const TDirectoryForm &f, const char *field)
    {
        return f.Table.text(f.Table.fieldIndex(QString::fromLatin1(field)));
    }
    // One character per button, in the order of Buttons, as spelled out in the header comment of
    // the first test.
    static QString enabled(const TDirectoryForm &f)
    {
        QString s;
        for (QToolButton *b : f.Buttons)
            s += b->isEnabled() ? u'1' : u'0';
        return s;
    }
    // Sent to the grid rather than the form, so the grid's own key handling is exercised.
    static void key(TDirectoryForm &f, int k, Qt::KeyboardModifiers mods = Qt::NoModifier)
    {
        QTest::keyClick(f.Grid, Qt::Key(k), mods);
    }
    static void toColumn(TDirectoryForm &f, const char *field)
    {
        f.Grid->setCurrentColumn(f.Model->columnOf(QString::fromLatin1(field)));
    }
    // Reads the file with a separate dbf reader rather than db::Table, so the test sees what other
    // readers see.
    QStringList rowsOf(const tables::Layout &layout)
    {
        return dbtest::dbfreadRows(db::Table::find(dir.path(), layout.fileName));
    }

    // Runs the rules of one directory: each case types its text into a fresh new record after
    // the case's setup and expects the stored text, or the message when one is given.
    struct Rule {
        // The field the case types into.
        const char *field;
        QString typed;
        // The text expected in the field when the case is accepted.
        QString stored;
        // The expected refusal. When it is empty the case must be accepted with no box at all.
        QString message;
        // Runs after the new record is started and before the typing, for example to set a
        // controller first.
        std::function<void(TDirectoryForm &)> before = {};
    };
    void checkRules(TDirectoryForm &f, const std::vector<Rule> &rules)
    {
        for (const Rule &r : rules) {
            // Drops whatever record the previous case left open, so every case types into a fresh
            // insert.
            f.Table.cancel();
            f.AddClick();
            if (r.before)
                r.before(f);
            // Cleared after before has run, so only boxes caused by the typing itself count.
            messages.clear();
            type(f, r.field, r.typed);
            const std::string what = std::string(r.field) + " <- '" + r.typed.toStdString() + "'";
            if (r.message.isEmpty()) {
                EXPECT_TRUE(messages.isEmpty()) << what << ": " << last().toStdString();
                EXPECT_EQ(stored(f, r.field), r.stored) << what;
            } else {
                // For a refusal only the last box is compared; what the field holds afterwards is
                // not checked.
                EXPECT_EQ(last(), r.message) << what;
            }
        }
        // Leaves the table browsing, so the caller can go on from a clean state.
        f.Table.cancel();
    }
};

} // namespace

TEST_F(Directories, CommandsAreEnabledByTheTableState)
{
    TFormArea f(nullptr, ctx);
    f.show();
    //                      add del save cancel choose search next prior filter select
    EXPECT_EQ(enabled(f), "1100010010") << "at opening";
    f.AddClick();
    // While inserting, only save and cancel are enabled.
    EXPECT_EQ(enabled(f), "0011000000") << "insert";
    // A new record starts in the first column, which for halls is the key NUM_AREA.
    EXPECT_EQ(f.Grid->currentColumn(), 0);
    f.Table.cancel();
    EXPECT_EQ(enabled(f), "1100010010") << "browse after cancel";
    // The count pane shows the number of records, here the three halls from SetUp.
    EXPECT_EQ(f.CountPane->text(), "3");
    f.PutInEdit();
    EXPECT_EQ(enabled(f), "0011000000") << "edit";
    // On an existing record the key is read-only, so an edit cannot change which hall it is.
    EXPECT_TRUE(f.Table.readOnly(f.Table.fieldIndex("NUM_AREA"))) << "the key is typed only while new";
    f.Table.cancel();

    // Select mode adds the Select button, the last character, on top of the browsing set.
    f.startSelectMode();
    EXPECT_EQ(enabled(f), "1100010011");
    EXPECT_TRUE(f.button(TDirectoryForm::Select)->toolTip().endsWith(" Enter"));
    f.PutInEdit();
    EXPECT_EQ(enabled(f), "0011000000") << "no selecting while a row is edited";
    // Saving an edit with no changes succeeds and returns to browsing with Select available again.
    EXPECT_TRUE(f.SaveClick());
    EXPECT_EQ(enabled(f), "1100010011") << "select returns with browsing";

    // Each of the first three buttons names its shortcut in brackets after the hint.
    const QString hints[] = {"Добавить запись [Ins]", "Удалить запись [Ctrl+Del]", "Сохранить изменения [Ctrl+S]"};
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(f.Buttons[size_t(i)]->toolTip(), hints[i]);
}

TEST_F(Directories, GridKeys)
{
    TFormArea f(nullptr, ctx);
    f.show();

    f.PutInEdit();
    // Ctrl+Del on a record being edited neither asks nor deletes; the record count and the Edit
    // state stay.
    key(f, Qt::Key_Delete, Qt::ControlModifier);
    EXPECT_TRUE(messages.isEmpty()) << "Ctrl+Del while editing asks nothing";
    EXPECT_EQ(f.Table.recordCount(), 3);
    EXPECT_EQ(f.Table.state(), db::Dataset::State::Edit);
    f.Table.cancel();

    // Enter, with or without Shift, puts the current record into Edit; Ctrl+S then posts it.
    key(f, Qt::Key_Return);
    EXPECT_EQ(f.Table.state(), db::Dataset::State::Edit) << "Enter edits";
    f.Table.cancel();
    key(f, Qt::Key_Return, Qt::ShiftModifier);
    EXPECT_EQ(f.Table.state(), db::Dataset::State::Edit) << "Shift+Enter edits";
    key(f, Qt::Key_S, Qt::ControlModifier);
    EXPECT_EQ(f.Table.state(), db::Dataset::State::Browse) << "Ctrl+S saves";

    // Esc twice: the cell's editor first, then the new record, without a question.
    key(f, Qt::Key_Insert);
    // The Insert key starts a new record, just as the add button does.
    ASSERT_EQ(f.Table.state(), db::Dataset::State::Insert);
    toColumn(f, "NAME_AREA");
    ASSERT_TRUE(f.Grid->openEditor());
    // The open editor is the QLineEdit child of the grid's viewport.
    auto *editor = f.Grid->viewport()->findChild<QLineEdit *>();
    ASSERT_NE(editor, nullptr);
    QTest::keyClicks(editor, "typed");
    // The first Esc only closes the editor and drops its text. The second Esc, sent to the grid,
    // cancels the insert without asking, unlike the cancel button.
    QTest::keyClick(editor, Qt::Key_Escape);
    EXPECT_FALSE(f.Grid->editing());
    EXPECT_EQ(stored(f, "NAME_AREA"), "") << "the cell went back";
    EXPECT_EQ(f.Table.state(), db::Dataset::State::Insert);
    key(f, Qt::Key_Escape);
    EXPECT_EQ(f.Table.state(), db::Dataset::State::Browse);
    EXPECT_EQ(f.Table.rowCount(), 3);
    EXPECT_TRUE(messages.isEmpty());

    // Ctrl+S typed in a cell's editor saves what was typed; Esc never closes the window.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);   // the closed editor
    f.PutInEdit();
    toColumn(f, "NAME_AREA");
    ASSERT_TRUE(f.Grid->openEditor());
    editor = f.Grid->viewport()->findChild<QLineEdit *>();
    ASSERT_NE(editor, nullptr);
    editor->selectAll();
    QTest::keyClicks(editor, "Renamed");
    // Ctrl+S inside the editor commits the typed text first, then posts, so the stored name is the
    // new one.
    QTest::keyClick(editor, Qt::Key_S, Qt::ControlModifier);
    EXPECT_EQ(f.Table.state(), db::Dataset::State::Browse);
    EXPECT_EQ(stored(f, "NAME_AREA"), "Renamed");
    // Esc on the form while browsing does not close the window.
    QTest::keyClick(&f, Qt::Key_Escape);
    EXPECT_TRUE(f.isVisible());

    // The cancel button asks first.
    f.AddClick();
    // The cancel button asks the sk2 question first. Answering No keeps the insert and Yes drops
    // it.
    answerYes = false;
    f.CancelClick();
    EXPECT_EQ(last(), texts[tx::sk2]);
    EXPECT_EQ(f.Table.state(), db::Dataset::State::Insert);
    answerYes = true;
    f.CancelClick();
    EXPECT_EQ(f.Table.state(), db::Dataset::State::Browse);

    // Help is asked for on the release of F1, not on the press.
    QTest::keyRelease(&f, Qt::Key_F1);
    EXPECT_EQ(topics, QStringList{"SpArea"});
}

TEST_F(Directories, EnterOnAnEmptyDirectoryStartsANewRecord)
{
    {
        // The table is opened and closed in its own scope before the form opens it.
        db::Table t = tables::openDirectoryTable(dir.path(), tables::spCount());
        // Removes the only controller, so the directory opens empty.
        t.markDeleted(0);
    }
    TFormCounter f(nullptr, ctx);
    f.show();
    ASSERT_TRUE(f.Table.isEmpty());
    // With no record to edit, Enter starts a new one instead.
    key(f, Qt::Key_Return);
    EXPECT_EQ(f.Table.state(), db::Dataset::State::Insert);
}

TEST_F(Directories, ClosingIsRefusedWhileARecordIsEdited)
{
    TFormCounter f(nullptr, ctx);
    f.show();
    f.AddClick();
    // reject while a record is inserted shows the "save the changes" box and keeps the window open
    // with the record intact.
    f.reject();
    EXPECT_EQ(last(), "Необходимо сохранить изменения.");
    EXPECT_TRUE(f.isVisible());
    EXPECT_EQ(f.Table.state(), db::Dataset::State::Insert);
    f.Table.cancel();
    // Once the record is cancelled, reject closes the window.
    f.reject();
    EXPECT_FALSE(f.isVisible());
}

TEST_F(Directories, HallFieldRules)
{
    TFormArea f(nullptr, ctx);
    // Numbers are padded to two digits and trimmed, so " 12 " becomes "12". Blank and "00" are
    // refused, and "1" becomes "01", a key that already exists. Logical fields take "Да" as true
    // and any other text, such as "yes", as false.
    checkRules(f, {
                      {"NUM_AREA", "7", "07", {}},
                      {"NUM_AREA", " 12 ", "12", {}},
                      {"NUM_AREA", "", {}, invalid(tx::af11)},
                      {"NUM_AREA", "00", {}, invalid(tx::af11)},
                      {"NUM_AREA", "1", {}, "Обнаружено дублирование ключевых полей."},
                      {"TIME_NULL", "25:00", {}, invalid(tx::af14)},
                      {"TIME_NULL", "23:59", "23:59", {}},
                      {"LOCK", "Да", "T", {}},
                      {"LOCK", "yes", "F", {}},
                      {"NEED_NULL", " Да ", "T", {}},
                  });
    // At posting: the number, then the name; the reset fields are filled in.
    f.AddClick();
    // An empty new record is refused on its number first (af11). Only once the number is typed is
    // it refused on its name (af12).
    f.SaveClick();
    EXPECT_EQ(last(), invalid(tx::af11));
    type(f, "NUM_AREA", "4");
    f.SaveClick();
    EXPECT_EQ(last(), invalid(tx::af12));
    EXPECT_EQ(enabled(f), "0011000000") << "a refused save keeps the record open";
    type(f, "NAME_AREA", "Hall D");
    // NEED_NULL is cleared behind the rules' back. It shows "Да" after the save because posting
    // fills it in, and an unset LOCK shows "Нет".
    f.Table.setValue("NEED_NULL", Value());
    ASSERT_TRUE(f.SaveClick());
    // After the post the cursor stays on the saved record, whose key was padded to "04".
    EXPECT_EQ(stored(f, "NUM_AREA"), "04") << "stands on the saved record";
    EXPECT_EQ(shown(f, "NEED_NULL"), "Да");
    EXPECT_EQ(shown(f, "LOCK"), "Нет");
}

// A capacity is a whole number from 1 to 9,999,999, or 0 or blank for none; a refusal names the
// range and writes nothing; what is written reaches the monitors' registry.
TEST_F(Directories, TheHallCapacityIsAWholeNumberInItsRangeOrNone)
{
    TFormArea f(nullptr, ctx);
    f.show();
    // The refusal is the field's invalid text followed by af17 with the bounds 1 and 9999999 put
    // in.
    const QString refused = invalid(tx::af16) + " " + QString(texts[tx::af17]).arg("1", "9999999");
    // Bounds are inclusive, and leading zeros collapse ("000" is stored as "0"). Blank stays blank
    // rather than becoming 0. Signs, exponents, inner spaces, words and numbers above the range
    // are all refused.
    checkRules(f, {
                      {"CAPACITY", "120", "120", {}},
                      {"CAPACITY", " 9999999 ", "9999999", {}},
                      {"CAPACITY", "1", "1", {}},
                      {"CAPACITY", "0", "0", {}},
                      {"CAPACITY", "000", "0", {}},
                      {"CAPACITY", "", "", {}},
                      {"CAPACITY", "10000000", {}, refused},
                      {"CAPACITY", "-3", {}, refused},
                      {"CAPACITY", "1e3", {}, refused},
                      {"CAPACITY", "12 5", {}, refused},
                      {"CAPACITY", "сто", {}, refused},
                  });
    const QString dbf = db::Table::find(dir.path(), tables::spArea().fileName);
    // A byte snapshot of the file, so the refused value can be shown to have written nothing.
    const QByteArray before = testsupport::readAll(dbf);
    // A value put in by other means than typing is checked too.
    f.Table.locate(0, "02");
    // locate(0, …) searches the first field, the hall number; here it positions on hall 02.
    f.PutInEdit();
    try {
        // Setting the value directly runs the same check and throws a CheckError with the same
        // refusal instead of showing a box.
        f.Table.setValue("CAPACITY", Value(10000000));
        ADD_FAILURE() << "taken";
    } catch (const db::CheckError &e) {
        EXPECT_EQ(e.message(), refused);
    }
    // The refused value leaves the field as it was, which for hall 02 is blank.
    EXPECT_EQ(stored(f, "CAPACITY"), "");
    EXPECT_EQ(testsupport::readAll(dbf), before) << "nothing written";
    EXPECT_TRUE(registry.capacities.isEmpty());
    f.Table.cancel();

    struct Step {
        const char *name;
        std::function<void()> act;
        QStringList capacities;
    };
    // Each step starts from an empty capacity list. Removing a capacity, or deleting the hall,
    // reports 0 to the registry.
    const Step steps[] = {
        {"a capacity given",
         [&] {
             f.Table.locate(0, "02");
             f.PutInEdit();
             type(f, "CAPACITY", "34");
             f.SaveClick();
         },
         {"02 34"}},
        {"taken away",
         [&] {
             f.Table.locate(0, "02");
             f.PutInEdit();
             type(f, "CAPACITY", "");
             f.SaveClick();
         },
         {"02 0"}},
        {"a new hall with one",
         [&] {
             f.AddClick();
             type(f, "NUM_AREA", "4");
             type(f, "NAME_AREA", "Hall D");
             type(f, "CAPACITY", "20");
             f.SaveClick();
         },
         {"04 20"}},
        {"a deleted hall", [&] { f.Table.locate(0, "04"); f.DeleteClick(); }, {"04 0"}},
    };
    for (const Step &s : steps) {
        registry.capacities.clear();
        s.act();
        EXPECT_EQ(registry.capacities, s.capacities) << s.name;
    }
    // Opened afresh from the file; row 1 is hall 02, the second row appended in SetUp.
    const db::Table t = db::Table::open(dir.path(), tables::spArea().fileName);
    // A capacity taken away is written as a null value, not as 0.
    EXPECT_TRUE(t.value(1, t.fieldIndex("CAPACITY")).isNull()) << "taken away: blank again";
}

// A hall table that the start could not upgrade: the window works without the column.
TEST_F(Directories, AHallTableWithoutCapacityHidesTheColumn)
{
    QTemporaryDir old;
    tables::Layout layout = tables::spArea();
    // This drops CAPACITY and relies on it being the layout's last field; the row below therefore
    // has five values.
    layout.fields.pop_back();
    tables::createTable(old.path(), layout);
    for (const tables::Layout *l : {&tables::spCount(), &tables::spDoor()})
        tables::createTable(old.path(), *l);
    {
        db::Table t = tables::openDirectoryTable(old.path(), layout);
        t.appendRow({Value("01"), Value("Hall A"), Value("00:00"), Value(true), Value(false)});
    }
    // The database and context are moved to the old directory before the form is built, since the
    // form opens through ctx.
    base = std::make_unique<db::Database>(old.path());
    ctx.databaseDir = old.path() + u'/';
    ctx.database = base.get();
    TFormArea f(nullptr, ctx);
    f.show();
    // The column is present in the model but hidden in the grid.
    EXPECT_TRUE(f.Grid->isColumnHidden(f.Model->columnOf("CAPACITY")));
    f.Table.locate(0, "01");
    f.PutInEdit();
    type(f, "NAME_AREA", "Renamed");
    messages.clear();
    EXPECT_TRUE(f.SaveClick()) << last().toStdString();
    // Even without the column, saving reports capacity 0 for the hall to the registry.
    EXPECT_EQ(registry.capacities, QStringList{"01 0"});
}

TEST_F(Directories, ControllerFieldRules)
{
    TFormCounter f(nullptr, ctx);
    f.show();
    // The port refusal names 'Порт' without the final period that invalid() adds.
    const QString port = texts[tx::er03] + " 'Порт'";
    // Serials are stored as six digits: " 12 4 " is stored as "001204" and blank as "000000". "1"
    // clashes with the existing "000001". Ports 0 and 100 and non-digits are refused, and 7 is
    // accepted.
    checkRules(f, {
                      {"NUM_COUNT", "3", "03", {}},
                      {"NUM_COUNT", "00", {}, invalid(tx::cf11)},
                      {"NUM_COUNT", "1", {}, "Обнаружено дублирование ключевых полей."},
                      {"SNUM_COUNT", " 12 4 ", "001204", {}},
                      {"SNUM_COUNT", "", "000000", {}},
                      {"SNUM_COUNT", "1", {}, "Обнаружено дублирование ключевых полей."},
                      {"NUM_PORT", "0", {}, port},
                      {"NUM_PORT", "100", {}, port},
                      {"NUM_PORT", "x", {}, port},
                      {"NUM_PORT", "7", "7", {}},
                  });
    // Editing keeps its own serial; another controller's serial is a duplicate, also after a
    // cancelled edit of that controller.
    f.PutInEdit();
    // Editing controller 01 and typing its own serial is not a duplicate.
    type(f, "SNUM_COUNT", "1");
    EXPECT_EQ(stored(f, "SNUM_COUNT"), "000001");
    f.Table.cancel();
    // A new record typing 01's serial is refused, even though 01 was just edited and cancelled.
    f.AddClick();
    messages.clear();
    type(f, "SNUM_COUNT", "000001");
    EXPECT_EQ(last(), "Обнаружено дублирование ключевых полей.");
    // At posting: number, port, serial, name, in that order.
    f.Table.setValue("NUM_PORT", Value());
    // Each pass tries to save, expects the refusal for the next missing field, then fills that
    // field. This fixes the order as number, port, serial, name.
    for (const auto &[field, text, message] :
         {std::tuple{"NUM_COUNT", "5", invalid(tx::cf11)}, std::tuple{"NUM_PORT", "2", invalid(tx::cf14)},
          std::tuple{"SNUM_COUNT", "5", invalid(tx::cf13)}, std::tuple{"NAME_COUNT", "West", invalid(tx::cf12)}}) {
        f.SaveClick();
        EXPECT_EQ(last(), message) << "before " << field;
        type(f, field, text);
    }
    // Changed stays false through the refused saves and is set only by the post that succeeds.
    EXPECT_FALSE(f.Changed);
    ASSERT_TRUE(f.SaveClick());
    EXPECT_EQ(shown(f, "LOCK"), "Нет");
    EXPECT_TRUE(f.Changed) << "the main window rebuilds its ports";
}

TEST_F(Directories, DoorFieldRules)
{
    TFormDoor f(nullptr, ctx);
    f.show();
    const QString period = invalid(tx::df19);
    // Door codes are checked against the controller, so these cases set it first.
    auto withController = [](TDirectoryForm &d) { type(d, "NUM_COUNT", "1"); };
    // Controller and area numbers are padded and must exist (er05), except area 99, which is
    // accepted without a hall 99 in these tables. A door code must be 1 or 2. PERIOD accepts 999
    // but refuses 1000, negatives, letters and blank. Sensors refuse 4 and 256. INDICATOR1 takes a
    // name, not a digit. DIRECTION maps unknown text to 0.
    checkRules(f, {
                      {"NUM_COUNT", "1", "01", {}},
                      {"NUM_COUNT", "5", {}, texts[tx::er05]},
                      {"NUM_COUNT", "", {}, texts[tx::er05]},
                      {"NUM_DOOR", "3", {}, texts[tx::er03] + " 'Код дверей контроллера' (может быть 1 или 2)"},
                      {"NUM_DOOR", "1", {}, "Обнаружено дублирование ключевых полей.", withController},
                      {"NUM_DOOR", "2", "2", {}, withController},
                      {"NUM_AREA_1", "2", "02", {}},
                      {"NUM_AREA_2", "99", "99", {}},
                      {"NUM_AREA_1", "98", {}, texts[tx::er05]},
                      {"PERIOD", "1000", {}, period},
                      {"PERIOD", "-1", {}, period},
                      {"PERIOD", "abc", {}, period},
                      {"PERIOD", "", {}, period},
                      {"PERIOD", "999", "999", {}},
                      {"SENS_CLOSE", "4", {}, invalid(tx::df117)},
                      {"SENS_CLOSE", "256", {}, invalid(tx::df117)},
                      {"SENS_OPEN", "4", {}, invalid(tx::df118)},
                      {"SENS_OPEN", "255", "255", {}},
                      {"BEGIN_IN", "10000", {}, invalid(tx::df111)},
                      {"BLOCK_TIME", "999", "999", {}},
                      {"TIME_NULL", "25:00", {}, invalid(tx::df110)},
                      {"TIME_NULL", "23:59", "23:59", {}},
                      {"INDICATOR1", "2", {}, invalid(tx::df114)},
                      {"INDICATOR1", "Время", "1", {}},
                      {"DIRECTION", "2->1", "1", {}},
                      {"DIRECTION", "x", "0", {}},
                      {"BLOCK_BEEP", "Да", "1", {}},
                  });
    // A new door's values, and the name of its controller looked up.
    f.AddClick();
    // A new door takes its sensors from ctx, resets at "00:00" and shows indicator 2 and direction
    // 0 by name.
    EXPECT_EQ(stored(f, "SENS_CLOSE"), "120");
    EXPECT_EQ(stored(f, "SENS_OPEN"), "130");
    EXPECT_EQ(stored(f, "TIME_NULL"), "00:00");
    EXPECT_EQ(shown(f, "INDICATOR1"), "Количество 1->2");
    EXPECT_EQ(shown(f, "DIRECTION"), "1->2");
    type(f, "NUM_COUNT", "1");
    // Typing a controller number looks up its name, "East", into the CountName column.
    EXPECT_EQ(shown(f, "CountName"), "East");

    // At posting: the required fields in order, fill-ins, then the two halls.
    for (const auto &[field, text, message] :
         {std::tuple{"NUM_DOOR", "2", invalid(tx::df12)}, std::tuple{"NAME_DOOR", "Back", invalid(tx::df13)},
          std::tuple{"NUM_AREA_1", "3", invalid(tx::df14)}, std::tuple{"NUM_AREA_2", "3", invalid(tx::df16)}}) {
        // Each pass saves, expects the refusal for the next required field, then fills it: door,
        // name, hall 1, hall 2.
        f.SaveClick();
        EXPECT_EQ(last(), message) << "before " << field;
        type(f, field, text);
    }
    // PERIOD is cleared and INDICATOR2 set to 1 to see what the post fills in and changes.
    f.Table.setValue("PERIOD", Value());
    f.Table.setValue("INDICATOR2", Value(1));
    f.SaveClick();
    EXPECT_EQ(last(), "Номер зала 1 и 2 не могут совпадать.");
    // PERIOD went back to 300 although the post was refused for equal halls, so fill-ins happen
    // before that comparison.
    EXPECT_EQ(stored(f, "PERIOD"), "300") << "filled in before the halls were compared";
    EXPECT_EQ(f.Table.state(), db::Dataset::State::Insert);
    type(f, "NUM_AREA_2", "99");
    ASSERT_TRUE(f.SaveClick());
    // With INDICATOR2 at 1 (time), the post set INDICATOR1 to 1 as well.
    EXPECT_EQ(stored(f, "INDICATOR1"), "1") << "a time display takes both rows";
    EXPECT_EQ(stored(f, "INDICATOR2"), "1");
    EXPECT_EQ(stored(f, "LOCK"), "F");
    // Code1Name is looked up from hall 1, which is hall 03.
    EXPECT_EQ(shown(f, "Code1Name"), "Hall C");
}

TEST_F(Directories, SpaceTogglesAndTakesNoText)
{
    TFormDoor f(nullptr, ctx);
    f.show();
    struct Case {
        const char *field;
        QStringList steps;   // the stored value after each Space
    };
    const Case cases[] = {
        {"DIRECTION", {"1", "0"}},
        {"INDICATOR1", {"3", "4", "5", "6", "0", "1"}},
        {"BLOCK_BEEP", {"1", "0"}},
        {"LOCK", {"T", "F"}},
    };
    // Each field starts from door 01 as stored. Space in browse puts the record into Edit and
    // steps the value: INDICATOR1 runs 3 to 6 from its stored 2, then wraps to 0 and 1.
    for (const Case &c : cases) {
        f.Table.cancel();
        toColumn(f, c.field);
        for (const QString &expected : c.steps) {
            key(f, Qt::Key_Space);
            EXPECT_EQ(stored(f, c.field), expected) << c.field;
        }
    }
    f.Table.cancel();
    f.Table.first();
    toColumn(f, "DIRECTION");
    // In a column of fixed values a letter neither edits nor starts an edit.
    key(f, Qt::Key_A);
    EXPECT_EQ(f.Table.state(), db::Dataset::State::Browse) << "a letter does nothing in a fixed column";
}

TEST_F(Directories, TheReservedHallAndReferencesBeforeADelete)
{
    // Hall 99 is added only for this test, making four halls.
    append(tables::spArea(), {{"99", "Start", "00:00", true, false}});
    TFormArea f(nullptr, ctx);
    f.show();
    ASSERT_TRUE(f.Table.locate(0, "99"));
    toColumn(f, "LOCK");
    // On hall 99, Space changes nothing and the name is read-only.
    key(f, Qt::Key_Space);
    EXPECT_EQ(f.Table.state(), db::Dataset::State::Browse) << "Space changes nothing on hall 99";
    EXPECT_TRUE(f.Table.readOnly(f.Table.fieldIndex("NAME_AREA")));
    // Deleting hall 99 is refused with a box that names it as reserved, without asking first.
    f.DeleteClick();
    EXPECT_EQ(messages, QStringList{"Зал №99 удалить нельзя, так как он зарезервирован программой."});

    const QString used = "Запись используется другими таблицами (Справочник дверей)";
    // Halls 01 and 02 are both used by the door, so each delete is refused with the referring
    // table named.
    for (const char *hall : {"01", "02"}) {
        messages.clear();
        f.Table.locate(0, hall);
        f.DeleteClick();
        EXPECT_EQ(messages, QStringList{used}) << hall;
    }
    EXPECT_EQ(f.Table.recordCount(), 4);
    // A refused delete does not call the registry.
    EXPECT_TRUE(registry.calls.isEmpty());

    messages.clear();
    f.Table.locate(0, "03");
    // Hall 03 is unused, so the confirmation is asked. Answering yes removes it, tells the
    // registry and sets Changed.
    f.DeleteClick();
    EXPECT_EQ(messages, QStringList{"Вы уверены, что хотите удалить запись?"});
    EXPECT_EQ(f.Table.recordCount(), 3);
    EXPECT_EQ(registry.calls, QStringList{"delete 03"});
    EXPECT_TRUE(f.Changed);

    TFormCounter c(nullptr, ctx);
    c.show();
    messages.clear();
    // The only controller is used by the door, so its delete is refused and Changed stays false.
    c.DeleteClick();
    EXPECT_EQ(messages, QStringList{used});
    EXPECT_EQ(c.Table.recordCount(), 1);
    EXPECT_FALSE(c.Changed);
}

TEST_F(Directories, TheHallRegistryFollowsWhatWasWritten)
{
    TFormArea f(nullptr, ctx);
    f.show();
    // Positions on a hall, puts it into Edit, applies the change and saves. A refused save leaves
    // the record open for the step to deal with.
    auto edit = [&](const char *hall, const std::function<void()> &change) {
        f.Table.locate(0, hall);
        f.PutInEdit();
        change();
        f.SaveClick();
    };
    struct Step {
        const char *name;
        std::function<void()> act;
        QStringList calls;
    };
    // The registry learns only what was actually written. A blocked hall is never added, blocking
    // deletes it, unblocking adds it back under its current name, and a save with no change, a
    // refused save or a failed write each make no call.
    const Step steps[] = {
        {"add an unblocked hall",
         [&] {
             f.AddClick();
             type(f, "NUM_AREA", "4");
             type(f, "NAME_AREA", "Hall D");
             f.SaveClick();
         },
         {"add 04 Hall D 0 2512"}},
        {"add a blocked hall",
         [&] {
             f.AddClick();
             type(f, "NUM_AREA", "5");
             type(f, "NAME_AREA", "Hall E");
             type(f, "LOCK", "Да");
             f.SaveClick();
         },
         {}},
        {"rename", [&] { edit("04", [&] { type(f, "NAME_AREA", "New"); }); }, {"rename 04 New"}},
        {"save without a change", [&] { edit("04", [] {}); }, {}},
        {"block", [&] { edit("04", [&] { type(f, "LOCK", "Да"); }); }, {"delete 04"}},
        {"unblock", [&] { edit("04", [&] { type(f, "LOCK", "Нет"); }); }, {"add 04 New 0 2512"}},
        {"a refused save",
         [&] {
             edit("04", [&] {
                 type(f, "NAME_AREA", "Other");
                 // An empty key makes the post refuse, so the new name is never written.
                 f.Table.setValue("NUM_AREA", Value(""));
             });
             f.Table.cancel();
         },
         {}},
        {"a write that fails",
         [&] {
             // Every table write throws, so the save fails after the form has tried to write. The
             // record stays in Edit and the registry hears nothing.
             db::Table::setWriteHook([](qint64) -> qint64 { throw std::runtime_error("disk full"); });
             edit("04", [&] { type(f, "NAME_AREA", "Other"); });
             db::Table::setWriteHook({});
             EXPECT_EQ(f.Table.state(), db::Dataset::State::Edit);
             f.Table.cancel();
         },
         {}},
        {"delete", [&] { f.Table.locate(0, "04"); f.DeleteClick(); }, {"delete 04"}},
    };
    for (const Step &s : steps) {
        registry.calls.clear();
        s.act();
        EXPECT_EQ(registry.calls, s.calls) << s.name;
    }
    // Hall 04 is deleted, and the blocked 05 stays in the file.
    EXPECT_EQ(rowsOf(tables::spArea()).size(), 4) << "01, 02, 03 and the blocked 05";
}

TEST_F(Directories, ADuplicateDoorIsRefusedWhenSaved)
{
    TFormDoor f(nullptr, ctx);
    f.show();
    f.AddClick();
    // With no controller yet, the door code cannot be compared with anything when typed, so the
    // duplicate can only be caught at the save.
    type(f, "NUM_DOOR", "1");   // no controller yet: nothing to compare with
    type(f, "NUM_COUNT", "1");
    type(f, "NAME_DOOR", "Copy");
    type(f, "NUM_AREA_1", "1");
    type(f, "NUM_AREA_2", "3");
    messages.clear();
    // Controller 01 with door 1 already exists, so the save is refused and the record stays
    // inserted.
    EXPECT_FALSE(f.SaveClick());
    EXPECT_EQ(messages, QStringList{"Обнаружено дублирование ключевых полей."});
    EXPECT_EQ(f.Table.state(), db::Dataset::State::Insert);
    type(f, "NUM_DOOR", "2");
    ASSERT_TRUE(f.SaveClick());

    // An existing door is not its own duplicate.
    f.Table.first();
    // Re-saving door 01/1 under a new name is not counted as a duplicate of itself.
    f.PutInEdit();
    type(f, "NAME_DOOR", "Main door");
    EXPECT_TRUE(f.SaveClick());
    EXPECT_EQ(f.Table.recordCount(), 2);
}

TEST_F(Directories, ChoosingAControllerOrAHallInTheOtherDirectories)
{
    TFormDoor f(nullptr, ctx);
    f.show();
    QStringList seen;
    std::function<void(TDirectoryForm &)> inChoice;
    // Replaces showing the chosen directory. It records the directory's object name, whether
    // Select is enabled, and the first field of its current record.
    f.showChoice = [&](TDirectoryForm &d) {
        d.show();
        seen << QStringLiteral("%1 select=%2 on %3").arg(d.objectName()).arg(d.button(TDirectoryForm::Select)->isEnabled()).arg(d.Table.value(0).text());
        if (inChoice)
            inChoice(d);
    };
    toColumn(f, "NUM_COUNT");
    EXPECT_TRUE(f.button(TDirectoryForm::Choose)->isEnabled());
    // F4 chooses in the controller column while browsing; there Select is disabled.
    key(f, Qt::Key_F4);
    toColumn(f, "NAME_DOOR");
    EXPECT_FALSE(f.button(TDirectoryForm::Choose)->isEnabled());
    f.AddClick();
    // After AddClick the current column is the controller column, and choosing during an insert
    // enables Select.
    f.ChooseClick();   // controller column: the insert makes it current
    EXPECT_EQ(seen, QStringList({"FormCounter select=0 on 01", "FormCounter select=1 on 01"}));

    // Enter on a hall chooses it, puts it into the door and closes the hall directory.
    f.Table.cancel();
    f.Table.first();
    toColumn(f, "NUM_AREA_2");
    bool closed = false;
    inChoice = [&](TDirectoryForm &d) {
        d.Table.locate(0, "03");
        // Enter in a choosing directory selects the hall and closes the directory.
        QTest::keyClick(d.Grid, Qt::Key_Return);
        closed = !d.isVisible();
    };
    f.ChooseClick();
    // The hall directory opens on the door's current hall 2, which is 02.
    EXPECT_EQ(seen.last(), "FormArea select=1 on 02") << "positioned on the door's hall";
    EXPECT_TRUE(closed);
    // The choice put the browsing door into Edit with hall 03 and its name.
    EXPECT_EQ(f.Table.state(), db::Dataset::State::Edit);
    EXPECT_EQ(stored(f, "NUM_AREA_2"), "03");
    EXPECT_EQ(shown(f, "Code2Name"), "Hall C");
}

// Each directory window that cannot open its table names the table, the file, the reason in the
// program's language and, where the rights are missing, what the folder's group needs: for a
// missing table, and for one the group may not read (a member of the group opens the window).
TEST_F(Directories, OpeningFailuresNameTheTableTheFileAndTheReason)
{
    const QString advice = QString::fromUtf8(" Группе папки базы данных нужны права на чтение и запись папки и ее файлов.");
    const struct {
        const char *window;
        const tables::Layout *layout;
        const char *caption;
    } windows[] = {
        {"doors", &tables::spDoor(), "Справочник дверей"},
        {"halls", &tables::spArea(), "Справочник залов"},
        {"doors without their halls", &tables::spArea(), "Справочник залов"},
        {"controllers", &tables::spCount(), "Справочник контроллеров"},
    };
    // Door and hall windows throw FormError from their constructors. The controller window shows a
    // box instead and stays open with an inactive table, so the last box is taken as its message.
    const auto open = [&](const char *window) -> QString {
        const std::string w = window;
        try {
            // "doors without their halls" opens the door window while the hall file is the one
            // made unreadable or removed. The error therefore names the hall table.
            if (w == "doors" || w == "doors without their halls")
                TFormDoor f(nullptr, ctx);
            else if (w == "halls")
                TFormArea f(nullptr, ctx);
            else {
                // Shown over the window, which stays open with an empty grid.
                TFormCounter c(nullptr, ctx);
                c.show();
                QCoreApplication::processEvents();
                EXPECT_FALSE(c.Table.active());
                return messages.isEmpty() ? QStringLiteral("opened") : messages.takeLast();
            }
        } catch (const FormError &e) {
            return e.message();
        }
        return QStringLiteral("opened");
    };
    // The site's way: folder and tables the group's, but the one refused in each case.
    const auto share = [](const QString &path, mode_t mode) {
        // Gives the path to owner 0 and group 61000 and sets its mode; this needs the rights to
        // change ownership.
        const QByteArray p = QFile::encodeName(path);
        return ::chown(p.constData(), 0, 61000) == 0 && ::chmod(p.constData(), mode) == 0;
    };
    // 02775 keeps the folder group-writable, and its setgid bit makes new files inherit the group.
    ASSERT_TRUE(share(dir.path(), 02775));
    for (const QString &name : QDir(dir.path()).entryList(QDir::Files))
        ASSERT_TRUE(share(dir.filePath(name), 0664));
    for (const auto &w : windows) {
        SCOPED_TRACE(w.window);
        const QString file = db::Table::find(dir.path(), w.layout->fileName);
        ASSERT_FALSE(file.isEmpty());
        const QString head = QString::fromUtf8("Невозможно открыть таблицу '%1': ").arg(QString::fromUtf8(w.caption));
        // This part runs only when rootOnly() returns an empty string.
        if (testsupport::rootOnly().isEmpty()) {
            // The file becomes owner-only, so the group member below is refused access.
            ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0600), 0);
            // Runs the open as a user outside the owner who holds group 61000 as a supplementary
            // group.
            testsupport::AsUser member({61002, 61002, {61000}, 002});
            ASSERT_TRUE(member.ok());
            // Access denied names the file, and then adds the advice about the folder group's
            // rights.
            EXPECT_EQ(open(w.window).toStdString(),
                      (head + QString::fromUtf8("доступ запрещен (файл '%1').").arg(file) + advice).toStdString());
        }
        const QByteArray kept = testsupport::readAll(file);
        ASSERT_TRUE(QFile::remove(file));
        // A missing file gives the "no such file" reason, with no rights advice.
        EXPECT_EQ(open(w.window).toStdString(),
                  (head + QString::fromUtf8("нет такого файла или папки (файл '%1').").arg(file)).toStdString());
        // The file is put back and shared again before the next window is tried.
        testsupport::writeAll(file, kept);
        ASSERT_TRUE(share(file, 0664));
    }
}

TEST_F(Directories, TablesStayReadableAndTheirIndexAgrees)
{
    {
        TFormDoor f(nullptr, ctx);
        f.show();
        // One door, 2 on controller 1, is added through the form and saved; the form is then
        // closed, so the files can be read afresh.
        for (const auto &[controller, door] : {std::pair{"1", "2"}}) {
            f.AddClick();
            type(f, "NUM_COUNT", controller);
            type(f, "NUM_DOOR", door);
            type(f, "NAME_DOOR", "Side");
            type(f, "NUM_AREA_1", "2");
            type(f, "NUM_AREA_2", "3");
            ASSERT_TRUE(f.SaveClick());
        }
        f.reject();
    }
    const QStringList rows = rowsOf(tables::spDoor());
    ASSERT_EQ(rows.size(), 2);
    // The file row follows the field order, with the new door's sensors at the ctx defaults of 120
    // and 130.
    EXPECT_EQ(rows[1], "01|2|Side|02|03|0|0|00:00|True|False|0|0|2|3|120|130|10|0");
    // The index file sits beside the table under the same name.
    const QString cdxPath = db::Table::find(dir.path(), tables::spDoor().fileName).replace(".dbf", ".cdx");
    const QByteArray file = testsupport::readAll(cdxPath);
    const auto tags = db::cdx::readTags(file, cdxPath);
    ASSERT_EQ(tags.size(), 1u);
    QStringList keys;
    for (const db::cdx::Entry &e : db::cdx::readEntries(file, tags[0], ' ', cdxPath))
        keys << QString::fromLatin1(e.key);
    // The tag's keys are controller number then door code, "01"+"1" and "01"+"2", one per door in
    // order.
    EXPECT_EQ(keys, QStringList({"011", "012"}));
}

// A full disk under the hall directory: a new hall, an edit and a delete each say they were not
// written, with the system's reason; the grid and the file agree (the record stays open, Esc
// drops it), and once space is freed each is stored once.
TEST_F(Directories, AFullDiskWritesNothingAndTheRetryStoresOnce)
{
    // Skipped when the full-disk mount cannot be made.
    testsupport::FullDisk disk;
    if (!disk.mounted())
        GTEST_SKIP() << disk.skipReason().toStdString();
    // The database is copied onto the small disk, and the database and ctx are moved there before
    // the form opens.
    for (const QString &name : QDir(dir.path()).entryList(QDir::Files))
        ASSERT_TRUE(QFile::copy(dir.filePath(name), disk.filePath(name)));
    base = std::make_unique<db::Database>(disk.path());
    ctx.databaseDir = disk.path() + u'/';
    ctx.database = base.get();
    const QString dbf = db::Table::find(disk.path(), tables::spArea().fileName);
    const QString cdx = QString(dbf).replace(".dbf", ".cdx");
    // Reads the live halls from the file as "number name", skipping deleted rows, for comparison
    // with the grid.
    const auto halls = [&] {
        QStringList out;
        const db::Table t = db::Table::open(disk.path(), tables::spArea().fileName);
        for (db::Cursor c(t); c.next();)
            if (!c.deleted())
                out << c.value(0).text() + ' ' + c.value(1).text();
        return out.join(", ").toStdString();
    };
    // The expected box: er12, the hall table's caption, the system text for ENOSPC, and dwr1.
    const QString notWritten = texts[tx::er12] + " '" + texts[tx::nt4] + "': " + qt_error_string(ENOSPC) + ". "
                               + texts[tx::dwr1];

    TFormArea f(nullptr, ctx);
    f.show();
    struct Step {
        const char *what;
        std::function<void()> act;
        std::string after;
    };
    const Step steps[] = {
        {"a new hall 05",
         [&] {
             f.AddClick();
             type(f, "NUM_AREA", "5");
             type(f, "NAME_AREA", "Hall E");
             f.SaveClick();
         },
         "01 Hall A, 02 Hall B, 03 Hall C, 05 Hall E"},
        {"a new name",
         [&] {
             f.Table.locate(0, "02");
             f.PutInEdit();
             type(f, "NAME_AREA", "Renamed");
             f.SaveClick();
         },
         "01 Hall A, 02 Renamed, 03 Hall C, 05 Hall E"},
        {"a delete", [&] { f.Table.locate(0, "03"); f.DeleteClick(); }, "01 Hall A, 02 Renamed, 05 Hall E"},
    };
    // Each step is run twice. With the disk filled it must fail with notWritten, leave both files
    // byte for byte unchanged and leave the grid matching the file. Once the filler is removed,
    // the same step must store exactly once.
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        const std::string before = halls();
        const QByteArray dbfBytes = testsupport::readAll(dbf);
        const QByteArray cdxBytes = testsupport::readAll(cdx);
        ASSERT_TRUE(disk.fill());
        messages.clear();
        s.act();
        EXPECT_EQ(last().toStdString(), notWritten.toStdString());
        EXPECT_TRUE(testsupport::readAll(dbf) == dbfBytes);
        EXPECT_TRUE(testsupport::readAll(cdx) == cdxBytes);
        EXPECT_EQ(halls(), before);
        // A refused insert or edit leaves the record open; Esc drops it, so the grid again shows
        // only what is in the file.
        if (f.Table.editing()) {
            key(f, Qt::Key_Escape);
            EXPECT_FALSE(f.Table.editing());
        }
        EXPECT_EQ(f.Table.recordCount(), QString::fromStdString(before).split(", ").size()) << "the grid is the file";

        // Removing the filler frees the space that disk.fill() took.
        ASSERT_TRUE(QFile::remove(disk.filePath("filler")));
        messages.clear();
        s.act();
        EXPECT_FALSE(messages.contains(notWritten));
        EXPECT_EQ(halls(), s.after);
        EXPECT_EQ(f.Table.recordCount(), QString::fromStdString(s.after).split(", ").size());
    }
    // No file with .tmp in its name is left on the disk after the steps.
    EXPECT_EQ(disk.entries().filter(".tmp").join(' ').toStdString(), "");
}

TEST_F(Directories, PicturesAreTheMainWindowsColoursAndGreyWhenDisabled)
{
    TFormArea f(nullptr, ctx);
    f.show();
    // A point of the coloured square beside the glyph.
    auto colourOf = [](const QToolButton *b) { return b->icon().pixmap(16, 16).toImage().pixelColor(3, 8); };
    // The pixel at (3, 8) of the 16×16 icon lies in the coloured square. It must be opaque,
    // strongly saturated when the button is enabled and nearly grey when it is disabled.
    for (const QToolButton *b : f.Buttons) {
        const QColor c = colourOf(b);
        SCOPED_TRACE(b->objectName().toStdString() + (b->isEnabled() ? " enabled" : " disabled"));
        EXPECT_EQ(c.alpha(), 255) << "the picture is drawn";
        if (b->isEnabled()) {
            EXPECT_GT(c.hsvSaturation(), 100) << "in colour";
        } else {
            EXPECT_LT(c.hsvSaturation(), 20) << "grey";
        }
    }
    // The colours must equal the named main-window colours exactly.
    EXPECT_EQ(colourOf(f.button(TDirectoryForm::Add)).rgba(), colours::green);
    EXPECT_EQ(colourOf(f.button(TDirectoryForm::Delete)).rgba(), colours::red);
    f.PutInEdit();
    // In Edit, Add is disabled and turns grey, while Save is enabled and blue.
    EXPECT_EQ(colourOf(f.button(TDirectoryForm::Add)).rgba(), colours::grey);
    EXPECT_EQ(colourOf(f.button(TDirectoryForm::Save)).rgba(), colours::blue);
}

TEST_F(Directories, ColumnsShowTheirTitlesAndTextsWholeAndNumbersRight)
{
    // A long controller name tests that the name column is wide enough for its texts.
    append(tables::spCount(), {{"02", "Контроллер главного входа № 30", "000002", 12, false}});
    TFormArea area(nullptr, ctx);
    TFormCounter counter(nullptr, ctx);
    TFormDoor door(nullptr, ctx);
    for (TDirectoryForm *f : std::initializer_list<TDirectoryForm *>{&area, &counter, &door}) {
        f->show();
        const QAbstractItemView *view = f->Grid;
        for (int c = 0; c < f->Model->columnCount(); ++c) {
            SCOPED_TRACE(f->objectName().toStdString() + " " + f->Model->columns()[size_t(c)].title.toStdString());
            // Every column is at least as wide as its header's size hint. Columns with width 0 in
            // the model must also fit their cell texts.
            EXPECT_GE(f->Grid->columnWidth(c), f->Grid->horizontalHeader()->sectionSizeHint(c)) << "the title whole";
            if (f->Model->columns()[size_t(c)].width == 0) {
                EXPECT_GE(f->Grid->columnWidth(c), view->sizeHintForColumn(c)) << "the texts whole";
            }
        }
    }
    const int lock = area.Model->columnOf("LOCK");
    // The right edge of LOCK, the last hall column checked, lies within the viewport at opening.
    EXPECT_LE(area.Grid->columnViewportPosition(lock) + area.Grid->columnWidth(lock), area.Grid->viewport()->width())
        << "every hall column in sight at opening";

    auto alignment = [](const TDirectoryForm &f, const char *field) {
        const Qt::Alignment a = f.Model->index(0, f.Model->columnOf(field)).data(Qt::TextAlignmentRole).value<Qt::Alignment>();
        return a & Qt::AlignHorizontal_Mask;
    };
    EXPECT_EQ(alignment(counter, "NUM_PORT"), Qt::AlignRight);
    EXPECT_EQ(alignment(counter, "NAME_COUNT"), Qt::AlignLeft);
    EXPECT_EQ(alignment(door, "PERIOD"), Qt::AlignRight);
    EXPECT_EQ(alignment(door, "SENS_CLOSE"), Qt::AlignRight);
    // INDICATOR1 is stored as a number but shown as a name, so it is aligned left. NUM_DOOR holds
    // a digit but is aligned left as well.
    EXPECT_EQ(alignment(door, "INDICATOR1"), Qt::AlignLeft) << "a number shown as a name";
    EXPECT_EQ(alignment(door, "NUM_DOOR"), Qt::AlignLeft);
}

TEST_F(Directories, TheStatePaneFollowsTheInterfaceLanguage)
{
    // Loading the English file changes the texts that the form reads at construction, so the state
    // pane shows English words.
    texts.load(QStringLiteral(OVI_SERVER_LANGUAGES "/Eng_srv.ini"));
    TFormArea f(nullptr, ctx);
    f.show();
    EXPECT_EQ(f.StatePane->text(), "Browse");
    f.AddClick();
    EXPECT_EQ(f.StatePane->text(), "Insert");
    f.Table.cancel();
    f.PutInEdit();
    EXPECT_EQ(f.StatePane->text(), "Edit");
}
