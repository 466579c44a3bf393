#include "common/widgets/application.h"
#include "common/widgets/focusstyle.h"

#include "common/functions.h"
#include "common/language.h"
#include "common/widgets/dialogs.h"
#include "common/widgets/dialogtexts.h"
#include "common/widgets/modal.h"
#include "common/widgets/traywindow.h"
#include "common/widgets/helpwindow.h"
#include "platform/files/wholefile.h"
#include "platform/instance/instance.h"

#include <QLibraryInfo>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTranslator>

#include <csignal>
#include <cstdio>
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

void followInterfaceLanguage()
{
    static QTranslator *translator = nullptr;
    setInterfaceLocaleListener([](const QLocale &locale) {
        if (!translator)
            translator = new QTranslator(QCoreApplication::instance());
        QCoreApplication::removeTranslator(translator);
        if (translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                             QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
            QCoreApplication::installTranslator(translator);
    });
}

Application::Application(int &argc, char **argv) : QApplication(argc, argv)
{
    installHelpWindow();
    useFocusStyle();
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

namespace {
bool terminationCame = false;
}

bool Application::terminationRequested()
{
    return terminationCame;
}

void Application::onSignalReadable()
{
    char buf[64];
    while (::read(signalPipe[0], buf, sizeof buf) > 0) {
    }
    terminationCame = true;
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

namespace {

void writeStartState(const QByteArray &state)
{
    const QString path = qEnvironmentVariable("OVIMETRA_START_STATE");
    if (path.isEmpty())
        return;
    // Nothing more to do when it cannot be written: the one waiting then sees the program end.
    QString why;
    if (!files::writeWholeFile(path, state, &why))
        std::fprintf(stderr, "%s: %s: %s\n", qPrintable(QCoreApplication::applicationName()), qPrintable(path),
                     qPrintable(why));
}

} // namespace

void reportStartUp()
{
    writeStartState("up\n");
}

void reportStartFailure(const QString &message)
{
    std::fprintf(stderr, "%s: %s\n", qPrintable(QCoreApplication::applicationName()), qPrintable(message));
    writeStartState("failed\n" + message.toUtf8() + '\n');
}

void ShowStartFailure(const QString &message)
{
    reportStartFailure(message);
    ShowApplicationError(message);
}

void ShowApplicationError(const QString &message)
{
    // Titled as every other error box of the program, in its language.
    QMessageBox box(QMessageBox::Critical, dialogTexts().error, message, QMessageBox::Ok);
    // The button in the interface language too, not Qt's own word.
    box.button(QMessageBox::Ok)->setText(dialogTexts().ok);
    execModal(box);
}

int RunProgram(const QString &name, Application *app, const std::function<std::unique_ptr<QWidget>()> &create,
               const QString &lockName)
{
    // A second copy ends at once, silently, before any window exists; a lock that cannot be
    // had says why and ends with a failure.
    instance::SingleInstance single(lockName.isEmpty() ? name : lockName);
    switch (single.acquire()) {
    case instance::Acquire::Held:
        break;
    case instance::Acquire::OtherCopy:
        return 0;
    case instance::Acquire::Failed:
        std::fprintf(stderr, "%s: %s\n", qPrintable(name), qPrintable(single.error()));
        return 1;
    }

    // The toolkit's own texts (standard buttons, the print and preview dialogs) in the language
    // of the program's texts, from the start and after every change of language.
    followInterfaceLanguage();

    // The name only: a display name would be appended to every window title.
    QApplication::setApplicationName(name);
    // Closing a start-up box never ends the program.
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

    std::unique_ptr<QWidget> form;
    int exitCode = 0;
    try {
        form = create();
    } catch (const StartFailure &f) {
        exitCode = f.exitCode;
    } catch (const std::exception &e) {
        // A start-up that ended on an error never reads as a success.
        ShowStartFailure(QString::fromUtf8(e.what()));
        exitCode = 1;
    } catch (...) {
        ShowStartFailure(QString());
        exitCode = 1;
    }
    if (!form) {
        if (app)
            app->setTerminationHandler({});
        return exitCode;
    }

    // A tray window lives hidden in the tray, so closing another window never ends the program;
    // a plain main window ends it when closed.
    auto *tray = qobject_cast<TrayWindow *>(form.get());
    QApplication::setQuitOnLastWindowClosed(!tray);
    setMainWindow(form.get());
    form->show();
    reportStartUp();
    if (app) {
        QPointer<QWidget> target(form.get());
        const auto terminate = [target, tray] {
            if (!target)
                return;
            if (tray)
                tray->TerminateRequested();
            else
                target->close();
        };
        app->setTerminationHandler(terminate);
        if (terminateEarly)
            QMetaObject::invokeMethod(form.get(), terminate, Qt::QueuedConnection);
        QApplication::exec();
        app->setTerminationHandler({});
    }
    form.reset();
    setMainWindow(nullptr);
    return 0;
}

} // namespace common
