#pragma once
// Program help: the document "<program><language>.html" beside the program, opened at a topic.
// The widgets layer installs the viewer (the programs' own help window); without one nothing
// opens.

#include <QString>

#include <functional>

namespace help {

// programName without extension, e.g. "ServerOvimetra"; an empty topic opens the contents.
void showTopic(const QString &programName, const QString &topic = QString());

// The language suffix of the documents, e.g. "_Eng"; empty for the built-in language.
void setLanguage(const QString &suffix);
QString language();

// The folder of the documents; empty (the default) for the program's own folder.
void setFolder(const QString &folder);

// The document showTopic opens for programName: the one of the language when it is there,
// else the built-in one (which may be missing too).
QString helpFile(const QString &programName);

// Shows the document file at topic; the file may be missing.
using Viewer = std::function<void(const QString &file, const QString &topic)>;
void setViewer(Viewer viewer);

// Tests replace the opening: every call then only reaches the recorder.
using Recorder = std::function<void(const QString &programName, const QString &topic)>;
void setRecorder(Recorder recorder);

} // namespace help
