// ovimetra-sampledb: creates a sample database for demonstrations and registers its alias.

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
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "-h") || !std::strcmp(argv[i], "--help")) {
            std::puts("Usage: ovimetra-sampledb DIR [--port N] [--alias NAME]\n"
                      "\n"
                      "Creates the directory tables in DIR with hall 99 and a demonstration installation\n"
                      "(three halls, two controllers 01:000001 and 02:000002 on COM port N, default 3) with\n"
                      "the day tables of the last 90 days before today, and\n"
                      "registers DIR under the alias NAME (default Ovimetra) in the alias file\n"
                      "($OVIMETRA_ALIASES, else ~/.config/ovimetra/aliases.ini) when the alias is not\n"
                      "registered yet.");
            return 0;
        }
        if (!std::strcmp(argv[i], "--port") && i + 1 < argc)
            port = std::atoi(argv[++i]);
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
    try {
        sample::createSampleDatabase(dir, port);
        db::AliasRegistry registry;
        const bool known = registry.aliases().contains(alias, Qt::CaseInsensitive);
        if (!known)
            registry.setDirectory(alias, dir);
        std::printf("ovimetra-sampledb: database in %s; alias %s %s (%s)\n", qPrintable(dir), qPrintable(alias),
                    known ? "already registered, left as it was" : "registered", qPrintable(registry.path()));
    } catch (const db::DbError &e) {
        std::fprintf(stderr, "ovimetra-sampledb: %s\n", qPrintable(e.message()));
        return 1;
    }
    return 0;
}
