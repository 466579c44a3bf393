#include "server/app/program.h"

#include "common/widgets/application.h"
#include "server/app/mainform.h"

#include <exception>
#include <memory>

namespace server {

int RunServerProgram(ServerEnvironment env, common::Application *app)
{
    return common::RunProgram(QStringLiteral("ServerOvimetra"), app, [&env]() -> std::unique_ptr<common::TrayWindow> {
        std::unique_ptr<TMainForm> form;
        try {
            form = std::make_unique<TMainForm>(std::move(env));
        } catch (const ProgramEnd &) {
            return nullptr;
        } catch (const std::exception &) {
            throw;   // shown in the application's error box
        } catch (...) {
            common::ShowApplicationError(QString());
            return nullptr;
        }
        form->FormCreate();
        return form;
    });
}

} // namespace server
