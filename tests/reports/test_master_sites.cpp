// The report masters with the chain database as the source: three sites' folders shipped into a
// PostgreSQL of the test's own, the masters opened on a database folder without directory tables
// (the doors and halls come from the chain). The sites group lists the chain's sites, the doors
// and halls are named with their sites and follow the sites listed, the chosen sites and the
// split by site go into the definition and come back from a saved one, a run reads the chosen
// sites alone, the keyboard reaches the group; a folder source shows no sites group, and a chain
// out of reach (or its database stopped) refuses the master with its box. Split by site and by
// door, each row is named as its own site names the door, in and out told apart.

#include "common/tables.h"
#include "common/widgets/confirmform.h"
#include "common/widgets/modal.h"
#include "platform/clock/clock.h"
#include "platform/db/dbf.h"
#include "platform/ini/inifile.h"
#include "reports/app/formwait.h"
#include "reports/app/namedialogs.h"
#include "reports/app/texts.h"
#include "reports/engine/entries.h"
#include "reports/engine/foldersource.h"
#include "reports/engine/run.h"
#include "reports/export/reportexport.h"
#include "reports/masters/filterlists.h"
#include "reports/masters/masteroccupancy.h"
#include "reports/masters/masterreport.h"
#include "reports/masters/masterreport2.h"
#include "reports/preview/reportview.h"
#include "server/chain/chainfixture.h"
#include "server/chain/admin.h"
#include "server/chain/shipper.h"
#include "support/focuswalk.h"
#include "support/previewwindow.h"
#include "support/textsfit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPrintPreviewDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

using namespace reports;
namespace tx = reports::tx;
using testsupport::press;

inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

const QDate kDay(2026, 3, 10);
const QDateTime kNow(QDate(2026, 3, 15), QTime(10, 0));

QStringList items(const QComboBox *box)
{
    QStringList out;
    for (int i = 0; i < box->count(); ++i)
        out << box->itemText(i);
    return out;
}

// A door master over March 2026, the month of the passages.
void overMarch(MasterForm &m)
{
    auto &m1 = static_cast<TMasterReport &>(m);
    m1.edtPeriodMMFrom->setCurrentText(QStringLiteral("03"));
    m1.edtPeriodMMTo->setCurrentText(QStringLiteral("03"));
    m1.edtPeriodYYFrom->setValue(2026);
    m1.edtPeriodYYTo->setValue(2026);
}

// The first door or hall item added in, then out.
void addInAndOut(FilterLists &l)
{
    l.edtDoor->setCurrentIndex(0);
    l.btnIn->setChecked(true);
    l.btnDoorAdd->click();
    l.btnOut->setChecked(true);
    l.btnDoorAdd->click();
}

struct Door {
    const char *controller, *door, *name;
};
struct Hall {
    const char *number, *name;
};

// A site's folder: its doors, its halls and one day of passages (n a passage through each door).
void makeSite(const QString &dir, const std::vector<Door> &doors, const std::vector<Hall> &halls, int n)
{
    tables::createTable(dir, tables::spDoor());
    {
        db::Table t = db::Table::open(dir, tables::spDoor().fileName);
        for (const Door &d : doors)
            t.append({{t.fieldIndex("NUM_COUNT"), db::Value(d.controller)}, {t.fieldIndex("NUM_DOOR"), db::Value(d.door)},
                      {t.fieldIndex("NAME_DOOR"), db::Value(d.name)}, {t.fieldIndex("NUM_AREA_1"), db::Value("01")},
                      {t.fieldIndex("NUM_AREA_2"), db::Value("02")}});
        t.sync();
    }
    tables::createTable(dir, tables::spArea());
    {
        db::Table t = db::Table::open(dir, tables::spArea().fileName);
        for (const Hall &h : halls)
            t.append({{t.fieldIndex("NUM_AREA"), db::Value(h.number)}, {t.fieldIndex("NAME_AREA"), db::Value(h.name)},
                      {t.fieldIndex("LOCK"), db::Value(false)}});
        t.sync();
    }
    std::vector<chaintest::Passage> rows;
    for (const Door &d : doors)
        rows.push_back({QString::fromLatin1(d.controller), QString::fromLatin1(d.door), QStringLiteral("09:30:00"), n, 1, 0,
                        QStringLiteral("01"), QStringLiteral("02")});
    chaintest::appendPassages(dir, kDay, rows);
}

struct ChainSite {
    const char *site;
    std::vector<Door> doors;
    std::vector<Hall> halls;
    int n;
};

// The schema in database db of pg, and each site's folder made, its role added, shipped there.
void shipSites(testsupport::Postgres &pg, const std::string &db, const std::vector<ChainSite> &sites,
               std::map<QString, std::unique_ptr<QTemporaryDir>> &folders)
{
    pg::Connection admin(pg.conninfo(db));
    chain::ApplySchema(admin);
    for (const ChainSite &s : sites) {
        const QString name = QString::fromLatin1(s.site);
        chain::AddRole(admin, chain::RoleKind::Site, name);
        auto &dir = folders[name] = std::make_unique<QTemporaryDir>();
        ASSERT_TRUE(dir->isValid());
        makeSite(dir->path(), s.doors, s.halls, s.n);
        chain::Shipper ship(dir->path(), name, pg.conninfo(db));
        QString error;
        ASSERT_TRUE(ship.ShipAll(&error)) << error.toStdString();
        chain::FoldAll(*std::make_unique<pg::Connection>(pg.conninfo(db))); // as the fold service does
        ASSERT_TRUE(ship.Complete());
    }
}

// One chain of three sites for the program; each case a database folder and settings of its own.
class ChainMasters : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        pg_ = new testsupport::Postgres();
        ASSERT_TRUE(pg_->ok()) << pg_->error();
        {
            pg::Connection root(pg_->conninfo());
            root.exec("CREATE DATABASE chain");
        }
        folders_ = new std::map<QString, std::unique_ptr<QTemporaryDir>>();
        shipSites(*pg_, "chain",
                  // north's directory has hall 99, the controllers' start events, as a server makes it
                  {{"north", {{"01", "1", "Главный"}, {"01", "2", "Склад"}},
                    {{"01", "Фойе"}, {"02", "Зал"}, {"99", "Включение контроллеров"}}, 5},
                   {"south", {{"01", "1", "Главный"}, {"02", "1", "Вход"}}, {{"01", "Фойе"}}, 7},
                   {"east", {{"01", "1", "Парадный"}}, {{"03", "Лекторий"}}, 11}},
                  *folders_);
    }
    static void TearDownTestSuite()
    {
        delete folders_;
        delete pg_;
    }

    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        useChain(QString::fromStdString(pg_->conninfo("chain")));
        clock_seam::setNow([] { return kNow; });
        common::setModalHandler([this](QDialog &d) {
            if (qobject_cast<MasterForm *>(&d)) {
                ++mastersShown;
                return 0;
            }
            if (auto *box = qobject_cast<TConfirmForm *>(&d)) {
                messages << box->Label1->text();
                return 0;
            }
            if (auto *enter = qobject_cast<TFormEnterName *>(&d)) {
                enter->txtName->setText(QStringLiteral("по филиалам"));
                return int(QDialog::Accepted);
            }
            if (qobject_cast<QPrintPreviewDialog *>(&d)) {
                if (const ReportDocument *doc = TReportView::ShownDocument()) {
                    shownDocument = *doc;
                    memo = doc->text.memo;
                    shownRows.clear();
                    for (const Row &r : doc->rows)
                        shownRows << r.label + u'=' + QString::number(r.value);
                }
            }
            return 0;
        });
    }
    void TearDown() override
    {
        common::setModalHandler({});
        clock_seam::setNow({});
    }

    // The settings name the chain (empty: the database folder is the source).
    void useChain(const QString &conninfo, const QString &databaseDir = QString())
    {
        const QString config = tmp.filePath(QStringLiteral("config_rpt.ini"));
        QFile::remove(config);
        ini::IniFile ini(config);
        if (!conninfo.isEmpty())
            ini.writeString(QStringLiteral("CHAIN"), QStringLiteral("CONNECTION"), conninfo);
        env = MasterEnvironment{&texts, databaseDir.isEmpty() ? tmp.path() : databaseDir,
                                tmp.filePath(QStringLiteral("report.xml")), config};
    }
    std::unique_ptr<MasterForm> master(int kind, const std::optional<Report> &saved = {})
    {
        const QString name = saved ? saved->name : QString();
        if (kind <= 2)
            return std::make_unique<TMasterReport>(env, saved, name, kind);
        if (kind <= 4)
            return std::make_unique<TMasterReport2>(env, saved, name, kind);
        return std::make_unique<TMasterOccupancy>(env, saved, name);
    }
    static QString folder(const char *site) { return (*folders_)[QString::fromLatin1(site)]->path(); }

    static testsupport::Postgres *pg_;
    static std::map<QString, std::unique_ptr<QTemporaryDir>> *folders_;
    QTemporaryDir tmp;   // the database folder (no directory tables), config_rpt.ini, report.xml
    common::InterfaceTexts texts{reportLanguageKeys()};
    MasterEnvironment env;
    QStringList messages, memo, shownRows;
    int mastersShown = 0;
    std::optional<ReportDocument> shownDocument;
};

testsupport::Postgres *ChainMasters::pg_ = nullptr;
std::map<QString, std::unique_ptr<QTemporaryDir>> *ChainMasters::folders_ = nullptr;

} // namespace

// Each kind: the chain's sites offered, every site's doors or halls one item a number named
// with the sites' names for it; the items follow the sites listed; "Все" lists every site.
TEST_F(ChainMasters, TheSitesAreListedAndTheDoorsAndHallsNamedWithTheirSites)
{
    const QStringList doors{"01:1: Главный (north, south); Парадный (east)", "01:2: Склад (north)", "02:1: Вход (south)"};
    const QStringList halls{"01: Фойе (north, south)", "02: Зал (north)", "03: Лекторий (east)"};
    const struct {
        int kind;
        QStringList all, north, southEast;
    } cases[] = {
        {1, doors, {"01:1: Главный (north)", "01:2: Склад (north)"}, {"01:1: Парадный (east); Главный (south)", "02:1: Вход (south)"}},
        {2, halls, {"01: Фойе (north)", "02: Зал (north)"}, {"01: Фойе (south)", "03: Лекторий (east)"}},
        {3, doors, {"01:1: Главный (north)", "01:2: Склад (north)"}, {"01:1: Парадный (east); Главный (south)", "02:1: Вход (south)"}},
        {4, halls, {"01: Фойе (north)", "02: Зал (north)"}, {"01: Фойе (south)", "03: Лекторий (east)"}},
        {5, halls, {"01: Фойе (north)", "02: Зал (north)"}, {"01: Фойе (south)", "03: Лекторий (east)"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        auto m = master(c.kind);
        FilterLists *l = m->Lists;
        EXPECT_FALSE(l->grpSites->isHidden());
        EXPECT_EQ(l->grpSites->title(), "Список филиалов");
        EXPECT_EQ(items(l->edtSite), (QStringList{"east", "north", "south"}));
        EXPECT_EQ(l->listSite->count(), 0) << "none listed: every site";
        EXPECT_EQ(l->chkRazdSite->isHidden(), c.kind == kOccupancyKind) << "an occupancy row is one site's hall";
        EXPECT_EQ(items(l->edtDoor), c.all);
        // every site of a number in the item's tooltip, however many the item shows
        const QString tip = l->edtDoor->itemData(0, Qt::ToolTipRole).toString();
        EXPECT_TRUE(tip.contains(c.kind == 1 || c.kind == 3 ? "Главный: north, south" : "Фойе: north, south")) << tip.toStdString();
        EXPECT_EQ(l->edtDoor->toolTip(), tip);

        l->edtSite->setCurrentText(QStringLiteral("north"));
        l->btnSiteAdd->click();
        l->btnSiteAdd->click();
        EXPECT_EQ(FilterLists::entries(l->listSite), QStringList{"north"}) << "a site is listed once";
        EXPECT_EQ(items(l->edtDoor), c.north);
        l->btnSiteAddAll->click();
        EXPECT_EQ(FilterLists::entries(l->listSite), (QStringList{"east", "north", "south"}));
        EXPECT_EQ(items(l->edtDoor), c.all);
        FilterLists::setEntries(l->listSite, {QStringLiteral("south"), QStringLiteral("east")});
        EXPECT_EQ(items(l->edtDoor), c.southEast);
        // the list's menu deletes a site; the items follow
        l->listSite->setCurrentRow(0);
        l->N9->trigger();
        EXPECT_EQ(FilterLists::entries(l->listSite), QStringList{"east"});
        l->N10->trigger();
        EXPECT_EQ(items(l->edtDoor), c.all);
        // "All" takes every item: hall 99 is none of them, as on the folder
        l->btnDoorAddAll->click();
        for (const QString &e : FilterLists::entries(l->listDoor))
            EXPECT_FALSE(e.startsWith("99")) << e.toStdString();
        EXPECT_FALSE(FilterLists::entries(l->listDoor).isEmpty());
    }
    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
}

// The chosen sites and the split by site into the definition by a save, and a saved definition
// opened again shows them (its doors or halls those of its sites). The split by site goes with
// another list's split.
TEST_F(ChainMasters, ChosenSitesAndTheSplitGoIntoTheDefinitionAndComeBack)
{
    for (int kind : {1, 2, 3, 4, 5}) {
        SCOPED_TRACE(kind);
        QFile::remove(env.reportFile);
        auto m = master(kind);
        FilterLists *l = m->Lists;
        FilterLists::setEntries(l->listSite, {QStringLiteral("south"), QStringLiteral("east")});
        l->btnDoorAdd->click();
        l->chkRazdSite->setChecked(true);   // hidden with occupancy: not taken
        if (kind != kOccupancyKind)
            l->chkRazdDoor->click();
        m->btnSaveClick();
        ASSERT_EQ(m->result(), int(QDialog::Accepted)) << messages.join('\n').toStdString();
        const Report saved = m->Settings;
        EXPECT_EQ(saved.sites, (QStringList{"south", "east"}));
        EXPECT_EQ(saved.razdSites, kind != kOccupancyKind);
        EXPECT_EQ(saved.razdDoorArea, kind != kOccupancyKind) << "both splits kept";

        auto again = master(kind, saved);
        FilterLists *k = again->Lists;
        EXPECT_EQ(FilterLists::entries(k->listSite), (QStringList{"south", "east"}));
        EXPECT_EQ(k->chkRazdSite->isChecked(), kind != kOccupancyKind);
        EXPECT_EQ(FilterLists::entries(k->listDoor), FilterLists::entries(l->listDoor));
        EXPECT_EQ(items(k->edtDoor), items(l->edtDoor)) << "the items of the saved sites";
        EXPECT_TRUE(items(k->edtDoor).front().contains("(south)"));
        // nothing changed: a run takes the same definition
        again->btnViewClick();
        EXPECT_EQ(again->Settings.sites, saved.sites);
        EXPECT_EQ(again->Settings.razdSites, saved.razdSites);
        // every site again: an empty list
        FilterLists::setEntries(k->listSite, {});
        k->chkRazdSite->setChecked(false);
        again->btnViewClick();
        EXPECT_TRUE(again->Settings.sites.isEmpty());
        EXPECT_FALSE(again->Settings.razdSites);
        TReportView::ClosePreview();
    }
}

// A run through the master reads the listed sites alone: its rows are the ones the same
// definition gives on that site's own folder, and the preview names the sites.
TEST_F(ChainMasters, ARunReadsTheListedSitesAndThePreviewNamesThem)
{
    auto m = master(1);
    auto *m1 = static_cast<TMasterReport *>(m.get());
    m1->edtPeriodMMFrom->setCurrentText(QStringLiteral("03"));
    m1->edtPeriodMMTo->setCurrentText(QStringLiteral("03"));
    m1->edtPeriodYYFrom->setValue(2026);
    m1->edtPeriodYYTo->setValue(2026);
    FilterLists::setEntries(m->Lists->listSite, {QStringLiteral("south")});
    m->Lists->btnDoorAddAll->click();
    m->btnViewClick();
    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
    ASSERT_FALSE(memo.isEmpty());
    EXPECT_TRUE(memo.front().contains("south")) << memo.front().toStdString();
    EXPECT_FALSE(memo.front().contains(texts[tx::ch14])) << "not every site";
    TReportView::ClosePreview();

    // the same definition on south's folder
    const EngineTexts engine = engineTexts(texts);
    Report definition = m->Settings;
    definition.name.clear();
    QString problem;
    const std::optional<RunDescription> d = describeRun(definition, engine, &problem);
    ASSERT_TRUE(d) << problem.toStdString();
    ReportEngine own(folder("south"), std::make_unique<FolderSource>(folder("south")), engine);
    const RunResult r = own.run(*d);
    ASSERT_EQ(r.end, RunResult::End::Completed) << r.message.toStdString();
    QStringList rows;
    for (const Row &row : r.rows)
        rows << row.label + u'=' + QString::number(row.value);
    EXPECT_EQ(shownRows, rows);
    // by hand: south's two doors, 7 in and 1 out each (north and east would add 6 and 12)
    EXPECT_EQ(shownRows, QStringList{"Итого=16"});
}

// With the database folder as the source the masters look as before: no sites group; a saved
// definition's sites stay in it untouched.
TEST_F(ChainMasters, AFolderSourceShowsNoSitesAndKeepsADefinitionsSites)
{
    useChain(QString(), folder("north"));
    Report saved;
    saved.name = QStringLiteral("сеть");
    saved.type = 1;
    saved.periods = {QStringLiteral("03.2026-03.2026")};
    saved.doorArea = {QStringLiteral("01:1: Главный >")};
    saved.sites = {QStringLiteral("south")};
    saved.razdSites = true;
    for (int kind : {1, 3, 5}) {
        SCOPED_TRACE(kind);
        auto m = master(kind);
        EXPECT_TRUE(m->Lists->grpSites->isHidden());
        EXPECT_FALSE(m->Lists->sitesShown());
        EXPECT_EQ(items(m->Lists->edtDoor).front(), kind == 5 ? "01: Фойе" : "01:1: Главный");
    }
    auto m = master(1, saved);
    EXPECT_TRUE(m->Lists->grpSites->isHidden());
    m->btnViewClick();
    EXPECT_EQ(m->Settings.sites, saved.sites);
    EXPECT_TRUE(m->Settings.razdSites);
    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
    TReportView::ClosePreview();
}

// A chain out of reach, or its database stopped: the master refuses to open with the chain's
// box (never a folder's master without sites); once the database answers again the master
// opens with its sites.
TEST_F(ChainMasters, AMasterOnAChainThatIsDownRefusesToOpenWithItsBox)
{
    Report saved;
    saved.name = QStringLiteral("сеть");
    saved.type = 3;
    saved.doorArea = {QStringLiteral("01:1: Главный (north) >")};
    saved.sites = {QStringLiteral("north")};
    const auto refused = [&](const QString &start) {
        for (const int kind : {1, 3, 5}) {
            SCOPED_TRACE(kind);
            messages.clear();
            mastersShown = 0;
            ShowMaster(env, kind, kind == 3 ? std::optional<Report>(saved) : std::nullopt, nullptr);
            ASSERT_EQ(messages.size(), 1);
            EXPECT_TRUE(messages.front().startsWith(start)) << messages.front().toStdString();
            EXPECT_FALSE(messages.front().contains(u'\t'));
            EXPECT_EQ(mastersShown, 0) << "no master opened";
        }
    };
    useChain(QStringLiteral("host=%1 dbname=chain user=nobody connect_timeout=2").arg(tmp.filePath(QStringLiteral("no-server"))));
    refused(QStringLiteral("Нет связи с базой сети"));

    useChain(QString::fromStdString(pg_->conninfo("chain")));
    ASSERT_TRUE(pg_->stop());
    {
        const auto restarted = qScopeGuard([] { pg_->start(); });
        refused(QStringLiteral("Нет связи с базой сети"));
    }
    ASSERT_TRUE(pg_->ok()) << pg_->error();
    messages.clear();
    mastersShown = 0;
    ShowMaster(env, 1, std::nullopt, nullptr);
    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
    EXPECT_EQ(mastersShown, 1);
    auto m = master(1);
    EXPECT_FALSE(m->Lists->grpSites->isHidden());
    EXPECT_EQ(items(m->Lists->edtSite), (QStringList{"east", "north", "south"}));
}

// Split by site and by door across sites whose names of door 01:1 differ: each row carries its
// own site's name, in and out told apart, in Report.dbf, the preview and an export alike; the
// preview's first line names the source and the sites.
TEST_F(ChainMasters, SplitBySiteAndDoorNamesEachRowAsItsOwnSiteDoes)
{
    auto m = master(1);
    overMarch(*m);
    FilterLists *l = m->Lists;
    FilterLists::setEntries(l->listSite, {QStringLiteral("east"), QStringLiteral("north")});
    l->edtDoor->setCurrentIndex(0);
    ASSERT_TRUE(l->edtDoor->currentText().startsWith("01:1: ")) << l->edtDoor->currentText().toStdString();
    addInAndOut(*l);
    ASSERT_EQ(l->listDoor->count(), 2);
    EXPECT_FALSE(l->listDoor->item(0)->toolTip().isEmpty()) << "an entry shows its item's every site";
    l->chkRazdSite->setChecked(true);
    l->chkRazdDoor->setChecked(true);
    m->btnViewClick();
    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
    const QStringList expected{"east: 01:1: Парадный >=11", "east: 01:1: Парадный <=1", "north: 01:1: Главный >=5",
                               "north: 01:1: Главный <=1"};
    EXPECT_EQ(shownRows, expected);
    ASSERT_FALSE(memo.isEmpty());
    EXPECT_TRUE(memo.front().startsWith("Источник: база сети ")) << memo.front().toStdString();
    EXPECT_TRUE(memo.front().endsWith("филиалы: east, north")) << memo.front().toStdString();
    // Report.dbf
    {
        const db::Table t = db::Table::open(tmp.path(), QStringLiteral("Report.dbf"));
        QStringList stored;
        for (db::Cursor c(t); c.next();)
            if (!c.deleted())
                stored << c.value(t.fieldIndex(QStringLiteral("NAME"))).text().trimmed() + u'='
                              + QString::number(c.value(t.fieldIndex(QStringLiteral("VALUE"))).toInteger());
        EXPECT_EQ(stored, expected);
    }
    // an export of the preview
    ASSERT_TRUE(shownDocument);
    const ReportDocument *doc = &*shownDocument;
    const QString csv = tmp.filePath(QStringLiteral("split.csv"));
    exporting::Failure why;
    ASSERT_TRUE(exporting::write(csv, exporting::Format::Csv, exporting::sheetOf(doc->text, doc->rows), u';', &why));
    QFile file(csv);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    EXPECT_TRUE(text.contains(memo.front())) << text.toStdString();
    for (const QString &row : expected)
        EXPECT_TRUE(text.contains("\r\n" + QString(row).replace(u'=', u';') + "\r\n")) << row.toStdString();
    TReportView::ClosePreview();
}

// Two sites whose names of door 01:1 and hall 01 are long: each item is cut to leave room for
// its direction (an entry holds 50 characters), its number kept; the entries added are valid,
// In and Out told apart, and a run split by site and door names each row by its own site.
TEST_F(ChainMasters, ItemsOfLongNamesFitAnEntryWithTheirNumberAndDirection)
{
    {
        pg::Connection root(pg_->conninfo());
        root.exec("CREATE DATABASE longnames");
    }
    std::map<QString, std::unique_ptr<QTemporaryDir>> folders;
    shipSites(*pg_, "longnames",
              {{"lakeside", {{"01", "1", "Главный вход с южной стороны"}}, {{"01", "Большой зал второго этажа"}}, 3},
               {"riverside", {{"01", "1", "Service entrance by the garage"}}, {{"01", "Exhibition hall on the ground"}}, 4}},
              folders);
    useChain(QString::fromStdString(pg_->conninfo("longnames")));
    for (const int kind : {1, 2, 5}) {
        SCOPED_TRACE(kind);
        auto m = master(kind);
        FilterLists *l = m->Lists;
        const QString number = kind == 1 ? QStringLiteral("01:1: ") : QStringLiteral("01: ");
        ASSERT_EQ(l->edtDoor->count(), 1);
        const QString item = l->edtDoor->itemText(0);
        EXPECT_TRUE(item.startsWith(number + (kind == 1 ? "Главный вход" : "Большой зал"))) << item.toStdString();
        EXPECT_EQ(item.size(), 48) << item.toStdString();
        EXPECT_FALSE(item.endsWith(u' ')) << item.toStdString();
        addInAndOut(*l);
        const QStringList entries = FilterLists::entries(l->listDoor);
        const QStringList expected =
            kind == kOccupancyKind ? QStringList{item} : QStringList{item + QStringLiteral(" >"), item + QStringLiteral(" <")};
        EXPECT_EQ(entries, expected);
        // the occupancy master keeps its halls with " >" in the definition
        for (const QString &e : entries) {
            const QString kept = kind == kOccupancyKind ? e + QStringLiteral(" >") : e;
            EXPECT_TRUE(isDoorAreaEntry(kept, kind)) << kept.toStdString();
        }
    }
    // a run of the cut entries, split by site and door: each row its own site's name and direction
    auto m = master(1);
    overMarch(*m);
    FilterLists *l = m->Lists;
    addInAndOut(*l);
    l->chkRazdSite->setChecked(true);
    l->chkRazdDoor->setChecked(true);
    m->btnViewClick();
    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
    EXPECT_EQ(shownRows, (QStringList{"lakeside: 01:1: Главный вход с южной стороны >=3", "lakeside: 01:1: Главный вход с южной стороны <=1",
                                      "riverside: 01:1: Service entrance by the garage >=4",
                                      "riverside: 01:1: Service entrance by the garage <=1"}));
    TReportView::ClosePreview();
}

// The wait window closed while the run's statement waits on a lock: the statement is cancelled
// in the server, no preview opens, and the master runs again once the lock is gone.
TEST_F(ChainMasters, ClosingTheWaitWindowCancelsTheStatement)
{
    pg::Connection locker(pg_->conninfo("chain"));
    pg::Connection watch(pg_->conninfo("chain"));
    const auto statements = [&](const char *condition) {
        return watch.exec(std::string("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'ReportOvimetra' AND ") + condition)
            .number(0, 0);
    };
    locker.exec("BEGIN");
    locker.exec("LOCK TABLE ovimetra.passages, ovimetra.month_hours, ovimetra.day_slots, ovimetra.day_totals, ovimetra.weekday_hours, ovimetra.month_quarters, ovimetra.weekday_quarters IN ACCESS EXCLUSIVE MODE");
    auto m = master(1);
    auto *m1 = static_cast<TMasterReport *>(m.get());
    m1->edtPeriodMMFrom->setCurrentText(QStringLiteral("03"));
    m1->edtPeriodMMTo->setCurrentText(QStringLiteral("03"));
    m1->edtPeriodYYFrom->setValue(2026);
    m1->edtPeriodYYTo->setValue(2026);
    m->Lists->btnDoorAddAll->click();
    bool closed = false;
    QTimer closer;
    closer.setInterval(20);
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (!closed && FormWait && statements("wait_event_type = 'Lock'") > 0) {
            closed = true;
            FormWait->close();
        }
    });
    closer.start();
    shownRows.clear();
    m->btnViewClick();
    closer.stop();
    EXPECT_TRUE(closed) << "the statement waited on the lock";
    EXPECT_TRUE(shownRows.isEmpty()) << "no preview";
    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
    // the server ends the statement once it takes the cancel request, a moment after it is sent
    QDeadlineTimer limit(60000);
    while (statements("wait_event_type = 'Lock'") != 0 && !limit.hasExpired())
        QThread::msleep(20);
    EXPECT_EQ(statements("wait_event_type = 'Lock'"), 0) << "the statement is cancelled";
    locker.exec("ROLLBACK");
    m->btnViewClick();
    EXPECT_EQ(shownRows, QStringList{"Итого=40"}) << "every site's doors";
    TReportView::ClosePreview();
}

// The keyboard: Tab goes from the period row into the sites group, then to the doors or halls;
// a site chosen by the arrows and added by Enter on "Добавить"; the split box by Space.
TEST_F(ChainMasters, TheKeyboardReachesTheSitesGroupBetweenThePeriodAndTheDoors)
{
    const struct {
        int kind;
        const char *before;
        QStringList walk;
    } cases[] = {
        {1, "chkShowNullValue", {"edtSite", "btnSiteAdd", "btnSiteAddAll", "listSite", "chkRazdSite", "edtDoor"}},
        {3, "chkNowPeriod", {"edtSite", "btnSiteAdd", "btnSiteAddAll", "listSite", "chkRazdSite", "edtDoor"}},
        {5, "btnHour", {"edtSite", "btnSiteAdd", "btnSiteAddAll", "listSite", "edtDoor"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        auto m = master(c.kind);
        ASSERT_TRUE(testsupport::showActive(m.get()));
        m->findChild<QWidget *>(QString::fromLatin1(c.before))->setFocus();
        QStringList walk;
        for (qsizetype i = 0; i < c.walk.size(); ++i) {
            press(Qt::Key_Tab);
            walk << QApplication::focusWidget()->objectName();
        }
        EXPECT_EQ(walk, c.walk);
        press(Qt::Key_Backtab);
        EXPECT_EQ(QApplication::focusWidget()->objectName(), c.walk[c.walk.size() - 2]) << "and back";

        m->Lists->edtSite->setFocus();
        press(Qt::Key_Down);
        EXPECT_EQ(m->Lists->edtSite->currentText(), "north");
        press(Qt::Key_Tab);
        press(Qt::Key_Return);
        EXPECT_EQ(FilterLists::entries(m->Lists->listSite), QStringList{"north"});
        EXPECT_EQ(QApplication::focusWidget(), m->Lists->btnSiteAdd);
        if (c.kind != kOccupancyKind) {
            m->Lists->chkRazdSite->setFocus();
            press(Qt::Key_Space);
            EXPECT_TRUE(m->Lists->chkRazdSite->isChecked());
        }
        m->hide();
    }
}

// Every text of the sites group whole, in both languages and every kind, with long site names
// listed (OVI_SHOTS=folder keeps the pictures).
TEST_F(ChainMasters, EveryTextIsWholeInBothLanguages)
{
    for (const bool english : {false, true}) {
        SCOPED_TRACE(english ? "English" : "Russian");
        texts = common::InterfaceTexts{reportLanguageKeys()};
        if (english)
            texts.load(QStringLiteral(OVI_REPORT_LANGUAGES "/Eng_rpt.ini"));
        for (int kind : {1, 2, 3, 4, 5}) {
            SCOPED_TRACE(kind);
            auto m = master(kind);
            m->Lists->btnSiteAddAll->click();
            m->Lists->btnDoorAddAll->click();
            ASSERT_TRUE(testsupport::showActive(m.get()));
            EXPECT_EQ(m->Lists->grpSites->title(), english ? "Site list" : "Список филиалов");
            const QString shot = QStringLiteral("sites-%1-%2").arg(kind).arg(english ? "eng" : "rus");
            EXPECT_EQ(testsupport::cutTexts(m.get(), shot).join("\n").toStdString(), "");
            m->hide();
        }
    }
}
