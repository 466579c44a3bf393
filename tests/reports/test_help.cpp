// The reports program's help: each of its windows' topics opens the help window at its section
// of the shipped document, in both languages.

#include "reports/app/namedialogs.h"
#include "support/helpfixture.h"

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
        for (const char *topic : {"CrReport", "GetReport", "Tuning"}) {
            help::showTopic("ReportOvimetra", topic);
            EXPECT_EQ(shownSection(), topic) << language;
            EXPECT_EQ(shownFile(), QStringLiteral("ReportOvimetra%1.html").arg(language));
        }
    }
    EXPECT_TRUE(errors.isEmpty());
}

TEST_F(ReportsHelp, F1InTheReportListOpensTheCreatingSection)
{
    reports::TFormNamesReport list;
    QTest::keyRelease(&list, Qt::Key_F1);
    EXPECT_EQ(shownSection(), "CrReport");
    EXPECT_EQ(shownFile(), "ReportOvimetra.html");
}
