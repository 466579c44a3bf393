// The real ServerOvimetra binary, copied into a temporary program directory (the program
// directory is the directory of the executable), run under the offscreen platform.

#include "common/tables.h"
#include "platform/ini/inifile.h"
#include "platform/text/cp1251.h"
#include "support/programfixture.h"
#include "support/tempdir.h"
#include "tools/controller-sim/controllersim.h"
#include "tools/sample-db/sampledb.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>

using testsupport::Child;
using testsupport::readAll;

namespace {

class ProgramTest : public testsupport::ProgramFixture {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(installProgram(OVI_SERVER_BINARY, "ServerOvimetra", OVI_SERVER_LANGUAGES,
                                               {"Rus_srv.ini", "Eng_srv.ini"}));
        // A database with empty directory tables, reached through an alias file of its own.
        QDir().mkpath(dir.filePath("db"));
        for (const tables::Layout *l : {&tables::spCount(), &tables::spDoor(), &tables::spArea()})
            tables::createTable(dir.filePath("db"), *l);
        ini::IniFile(dir.filePath("aliases.ini")).writeString("ALIASES", "Ovimetra", dir.filePath("db"));
        freshSettings();
    }

    // A first start, except that the monitor service is left not listening: a port outside
    // 0..65535 is refused without a message, so parallel runs never meet on port 1024.
    void freshSettings()
    {
        QFile::remove(dir.filePath("config_srv.ini"));
        ini::IniFile(dir.filePath("config_srv.ini")).writeString("MAIN", "PORT", "70000");
    }

    void launch(Child &p) { ProgramFixture::launch(p, {"OVIMETRA_ALIASES=" + dir.filePath("aliases.ini")}); }

    // Start-up is complete once the last key of the first start is in the settings file.
    bool waitUntilStarted(const QByteArray &lastKey = "DEBUG_COUNTERS") { return waitForText("config_srv.ini", lastKey); }

    QString placement() const { return placementIn("config_srv.ini"); }
};

} // namespace

TEST_F(ProgramTest, EndsInOrderOnTerminationSignals)
{
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
        freshSettings();
        Child p;
        launch(p);
        ASSERT_TRUE(waitUntilStarted());
        QThread::msleep(200);
        p.signal(sig);
        ASSERT_TRUE(p.waitForExit(10000));
        EXPECT_TRUE(p.normalExit());
        EXPECT_EQ(p.exitCode(), 0);
        EXPECT_EQ(placement(), "290;92;398;739") << "the orderly shut-down wrote the placement";
    }
}

TEST_F(ProgramTest, SecondCopyEndsAtOnce)
{
    checkSecondCopyEndsAtOnce([this](Child &p) { launch(p); }, [this] { return waitUntilStarted(); });
}

TEST_F(ProgramTest, WithoutLanguageFilesTheBoxWaitsAndASignalEndsIt)
{
    checkMissingLanguageBoxWaits([this](Child &p) { launch(p); }, [this] { return waitUntilStarted("RUNNING"); },
                                 "config_srv.ini");
}

TEST_F(ProgramTest, PollsSimulatedControllersOnTheSampleDatabase)
{
    sample::createSampleDatabase(dir.filePath("sample"));
    ini::IniFile(dir.filePath("aliases.ini")).writeString("ALIASES", "Demo", dir.filePath("sample"));
    sim::ControllerSim line;
    line.addController("01", "000001");
    line.addController("02", "000002");
    ini::IniFile config(dir.filePath("config_srv.ini"));
    config.writeString("DATABASE", "ALIAS", "Demo");
    config.writeString("MAIN", "RUNNING", "YES");
    config.writeString("MAIN", "GETCOUNTS", "YES");
    config.writeString("TIMEOPT", "TIMETOGETCOUNTERS", "1");
    config.writeString("SERIAL", "COM3", line.devicePath());

    Child p;
    launch(p);
    ASSERT_TRUE(waitUntilStarted());
    QElapsedTimer t;
    t.start();
    QString log;
    while (t.elapsed() < 20000 && !log.contains("Ovimetra[02]>Счетчики получены.")) {
        QThread::msleep(50);
        log = text::fromCp1251(readAll(dir.filePath("connect.log")));
    }
    EXPECT_TRUE(log.contains("СЕРВЕР ЗАПУЩЕН."));
    EXPECT_TRUE(log.contains("Задание на установку даты/времени."));
    EXPECT_TRUE(log.contains("Ovimetra[01]>Счетчики получены."));
    EXPECT_TRUE(log.contains("Ovimetra[02]>Счетчики получены."));
    EXPECT_GE(line.selectCount("01", 0x20), 1) << "clocks set at Start";

    p.signal(SIGTERM);
    ASSERT_TRUE(p.waitForExit(10000));
    EXPECT_EQ(p.exitCode(), 0);
    EXPECT_TRUE(text::fromCp1251(readAll(dir.filePath("connect.log"))).contains("СЕРВЕР ОСТАНОВЛЕН."))
        << "a signal stops the server before the program ends";
}
