// ovimetra-sampledb: creates a sample database for demonstrations, or with --empty the database
// of a new site, and registers its alias.

#include "platform/db/aliases.h"
#include "platform/db/dbf.h"
#include "tools/sample-db/sampledb.h"

#include <QCoreApplication>
#include <QDir>

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QString dir, alias = QStringLiteral("Ovimetra");
    int port = 3;
    bool empty = false, portGiven = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "-h") || !std::strcmp(argv[i], "--help")) {
            std::puts("Usage: ovimetra-sampledb DIR [--port N] [--alias NAME]\n"
                      "       ovimetra-sampledb DIR --empty [--alias NAME]\n"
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
                      "A DIR that already holds a directory table (Sp_count, Sp_door, Sp_area) is refused\n"
                      "and nothing is written.");
            return 0;
        }
        if (!std::strcmp(argv[i], "--port") && i + 1 < argc) {
            port = std::atoi(argv[++i]);
            portGiven = true;
        } else if (!std::strcmp(argv[i], "--empty"))
            empty = true;
        else if (!std::strcmp(argv[i], "--alias") && i + 1 < argc)
            alias = QString::fromLocal8Bit(argv[++i]);
        else if (dir.isEmpty() && argv[i][0] != '-')
            dir = QDir(QString::fromLocal8Bit(argv[i])).absolutePath();
        else {
            std::fprintf(stderr, "ovimetra-sampledb: unknown argument %s (see --help)\n", argv[i]);
            return 2;
        }
    }
    if (dir.isEmpty() || port < 1 || port > 99) {
        std::fputs("ovimetra-sampledb: give the database directory (see --help)\n", stderr);
        return 2;
    }
    if (empty && portGiven) {
        std::fputs("ovimetra-sampledb: --port is for the sample's controllers; an empty database has none\n", stderr);
        return 2;
    }
    if (!db::AliasRegistry::fitsNameRules(alias) || alias.trimmed().isEmpty()) {
        std::fprintf(stderr, "ovimetra-sampledb: %s cannot be an alias name (at most 64 characters, none of =[];)\n",
                     qPrintable(alias));
        return 2;
    }
    try {
        if (empty)
            sample::createEmptyDatabase(dir);
        else
            sample::createSampleDatabase(dir, port);
        db::AliasRegistry registry;
        const bool known = registry.aliases().contains(alias.trimmed(), Qt::CaseInsensitive);
        if (!known)
            registry.setDirectory(alias, dir);
        std::printf("ovimetra-sampledb: %s in %s; alias %s %s (%s)\n", empty ? "empty database" : "database",
                    qPrintable(dir), qPrintable(alias), known ? "already registered, left as it was" : "registered",
                    qPrintable(registry.path()));
        if (known) {
            QString named;
            try {
                named = registry.directory(alias);
            } catch (const db::DbError &) {
            }
            if (QDir(named) != QDir(dir))
                std::printf("ovimetra-sampledb: the alias %s names %s; to use this database change its line in %s\n",
                            qPrintable(alias), named.isEmpty() ? "no directory that exists" : qPrintable(named),
                            qPrintable(registry.path()));
        }
    } catch (const db::DbError &e) {
        std::fprintf(stderr, "ovimetra-sampledb: %s\n", qPrintable(e.message()));
        return 1;
    }
    return 0;
}
