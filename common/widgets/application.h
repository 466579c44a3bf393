#pragma once
// The application object of the programs: an exception that escapes an event handler is shown
// in the application's error box and the program goes on; SIGTERM and SIGINT are turned into a
// call on the interface thread, so the program can end in order.

#include <QApplication>

#include <functional>
#include <memory>

class QSocketNotifier;
class QString;

namespace common {

class TrayWindow;

class Application : public QApplication {
    Q_OBJECT
public:
    Application(int &argc, char **argv);
    ~Application() override;

    bool notify(QObject *receiver, QEvent *event) override;

    // Called on the interface thread after SIGTERM or SIGINT; without a handler the
    // application quits. Only one Application installs the signal handlers.
    void setTerminationHandler(std::function<void()> handler);
    // Whether SIGTERM or SIGINT has come: long work run from the interface thread (painting
    // thousands of pages) stops at its next step, so that the program can end.
    static bool terminationRequested();

private:
    void onSignalReadable();

    QSocketNotifier *signalNotifier_ = nullptr;
    std::function<void()> terminationHandler_;
};

// Loads the toolkit's own translation (qtbase) for the interface language now and whenever a
// language file is loaded. RunProgram calls it.
void followInterfaceLanguage();

// The application's error box: the message, the application title as caption, an error icon,
// one button. Shown through the modal seam.
void ShowApplicationError(const QString &message);

// Tells whoever started the program how its start went (scripts wait on it instead of guessing
// from the time passed), when $OVIMETRA_START_STATE names a file: reportStartUp writes "up" once
// the main window is shown; reportStartFailure writes "failed", a line feed and the message as
// soon as a message that ends the start is about to be shown, and puts the message on stderr
// too. The file is replaced as a whole, so a reader never sees half of it.
void reportStartUp();
void reportStartFailure(const QString &message);

// A message that ends the start: reported as above, then shown in the application's error box.
void ShowStartFailure(const QString &message);

// Thrown by a main window's start-up, once the user was told why, to end the program with
// exitCode before the window is shown.
struct StartFailure {
    int exitCode = 1;
};

// What a program's main() does once the application object exists: one copy at a time (the
// lock name, else name), the application title name, the main window from create, the message
// loop and the orderly end. create returns nullptr to end quietly (exit code 0); any other
// exception it throws is shown in the application's error box (a std::exception with its
// message, which start-up gives in the interface language) and ends the program with exit
// code 1. Returns 0 after the orderly end, or the exitCode of a StartFailure that create throws.
// A TrayWindow lives on in the tray when closed and SIGTERM or SIGINT call its
// TerminateRequested; any other main window ends the program when closed, and the signals
// close it. app: when given, the signals are handled.
int RunProgram(const QString &name, Application *app, const std::function<std::unique_ptr<QWidget>()> &create,
               const QString &lockName = QString());

} // namespace common
