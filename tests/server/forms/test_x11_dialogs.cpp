// The server's windows under a window manager: the windows meant for the middle of the screen
// open there wherever the main window stands, help asked for in a modal dialog can be scrolled
// and clicked while that dialog is open, and the keyboard goes back to the main window after
// every dialog. Skipped without an X server and window manager.

#include "common/language.h"
#include "common/tables.h"
#include "platform/db/sql.h"
#include "common/widgets/dialogs.h"
#include "common/widgets/confirmform.h"
#include "common/widgets/formabout.h"
#include "common/widgets/modal.h"
#include "common/widgets/placement.h"
#include "common/widgets/windowplace.h"
#include "platform/db/dbf.h"
#include "platform/desktop/frame.h"
#include "server/app/environment.h"
#include "server/app/mainform.h"
#include "server/base/texts.h"
#include "server/forms/archdate.h"
#include "server/forms/choicecount.h"
#include "server/forms/counterparameters.h"
#include "server/forms/formarch.h"
#include "server/forms/formarea.h"
#include "server/forms/formcounter.h"
#include "server/forms/formdoor.h"
#include "server/forms/formoption.h"
#include "server/forms/ipform.h"
#include "server/forms/pack.h"
#include "server/loop/parameters.h"
#include "support/focuswalk.h"
#include "support/helpfixture.h"
#include "support/nullmonitorservice.h"
#include "support/tempdir.h"
#include "support/steps.h"
#include "support/x11.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDateEdit>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QMessageBox>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>

using namespace server;

// Texts in failures as the operator reads them.
void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

const QDate kDay(2026, 12, 12);

// What the directory windows over the tables of dir need.
struct Directories {
    Directories(const QString &dir, const common::InterfaceTexts &texts) : base(dir)
    {
        ctx.databaseDir = dir + u'/';
        ctx.database = &base;
        ctx.texts = &texts;
        ctx.registry = &registry;
        ctx.indicatorNames = MakeIndicatorNames(texts);
    }
    db::Database base;
    testsupport::NullMonitorService registry;
    DirectoryContext ctx;
};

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
        ASSERT_TRUE(testsupport::pumpUntil([&] { return main.frameGeometry() != main.geometry(); },
                                           testsupport::eventLimitMs));
    }
    void TearDown() override
    {
        common::setMainWindow(nullptr);
        HelpFixture::TearDown();
    }

    // How far the window, framed as the window manager shows it, stands from the middle of the
    // work area once the placement that follows the frame has brought it within near, or when
    // it never does.
    int offCentre(QWidget *w, int near)
    {
        if (!x11::showFramed(w))
            return 100000;
        const auto off = [&] {
            return (x11::frameOnScreen(w).center() - common::screenWorkArea().center()).manhattanLength();
        };
        testsupport::pumpUntil([&] { return off() <= near; }, testsupport::eventLimitMs);
        const int last = off();
        w->hide();
        return last;
    }

    QWidget main;
    common::InterfaceTexts texts{serverLanguageKeys()};
};

// Tells when the window is told it was moved away from where it stood when this was made; an
// event filter installed after the window's placement sees the move before the placement does.
struct MoveSeen : QObject {
    explicit MoveSeen(QWidget *w) : window(w), from(w->geometry().topLeft()) { w->installEventFilter(this); }
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == window && event->type() == QEvent::Move
            && (window->geometry().topLeft() - from).manhattanLength() > 6)
            seen = true;
        return false;
    }
    QWidget *window;
    QPoint from;
    bool seen = false;
};

// Tells when a mouse button's release has reached the program.
struct ReleaseSeen : QObject {
    ReleaseSeen() { qApp->installEventFilter(this); }
    bool eventFilter(QObject *, QEvent *event) override
    {
        seen = seen || event->type() == QEvent::MouseButtonRelease;
        return false;
    }
    bool seen = false;
};

} // namespace

TEST_F(X11Dialogs, WindowsOfTheMiddleOfTheScreenOpenThere)
{
    const int near = 6;   // pixels: the frame is estimated before the window manager tells it
    for (int mode : {1, 4, 6}) {
        TFormChoiceCount choice(&main, mode == 6);
        choice.Mode = mode;
        EXPECT_LE(offCentre(&choice, near), near) << "choice, mode " << mode;
    }
    for (bool view : {false, true}) {
        TFormCounterParameters parameters(&main, view, texts, MakeIndicatorNames(texts));
        EXPECT_LE(offCentre(&parameters, near), near) << "parameters, view " << view;
    }
    TFormAbout about(&main, texts[tx::ca0]);
    EXPECT_LE(offCentre(&about, near), near) << "about box";
    TArchDate date(nullptr);
    EXPECT_LE(offCentre(&date, near), near) << "archive date";

    QTemporaryDir dir;
    for (const tables::Layout &l : {tables::dayTable(kDay), tables::spCount(), tables::spArea(), tables::spDoor()})
        tables::createTable(dir.path(), l);
    {
        TFormArch archive(&main, kDay, dir.path(), texts);
        EXPECT_LE(offCentre(&archive, near), near) << "archive view";
    }
    Directories directories(dir.path(), texts);
    const DirectoryContext &ctx = directories.ctx;
    {
        TFormArea halls(&main, ctx);
        EXPECT_LE(offCentre(&halls, near), near) << "hall directory";
    }
    {
        TFormCounter controllers(&main, ctx);
        EXPECT_LE(offCentre(&controllers, near), near) << "controller directory";
    }
    {
        TFormDoor doors(&main, ctx);
        EXPECT_LE(offCentre(&doors, near), near) << "door directory";
    }
}

// The failure box of packing stands over the pack window, which stands in the middle of the
// screen: for the first table too, while the pack window has only just been shown.
TEST_F(X11Dialogs, PackingFailureBoxesOpenOverThePackWindow)
{
    QTemporaryDir dir;
    for (const tables::Layout *l : {&tables::spDoor(), &tables::spArea(), &tables::spCount()})
        tables::createTable(dir.path(), *l);
    // Another program holds the door and hall tables, the first two to pack.
    db::Table doors = db::Table::open(dir.path(), tables::spDoor().fileName);
    db::Table halls = db::Table::open(dir.path(), tables::spArea().fileName);
    TPack pack(nullptr, PackMode::Menu, &texts);
    pack.Directory = dir.path();
    QStringList seen;
    QList<QPoint> offsets;   // of each box's centre from the pack window's, as the screen shows them
    QRect packFrame;
    QTimer timer;
    timer.setInterval(20);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !x11::framed(box) || !x11::framed(&pack) || box->text() == seen.value(seen.size() - 1))
            return;
        // The placement that follows the frame, where the window manager tells it.
        const auto offset = [&] { return x11::frameOnScreen(box).center() - x11::frameOnScreen(&pack).center(); };
        testsupport::pumpUntil([&] { return offset().manhattanLength() <= 6; }, testsupport::eventLimitMs);
        seen << box->text();
        packFrame = x11::frameOnScreen(&pack);
        offsets << offset();
        const QString skip = "  " + texts[tx::s20] + "  ";
        for (QAbstractButton *b : box->buttons())
            if (b->text() == skip)
                b->click();
    });
    timer.start();
    EXPECT_EQ(pack.exec(), QDialog::Accepted);
    timer.stop();
    ASSERT_EQ(seen.size(), 2) << "a box for each held table";
    const int near = 6;
    for (int i = 0; i < 2; ++i)
        EXPECT_LE(offsets[i].manhattanLength(), near) << "box " << i << ": " << offsets[i].x() << "," << offsets[i].y();
    EXPECT_LE((packFrame.center() - common::screenWorkArea().center()).manhattanLength(), near)
        << "the pack window in the middle of the screen";
}

// The window manager's answers to a window's earlier moves may come in after the window has been
// framed and placed, each moving it elsewhere: the box goes back over its window.
TEST_F(X11Dialogs, ABoxGoesBackOverItsWindowAfterTheWindowManagersLateMove)
{
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Ovimetra"), QStringLiteral("A box over the main window"),
                    QMessageBox::Ok, &main);
    common::placeWindow(&box, common::CentredOn(&main));
    const auto offset = [&] { return x11::frameOnScreen(&box).center() - x11::frameOnScreen(&main).center(); };
    ASSERT_TRUE(x11::showFramed(&box));
    ASSERT_TRUE(testsupport::pumpUntil([&] { return offset().manhattanLength() <= 6; }, testsupport::eventLimitMs))
        << "placed once framed: " << offset().x() << "," << offset().y();
    // The program told where the window manager put it: no move of the program's own still on its
    // way, which would meet the late one below and leave nothing to see.
    ASSERT_TRUE(testsupport::pumpUntil([&] { return box.geometry().topLeft() == x11::contentsOnScreen(&box); },
                                       testsupport::eventLimitMs));
    const std::vector<uint32_t> e = x11::cardinals(xcb_window_t(box.winId()), "_NET_FRAME_EXTENTS");
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(desktop::frameExtents(box.windowHandle()), QMargins(int(e[0]), int(e[2]), int(e[1]), int(e[3])))
        << "the frame as the window manager tells it";

    // The window moved through the X server, as the window manager's late answer moves it; the
    // program is told of the move (seen here before the placement acts on it). Openbox may merge
    // the request with one of the program's own and move nothing: once it has dealt with the
    // request and the program has read what came of it, a move not seen is asked for again.
    const QRect before = x11::frameOnScreen(&box);
    MoveSeen moved(&box);
    QElapsedTimer asking;
    asking.start();
    while (!moved.seen && asking.elapsed() < testsupport::eventLimitMs) {
        const uint32_t to[] = {uint32_t(before.x() + 150), uint32_t(before.y() + 100)};
        xcb_configure_window(x11::connection(), xcb_window_t(box.winId()), XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, to);
        std::free(xcb_get_input_focus_reply(x11::connection(), xcb_get_input_focus(x11::connection()), nullptr));
        ASSERT_TRUE(x11::windowManagerCaughtUp());
    }
    ASSERT_TRUE(moved.seen) << "the move told";
    EXPECT_TRUE(testsupport::pumpUntil([&] { return offset().manhattanLength() <= 6; }, testsupport::eventLimitMs))
        << "over the main window again: " << offset().x() << "," << offset().y();
    box.hide();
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
    ASSERT_TRUE(testsupport::pumpUntil([&] { return x11::framed(help); }, testsupport::eventLimitMs));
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
    EXPECT_TRUE(testsupport::pumpUntil([&] { return bar->value() > before; }, testsupport::eventLimitMs)) << "the help scrolls";

    // A click on the first section of the contents.
    QListWidget *contents = help->contents();
    x11::button(contents->viewport(), contents->visualItemRect(contents->item(0)).center(), 1);
    EXPECT_TRUE(testsupport::pumpUntil([&] { return shownSection() == contents->item(0)->data(Qt::UserRole); }, testsupport::eventLimitMs))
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
    // The help must stay: what the hiding queued has run and the window manager has dealt with it.
    ASSERT_TRUE(testsupport::drainPosted());
    ASSERT_TRUE(x11::windowManagerCaughtUp());
    EXPECT_TRUE(help->isVisible());
    x11::button(contents->viewport(), contents->visualItemRect(contents->item(1)).center(), 1);
    EXPECT_TRUE(testsupport::pumpUntil([&] { return shownSection() == contents->item(1)->data(Qt::UserRole); }, testsupport::eventLimitMs))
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
    Directories directories(dir.path(), texts);
    const DirectoryContext &ctx = directories.ctx;
    // The question of Cancel answered No from the keyboard, once the box is active.
    QStringList boxes;
    common::setModalHandler([&](QDialog &d) {
        QTimer::singleShot(0, &d, [&] {
            testsupport::pumpUntil([&] { return QApplication::activeWindow() == &d; }, testsupport::eventLimitMs);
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
        {
            // The click handled (the command run, its box answered) and what it queued run.
            ReleaseSeen release;
            x11::button(button, button->rect().center(), 1);
            ASSERT_TRUE(testsupport::pumpUntil([&] { return release.seen; }, testsupport::eventLimitMs))
                << "the click reached the program";
            ASSERT_TRUE(testsupport::drainPosted());
        }
        // After a box the window is made active again (here by the test: handing the activation
        // back to the window a box came from is not this window's work), and its cursor is
        // wherever the command left it.
        if (QApplication::activeWindow() != &f) {
            ASSERT_TRUE(testsupport::showActive(&f));
        }
        ASSERT_TRUE(testsupport::drainPosted());   // what the activation queued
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

TEST_F(X11Dialogs, CancelClickedThroughTheXServerDropsARefusedCellAndAsks)
{
    QTemporaryDir dir;
    for (const tables::Layout *l : {&tables::spArea(), &tables::spCount(), &tables::spDoor()})
        tables::createTable(dir.path(), *l);
    {
        using db::Value;
        db::Table halls = tables::openDirectoryTable(dir.path(), tables::spArea());
        for (const char *n : {"01", "02"})
            halls.appendRow({Value(n), Value(QStringLiteral("Hall %1").arg(n)), Value("00:00"), Value(true), Value(false)});
        tables::openDirectoryTable(dir.path(), tables::spCount())
            .appendRow({Value("01"), Value("East"), Value("000001"), Value(1), Value(false)});
        tables::openDirectoryTable(dir.path(), tables::spDoor())
            .appendRow({Value("01"), Value("1"), Value("Main"), Value("01"), Value("02"), Value(0), Value(300),
                        Value("00:00"), Value(true), Value(false), Value(0), Value(0), Value(2), Value(3), Value(128),
                        Value(128), Value(10), Value(0)});
    }
    Directories directories(dir.path(), texts);
    // Every box answered Yes from the keyboard once it is active.
    QStringList boxes;
    common::setModalHandler([&](QDialog &d) {
        QTimer::singleShot(0, &d, [&] {
            testsupport::pumpUntil([&] { return QApplication::activeWindow() == &d; }, testsupport::eventLimitMs);
            if (auto *c = qobject_cast<TConfirmForm *>(&d))
                boxes << c->Label1->text();
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &d, Qt::Key_Return);
        });
        return d.exec();
    });
    TFormDoor f(&main, directories.ctx);
    ASSERT_TRUE(x11::showFramed(&f));
    ASSERT_TRUE(testsupport::showActive(&f));
    while (f.Grid->currentColumn() < f.Model->columnOf(QStringLiteral("NUM_AREA_1")))
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Right);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    auto *editor = qobject_cast<QLineEdit *>(QApplication::focusWidget());
    ASSERT_NE(editor, nullptr);
    QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(editor, QStringLiteral("98"));
    QToolButton *cancel = f.button(TDirectoryForm::Cancel);
    x11::button(cancel, cancel->rect().center(), 1);
    EXPECT_TRUE(testsupport::pumpUntil([&] { return !boxes.isEmpty() && f.Table.state() == db::Dataset::State::Browse; }, testsupport::eventLimitMs));
    EXPECT_EQ(boxes, QStringList{texts[tx::sk2]}) << "the question, no refusal";
    EXPECT_FALSE(f.Grid->editing());
    EXPECT_EQ(f.Table.value(QStringLiteral("NUM_AREA_1")).text(), QStringLiteral("01"));
    common::setModalHandler({});
    f.close();
}

namespace {

// The server's main window in a temporary program directory, with a notification area (so
// without a taskbar button, as the operator's) and another program's window on the screen.
class X11Focus : public ::testing::Test {
protected:
    void SetUp() override
    {
        OVI_NEED_X11();
        ASSERT_TRUE(program.isValid() && base.isValid());
        qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
        for (const char *name : {"Rus_srv.ini", "Eng_srv.ini"})
            testsupport::writeAll(program.filePath(QString("Languages/") + name),
                                  testsupport::readAll(QString(OVI_SOURCE_DIR "/server/Languages/") + name));
        testsupport::writeAll(program.filePath("config_srv.ini"), "[DATABASE]\r\nALIAS=Ovimetra\r\nPACK=NO\r\n");
        for (const tables::Layout *l : {&tables::spArea(), &tables::spCount(), &tables::spDoor()})
            tables::createTable(base.path(), *l);
        {
            using db::Value;
            db::Table controllers = tables::openDirectoryTable(base.path(), tables::spCount());
            controllers.appendRow({Value("01"), Value("East"), Value("000001"), Value(1), Value(false)});
        }
        other = std::make_unique<x11::OtherProgramWindow>(QRect(600, 380, 240, 160));
        ASSERT_TRUE(testsupport::pumpUntil([&] { return other->framed(); }, testsupport::eventLimitMs));

        ServerEnvironment env;
        env.programDir = program.path();
        env.trayAvailable = [] { return true; };
        env.openDatabase = [this](const QString &) -> std::optional<QString> { return base.path() + u'/'; };
        form = std::make_unique<TMainForm>(env);
        form->move(40, 60);
        ASSERT_TRUE(x11::showFramed(form.get()));
        ASSERT_TRUE(activate());
    }
    void TearDown() override
    {
        form.reset();
        other.reset();
        common::setMainWindow(nullptr);
    }
    bool activate()
    {
        form->activateWindow();
        return testsupport::pumpUntil([&] { return x11::activeOnScreen(form.get()); }, testsupport::eventLimitMs);
    }

    QTemporaryDir program, base, runtime;
    std::unique_ptr<x11::OtherProgramWindow> other;
    std::unique_ptr<TMainForm> form;
};

} // namespace

TEST_F(X11Focus, EveryDialogGivesTheKeyboardBackToTheMainWindow)
{
    struct Case {
        const char *name;
        QList<QList<Qt::Key>> keys;   // the keys of each dialog in turn
        std::function<void()> open;
    };
    std::optional<db::Table> holder;   // another program holding the door table
    const std::vector<Case> cases = {
        {"settings, closed", {{Qt::Key_Close}}, [&] { form->itemSetup->trigger(); }},
        {"controller choice, Esc", {{Qt::Key_Escape}}, [&] { form->itemGetTime->trigger(); }},
        {"about, Enter", {{Qt::Key_Return}}, [&] { form->itemAbout->trigger(); }},
        {"archive date, Esc", {{Qt::Key_Escape}}, [&] { form->itemTArhiv->trigger(); }},
        // A day without its table: the error box.
        {"archive date, Enter; its error box, Enter", {{Qt::Key_Return}, {Qt::Key_Return}},
         [&] { form->itemTArhiv->trigger(); }},
        // The directories stay open on Esc: closed by the title bar's close box.
        {"hall directory, closed", {{Qt::Key_Close}}, [&] { form->itemTArea->trigger(); }},
        {"controller directory, closed", {{Qt::Key_Close}}, [&] { form->itemTCount->trigger(); }},
        {"door directory, closed", {{Qt::Key_Close}}, [&] { form->itemTDoors->trigger(); }},
        {"Exit question, Esc (No)", {{Qt::Key_Escape}}, [&] { form->BtnExit->click(); }},
        // No chosen with Tab: Enter answers No, and the server goes on.
        {"Exit question, Tab, Enter (No)", {{Qt::Key_Tab, Qt::Key_Return}}, [&] { form->BtnExit->click(); }},
        {"Exit question, Tab, Space (No)", {{Qt::Key_Tab, Qt::Key_Space}}, [&] { form->BtnExit->click(); }},
        {"pack question, Esc (No)", {{Qt::Key_Escape}}, [&] { form->itemPack->trigger(); }},
        {"pack question, Enter; the failure box, Esc (Cancel)", {{Qt::Key_Return}, {Qt::Key_Escape}},
         [&] {
             holder = db::Table::open(base.path(), tables::spDoor().fileName);
             form->itemPack->trigger();
             holder.reset();
         }},
        {"pack question, Enter; the packing", {{Qt::Key_Return}}, [&] { form->itemPack->trigger(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(activate());
        x11::expectKeyboardBack(form.get(), *other, c.keys, c.open);
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
        EXPECT_TRUE(form->isVisible()) << "the server goes on";
    }
}

TEST_F(X11Focus, ClosingTheHelpGivesTheKeyboardBack)
{
    help::setFolder(QStringLiteral(OVI_SOURCE_DIR "/server/help"));
    common::installHelpWindow();
    // Asked for in the main window, then in a dialog (the settings), the help closed each time
    // from its title bar as the window manager closes it.
    for (bool inDialog : {false, true}) {
        SCOPED_TRACE(inDialog ? "from the settings" : "from the main window");
        ASSERT_TRUE(activate());
        QWidget *from = form.get();
        std::unique_ptr<TFormOption> settings;
        if (inDialog) {
            settings = std::make_unique<TFormOption>(form.get(), form.get());
            settings->setWindowModality(Qt::ApplicationModal);
            ASSERT_TRUE(x11::showFramed(settings.get()));
            settings->activateWindow();
            ASSERT_TRUE(testsupport::pumpUntil([&] { return x11::activeOnScreen(settings.get()); }, testsupport::eventLimitMs));
            from = settings.get();
        }
        QWidget *before = QApplication::focusWidget();
        QTest::keyClick(before, Qt::Key_F1);
        common::HelpWindow *help = common::helpWindow();
        ASSERT_NE(help, nullptr);
        ASSERT_TRUE(testsupport::pumpUntil([&] { return x11::framed(help); }, testsupport::eventLimitMs));
        ASSERT_TRUE(testsupport::pumpUntil([&] { return x11::activeOnScreen(help); }, testsupport::eventLimitMs))
            << "the help takes the keyboard";
        help->close();
        EXPECT_TRUE(testsupport::pumpUntil([&] { return x11::activeOnScreen(from); }, testsupport::eventLimitMs))
            << "active: " << std::hex << x11::activeWindow() << ", the window help was asked in " << from->winId()
            << ", the other " << other->id();
        EXPECT_EQ(QApplication::focusWidget(), before);
        if (settings)
            settings->hide();
    }
    delete common::helpWindow();
    help::setViewer({});
    help::setFolder({});
}

TEST_F(X11Focus, AfterAnAddressIsRefusedTheAddressDialogWaitsWithTheTextAsTyped)
{
    const common::InterfaceTexts &t = form->InterfaceTexts;
    const auto active = [](auto *w) { return w && x11::activeOnScreen(w) ? w : nullptr; };
    const auto modal = [] { return QApplication::activeModalWidget(); };
    const auto settings = [&] { return active(qobject_cast<TFormOption *>(modal())); };
    const auto address = [&] {
        auto *f = active(qobject_cast<TIPForm *>(modal()));
        return f && QApplication::focusWidget() == f->IPValue ? f : nullptr;
    };
    QStringList boxes;
    const auto box = [&] { return active(qobject_cast<TConfirmForm *>(modal())); };
    const auto takeBox = [&](Qt::Key key) {
        boxes << box()->Label1->text();
        x11::key(key, true);   // a box closes on the press
    };
    // Enter or Esc pressed and released in the address dialog.
    const auto stroke = [](Qt::Key key) {
        x11::key(key, true);
        x11::key(key, false);
    };
    // A letter typed through the X server comes after the release sent before it: once it is in
    // the address dialog's box, the release has been handled there, and nothing opened on it.
    const auto mark = [] {
        x11::key(Qt::Key_End, true);
        x11::key(Qt::Key_End, false);
        x11::key(Qt::Key_X, true);
        x11::key(Qt::Key_X, false);
    };
    const auto marked = [&](const QString &typed) {
        auto *f = address();
        return f && f->IPValue->text() == typed + u'x';
    };
    const auto unmark = [&] { QTest::keyClick(address()->IPValue, Qt::Key_Backspace); };
    QStringList texts;   // the address dialog's text each time it came back
    QString listed;

    const testsupport::Steps script({
        {"the settings", settings,
         [&] { x11::button(settings()->btnAdd, settings()->btnAdd->rect().center(), 1); }},
        {"the address dialog", address,
         [&] {
             QTest::keyClicks(address()->IPValue, QStringLiteral("127.0.0.1"));
             stroke(Qt::Key_Return);
         }},
        {"the box, Enter", box, [&] { takeBox(Qt::Key_Return); }},
        {"back after Enter, its release", address, [&] { x11::key(Qt::Key_Return, false);
             mark();
         }},
        {"still back after Enter", [&] { return marked("127.0.0.1"); },
         [&] {
             unmark();
             texts << address()->IPValue->text();
             stroke(Qt::Key_Return);
         }},
        {"the box again, Esc", box, [&] { takeBox(Qt::Key_Escape); }},
        {"back after Esc, its release", address, [&] { x11::key(Qt::Key_Escape, false);
             mark();
         }},
        {"still back after Esc", [&] { return marked("127.0.0.1"); },
         [&] {
             unmark();
             texts << address()->IPValue->text();
             QTest::keyClick(address()->IPValue, Qt::Key_A, Qt::ControlModifier);
             QTest::keyClicks(address()->IPValue, QStringLiteral("10.0.0.5"));
             stroke(Qt::Key_Return);
         }},
        // Edited into a refused address: after its box Cancel keeps the entry as it was.
        {"the settings with the address", [&] { return settings() && settings()->ListIP->count() == 1; },
         [&] {
             settings()->ListIP->setCurrentRow(0);
             x11::button(settings()->btnEdit, settings()->btnEdit->rect().center(), 1);
         }},
        {"the address dialog to edit", address,
         [&] {
             QTest::keyClick(address()->IPValue, Qt::Key_A, Qt::ControlModifier);
             QTest::keyClicks(address()->IPValue, QStringLiteral("127.0.0.1"));
             stroke(Qt::Key_Return);
         }},
        {"the box of the edited address, Enter", box, [&] { takeBox(Qt::Key_Return); }},
        {"back after Enter, its release ", address, [&] { x11::key(Qt::Key_Return, false);
             mark();
         }},
        {"still back, Esc", [&] { return marked("127.0.0.1"); },
         [&] {
             unmark();
             texts << address()->IPValue->text();
             stroke(Qt::Key_Escape);
         }},
        {"the settings again", settings,
         [&] {
             listed = settings()->ListIP->item(0)->text();
             settings()->close();
         }},
    }, {}, testsupport::eventLimitMs);
    form->itemSetup->trigger();

    EXPECT_EQ(script.waitingFor(), QString());
    EXPECT_EQ(boxes, (QStringList{t[tx::er36], t[tx::er36], t[tx::er36]}));
    EXPECT_EQ(texts, (QStringList{"127.0.0.1", "127.0.0.1", "127.0.0.1"}));
    EXPECT_EQ(listed, "10.0.0.5");
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// The archive's date typed as people type it, with dots, and without them; whatever the parts'
// lengths.
TEST_F(X11Dialogs, TheArchiveDateIsTypedWithDots)
{
    const std::pair<const char *, QDate> cases[] = {
        {"20.09.2026", QDate(2026, 9, 20)}, {"20092026", QDate(2026, 9, 20)}, {"1.9.2026", QDate(2026, 9, 1)},
        {"4.5.2026", QDate(2026, 5, 4)},    {"01.12.2025", QDate(2025, 12, 1)},
    };
    for (const auto &[typed, date] : cases) {
        SCOPED_TRACE(typed);
        TArchDate dialog(&main);
        dialog.theDate->setDate(kDay);
        ASSERT_TRUE(x11::showFramed(&dialog));
        ASSERT_TRUE(testsupport::showActive(&dialog));
        dialog.theDate->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(testsupport::pumpUntil([&] { return dialog.theDate->hasFocus(); }, testsupport::eventLimitMs));
        dialog.theDate->setSelectedSection(QDateTimeEdit::DaySection);
        ASSERT_TRUE(x11::type(QString::fromLatin1(typed)));
        EXPECT_EQ(dialog.theDate->date(), date) << dialog.theDate->text().toStdString();
        dialog.hide();
    }
}
