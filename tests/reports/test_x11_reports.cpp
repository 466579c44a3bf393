// The reports program's windows where a window manager frames them: a stored place keeps the
// whole frame on the work area, the masters open centred on the screen, and a master stays open
// on Esc and usable while its preview is shown, Enter in a master adds to no list but the focused
// button's, after a run the focus is back on "Просмотреть", no single key closes a master beside
// its preview, the preview is worked from the keyboard (Tab through its toolbar, its menu of
// commands, Ctrl+P), the keyboard goes back to the main window after its dialogs, a menu of
// thousands of saved reports stays on the screen, the settings opened at start after an
// unknown database name take the keyboard, a long occupancy preview shows its first page at once
// and goes to its last, and Cancel during its figures leaves nothing behind. Runs only on an X
// server with a window manager (scripts/test starts one under Xvfb) and is skipped otherwise.

#include "common/tables.h"
#include "common/widgets/application.h"
#include "common/widgets/confirmform.h"
#include "common/widgets/dialogs.h"
#include "common/widgets/modal.h"
#include "common/widgets/placement.h"
#include "platform/db/aliases.h"
#include "platform/db/dbf.h"
#include "platform/ini/inifile.h"
#include "reports/app/formwait.h"
#include "reports/app/formoption.h"
#include "reports/app/mainform.h"
#include "reports/app/namedialogs.h"
#include "reports/app/texts.h"
#include "reports/masters/filterlists.h"
#include "reports/masters/masterform.h"
#include "reports/masters/masteroccupancy.h"
#include "reports/masters/masterreport.h"
#include "reports/masters/masterreport2.h"
#include "reports/preview/occupancypreview.h"
#include "reports/preview/pagedview.h"
#include "reports/preview/reportview.h"
#include "support/previewwindow.h"
#include "support/focuswalk.h"
#include "support/occupancytables.h"
#include "support/pump.h"
#include "support/steps.h"
#include "support/tempdir.h"
#include "support/textsfit.h"
#include "support/caption.h"
#include "support/x11.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFileDialog>
#include <QGraphicsView>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPrintDialog>
#include <QProcess>
#include <QToolButton>
#include <QPrintPreviewDialog>
#include <QPrinter>
#include <QPrintPreviewWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>

#include <algorithm>

#include <unistd.h>

using namespace reports;
using testsupport::press;
using testsupport::pumpUntil;
using testsupport::captionsOf;
using testsupport::letterOf;
using testsupport::uniqueLetters;
using testsupport::shownPreview;

namespace {

// The window is shown and Qt knows its frame, which the placement goes by.
bool framed(QWidget *w)
{
    return pumpUntil([w] { return w->isVisible() && w->windowHandle() && !w->windowHandle()->frameMargins().isNull(); },
                     testsupport::eventLimitMs);
}

class X11Reports : public ::testing::Test {
protected:
    void SetUp() override
    {
        OVI_NEED_X11();
        ASSERT_TRUE(program.isValid() && base.isValid());
        QDir().mkpath(program.filePath("Languages"));
        for (const char *name : {"Rus_rpt.ini", "Eng_rpt.ini"})
            QFile::copy(QString(OVI_REPORT_LANGUAGES "/") + name, program.filePath(QString("Languages/") + name));
        qputenv("OVIMETRA_ALIASES", base.filePath("aliases.ini").toLocal8Bit());
        db::AliasRegistry().setDirectory("Ovimetra", base.path());
        tables::createTable(base.path(), tables::spDoor());
        db::Table doors = db::Table::open(base.path(), tables::spDoor().fileName);
        using db::Value;
        doors.appendRow({Value("01"), Value("1"), Value("Главный"), Value("01"), Value("02"), Value(0), Value(0),
                         Value(""), Value(false), Value(false), Value(0), Value(0)});
        common::setModalHandler([](QDialog &) { return 0; });
    }
    void TearDown() override
    {
        form.reset();
        common::setModalHandler({});
        common::setMainWindow(nullptr);
        qunsetenv("OVIMETRA_ALIASES");
    }
    void start(const QString &config)
    {
        QFile f(program.filePath("config_rpt.ini"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(config.toLatin1());
        f.close();
        ReportsEnvironment e;
        e.programDir = program.path();
        e.reportDir = program.path();
        form = std::make_unique<TMainForm>(e);
        common::setMainWindow(form.get());
    }
    MasterEnvironment masterEnv() { return {&form->InterfaceTexts, base.path() + "/", program.filePath("report.xml"), QString()}; }
    // The preview's export as the program sets it up in Russian (built in) or English.
    ExportSettings exportSettings(bool english)
    {
        ExportSettings settings;
        settings.configFile = program.filePath("config_rpt.ini");
        if (english) {
            common::InterfaceTexts texts(reportLanguageKeys());
            common::loadLanguageFile(texts, program.path() + "/", "Eng_rpt.ini");
            settings.texts = engineTexts(texts);
            settings.separator = u',';
        }
        return settings;
    }

    QTemporaryDir program, base;
    std::unique_ptr<TMainForm> form;
};

} // namespace

TEST_F(X11Reports, AFarStoredPlaceKeepsTheWholeFrameOnTheWorkArea)
{
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    for (const char *value : {"5000;5000", "2147483647;-2147483647", "-40;abc"}) {
        SCOPED_TRACE(value);
        start(QString("[FORMS]\r\nMAIN=%1\r\n").arg(value));
        form->show();
        ASSERT_TRUE(framed(form.get()));
        // The placement that follows the frame.
        const bool farCorner = QString(value) == "5000;5000";
        pumpUntil([&] {
            const QRect f = form->frameGeometry();
            return area.contains(f) && (!farCorner || f.bottomRight() == area.bottomRight());
        }, testsupport::eventLimitMs);
        const QRect frame = form->frameGeometry();
        EXPECT_NE(frame, form->geometry()) << "a frame with its title bar";
        EXPECT_TRUE(area.contains(frame)) << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
        if (farCorner) {
            EXPECT_EQ(frame.bottomRight(), area.bottomRight());
        }
        form->hide();
        form.reset();
    }
}

TEST_F(X11Reports, TheMasterOpensCentredKeepsOpenOnEscAndIsUsableBesideItsPreview)
{
    start(QString());
    form->show();
    ASSERT_TRUE(framed(form.get()));
    TMasterReport2 master(masterEnv(), std::nullopt, QString(), 3, form.get());
    common::placeWindow(&master, common::Centred);
    master.setWindowModality(Qt::ApplicationModal);
    master.show();
    ASSERT_TRUE(framed(&master));
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // Centred, or at the work area's edge where it is larger than the screen allows, once the
    // placement that follows the frame has moved it.
    const auto placed = [&](const QRect &f) {
        return (f.width() <= area.width() ? std::abs(f.center().x() - area.center().x()) <= 1 : f.left() == area.left())
            && (f.height() <= area.height() ? std::abs(f.center().y() - area.center().y()) <= 1 : f.top() == area.top());
    };
    pumpUntil([&] { return placed(master.frameGeometry()); }, testsupport::eventLimitMs);
    const QRect frame = master.frameGeometry();
    if (frame.width() <= area.width()) {
        EXPECT_LE(std::abs(frame.center().x() - area.center().x()), 1);
    } else {
        EXPECT_EQ(frame.left(), area.left());
    }
    if (frame.height() <= area.height()) {
        EXPECT_LE(std::abs(frame.center().y() - area.center().y()), 1);
    } else {
        EXPECT_EQ(frame.top(), area.top());
    }

    master.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&master, testsupport::eventLimitMs));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    ASSERT_TRUE(testsupport::drainPosted());   // the master must stay once what the key queued has run
    EXPECT_TRUE(master.isVisible()) << "Esc closed the master";

    // The preview for real: the master takes a click while it is shown.
    common::setModalHandler({});
    master.Lists->btnDoorAdd->click();
    bool checked = false;
    auto *timer = new QTimer(&master);
    QObject::connect(timer, &QTimer::timeout, [&] {
        QPrintPreviewDialog *preview = nullptr;
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (auto *d = qobject_cast<QPrintPreviewDialog *>(w); d && d->isVisible())
                preview = d;
        }
        if (!preview || !preview->windowHandle() || preview->windowHandle()->frameMargins().isNull())
            return;
        timer->stop();
        EXPECT_TRUE(area.contains(preview->frameGeometry()));
        QPushButton *all = master.Lists->btnWeekDayAddAll;
        QTest::mouseClick(master.windowHandle(), Qt::LeftButton, {}, all->mapTo(&master, all->rect().center()));
        EXPECT_EQ(master.Lists->listWeekDay->count(), 7) << "the master was blocked by its preview";
        checked = true;
        preview->close();
    });
    timer->start(50);
    master.btnView->click();
    common::setModalHandler([](QDialog &) { return 0; });
    EXPECT_TRUE(checked);
    EXPECT_TRUE(master.isVisible());
    master.hide();
}

TEST_F(X11Reports, EnterAddsToNoOtherListAndSpaceAfterARunRunsAgainInBothLanguages)
{
    // Names of the full 30 characters beside the short one.
    {
        db::Table doors = db::Table::open(base.path(), tables::spDoor().fileName);
        using db::Value;
        doors.appendRow({Value("02"), Value("2"), Value("Из выставочного зала в главный"), Value("01"), Value("02"),
                         Value(0), Value(0), Value(""), Value(false), Value(false), Value(0), Value(0)});
    }
    // Russian last: the language chosen stays the program's for the tests after this one.
    for (const char *language : {"Eng_rpt.ini", "Rus_rpt.ini"}) {
        SCOPED_TRACE(language);
        start(QString("[LANGUAGE]\r\nLANG=%1\r\n").arg(language));
        form->show();
        ASSERT_TRUE(framed(form.get()));
        for (int kind : {1, 3}) {
            SCOPED_TRACE(kind);
            common::setModalHandler([](QDialog &) { return 0; });
            std::unique_ptr<MasterForm> master;
            if (kind == 1)
                master = std::make_unique<TMasterReport>(masterEnv(), std::nullopt, QString(), kind, form.get());
            else
                master = std::make_unique<TMasterReport2>(masterEnv(), std::nullopt, QString(), kind, form.get());
            common::placeWindow(master.get(), common::Centred);
            master->setWindowModality(Qt::ApplicationModal);
            ASSERT_TRUE(testsupport::showActive(master.get()));
            const QStringList cut = testsupport::cutEntries(master.get())
                                  + testsupport::cutTexts(master.get(), QString("x11_master%1_%2").arg(kind).arg(language));
            EXPECT_TRUE(cut.isEmpty()) << cut.join('\n').toStdString();

            // Enter in every control: only a focused add button adds, to its own list.
            FilterLists &l = *master->Lists;
            const QMap<QWidget *, QListWidget *> own = {
                {l.btnDoorAdd, l.listDoor},       {l.btnDoorAddAll, l.listDoor},   {l.btnWeekDayAdd, l.listWeekDay},
                {l.btnWeekDayAddAll, l.listWeekDay}, {l.btnDayAdd, l.listDay},      {l.btnDayAddAll, l.listDay},
                {l.btnTimeAdd, l.listTime},       {l.btnTimeAddAll, l.listTime},
            };
            l.edtDoor->setCurrentIndex(1);
            const QStringList wrong = testsupport::pressOnEveryControl(master.get(), Qt::Key_Return, [&](QWidget *control) {
                bool ok = true;
                for (QListWidget *list : {l.listDoor, l.listWeekDay, l.listDay, l.listTime}) {
                    ok = ok && (list->count() > 0) == (own.value(control) == list);
                    list->clear();
                }
                ok = ok && master->isVisible() == (control != master->RzButton4);
                if (!master->isVisible())
                    ok = testsupport::showActive(master.get()) && ok;
                return ok;
            });
            EXPECT_TRUE(wrong.isEmpty()) << wrong.join(", ").toStdString();

            // A run from the keyboard with its preview for real; after it Space runs again.
            l.btnDoorAdd->click();
            common::setModalHandler({});
            int previews = 0;
            QStringList during;
            auto *timer = new QTimer(master.get());
            QObject::connect(timer, &QTimer::timeout, [&] {
                for (QWidget *w : QApplication::topLevelWidgets()) {
                    auto *preview = qobject_cast<QPrintPreviewDialog *>(w);
                    if (!preview || !preview->isVisible() || !preview->windowHandle()
                        || preview->windowHandle()->frameMargins().isNull())
                        continue;
                    ++previews;
                    QWidget *f = master->focusWidget();
                    during << QString("%1 %2 %3").arg(master->btnView->isEnabled()).arg(master->btnSave->isEnabled())
                                  .arg(f ? f->objectName() : QString());
                    preview->close();
                }
            });
            timer->start(50);
            master->btnView->setFocus(Qt::TabFocusReason);
            ASSERT_EQ(QApplication::focusWidget(), master->btnView);
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
            EXPECT_EQ(previews, 1);
            EXPECT_EQ(during, QStringList{"1 1 btnView"}) << "view and save usable, the focus where it was";
            EXPECT_TRUE(pumpUntil([&] { return QApplication::focusWidget() == master->btnView; }, testsupport::eventLimitMs))
                << "the focus is back on the view button";
            QWidget *focused = QApplication::focusWidget();
            ASSERT_TRUE(focused);
            QTest::keyClick(focused, Qt::Key_Space);
            EXPECT_TRUE(master->isVisible()) << "Space after the run closed the master";
            EXPECT_EQ(previews, 2) << "Space ran the report again";
            timer->stop();
            master->hide();
        }
        form->hide();
        form.reset();
    }
    common::setModalHandler([](QDialog &) { return 0; });
}

TEST_F(X11Reports, TheKeyboardGoesBackToTheMainWindowAfterEachDialog)
{
    x11::OtherProgramWindow other(QRect(600, 380, 240, 160));   // another program's window
    ASSERT_TRUE(pumpUntil([&] { return other.framed(); }, testsupport::eventLimitMs));
    start(QString());
    common::setModalHandler({});   // the real dialogs
    ASSERT_TRUE(x11::showFramed(form.get()));
    struct Case {
        const char *name;
        QList<Qt::Key> keys;   // in the one dialog, each on the control that has the focus then
        std::function<void()> open;
    };
    const auto trigger = [](QAction *a) { return [a] { a->trigger(); }; };
    for (const Case &c : {Case{"options, closed", {Qt::Key_Close}, trigger(form->itemSetup)},
                          Case{"about, Enter", {Qt::Key_Return}, trigger(form->itemAbout)},
                          // No chosen with Tab: Enter answers No, and the program goes on.
                          Case{"exit question, Tab, Enter (No)", {Qt::Key_Tab, Qt::Key_Return},
                               [&] { form->BtnExit->click(); }},
                          Case{"exit question, Esc (No)", {Qt::Key_Escape}, [&] { form->BtnExit->click(); }}}) {
        SCOPED_TRACE(c.name);
        form->activateWindow();
        ASSERT_TRUE(pumpUntil([&] { return x11::activeOnScreen(form.get()); }, testsupport::eventLimitMs));
        x11::expectKeyboardBack(form.get(), other, QList<QList<Qt::Key>>{c.keys}, c.open);
        EXPECT_TRUE(form->isVisible()) << "the program goes on";
    }
}

namespace {

} // namespace

TEST_F(X11Reports, NoSingleKeyClosesTheMasterBesideItsPreview)
{
    start(QString());
    ASSERT_TRUE(x11::showFramed(form.get()));
    TMasterReport2 master(masterEnv(), std::nullopt, QString(), 3, form.get());
    common::placeWindow(&master, common::Centred);
    master.setWindowModality(Qt::ApplicationModal);
    ASSERT_TRUE(testsupport::showActive(&master));
    common::setModalHandler({});   // the preview for real
    master.Lists->btnDoorAdd->setFocus(Qt::TabFocusReason);
    press(Qt::Key_Space);
    ASSERT_EQ(master.Lists->listDoor->count(), 1);

    // Back in the master from its preview, as Alt+Tab or a click brings it: the keyboard where it
    // was, on "Просмотреть"; Enter and Space run the report again, the master and its list stay.
    QPointer<QPrintPreviewDialog> previous;
    QStringList back;
    const auto previewUp = [&] {
        QPrintPreviewDialog *p = shownPreview();
        return p && p != previous && x11::framed(p) && x11::activeOnScreen(p);
    };
    const auto toTheMaster = [&] {
        previous = shownPreview();
        master.activateWindow();
    };
    const auto pressInTheMaster = [&](Qt::Key key) {
        return [&, key] {
            QWidget *f = QApplication::focusWidget();
            back << QString("%1 %2 %3").arg(master.btnView->isEnabled()).arg(master.btnSave->isEnabled())
                        .arg(f ? f->objectName() : QString());
            press(key);
        };
    };
    testsupport::Steps steps({{"first preview", previewUp, toTheMaster},
                              {"master active", [&] { return x11::activeOnScreen(&master); }, pressInTheMaster(Qt::Key_Return)},
                              {"second preview", previewUp, toTheMaster},
                              {"master active again", [&] { return x11::activeOnScreen(&master); },
                               pressInTheMaster(Qt::Key_Space)},
                              {"third preview", previewUp, [] { press(Qt::Key_Escape); }}},
                             [] { TReportView::ClosePreview(); }, testsupport::eventLimitMs);
    master.btnView->setFocus(Qt::TabFocusReason);
    press(Qt::Key_Space);
    common::setModalHandler([](QDialog &) { return 0; });
    EXPECT_EQ(steps.waitingFor().toStdString(), "");
    EXPECT_EQ(back.join(" | ").toStdString(), "1 1 btnView | 1 1 btnView") << "view and save usable, the focus on view";
    EXPECT_TRUE(master.isVisible()) << "one key closed the master";
    EXPECT_EQ(master.Lists->listDoor->count(), 1) << "the chosen doors are gone";
    EXPECT_EQ(shownPreview(), nullptr);
    master.hide();
}

TEST_F(X11Reports, ThePreviewIsWorkedFromTheKeyboard)
{
    start(QString());
    ASSERT_TRUE(x11::showFramed(form.get()));
    tables::ensureReportTable(base.path());
    {
        db::Table t = db::Table::open(base.path(), "Report.dbf");
        for (int i = 1; i <= 60; ++i)
            t.appendRow({db::Value(QString("01:1: Главный %1 >").arg(i)), db::Value(qint64(i))});
    }
    common::setModalHandler({});
    const QString pdf = base.filePath("keys.pdf");
    QStringList reached, menus;
    QPrintPreviewDialog *preview = nullptr;
    const auto tabRound = [&] {
        for (int i = 0; i < 40; ++i) {
            press(Qt::Key_Tab);
            if (auto *b = qobject_cast<QToolButton *>(QApplication::focusWidget()); b && b->defaultAction())
                reached << b->defaultAction()->text();
        }
    };
    const auto menuOpen = [] { return qobject_cast<QMenu *>(QApplication::activePopupWidget()); };
    const auto closeMenu = [&](Qt::Key next, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        return [&, next, modifiers] {
            QMenu *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
            menus << QString::number(menu->actions().size());
            QTest::keyClick(menu, Qt::Key_Escape);
            ASSERT_TRUE(testsupport::pumpUntil([&] { return !QApplication::activePopupWidget(); }, testsupport::eventLimitMs));
            press(next, modifiers);
        };
    };
    testsupport::Steps steps(
        {{"preview active",
          [&] {
              preview = shownPreview();
              return preview && x11::framed(preview) && x11::activeOnScreen(preview);
          },
          [&] {
              tabRound();
              press(Qt::Key_F10);
          }},
         {"menu on F10", menuOpen, closeMenu(Qt::Key_Menu)},
         {"menu on the menu key", menuOpen, closeMenu(Qt::Key_P, Qt::ControlModifier)},
         {"print dialog",
          [] {
              auto *d = qobject_cast<QPrintDialog *>(QApplication::activeModalWidget());
              return d && x11::activeOnScreen(d);
          },
          [&] {
              auto *output = QApplication::activeModalWidget()->findChild<QLineEdit *>("filename");
              ASSERT_TRUE(output);
              // Set, not typed: the file name completer's list would take the Enter.
              output->setText(pdf);
              output->setFocus();
              press(Qt::Key_Return);

          }},
         {"printed, the keyboard back in the preview",
          [&] { return QFile::exists(pdf) && !QApplication::activeModalWidget() && x11::activeOnScreen(preview); },
          [] { press(Qt::Key_Escape); }}},
        [] { TReportView::ClosePreview(); }, testsupport::eventLimitMs);
    TReportView view(base.path(), PreviewText{}, "x");
    view.Preview();
    common::setModalHandler([](QDialog &) { return 0; });
    EXPECT_EQ(steps.waitingFor().toStdString(), "");
    for (const char *command : {"Fit width", "Fit page", "Zoom out", "Zoom in", "Portrait", "Landscape", "Next page",
                                "Last page", "Show single page", "Show facing pages", "Show overview of all pages",
                                "Page setup", "Print", "Экспорт…"})
        EXPECT_TRUE(reached.contains(command)) << "Tab does not reach " << command;
    // 16 buttons (Export beside Print) and the toolbar's 5 separators.
    EXPECT_EQ(menus.join(" ").toStdString(), "21 21") << "F10 and the menu key open the toolbar's commands";
    QProcess info;
    info.start("pdfinfo", {pdf});
    ASSERT_TRUE(info.waitForFinished(testsupport::eventLimitMs));
    EXPECT_TRUE(QString::fromUtf8(info.readAllStandardOutput()).contains("A4")) << "Ctrl+P printed the report";
}

// 2,000 saved definitions of a kind, the menu dropped down from the toolbar button by the
// keyboard as the window manager shows it: on the screen, and every definition reached by the
// keys and opened by Enter.
TEST_F(X11Reports, TheMenuOfThousandsOfSavedReportsStaysOnTheScreen)
{
    const int count = 2000;
    QString body = "<?xml version=\"1.0\" encoding=\"windows-1251\" standalone=\"yes\" ?>\r\n<reports>";
    for (int i = 1; i <= count; ++i)
        body += QString("<report name=\"Report %1\"><type>1</type><periods><razd>False</razd>"
                        "<value>01.2024-02.2024</value></periods></report>").arg(i, 4, 10, QChar(u'0'));
    body += "</reports>\r\n";
    {
        QFile f(program.filePath("report.xml"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(body.toLatin1());
    }
    QStringList opened;
    ReportsEnvironment e;
    e.programDir = program.path();
    e.reportDir = program.path();
    e.openMaster = [&opened](int, const std::optional<Report> &saved) { opened << (saved ? saved->name : QString()); };
    form = std::make_unique<TMainForm>(e);
    common::setMainWindow(form.get());
    ASSERT_TRUE(x11::showFramed(form.get()));
    form->activateWindow();
    ASSERT_TRUE(pumpUntil([&] { return x11::activeOnScreen(form.get()); }, testsupport::eventLimitMs));
    const QRect screen = form->screen()->availableGeometry();
    QStringList faults;
    int reached = 0;
    QTimer::singleShot(0, [&] {
        const auto popup = [] { return qobject_cast<QMenu *>(QApplication::activePopupWidget()); };
        if (!pumpUntil([&] { return popup() == form->pm2; }, testsupport::eventLimitMs)) {
            faults << "no menu";
            return;
        }
        QTest::keyClick(popup(), Qt::Key_Down);   // the first kind
        QTest::keyClick(popup(), Qt::Key_Right);
        QMenu *menu = form->SavedMenu(1);
        if (!pumpUntil([&] { return popup() == menu && menu->isVisible(); }, testsupport::eventLimitMs)) {
            faults << "no submenu";
            QApplication::activePopupWidget()->close();
            return;
        }
        for (int i = 0; i < count; ++i) {
            QTest::keyClick(menu, i == 0 ? Qt::Key_Home : Qt::Key_Down);
            QAction *active = menu->activeAction();
            if (active && active->data().toString() == QString("Report %1").arg(i + 1, 4, 10, QChar(u'0'))
                && menu->rect().contains(menu->actionGeometry(active)) && screen.contains(menu->geometry()))
                ++reached;
        }
        QTest::keyClick(menu, Qt::Key_Return);
    });
    form->BtnReport->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), form->BtnReport);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);   // returns once the menu has closed
    EXPECT_EQ(faults, QStringList());
    EXPECT_EQ(reached, count) << "every definition highlighted in view on the screen";
    pumpUntil([&] { return !opened.isEmpty(); }, testsupport::eventLimitMs);
    EXPECT_EQ(opened, QStringList{"Report 2000"});
}

// An unknown database name at start, under the window manager with nothing else shown: the
// message, then the settings take the keyboard with the name ready to be typed; a name whose
// database opens and Enter go on with the start.
TEST_F(X11Reports, AfterAnUnknownNameAtStartTheSettingsTakeTheKeyboard)
{
    common::setModalHandler({});   // the real dialogs
    QFile f(program.filePath("config_rpt.ini"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[DATABASE]\r\nALIAS=Missing\r\n");
    f.close();
    QStringList seen;
    auto *timer = new QTimer;
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [&seen, timer] {
        QWidget *modal = QApplication::activeModalWidget();
        QWidget *focused = QApplication::focusWidget();
        if (!modal || QApplication::activeWindow() != modal || !focused || focused->window() != modal)
            return;
        seen << QString(modal->metaObject()->className()) + " " + focused->objectName();
        if (seen.size() == 1) {
            QTest::keyClick(focused, Qt::Key_Return);   // the message
        } else {
            timer->stop();
            QTest::keyClicks(focused, "Ovimetra");   // typed over the selected name
            QTest::keyClick(focused, Qt::Key_Return);
        }
    });
    timer->start();
    ReportsEnvironment e;
    e.programDir = program.path();
    e.reportDir = program.path();
    try {
        form = std::make_unique<TMainForm>(e);
    } catch (const common::StartFailure &) {
        ADD_FAILURE() << "the start ended";
    }
    timer->stop();
    delete timer;
    ASSERT_EQ(seen.size(), 2);
    EXPECT_TRUE(seen[0].startsWith("QMessageBox")) << seen[0].toStdString();
    EXPECT_EQ(seen[1], "reports::TFormOption RzEdit1");
    ASSERT_TRUE(form);
    EXPECT_EQ(form->ALIAS, "Ovimetra");
}

// The export from the keyboard as the window manager shows it, in both languages: Ctrl+E opens
// the file window with the keyboard in the name (the report's name offered), a name typed and
// Enter write the file; Tab reaches the form, Down chooses CSV and the name follows; the question
// before a file is replaced takes the keyboard, No goes back to the file window, Esc back to the
// preview, which has the keyboard again.
TEST_F(X11Reports, ThePreviewExportsFromTheKeyboardInBothLanguages)
{
    tables::ensureReportTable(base.path());
    {
        db::Table t = db::Table::open(base.path(), "Report.dbf");
        for (int i = 1; i <= 3; ++i)
            t.appendRow({db::Value(QString("01:1: Главный %1 >").arg(i)), db::Value(qint64(i * 100))});
    }
    common::setModalHandler({});
    for (const bool english : {false, true}) {
        SCOPED_TRACE(english ? "English" : "Russian");
        const ExportSettings settings = exportSettings(english);
        const QString folder = base.filePath(english ? "en" : "ru");
        QDir().mkpath(folder);
        PreviewText text;
        text.title = "Неделя";
        text.periodName = "2026-12-07_2026-12-13";
        text.nameHeading = "Name";
        text.valueHeading = "Value";
        QPrintPreviewDialog *preview = nullptr;
        QString offered, afterForm, question;
        const auto fileWindow = [] {
            auto *d = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            return d && x11::activeOnScreen(d) ? d : nullptr;
        };
        const auto typeName = [&](const QString &name) {
            return [&, name] {
                auto *edit = qobject_cast<QLineEdit *>(QApplication::focusWidget());
                ASSERT_TRUE(edit) << "the keyboard is in the name";
                afterForm = edit->text();
                edit->selectAll();
                // Set, not typed: the name completer's list would take the Enter.
                edit->insert(name);
                press(Qt::Key_Return);
            };
        };
        testsupport::Steps steps(
            {{"preview active",
              [&] {
                  preview = shownPreview();
                  return preview && x11::framed(preview) && x11::activeOnScreen(preview);
              },
              [] { press(Qt::Key_E, Qt::ControlModifier); }},
             {"file window", fileWindow,
              [&] {
                  auto *edit = qobject_cast<QLineEdit *>(QApplication::focusWidget());
                  ASSERT_TRUE(edit);
                  offered = edit->text();
                  typeName(folder + "/week")();
              }},
             {"workbook written, preview active",
              [&] { return QFile::exists(folder + "/week.xlsx") && !QApplication::activeModalWidget() && x11::activeOnScreen(preview); },
              [] { press(Qt::Key_E, Qt::ControlModifier); }},
             {"file window again", fileWindow,
              [] {
                  press(Qt::Key_Tab);
                  press(Qt::Key_Down);
                  press(Qt::Key_Backtab);
              }},
             {"the name follows the form",
              [&] { return fileWindow() && qobject_cast<QLineEdit *>(QApplication::focusWidget()); },
              typeName("week.csv")},
             {"csv written", [&] { return QFile::exists(folder + "/week.csv") && x11::activeOnScreen(preview); },
              [] { press(Qt::Key_E, Qt::ControlModifier); }},
             {"file window a third time", fileWindow, typeName("week.csv")},
             {"the question",
              [] {
                  auto *d = qobject_cast<TConfirmForm *>(QApplication::activeModalWidget());
                  return d && x11::activeOnScreen(d) ? d : nullptr;
              },
              [&] {
                  question = qobject_cast<TConfirmForm *>(QApplication::activeModalWidget())->Label1->text();
                  press(Qt::Key_Tab);
                  press(Qt::Key_Return);
              }},
             {"the file window after No", fileWindow, [] { press(Qt::Key_Escape); }},
             {"back in the preview", [&] { return !QApplication::activeModalWidget() && x11::activeOnScreen(preview); },
              [] { press(Qt::Key_Escape); }}},
            [] { TReportView::ClosePreview(); }, testsupport::eventLimitMs);
        TReportView view(base.path(), text, "x");
        view.setExport(settings);
        view.Preview();
        EXPECT_EQ(steps.waitingFor().toStdString(), "");
        EXPECT_EQ(offered, "Неделя 2026-12-07_2026-12-13.xlsx");
        EXPECT_TRUE(afterForm.endsWith(".csv")) << afterForm.toStdString();
        EXPECT_EQ(question, english ? "The file '" + folder + "/week.csv' already exists. Replace it?"
                                    : "Файл '" + folder + "/week.csv' уже существует. Заменить его?");
        QFile csv(folder + "/week.csv");
        ASSERT_TRUE(csv.open(QIODevice::ReadOnly));
        EXPECT_TRUE(csv.readAll().contains(english ? "01:1: Главный 2 >,200" : "01:1: Главный 2 >;200"));
        QFile::remove(settings.configFile);
    }
    common::setModalHandler([](QDialog &) { return 0; });
}

namespace {
// Where the window manager stacks the window among the program's: its place from the bottom in
// _NET_CLIENT_LIST_STACKING, -1 when it is not there.
int stackedAt(QWidget *w)
{
    const std::vector<uint32_t> stacking = x11::cardinals(x11::root(), "_NET_CLIENT_LIST_STACKING");
    const auto at = std::find(stacking.begin(), stacking.end(), uint32_t(w->winId()));
    return at == stacking.end() ? -1 : int(at - stacking.begin());
}
} // namespace

// A refused export, from the keyboard in both languages: the refusal is the preview's box, and
// the preview stays above the master and the main window under it; OK goes back to the file
// window with the name as typed; Esc back to the preview; the refused folder is not remembered.
TEST_F(X11Reports, ARefusedExportGoesBackToTheFileWindowOverThePreviewInBothLanguages)
{
    tables::ensureReportTable(base.path());
    {
        db::Table t = db::Table::open(base.path(), "Report.dbf");
        t.appendRow({db::Value(QString("01:1: Главный >")), db::Value(qint64(100))});
    }
    start(QString());
    form->show();
    ASSERT_TRUE(framed(form.get()));
    // As the program shows a master: modal, over the main window.
    TMasterReport2 master(masterEnv(), std::nullopt, QString(), 3, form.get());
    master.setWindowModality(Qt::ApplicationModal);
    master.show();
    ASSERT_TRUE(framed(&master));
    common::setModalHandler({});
    for (const bool english : {false, true}) {
        SCOPED_TRACE(english ? "English" : "Russian");
        const ExportSettings settings = exportSettings(english);
        PreviewText text;
        text.title = "Неделя";
        QPrintPreviewDialog *preview = nullptr;
        QString refusal, nameAfter, folderAfter;
        const QWidget *boxOwner = nullptr;
        bool previewOnTop = false;
        const auto fileWindow = [] {
            auto *d = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            return d && x11::activeOnScreen(d) ? d : nullptr;
        };
        testsupport::Steps steps(
            {{"preview active",
              [&] {
                  preview = shownPreview();
                  // Beside a modal master the window manager may leave the keyboard there: a click would
                  // bring it to the preview.
                  if (preview && x11::framed(preview) && QApplication::activeWindow() != preview)
                      preview->activateWindow();
                  return preview && x11::framed(preview) && x11::activeOnScreen(preview);
              },
              [] { press(Qt::Key_E, Qt::ControlModifier); }},
             {"file window", fileWindow,
              [] {
                  auto *edit = qobject_cast<QLineEdit *>(QApplication::focusWidget());
                  ASSERT_TRUE(edit) << "the keyboard is in the name";
                  edit->selectAll();
                  edit->insert("/proc/week");
                  press(Qt::Key_Return);
              }},
             {"the refusal, the preview under it",
              [&] {
                  auto *d = qobject_cast<TConfirmForm *>(QApplication::activeModalWidget());
                  if (!d || !x11::activeOnScreen(d))
                      return false;
                  // The window manager restacks on the box's map: wait until it has placed it.
                  const int box = stackedAt(d), shownAt = stackedAt(preview);
                  previewOnTop = shownAt > stackedAt(&master) && shownAt > stackedAt(form.get());
                  return box > shownAt;
              },
              [&] {
                  auto *d = qobject_cast<TConfirmForm *>(QApplication::activeModalWidget());
                  refusal = d->Label1->text();
                  boxOwner = d->parentWidget();
                  press(Qt::Key_Return);
              }},
             {"the file window again", fileWindow,
              [&] {
                  auto *edit = qobject_cast<QLineEdit *>(QApplication::focusWidget());
                  nameAfter = edit ? edit->text() : QString();
                  folderAfter = fileWindow()->directory().absolutePath();
                  press(Qt::Key_Escape);
              }},
             {"back in the preview",
              [&] { return QApplication::activeModalWidget() == &master && x11::activeOnScreen(preview); },
              [] { press(Qt::Key_Escape); }}},
            [] { TReportView::ClosePreview(); }, testsupport::eventLimitMs);
        TReportView view(base.path(), text, "x");
        view.setExport(settings);
        view.Preview(&master);
        EXPECT_EQ(steps.waitingFor().toStdString(), "");
        EXPECT_EQ(boxOwner, preview) << "the box is the preview's";
        EXPECT_TRUE(previewOnTop) << "the master or the main window was raised above the preview";
        EXPECT_TRUE(refusal.startsWith(english ? "The report was not saved to the file '/proc/week.xlsx'"
                                               : "Отчет не сохранен в файл '/proc/week.xlsx'"))
            << refusal.toStdString();
        EXPECT_EQ(nameAfter, "week") << "the name as typed";
        EXPECT_EQ(folderAfter, "/proc");
        QFile config(settings.configFile);
        EXPECT_FALSE(config.open(QIODevice::ReadOnly) && config.readAll().contains("/proc"))
            << "a folder that refused the file is not offered again";
    }
    common::setModalHandler([](QDialog &) { return 0; });
    master.hide();
}

// The hall occupancy master worked from the keyboard: a hall added and the report run by keys,
// the wait window and then the preview in front of the master and active, the master usable
// beside it, and the keyboard back on "Просмотреть" in the master after it.
TEST_F(X11Reports, TheOccupancyMasterRunsFromTheKeyboardAndItsPreviewComesInFront)
{
    {
        tables::createTable(base.path(), tables::spArea());
        db::Table halls = db::Table::open(base.path(), tables::spArea().fileName);
        using db::Value;
        halls.appendRow({Value("01"), Value("Фойе"), Value(""), Value(false), Value(false), Value(qint64(40))});
        const QDate today = QDate::currentDate();
        tables::ensureOccupancyTable(base.path(), today);
        db::Table minutes = db::Table::open(base.path(), tables::occupancyTableName(today));
        minutes.appendRow({Value("01"), Value("00:00"), Value(qint64(3)), Value(qint64(41)), Value(qint64(5))});
    }
    start(QString());
    ASSERT_TRUE(x11::showFramed(form.get()));
    TMasterOccupancy master(masterEnv(), std::nullopt, QString(), form.get());
    common::placeWindow(&master, common::Centred);
    master.setWindowModality(Qt::ApplicationModal);
    ASSERT_TRUE(testsupport::showActive(&master));
    EXPECT_EQ(QApplication::focusWidget(), master.btnLDay);
    common::setModalHandler({});   // the preview for real
    // Tab to the hall list's Add and Enter on it, then on to View.
    while (QApplication::focusWidget() != master.Lists->btnDoorAdd)
        press(Qt::Key_Tab);
    press(Qt::Key_Return);
    ASSERT_EQ(master.Lists->listDoor->count(), 1);
    while (QApplication::focusWidget() != master.btnView)
        press(Qt::Key_Tab);

    QStringList back;
    int hallsShown = 0;
    testsupport::Steps steps(
        {{"preview in front",
          [] {
              QPrintPreviewDialog *p = shownPreview();
              return p && x11::framed(p) && x11::activeOnScreen(p);
          },
          [&] {
              hallsShown = shownOccupancy() ? int(shownOccupancy()->result().halls.size()) : -1;
              master.activateWindow();
          }},
         {"master active beside it", [&] { return x11::activeOnScreen(&master); },
          [&] {
              QWidget *f = QApplication::focusWidget();
              back << QString("%1 %2").arg(master.btnView->isEnabled()).arg(f ? f->objectName() : QString());
              press(Qt::Key_Escape);   // kept open
              TReportView::ClosePreview();
          }}},
        [] { TReportView::ClosePreview(); }, testsupport::eventLimitMs);
    press(Qt::Key_Return);
    common::setModalHandler([](QDialog &) { return 0; });
    EXPECT_EQ(steps.waitingFor().toStdString(), "");
    EXPECT_EQ(hallsShown, 1);
    EXPECT_EQ(back, QStringList{"1 btnView"}) << "the master usable, the focus on view";
    EXPECT_TRUE(master.isVisible());
    EXPECT_EQ(shownPreview(), nullptr);
    master.hide();
}

// A damaged day of the record, from the keyboard in both languages: the box names the table and
// the reason before the preview, Enter closes it, and the preview then comes in front with the
// note under its table; the box's text is whole.
TEST_F(X11Reports, ADamagedDayOfTheOccupancyRecordIsNamedBeforeThePreview)
{
    const QDate today = QDate::currentDate();
    {
        tables::createTable(base.path(), tables::spArea());
        db::Table halls = db::Table::open(base.path(), tables::spArea().fileName);
        using db::Value;
        halls.appendRow({Value("01"), Value("Фойе"), Value(""), Value(false), Value(false), Value(qint64(40))});
        testsupport::makeOccupancyTable(base.path(), today, true);
        db::Table minutes = db::Table::open(base.path(), tables::occupancyTableName(today));
        testsupport::appendOccupancy(minutes, {"01", "00:00", 3, 41, 5, 40});
    }
    // The header counts a row the file does not hold: cut short.
    const QString table = db::Table::find(base.path(), tables::occupancyTableName(today));
    {
        QFile f(table);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.seek(4));
        f.write(QByteArray("\x02\x00\x00\x00", 4));
    }
    const QString name = QFileInfo(table).fileName();
    // Russian last: the language chosen stays the program's for the tests after this one.
    for (const char *language : {"Eng_rpt.ini", "Rus_rpt.ini"}) {
        SCOPED_TRACE(language);
        start(QString("[LANGUAGE]\r\nLANG=%1\r\n").arg(language));
        ASSERT_TRUE(x11::showFramed(form.get()));
        TMasterOccupancy master(masterEnv(), std::nullopt, QString(), form.get());
        common::placeWindow(&master, common::Centred);
        master.setWindowModality(Qt::ApplicationModal);
        ASSERT_TRUE(testsupport::showActive(&master));
        common::setModalHandler({});
        while (QApplication::focusWidget() != master.Lists->btnDoorAdd)
            press(Qt::Key_Tab);
        press(Qt::Key_Return);
        while (QApplication::focusWidget() != master.btnView)
            press(Qt::Key_Tab);
        QString said, note;
        QStringList cut;
        testsupport::Steps steps(
            {{"the box in front",
              [] {
                  auto *d = qobject_cast<TConfirmForm *>(QApplication::activeModalWidget());
                  return d && x11::activeOnScreen(d) ? d : nullptr;
              },
              [&] {
                  auto *d = qobject_cast<TConfirmForm *>(QApplication::activeModalWidget());
                  said = d->Label1->text();
                  cut = testsupport::cutTexts(d, QString("x11_occupancy_damaged_%1").arg(language));
                  press(Qt::Key_Return);
              }},
             {"preview in front",
              [] {
                  QPrintPreviewDialog *p = shownPreview();
                  return p && x11::framed(p) && x11::activeOnScreen(p);
              },
              [&] {
                  note = shownOccupancy() ? shownOccupancy()->table.notes.join('\n') : QString();
                  if (const QString shots = qEnvironmentVariable("OVI_SHOTS"); !shots.isEmpty())
                      shownPreview()->grab().save(QDir(shots).filePath(QString("x11_occupancy_preview_%1.png").arg(language)));
                  TReportView::ClosePreview();
              }}},
            [] { TReportView::ClosePreview(); }, testsupport::eventLimitMs);
        press(Qt::Key_Return);
        common::setModalHandler([](QDialog &) { return 0; });
        EXPECT_EQ(steps.waitingFor().toStdString(), "");
        EXPECT_TRUE(said.contains(name)) << said.toStdString();
        EXPECT_TRUE(said.contains(QString(language) == "Rus_rpt.ini" ? "файл короче, чем говорит заголовок"
                                                                   : "the file is shorter than its header says"))
            << said.toStdString();
        EXPECT_TRUE(cut.isEmpty()) << cut.join('\n').toStdString();
        EXPECT_EQ(note, said) << "the same words under the table";
        master.hide();
    }
}

// The chain database chosen in the settings from the keyboard, in both languages: Tab reaches the
// connection string, Enter saves it into config_rpt.ini and the main window's title names the
// chain. OVI_SCREENSHOTS=folder keeps a picture of the dialog per language.
TEST_F(X11Reports, TheChainIsChosenInTheSettingsFromTheKeyboardInBothLanguages)
{
    for (const char *language : {"Rus_rpt.ini", "Eng_rpt.ini"}) {
        SCOPED_TRACE(language);
        form.reset();
        start(QStringLiteral("[DATABASE]\r\nALIAS=Ovimetra\r\n[LANGUAGE]\r\nLANG=%1\r\n").arg(QLatin1String(language)));
        common::setModalHandler({});   // the real dialogs
        ASSERT_TRUE(x11::showFramed(form.get()));
        const QString chain = QStringLiteral("host=db.example dbname=chain user=ovimetra_reader_hq");
        QStringList seen;
        int tabs = 0;
        auto *timer = new QTimer;
        timer->setInterval(20);
        QObject::connect(timer, &QTimer::timeout, [&] {
            QWidget *modal = QApplication::activeModalWidget();
            QWidget *focused = QApplication::focusWidget();
            if (!modal || QApplication::activeWindow() != modal || !focused || focused->window() != modal)
                return;
            const QString where = QString(modal->metaObject()->className()) + u' ' + focused->objectName();
            if (seen.isEmpty() || seen.back() != where)
                seen << where;
            if (focused->objectName() != QLatin1String("edtChain") && modal->objectName() == QLatin1String("FormOption")) {
                if (++tabs > 20)
                    timer->stop();
                QTest::keyClick(focused, Qt::Key_Tab);
                return;
            }
            if (modal->inherits("QMessageBox")) {
                QTest::keyClick(focused, Qt::Key_Return);
                return;
            }
            auto *edit = qobject_cast<QLineEdit *>(focused);
            if (!edit)
                return;
            edit->selectAll();
            timer->stop();
            QTest::keyClicks(edit, chain);
            if (const QByteArray folder = qgetenv("OVI_SCREENSHOTS"); !folder.isEmpty())
                modal->grab().save(QString::fromLocal8Bit(folder) + QStringLiteral("/settings-chain-%1.png").arg(QLatin1String(language).left(3)));
            QMetaObject::invokeMethod(edit, [edit] { QTest::keyClick(edit, Qt::Key_Return); }, Qt::QueuedConnection);
        });
        timer->start();
        form->itemSetup->trigger();
        timer->stop();
        delete timer;
        const QString trail = seen.join(QStringLiteral(" | "));
        EXPECT_TRUE(trail.contains(QLatin1String("reports::TFormOption edtChain"))) << trail.toStdString();
        ini::IniFile config(program.filePath("config_rpt.ini"));
        EXPECT_EQ(config.readString("CHAIN", "CONNECTION", QString()), chain);
        EXPECT_EQ(form->ChainConnection, chain);
        // the chain's name first, where a title bar as narrow as the window keeps it readable
        EXPECT_TRUE(form->windowTitle().startsWith(QLatin1String("chain @ db.example"))) << form->windowTitle().toStdString();
    }
}

namespace {

// halls halls (40 each), a minute table for each day of the last 4 months, today's with a few
// minutes of the first hall.
void occupancyFolder(const QString &dir, int halls)
{
    tables::createTable(dir, tables::spArea());
    db::Table t = db::Table::open(dir, tables::spArea().fileName);
    using db::Value;
    for (int h = 1; h <= halls; ++h)
        t.appendRow({Value(QString("%1").arg(h, 2, 10, QChar('0'))), Value(QString("Зал %1").arg(h)), Value(""),
                     Value(false), Value(false), Value(qint64(40))});
    // a table for each day of the period, read one after another
    const QDate today = QDate::currentDate();
    for (QDate day = today.addMonths(-4); day <= today; day = day.addDays(1))
        testsupport::makeOccupancyTable(dir, day, true);
    db::Table minutes = db::Table::open(dir, tables::occupancyTableName(today));
    for (int m = 0; m < 30; ++m)
        testsupport::appendOccupancy(minutes, {"01", QString("00:%1").arg(m, 2, 10, QChar('0')), m, m + 2, m + 1, 40});
}

// The report's store of figures still open in this process (a temporary file, unlinked at once).
int storesOpen()
{
    int open = 0;
    // the descriptors' magic links lead to the file, unlinked or not
    for (const QString &fd : QDir("/proc/self/fd").entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot)) {
        char target[4096];
        const ssize_t n = ::readlink(QFile::encodeName("/proc/self/fd/" + fd).constData(), target, sizeof target);
        open += n > 0 && QByteArray(target, int(n)).contains("ovimetra-occupancy");
    }
    return open;
}

// The master with every hall, the last 3 months by hour, the keyboard on View.
void chooseThreeMonths(TMasterOccupancy &master)
{
    master.Lists->btnDoorAddAll->click();
    master.btnLMonth->setChecked(true);
    master.edtLMonth->setCurrentIndex(2);
    master.btnHour->setChecked(true);
    master.btnView->setFocus();
}

} // namespace

// A preview of 3 months by hour for 10 halls (some 600 pages) from the keyboard, in both
// languages: its first page is shown before the rest are laid out (the count shown with "…"
// meanwhile), Ctrl+End goes to the last page once it is known, the count then the printed
// one; Ctrl+P prints every page to a file and gives the keyboard back; Esc closes it.
TEST_F(X11Reports, ALongOccupancyPreviewShowsItsFirstPageAtOnceJumpsToItsLastAndPrints)
{
    occupancyFolder(base.path(), 10);
    for (const char *language : {"Eng_rpt.ini", "Rus_rpt.ini"}) {
        SCOPED_TRACE(language);
        const bool print = QString(language) == "Rus_rpt.ini";
        start(QString("[LANGUAGE]\r\nLANG=%1\r\n").arg(language));
        ASSERT_TRUE(x11::showFramed(form.get()));
        TMasterOccupancy master(masterEnv(), std::nullopt, QString(), form.get());
        common::placeWindow(&master, common::Centred);
        master.setWindowModality(Qt::ApplicationModal);
        ASSERT_TRUE(testsupport::showActive(&master));
        chooseThreeMonths(master);
        common::setModalHandler({});
        const QString pdf = base.filePath(QString("occupancy-%1.pdf").arg(language));
        PagedView *view = nullptr;
        QLabel *count = nullptr;
        bool layingOutAtFirst = false, viewFocused = false, lastPainted = false;
        QString countAtFirst, countAtLast, boxAtLast;
        int pages = 0;
        std::optional<OccupancyReport> shown;
        const auto preview = [] {
            QPrintPreviewDialog *p = shownPreview();
            return p && x11::framed(p) && x11::activeOnScreen(p) ? p : nullptr;
        };
        std::vector<testsupport::Steps::Step> walk{
            {"the first page in sight",
             [&] { return preview() && preview()->findChild<PagedView *>() && preview()->findChild<PagedView *>()->firstPainted() >= 0; },
             [&] {
                 view = preview()->findChild<PagedView *>();
                 shown = *shownOccupancy();
                 layingOutAtFirst = !view->completeAtFirstPaint();
                 for (QLabel *l : view->window()->findChildren<QLabel *>())
                     if (l->text().startsWith("/ "))
                         count = l;
                 countAtFirst = count ? count->text() : QString();
                 viewFocused = QApplication::focusWidget() == view;
                 QObject::connect(view, &PagedView::pagePainted, view, [&](int i) {
                     lastPainted = lastPainted || (view->complete() && i == view->pagesKnown() - 1);
                 });
                 ASSERT_TRUE(x11::strokes({Qt::Key_End}, XCB_MOD_MASK_CONTROL));
             }},
            {"the last page in sight",
             [&] { return view->complete() && view->currentPage() == view->pagesKnown() - 1 && lastPainted; },
             [&] {
                 pages = view->pagesKnown();
                 countAtLast = count ? count->text() : QString();
                 for (QLineEdit *e : view->window()->findChildren<QLineEdit *>())
                     if (e->isVisible() && e->validator() && !qobject_cast<QComboBox *>(e->parentWidget()))
                         boxAtLast = e->text();
                 if (print)
                     ASSERT_TRUE(x11::strokes({Qt::Key_P}, XCB_MOD_MASK_CONTROL));
                 else
                     press(Qt::Key_Escape);   // its release would come to a closed window
             }}};
        if (print) {
            walk.push_back({"print dialog",
                            [] {
                                auto *d = qobject_cast<QPrintDialog *>(QApplication::activeModalWidget());
                                return d && x11::activeOnScreen(d);
                            },
                            [&] {
                                auto *output = QApplication::activeModalWidget()->findChild<QLineEdit *>("filename");
                                ASSERT_TRUE(output);
                                output->setText(pdf);
                                output->setFocus();
                                press(Qt::Key_Return);
                            }});
            walk.push_back({"printed, the keyboard back in the preview",
                            [&] {
                                QFile f(pdf);
                                // the master modal under it, as the program opens it
                                return f.open(QIODevice::ReadOnly) && f.readAll().trimmed().endsWith("%%EOF")
                                    && QApplication::activeModalWidget() == &master && preview();
                            },
                            [] { press(Qt::Key_Escape); }});
        }
        testsupport::Steps steps(std::move(walk), [] { TReportView::ClosePreview(); }, testsupport::eventLimitMs);
        press(Qt::Key_Return);
        common::setModalHandler([](QDialog &) { return 0; });
        EXPECT_EQ(steps.waitingFor().toStdString(), "");
        EXPECT_EQ(shownPreview(), nullptr) << "Esc closed it";
        EXPECT_TRUE(layingOutAtFirst) << "the first page came before the layout's end";
        EXPECT_TRUE(countAtFirst.endsWith("…")) << countAtFirst.toStdString();
        EXPECT_TRUE(viewFocused) << "the pages have the keyboard";
        EXPECT_EQ(countAtLast, QString("/ %1").arg(pages));
        EXPECT_EQ(boxAtLast, QString::number(pages));
        ASSERT_TRUE(shown);
        // As many pages as printing lays out: 5 of charts, then the table's 21,600 lines or so.
        QPrinter printer(QPrinter::HighResolution);
        setOccupancyPage(printer);
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(base.filePath("count.pdf"));
        int printed = 0;
        printOccupancy(printer, *shown, {}, [&](int, int all) {
            printed = all;
            return false;
        });
        EXPECT_EQ(pages, printed);
        EXPECT_GT(pages, 100);
        if (print) {
            QProcess info;
            info.start("pdfinfo", {pdf});
            ASSERT_TRUE(info.waitForFinished(testsupport::eventLimitMs));
            EXPECT_TRUE(QString::fromUtf8(info.readAllStandardOutput()).contains(QRegularExpression(QString("Pages:\\s+%1\\n").arg(pages))))
                << "Ctrl+P printed every page";
        }
        master.hide();
    }
}

// Esc in the wait window while the figures of 3 months by hour for 40 halls are made (their
// store a temporary file): the run ends without a preview, the store is gone and the master
// has the keyboard again.
TEST_F(X11Reports, CancelWhileTheOccupancyFiguresAreMadeLeavesNothingBehind)
{
    occupancyFolder(base.path(), 40);
    QTemporaryDir temporary;
    const QByteArray tmpdir = qgetenv("TMPDIR");
    qputenv("TMPDIR", temporary.path().toLocal8Bit());
    start(QString());
    ASSERT_TRUE(x11::showFramed(form.get()));
    TMasterOccupancy master(masterEnv(), std::nullopt, QString(), form.get());
    common::placeWindow(&master, common::Centred);
    master.setWindowModality(Qt::ApplicationModal);
    ASSERT_TRUE(testsupport::showActive(&master));
    chooseThreeMonths(master);
    int previews = 0, storesDuring = -1;
    bool waitActive = false, escaped = false;
    common::setModalHandler([&](QDialog &d) {
        previews += qobject_cast<QPrintPreviewDialog *>(&d) != nullptr;
        return 0;
    });
    // At the run's first look at the events once its store is open: the figures stop there
    // until the wait window has had a real Esc, so the run is surely under way when it comes.
    QTimer during;
    QObject::connect(&during, &QTimer::timeout, [&] {
        if (storesOpen() == 0)
            return;
        during.stop();
        storesDuring = storesOpen();
        waitActive = testsupport::pumpUntil([] { return FormWait && x11::activeOnScreen(FormWait); }, testsupport::eventLimitMs);
        escaped = waitActive && x11::strokes({Qt::Key_Escape});
    });
    during.start(0);
    press(Qt::Key_Return);
    EXPECT_TRUE(waitActive);
    EXPECT_TRUE(escaped);
    EXPECT_EQ(storesDuring, 1) << "the figures went to a temporary file";
    EXPECT_EQ(previews, 0);
    EXPECT_EQ(FormWait, nullptr);
    EXPECT_EQ(storesOpen(), 0) << "the store released";
    EXPECT_TRUE(QDir(temporary.path()).isEmpty()) << "nothing left in the temporary folder";
    EXPECT_TRUE(pumpUntil([&] { return x11::activeOnScreen(&master); }, testsupport::eventLimitMs));
    EXPECT_EQ(QApplication::focusWidget(), master.btnView) << "the keyboard back on View";
    common::setModalHandler([](QDialog &) { return 0; });
    if (tmpdir.isNull())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", tmpdir);
    master.hide();
}

// The main window's toolbar menus work as a menu bar (F10, the menu key, Left and Right, Alt
// letters, Esc); the settings open from the keyboard, Esc leaves them as they were and Enter in a
// field saves; the name entry takes Enter and Esc. In Russian and in English.
TEST_F(X11Reports, TheMenusAndDialogsFromTheKeyboardInBothLanguages)
{
    for (const bool english : {false, true}) {
        SCOPED_TRACE(english ? "English" : "Russian");
        start(english ? "[LANGUAGE]\r\nLANG=Eng_rpt.ini\r\n" : "[LANGUAGE]\r\nLANG=Rus_rpt.ini\r\n");
        common::setModalHandler({});   // the real dialogs
        ASSERT_TRUE(x11::showFramed(form.get()));
        form->activateWindow();
        ASSERT_TRUE(pumpUntil([&] { return x11::activeOnScreen(form.get()); }, testsupport::eventLimitMs));

        const QList<Qt::Key> buttons = uniqueLetters({form->BtnMasterReport->text(), form->BtnReport->text(),
                                                      form->BtnService->text(), form->BtnHelp->text(),
                                                      form->BtnExit->text()});
        ASSERT_EQ(buttons.size(), 5);
        for (const QMenu *m : {form->pm1, form->pm2, form->popSetup, form->PopHelp, form->itemRDoor, form->itemROcc}) {
            SCOPED_TRACE(m->objectName().toStdString());
            EXPECT_EQ(uniqueLetters(captionsOf(m)).size(), captionsOf(m).size()) << captionsOf(m).join(", ").toStdString();
        }
        const QMenu *menus[] = {form->pm1, form->pm2, form->popSetup, form->PopHelp};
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
        QByteArray afterEsc;
        x11::KeyScript script({
            {"F10: the masters", Qt::Key_F10, 0, open(0)},
            {"Right: the saved reports", Qt::Key_Right, 0, open(1)},
            {"Right: the service menu", Qt::Key_Right, 0, open(2)},
            {"Right: help", Qt::Key_Right, 0, open(3)},
            {"Right: round to the masters", Qt::Key_Right, 0, open(0)},
            {"Left: round to help", Qt::Key_Left, 0, open(3)},
            {"Esc", Qt::Key_Escape, 0, open(-1)},
            {"the menu key", Qt::Key_Menu, 0, open(0)},
            {"Esc again", Qt::Key_Escape, 0, open(-1)},
            {"Alt and the service letter", buttons[2], XCB_MOD_MASK_1, open(2)},
            {"the settings' letter", setupLetter, 0, [&] { return settings() != nullptr; }},
            {"Esc closes the settings", Qt::Key_Escape, 0, mainActive,
             [&] {
                 settings()->edtChain->setText("host=hq");   // typed, then dropped by Esc
                 return Qt::Key_Escape;
             }},
            {"Alt and the service letter again", buttons[2], XCB_MOD_MASK_1, open(2),
             [&] {
                 afterEsc = testsupport::readAll(program.filePath("config_rpt.ini"));
                 return buttons[2];
             }},
            {"the settings again", setupLetter, 0, [&] { return settings() != nullptr; }},
            {"Enter in the chain's field saves", Qt::Key_Return, 0, mainActive,
             [&] {
                 settings()->edtChain->setFocus(Qt::TabFocusReason);
                 settings()->edtChain->setText("dbname=chain");
                 return Qt::Key_Return;
             }},
        });
        ASSERT_TRUE(script.run()) << script.stuck().toStdString();
        EXPECT_FALSE(afterEsc.contains("host=hq"));
        EXPECT_EQ(form->ChainConnection, "dbname=chain");
        EXPECT_TRUE(testsupport::readAll(program.filePath("config_rpt.ini")).contains("dbname=chain"));

        // The name entry: Enter takes the name, Esc drops it.
        for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Escape}) {
            TFormEnterName d(form.get());
            d.setTexts(form->InterfaceTexts);
            ASSERT_TRUE(x11::showFramed(&d));
            ASSERT_TRUE(testsupport::showActive(&d));
            EXPECT_EQ(uniqueLetters({d.btnOk->text(), d.btnCancel->text()}).size(), 2);
            d.txtName->setFocus(Qt::TabFocusReason);
            ASSERT_TRUE(pumpUntil([&] { return d.txtName->hasFocus(); }, testsupport::eventLimitMs));
            ASSERT_TRUE(x11::strokes({Qt::Key_A}));
            // The key's release may reach a dialog already closed: what it did is waited for.
            ASSERT_TRUE(x11::key(key, true) && x11::key(key, false));
            EXPECT_TRUE(pumpUntil([&] { return !d.isVisible(); }, testsupport::eventLimitMs));
            EXPECT_EQ(d.result(), key == Qt::Key_Return ? QDialog::Accepted : QDialog::Rejected);
            EXPECT_EQ(d.txtName->text(), "a");
        }
        form->hide();
        form.reset();
    }
    common::setModalHandler([](QDialog &) { return 0; });
}

// The preview's pages turned from the keyboard: End and Home, Page Down and Page Up, each with
// the focus on the page; Esc closes it.
TEST_F(X11Reports, ThePreviewsPagesTurnFromTheKeyboard)
{
    start(QString());
    tables::ensureReportTable(base.path());
    {
        db::Table t = db::Table::open(base.path(), "Report.dbf");
        for (int i = 1; i <= 200; ++i)
            t.appendRow({db::Value(QString("01:1: Главный %1 >").arg(i)), db::Value(qint64(i))});
    }
    common::setModalHandler({});
    QPrintPreviewWidget *pages = nullptr;
    const auto on = [&](int page) { return [&, page] { return pages && pages->currentPage() == page; }; };
    int last = 0;
    x11::KeyScript script({
        {"the preview active, on its first page", Qt::Key(0), 0,
         [&] {
             QPrintPreviewDialog *preview = shownPreview();
             if (!preview || !x11::framed(preview) || !x11::activeOnScreen(preview))
                 return false;
             pages = preview->findChild<QPrintPreviewWidget *>();
             last = pages ? pages->pageCount() : 0;
             return last > 2 && pages->currentPage() == 1;
         }},
        {"End on the page", Qt::Key(0), 0, [&] { return pages->currentPage() == last; },
         [&] {
             pages->findChild<QGraphicsView *>()->setFocus(Qt::TabFocusReason);
             return Qt::Key_End;
         }},
        {"Page Up from the last", Qt::Key_PageUp, 0, [&] { return pages->currentPage() == last - 1; }},
        {"Home", Qt::Key_Home, 0, on(1)},
        {"Page Down", Qt::Key_PageDown, 0, on(2)},
        {"Page Up", Qt::Key_PageUp, 0, on(1)},
        {"Page Up at the first stays there", Qt::Key_PageUp, 0, on(1)},
        {"Esc closes", Qt::Key_Escape, 0, [] { return shownPreview() == nullptr; }},
    });
    script.start();
    TReportView view(base.path(), PreviewText{}, "x");
    view.Preview();
    EXPECT_TRUE(pumpUntil([&] { return script.finished(); }, testsupport::eventLimitMs)) << script.stuck().toStdString();
    common::setModalHandler([](QDialog &) { return 0; });
}
