/*
 * Starts the server. A help request prints the program's help in its interface language with a
 * window-less application and returns 0; otherwise the server program runs under the widget
 * application.
 */
#include "common/functions.h"
#include "common/widgets/application.h"
#include "server/app/program.h"
#include "server/base/texts.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    if (common::HelpRequested(argc, argv)) {
        // No window: only the places the program would use, in its interface language.
        QCoreApplication app(argc, argv);
        common::PrintProgramHelp(common::InterfaceTexts(server::serverLanguageKeys()),
                                 {{server::tx::hp1, server::tx::hp2}, server::tx::hp3, server::tx::hp4,
                                  QStringLiteral("server"), QStringLiteral("config_srv.ini"),
                                  QStringLiteral("Ukr_srv.ini")});
        return 0;
    }
    common::Application app(argc, argv);
    return server::RunServerProgram(server::makeServerEnvironment(), &app);
}
