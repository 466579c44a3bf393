// Temporary files of writers that were killed: a real writer process stopped half-way through a
// save keeps its temporary file while it lives, and once it is killed (kill -9) the cleaner
// removes that file; files of any other name, or held, are never touched.
#include "platform/db/dbf.h"
#include "platform/files/tempfiles.h"
#include "platform/files/wholefile.h"
#include "support/tempdir.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

using testsupport::readAll;
using testsupport::writeAll;

namespace {

// A child process that starts a save and stops in its middle (after calling ready) until killed.
class StoppedWriter {
public:
    // The save runs in a forked child; ready writes one 'R' to the pipe and then pauses forever,
    // so whatever the save has open stays open and half written. stopped_ is true only if that 'R'
    // arrives.
    explicit StoppedWriter(const std::function<void(const std::function<void()> &ready)> &save)
    {
        int up[2];
        if (::pipe(up) != 0)
            std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(up[0]);
            save([fd = up[1]] {
                const char c = 'R';
                (void)!::write(fd, &c, 1);
                for (;;)
                    ::pause();
            });
            ::_exit(1);   // the save ended without stopping
        }
        ::close(up[1]);
        // The parent has already closed its write end, so a child that exits without calling
        // ready, or a fork that failed, makes read return 0 instead of blocking.
        char c = 0;
        stopped_ = ::read(up[0], &c, 1) == 1 && c == 'R';
        ::close(up[0]);
    }
    ~StoppedWriter() { kill(); }
    bool stopped() const { return stopped_; }
    void kill()
    {
        // SIGKILL cannot be caught, so the writer gets no chance to remove its own temporary file;
        // waitpid reaps the child so its descriptors are closed before the test goes on, and pid_
        // = -1 makes the later call from the destructor do nothing.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    bool stopped_ = false;
};

QStringList temporaries(const QString &dir)
{
    QStringList out;
    // Hidden files are listed because the writers' temporary names begin with a dot; a name counts
    // when files::temporaryTarget finds a target in it.
    for (const QString &name : QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (!files::temporaryTarget(name).isEmpty())
            out << name;
    }
    return out;
}

// A filter that accepts every target name.
bool any(const QString &) { return true; }

} // namespace

TEST(StaleTemporaries, AKilledWritersFileGoesALiveOnesStays)
{
    struct Case {
        const char *what;
        QString target;
        std::function<void(const QString &dir, const std::function<void()> &ready)> save;
    };
    const Case cases[] = {
        {"a whole-file save", "report.xml",
         [](const QString &dir, const std::function<void()> &ready) {
             files::WholeFileWriter w(QDir(dir).filePath("report.xml"));
             if (w.open() && w.write(QByteArray(200000, 'n')))
                 ready();
         }},
        {"a table's pack", "Day.dbf",
         [](const QString &dir, const std::function<void()> &ready) {
             db::OpenOptions o;
             o.exclusive = true;
             db::Table t = db::Table::open(dir, "Day.dbf", o);
             // The hook returns the size unchanged, but ready never returns, so the pack stops at
             // its first write.
             db::Table::setWriteHook([&ready](qint64 size) {
                 ready();
                 return size;
             });
             t.pack();
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        writeAll(dir.filePath("report.xml"), "<reports></reports>");
        // Both targets exist in every case; 50 rows with row 3 marked deleted mean that a finished
        // pack would change Day.dbf.
        db::Table::create(dir.path(), "Day.dbf", {{"NAME", 'C', 10, 0}});
        {
            db::Table t = db::Table::open(dir.path(), "Day.dbf");
            for (int i = 0; i < 50; ++i)
                t.appendRow({db::Value(QStringLiteral("row%1").arg(i))});
            t.markDeleted(3);
        }
        const QByteArray before = readAll(dir.filePath(c.target));

        StoppedWriter writer([&](const std::function<void()> &ready) { c.save(dir.path(), ready); });
        ASSERT_TRUE(writer.stopped());
        const QStringList left = temporaries(dir.path());
        ASSERT_EQ(left.size(), 1) << left.join(' ').toStdString();
        EXPECT_EQ(files::temporaryTarget(left.front()), c.target);

        // While the writer lives, the cleaner removes nothing, and the temporary file is still
        // there.
        EXPECT_EQ(files::removeStaleTemporaries(dir.path(), any), QStringList()) << "held by a live writer";
        EXPECT_EQ(temporaries(dir.path()), left);

        writer.kill();
        // After the kill, the same call removes exactly that one file and leaves the target's
        // bytes as they were.
        EXPECT_EQ(files::removeStaleTemporaries(dir.path(), any), left);
        EXPECT_EQ(temporaries(dir.path()), QStringList());
        EXPECT_EQ(readAll(dir.filePath(c.target)), before);
        EXPECT_EQ(db::Table::open(dir.path(), "Day.dbf").recordCount(), 50u);
    }
}

// Only the names the writers give, of the targets asked for, as plain files nobody holds.
TEST(StaleTemporaries, OtherFilesAreNeverTouched)
{
    QTemporaryDir dir, outside;
    const QStringList stale{".config_srv.ini.0a1b2c.tmp", ".Sp_door.dbf.31337.0.tmp", ".Sp_door.cdx.4.12.tmp",
                            ".unconfirmed_3031.abcdef.tmp"};
    // Each name here differs from a removable form in one visible detail: the leading dot, the
    // case or length of the six-character part, a part that is not a number, a missing part, or a
    // target that the filter below refuses.
    const QStringList others{"config_srv.ini", "report.xml", ".report.xml.lock", "report.xml.lock",
                             ".report.xml.tmp", "config_srv.ini.0a1b2c.tmp", ".config_srv.ini.0A1B2C.tmp",
                             ".config_srv.ini.0a1b2.tmp", ".config_srv.ini.0a1b2cd.tmp", ".x.1234.tmp",
                             ".Sp_door.dbf.x.0.tmp", ".Sp_door.dbf.1.-2.tmp", ".tmp", "..tmp", ".0a1b2c.tmp",
                             ".config_mnt.ini.0a1b2c.tmp"};
    for (const QString &name : stale + others)
        writeAll(dir.filePath(name), "x");
    // A link and a folder with the writers' names, and a file still held by its writer.
    writeAll(outside.filePath("target"), "kept");
    ASSERT_TRUE(QFile::link(outside.filePath("target"), dir.filePath(".config_srv.ini.abcdef.tmp")));
    ASSERT_TRUE(QDir(dir.path()).mkdir(".config_srv.ini.fedcba.tmp"));
    writeAll(dir.filePath(".config_srv.ini.123456.tmp"), "being written");
    const int held = ::open(QFile::encodeName(dir.filePath(".config_srv.ini.123456.tmp")).constData(), O_RDONLY);
    // A held temporary file must survive the cleaning; the descriptor is closed only after the
    // cleaner has run.
    ASSERT_TRUE(files::holdTemporary(held, dir.filePath(".config_srv.ini.123456.tmp")));

    // The filter is given each name's target, so .config_mnt.ini.0a1b2c.tmp stays although its
    // form matches.
    const QStringList removed = files::removeStaleTemporaries(dir.path(), [](const QString &target) {
        return target != "config_mnt.ini";
    });
    ::close(held);
    // The test compares sets, so the order of the returned names does not matter.
    EXPECT_EQ(QSet<QString>(removed.begin(), removed.end()), QSet<QString>(stale.begin(), stale.end()));
    for (const QString &name : stale)
        EXPECT_FALSE(QFile::exists(dir.filePath(name))) << name.toStdString();
    for (const QString &name : others)
        EXPECT_EQ(readAll(dir.filePath(name)), "x") << name.toStdString();
    EXPECT_EQ(readAll(dir.filePath(".config_srv.ini.123456.tmp")), "being written");
    EXPECT_TRUE(QFileInfo(dir.filePath(".config_srv.ini.abcdef.tmp")).isSymLink());
    EXPECT_EQ(readAll(outside.filePath("target")), "kept");
    EXPECT_TRUE(QFileInfo(dir.filePath(".config_srv.ini.fedcba.tmp")).isDir());
    // A folder that does not exist gives an empty list, not a failure.
    EXPECT_EQ(files::removeStaleTemporaries(dir.filePath("no such folder"), any), QStringList());
}

// A writer whose new temporary file a cleaner removed before the writer held it takes another.
TEST(StaleTemporaries, AWriterDoesNotKeepAFileACleanerTook)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(".a.0a1b2c.tmp");
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    // The file is removed the way a cleaner would remove it, before it was held; holdTemporary
    // must then return false so that the writer takes another name.
    ASSERT_TRUE(QFile::remove(path));
    EXPECT_FALSE(files::holdTemporary(fd, path));
    ::close(fd);
}
