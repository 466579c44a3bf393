#include "server/app/program.h"

#include "common/widgets/application.h"
#include "server/app/mainform.h"

#include <sys/resource.h>

#include <exception>
#include <memory>

namespace server {

long RaiseOpenFilesLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? 1L << 20 : long(limit.rlim_cur);
}

long OpenFilesLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    return limit.rlim_cur == RLIM_INFINITY ? 1L << 20 : long(limit.rlim_cur);
}

int RunServerProgram(ServerEnvironment env, common::Application *app)
{
    // The usual soft limit of 1024 is too few for the web side beside the link and the tables.
    RaiseOpenFilesLimit();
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
