/*
 * Holds the interface texts and finds, lists and loads the language files. InterfaceTexts pairs a
 * fixed key table with texts that start as the built-in strings; load lays a file's LANGUAGE
 * section over them. The free functions find files in the Languages folder without regard to case,
 * build the "name (file)" entries the dialogs show and read the file name back out of them.
 * loadLanguageFile ties these together: it loads the texts, sets the locale, sets the help
 * language and notifies the listener. The current locale and the single listener are
 * function-local statics shared by the whole process, so a listener installed after a load misses
 * that load.
 */
#include "common/language.h"

#include "platform/files/files.h"
#include "platform/help/help.h"
#include "platform/ini/inifile.h"

#include <QDir>
#include <QFileInfo>

namespace common {
namespace {
// The only section read, both for the texts and for LANG.
const QString kSection = QStringLiteral("LANGUAGE");

// Starts as Russian and changes only when a loaded file's name names a language, so a file without
// a language prefix keeps the previous locale.
QLocale &currentLocale()
{
    static QLocale locale(QLocale::Russian, QLocale::Russia);
    return locale;
}

std::function<void(const QLocale &)> &localeListener()
{
    static std::function<void(const QLocale &)> listener;
    return listener;
}
} // namespace

// Texts begin as the built-in strings, in key order, so load's fallback lets any key a file lacks
// keep its built-in text.
InterfaceTexts::InterfaceTexts(std::vector<LanguageKey> keys) : keys_(std::move(keys))
{
    texts_.reserve(keys_.size());
    for (const LanguageKey &k : keys_)
        texts_.push_back(QString::fromUtf8(k.builtIn));
}

QString InterfaceTexts::key(int index) const
{
    // index must lie in 0..size()-1.
    return QString::fromLatin1(keys_[size_t(index)].key);
}

int InterfaceTexts::indexOf(const QString &key) const
{
    // Linear search; when keys repeat, the first match wins.
    for (size_t i = 0; i < keys_.size(); ++i) {
        if (key.compare(QLatin1String(keys_[i].key), Qt::CaseInsensitive) == 0)
            return int(i);
    }
    return -1;
}

void InterfaceTexts::load(const QString &filePath)
{
    // Each load lays over the texts already there, so after two loads a key missing from the
    // second file keeps the first file's text, not the built-in one.
    const ini::IniFile file(filePath);
    for (size_t i = 0; i < keys_.size(); ++i)
        texts_[i] = file.readString(kSection, QString::fromLatin1(keys_[i].key), texts_[i]);
}

bool InterfaceTexts::sameAsFile(const QString &filePath) const
{
    // Loads into a copy so this object is left as it is; a missing file also gives true, since
    // load then keeps every text.
    InterfaceTexts loaded = *this;
    loaded.load(filePath);
    return loaded.texts_ == texts_;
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
    // Opens the file again on each call.
    return ini::IniFile(filePath).readString(kSection, QStringLiteral("LANG"), QStringLiteral("Українська"));
}

QString languageEntry(const QString &programDir, const QString &fileName)
{
    return languageDisplayName(languageFilePath(programDir, fileName)) + QStringLiteral(" (") + fileName + u')';
}

QString fileNameFromEntry(const QString &entry)
{
    // Uses the last parentheses, so a display name that has its own still works: "A (b)
    // (Eng_srv.ini)" gives "Eng_srv.ini".
    const qsizetype open = entry.lastIndexOf(u'(');
    const qsizetype close = entry.lastIndexOf(u')');
    if (open < 0 || close <= open)
        return QString();
    return entry.mid(open + 1, close - open - 1);
}

bool languageFileExists(const QString &programDir, const QString &fileName)
{
    return isBareFileName(fileName) && QFileInfo(languageFilePath(programDir, fileName)).isFile();
}

int selectedLanguageEntry(const QStringList &entries, const QString &programDir, const QString &configured,
                          const InterfaceTexts &inUse)
{
    if (entries.isEmpty())
        return -1;
    int selected = 0;
    // contains matches the name anywhere in an entry, and the last matching entry is kept.
    if (languageFileExists(programDir, configured)) {
        for (int i = 0; i < entries.size(); ++i) {
            if (entries[i].contains(configured))
                selected = i;
        }
        return selected;
    }
    // The configured file is missing, so the texts in use are another file's or the built-in
    // ones, which ship as a file of their own.
    for (int i = 0; i < entries.size(); ++i) {
        // The first listed file whose texts equal those in use wins, so built-in texts select the
        // file shipped with the same texts.
        if (inUse.sameAsFile(languageFilePath(programDir, fileNameFromEntry(entries[i]))))
            return i;
    }
    return selected;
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
    // A rejected or missing name leaves the texts and locale alone, but the help language is still
    // chosen and the listener is still called.
    if (isBareFileName(fileName)) {
        const QString path = languageFilePath(programDir, fileName);
        if (QFileInfo(path).isFile()) {
            texts.load(path);
            if (const std::optional<QLocale> locale = languageFileLocale(fileName))
                currentLocale() = *locale;
        }
    }
    help::setLanguage(helpLanguage(texts, programDir, fileName));
    if (localeListener())
        localeListener()(currentLocale());
}

QLocale interfaceLocale()
{
    return currentLocale();
}

std::optional<QLocale> languageFileLocale(const QString &fileName)
{
    // The first three letters, lowercased, are read as an ISO 639-2 code: "Eng_srv.ini" gives
    // "eng", which is English. A name shorter than four characters gives nothing, even when its
    // letters form a code.
    const QLocale::Language language =
        QLocale::codeToLanguage(QStringView(fileName).left(3).toString().toLower(), QLocale::ISO639Part2);
    if (fileName.size() < 4 || language == QLocale::AnyLanguage || language == QLocale::C)
        return std::nullopt;
    return QLocale(language);
}

void setInterfaceLocaleListener(std::function<void(const QLocale &)> listener)
{
    localeListener() = std::move(listener);
}

QString helpLanguage(const InterfaceTexts &texts, const QString &programDir, const QString &fileName)
{
    // The suffix starts at the last underscore: "Ukr_srv.ini" leads to "Eng_srv.ini". A name
    // without an underscore gives the built-in help.
    const int underscore = fileName.lastIndexOf(QLatin1Char('_'));
    if (underscore < 0)
        return QString();
    const QString english = languageFilePath(programDir, QStringLiteral("Eng") + fileName.mid(underscore));
    return QFileInfo(english).isFile() && texts.sameAsFile(english) ? QStringLiteral("_Eng") : QString();
}

} // namespace common
