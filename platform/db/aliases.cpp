#include "platform/db/aliases.h"

#include "platform/db/dbf.h"
#include "platform/ini/inifile.h"
#include "platform/text/cp1251.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace db {

namespace {
const QString kSection = QStringLiteral("ALIASES");
}

AliasFolderMissing::AliasFolderMissing(const QString &alias, QString directory, QString file)
    : DbError(alias, QStringLiteral("cannot open")), directory_(std::move(directory)), file_(std::move(file))
{
}

bool AliasRegistry::fitsNameRules(const QString &alias)
{
    const QString name = alias.trimmed();
    if (name.size() > kMaxNameLength)
        return false;
    return std::none_of(name.begin(), name.end(), [](QChar c) {
        return c.category() == QChar::Other_Control || c == u'=' || c == u'[' || c == u']' || c == u';';
    });
}

AliasRegistry::AliasRegistry() : paths_(defaultPaths()) {}
AliasRegistry::AliasRegistry(QString iniPath) : paths_{std::move(iniPath)} {}
AliasRegistry::AliasRegistry(QStringList iniPaths) : paths_(std::move(iniPaths))
{
    if (paths_.isEmpty())
        paths_ = defaultPaths();
}

QStringList AliasRegistry::defaultPaths()
{
    const QStringList listed =
        qEnvironmentVariable("OVIMETRA_ALIASES").split(QDir::listSeparator(), Qt::SkipEmptyParts);
    if (!listed.isEmpty())
        return listed;
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (config.isEmpty())
        config = QDir::home().filePath(QStringLiteral(".config"));
    return {QDir(config).filePath(QStringLiteral("ovimetra/aliases.ini"))};
}

QString AliasRegistry::defaultPath()
{
    return defaultPaths().front();
}

QString AliasRegistry::directory(const QString &alias) const
{
    const QList<AliasEntry> named = entries(alias);
    for (const AliasEntry &entry : named)
        if (QFileInfo(entry.directory).isDir())
            return QDir::cleanPath(entry.directory);
    if (!named.isEmpty())
        throw AliasFolderMissing(alias, named.front().directory, named.front().file);
    throw DbError(alias, QStringLiteral("cannot open"));
}

QList<AliasEntry> AliasRegistry::entries(const QString &alias) const
{
    QList<AliasEntry> named;
    if (alias.trimmed().isEmpty())
        return named;
    for (const QString &path : paths_) {
        const QString dir = ini::IniFile(path).readString(kSection, alias.trimmed(), QString());
        if (!dir.isEmpty())
            named.append({path, dir});
    }
    return named;
}

bool AliasRegistry::exists(const QString &alias) const
{
    try {
        directory(alias);
        return true;
    } catch (const DbError &) {
        return false;
    }
}

QStringList AliasRegistry::aliases() const
{
    QStringList all;
    for (const QString &path : paths_)
        for (const QString &name : ini::IniFile(path).sectionKeys(kSection))
            if (!all.contains(name, Qt::CaseInsensitive))
                all << name;
    return all;
}

namespace {
DbError aliasFileError(const QString &path, const ini::IniError &e)
{
    if (!e.unheldCharacter().isEmpty())
        return DbError(path, QStringLiteral("the alias file holds its text in code page 1251, which has no character "
                                            "%1; nothing was written. Give a name and folder without it, or convert the "
                                            "file to UTF-8 (iconv -f CP1251 -t UTF-8)")
                                 .arg(text::characterName(e.unheldCharacter())));
    return DbError(path, e.message());
}
} // namespace

void AliasRegistry::setDirectory(const QString &alias, const QString &directory)
{
    QDir().mkpath(QFileInfo(path()).absolutePath());
    try {
        ini::IniFile(path()).writeString(kSection, alias.trimmed(), directory);
    } catch (const ini::IniError &e) {
        throw aliasFileError(path(), e);
    }
}

void AliasRegistry::checkDirectory(const QString &alias, const QString &directory) const
{
    try {
        ini::IniFile(path()).checkWrite({{kSection, alias.trimmed(), directory}});
    } catch (const ini::IniError &e) {
        throw aliasFileError(path(), e);
    }
}

} // namespace db
