#include "platform/files/files.h"

#include <QDir>
#include <QFileInfo>

namespace files {

QString findNoCase(const QString &dir, const QString &name)
{
    const QDir d(dir);
    if (QFileInfo::exists(d.filePath(name)))
        return name;
    const QStringList entries = d.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &e : entries) {
        if (e.compare(name, Qt::CaseInsensitive) == 0)
            return e;
    }
    return QString();
}

QString resolveNoCase(const QString &dir, const QString &name)
{
    const QString found = findNoCase(dir, name);
    return QDir(dir).filePath(found.isEmpty() ? name : found);
}

QStringList filesEndingWith(const QString &dir, const QString &suffix)
{
    QStringList out;
    const QFileInfoList entries = QDir(dir).entryInfoList(QDir::Files | QDir::Hidden, QDir::Name);
    for (const QFileInfo &fi : entries) {
        if (fi.fileName().endsWith(suffix, Qt::CaseInsensitive) && fi.fileName().size() >= suffix.size())
            out << fi.fileName();
    }
    return out;
}

} // namespace files
