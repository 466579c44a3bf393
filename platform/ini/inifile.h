#pragma once
// Settings and language files: 8-bit text in code page 1251, "[SECTION]" and "KEY=value" lines.
// Each line is read in the form its bytes show: a line whose bytes are strict UTF-8 and hold
// more than ASCII is UTF-8 (as Linux editors and a UTF-8 terminal's `echo >>` add it), any other
// line is 1251. 1251 letters practically never form UTF-8, since a letter would have to be
// followed by punctuation bytes only. A file may start with the UTF-8 byte-order mark (as several
// editors save it). Lines end in CR LF, LF or a lone CR; a new line gets the file's own line end.
//
// A write encodes only the lines it changes or adds, in the file's form; every other line keeps
// its bytes, and so its meaning. The form: UTF-8 after the mark; else 1251 when a line is 1251
// beyond ASCII; else UTF-8 when a line is UTF-8; else (ASCII alone, or no file) 1251, unless a
// written text holds a character 1251 lacks: then UTF-8. A written line whose
// 1251 bytes would read as UTF-8 ("Я»" is DF BB) goes in UTF-8, which reads back as written. A
// character that the form cannot hold (a 1251 file that keeps 1251 text) is refused: nothing is
// written, never a '?' in its place.
//
// Semantics the programs rely on:
// - section and key names match without regard to case; the first of duplicate keys wins;
// - a key counts as present when its line exists, even with an empty value;
// - a value runs to the end of its line without the blanks around it; ";" inside it is kept;
//   a value wrapped in a matching pair of double or single quotes loses the pair;
// - every read sees the file as it is on disk now; every write reaches the file at once;
// - a write replaces the key's line in place (keeping the file's spelling of the key), a new
//   key goes after the last key line of its section, a new section at the end of the file;
//   every other line of the file stays as it was;
// - a section, key or value that would not stay on its one line is refused, never written.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace ini {

class IniError : public std::runtime_error {
public:
    explicit IniError(const QString &message, const QString &systemReason = QString());
    // A write refused because the file's form (1251) has no character for `character`.
    static IniError unheld(const QString &path, const QString &character);
    QString message() const { return message_; }
    // Why the system refused a write, in the language of Qt's translation in use; empty when
    // the file was refused for a reason of this reader's own.
    QString systemReason() const { return systemReason_; }
    // The character the file could not hold (one code point), empty for any other refusal.
    QString unheldCharacter() const { return unheld_; }

private:
    QString message_;
    QString systemReason_;
    QString unheld_;
};

// "yes" after lower-casing is true; everything else, the empty text included, is false.
bool isYes(const QString &value);
// The text a yes/no setting is written as: "YES" or "NO".
QString yesNo(bool value);

// Decimal, or hexadecimal after "0x"/"0X" or "$", with an optional sign; anything else is empty.
// Hexadecimal values up to FFFFFFFF wrap to 32-bit signed, as the original reader did.
std::optional<qint32> parseInteger(QStringView text);

class IniFile {
public:
    explicit IniFile(QString path);

    const QString &path() const { return path_; }

    bool sectionExists(const QString &section) const;
    bool valueExists(const QString &section, const QString &key) const;

    QString readString(const QString &section, const QString &key, const QString &fallback) const;
    qint32 readInteger(const QString &section, const QString &key, qint32 fallback) const;
    // Yes/no rule on the stored value; the fallback text is used when the key is missing.
    bool readYesNo(const QString &section, const QString &key, const QString &fallback) const;

    QStringList sections() const;
    // Keys of a section in file order, without duplicates.
    QStringList sectionKeys(const QString &section) const;
    // Every key line of a section in file order, duplicates included: key and value as read
    // (readString gives the first line of a key).
    std::vector<std::pair<QString, QString>> sectionLines(const QString &section) const;

    // Throw IniError when the file cannot be written (every byte reaches the disk before the new
    // file takes the old one's place), when a write would not stay one line: a section, key or
    // value holding a line break or NUL, a key holding '=' or led by '[' or ';', a section holding
    // ']', or when the file's form cannot hold a character (unheldCharacter()). The file is then
    // unchanged.
    void writeString(const QString &section, const QString &key, const QString &value);
    // Several values written in one step: every one of them reaches the file, or none does.
    struct Value {
        QString section, key, value;
    };
    void writeStrings(const std::vector<Value> &values);
    // Throws the IniError that writeStrings would throw for a value refused (not for a file the
    // system refuses); writes nothing. For a caller that must know before it does anything else.
    void checkWrite(const std::vector<Value> &values) const;
    void writeInteger(const QString &section, const QString &key, qint32 value);
    void writeYesNo(const QString &section, const QString &key, bool value);
    void eraseSection(const QString &section);
    void eraseKey(const QString &section, const QString &key);

    // The two-step read: when the key is missing its default is written, then it is read.
    QString completeString(const QString &section, const QString &key, const QString &defaultValue,
                           const QString &fallback);
    qint32 completeInteger(const QString &section, const QString &key, const QString &defaultValue,
                           qint32 fallback);
    bool completeYesNo(const QString &section, const QString &key, const QString &defaultValue,
                       const QString &fallback);

    // A start-up's reading of the file with the defaults of the keys it lacks (below).
    class Completion;

private:
    struct Line {
        QByteArray text;   // without the line end
        QByteArray end;    // "\r\n", "\n", "\r" or empty for a last line without one
        enum Kind { Other, Section, Key } kind = Other;
        enum Form { Ascii, Cp1251, Utf8 } form = Ascii;   // what its bytes show
        QString name;      // section or key name
        // Set by a write: the line's new text, encoded by encodeWritten().
        std::optional<QString> written;
        QString decoded() const;
    };
    struct Snapshot {
        std::vector<Line> lines;
        QByteArray newline = "\r\n";
        QByteArray bom;      // the UTF-8 byte-order mark the file starts with, if any
    };

    Snapshot load() const;
    void save(Snapshot &snap) const;
    // The value set in the snapshot, as a write puts it into the file.
    static void put(Snapshot &snap, const QString &section, const QString &key, const QString &value);
    // The lines a write set, encoded in the file's form; throws IniError for a character that
    // form cannot hold, leaving the snapshot as it was.
    static void encodeWritten(Snapshot &snap, const QString &path);
    // The snapshot with the values put in and encoded, or IniError.
    static void apply(Snapshot &snap, const std::vector<Value> &values, const QString &path);
    // Index of the section line, or -1.
    static int findSection(const Snapshot &snap, const QString &section);
    // Index of the key line inside the section starting at sectionLine, or -1.
    static int findKey(const Snapshot &snap, int sectionLine, const QString &key);
    static int sectionEnd(const Snapshot &snap, int sectionLine);
    std::optional<QString> rawValue(const QString &section, const QString &key) const;
    static std::optional<QString> valueIn(const Snapshot &snap, const QString &section, const QString &key);

    QString path_;
};

// The two-step reads of a start-up on one reading of the file: the defaults of the missing keys
// (and any other value given) are kept, read back as the file would give them, and written by
// write() in one replacement of the file. Each replacement rewrites and syncs the whole file, so a
// large file that lacks many keys is not written once per key. Nothing is written when nothing
// is missing.
class IniFile::Completion {
public:
    explicit Completion(QString path);

    bool valueExists(const QString &section, const QString &key) const;
    QString readString(const QString &section, const QString &key, const QString &fallback) const;
    qint32 readInteger(const QString &section, const QString &key, qint32 fallback) const;
    bool readYesNo(const QString &section, const QString &key, const QString &fallback) const;

    // When the key is missing its default is kept for write(); then the key is read.
    void complete(const QString &section, const QString &key, const QString &defaultValue);
    QString completeString(const QString &section, const QString &key, const QString &defaultValue,
                           const QString &fallback);
    qint32 completeInteger(const QString &section, const QString &key, const QString &defaultValue,
                           qint32 fallback);
    bool completeYesNo(const QString &section, const QString &key, const QString &defaultValue,
                       const QString &fallback);
    // A value kept for write(), replacing what the file holds.
    void writeString(const QString &section, const QString &key, const QString &value);

    // Whether anything waits for write().
    bool pending() const { return !values_.empty(); }
    // Writes what is kept in one step, as IniFile::writeStrings; nothing when nothing is kept.
    // Throws IniError when the file cannot be written; the values are then still kept.
    void write();

private:
    IniFile file_;
    Snapshot snap_;   // the file as read, with the kept values put in (not yet encoded)
    std::vector<Value> values_;
};

} // namespace ini
