// The real ServerOvimetra binary, copied into a temporary program directory (the program
// directory is the directory of the executable), run under the offscreen platform.

#include "platform/ini/inifile.h"
#include "support/tempdir.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>

using testsupport::readAll;

namespace {

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(runtime.isValid());
        ASSERT_TRUE(QFile::copy(OVI_SERVER_BINARY, dir.filePath("ServerOvimetra")));
        QFile::setPermissions(dir.filePath("ServerOvimetra"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QDir().mkpath(dir.filePath("Languages"));
        for (const char *name : {"Ukr_srv.ini", "Eng_srv.ini"})
            ASSERT_TRUE(QFile::copy(QString(OVI_SERVER_LANGUAGES "/") + name, dir.filePath(QString("Languages/") + name)));
    }

    void launch(QProcess &p)
    {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert("QT_QPA_PLATFORM", "offscreen");
        e.insert("XDG_RUNTIME_DIR", runtime.path());
        p.setProcessEnvironment(e);
        p.setWorkingDirectory(QDir::tempPath());
        p.start(dir.filePath("ServerOvimetra"), {});
        ASSERT_TRUE(p.waitForStarted(5000));
    }

    // Start-up is complete once the last key of the first start is in the settings file.
    bool waitUntilStarted(const QByteArray &lastKey = "DEBUG_COUNTERS")
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 15000) {
            if (readAll(dir.filePath("config_srv.ini")).contains(lastKey))
                return true;
            QThread::msleep(20);
        }
        return false;
    }

    QString placement() const
    {
        return ini::IniFile(dir.filePath("config_srv.ini")).readString("FORMS", "MAIN", "");
    }

    QTemporaryDir dir, runtime;
};

} // namespace

TEST_F(ProgramTest, EndsInOrderOnTerminationSignals)
{
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
        QFile::remove(dir.filePath("config_srv.ini"));
        QProcess p;
        launch(p);
        ASSERT_TRUE(waitUntilStarted());
        QThread::msleep(200);
        ::kill(pid_t(p.processId()), sig);
        ASSERT_TRUE(p.waitForFinished(10000));
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 0);
        EXPECT_EQ(placement(), "290;92;398;739") << "the orderly shut-down wrote the placement";
    }
}

TEST_F(ProgramTest, SecondCopyEndsAtOnce)
{
    QProcess first;
    launch(first);
    ASSERT_TRUE(waitUntilStarted());

    QProcess second;
    launch(second);
    ASSERT_TRUE(second.waitForFinished(5000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(first.state(), QProcess::Running);

    ::kill(pid_t(first.processId()), SIGTERM);
    ASSERT_TRUE(first.waitForFinished(10000));
    EXPECT_EQ(first.exitCode(), 0);
}

TEST_F(ProgramTest, WithoutLanguageFilesTheBoxWaitsAndASignalEndsIt)
{
    QDir(dir.filePath("Languages")).removeRecursively();
    QProcess p;
    launch(p);
    ASSERT_TRUE(waitUntilStarted("RUNNING"));
    QThread::msleep(300);
    EXPECT_EQ(p.state(), QProcess::Running) << "the message box waits for the user";
    ::kill(pid_t(p.processId()), SIGTERM);
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0);
    EXPECT_FALSE(readAll(dir.filePath("config_srv.ini")).contains("FORMS"));
}
