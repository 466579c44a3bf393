#pragma once
// Interface texts and the language files of the three programs.
//
// A language file is an INI file in the "Languages" folder beside the program, named
// "<anything><suffix>" ("_srv.ini", "_mnt.ini", "_rpt.ini"), with one section LANGUAGE:
// one key per text and LANG as the language's display name.

#include <QLocale>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace common {

struct LanguageKey {
    const char *key;
    const char *builtIn;   // UTF-8
};

class InterfaceTexts {
public:
    explicit InterfaceTexts(std::vector<LanguageKey> keys);

    int size() const { return int(texts_.size()); }
    const QString &operator[](int index) const { return texts_[size_t(index)]; }
    QString key(int index) const;
    // Index of a key, or -1.
    int indexOf(const QString &key) const;

    // Reads every key from section LANGUAGE of the file, each with its current text as
    // fallback: a missing file or key keeps the text, an empty value empties it.
    void load(const QString &filePath);
    // True when loading the file would change none of the texts: they are the texts in use.
    bool sameAsFile(const QString &filePath) const;

private:
    std::vector<LanguageKey> keys_;
    std::vector<QString> texts_;
};

// "<programDir>/Languages", with the folder name matched without regard to case.
QString languagesDir(const QString &programDir);
// Bare file names of the language files with this suffix, sorted.
QStringList findLanguageFiles(const QString &programDir, const QString &suffix);
// Path of a language file by its bare name, matched without regard to case.
QString languageFilePath(const QString &programDir, const QString &fileName);
// The file's LANG, or "Українська" when it has none.
QString languageDisplayName(const QString &filePath);
// "<display name> (<file name>)" as the settings dialogs list it.
QString languageEntry(const QString &programDir, const QString &fileName);
// The file name between the parentheses of such an entry.
QString fileNameFromEntry(const QString &entry);

// The entry a settings dialog's language list selects: the last entry naming the configured
// file while that file exists; otherwise the entry of the file whose texts are in use, so that
// a list left alone changes nothing. 0 when no entry fits, -1 for an empty list.
int selectedLanguageEntry(const QStringList &entries, const QString &programDir, const QString &configured,
                          const InterfaceTexts &inUse);
// Whether the configured language file exists in the Languages folder.
bool languageFileExists(const QString &programDir, const QString &fileName);

// The message shown when a program finds no language file; never translated.
QString missingLanguageText();

// A language file name that stays inside the Languages folder.
bool isBareFileName(const QString &name);
// Loads the named language file into texts; a name that would lead out of the Languages folder
// counts as a missing file, and a missing file keeps the texts as they are.
// It also chooses the help documents' language by the texts now in use.
void loadLanguageFile(InterfaceTexts &texts, const QString &programDir, const QString &fileName);
// "_Eng" when texts are those of the English file of the program (the file "Eng" with the
// suffix of fileName, e.g. "_srv.ini"), else empty: the built-in help.
QString helpLanguage(const InterfaceTexts &texts, const QString &programDir, const QString &fileName);

// The language of the texts in use: the language a loaded file's name begins with ("Eng",
// "Rus", "Ukr": ISO 639-2 codes), Russian for the built-in texts. Dates and the toolkit's own
// texts follow it.
QLocale interfaceLocale();
// The locale a language file's name stands for; nothing when it names no language.
std::optional<QLocale> languageFileLocale(const QString &fileName);
// Called with the interface locale after every loadLanguageFile; one listener (the program's
// runner installs it).
void setInterfaceLocaleListener(std::function<void(const QLocale &)> listener);

} // namespace common
