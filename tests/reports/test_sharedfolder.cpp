// One database folder, several users of one group: each in turn runs a report (Report.dbf
// written), packs Report.dbf as the server does and saves a definition into report.xml, each
// after the other, under umask 002 and under umask 022 with a default ACL that gives the group
// its rights. Real users: forked children with their own user and group numbers. Then the lock of
// report.xml: the folder's group's alone, and named when refused; and a report.xml its user may
// only read, which a save does not replace.

#include "common/tables.h"
#include "reports/app/reportfile.h"
#include "reports/app/texts.h"
#include "reports/engine/foldersource.h"
#include "reports/engine/run.h"
#include "reports/engine/texts.h"

#include "support/asuser.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

using reports::Report;
using reports::ReportFile;
using reports::ReportFileError;
using testsupport::SiteUser;

inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

constexpr gid_t kSiteGroup = 61000;

SiteUser user(uid_t uid, mode_t umask)
{
    return {uid, gid_t(uid), {kSiteGroup}, umask};
}

mode_t modeOf(const QString &path, gid_t *gid = nullptr)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    if (gid)
        *gid = st.st_gid;
    return st.st_mode & 07777;
}

// A default ACL on dir as "setfacl -d -m u::rwx,g::rwx,o::rx" sets it: new files in dir give the
// group read and write whatever the umask. False where the file system has no ACLs.
bool setDefaultAcl(const QString &dir)
{
    struct Entry {
        quint16 tag, perm;
        quint32 id;
    };
    struct {
        quint32 version = 2;
        Entry entries[3] = {{0x01, 7, quint32(-1)}, {0x04, 7, quint32(-1)}, {0x20, 5, quint32(-1)}};
    } acl;
    return ::setxattr(QFile::encodeName(dir).constData(), "system.posix_acl_default", &acl, sizeof acl, 0) == 0;
}

// The folder of the site: the group's, setgid, 2775, reachable by every user.
QString siteFolder(const QTemporaryDir &tmp)
{
    EXPECT_EQ(::chmod(QFile::encodeName(tmp.path()).constData(), 0755), 0);
    const QString dir = tmp.filePath(QStringLiteral("db"));
    EXPECT_TRUE(QDir().mkdir(dir));
    const QByteArray d = QFile::encodeName(dir);
    EXPECT_EQ(::chown(d.constData(), 0, kSiteGroup), 0);
    EXPECT_EQ(::chmod(d.constData(), 02775), 0);
    return dir;
}

// The text fn gives, run as user in a child; "exit N" when the child ended otherwise.
QString messageAs(const SiteUser &user, const std::function<QString()> &fn)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return QStringLiteral("no pipe");
    const int code = testsupport::runAs(user, [&] {
        ::close(fds[0]);
        const QByteArray m = fn().toUtf8();
        return ::write(fds[1], m.constData(), size_t(m.size())) == m.size() ? 0 : 2;
    });
    ::close(fds[1]);
    QByteArray message;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        message.append(buffer, n);
    ::close(fds[0]);
    return code == 0 ? QString::fromUtf8(message) : QStringLiteral("exit %1").arg(code);
}

reports::RunDescription aRun()
{
    reports::RunDescription d;
    d.type = 1;
    d.firstMonth = d.lastMonth = QDate(2024, 3, 1);
    d.doorArea = {QStringLiteral("01:1: Вход >")};
    return d;
}

Report aDefinition(const QString &name)
{
    Report r;
    r.name = name;
    r.type = 1;
    r.periods = {QStringLiteral("03.2024-03.2024")};
    r.doorArea = {QStringLiteral("01:1: Вход >")};
    return r;
}

const char *const kAdvice = "Группе папки базы данных нужны права на чтение и запись папки и ее файлов.";
// report.xml and its lock lie in the reports program's working folder.
const char *const kWorkingFolderAdvice =
    "Группе рабочей папки программы отчетов нужны права на чтение и запись папки и ее файлов.";
// A user outside the working folder's group, which has the rights, is told to join it.
const char *const kJoinWorkingFolderGroup =
    "Пользователь %1 не входит в группу %2, которой принадлежит рабочая папка программы отчетов. Администратор "
    "добавляет его в эту группу командой sudo usermod -aG %2 %1, после чего пользователь входит в систему заново.";

// One user's turn: a report run, the pack of Report.dbf, a definition saved. The exit status
// names the step refused (its message on the error output).
int turn(const QString &dir, const QString &definition)
{
    const auto refused = [](int step, const QString &message) {
        std::fprintf(stderr, "uid %u, step %d: %s\n", unsigned(::getuid()), step, qPrintable(message));
        return step;
    };
    {
        reports::ReportEngine engine(dir, std::make_unique<reports::FolderSource>(dir));
        const reports::RunResult r = engine.run(aRun());
        if (r.end != reports::RunResult::End::Completed)
            return refused(1, r.message);
    }
    QString why;
    if (!tables::PackTable(dir, QStringLiteral("report"), false, {}, {}, false, &why))
        return refused(2, why);
    try {
        ReportFile file(QDir(dir).filePath(QStringLiteral("report.xml")));
        file.open();
        file.append(aDefinition(definition));
        file.save();
    } catch (const ReportFileError &e) {
        return refused(3, e.message());
    }
    return 0;
}

} // namespace

TEST(SharedFolder, UsersOfOneGroupRunPackAndSaveAfterEachOther)
{
    if (const QString why = testsupport::rootOnly(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    const struct {
        const char *name;
        mode_t umask;
        bool acl;
    } cases[] = {
        {"umask 002", 002, false},
        {"umask 022 and a default ACL", 022, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir tmp;
        const QString dir = siteFolder(tmp);
        if (c.acl && !setDefaultAcl(dir)) {
            std::printf("[ SKIPPED  ] %s: no ACLs on this file system\n", c.name);
            continue;
        }
        const SiteUser users[] = {user(61001, c.umask), user(61002, c.umask)};
        QStringList saved;
        for (int round = 0; round < 4; ++round) {
            const SiteUser &u = users[round % 2];
            const QString definition = QStringLiteral("run %1 of %2").arg(round).arg(u.uid);
            ASSERT_EQ(testsupport::runAs(u, [&] { return turn(dir, definition); }), 0)
                << "round " << round << " refused (1 run, 2 pack, 3 save)";
            saved << definition;
        }
        ReportFile file(QDir(dir).filePath(QStringLiteral("report.xml")));
        file.open();
        EXPECT_EQ(file.names(1), saved);
        // Every file the group's: data files 0664, the lock the group's alone.
        const struct {
            const char *file;
            mode_t mode;
        } made[] = {{"Report.dbf", 0664}, {"report.xml", 0664}, {".report.xml.lock", 0660}};
        for (const auto &m : made) {
            gid_t gid = 0;
            EXPECT_EQ(modeOf(QDir(dir).filePath(m.file), &gid), m.mode) << m.file;
            EXPECT_EQ(gid, kSiteGroup) << m.file;
        }
        EXPECT_EQ(QDir(dir).entryList(QDir::Files | QDir::Hidden),
                  QStringList({".report.xml.lock", "Report.dbf", "report.xml"}));
    }
}

// The messages in the language of the language file named (the built-in ones for none); the
// engine's texts in it.
reports::EngineTexts useLanguage(const char *language)
{
    common::InterfaceTexts texts(reports::reportLanguageKeys());
    if (language)
        texts.load(QStringLiteral(OVI_REPORT_LANGUAGES "/") + QString::fromLatin1(language));
    reports::setMessageTexts(reports::engineTexts(texts));
    return reports::engineTexts(texts);
}

// One save of a definition as user: "saved" or the message of its refusal.
QString saveAs(const SiteUser &user, const QString &xml, const QString &definition, const char *language = nullptr)
{
    return messageAs(user, [&] {
        useLanguage(language);
        try {
            ReportFile file(xml);
            file.open();
            file.append(aDefinition(definition));
            file.save();
        } catch (const ReportFileError &e) {
            return e.message();
        }
        return QStringLiteral("saved");
    });
}

// A lock of report.xml that another user made only for itself (as an older copy left it): the
// save is refused, and the message names the lock file, whose it is, its rights and the command
// that mends them. The menu's
// making of a missing report.xml takes the same lock: under a lock that any user of the group may
// take, another user's first drop-down makes the file.
TEST(SharedFolder, TheLockOfReportXmlIsNamedWhenRefusedAndTakenByEveryUserOtherwise)
{
    if (const QString why = testsupport::rootOnly(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    QTemporaryDir tmp;
    const QString dir = siteFolder(tmp);
    const QString xml = QDir(dir).filePath(QStringLiteral("report.xml"));
    const QString lock = ReportFile::lockPath(xml);
    const SiteUser a = user(61001, 022), b = user(61002, 022);

    // Made by a: every user of the group may take it.
    ASSERT_EQ(testsupport::runAs(a, [&] {
        ReportFile file(xml);
        file.open();
        return 0;
    }), 0);
    EXPECT_EQ(modeOf(lock), 0660u);
    ASSERT_TRUE(QFile::remove(xml));
    ASSERT_EQ(testsupport::runAs(b, [&] {
        ReportFile file(xml);
        file.open();
        return file.names(1).isEmpty() ? 0 : 1;
    }), 0) << "b's drop-down makes the missing file under a's lock";
    EXPECT_TRUE(QFile::exists(xml));

    // Left by an older copy as a's alone.
    ASSERT_EQ(::chown(QFile::encodeName(lock).constData(), a.uid, kSiteGroup), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(lock).constData(), 0644), 0);
    const QString message = saveAs(b, xml, QStringLiteral("x"));
    EXPECT_EQ(message, QString::fromUtf8("Невозможно записать файл отчетов '%1': файл блокировки '%2' недоступен: "
                                         "доступ запрещен. Файл блокировки принадлежит пользователю 61001 и группе "
                                         "61000, его права 0644 (rw-r--r--). Владелец файла или администратор "
                                         "открывает его группе папки командой chmod 660 '%2'.")
                           .arg(xml, lock));
}

// The working folder made read-only for a while (2555), or kept from its group (2755), while its
// owner saves; then given back with chmod g+rwx, as the message advises: the lock lets the group
// in again, and another member's save goes through. A lock left narrowed by an older copy refuses
// the member until its owner's next save.
TEST(SharedFolder, AWorkingFolderReadOnlyForAWhileLetsTheGroupSaveAgain)
{
    if (const QString why = testsupport::rootOnly(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    const SiteUser a = user(61001, 022), b = user(61002, 022);
    const struct {
        const char *what;
        mode_t meanwhile;
        bool aSaves;   // whether a's save goes through meanwhile
    } cases[] = {{"2555", 02555, false}, {"2755", 02755, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir tmp;
        const QString dir = siteFolder(tmp);
        const QByteArray folder = QFile::encodeName(dir);
        ASSERT_EQ(::chown(folder.constData(), a.uid, kSiteGroup), 0);   // a's working folder
        const QString xml = QDir(dir).filePath(QStringLiteral("report.xml"));
        const QString lock = ReportFile::lockPath(xml);
        ASSERT_EQ(saveAs(a, xml, QStringLiteral("first")), "saved");
        ASSERT_EQ(::chmod(QFile::encodeName(xml).constData(), 0664), 0);
        ASSERT_EQ(::chmod(folder.constData(), c.meanwhile), 0);
        EXPECT_EQ(saveAs(a, xml, QStringLiteral("meanwhile")) == "saved", c.aSaves);
        ASSERT_EQ(::chmod(folder.constData(), 02775), 0);   // chmod g+rwx
        EXPECT_EQ(modeOf(lock), 0660u);
        EXPECT_EQ(saveAs(b, xml, QStringLiteral("by b")), "saved");
    }

    QTemporaryDir tmp;
    const QString dir = siteFolder(tmp);
    const QString xml = QDir(dir).filePath(QStringLiteral("report.xml"));
    const QString lock = ReportFile::lockPath(xml);
    ASSERT_EQ(saveAs(a, xml, QStringLiteral("first")), "saved");
    ASSERT_EQ(::chmod(QFile::encodeName(xml).constData(), 0664), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(lock).constData(), 0600), 0);
    EXPECT_TRUE(saveAs(b, xml, QStringLiteral("refused")).endsWith(QStringLiteral("chmod 660 '%1'.").arg(lock)));
    EXPECT_EQ(saveAs(a, xml, QStringLiteral("by a")), "saved");
    EXPECT_EQ(modeOf(lock), 0660u) << "widened by its owner's save";
    EXPECT_EQ(saveAs(b, xml, QStringLiteral("by b")), "saved");
}

// The lock of report.xml is for those who may write the folder: the group's with read and write,
// whatever the umask of the member who made it, and no one else's, since a user outside the group
// who could open it could hold it (for reading too) and stop the group's saves. That user is told
// which lock and to join the folder's group. A lock left open to everyone is narrowed by its maker's
// next save.
TEST(SharedFolder, TheLockOfReportXmlIsTheFolderGroupsAlone)
{
    if (const QString why = testsupport::rootOnly(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    const SiteUser outsider{61005, 61005, {}, 022};
    const struct {
        const char *name;
        mode_t umask;
        mode_t leftBefore;   // the mode of a lock a left earlier; 0 for none
    } cases[] = {{"umask 022", 022, 0}, {"umask 077", 077, 0}, {"umask 000", 000, 0},
                 {"a lock left open to everyone", 022, 0666}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir tmp;
        const QString dir = siteFolder(tmp);
        const QString xml = QDir(dir).filePath(QStringLiteral("report.xml"));
        const QString lock = ReportFile::lockPath(xml);
        const SiteUser a = user(61001, c.umask), b = user(61002, 022);
        if (c.leftBefore) {
            const QByteArray p = QFile::encodeName(lock);
            const int fd = ::open(p.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            ::close(fd);
            ASSERT_EQ(::chown(p.constData(), a.uid, kSiteGroup), 0);
            ASSERT_EQ(::chmod(p.constData(), c.leftBefore), 0);
        }
        EXPECT_EQ(saveAs(a, xml, QStringLiteral("by a")), "saved");
        ASSERT_EQ(::chmod(QFile::encodeName(xml).constData(), 0664), 0);   // the lock alone varies
        gid_t gid = 0;
        EXPECT_EQ(modeOf(lock, &gid), 0660u);
        EXPECT_EQ(gid, kSiteGroup);
        EXPECT_EQ(saveAs(b, xml, QStringLiteral("by b")), "saved") << "a member of the group takes a's lock";

        EXPECT_EQ(testsupport::runAs(outsider, [&] {
            for (const int how : {O_RDWR, O_RDONLY}) {
                const int fd = ::open(QFile::encodeName(lock).constData(), how | O_CLOEXEC);
                if (fd >= 0 || errno != EACCES)
                    return 1;
            }
            return 0;
        }), 0) << "a user outside the group opens the lock";
        EXPECT_EQ(saveAs(outsider, xml, QStringLiteral("by an outsider")),
                  QString::fromUtf8("Невозможно записать файл отчетов '%1': файл блокировки '%2' недоступен: "
                                    "доступ запрещен. %3")
                      .arg(xml, lock, QString::fromUtf8(kJoinWorkingFolderGroup).arg(61005).arg(kSiteGroup)));
    }
}

// A report.xml of one member that the others may only read (0640): the folder's write right would
// let another member's save replace it, and make it that member's. The save is refused naming the
// file, and the file keeps its bytes, owner and mode.
TEST(SharedFolder, AReportFileItsUserMayOnlyReadIsNotReplaced)
{
    if (const QString why = testsupport::rootOnly(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    QTemporaryDir tmp;
    const QString dir = siteFolder(tmp);
    const QString xml = QDir(dir).filePath(QStringLiteral("report.xml"));
    const SiteUser a = user(61001, 002), b = user(61002, 002);
    ASSERT_EQ(saveAs(a, xml, QStringLiteral("by a")), "saved");
    ASSERT_EQ(::chmod(QFile::encodeName(xml).constData(), 0640), 0);
    const QByteArray bytes = [&] {
        QFile f(xml);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    const QString message = saveAs(b, xml, QStringLiteral("by b"));
    EXPECT_TRUE(message.startsWith(QString::fromUtf8("Невозможно записать файл отчетов '%1': ").arg(xml)))
        << message.toStdString();
    QFile f(xml);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), bytes);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(xml).constData(), &st), 0);
    EXPECT_EQ(st.st_uid, a.uid);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(QDir(dir).entryList(QDir::Files | QDir::Hidden), QStringList({".report.xml.lock", "report.xml"}));
}

// Report.dbf left as another user's alone: the run says so in the program's language, names the
// file, and what the folder needs; no word of the table layer's own.
TEST(SharedFolder, AReportTableOfAnotherUserIsNamedWithWhatTheFolderNeeds)
{
    if (const QString why = testsupport::rootOnly(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    QTemporaryDir tmp;
    const QString dir = siteFolder(tmp);
    tables::ensureReportTable(dir);
    const QString report = QDir(dir).filePath(QStringLiteral("Report.dbf"));
    ASSERT_EQ(::chown(QFile::encodeName(report).constData(), 61001, kSiteGroup), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(report).constData(), 0644), 0);
    const QString message = messageAs(user(61002, 002), [&] {
        reports::ReportEngine engine(dir, std::make_unique<reports::FolderSource>(dir));
        return engine.run(aRun()).message;
    });
    EXPECT_EQ(message, QString::fromUtf8("Невозможно открыть таблицу 'Отчет': доступ запрещен (файл '%1'). %2")
                           .arg(report, QString::fromUtf8(kAdvice)));
}

// A working folder the user may read but not write, its report.xml and lock open to everyone: the
// save says why in the program's words, names the folder that refused and what it needs.
TEST(SharedFolder, ASaveIntoAFolderTheUserMayNotWriteNamesTheFolderAndWhatItNeeds)
{
    if (const QString why = testsupport::rootOnly(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    QTemporaryDir tmp;
    const QString dir = siteFolder(tmp);
    const QString xml = QDir(dir).filePath(QStringLiteral("report.xml"));
    {
        ReportFile file(xml);
        file.open();
    }
    for (const QString &path : {xml, ReportFile::lockPath(xml)})
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0666), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(dir).constData(), 02755), 0);
    const QString message = saveAs(user(61002, 002), xml, QStringLiteral("x"));
    EXPECT_EQ(message, QString::fromUtf8("Невозможно записать файл отчетов '%1': доступ запрещен (папка '%2'). %3")
                           .arg(xml, dir, QString::fromUtf8(kWorkingFolderAdvice)));
}

// A user outside the group of the database folder and of the working folder, both of which have
// the rights: a report run and a save name the user and the group and what an administrator does,
// in the interface language.
TEST(SharedFolder, AUserOutsideTheFoldersGroupIsToldToJoinIt)
{
    if (const QString why = testsupport::rootOnly(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    const SiteUser outsider{61005, 61005, {}, 022};
    const struct {
        const char *language;
        const char *run;    // %1 Report.dbf
        const char *save;   // %1 report.xml, %2 its lock
    } cases[] = {
        {"Rus_rpt.ini",
         "Невозможно открыть таблицу 'Отчет': доступ запрещен (файл '%1'). Пользователь 61005 не входит в группу 61000, "
         "которой принадлежит папка базы данных. Администратор добавляет его в эту группу командой sudo usermod -aG 61000 "
         "61005, после чего пользователь входит в систему заново.",
         "Невозможно записать файл отчетов '%1': файл блокировки '%2' недоступен: доступ запрещен. Пользователь 61005 не "
         "входит в группу 61000, которой принадлежит рабочая папка программы отчетов. Администратор добавляет его в эту "
         "группу командой sudo usermod -aG 61000 61005, после чего пользователь входит в систему заново."},
        {"Eng_rpt.ini",
         "Cannot open the table 'Report': access denied (file '%1'). User 61005 is not a member of group 61000, which the "
         "database folder belongs to. An administrator adds the user to that group with the command sudo usermod -aG 61000 "
         "61005, and the user then logs in again.",
         "Cannot write the report file '%1': the lock file '%2' cannot be used: access denied. User 61005 is not a member "
         "of group 61000, which the reports program's working folder belongs to. An administrator adds the user to that "
         "group with the command sudo usermod -aG 61000 61005, and the user then logs in again."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.language);
        QTemporaryDir tmp;
        const QString dir = siteFolder(tmp);
        tables::ensureReportTable(dir);
        const QString report = QDir(dir).filePath(QStringLiteral("Report.dbf"));
        ASSERT_EQ(::chown(QFile::encodeName(report).constData(), 61001, kSiteGroup), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(report).constData(), 0664), 0);
        const QString xml = QDir(dir).filePath(QStringLiteral("report.xml"));
        ASSERT_EQ(saveAs(user(61001, 002), xml, QStringLiteral("by a member")), "saved");
        EXPECT_EQ(messageAs(outsider, [&] {
                      reports::ReportEngine engine(dir, std::make_unique<reports::FolderSource>(dir), useLanguage(c.language));
                      return engine.run(aRun()).message;
                  }),
                  QString::fromUtf8(c.run).arg(report));
        EXPECT_EQ(saveAs(outsider, xml, QStringLiteral("by an outsider"), c.language),
                  QString::fromUtf8(c.save).arg(xml, ReportFile::lockPath(xml)));
    }
}

