// The server's main window under a window manager: minimised by the window manager (its own key
// or menu, the window having no minimise box), it is hidden, so the tray menu offers Restore,
// and Restore brings it back as a left click on the tray icon does. Skipped without an X server
// and window manager.

#include "platform/text/cp1251.h"
#include "server/app/mainform.h"
#include "support/nullmonitorservice.h"
#include "support/tempdir.h"
#include "support/x11.h"

#include <QAction>
#include <QTemporaryDir>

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

bool iconic(QWidget *w)
{
    const std::vector<uint32_t> s = x11::cardinals(xcb_window_t(w->winId()), "WM_STATE");
    return !s.empty() && s[0] == 3;
}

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
    for (const char *way : {"restore item", "left click on the icon", "restore item again"}) {
        SCOPED_TRACE(way);
        ASSERT_TRUE(x11::showFramed(form.get()));
        EXPECT_FALSE(form->itemRestore->isEnabled()) << "shown";
        // Asked again until done: the window manager may pass over a request that comes while
        // it is still mapping the window.
        ASSERT_TRUE(testsupport::pumpUntil([&] {
            if (!iconic(form.get()))
                askToIconify(form.get());
            testsupport::pumpUntil([&] { return iconic(form.get()); }, 300);
            return iconic(form.get()) && form->isMinimized();
        }, 5000))
            << "iconic " << iconic(form.get()) << " minimised " << form->isMinimized() << " state " << int(form->windowState());
        EXPECT_TRUE(form->itemRestore->isEnabled()) << "minimised: the tray menu offers Restore";
        if (QString(way).contains("click"))
            form->RzTrayIcon1LButtonDown();
        else
            form->itemRestore->trigger();
        EXPECT_TRUE(testsupport::pumpUntil([&] { return x11::framed(form.get()) && !form->isMinimized(); }, 5000))
            << "back on the screen";
        EXPECT_FALSE(form->itemRestore->isEnabled());
    }
}

TEST_F(X11MainForm, ShownAtTheStartItHasTheKeyboard)
{
    // Beside a notification area, so without a taskbar button, shown as the program shows it.
    auto form = start();
    form->show();
    EXPECT_TRUE(testsupport::pumpUntil([&] { return x11::activeOnScreen(form.get()); }, 5000))
        << "active: " << std::hex << x11::activeWindow() << ", the window " << form->winId();
    EXPECT_NE(QApplication::focusWidget(), nullptr);
}
