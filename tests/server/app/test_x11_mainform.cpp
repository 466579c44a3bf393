// The server's main window under a window manager: minimised by the window manager (its own key
// or menu, the window having no minimise box), it is hidden, so the tray menu offers Restore,
// and Restore brings it back as a left click on the tray icon does. Skipped without an X server
// and window manager.

#include "platform/text/cp1251.h"
#include "server/app/mainform.h"
#include "support/caption.h"
#include "support/focuswalk.h"
#include "support/nullmonitorservice.h"
#include "support/tempdir.h"
#include "support/x11.h"

#include <QAbstractNativeEventFilter>
#include <QAction>
#include <QApplication>
#include <QListWidget>
#include <QMenu>
#include <QTimer>
#include <QToolButton>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QStyleOptionSlider>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>

using namespace server;

namespace {

// ICCCM's request to the window manager to iconify a window, as its own key binding does.
void askToIconify(QWidget *w)
{
    xcb_client_message_event_t e{};
    e.response_type = XCB_CLIENT_MESSAGE;
    e.format = 32;
    e.window = xcb_window_t(w->winId());
    e.type = x11::atom("WM_CHANGE_STATE");
    e.data.data32[0] = 3;   // IconicState
    xcb_send_event(x11::connection(), 0, x11::root(),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char *>(&e));
    xcb_flush(x11::connection());
}

uint32_t wmState(QWidget *w)
{
    const std::vector<uint32_t> s = x11::cardinals(xcb_window_t(w->winId()), "WM_STATE");
    return s.empty() ? 0 : s[0];
}

bool iconic(QWidget *w)
{
    return wmState(w) == 3;
}

// The window manager's WM_STATE as Qt last took it in. Qt works a window's state out of each
// change of WM_STATE, reading the property as it stands at that moment, and passes on only a
// state that differs from the last it passed on; a restore by the program does not count as
// passed on. A minimise that the window manager carries out before Qt has read the restore's
// Normal state is therefore read as the "minimised" already passed on, and never reaches the
// window (on a loaded machine: "iconic true minimised false"). So the test asks only once Qt has
// read Normal.
class WmStateTakenIn : public QAbstractNativeEventFilter {
public:
    explicit WmStateTakenIn(QWidget *w) : window_(w), atom_(x11::atom("WM_STATE"))
    {
        qApp->installNativeEventFilter(this);
    }
    ~WmStateTakenIn() override { qApp->removeNativeEventFilter(this); }
    // Called just before Qt's own handling of the same event, which reads the property too.
    bool nativeEventFilter(const QByteArray &type, void *message, qintptr *) override
    {
        if (type != "xcb_generic_event_t")
            return false;
        const auto *e = static_cast<const xcb_generic_event_t *>(message);
        if ((e->response_type & 0x7F) != XCB_PROPERTY_NOTIFY)
            return false;
        const auto *p = reinterpret_cast<const xcb_property_notify_event_t *>(e);
        if (p->atom == atom_ && window_->internalWinId() && p->window == xcb_window_t(window_->internalWinId()))
            last_ = wmState(window_);
        return false;
    }
    uint32_t last() const { return last_; }
    void forget() { last_ = 0; }

private:
    QWidget *window_;
    xcb_atom_t atom_;
    uint32_t last_ = 0;
};

class X11MainForm : public ::testing::Test {
protected:
    void SetUp() override
    {
        OVI_NEED_X11();
        qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
        for (const char *name : {"Rus_srv.ini", "Eng_srv.ini"})
            testsupport::writeAll(program.filePath(QString("Languages/") + name),
                                  testsupport::readAll(QString(OVI_SERVER_LANGUAGES "/") + name));
    }

    std::unique_ptr<TMainForm> start()
    {
        ServerEnvironment e;
        e.programDir = program.path();
        e.trayAvailable = [] { return true; };
        e.createMonitorService = [](TMainForm &) -> std::unique_ptr<MonitorService> {
            return std::make_unique<testsupport::NullMonitorService>();
        };
        e.openDatabase = [](const QString &) { return std::optional<QString>(QString()); };
        return std::make_unique<TMainForm>(e);
    }

    QTemporaryDir program, runtime;
};

} // namespace

TEST_F(X11MainForm, MinimisedByTheWindowManagerItIsRestoredFromTheTrayMenu)
{
    auto form = start();
    WmStateTakenIn takenIn(form.get());
    ASSERT_TRUE(x11::showFramed(form.get()));
    for (const char *way : {"restore item", "left click on the icon", "restore item again"}) {
        SCOPED_TRACE(way);
        // On the screen as the window manager says, and as Qt has read it.
        ASSERT_TRUE(testsupport::pumpUntil([&] { return x11::framed(form.get()) && takenIn.last() == 1; }, testsupport::eventLimitMs))
            << "WM_STATE " << wmState(form.get()) << ", read by Qt " << takenIn.last();
        EXPECT_FALSE(form->itemRestore->isEnabled()) << "shown";
        askToIconify(form.get());
        ASSERT_TRUE(testsupport::pumpUntil([&] { return iconic(form.get()) && form->isMinimized(); }, testsupport::eventLimitMs))
            << "iconic " << iconic(form.get()) << " minimised " << form->isMinimized() << " state "
            << int(form->windowState()) << ", WM_STATE read by Qt " << takenIn.last();
        EXPECT_TRUE(form->itemRestore->isEnabled()) << "minimised: the tray menu offers Restore";
        takenIn.forget();
        if (QString(way).contains("click"))
            form->RzTrayIcon1LButtonDown();
        else
            form->itemRestore->trigger();
        EXPECT_TRUE(testsupport::pumpUntil([&] { return x11::framed(form.get()) && !form->isMinimized(); }, testsupport::eventLimitMs))
            << "back on the screen";
        EXPECT_FALSE(form->itemRestore->isEnabled());
    }
}

TEST_F(X11MainForm, ShownAtTheStartItHasTheKeyboard)
{
    // Beside a notification area, so without a taskbar button, shown as the program shows it.
    auto form = start();
    form->show();
    EXPECT_TRUE(testsupport::pumpUntil([&] { return x11::activeOnScreen(form.get()); }, testsupport::eventLimitMs))
        << "active: " << std::hex << x11::activeWindow() << ", the window " << form->winId();
    EXPECT_NE(QApplication::focusWidget(), nullptr);
}

// The log's view goes on showing new lines when lines wider than the window bring its horizontal
// bar; scrolled up by the user (keys, wheel, scroll bar) it stays where the user put it while
// lines come, Ctrl+End takes it to the end and it follows again, Ctrl+Home takes it to the start.
// Emptied at 500 lines, it goes on following.
TEST_F(X11MainForm, TheLogFollowsNewLinesUnlessScrolledUp)
{
    auto form = start();
    QPlainTextEdit *log = form->RichView1;
    QScrollBar *bar = log->verticalScrollBar();
    int written = 0;
    bool wide = false;   // every third line wider than the window
    // Lines of the log; returns once the last is in the memo and, the window shown, the
    // horizontal bar the wide lines bring has come.
    auto write = [&](int count) {
        QString last;
        for (int i = 0; i < count; ++i, ++written) {
            last = QString("line %1 ").arg(written);
            if (wide && written % 3 == 2)
                last += QString(400, u'w');
            form->WriteLog(false, last, false, "", "", 1);
        }
        const bool shown = testsupport::pumpUntil([&] {
            return log->document()->lastBlock().text().endsWith(last)
                   && (!form->isVisible() || !wide || log->horizontalScrollBar()->isVisible());
        }, testsupport::eventLimitMs);
        return testsupport::drainPosted() && shown;   // and the layout the new bar asks for
    };
    auto atEnd = [&] {
        QTextCursor end(log->document());
        end.movePosition(QTextCursor::End);
        const QRect r = log->cursorRect(end);
        return bar->value() == bar->maximum() && r.top() >= 0 && r.bottom() <= log->viewport()->height();
    };
    auto firstShown = [&] { return log->cursorForPosition(QPoint(2, 2)).block().text().section(' ', 0, 1); };
    auto press = [](Qt::Key key, Qt::KeyboardModifiers modifiers) {
        QTest::keyClick(QApplication::focusWidget(), key, modifiers);
    };

    ASSERT_TRUE(write(40)) << "lines written before the window is shown";
    ASSERT_TRUE(x11::showFramed(form.get()));
    ASSERT_TRUE(testsupport::showActive(form.get()));
    EXPECT_TRUE(atEnd()) << "shown at its end";
    ASSERT_TRUE(write(5));
    EXPECT_TRUE(atEnd());
    ASSERT_FALSE(log->horizontalScrollBar()->isVisible());
    wide = true;
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(write(7));
        EXPECT_TRUE(atEnd()) << "round " << round << " with wide lines: " << bar->value() << " of " << bar->maximum();
    }

    // The keys go where the desktop sends them: first to the control the window opened with
    // (a toolbar button), then, once the user has clicked into it, to the log.
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    struct Way {
        const char *name;
        std::function<void()> scrollUp;
    };
    const Way ways[] = {
        {"Ctrl+Home", [&] { press(Qt::Key_Home, Qt::ControlModifier); }},
        {"the wheel", [&] { x11::button(log->viewport(), log->viewport()->rect().center(), 4); }},
        {"the scroll bar's arrow", [&] {
             QStyleOptionSlider option;
             option.initFrom(bar);
             option.orientation = Qt::Vertical;
             option.minimum = bar->minimum();
             option.maximum = bar->maximum();
             option.sliderPosition = option.sliderValue = bar->value();
             option.singleStep = bar->singleStep();
             option.pageStep = bar->pageStep();
             const QRect arrow = bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSubLine, bar);
             x11::button(bar, arrow.center(), 1);
         }},
        {"Page Up in the log", [&] {
             x11::button(log->viewport(), QPoint(4, log->viewport()->height() - 4), 1);
             ASSERT_TRUE(testsupport::pumpUntil([&] { return QApplication::focusWidget() == log; }, testsupport::eventLimitMs))
                 << "the click gives the log the focus";
             press(Qt::Key_PageUp, Qt::NoModifier);
         }},
        {"Ctrl+Home in the log", [&] { press(Qt::Key_Home, Qt::ControlModifier); }},
    };
    for (const Way &way : ways) {
        SCOPED_TRACE(way.name);
        way.scrollUp();
        ASSERT_TRUE(testsupport::pumpUntil([&] { return bar->value() < bar->maximum(); }, testsupport::eventLimitMs)) << "scrolled up";
        if (QString(way.name).startsWith("Ctrl+Home")) {
            EXPECT_EQ(bar->value(), 0) << "at the start";
        }
        const int value = bar->value();
        const QString first = firstShown();
        ASSERT_TRUE(write(10));
        EXPECT_EQ(bar->value(), value) << "stays where the user put it";
        EXPECT_EQ(firstShown().toStdString(), first.toStdString());
        press(Qt::Key_End, Qt::ControlModifier);
        EXPECT_TRUE(atEnd()) << "Ctrl+End: at the end";
        ASSERT_TRUE(write(10));
        EXPECT_TRUE(atEnd()) << "follows again: " << bar->value() << " of " << bar->maximum();
    }

    // Past 499 lines the memo is emptied and starts again with the new lines, still followed.
    const int before = log->document()->blockCount();
    ASSERT_TRUE(write(520 - before));
    EXPECT_LT(log->document()->blockCount(), before) << "emptied";
    EXPECT_TRUE(atEnd());
}

namespace {

// Tells whether the menu came down while the keys were pressed, and closes it with Esc through
// the X server, as the operator does; runs inside the menu's own loop.
struct MenuWatch : QObject {
    explicit MenuWatch(QMenu *m) : menu(m)
    {
        timer.setInterval(20);
        connect(&timer, &QTimer::timeout, this, [this] {
            if (menu->isVisible() && !seen) {
                seen = true;
                x11::key(Qt::Key_Escape, true);
                x11::key(Qt::Key_Escape, false);
            }
        });
        timer.start();
    }
    QMenu *menu;
    QTimer timer;
    bool seen = false;
};

using testsupport::letterOf;

} // namespace

// F10 and the menu key drop the first menu down, Alt with a button's letter its own menu; each
// button and each menu item has a letter of its own within its group.
TEST_F(X11MainForm, TheToolbarMenusOpenFromTheKeyboard)
{
    testsupport::writeAll(program.filePath("config_srv.ini"), QByteArray("[LANGUAGE]\r\nLANG=Eng_srv.ini\r\n"));
    auto form = start();
    ASSERT_TRUE(x11::showFramed(form.get()));
    ASSERT_TRUE(testsupport::pumpUntil([&] { return x11::activeOnScreen(form.get()); }, testsupport::eventLimitMs));
    const std::pair<QToolButton *, QMenu *> buttons[] = {{form->BtnServer, form->popServer},
                                                          {form->BtnAction, form->popAction},
                                                          {form->BtnTable, form->popTables},
                                                          {form->BtnService, form->popSetup},
                                                          {form->BtnHelp, form->PopHelp}};
    QList<Qt::Key> letters;
    for (const auto &pair : buttons) {
        QToolButton *const button = pair.first;
        QMenu *const menu = pair.second;
        SCOPED_TRACE(button->objectName().toStdString());
        const Qt::Key letter = letterOf(button->text());
        ASSERT_NE(letter, Qt::Key(0)) << button->text().toStdString();
        EXPECT_FALSE(letters.contains(letter));
        letters << letter;
        QList<Qt::Key> items;
        for (QAction *a : menu->actions()) {
            if (a->isSeparator())
                continue;
            const Qt::Key l = letterOf(a->text());
            EXPECT_NE(l, Qt::Key(0)) << a->text().toStdString();
            EXPECT_FALSE(items.contains(l)) << a->text().toStdString();
            items << l;
        }
        MenuWatch watch(menu);
        ASSERT_TRUE(x11::strokes({letter}, XCB_MOD_MASK_1));
        EXPECT_TRUE(testsupport::pumpUntil([&] { return watch.seen && !menu->isVisible(); }, testsupport::eventLimitMs))
            << "Alt+" << char(letter);
    }
    for (const Qt::Key key : {Qt::Key_F10, Qt::Key_Menu}) {
        SCOPED_TRACE(key == Qt::Key_F10 ? "F10" : "menu key");
        form->BtnServer->setFocus();
        MenuWatch watch(form->popServer);
        ASSERT_TRUE(x11::strokes({key}));
        EXPECT_TRUE(testsupport::pumpUntil([&] { return watch.seen && !form->popServer->isVisible(); },
                                           testsupport::eventLimitMs));
    }
}

// The control that has the keyboard shows it before any key has moved it: the toolbar's first
// button as the window opens, and a list without entries.
TEST_F(X11MainForm, TheFocusShowsWithoutAKeyHavingMovedIt)
{
    auto form = start();
    ASSERT_TRUE(x11::showFramed(form.get()));
    ASSERT_TRUE(testsupport::pumpUntil([&] { return x11::activeOnScreen(form.get()); }, testsupport::eventLimitMs));
    QListWidget empty;
    empty.setObjectName("empty list");
    for (QWidget *w : std::initializer_list<QWidget *>{form->BtnServer, &empty}) {
        SCOPED_TRACE(w->objectName().toStdString());
        if (w == &empty) {
            ASSERT_TRUE(x11::showFramed(&empty));
            ASSERT_TRUE(testsupport::showActive(&empty));
        }
        w->clearFocus();
        ASSERT_TRUE(testsupport::pumpUntil([&] { return !w->hasFocus(); }, testsupport::eventLimitMs));
        const QImage without = w->grab().toImage();
        w->setFocus(Qt::ActiveWindowFocusReason);
        ASSERT_TRUE(testsupport::pumpUntil([&] { return w->hasFocus(); }, testsupport::eventLimitMs));
        EXPECT_NE(w->grab().toImage(), without);
    }
}
