#include "common/functions.h"
#include "common/widgets/application.h"
#include "server/app/program.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    if (common::HelpRequested(argc, argv)) {
        // No window: only the places the program would use.
        QCoreApplication app(argc, argv);
        common::PrintProgramHelp(
            QStringLiteral("Usage: ServerOvimetra\n"
                           "Polls the counting controllers, archives their passages into the day tables\n"
                           "and serves the halls' counts to the monitors. Its log connect.log lies beside\n"
                           "its settings."),
            QStringLiteral("server"), QStringLiteral("config_srv.ini"));
        return 0;
    }
    common::Application app(argc, argv);
    return server::RunServerProgram(server::makeServerEnvironment(), &app);
}
