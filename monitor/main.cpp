#include "common/functions.h"
#include "common/widgets/application.h"
#include "monitor/program.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    if (common::HelpRequested(argc, argv)) {
        // No window: only the places the program would use.
        QCoreApplication app(argc, argv);
        common::PrintProgramHelp(
            QStringLiteral("Usage: MonitorOvimetra\n"
                           "Shows the halls' counts that the server sends."),
            QStringLiteral("monitor"), QStringLiteral("config_mnt.ini"));
        return 0;
    }
    monitor::ChooseWindowPlatform();
    common::Application app(argc, argv);
    return monitor::RunMonitorProgram({}, &app);
}
