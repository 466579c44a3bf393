// The monitor's dialogs under a window manager: the settings and correction dialogs open in the
// middle of the screen, not over the small main window. Skipped without an X server and window
// manager.

#include "common/widgets/windowplace.h"
#include "monitor/formeditcounter.h"
#include "monitor/formoption.h"

#include "monitorform_fixture.h"
#include "support/x11.h"

using namespace monitor;

namespace {

class X11MonitorDialogs : public testsupport::MonitorFormTest {
protected:
    void SetUp() override
    {
        OVI_NEED_X11();
        MonitorFormTest::SetUp();
    }
    int offCentre(QWidget *w)
    {
        if (!x11::showFramed(w))
            return 100000;
        pump(100);
        const int off = (x11::frameOnScreen(w).center() - common::screenWorkArea().center()).manhattanLength();
        w->hide();
        return off;
    }
};

} // namespace

TEST_F(X11MonitorDialogs, SettingsAndCorrectionOpenInTheMiddleOfTheScreen)
{
    // The main window where it lives: a small toolbar at the top of the screen.
    config("[FORMS]\r\nMAIN=0;0\r\n");
    start();
    ASSERT_TRUE(x11::showFramed(form.get()));
    pumpUntil([&] { return form->frameGeometry() != form->geometry(); }, 3000);
    EXPECT_LT(x11::frameOnScreen(form.get()).top(), 5);
    const int near = 6;
    {
        TFormOption settings(form.get(), form.get());
        EXPECT_LE(offCentre(&settings), near) << "settings";
    }
    EXPECT_LE(offCentre(form->FormEditCounter.get()), near) << "correction";
}
