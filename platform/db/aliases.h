#pragma once
// Database aliases: names that stand for directories of tables.
//
// The registry is the INI file aliases.ini, section ALIASES, one line per alias
// (alias=directory; aliases without regard to case). It lies at $OVIMETRA_ALIASES, else at
// $XDG_CONFIG_HOME/ovimetra/aliases.ini, else at ~/.config/ovimetra/aliases.ini.

#include <QString>
#include <QStringList>

namespace db {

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

    static QString defaultPath();
    const QString &path() const { return path_; }

    // The directory of an alias. An unknown alias and one whose directory does not exist are
    // the same failure: DbError(alias, "cannot open").
    QString directory(const QString &alias) const;
    bool exists(const QString &alias) const;
    QStringList aliases() const;
    // Adds or changes an alias; creates the registry's folder when needed.
    void setDirectory(const QString &alias, const QString &directory);

private:
    QString path_;
};

} // namespace db
