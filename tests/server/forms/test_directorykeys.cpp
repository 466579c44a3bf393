// The directories and the archive view worked as an operator works them: each window shown and
// activated, every key sent to the widget that has the focus, every message box shown for real
// and answered from the keyboard, and the focus looked at after each. Runs offscreen and, under
// scripts/test, again on Xvfb with a window manager (label x11).

#include "common/language.h"
#include "common/tables.h"
#include "common/widgets/confirmform.h"
#include "common/widgets/modal.h"
#include "platform/db/sql.h"
#include "platform/help/help.h"
#include "server/base/texts.h"
#include "server/forms/formarch.h"
#include "server/forms/formarea.h"
#include "server/forms/formcounter.h"
#include "server/forms/formdoor.h"
#include "support/focuswalk.h"
#include "support/nullmonitorservice.h"
#include "support/pump.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <cstring>

// Texts in failures as the operator reads them.
void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

using namespace server;
using db::Value;
using testsupport::pumpUntil;

namespace {

const QDate kDay(2026, 12, 12);

// The one archive day used here: both archive tests create its day table in the temporary
// directory and open TFormArch on it.
class Keyboard : public ::testing::Test {
protected:
    // Holds every table a test touches; it is removed with the fixture, so each test starts from
    // the rows SetUp writes.
    QTemporaryDir dir;
    // Opened only after SetUp has written the rows, and pointed to by ctx.database, so it has to
    // outlive every form built from ctx.
    std::unique_ptr<db::Database> base;
    // Starts as the built-in texts; ctx.texts points at this member, so a language loaded into it
    // later reaches forms built after the load.
    common::InterfaceTexts texts{serverLanguageKeys()};
    testsupport::NullMonitorService registry;
    // Filled once in SetUp; each directory form is constructed from it, and TFormArch gets the
    // directory and texts directly instead.
    DirectoryContext ctx;

    // Every box shown, with where the focus was inside it and where it went after it.
    struct Box {
        // The message as shown: QMessageBox::text(), or Label1's text for a TConfirmForm.
        QString text;
        // describe() of the widget that had the focus as the box became active, before any key was
        // sent, for example "QPushButton".
        QString focusInside;
    };
    // Appended to by answer() in the order the boxes appear; tests clear it between cases and
    // compare it through texts_of_boxes().
    std::vector<Box> boxes;
    // Used only for a TConfirmForm with no boxKeys: true answers with Return, false with Escape. A
    // QMessageBox always gets Return.
    bool answerYes = true;
    // When set, the keys a question box gets instead, each on the control that has the focus then.
    QList<Qt::Key> boxKeys;
    // Drives a window other than a message box once it is shown and active.
    std::function<void(QDialog &)> drive;

    // The order matters: the table files are created and filled first, and the Database is opened
    // on the directory only afterwards.
    void SetUp() override
    {
        // Creates the empty file of each of the three directory tables before any row is appended
        // to it.
        for (const tables::Layout *l : {&tables::spArea(), &tables::spCount(), &tables::spDoor()})
            tables::createTable(dir.path(), *l);
        // Halls 01, 02 and 03 in that physical order; several tests rely on there being three
        // halls with 03 as the last.
        append(tables::spArea(), {{"01", "Hall A", "00:00", true, false}, {"02", "Hall B", "00:00", true, false},
                                  {"03", "Hall C", "00:00", true, false}});
        append(tables::spCount(), {{"01", "East", "000001", 1, false}});
        // A single door; its later tests expect its NUM_AREA_1 to read 01 and treat controller 01
        // as having this door.
        append(tables::spDoor(), {{"01", "1", "Main", "01", "02", 0, 300, "00:00", true, false, 0, 0, 2, 3, 128, 128, 10, 0}});
        base = std::make_unique<db::Database>(dir.path());
        // Kept with a trailing separator, unlike dir.path(), which the other helpers use as it is.
        ctx.databaseDir = dir.path() + u'/';
        ctx.database = base.get();
        ctx.texts = &texts;
        ctx.registry = &registry;
        ctx.indicatorNames = {"Без отображения", "Время", "Количество 1->2", "Количество 2->1",
                              "Направление 1->2", "Направление 2->1", "Направление 1<->2"};
        // Each modal window runs its own loop for real and is answered once it is active.
        common::setModalHandler([this](QDialog &d) {
            // Zero-delay timer with the dialog as its context, so answer() runs inside the
            // dialog's own exec() loop once that loop starts, and is dropped if the dialog is
            // destroyed first.
            QTimer::singleShot(0, &d, [this, &d] { answer(d); });
            // The result of the real exec() goes back to the form, so it sees Accepted or Rejected
            // just as after a box the operator answered.
            return d.exec();
        });
    }
    // Puts the global modal handler and write hook back, so a test that stopped early leaves
    // neither to the next test.
    void TearDown() override
    {
        common::setModalHandler({});
        db::Table::setWriteHook({});
    }

    using Cell = std::variant<const char *, int, bool>;
    // Opens the table file directly and appends one record per row; each row's cells must follow
    // the layout's field order.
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

    // Class name, then the object name when there is one; "nothing" for a null widget. A grid
    // named RzDBGrid3 reads "dbgrid::DBGrid RzDBGrid3".
    static QString describe(const QWidget *w)
    {
        if (!w)
            return QStringLiteral("nothing");
        QString s = QString::fromLatin1(w->metaObject()->className());
        if (!w->objectName().isEmpty())
            s += u' ' + w->objectName();
        return s;
    }

    void answer(QDialog &d)
    {
        // Keys must wait until the dialog is active. On a timeout the dialog is rejected after
        // recording the failure, so its exec() returns and the test can go on.
        if (!pumpUntil([&] { return QApplication::activeWindow() == &d; }, testsupport::eventLimitMs)) {
            ADD_FAILURE() << "a modal window was never activated: " << describe(&d).toStdString();
            d.reject();
            return;
        }
        // Read once, before any key is sent, so focusInside records where the box opened with the
        // focus.
        QWidget *focus = QApplication::focusWidget();
        if (auto *c = qobject_cast<TConfirmForm *>(&d)) {
            boxes.push_back({c->Label1->text(), describe(focus)});
            if (boxKeys.isEmpty()) {
                // With no focus widget the key goes to the dialog itself. The box then closes, its
                // exec() returns, and the form carries on.
                QTest::keyClick(focus ? focus : &d, answerYes ? Qt::Key_Return : Qt::Key_Escape);
                return;
            }
            // Each key goes to whatever has the focus at that moment, provided it lies inside the
            // box. With {Tab, Tab, Return}, the Return lands on the button the second Tab reached.
            for (const Qt::Key key : boxKeys) {
                // Once a key has closed the box, the rest are not sent, so they never reach the
                // form underneath.
                if (!d.isVisible())
                    break;
                focus = QApplication::focusWidget();
                QTest::keyClick(focus && focus->window() == &d ? focus : &d, key);
            }
        } else if (auto *box = qobject_cast<QMessageBox *>(&d)) {
            boxes.push_back({box->text(), describe(focus)});
            // Message boxes get Return whatever answerYes says; only the confirm form is answered
            // either way.
            QTest::keyClick(focus ? focus : &d, Qt::Key_Return);
        } else if (drive) {
            // The driver has to close the window itself, by choosing or by rejecting; a window it
            // leaves open is rejected here and reported as a failure.
            drive(d);
            if (d.isVisible()) {
                ADD_FAILURE() << describe(&d).toStdString() << " was left open";
                d.reject();
            }
        } else {
            // Any other modal window with no driver is simply rejected.
            d.reject();
        }
    }

    // Shows the window as its opener does and waits until the desktop made it active.
    static void open(QWidget &w)
    {
        // An ASSERT inside this static helper returns only from the helper, so the calling test
        // goes on after a failure here.
        w.show();
        w.activateWindow();
        settle(w);
        ASSERT_EQ(QApplication::activeWindow(), &w)
            << describe(&w).toStdString() << ", active: " << describe(QApplication::activeWindow()).toStdString();
    }
    // Runs the queued work (an editor's commit, a box, the cursor put back) to its end and waits
    // until the window is active again.
    static void settle(QWidget &w)
    {
        // Queued events run first, so a box opened by the last key has come and gone before the
        // activation is checked.
        ASSERT_TRUE(testsupport::drainPosted());
        const auto back = [&] { return QApplication::activeWindow() == &w; };
        // Active once the window manager has answered every request made so far: the answer to
        // an earlier one (another window's activation, the focus handed on as a box went) may
        // come after this window became active and take the activation away again.
        QElapsedTimer since;
        // Bounds the whole retry loop by the same limit that each single wait uses.
        since.start();
        do {
            // Nobody need give the activation back when a box closes (offscreen nobody does, and
            // openbox does not always): the test asks for it, as the program's own dialogs do.
            if (!back())
                w.activateWindow();
            ASSERT_TRUE(pumpUntil(back, testsupport::eventLimitMs))
                << "active: " << describe(QApplication::activeWindow()).toStdString();
            // Only after the window is active, the helper also waits for the desktop to answer
            // every request made so far, and then drains again; the loop repeats if those answers
            // moved the activation.
            ASSERT_TRUE(testsupport::desktopCaughtUp());
            ASSERT_TRUE(testsupport::drainPosted());   // what the activation queued
        } while (!back() && since.elapsed() < testsupport::eventLimitMs);
    }
    // Sends the key to the focus widget, where the operator's key would land, rather than to a
    // chosen widget; it fails when nothing has the focus.
    static void press(int key, Qt::KeyboardModifiers mods = Qt::NoModifier)
    {
        QWidget *focus = QApplication::focusWidget();
        ASSERT_NE(focus, nullptr) << "no widget has the focus";
        QTest::keyClick(focus, Qt::Key(key), mods);
    }
    // Looks up the focus again for every character, because the first character may open a cell
    // editor that takes the focus from the grid.
    static void typeKeys(const QString &text)
    {
        for (const QChar ch : text) {
            QWidget *focus = QApplication::focusWidget();
            ASSERT_NE(focus, nullptr);
            // QTest::keyClick with a char derives both the key code and the text; that path is
            // used only for characters below 128.
            if (ch.unicode() < 128)
                QTest::keyClick(focus, char(ch.unicode()));
            else   // as the keyboard sends a letter: its capital's code, the character typed
                QTest::sendKeyEvent(QTest::Click, focus, Qt::Key(ch.toUpper().unicode()), QString(ch), Qt::NoModifier);
        }
    }
    // True when the focus is on the grid or on a cell editor inside it.
    static bool focusInGrid(const QAbstractItemView *grid)
    {
        // Walks up the parent chain, so a cell editor, whose parents lead up to the grid, counts
        // as the grid.
        for (const QWidget *w = QApplication::focusWidget(); w; w = w->parentWidget()) {
            if (w == grid)
                return true;
        }
        return false;
    }
    // Null whenever the focus is anywhere other than a QLineEdit, for example on the grid itself
    // between edits.
    static QLineEdit *lineEditor()
    {
        return qobject_cast<QLineEdit *>(QApplication::focusWidget());
    }
    // Moves only with arrow keys, as the operator would. From column 0 to a field in column 3 it
    // presses Right three times.
    static void toColumn(TDirectoryForm &f, const char *field)
    {
        const int column = f.Model->columnOf(QString::fromLatin1(field));
        while (f.Grid->currentColumn() < column)
            press(Qt::Key_Right);
        while (f.Grid->currentColumn() > column)
            press(Qt::Key_Left);
    }
    // Tab to the next cell; its editor opens there when the cell may be typed into.
    static void nextCell()
    {
        // Tab alone opens an editor in some cells but not in others; Return opens it where Tab did
        // not.
        press(Qt::Key_Tab);
        if (!lineEditor())
            press(Qt::Key_Return);
    }
    // Reads the form's dataset, including unsaved edits, not the file; onDisk() is the one that
    // reads the file.
    static QString stored(const TDirectoryForm &f, const char *field)
    {
        return f.Table.value(QString::fromLatin1(field)).text();
    }
    // The bytes of a table's file, to tell that nothing was written.
    QByteArray fileBytes(const QString &table) const
    {
        // A file that cannot be opened gives a marker text instead of its bytes, so a
        // before-and-after comparison still compares something.
        QFile file(db::Table::find(dir.path(), table));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
    }
    // A field of the record numbered rec (physical order) as the file holds it now.
    QString onDisk(const tables::Layout &layout, quint32 rec, const char *field) const
    {
        // A Table opened separately on the file, so it shows only what was written and nothing
        // still held in a form's buffer. The text is trimmed, so the expected values carry no
        // surrounding blanks.
        const db::Table t = db::Table::open(dir.path(), layout.fileName);
        return t.value(rec, t.fieldIndex(QString::fromLatin1(field))).text().trimmed();
    }
    // The refusal of a capacity, with its range.
    QString capacityRefused() const
    {
        // Built from the current texts, so it follows the loaded language; af17 takes the range's
        // two ends, 1 and 9999999.
        return texts[tx::er03] + " '" + texts[tx::af16] + "'. " + QString(texts[tx::af17]).arg("1", "9999999");
    }
    // Texts only, in the order the boxes appeared; a test that expects no box compares against an
    // empty list.
    QStringList texts_of_boxes() const
    {
        QStringList s;
        for (const Box &b : boxes)
            s << b.text;
        return s;
    }
};

} // namespace

// Each block builds its window, checks it and destroys it before the next opens, so only one
// directory window is ever shown at a time.
TEST_F(Keyboard, EveryWindowOpensWithTheFocusInItsGrid)
{
    {
        TFormArea f(nullptr, ctx);
        open(f);
        EXPECT_TRUE(focusInGrid(f.Grid)) << describe(QApplication::focusWidget()).toStdString();
        // Ins works with no click first, which shows that the grid, not a toolbar button, got the
        // focus when the window opened.
        press(Qt::Key_Insert);
        EXPECT_EQ(f.Table.state(), db::Dataset::State::Insert) << "Ins reaches the grid";
        press(Qt::Key_Escape);
        EXPECT_EQ(f.Table.state(), db::Dataset::State::Browse);
        // From the first hall, 01, Down reaches 02.
        press(Qt::Key_Down);
        EXPECT_EQ(stored(f, "NUM_AREA"), "02") << "arrows move";
        press(Qt::Key_Return);
        EXPECT_EQ(f.Table.state(), db::Dataset::State::Edit) << "Enter edits";
        // Two Escapes: the first closes the cell editor that Enter opened, the second ends the
        // record's edit.
        press(Qt::Key_Escape);
        press(Qt::Key_Escape);
        EXPECT_EQ(f.Table.state(), db::Dataset::State::Browse);
        // Toolbar buttons never take the focus, so a click on one leaves the keyboard with the
        // grid.
        for (QToolButton *b : f.Buttons)
            EXPECT_EQ(b->focusPolicy(), Qt::NoFocus) << b->objectName().toStdString();
    }
    {
        TFormCounter f(nullptr, ctx);
        open(f);
        EXPECT_TRUE(focusInGrid(f.Grid)) << describe(QApplication::focusWidget()).toStdString();
    }
    {
        TFormDoor f(nullptr, ctx);
        open(f);
        EXPECT_TRUE(focusInGrid(f.Grid)) << describe(QApplication::focusWidget()).toStdString();
    }
    {
        // The day table exists only for this block; the other windows never open it.
        for (const tables::Layout &l : {tables::dayTable(kDay)})
            tables::createTable(dir.path(), l);
        // The archive window is built from the day, the directory and the texts, not from ctx.
        TFormArch f(nullptr, kDay, dir.path(), texts);
        open(f);
        EXPECT_TRUE(focusInGrid(f.RzDBGrid3)) << describe(QApplication::focusWidget()).toStdString();
        // Covers every tool button in the archive window, found by type rather than through a
        // Buttons list.
        for (QToolButton *b : f.findChildren<QToolButton *>())
            EXPECT_EQ(b->focusPolicy(), Qt::NoFocus);
    }
}

TEST_F(Keyboard, AfterEveryMessageTheFocusIsBackInTheGrid)
{
    TFormCounter f(nullptr, ctx);
    open(f);
    // Ins starts a new controller; Ctrl+S at once is refused because its network number is still
    // empty (cf11, with a closing full stop).
    press(Qt::Key_Insert);
    press(Qt::Key_S, Qt::ControlModifier);   // a refused save: no network number
    settle(f);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text.toStdString(), (texts[tx::er03] + " '" + texts[tx::cf11] + "'.").toStdString());
    EXPECT_TRUE(focusInGrid(f.Grid)) << describe(QApplication::focusWidget()).toStdString();
    // Space now presses no button: nothing is deleted or saved, the new record stays.
    press(Qt::Key_Space);
    // The Space of the previous line left the new record in Insert, and there is still only one
    // record.
    EXPECT_EQ(f.Table.state(), db::Dataset::State::Insert);
    EXPECT_EQ(f.Table.recordCount(), 1);
    // If Space opened the cell's editor, Escape drops the blank it typed before the next step.
    if (lineEditor())
        press(Qt::Key_Escape);   // the blank typed into the cell

    // A refused cell: the box, then the cursor back in the cell's editor.
    toColumn(f, "NUM_COUNT");
    // The digit 1 is taken as 01, the number controller 01 already has, so leaving the cell raises
    // er04 instead of a missing-value refusal.
    press(Qt::Key_Return);
    typeKeys("1");
    press(Qt::Key_Return);   // controller 01 exists
    settle(f);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1].text, texts[tx::er04]);
    EXPECT_TRUE(focusInGrid(f.Grid)) << describe(QApplication::focusWidget()).toStdString();
    // The first Escape drops the cell's text, the second drops the new record, leaving Browse and
    // the single controller.
    press(Qt::Key_Escape);
    press(Qt::Key_Escape);
    EXPECT_EQ(f.Table.state(), db::Dataset::State::Browse);

    // The reference check's box.
    answerYes = false;
    // answerYes is false here, so a confirm box gets Escape; a QMessageBox still gets Return.
    // Either way it is the third box so far.
    press(Qt::Key_Delete, Qt::ControlModifier);   // the controller has a door
    settle(f);
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_TRUE(focusInGrid(f.Grid)) << describe(QApplication::focusWidget()).toStdString();
}

// Ctrl+Del on a hall, and the question answered as the keys say: the button with the focus
// answers, Yes as the box opens.
TEST_F(Keyboard, TheDeleteQuestionAnswersWithTheFocusedButton)
{
    // One way of answering the box: the keys sent to it, and whether the hall is gone afterwards.
    struct Case {
        const char *keys;
        QList<Qt::Key> pressed;
        bool deleted;
    };
    // In these cases Yes has the focus as the box opens, one Tab moves it to a button that answers
    // No, and two Tabs reach one that answers Yes. Escape answers No.
    const Case cases[] = {
        {"Tab, Enter", {Qt::Key_Tab, Qt::Key_Return}, false},
        {"Tab, Space", {Qt::Key_Tab, Qt::Key_Space}, false},
        {"Esc", {Qt::Key_Escape}, false},
        {"Tab, Tab, Enter", {Qt::Key_Tab, Qt::Key_Tab, Qt::Key_Return}, true},
    };
    // Only the last case deletes, so every earlier case finds all three halls; the loop stops
    // after a deletion in any case.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keys);
        boxes.clear();
        boxKeys = c.pressed;
        TFormArea f(nullptr, ctx);
        open(f);
        ASSERT_EQ(f.Table.recordCount(), 3);
        // Two Downs from the first hall reach the third, 03, the record Ctrl+Del then asks about.
        press(Qt::Key_Down);
        press(Qt::Key_Down);
        ASSERT_EQ(stored(f, "NUM_AREA"), "03");
        press(Qt::Key_Delete, Qt::ControlModifier);
        settle(f);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, texts[tx::sk1]);
        EXPECT_EQ(boxes[0].focusInside, "QPushButton") << "the box opens with the focus on a button";
        EXPECT_EQ(f.Table.recordCount(), c.deleted ? 2 : 3);
        // After 03 goes, the cursor stands on 02, the record that came before it.
        EXPECT_EQ(stored(f, "NUM_AREA"), c.deleted ? "02" : "03");
        EXPECT_TRUE(focusInGrid(f.Grid)) << describe(QApplication::focusWidget()).toStdString();
        if (c.deleted)
            break;
    }
    boxKeys.clear();
    // A new form reads the file afresh, so its count of 2 shows that the deletion was written, not
    // only shown.
    TFormArea again(nullptr, ctx);
    EXPECT_EQ(again.Table.recordCount(), 2) << "the file holds the answer";
}

TEST_F(Keyboard, EnterChoosesInSelectionMode)
{
    TFormDoor door(nullptr, ctx);
    open(door);
    // F4 on the door's second hall column opens the hall chooser as a modal TFormArea. drive runs
    // inside that chooser's own loop.
    toColumn(door, "NUM_AREA_2");
    QString focusInChoice;
    // Runs while the chooser is active: it records the chooser's focus, then Down and Enter choose
    // the hall one row below the one it opened on.
    drive = [&](QDialog &d) {
        auto *area = qobject_cast<TFormArea *>(&d);
        ASSERT_NE(area, nullptr);
        focusInChoice = describe(QApplication::focusWidget());
        press(Qt::Key_Down);
        press(Qt::Key_Return);
    };
    press(Qt::Key_F4);
    settle(door);
    // The chooser opens with the focus in its own grid, so Down and Enter act on its rows without
    // a click.
    EXPECT_EQ(focusInChoice, "dbgrid::DBGrid RzDBGrid3");
    // Choosing puts the door into Edit without saving it; the chosen 03 is one row below the
    // door's stored 02.
    EXPECT_EQ(door.Table.state(), db::Dataset::State::Edit);
    EXPECT_EQ(stored(door, "NUM_AREA_2"), "03");
    EXPECT_TRUE(focusInGrid(door.Grid)) << describe(QApplication::focusWidget()).toStdString();
}

TEST_F(Keyboard, AControllerTableThatCannotBeOpenedIsReportedOnceAndTheWindowCloses)
{
    {
        // Replaces the controller table with bytes that are not a table; the scope closes the file
        // before the form tries to open it.
        QFile file(db::Table::find(dir.path(), tables::spCount().fileName));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("not a table");
    }
    TFormCounter f(nullptr, ctx);
    open(f);
    settle(f);
    // Activated again and again, as after the box and whenever the operator comes back to it.
    QWidget other;
    // Three rounds of another window becoming active and then this one again; the report must not
    // come back with any of them.
    for (int i = 0; i < 3; ++i) {
        open(other);
        open(f);
        settle(f);
    }
    // The exact report in the built-in language, with the file's path as found by
    // db::Table::find() in place of %1.
    EXPECT_EQ(texts_of_boxes(), QStringList{QString::fromUtf8("Невозможно открыть таблицу 'Справочник контроллеров': файл "
                                                              "поврежден или не является таблицей (файл '%1').")
                                                .arg(db::Table::find(dir.path(), tables::spCount().fileName))});
    // The table stays closed and every toolbar button is disabled, so no command can act on it.
    EXPECT_FALSE(f.Table.active());
    for (QToolButton *b : f.Buttons)
        EXPECT_FALSE(b->isEnabled()) << b->objectName().toStdString();
    // Closing works, and it brings no second box.
    f.close();
    EXPECT_FALSE(f.isVisible());
    EXPECT_EQ(boxes.size(), 1u);
}

TEST_F(Keyboard, EditingKeysWorkInsideACellEditor)
{
    TFormArea f(nullptr, ctx);
    open(f);
    toColumn(f, "NAME_AREA");
    press(Qt::Key_Return);   // edit and open the cell's editor
    QLineEdit *editor = lineEditor();
    ASSERT_NE(editor, nullptr) << describe(QApplication::focusWidget()).toStdString();
    // Emptied first, so the final clipboard check shows that Ctrl+C or Ctrl+X put the text there.
    QApplication::clipboard()->clear();
    struct Step {
        int key;
        Qt::KeyboardModifiers mods;
        const char *text;   // the editor's text afterwards
    };
    // Traced: select all and copy "Hall A"; End drops the selection; paste appends the copy; undo
    // removes the paste; select all and cut empty the editor; paste puts "Hall A" back; Ctrl+Left
    // leaves the cursor before the final "A".
    const Step steps[] = {
        {Qt::Key_A, Qt::ControlModifier, "Hall A"},   // select all
        {Qt::Key_C, Qt::ControlModifier, "Hall A"},   // copy
        {Qt::Key_End, Qt::NoModifier, "Hall A"},
        {Qt::Key_V, Qt::ControlModifier, "Hall AHall A"},
        {Qt::Key_Z, Qt::ControlModifier, "Hall A"},
        {Qt::Key_A, Qt::ControlModifier, "Hall A"},
        {Qt::Key_X, Qt::ControlModifier, ""},
        {Qt::Key_V, Qt::ControlModifier, "Hall A"},
        {Qt::Key_Left, Qt::ControlModifier, "Hall A"},   // a word back
    };
    for (const Step &s : steps) {
        press(s.key, s.mods);
        // None of these keys may be taken by the grid or the form's own shortcuts; the editor
        // keeps the focus through all of them.
        ASSERT_EQ(QApplication::focusWidget(), editor)
            << "key " << s.key << " closed the editor; the focus is on " << describe(QApplication::focusWidget()).toStdString();
        EXPECT_EQ(editor->text().toStdString(), s.text) << "after key " << s.key;
    }
    EXPECT_EQ(QApplication::clipboard()->text(), "Hall A");
    // Typed at the cursor Ctrl+Left left: "Hall " + "x" + "A".
    typeKeys("x");
    EXPECT_EQ(editor->text(), "Hall xA");
    // Ctrl+S still saves what was typed.
    press(Qt::Key_S, Qt::ControlModifier);
    // Ctrl+S in an open editor first takes the editor's text and then saves the record.
    EXPECT_EQ(f.Table.state(), db::Dataset::State::Browse);
    EXPECT_EQ(stored(f, "NAME_AREA"), "Hall xA");
    EXPECT_TRUE(focusInGrid(f.Grid));
    EXPECT_EQ(f.Model->columns()[size_t(f.Grid->currentColumn())].field, "NAME_AREA") << "the column stays after the save";
}

TEST_F(Keyboard, ARefusedCellKeepsItsTextWithTheCursorInIt)
{
    TFormCounter f(nullptr, ctx);
    open(f);
    press(Qt::Key_Insert);
    // A new controller record, the cursor on its port column.
    toColumn(f, "NUM_PORT");
    // Each way of leaving the cell: the refusal, then the typed text still in the editor.
    const std::pair<int, const char *> leaving[] = {
        {Qt::Key_Return, "Enter"}, {Qt::Key_Tab, "Tab"}, {Qt::Key_Down, "Down"}, {Qt::Key_S, "Ctrl+S"}};
    // The editor stays open after each refusal, so only the first round has to open it.
    for (const auto &[key, name] : leaving) {
        SCOPED_TRACE(name);
        boxes.clear();
        // Only the first round opens the editor; after a refusal the cursor is still in it.
        if (!lineEditor())
            press(Qt::Key_Return);
        QLineEdit *editor = lineEditor();
        ASSERT_NE(editor, nullptr) << describe(QApplication::focusWidget()).toStdString();
        // Select all, then a digit, so the editor holds exactly "0" whatever was there before.
        press(Qt::Key_A, Qt::ControlModifier);
        typeKeys("0");
        press(key, key == Qt::Key_S ? Qt::ControlModifier : Qt::NoModifier);
        settle(f);
        // The port's refusal: cf04 with no closing full stop, unlike the missing network number's
        // text.
        ASSERT_EQ(texts_of_boxes(), QStringList{texts[tx::er03] + " '" + texts[tx::cf04] + "'"});
        ASSERT_NE(lineEditor(), nullptr) << "the cursor is in " << describe(QApplication::focusWidget()).toStdString();
        EXPECT_EQ(lineEditor()->text(), "0");
        EXPECT_EQ(f.Model->columns()[size_t(f.Grid->currentColumn())].field, "NUM_PORT");
        // A refusal keeps the record new: no Escape is pressed, so it stays in Insert.
        EXPECT_EQ(f.Table.state(), db::Dataset::State::Insert);
    }
    // Mended in place: the text is taken and the editor closes.
    press(Qt::Key_Backspace);
    // The Backspace before it clears the refused text, so the editor holds "7" alone.
    typeKeys("7");
    press(Qt::Key_Return);
    settle(f);
    EXPECT_EQ(stored(f, "NUM_PORT"), "7");
    EXPECT_EQ(lineEditor(), nullptr);
    EXPECT_TRUE(focusInGrid(f.Grid));
}

TEST_F(Keyboard, AfterTheSaveOnARowChangeTheCursorIsOnTheRecordChosen)
{
    struct Case {
        const char *name;
        std::function<void(TFormArea &)> leave;
        const char *lands;
    };
    const Case cases[] = {
        {"Down", [](TFormArea &) { press(Qt::Key_Down); }, "01"},
        {"a click on hall 02",
         [](TFormArea &f) {
             const QRect cell = f.Grid->visualRect(f.Model->index(2, 1));
             QTest::mouseClick(f.Grid->viewport(), Qt::LeftButton, {}, cell.center());
         },
         "02"},
    };
    // Every case builds a new form on the same file, so the hall saved in the first case is still
    // there in the second; hence 4, then 5, and the count checked as number - 1.
    int number = 4;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TFormArea f(nullptr, ctx);
        open(f);
        // Return opens the new record's number editor; the number, then the name after nextCell();
        // Return takes the name.
        press(Qt::Key_Insert);   // above hall 01; saved, it goes after 03
        press(Qt::Key_Return);
        typeKeys(QString::number(number++));
        nextCell();
        typeKeys("New");
        press(Qt::Key_Return);
        settle(f);
        // The message after << is built only when the check fails, so boxes[0] is read only when
        // some box was shown.
        ASSERT_TRUE(boxes.empty()) << boxes[0].text.toStdString();
        // Leaving the row saves the new hall. With rows new, 01, 02, 03 in the grid, Down lands on
        // 01 and a click on grid row 2 on hall 02.
        c.leave(f);
        settle(f);
        EXPECT_EQ(f.Table.state(), db::Dataset::State::Browse);
        EXPECT_EQ(f.Table.recordCount(), number - 1);
        EXPECT_EQ(stored(f, "NUM_AREA"), c.lands);
        // The grid's current row and the dataset's current record agree after the save moved the
        // new hall.
        EXPECT_EQ(f.Grid->currentIndex().row(), f.Table.row());
        EXPECT_TRUE(focusInGrid(f.Grid));
        f.close();
    }
}

TEST_F(Keyboard, ANewHallTypedOverHall99IsNotProtected)
{
    // Hall 99 becomes the fourth record, so three Downs from 01 reach it.
    append(tables::spArea(), {{"99", "Start", "00:00", true, false}});
    TFormArea f(nullptr, ctx);
    open(f);
    for (int i = 0; i < 3; ++i)
        press(Qt::Key_Down);
    ASSERT_EQ(stored(f, "NUM_AREA"), "99");
    // Ins on hall 99's row starts a new record whose cells may be typed, although 99's own cells
    // are protected.
    press(Qt::Key_Insert);
    press(Qt::Key_Return);
    typeKeys("5");
    nextCell();
    ASSERT_NE(lineEditor(), nullptr) << "the new hall's name can be typed";
    typeKeys("Fifth");
    press(Qt::Key_S, Qt::ControlModifier);
    settle(f);
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(stored(f, "NUM_AREA"), "05");
    EXPECT_EQ(stored(f, "NAME_AREA"), "Fifth");
    // Back on hall 99, its row is protected again.
    f.Table.locate(0, "99");
    // Locating 99 by the first field puts the cursor back on it, and its name is read-only again.
    EXPECT_TRUE(f.Table.readOnly(f.Table.fieldIndex("NAME_AREA")));
}

TEST_F(Keyboard, TextEditorsTakeNoMoreThanTheFieldHolds)
{
    TFormArea f(nullptr, ctx);
    open(f);
    toColumn(f, "NAME_AREA");
    press(Qt::Key_Return);
    ASSERT_NE(lineEditor(), nullptr);
    press(Qt::Key_A, Qt::ControlModifier);
    // 35 characters are typed through the non-ASCII key path; only the first 30 land in the
    // editor.
    typeKeys(QString(35, u'Ж'));
    ASSERT_NE(lineEditor(), nullptr);
    EXPECT_EQ(lineEditor()->text(), QString(30, u'Ж'));
    // Pasting 40 characters into a selection that spans the whole text leaves 30; the limit holds
    // for pasted text as well as for typed text.
    QApplication::clipboard()->setText(QString(40, u'Щ'));
    press(Qt::Key_A, Qt::ControlModifier);
    press(Qt::Key_V, Qt::ControlModifier);
    ASSERT_NE(lineEditor(), nullptr);
    // The paste replaced the selection, so none of the earlier characters remain.
    EXPECT_EQ(lineEditor()->text(), QString(30, u'Щ'));
    press(Qt::Key_S, Qt::ControlModifier);
    settle(f);
    EXPECT_TRUE(boxes.empty()) << boxes[0].text.toStdString();
    EXPECT_EQ(stored(f, "NAME_AREA"), QString(30, u'Щ'));
}

TEST_F(Keyboard, AWriteThatFailsSaysSoInTheInterfaceLanguageAndKeepsTheRecord)
{
    TFormCounter f(nullptr, ctx);
    open(f);
    toColumn(f, "NAME_COUNT");
    press(Qt::Key_Return);
    // End puts the cursor after the name, so the typed text is appended: "East" becomes "East 2".
    press(Qt::Key_End);
    typeKeys(" 2");
    // Every write reports zero bytes written, whatever its size.
    db::Table::setWriteHook([](qint64) { return qint64(0); });   // nothing reaches the file
    press(Qt::Key_S, Qt::ControlModifier);
    settle(f);
    // Cleared before the checks, so a failing ASSERT cannot leave the hook in place for the rest
    // of the test.
    db::Table::setWriteHook({});
    ASSERT_EQ(boxes.size(), 1u);
    // The exact refusal in the built-in language, naming the controller table.
    EXPECT_EQ(boxes[0].text.toStdString(), "Невозможно записать в таблицу 'Справочник контроллеров'. Изменения не сохранены.");
    // The record stays in Edit and keeps the typed name in the form's buffer, ready to save again.
    EXPECT_EQ(f.Table.state(), db::Dataset::State::Edit);
    EXPECT_EQ(stored(f, "NAME_COUNT"), "East 2");
    EXPECT_TRUE(focusInGrid(f.Grid));
    // The same keys, with the hook cleared, now save the record.
    press(Qt::Key_S, Qt::ControlModifier);
    EXPECT_EQ(f.Table.state(), db::Dataset::State::Browse) << "saved once the table can be written";
}

namespace {

// The three directories, each standing on the second of three rows to edit its name.
struct DirectoryCase {
    // The label used in traces and in the lookups by directory name.
    const char *name;
    // Builds a fresh form of this directory from the fixture's context.
    std::function<std::unique_ptr<TDirectoryForm>(const DirectoryContext &)> make;
    const tables::Layout *layout;
    // The field whose value identifies the record the cursor stands on.
    const char *keyField;
    const char *nameField;
    // The key and name of the second record in grid order. The name is also the one at physical
    // record 1, which onDisk() and the restore step use.
    const char *secondKey;
    const char *secondName;
    // The key of the record that Down reaches from the second one.
    const char *thirdKey;
};

// Halls have their three rows from SetUp; controllers and doors have them only in the toolbar
// test, which appends their second and third rows.
const DirectoryCase kDirectories[] = {
    {"halls", [](const DirectoryContext &c) { return std::make_unique<TFormArea>(nullptr, c); }, &tables::spArea(),
     "NUM_AREA", "NAME_AREA", "02", "Hall B", "03"},
    {"controllers", [](const DirectoryContext &c) { return std::make_unique<TFormCounter>(nullptr, c); },
     &tables::spCount(), "NUM_COUNT", "NAME_COUNT", "02", "West", "03"},
    {"doors", [](const DirectoryContext &c) { return std::make_unique<TFormDoor>(nullptr, c); }, &tables::spDoor(),
     "NUM_DOOR", "NAME_DOOR", "2", "Side", "1"},
};

} // namespace

TEST_F(Keyboard, EveryToolbarCommandClickedWhileACellIsTypedTakesItsTextFirst)
{
    // Controllers 02 and 03, and two more doors, so each directory has the three rows its
    // DirectoryCase names.
    append(tables::spCount(), {{"02", "West", "000002", 1, false}, {"03", "North", "000003", 1, false}});
    append(tables::spDoor(), {{"01", "2", "Side", "02", "03", 0, 300, "00:00", true, false, 0, 0, 2, 3, 128, 128, 10, 0},
                              {"02", "1", "Back", "01", "03", 0, 300, "00:00", true, false, 0, 0, 2, 3, 128, 128, 10, 0}});
    for (const DirectoryCase &d : kDirectories) {
        for (int c = 0; c < TDirectoryForm::CommandCount; ++c) {
            // Cancel is run twice, answered Yes and No; every other command is run only with Yes.
            for (const bool yes : {true, false}) {
                if (c != TDirectoryForm::Cancel && !yes)
                    continue;
                auto f = d.make(ctx);
                // Every command's button, one case each, on a new form.
                QToolButton *button = f->button(TDirectoryForm::Command(c));
                SCOPED_TRACE(std::string(d.name) + ", " + button->objectName().toStdString() + (yes ? "" : ", No"));
                boxes.clear();
                answerYes = yes;
                open(*f);
                press(Qt::Key_Down);
                toColumn(*f, d.nameField);
                // Down to the second record, then the name column, where Return starts the edit
                // and opens the cell's editor.
                press(Qt::Key_Return);   // edit, the cell's editor open
                ASSERT_NE(lineEditor(), nullptr) << describe(QApplication::focusWidget()).toStdString();
                press(Qt::Key_End);
                typeKeys(" X");
                // The name as it should stand after the typing: the stored name + " X".
                const QString typed = QString::fromLatin1(d.secondName) + " X";
                // Read before the click, since the command may change which buttons are enabled.
                const bool enabled = button->isEnabled();
                QTest::mouseClick(button, Qt::LeftButton);
                settle(*f);

                // A disabled button must do nothing: no box, the text in its editor, the record in
                // Edit.
                if (!enabled) {
                    // Nothing happens: the text stays in its editor, the cursor in it.
                    EXPECT_TRUE(boxes.empty());
                    // The editor must still hold the typed text and keep the focus after the click
                    // on the disabled button.
                    ASSERT_NE(lineEditor(), nullptr) << describe(QApplication::focusWidget()).toStdString();
                    EXPECT_EQ(lineEditor()->text(), typed);
                    EXPECT_EQ(f->Table.state(), db::Dataset::State::Edit);
                } else if (c == TDirectoryForm::Save) {
                    // Save takes the editor's text and writes it, so the file holds the typed
                    // name.
                    EXPECT_TRUE(boxes.empty()) << boxes[0].text.toStdString();
                    EXPECT_EQ(f->Table.state(), db::Dataset::State::Browse);
                    EXPECT_EQ(onDisk(*d.layout, 1, d.nameField), typed);
                } else if (c == TDirectoryForm::Cancel) {
                    // Cancel asks its question (sk2) and shows nothing else.
                    EXPECT_EQ(texts_of_boxes(), QStringList{texts[tx::sk2]});
                    // Yes drops the edit and the typed text; No keeps both in the form's buffer.
                    EXPECT_EQ(f->Table.state(), yes ? db::Dataset::State::Browse : db::Dataset::State::Edit);
                    EXPECT_EQ(stored(*f, d.nameField), yes ? QString::fromLatin1(d.secondName) : typed)
                        << "No keeps what was typed";
                } else {
                    // While a record is edited, any enabled command other than Save and Cancel
                    // counts as a failure.
                    ADD_FAILURE() << "enabled while a record is edited";
                }
                // The cursor in the grid, on the same row, and the keys act there.
                EXPECT_TRUE(focusInGrid(f->Grid)) << describe(QApplication::focusWidget()).toStdString();
                // After the command the cursor is still on the second record, in the name column,
                // with the grid's current row in step with the dataset.
                EXPECT_EQ(stored(*f, d.keyField), QString::fromLatin1(d.secondKey));
                EXPECT_EQ(f->Grid->currentIndex().row(), f->Table.row());
                EXPECT_EQ(f->Model->columns()[size_t(f->Grid->currentColumn())].field, QString::fromLatin1(d.nameField));
                // The Ctrl+S that ends a still open edit must raise no box of its own.
                const size_t shown = boxes.size();
                // Only after Cancel answered No is the record still being edited.
                if (f->Table.editing())
                    press(Qt::Key_S, Qt::ControlModifier);
                EXPECT_EQ(boxes.size(), shown);
                EXPECT_EQ(f->Table.state(), db::Dataset::State::Browse);
                // After Cancel with Yes the file keeps the old name; after every other case it
                // holds the typed one.
                EXPECT_EQ(onDisk(*d.layout, 1, d.nameField),
                          c == TDirectoryForm::Cancel && yes ? QString::fromLatin1(d.secondName) : typed);
                // The keys still act in the grid afterwards: Down moves on, Ins inserts, Escape
                // drops the insert.
                press(Qt::Key_Down);
                EXPECT_EQ(stored(*f, d.keyField), QString::fromLatin1(d.thirdKey)) << "Down moves";
                EXPECT_EQ(f->Grid->currentIndex().row(), f->Table.row());
                press(Qt::Key_Insert);
                EXPECT_EQ(f->Table.state(), db::Dataset::State::Insert) << "Ins inserts";
                press(Qt::Key_Escape);
                f->close();
                // Back as it was for the next case.
                db::Table t = tables::openDirectoryTable(dir.path(), *d.layout);
                // Writes the name back into the file directly, so every case starts from
                // secondName.
                t.update(1, {{t.fieldIndex(QString::fromLatin1(d.nameField)), Value(d.secondName)}});
            }
        }
    }
}

TEST_F(Keyboard, TheSaveButtonTakesANewRecordsTextOrRefusesItWithTheCellsMessage)
{
    {
        TFormArea f(nullptr, ctx);
        open(f);
        press(Qt::Key_Insert);
        press(Qt::Key_Return);
        typeKeys("4");
        nextCell();
        typeKeys("New");
        // The click lands while the name editor is open; the button takes the typed text before it
        // saves.
        QTest::mouseClick(f.button(TDirectoryForm::Save), Qt::LeftButton);
        settle(f);
        EXPECT_TRUE(boxes.empty()) << boxes[0].text.toStdString();
        EXPECT_EQ(f.Table.state(), db::Dataset::State::Browse);
        // Record 3 physically, the fourth, since it was appended after the three halls.
        EXPECT_EQ(onDisk(tables::spArea(), 3, "NAME_AREA"), "New");
        // The typed "4" is stored as "04".
        EXPECT_EQ(stored(f, "NUM_AREA"), "04");
        EXPECT_EQ(f.Grid->currentIndex().row(), f.Table.row());
        EXPECT_TRUE(focusInGrid(f.Grid)) << describe(QApplication::focusWidget()).toStdString();
    }
    {
        // Captured before the form opens, so any write at all, even a partial one, shows up as a
        // difference.
        const QByteArray before = fileBytes(tables::spCount().fileName);
        TFormCounter f(nullptr, ctx);
        open(f);
        press(Qt::Key_Insert);
        toColumn(f, "NUM_PORT");
        press(Qt::Key_Return);
        press(Qt::Key_A, Qt::ControlModifier);
        typeKeys("0");
        QTest::mouseClick(f.button(TDirectoryForm::Save), Qt::LeftButton);
        settle(f);
        // The same refusal as when the cell is left from the keyboard, and the record is refused
        // before anything is written.
        EXPECT_EQ(texts_of_boxes(), QStringList{texts[tx::er03] + " '" + texts[tx::cf04] + "'"});
        ASSERT_NE(lineEditor(), nullptr) << "the cursor is in " << describe(QApplication::focusWidget()).toStdString();
        EXPECT_EQ(lineEditor()->text(), "0");
        EXPECT_EQ(f.Table.state(), db::Dataset::State::Insert);
        EXPECT_EQ(fileBytes(tables::spCount().fileName), before);
        // Two Escapes: one for the editor, one for the new record.
        press(Qt::Key_Escape);
        press(Qt::Key_Escape);
    }
}

TEST_F(Keyboard, TheChooseButtonTakesTheTypedHallFirst)
{
    TFormDoor door(nullptr, ctx);
    open(door);
    // The door's first hall, stored 01; 3 is typed into its editor but not taken before the click.
    toColumn(door, "NUM_AREA_1");
    press(Qt::Key_Return);
    ASSERT_NE(lineEditor(), nullptr) << describe(QApplication::focusWidget()).toStdString();
    press(Qt::Key_A, Qt::ControlModifier);
    typeKeys("3");
    QString locatedOn;
    // Records which hall the chooser opened on, then rejects it, so nothing is chosen.
    drive = [&](QDialog &d) {
        auto *area = qobject_cast<TFormArea *>(&d);
        ASSERT_NE(area, nullptr);
        locatedOn = area->Table.value(QStringLiteral("NUM_AREA")).text();
        d.reject();
    };
    // A click on the Choose button, not F4: the button has to take the editor's text before it
    // opens the chooser.
    QTest::mouseClick(door.button(TDirectoryForm::Choose), Qt::LeftButton);
    settle(door);
    EXPECT_TRUE(boxes.empty()) << boxes[0].text.toStdString();
    // The chooser opened on the typed hall. After it is rejected, the typed 03 stays taken and the
    // door stays in Edit.
    EXPECT_EQ(locatedOn, "03") << "the hall typed, not the one stored";
    EXPECT_EQ(door.Table.state(), db::Dataset::State::Edit);
    EXPECT_EQ(stored(door, "NUM_AREA_1"), "03");
    EXPECT_TRUE(focusInGrid(door.Grid)) << describe(QApplication::focusWidget()).toStdString();
}

TEST_F(Keyboard, NumbersTooLargeAreRefusedNotCut)
{
    struct Case {
        const char *directory;
        const char *field;
        const char *typed;
        QString message;
    };
    // One refusal per limit: 10000000 is one above the capacity's top, 9999999, and -1 and 1.5 get
    // the same refusal. Some texts end with a full stop, the port's does not.
    const Case cases[] = {
        {"controllers", "NUM_PORT", "100", texts[tx::er03] + " '" + texts[tx::cf04] + "'"},
        {"doors", "PERIOD", "1000", texts[tx::er03] + " '" + texts[tx::df19] + "'."},
        {"doors", "BEGIN_IN", "10000", texts[tx::er03] + " '" + texts[tx::df111] + "'."},
        {"doors", "BEGIN_OUT", "10000", texts[tx::er03] + " '" + texts[tx::df112] + "'."},
        {"doors", "BLOCK_TIME", "1000", texts[tx::er03] + " '" + texts[tx::df119] + "'."},
        {"halls", "CAPACITY", "10000000", capacityRefused()},
        {"halls", "CAPACITY", "-1", capacityRefused()},
        {"halls", "CAPACITY", "1.5", capacityRefused()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.field) + " " + c.typed);
        // Looks the directory up by name; every name in the cases is one of the three kDirectories
        // entries.
        const DirectoryCase &d = *std::find_if(std::begin(kDirectories), std::end(kDirectories),
                                               [&](const DirectoryCase &x) { return std::strcmp(x.name, c.directory) == 0; });
        const QByteArray before = fileBytes(d.layout->fileName);
        auto f = d.make(ctx);
        open(*f);
        // Return on the first record starts the edit; after the column move, the second Return
        // opens the cell's editor.
        press(Qt::Key_Return);   // edit
        toColumn(*f, c.field);
        press(Qt::Key_Return);
        ASSERT_NE(lineEditor(), nullptr) << describe(QApplication::focusWidget()).toStdString();
        press(Qt::Key_A, Qt::ControlModifier);
        // Two rounds, one left with Return and one with Ctrl+S; each round's typing replaces the
        // text left selected by the round before.
        for (const int key : {int(Qt::Key_Return), int(Qt::Key_S)}) {
            boxes.clear();
            typeKeys(QString::fromLatin1(c.typed));
            ASSERT_NE(lineEditor(), nullptr);
            // The editor holds every digit typed, for example all four of "1000", and does not cut
            // the number to fit the field.
            EXPECT_EQ(lineEditor()->text(), QString::fromLatin1(c.typed)) << "every digit typed is kept";
            press(key, key == Qt::Key_S ? Qt::ControlModifier : Qt::NoModifier);
            settle(*f);
            EXPECT_EQ(texts_of_boxes(), QStringList{c.message});
            ASSERT_NE(lineEditor(), nullptr) << describe(QApplication::focusWidget()).toStdString();
            EXPECT_EQ(lineEditor()->text(), QString::fromLatin1(c.typed));
            // Selected: the next round's typing replaces the refused text, not adds to it.
            EXPECT_EQ(lineEditor()->selectedText(), QString::fromLatin1(c.typed));
        }
        // Two Escapes end the editor and then the edit, so nothing refused is kept.
        press(Qt::Key_Escape);
        press(Qt::Key_Escape);
        EXPECT_EQ(f->Table.state(), db::Dataset::State::Browse);
        f->close();
        // The refusals left the table file byte for byte as it was.
        EXPECT_EQ(fileBytes(d.layout->fileName), before) << "the file is unchanged";
    }
}

// A capacity typed into hall 01's cell leaves its editor every way a value can; each is stored,
// an empty cell and 0 as none.
TEST_F(Keyboard, ACapacityLeavesItsEditorEveryWayAndIsStored)
{
    struct Case {
        const char *way;
        const char *typed;
        std::function<void()> leave;
        const char *onDisk;
    };
    // Traced: " 25 " is stored as 25 once the blanks are trimmed; 9999999, the top of the range,
    // is accepted; Down saves by the row change alone; the emptied cell is stored empty.
    const Case cases[] = {
        {"Enter, then Ctrl+S", "40", [] { press(Qt::Key_Return); press(Qt::Key_S, Qt::ControlModifier); }, "40"},
        {"Ctrl+S in the editor", "9999999", [] { press(Qt::Key_S, Qt::ControlModifier); }, "9999999"},
        {"Tab, then Ctrl+S", " 25 ", [] { press(Qt::Key_Tab); press(Qt::Key_S, Qt::ControlModifier); }, "25"},
        {"Down to the next row", "7", [] { press(Qt::Key_Down); }, "7"},
        {"emptied", "", [] { press(Qt::Key_Return); press(Qt::Key_S, Qt::ControlModifier); }, ""},
        {"0", "0", [] { press(Qt::Key_Return); press(Qt::Key_S, Qt::ControlModifier); }, "0"},
    };
    // A new form for each case edits hall 01's capacity again, over whatever the previous case
    // stored.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.way);
        TFormArea f(nullptr, ctx);
        open(f);
        ASSERT_EQ(stored(f, "NUM_AREA"), "01");
        toColumn(f, "CAPACITY");
        // The column's description shows af16, the same caption that capacityRefused() names.
        EXPECT_EQ(f.DescriptionPane->text(), texts[tx::af16]);
        press(Qt::Key_Return);   // edit
        press(Qt::Key_Return);   // the cell's editor
        ASSERT_NE(lineEditor(), nullptr) << describe(QApplication::focusWidget()).toStdString();
        // Select all and Delete empty the editor, so an empty typed text really leaves the cell
        // empty.
        press(Qt::Key_A, Qt::ControlModifier);
        press(Qt::Key_Delete);
        typeKeys(QString::fromLatin1(c.typed));
        c.leave();
        settle(f);
        EXPECT_TRUE(boxes.empty()) << boxes[0].text.toStdString();
        EXPECT_EQ(f.Table.state(), db::Dataset::State::Browse);
        // Record 0 is hall 01, the first record and the one being edited.
        EXPECT_EQ(onDisk(tables::spArea(), 0, "CAPACITY"), c.onDisk);
        EXPECT_TRUE(focusInGrid(f.Grid)) << describe(QApplication::focusWidget()).toStdString();
        f.close();
    }
}

TEST_F(Keyboard, ASerialTypedWithBlanksInsideKeepsThemAsZeros)
{
    TFormCounter f(nullptr, ctx);
    open(f);
    press(Qt::Key_Insert);
    press(Qt::Key_Return);
    typeKeys(" 2");   // the network number: blanks trimmed, then padded
    nextCell();
    typeKeys("South");
    nextCell();
    // Traced: the outer blanks are trimmed, the inner blank of "12 4" becomes a zero, giving
    // "1204", and that is padded to six digits, "001204".
    typeKeys(" 12 4 ");
    press(Qt::Key_Return);
    settle(f);
    EXPECT_TRUE(boxes.empty()) << boxes[0].text.toStdString();
    EXPECT_EQ(stored(f, "NUM_COUNT"), QStringLiteral("02"));
    // The form's buffer already shows the converted serial before the save.
    EXPECT_EQ(stored(f, "SNUM_COUNT"), QStringLiteral("001204"));
    press(Qt::Key_S, Qt::ControlModifier);
    settle(f);
    EXPECT_TRUE(boxes.empty()) << boxes[0].text.toStdString();
    // The new controller is physical record 1, after controller 01.
    EXPECT_EQ(onDisk(tables::spCount(), 1, "SNUM_COUNT"), "001204");
}

TEST_F(Keyboard, SpaceTogglesAPickListCellReachedByTabOrShiftTabFromAnEditor)
{
    // One move from an editor onto a pick-list cell, and the value one Space gives that cell.
    struct Step {
        const char *from;    // the cell typed into, left by Tab
        const char *field;   // the cell Tab reaches
        const char *after;   // what Space makes of it
        bool back = false;   // Shift+Tab
    };
    struct Case {
        const char *directory;
        std::vector<Step> steps;
    };
    // Each directory's pick-list cells with the text cell just before them; the last door step
    // uses Shift+Tab from SENS_CLOSE back to INDICATOR2.
    const Case cases[] = {
        {"halls", {{"TIME_NULL", "NEED_NULL", "F"}}},
        {"controllers", {{"NUM_PORT", "LOCK", "T"}}},
        {"doors", {{"BEGIN_OUT", "NEED_NULL", "F"}, {"BLOCK_TIME", "BLOCK_BEEP", "1"}, {"SENS_CLOSE", "INDICATOR2", "4", true}}},
    };
    for (const Case &c : cases) {
        const DirectoryCase &d = *std::find_if(std::begin(kDirectories), std::end(kDirectories),
                                               [&](const DirectoryCase &x) { return std::strcmp(x.name, c.directory) == 0; });
        auto f = d.make(ctx);
        open(*f);
        // A single Return starts the first record's edit; all of a case's steps run inside that
        // one edit.
        press(Qt::Key_Return);   // edit
        for (const Step &s : c.steps) {
            SCOPED_TRACE(std::string(c.directory) + " " + s.field);
            toColumn(*f, s.from);
            press(Qt::Key_Return);
            ASSERT_NE(lineEditor(), nullptr) << describe(QApplication::focusWidget()).toStdString();
            // Shift+Tab is sent as Backtab with Shift, the way Qt delivers it.
            press(s.back ? Qt::Key_Backtab : Qt::Key_Tab, s.back ? Qt::ShiftModifier : Qt::NoModifier);
            settle(*f);
            // Tab left the editor and reached the pick-list cell.
            ASSERT_EQ(f->Model->columns()[size_t(f->Grid->currentColumn())].field, s.field);
            press(Qt::Key_Space);
            settle(*f);
            EXPECT_EQ(stored(*f, s.field), QString::fromLatin1(s.after)) << "Space toggles";
            EXPECT_EQ(QApplication::activePopupWidget(), nullptr) << "no list dropped down";
            // The focus is on the grid itself, with no editor or list opened by the Space.
            EXPECT_EQ(QApplication::focusWidget(), f->Grid) << describe(QApplication::focusWidget()).toStdString();
            // A second Space changes the value again, away from what the first gave.
            press(Qt::Key_Space);
            EXPECT_NE(stored(*f, s.field), QString::fromLatin1(s.after)) << "and on";
            // Tab moves on from there, as from a cell reached by arrows.
            const int column = f->Grid->currentColumn();
            // The column Tab or Shift+Tab should reach next; the check is skipped when that column
            // would lie past either end.
            const int next = s.back ? column - 1 : column + 1;
            if (next >= 0 && next < f->Model->columnCount()) {
                press(s.back ? Qt::Key_Backtab : Qt::Key_Tab, s.back ? Qt::ShiftModifier : Qt::NoModifier);
                EXPECT_EQ(f->Grid->currentColumn(), next);
                EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
            }
        }
        EXPECT_TRUE(boxes.empty()) << boxes[0].text.toStdString();
        // Two Escapes end the edit; the toggled values are not saved.
        press(Qt::Key_Escape);
        press(Qt::Key_Escape);
        f->close();
    }
}

namespace {

// Whether this process holds the file open for writing.
bool openForWriting(const QString &path)
{
    // Compared by canonical path, so a different spelling of the same file still matches.
    const QString target = QFileInfo(path).canonicalFilePath();
    // Each entry of /proc/self/fd is a link to what that descriptor refers to; entries that are
    // not the file are skipped.
    for (const QFileInfo &fd : QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::Files | QDir::System)) {
        if (QFileInfo(fd.symLinkTarget()).canonicalFilePath() != target)
            continue;
        // The descriptor's fdinfo holds its open flags as an octal number on the "flags:" line.
        QFile info(QStringLiteral("/proc/self/fdinfo/") + fd.fileName());
        if (!info.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : info.readAll().split('\n')) {
            // Masked with O_ACCMODE, anything other than read-only counts: flags 0100002 give 2,
            // O_RDWR, so the file counts as open for writing.
            if (line.startsWith("flags:") && (line.mid(6).trimmed().toInt(nullptr, 8) & O_ACCMODE) != O_RDONLY)
                return true;
        }
    }
    // Also false when the file is not open at all.
    return false;
}

} // namespace

TEST_F(Keyboard, TheArchiveViewChangesNothingWhateverIsPressed)
{
    // Three records with times 08:00:00, 08:01:00 and 08:02:00 from the arg(i) substitution; the
    // scope closes the table before the view opens it.
    tables::createTable(dir.path(), tables::dayTable(kDay));
    {
        db::Table day = db::Table::open(dir.path(), tables::dayTable(kDay).fileName);
        for (int i = 0; i < 3; ++i)
            day.appendRow({Value("01"), Value("1"), Value(QStringLiteral("08:0%1:00").arg(i)), Value(i), Value(1),
                           Value(0), Value("01"), Value("02")});
    }
    // Both the path and the bytes are taken before the view opens.
    const QString path = db::Table::find(dir.path(), tables::dayTable(kDay).fileName);
    const QByteArray before = fileBytes(tables::dayTable(kDay).fileName);
    TFormArch f(nullptr, kDay, dir.path(), texts);
    open(f);
    // Checked while the view is open: the day table, and the two directories if the view holds
    // them, are open for reading only.
    EXPECT_FALSE(openForWriting(path)) << "the day table is open for reading only";
    EXPECT_FALSE(openForWriting(db::Table::find(dir.path(), tables::spArea().fileName)));
    EXPECT_FALSE(openForWriting(db::Table::find(dir.path(), tables::spCount().fileName)));
    // Something on the clipboard, so that Ctrl+V and Shift+Ins would have text to paste.
    QApplication::clipboard()->setText(QStringLiteral("09"));
    struct Key {
        int key;
        Qt::KeyboardModifiers mods;
    };
    // Insert, delete, edit, paste and save keys mixed with moves. After every one the day table
    // must still be in Browse, hold three rows and have no editor open.
    const Key keys[] = {
        {Qt::Key_Insert, {}},    {Qt::Key_Up, {}},     {Qt::Key_Insert, {}},  {Qt::Key_Down, {}},
        {Qt::Key_Return, {}},    {Qt::Key_9, {}},      {Qt::Key_Return, {}},  {Qt::Key_F2, {}},
        {Qt::Key_X, {}},         {Qt::Key_Tab, {}},    {Qt::Key_Space, {}},   {Qt::Key_V, Qt::ControlModifier},
        {Qt::Key_Insert, Qt::ShiftModifier},           {Qt::Key_S, Qt::ControlModifier},
        {Qt::Key_Delete, {}},    {Qt::Key_Delete, Qt::ControlModifier},       {Qt::Key_Backspace, {}},
        {Qt::Key_Return, Qt::ShiftModifier},           {Qt::Key_Escape, {}},  {Qt::Key_Home, {}},
        {Qt::Key_Insert, {}},    {Qt::Key_PageUp, {}}, {Qt::Key_Insert, Qt::KeypadModifier},
        {Qt::Key_Up, {}},
    };
    // The queued work of each key is run before the state is checked.
    for (const Key &k : keys) {
        SCOPED_TRACE(k.key);
        press(k.key, k.mods);
        settle(f);
        EXPECT_EQ(f.tblTabArch.state(), db::Dataset::State::Browse);
        EXPECT_EQ(f.tblTabArch.rowCount(), 3);
        EXPECT_TRUE(focusInGrid(f.RzDBGrid3)) << describe(QApplication::focusWidget()).toStdString();
        EXPECT_FALSE(f.RzDBGrid3->editing());
    }
    // A double click opens no editor either.
    const QRect cell = f.RzDBGrid3->visualRect(f.Model->index(1, 0));
    // A double click on row 1, the second day record, opens no editor either.
    QTest::mouseDClick(f.RzDBGrid3->viewport(), Qt::LeftButton, {}, cell.center());
    settle(f);
    EXPECT_FALSE(f.RzDBGrid3->editing());
    // A digit typed after the double click must start no edit.
    typeKeys("7");
    EXPECT_TRUE(boxes.empty()) << boxes[0].text.toStdString();
    f.close();
    // After the view has closed, the day file is byte for byte as it was written.
    EXPECT_EQ(fileBytes(tables::dayTable(kDay).fileName), before);
}

TEST_F(Keyboard, F1InACellBeingTypedOpensTheHelpAndLeavesTheCellAsTyped)
{
    QStringList topics;
    // The recorder collects each help topic asked for, instead of showing the help.
    help::setRecorder([&](const QString &, const QString &topic) { topics << topic; });
    // A new hall's number typed: F1 neither takes it nor checks it; Esc then drops it, and the
    // next digit starts the cell anew.
    {
        TFormArea f(nullptr, ctx);
        open(f);
        // After Ins the first digit opens the number cell's editor straight away.
        press(Qt::Key_Insert);
        typeKeys("4");
        ASSERT_NE(lineEditor(), nullptr) << describe(QApplication::focusWidget()).toStdString();
        press(Qt::Key_F1);
        settle(f);
        EXPECT_EQ(topics, QStringList{"SpArea"});
        EXPECT_TRUE(boxes.empty());
        ASSERT_NE(lineEditor(), nullptr) << "the cursor is in " << describe(QApplication::focusWidget()).toStdString();
        // The editor still shows the 4 typed before F1.
        EXPECT_EQ(lineEditor()->displayText().trimmed(), "4");
        // F1 took nothing into the record; its number stays empty.
        EXPECT_EQ(stored(f, "NUM_AREA"), "") << "nothing taken";
        // Escape drops the cell's text but not the new record, which stays in Insert.
        press(Qt::Key_Escape);
        EXPECT_EQ(lineEditor(), nullptr);
        // The next digit opens a fresh editor; "5" is taken as "05".
        typeKeys("5");
        press(Qt::Key_Return);
        settle(f);
        EXPECT_EQ(stored(f, "NUM_AREA"), "05");
        // The first Escape leaves the record, the second the edit, so the new hall is not kept.
        press(Qt::Key_Escape);
        press(Qt::Key_Escape);
    }
    // A hall that does not exist typed into a door: F1 shows the help, not the refusal.
    {
        topics.clear();
        TFormDoor f(nullptr, ctx);
        open(f);
        toColumn(f, "NUM_AREA_1");
        press(Qt::Key_Return);
        ASSERT_NE(lineEditor(), nullptr) << describe(QApplication::focusWidget()).toStdString();
        press(Qt::Key_A, Qt::ControlModifier);
        // Hall 98 does not exist; leaving the cell would be refused, but F1 does not leave it.
        typeKeys("98");
        press(Qt::Key_F1);
        settle(f);
        EXPECT_EQ(topics, QStringList{"SpDoor"});
        EXPECT_TRUE(boxes.empty()) << boxes[0].text.toStdString();
        ASSERT_NE(lineEditor(), nullptr) << "the cursor is in " << describe(QApplication::focusWidget()).toStdString();
        EXPECT_EQ(lineEditor()->text(), "98");
        // The door's stored first hall is still 01; F1 takes nothing from the editor.
        EXPECT_EQ(stored(f, "NUM_AREA_1"), "01");
        press(Qt::Key_Escape);
        press(Qt::Key_Escape);
        EXPECT_EQ(f.Table.state(), db::Dataset::State::Browse);
    }
    // Removed here at the end, since TearDown does not reset the help recorder.
    help::setRecorder({});
}

TEST_F(Keyboard, CancelClickedOverARefusedTextDropsItAndAsksItsQuestion)
{
    for (const bool yes : {true, false}) {
        SCOPED_TRACE(yes ? "Yes" : "No");
        boxes.clear();
        answerYes = yes;
        TFormDoor f(nullptr, ctx);
        open(f);
        toColumn(f, "NUM_AREA_1");
        press(Qt::Key_Return);
        ASSERT_NE(lineEditor(), nullptr) << describe(QApplication::focusWidget()).toStdString();
        press(Qt::Key_A, Qt::ControlModifier);
        // 98 names no hall, so leaving the cell any other way would be refused.
        typeKeys("98");
        // The click on Cancel drops the refused text without checking it, and only then asks its
        // question.
        QTest::mouseClick(f.button(TDirectoryForm::Cancel), Qt::LeftButton);
        settle(f);
        // Exactly one box, Cancel's question; the refusal of hall 98 never appears.
        EXPECT_EQ(texts_of_boxes(), QStringList{texts[tx::sk2]}) << "the question, no refusal";
        EXPECT_EQ(lineEditor(), nullptr) << "the typed text is gone";
        EXPECT_TRUE(focusInGrid(f.Grid)) << describe(QApplication::focusWidget()).toStdString();
        // Yes ends the edit; No keeps the record in Edit but without the text typed.
        EXPECT_EQ(f.Table.state(), yes ? db::Dataset::State::Browse : db::Dataset::State::Edit);
        EXPECT_EQ(stored(f, "NUM_AREA_1"), "01");
        if (!yes) {
            // Ctrl+S after No saves the unchanged record and brings no further box.
            press(Qt::Key_S, Qt::ControlModifier);
            EXPECT_EQ(f.Table.state(), db::Dataset::State::Browse);
            EXPECT_EQ(texts_of_boxes(), QStringList{texts[tx::sk2]});
        }
        // Either answer leaves hall 01 in the file.
        EXPECT_EQ(onDisk(tables::spDoor(), 0, "NUM_AREA_1"), "01");
    }
}

// A character the table's code page 1251 lacks, typed into a name, is refused whichever way the
// cell is left: the message names the column and the character, nothing reaches the table, and
// the typed text stays in the editor to be mended. 1251's own characters (€, №, Cyrillic) pass.
TEST_F(Keyboard, ACharacterTheTableCannotHoldIsRefusedNamedAndLeftInTheEditor)
{
    // Captured before the form opens, for the check that the refusals write nothing.
    const QByteArray before = fileBytes(tables::spArea().fileName);
    TFormArea f(nullptr, ctx);
    open(f);
    toColumn(f, "NAME_AREA");
    // The column's title as the grid shows it, which the refusal names.
    const QString caption = f.Model->columns()[size_t(f.Model->columnOf("NAME_AREA"))].title;
    const std::pair<int, const char *> leaving[] = {{Qt::Key_Return, "Enter"}, {Qt::Key_S, "Ctrl+S"}};
    for (const auto &[key, name] : leaving) {
        SCOPED_TRACE(name);
        boxes.clear();
        if (!lineEditor())
            press(Qt::Key_Return);
        ASSERT_NE(lineEditor(), nullptr) << describe(QApplication::focusWidget()).toStdString();
        press(Qt::Key_A, Qt::ControlModifier);
        // Select all first, so the editor holds only the word with the character the code page
        // lacks.
        typeKeys(QStringLiteral("Straße"));
        press(key, key == Qt::Key_S ? Qt::ControlModifier : Qt::NoModifier);
        settle(f);
        // tc1 takes the column's title and the character followed by its code point in U+ form.
        ASSERT_EQ(texts_of_boxes(), QStringList{texts[tx::tc1].arg(caption, QStringLiteral("ß (U+00DF)"))});
        ASSERT_NE(lineEditor(), nullptr) << "the cursor is in " << describe(QApplication::focusWidget()).toStdString();
        EXPECT_EQ(lineEditor()->text(), "Straße");
        EXPECT_EQ(f.Table.state(), db::Dataset::State::Edit);
        // The record was put into Edit, but the form's buffer still holds the old name.
        EXPECT_EQ(stored(f, "NAME_AREA"), "Hall A");
        EXPECT_EQ(fileBytes(tables::spArea().fileName), before);
    }
    // Mended in place with what 1251 has: stored as typed.
    boxes.clear();
    // The editor is still open with the refused text, so select all and typing replace it.
    press(Qt::Key_A, Qt::ControlModifier);
    // A Cyrillic word with the numero sign and the euro sign, all of which the code page holds.
    typeKeys(QStringLiteral("Зал №1 €"));
    press(Qt::Key_S, Qt::ControlModifier);
    settle(f);
    EXPECT_EQ(texts_of_boxes(), QStringList());
    EXPECT_EQ(f.Table.state(), db::Dataset::State::Browse);
    // The file holds exactly the typed text after it is read back.
    EXPECT_EQ(onDisk(tables::spArea(), 0, "NAME_AREA"), QStringLiteral("Зал №1 €"));
}

// In Russian, as the operator reads it.
TEST_F(Keyboard, TheRefusedCharacterIsNamedInTheInterfaceLanguage)
{
    TFormArea f(nullptr, ctx);
    open(f);
    toColumn(f, "NAME_AREA");
    press(Qt::Key_Return);
    press(Qt::Key_A, Qt::ControlModifier);
    // The built-in texts are in use, so the box comes in the built-in language.
    typeKeys(QStringLiteral("Gruß"));
    press(Qt::Key_Return);
    settle(f);
    ASSERT_EQ(boxes.size(), 1u);
    // Compared with the literal text, not with tc1, so the built-in wording itself is checked.
    EXPECT_EQ(boxes[0].text, QStringLiteral("Поле '%1' хранит текст в кодировке 1251, в которой нет символа ß (U+00DF). "
                                            "Замените этот символ.")
                                 .arg(f.Model->columns()[size_t(f.Model->columnOf("NAME_AREA"))].title));
    press(Qt::Key_Escape);
}

// A character typed on a cell that is not being edited starts editing that cell with it, as in a
// spreadsheet, in either interface language and with Cyrillic letters as the keyboard sends them.
TEST_F(Keyboard, ACharacterTypedOnACellStartsEditingItWithThatCharacter)
{
    enum Kind { Area, Counter, Door };
    struct Case {
        const char *language;   // nullptr: the built-in Russian texts
        Kind kind;
        const char *field;
        const char *typed;      // UTF-8
        const char *stored;
    };
    // Languages alternate from case to case, so each reload has to take effect on the next form.
    // Traced: "0930" typed into TIME_NULL is stored as "09:30".
    const Case cases[] = {
        {nullptr, Area, "CAPACITY", "40", "40"},
        {"Eng_srv.ini", Area, "CAPACITY", "7", "7"},
        {nullptr, Area, "NAME_AREA", "Ёлка зал", "Ёлка зал"},
        {"Eng_srv.ini", Area, "NAME_AREA", "Lobby", "Lobby"},
        {"Eng_srv.ini", Area, "NAME_AREA", "Жёлтый", "Жёлтый"},
        {nullptr, Area, "TIME_NULL", "0930", "09:30"},
        {nullptr, Counter, "NAME_COUNT", "Южный", "Южный"},
        {"Eng_srv.ini", Counter, "NUM_PORT", "4", "4"},
        {nullptr, Door, "NAME_DOOR", "Вход", "Вход"},
        {"Eng_srv.ini", Door, "NAME_DOOR", "North gate", "North gate"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.language ? c.language : "built-in") + " " + c.field + " " + c.typed);
        // Loading changes the member that ctx.texts points at, so the form built next uses that
        // language; the built-in case rebuilds it from the keys.
        if (c.language)
            texts.load(QStringLiteral(OVI_SERVER_LANGUAGES "/") + QLatin1String(c.language));
        else
            texts = common::InterfaceTexts{serverLanguageKeys()};
        boxes.clear();
        std::unique_ptr<TDirectoryForm> f;
        if (c.kind == Area)
            f = std::make_unique<TFormArea>(nullptr, ctx);
        else if (c.kind == Counter)
            f = std::make_unique<TFormCounter>(nullptr, ctx);
        else
            f = std::make_unique<TFormDoor>(nullptr, ctx);
        open(*f);
        toColumn(*f, c.field);
        ASSERT_EQ(f->Table.state(), db::Dataset::State::Browse);
        ASSERT_EQ(lineEditor(), nullptr) << "no editor before the first key";
        const QString typed = QString::fromUtf8(c.typed);
        // Only the first character at first: it alone must open the editor, start the edit and
        // leave the cursor in the same column.
        typeKeys(typed.left(1));
        ASSERT_NE(lineEditor(), nullptr) << "the first key opened no editor: " << describe(QApplication::focusWidget()).toStdString();
        EXPECT_EQ(f->Table.state(), db::Dataset::State::Edit);
        EXPECT_EQ(f->Grid->currentColumn(), f->Model->columnOf(QString::fromLatin1(c.field)));
        // Only when OVI_SHOTS is set: the window is saved as a PNG in that directory, named by
        // field and language.
        if (!qEnvironmentVariableIsEmpty("OVI_SHOTS"))
            f->grab().save(QDir(qEnvironmentVariable("OVI_SHOTS"))
                               .filePath(QStringLiteral("typed-%1-%2.png").arg(QLatin1String(c.field), c.language ? "eng" : "rus")));
        // The rest of the text, then Return takes it and Ctrl+S saves.
        typeKeys(typed.mid(1));
        press(Qt::Key_Return);
        press(Qt::Key_S, Qt::ControlModifier);
        settle(*f);
        EXPECT_EQ(texts_of_boxes(), QStringList());
        EXPECT_EQ(f->Table.state(), db::Dataset::State::Browse);
        const tables::Layout &layout = c.kind == Area ? tables::spArea() : c.kind == Counter ? tables::spCount() : tables::spDoor();
        // Each case edits its table's first record, so a later case on the same table writes over
        // the one before.
        EXPECT_EQ(onDisk(layout, 0, c.field), QString::fromUtf8(c.stored));
        EXPECT_TRUE(focusInGrid(f->Grid)) << describe(QApplication::focusWidget()).toStdString();
        f->close();
    }
}

// Where a typed character cannot start an edit, it does what it did before: hall 99's protected
// row, a column shown from another table and a yes/no column.
TEST_F(Keyboard, ACharacterOnACellThatTakesNoTextStartsNoEdit)
{
    // Hall 99 becomes record 3, the row its two cases go to.
    append(tables::spArea(), {{"99", "Start", "00:00", true, false}});
    // Captured after hall 99 is appended, so the checks cover only what the typing might write.
    const QByteArray area = fileBytes(tables::spArea().fileName), door = fileBytes(tables::spDoor().fileName);
    struct Case {
        const char *what;
        bool door;
        int row;
        const char *field;
        const char *typed;
    };
    // Hall 99's protected cells, a yes/no column in the halls form, and a doors column shown from
    // the controller table.
    const Case cases[] = {
        {"hall 99's name", false, 3, "NAME_AREA", "Ж"},
        {"hall 99's capacity", false, 3, "CAPACITY", "5"},
        {"a yes/no column", false, 0, "LOCK", "д"},
        {"a controller's name shown in the doors", true, 0, "CountName", "x"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<TDirectoryForm> f;
        if (c.door)
            f = std::make_unique<TFormDoor>(nullptr, ctx);
        else
            f = std::make_unique<TFormArea>(nullptr, ctx);
        open(*f);
        // Down as many times as the row number, then the column, all by keys.
        for (int i = 0; i < c.row; ++i)
            press(Qt::Key_Down);
        toColumn(*f, c.field);
        // The typed character must start no edit and open no box.
        typeKeys(QString::fromUtf8(c.typed));
        settle(*f);
        EXPECT_EQ(f->Table.state(), db::Dataset::State::Browse);
        EXPECT_EQ(lineEditor(), nullptr) << describe(QApplication::focusWidget()).toStdString();
        EXPECT_TRUE(boxes.empty());
        f->close();
    }
    // Neither the hall table nor the door table was written by any of the cases.
    EXPECT_EQ(fileBytes(tables::spArea().fileName), area);
    EXPECT_EQ(fileBytes(tables::spDoor().fileName), door);

    // Started by a typed character, the edit is left as any other: Esc drops the cell's text,
    // a second Esc the record's edit; nothing is written.
    TFormArea f(nullptr, ctx);
    // A new halls form after the loop, on the same file, to check that an edit started by typing
    // can be left.
    open(f);
    toColumn(f, "NAME_AREA");
    // A character on an editable name cell does open the editor, starting the edit.
    typeKeys(QStringLiteral("Щ"));
    ASSERT_NE(lineEditor(), nullptr);
    press(Qt::Key_Escape);
    EXPECT_EQ(lineEditor(), nullptr);
    EXPECT_EQ(f.Table.state(), db::Dataset::State::Edit);
    press(Qt::Key_Escape);
    settle(f);
    EXPECT_EQ(f.Table.state(), db::Dataset::State::Browse);
    EXPECT_EQ(stored(f, "NAME_AREA"), "Hall A");
    EXPECT_TRUE(boxes.empty());
    // Leaving with Escapes writes nothing: the hall file matches the bytes taken before the cases.
    EXPECT_EQ(fileBytes(tables::spArea().fileName), area);
}
