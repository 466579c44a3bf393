// F1 in the monitor's correction dialog opens the help window at its section, in the
// interface language.

#include "monitor/formeditcounter.h"
#include "support/helpfixture.h"

#include <QTest>

namespace {

class MonitorHelp : public HelpFixture {
protected:
    void SetUp() override { useDocuments(QStringLiteral(OVI_SOURCE_DIR "/monitor/help")); }
};

} // namespace

TEST_F(MonitorHelp, F1InTheCorrectionDialog)
{
    for (const char *language : {"", "_Eng"}) {
        help::setLanguage(language);
        monitor::TFormEditCounter dialog;
        QTest::keyRelease(&dialog, Qt::Key_F1);
        EXPECT_EQ(shownSection(), "IncDec");
        EXPECT_EQ(shownFile(), QStringLiteral("MonitorOvimetra%1.html").arg(language));
    }
    EXPECT_TRUE(errors.isEmpty());
}

TEST_F(MonitorHelp, ContentsAndSettingsSections)
{
    help::showTopic("MonitorOvimetra");
    EXPECT_EQ(common::helpWindow()->contents()->item(0)->data(Qt::UserRole), "Contents");
    help::showTopic("MonitorOvimetra", "Tuning");
    EXPECT_EQ(shownSection(), "Tuning");
}

// Every section, the last ones too, opens with its heading at the top, highlighted in the contents.
TEST_F(MonitorHelp, EverySectionOpensWithItsHeadingAtTheTop)
{
    EXPECT_EQ(sectionsNotShownAtTheTop("MonitorOvimetra").join("\n").toStdString(), "");
    EXPECT_TRUE(errors.isEmpty());
}
