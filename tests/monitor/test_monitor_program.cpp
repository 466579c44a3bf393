// The real MonitorOvimetra binary, copied into a temporary program directory (the program
// directory is the directory of the executable), run under the offscreen platform.

#include "platform/ini/inifile.h"
#include "support/programfixture.h"
#include "support/tempdir.h"

#include <QDir>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>

using testsupport::Child;
using testsupport::readAll;
using testsupport::writeAll;

namespace {

// Each test gets the installed program with both language files and a config whose port refuses at
// once, so only start-up, the lock and shut-down are exercised.
class MonitorProgramTest : public testsupport::ProgramFixture {
protected:
    void SetUp() override
    {
        // ASSERT_NO_FATAL_FAILURE ends SetUp here when installProgram fails, because a failed
        // assertion inside a helper only leaves the helper and the test would otherwise run on a
        // half-made directory.
        ASSERT_NO_FATAL_FAILURE(installProgram(OVI_MONITOR_BINARY, "MonitorOvimetra", OVI_MONITOR_LANGUAGES,
                                               {"Rus_mnt.ini", "Eng_mnt.ini"}));
        // Port 1 refuses at once: the network thread reports and retries, nothing else.
        writeAll(dir.filePath("config_mnt.ini"), "[MAIN]\r\nPORT=1\r\n");
    }

    // Start-up has read its settings once the last default is in the file.
    bool waitUntilStarted() { return waitForText("config_mnt.ini", "TOPMONITOR"); }

    QString placement() const { return placementIn("config_mnt.ini"); }
};

} // namespace

TEST_F(MonitorProgramTest, EndsInOrderOnTerminationSignals)
{
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
        // Rewriting the config each round removes the position the previous round saved, so the
        // check below proves that this round's shut-down wrote it, and the RUNS entry must come
        // through unchanged.
        writeAll(dir.filePath("config_mnt.ini"), "[MAIN]\r\nPORT=1\r\n[RUNS]\r\n05=1\r\n");
        Child p;
        launch(p);
        // The signal is sent only after the child reports it is up, so it interrupts a started
        // program rather than its start-up.
        ASSERT_EQ(startState(p), "up\n");
        p.signal(sig);
        ASSERT_TRUE(p.waitForExit(testsupport::eventLimitMs));
        EXPECT_TRUE(p.normalExit());
        EXPECT_EQ(p.exitCode(), 0);
        EXPECT_FALSE(placement().isEmpty()) << "the orderly shut-down wrote the position";
        EXPECT_EQ(ini::IniFile(dir.filePath("config_mnt.ini")).readString("RUNS", "05", ""), "1");
    }
}

TEST_F(MonitorProgramTest, AStartWritesItsSettingsOnce)
{
    checkStartsWriteTheirSettingsOnce([this](Child &p) { launch(p); }, "config_mnt.ini", "TOPMONITOR");
}

TEST_F(MonitorProgramTest, SecondCopyEndsAtOnce)
{
    checkSecondCopyEndsAtOnce([this](Child &p) { launch(p); }, [this] { return waitUntilStarted(); });
}

TEST_F(MonitorProgramTest, ALockThatCannotBeHadIsNoSecondCopy)
{
    // A directory already holding the lock's name in the runtime directory makes the lock
    // impossible to take.
    ASSERT_TRUE(QDir(runtime.path()).mkdir("MonitorOvimetra.lock"));
    Child p;
    launch(p);
    ASSERT_TRUE(p.waitForExit(testsupport::eventLimitMs));
    EXPECT_TRUE(p.normalExit());
    EXPECT_NE(p.exitCode(), 0) << "a failure, not the silent end of a second copy";
    // No TOPMONITOR in the config means start-up never got as far as reading its settings.
    EXPECT_FALSE(readAll(dir.filePath("config_mnt.ini")).contains("TOPMONITOR")) << "never started";
}

TEST_F(MonitorProgramTest, WithoutLanguageFilesTheMessageWaitsAndTheProgramEnds)
{
    checkMissingLanguageBoxWaits([this](Child &p) { launch(p); }, [this] { return waitUntilStarted(); },
                                 "config_mnt.ini");
}
