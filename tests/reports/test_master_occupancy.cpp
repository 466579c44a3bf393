// The hall occupancy master on a database directory with a hall table and minute tables: its
// controls into the saved definition and back, beside the other kinds in report.xml; a run
// through the master giving the engine's figures in its preview; Cancel; the refusals; the
// preview's chart and export; the keyboard.

#include "common/tables.h"
#include "common/widgets/confirmform.h"
#include "common/widgets/dialogs.h"
#include "common/widgets/modal.h"
#include "platform/clock/clock.h"
#include "platform/db/dbf.h"
#include "platform/help/help.h"
#include "platform/ini/inifile.h"
#include "reports/app/formwait.h"
#include "reports/app/namedialogs.h"
#include "reports/app/occupancycommand.h"
#include "reports/app/reportfile.h"
#include "reports/app/texts.h"
#include "reports/export/occupancyexport.h"
#include "reports/masters/filterlists.h"
#include "reports/masters/masteroccupancy.h"
#include "reports/preview/occupancypreview.h"
#include "support/f1walk.h"
#include "support/focuswalk.h"
#include "support/previewwindow.h"
#include "support/pump.h"
#include "support/textsfit.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPrintPreviewDialog>
#include <QPrinter>
#include <QPushButton>
#include <QRegularExpression>
#include <QRadioButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "support/occupancytables.h"

#include <gtest/gtest.h>

#include <array>

#include <algorithm>
#include <functional>

using namespace reports;
namespace tx = reports::tx;
using testsupport::press;

// Lets googletest print a QString in a failed check as quoted UTF-8 text; it sits in the global
// namespace beside QString, where the printer's lookup finds it.
inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

const QDateTime kNow(QDate(2026, 3, 15), QTime(10, 37, 20));

// Gives a text under the default keys, with no language file loaded. It is built once, so it stays
// the same when a case reloads the fixture's own texts in another language.
QString t(int key)
{
    static const common::InterfaceTexts texts{reportLanguageKeys()};
    return texts[key];
}

// Each case gets a fresh database folder with three halls and two days of minute tables, a fixed
// clock, and hooks on every modal dialog and help call.
class OccupancyMaster : public ::testing::Test {
protected:
    // Halls come before minutes because minutes copies each hall's capacity from the map that
    // halls fills.
    void SetUp() override
    {
        // If the temporary folder cannot be made, the case stops here, before any table is
        // written.
        ASSERT_TRUE(tmp.isValid());
        // The database path always ends in "/". runOccupancy takes it as it is, while the heading
        // check cleans it.
        dir = tmp.path() + u'/';
        // Hall 01 holds 40, hall 02 has no capacity; 99 is the street and never listed.
        halls({{"99", "Улица", 0}, {"02", "Лекторий", 0}, {"01", "Фойе", 40}});
        // Today by hand: hall 01 at 08:00 10..12, 08:30 35..41 (at the capacity), 09:15 20..25;
        // hall 02 at 08:05 3..5. Yesterday hall 01 at 23:59 7..9.
        minutes(kNow.date(), {{"01", "08:00", 10, 12}, {"01", "08:30", 35, 41}, {"01", "09:15", 20, 25},
                              {"02", "08:05", 3, 5}});
        // Yesterday's table gives the two-day run its first row, 14.03.2026, with 9 at 23:59.
        minutes(kNow.date().addDays(-1), {{"01", "23:59", 7, 9}});
        // The master reads the fixture's texts through a pointer, so reloading texts later changes
        // what a new master shows.
        env = MasterEnvironment{&texts, dir, tmp.filePath(QStringLiteral("report.xml")),
                                tmp.filePath(QStringLiteral("config_rpt.ini"))};
        // Every master and engine call in these cases sees kNow as the present.
        clock_seam::setNow([] { return kNow; });
        // Boxes are noted, every other dialog is the case's to answer.
        common::setModalHandler([this](QDialog &d) {
            // Confirm boxes never reach the case's answer. Their text and the visible picture are
            // recorded, and they are closed with 0.
            auto *box = qobject_cast<TConfirmForm *>(&d);
            if (box) {
                messages << box->Label1->text();
                // The pictures are tested in this order, so "other" means none of the three is
                // shown.
                signs << (!box->WarningImage->isHidden() ? "warning"
                          : !box->MessageImage->isHidden() ? "message"
                          : !box->ErrorImage->isHidden()   ? "error"
                                                           : "other");
            }
            // With no answer set, every other dialog is also closed with 0.
            return box || !answer ? 0 : answer(d);
        });
        // Only the topic is kept; F1 checks compare the whole list.
        help::setRecorder([this](const QString &, const QString &topic) { topics << topic; });
    }
    // The hooks are process-wide, so they are cleared after each case to keep one case's lambdas,
    // which capture this fixture, from outliving it.
    void TearDown() override { resetSeams(); }
    static void resetSeams()
    {
        clock_seam::setNow({});
        help::setRecorder({});
        common::setModalHandler({});
    }

    // A capacity of 0 means the record gets no CAPACITY value at all.
    struct Hall {
        const char *number, *name;
        int capacity;
    };
    // The old table is removed first, so a second call replaces the halls rather than adding to
    // them, as the case without halls needs.
    void halls(const std::vector<Hall> &list)
    {
        QFile::remove(tmp.filePath("Sp_area.dbf"));
        tables::createTable(tmp.path(), tables::spArea());
        // The table is opened by the file name its definition gives, because the removal above
        // uses the literal name.
        db::Table table = db::Table::open(tmp.path(), tables::spArea().fileName);
        for (const Hall &h : list) {
            std::vector<std::pair<int, db::Value>> f{{table.fieldIndex("NUM_AREA"), db::Value(h.number)},
                                                     {table.fieldIndex("NAME_AREA"), db::Value(h.name)},
                                                     {table.fieldIndex("LOCK"), db::Value(false)}};
            // Leaving the field unwritten is how hall 02 gets no capacity and shows "-" in the
            // run's table.
            if (h.capacity > 0)
                f.push_back({table.fieldIndex("CAPACITY"), db::Value(qint64(h.capacity))});
            table.append(f);
            // Kept for minutes, including 0 for halls without a capacity.
            capacities[h.number] = h.capacity;
        }
    }
    // A hall missing from the map would read as 0 through operator[], so minutes must follow halls
    // for every hall used.
    std::map<QString, qint64> capacities;   // as the record keeps them with each minute
    struct Row {
        const char *area, *time;
        qint64 low, high;
    };
    // A day's table is created only when none is found, so further calls for the same day append
    // to it.
    void minutes(const QDate &day, const std::vector<Row> &rows)
    {
        if (db::Table::find(tmp.path(), tables::occupancyTableName(day)).isEmpty())
            testsupport::makeOccupancyTable(tmp.path(), day, true);
        db::Table table = db::Table::open(tmp.path(), tables::occupancyTableName(day));
        // Each row takes the hall's capacity at the time of the call; the high figure is passed in
        // two places.
        for (const Row &r : rows)
            testsupport::appendOccupancy(table, {r.area, r.time, r.low, r.high, r.high, capacities[r.area]});
    }

    // With no saved definition the master starts a new one with an empty name; with one it opens
    // that definition for editing under its name.
    std::unique_ptr<TMasterOccupancy> master(const std::optional<Report> &saved = {})
    {
        return std::make_unique<TMasterOccupancy>(env, saved, saved ? saved->name : QString());
    }
    // The name dialog answered with name, any other dialog closed.
    void answerName(const QString &name)
    {
        // Only the name dialog is accepted; any other dialog, such as the preview, is closed
        // unanswered.
        answer = [name](QDialog &d) {
            auto *enter = qobject_cast<TFormEnterName *>(&d);
            if (enter)
                enter->txtName->setText(name);
            return enter ? int(QDialog::Accepted) : 0;
        };
    }
    // The run's preview: what it shows is kept, then it is closed.
    void answerPreview()
    {
        // Counts the previews and copies their report, because the report belongs to the dialog
        // and is gone once it closes.
        answer = [this](QDialog &d) {
            if (qobject_cast<QPrintPreviewDialog *>(&d)) {
                ++previews;
                // Records whether a wait window still existed while the preview was up; this is
                // ORed with the check taken during the run.
                waited = waited || FormWait;
                // The copy is taken only when the dialog really holds an occupancy report.
                if (const OccupancyReport *r = shownOccupancy())
                    shown = *r;
            }
            // Every dialog is closed with 0, the preview included, so the run returns to the
            // master.
            return 0;
        };
    }

    // Removed with the fixture, together with every table and report.xml.
    QTemporaryDir tmp;                                    // the database folder, report.xml
    QString dir;                                          // its path with a "/"
    // Built under the default keys; the language case replaces it before each master it opens.
    common::InterfaceTexts texts{reportLanguageKeys()};
    MasterEnvironment env;
    // Filled by the hooks from SetUp; cases clear messages themselves between runs.
    QStringList messages, topics;                         // the boxes shown, the help asked for
    QStringList signs;                                    // each box's picture: "warning", "message"...
    // Empty means every dialog is closed with 0.
    std::function<int(QDialog &)> answer;
    // Reset by the cases before each run so that a missing preview is noticed.
    std::optional<OccupancyReport> shown;                 // what the last preview showed
    int previews = 0;
    // Set by the timer during a run and by answerPreview when the preview opens.
    bool waited = false;
};

// --- Controls into the definition and back ----------------------------------------------------

struct ControlCase {
    // Used as the SCOPED_TRACE label and as the name under which the definition is saved.
    const char *name;
    // Pointer to member, so one loop can click whichever period button a case names.
    QRadioButton *TMasterOccupancy::*period;
    QComboBox *TMasterOccupancy::*count;   // nullptr: months
    // Index in the count's list; in these cases the saved value is the index plus one, so 4 gives
    // 5 hours, 2 gives 3 days and 47 gives 48 months.
    int countIndex;
    bool current;
    bool day;
    bool allHalls;
    // Only the fields that the builders below set; name and type come from the case.
    Report expected;   // name and type filled in by the test
};

// The three flags mark which of months, days or hours is chosen, with exactly one true in the
// cases. The unchosen counts keep 1.
Report lastGroup(bool months, bool days, bool hours, int m, int d, int h, bool current, bool day, QStringList halls)
{
    Report r;
    r.lastMEmpty = months;
    r.lastDEmpty = days;
    r.lastTEmpty = hours;
    r.lastMValue = m;
    r.lastDValue = d;
    r.lastTValue = h;
    r.nowPeriod = current;
    r.slotDay = day;
    r.doorArea = halls;
    return r;
}

// The period is one "MM.YYYY-MM.YYYY" string; every field the last periods use keeps its default.
Report monthsPeriod(const QString &period, bool day, QStringList halls)
{
    Report r;
    r.periods = {period};
    r.slotDay = day;
    r.doorArea = halls;
    return r;
}

// Saves six definitions through the controls and reopens each one. It then checks that the
// definitions of the other kinds, saved in the same file first, have not changed.
TEST_F(OccupancyMaster, ControlsIntoTheSavedDefinitionAndBackBesideTheOtherKinds)
{
    // Kinds 1 to 4 already in the file stay as they were.
    std::vector<Report> others(4);
    // Kinds 1 and 2 get a month range and kinds 3 and 4 a last-days period, so both shapes of
    // definition must survive the saves.
    for (int k = 1; k <= 4; ++k) {
        Report &r = others[size_t(k - 1)];
        r.name = QStringLiteral("kind %1").arg(k);
        r.type = qint16(k);
        if (k <= 2)
            r.periods = {"01.2026-03.2026"};
        else
            r.lastDEmpty = true, r.lastMEmpty = false, r.lastDValue = 3;
        r.doorArea = {k % 2 ? "01:1: Главный >" : "02: Лекторий <"};
        r.weekdays = {"1-5"};
    }
    {
        // Written and saved before any master opens, so each save adds to a file that already
        // holds the other kinds.
        ReportFile file(env.reportFile);
        file.open();
        for (const Report &r : others)
            file.append(r);
        file.save();
    }
    // The saved hall entries carry a " >" direction, which the reopened list does not show.
    const QStringList one{"01: Фойе >"}, both{"01: Фойе >", "02: Лекторий >"};
    using M = TMasterOccupancy;
    const ControlCase cases[] = {
        {"last 5 hours by hour, one hall", &M::btnLTime, &M::edtLTime, 4, true, false, false,
         lastGroup(false, false, true, 1, 1, 5, true, false, one)},
        {"last 3 days without today by day, both halls", &M::btnLDay, &M::edtLDay, 2, false, true, true,
         lastGroup(false, true, false, 1, 3, 1, false, true, both)},
        {"last 48 months by hour, both halls", &M::btnLMonth, &M::edtLMonth, 47, true, false, true,
         lastGroup(true, false, false, 48, 1, 1, true, false, both)},
        {"last day by day, one hall", &M::btnLDay, &M::edtLDay, 0, true, true, false,
         lastGroup(false, true, false, 1, 1, 1, true, true, one)},
        {"months 02.2026 to 03.2026 by day, both halls", &M::btnMonths, nullptr, 0, true, true, true,
         monthsPeriod("02.2026-03.2026", true, both)},
        {"months by hour, one hall", &M::btnMonths, nullptr, 0, false, false, false,
         monthsPeriod("02.2026-03.2026", false, one)},
    };
    // Each case opens its own master and saves under its own name, so the file ends with one
    // occupancy definition per case.
    for (const ControlCase &c : cases) {
        SCOPED_TRACE(c.name);
        auto m = master();
        (m.get()->*c.period)->click();
        if (c.count)
            (m.get()->*c.count)->setCurrentIndex(c.countIndex);
        else
            m->edtPeriodMMFrom->setCurrentIndex(1);   // 02 of 2026, to 03 of 2026
        // The box is clicked only when its state differs, because a click toggles it.
        if (m->chkNowPeriod->isChecked() != c.current)
            m->chkNowPeriod->click();
        (c.day ? m->btnDay : m->btnHour)->click();
        // Add takes the hall shown in the combo, which is the first listed hall, 01.
        if (c.allHalls)
            m->Lists->btnDoorAddAll->click();
        else
            m->Lists->btnDoorAdd->click();   // the first: 01: Фойе
        // Set before Save, because Save opens the name dialog from inside the click.
        answerName(QString::fromUtf8(c.name));
        m->btnSave->click();
        EXPECT_EQ(m->result(), QDialog::Accepted);

        ReportFile file(env.reportFile);
        file.load();
        // An empty result means nothing was saved under that name, and the case stops there.
        const std::optional<Report> saved = file.read(QString::fromUtf8(c.name));
        ASSERT_TRUE(saved);
        // The case leaves name and type empty, so they are filled here before the whole definition
        // is compared.
        Report expected = c.expected;
        expected.name = QString::fromUtf8(c.name);
        expected.type = kOccupancyKind;
        EXPECT_EQ(*saved, expected);

        // Reopened: every control as it was chosen; the halls without the direction the file keeps.
        auto again = master(saved);
        EXPECT_TRUE((again.get()->*c.period)->isChecked());
        if (c.count) {
            EXPECT_EQ((again.get()->*c.count)->currentIndex(), c.countIndex);
            // For a last period, its count is enabled and the month range is not.
            EXPECT_TRUE((again.get()->*c.count)->isEnabled());
            EXPECT_EQ(again->chkNowPeriod->isChecked(), c.current);
            EXPECT_FALSE(again->edtPeriodMMFrom->isEnabled());
        } else {
            EXPECT_EQ(again->edtPeriodMMFrom->currentText(), "02");
            EXPECT_EQ(again->edtPeriodYYFrom->value(), 2026);
            EXPECT_EQ(again->edtPeriodMMTo->currentText(), "03");
            // For the month range, the current-period box is disabled.
            EXPECT_FALSE(again->chkNowPeriod->isEnabled());
        }
        EXPECT_EQ(again->btnDay->isChecked(), c.day);
        // The list shows hall numbers and names only; 99 is never among them.
        QStringList listed = FilterLists::entries(again->Lists->listDoor);
        EXPECT_EQ(listed, c.allHalls ? QStringList({"01: Фойе", "02: Лекторий"}) : QStringList{"01: Фойе"});
        // The master asserts that Save is hidden when it edits a saved definition, and that the
        // title ends with the definition's name.
        EXPECT_FALSE(again->btnSave->isVisible());
        EXPECT_TRUE(again->windowTitle().endsWith(QString::fromUtf8(c.name)));
    }
    ReportFile file(env.reportFile);
    file.load();
    // Each other kind is read back by name and compared field by field with what was written.
    for (const Report &r : others)
        EXPECT_EQ(file.read(r.name), r) << r.name.toStdString();
    // Six cases give six definitions of this kind; a save that replaced another definition would
    // give fewer.
    EXPECT_EQ(file.names(kOccupancyKind).size(), std::size(cases));
    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
}

// --- The run ------------------------------------------------------------------------------------

TEST_F(OccupancyMaster, ARunGivesTheEnginesFiguresInThePreview)
{
    // Each case has the controls to set, the expected row of the hall shown, and that row's index
    // in the preview's table.
    const struct {
        const char *name;
        std::function<void(TMasterOccupancy &)> choose;
        QStringList firstRow;   // the table's line of the hall 01 that the test worked out by hand
        // Index of the row checked. 8 is the 08:00 hour of today, and 14 is 15 March among the
        // days from 1 March.
        int line;
    } cases[] = {
        {"today by hour, hall 01",
         [](TMasterOccupancy &m) { m.Lists->btnDoorAdd->click(); },
         {"01: Фойе", "15.03.2026 08:00", "40", "41", "08:30", "10", "1", "58", "0"}, 8},
        {"the last 2 days by day, both halls",
         [](TMasterOccupancy &m) {
             // Index 1 of the days' count gives the last 2 days, which with today reaches
             // yesterday's 23:59 minute.
             m.edtLDay->setCurrentIndex(1);
             m.btnDay->click();
             m.Lists->btnDoorAddAll->click();
         },
         {"01: Фойе", "14.03.2026", "40", "9", "23:59", "7", "0", "1439", "0"}, 0},
        {"the months 03.2026 by day, hall 02",
         [](TMasterOccupancy &m) {
             m.btnMonths->click();
             m.btnDay->click();
             // Index 1 in the hall combo is 02, because 99 is not listed.
             m.Lists->edtDoor->setCurrentIndex(1);
             m.Lists->btnDoorAdd->click();
         },
         {"02: Лекторий", "15.03.2026", "-", "5", "08:05", "3", "-", QString::number(10 * 60 + 37 - 1), "0"}, 14},
    };
    // Set once, since the same answer handles every case's preview.
    answerPreview();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto m = master();
        c.choose(*m);
        // The counters are reset per case so that each case must show exactly one preview of its
        // own.
        previews = 0;
        waited = false;
        shown.reset();
        // A zero-length timer fires inside the run's own event loop, so it sees whether the wait
        // window is up while the run is going.
        QTimer::singleShot(0, [this] { waited = FormWait && FormWait->isVisible(); });
        m->btnView->click();
        EXPECT_EQ(previews, 1);
        EXPECT_TRUE(waited) << "the wait window during the run";
        // After the run, the wait window's global pointer is cleared and the master is no longer
        // running.
        EXPECT_EQ(FormWait, nullptr);
        EXPECT_FALSE(m->running());
        ASSERT_TRUE(shown);
        ASSERT_GT(int(shown->table.rowCount()), c.line);
        EXPECT_EQ(shown->table.row(size_t(c.line)), c.firstRow);
        // The same lines as the engine gives for the saved definition of those controls.
        QString problem;
        // The master's current settings are turned into a run as the engine would get them from a
        // saved definition; problem gets the reason when that fails.
        Report definition = m->Settings;
        const std::optional<OccupancyRun> run = occupancyRunOf(definition, &problem);
        ASSERT_TRUE(run) << problem.toStdString();
        // The engine is run directly with the same folder and clock, so the preview must match it
        // row for row.
        const OccupancyTable engine = occupancyTable(runOccupancy(dir, *run, kNow), *run, occupancyTexts(texts));
        ASSERT_EQ(shown->table.rowCount(), engine.rowCount());
        for (size_t i = 0; i < engine.rowCount(); ++i)
            EXPECT_EQ(shown->table.row(i), engine.row(i));
        // the engine's heading, then the source as every output says it
        EXPECT_EQ(shown->table.heading, engine.heading + QStringList{QString(t(tx::ch16)).arg(QDir::cleanPath(dir))});
        // An unnamed run's title is oc1 alone; a named one would add ": name".
        EXPECT_EQ(shown->table.title, t(tx::oc1));
        EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
    }
}

// Each way that a run ends early must leave no wait window and no preview, must re-enable View
// unless the master itself is gone, and must show at most the one expected box.
TEST_F(OccupancyMaster, CancelAndTheRefusalsEndTheRunWithoutAPreview)
{
    const struct {
        const char *name;
        std::function<void(TMasterOccupancy &)> prepare, during;
        // Compared by contains, so the table case only needs the file's name in the text.
        QString message;   // the start of the one box shown; empty: none
        // True only when the case closes the master itself, so it must end hidden.
        bool closed = false;
    } cases[] = {
        {"cancelled", [](TMasterOccupancy &m) { m.Lists->btnDoorAdd->click(); },
         [](TMasterOccupancy &) { FormWait->btnCancel->click(); }, {}},
        {"Esc in the wait window", [](TMasterOccupancy &m) { m.Lists->btnDoorAdd->click(); },
         [](TMasterOccupancy &) { QTest::keyClick(FormWait, Qt::Key_Escape); }, {}},
        {"the master closed during the run", [](TMasterOccupancy &m) { m.Lists->btnDoorAdd->click(); },
         [](TMasterOccupancy &m) { m.RzButton4->click(); }, {}, true},
        {"no hall chosen", {}, {}, t(tx::er30)},
        {"the months' end before their start",
         [](TMasterOccupancy &m) {
             // Starting month index 3 is "05", after the end month 03, which gives the er31
             // refusal.
             m.Lists->btnDoorAdd->click();
             m.btnMonths->click();
             m.edtPeriodMMFrom->setCurrentIndex(3);
         },
         {}, t(tx::er31)},
        {"the hall table gone after the master opened",
         [this](TMasterOccupancy &m) {
             // Both the table and its index file are removed after the master has read the halls,
             // so the failure comes from the run.
             m.Lists->btnDoorAdd->click();
             QFile::remove(tmp.filePath("Sp_area.dbf"));
             QFile::remove(tmp.filePath("Sp_area.cdx"));
         },
         {}, "Sp_area"},
    };
    answerPreview();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto m = master();
        // Shown so that the closing case can be told apart by isVisible.
        m->show();
        if (c.prepare)
            c.prepare(*m);
        previews = 0;
        messages.clear();
        // Runs the case's step only if the wait window has appeared. Refusals stop before it, so
        // their empty step is never called.
        QTimer::singleShot(0, [&] {
            if (c.during && FormWait)
                c.during(*m);
        });
        m->btnView->click();
        // FormWait must be cleared on every path: cancel, Esc, the master closed, or a refusal.
        EXPECT_EQ(FormWait, nullptr);
        EXPECT_EQ(previews, 0);
        if (c.message.isEmpty())
            EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
        else
            EXPECT_TRUE(messages.size() == 1 && messages[0].contains(c.message)) << messages.join('\n').toStdString();
        EXPECT_EQ(m->isVisible(), !c.closed);
        // A closed master is exempt because its buttons no longer matter.
        EXPECT_TRUE(m->btnView->isEnabled() || c.closed);
    }
}

// A run over a damaged table says so before the preview, in a box with the warning sign (its
// figures are not the whole record); the other boxes keep their own.
TEST_F(OccupancyMaster, ADamagedDayIsToldInAWarningBoxBeforeThePreview)
{
    // The path of today's table, as the database finds it, with its actual extension.
    const QString today = db::Table::find(tmp.path(), tables::occupancyTableName(kNow.date()));
    ASSERT_FALSE(today.isEmpty());
    // Cutting 40 bytes off the end leaves the header counting a row that is not in the file.
    ASSERT_TRUE(QFile::resize(today, QFileInfo(today).size() - 40));   // the header counts a row the file lacks
    answerPreview();
    auto m = master();
    m->Lists->btnDoorAdd->click();
    m->btnView->click();
    // The run still shows its preview, with one box before it naming the damaged file.
    EXPECT_EQ(previews, 1) << "the report is still shown";
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages[0].contains(QFileInfo(today).fileName())) << messages[0].toStdString();
    EXPECT_EQ(signs, QStringList{"warning"});

    // A refusal stays an error.
    messages.clear();
    signs.clear();
    // A master with no hall gives the er30 refusal, so the error picture is checked on the same
    // fixture.
    auto none = master();
    none->btnView->click();
    EXPECT_EQ(messages, QStringList{t(tx::er30)});
    EXPECT_EQ(signs, QStringList{"error"});
}

TEST_F(OccupancyMaster, AHallTableWithoutHallsOpensNoMaster)
{
    // Only the hall that is never listed remains, so the master finds no halls.
    halls({{"99", "Улица", 0}});
    try {
        // The constructor must throw; reaching the next line fails the case.
        master();
        FAIL() << "a master without halls";
    } catch (const NoDirectoryData &e) {
        EXPECT_EQ(e.message(), t(tx::er28));
    }
    messages.clear();
    // Through ShowMaster the same case ends in a box with the er28 text rather than an exception.
    ShowMaster(env, kOccupancyKind, std::nullopt, nullptr);
    EXPECT_EQ(messages, QStringList{t(tx::er28)});
}

// --- The preview --------------------------------------------------------------------------------

TEST_F(OccupancyMaster, TheChartShowsThePeaksAndTheCapacityLine)
{
    // Last days with default counts over both halls. The other run fields keep their defaults.
    OccupancyRun run;
    run.period = Period::LastDays;
    run.halls = {"01", "02"};
    // The chart title is oc15; the report keeps the engine's table and the texts that the chart
    // draws with.
    const OccupancyReport report{occupancyTable(runOccupancy(dir, run, kNow), run, occupancyTexts(texts)), t(tx::oc15)};
    ASSERT_EQ(report.result().halls.size(), 2u);
    // Paints one hall's chart on a white 900 by 400 image at 96 pixels per inch, that is 96/25.4
    // pixels per mm. It counts pixels of exactly the colours for peaks, slots at capacity and the
    // capacity line.
    const auto colours = [&](const OccupancyHall &hall) {
        QImage image(900, 400, QImage::Format_RGB32);
        image.fill(Qt::white);
        {
            // The painter is closed at the end of this block before the pixels are read.
            QPainter p(&image);
            paintOccupancyChart(p, QRectF(0, 0, 900, 400), 96 / 25.4, hall, report.texts(), t(tx::oc15));
        }
        int peak = 0, full = 0, line = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QRgb c = image.pixel(x, y);
                peak += c == qRgb(0x2f, 0x6f, 0xb5);
                full += c == qRgb(0xb0, 0x30, 0x30);
                line += c == qRgb(0x20, 0x20, 0x20);
            }
        }
        return std::tuple{peak, full, line};
    };
    // Hall 01 reached its capacity in the hour of 08:00 only.
    const auto [peak1, full1, line1] = colours(report.result().halls[0]);
    EXPECT_GT(peak1, 100) << "the peaks below the capacity";
    EXPECT_GT(full1, 100) << "the slot at the capacity";
    EXPECT_GT(line1, 200) << "the capacity's line over the slots that recorded it";
    const auto [peak2, full2, line2] = colours(report.result().halls[1]);
    EXPECT_GT(peak2, 100);
    EXPECT_LT(full2, 100) << "no capacity: no slot at it";
    // A small count is allowed, since text edges can take the line's colour.
    EXPECT_LT(line2, 100) << "no capacity: no line (a text's edges may take its colour)";

    // A peak of 0 is a thin bar on the axis; a slot without data is hatched and has no bar.
    {
        // A hall with no capacity and no slots of its own; counts fills its slots per check.
        OccupancyHall two{"05", "Zero", std::nullopt, {}, {}};
        OccupancySlot zero, none;
        zero.start = QDateTime(kNow.date(), QTime(8, 0), Qt::UTC);
        zero.peak = 0;
        zero.peakAt = zero.start;
        zero.lowest = 0;
        // Only a start time, one hour after the zero slot, and no peak: a slot without data.
        none.start = zero.start.addSecs(3600);
        // A slot of a damaged table is drawn unlike a slot without data, named in the legend.
        OccupancySlot damaged = none;
        // A copy of the slot without data, with only the damaged flag set.
        damaged.damaged = true;
        // Pixels of each colour below the legend, inside each of the two slots.
        const auto counts = [&](const std::vector<OccupancySlot> &twoSlots, std::initializer_list<QRgb> colours) {
            two.slotRows = twoSlots;
            QImage image(900, 400, QImage::Format_RGB32);
            image.fill(Qt::white);
            {
                QPainter p(&image);
                paintOccupancyChart(p, QRectF(0, 0, 900, 400), 96 / 25.4, two, report.texts(), t(tx::oc15));
            }
            std::vector<std::array<int, 2>> out(colours.size(), {0, 0});
            for (int y = 60; y < image.height(); ++y)
                for (const auto &[from, to, k] : {std::tuple{100, 350, 0}, std::tuple{560, 800, 1}})
                    for (int x = from; x < to; ++x)
                        for (size_t c = 0; c < colours.size(); ++c)
                            out[c][size_t(k)] += image.pixel(x, y) == colours.begin()[c];
            return out;
        };
        const QRgb barColour = qRgb(0x2f, 0x6f, 0xb5), hatchColour = qRgb(0xb8, 0xb8, 0xb8), crossColour = qRgb(0xd0, 0x70, 0x20);
        // The zero slot must show the bar colour and no hatch. The empty slot must show the hatch
        // and no bar.
        const auto zeroNone = counts({zero, none}, {barColour, hatchColour});
        EXPECT_GT(zeroNone[0][0], 50) << "the bar of 0";
        EXPECT_EQ(zeroNone[0][1], 0);
        EXPECT_GT(zeroNone[1][1], 200) << "no data";
        EXPECT_EQ(zeroNone[1][0], 0);
        // The empty slot uses the hatch only, and the damaged one uses the cross colour only, so
        // the two never look alike.
        const auto noneDamaged = counts({none, damaged}, {hatchColour, crossColour});
        EXPECT_GT(noneDamaged[0][0], 200) << "no data: hatched";
        EXPECT_EQ(noneDamaged[1][0], 0);
        EXPECT_GT(noneDamaged[1][1], 200) << "damaged: its own pattern";
        EXPECT_EQ(noneDamaged[0][1], 0);
        // The legend's text for damaged slots must exist in these texts.
        EXPECT_FALSE(report.texts().damagedSlot.isEmpty());
    }

    // A lone hour among 200 without data (a hall open for one event): its bar is a sliver, and
    // a mark at its peak makes it seen.
    {
        // 200 hourly slots from midnight ten days before today; only slot 100 has a peak of 3.
        OccupancyHall lone{"06", "Lone", std::nullopt, {}, {}};
        for (int i = 0; i < 200; ++i) {
            OccupancySlot s;
            s.start = QDateTime(kNow.date().addDays(-10), QTime(0, 0), Qt::UTC).addSecs(3600 * i);
            if (i == 100) {
                s.peak = 3;
                s.lowest = 1;
                s.peakAt = s.start;
            }
            lone.slotRows.push_back(s);
        }
        const double mm = 96 / 25.4;
        QImage image(900, 400, QImage::Format_RGB32);
        image.fill(Qt::white);
        {
            QPainter p(&image);
            paintOccupancyChart(p, QRectF(0, 0, 900, 400), mm, lone, report.texts(), t(tx::oc15));
        }
        // The leftmost and rightmost bar-coloured pixels right of x 100 give the width of what is
        // drawn for the lone hour.
        int left = image.width(), right = -1;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 100; x < image.width(); ++x)   // right of the legend's box
                if (image.pixel(x, y) == qRgb(0x2f, 0x6f, 0xb5)) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                }
        ASSERT_GE(right, 0) << "the lone hour is drawn";
        // int(2.4 * 3.78) is 9 pixels, wider than an hour's share of the roughly 900-pixel axis
        // over 200 slots. At most int(5 * 3.78), 18 pixels, may be covered.
        EXPECT_GE(right - left + 1, int(2.4 * mm)) << "a mark wider than its hour's sliver";
        EXPECT_LT(right - left, int(5 * mm)) << "and only there";
    }

    // Printed into a PDF file: the charts' page, then the table's.
    QPrinter printer(QPrinter::HighResolution);
    // Sets the page layout for occupancy output before the format and file are set; the same steps
    // are used for each partial print below.
    setOccupancyPage(printer);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(tmp.filePath("occupancy.pdf"));
    printOccupancy(printer, report);
    QFile pdf(tmp.filePath("occupancy.pdf"));
    ASSERT_TRUE(pdf.open(QIODevice::ReadOnly));
    const QByteArray bytes = pdf.readAll();
    EXPECT_TRUE(bytes.startsWith("%PDF"));
    // Counts "/Type /Page" followed by a newline, return or space, which leaves out "/Type
    // /Pages". Two halls on one chart page plus the table's page make 2.
    EXPECT_EQ(bytes.count("/Type /Page\n") + bytes.count("/Type /Page\r") + bytes.count("/Type /Page "), 2)
        << "two halls on one page of charts, the table on one more";
    // Told each page before it is painted, with the pages in all; stopped where it answers no.
    for (const int stopAt : {0, 1, 2}) {
        QPrinter part(QPrinter::HighResolution);
        setOccupancyPage(part);
        part.setOutputFormat(QPrinter::PdfFormat);
        part.setOutputFileName(tmp.filePath("part.pdf"));
        std::vector<std::pair<int, int>> told;
        const bool whole = printOccupancy(part, report, {}, [&](int page, int pages) {
            told.emplace_back(page, pages);
            return page != stopAt;
        });
        EXPECT_EQ(whole, stopAt == 0) << stopAt;
        const std::vector<std::pair<int, int>> expected =
            stopAt == 1 ? std::vector<std::pair<int, int>>{{1, 2}} : std::vector<std::pair<int, int>>{{1, 2}, {2, 2}};
        EXPECT_EQ(told, expected) << stopAt;
    }
    // An unnamed report's file name is the title, a space, kNow's date as 2026-03-15, and the
    // extension.
    EXPECT_EQ(occupancyFileName(report, exporting::Format::Csv), t(tx::oc1) + " 2026-03-15.csv");
    // A saved definition's name follows the title without the heading's colon.
    OccupancyRun named = run;
    // A named run's title gets ": h24", while its file name drops the colon.
    named.name = "h24";
    const OccupancyReport namedReport{occupancyTable(runOccupancy(dir, named, kNow), named, occupancyTexts(texts)), t(tx::oc15)};
    EXPECT_EQ(namedReport.table.title, t(tx::oc1) + ": h24");
    EXPECT_EQ(occupancyFileName(namedReport, exporting::Format::Pdf), t(tx::oc1) + " h24 2026-03-15.pdf");
}

TEST_F(OccupancyMaster, ExportFromThePreviewAsTheOtherReportsDo)
{
    // Both halls are chosen, then the preview's export action is driven through two file dialogs.
    auto m = master();
    m->Lists->btnDoorAddAll->click();
    QTemporaryDir folder;
    // The first name is one the export cannot write; the second lies in a temporary folder.
    const QString refused = "/proc/halls", good = folder.filePath("halls");
    QStringList names, faults;
    int exports = 0;
    // In the preview, F1 is pressed on every control before Export is triggered. Each file dialog
    // records what it offers, then picks the second name filter and a name. A third dialog would
    // be closed.
    answer = [&](QDialog &d) {
        if (qobject_cast<QPrintPreviewDialog *>(&d)) {
            if (const OccupancyReport *r = shownOccupancy())
                shown = *r;
            faults = testsupport::pressF1OnEveryControl(d, QStringLiteral("Occupancy"));
            d.findChild<QAction *>("actionExport")->trigger();
            return 0;
        }
        if (auto *f = qobject_cast<QFileDialog *>(&d)) {
            // Records the folder and the prefilled name as the dialog opens, before the case
            // changes them.
            names << f->directory().absolutePath() + " " + f->findChild<QLineEdit *>("fileNameEdit")->text();
            switch (exports++) {
            // The first export is accepted with the name that cannot be written, which shows one
            // box and reopens the dialog.
            case 0: f->selectNameFilter(f->nameFilters().value(1)); f->selectFile(refused); return int(QDialog::Accepted);
            case 1: f->selectNameFilter(f->nameFilters().value(1)); f->selectFile(good); return int(QDialog::Accepted);
            default: return 0;
            }
        }
        return 0;
    };
    m->btnView->click();
    ASSERT_TRUE(shown);
    EXPECT_TRUE(faults.isEmpty()) << "F1 in the preview opens the master's section: " << faults.join(", ").toStdString();
    ASSERT_EQ(names.size(), 2);
    // The first dialog offers the title and kNow's date with the .xlsx extension, so the first
    // filter is not the one picked.
    EXPECT_TRUE(names[0].endsWith(" " + t(tx::oc1) + " 2026-03-15.xlsx")) << "the title and the period offered";
    // The reopened dialog starts in the refused folder with the name as typed, without the
    // extension that was added.
    EXPECT_EQ(names[1], "/proc halls") << "back to the file dialog with the name as typed";
    ASSERT_EQ(messages.size(), 1);
    // The box names the full path with .csv, which comes from the chosen filter.
    EXPECT_TRUE(messages[0].contains("/proc/halls.csv")) << messages[0].toStdString();
    EXPECT_FALSE(QFile::exists("/proc/halls.csv"));
    QFile csv(good + ".csv");
    ASSERT_TRUE(csv.open(QIODevice::ReadOnly));
    // The written file must equal the CSV that the export code makes from the shown table, with
    // the separator of the interface locale.
    EXPECT_EQ(csv.readAll(), exporting::occupancyCsv(shown->table, exporting::csvSeparator(common::interfaceLocale())));
    const ini::IniFile config(env.configFile);
    // The folder and format of the successful export are saved in config_rpt.ini under EXPORT.
    EXPECT_EQ(config.readString("EXPORT", "FOLDER", ""), folder.path());
    EXPECT_EQ(config.readString("EXPORT", "FORM", ""), "csv");
}

// --- The keyboard -------------------------------------------------------------------------------

TEST_F(OccupancyMaster, TheKeyboardWalksTheRowsChoosesAndRuns)
{
    // The preview opened by Enter on View is answered and its report kept.
    answerPreview();
    auto m = master();
    // The master must be shown and active before focus and key presses go to its widgets.
    ASSERT_TRUE(testsupport::showActive(m.get()));
    EXPECT_EQ(QApplication::focusWidget(), m->btnLDay) << "the keyboard starts at the chosen period";
    QStringList walk;
    // Nine Tabs must visit exactly this order, with the disabled month and year boxes skipped.
    for (int i = 0; i < 9; ++i) {
        press(Qt::Key_Tab);
        walk << QApplication::focusWidget()->objectName();
    }
    EXPECT_EQ(walk, (QStringList{"edtLDay", "chkNowPeriod", "btnHour", "edtDoor", "btnDoorAdd", "btnDoorAddAll",
                                 "listDoor", "btnView", "btnSave"}));
    // After Save comes RzButton4, then Tab wraps to the period button.
    press(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), m->RzButton4);
    press(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), m->btnLDay) << "round to the start";

    // The arrows choose another period; Tab then reaches its count.
    press(Qt::Key_Left);
    EXPECT_TRUE(m->btnLMonth->isChecked());
    EXPECT_EQ(QApplication::focusWidget(), m->btnLMonth);
    EXPECT_TRUE(m->edtLMonth->isEnabled());
    EXPECT_FALSE(m->edtLDay->isEnabled());
    // Up reaches the month range; Tab then stops on its starting month.
    press(Qt::Key_Up);
    EXPECT_TRUE(m->btnMonths->isChecked());
    press(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), m->edtPeriodMMFrom);
    // The starting month stands at 03, so Down gives 04 and two Ups give 02.
    press(Qt::Key_Down);
    EXPECT_EQ(m->edtPeriodMMFrom->currentText(), "04");
    press(Qt::Key_Up);
    press(Qt::Key_Up);
    EXPECT_EQ(m->edtPeriodMMFrom->currentText(), "02");

    // The slot by the arrows; a hall added by Enter on its button; Esc keeps the master; F1.
    m->btnHour->setFocus();
    press(Qt::Key_Down);
    EXPECT_TRUE(m->btnDay->isChecked());
    m->Lists->btnDoorAdd->setFocus();
    // Enter on Add adds the combo's hall, 01.
    press(Qt::Key_Return);
    EXPECT_EQ(m->Lists->listDoor->count(), 1);
    // Esc must not close the master, and F1 must ask for the Occupancy topic exactly once.
    press(Qt::Key_Escape);
    EXPECT_TRUE(m->isVisible());
    press(Qt::Key_F1);
    EXPECT_EQ(topics, QStringList{"Occupancy"});
    // Enter on View runs; the focus comes back to it.
    m->btnView->setFocus();
    // With months 02.2026 to 03.2026 by day, the first row is 1 February.
    press(Qt::Key_Return);
    EXPECT_EQ(previews, 1);
    ASSERT_TRUE(shown);
    EXPECT_TRUE(shown->table.row(0).at(1).startsWith("01.02.2026")) << "a day slot from February";
    // The master active again, as the window manager makes it once the preview has closed.
    ASSERT_TRUE(testsupport::showActive(m.get()));
    EXPECT_EQ(QApplication::focusWidget(), m->btnView) << "the focus back where it was";
}

// A year typed into the year box must reach the saved definition however the box loses focus,
// including by a direct click on Save with no key.
TEST_F(OccupancyMaster, ATypedYearIsTakenHoweverItsBoxIsLeft)
{
    const struct {
        const char *name;
        std::function<void(TMasterOccupancy &)> leave;
    } ways[] = {
        {"Tab", [](TMasterOccupancy &) { press(Qt::Key_Tab); }},
        {"Shift+Tab", [](TMasterOccupancy &) { press(Qt::Key_Backtab); }},
        {"Enter", [](TMasterOccupancy &) { press(Qt::Key_Return); }},
        {"a click on Save", [](TMasterOccupancy &) {}},
    };
    for (const auto &w : ways) {
        SCOPED_TRACE(w.name);
        auto m = master();
        ASSERT_TRUE(testsupport::showActive(m.get()));
        // The month range and one hall are chosen so that Save is allowed and saves the typed
        // year.
        m->btnMonths->click();
        m->Lists->btnDoorAdd->click();
        m->edtPeriodYYFrom->setFocus();
        m->edtPeriodYYFrom->selectAll();
        for (const char *key : {"2", "0", "2", "5"})
            press(Qt::Key(QKeySequence::fromString(QString::fromLatin1(key))[0].key()));
        w.leave(*m);
        // Each way saves under its own name, so each read below finds its own definition.
        answerName(QString::fromUtf8(w.name));
        m->btnSave->click();
        ReportFile file(env.reportFile);
        file.load();
        const std::optional<Report> saved = file.read(QString::fromUtf8(w.name));
        ASSERT_TRUE(saved);
        // The typed 2025 becomes the start year, with the month left at 03 and the end at 03.2026.
        EXPECT_EQ(saved->periods, QStringList{"03.2025-03.2026"});
    }
}

} // namespace

namespace {

TEST_F(OccupancyMaster, EveryTextIsWholeInBothLanguages)
{
    // Russian uses the default texts; English loads Eng_rpt.ini over them. texts is replaced
    // before the master opens, which then reads it through env.
    for (const bool english : {false, true}) {
        SCOPED_TRACE(english ? "English" : "Russian");
        texts = common::InterfaceTexts{reportLanguageKeys()};
        if (english)
            texts.load(QStringLiteral(OVI_REPORT_LANGUAGES "/Eng_rpt.ini"));
        auto m = master();
        ASSERT_TRUE(testsupport::showActive(m.get()));
        // The support helper must report no cut texts on the shown master.
        EXPECT_EQ(testsupport::cutTexts(m.get()).join("\n").toStdString(), "");
        // Every caption in the language chosen: no Cyrillic letter in English but the halls' names.
        QStringList captions{m->windowTitle()};
        // Only widgets visible within the master give captions: button texts, labels and group
        // titles.
        for (QWidget *w : m->findChildren<QWidget *>()) {
            if (!w->isVisibleTo(m.get()))
                continue;
            if (auto *b = qobject_cast<QAbstractButton *>(w))
                captions << b->text();
            else if (auto *l = qobject_cast<QLabel *>(w))
                captions << l->text();
            else if (auto *g = qobject_cast<QGroupBox *>(w))
                captions << g->title();
        }
        for (const QString &caption : captions) {
            // Every caption collected must have text, in both languages.
            EXPECT_FALSE(caption.isEmpty()) << "a caption left empty";
            const bool cyrillic = std::any_of(caption.begin(), caption.end(), [](QChar c) { return c.script() == QChar::Script_Cyrillic; });
            // A caption has Cyrillic exactly when the language is Russian and it holds something
            // besides digits, spaces, ":", "." and "-". In English no caption may have any.
            EXPECT_EQ(cyrillic, !english && caption.contains(QRegularExpression("[^0-9 :.-]"))) << caption.toStdString();
        }
    }
}

} // namespace
