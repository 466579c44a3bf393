#pragma once
// What the monitor's main window takes from the machine, behind seams that tests set.

#include "monitor/net/clientthread.h"

#include <QRect>
#include <QString>

#include <functional>

namespace monitor {

struct MonitorEnvironment {
    // Directory of the program's settings, Languages and help. Empty: the places
    // common::ProgramPlacesOf finds for the executable.
    QString programDir;
    // The desktop's work area. Empty: the primary screen's available geometry.
    std::function<QRect()> workArea;
    // Whether the desktop has a notification area. Empty: QSystemTrayIcon::isSystemTrayAvailable.
    std::function<bool()> trayAvailable;
    // Timing of the network thread (tests shorten the cycle).
    ClientThreadOptions clientOptions;
    // False: the network thread is created but never resumed (tests that feed its events
    // themselves).
    bool startNetwork = true;
    // The interval of the task timer that applies the queued hall changes.
    int taskIntervalMs = 700;
    // Shows the tray icon's balloon instead of the icon (tests record it). Called only where the
    // tray icon exists: without a notification area no balloon is shown.
    std::function<void(const QString &title, const QString &message)> balloon;
    // How long a balloon is left to be read before the next one replaces it.
    int balloonHoldMs = 10000;
};

} // namespace monitor
