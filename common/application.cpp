#include "common/application.h"

#include "common/functions.h"
#include "common/helpwindow.h"
#include "common/modal.h"
#include "common/traywindow.h"
#include "platform/instance/instance.h"

#include <QMessageBox>
#include <QPointer>
#include <QSocketNotifier>

#include <csignal>
#include <exception>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace common {
namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    // Nothing to do when the pipe is full: a wake-up is already pending.
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

} // namespace

Application::Application(int &argc, char **argv) : QApplication(argc, argv)
{
    installHelpWindow();
    if (signalPipe[0] >= 0)
        return;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return;
    ::fcntl(signalPipe[1], F_SETFL, O_NONBLOCK);
    ::fcntl(signalPipe[0], F_SETFL, O_NONBLOCK);
    signalNotifier_ = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(signalNotifier_, &QSocketNotifier::activated, this, &Application::onSignalReadable);

    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
}

Application::~Application()
{
    if (signalNotifier_) {
        struct sigaction sa = {};
        sa.sa_handler = SIG_DFL;
        ::sigaction(SIGTERM, &sa, nullptr);
        ::sigaction(SIGINT, &sa, nullptr);
        delete signalNotifier_;
        ::close(signalPipe[0]);
        ::close(signalPipe[1]);
        signalPipe[0] = signalPipe[1] = -1;
    }
}

void Application::setTerminationHandler(std::function<void()> handler)
{
    terminationHandler_ = std::move(handler);
}

void Application::onSignalReadable()
{
    char buf[64];
    while (::read(signalPipe[0], buf, sizeof buf) > 0) {
    }
    if (terminationHandler_)
        terminationHandler_();
    else
        quit();
}

bool Application::notify(QObject *receiver, QEvent *event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception &e) {
        ShowApplicationError(QString::fromUtf8(e.what()));
    } catch (...) {
        ShowApplicationError(QString());
    }
    return false;
}

void ShowApplicationError(const QString &message)
{
    QMessageBox box(QMessageBox::Critical, QCoreApplication::applicationName(), message, QMessageBox::Ok);
    execModal(box);
}

int RunProgram(const QString &name, Application *app, const std::function<std::unique_ptr<TrayWindow>()> &create,
               const QString &lockName)
{
    // A second copy ends at once, silently, before any window exists.
    instance::SingleInstance single(lockName.isEmpty() ? name : lockName);
    if (!single.acquire())
        return 0;

    // The name only: a display name would be appended to every window title.
    QApplication::setApplicationName(name);
    // The main window lives hidden in the tray; closing another window never ends the program.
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

    std::unique_ptr<TrayWindow> form;
    int exitCode = 0;
    try {
        form = create();
    } catch (const StartFailure &f) {
        exitCode = f.exitCode;
    } catch (const std::exception &e) {
        ShowApplicationError(QString::fromUtf8(e.what()));
    }
    if (!form) {
        if (app)
            app->setTerminationHandler({});
        return exitCode;
    }

    setMainWindow(form.get());
    form->show();
    if (app) {
        QPointer<TrayWindow> target(form.get());
        app->setTerminationHandler([target] {
            if (target)
                target->TerminateRequested();
        });
        if (terminateEarly)
            QMetaObject::invokeMethod(form.get(), &TrayWindow::TerminateRequested, Qt::QueuedConnection);
        QApplication::exec();
        app->setTerminationHandler({});
    }
    form.reset();
    setMainWindow(nullptr);
    return 0;
}

} // namespace common
