// The search and filter dialogs in the hall directory and the archive view under offscreen Qt on
// real tables: a search built in the dialog, find next and previous run again through the
// dialog (progress, Cancel, the condition left as it was run), "not found", a value that is no
// number, leaving during a search, the filter set by the dialog and removed by the window with
// the current record kept, the archive's filter face, and F1 from every control.

#include "common/widgets/confirmform.h"
#include "common/widgets/glyphicon.h"
#include "common/widgets/modal.h"
#include "common/tables.h"
#include "platform/db/sql.h"
#include "platform/dbgrid/dbgrid.h"
#include "platform/help/help.h"
#include "server/app/environment.h"
#include "server/base/texts.h"
#include "server/forms/formarch.h"
#include "server/forms/formarea.h"
#include "server/forms/pack.h"
#include "server/forms/searchform.h"
#include "support/nullmonitorservice.h"
#include "support/pump.h"

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace server;
using db::Value;
using testsupport::NullMonitorService;

inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

class SearchFilter : public ::testing::Test {
protected:
    QTemporaryDir dir;
    std::unique_ptr<db::Database> base;
    common::InterfaceTexts texts{serverLanguageKeys()};
    NullMonitorService registry;
    DirectoryContext ctx;
    QStringList messages;
    std::function<void(QDialog &)> dialog;        // works the search or filter dialog
    std::function<void(TSearchForm &)> scanning;  // once, while find next or previous scans

    void SetUp() override
    {
        for (const tables::Layout *l : {&tables::spArea(), &tables::spCount(), &tables::spDoor()})
            tables::createTable(dir.path(), *l);
        {
            db::Table t = tables::openDirectoryTable(dir.path(), tables::spArea());
            for (const char *row : {"01 Касса", "02 Зал 1->2", "03 Зал", "04 Касса 2"})
                t.appendRow({Value(QString::fromUtf8(row).left(2)), Value(QString::fromUtf8(row).mid(3)),
                             Value("00:00"), Value(true), Value(false)});
        }
        base = std::make_unique<db::Database>(dir.path());
        ctx.databaseDir = dir.path() + u'/';
        ctx.database = base.get();
        ctx.texts = &texts;
        ctx.registry = &registry;
        installSearchDialog(texts);
        installFilterDialog(texts);
        common::setModalHandler([this](QDialog &d) {
            if (auto *box = qobject_cast<QMessageBox *>(&d)) {
                messages << box->text();
                return int(QMessageBox::Ok);
            }
            if (auto *c = qobject_cast<TConfirmForm *>(&d)) {
                messages << c->Label1->text();
                return int(TConfirmForm::Yes);
            }
            if (auto *s = qobject_cast<TSearchForm *>(&d); s && s->SearchMode != 0) {
                // Find next and previous run in the dialog's own modal loop, as on the desktop.
                QTimer probe;
                QObject::connect(&probe, &QTimer::timeout, [&] {
                    if (s->searching()) {
                        probe.stop();
                        if (scanning)
                            scanning(*s);
                    }
                });
                probe.start(0);
                const int result = s->exec();
                backTo(d.parentWidget());
                return result;
            }
            if (qobject_cast<TConditionDialog *>(&d)) {
                activate(d);
                if (dialog)
                    dialog(d);
                if (d.isVisible())
                    d.reject();
                backTo(d.parentWidget());
            }
            return d.result();
        });
    }
    void TearDown() override
    {
        common::setModalHandler({});
        help::setRecorder({});
    }

    // Shows a window as the desktop does and waits until it has the focus.
    static void activate(QWidget &w)
    {
        w.show();
        w.activateWindow();
        // A dialog counts as active while its owner is: wait for the window itself.
        ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == w.window(); }, testsupport::eventLimitMs));
    }
    // The window under a closed dialog gets the focus back, as the window manager gives it.
    static void backTo(QWidget *owner)
    {
        if (owner && owner->isVisible())
            activate(*owner->window());
    }
    // A key as the operator types it: to the widget that has the focus.
    static void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        ASSERT_NE(QApplication::focusWidget(), nullptr);
        QTest::keyClick(QApplication::focusWidget(), key, modifiers);
    }

    // Chooses the field, the operator and types the value, as the operator would.
    static void condition(TConditionDialog &d, const QString &field, int op, const QString &value)
    {
        d.show();
        d.ListBox1->setCurrentItem(d.ListBox1->findItems(field, Qt::MatchExactly).value(0));
        d.RadioGroup2->button(op)->click();
        d.Edit1->setText(value);
        emit d.Edit1->textEdited(value);
    }
    static QString hall(const TFormArea &f) { return f.Table.value(QStringLiteral("NUM_AREA")).text(); }

    // A day table of rows controller 01, door 1, COUNT_1 = 10 * row.
    QDate dayTable(int rows)
    {
        const QDate day(2026, 12, 12);
        tables::createTable(dir.path(), tables::dayTable(day));
        db::Table t = db::Table::open(dir.path(), tables::dayTable(day).fileName);
        for (int r = 0; r < rows; ++r)
            t.appendRow({Value("01"), Value("1"), Value("08:00:00"), Value(10 * r), Value(0), Value(0), Value("01"),
                         Value("02")});
        return day;
    }
    QString numberMessage(const QString &title) const
    {
        return QString(texts[tx::v12]).replace("%s", title).replace("%c", "\n");
    }
};

TEST_F(SearchFilter, SearchFindsForwardBackwardAndReportsNotFound)
{
    TFormArea form(nullptr, ctx);
    form.show();
    QString shown;
    dialog = [&](QDialog &d) {
        auto &s = dynamic_cast<TSearchForm &>(d);
        condition(s, texts[tx::af02], 0, QStringLiteral("1->2"));   // a value with > and -
        shown = s.RichEdit1->toPlainText();
        s.btnSearch->click();
    };
    form.SearchClick();
    EXPECT_EQ(shown, "'" + texts[tx::af02] + "' $ 1->2 ");
    EXPECT_EQ(hall(form), "02");
    EXPECT_TRUE(form.button(TDirectoryForm::FindNext)->isEnabled());

    dialog = [&](QDialog &d) {
        auto &s = dynamic_cast<TSearchForm &>(d);
        condition(s, texts[tx::af02], 0, QStringLiteral("касса"));
        s.RadioGroup1->button(1)->click();   // forward of the current row
        s.btnSearch->click();
    };
    form.SearchClick();
    EXPECT_EQ(hall(form), "04");
    form.FindPriorClick();
    EXPECT_EQ(hall(form), "01");
    EXPECT_TRUE(messages.isEmpty());
    form.FindPriorClick();   // nothing before the first row
    EXPECT_EQ(hall(form), "01");
    EXPECT_EQ(messages, QStringList{texts[tx::v11]});

    // A hall number under ">=": a text column compares as text; refusals keep the dialog open.
    dialog = [&](QDialog &d) {
        auto &s = dynamic_cast<TSearchForm &>(d);
        condition(s, texts[tx::af01], 4, QStringLiteral("03"));
        s.btnAnd->click();
        s.btnSearch->click();   // a trailing connective
        EXPECT_TRUE(s.isVisible());
        s.btnDelLast->click();
        s.btnSearch->click();
    };
    form.SearchClick();
    EXPECT_EQ(messages.last(), texts[tx::v13]);
    EXPECT_EQ(hall(form), "03");
}

TEST_F(SearchFilter, FilterSelectsRowsAndItsRemovalKeepsTheCurrentRecord)
{
    TFormArea form(nullptr, ctx);
    form.show();
    QString filterText;
    dialog = [&](QDialog &d) {
        auto &f = dynamic_cast<TFilterForm &>(d);
        EXPECT_EQ(f.ListBox1->count(), 4);   // the yes/no columns show other texts than stored; capacity is one
        condition(f, texts[tx::af02], 1, QStringLiteral("Касса"));
        f.btnOr->click();
        condition(f, texts[tx::af01], 0, QStringLiteral("03' or NAME_AREA <> 'x"));
        f.btnFilter->click();
        filterText = f.FilterText;
    };
    form.FilterClick();
    EXPECT_EQ(filterText, "(NAME_AREA = 'Касса*' or NUM_AREA = '--' )");
    ASSERT_TRUE(form.Table.filtered());
    EXPECT_EQ(form.Table.recordCount(), 2);
    EXPECT_TRUE(form.filterFace());
    form.Table.moveTo(1);
    EXPECT_EQ(hall(form), "04");
    form.FilterClick();   // removes the filter without the dialog
    EXPECT_FALSE(form.Table.filtered());
    EXPECT_EQ(form.Table.recordCount(), 4);
    EXPECT_EQ(hall(form), "04");

    // Unbalanced brackets are refused and nothing is set; Esc leaves the table as it was.
    dialog = [&](QDialog &d) {
        auto &f = dynamic_cast<TFilterForm &>(d);
        f.show();
        f.btnOtkr->click();
        f.btnFilter->click();
        EXPECT_TRUE(f.isVisible());
        f.btnExit->click();
    };
    form.FilterClick();
    EXPECT_EQ(messages, QStringList{texts[tx::v24]});
    EXPECT_FALSE(form.Table.filtered());
}

TEST_F(SearchFilter, FindNextRunsTheConditionAsItWasSearched)
{
    // A search on a condition whose last comparisons were taken back: find next must run it as
    // it was searched, not with the field still chosen in the dialog.
    TFormArea form(nullptr, ctx);
    activate(form);
    form.Grid->setFocus();
    form.Grid->setCurrentColumn(1);
    QString built;
    dialog = [&](QDialog &d) {
        auto &s = dynamic_cast<TSearchForm &>(d);
        condition(s, texts[tx::af02], 0, QStringLiteral("касса"));
        s.btnAnd->click();
        s.btnOtkr->click();
        condition(s, texts[tx::af01], 4, QStringLiteral("01"));
        s.btnZakr->click();
        s.btnAnd->click();
        condition(s, texts[tx::af04], 0, QStringLiteral("00:00"));
        s.btnDelLast->click();
        s.btnDelLast->click();
        built = s.RichEdit1->toPlainText();
        s.btnSearch->click();
        EXPECT_EQ(s.RichEdit1->toPlainText(), built) << "the search changed the condition";
    };
    press(Qt::Key_F6, Qt::ControlModifier);
    EXPECT_EQ(built, "'" + texts[tx::af02] + "' $ касса " + texts[tx::v3] + " ( '" + texts[tx::af01] + "' >= 01 ) ");
    EXPECT_EQ(hall(form), "01");
    EXPECT_EQ(form.Conditions->conditionText(), built);
    ASSERT_EQ(QApplication::focusWidget(), form.Grid);

    // F6 and Shift+F6 from the grid: the dialog runs the same condition; the grid keeps its column.
    press(Qt::Key_F6);
    EXPECT_EQ(hall(form), "04");
    EXPECT_TRUE(messages.isEmpty()) << messages.join(" | ").toStdString();
    EXPECT_EQ(form.Grid->currentColumn(), 1);
    EXPECT_EQ(QApplication::focusWidget(), form.Grid);
    press(Qt::Key_F6, Qt::ShiftModifier);
    EXPECT_EQ(hall(form), "01");
    EXPECT_EQ(form.Grid->currentColumn(), 1);
    press(Qt::Key_F6, Qt::ShiftModifier);   // nothing before the first row
    EXPECT_EQ(hall(form), "01");
    EXPECT_EQ(messages, QStringList{texts[tx::v11]});
    EXPECT_EQ(form.Grid->currentColumn(), 1);
    EXPECT_EQ(QApplication::focusWidget(), form.Grid);
    EXPECT_EQ(form.Conditions->conditionText(), built);
}

TEST_F(SearchFilter, FindNextShowsItsProgressAndStopsOnEsc)
{
    TFormArea form(nullptr, ctx);
    activate(form);
    form.Grid->setFocus();
    dialog = [&](QDialog &d) {
        auto &s = dynamic_cast<TSearchForm &>(d);
        condition(s, texts[tx::af02], 0, QStringLiteral("касса"));
        s.btnSearch->click();
    };
    press(Qt::Key_F6, Qt::ControlModifier);
    ASSERT_EQ(hall(form), "01");

    // Esc while it scans stops it: the row stays, no message, the dialog stays open until the
    // next Esc.
    bool shown = false, progress = false, cancel = false, gridHidden = false, stayed = false;
    scanning = [&](TSearchForm &s) {
        shown = s.isVisible();
        progress = s.Panel1->isVisible();
        cancel = s.btnCancel->isEnabled();
        gridHidden = !form.Grid->isVisible();
        press(Qt::Key_Escape);
        QTimer::singleShot(0, &s, [&] {
            stayed = s.isVisible() && !s.searching();
            press(Qt::Key_Escape);
        });
    };
    press(Qt::Key_F6);
    EXPECT_TRUE(shown);
    EXPECT_TRUE(progress);
    EXPECT_TRUE(cancel);
    EXPECT_TRUE(gridHidden);
    EXPECT_TRUE(stayed);
    EXPECT_EQ(hall(form), "01");
    EXPECT_TRUE(messages.isEmpty()) << messages.join(" | ").toStdString();
    EXPECT_TRUE(form.Grid->isVisible());
    EXPECT_EQ(QApplication::focusWidget(), form.Grid);

    // Not stopped, it finds the next one and closes by itself.
    scanning = {};
    press(Qt::Key_F6);
    EXPECT_EQ(hall(form), "04");
}

TEST_F(SearchFilter, AValueThatIsNoNumberStopsTheSearchAndKeepsTheDialog)
{
    TFormArch form(nullptr, dayTable(7), dir.path(), texts);
    activate(form);
    form.RzDBGrid3->setFocus();
    ASSERT_EQ(form.tblTabArch.row(), 6);
    bool openAfterError = false, stopped = false;
    dialog = [&](QDialog &d) {
        auto &s = dynamic_cast<TSearchForm &>(d);
        condition(s, texts[tx::tf05], 4, QStringLiteral("abc"));
        s.btnSearch->click();
        openAfterError = s.isVisible() && s.result() == 0;
        stopped = s.StoppedByUser && s.btnSearch->isEnabled();
        s.Edit1->setText("35");
        emit s.Edit1->textEdited("35");
        s.btnSearch->click();
    };
    press(Qt::Key_F6, Qt::ControlModifier);
    EXPECT_EQ(messages, QStringList{numberMessage(texts[tx::tf05])});
    EXPECT_TRUE(openAfterError);
    EXPECT_TRUE(stopped);
    EXPECT_EQ(form.tblTabArch.row(), 4);   // 40 >= 35, after the value was mended
}

TEST_F(SearchFilter, LeavingDuringASearchKeepsTheRowReachedAndCancelGoesBack)
{
    TFormArch form(nullptr, dayTable(7), dir.path(), texts);
    activate(form);
    form.RzDBGrid3->setFocus();
    struct Case {
        const char *what;
        bool leave;      // "Выход", else "Отменить"
        int row;         // where the table ends
        bool open;       // the dialog after the search
    } cases[] = {
        {"leave", true, 1, false},
        {"cancel", false, 6, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        form.tblTabArch.last();
        bool open = false;
        dialog = [&](QDialog &d) {
            auto &s = dynamic_cast<TSearchForm &>(d);
            condition(s, texts[tx::tf01], 1, QStringLiteral("zz"));   // no such controller
            // Pressed while the first rejected row is behind the scan.
            QTimer::singleShot(0, c.leave ? s.btnExit : s.btnCancel, &QPushButton::click);
            s.btnSearch->click();
            open = s.isVisible();
            if (open)
                s.btnExit->click();
        };
        press(Qt::Key_F6, Qt::ControlModifier);
        EXPECT_EQ(form.tblTabArch.row(), c.row);
        EXPECT_EQ(open, c.open);
        EXPECT_TRUE(messages.isEmpty()) << messages.join(" | ").toStdString();
        EXPECT_TRUE(form.RzDBGrid3->isVisible());
    }
}

TEST_F(SearchFilter, TheArchiveShowsItsFilterOnTheButtonsFace)
{
    TFormArch form(nullptr, dayTable(3), dir.path(), texts);
    const QIcon off = form.RzToolButton23->icon();
    EXPECT_FALSE(off.isNull());
    EXPECT_EQ(common::CommandPicture(form.RzToolButton23), 16);
    dialog = [&](QDialog &d) {
        auto &f = dynamic_cast<TFilterForm &>(d);
        condition(f, texts[tx::tf01], 0, QStringLiteral("01"));
        f.btnFilter->click();
    };
    form.FilterClick();
    ASSERT_TRUE(form.filterOn());
    EXPECT_EQ(common::CommandPicture(form.RzToolButton23), 18);
    EXPECT_NE(form.RzToolButton23->icon().cacheKey(), off.cacheKey());
    EXPECT_EQ(form.RzToolButton23->toolTip(), texts[tx::c12]);
    form.FilterClick();
    EXPECT_EQ(common::CommandPicture(form.RzToolButton23), 16);
    // Find next and previous show their greyed pictures until a search was started.
    EXPECT_EQ(common::CommandPicture(form.RzToolButton7), 13);
    EXPECT_EQ(common::CommandPicture(form.RzToolButton22), 15);
}

TEST_F(SearchFilter, EqualsChosenAgainOnAnEmptyValueAsksForAnyBeginning)
{
    TFormArea form(nullptr, ctx);
    form.show();
    QString filterText;
    dialog = [&](QDialog &d) {
        auto &f = dynamic_cast<TFilterForm &>(d);
        condition(f, texts[tx::af02], 1, QString());
        f.RadioGroup2->button(0)->click();   // ==
        f.RadioGroup2->button(1)->click();   // = again
        f.btnFilter->click();
        filterText = f.FilterText;
    };
    form.FilterClick();
    EXPECT_EQ(filterText, "(NAME_AREA = '*' )");
    EXPECT_EQ(form.Table.recordCount(), 4);
}

TEST_F(SearchFilter, F1OpensTheTopicFromEveryControl)
{
    QStringList topics;
    help::setRecorder([&topics](const QString &program, const QString &topic) { topics << program + "#" + topic; });
    TFormArea form(nullptr, ctx);
    activate(form);
    const auto everyControl = [&](QDialog &d, const QString &topic) {
        activate(d);
        int controls = 0;
        for (QWidget *w : d.findChildren<QWidget *>()) {
            if (!(w->focusPolicy() & Qt::TabFocus) || !w->isVisibleTo(&d) || !w->isEnabled())
                continue;
            w->setFocus();
            topics.clear();
            press(Qt::Key_F1);
            EXPECT_EQ(topics, QStringList{"ServerOvimetra#" + topic}) << w->metaObject()->className();
            ++controls;
        }
        EXPECT_GT(controls, 10);
        d.reject();
    };
    dialog = [&](QDialog &d) {
        if (auto *s = qobject_cast<TSearchForm *>(&d))
            everyControl(*s, "Search");
        else
            everyControl(d, "Filter");
    };
    form.SearchClick();
    form.FilterClick();

    TPack pack(nullptr, PackMode::Menu, &texts);
    activate(pack);
    topics.clear();
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &pack, Qt::Key_F1);
    EXPECT_EQ(topics, QStringList{"ServerOvimetra#Pack"});
}

TEST_F(SearchFilter, EveryCaptionFollowsTheInterfaceLanguage)
{
    common::InterfaceTexts english{serverLanguageKeys()};
    english.load(QStringLiteral(OVI_SERVER_LANGUAGES "/Eng_srv.ini"));
    TFormArea form(nullptr, ctx);
    TSearchForm search(&form, std::make_shared<SearchConditions>(), form.Table, form.Grid, english);
    TFilterForm filter(&form, form.Table, form.Grid, english);
    EXPECT_EQ(search.btnSearch->text(), "Search");
    EXPECT_EQ(filter.btnFilter->text(), "Filter");
    for (QDialog *d : std::initializer_list<QDialog *>{&search, &filter}) {
        QStringList captions{d->windowTitle()};
        for (const QAbstractButton *b : d->findChildren<QAbstractButton *>())
            captions << b->text();
        for (const QLabel *l : d->findChildren<QLabel *>())
            captions << l->text();
        for (const QString &caption : captions) {
            const bool cyrillic = std::any_of(caption.begin(), caption.end(), [](QChar c) {
                return c.script() == QChar::Script_Cyrillic;
            });
            EXPECT_FALSE(cyrillic) << caption.toStdString();
        }
    }
}

} // namespace
