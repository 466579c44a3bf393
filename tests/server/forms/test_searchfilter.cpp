// The search and filter dialogs in the hall directory under offscreen Qt on a real hall table:
// a search built in the dialog, find next and previous, "not found", the filter set by the
// dialog and removed by the window with the current record kept.

#include "common/widgets/confirmform.h"
#include "common/widgets/modal.h"
#include "common/tables.h"
#include "platform/db/sql.h"
#include "server/app/environment.h"
#include "server/base/texts.h"
#include "server/forms/formarea.h"
#include "server/forms/searchform.h"
#include "server/app/environment.h"
#include "server/base/texts.h"
#include "server/forms/formarea.h"
#include "server/forms/searchform.h"
#include "support/nullmonitorservice.h"

#include <QButtonGroup>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace server;
using db::Value;
using testsupport::NullMonitorService;

namespace {

class SearchFilter : public ::testing::Test {
protected:
    QTemporaryDir dir;
    std::unique_ptr<db::Database> base;
    common::InterfaceTexts texts{serverLanguageKeys()};
    NullMonitorService registry;
    DirectoryContext ctx;
    QStringList messages;
    std::function<void(QDialog &)> dialog;   // works the search or filter dialog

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
            if (dialog)
                dialog(d);
            return d.result();
        });
    }
    void TearDown() override { common::setModalHandler({}); }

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
        EXPECT_EQ(f.ListBox1->count(), 3);   // the yes/no columns show other texts than stored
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

} // namespace
