#include "platform/db/aliases.h"
#include "platform/db/dbf.h"
#include "platform/text/cp1251.h"

#include "support/editorforms.h"
#include "support/tempdir.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using db::AliasRegistry;
using db::DbError;
using testsupport::writeAll;

TEST(Aliases, DirectoryOfAnAliasWithoutRegardToCase)
{
    QTemporaryDir dir;
    QDir(dir.path()).mkdir("data");
    const QString ini = dir.filePath("aliases.ini");
    writeAll(ini, "[ALIASES]\r\nCounter=" + QFile::encodeName(dir.filePath("data")) + "\r\nGone=" +
                      QFile::encodeName(dir.filePath("nowhere")) + "\r\nEmpty=\r\n");
    AliasRegistry r(ini);
    for (const char *alias : {"Counter", "COUNTER", "counter"})
        EXPECT_EQ(r.directory(alias), dir.filePath("data")) << alias;
    // Unknown, missing directory, empty: one and the same failure.
    for (const char *alias : {"X", "Gone", "Empty", ""}) {
        SCOPED_TRACE(alias);
        try {
            r.directory(alias);
            FAIL();
        } catch (const DbError &e) {
            EXPECT_EQ(e.reason(), "cannot open");
            EXPECT_EQ(e.object(), alias);
        }
        EXPECT_FALSE(r.exists(alias));
    }
    EXPECT_EQ(r.aliases(), QStringList({"Counter", "Gone", "Empty"}));
    // A registry that does not exist knows no alias.
    EXPECT_FALSE(AliasRegistry(dir.filePath("none.ini")).exists("Counter"));
}

// A registry saved by another editor: the mark and the line ends hide no alias, and an added
// alias keeps the file's form and its one [ALIASES].
TEST(Aliases, ARegistryInEveryEditorsForm)
{
    QTemporaryDir dir;
    QDir(dir.path()).mkpath("Склад/data");
    const QString data = dir.filePath("Склад/data");
    const QString ini = dir.filePath("aliases.ini");
    for (const testsupport::EditorForm &form : testsupport::editorForms()) {
        SCOPED_TRACE(form.name);
        writeAll(ini, testsupport::savedAs(form, "[ALIASES]\nOvimetra=" + data + "\nOther=/nowhere\n"));
        AliasRegistry r(ini);
        EXPECT_EQ(r.directory("OVIMETRA"), data);
        EXPECT_EQ(r.aliases(), QStringList({"Ovimetra", "Other"}));
        r.setDirectory("Second", data);
        EXPECT_EQ(testsupport::readAll(ini),
                  testsupport::savedAs(form, "[ALIASES]\nOvimetra=" + data + "\nOther=/nowhere\nSecond=" + data + "\n"));
    }
}

TEST(Aliases, SettingAnAliasCreatesTheRegistry)
{
    QTemporaryDir dir;
    AliasRegistry r(dir.filePath("sub/ovimetra/aliases.ini"));
    r.setDirectory("Counter", dir.path());
    EXPECT_EQ(r.directory("counter"), QDir::cleanPath(dir.path()));
}

TEST(Aliases, RegistryPathFromTheEnvironment)
{
    const QByteArray oldAliases = qgetenv("OVIMETRA_ALIASES");
    const QByteArray oldXdg = qgetenv("XDG_CONFIG_HOME");
    qputenv("OVIMETRA_ALIASES", "/tmp/x/aliases.ini");
    EXPECT_EQ(AliasRegistry::defaultPath(), "/tmp/x/aliases.ini");
    qunsetenv("OVIMETRA_ALIASES");
    qputenv("XDG_CONFIG_HOME", "/tmp/cfg");
    EXPECT_EQ(AliasRegistry::defaultPath(), "/tmp/cfg/ovimetra/aliases.ini");
    qunsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(AliasRegistry::defaultPath(), QDir::home().filePath(".config/ovimetra/aliases.ini"));
    if (!oldAliases.isEmpty()) qputenv("OVIMETRA_ALIASES", oldAliases);
    if (!oldXdg.isEmpty()) qputenv("XDG_CONFIG_HOME", oldXdg);
}

// A user's file before one that only fills a gap: the first file naming the alias with a folder
// that exists gives it; a name the first file lacks comes from the next; writes go to the first.
TEST(Aliases, SeveralFilesAreLookedInInTheirOrder)
{
    QTemporaryDir dir;
    for (const char *sub : {"own", "sample", "other"})
        QDir(dir.path()).mkdir(sub);
    const QString user = dir.filePath("user.ini"), fallback = dir.filePath("fallback.ini");
    writeAll(user, "[ALIASES]\r\nSite=" + QFile::encodeName(dir.filePath("own")) + "\r\nGone=" +
                       QFile::encodeName(dir.filePath("nowhere")) + "\r\n");
    writeAll(fallback, "[ALIASES]\r\nsite=" + QFile::encodeName(dir.filePath("sample")) + "\r\nDemo=" +
                           QFile::encodeName(dir.filePath("sample")) + "\r\nGone=" +
                           QFile::encodeName(dir.filePath("other")) + "\r\n");
    AliasRegistry r(QStringList{user, fallback});
    const struct {
        const char *alias;
        const char *folder;   // nullptr: unknown
    } cases[] = {
        {"SITE", "own"}, {"Demo", "sample"}, {"Gone", "other"}, {"Else", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.alias);
        if (c.folder)
            EXPECT_EQ(r.directory(c.alias), dir.filePath(c.folder));
        else
            EXPECT_FALSE(r.exists(c.alias));
    }
    EXPECT_EQ(r.aliases(), QStringList({"Site", "Gone", "Demo"}));
    r.setDirectory("New", dir.filePath("other"));
    EXPECT_TRUE(AliasRegistry(user).exists("New"));
    EXPECT_FALSE(AliasRegistry(fallback).exists("New"));

    // The environment lists them as PATH does; empty entries are no files.
    const QByteArray old = qgetenv("OVIMETRA_ALIASES");
    qputenv("OVIMETRA_ALIASES", (":" + user + "::" + fallback + ":").toLocal8Bit());
    EXPECT_EQ(AliasRegistry::defaultPaths(), QStringList({user, fallback}));
    EXPECT_EQ(AliasRegistry::defaultPath(), user);
    EXPECT_EQ(AliasRegistry().directory("demo"), dir.filePath("sample"));
    if (old.isEmpty())
        qunsetenv("OVIMETRA_ALIASES");
    else
        qputenv("OVIMETRA_ALIASES", old);
}

TEST(Aliases, NameRules)
{
    const struct {
        QString text;
        bool fits;
    } cases[] = {
        {"Ovimetra", true},
        {"", true},   // names nothing; opening reports it
        {"  Counter 2  ", true},
        {QString::fromUtf8("База_2026"), true},
        {QString(64, u'a'), true},
        {"  " + QString(64, u'a') + "  ", true},
        {QString(65, u'a'), false},
        {QString(5 * 1024 * 1024, u'a'), false},
        {"a=b", false},
        {"[a", false},
        {"a;b", false},
        {"a]", false},
        {QString("a") + QChar(7) + "b", false},
        {"a\tb", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.left(80).toStdString());
        EXPECT_EQ(db::AliasRegistry::fitsNameRules(c.text), c.fits);
    }
}

// An unknown alias and one whose folders are all missing fail differently: the second names the
// folder and the file of its first line, so that the user knows what to attach or correct.
TEST(Aliases, AFolderMissingIsToldFromAnUnknownName)
{
    QTemporaryDir dir;
    QDir(dir.path()).mkdir("there");
    const QString user = dir.filePath("user.ini"), fallback = dir.filePath("fallback.ini");
    const QString gone = dir.filePath("gone"), lost = dir.filePath("lost"), there = dir.filePath("there");
    writeAll(user, "[ALIASES]\r\nSite=" + QFile::encodeName(gone) + "\r\nMoved=" + QFile::encodeName(gone) +
                       "\r\nEmpty=\r\n");
    writeAll(fallback, "[ALIASES]\r\nSITE=" + QFile::encodeName(there) + "\r\nMoved=" + QFile::encodeName(lost) +
                           "\r\nOnly=" + QFile::encodeName(lost) + "\r\n");
    const AliasRegistry r(QStringList{user, fallback});
    const struct {
        const char *alias;
        QList<db::AliasEntry> entries;
        const char *missing;   // the folder AliasFolderMissing names, nullptr: found or unknown
        QString file;
    } cases[] = {
        {"site", {{user, gone}, {fallback, there}}, nullptr, {}},
        {"Moved", {{user, gone}, {fallback, lost}}, "gone", user},
        {"only", {{fallback, lost}}, "lost", fallback},
        {"Empty", {}, nullptr, {}},
        {"Else", {}, nullptr, {}},
        {"", {}, nullptr, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.alias);
        EXPECT_EQ(r.entries(c.alias), c.entries);
        try {
            const QString found = r.directory(c.alias);
            EXPECT_EQ(found, there);
        } catch (const db::AliasFolderMissing &e) {
            ASSERT_TRUE(c.missing);
            EXPECT_EQ(e.directory(), dir.filePath(c.missing));
            EXPECT_EQ(e.file(), c.file);
            EXPECT_EQ(e.object(), c.alias);
        } catch (const DbError &e) {
            EXPECT_FALSE(c.missing) << "an unknown name, not a missing folder";
            EXPECT_TRUE(c.entries.isEmpty());
            EXPECT_EQ(e.reason(), "cannot open");
        }
    }
}

// An alias file in 1251 that names a Cyrillic folder, with a line added by `echo >>` from a
// UTF-8 terminal: every alias names its folder, and a later write keeps both lines' meaning.
TEST(Aliases, ALineAddedInUtf8ToA1251FileNamesItsFolder)
{
    QTemporaryDir dir;
    const QString first = dir.filePath(QString::fromUtf8("папка-1")), second = dir.filePath(QString::fromUtf8("папка-2"));
    QDir().mkpath(first);
    QDir().mkpath(second);
    const QString ini = dir.filePath("aliases.ini");
    AliasRegistry(ini).setDirectory(QString::fromUtf8("Склад"), first);
    const QByteArray written = testsupport::readAll(ini);
    ASSERT_EQ(written, "[ALIASES]\r\n" + text::toCp1251(QString::fromUtf8("Склад=") + first) + "\r\n") << "1251, as before";
    const QByteArray echoed = (QString::fromUtf8("Другая=") + second + "\n").toUtf8();
    writeAll(ini, written + echoed);

    AliasRegistry r(ini);
    EXPECT_EQ(r.directory(QString::fromUtf8("ДРУГАЯ")), second);
    EXPECT_EQ(r.directory(QString::fromUtf8("склад")), first);
    EXPECT_EQ(r.aliases(), QStringList({QString::fromUtf8("Склад"), QString::fromUtf8("Другая")}));

    // A new alias in the file's form (1251); the lines it does not change keep their bytes.
    r.setDirectory(QString::fromUtf8("Третья"), first);
    EXPECT_EQ(testsupport::readAll(ini),
              written + echoed + text::toCp1251(QString::fromUtf8("Третья=") + first) + "\r\n");
    EXPECT_EQ(r.directory(QString::fromUtf8("Другая")), second);
    // A name the file cannot hold: refused, naming the file and the character; nothing written.
    const QByteArray before = testsupport::readAll(ini);
    for (const bool check : {true, false}) {
        try {
            if (check)
                r.checkDirectory(QString::fromUtf8("Straße"), first);
            else
                r.setDirectory(QString::fromUtf8("Straße"), first);
            ADD_FAILURE() << "not refused";
        } catch (const DbError &e) {
            EXPECT_EQ(e.object(), ini);
            EXPECT_TRUE(e.message().contains(QString::fromUtf8("ß (U+00DF)"))) << e.what();
        }
    }
    EXPECT_EQ(testsupport::readAll(ini), before);
}
