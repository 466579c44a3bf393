#include "platform/db/aliases.h"

#include "platform/db/dbf.h"
#include "platform/ini/inifile.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace db {

namespace {
const QString kSection = QStringLiteral("ALIASES");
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

AliasRegistry::AliasRegistry() : path_(defaultPath()) {}
AliasRegistry::AliasRegistry(QString iniPath) : path_(std::move(iniPath)) {}

QString AliasRegistry::defaultPath()
{
    const QString explicitPath = qEnvironmentVariable("OVIMETRA_ALIASES");
    if (!explicitPath.isEmpty())
        return explicitPath;
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (config.isEmpty())
        config = QDir::home().filePath(QStringLiteral(".config"));
    return QDir(config).filePath(QStringLiteral("ovimetra/aliases.ini"));
}

QString AliasRegistry::directory(const QString &alias) const
{
    const ini::IniFile f(path_);
    const QString dir = alias.trimmed().isEmpty() ? QString() : f.readString(kSection, alias.trimmed(), QString());
    if (dir.isEmpty() || !QFileInfo(dir).isDir())
        throw DbError(alias, QStringLiteral("cannot open"));
    return QDir::cleanPath(dir);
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
    return ini::IniFile(path_).sectionKeys(kSection);
}

void AliasRegistry::setDirectory(const QString &alias, const QString &directory)
{
    QDir().mkpath(QFileInfo(path_).absolutePath());
    try {
        ini::IniFile(path_).writeString(kSection, alias.trimmed(), directory);
    } catch (const ini::IniError &e) {
        throw DbError(path_, e.message());
    }
}

} // namespace db
