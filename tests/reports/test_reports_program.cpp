// The real ReportOvimetra binary, copied into a temporary program directory (the program
// directory is the directory of the executable), run under the offscreen platform.

#include "platform/db/aliases.h"
#include "platform/ini/inifile.h"
#include "support/programfixture.h"
#include "support/tempdir.h"

#include <QDir>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>

using testsupport::Child;
using testsupport::readAll;
using testsupport::writeAll;

namespace {

// Fixture that installs the program with both language files, then registers the alias Ovimetra in
// base's aliases.ini with base's db folder as its directory.
class ReportsProgramTest : public testsupport::ProgramFixture {
protected:
    void SetUp() override
    {
        // ASSERT_NO_FATAL_FAILURE stops SetUp here when the copy already failed, so no test runs
        // against a half-installed program directory.
        ASSERT_NO_FATAL_FAILURE(installProgram(OVI_REPORT_BINARY, "ReportOvimetra", OVI_REPORT_LANGUAGES,
                                               {"Rus_rpt.ini", "Eng_rpt.ini"}));
        ASSERT_TRUE(base.isValid());
        QDir().mkpath(base.filePath("db"));
        db::AliasRegistry(aliases()).setDirectory("Ovimetra", base.filePath("db"));
    }
    QString aliases() const { return base.filePath("aliases.ini"); }
    void start(Child &p, const QString &aliasFile = QString())
    {
        // The child learns which alias file to read only through OVIMETRA_ALIASES; an empty
        // aliasFile selects the fixture's registered file.
        launch(p, {"OVIMETRA_ALIASES=" + (aliasFile.isEmpty() ? aliases() : aliasFile)});
    }
    // Start-up has read its settings once the alias is in the file (the file must not hold it
    // before the start).
    bool waitUntilStarted() { return waitForText("config_rpt.ini", "ALIAS"); }

    // Kept apart from the program directory dir, so aliases.ini and the db folder are not among
    // the program's own files.
    QTemporaryDir base;
};

} // namespace

TEST_F(ReportsProgramTest, RunsAndEndsInOrderOnTerminationSignals)
{
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
        // Written afresh by the start-up: its ALIAS tells that the program handles signals.
        QFile::remove(dir.filePath("config_rpt.ini"));
        Child p;
        start(p);
        // Only once the child reports "up" and has written its ALIAS is the signal sent; an
        // earlier one could end the child before it handles signals.
        ASSERT_EQ(startState(p), "up\n");
        ASSERT_TRUE(waitUntilStarted());
        p.signal(sig);
        ASSERT_TRUE(p.waitForExit(testsupport::eventLimitMs));
        EXPECT_TRUE(p.normalExit());
        EXPECT_EQ(p.exitCode(), 0);
        EXPECT_FALSE(placementIn("config_rpt.ini").isEmpty()) << "the orderly end wrote the position";
    }
}

TEST_F(ReportsProgramTest, AStartWritesItsSettingsOnce)
{
    checkStartsWriteTheirSettingsOnce([this](Child &p) { start(p); }, "config_rpt.ini", "ALIAS");
}

TEST_F(ReportsProgramTest, StartUpCases)
{
    // A second copy ends with 0 and leaves the first running; a missing language folder or an
    // alias file without Ovimetra ends the first with 1 once its message box gets SIGTERM.
    const struct {
        const char *name;
        bool languages;
        bool aliasKnown;
        bool secondCopy;
        int exitCode;
    } cases[] = {
        {"second copy", true, true, true, 0},
        {"no language file", false, true, false, 1},
        {"unknown alias", true, false, false, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(dir.filePath("config_rpt.ini"));
        if (!c.languages)
            QDir(dir.filePath("Languages")).removeRecursively();

        Child first;
        // none.ini is never written, so the alias cannot be found there.
        start(first, c.aliasKnown ? QString() : base.filePath("none.ini"));
        ASSERT_FALSE(startState(first).isEmpty()) << "the window, or the message box that waits for the user";
        ASSERT_TRUE(waitUntilStarted());
        // A child that would quit by itself has 300 ms to do so before running() is checked.
        QThread::msleep(300);
        EXPECT_TRUE(first.running()) << "the window, or the message box that waits for the user";
        if (c.secondCopy) {
            Child second;
            start(second);
            ASSERT_TRUE(second.waitForExit(testsupport::eventLimitMs));
            EXPECT_TRUE(second.normalExit());
            EXPECT_EQ(second.exitCode(), c.exitCode);
            EXPECT_TRUE(first.running());
        }
        first.signal(SIGTERM);
        ASSERT_TRUE(first.waitForExit(testsupport::eventLimitMs));
        EXPECT_TRUE(first.normalExit());
        // With a second copy the first started normally and ends with 0; otherwise its failed
        // start makes SIGTERM end it with the case's code.
        EXPECT_EQ(first.exitCode(), c.secondCopy ? 0 : c.exitCode);
        if (!c.secondCopy) {
            // A failed start leaves no FORMS entry in config_rpt.ini.
            EXPECT_FALSE(readAll(dir.filePath("config_rpt.ini")).contains("FORMS"));
        }
    }
}

TEST_F(ReportsProgramTest, ASettingsFileThatCannotBeWrittenEndsWithAFailure)
{
    // A folder where the file should be: nothing can be written there, not even by root.
    QFile::remove(dir.filePath("config_rpt.ini"));
    // A directory at the settings path makes opening it for writing fail whatever the user's
    // rights.
    ASSERT_TRUE(QDir().mkpath(dir.filePath("config_rpt.ini")));
    Child p;
    start(p);
    // startState gives "failed" and then the text of the box.
    EXPECT_EQ(startState(p), QString::fromUtf8("failed\nНе удалось записать файл настроек '%1'. Программа не запущена.\n")
                                 .arg(dir.filePath("config_rpt.ini")));
    QThread::msleep(300);
    EXPECT_TRUE(p.running()) << "the box waits for the user";
    p.signal(SIGTERM);
    ASSERT_TRUE(p.waitForExit(testsupport::eventLimitMs));
    EXPECT_TRUE(p.normalExit());
    EXPECT_EQ(p.exitCode(), 1) << "a failed start is no success";
}
