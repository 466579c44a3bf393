#include "common/language.h"

#include "platform/files/files.h"
#include "platform/ini/inifile.h"

#include <QDir>
#include <QFileInfo>

namespace common {
namespace {
const QString kSection = QStringLiteral("LANGUAGE");
}

InterfaceTexts::InterfaceTexts(std::vector<LanguageKey> keys) : keys_(std::move(keys))
{
    texts_.reserve(keys_.size());
    for (const LanguageKey &k : keys_)
        texts_.push_back(QString::fromUtf8(k.builtIn));
}

QString InterfaceTexts::key(int index) const
{
    return QString::fromLatin1(keys_[size_t(index)].key);
}

int InterfaceTexts::indexOf(const QString &key) const
{
    for (size_t i = 0; i < keys_.size(); ++i) {
        if (key.compare(QLatin1String(keys_[i].key), Qt::CaseInsensitive) == 0)
            return int(i);
    }
    return -1;
}

void InterfaceTexts::load(const QString &filePath)
{
    const ini::IniFile file(filePath);
    for (size_t i = 0; i < keys_.size(); ++i)
        texts_[i] = file.readString(kSection, QString::fromLatin1(keys_[i].key), texts_[i]);
}

QString languagesDir(const QString &programDir)
{
    return files::resolveNoCase(programDir, QStringLiteral("Languages"));
}

QStringList findLanguageFiles(const QString &programDir, const QString &suffix)
{
    return files::filesEndingWith(languagesDir(programDir), suffix);
}

QString languageFilePath(const QString &programDir, const QString &fileName)
{
    return files::resolveNoCase(languagesDir(programDir), fileName);
}

QString languageDisplayName(const QString &filePath)
{
    return ini::IniFile(filePath).readString(kSection, QStringLiteral("LANG"), QStringLiteral("Українська"));
}

QString languageEntry(const QString &programDir, const QString &fileName)
{
    return languageDisplayName(languageFilePath(programDir, fileName)) + QStringLiteral(" (") + fileName + u')';
}

QString fileNameFromEntry(const QString &entry)
{
    const qsizetype open = entry.lastIndexOf(u'(');
    const qsizetype close = entry.lastIndexOf(u')');
    if (open < 0 || close <= open)
        return QString();
    return entry.mid(open + 1, close - open - 1);
}

QString missingLanguageText()
{
    return QStringLiteral("Отсуствуют ini файлы языка интерфейса. \n      Работа программы будет прекращена!!!");
}

bool isBareFileName(const QString &name)
{
    return !name.isEmpty() && !name.contains(u'/') && !name.contains(u'\\') && name != QStringLiteral(".")
        && name != QStringLiteral("..") && !name.contains(QChar(0));
}

void loadLanguageFile(InterfaceTexts &texts, const QString &programDir, const QString &fileName)
{
    if (!isBareFileName(fileName))
        return;
    const QString path = languageFilePath(programDir, fileName);
    if (QFileInfo(path).isFile())
        texts.load(path);
}

} // namespace common
