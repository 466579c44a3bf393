#include "server/app/program.h"

#include "common/widgets/application.h"
#include "server/app/mainform.h"

#include <exception>
#include <memory>

namespace server {

int RunServerProgram(ServerEnvironment env, common::Application *app)
{
    return common::RunProgram(QStringLiteral("ServerOvimetra"), app, [&env]() -> std::unique_ptr<common::TrayWindow> {
        // Anything else that leaves the constructor is shown in the application's error box and
        // ends the program with a failure.
        std::unique_ptr<TMainForm> form;
        try {
            form = std::make_unique<TMainForm>(std::move(env));
        } catch (const ProgramEnd &end) {
            throw common::StartFailure{end.exitCode};
        }
        form->FormCreate();
        return form;
    });
}

} // namespace server
