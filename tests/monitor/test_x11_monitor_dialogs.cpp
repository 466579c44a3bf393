// The monitor's dialogs under a window manager: the settings and correction dialogs open in the
// middle of the screen, not over the small main window, and the keyboard goes back to the window
// a dialog was opened from. Skipped without an X server and window manager.

#include "common/widgets/settingbox.h"
#include "common/widgets/windowplace.h"
#include "monitor/formcapacity.h"
#include "monitor/formeditcounter.h"
#include "monitor/formoption.h"
#include "monitor/texts.h"

#include "monitorform_fixture.h"
#include "support/focuswalk.h"
#include "support/steps.h"
#include "support/caption.h"
#include "support/x11.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QThread>
#include <QLineEdit>
#include <QToolButton>

using namespace monitor;
using testsupport::captionsOf;
using testsupport::letterOf;
using testsupport::uniqueLetters;

namespace {

class X11MonitorDialogs : public testsupport::MonitorFormTest {
protected:
    void SetUp() override
    {
        OVI_NEED_X11();
        MonitorFormTest::SetUp();
    }
    // How far the framed window stands from the middle of the work area once the placement that
    // follows the frame has brought it within near, or when it never does.
    int offCentre(QWidget *w, int near)
    {
        if (!x11::showFramed(w))
            return 100000;
        const auto off = [&] {
            return (x11::frameOnScreen(w).center() - common::screenWorkArea().center()).manhattanLength();
        };
        pumpUntil([&] { return off() <= near; }, testsupport::eventLimitMs);
        const int last = off();
        w->hide();
        return last;
    }
    // The real dialogs over the main window shown as the operator has it beside a notification
    // area (so without a taskbar button), with another program's window on the screen.
    bool showBesideAnotherProgram(const x11::OtherProgramWindow &other)
    {
        if (!pumpUntil([&] { return other.framed(); }, testsupport::eventLimitMs))
            return false;
        common::setModalHandler({});
        monitor::MonitorEnvironment e = env();
        e.trayAvailable = [] { return true; };
        form = std::make_unique<monitor::TMainForm>(e);
        return x11::showFramed(form.get());
    }
};

} // namespace

TEST_F(X11MonitorDialogs, SettingsAndCorrectionOpenInTheMiddleOfTheScreen)
{
    // The main window where it lives: a small toolbar at the top of the screen.
    config("[FORMS]\r\nMAIN=0;0\r\n");
    start();
    ASSERT_TRUE(x11::showFramed(form.get()));
    ASSERT_TRUE(pumpUntil([&] { return form->frameGeometry() != form->geometry(); }, testsupport::eventLimitMs)) << "the frame known";
    EXPECT_LT(x11::frameOnScreen(form.get()).top(), 5);
    const int near = 6;
    {
        TFormOption settings(form.get(), form.get());
        EXPECT_LE(offCentre(&settings, near), near) << "settings";
    }
    EXPECT_LE(offCentre(form->FormEditCounter.get(), near), near) << "correction";
}

TEST_F(X11MonitorDialogs, TheKeyboardGoesBackToTheMainWindowAfterEachDialog)
{
    x11::OtherProgramWindow other(QRect(600, 380, 240, 160));
    ASSERT_TRUE(showBesideAnotherProgram(other));
    const auto activate = [&] {
        form->activateWindow();
        return pumpUntil([&] { return x11::activeOnScreen(form.get()); }, testsupport::eventLimitMs);
    };
    struct Case {
        const char *name;
        QList<Qt::Key> keys;   // in the one dialog, each on the control that has the focus then
        std::function<void()> open;
    };
    const auto trigger = [](QAction *a) { return [a] { a->trigger(); }; };
    for (const Case &c : {Case{"settings, Esc", {Qt::Key_Escape}, trigger(form->itemSetup)},
                          Case{"settings, Enter", {Qt::Key_Return}, trigger(form->itemSetup)},
                          Case{"about, Enter", {Qt::Key_Return}, trigger(form->itemAbout)},
                          // No chosen with Tab: Enter answers No, and the monitor goes on.
                          Case{"exit question, Tab, Enter (No)", {Qt::Key_Tab, Qt::Key_Return},
                               [&] { form->BtnExit->click(); }},
                          Case{"exit question, Esc (No)", {Qt::Key_Escape}, [&] { form->BtnExit->click(); }}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(activate());
        x11::expectKeyboardBack(form.get(), other, QList<QList<Qt::Key>>{c.keys}, c.open);
        EXPECT_TRUE(form->isVisible()) << "the monitor goes on";
    }
}

TEST_F(X11MonitorDialogs, ADialogClosedWhileAnotherProgramHasTheKeyboardLeavesItThere)
{
    // The operator opens the settings and goes to another program; the dialog then closes
    // without them (here by the program): the keyboard stays in the other program.
    x11::OtherProgramWindow other(QRect(600, 380, 240, 160));
    ASSERT_TRUE(showBesideAnotherProgram(other));
    form->activateWindow();
    ASSERT_TRUE(pumpUntil([&] { return x11::activeOnScreen(form.get()); }, testsupport::eventLimitMs));

    TFormOption settings(form.get(), form.get());
    bool shown = false, elsewhere = false;
    QTimer::singleShot(0, &settings, [&] {
        shown = pumpUntil([&] { return x11::activeOnScreen(&settings); }, testsupport::eventLimitMs);
        // the operator clicks into the other program, again while the window manager's late
        // activation of the dialog (a loaded machine) takes the keyboard back
        QElapsedTimer sinceClick;
        const auto click = [&] {
            xcb_set_input_focus(x11::connection(), XCB_INPUT_FOCUS_PARENT, other.id(), XCB_CURRENT_TIME);
            xcb_flush(x11::connection());
            sinceClick.start();
        };
        click();
        elsewhere = pumpUntil(
            [&] {
                if (x11::inputFocus() == other.id())
                    return !QApplication::activeWindow();
                if (sinceClick.elapsed() > 500)
                    click();
                return false;
            },
            testsupport::eventLimitMs);
        settings.reject();
    });
    common::execModal(settings);
    ASSERT_TRUE(shown) << "the dialog had the keyboard";
    ASSERT_TRUE(elsewhere) << "the other program took the keyboard";
    // The keyboard must not come back: what the closing queued has run, and the window manager has
    // dealt with the dialog's going.
    ASSERT_TRUE(testsupport::drainPosted());
    ASSERT_TRUE(x11::windowManagerCaughtUp());
    EXPECT_EQ(x11::inputFocus(), other.id()) << "the main window " << std::hex << form->winId();
    EXPECT_NE(QApplication::activeWindow(), form.get());
}

// A refused field: the box stands over the settings dialog, and the keyboard comes back to the
// field with the refused text selected, so that what is typed next replaces it.
TEST_F(X11MonitorDialogs, ARefusedFieldHasTheKeyboardBackWithItsTextSelected)
{
    x11::OtherProgramWindow other(QRect(600, 380, 240, 160));
    ASSERT_TRUE(showBesideAnotherProgram(other));
    form->activateWindow();
    ASSERT_TRUE(pumpUntil([&] { return x11::activeOnScreen(form.get()); }, testsupport::eventLimitMs));
    const QByteArray before = testsupport::readAll(path("config_mnt.ini"));

    struct Case {
        const char *name;
        QWidget *(*field)(TFormOption *);
        QString typed;
        QString message;
    };
    const Case cases[] = {
        {"port", [](TFormOption *d) -> QWidget * { return d->RzEdit2; }, "70000",
         QString(form->InterfaceTexts[tx::st25]).arg("Порт обмена", "0", "65535")},
        {"address", [](TFormOption *d) -> QWidget * { return d->RzEdit1; }, "1.2.3", form->InterfaceTexts[tx::er35]},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto active = [](auto *w) { return w && x11::activeOnScreen(w) ? w : nullptr; };
        const auto settings = [&] { return active(qobject_cast<TFormOption *>(QApplication::activeModalWidget())); };
        const auto box = [&] { return active(qobject_cast<TConfirmForm *>(QApplication::activeModalWidget())); };
        const auto lineOf = [](QWidget *w) {
            auto *line = qobject_cast<QLineEdit *>(w);
            return line ? line : w->findChild<QLineEdit *>();
        };
        QStringList boxes;
        bool overSettings = false, overMain = false;
        QString shown, selected;
        QByteArray after;
        TFormOption *settings_ = nullptr;
        const testsupport::Steps script({
            {"the settings", settings,
             [&] {
                 settings_ = settings();
                 x11::button(c.field(settings()), c.field(settings())->rect().center(), 1);
             }},
            {"the field clicked", [&] { return settings() && QApplication::focusWidget() == c.field(settings()); },
             [&] {
                 QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
                 for (const QChar ch : c.typed) {
                     x11::key(Qt::Key(ch.unicode()), true);
                     x11::key(Qt::Key(ch.unicode()), false);
                 }
                 x11::key(Qt::Key_Return, true);
                 x11::key(Qt::Key_Return, false);
             }},
            {"the box, Enter", box,
             [&] {
                 boxes << box()->Label1->text();
                 overSettings = box()->parentWidget() == qobject_cast<QWidget *>(settings_);
                 overMain = box()->parentWidget() == form.get();
                 x11::key(Qt::Key_Return, true);
             }},
            {"back in the field", [&] { return settings() && QApplication::focusWidget() == c.field(settings()); },
             [&] {
                 x11::key(Qt::Key_Return, false);
                 shown = lineOf(c.field(settings()))->text();
                 selected = lineOf(c.field(settings()))->selectedText();
                 after = testsupport::readAll(path("config_mnt.ini"));
                 x11::key(Qt::Key_Escape, true);
                 x11::key(Qt::Key_Escape, false);
             }},
        }, {}, testsupport::eventLimitMs);
        form->itemSetup->trigger();

        EXPECT_EQ(script.waitingFor(), QString());
        EXPECT_EQ(boxes, QStringList{c.message});
        EXPECT_TRUE(overSettings) << "the box stands over the settings";
        EXPECT_FALSE(overMain);
        EXPECT_EQ(shown, c.typed);
        EXPECT_EQ(selected, c.typed);
        EXPECT_EQ(after, before);
        EXPECT_EQ(testsupport::readAll(path("config_mnt.ini")), before);
        EXPECT_EQ(form->PORT, 1024);
    }
}

TEST_F(X11MonitorDialogs, ShownAtTheStartTheMainWindowHasTheKeyboard)
{
    // Beside a notification area, so without a taskbar button, shown as the program shows it.
    monitor::MonitorEnvironment e = env();
    e.trayAvailable = [] { return true; };
    form = std::make_unique<monitor::TMainForm>(e);
    form->show();
    EXPECT_TRUE(pumpUntil([&] { return x11::activeOnScreen(form.get()); }, testsupport::eventLimitMs))
        << "active: " << std::hex << x11::activeWindow() << ", the window " << form->winId();
}

// The capacity dialog opened from a hall window's menu (a window that never takes the keyboard):
// under the window manager the keys go to its number, Enter saves, and the count shows its capacity.
TEST_F(X11MonitorDialogs, TheCapacityDialogTakesTheKeyboardAndEnterSavesIt)
{
    x11::OtherProgramWindow other(QRect(600, 380, 240, 160));
    ASSERT_TRUE(showBesideAnotherProgram(other));
    addHall("05", "Five");
    ASSERT_TRUE(pumpUntil([&] { return !form->popMonitor->isEmpty(); }));
    form->ViewMonitor(menuItem(2));
    TFormMonitor *w = window("05");
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(x11::showFramed(w) || w->isVisible());

    const auto dialog = [] {
        auto *d = qobject_cast<TFormCapacity *>(QApplication::activeModalWidget());
        return d && x11::activeOnScreen(d) ? d : nullptr;
    };
    QString title;
    const testsupport::Steps script({
        {"the dialog with the keyboard in its number",
         [&] { return dialog() && QApplication::focusWidget() == dialog()->Capacity; },
         [&] {
             title = dialog()->windowTitle();
             for (const Qt::Key k : {Qt::Key_1, Qt::Key_5, Qt::Key_0, Qt::Key_Return}) {
                 x11::key(k, true);
                 x11::key(k, false);
             }
         }},
    }, [] {
        if (QWidget *d = QApplication::activeModalWidget())
            d->close();
    }, testsupport::eventLimitMs);
    w->popPopup();
    w->itemCapacity->trigger();

    EXPECT_EQ(script.waitingFor(), QString());
    EXPECT_EQ(title, QString::fromUtf8("Вместимость зала [05]"));
    EXPECT_EQ(form->Capacity("05"), 150);
    EXPECT_TRUE(configText().contains("[CAPACITY]\r\n05=150\r\n")) << configText().toStdString();
    EXPECT_EQ(w->Value->text(), "05: 0/150");
}

// The main window's toolbar menus work as a menu bar (F10, the menu key, Left and Right, Alt
// letters, Esc); the settings open from the keyboard, Esc leaves them unsaved and Enter saves
// them; the correction takes Enter and Esc. In Russian and in English.
TEST_F(X11MonitorDialogs, TheMenusAndDialogsFromTheKeyboardInBothLanguages)
{
    common::setModalHandler({});
    for (const char *language : {"Rus_mnt.ini", "Eng_mnt.ini"}) {
        SCOPED_TRACE(language);
        config(QString("[MAIN]\r\nTOTRAY=NO\r\n[LANGUAGE]\r\nLANG=%1\r\n").arg(language));
        form = std::make_unique<monitor::TMainForm>(env());
        ASSERT_TRUE(x11::showFramed(form.get()));
        addHall("05", "Five");
        ASSERT_TRUE(pumpUntil([&] { return !form->popMonitor->isEmpty(); }));
        form->activateWindow();
        ASSERT_TRUE(pumpUntil([&] { return x11::activeOnScreen(form.get()); }, testsupport::eventLimitMs));

        const QList<Qt::Key> buttons = uniqueLetters(
            {form->BtnMonitor->text(), form->BtnService->text(), form->BtnHelp->text(), form->BtnExit->text()});
        ASSERT_EQ(buttons.size(), 4);
        EXPECT_EQ(uniqueLetters(captionsOf(form->PopHelp)).size(), 2);
        ASSERT_EQ(uniqueLetters(captionsOf(form->popSetup)).size(), 1);
        EXPECT_EQ(uniqueLetters(captionsOf(form->popTray)).size(), captionsOf(form->popTray).size());
        const QMenu *menus[] = {form->popMonitor, form->popSetup, form->PopHelp};
        const auto open = [&](int i) { return testsupport::onlyOpen({std::begin(menus), std::end(menus)}, i); };
        const auto settings = [] {
            auto *d = qobject_cast<TFormOption *>(QApplication::activeModalWidget());
            return d && x11::activeOnScreen(d) ? d : nullptr;
        };
        // The main window active, the menu the settings came from gone with its own loop, and the
        // click the Alt letter began on its button ended (until then the letter presses nothing).
        const int base = QThread::currentThread()->loopLevel();
        int serviceClicks = 0;
        QObject::connect(form->BtnService, &QToolButton::clicked, form.get(), [&] { ++serviceClicks; });
        const auto mainActive = [&, base] {
            return !QApplication::activeModalWidget() && x11::activeOnScreen(form.get())
                   && QThread::currentThread()->loopLevel() == base && serviceClicks > 0;
        };
        const Qt::Key setupLetter = letterOf(form->itemSetup->text());
        x11::KeyScript script({
            {"F10: the halls", Qt::Key_F10, 0, open(0)},
            {"Right: the service menu", Qt::Key_Right, 0, open(1)},
            {"Right: help", Qt::Key_Right, 0, open(2)},
            {"Right: round to the halls", Qt::Key_Right, 0, open(0)},
            {"Left: round to help", Qt::Key_Left, 0, open(2)},
            {"Esc", Qt::Key_Escape, 0, open(-1)},
            {"the menu key", Qt::Key_Menu, 0, open(0)},
            {"Esc again", Qt::Key_Escape, 0, open(-1)},
            {"Alt and the service letter", buttons[1], XCB_MOD_MASK_1, open(1)},
            {"the settings' letter", setupLetter, 0, [&] { return settings() != nullptr; }},
            {"Esc closes the settings", Qt::Key_Escape, 0, mainActive},
            {"Alt and the service letter again", buttons[1], XCB_MOD_MASK_1, open(1)},
            {"the settings again", setupLetter, 0, [&] { return settings() != nullptr; }},
            {"Alt and the tray box's letter", Qt::Key(0), XCB_MOD_MASK_1,
             [&] { return settings() && settings()->RzCheckBox5->isChecked(); },
             [&] { return letterOf(settings()->RzCheckBox5->text()); }},
            {"Enter in the address saves", Qt::Key_Return, 0, mainActive,
             [&] {
                 settings()->RzEdit1->setFocus(Qt::TabFocusReason);
                 return Qt::Key_Return;
             }},
        });
        ASSERT_TRUE(script.run()) << script.stuck().toStdString();
        EXPECT_TRUE(configText().contains("TOTRAY=YES")) << configText().toStdString();

        // The correction: Enter takes the amount, Esc drops it.
        for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Escape}) {
            TFormEditCounter &d = *form->FormEditCounter;
            d.btnOk->setText(form->InterfaceTexts[tx::sd2]);
            d.btnCancel->setText(form->InterfaceTexts[tx::sd3]);
            d.setResult(-1);
            ASSERT_TRUE(x11::showFramed(&d));
            ASSERT_TRUE(testsupport::showActive(&d));
            EXPECT_EQ(uniqueLetters({d.btnOk->text(), d.btnCancel->text()}).size(), 2);
            d.CValue->setFocus(Qt::TabFocusReason);
            ASSERT_TRUE(pumpUntil([&] { return d.CValue->hasFocus(); }, testsupport::eventLimitMs));
            ASSERT_TRUE(x11::strokes({Qt::Key_7}));
            // The key's release may reach a dialog already closed: what it did is waited for.
            ASSERT_TRUE(x11::key(key, true) && x11::key(key, false));
            EXPECT_TRUE(pumpUntil([&] { return !d.isVisible(); }, testsupport::eventLimitMs));
            EXPECT_EQ(d.result(), key == Qt::Key_Return ? QDialog::Accepted : QDialog::Rejected);
            EXPECT_EQ(d.CValue->value(), 7);
        }
        form.reset();
    }
}
