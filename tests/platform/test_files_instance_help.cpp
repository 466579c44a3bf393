#include "platform/clock/clock.h"
#include "platform/files/files.h"
#include "platform/help/help.h"
#include "platform/instance/instance.h"
#include "support/tempdir.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

TEST(Files, NamesMatchWithoutRegardToCase)
{
    QTemporaryDir dir;
    testsupport::writeAll(dir.filePath("Sp_door.dbf"), "x");
    testsupport::writeAll(dir.filePath("a_srv.ini"), "x");
    testsupport::writeAll(dir.filePath("B_SRV.INI"), "x");
    testsupport::writeAll(dir.filePath("c_mnt.ini"), "x");
    QDir(dir.path()).mkdir("d_srv.ini");   // a folder is not a file

    EXPECT_EQ(files::findNoCase(dir.path(), "SP_DOOR.DBF"), "Sp_door.dbf");
    EXPECT_EQ(files::findNoCase(dir.path(), "sp_door.dbf"), "Sp_door.dbf");
    EXPECT_EQ(files::findNoCase(dir.path(), "sp_area.dbf"), "");
    EXPECT_EQ(files::resolveNoCase(dir.path(), "New.DBF"), dir.filePath("New.DBF"));
    EXPECT_EQ(files::filesEndingWith(dir.path(), "_srv.ini"), QStringList({"B_SRV.INI", "a_srv.ini"}));
}

TEST(Instance, SecondHolderIsRefusedUntilTheFirstProcessDies)
{
    QTemporaryDir runtime;
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    const QString name = "OviTestInstance";

    // The child holds the lock until the parent has tried it, however slow either is.
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t child = fork();
    if (child == 0) {
        instance::SingleInstance mine(name);
        const char ok = mine.acquire() == instance::Acquire::Held ? '1' : '0';
        (void)!write(ready[1], &ok, 1);
        char go;
        (void)!read(done[0], &go, 1);
        _exit(0);   // the lock goes with the process
    }
    char ok = 0;
    const bool heard = read(ready[0], &ok, 1) == 1;
    {
        instance::SingleInstance probe(name);
        EXPECT_EQ(probe.acquire(), instance::Acquire::OtherCopy);
    }
    (void)!write(done[1], "x", 1);
    ASSERT_TRUE(heard);
    ASSERT_EQ(ok, '1');
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]})
        close(fd);

    instance::SingleInstance after(name);
    EXPECT_EQ(after.acquire(), instance::Acquire::Held);
    instance::SingleInstance other(name);
    EXPECT_EQ(other.acquire(), instance::Acquire::OtherCopy) << "a second holder in the same process is refused too";
    EXPECT_TRUE(after.lockPath().startsWith(runtime.path()));
}

TEST(Instance, ALockFileThatCannotBeMadeIsNoSecondCopy)
{
    QTemporaryDir runtime;
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    // A folder where the lock file belongs cannot be opened, whoever runs the test.
    ASSERT_TRUE(QDir(runtime.path()).mkdir("OviTestBlocked.lock"));
    instance::SingleInstance blocked("OviTestBlocked");
    EXPECT_EQ(blocked.acquire(), instance::Acquire::Failed);
    EXPECT_FALSE(blocked.held());
    EXPECT_TRUE(blocked.error().contains(blocked.lockPath())) << blocked.error().toStdString();
    EXPECT_EQ(instance::SingleInstance("OviTestFree").acquire(), instance::Acquire::Held);
}

TEST(Help, RecorderSeesTopics)
{
    QStringList seen;
    help::setRecorder([&](const QString &program, const QString &topic) { seen << program + "#" + topic; });
    help::showTopic("ServerOvimetra", "SpDoor");
    help::showTopic("ServerOvimetra");
    help::setRecorder({});
    EXPECT_EQ(seen, QStringList({"ServerOvimetra#SpDoor", "ServerOvimetra#"}));
    EXPECT_TRUE(help::helpFile("ServerOvimetra").endsWith("/ServerOvimetra.html"));
}

TEST(Clock, SeamReplacesAndRestoresTheSystemClock)
{
    const QDateTime fixed(QDate(2026, 12, 14), QTime(23, 59, 59, 950));
    clock_seam::setNow([&] { return fixed; });
    EXPECT_EQ(clock_seam::now(), fixed);
    clock_seam::setNow({});
    EXPECT_GT(clock_seam::now().date().year(), 2000);
}
