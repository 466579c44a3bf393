// Who may use the files the table layer and the whole-file writer make in a folder several users
// share: a new file has 0666 less the umask, a rewrite keeps the mode, group (and, for root, the
// owner) of the file it replaces, and a user who cannot give the old owner still rewrites.

#include "platform/db/dbf.h"
#include "platform/files/wholefile.h"

#include "support/asuser.h"
#include "support/tempdir.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>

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
    constexpr uid_t kOwner = 61002;
    constexpr gid_t kGroup = 61000;
    const struct {
        const char *name;
        std::function<bool(const QString &dir)> rewrite;   // false or a throw: refused
        QStringList files;
    } rewrites[] = {
        {"a whole file", [](const QString &dir) { return files::writeWholeFile(dir + "/config.ini", "y"); },
         {"config.ini"}},
        {"a pack",
         [](const QString &dir) {
             db::OpenOptions o;
             o.exclusive = true;
             o.index = kTag;
             Table::open(dir, "Sp_area", o).pack();
             return true;
         },
         {"Sp_area.dbf", "Sp_area.cdx"}},
        {"a row written with its index",
         [](const QString &dir) {
             Table::open(dir, "Sp_area").appendRow({Value("b")});
             return true;
         },
         {"Sp_area.cdx"}},
        {"a table replaced by a new one",
         [](const QString &dir) {
             std::optional<db::TableHold> hold = db::TableHold::tryTake(dir, "Report");
             if (hold)
                 hold->replace(kFields);
             return hold.has_value();
         },
         {"Report.dbf"}},
    };
    const struct {
        const char *name;
        SiteUser user;
        uid_t owner;   // of the new files
    } writers[] = {
        {"another user of the group", {61001, 61001, {kGroup}, 022}, 61001},
        {"root", {0, 0, {}, 022}, kOwner},
    };
    for (const auto &w : writers) {
        for (const auto &r : rewrites) {
            SCOPED_TRACE(testing::Message() << r.name << " by " << w.name);
            QTemporaryDir tmp;
            ASSERT_EQ(::chmod(QFile::encodeName(tmp.path()).constData(), 0777), 0);
            const QString dir = tmp.path();
            ASSERT_TRUE(files::writeWholeFile(dir + "/config.ini", "x"));
            Table::create(dir, "Report", kFields);
            Table::create(dir, "Sp_area", kFields, kTag);
            Table::open(dir, "Sp_area").appendRow({Value("a")});
            for (const char *f : {"config.ini", "Report.dbf", "Sp_area.dbf", "Sp_area.cdx"}) {
                const QByteArray p = QFile::encodeName(tmp.filePath(f));
                ASSERT_EQ(::chown(p.constData(), kOwner, kGroup), 0);
                ASSERT_EQ(::chmod(p.constData(), 0660), 0);
            }
            const int code = testsupport::runAs(w.user, [&] { return r.rewrite(dir) ? 0 : 1; });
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
