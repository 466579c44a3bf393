// A refusal in the program's words: each common reason its own text, the file or folder named,
// and the advice that fits the reason.

#include "common/refusal.h"

#include "support/asuser.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const common::RefusalTexts kTexts{.file = "file '%1'", .folder = "folder '%1'", .accessDenied = "DENIED",
                                  .readOnly = "READ-ONLY", .noSpace = "FULL", .notFound = "MISSING",
                                  .inUse = "IN USE", .damaged = "DAMAGED", .rightsAdvice = "RIGHTS.", .spaceAdvice = "SPACE.",
                                  .readOnlyAdvice = "MOUNT.", .lockFileAdvice = "OWNER %1 GROUP %2 RIGHTS %3 RUN %4.",
                                  .memberAdvice = "USER %1 NOT IN %2 RUN %3."};

TEST(Refusal, EachCommonReasonInTheProgramsWordsWithItsAdvice)
{
    QTemporaryDir dir;
    const QString file = dir.filePath("Sp_door.dbf");
    const struct {
        int error;
        const char *systemReason;
        QString path;
        const char *expected;
    } cases[] = {
        {EACCES, "Доступ запрещён", file, ": DENIED (file '%F'). RIGHTS."},
        {EPERM, "Operation not permitted", file, ": DENIED (file '%F'). RIGHTS."},
        {EACCES, "Доступ запрещён", dir.path(), ": DENIED (folder '%D'). RIGHTS."},
        {EROFS, "Read-only file system", dir.path(), ": READ-ONLY (folder '%D'). MOUNT."},
        {ENOSPC, "No space left on device", file, ": FULL (file '%F'). SPACE."},
        {EDQUOT, "Disk quota exceeded", file, ": FULL (file '%F'). SPACE."},
        {ENOENT, "No such file or directory", file, ": MISSING (file '%F')."},
        {EWOULDBLOCK, "Resource temporarily unavailable", file, ": IN USE (file '%F')."},
        {EIO, "Input/output error", file, ": Input/output error (file '%F')."},
        {0, "not a valid table", file, ": not a valid table (file '%F')."},
        {EACCES, "x", QString(), ": DENIED. RIGHTS."},
        {0, "", file, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.error) + " " + c.systemReason);
        const QString expected = QString::fromUtf8(c.expected)
                                     .replace("%F", QDir::toNativeSeparators(file))
                                     .replace("%D", QDir::toNativeSeparators(dir.path()));
        EXPECT_EQ(common::RefusalDetail(kTexts, c.error, QString::fromUtf8(c.systemReason), c.path).toStdString(),
                  expected.toStdString());
    }
}

TEST(Refusal, ATableLayerFailureNamesThePathRefusedOrItsFileInTheFolder)
{
    QTemporaryDir dir;
    db::DbError ofFile("Sp_area.dbf", "cannot open: Доступ запрещён", EACCES);
    EXPECT_EQ(common::RefusalDetail(kTexts, ofFile, dir.path()).toStdString(),
              (": DENIED (file '" + dir.filePath("Sp_area.dbf") + "'). RIGHTS.").toStdString());
    db::DbError ofFolder("Sp_area.cdx", "cannot create a new file", EACCES);
    ofFolder.setRefused(dir.path());
    EXPECT_EQ(common::RefusalDetail(kTexts, ofFolder, "/elsewhere").toStdString(),
              (": DENIED (folder '" + dir.path() + "'). RIGHTS.").toStdString());
    // The layer's own failure (a damaged header): the program's words, not the layer's.
    const db::DbError own("Sp_area.dbf", "not a valid table: file shorter than a header");
    EXPECT_EQ(common::RefusalDetail(kTexts, own, dir.path()).toStdString(),
              (": DAMAGED (file '" + dir.filePath("Sp_area.dbf") + "').").toStdString());
    // Made away from the folder: the full path travels with the error.
    const db::DbError full = common::WithFullPath(ofFile, dir.path());
    EXPECT_EQ(common::RefusalDetail(kTexts, full, QString()).toStdString(),
              (": DENIED (file '" + dir.filePath("Sp_area.dbf") + "'). RIGHTS.").toStdString());
    EXPECT_TRUE(common::RightsRefused(EPERM));
    for (int e : {EACCES, EPERM, EROFS, ENOSPC, EDQUOT})
        EXPECT_TRUE(common::FolderRefuses(e)) << e;
    for (int e : {0, ENOENT, EWOULDBLOCK, EIO})
        EXPECT_FALSE(common::FolderRefuses(e)) << e;
}

// The table layer says how a table is refused, so that the programs can say it in their words.
TEST(Refusal, TheTableLayerGivesAMissingTableAndOneInUseTheirErrorNumbers)
{
    QTemporaryDir dir;
    try {
        db::Table::open(dir.path(), "Sp_area");
        ADD_FAILURE() << "opened a missing table";
    } catch (const db::DbError &e) {
        EXPECT_EQ(e.systemError(), ENOENT);
        EXPECT_EQ(e.refused(), dir.filePath("Sp_area.dbf"));
    }
    db::Table::create(dir.path(), "Sp_area.dbf", {{"NUM_AREA", 'C', 2, 0}});
    const db::Table held = db::Table::open(dir.path(), "Sp_area.dbf");
    try {
        db::OpenOptions o;
        o.exclusive = true;
        db::Table::open(dir.path(), "Sp_area.dbf", o);
        ADD_FAILURE() << "opened a table in use exclusively";
    } catch (const db::DbError &e) {
        EXPECT_EQ(e.systemError(), EWOULDBLOCK);
        EXPECT_EQ(common::RefusalDetail(kTexts, e, dir.path()).toStdString(),
                  (": IN USE (file '" + dir.filePath("Sp_area.dbf") + "').").toStdString());
    }
}

// A lock file that refuses a user of its folder: whose it is, its rights and the command to run,
// with chgrp first where the file is not the folder's group's, and a path the shell takes whole.
TEST(Refusal, ALockFileThatRefusesNamesItsOwnerItsRightsAndTheCommand)
{
    const struct {
        const char *what;
        QString path;
        files::LockFileRights rights;
        const char *expected;
    } cases[] = {
        {"narrowed", "/srv/db/ServerOvimetra.lock", {0, 0, 0600, 0660, 0},
         "OWNER root GROUP root RIGHTS 0600 (rw-------) RUN chmod 660 '/srv/db/ServerOvimetra.lock'."},
        {"another group", "/srv/db/.report.xml.lock", {0, 61002, 0640, 0660, 0},
         "OWNER root GROUP 61002 RIGHTS 0640 (rw-r-----) RUN chgrp root '/srv/db/.report.xml.lock' && chmod 660 "
         "'/srv/db/.report.xml.lock'."},
        {"a quote in the path", "/srv/it's/x.lock", {61001, 0, 0600, 0666, 0},
         "OWNER 61001 GROUP root RIGHTS 0600 (rw-------) RUN chmod 666 '/srv/it'\\''s/x.lock'."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(common::LockFileAdvice(kTexts, c.path, c.rights).toStdString(), std::string(c.expected));
    }
}

// Who was refused decides the advice: a user outside the folder's group, which has the rights, is
// told to join it (the user and group by number where the system has no names for them); a
// member, the owner, or a group without the rights gets the group's advice. Real users and
// folders: the check runs with the user's effective ids and groups.
TEST(Refusal, AUserOutsideTheFoldersGroupIsToldToJoinIt)
{
    if (const QString why = testsupport::rootOnly(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    constexpr gid_t site = 61000;
    const testsupport::SiteUser outsider{61005, 61005, {}, 022}, member{61001, 61001, {site}, 022};
    const char *const join = "USER 61005 NOT IN 61000 RUN sudo usermod -aG 61000 61005.";
    const struct {
        const char *what;
        const testsupport::SiteUser &as;
        mode_t folderMode;
        uid_t folderOwner;
        mode_t fileMode;      // 0: the refused path is the folder itself
        gid_t fileGroup;
        const char *advice;
    } cases[] = {
        {"a file of a 2775 folder", outsider, 02775, 0, 0664, site, join},
        {"the 2775 folder itself", outsider, 02775, 0, 0, 0, join},
        {"a folder closed to others", outsider, 02770, 0, 0660, site, join},
        {"a member", member, 02775, 0, 0664, site, "RIGHTS."},
        {"the group may not write the folder", outsider, 02755, 0, 0664, site, "RIGHTS."},
        {"nor the file", outsider, 02775, 0, 0644, site, "RIGHTS."},
        {"a file of another group", outsider, 02775, 0, 0664, 0, "RIGHTS."},
        {"the owner of the folder", outsider, 02575, 61005, 0, 0, "RIGHTS."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir tmp;
        ASSERT_EQ(::chmod(QFile::encodeName(tmp.path()).constData(), 0755), 0);
        const QString dir = tmp.filePath("db");
        ASSERT_TRUE(QDir().mkdir(dir));
        QString refused = dir;
        if (c.fileMode) {
            refused = dir + "/Sp_door.dbf";
            QFile f(refused);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.close();
            ASSERT_EQ(::chown(QFile::encodeName(refused).constData(), 0, c.fileGroup), 0);
            ASSERT_EQ(::chmod(QFile::encodeName(refused).constData(), c.fileMode), 0);
        }
        ASSERT_EQ(::chown(QFile::encodeName(dir).constData(), c.folderOwner, site), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(dir).constData(), c.folderMode), 0);
        QString advice, withoutMemberAdvice, detail;
        {
            testsupport::AsUser user(c.as);
            ASSERT_TRUE(user.ok());
            advice = common::RefusalAdvice(kTexts, EACCES, refused);
            common::RefusalTexts noMember = kTexts;
            noMember.memberAdvice.clear();
            withoutMemberAdvice = common::RefusalAdvice(noMember, EACCES, refused);
            detail = common::RefusalDetail(kTexts, EACCES, "x", refused);
        }
        EXPECT_EQ(advice.toStdString(), c.advice);
        EXPECT_EQ(withoutMemberAdvice.toStdString(), "RIGHTS.") << "a program without those words";
        EXPECT_TRUE(detail.endsWith(QString("). ") + c.advice)) << detail.toStdString();
    }
}

// A lock file the user cannot open: a member whose folder lets it in is told whose file it is and
// the chmod; a user outside the group is told to join it; a member kept out by the folder gets the
// group's advice.
TEST(Refusal, ALockFileRefusalAdvisesByWhoWasRefused)
{
    if (const QString why = testsupport::rootOnly(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    constexpr gid_t site = 61000;
    const testsupport::SiteUser outsider{61005, 61005, {}, 022}, member{61001, 61001, {site}, 022};
    const struct {
        const char *what;
        const testsupport::SiteUser &as;
        mode_t folderMode;
        mode_t lockMode;
        const char *advice;   // %L: the lock file
    } cases[] = {
        {"a member", member, 02775, 0600, "OWNER 61002 GROUP 61000 RIGHTS 0600 (rw-------) RUN chmod 660 '%L'."},
        {"a user outside the group", outsider, 02775, 0660, "USER 61005 NOT IN 61000 RUN sudo usermod -aG 61000 61005."},
        {"a member kept out by the folder", member, 02755, 0600, "RIGHTS."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir tmp;
        ASSERT_EQ(::chmod(QFile::encodeName(tmp.path()).constData(), 0755), 0);
        const QString lock = tmp.filePath(".report.xml.lock");
        const int fd = ::open(QFile::encodeName(lock).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
        ASSERT_EQ(::chown(QFile::encodeName(lock).constData(), 61002, site), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(lock).constData(), c.lockMode), 0);
        ASSERT_EQ(::chown(QFile::encodeName(tmp.path()).constData(), 0, site), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(tmp.path()).constData(), c.folderMode), 0);
        QString advice;
        {
            testsupport::AsUser user(c.as);
            ASSERT_TRUE(user.ok());
            advice = common::LockRefusalAdvice(kTexts, lock, EACCES);
        }
        EXPECT_EQ(advice.toStdString(), QString::fromUtf8(c.advice).replace("%L", lock).toStdString());
    }
}

// The server's first words on a folder it may not write: the folder's own refusal, 0 where it may.
TEST(Refusal, AFolderThatRefusesNewFilesIsToldApart)
{
    if (const QString why = testsupport::rootOnly(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    const testsupport::SiteUser member{61001, 61001, {61000}, 022};
    QTemporaryDir tmp;
    ASSERT_EQ(::chmod(QFile::encodeName(tmp.path()).constData(), 0755), 0);
    const QString dir = tmp.filePath("db");
    ASSERT_TRUE(QDir().mkdir(dir));
    ASSERT_EQ(::chown(QFile::encodeName(dir).constData(), 0, 61000), 0);
    const struct {
        mode_t mode;
        int error;
    } cases[] = {{02775, 0}, {02755, EACCES}, {02555, EACCES}, {02770, 0}, {02730, 0}, {02760, EACCES}};
    for (const auto &c : cases) {
        SCOPED_TRACE(QString::number(c.mode, 8).toStdString());
        ASSERT_EQ(::chmod(QFile::encodeName(dir).constData(), c.mode), 0);
        testsupport::AsUser user(member);
        ASSERT_TRUE(user.ok());
        EXPECT_EQ(common::FolderWriteError(dir), c.error);
    }
    EXPECT_EQ(common::FolderWriteError(tmp.filePath("gone")), ENOENT);
}

} // namespace

