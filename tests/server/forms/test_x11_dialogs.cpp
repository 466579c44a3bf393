// The server's windows under a window manager: the windows meant for the middle of the screen
// open there wherever the main window stands, and help asked for in a modal dialog can be
// scrolled and clicked while that dialog is open. Skipped without an X server and window manager.

#include "common/language.h"
#include "common/tables.h"
#include "platform/db/sql.h"
#include "common/widgets/dialogs.h"
#include "common/widgets/confirmform.h"
#include "common/widgets/formabout.h"
#include "common/widgets/modal.h"
#include "common/widgets/windowplace.h"
#include "server/base/texts.h"
#include "server/forms/archdate.h"
#include "server/forms/choicecount.h"
#include "server/forms/counterparameters.h"
#include "server/forms/formarch.h"
#include "server/forms/formarea.h"
#include "server/forms/formcounter.h"
#include "server/forms/formdoor.h"
#include "server/loop/parameters.h"
#include "support/focuswalk.h"
#include "support/helpfixture.h"
#include "support/nullmonitorservice.h"
#include "support/x11.h"

#include <QComboBox>
#include <QLineEdit>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>

using namespace server;

namespace {

const QDate kDay(2026, 12, 12);

class X11Dialogs : public HelpFixture {
protected:
    void SetUp() override
    {
        OVI_NEED_X11();
        main.setWindowTitle(QStringLiteral("Сервер Ovimetra"));
        // The main window near the top-left corner, far from the middle of the screen.
        main.setGeometry(10, 30, 739, 398);
        common::setMainWindow(&main);
        ASSERT_TRUE(x11::showFramed(&main));
        // The frame the dialogs' places are reckoned with, once the program knows it, as it
        // does long before an operator opens a dialog.
        testsupport::pumpUntil([&] { return main.frameGeometry() != main.geometry(); }, 3000);
    }
    void TearDown() override
    {
        common::setMainWindow(nullptr);
        HelpFixture::TearDown();
    }

    // How far the window, framed as the window manager shows it, stands from the middle of the
    // work area.
    int offCentre(QWidget *w)
    {
        if (!x11::showFramed(w))
            return 100000;
        testsupport::pumpUntil([] { return false; }, 100);
        const int off = (x11::frameOnScreen(w).center() - common::screenWorkArea().center()).manhattanLength();
        w->hide();
        return off;
    }

    QWidget main;
    common::InterfaceTexts texts{serverLanguageKeys()};
};

} // namespace

TEST_F(X11Dialogs, WindowsOfTheMiddleOfTheScreenOpenThere)
{
    const int near = 6;   // pixels: the frame is estimated before the window manager tells it
    for (int mode : {1, 4, 6}) {
        TFormChoiceCount choice(&main, mode == 6);
        choice.Mode = mode;
        EXPECT_LE(offCentre(&choice), near) << "choice, mode " << mode;
    }
    for (bool view : {false, true}) {
        TFormCounterParameters parameters(&main, view, texts, MakeIndicatorNames(texts));
        EXPECT_LE(offCentre(&parameters), near) << "parameters, view " << view;
    }
    TFormAbout about(&main, texts[tx::ca0]);
    EXPECT_LE(offCentre(&about), near) << "about box";
    TArchDate date(nullptr);
    EXPECT_LE(offCentre(&date), near) << "archive date";

    QTemporaryDir dir;
    for (const tables::Layout &l : {tables::dayTable(kDay), tables::spCount(), tables::spArea(), tables::spDoor()})
        tables::createTable(dir.path(), l);
    {
        TFormArch archive(&main, kDay, dir.path(), texts);
        EXPECT_LE(offCentre(&archive), near) << "archive view";
    }
    db::Database base(dir.path());
    testsupport::NullMonitorService registry;
    DirectoryContext ctx;
    ctx.databaseDir = dir.path() + u'/';
    ctx.database = &base;
    ctx.texts = &texts;
    ctx.registry = &registry;
    ctx.indicatorNames = MakeIndicatorNames(texts);
    {
        TFormArea halls(&main, ctx);
        EXPECT_LE(offCentre(&halls), near) << "hall directory";
    }
    {
        TFormCounter controllers(&main, ctx);
        EXPECT_LE(offCentre(&controllers), near) << "controller directory";
    }
    {
        TFormDoor doors(&main, ctx);
        EXPECT_LE(offCentre(&doors), near) << "door directory";
    }
}

TEST_F(X11Dialogs, HelpFromAModalDialogScrollsAndTakesClicks)
{
    useDocuments(QStringLiteral(OVI_SOURCE_DIR "/server/help"));
    TFormChoiceCount choice(&main, true);
    choice.Mode = 6;
    choice.CountList->addItems({"01-East", "02-West"});
    choice.setWindowModality(Qt::ApplicationModal);
    ASSERT_TRUE(x11::showFramed(&choice));
    ASSERT_TRUE(testsupport::showActive(&choice));
    choice.CountList->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_F1);
    ASSERT_EQ(shownSection(), "ResetCount");
    common::HelpWindow *help = common::helpWindow();
    ASSERT_TRUE(testsupport::pumpUntil([&] { return x11::framed(help); }, 5000));
    const QRect shown = x11::frameOnScreen(help);
    EXPECT_TRUE(common::screenWorkArea().contains(shown)) << "inside the work area: bottom " << shown.bottom();
    EXPECT_EQ(QApplication::activeModalWidget(), &choice) << "the dialog is still open";

    // The wheel over the text, through the X server.
    QWidget *text = help->browser()->viewport();
    QScrollBar *bar = help->browser()->verticalScrollBar();
    const int before = bar->value();
    ASSERT_LT(before, bar->maximum());
    for (int i = 0; i < 3; ++i)
        x11::button(text, text->rect().center(), 5);
    EXPECT_TRUE(testsupport::pumpUntil([&] { return bar->value() > before; }, 3000)) << "the help scrolls";

    // A click on the first section of the contents.
    QListWidget *contents = help->contents();
    x11::button(contents->viewport(), contents->visualItemRect(contents->item(0)).center(), 1);
    EXPECT_TRUE(testsupport::pumpUntil([&] { return shownSection() == contents->item(0)->data(Qt::UserRole); }, 3000))
        << "the contents take clicks: " << shownSection().toStdString();

    // The dialog closes; the help stays open and goes on taking clicks.
    {
        TFormChoiceCount gone(&main, false);
        gone.setWindowModality(Qt::ApplicationModal);
        ASSERT_TRUE(x11::showFramed(&gone));
        ASSERT_TRUE(testsupport::showActive(&gone));
        gone.Mode = 2;
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_F1);
        ASSERT_EQ(shownSection(), "GetTime");
    }
    choice.hide();
    testsupport::pumpUntil([] { return false; }, 200);
    EXPECT_TRUE(help->isVisible());
    x11::button(contents->viewport(), contents->visualItemRect(contents->item(1)).center(), 1);
    EXPECT_TRUE(testsupport::pumpUntil([&] { return shownSection() == contents->item(1)->data(Qt::UserRole); }, 3000))
        << shownSection().toStdString();
}

TEST_F(X11Dialogs, F1FromEveryControlOfTheArchiveView)
{
    QStringList topics;
    help::setRecorder([&](const QString &, const QString &topic) { topics << topic; });
    QTemporaryDir dir;
    for (const tables::Layout &l : {tables::dayTable(kDay), tables::spCount(), tables::spArea()})
        tables::createTable(dir.path(), l);
    TFormArch archive(&main, kDay, dir.path(), texts);
    ASSERT_TRUE(x11::showFramed(&archive));
    ASSERT_TRUE(testsupport::showActive(&archive));
    const QStringList missed = testsupport::pressOnEveryControl(&archive, Qt::Key_F1, [&] {
        const bool one = topics == QStringList{"Trans"};
        topics.clear();
        return one;
    });
    EXPECT_TRUE(missed.isEmpty()) << missed.join(", ").toStdString();
    help::setRecorder({});
}

TEST_F(X11Dialogs, ToolbarClicksThroughTheXServerTakeTheCellBeingTyped)
{
    QTemporaryDir dir;
    for (const tables::Layout *l : {&tables::spArea(), &tables::spCount(), &tables::spDoor()})
        tables::createTable(dir.path(), *l);
    {
        db::Table t = tables::openDirectoryTable(dir.path(), tables::spArea());
        for (const char *n : {"01", "02", "03"})
            t.appendRow({db::Value(n), db::Value(QStringLiteral("Hall %1").arg(n)), db::Value("00:00"), db::Value(true),
                         db::Value(false)});
    }
    db::Database base(dir.path());
    testsupport::NullMonitorService registry;
    DirectoryContext ctx;
    ctx.databaseDir = dir.path() + u'/';
    ctx.database = &base;
    ctx.texts = &texts;
    ctx.registry = &registry;
    ctx.indicatorNames = MakeIndicatorNames(texts);
    // The question of Cancel answered No from the keyboard, once the box is active.
    QStringList boxes;
    common::setModalHandler([&](QDialog &d) {
        QTimer::singleShot(0, &d, [&] {
            testsupport::pumpUntil([&] { return QApplication::activeWindow() == &d; }, 3000);
            if (auto *c = qobject_cast<TConfirmForm *>(&d))
                boxes << c->Label1->text();
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &d, Qt::Key_Escape);
        });
        return d.exec();
    });
    const auto inGrid = [](const QWidget *grid) {
        for (const QWidget *w = QApplication::focusWidget(); w; w = w->parentWidget()) {
            if (w == grid)
                return true;
        }
        return false;
    };
    const auto onDisk = [&] {
        const db::Table t = db::Table::open(dir.path(), tables::spArea().fileName);
        return t.value(1, t.fieldIndex(QStringLiteral("NAME_AREA"))).text().trimmed();
    };
    for (int c = 0; c < TDirectoryForm::CommandCount; ++c) {
        TFormArea f(&main, ctx);
        QToolButton *button = f.button(TDirectoryForm::Command(c));
        SCOPED_TRACE(button->objectName().toStdString());
        boxes.clear();
        ASSERT_TRUE(x11::showFramed(&f));
        ASSERT_TRUE(testsupport::showActive(&f));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
        while (f.Grid->currentColumn() < f.Model->columnOf(QStringLiteral("NAME_AREA")))
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Right);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        auto *editor = qobject_cast<QLineEdit *>(QApplication::focusWidget());
        ASSERT_NE(editor, nullptr);
        QTest::keyClick(editor, Qt::Key_End);
        QTest::keyClicks(editor, QStringLiteral(" X"));
        const bool enabled = button->isEnabled();
        x11::button(button, button->rect().center(), 1);
        testsupport::pumpUntil([&] { return !enabled || !f.Grid->editing(); }, 1000);
        testsupport::pumpUntil([] { return false; }, 100);
        // After a box the window is made active again (here by the test: handing the activation
        // back to the window a box came from is not this window's work), and its cursor is
        // wherever the command left it.
        if (!testsupport::pumpUntil([&] { return QApplication::activeWindow() == &f; }, 1000)) {
            ASSERT_TRUE(testsupport::showActive(&f));
        }
        testsupport::pumpUntil([] { return false; }, 100);
        if (!enabled) {
            EXPECT_TRUE(f.Grid->editing()) << "a greyed button does nothing";
            EXPECT_EQ(QApplication::focusWidget(), editor);
        } else if (c == TDirectoryForm::Save) {
            EXPECT_EQ(f.Table.state(), db::Dataset::State::Browse);
            EXPECT_EQ(onDisk(), QStringLiteral("Hall 02 X"));
        } else {
            ASSERT_EQ(c, TDirectoryForm::Cancel);
            EXPECT_EQ(boxes, QStringList{texts[tx::sk2]});
            EXPECT_EQ(f.Table.state(), db::Dataset::State::Edit);
            EXPECT_EQ(f.Table.value(QStringLiteral("NAME_AREA")).text(), QStringLiteral("Hall 02 X")) << "No keeps what was typed";
        }
        if (enabled) {
            EXPECT_FALSE(f.Grid->editing());
            EXPECT_TRUE(inGrid(f.Grid)) << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "nothing");
        }
        EXPECT_EQ(f.Table.value(QStringLiteral("NUM_AREA")).text(), QStringLiteral("02")) << "on the same row";
        EXPECT_EQ(f.Grid->currentIndex().row(), f.Table.row());
        if (QApplication::focusWidget())
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_S, Qt::ControlModifier);
        EXPECT_EQ(onDisk(), QStringLiteral("Hall 02 X"));
        f.Table.edit();
        f.Table.setValue(QStringLiteral("NAME_AREA"), db::Value("Hall 02"));
        f.Table.post();
        f.close();
    }
    common::setModalHandler({});
}
