// Both report masters on a database directory with directory tables and day tables: the lists
// from the directory, the filter-list rules, the checks, a run from the form to Report.dbf and
// its preview (answered through the modal seam), the wait window on every way out, and saving
// into report.xml and reopening.

#include "common/tables.h"
#include "common/widgets/confirmform.h"
#include "common/widgets/dialogs.h"
#include "common/widgets/modal.h"
#include "platform/clock/clock.h"
#include "platform/db/sql.h"
#include "platform/help/help.h"
#include "platform/text/cp1251.h"
#include "reports/app/formwait.h"
#include "reports/app/namedialogs.h"
#include "reports/app/reportfile.h"
#include "reports/app/texts.h"
#include "reports/masters/filterlists.h"
#include "reports/masters/masterreport.h"
#include "reports/masters/masterreport2.h"
#include "reports/preview/reportview.h"
#include "support/previewwindow.h"
#include "support/pump.h"
#include "support/focuswalk.h"
#include "support/sanitizer.h"
#include "support/tempdir.h"
#include "support/textsfit.h"
#include "tools/sample-db/sampledb.h"

#include <QAction>
#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPrintPreviewDialog>
#include <QPrintPreviewWidget>
#include <QPrinter>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>

#include <functional>

using namespace reports;
namespace tx = reports::tx;
using testsupport::readAll;
using testsupport::shownPreview;
using testsupport::writeAll;

// Google Test looks up a PrintTo overload for values it shows in failed expectations; with this
// one a QString appears as quoted text instead of raw bytes, so the Cyrillic list entries and
// messages stay readable in a failure report.
inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

// The fixed "now" that the clock seam returns in every test is 2 April 2024, the same day as
// kTuesday. The defaults of the period boxes and every "last N" window of master №2 count from it.
const QDateTime kNow(QDate(2024, 4, 2), QTime(15, 10));
// These are the two dates of the day tables the fixture writes. kMonday falls in March and
// kTuesday in April, so a run split by month gives one row for each, and a 30-day window ending at
// kNow still takes kMonday in, as RunFromTheFormToReportDbfAndThePreview expects.
const QDate kMonday(2024, 3, 4), kTuesday(2024, 4, 2);

// Creates the table from its layout, then appends the rows in order. With an empty rows vector it
// still leaves an empty table, which the tests use for a directory table without records.
void appendRows(const QString &dir, const tables::Layout &layout, const std::vector<std::vector<db::Value>> &rows)
{
    tables::createTable(dir, layout);
    db::Table t = db::Table::open(dir, layout.fileName);
    for (const auto &row : rows)
        t.appendRow(row);
}

// Builds one row of the door directory. Only the controller, the door number and the name vary;
// the nine remaining fields hold the same values in every row. The lists show a door as controller
// and number, so door("3", "2", ...) is expected to appear as "03:2: ...".
std::vector<db::Value> door(const char *controller, const char *number, const char *name)
{
    using db::Value;
    return {Value(controller), Value(number), Value(name), Value("01"), Value("02"), Value(0), Value(0),
            Value(""),         Value(false),  Value(false), Value(0),    Value(0)};
}

// Builds one row of the hall directory: the number and name vary, and the other three fields are
// the same in every row. As the tests expect, the hall lists show "NN: name" and leave out hall
// 99.
std::vector<db::Value> hall(const char *number, const char *name)
{
    using db::Value;
    return {Value(number), Value(name), Value(""), Value(false), Value(false)};
}

// Writes the passages of one day into the table that tables::dayTable gives for that date.
void dayTable(const QString &dir, const QDate &date, const std::vector<std::vector<db::Value>> &rows)
{
    appendRows(dir, tables::dayTable(date), rows);
}

// Builds one passage row: the controller and door, the time of day, two counters, the direction
// and the two halls on either side. As worked in SetUp, direction 0 takes COUNT_1 as in and
// COUNT_2 as out through the door, and direction 1 the other way round. For a hall, the side it is
// on decides which counter enters it.
std::vector<db::Value> passage(const char *controller, const char *doorNumber, const char *time, int count1,
                               int count2, int direction, const char *area1, const char *area2)
{
    using db::Value;
    return {Value(controller), Value(doorNumber), Value(time),  Value(count1),
            Value(count2),     Value(direction),  Value(area1), Value(area2)};
}

// Each test gets a fresh temporary database directory with both directory tables and two day
// tables, plus a fixed clock. It also gets seams that record every confirm box, the object name of
// every other modal dialog and every help topic, instead of showing them.
class MasterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The temporary directory is removed with the fixture, so no test sees another test's
        // tables or report.xml.
        ASSERT_TRUE(tmp.isValid());
        // dir ends in a slash and serves as the database directory for env and reportRows; file
        // paths in the tests go through tmp.filePath instead.
        dir = tmp.path() + u'/';
        // Door "3" is appended before "01", and hall 99 comes first. So the sorted, zero-padded
        // lists that ListsComeFromTheDirectory expects show ordering done by the masters, not the
        // insertion order.
        appendRows(tmp.path(), tables::spDoor(), {door("3", "2", "Склад"), door("01", "1", "Главный")});
        appendRows(tmp.path(), tables::spArea(), {hall("99", "Улица"), hall("02", "Зал 2"), hall("01", "Фойе")});
        // By hand: door 01:1 in (COUNT_1 of direction 0 + COUNT_2 of direction 1) Monday 12,
        // Tuesday 7; out 21 and 70. Hall 02 in (COUNT_1 with it on side 2 + COUNT_2 with it on
        // side 1) Monday 30, Tuesday 7; out 3 and 70. Hall 01 in 3 and 70; out 30 and 7.
        dayTable(tmp.path(), kMonday,
                 {passage("01", "1", "08:15:00", 10, 1, 0, "01", "02"), passage("01", "1", "14:30:00", 20, 2, 1, "01", "02")});
        dayTable(tmp.path(), kTuesday, {passage("01", "1", "12:00:00", 7, 70, 0, "01", "02")});
        // env holds a pointer to the fixture's texts. Loading a language file into texts later in
        // a test therefore changes what every master built afterwards shows. report.xml lives in
        // the temporary directory beside the tables.
        env = MasterEnvironment{&texts, dir, tmp.filePath(QStringLiteral("report.xml")), QString()};
        // Every read of the current time in the masters returns kNow, so the default months, the
        // default years and the "last N" windows are the same on any day the tests run.
        clock_seam::setNow([] { return kNow; });
        // This is the modal seam: each modal dialog is handed here, and the int returned is taken
        // as its result. Confirm boxes have their text and parent recorded and are answered 0
        // without reaching answer. Every other dialog's object name goes to dialogs, and then the
        // test's answer decides, or 0 when no answer is set.
        common::setModalHandler([this](QDialog &d) {
            if (auto *box = qobject_cast<TConfirmForm *>(&d)) {
                messages << box->Label1->text();
                owners.push_back(box->parentWidget());
                return 0;
            }
            dialogs << d.objectName();
            return answer ? answer(d) : 0;
        });
        // Help requests are recorded by topic only; the first argument is ignored.
        help::setRecorder([this](const QString &, const QString &topic) { topics << topic; });
    }
    void TearDown() override
    {
        // The seams are global, and their lambdas capture this fixture. They are cleared here so
        // no later test calls into a destroyed fixture.
        common::setModalHandler({});
        help::setRecorder({});
        clock_seam::setNow({});
    }

    // The form is built directly rather than through ShowMaster, so a test can set controls and
    // click buttons on it without any modal loop. A saved report also supplies the name passed to
    // the constructor; otherwise the name is empty.
    std::unique_ptr<TMasterReport> master1(int kind = 1, const std::optional<Report> &saved = {})
    {
        return std::make_unique<TMasterReport>(env, saved, saved ? saved->name : QString(), kind);
    }
    // Master №2 takes kinds 3 (doors) and 4 (halls), and master №1 takes kinds 1 and 2. Each
    // helper defaults to the door kind of its master.
    std::unique_ptr<TMasterReport2> master2(int kind = 3, const std::optional<Report> &saved = {})
    {
        return std::make_unique<TMasterReport2>(env, saved, saved ? saved->name : QString(), kind);
    }
    // The interface texts built in, or the English language file's.
    void useLanguage(bool english)
    {
        // Rebuilds texts from the built-in keys before the optional load, so an English load from
        // an earlier case does not carry into a Russian one. env keeps pointing at this same
        // member, so the next master picks up the change.
        texts = common::InterfaceTexts{reportLanguageKeys()};
        if (english)
            texts.load(QStringLiteral(OVI_REPORT_LANGUAGES "/Eng_rpt.ini"));
    }
    // Master №1 for the kinds 1 and 2, №2 for 3 and 4.
    std::unique_ptr<MasterForm> master(int kind)
    {
        // Kinds 1 and 2 go to master №1 and any other kind to master №2. Both derive from
        // MasterForm, through which the tests reach the controls they share.
        if (kind <= 2)
            return master1(kind);
        return master2(kind);
    }

    // The rows of Report.dbf as "NAME=VALUE".
    QStringList reportRows() const
    {
        // Reads Report.dbf back by SQL from the same directory the master wrote to. The
        // expectations compare the rows in the order the query returns them.
        db::Database base(dir);
        db::Query q(base);
        q.setSql(QStringLiteral("SELECT NAME, VALUE FROM Report"));
        QStringList rows;
        for (q.open(); !q.eof(); q.next())
            rows << q.field(0).asString() + u'=' + QString::number(q.field(1).asInteger());
        return rows;
    }

    // Names the next name dialog answers with; previews are counted and closed.
    void answerName(const QString &name)
    {
        // Only the name dialog is answered, by filling its text box and accepting. Any other
        // dialog, a preview included, gets 0 like an unanswered one.
        answer = [name](QDialog &d) {
            if (auto *enter = qobject_cast<TFormEnterName *>(&d)) {
                enter->txtName->setText(name);
                return int(QDialog::Accepted);
            }
            return 0;
        };
    }

    QTemporaryDir tmp;
    QString dir;
    // Built from the built-in keys alone; useLanguage and the English tests load a language file
    // into it.
    common::InterfaceTexts texts{reportLanguageKeys()};
    MasterEnvironment env;
    // While this is empty, the modal seam answers every dialog that is not a confirm box with 0.
    std::function<int(QDialog &)> answer;
    // messages holds the text of each confirm box, dialogs the object name of each other modal
    // dialog, and topics each help topic, all in the order they were shown.
    QStringList messages, dialogs, topics;
    std::vector<const QWidget *> owners;   // the parent of each box shown
};

QString t(int key)
{
    // This is a separate static set of built-in texts. Expectations built with t() therefore stay
    // the built-in strings even after a test loads English into the fixture's texts.
    static const common::InterfaceTexts texts{reportLanguageKeys()};
    return texts[key];
}

} // namespace

TEST_F(MasterTest, ListsComeFromTheDirectory)
{
    const struct {
        int kind;
        QStringList items;
    } cases[] = {
        {1, {"01:1: Главный", "03:2: Склад"}},
        {2, {"01: Фойе", "02: Зал 2"}},
        {3, {"01:1: Главный", "03:2: Склад"}},
        {4, {"01: Фойе", "02: Зал 2"}},
    };
    // Door kinds (1, 3) list doors and hall kinds (2, 4) list halls. Each list is sorted by
    // number, leaves hall 99 out and opens with its first entry selected. The group title depends
    // only on whether the kind is odd.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        std::unique_ptr<MasterForm> m = master(c.kind);
        QStringList items;
        for (int i = 0; i < m->Lists->edtDoor->count(); ++i)
            items << m->Lists->edtDoor->itemText(i);
        EXPECT_EQ(items, c.items);
        EXPECT_EQ(m->Lists->edtDoor->currentIndex(), 0);
        EXPECT_EQ(m->Lists->RzGroupBox3->title(), t(c.kind % 2 ? tx::vp6 : tx::vp24));
    }
}

TEST_F(MasterTest, AnEmptyDirectoryOpensNoMaster)
{
    const struct {
        const char *name;
        std::function<void()> prepare;
        int kind;
    } cases[] = {
        {"only hall 99", [this] { appendRows(tmp.path(), tables::spArea(), {hall("99", "Улица")}); }, 2},
        {"only hall 99, master 2", [this] { appendRows(tmp.path(), tables::spArea(), {hall("99", "Улица")}); }, 4},
        {"no door", [this] { appendRows(tmp.path(), tables::spDoor(), {}); }, 3},
        {"no door table", [] {}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with neither directory table, so only what prepare writes is present;
        // the day tables stay. The fixture's own directory tables are gone for the later cases
        // too.
        QFile::remove(tmp.filePath(tables::spArea().fileName));
        QFile::remove(tmp.filePath(tables::spDoor().fileName));
        c.prepare();
        messages.clear();
        dialogs.clear();
        // When the chosen kind has nothing to list, ShowMaster shows only the er28 box. No master
        // dialog reaches the seam, so dialogs stays empty.
        ShowMaster(env, c.kind, std::nullopt, nullptr);
        EXPECT_EQ(messages, QStringList{t(tx::er28)});
        EXPECT_TRUE(dialogs.isEmpty()) << "no master shown";
    }
}

TEST_F(MasterTest, FilterListRules)
{
    // All steps act on one master, so the lists grow from step to step, and each expectation is
    // the whole list after that step.
    auto m = master2();
    FilterLists &l = *m->Lists;
    struct Step {
        const char *name;
        std::function<void()> act;
        QListWidget *list;
        QStringList entries;
        QString message;
    };
    // Picks a combo entry by its text. findText gives -1 for a text that is not in the box, which
    // would leave the box with no selection.
    const auto pick = [](QComboBox *box, const QString &item) { box->setCurrentIndex(box->findText(item)); };
    // Adds one door entry: choose the item, click the direction, then add. The door list marks in
    // with ">" and out with "<", and one door may hold one entry of each.
    const auto door = [&](const QString &item, bool in) {
        pick(l.edtDoor, item);
        (in ? l.btnIn : l.btnOut)->click();
        l.btnDoorAdd->click();
    };
    const auto days = [&](const char *from, const char *to) {
        pick(l.edtDayFrom, from);
        pick(l.edtDayTo, to);
        l.btnDayAdd->click();
    };
    const auto weekdays = [&](int from, int to) {
        l.edtWeekDayFrom->setCurrentIndex(from);
        l.edtWeekDayTo->setCurrentIndex(to);
        l.btnWeekDayAdd->click();
    };
    const auto times = [&](const char *hf, const char *mf, const char *ht, const char *mt) {
        pick(l.edtTimeHHFrom, hf);
        pick(l.edtTimeMMFrom, mf);
        pick(l.edtTimeHHTo, ht);
        pick(l.edtTimeMMTo, mt);
        l.btnTimeAdd->click();
    };
    const Step steps[] = {
        {"door in", [&] { door("03:2: Склад", true); }, l.listDoor, {"03:2: Склад >"}, {}},
        {"door in twice listed once", [&] { door("03:2: Склад", true); }, l.listDoor, {"03:2: Склад >"}, {}},
        {"out adds a second entry", [&] { door("03:2: Склад", false); }, l.listDoor,
         {"03:2: Склад >", "03:2: Склад <"}, {}},
        {"out again adds nothing", [&] { door("03:2: Склад", false); }, l.listDoor,
         {"03:2: Склад >", "03:2: Склад <"}, {}},
        {"day 12 then 5", [&] { days("12", "5"); }, l.listDay, {}, t(tx::vp19)},
        {"day 5 to 5", [&] { days("5", "5"); }, l.listDay, {"5"}, {}},
        {"day 5 to 12", [&] { days("5", "12"); }, l.listDay, {"5", "5-12"}, {}},
        {"overlapping days kept", [&] { days("1", "10"); }, l.listDay, {"5", "5-12", "1-10"}, {}},
        {"Friday to Monday", [&] { weekdays(4, 0); }, l.listWeekDay, {}, t(tx::vp20)},
        {"Monday to Monday", [&] { weekdays(0, 0); }, l.listWeekDay, {t(tx::s0)}, {}},
        {"Saturday to Sunday", [&] { weekdays(5, 6); }, l.listWeekDay, {t(tx::s0), t(tx::s5) + "-" + t(tx::s6)}, {}},
        {"time 18:00 then 08:00 accepted", [&] { times("18", "00", "08", "00"); }, l.listTime, {"18:00-08:00"}, {}},
        {"time 10:30 to 10:30", [&] { times("10", "30", "10", "30"); }, l.listTime, {"18:00-08:00", "10:30"}, {}},
        {"all doors replace the list, in before out", [&] { l.btnDoorAddAll->click(); }, l.listDoor,
         {"01:1: Главный >", "01:1: Главный <", "03:2: Склад >", "03:2: Склад <"}, {}},
    };
    // After each step only the list named by that step is compared. The boxes expected are that
    // step's single refusal message, or none.
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        messages.clear();
        s.act();
        EXPECT_EQ(FilterLists::entries(s.list), s.entries);
        EXPECT_EQ(messages, s.message.isEmpty() ? QStringList() : QStringList{s.message});
        // This is checked after refused steps too. The out steps click btnOut, so an add must put
        // the choice back to in.
        EXPECT_TRUE(l.btnIn->isChecked() && !l.btnOut->isChecked()) << "every addition leaves the direction at in";
    }
    // The list shows weekdays through the texts s0 to s6, but weekdayNumbers counts from 1. Index
    // 0 alone gives "1", and the range from index 5 to 6 gives "6-7".
    EXPECT_EQ(l.weekdayNumbers(), (QStringList{"1", "6-7"}));

    // The add-all buttons replace a list rather than append to it. The weekday list ends with
    // seven entries where two stood, the days run from "1" to "31" though "5", "5-12" and "1-10"
    // were there, and 24 one-hour ranges take the place of "18:00-08:00" and "10:30".
    l.btnWeekDayAddAll->click();
    EXPECT_EQ(l.listWeekDay->count(), 7);
    l.btnDayAddAll->click();
    EXPECT_EQ(FilterLists::entries(l.listDay).first(), "1");
    EXPECT_EQ(FilterLists::entries(l.listDay).last(), "31");
    l.btnTimeAddAll->click();
    EXPECT_EQ(l.listTime->count(), 24);
    EXPECT_EQ(FilterLists::entries(l.listTime).first(), "00:00-00:59");
    EXPECT_EQ(FilterLists::entries(l.listTime).last(), "23:00-23:59");

    // The menus: "Удалить" only with an entry selected; "Удалить все" empties.
    l.listDoor->clearSelection();
    l.popup(l.pm1);
    EXPECT_FALSE(l.N1->isEnabled());
    l.N1->trigger();
    // With no entry selected, the door list keeps all four of its entries.
    EXPECT_EQ(l.listDoor->count(), 4);
    // Row 1 is "01:1: Главный <", the entry missing from the list expected below.
    l.listDoor->setCurrentRow(1);
    l.popup(l.pm1);
    EXPECT_TRUE(l.N1->isEnabled());
    l.N1->trigger();
    EXPECT_EQ(FilterLists::entries(l.listDoor), (QStringList{"01:1: Главный >", "03:2: Склад >", "03:2: Склад <"}));
    l.N8->trigger();
    EXPECT_EQ(l.listTime->count(), 0);
}

TEST_F(MasterTest, OneSplitBoxAtATimeByMouseAndKeyboard)
{
    auto m1 = master1();
    auto m2 = master2();
    m1->show();
    m2->show();
    const struct {
        const char *name;
        QList<QCheckBox *> boxes;
    } masters[] = {
        {"master 1", {m1->chkRazdPeriod, m1->Lists->chkRazdDoor, m1->Lists->chkRazdWeekDay, m1->Lists->chkRazdDay,
                      m1->Lists->chkRazdTime}},
        {"master 2", {m2->chkRazdLMonth, m2->chkRazdLDay, m2->chkRazdLTime, m2->Lists->chkRazdDoor,
                      m2->Lists->chkRazdWeekDay, m2->Lists->chkRazdDay, m2->Lists->chkRazdTime}},
    };
    for (const auto &m : masters) {
        SCOPED_TRACE(m.name);
        // Some split boxes start disabled while their group is not chosen, as LastPeriodGroups
        // shows. Every box is enabled first so that clicks and keys reach each one.
        for (QCheckBox *b : m.boxes)
            b->setEnabled(true);
        const auto checked = [&] {
            QStringList on;
            for (QCheckBox *b : m.boxes) {
                if (b->isChecked())
                    on << b->objectName();
            }
            return on;
        };
        // The first box belongs to the form itself and the last one to its FilterLists, so the
        // one-at-a-time rule is checked across both.
        QCheckBox *first = m.boxes.front(), *last = m.boxes.back();
        QTest::mouseClick(first, Qt::LeftButton);
        EXPECT_EQ(checked(), QStringList{first->objectName()});
        QTest::mouseClick(last, Qt::LeftButton);
        EXPECT_EQ(checked(), QStringList{last->objectName()}) << "the mouse clears the others";
        first->setFocus();
        // Space toggles the focused check box, the same path a user's key takes. A second Space on
        // the same box unchecks it and leaves no box checked.
        QTest::keyClick(first, Qt::Key_Space);
        EXPECT_EQ(checked(), QStringList{first->objectName()}) << "so does the keyboard";
        QTest::keyClick(first, Qt::Key_Space);
        EXPECT_TRUE(checked().isEmpty()) << "unchecking leaves none";
    }
}

TEST_F(MasterTest, CaptionsTopicsAndModes)
{
    auto fresh = master1(1);
    // A new master's title carries the "Мастер отчетов - " prefix, then the kind's name and the
    // master's number.
    EXPECT_EQ(fresh->windowTitle(), "Мастер отчетов - Прохождение дверей (№1)");
    EXPECT_EQ(fresh->Lists->btnIn->text(), "Вход");
    EXPECT_EQ(fresh->Lists->btnOut->text(), t(tx::vp18));
    // A new master opens with zero values shown and with the months and years taken from kNow,
    // which is April 2024.
    EXPECT_TRUE(fresh->chkShowNullValue->isChecked());
    EXPECT_EQ(fresh->edtPeriodMMFrom->currentText(), "04");
    EXPECT_EQ(fresh->edtPeriodYYTo->value(), 2024);
    EXPECT_FALSE(fresh->btnSave->isHidden());
    fresh->FormKeyUp();

    Report saved;
    saved.name = "Лето";
    saved.type = 3;
    auto reopened = master2(3, saved);
    // A reopened master №2 shows the kind's name and the saved name without the prefix, and its
    // Save is both hidden and disabled. The reopened master №1 below keeps the prefix.
    EXPECT_EQ(reopened->windowTitle(), "Прохождение дверей (№2) - Лето");
    EXPECT_EQ(reopened->Lists->btnIn->text(), "Вход");
    EXPECT_TRUE(reopened->btnSave->isHidden());
    EXPECT_FALSE(reopened->btnSave->isEnabled());
    reopened->FormKeyUp();
    // One FormKeyUp went to the new master and one to the reopened one. They asked for CrReport
    // and GetReport, in that order.
    EXPECT_EQ(topics, (QStringList{"CrReport", "GetReport"}));

    EXPECT_EQ(master2(4)->windowTitle(), "Мастер отчетов - Посещение залов (№2)");
    Report saved1;
    saved1.name = "Неделя";
    saved1.type = 1;
    // A saved period written as "MM.YYYY-MM.YYYY" fills both month boxes and both year boxes:
    // "11.2008-02.2009" gives 11, 2008, 02 and 2009.
    saved1.periods = QStringList{"11.2008-02.2009"};
    saved1.razdPeriods = true;
    auto m1 = master1(1, saved1);
    EXPECT_EQ(m1->windowTitle(), "Мастер отчетов - Прохождение дверей (№1) - Неделя");
    EXPECT_TRUE(m1->chkRazdPeriod->isChecked());
    EXPECT_EQ(m1->edtPeriodMMFrom->currentText() + m1->edtPeriodYYFrom->text(), "112008");
    EXPECT_EQ(m1->edtPeriodMMTo->currentText() + m1->edtPeriodYYTo->text(), "022009");
}

TEST_F(MasterTest, PeriodAndListChecks)
{
    const struct {
        const char *name;
        int kind;
        int mFrom, yFrom, mTo, yTo;
        bool door, viewing, ok;
        QString message;
    } cases[] = {
        {"December to January of the next year", 1, 12, 2008, 1, 2009, true, true, true, {}},
        {"one month", 1, 5, 2010, 5, 2010, true, true, true, {}},
        {"February to January of one year", 1, 2, 2009, 1, 2009, true, true, false, t(tx::er31)},
        {"no door to view", 1, 1, 2009, 1, 2009, false, true, false, t(tx::er29)},
        {"no hall to view", 2, 1, 2009, 1, 2009, false, true, false, t(tx::er30)},
        {"no door to save", 1, 1, 2009, 1, 2009, false, false, true, {}},
        {"period checked before saving", 2, 3, 2009, 1, 2009, false, false, false, t(tx::er31)},
    };
    // ValidateInput(true) is the check before a view and ValidateInput(false) the check before a
    // save. The period order is checked in both. An empty list is refused only before a view, with
    // er29 for doors and er30 for halls. December 2008 to January 2009 counts as in order.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto m = master1(c.kind);
        // The month boxes are indexed from 0, so month 12 selects index 11.
        m->edtPeriodMMFrom->setCurrentIndex(c.mFrom - 1);
        m->edtPeriodYYFrom->setValue(c.yFrom);
        m->edtPeriodMMTo->setCurrentIndex(c.mTo - 1);
        m->edtPeriodYYTo->setValue(c.yTo);
        // btnDoorAdd adds the selected first entry with the default in direction, which is enough
        // to make the list non-empty.
        if (c.door)
            m->Lists->btnDoorAdd->click();
        messages.clear();
        owners.clear();
        EXPECT_EQ(m->ValidateInput(c.viewing), c.ok);
        EXPECT_EQ(messages, c.message.isEmpty() ? QStringList() : QStringList{c.message});
        // Every box shown must have the master as its parent.
        for (const QWidget *owner : owners)
            EXPECT_EQ(owner, m.get()) << "the master's box, over the master";
    }
    auto m2 = master2(4);
    // For master №2 the save check passes with nothing set. The view check still refuses the empty
    // hall list with er30, shown over m2.
    EXPECT_TRUE(m2->ValidateInput(false)) << "a save checks nothing";
    messages.clear();
    owners.clear();
    EXPECT_FALSE(m2->ValidateInput(true));
    EXPECT_EQ(messages, QStringList{t(tx::er30)});
    EXPECT_EQ(owners, std::vector<const QWidget *>{m2.get()});
}

TEST_F(MasterTest, ATypedYearIsKeptOrRefusedWithAMessage)
{
    // The refusal quotes the box's label: er03 followed by vp1 with vp2 for the "from" year, or
    // vp3 for the "to" year.
    const QString from = t(tx::er03) + " '" + t(tx::vp1) + " " + t(tx::vp2) + "'.";
    const QString to = t(tx::er03) + " '" + t(tx::vp1) + " " + t(tx::vp3) + "'.";
    const struct {
        const char *name;
        bool first;          // the year of "from", else of "to"
        const char *typed;
        QList<Qt::Key> keys; // pressed after typing
        const char *shown;   // the box's text once the focus has left it
        QString message;     // on Save
    } cases[] = {
        {"a year before 2000", true, "1999", {}, "1999", from},
        {"a year after 3000", false, "3001", {}, "3001", to},
        {"two digits", true, "20", {}, "20", from},
        {"emptied", true, "", {Qt::Key_Delete}, "", from},
        {"emptied, then up", true, "", {Qt::Key_Delete, Qt::Key_Up}, "2000", {}},
        {"a fifth digit is not taken", false, "20241", {}, "2024", {}},
        {"an earlier year in range", true, "2009", {}, "2009", {}},
        {"up from 3000 stays", false, "3000", {Qt::Key_Up}, "3000", {}},
        {"down from 2000 stays", true, "2000", {Qt::Key_Down}, "2000", {}},
        {"down from 2001", true, "2001", {Qt::Key_Down}, "2000", {}},
    };
    // The arrow keys keep the years between 2000 and 3000. Up stops at 3000, Down stops at 2000,
    // and Up from an empty box gives 2000. Yet a typed year outside that range, two digits or an
    // empty text stays on screen, and only Save refuses it. The box takes four digits at most.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto m = master1(1);
        ASSERT_TRUE(testsupport::showActive(m.get()));
        QSpinBox *year = c.first ? m->edtPeriodYYFrom : m->edtPeriodYYTo;
        year->setFocus(Qt::TabFocusReason);
        // Ctrl+A selects the whole text of the spin box, so the typed digits replace the year
        // instead of joining it.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(QApplication::focusWidget(), c.typed);
        for (Qt::Key key : c.keys)
            QTest::keyClick(QApplication::focusWidget(), key);
        // The text is compared only after the focus has left the box, the point at which a spin
        // box would correct its text.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        ASSERT_FALSE(year->hasFocus());
        EXPECT_EQ(year->text(), c.shown) << "the year as typed once the box has lost the focus";
        messages.clear();
        dialogs.clear();
        m->btnSave->setFocus(Qt::TabFocusReason);
        // Space on the focused Save is the keyboard path to a save. A refused year shows one box
        // and no name dialog. An accepted year goes on to FormEnterName, which the unset answer
        // cancels with 0.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        EXPECT_EQ(messages, c.message.isEmpty() ? QStringList() : QStringList{c.message});
        EXPECT_EQ(dialogs, c.message.isEmpty() ? QStringList{"FormEnterName"} : QStringList()) << "saved only when accepted";
        EXPECT_EQ(year->text(), c.shown) << "the check leaves the year as typed";
    }
}

TEST_F(MasterTest, LastPeriodGroups)
{
    auto m = master2();
    // A new master №2 opens on the months group, with only edtLMonth enabled.
    EXPECT_TRUE(m->btnLMonth->isChecked());
    EXPECT_TRUE(m->edtLMonth->isEnabled());
    EXPECT_FALSE(m->edtLDay->isEnabled() || m->chkRazdLDay->isEnabled() || m->edtLTime->isEnabled());
    // chkRazdLMonth is checked before the days group is chosen. This shows that the split box of a
    // disabled group keeps its check.
    m->chkRazdLMonth->click();
    m->btnLDay->click();
    EXPECT_TRUE(m->btnLDay->isChecked());
    EXPECT_FALSE(m->btnLMonth->isChecked());
    EXPECT_TRUE(m->chkRazdLMonth->isChecked() && !m->chkRazdLMonth->isEnabled()) << "keeps its check, disabled";
    EXPECT_TRUE(m->edtLDay->isEnabled() && m->chkRazdLDay->isEnabled());

    // A saved definition chooses its group; none chosen leaves every group enabled.
    const struct {
        const char *name;
        bool m, d, t;
        const char *chosen;
        bool allEnabled;
    } cases[] = {
        {"days and hours without months", false, true, true, "btnLMonth", false},
        {"only hours", false, false, true, "btnLTime", false},
        {"only days", false, true, false, "btnLDay", false},
        {"none", false, false, false, "btnLMonth", true},
    };
    // The three lastXEmpty flags of a saved report pick the group. The day flag alone picks days,
    // and the time flag alone picks hours. No flag picks months with every group enabled; the day
    // and time flags together pick months with only months enabled. lastDValue 7 reaches edtLDay
    // whichever group is chosen.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Report r;
        r.type = 3;
        r.name = "x";
        r.lastMEmpty = c.m;
        r.lastDEmpty = c.d;
        r.lastTEmpty = c.t;
        r.lastDValue = 7;
        auto s = master2(3, r);
        QRadioButton *chosen = s->findChild<QRadioButton *>(c.chosen);
        ASSERT_TRUE(chosen);
        EXPECT_TRUE(chosen->isChecked());
        EXPECT_EQ(s->edtLDay->currentText(), "7");
        const int enabled = s->edtLMonth->isEnabled() + s->edtLDay->isEnabled() + s->edtLTime->isEnabled();
        EXPECT_EQ(enabled, c.allEnabled ? 3 : 1);
    }
}

// Saved kind 3 definitions with any mix of the three chosen-group flags open (the months group
// wins, none chosen opens on months) and run on the months count.
TEST_F(MasterTest, SavedGroupFlagsOfEveryMixOpenAndRun)
{
    // Every preview gets 0 and closes at once.
    answer = [](QDialog &) { return 0; };
    // Every definition holds the same months setting (value 2, with nowPeriod) and the entry door
    // 01:1 in. Only the three empty flags differ between them, written as True or False.
    const auto definition = [](const char *name, bool m, bool d, bool t) {
        const auto flag = [](bool b) { return b ? QStringLiteral("True") : QStringLiteral("False"); };
        return QStringLiteral("<report name=\"%1\"><type>3</type><nullValue>True</nullValue><nowPeriod>True</nowPeriod>"
                              "<lastM><razd>False</razd><value>2</value><empty>%2</empty></lastM>"
                              "<lastD><razd>False</razd><value>1</value><empty>%3</empty></lastD>"
                              "<lastT><razd>False</razd><value>1</value><empty>%4</empty></lastT>"
                              "<door_area><razd>False</razd><value>01:1: Главный &gt;</value></door_area>"
                              "<weekdays><razd>False</razd></weekdays><days><razd>False</razd></days>"
                              "<times><razd>False</razd></times></report>")
            .arg(QString::fromUtf8(name), flag(m), flag(d), flag(t));
    };
    const struct {
        const char *name;
        bool m, d, t;
        bool allEnabled;
    } cases[] = {
        {"days and hours", false, true, true, false},
        {"none", false, false, false, true},
        {"all three", true, true, true, false},
        {"months and hours", true, false, true, false},
        {"months and days", true, true, false, false},
    };
    // The file declares windows-1251 and is encoded through text::toCp1251, so its bytes match the
    // declared encoding of the Cyrillic names and entries.
    QString body = QStringLiteral("<?xml version=\"1.0\" encoding=\"windows-1251\" standalone=\"yes\" ?>\r\n<reports>");
    for (const auto &c : cases)
        body += definition(c.name, c.m, c.d, c.t);
    writeAll(env.reportFile, text::toCp1251(body + QStringLiteral("</reports>\r\n")));

    // March and April: Monday 12 in, Tuesday 7 in through 01:1.
    const QStringList expected{t(tx::vp31) + "=19"};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ReportFile file(env.reportFile);
        file.load();
        std::optional<Report> saved;
        // Reading must not throw for any mix of flags.
        ASSERT_NO_THROW(saved = file.read(QString::fromUtf8(c.name)));
        ASSERT_TRUE(saved);
        auto m = master2(3, saved);
        EXPECT_TRUE(m->btnLMonth->isChecked());
        EXPECT_FALSE(m->btnLDay->isChecked() || m->btnLTime->isChecked());
        EXPECT_EQ(m->edtLMonth->currentText(), "2");
        const int enabled = m->edtLMonth->isEnabled() + m->edtLDay->isEnabled() + m->edtLTime->isEnabled();
        EXPECT_EQ(enabled, c.allEnabled ? 3 : 1);
        EXPECT_TRUE(m->edtLMonth->isEnabled());
        // Report.dbf is removed before each run, so every case starts without the table of an
        // earlier run.
        QFile::remove(tmp.filePath("Report.dbf"));
        m->btnView->click();
        EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
        messages.clear();
        EXPECT_EQ(reportRows(), expected);
    }
}

TEST_F(MasterTest, RunFromTheFormToReportDbfAndThePreview)
{
    const struct {
        const char *name;
        std::function<std::unique_ptr<MasterForm>()> make;
        QStringList rows;
    } cases[] = {
        {"master 1, doors, split by month",
         [this] {
             auto m = master1(1);
             m->edtPeriodMMFrom->setCurrentIndex(2);   // 03.2024 to 04.2024
             m->Lists->btnDoorAdd->click();             // 01:1: Главный >
             // Split by month, each month gets one row: 12 in through 01:1 on the Monday in March
             // and 7 on the Tuesday in April.
             m->chkRazdPeriod->click();
             return std::unique_ptr<MasterForm>(std::move(m));
         },
         {"03.2024=12", "04.2024=7"}},
        {"master 1, halls, one total",
         [this] {
             // Hall 02 in, not split: 30 on Monday plus 7 on Tuesday make one total of 37 under
             // the vp31 label.
             auto m = master1(2);
             m->edtPeriodMMFrom->setCurrentIndex(2);
             m->Lists->edtDoor->setCurrentIndex(1);     // 02: Зал 2 >
             m->Lists->btnDoorAdd->click();
             return std::unique_ptr<MasterForm>(std::move(m));
         },
         {t(tx::vp31) + "=37"}},
        {"master 2, doors, last 30 days split by door",
         [this] {
             // Index 29 of edtLDay is 30 days (index 6 is 7 elsewhere), which from kNow reaches
             // back to Monday. The door list gets every door in both directions, split by door:
             // 01:1 in is 12 + 7 = 19 and out is 21 + 70 = 91. Unchecking chkShowNullValue drops
             // the two 03:2 entries, which have no passages.
             auto m = master2(3);
             m->btnLDay->click();
             m->edtLDay->setCurrentIndex(29);
             m->Lists->btnDoorAddAll->click();
             m->Lists->chkRazdDoor->click();
             m->chkShowNullValue->click();
             return std::unique_ptr<MasterForm>(std::move(m));
         },
         {"01:1: Главный >=19", "01:1: Главный <=91"}},
        {"master 2, halls, this month", [this] {
             // Hall 01 in was 3 on Monday and 70 on Tuesday. With master №2's default months
             // setting the expected 70 counts only the April day.
             auto m = master2(4);
             m->Lists->btnDoorAdd->click();              // 01: Фойе >
             return std::unique_ptr<MasterForm>(std::move(m));
         },
         {t(tx::vp31) + "=70"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto m = c.make();
        bool waitShown = false;
        int previews = 0;
        // At the preview, the run must still count as running; the wait window is looked at by the
        // zero timer below.
        answer = [&](QDialog &d) {
            if (qobject_cast<QPrintPreviewDialog *>(&d)) {
                ++previews;
                waitShown = waitShown || FormWait;
                EXPECT_TRUE(m->running());
            }
            return 0;
        };
        // A zero-delay timer fires only when events are processed. Queued before the click, it
        // fires inside the run if the run processes events, and records whether the wait window
        // was visible then.
        QTimer::singleShot(0, [&] { waitShown = FormWait && FormWait->isVisible(); });
        m->btnView->click();
        EXPECT_EQ(reportRows(), c.rows);
        EXPECT_EQ(previews, 1);
        EXPECT_TRUE(waitShown);
        // By the time the preview appears the wait window is gone. After the run, running() is
        // false and View is enabled again.
        EXPECT_EQ(FormWait, nullptr) << "the wait window has gone before the preview";
        EXPECT_FALSE(m->running());
        EXPECT_TRUE(m->btnView->isEnabled());
        EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
    }
}

// Two copies of the program running reports on one database at once (two users, or two
// workstations on a shared folder): this test program started twice more, each copy running its
// own report over and over through its master. Every preview shows the rows of its own run.
namespace {

// The variable carries four tab-separated fields: the database directory, the copy's kind letter,
// the number of runs and the rows expected. The last field is empty when a copy only records its
// rows.
const char *const kCopyVariable = "OVI_REPORT_COPY";   // dir, kind, runs, rows expected

// One copy's runs: 'A' a door report of master №2 split by day (30 rows), 'B' a hall report of
// master №1 split by month (12 rows); the rows of every preview compared with those expected.
struct CopyRuns {
    // Every preview the copy saw is counted here, whatever rows it showed.
    int previews = 0;
    int mixed = 0;          // previews whose rows were not their run's
    QString firstRows;      // the first preview's rows, joined by "; "
};

// Joins the rows as "label=value; label=value", the form the copy prints and the parent compares.
// The count of ';' is one less than the number of rows.
QString joinedRows(const ReportDocument &doc)
{
    QStringList rows;
    for (const Row &r : doc.rows)
        rows << r.label + u'=' + QString::number(r.value);
    return rows.join(QStringLiteral("; "));
}

// Starts a copy; its output ends with the line "previews=P mixed=M rows=...".
void startCopy(const QString &dir, char kind, int runs, const QString &expected, QProcess &p)
{
    // The child inherits the whole environment plus the copy variable. Its stderr goes straight
    // through to the parent's, while its stdout is kept for finish to parse.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kCopyVariable),
               QStringList{dir, QString(QChar::fromLatin1(kind)), QString::number(runs), expected}.join(u'\t'));
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The child is this same test program, filtered to OneCopyOfTwo. It runs the fixture's SetUp
    // in a temporary directory of its own before switching to the given database.
    p.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=MasterTest.OneCopyOfTwo")});
}

CopyRuns finish(QProcess &p)
{
    CopyRuns out;
    // Each copy gets three minutes. A copy that does not finish in time yields zero previews, and
    // the caller's expectations then fail on that.
    if (!p.waitForFinished(180000))
        return out;
    // Reads the line that starts with "previews=". The part before " rows=" is split at spaces,
    // and each count is read after its '='. mid(rows + 6) skips the six characters of " rows=", so
    // the rows keep their own spaces. Without such a line the counts stay 0.
    for (const QString &line : QString::fromUtf8(p.readAllStandardOutput()).split(u'\n')) {
        if (!line.startsWith(QLatin1String("previews=")))
            continue;
        const qsizetype rows = line.indexOf(QLatin1String(" rows="));
        const QStringList counts = line.left(rows).split(u' ');
        out.previews = counts.value(0).section(u'=', 1).toInt();
        out.mixed = counts.value(1).section(u'=', 1).toInt();
        out.firstRows = line.mid(rows + 6);
    }
    return out;
}

} // namespace

TEST_F(MasterTest, OneCopyOfTwo)
{
    const QStringList args = qEnvironmentVariable(kCopyVariable).split(u'\t');
    // Run on its own, with no copy variable, this test skips; only the startCopy of a parent gives
    // it the four fields.
    if (args.size() != 4)
        GTEST_SKIP() << "started by TwoCopiesRunReportsAtOnceAndEachPreviewShowsItsOwnRun";
    // Only the database directory comes from the parent. report.xml and the tables written by
    // SetUp stay this process's own.
    env.databaseDir = args[0];
    const char kind = args[1].toLatin1().at(0);
    const int runs = args[2].toInt();
    CopyRuns out;
    answer = [&](QDialog &d) {
        if (qobject_cast<QPrintPreviewDialog *>(&d)) {
            const ReportDocument *doc = TReportView::ShownDocument();
            const QString rows = doc ? joinedRows(*doc) : QString();
            // The first preview's rows are kept whatever they are. They are what the parent
            // records when it runs a copy alone.
            if (out.previews++ == 0)
                out.firstRows = rows;
            // When expected rows are given, each preview that differs counts as mixed, and the
            // first such preview is described on stderr with both row counts.
            if (!args[3].isEmpty() && rows != args[3] && ++out.mixed == 1) {
                std::fprintf(stderr, "copy %c: a preview shows %d rows, its run wrote %d\n", kind,
                             doc ? int(doc->rows.size()) : -1, int(args[3].count(u';') + 1));
            }
        }
        return 0;
    };
    for (int i = 0; i < runs; ++i) {
        std::unique_ptr<MasterForm> m;
        // Copy A uses master №2 with door 01:1 in over the last 30 days, split by day, giving 30
        // rows. Copy B uses master №1 with hall 02 in from January to December 2024, split by
        // month, giving 12 rows. Each run builds a new form.
        if (kind == 'A') {
            auto m2 = master2(3);
            m2->btnLDay->click();
            m2->edtLDay->setCurrentIndex(29);
            m2->Lists->btnDoorAdd->click();
            m2->chkRazdLDay->click();
            m = std::move(m2);
        } else {
            auto m1 = master1(2);
            m1->edtPeriodMMFrom->setCurrentIndex(0);
            m1->edtPeriodMMTo->setCurrentIndex(11);
            m1->Lists->edtDoor->setCurrentIndex(1);
            m1->Lists->btnDoorAdd->click();
            m1->chkRazdPeriod->click();
            m = std::move(m1);
        }
        m->btnView->click();
    }
    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
    // The summary line goes to stdout and is flushed at once, so finish can find it in the child's
    // output.
    std::printf("previews=%d mixed=%d rows=%s\n", out.previews, out.mixed, qPrintable(out.firstRows));
    std::fflush(stdout);
}

TEST_F(MasterTest, TwoCopiesRunReportsAtOnceAndEachPreviewShowsItsOwnRun)
{
    if (testsupport::underThreadSanitizer)
        GTEST_SKIP() << "the thread sanitizer cannot follow the start of another program";
    // Each report alone first: the rows its previews are to show.
    QString alone[2];
    // Each copy first runs alone with no rows expected. Its single preview gives the rows the
    // concurrent runs must match: 30 rows for A and 12 for B, which means 29 and 11 separators.
    for (int k = 0; k < 2; ++k) {
        QProcess p;
        startCopy(tmp.path(), "AB"[k], 1, QString(), p);
        const CopyRuns r = finish(p);
        ASSERT_EQ(r.previews, 1) << "AB"[k];
        alone[k] = r.firstRows;
    }
    ASSERT_NE(alone[0], alone[1]);
    EXPECT_EQ(alone[0].count(u';'), 29) << alone[0].toStdString();
    EXPECT_EQ(alone[1].count(u';'), 11) << alone[1].toStdString();

    // Then both copies run 60 times each on the same directory at once. A preview showing rows
    // other than those of its own run counts as mixed, and none may.
    const int runs = 60;
    QProcess a, b;
    startCopy(tmp.path(), 'A', runs, alone[0], a);
    startCopy(tmp.path(), 'B', runs, alone[1], b);
    const CopyRuns ra = finish(a), rb = finish(b);
    // The mixed counts are printed even when they are zero, so the output shows how often the
    // copies' runs crossed.
    std::printf("of %d previews each, %d (doors) and %d (halls) showed rows not of their run\n", runs, ra.mixed,
                rb.mixed);
    EXPECT_EQ(ra.previews, runs);
    EXPECT_EQ(rb.previews, runs);
    EXPECT_EQ(ra.mixed, 0);
    EXPECT_EQ(rb.mixed, 0);
}

// Report.dbf held by another copy: the wait window says why the run waits; Cancel ends the run
// with the table as it was, and once the other copy lets go the run goes on to its preview.
// A damaged Report.dbf is replaced, and a box says so.
TEST_F(MasterTest, TheWaitSaysWhyWhileAnotherCopyHoldsReportDbf)
{
    // ensureReportTable makes Report.dbf, and the row "Старый" = 5 is added to it. Comparing the
    // file's bytes then tells a cancelled run from one that wrote the table.
    ASSERT_TRUE(tables::ensureReportTable(tmp.path()));
    db::Table(db::Table::open(tmp.path(), "Report.dbf")).appendRow({db::Value("Старый"), db::Value(5)});
    const QByteArray before = readAll(tmp.filePath("Report.dbf"));
    // The first pass cancels the waiting run; the second lets the other hold go.
    for (const bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancelled" : "let go");
        // other stands in for a second copy holding Report.dbf. While it holds the table, the run
        // waits with ca12 in the wait window.
        std::optional<db::TableHold> other = db::TableHold::tryTake(tmp.path(), "Report.dbf");
        ASSERT_TRUE(other.has_value());
        auto m = master2(4);
        m->Lists->btnDoorAdd->click();   // 01: Фойе >
        QStringList previewRows;
        bool freeWhileShown = false;   // another copy may run while this preview is open
        answer = [&](QDialog &d) {
            if (qobject_cast<QPrintPreviewDialog *>(&d) && TReportView::ShownDocument()) {
                previewRows << TReportView::ShownDocument()->rows.front().label;
                // Taking the table while the preview is open shows that the run let go of it
                // before the preview.
                freeWhileShown = db::TableHold::tryTake(tmp.path(), "Report.dbf").has_value();
            }
            return 0;
        };
        QString said;
        // Every 5 ms the watch looks for ca12 in the wait window's label. On finding it, the watch
        // acts once and stops: Cancel on the first pass, releasing the other hold on the second.
        QTimer watch;   // looks at the wait window between the run's steps
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (!FormWait || FormWait->lbl->text() != t(tx::ca12))
                return;
            watch.stop();
            said = FormWait->lbl->text();
            if (cancel)
                FormWait->btnCancel->click();
            else
                other.reset();
        });
        watch.start(5);
        m->btnView->click();
        EXPECT_EQ(said, t(tx::ca12));
        EXPECT_EQ(FormWait, nullptr);
        if (cancel) {
            EXPECT_TRUE(previewRows.isEmpty());
            // A cancelled run leaves Report.dbf byte for byte as before, the old row included.
            EXPECT_EQ(readAll(tmp.filePath("Report.dbf")), before);
        } else {
            EXPECT_EQ(previewRows, QStringList({t(tx::vp31)}));
            EXPECT_TRUE(freeWhileShown);
            // Once released, the run's single row takes the place of the old "Старый" row: hall 01
            // in on Tuesday, 70.
            EXPECT_EQ(reportRows(), QStringList({t(tx::vp31) + "=70"}));
        }
        other.reset();
        // After either pass, nothing holds the table any more.
        EXPECT_TRUE(db::TableHold::tryTake(tmp.path(), "Report.dbf").has_value()) << "let go after the run";
        EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
    }

    // Damaged: replaced, the box, then the preview.
    writeAll(tmp.filePath("Report.dbf"), QByteArray("\x03garbage", 8));
    auto m = master2(4);
    m->Lists->btnDoorAdd->click();
    bool boxFirst = false;
    answer = [&](QDialog &d) {
        boxFirst = boxFirst || (qobject_cast<QPrintPreviewDialog *>(&d) && messages.size() == 1);
        return 0;
    };
    m->btnView->click();
    // Exactly one box is expected, er68 with nt5 and er65 filled in, and it comes before the
    // preview. The table is then remade holding the run's row.
    EXPECT_EQ(messages, QStringList({QString(t(tx::er68)).arg(t(tx::nt5), t(tx::er65))}));
    EXPECT_TRUE(boxFirst) << "the box before the preview";
    EXPECT_EQ(reportRows(), QStringList({t(tx::vp31) + "=70"}));
}

TEST_F(MasterTest, WhileARunComputesViewAndSaveWaitWhileItsPreviewIsOpenTheMasterIsUsable)
{
    auto m = master2(3);
    m->show();
    m->Lists->btnDoorAdd->click();
    int previews = 0, wait = 0;
    bool firstClosed = false;
    QString during;
    answer = [&](QDialog &d) {
        // Only the first preview acts. The second preview comes from the run started inside the
        // first one and returns 0 at once, so no third run starts.
        if (qobject_cast<QPrintPreviewDialog *>(&d) && ++previews == 1) {
            during = QString("%1 %2").arg(m->btnView->isEnabled()).arg(m->btnSave->isEnabled());
            QObject::connect(&d, &QDialog::finished, [&] { firstClosed = true; });
            // A new run from the master replaces the preview.
            m->btnViewClick();
            EXPECT_TRUE(firstClosed) << "the first preview stays beside the new one";
            // A save is asked for its name; cancelled, the master and its lists stay.
            m->btnSaveClick();
            EXPECT_TRUE(m->isVisible());
        }
        return 0;
    };
    // While the run polls, before the preview: neither a second run nor a save starts.
    QTimer::singleShot(0, [&] {
        // This fires while the run computes, before its preview. View is disabled, and the view
        // and save slots called directly must both be refused: the same wait window stays and no
        // name dialog appears.
        EXPECT_TRUE(m->computing());
        EXPECT_FALSE(m->btnView->isEnabled());
        const TFormWait *first = FormWait;
        m->btnViewClick();
        m->btnSaveClick();
        wait += FormWait == first;
    });
    m->btnView->click();
    // wait is 1 when the mid-run check still saw the first wait window, meaning the refused view
    // opened no second one.
    EXPECT_EQ(wait, 1) << "a second wait window";
    EXPECT_EQ(during, "1 1") << "view and save usable while the preview is open";
    EXPECT_EQ(previews, 2) << "the second run was refused";
    // Of the two saves, only the one made beside the preview reaches the name dialog.
    EXPECT_EQ(dialogs.count("FormEnterName"), 1) << "the save while computing went on, or the one beside the preview did not";
    EXPECT_FALSE(m->running());
    EXPECT_TRUE(m->isVisible());
    EXPECT_EQ(m->Lists->listDoor->count(), 1);

    // A save beside the preview closes the preview and the master, saved.
    answer = [&](QDialog &d) {
        if (qobject_cast<QPrintPreviewDialog *>(&d)) {
            m->btnSaveClick();
            EXPECT_TRUE(m->isVisible()) << "the master closed under its run";
        }
        if (auto *enter = qobject_cast<TFormEnterName *>(&d)) {
            enter->txtName->setText("Неделя");
            return int(QDialog::Accepted);
        }
        return 0;
    };
    m->btnView->click();
    EXPECT_FALSE(m->isVisible());
    EXPECT_EQ(m->result(), QDialog::Accepted);
    ReportFile file(env.reportFile);
    file.load();
    EXPECT_TRUE(file.read("Неделя"));
}

TEST_F(MasterTest, TheWaitWindowEndsOnEveryWayOut)
{
    const struct {
        const char *name;
        std::function<void(MasterForm &)> during;   // at the first poll
        std::function<void()> prepare;
        int previews;
        bool message;
        bool closed;
    } cases[] = {
        {"cancelled", [](MasterForm &) { FormWait->btnCancel->click(); }, {}, 0, false, false},
        {"Esc", [](MasterForm &) { QTest::keyClick(FormWait, Qt::Key_Escape); }, {}, 0, false, false},
        {"master closed during the run: cancelled, then closed", [](MasterForm &m) { m.RzButton4->click(); }, {}, 0,
         false, true},
        {"Report.dbf cannot be made", {},
         [this] {
             // A directory named Report.dbf stands where the table belongs, so the run cannot make
             // the table and one box is expected. This case comes last, so the directory does not
             // disturb the others.
             QFile::remove(tmp.filePath("Report.dbf"));
             QDir(tmp.path()).mkdir("Report.dbf");
         },
         0, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.prepare)
            c.prepare();
        auto m = master2(3);
        m->show();
        m->Lists->btnDoorAdd->click();
        int previews = 0;
        messages.clear();
        answer = [&](QDialog &d) {
            previews += qobject_cast<QPrintPreviewDialog *>(&d) != nullptr;
            return 0;
        };
        // At the first event processed during the run, during acts: it clicks Cancel on the wait
        // window, sends Esc to it, or clicks the master's RzButton4, which cancels the run and
        // then closes the master.
        QTimer::singleShot(0, [&] {
            if (c.during)
                c.during(*m);
        });
        m->btnView->click();
        // Every way out leaves no wait window and shows no preview.
        EXPECT_EQ(FormWait, nullptr);
        EXPECT_EQ(previews, c.previews);
        EXPECT_EQ(messages.size(), c.message ? 1 : 0) << messages.join('\n').toStdString();
        EXPECT_EQ(m->isVisible(), !c.closed);
    }
}

TEST_F(MasterTest, SaveThenReopenGivesTheSameControlsAndReport)
{
    answer = [](QDialog &) { return 0; };
    // Master 2: a door report over the last 7 days, split by day.
    auto m = master2(3);
    m->btnLDay->click();
    // Index 6 is 7 days, the window saved as lastDValue 7.
    m->edtLDay->setCurrentIndex(6);
    m->chkRazdLDay->click();
    // chkNowPeriod starts checked on master №2. This click unchecks it, and the saved nowPeriod is
    // expected false.
    m->chkNowPeriod->click();
    m->Lists->btnDoorAddAll->click();
    m->Lists->edtWeekDayFrom->setCurrentIndex(5);
    m->Lists->btnWeekDayAdd->click();            // Суббота-Воскресенье
    m->Lists->btnDayAddAll->click();
    // Only the hours are set. The minute boxes keep their defaults, and the saved range reads
    // 08:00-12:59.
    m->Lists->edtTimeHHFrom->setCurrentIndex(8);
    m->Lists->edtTimeHHTo->setCurrentIndex(12);
    m->Lists->btnTimeAdd->click();               // 08:00-12:59
    answerName("Неделя");
    m->show();
    // The name dialog is accepted, and the save closes the master with Accepted and no box.
    m->btnSave->click();
    EXPECT_EQ(m->result(), QDialog::Accepted);
    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();

    ReportFile file(env.reportFile);
    file.load();
    const std::optional<Report> saved = file.read("Неделя");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->type, 3);
    // The day group was chosen, so lastDEmpty alone is set. The saved definition of master №2
    // holds no period of master №1's kind.
    EXPECT_TRUE(saved->lastDEmpty && !saved->lastMEmpty && !saved->lastTEmpty);
    EXPECT_EQ(saved->lastDValue, 7);
    EXPECT_TRUE(saved->lastDRazd);
    EXPECT_FALSE(saved->nowPeriod);
    // Weekdays are saved as numbers, "6-7" for Saturday to Sunday, and the days as all 31 entries.
    EXPECT_EQ(saved->weekdays, QStringList{"6-7"});
    EXPECT_EQ(saved->times, QStringList{"08:00-12:59"});
    EXPECT_EQ(saved->days.size(), 31);
    EXPECT_TRUE(saved->periods.isEmpty());

    auto again = master2(3, saved);
    EXPECT_TRUE(again->btnLDay->isChecked());
    EXPECT_EQ(again->edtLDay->currentText(), "7");
    EXPECT_TRUE(again->chkRazdLDay->isChecked());
    EXPECT_FALSE(again->chkNowPeriod->isChecked());
    // Each list of the reopened master is found by the object name of the original list and must
    // hold the same entries in the same order.
    for (QListWidget *list : {m->Lists->listDoor, m->Lists->listWeekDay, m->Lists->listDay, m->Lists->listTime}) {
        SCOPED_TRACE(list->objectName().toStdString());
        EXPECT_EQ(FilterLists::entries(again->findChild<QListWidget *>(list->objectName())), FilterLists::entries(list));
    }

    // The new master and the reopened one compute the same Report.dbf.
    auto fresh = master2(3);
    fresh->btnLDay->click();
    fresh->edtLDay->setCurrentIndex(6);
    fresh->chkRazdLDay->click();
    fresh->chkNowPeriod->click();
    fresh->Lists->btnDoorAddAll->click();
    fresh->Lists->setWeekdayNumbers({"6-7"});
    fresh->Lists->btnDayAddAll->click();
    FilterLists::setEntries(fresh->Lists->listTime, {"08:00-12:59"});
    fresh->btnView->click();
    const QStringList first = reportRows();
    // Split by day over a seven-day window, the run gives seven rows, one per day.
    EXPECT_EQ(first.size(), 7 * 1) << first.join(',').toStdString();
    again->btnView->click();
    EXPECT_EQ(reportRows(), first);
    EXPECT_EQ(again->windowTitle(), "Прохождение дверей (№2) - Неделя");

    // Master 1 the same way, with its period and split.
    auto m1 = master1(2);
    m1->edtPeriodMMFrom->setCurrentIndex(2);
    m1->Lists->btnDoorAddAll->click();
    // This is master №1 with every hall in both directions, March to April, split by month. March
    // makes 66: 30 + 3 for hall 02 and 3 + 30 for hall 01. April makes 154: 7 + 70 and 70 + 7.
    m1->chkRazdPeriod->click();
    answerName("Месяцы");
    m1->btnSave->click();
    EXPECT_EQ(m1->result(), QDialog::Accepted);
    m1->btnView->click();
    const QStringList months = reportRows();
    file.load();
    // The master is reopened from the definition just saved under "Месяцы"; its month, split and
    // hall list must match.
    auto reopened = master1(2, file.read("Месяцы"));
    EXPECT_EQ(reopened->edtPeriodMMFrom->currentText(), "03");
    EXPECT_TRUE(reopened->chkRazdPeriod->isChecked());
    EXPECT_EQ(FilterLists::entries(reopened->Lists->listDoor), FilterLists::entries(m1->Lists->listDoor));
    reopened->btnView->click();
    EXPECT_EQ(reportRows(), months);
    EXPECT_EQ(months, (QStringList{"03.2024=66", "04.2024=154"}));
}

TEST_F(MasterTest, SavingRefusals)
{
    // report.xml starts from ReportFile's empty file with one master №1 report, "Отчет", saved
    // into it. Its bytes are the reference that every refusal must leave untouched.
    writeAll(env.reportFile, ReportFile::emptyFile());
    ReportFile file(env.reportFile);
    file.open();
    Report other;
    other.name = "Отчет";
    other.type = 1;
    other.periods = QStringList{"01.2024-02.2024"};
    file.append(other);
    file.save();
    const QByteArray before = readAll(env.reportFile);

    const struct {
        const char *name;
        QString entered;
        bool cancel;
        QString message;
    } cases[] = {
        {"a name of master 1", "Отчет", false, t(tx::er13)},
        {"an ampersand", "A&B", false, t(tx::vp23)},
        {"empty", "", false, {}},
        {"zero", "0", false, {}},
        {"cancelled", "Новый", true, {}},
    };
    // Names are shared across both masters and all kinds, so a master №2 save under a master №1
    // name is refused with er13. A name with '&' is refused with vp23. An empty name and "0" are
    // refused with no box, and a cancelled dialog changes nothing.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto m = master2(4);
        m->show();
        answer = [&](QDialog &d) {
            auto *enter = qobject_cast<TFormEnterName *>(&d);
            if (!enter)
                return 0;
            // Every name dialog is titled vp21.
            EXPECT_EQ(enter->windowTitle(), t(tx::vp21));
            enter->txtName->setText(c.entered);
            return c.cancel ? int(QDialog::Rejected) : int(QDialog::Accepted);
        };
        messages.clear();
        m->btnSave->click();
        EXPECT_EQ(messages, c.message.isEmpty() ? QStringList() : QStringList{c.message});
        EXPECT_TRUE(m->isVisible()) << "the master stays open";
        EXPECT_EQ(readAll(env.reportFile), before);
    }
    // Names are compared exactly: another letter case is another name.
    auto m = master2(4);
    // Lower-case "отчет" counts as a new name beside "Отчет". names(4) lists only the names of
    // kind 4, so the kind 1 report is not among them.
    answerName("отчет");
    m->btnSave->click();
    EXPECT_EQ(m->result(), QDialog::Accepted);
    file.load();
    EXPECT_EQ(file.names(4), QStringList{"отчет"});
}

TEST_F(MasterTest, ADamagedReportFileIsLeftIntact)
{
    // A report file cut off inside its first report. The save must neither rewrite it nor close
    // the master, and it shows one box.
    const QByteArray damaged = "<?xml version=\"1.0\"?>\n<reports><report name=\"A\"><type>1</type>";
    writeAll(env.reportFile, damaged);
    auto m = master1(1);
    m->show();
    answerName("Новый");
    m->btnSave->click();
    EXPECT_EQ(readAll(env.reportFile), damaged);
    EXPECT_EQ(messages.size(), 1);
    EXPECT_TRUE(m->isVisible());
}

TEST_F(MasterTest, BothMastersOnTheSampleDatabase)
{
    // As a user would: a new report of each kind defined, run and saved, then reopened from the
    // file and run again to the same result.
    QTemporaryDir sampleDir;
    // A generated sample database, dated from kNow, in its own temporary directory. env and
    // reportRows both switch to it through dir.
    sample::createSampleDatabase(sampleDir.path(), 3, 90, kNow.date());
    env.databaseDir = dir = sampleDir.path() + u'/';
    for (int kind = 1; kind <= 4; ++kind) {
        SCOPED_TRACE(kind);
        const QString name = QStringLiteral("Отчет %1").arg(kind);
        QStringList first, again;
        // ShowMaster hands the master itself to the modal seam, so this answer drives the whole
        // session. A new master gets every entry and a split, runs and saves; a reopened one only
        // runs. Name dialogs are accepted and previews get 0.
        answer = [&](QDialog &d) {
            if (auto *enter = qobject_cast<TFormEnterName *>(&d)) {
                enter->txtName->setText(name);
                return int(QDialog::Accepted);
            }
            auto *m = qobject_cast<MasterForm *>(&d);
            if (!m)
                return 0;   // the preview
            if (m->IsNew) {
                m->Lists->btnDoorAddAll->click();
                if (auto *m1 = qobject_cast<TMasterReport *>(m)) {
                    // A period from January to April 2024 split by month gives four rows.
                    m1->edtPeriodMMFrom->setCurrentIndex(0);   // 01.2024 to 04.2024
                    m1->chkRazdPeriod->click();
                }
                if (auto *m2 = qobject_cast<TMasterReport2 *>(m)) {
                    // The last three months split by month give three rows.
                    m2->edtLMonth->setCurrentIndex(2);         // the last 3 months
                    m2->chkRazdLMonth->click();
                }
            }
            // The run happens inside the seam's call, so the rows are read back before the save
            // closes the new master.
            m->btnView->click();
            (m->IsNew ? first : again) = reportRows();
            if (m->IsNew)
                m->btnSave->click();
            return 0;
        };
        // The first call shows a new master; the second reopens the definition just saved to
        // report.xml.
        ShowMaster(env, kind, std::nullopt, nullptr);
        ReportFile file(env.reportFile);
        file.load();
        ShowMaster(env, kind, file.read(name), nullptr);
        EXPECT_EQ(first.size(), kind <= 2 ? 4 : 3) << first.join(',').toStdString();
        // Every row must count something, so the sample data has to reach every month of the
        // window.
        for (const QString &row : first)
            EXPECT_GT(row.section(u'=', 1).toInt(), 0) << row.toStdString();
        EXPECT_EQ(again, first);
        EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
    }
}

TEST_F(MasterTest, TheWaitWindowTakesClicksWhileTheMasterIsModal)
{
    // The master is shown modally; a click reaches the wait window only when it is the master's.
    auto m = master2(3);
    m->Lists->btnDoorAdd->click();
    // The master is application-modal, so a click on another window gets through only when that
    // window is the master's. The click on the wait window below must still reach it.
    m->setWindowModality(Qt::ApplicationModal);
    m->show();
    int previews = 0;
    answer = [&](QDialog &d) {
        previews += qobject_cast<QPrintPreviewDialog *>(&d) != nullptr;
        return 0;
    };
    QTimer::singleShot(0, [&] {
        QWindow *window = FormWait->windowHandle();
        ASSERT_TRUE(window);
        // The click goes to the wait window's QWindow at the centre of Cancel, mapped into the
        // wait window's coordinates. It therefore takes the path of a real mouse click, not a
        // direct button call.
        const QPoint at = FormWait->btnCancel->mapTo(FormWait, FormWait->btnCancel->rect().center());
        QTest::mouseClick(window, Qt::LeftButton, {}, at);
    });
    m->btnView->click();
    EXPECT_EQ(previews, 0) << "the click cancelled the run";
}

TEST_F(MasterTest, EscKeepsTheMasterOpenAndF1AnswersFromEveryControl)
{
    for (int kind : {1, 3}) {
        SCOPED_TRACE(kind);
        std::unique_ptr<MasterForm> m = master(kind);
        ASSERT_TRUE(testsupport::showActive(m.get()));
        // focusChain lists the controls that Tab reaches. The lower bound guards against a walk
        // that stopped early.
        const QList<QWidget *> controls = testsupport::focusChain(m.get());
        ASSERT_GE(controls.size(), 20);
        for (QWidget *control : controls) {
            SCOPED_TRACE(control->objectName().toStdString());
            control->setFocus();
            ASSERT_EQ(QApplication::focusWidget(), control);
            topics.clear();
            // From any control, F1 asks for CrReport, the topic of a new master, and Esc must not
            // close the form.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_F1);
            EXPECT_EQ(topics, QStringList{"CrReport"});
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
            ASSERT_TRUE(m->isVisible()) << "Esc closed the master";
        }
        // The close box and Exit still close it.
        m->RzButton4->click();
        EXPECT_FALSE(m->isVisible());
    }
    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
}

TEST_F(MasterTest, EnglishTextsReachEveryCaptionAndTheEnginesMessages)
{
    // Loads English into the fixture's texts, which env points to, so the masters built below are
    // in English. t() still gives the built-in strings.
    texts.load(QStringLiteral(OVI_REPORT_LANGUAGES "/Eng_rpt.ini"));
    for (int kind : {1, 3}) {
        SCOPED_TRACE(kind);
        std::unique_ptr<MasterForm> m = master(kind);
        EXPECT_EQ(m->Lists->btnIn->text(), "In");
        EXPECT_EQ(m->Lists->btnOut->text(), "Exit");
        // Every caption of the window in English: no Cyrillic letter outside the directory's names.
        for (QWidget *w : m->findChildren<QWidget *>()) {
            QString caption;
            if (auto *b = qobject_cast<QAbstractButton *>(w))
                caption = b->text();
            else if (auto *l = qobject_cast<QLabel *>(w))
                caption = l->text();
            else if (auto *g = qobject_cast<QGroupBox *>(w))
                caption = g->title();
            for (QChar c : caption)
                EXPECT_FALSE(c.script() == QChar::Script_Cyrillic) << w->objectName().toStdString() << ": "
                                                                    << caption.toStdString();
        }
        m->Lists->btnDoorAdd->click();
        QString cancel;
        // The Cancel text is read from the wait window during the run; the preview then gets 0.
        QTimer::singleShot(0, [&] {
            if (FormWait)
                cancel = FormWait->btnCancel->text();
        });
        answer = [](QDialog &) { return 0; };
        m->btnView->click();
        EXPECT_EQ(cancel, "Cancel");
    }
    // engineTexts maps the keys the report engine uses to strings from the same texts, so the
    // engine's messages follow the loaded language too.
    const EngineTexts engine = engineTexts(texts);
    EXPECT_EQ(engine("er40"), "The results can be split by one list only.");
    EXPECT_EQ(engine("er41"), "The sum does not fit the field 'Value' of the table");
    EXPECT_EQ(engine("er42"), "Day tables that could not be read were not counted");
    EXPECT_EQ(engine("tc1"), "The table '%1' holds its text in code page 1251, which has no character %3 of the line '%2'. "
                             "The report was not made. Replace that character in the report's definition or in the "
                             "program's language file.");
}

namespace {

// Calls act once a preview window is shown: the run waits in the preview until it is closed.
void whenPreviewShown(const std::function<void(QPrintPreviewDialog *)> &act)
{
    // A heap timer with no parent polls every 20 ms for a shown preview. Once it finds one it
    // stops, schedules its own deletion and only then calls act, which may open dialogs of its
    // own.
    auto *timer = new QTimer;
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        if (QPrintPreviewDialog *preview = shownPreview()) {
            timer->stop();
            timer->deleteLater();
            act(preview);
        }
    });
    timer->start();
}

} // namespace

TEST_F(MasterTest, ThePreviewLeavesTheMasterUsableAndPrintingReturnsToIt)
{
    // With the seam cleared the preview runs for real, and btnView->click() returns only once the
    // preview is closed.
    common::setModalHandler({});   // the preview shown for real
    auto m = master2(3);
    m->Lists->btnDoorAdd->click();
    m->setWindowModality(Qt::ApplicationModal);   // as the program shows it
    m->show();
    const QString pdf = tmp.filePath("printed.pdf");
    bool checked = false;
    whenPreviewShown([&](QPrintPreviewDialog *preview) {
        // The preview is not modal, so the application-modal master keeps taking input while it is
        // open.
        EXPECT_EQ(preview->windowModality(), Qt::NonModal);
        EXPECT_NE(QApplication::activeModalWidget(), preview);

        // A click on the master reaches it while the preview is open.
        QWindow *window = m->windowHandle();
        ASSERT_TRUE(window);
        QPushButton *all = m->Lists->btnWeekDayAddAll;
        // The click goes through the master's window at btnWeekDayAddAll. Seven entries afterwards
        // show it was not blocked.
        QTest::mouseClick(window, Qt::LeftButton, {}, all->mapTo(m.get(), all->rect().center()));
        EXPECT_EQ(m->Lists->listWeekDay->count(), 7) << "the click was blocked";

        // Large enough to read a page.
        const auto *widget = preview->findChild<QPrintPreviewWidget *>();
        ASSERT_TRUE(widget);
        // The preview must use at least 80% of the work area's height. zoomFactor times 794 must
        // reach 600 or 70% of the work area's width, whichever is less.
        const QRect area = common::WorkArea({});
        EXPECT_GE(preview->height(), area.height() * 8 / 10);
        EXPECT_GE(widget->zoomFactor() * 794, std::min(600, area.width() * 7 / 10)) << widget->zoomFactor();

        // Printing to a PDF file through the print dialog returns to the preview.
        preview->printer()->setOutputFormat(QPrinter::PdfFormat);
        preview->printer()->setOutputFileName(pdf);
        QAction *print = nullptr;
        for (QAction *a : preview->findChildren<QAction *>()) {
            if (a->text() == "Print")
                print = a;
        }
        ASSERT_TRUE(print);
        // Accepts the print dialog once it is up; not before, when the modal one is the preview.
        auto *printDialogUp = new QTimer(preview);
        QObject::connect(printDialogUp, &QTimer::timeout, [printDialogUp, preview] {
            auto *d = qobject_cast<QDialog *>(QApplication::activeModalWidget());
            if (d && d != preview && d->isVisible()) {
                printDialogUp->stop();
                d->accept();
            }
        });
        printDialogUp->start(10);

        // trigger returns once the print dialog is done. The PDF must then exist, with the preview
        // and master still open.
        print->trigger();
        EXPECT_TRUE(QFile::exists(pdf));
        EXPECT_TRUE(preview->isVisible()) << "printing closed the preview";
        EXPECT_TRUE(m->isVisible());
        checked = true;
        // Closing the preview ends the run that was waiting in it, so btnView->click() below
        // returns.
        preview->close();
    });
    m->btnView->click();
    EXPECT_TRUE(checked);
    EXPECT_EQ(shownPreview(), nullptr);
    EXPECT_TRUE(m->isVisible());
    EXPECT_FALSE(m->running());

    // Closing the master while its preview is open closes both.
    whenPreviewShown([&](QPrintPreviewDialog *) { m->RzButton4->click(); });
    m->btnView->click();
    EXPECT_EQ(shownPreview(), nullptr);
    EXPECT_FALSE(m->isVisible());
}

TEST_F(MasterTest, MastersOpenCentredOnTheScreen)
{
    // The opener is small and sits at the screen's corner, so a master centred on it would not be
    // centred on the work area, where it is expected.
    QWidget opener;   // the main window, small, at the screen's corner
    opener.setGeometry(10, 10, 200, 45);
    opener.show();
    for (int kind = 1; kind <= 4; ++kind) {
        SCOPED_TRACE(kind);
        QRect frame;
        // The answer shows the dialog and waits until it is exposed, so the frame geometry
        // includes the window decorations; it returns 0 to close.
        answer = [&frame](QDialog &d) {
            d.show();
            EXPECT_TRUE(QTest::qWaitForWindowExposed(&d, testsupport::eventLimitMs));
            frame = d.frameGeometry();
            return 0;
        };
        ShowMaster(env, kind, std::nullopt, &opener);
        const QRect area = common::WorkArea({});
        ASSERT_TRUE(frame.isValid());
        EXPECT_TRUE(area.contains(frame)) << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
        // Centring is checked only on an axis where the frame fits. A tolerance of 1 pixel covers
        // the remainder of halving an odd size.
        if (frame.width() <= area.width()) {
            EXPECT_LE(std::abs(frame.center().x() - area.center().x()), 1);
        }
        if (frame.height() <= area.height()) {
            EXPECT_LE(std::abs(frame.center().y() - area.center().y()), 1);
        }
    }
}

TEST_F(MasterTest, DesignedSizesHoldWhileTheTextsFitAndTabFollowsTheRows)
{
    // A long door name widens the master as far as the name needs, no further.
    QFile::remove(tmp.filePath(tables::spDoor().fileName));
    // The door table is rebuilt with a long name, which may widen the master but must not change
    // its height.
    appendRows(tmp.path(), tables::spDoor(),
               {door("01", "1", "Главный вход со стороны парка"), door("02", "2", "Склад")});
    for (bool english : {false, true}) {
        SCOPED_TRACE(english ? "English" : "Russian");
        // English is loaded on the second pass and stays loaded for all four of its kinds.
        if (english)
            texts.load(QStringLiteral(OVI_REPORT_LANGUAGES "/Eng_rpt.ini"));
        for (int kind = 1; kind <= 4; ++kind) {
            SCOPED_TRACE(kind);
            std::unique_ptr<MasterForm> m = master(kind);
            ASSERT_TRUE(testsupport::showActive(m.get()));
            // The designed size is 725 wide, 330 high for master №1 and 360 for master №2. The
            // width may grow to the minimum size hint; the height must stay as designed.
            const QSize designed(725, kind <= 2 ? 330 : 360);
            // The designed size, wider only where the texts in use and the names need it.
            EXPECT_EQ(m->size(), designed.expandedTo(m->minimumSizeHint()));
            EXPECT_EQ(m->height(), designed.height());
            EXPECT_LE(m->width(), 900) << "on a screen 1024 wide with room to spare";
            // Every visible button and combo box must be at least as wide as its own minimum size
            // hint, so no caption is cut.
            for (QWidget *w : m->findChildren<QWidget *>()) {
                if (w->isVisible() && (qobject_cast<QAbstractButton *>(w) || qobject_cast<QComboBox *>(w))) {
                    EXPECT_GE(w->width(), w->minimumSizeHint().width()) << w->objectName().toStdString();
                }
            }

            // Tab from the first control goes through the rows: the period, then the lists from
            // left to right, then the buttons.
            QWidget *first = kind <= 2 ? static_cast<QWidget *>(static_cast<TMasterReport *>(m.get())->edtPeriodMMFrom)
                                       : static_cast<QWidget *>(static_cast<TMasterReport2 *>(m.get())->btnLMonth);
            EXPECT_EQ(QApplication::focusWidget(), first) << "the keyboard starts at the period";
            first->setFocus();
            QStringList visited;
            // Up to 60 Tab presses, stopping at 40 names or at RzButton4. A focused control
            // without an object name is named after its nearest named parent, and repeated names
            // collapse, so each group appears once per visit.
            for (int i = 0; i < 60 && visited.size() < 40; ++i) {
                QWidget *f = QApplication::focusWidget();
                while (f && f->objectName().isEmpty())
                    f = f->parentWidget();
                const QString name = f ? f->objectName() : QString();
                if (visited.isEmpty() || visited.last() != name)
                    visited << name;
                if (name == "RzButton4")
                    break;
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            }
            // The groups must appear in this order. A group missing from visited has index -1 and
            // fails the greater-than check.
            const QStringList groups = {"edtDoor", "edtWeekDayFrom", "edtDayFrom", "edtTimeHHFrom", "btnView"};
            int last = -1;
            for (const QString &g : groups) {
                const int at = int(visited.indexOf(g));
                EXPECT_GT(at, last) << g.toStdString() << " in " << visited.join(',').toStdString();
                last = at;
            }
            // The show-zero-values box must come before the lists in Tab order.
            EXPECT_EQ(visited.indexOf("chkShowNullValue") < visited.indexOf("edtDoor"), true)
                << visited.join(',').toStdString();
            EXPECT_EQ(visited.last(), "RzButton4");
        }
    }
}

namespace {

// Every master of both languages on a directory of long names: the four kinds, Russian and English.
struct MasterCase {
    int kind;
    bool english;
};

// The eight masters in order: the four kinds in Russian, then the four in English.
std::vector<MasterCase> everyMaster()
{
    std::vector<MasterCase> all;
    for (bool english : {false, true})
        for (int kind = 1; kind <= 4; ++kind)
            all.push_back({kind, english});
    return all;
}

// These are the four filter lists of a master, which the Enter test empties after every press.
QList<QListWidget *> listsOf(const MasterForm &m)
{
    return {m.Lists->listDoor, m.Lists->listWeekDay, m.Lists->listDay, m.Lists->listTime};
}

} // namespace

TEST_F(MasterTest, EnterAddsOnlyWhereTheFocusedControlIsAnAddButtonOfItsOwnList)
{
    QFile::remove(tmp.filePath(tables::spDoor().fileName));
    QFile::remove(tmp.filePath(tables::spArea().fileName));
    appendRows(tmp.path(), tables::spDoor(), {door("01", "1", "Главный вход"), door("02", "2", "Из выставочного зала в главный")});
    appendRows(tmp.path(), tables::spArea(), {hall("01", "Фойе"), hall("02", "Выставочный зал")});
    for (const MasterCase &c : everyMaster()) {
        SCOPED_TRACE(QString("kind %1%2").arg(c.kind).arg(c.english ? ", English" : "").toStdString());
        useLanguage(c.english);
        std::unique_ptr<MasterForm> m = master(c.kind);
        ASSERT_TRUE(testsupport::showActive(m.get()));
        // As the user did: the second hall or door chosen, the out direction, then the keys.
        m->Lists->edtDoor->setCurrentIndex(1);
        const QMap<QString, QListWidget *> own = {
            {"btnDoorAdd", m->Lists->listDoor},       {"btnDoorAddAll", m->Lists->listDoor},
            {"btnWeekDayAdd", m->Lists->listWeekDay}, {"btnWeekDayAddAll", m->Lists->listWeekDay},
            {"btnDayAdd", m->Lists->listDay},         {"btnDayAddAll", m->Lists->listDay},
            {"btnTimeAdd", m->Lists->listTime},       {"btnTimeAddAll", m->Lists->listTime},
        };
        for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
            SCOPED_TRACE(key == Qt::Key_Return ? "Return" : "Enter");
            QStringList changes;
            // pressOnEveryControl presses the key on each control and calls back after each press.
            // The callback returns false when a list other than the control's own gained entries,
            // when the own list stayed empty, or when the master's visibility is wrong. The names
            // of the controls that failed come back in wrong.
            const QStringList wrong = testsupport::pressOnEveryControl(m.get(), key, [&](QWidget *control) {
                bool ok = true;
                for (QListWidget *list : listsOf(*m)) {
                    // Every list is cleared after the check, so all four lists are empty before
                    // each press and any entry counts as added by that press.
                    const bool added = list->count() > 0;
                    // A control outside own maps to nullptr, so for it every list must stay empty.
                    if (added != (own.value(control->objectName()) == list)) {
                        changes << control->objectName() + ": " + list->objectName() + " "
                                       + FilterLists::entries(list).join(';');
                        ok = false;
                    }
                    list->clear();
                }
                // Exit closes the master, nothing else does.
                if (m->isVisible() != (control != m->RzButton4))
                    ok = false;
                // After Exit the master is shown again so the walk can go on.
                if (!m->isVisible() && !testsupport::showActive(m.get()))
                    ok = false;
                // btnOut is checked again after every press, since an add puts the direction back
                // to in.
                m->Lists->btnOut->setChecked(true);
                return ok;
            });
            EXPECT_TRUE(wrong.isEmpty()) << wrong.join(", ").toStdString() << "\n" << changes.join("\n").toStdString();
            ASSERT_TRUE(testsupport::showActive(m.get()));
        }
    }
}

TEST_F(MasterTest, AfterARunTheFocusIsBackOnViewAndSpaceRunsAgain)
{
    for (int kind : {1, 3}) {
        SCOPED_TRACE(kind);
        std::unique_ptr<MasterForm> m = master(kind);
        ASSERT_TRUE(testsupport::showActive(m.get()));
        // press gives the focus as Tab would and presses the key on whatever control then has it.
        const auto press = [](QWidget *control, Qt::Key key) {
            control->setFocus(Qt::TabFocusReason);
            ASSERT_EQ(QApplication::focusWidget(), control);
            QTest::keyClick(QApplication::focusWidget(), key);
        };
        press(m->Lists->btnDoorAdd, Qt::Key_Space);
        ASSERT_EQ(m->Lists->listDoor->count(), 1);
        int previews = 0;
        QStringList during;
        answer = [&](QDialog &d) {
            if (qobject_cast<QPrintPreviewDialog *>(&d)) {
                ++previews;
                // The master's own focus: the wait window has just been active.
                QWidget *f = m->focusWidget();
                during << QString("%1 %2 %3").arg(m->btnView->isEnabled()).arg(m->btnSave->isEnabled())
                              .arg(f ? f->objectName() : QString());
            }
            return 0;
        };
        press(m->btnView, Qt::Key_Space);
        EXPECT_EQ(previews, 1);
        EXPECT_EQ(during, QStringList{"1 1 btnView"}) << "view and save usable, the focus where it was";
        // The master active again, as the window manager makes it once the preview has closed.
        ASSERT_TRUE(testsupport::showActive(m.get()));
        ASSERT_EQ(QApplication::focusWidget(), m->btnView) << "the focus back where it was";
        EXPECT_TRUE(m->btnView->isEnabled());
        EXPECT_TRUE(m->btnSave->isEnabled());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        EXPECT_TRUE(m->isVisible()) << "Space after the run closed the master";
        EXPECT_EQ(previews, 2) << "Space ran the report again";
        ASSERT_TRUE(testsupport::showActive(m.get()));
        EXPECT_EQ(QApplication::focusWidget(), m->btnView);
    }
}

TEST_F(MasterTest, EveryEntryOfTheListsAndDropDownsIsShownWhole)
{
    QFile::remove(tmp.filePath(tables::spDoor().fileName));
    QFile::remove(tmp.filePath(tables::spArea().fileName));
    // Names of the full 30 characters.
    appendRows(tmp.path(), tables::spDoor(),
               {door("01", "1", "Главный вход"), door("02", "2", "Из выставочного зала в главный"),
                door("12", "2", "Main entrance from the parksid")});
    appendRows(tmp.path(), tables::spArea(),
               {hall("02", "Выставочный зал"), hall("03", "Большой лекторий имени Попова"),
                hall("04", "Grand lecture hall of Popov St")});
    for (const MasterCase &c : everyMaster()) {
        SCOPED_TRACE(QString("kind %1%2").arg(c.kind).arg(c.english ? ", English" : "").toStdString());
        useLanguage(c.english);
        std::unique_ptr<MasterForm> m = master(c.kind);
        ASSERT_TRUE(testsupport::showActive(m.get()));
        FilterLists &l = *m->Lists;
        // The add-all buttons for doors, days and times are pressed with Space.
        for (QPushButton *all : {l.btnDoorAddAll, l.btnDayAddAll, l.btnTimeAddAll}) {
            all->setFocus(Qt::TabFocusReason);
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        }
        // Every weekday range.
        for (int from = 0; from < 7; ++from) {
            for (int to = from; to < 7; ++to) {
                l.edtWeekDayFrom->setCurrentIndex(from);
                l.edtWeekDayTo->setCurrentIndex(to);
                l.btnWeekDayAdd->click();
            }
        }
        ASSERT_EQ(l.listWeekDay->count(), 28);
        // Three doors or halls, each in both directions, give six entries.
        ASSERT_EQ(l.listDoor->count(), 6);
        // Events are pumped for 50 ms with a condition that never holds, so posted layout requests
        // are handled before the widgets are measured.
        testsupport::pumpUntil([] { return false; }, 50);   // the posted layouts: all done by its first pass
        const QString shot = QString("master%1_%2").arg(c.kind).arg(c.english ? "en" : "ru");
        // Neither cutEntries nor cutTexts may find anything cut; shot names the picture for this
        // kind and language. Each door or hall is then chosen in the drop-down in turn, so the
        // selected text is checked as well.
        EXPECT_EQ(testsupport::cutEntries(m.get()), QStringList());
        EXPECT_EQ(testsupport::cutTexts(m.get(), shot), QStringList());
        for (int i = 0; i < l.edtDoor->count(); ++i) {
            l.edtDoor->setCurrentIndex(i);
            EXPECT_EQ(testsupport::cutTexts(m.get()), QStringList());
        }
    }
}

TEST_F(MasterTest, AfterAnAddTheKeyboardIsOnTheCheckedDirection)
{
    // Kinds 1, 2 and 3 cover doors and halls of master №1 and doors of master №2.
    for (int kind : {1, 2, 3}) {
        SCOPED_TRACE(kind);
        std::unique_ptr<MasterForm> m = master(kind);
        ASSERT_TRUE(testsupport::showActive(m.get()));
        FilterLists &l = *m->Lists;
        QStringList walk;
        const auto key = [&](Qt::Key k, Qt::KeyboardModifiers mod = Qt::NoModifier) {
            QTest::keyClick(QApplication::focusWidget(), k, mod);
            QWidget *f = QApplication::focusWidget();
            walk << (f ? f->objectName() : QString()) + (l.btnOut->isChecked() ? " out" : " in");
        };
        l.edtDoor->setFocus(Qt::TabFocusReason);
        // Tab from edtDoor lands on btnIn, the checked direction; Right moves to btnOut and checks
        // it; Tab reaches btnDoorAdd. Space adds the out entry and puts the choice back to in,
        // with the focus staying on the button. Two Shift+Tabs go back through btnIn to edtDoor.
        key(Qt::Key_Tab);
        key(Qt::Key_Right);
        key(Qt::Key_Tab);
        key(Qt::Key_Space);   // adds the out entry; the choice goes back to in
        key(Qt::Key_Tab, Qt::ShiftModifier);
        key(Qt::Key_Tab, Qt::ShiftModifier);
        key(Qt::Key_Tab);
        key(Qt::Key_Right);   // out again, for the second door
        key(Qt::Key_Tab);
        key(Qt::Key_Space);
        EXPECT_EQ(walk, (QStringList{"btnIn in", "btnOut out", "btnDoorAdd out", "btnDoorAdd in", "btnIn in",
                                     "edtDoor in", "btnIn in", "btnOut out", "btnDoorAdd out", "btnDoorAdd in"}));
        // The walk never changes edtDoor, so both adds are its first item going out. The second
        // add is a duplicate and is not listed again.
        const QString first = l.edtDoor->itemText(0);
        EXPECT_EQ(FilterLists::entries(l.listDoor), QStringList{first + " <"}) << "each add is what the keyboard showed";
    }
}
