// Who may use the files the table layer and the whole-file writer make in a folder several users
// share: a new file has 0666 less the umask, a rewrite keeps the mode, ACL, group (and, for root,
// the owner) of the file it replaces, a user who cannot give the old owner still rewrites, and a
// user who may only read a file does not replace it, though the folder would let the rename do so.

#include "platform/db/dbf.h"
#include "platform/files/wholefile.h"

#include "support/asuser.h"
#include "support/tempdir.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

using db::FieldDef;
using db::IndexTag;
using db::Table;
using db::Value;
using testsupport::SiteUser;

namespace {

const std::vector<FieldDef> kFields = {{QStringLiteral("NAME"), 'C', 10, 0}};
const IndexTag kTag{QStringLiteral("NAME"), QStringLiteral("NAME")};

struct stat statOf(const QString &path)
{
    struct stat st {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
    return st;
}

// The ways a file comes into the folder, each with the files it makes.
struct Maker {
    const char *name;
    std::function<void(const QString &dir)> make;
    QStringList files;
};

const Maker kMakers[] = {
    {"a whole file", [](const QString &dir) { ASSERT_TRUE(files::writeWholeFile(dir + "/config.ini", "x")); },
     {"config.ini"}},
    {"a table", [](const QString &dir) { Table::create(dir, "Report", kFields); }, {"Report.dbf"}},
    {"a table with its index", [](const QString &dir) { Table::create(dir, "Sp_area", kFields, kTag); },
     {"Sp_area.dbf", "Sp_area.cdx"}},
    {"a log appended to",
     [](const QString &dir) {
         QFile f(dir + "/connect.log");
         ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Append));
     },
     {"connect.log"}},
};

constexpr uid_t kOwner = 61002;
constexpr gid_t kGroup = 61000;

// A rewrite refused: its error number and the file it names (a table's refusal names the table's
// own file when refused() is empty).
struct Refusal {
    int error = 0;
    QString path;
};

void tableStep(const QString &dir, const std::function<void()> &fn)
{
    try {
        fn();
    } catch (const db::DbError &e) {
        throw Refusal{e.systemError(), e.refused().isEmpty() ? QDir(dir).filePath(e.object()) : e.refused()};
    }
}

// Each way a file is written anew through a temporary file and a rename; a refusal throws Refusal.
// files: those it replaces, the first the one it needs most.
struct Rewrite {
    const char *name;
    std::function<void(const QString &dir)> rewrite;
    QStringList files;
};

const Rewrite kRewrites[] = {
    {"a whole file",
     [](const QString &dir) {
         files::WholeFileWriter w(dir + "/config.ini");
         if (!w.open() || !w.write("y") || !w.commit())
             throw Refusal{w.systemError(), w.refused()};
     },
     {"config.ini"}},
    {"a pack",
     [](const QString &dir) {
         tableStep(dir, [&] {
             db::OpenOptions o;
             o.exclusive = true;
             o.index = kTag;
             Table::open(dir, "Sp_area", o).pack();
         });
     },
     {"Sp_area.cdx", "Sp_area.dbf"}},
    {"a row written with its index",
     [](const QString &dir) { tableStep(dir, [&] { Table::open(dir, "Sp_area").appendRow({Value("b")}); }); },
     {"Sp_area.cdx"}},
    {"a table replaced by a new one",
     [](const QString &dir) {
         tableStep(dir, [&] {
             std::optional<db::TableHold> hold = db::TableHold::tryTake(dir, "Report");
             if (!hold)
                 throw Refusal{EAGAIN, dir + "/Report.dbf"};
             hold->replace(kFields);
         });
     },
     {"Report.dbf"}},
};

const char *const kSiteFiles[] = {"config.ini", "Report.dbf", "Sp_area.dbf", "Sp_area.cdx"};

// The files of a site in dir: another user's (kOwner), the group's, with mode 0660.
void makeSiteFiles(const QString &dir)
{
    ASSERT_TRUE(files::writeWholeFile(dir + "/config.ini", "x"));
    Table::create(dir, "Report", kFields);
    Table::create(dir, "Sp_area", kFields, kTag);
    Table::open(dir, "Sp_area").appendRow({Value("a")});
    for (const char *f : kSiteFiles) {
        const QByteArray p = QFile::encodeName(dir + '/' + f);
        ASSERT_EQ(::chown(p.constData(), kOwner, kGroup), 0);
        ASSERT_EQ(::chmod(p.constData(), 0660), 0);
    }
}

// An access or default ACL as the system stores it ("system.posix_acl_*").
struct AclEntry {
    quint16 tag, perm;
    quint32 id;
};
enum : quint16 { UserObj = 0x01, User = 0x02, GroupObj = 0x04, Mask = 0x10, Other = 0x20 };
constexpr quint32 kNoId = quint32(-1);

QByteArray aclBytes(std::initializer_list<AclEntry> entries)
{
    QByteArray b;
    const auto put = [&b](const void *p, size_t n) { b.append(static_cast<const char *>(p), qsizetype(n)); };
    const quint32 version = 2;
    put(&version, 4);
    for (const AclEntry &e : entries) {
        put(&e.tag, 2);
        put(&e.perm, 2);
        put(&e.id, 4);
    }
    return b;
}

// The access ACL of path; empty without one.
QByteArray accessAcl(const QString &path)
{
    char buffer[1024];
    const ssize_t n = ::getxattr(QFile::encodeName(path).constData(), "system.posix_acl_access", buffer, sizeof buffer);
    return n > 0 ? QByteArray(buffer, n) : QByteArray();
}

bool setAcl(const QString &path, const char *name, const QByteArray &acl)
{
    return ::setxattr(QFile::encodeName(path).constData(), name, acl.constData(), size_t(acl.size()), 0) == 0;
}

} // namespace

TEST(FileAccess, NewFilesHave0666LessTheUmask)
{
    const struct {
        mode_t umask, mode;
    } cases[] = {{022, 0644}, {002, 0664}, {077, 0600}};
    for (const auto &c : cases) {
        for (const Maker &m : kMakers) {
            SCOPED_TRACE(testing::Message() << m.name << ", umask 0" << std::oct << c.umask);
            QTemporaryDir dir;
            const mode_t old = ::umask(c.umask);
            m.make(dir.path());
            ::umask(old);
            for (const QString &f : m.files)
                EXPECT_EQ(statOf(dir.filePath(f)).st_mode & 07777, c.mode) << f.toStdString();
        }
    }
}

// Each rewrite in a folder that is not setgid, over files of another user of the group with mode
// 0660: the new files are the group's with 0660 as before. Root gives the old owner back too; an
// ordinary user cannot, and the rewrite goes on all the same.
TEST(FileAccess, ARewriteKeepsTheModeAndGroupOfTheFileItReplaces)
{
    if (const QString why = testsupport::rootOnly(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    const struct {
        const char *name;
        SiteUser user;
        uid_t owner;   // of the new files
    } writers[] = {
        {"another user of the group", {61001, 61001, {kGroup}, 022}, 61001},
        {"root", {0, 0, {}, 022}, kOwner},
    };
    for (const auto &w : writers) {
        for (const Rewrite &r : kRewrites) {
            SCOPED_TRACE(testing::Message() << r.name << " by " << w.name);
            QTemporaryDir tmp;
            ASSERT_EQ(::chmod(QFile::encodeName(tmp.path()).constData(), 0777), 0);
            const QString dir = tmp.path();
            makeSiteFiles(dir);
            const int code = testsupport::runAs(w.user, [&] {
                r.rewrite(dir);
                return 0;
            });
            ASSERT_EQ(code, 0) << "the rewrite failed";
            for (const QString &f : r.files) {
                const struct stat st = statOf(tmp.filePath(f));
                EXPECT_EQ(st.st_mode & 07777, 0660u) << f.toStdString();
                EXPECT_EQ(st.st_gid, kGroup) << f.toStdString();
                EXPECT_EQ(st.st_uid, w.owner) << f.toStdString();
            }
        }
    }
}

// In the group's setgid folder (2775) the folder's write right lets any member rename a new file
// over one it may only read (0640, another member's). Each rewrite is refused with EACCES naming
// that file, which keeps its bytes, inode, owner and mode, and no temporary file is left. Root
// writes it as before, keeping its owner and mode.
TEST(FileAccess, ARewriteOfAFileItsUserMayOnlyReadIsRefused)
{
    if (const QString why = testsupport::rootOnly(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    const struct {
        const char *name;
        SiteUser user;
        bool refused;
    } writers[] = {
        {"another user of the group", {61001, 61001, {kGroup}, 002}, true},
        {"root", {0, 0, {}, 022}, false},
    };
    for (const auto &w : writers) {
        for (const Rewrite &r : kRewrites) {
            SCOPED_TRACE(testing::Message() << r.name << " by " << w.name);
            QTemporaryDir tmp;
            const QString dir = tmp.path();
            ASSERT_EQ(::chown(QFile::encodeName(dir).constData(), 0, kGroup), 0);
            ASSERT_EQ(::chmod(QFile::encodeName(dir).constData(), 02775), 0);
            makeSiteFiles(dir);
            const QString readOnly = tmp.filePath(r.files.first());
            ASSERT_EQ(::chmod(QFile::encodeName(readOnly).constData(), 0640), 0);
            const QByteArray bytes = testsupport::readAll(readOnly);
            const struct stat before = statOf(readOnly);
            const QStringList entries = QDir(dir).entryList(QDir::Files | QDir::Hidden);
            // 0 done, 1 refused as wanted, 2 refused otherwise.
            const int code = testsupport::runAs(w.user, [&] {
                try {
                    r.rewrite(dir);
                    return 0;
                } catch (const Refusal &f) {
                    std::fprintf(stderr, "refused: errno %d, %s\n", f.error, qPrintable(f.path));
                    return f.error == EACCES && f.path == readOnly ? 1 : 2;
                }
            });
            const struct stat after = statOf(readOnly);
            if (w.refused) {
                EXPECT_EQ(code, 1) << "0: the file was replaced; 2: refused for another reason or file";
                EXPECT_EQ(testsupport::readAll(readOnly), bytes);
                EXPECT_EQ(after.st_ino, before.st_ino);
                EXPECT_EQ(QDir(dir).entryList(QDir::Files | QDir::Hidden), entries);
            } else {
                EXPECT_EQ(code, 0);
            }
            EXPECT_EQ(after.st_uid, kOwner);
            EXPECT_EQ(after.st_gid, kGroup);
            EXPECT_EQ(after.st_mode & 07777, 0640u);
        }
    }
}

// The ACL of a file is its own: an entry that lets one more user write it, and the owning group's
// entry that only reads, behind a mask that would let it write. A rewrite keeps the whole ACL, so
// that another member of the group still may not write the file (mode bits alone, taken from the
// mask, would let it). A file without an ACL in a folder whose default ACL gives one stays
// without: the rewrite keeps what the old file had, not what the folder would give a new one.
TEST(FileAccess, ARewriteKeepsTheACLOfTheFileItReplaces)
{
    if (const QString why = testsupport::rootOnly(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    const QByteArray own = aclBytes({{UserObj, 6, kNoId}, {User, 6, 61001}, {GroupObj, 4, kNoId}, {Mask, 6, kNoId},
                                     {Other, 0, kNoId}});
    const QByteArray folderDefault = aclBytes({{UserObj, 7, kNoId}, {User, 7, 61003}, {GroupObj, 7, kNoId},
                                               {Mask, 7, kNoId}, {Other, 5, kNoId}});
    {
        QTemporaryDir probe;
        const QString f = probe.filePath("probe");
        ASSERT_TRUE(files::writeWholeFile(f, "x"));
        if (!setAcl(f, "system.posix_acl_access", own))
            GTEST_SKIP() << "no POSIX ACLs on the file system of " << probe.path().toStdString() << ": "
                         << std::strerror(errno);
    }
    const struct {
        const char *name;
        bool ownAcl;        // the files have `own`; else the folder has `folderDefault`
    } cases[] = {{"an ACL of its own", true}, {"no ACL in a folder with a default ACL", false}};
    const struct {
        const char *name;
        SiteUser user;
    } writers[] = {
        {"the user its ACL lets write", {61001, 61001, {kGroup}, 022}},
        {"root", {0, 0, {}, 022}},
    };
    const SiteUser reader{61004, 61004, {kGroup}, 022};   // a member of the group: reads only
    for (const auto &c : cases) {
        for (const auto &w : writers) {
            for (const Rewrite &r : kRewrites) {
                SCOPED_TRACE(testing::Message() << c.name << ", " << r.name << " by " << w.name);
                QTemporaryDir tmp;
                const QString dir = tmp.path();
                ASSERT_EQ(::chown(QFile::encodeName(dir).constData(), 0, kGroup), 0);
                ASSERT_EQ(::chmod(QFile::encodeName(dir).constData(), 02775), 0);
                makeSiteFiles(dir);
                for (const char *f : kSiteFiles) {
                    if (c.ownAcl) {
                        ASSERT_TRUE(setAcl(tmp.filePath(f), "system.posix_acl_access", own)) << f;
                    }
                }
                if (!c.ownAcl) {
                    ASSERT_TRUE(setAcl(dir, "system.posix_acl_default", folderDefault));
                }
                ASSERT_EQ(testsupport::runAs(w.user, [&] {
                    r.rewrite(dir);
                    return 0;
                }), 0) << "the rewrite failed";
                for (const QString &f : r.files) {
                    const QString path = tmp.filePath(f);
                    EXPECT_EQ(accessAcl(path), c.ownAcl ? own : QByteArray()) << f.toStdString();
                    EXPECT_EQ(statOf(path).st_mode & 07777, 0660u) << f.toStdString();
                    if (c.ownAcl) {
                        EXPECT_EQ(testsupport::runAs(reader, [&] {
                            const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CLOEXEC);
                            return fd < 0 && errno == EACCES ? 0 : 1;
                        }), 0) << f.toStdString() << ": the group may write it now";
                    }
                }
            }
        }
    }
}
