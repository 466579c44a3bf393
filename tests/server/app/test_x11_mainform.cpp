// The server's main window under a window manager: minimised by the window manager (its own key
// or menu, the window having no minimise box), it is hidden, so the tray menu offers Restore,
// and Restore brings it back as a left click on the tray icon does. Skipped without an X server
// and window manager.

#include "platform/text/cp1251.h"
#include "server/app/mainform.h"
#include "support/nullmonitorservice.h"
#include "support/tempdir.h"
#include "support/x11.h"

#include <QAbstractNativeEventFilter>
#include <QAction>
#include <QApplication>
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
