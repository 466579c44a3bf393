/*
 * Keeps the help settings in one process-wide State, built on first use, that the setters fill and
 * showTopic reads. showTopic hands each call to the recorder when one is set, so a test sees it
 * even with a viewer installed; otherwise it resolves the document with helpFile and passes it on
 * to the viewer, and with neither set nothing happens.
 */
#include "platform/help/help.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace help {
namespace {
struct State {
    Recorder recorder;
    Viewer viewer;
    QString language;
    QString folder;
};

State &state()
{
    static State s;
    return s;
}
} // namespace

void setRecorder(Recorder r)
{
    state().recorder = std::move(r);
}

void setViewer(Viewer v)
{
    state().viewer = std::move(v);
}

void setLanguage(const QString &suffix)
{
    state().language = suffix;
}

QString language()
{
    return state().language;
}

void setFolder(const QString &folder)
{
    state().folder = folder;
}

QString helpFile(const QString &programName)
{
    const QDir dir(state().folder.isEmpty() ? QCoreApplication::applicationDirPath() : state().folder);
    const QString builtIn = dir.filePath(programName + QStringLiteral(".html"));
    if (state().language.isEmpty())
        return builtIn;
    // With suffix "_X", program "Prog" gets "Prog_X.html" only when that file exists; otherwise
    // "Prog.html", which is returned without a check.
    const QString translated = dir.filePath(programName + state().language + QStringLiteral(".html"));
    return QFileInfo::exists(translated) ? translated : builtIn;
}

void showTopic(const QString &programName, const QString &topic)
{
    if (state().recorder) {
        state().recorder(programName, topic);
        return;
    }
    const QString file = helpFile(programName);
    // The programs' window layer installs the viewer; without windows there is nothing to show.
    if (state().viewer)
        state().viewer(file, topic);
}

} // namespace help
