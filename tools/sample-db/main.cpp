// ovimetra-sampledb: creates a sample database for demonstrations, or with --empty the database
// of a new site, and registers its alias.

#include "platform/db/aliases.h"
#include "platform/db/dbf.h"
#include "tools/sample-db/sampledb.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>
#include <cstring>

// Creates either the demonstration database or, with --empty, a new site's database in DIR, and
// registers DIR under an alias in the alias registry. Command-line errors return 2. An alias that
// already names another folder returns 1, as does any db::DbError. Every check runs before
// anything is written. The order is: alias lookup, registry.checkDirectory, creating the database,
// then registry.setDirectory. So a failed creation leaves the alias file untouched.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QString dir, alias = QStringLiteral("Ovimetra");
    int port = 3;
    bool empty = false, portGiven = false, replace = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "-h") || !std::strcmp(argv[i], "--help")) {
            std::puts("Usage: ovimetra-sampledb DIR [--port N] [--alias NAME [--replace-alias]]\n"
                      "       ovimetra-sampledb DIR --empty [--alias NAME [--replace-alias]]\n"
                      "       ovimetra-sampledb --help\n"
                      "\n"
                      "Creates the directory tables in DIR with hall 99 and a demonstration installation\n"
                      "(three halls, two controllers 01:000001 and 02:000002 on COM port N, default 3) with\n"
                      "the day tables of the last 90 days before today.\n"
                      "With --empty: the database of a new site, the directory tables with their indexes\n"
                      "and hall 99 only (the hall the controllers' start events are stored under); enter\n"
                      "the halls, controllers and doors in the server's directories.\n"
                      "Either way DIR is registered under the alias NAME (default Ovimetra) in the alias\n"
                      "file ($OVIMETRA_ALIASES, else $XDG_CONFIG_HOME/ovimetra/aliases.ini, else\n"
                      "~/.config/ovimetra/aliases.ini) when the alias is not registered yet.\n"
                      "An alias that already names another directory is refused, unless --replace-alias is\n"
                      "given: then its line in the (first) alias file names DIR.\n"
                      "A DIR that already holds a directory table (Sp_count, Sp_door, Sp_area) is refused.\n"
                      "Whatever is refused, nothing is written.");
            return 0;
        }
        if (!std::strcmp(argv[i], "--port") && i + 1 < argc) {
            // A value that is not a number gives atoi 0, which the range check below rejects as an
            // out-of-range port.
            port = std::atoi(argv[++i]);
            portGiven = true;
        } else if (!std::strcmp(argv[i], "--empty"))
            empty = true;
        else if (!std::strcmp(argv[i], "--replace-alias"))
            replace = true;
        else if (!std::strcmp(argv[i], "--alias") && i + 1 < argc)
            alias = QString::fromLocal8Bit(argv[++i]);
        else if (dir.isEmpty() && argv[i][0] != '-')
            dir = QDir(QString::fromLocal8Bit(argv[i])).absolutePath();
        else {
            std::fprintf(stderr, "ovimetra-sampledb: unknown argument %s (see --help)\n", argv[i]);
            return 2;
        }
    }
    // The port is checked even with --empty. There its default of 3 always passes.
    if (dir.isEmpty() || port < 1 || port > 99) {
        std::fputs("ovimetra-sampledb: give the database directory (see --help)\n", stderr);
        return 2;
    }
    if (empty && portGiven) {
        std::fputs("ovimetra-sampledb: --port is for the sample's controllers; an empty database has none\n", stderr);
        return 2;
    }
    // fitsNameRules alone does not reject a name of blanks, so the trimmed test does.
    if (!db::AliasRegistry::fitsNameRules(alias) || alias.trimmed().isEmpty()) {
        std::fprintf(stderr, "ovimetra-sampledb: %s cannot be an alias name (at most 64 characters, none of =[];)\n",
                     qPrintable(alias));
        return 2;
    }
    try {
        db::AliasRegistry registry;
        // The alias is checked before anything is written: a database under an alias that names
        // another folder would not be the one the programs open. They take the first line whose
        // folder exists, as DIR will; with none, the first line is the one to correct.
        const QList<db::AliasEntry> named = registry.entries(alias);
        // A line is taken when its folder exists or when it already names DIR, even though DIR may
        // not exist yet.
        const auto opened = std::find_if(named.begin(), named.end(), [&dir](const db::AliasEntry &e) {
            return QFileInfo(e.directory).isDir() || QDir(e.directory) == QDir(dir);
        });
        // For example, with two lines for the alias, the first naming a missing folder and the
        // second an existing one, line is the second. If neither folder exists and neither is DIR,
        // line is the first. With no lines at all, line is null and the alias is simply
        // registered.
        const db::AliasEntry *line = opened != named.end() ? &*opened : named.isEmpty() ? nullptr : &named.front();
        // Here known means the chosen line already names DIR, so registering again is skipped.
        const bool known = line && QDir(line->directory) == QDir(dir);
        // Without --replace-alias, an alias pointing elsewhere stops the run here, before any
        // table is created.
        if (line && !known && !replace) {
            std::fprintf(stderr,
                         "ovimetra-sampledb: the alias %s already names %s%s (in %s), not %s; nothing was written.\n"
                         "To put %s under this alias, run again with --replace-alias, or change the alias's line in "
                         "that file.\n",
                         qPrintable(alias), qPrintable(line->directory),
                         QFileInfo(line->directory).isDir() ? "" : ", a folder that does not exist",
                         qPrintable(line->file), qPrintable(dir), qPrintable(dir));
            return 1;
        }
        // A line the alias file cannot hold is refused before the database is made.
        if (!known)
            registry.checkDirectory(alias, dir);
        // Both calls throw db::DbError, caught below, if DIR already holds a directory table or
        // index. In that case setDirectory is never reached.
        if (empty)
            sample::createEmptyDatabase(dir);
        else
            sample::createSampleDatabase(dir, port);
        if (!known)
            registry.setDirectory(alias, dir);
        // The last part of the message names the file that holds the line when the alias was
        // already known. Otherwise it names registry.path().
        std::printf("ovimetra-sampledb: %s in %s; alias %s %s (%s)\n", empty ? "empty database" : "database",
                    qPrintable(dir), qPrintable(alias),
                    known ? "already registered" : line ? "now names it" : "registered",
                    qPrintable(known ? line->file : registry.path()));
    } catch (const db::DbError &e) {
        std::fprintf(stderr, "ovimetra-sampledb: %s\n", qPrintable(e.message()));
        return 1;
    }
    return 0;
}
