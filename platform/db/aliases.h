#pragma once
// Database aliases: names that stand for directories of tables.
//
// The registry is the INI file aliases.ini, section ALIASES, one line per alias
// (alias=directory; aliases without regard to case). It lies at $OVIMETRA_ALIASES, else at
// $XDG_CONFIG_HOME/ovimetra/aliases.ini, else at ~/.config/ovimetra/aliases.ini.
// $OVIMETRA_ALIASES may list several files, separated by ":" as in PATH: an alias is the
// directory of the first file that names it with a directory that exists, and new aliases go
// into the first file. So a user's own file can come before one that only fills a gap.

#include "platform/db/dbf.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace db {

// An alias that the registry names, but none of whose directories exists (a disk not attached, a
// folder moved): a failure of its own, so that the user is told where to correct it.
class AliasFolderMissing : public DbError {
public:
    AliasFolderMissing(const QString &alias, QString directory, QString file);
    // The directory as the first file naming the alias gives it, and that file.
    const QString &directory() const { return directory_; }
    const QString &file() const { return file_; }

private:
    QString directory_, file_;
};

// One line of an alias file: the file and the directory as written there.
struct AliasEntry {
    QString file, directory;
    bool operator==(const AliasEntry &) const = default;
};

class AliasRegistry {
public:
    static constexpr int kMaxNameLength = 64;
    // Whether a text can name an alias at all: at most kMaxNameLength characters after
    // trimming, none of them a control character or one of "=[];" (the registry's own syntax).
    // The empty text passes: it names no database, and opening says so.
    static bool fitsNameRules(const QString &alias);

    // The registry at its usual place.
    AliasRegistry();
    explicit AliasRegistry(QString iniPath);
    explicit AliasRegistry(QStringList iniPaths);

    // The files looked in, in their order (never empty), and the first of them.
    static QStringList defaultPaths();
    static QString defaultPath();
    const QStringList &paths() const { return paths_; }
    const QString &path() const { return paths_.front(); }

    // The directory of an alias. An unknown alias fails with DbError(alias, "cannot open"); one
    // registered only with directories that do not exist with AliasFolderMissing, a DbError too.
    QString directory(const QString &alias) const;
    // Every line naming an alias with a directory, in the order of the files, existing or not.
    QList<AliasEntry> entries(const QString &alias) const;
    bool exists(const QString &alias) const;
    // Every alias of every file, once, in the order met.
    QStringList aliases() const;
    // Adds or changes an alias in the first file; creates its folder when needed. Fails with
    // DbError(first file, reason), the file unchanged, when it cannot be written or cannot hold
    // a character of the line (a file in code page 1251 that holds 1251 text).
    void setDirectory(const QString &alias, const QString &directory);
    // The DbError setDirectory would fail with for the line itself; writes nothing.
    void checkDirectory(const QString &alias, const QString &directory) const;

private:
    QStringList paths_;
};

} // namespace db
