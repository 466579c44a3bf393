#include "monitor/program.h"

#include "common/widgets/application.h"
#include "monitor/mainform.h"

#include <memory>

namespace monitor {

void ChooseWindowPlatform()
{
    if (qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        return;
    const bool wayland = qEnvironmentVariableIsSet("WAYLAND_DISPLAY")
        || qEnvironmentVariable("XDG_SESSION_TYPE").compare(QStringLiteral("wayland"), Qt::CaseInsensitive) == 0;
    if (wayland && qEnvironmentVariableIsSet("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");
}

int RunMonitorProgram(MonitorEnvironment env, common::Application *app)
{
    return common::RunProgram(QStringLiteral("MonitorOvimetra"), app, [&env]() -> std::unique_ptr<common::TrayWindow> {
        try {
            return std::make_unique<TMainForm>(std::move(env));
        } catch (const ProgramEnd &end) {
            throw common::StartFailure{end.exitCode};
        }
    });
}

} // namespace monitor
