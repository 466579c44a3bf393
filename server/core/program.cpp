#include "server/core/program.h"

#include "common/application.h"
#include "common/functions.h"
#include "platform/instance/instance.h"
#include "server/core/mainform.h"

#include <QApplication>
#include <QPointer>

#include <exception>
#include <memory>

namespace server {

int RunServerProgram(ServerEnvironment env, common::Application *app)
{
    // A second copy ends at once, silently, before any window exists.
    instance::SingleInstance single(QStringLiteral("ServerOvimetra"));
    if (!single.acquire())
        return 0;

    QApplication::setApplicationName(QStringLiteral("ServerOvimetra"));
    QApplication::setApplicationDisplayName(QStringLiteral("ServerOvimetra"));
    QApplication::setQuitOnLastWindowClosed(false);

    // A signal during start-up ends any box or window that start-up waits on, and the program
    // once the main window exists.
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
    } catch (...) {
        common::ShowApplicationError(QString());
        if (app)
            app->setTerminationHandler({});
        return 0;
    }

    common::setMainWindow(form.get());
    form->FormCreate();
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

} // namespace server
