// The reports program's help: each of its windows' topics opens the help window at its section
// of the shipped document, in both languages.

#include "common/tables.h"
#include "platform/db/dbf.h"
#include "reports/app/namedialogs.h"
#include "reports/preview/reportview.h"
#include "support/f1walk.h"
#include "support/helpfixture.h"

#include <QPrintPreviewDialog>
#include <QTemporaryDir>
#include <QTest>

namespace {

class ReportsHelp : public HelpFixture {
protected:
    void SetUp() override { useDocuments(QStringLiteral(OVI_SOURCE_DIR "/reports/help")); }
};

} // namespace

TEST_F(ReportsHelp, EveryTopicOpensItsSection)
{
    for (const char *language : {"", "_Eng"}) {
        help::setLanguage(language);
        for (const char *topic : {"CrReport", "Occupancy", "Preview", "GetReport", "NamesReport", "Tuning"}) {
            help::showTopic("ReportOvimetra", topic);
            EXPECT_EQ(shownSection(), topic) << language;
            EXPECT_EQ(shownFile(), QStringLiteral("ReportOvimetra%1.html").arg(language));
        }
    }
    EXPECT_TRUE(errors.isEmpty());
}

TEST_F(ReportsHelp, F1InTheReportListOpensTheRenamingSection)
{
    reports::TFormNamesReport list;
    QTest::keyRelease(&list, Qt::Key_F1);
    EXPECT_EQ(shownSection(), "NamesReport");
    EXPECT_EQ(shownFile(), "ReportOvimetra.html");
}

TEST_F(ReportsHelp, F1InThePreviewOpensThePreviewSection)
{
    QTemporaryDir dir;
    tables::ensureReportTable(dir.path());
    db::Table(db::Table::open(dir.path(), "Report.dbf")).appendRow({db::Value(QStringLiteral("Итого")), db::Value(qint64(5))});
    reports::PreviewText text;
    text.title = QStringLiteral("Посещение залов (№2)");
    QStringList faults;
    bool previewed = false;
    answer = [&](QDialog &d) {
        if (qobject_cast<QPrintPreviewDialog *>(&d)) {
            previewed = true;
            faults = testsupport::pressF1OnEveryControl(d, QStringLiteral("Preview"));
            // And through the help window: the section's heading at the top.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_F1);
            EXPECT_EQ(shownSection(), "Preview");
        }
        return 0;
    };
    EXPECT_TRUE(reports::runPreviewStep(dir.path(), text, QStringLiteral("x"), {}));
    EXPECT_TRUE(previewed);
    EXPECT_TRUE(faults.isEmpty()) << faults.join(", ").toStdString();
}

// Every section, the last ones too, opens with its heading at the top, highlighted in the contents.
TEST_F(ReportsHelp, EverySectionOpensWithItsHeadingAtTheTop)
{
    EXPECT_EQ(sectionsNotShownAtTheTop("ReportOvimetra").join("\n").toStdString(), "");
    EXPECT_TRUE(errors.isEmpty());
}
