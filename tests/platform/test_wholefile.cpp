#include "platform/files/wholefile.h"
#include "support/fulldisk.h"
#include "support/tempdir.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using testsupport::FullDisk;
using testsupport::readAll;
using testsupport::writeAll;

namespace {

QByteArray pattern(qsizetype size, char seed)
{
    QByteArray b(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        b[i] = char(seed + i % 61);
    return b;
}

} // namespace

// On a real full (or nearly full) file system every way of writing fails, says why, leaves the old
// file byte for byte and no temporary file beside it.
TEST(WholeFile, AFullDiskKeepsTheOldFileAndSaysSo)
{
    struct Case {
        const char *what;
        qsizetype oldSize, newSize;
        qint64 room;    // bytes left free after filling
        qsizetype piece; // written in pieces of this size (0: one write)
    };
    const Case cases[] = {
        {"small file, no room: the write itself would be buffered", 300, 9000, 0, 0},
        {"small file grown a little, no room", 9000, 9100, 0, 0},
        {"room for part of it: a short write, then none", 40000, 60000, 16384, 0},
        {"many small pieces into part room", 40000, 60000, 16384, 100},
        {"one large write beyond the room", 1000, 200000, 32768, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FullDisk disk;
        if (!disk.mounted())
            GTEST_SKIP() << disk.skipReason().toStdString();
        const QString path = disk.filePath(QStringLiteral("data.bin"));
        const QByteArray old = pattern(c.oldSize, 'a');
        writeAll(path, old);
        ASSERT_TRUE(disk.fill(c.room));
        const QByteArray bytes = pattern(c.newSize, 'A');

        QString why;
        if (c.piece == 0) {
            EXPECT_FALSE(files::writeWholeFile(path, bytes, &why));
        } else {
            files::WholeFileWriter w(path);
            bool ok = w.open();
            for (qsizetype at = 0; ok && at < bytes.size(); at += c.piece)
                ok = w.write(QByteArrayView(bytes).sliced(at, std::min(c.piece, bytes.size() - at)));
            EXPECT_FALSE(ok && w.commit());
            why = w.errorString();
        }
        EXPECT_EQ(why, QStringLiteral("No space left on device"));
        EXPECT_EQ(readAll(path), old);
        EXPECT_EQ(disk.entries(), QStringList({QStringLiteral("data.bin")}));
    }
}

TEST(WholeFile, ReplacesTheFileKeepingItsPermissionsAndLinks)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.ini"));
    writeAll(path, "old");
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0640), 0);
    ASSERT_TRUE(files::writeWholeFile(path, "new contents"));
    EXPECT_EQ(readAll(path), QByteArray("new contents"));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (::geteuid() == 0) { // root writing another user's file leaves it theirs
        ASSERT_EQ(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
        ASSERT_TRUE(files::writeWholeFile(path, "new contents"));
        ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
    }

    // A link stays a link; its target gets the bytes.
    const QString link = dir.filePath(QStringLiteral("link.ini"));
    ASSERT_TRUE(QFile::link(QStringLiteral("settings.ini"), link));
    ASSERT_TRUE(files::writeWholeFile(link, "through the link"));
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_EQ(readAll(path), QByteArray("through the link"));

    // A new file, an empty one, and the writer dropped without a commit.
    ASSERT_TRUE(files::writeWholeFile(dir.filePath(QStringLiteral("new.ini")), "x"));
    ASSERT_TRUE(files::writeWholeFile(dir.filePath(QStringLiteral("empty.ini")), ""));
    EXPECT_EQ(QFileInfo(dir.filePath(QStringLiteral("empty.ini"))).size(), 0);
    {
        files::WholeFileWriter w(path);
        ASSERT_TRUE(w.open());
        ASSERT_TRUE(w.write("never committed"));
    }
    EXPECT_EQ(readAll(path), QByteArray("through the link"));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System),
              QStringList({"empty.ini", "link.ini", "new.ini", "settings.ini"}));

    // A folder that cannot hold the file: nothing written, the reason said.
    QString why;
    EXPECT_FALSE(files::writeWholeFile(dir.filePath(QStringLiteral("missing/x.ini")), "x", &why));
    EXPECT_EQ(why, QStringLiteral("No such file or directory"));
}
