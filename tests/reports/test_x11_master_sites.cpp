// The door master with the chain database as the source where a window manager frames it, in
// both languages and from the keyboard alone: Tab from the period row reaches the sites group, a
// site is chosen by the arrows and added by Enter, the split by site checked by Space, every door
// of the site added, and View brings the preview in front naming the site. OVI_SCREENSHOTS=folder
// keeps a picture of the master and of the preview per language. Runs only on an X server with a
// window manager (scripts/test starts one under Xvfb) and is skipped otherwise.

#include "common/tables.h"
#include "common/widgets/modal.h"
#include "platform/db/dbf.h"
#include "platform/ini/inifile.h"
#include "reports/app/texts.h"
#include "reports/masters/filterlists.h"
#include "reports/masters/masterreport.h"
#include "reports/preview/reportview.h"
#include "server/chain/chainfixture.h"
#include "server/chain/admin.h"
#include "server/chain/shipper.h"
#include "support/focuswalk.h"
#include "support/previewwindow.h"
#include "support/steps.h"
#include "support/x11.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QTemporaryDir>
#include <QListWidget>
#include <QPrintPreviewDialog>
#include <QPushButton>

#include <gtest/gtest.h>

#include <memory>

#include <tuple>

using namespace reports;
using testsupport::press;
using testsupport::shownPreview;

namespace {

// Builds one site's data in dir: a door table with the single door 01/1 under doorName, then n
// passages for that door dated today.
void makeSite(const QString &dir, const char *doorName, int n)
{
    tables::createTable(dir, tables::spDoor());
    {
        // The table is opened inside its own block, so it is synced and its object ends before the
        // passages are appended.
        db::Table t = db::Table::open(dir, tables::spDoor().fileName);
        t.append({{t.fieldIndex("NUM_COUNT"), db::Value("01")}, {t.fieldIndex("NUM_DOOR"), db::Value("1")},
                  {t.fieldIndex("NAME_DOOR"), db::Value(doorName)}});
        t.sync();
    }
    // The passages take the date the test runs on rather than a fixed one.
    const QDate today = QDate::currentDate();
    chaintest::appendPassages(dir, today, {{QStringLiteral("01"), QStringLiteral("1"), QStringLiteral("00:00:01"), n, 0, 0,
                                            QStringLiteral("01"), QStringLiteral("02")}});
}

} // namespace

TEST(X11MasterSites, TheSitesAreChosenFromTheKeyboardAndThePreviewNamesThemInBothLanguages)
{
    // The test is skipped unless an X server with a window manager is present.
    OVI_NEED_X11();
    testsupport::Postgres pg;
    ASSERT_TRUE(pg.ok()) << pg.error();
    {
        // The root connection only creates the chain database and ends with its block, before any
        // connection to chain is opened.
        pg::Connection root(pg.conninfo());
        root.exec("CREATE DATABASE chain");
    }
    {
        pg::Connection admin(pg.conninfo("chain"));
        chain::ApplySchema(admin);
        // Two sites go into chain: north with 5 passages at a door named Главный, and south with 7
        // at a door named Вход. Each site gets its own folder, role and shipper.
        for (const auto &[site, door, n] : {std::tuple{"north", "Главный", 5}, std::tuple{"south", "Вход", 7}}) {
            QTemporaryDir dir;
            ASSERT_TRUE(dir.isValid());
            chain::AddRole(admin, chain::RoleKind::Site, QString::fromLatin1(site));
            makeSite(dir.path(), door, n);
            chain::Shipper ship(dir.path(), QString::fromLatin1(site), pg.conninfo("chain"));
            QString error;
            // ShipAll reports a failure through the error text, which is printed if the assertion
            // fails.
            ASSERT_TRUE(ship.ShipAll(&error)) << error.toStdString();
            // The fold gets a fresh connection that lasts only for this call, and it runs between
            // shipping and Complete.
            chain::FoldAll(*std::make_unique<pg::Connection>(pg.conninfo("chain"))); // as the fold service does
            ASSERT_TRUE(ship.Complete());
        }
    }
    QTemporaryDir base;
    ASSERT_TRUE(base.isValid());
    {
        // The master finds the chain database through this connection string in config_rpt.ini.
        ini::IniFile ini(base.filePath(QStringLiteral("config_rpt.ini")));
        ini.writeString(QStringLiteral("CHAIN"), QStringLiteral("CONNECTION"), QString::fromStdString(pg.conninfo("chain")));
    }
    // The Russian pass keeps the texts built from the key list, and only the English pass loads a
    // language file.
    for (const char *language : {"Rus_rpt.ini", "Eng_rpt.ini"}) {
        SCOPED_TRACE(language);
        common::InterfaceTexts texts(reportLanguageKeys());
        if (QString(language) == "Eng_rpt.ini")
            texts.load(QStringLiteral(OVI_REPORT_LANGUAGES "/Eng_rpt.ini"));
        // While the master is worked, any modal dialog is answered with 0 instead of waiting for a
        // user.
        common::setModalHandler([](QDialog &) { return 0; });
        TMasterReport master({&texts, base.path() + u'/', base.filePath(QStringLiteral("report.xml")),
                              base.filePath(QStringLiteral("config_rpt.ini"))},
                             std::nullopt, QString(), 1);
        // The keyboard walk starts only once the window manager has framed the master and it is
        // active.
        ASSERT_TRUE(x11::showFramed(&master));
        ASSERT_TRUE(testsupport::showActive(&master));
        // Tab from the period row to the sites' drop-down, the second site, Enter on Add
        QStringList walk;
        // At most 20 Tab presses are made, and each focused widget's name is recorded so a failed
        // assertion prints the path taken.
        for (int i = 0; i < 20 && QApplication::focusWidget() != master.Lists->edtSite; ++i) {
            press(Qt::Key_Tab);
            walk << QApplication::focusWidget()->objectName();
        }
        ASSERT_EQ(QApplication::focusWidget(), master.Lists->edtSite) << walk.join(' ').toStdString();
        // The check box for null values must come just before the sites' drop-down in the Tab
        // order.
        EXPECT_EQ(walk.mid(walk.size() - 2), (QStringList{"chkShowNullValue", "edtSite"}));
        // Down picks the second site, Tab moves to Add, and Return adds it, so south alone is
        // expected in the list.
        press(Qt::Key_Down);
        press(Qt::Key_Tab);
        press(Qt::Key_Return);
        EXPECT_EQ(FilterLists::entries(master.Lists->listSite), QStringList{"south"});
        // After Add, the Tab order must be: add all, the sites list, then the split-by-site box.
        for (QWidget *next : std::initializer_list<QWidget *>{master.Lists->btnSiteAddAll, master.Lists->listSite,
                                                              master.Lists->chkRazdSite}) {
            press(Qt::Key_Tab);
            EXPECT_EQ(QApplication::focusWidget(), next);
        }
        press(Qt::Key_Space);
        EXPECT_TRUE(master.Lists->chkRazdSite->isChecked());
        // Every door of the chosen site is added through the doors' Add all button.
        while (QApplication::focusWidget() != master.Lists->btnDoorAddAll)
            press(Qt::Key_Tab);
        press(Qt::Key_Return);
        // South's one door appears twice, once with > and once with <.
        EXPECT_EQ(FilterLists::entries(master.Lists->listDoor), (QStringList{"01:1: Вход (south) >", "01:1: Вход (south) <"}));
        const QString shots = qEnvironmentVariable("OVI_SCREENSHOTS");
        // The tag is Rus or Eng and keeps the screenshot names of the two languages apart.
        const QString tag = QString::fromLatin1(language).left(3);
        if (!shots.isEmpty())
            master.grab().save(QDir(shots).filePath(QStringLiteral("master-sites-%1.png").arg(tag)));
        while (QApplication::focusWidget() != master.btnView)
            press(Qt::Key_Tab);

        // The handler is cleared so the preview really opens.
        common::setModalHandler({});   // the preview for real
        QStringList memo;
        // The one step, named preview in front, wants the preview shown, framed and active; it
        // then keeps the memo, saves a picture if asked, and closes the preview. The second
        // function also closes it.
        testsupport::Steps steps({{"preview in front",
                                   [] {
                                       QPrintPreviewDialog *p = shownPreview();
                                       return p && x11::framed(p) && x11::activeOnScreen(p);
                                   },
                                   [&] {
                                       if (const ReportDocument *d = TReportView::ShownDocument())
                                           memo = d->text.memo;
                                       if (!shots.isEmpty())
                                           shownPreview()->grab().save(QDir(shots).filePath(QStringLiteral("master-sites-preview-%1.png").arg(tag)));
                                       TReportView::ClosePreview();
                                   }}},
                                 [] { TReportView::ClosePreview(); }, testsupport::eventLimitMs);
        // Return on View opens the preview.
        press(Qt::Key_Return);
        common::setModalHandler([](QDialog &) { return 0; });
        // An empty name here means no step is still waiting.
        EXPECT_EQ(steps.waitingFor().toStdString(), "");
        ASSERT_FALSE(memo.isEmpty());
        // The memo's first line must name the chosen site.
        EXPECT_TRUE(memo.front().contains(QLatin1String("south"))) << memo.front().toStdString();
        EXPECT_TRUE(master.isVisible());
        master.hide();
    }
    // The default modal handling is put back once both languages are done.
    common::setModalHandler({});
}
