// ovimetra-sampledb as an operator runs it: the database of a new site with --empty, and the
// refusals that leave a folder as it was.

#include "common/tables.h"
#include "platform/db/aliases.h"
#include "platform/db/dbf.h"
#include "platform/text/cp1251.h"
#include "support/sanitizer.h"
#include "support/tempdir.h"
#include "tools/sample-db/sampledb.h"

#include <QDirIterator>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>

using testsupport::readAll;
using testsupport::writeAll;

namespace {

// exitCode stays -1 unless run fills it in from the finished process.
struct Outcome {
    int exitCode = -1;
    QString out, err;
};

// Each test gets its own temporary home, which holds the alias file, the site folder and, for
// unnamed runs, HOME and the configuration folder.
class SampleDbTool : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The whole test is skipped, not failed, when built with the thread sanitizer.
        if (testsupport::underThreadSanitizer)
            GTEST_SKIP() << "the thread sanitizer cannot follow the start of another program";
    }
    // With the alias file named by OVIMETRA_ALIASES, or else at its place in a home of the test's own.
    Outcome run(const QStringList &args, bool named = true)
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (named) {
            // The alias file is the one inside the temporary home, so the tool never touches a
            // real one.
            env.insert("OVIMETRA_ALIASES", aliases());
        } else {
            // Without the variable, the tool is expected to look in the configuration folder under
            // the temporary HOME, the place ANameIsWrittenAsGivenOrRefused writes to.
            env.remove("OVIMETRA_ALIASES");
            env.insert("HOME", home.path());
            env.insert("XDG_CONFIG_HOME", home.filePath("config"));
        }
        p.setProcessEnvironment(env);
        p.start(OVI_SAMPLEDB_BINARY, args);
        // A run that does not finish within 60 seconds fails the test but still returns the
        // outcome read so far.
        EXPECT_TRUE(p.waitForFinished(60000));
        return {p.exitCode(), QString::fromLocal8Bit(p.readAllStandardOutput()),
                QString::fromLocal8Bit(p.readAllStandardError())};
    }
    QString aliases() const { return home.filePath("aliases.ini"); }
    QString db() const { return home.filePath("site"); }

    // Every file of a folder with its bytes.
    static std::map<QString, QByteArray> contents(const QString &dir)
    {
        std::map<QString, QByteArray> all;
        // Hidden files and subfolders are included, so any file the tool adds, removes or changes
        // anywhere in the home shows up when two results are compared. Folders themselves are not
        // listed.
        QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            all[path] = readAll(path);
        }
        return all;
    }

    QTemporaryDir home;
};

} // namespace

TEST_F(SampleDbTool, EmptyDatabaseHoldsTheDirectoriesAndHall99Only)
{
    // The database folder comes first, then the options.
    const Outcome r = run({db(), "--empty", "--alias", "Site"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("empty database")) << r.out.toStdString();

    // Sorted by name, so the list compares in a fixed order.
    QStringList files = QDir(db()).entryList(QDir::Files, QDir::Name);
    EXPECT_EQ(files, QStringList({"Sp_area.cdx", "Sp_area.dbf", "Sp_count.cdx", "Sp_count.dbf", "Sp_door.cdx",
                                  "Sp_door.dbf"}))
        << "no day tables, no Report.dbf";
    // Done before any directory table is opened below.
    tables::registerIndexTags();
    const db::Table halls = tables::openDirectoryTable(db(), tables::spArea());
    // Exactly one hall, number 99; the count and door tables are empty.
    ASSERT_EQ(halls.recordCount(), 1u);
    EXPECT_EQ(halls.value(0, halls.fieldIndex("NUM_AREA")).text(), "99");
    EXPECT_EQ(tables::openDirectoryTable(db(), tables::spCount()).recordCount(), 0u);
    const db::Table doors = tables::openDirectoryTable(db(), tables::spDoor());
    EXPECT_EQ(doors.recordCount(), 0u);
    EXPECT_GE(doors.fieldIndex("BLOCK_TIME"), 0) << "a door table of today's layout";
    // The hall table's last field is CAPACITY, numeric, seven wide and without decimals.
    EXPECT_EQ(halls.fields().back(), (db::FieldDef{"CAPACITY", 'N', 7, 0})) << "a hall table with capacities";
    EXPECT_TRUE(halls.value(0, halls.fieldIndex("CAPACITY")).isNull()) << "hall 99 without one";
    for (const tables::PackEntry &table : tables::packTables()) {
        // Tables that were not made are skipped; an empty result from IndexDamage means the
        // table's indexes match it.
        if (!db::Table::find(db(), table.fileName).isEmpty()) {
            EXPECT_EQ(tables::IndexDamage(db(), table), "") << table.fileName.toStdString();
        }
    }

    // Registered as "Site" but found as "site": the lookup does not depend on letter case.
    EXPECT_EQ(db::AliasRegistry(aliases()).directory("site"), db());
}

// Whatever is refused leaves the folder and the alias file byte for byte as they were.
TEST_F(SampleDbTool, RefusalsWriteNothing)
{
    // The folder that the aliases in the refusal cases name instead of the site.
    QDir().mkpath(home.filePath("old"));
    const struct {
        const char *name;
        QStringList args;
        // An empty string makes a whole empty database with the library; a file name puts that one
        // file, holding "held", into the folder; nullptr leaves no folder at all.
        const char *prepare;   // a file put into the folder first, or nothing
        const char *aliasLine; // the alias file's line, %1 the temporary folder
        const char *says;      // %1 the temporary folder, %2 the alias file
        // 1 when the folder or the alias file is refused, 2 for a wrong command line.
        int exitCode;
    } cases[] = {
        {"a database already there", {"--empty", "--alias", "Site"}, "", "Other=/nowhere", "already holds Sp_count.dbf", 1},
        {"one table there, another spelling", {"--empty", "--alias", "Site"}, "SP_AREA.DBF", "Other=/nowhere",
         "already holds Sp_area.dbf", 1},
        {"an index left alone", {"--empty", "--alias", "Site"}, "sp_door.cdx", "Other=/nowhere",
         "already holds Sp_door.cdx", 1},
        {"the sample over a table", {"--alias", "Site"}, "Sp_area.dbf", "Other=/nowhere", "already holds Sp_area.dbf", 1},
        {"--port means nothing without controllers", {"--empty", "--port", "4"}, nullptr, "Other=/nowhere", "--port", 2},
        {"no name", {"--empty", "--alias", "a=b"}, nullptr, "Other=/nowhere", "cannot be an alias name", 2},
        {"the alias names another folder", {"--empty", "--alias", "Site"}, nullptr, "SITE=%1/old",
         "the alias Site already names %1/old (in %2), not %1/site; nothing was written.\n"
         "To put %1/site under this alias, run again with --replace-alias", 1},
        {"the default alias names another folder", {}, nullptr, "Ovimetra=%1/old",
         "the alias Ovimetra already names %1/old (in %2)", 1},
        {"the alias names a folder that does not exist", {"--alias", "Site"}, nullptr, "Site=%1/gone",
         "the alias Site already names %1/gone, a folder that does not exist (in %2)", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from no site folder and an alias file holding just its one line,
        // CRLF-ended, with %1 replaced by the temporary home.
        QDir(db()).removeRecursively();
        QFile::remove(aliases());
        writeAll(aliases(), "[ALIASES]\r\n" + QFile::encodeName(QString::fromUtf8(c.aliasLine).replace("%1", home.path())) + "\r\n");
        if (c.prepare && !*c.prepare)
            sample::createEmptyDatabase(db());
        else if (c.prepare)
            writeAll(QDir(db()).filePath(c.prepare), "held");
        // Taken after the preparation, so it holds the alias file and any prepared folder exactly
        // as the tool found them.
        const auto before = contents(home.path());
        // The default-alias case passes no options, only the folder.
        const Outcome r = run(QStringList{db()} << c.args);
        EXPECT_EQ(r.exitCode, c.exitCode);
        const QString says = QString::fromUtf8(c.says).replace("%1", home.path()).replace("%2", aliases());
        EXPECT_TRUE(r.err.contains(says)) << r.err.toStdString();
        // Byte for byte, every file under the home, including the alias file.
        EXPECT_EQ(contents(home.path()), before);
        // A refusal with no prepared folder must not leave an empty one behind: an empty folder
        // holds no files, so the comparison above would not notice it.
        EXPECT_FALSE(QFileInfo::exists(db()) && c.exitCode == 1 && !c.prepare) << "no folder made";
    }
}

// The alias names the new database: registered when new, left when it names the folder already,
// changed only when asked to.
TEST_F(SampleDbTool, AnAliasNamesTheNewDatabaseOrIsChangedOnlyWhenAsked)
{
    // The folder the alias already names in the "another folder" case.
    QDir().mkpath(home.filePath("old"));
    const struct {
        const char *name;
        const char *aliasLine;   // %1 the temporary folder
        QStringList args;
        const char *says;
        const char *folder;      // the alias's folder afterwards, in the temporary folder
        // False where the tool is expected to add or change the alias line.
        bool fileKept;           // the alias file byte for byte as it was
    } cases[] = {
        {"a new alias", "Other=/nowhere", {"--alias", "Site"}, "alias Site registered", "site", false},
        {"already naming the folder", "site=%1/site", {"--alias", "Site"}, "alias Site already registered", "site", true},
        {"already naming the folder, asked to replace", "Site=%1/site", {"--alias", "Site", "--replace-alias"},
         "alias Site already registered", "site", true},
        {"naming another folder, replaced", "Site=%1/old", {"--alias", "Site", "--replace-alias"},
         "alias Site now names it", "site", false},
        {"naming a missing folder, replaced", "Site=%1/gone", {"--replace-alias", "--alias", "Site"},
         "alias Site now names it", "site", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QDir(db()).removeRecursively();
        QFile::remove(aliases());
        writeAll(aliases(), "[ALIASES]\r\n" + QFile::encodeName(QString::fromUtf8(c.aliasLine).replace("%1", home.path())) + "\r\n");
        // The exact bytes the tool found, for the fileKept comparison.
        const QByteArray before = readAll(aliases());
        const Outcome r = run(QStringList{db(), "--empty"} << c.args);
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_TRUE(r.out.contains(c.says)) << r.out.toStdString();
        // In every case, the alias ends up naming the new site folder.
        EXPECT_EQ(db::AliasRegistry(aliases()).directory("Site"), home.filePath(c.folder));
        EXPECT_EQ(readAll(aliases()) == before, c.fileKept);
        // The database is made whether the alias was new, kept or replaced.
        EXPECT_TRUE(QFileInfo::exists(QDir(db()).filePath("Sp_count.dbf")));
    }
}

// No name is written as '?': a new alias file, or one of ASCII alone, takes a name 1251 lacks in
// UTF-8 and reads it back; a file that holds 1251 text cannot hold it, and the tool says which
// character and which file, and writes nothing at all.
TEST_F(SampleDbTool, ANameIsWrittenAsGivenOrRefused)
{
    // A folder whose name has a letter outside ASCII.
    const QString folder = home.filePath(QString::fromUtf8("Müller-db"));
    // Where an unnamed run, with HOME and XDG_CONFIG_HOME in the temporary home, is expected to
    // find the alias file.
    const QString file = home.filePath("config/ovimetra/aliases.ini");
    const QByteArray cyrillic = "[ALIASES]\r\n" + text::toCp1251(QString::fromUtf8("Склад=/srv/склад")) + "\r\n";
    // The line expected from the tool: the alias and folder in UTF-8.
    const QByteArray line = QString::fromUtf8("Straße=%1").arg(folder).toUtf8();
    const struct {
        const char *name;
        QByteArray before;   // the alias file, empty: none
        // Against an ASCII file, the tool is expected to keep the file's LF line endings for the
        // line it adds; a new file gets CRLF.
        QByteArray after;    // empty: refused
    } cases[] = {
        {"no alias file", "", "[ALIASES]\r\n" + line + "\r\n"},
        {"an alias file of ASCII", "[ALIASES]\nOvimetra=/srv/db\n", "[ALIASES]\nOvimetra=/srv/db\n" + line + "\n"},
        {"an alias file in 1251", cyrillic, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QDir(folder).removeRecursively();
        // The whole configuration folder goes, so a case with no "before" really starts without an
        // alias file.
        QDir(home.filePath("config")).removeRecursively();
        if (!c.before.isEmpty())
            writeAll(file, c.before);
        const Outcome r = run({folder, "--empty", "--alias", QString::fromUtf8("Straße")}, false);
        if (!c.after.isEmpty()) {
            ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
            EXPECT_TRUE(r.out.contains(QString::fromUtf8("alias Straße registered"))) << r.out.toStdString();
            EXPECT_EQ(readAll(file), c.after);
            // Looked up in letter case other than that registered.
            EXPECT_EQ(db::AliasRegistry(file).directory(QString::fromUtf8("STRAßE")),
                      folder);
            continue;
        }
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(r.err.contains(file)) << r.err.toStdString();
        // The refusal names the character and its code point.
        EXPECT_TRUE(r.err.contains(QString::fromUtf8("ß (U+00DF)"))) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains("nothing was written")) << r.err.toStdString();
        // The 1251 file is left as it was and no database folder is made.
        EXPECT_EQ(readAll(file), c.before);
        EXPECT_FALSE(QFileInfo::exists(folder)) << "no database made";
    }
    // Russian names go into a 1251 file in 1251, as before.
    QDir(home.filePath("config")).removeRecursively();
    writeAll(file, cyrillic);
    const QString russian = home.filePath(QString::fromUtf8("папка"));
    // A Russian alias and folder, both representable in 1251.
    const Outcome r = run({russian, "--empty", "--alias", QString::fromUtf8("Другая")}, false);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    // The new line is added in 1251 with CRLF, after the file's existing bytes.
    EXPECT_EQ(readAll(file), cyrillic + text::toCp1251(QString::fromUtf8("Другая=") + russian) + "\r\n");
    // Found by the lower-case form of the name.
    EXPECT_EQ(db::AliasRegistry(file).directory(QString::fromUtf8("другая")), russian);
}
