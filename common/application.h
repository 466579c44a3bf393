#pragma once
// The application object of the programs: an exception that escapes an event handler is shown
// in the application's error box and the program goes on; SIGTERM and SIGINT are turned into a
// call on the interface thread, so the program can end in order.

#include <QApplication>

#include <functional>

class QSocketNotifier;

namespace common {

class Application : public QApplication {
    Q_OBJECT
public:
    Application(int &argc, char **argv);
    ~Application() override;

    bool notify(QObject *receiver, QEvent *event) override;

    // Called on the interface thread after SIGTERM or SIGINT; without a handler the
    // application quits. Only one Application installs the signal handlers.
    void setTerminationHandler(std::function<void()> handler);

private:
    void onSignalReadable();

    QSocketNotifier *signalNotifier_ = nullptr;
    std::function<void()> terminationHandler_;
};

// The application's error box: the message, the application title as caption, an error icon,
// one button. Shown through the modal seam.
void ShowApplicationError(const QString &message);

} // namespace common
