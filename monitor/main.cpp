/*
 * Starts the monitor. When help is asked for, it prints the program's help, with its folder,
 * settings file and language file, in the interface language, and ends with 0. Otherwise it
 * chooses the window platform, builds the application object and runs the monitor with a default
 * environment.
 */
#include "common/functions.h"
#include "common/widgets/application.h"
#include "monitor/program.h"
#include "monitor/texts.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    if (common::HelpRequested(argc, argv)) {
        // No window: only the places the program would use, in its interface language.
        QCoreApplication app(argc, argv);
        common::PrintProgramHelp(common::InterfaceTexts(monitor::monitorLanguageKeys()),
                                 {{monitor::tx::hp1, monitor::tx::hp2}, monitor::tx::hp3, monitor::tx::hp4,
                                  QStringLiteral("monitor"), QStringLiteral("config_mnt.ini"),
                                  QStringLiteral("Ukr_mnt.ini")});
        return 0;
    }
    monitor::ChooseWindowPlatform();
    common::Application app(argc, argv);
    return monitor::RunMonitorProgram({}, &app);
}
