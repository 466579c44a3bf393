#include "platform/clock/clock.h"
#include "platform/files/filelock.h"
#include "platform/files/files.h"
#include "platform/help/help.h"
#include "platform/instance/instance.h"
#include "support/asuser.h"
#include "support/tempdir.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

#include <fcntl.h>
#include <sys/stat.h>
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

namespace {

// A child process that holds the lock until told to end, or is killed.
struct LockHolderChild {
    pid_t pid = -1;
    int done[2] {-1, -1};
    bool start(const QString &path, const QByteArray &note)
    {
        int ready[2];
        if (pipe(ready) != 0 || pipe(done) != 0)
            return false;
        pid = fork();
        if (pid == 0) {
            files::FileLock lock;
            const bool held = lock.acquire(path, 0600) == files::FileLock::Result::Held && lock.writeNote(note);
            const char c = held ? '1' : '0';
            if (write(ready[1], &c, 1) != 1)
                _exit(2);
            char x;
            while (read(done[0], &x, 1) < 0) {
            }
            _exit(0);
        }
        char c = 0;
        const bool ok = pid > 0 && read(ready[0], &c, 1) == 1 && c == '1';
        close(ready[0]);
        close(ready[1]);
        return ok;
    }
    void kill()
    {
        ::kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        close(done[0]);
        close(done[1]);
    }
};

} // namespace

// One holder at a time, whether the other is another open file of this process or another
// process; the one kept out reads the holder's note; a holder's death lets the lock go.
TEST(FileLock, OneHolderAtATimeAndADeadHolderLetsGo)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("held.lock");
    {
        files::FileLock a, b;
        ASSERT_EQ(a.acquire(path, 0600), files::FileLock::Result::Held);
        ASSERT_TRUE(a.writeNote("user=a\n"));
        EXPECT_EQ(b.acquire(path, 0600), files::FileLock::Result::Busy);
        EXPECT_EQ(b.note(), "user=a\n");
        EXPECT_FALSE(b.held());
        a.release();
        EXPECT_EQ(b.acquire(path, 0600), files::FileLock::Result::Held);
    }
    LockHolderChild child;
    ASSERT_TRUE(child.start(path, "user=child\n"));
    files::FileLock mine;
    EXPECT_EQ(mine.acquire(path, 0600, 50), files::FileLock::Result::Busy) << "a wait does not outlast a holder";
    EXPECT_EQ(mine.note(), "user=child\n");
    child.kill();
    ASSERT_EQ(mine.acquire(path, 0600), files::FileLock::Result::Held);
    ASSERT_TRUE(mine.writeNote("user=b\n"));
    EXPECT_EQ(testsupport::readAll(path), "user=b\n") << "the dead holder's longer note is gone";
}

// A lock file of its maker's takes rights from its folder (read and write for whoever may write
// the folder, whatever the umask) and the folder's group, also one an earlier maker left wider.
TEST(FileLock, ANewFileTakesItsRightsFromTheFolder)
{
    const struct {
        mode_t folder, umask, file;
    } cases[] = {
        {02775, 022, 0660}, {02775, 077, 0660}, {0755, 022, 0600}, {0777, 022, 0666}, {0770, 0, 0660},
        {02755, 022, 0660},   // a setgid folder is its group's, though the group may not write it now
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(QString::number(c.folder, 8).toStdString());
        QTemporaryDir dir;
        ASSERT_EQ(chmod(QFile::encodeName(dir.path()).constData(), c.folder), 0);
        const mode_t old = umask(c.umask);
        files::FileLock lock;
        const auto result = lock.acquire(dir.filePath("x.lock"), files::lockFileMode(dir.path()));
        umask(old);
        ASSERT_EQ(result, files::FileLock::Result::Held);
        struct stat st {};
        ASSERT_EQ(stat(QFile::encodeName(dir.filePath("x.lock")).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.file);
    }
    QTemporaryDir dir;
    ASSERT_EQ(chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    testsupport::writeAll(dir.filePath("x.lock"), "");
    ASSERT_EQ(chmod(QFile::encodeName(dir.filePath("x.lock")).constData(), 0666), 0);
    files::FileLock lock;
    ASSERT_EQ(lock.acquire(dir.filePath("x.lock"), files::lockFileMode(dir.path())), files::FileLock::Result::Held);
    struct stat st {};
    ASSERT_EQ(stat(QFile::encodeName(dir.filePath("x.lock")).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "a wider lock left by an earlier maker is narrowed";
}

// Real users of a 2775 folder of group 61000 while root holds its lock: a member is kept out and
// reads the holder; an outsider cannot open the file at all, so it cannot take even a read lock
// that would keep the next holder out.
TEST(FileLock, TheFoldersGroupIsKeptOutAndAnOutsiderCannotBlock)
{
    if (const QString why = testsupport::rootOnly(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    QTemporaryDir dir;
    const QByteArray folder = QFile::encodeName(dir.path());
    ASSERT_EQ(chown(folder.constData(), 0, 61000), 0);
    ASSERT_EQ(chmod(folder.constData(), 02775), 0);
    const QString path = dir.filePath("x.lock");
    files::FileLock holder;
    ASSERT_EQ(holder.acquire(path, files::lockFileMode(dir.path())), files::FileLock::Result::Held);
    ASSERT_TRUE(holder.writeNote("user=root\n"));
    struct stat st {};
    ASSERT_EQ(stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_gid, 61000u);

    const testsupport::SiteUser member{61001, 61000, {61000}, 022}, outsider{61002, 61002, {61002}, 022};
    EXPECT_EQ(testsupport::runAs(member, [&] {
                  files::FileLock lock;
                  return lock.acquire(path, 0600) == files::FileLock::Result::Busy && lock.note() == "user=root\n" ? 0 : 1;
              }),
              0);
    EXPECT_EQ(testsupport::runAs(outsider, [&] {
                  files::FileLock lock;
                  if (lock.acquire(path, 0600) != files::FileLock::Result::Failed || lock.error() != EACCES)
                      return 1;
                  return open(QFile::encodeName(path).constData(), O_RDONLY) < 0 ? 0 : 2;
              }),
              0);
}

namespace {

mode_t modeOf(const QString &path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

} // namespace

// The folder made read-only for a while (2555, or 2755 for the group) and given back: the owner's
// use of the lock meanwhile leaves it open to the group, so that a member takes it once the folder
// is right again; an outsider stays out. A lock narrowed by an older copy refuses the member, who
// is told whose file it is and what to run, and the owner's next use widens it. A folder that is
// not its group's (no setgid) still narrows a lock that an older copy left open to everyone.
TEST(FileLock, AFolderReadOnlyForAWhileLeavesTheLockOpenToItsGroup)
{
    if (const QString why = testsupport::rootOnly(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    const testsupport::SiteUser owner{61002, 61002, {61000}, 022}, member{61001, 61000, {61000}, 022},
        outsider{61003, 61003, {61003}, 022};
    const auto take = [](const QString &path) {
        files::FileLock lock;
        const files::FileLock::Result r = lock.acquire(path, files::lockFileMode(QFileInfo(path).absolutePath()));
        return r == files::FileLock::Result::Held ? 0 : r == files::FileLock::Result::Busy ? 1 : 10 + lock.error();
    };
    const struct {
        const char *what;
        mode_t meanwhile;   // the folder's mode while the owner takes the lock
        mode_t left;        // the lock as an older copy left it; 0 for one the owner makes
    } cases[] = {
        {"read-only 2555", 02555, 0},
        {"the group's write taken away, 2755", 02755, 0},
        {"read-only with no setgid, 0555", 0555, 0},
        {"narrowed by an older copy", 02775, 0600},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir tmp;
        ASSERT_EQ(chmod(QFile::encodeName(tmp.path()).constData(), 0755), 0);
        const QString dir = tmp.filePath("db");
        ASSERT_TRUE(QDir().mkdir(dir));
        const QByteArray folder = QFile::encodeName(dir);
        const mode_t right = c.meanwhile & S_ISGID ? 02775 : 0775;
        ASSERT_EQ(chown(folder.constData(), owner.uid, 61000), 0);
        ASSERT_EQ(chmod(folder.constData(), right), 0);
        const QString path = QDir(dir).filePath("x.lock");
        if (c.left) {
            testsupport::writeAll(path, "");
            ASSERT_EQ(chown(QFile::encodeName(path).constData(), owner.uid, 61000), 0);
            ASSERT_EQ(chmod(QFile::encodeName(path).constData(), c.left), 0);
            const int refused = testsupport::runAs(member, [&] {
                if (take(path) != 10 + EACCES)
                    return 1;
                const std::optional<files::LockFileRights> r = files::lockFileRefusing(path);
                return r && r->owner == owner.uid && r->group == 61000 && r->mode == 0600 && r->wanted == 0660
                               && r->folderGroup == 61000
                           ? 0
                           : 2;
            });
            EXPECT_EQ(refused, 0) << "the member is refused and told whose file it is";
            EXPECT_EQ(testsupport::runAs(outsider, [&] { return files::lockFileRefusing(path) ? 1 : 0; }), 0)
                << "an outsider is told what the folder needs";
        } else {
            ASSERT_EQ(testsupport::runAs(owner, [&] { return take(path); }), 0);
        }
        ASSERT_EQ(chmod(folder.constData(), c.meanwhile), 0);
        EXPECT_EQ(testsupport::runAs(owner, [&] { return take(path); }), 0) << "the owner's use meanwhile";
        ASSERT_EQ(chmod(folder.constData(), right), 0);
        if (c.left) {
            EXPECT_EQ(testsupport::runAs(owner, [&] { return take(path); }), 0) << "the owner's next use widens it";
        }
        EXPECT_EQ(modeOf(path), 0660u);
        EXPECT_EQ(testsupport::runAs(member, [&] { return take(path); }), 0) << "the member takes it again";
        EXPECT_EQ(testsupport::runAs(outsider, [&] { return take(path); }), 10 + EACCES) << "the outsider stays out";
    }

    QTemporaryDir dir;
    ASSERT_EQ(chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    const QString path = dir.filePath("x.lock");
    testsupport::writeAll(path, "");
    ASSERT_EQ(chown(QFile::encodeName(path).constData(), owner.uid, 0), 0);
    ASSERT_EQ(chmod(QFile::encodeName(path).constData(), 0666), 0);
    ASSERT_EQ(chown(QFile::encodeName(dir.path()).constData(), owner.uid, 0), 0);
    EXPECT_EQ(testsupport::runAs(owner, [&] { return take(path); }), 0);
    EXPECT_EQ(modeOf(path), 0600u) << "a lock open to everyone in a folder that is not the group's is narrowed";
}
