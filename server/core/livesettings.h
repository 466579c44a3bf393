#pragma once
// The settings that the running server reads on several threads. The main window holds them;
// the main loop, the correction desk and the monitor service's answers read them here, so that
// the settings dialog's Save takes effect at once.

#include <atomic>

namespace server {

struct LiveSettings {
    std::atomic<bool> GETCOUNTS{false};
    std::atomic<bool> TIMESYNCHRONIZE{false};
    std::atomic<int> LOG{1};   // 0 memo only, 1 also connect.log, 2 also the debug lines
};

} // namespace server
