#include "monitor/program.h"

#include "common/application.h"
#include "common/functions.h"
#include "monitor/mainform.h"
#include "platform/instance/instance.h"

#include <QApplication>
#include <QPointer>

#include <exception>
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
    // A second copy ends at once, silently, before any window exists.
    instance::SingleInstance single(QStringLiteral("MonitorOvimetra"));
    if (!single.acquire())
        return 0;

    QApplication::setApplicationName(QStringLiteral("MonitorOvimetra"));
    QApplication::setApplicationDisplayName(QStringLiteral("MonitorOvimetra"));
    // The main window lives hidden in the tray; closing a hall window never ends the program.
    QApplication::setQuitOnLastWindowClosed(false);

    bool terminateEarly = false;
    if (app) {
        app->setTerminationHandler([&terminateEarly] {
            terminateEarly = true;
            QCoreApplication::exit(0);
        });
    }

    std::unique_ptr<TMainForm> form;
    try {
        form = std::make_unique<TMainForm>(std::move(env));
    } catch (const ProgramEnd &) {
        if (app)
            app->setTerminationHandler({});
        return 0;
    } catch (const std::exception &e) {
        common::ShowApplicationError(QString::fromUtf8(e.what()));
        if (app)
            app->setTerminationHandler({});
        return 0;
    }

    common::setMainWindow(form.get());
    form->show();
    if (app) {
        QPointer<TMainForm> target(form.get());
        app->setTerminationHandler([target] {
            if (target)
                target->TerminateRequested();
        });
        if (terminateEarly)
            QMetaObject::invokeMethod(form.get(), &TMainForm::TerminateRequested, Qt::QueuedConnection);
        QApplication::exec();
        app->setTerminationHandler({});
    }
    form.reset();
    common::setMainWindow(nullptr);
    return 0;
}

} // namespace monitor
