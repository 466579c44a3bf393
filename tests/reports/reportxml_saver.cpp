// A second copy of the reports program for test_reportfile: saves new definitions into one
// report.xml one after another, as the masters' Save does, and says how each save ended.
//
//     reportxml_saver <report.xml> <prefix> <count> <lock wait in ms>
//
// Prints "ready" and waits for a line on its input (so that two copies start together), then
// one line a save: "saved <name>" or "refused <name>\t<message>".

#include "reports/app/reportfile.h"

#include <QCoreApplication>

#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 5) {
        std::fprintf(stderr, "usage: reportxml_saver <report.xml> <prefix> <count> <lock wait in ms>\n");
        return 2;
    }
    const QString path = QString::fromLocal8Bit(argv[1]);
    const QString prefix = QString::fromLocal8Bit(argv[2]);
    const int count = std::atoi(argv[3]);
    reports::ReportFile::setLockWait(std::atoi(argv[4]));

    std::printf("ready\n");
    std::fflush(stdout);
    std::string go;
    std::getline(std::cin, go);

    for (int i = 0; i < count; ++i) {
        reports::Report r;
        r.name = QStringLiteral("%1 %2").arg(prefix).arg(i);
        r.type = 1;
        r.periods = QStringList{QStringLiteral("01.2024-12.2024")};
        r.doorArea = QStringList{QStringLiteral("01:1: Главный >")};
        try {
            reports::ReportFile file(path);
            file.open();
            file.append(r);
            file.save();
            std::printf("saved %s\n", r.name.toUtf8().constData());
        } catch (const reports::ReportFileError &e) {
            std::printf("refused %s\t%s\n", r.name.toUtf8().constData(), e.message().toUtf8().constData());
        }
        std::fflush(stdout);
    }
    return 0;
}
