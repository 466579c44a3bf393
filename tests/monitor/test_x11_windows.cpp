// The windows as the window manager sees them on X11: no taskbar button for a main window that
// lives in the tray, titles as the programs set them, and hall windows that keep their place when
// "on top" is switched. Runs only on an X server with a window manager (scripts/test starts one
// under Xvfb) and is skipped otherwise; it reads the windows' properties on a connection of its own.

#include "monitorform_fixture.h"
#include "support/x11.h"

#include <QTest>
#include <QToolBar>
#include <QToolButton>

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

using namespace monitor;

namespace {

using x11::atom;
using x11::cardinals;
using x11::Reply;
using x11::root;

Reply<xcb_get_property_reply_t> property(xcb_window_t w, const char *name)
{
    return Reply<xcb_get_property_reply_t>(
        xcb_get_property_reply(x11::connection(), xcb_get_property(x11::connection(), 0, w, atom(name), XCB_ATOM_ANY, 0, 4096),
                               nullptr),
        &std::free);
}

bool hasState(xcb_window_t w, const char *state)
{
    const std::vector<uint32_t> states = cardinals(w, "_NET_WM_STATE");
    return std::find(states.begin(), states.end(), atom(state)) != states.end();
}

QString windowName(xcb_window_t w)
{
    const auto r = property(w, "_NET_WM_NAME");
    if (!r)
        return {};
    return QString::fromUtf8(static_cast<const char *>(xcb_get_property_value(r.get())),
                             xcb_get_property_value_length(r.get()));
}

// The window manager has taken the window in and shows it (ICCCM normal state).
bool managed(xcb_window_t w)
{
    const std::vector<uint32_t> s = cardinals(w, "WM_STATE");
    return !s.empty() && s[0] == 1;
}

QPoint onScreen(xcb_window_t w)
{
    const Reply<xcb_translate_coordinates_reply_t> r(
        xcb_translate_coordinates_reply(x11::connection(), xcb_translate_coordinates(x11::connection(), w, root(), 0, 0),
                                        nullptr),
        &std::free);
    return r ? QPoint(r->dst_x, r->dst_y) : QPoint(-1, -1);
}

xcb_window_t idOf(QWidget *w) { return xcb_window_t(w->winId()); }

class X11Windows : public testsupport::MonitorFormTest {
protected:
    void SetUp() override
    {
        OVI_NEED_X11();
        MonitorFormTest::SetUp();
    }

    bool shown(QWidget *w) { return pumpUntil([&] { return managed(idOf(w)); }, testsupport::eventLimitMs); }
};

} // namespace

TEST_F(X11Windows, AMainWindowInTheTrayHasNoTaskbarButton)
{
    for (bool tray : {true, false}) {
        SCOPED_TRACE(tray ? "tray" : "no tray");
        monitor::MonitorEnvironment e = env();
        e.trayAvailable = [tray] { return tray; };
        form = std::make_unique<TMainForm>(e);
        // Shown, hidden to the tray and shown again: the window manager drops the state of a
        // hidden window, so each showing sets it anew.
        for (int showing = 0; showing < 2; ++showing) {
            form->show();
            ASSERT_TRUE(shown(form.get()));
            if (tray) {
                EXPECT_TRUE(pumpUntil([&] { return hasState(idOf(form.get()), "_NET_WM_STATE_SKIP_TASKBAR"); }, testsupport::eventLimitMs));
            }
            // Without the tray the state must not come: the window manager has the state it keeps
            // once it has dealt with every request made so far.
            ASSERT_TRUE(x11::windowManagerCaughtUp());
            EXPECT_EQ(hasState(idOf(form.get()), "_NET_WM_STATE_SKIP_TASKBAR"), tray);
            form->hide();
            ASSERT_TRUE(pumpUntil([&] { return !managed(idOf(form.get())); }, testsupport::eventLimitMs));
        }
        form.reset();
    }
}

TEST_F(X11Windows, TitlesAreTheProgramsOwn)
{
    QString title, shownTitle, hallTitle;
    // Named as the programs name the application.
    common::RunProgram(QStringLiteral("MonitorOvimetra"), nullptr, [&]() -> std::unique_ptr<common::TrayWindow> {
        TFormMonitor *w = startWithHallWindow();
        form->show();
        EXPECT_TRUE(shown(form.get()));
        title = form->windowTitle();
        shownTitle = windowName(idOf(form.get()));
        if (w && shown(w))
            hallTitle = windowName(idOf(w));
        form.reset();
        return nullptr;
    });
    EXPECT_FALSE(title.isEmpty());
    EXPECT_EQ(shownTitle.toStdString(), title.toStdString());
    EXPECT_EQ(hallTitle.toStdString(), "Зал №05");
}

TEST_F(X11Windows, OnTopKeepsEveryHallWindowWhereItStands)
{
    config("[MAIN]\r\nTOPMONITOR=NO\r\nBIGMONITOR=NO\r\n[FORMS]\r\n05=300;400\r\n02=120;40\r\n");
    start();
    addHall("02", "Two");
    addHall("05", "Five");
    ASSERT_TRUE(pumpUntil([&] { return form->popMonitor->actions().size() == 4; }));
    form->ViewMonitor(menuItem(0));
    ASSERT_EQ(form->MonitorForms.size(), 2u);
    const std::map<QString, QPoint> places{{"02", QPoint(40, 120)}, {"05", QPoint(400, 300)}};
    for (TFormMonitor *w : form->MonitorForms) {
        ASSERT_TRUE(shown(w));
        ASSERT_TRUE(pumpUntil([&] { return onScreen(idOf(w)) == places.at(w->HallId); }, testsupport::eventLimitMs)) << w->HallId.toStdString();
        ASSERT_TRUE(x11::placeKnown(w)) << w->HallId.toStdString() << ": the program has it at " << w->pos().x() << ","
                                        << w->pos().y();
    }
    for (bool on : {true, false, true}) {
        SCOPED_TRACE(on ? "on top" : "not on top");
        form->SetMonitorsOnTop(on);
        for (TFormMonitor *w : form->MonitorForms) {
            SCOPED_TRACE(w->HallId.toStdString());
            EXPECT_TRUE(pumpUntil([&] { return managed(idOf(w)) && hasState(idOf(w), "_NET_WM_STATE_ABOVE") == on; }, testsupport::eventLimitMs));
            // Any move the window manager makes for the change is made and told to the program.
            ASSERT_TRUE(x11::placeKnown(w));
            EXPECT_TRUE(w->isVisible());
            EXPECT_EQ(onScreen(idOf(w)), places.at(w->HallId));
            EXPECT_EQ(w->pos(), places.at(w->HallId));
        }
    }
}

// The main window keeps the size its texts need and its place: as high as its toolbar from the
// first showing on, through changes of language, and back where it stood when it comes back from
// the tray, though another window has taken that spot meanwhile (the window manager would place
// it anew). Both with the tray start and with the close box.
TEST_F(X11Windows, TheMainWindowKeepsItsSizeAndItsPlace)
{
    for (bool trayStart : {true, false}) {
        SCOPED_TRACE(trayStart ? "hidden at start" : "hidden by the close box");
        config(trayStart ? "[MAIN]\r\nTOTRAY=YES\r\n" : "[MAIN]\r\nTOTRAY=NO\r\n");
        monitor::MonitorEnvironment e = env();
        e.trayAvailable = [] { return true; };
        form = std::make_unique<TMainForm>(e);
        form->show();
        // Where the window manager put the window (its contents' corner on the screen).
        std::optional<QPoint> first;
        ASSERT_TRUE(pumpUntil([&] {
            if (managed(idOf(form.get())))
                first = onScreen(idOf(form.get()));
            return trayStart ? !form->isVisible() : first.has_value();
        }, testsupport::eventLimitMs));
        // Hidden at once, perhaps before the window manager told the program where it put it:
        // once it has dealt with the window, the program knows as much as it ever will. Hidden
        // before the window manager placed it at all (a loaded machine), it stood nowhere: a framed
        // window's contents never have their corner at the screen's, and its place is then the one
        // it is given when it comes back.
        if (!first) {
            ASSERT_TRUE(x11::windowManagerCaughtUp());
            if (form->geometry().topLeft() != QPoint(0, 0))
                first = form->geometry().topLeft();
        }
        const int high = form->height();
        EXPECT_EQ(form->RzToolbar1->geometry(), QRect(0, 0, form->width(), high)) << "the toolbar fills the window";
        if (!trayStart)
            form->close();
        ASSERT_TRUE(pumpUntil([&] { return !managed(idOf(form.get())); }, testsupport::eventLimitMs));

        // Another window where the main window stood.
        QWidget other;
        other.setGeometry(QRect(first.value_or(QPoint(0, 0)), form->size() + QSize(40, 40)));
        ASSERT_TRUE(x11::showFramed(&other));
        form->itemRestoreClick();
        ASSERT_TRUE(shown(form.get()));
        if (first) {
            EXPECT_TRUE(pumpUntil([&] { return onScreen(idOf(form.get())) == *first; }, testsupport::eventLimitMs))
                << "back where it stood: " << onScreen(idOf(form.get())).x() << "," << onScreen(idOf(form.get())).y();
        } else {
            ASSERT_TRUE(pumpUntil([&] { return managed(idOf(form.get())); }, testsupport::eventLimitMs));
            ASSERT_TRUE(x11::windowManagerCaughtUp());
            first = onScreen(idOf(form.get()));
        }

        for (const char *language : {"Eng_mnt.ini", "Rus_mnt.ini", "Eng_mnt.ini"}) {
            SCOPED_TRACE(language);
            form->LoadLanguage(language);
            form->ApplyLanguage();
            ASSERT_TRUE(testsupport::drainPosted());   // the new layout
            // The window must neither move nor change its height: the window manager has dealt
            // with whatever the new layout asked of it.
            ASSERT_TRUE(x11::windowManagerCaughtUp());
            EXPECT_EQ(form->height(), high);
            EXPECT_EQ(form->RzToolbar1->geometry(), QRect(0, 0, form->width(), high)) << "no empty strip";
            for (QToolButton *b : form->RzToolbar1->findChildren<QToolButton *>()) {
                if (b->isVisible()) {
                    EXPECT_GE(b->height(), b->sizeHint().height()) << b->objectName().toStdString();
                }
            }
            EXPECT_EQ(onScreen(idOf(form.get())), *first);
        }
        form.reset();
    }
}
