// A refusal in the program's words: each common reason its own text, the file or folder named,
// and the advice that fits the reason.

#include "common/refusal.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>

namespace {

const common::RefusalTexts kTexts{.file = "file '%1'", .folder = "folder '%1'", .accessDenied = "DENIED",
                                  .readOnly = "READ-ONLY", .noSpace = "FULL", .notFound = "MISSING",
                                  .inUse = "IN USE", .damaged = "DAMAGED", .rightsAdvice = "RIGHTS.", .spaceAdvice = "SPACE.",
                                  .readOnlyAdvice = "MOUNT.", .lockFileAdvice = "OWNER %1 GROUP %2 RIGHTS %3 RUN %4."};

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

} // namespace
