#pragma once
// A log sink that keeps every line, for tests of what the controller commands report.

#include "server/base/logsink.h"

#include <QString>
#include <QStringList>

#include <mutex>
#include <vector>

#include <ostream>

// Readable QString values in GoogleTest messages.
inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace testsupport {

struct LogLine {
    bool isError = false;
    QString text;
    bool blankLineBefore = false;
    QString port;
    QString controller;
    int level = 1;
};

class RecordingLog : public server::LogSink {
public:
    void WriteLog(bool isError, const QString &text, bool blankLineBefore, const QString &portText,
                  const QString &controllerText, int level) override
    {
        std::lock_guard lock(mutex_);
        lines_.push_back({isError, text, blankLineBefore, portText, controllerText, level});
    }
    std::vector<LogLine> lines() const
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear()
    {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }
    // Level-1 lines as "text", errors as "! text", a blank line before as a leading "|".
    QStringList ordinary() const
    {
        QStringList out;
        for (const LogLine &l : lines())
            if (l.level == 1)
                out << QString(l.blankLineBefore ? "|" : "") + (l.isError ? "! " : "") + l.text;
        return out;
    }
    // Level-2 lines (frame dumps).
    QStringList dumps() const
    {
        QStringList out;
        for (const LogLine &l : lines())
            if (l.level == 2)
                out << l.text;
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<LogLine> lines_;
};

} // namespace testsupport
