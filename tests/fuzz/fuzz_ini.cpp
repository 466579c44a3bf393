// libFuzzer target for the settings and language files: the input is a whole INI file, read
// key by key as the programs read it, then written to as the programs write it (a write must
// read back as written).
#include "platform/ini/inifile.h"
#include "platform/text/cp1251.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("config.ini"));
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return 0;
        f.write(reinterpret_cast<const char *>(data), qsizetype(size));
    }

    ini::IniFile file(path);
    for (const QString &section : file.sections()) {
        (void)file.sectionExists(section);
        for (const QString &key : file.sectionKeys(section)) {
            const QString value = file.readString(section, key, QString());
            (void)file.readInteger(section, key, -1);
            (void)file.readYesNo(section, key, QStringLiteral("NO"));
            (void)ini::parseInteger(value);
            if (!file.valueExists(section, key))
                std::abort();   // a listed key is present
        }
    }

    try {
        const QString section = QStringLiteral("MAIN"), key = QStringLiteral("PORT");
        file.writeString(section, key, QStringLiteral("1024"));
        if (file.readString(section, key, QString()) != QStringLiteral("1024"))
            std::abort();   // a write reads back as written
        file.eraseKey(section, key);
        file.eraseSection(QStringLiteral("FORMS"));
    } catch (const ini::IniError &) {
    }
    return 0;
}
