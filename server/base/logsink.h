#pragma once
// Where the server's log lines go. The main window writes them to its memo and connect.log;
// tests record them.

#include <QString>

namespace server {

class LogSink {
public:
    virtual ~LogSink() = default;
    // level 1: ordinary line; level 2: debug line (frame dumps), kept only when LOG is 2.
    // portText / controllerText: empty or "0" for none.
    virtual void WriteLog(bool isError, const QString &text, bool blankLineBefore, const QString &portText,
                          const QString &controllerText, int level) = 0;
};

} // namespace server
