#include "platform/help/help.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QUrl>

namespace help {
namespace {
Recorder &recorder()
{
    static Recorder r;
    return r;
}
} // namespace

void setRecorder(Recorder r)
{
    recorder() = std::move(r);
}

QString helpFile(const QString &programName)
{
    return QDir(QCoreApplication::applicationDirPath()).filePath(programName + QStringLiteral(".html"));
}

void showTopic(const QString &programName, const QString &topic)
{
    if (recorder()) {
        recorder()(programName, topic);
        return;
    }
    const QString file = helpFile(programName);
    if (!QFileInfo::exists(file))
        return;
    QUrl url = QUrl::fromLocalFile(file);
    if (!topic.isEmpty())
        url.setFragment(topic);
    QDesktopServices::openUrl(url);
}

} // namespace help
