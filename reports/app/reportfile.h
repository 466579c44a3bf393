#pragma once
// report.xml: the saved report definitions of all four kinds, in code page 1251.
//
//     ReportFile file(QDir::current().filePath("report.xml"));
//     file.open();                              // creates the empty file when missing
//     for (const QString &n : file.names(3)) ...
//     file.rename("Old", "New");  file.save();  // written through a temporary file and a rename
//     std::optional<Report> r = file.read("New");
//
// The file: the declaration line, root "reports", one "report" per definition with the
// attribute "name" (unique over all kinds, compared exactly) and the children type, nullValue,
// nowPeriod, lastM/lastD/lastT (razd, value, empty), periods, door_area, weekdays, days, times
// (razd, then one value per entry), and where the chain's sites are chosen or split by, sites
// (razd, then one site per chosen site; none: every site). Readers find children by name in any
// order and skip white-space text and elements they do not know; the writer keeps those elements.
//
// Errors. A file that cannot be read or parsed raises ReportFileError naming the file, and is
// never replaced: open() creates a file only where none exists. A definition whose values are
// not in their forms (the kind, the counts, the list entries, which later become parts of SQL
// texts) is refused by read() with ReportFileError. A failed save leaves the old file whole.
//
// Reading. The file is read as a stream; what the menus need (each definition's name, kind and
// place in the file) is kept for the process by the file's identity (device, inode, size,
// change and modification times), so an unchanged file is not read again. A definition is read
// from its own bytes when it is opened. A file that declares UTF-8 (or starts with its
// byte-order mark) is read as UTF-8; one that declares no encoding, or 1251, as code page 1251;
// one that declares another encoding the system's converters know (KOI8-R, IBM866, ...) in that
// encoding. A declared encoding they do not know, or one that does not write markup as ASCII
// does (UTF-16, also when told by its byte-order mark or by the zero bytes of its first
// characters), is refused with er71; bytes that are not in the declared encoding with er72 (er58
// for UTF-8).
//
// Writing. Changes are spliced into the file's bytes: an appended definition goes in as one run
// of markup right before "</reports>", a rename replaces the attribute's value, a removal cuts
// the element; every other byte stays as it was read. Where each element stands is taken from
// the markup as written (past CDATA sections, comments, processing instructions and the DTD), so
// a definition that an entity brings in is never spliced (refused by name). A save makes its
// changes on the file as it is then, each only where it still holds (the definition is still
// there, the new name still free: another copy of the program may have saved meanwhile), and
// reads the bytes back as a fresh reading would before it commits them: unless that reading
// finds every other definition and everything around them as they were, nothing is written and
// ReportFileError says why. Two copies saving at once take turns (see save()). The file is
// written in code page 1251 (a UTF-8 file is turned into 1251 as a whole, its declaration with
// it, where every character 1251 lacks can stand as a reference; otherwise it stays UTF-8 as it
// was). A file in another declared encoding stays in it, the declaration as it was: a new name
// or value holds a character reference for every character that encoding lacks.
//
// The reading and its cache are in reportindex.h, the scanner that places the tags as written in
// xmlscanner.h, the error both raise in reportmarkup.h, one definition's markup in
// definitionmarkup.h; the splice of the changes is reportsplice.cpp's, the lock and the write
// reportsave.cpp's.

#include "reports/app/definitionmarkup.h"
#include "reports/app/reportmarkup.h"
#include "reports/engine/report.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

namespace reports {

struct ReportIndex;

// What a new name of a definition is refused for.
enum class NameCheck {
    Ok,
    Ignored,     // empty or "0": the operation ends without a message
    Ampersand,   // holds "&"
    InUse,       // a definition of any kind has this name (exact comparison)
};
// The longest name the name dialog takes.
inline constexpr int kMaxReportName = 50;

class ReportFile {
public:
    explicit ReportFile(QString path);

    const QString &path() const { return path_; }

    // The bytes of a new, empty file: the declaration line, "<reports>", "</reports>".
    static QByteArray emptyFile();

    // Loads the file, first creating the empty file when none exists.
    void open();
    // Loads the file as it is; a missing file is an error.
    void load();

    // The kind of every definition in file order: the first "type" child read as a decimal
    // number, 1 when it is not one.
    struct Entry {
        QString name;
        int kind = 1;
    };
    std::vector<Entry> entries() const;
    QStringList names(int kind) const;
    bool hasKind(int kind) const;
    bool nameInUse(const QString &name) const;
    NameCheck checkNewName(const QString &name) const;

    // The first definition of that name; nothing when there is none.
    std::optional<Report> read(const QString &name) const;
    // The first definition of that name: renamed or removed. False when there is none.
    bool rename(const QString &oldName, const QString &newName);
    bool remove(const QString &name);
    // Appends a definition with the children of its kind in the file's order.
    void append(const Report &r);

    // The file with the changes made, as save() writes it. Throws ReportFileError where save()
    // would refuse: er57 (a definition gone), er13 (a name taken), er61 (a definition an entity
    // brings in), er62 (the bytes would not read back as intended).
    QByteArray toBytes() const;
    // Writes toBytes() to the path through a temporary file and a rename, holding lockPath()
    // locked from the reading of the file as it is through the rename. When another copy holds
    // it longer than the wait, er70 says so and nothing is written.
    void save() const;

    // The file a save (or the making of a missing file) holds locked: ".report.xml.lock" beside
    // the file, kept there.
    static QString lockPath(const QString &path);
    // How long a save waits for another copy's save to end; 5 s unless set.
    static void setLockWait(int milliseconds);

    // Changes whenever the definitions seen may have changed (the file read anew or written
    // here): a menu built from one version can be kept while the version stays.
    quint64 version() const;

    using Index = ReportIndex;   // what one reading of the file found; kept by the file's identity

private:
    struct Change {
        enum class Kind { Append, Rename, Remove } kind;
        QString name;      // Rename, Remove: the definition's name
        QString newName;   // Rename
        Report report;     // Append
    };

    // A definition as the changes leave it: one read from the file (its place in the index) or
    // one appended since.
    struct Slot {
        Entry entry;
        qsizetype read = -1;
        std::shared_ptr<const Report> appended;
    };
    std::vector<Slot> &definitions();
    // The file with the changes, written to out; after: the places of what it holds (a 1251
    // file only).
    struct Output;
    void splice(Output &out, Index *after) const;
    qsizetype findSlot(const QString &name) const;
    const Index &index() const;
    void write(const QByteArray &bytes) const;

    QString path_;
    mutable std::shared_ptr<const Index> index_;
    mutable std::vector<Change> changes_;           // since the file was read, in order
    mutable std::optional<std::vector<Slot>> defs_; // the definitions with the changes, once there are any
};

} // namespace reports
