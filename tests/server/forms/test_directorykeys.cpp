// The directories and the archive view worked as an operator works them: each window shown and
// activated, every key sent to the widget that has the focus, every message box shown for real
// and answered from the keyboard, and the focus looked at after each. Runs offscreen and, under
// scripts/test, again on Xvfb with a window manager (label x11).

#include "common/language.h"
#include "common/tables.h"
#include "common/widgets/confirmform.h"
#include "common/widgets/modal.h"
#include "platform/db/sql.h"
#include "server/base/texts.h"
#include "server/forms/formarch.h"
#include "server/forms/formarea.h"
#include "server/forms/formcounter.h"
#include "server/forms/formdoor.h"
#include "support/nullmonitorservice.h"
#include "support/pump.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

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

class Keyboard : public ::testing::Test {
protected:
    QTemporaryDir dir;
    std::unique_ptr<db::Database> base;
    common::InterfaceTexts texts{serverLanguageKeys()};
    testsupport::NullMonitorService registry;
    DirectoryContext ctx;

    // Every box shown, with where the focus was inside it and where it went after it.
    struct Box {
        QString text;
        QString focusInside;
    };
    std::vector<Box> boxes;
    bool answerYes = true;
    // Drives a window other than a message box once it is shown and active.
    std::function<void(QDialog &)> drive;

    void SetUp() override
    {
        for (const tables::Layout *l : {&tables::spArea(), &tables::spCount(), &tables::spDoor()})
            tables::createTable(dir.path(), *l);
        append(tables::spArea(), {{"01", "Hall A", "00:00", true, false}, {"02", "Hall B", "00:00", true, false},
                                  {"03", "Hall C", "00:00", true, false}});
        append(tables::spCount(), {{"01", "East", "000001", 1, false}});
        append(tables::spDoor(), {{"01", "1", "Main", "01", "02", 0, 300, "00:00", true, false, 0, 0, 2, 3, 128, 128, 10, 0}});
        base = std::make_unique<db::Database>(dir.path());
        ctx.databaseDir = dir.path() + u'/';
        ctx.database = base.get();
        ctx.texts = &texts;
        ctx.registry = &registry;
        ctx.indicatorNames = {"Без отображения", "Время", "Количество 1->2", "Количество 2->1",
                              "Направление 1->2", "Направление 2->1", "Направление 1<->2"};
        // Each modal window runs its own loop for real and is answered once it is active.
        common::setModalHandler([this](QDialog &d) {
            QTimer::singleShot(0, &d, [this, &d] { answer(d); });
            return d.exec();
        });
    }
    void TearDown() override
    {
        common::setModalHandler({});
        db::Table::setWriteHook({});
    }

    using Cell = std::variant<const char *, int, bool>;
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
        if (!pumpUntil([&] { return QApplication::activeWindow() == &d; }, 3000)) {
            ADD_FAILURE() << "a modal window was never activated: " << describe(&d).toStdString();
            d.reject();
            return;
        }
        QWidget *focus = QApplication::focusWidget();
        if (auto *c = qobject_cast<TConfirmForm *>(&d)) {
            boxes.push_back({c->Label1->text(), describe(focus)});
            QTest::keyClick(focus ? focus : &d, answerYes ? Qt::Key_Return : Qt::Key_Escape);
        } else if (auto *box = qobject_cast<QMessageBox *>(&d)) {
            boxes.push_back({box->text(), describe(focus)});
            QTest::keyClick(focus ? focus : &d, Qt::Key_Return);
        } else if (drive) {
            drive(d);
            if (d.isVisible()) {
                ADD_FAILURE() << describe(&d).toStdString() << " was left open";
                d.reject();
            }
        } else {
            d.reject();
        }
    }

    // Shows the window as its opener does and waits until the desktop made it active.
    static void open(QWidget &w)
    {
        w.show();
        w.activateWindow();
        settle(w);
        ASSERT_EQ(QApplication::activeWindow(), &w) << describe(&w).toStdString();
    }
    // Lets queued work (an editor's commit, a box) run and the window become active again.
    static void settle(QWidget &w)
    {
        QTest::qWait(50);
        const auto back = [&] { return QApplication::activeWindow() == &w; };
        // Offscreen nobody gives the activation back when a box closes: the test does what a
        // window manager does.
        const bool windowManager = QGuiApplication::platformName() != QLatin1String("offscreen");
        if (!pumpUntil(back, windowManager ? 3000 : 50) && !windowManager) {
            w.activateWindow();
            pumpUntil(back, 1000);
        }
        QTest::qWait(20);
    }
    static void press(int key, Qt::KeyboardModifiers mods = Qt::NoModifier)
    {
        QWidget *focus = QApplication::focusWidget();
        ASSERT_NE(focus, nullptr) << "no widget has the focus";
        QTest::keyClick(focus, Qt::Key(key), mods);
    }
    static void typeKeys(const QString &text)
    {
        for (const QChar ch : text) {
            QWidget *focus = QApplication::focusWidget();
            ASSERT_NE(focus, nullptr);
            if (ch.unicode() < 128)
                QTest::keyClick(focus, char(ch.unicode()));
            else
                QTest::sendKeyEvent(QTest::Click, focus, Qt::Key_unknown, QString(ch), Qt::NoModifier);
        }
    }
    // True when the focus is on the grid or on a cell editor inside it.
    static bool focusInGrid(const QAbstractItemView *grid)
    {
        for (const QWidget *w = QApplication::focusWidget(); w; w = w->parentWidget()) {
            if (w == grid)
                return true;
        }
        return false;
    }
    static QLineEdit *lineEditor()
    {
        return qobject_cast<QLineEdit *>(QApplication::focusWidget());
    }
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
        press(Qt::Key_Tab);
        if (!lineEditor())
            press(Qt::Key_Return);
    }
    static QString stored(const TDirectoryForm &f, const char *field)
    {
        return f.Table.value(QString::fromLatin1(field)).text();
    }
    QStringList texts_of_boxes() const
    {
        QStringList s;
        for (const Box &b : boxes)
            s << b.text;
        return s;
    }
};

} // namespace

TEST_F(Keyboard, EveryWindowOpensWithTheFocusInItsGrid)
{
    {
        TFormArea f(nullptr, ctx);
        open(f);
        EXPECT_TRUE(focusInGrid(f.Grid)) << describe(QApplication::focusWidget()).toStdString();
        press(Qt::Key_Insert);
        EXPECT_EQ(f.Table.state(), db::Dataset::State::Insert) << "Ins reaches the grid";
        press(Qt::Key_Escape);
        EXPECT_EQ(f.Table.state(), db::Dataset::State::Browse);
        press(Qt::Key_Down);
        EXPECT_EQ(stored(f, "NUM_AREA"), "02") << "arrows move";
        press(Qt::Key_Return);
        EXPECT_EQ(f.Table.state(), db::Dataset::State::Edit) << "Enter edits";
        press(Qt::Key_Escape);
        press(Qt::Key_Escape);
        EXPECT_EQ(f.Table.state(), db::Dataset::State::Browse);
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
        for (const tables::Layout &l : {tables::dayTable(kDay)})
            tables::createTable(dir.path(), l);
        TFormArch f(nullptr, kDay, dir.path(), texts);
        open(f);
        EXPECT_TRUE(focusInGrid(f.RzDBGrid3)) << describe(QApplication::focusWidget()).toStdString();
        for (QToolButton *b : f.findChildren<QToolButton *>())
            EXPECT_EQ(b->focusPolicy(), Qt::NoFocus);
    }
}

TEST_F(Keyboard, AfterEveryMessageTheFocusIsBackInTheGrid)
{
    TFormCounter f(nullptr, ctx);
    open(f);
    press(Qt::Key_Insert);
    press(Qt::Key_S, Qt::ControlModifier);   // a refused save: no network number
    settle(f);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text.toStdString(), (texts[tx::er03] + " '" + texts[tx::cf11] + "'.").toStdString());
    EXPECT_TRUE(focusInGrid(f.Grid)) << describe(QApplication::focusWidget()).toStdString();
    // Space now presses no button: nothing is deleted or saved, the new record stays.
    press(Qt::Key_Space);
    EXPECT_EQ(f.Table.state(), db::Dataset::State::Insert);
    EXPECT_EQ(f.Table.recordCount(), 1);
    if (lineEditor())
        press(Qt::Key_Escape);   // the blank typed into the cell

    // A refused cell: the box, then the cursor back in the cell's editor.
    toColumn(f, "NUM_COUNT");
    press(Qt::Key_Return);
    typeKeys("1");
    press(Qt::Key_Return);   // controller 01 exists
    settle(f);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1].text, texts[tx::er04]);
    EXPECT_TRUE(focusInGrid(f.Grid)) << describe(QApplication::focusWidget()).toStdString();
    press(Qt::Key_Escape);
    press(Qt::Key_Escape);
    EXPECT_EQ(f.Table.state(), db::Dataset::State::Browse);

    // The reference check's box.
    answerYes = false;
    press(Qt::Key_Delete, Qt::ControlModifier);   // the controller has a door
    settle(f);
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_TRUE(focusInGrid(f.Grid)) << describe(QApplication::focusWidget()).toStdString();
}

TEST_F(Keyboard, EnterChoosesInSelectionMode)
{
    TFormDoor door(nullptr, ctx);
    open(door);
    toColumn(door, "NUM_AREA_2");
    QString focusInChoice;
    drive = [&](QDialog &d) {
        auto *area = qobject_cast<TFormArea *>(&d);
        ASSERT_NE(area, nullptr);
        focusInChoice = describe(QApplication::focusWidget());
        press(Qt::Key_Down);
        press(Qt::Key_Return);
    };
    press(Qt::Key_F4);
    settle(door);
    EXPECT_EQ(focusInChoice, "dbgrid::DBGrid RzDBGrid3");
    EXPECT_EQ(door.Table.state(), db::Dataset::State::Edit);
    EXPECT_EQ(stored(door, "NUM_AREA_2"), "03");
    EXPECT_TRUE(focusInGrid(door.Grid)) << describe(QApplication::focusWidget()).toStdString();
}

TEST_F(Keyboard, AControllerTableThatCannotBeOpenedIsReportedOnceAndTheWindowCloses)
{
    {
        QFile file(db::Table::find(dir.path(), tables::spCount().fileName));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("not a table");
    }
    TFormCounter f(nullptr, ctx);
    open(f);
    settle(f);
    // Activated again and again, as after the box and whenever the operator comes back to it.
    QWidget other;
    for (int i = 0; i < 3; ++i) {
        open(other);
        open(f);
        settle(f);
    }
    EXPECT_EQ(texts_of_boxes(), QStringList{"Невозможно открыть таблицу 'Справочник контроллеров'."});
    EXPECT_FALSE(f.Table.active());
    for (QToolButton *b : f.Buttons)
        EXPECT_FALSE(b->isEnabled()) << b->objectName().toStdString();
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
    QApplication::clipboard()->clear();
    struct Step {
        int key;
        Qt::KeyboardModifiers mods;
        const char *text;   // the editor's text afterwards
    };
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
        ASSERT_EQ(QApplication::focusWidget(), editor)
            << "key " << s.key << " closed the editor; the focus is on " << describe(QApplication::focusWidget()).toStdString();
        EXPECT_EQ(editor->text().toStdString(), s.text) << "after key " << s.key;
    }
    EXPECT_EQ(QApplication::clipboard()->text(), "Hall A");
    typeKeys("x");
    EXPECT_EQ(editor->text(), "Hall xA");
    // Ctrl+S still saves what was typed.
    press(Qt::Key_S, Qt::ControlModifier);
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
    toColumn(f, "NUM_PORT");
    // Each way of leaving the cell: the refusal, then the typed text still in the editor.
    const std::pair<int, const char *> leaving[] = {
        {Qt::Key_Return, "Enter"}, {Qt::Key_Tab, "Tab"}, {Qt::Key_Down, "Down"}, {Qt::Key_S, "Ctrl+S"}};
    for (const auto &[key, name] : leaving) {
        SCOPED_TRACE(name);
        boxes.clear();
        if (!lineEditor())
            press(Qt::Key_Return);
        QLineEdit *editor = lineEditor();
        ASSERT_NE(editor, nullptr) << describe(QApplication::focusWidget()).toStdString();
        press(Qt::Key_A, Qt::ControlModifier);
        typeKeys("0");
        press(key, key == Qt::Key_S ? Qt::ControlModifier : Qt::NoModifier);
        settle(f);
        ASSERT_EQ(texts_of_boxes(), QStringList{texts[tx::er03] + " '" + texts[tx::cf04] + "'"});
        ASSERT_NE(lineEditor(), nullptr) << "the cursor is in " << describe(QApplication::focusWidget()).toStdString();
        EXPECT_EQ(lineEditor()->text(), "0");
        EXPECT_EQ(f.Model->columns()[size_t(f.Grid->currentColumn())].field, "NUM_PORT");
        EXPECT_EQ(f.Table.state(), db::Dataset::State::Insert);
    }
    // Mended in place: the text is taken and the editor closes.
    press(Qt::Key_Backspace);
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
    int number = 4;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TFormArea f(nullptr, ctx);
        open(f);
        press(Qt::Key_Insert);   // above hall 01; saved, it goes after 03
        press(Qt::Key_Return);
        typeKeys(QString::number(number++));
        nextCell();
        typeKeys("New");
        press(Qt::Key_Return);
        settle(f);
        ASSERT_TRUE(boxes.empty()) << boxes[0].text.toStdString();
        c.leave(f);
        settle(f);
        EXPECT_EQ(f.Table.state(), db::Dataset::State::Browse);
        EXPECT_EQ(f.Table.recordCount(), number - 1);
        EXPECT_EQ(stored(f, "NUM_AREA"), c.lands);
        EXPECT_EQ(f.Grid->currentIndex().row(), f.Table.row());
        EXPECT_TRUE(focusInGrid(f.Grid));
        f.close();
    }
}

TEST_F(Keyboard, ANewHallTypedOverHall99IsNotProtected)
{
    append(tables::spArea(), {{"99", "Start", "00:00", true, false}});
    TFormArea f(nullptr, ctx);
    open(f);
    for (int i = 0; i < 3; ++i)
        press(Qt::Key_Down);
    ASSERT_EQ(stored(f, "NUM_AREA"), "99");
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
    typeKeys(QString(35, u'Ж'));
    ASSERT_NE(lineEditor(), nullptr);
    EXPECT_EQ(lineEditor()->text(), QString(30, u'Ж'));
    QApplication::clipboard()->setText(QString(40, u'Щ'));
    press(Qt::Key_A, Qt::ControlModifier);
    press(Qt::Key_V, Qt::ControlModifier);
    ASSERT_NE(lineEditor(), nullptr);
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
    press(Qt::Key_End);
    typeKeys(" 2");
    db::Table::setWriteHook([](qint64) { return qint64(0); });   // nothing reaches the file
    press(Qt::Key_S, Qt::ControlModifier);
    settle(f);
    db::Table::setWriteHook({});
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text.toStdString(), "Невозможно записать в таблицу 'Справочник контроллеров'. Изменения не сохранены.");
    EXPECT_EQ(f.Table.state(), db::Dataset::State::Edit);
    EXPECT_EQ(stored(f, "NAME_COUNT"), "East 2");
    EXPECT_TRUE(focusInGrid(f.Grid));
    press(Qt::Key_S, Qt::ControlModifier);
    EXPECT_EQ(f.Table.state(), db::Dataset::State::Browse) << "saved once the table can be written";
}
