// F1 in the server's windows opens the help window at the window's section of the shipped
// document, in the interface language.

#include "server/base/texts.h"
#include "server/forms/archdate.h"
#include "server/forms/choicecount.h"
#include "server/forms/ipform.h"
#include "support/helpfixture.h"

#include <QLineEdit>
#include <QTest>

namespace {

// Every test here gets the fixture's recorded help state (the section and file shown, the errors
// reported, the dialog answer) in place of a real help window.
class ServerHelp : public HelpFixture {
protected:
    // The documents come from the source tree, so the sections checked are the ones in the shipped
    // help.
    void SetUp() override { useDocuments(QStringLiteral(OVI_SOURCE_DIR "/server/help")); }
};

} // namespace

TEST_F(ServerHelp, F1InTheControllerChoiceOpensTheCommandsSection)
{
    const common::InterfaceTexts texts{server::serverLanguageKeys()};
    // Indexed by mode - 1: mode 1 expects "GetTrans" and mode 6 expects "ResetCount", so the order
    // must follow the dialog's modes.
    const char *topics[] = {"GetTrans", "GetTime", "SetTime", "GetParam", "SetParam", "ResetCount"};
    for (int mode = 1; mode <= 6; ++mode) {
        server::ChoiceRequest r;
        r.Mode = mode;
        r.Controllers = {"05-East"};
        QString shown;
        // Stands in for the operator: it releases F1 on the open dialog, records the section shown
        // and rejects, so RunChoiceDialog returns.
        answer = [&](QDialog &d) {
            QTest::keyRelease(&d, Qt::Key_F1);
            shown = shownSection();
            return int(QDialog::Rejected);
        };
        server::RunChoiceDialog(nullptr, r, texts);
        EXPECT_EQ(shown, topics[mode - 1]) << "mode " << mode;
    }
    // The default language gives the plain file name; after switching to "_Eng" the name gains
    // that suffix.
    EXPECT_EQ(shownFile(), "ServerOvimetra.html");
    EXPECT_TRUE(errors.isEmpty());
}

TEST_F(ServerHelp, F1InTheArchiveDateAndAddressDialogs)
{
    server::TArchDate date(nullptr);
    QTest::keyRelease(&date, Qt::Key_F1);
    EXPECT_EQ(shownSection(), "Trans");

    help::setLanguage("_Eng");
    TIPForm address;
    // The key goes to the line edit, not the dialog, so F1 must reach the help from a child
    // control too.
    QTest::keyClick(address.IPValue, Qt::Key_F1);
    EXPECT_EQ(shownSection(), "Tuning");
    EXPECT_EQ(shownFile(), "ServerOvimetra_Eng.html");
}

TEST_F(ServerHelp, MissingDocumentGivesAMessage)
{
    // With a folder that does not exist, one F1 gives exactly one error, and it names the document
    // sought.
    help::setFolder(QStringLiteral(OVI_SOURCE_DIR "/no-such-folder"));
    server::TArchDate date(nullptr);
    QTest::keyRelease(&date, Qt::Key_F1);
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors[0].contains("ServerOvimetra.html"));
}

// Every section, the last ones too, opens with its heading at the top, highlighted in the contents.
TEST_F(ServerHelp, EverySectionOpensWithItsHeadingAtTheTop)
{
    // Joined into one string so a failure prints every offending section; an empty string means
    // all sections passed.
    EXPECT_EQ(sectionsNotShownAtTheTop("ServerOvimetra").join("\n").toStdString(), "");
    EXPECT_TRUE(errors.isEmpty());
}
