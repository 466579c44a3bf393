#pragma once
// Program help: "<program>.html#<topic>" beside the program, opened in the desktop's browser.

#include <QString>

#include <functional>

namespace help {

// programName without extension, e.g. "ServerOvimetra"; an empty topic opens the contents.
void showTopic(const QString &programName, const QString &topic = QString());

// The file that showTopic opens for programName.
QString helpFile(const QString &programName);

// Tests replace the opening: every call then only reaches the recorder.
using Recorder = std::function<void(const QString &programName, const QString &topic)>;
void setRecorder(Recorder recorder);

} // namespace help
