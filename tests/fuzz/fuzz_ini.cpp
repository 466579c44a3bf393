// libFuzzer target for the settings and language files: the input is a whole INI file, read
// key by key as the programs read it, then written to as the programs write it (a write must
// read back as written), and given a value made of the input's first bytes (a value is either
// written on its one line, adding no section or key, or refused with the file unchanged).
#include "platform/ini/inifile.h"
#include "platform/text/cp1251.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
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

    const QByteArray before = [&] {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    const QStringList sections = file.sections();
    const QString value = text::fromCp1251(QByteArray(reinterpret_cast<const char *>(data), qsizetype(std::min<size_t>(size, 64))));
    try {
        file.writeString(QStringLiteral("DATABASE"), QStringLiteral("ALIAS"), value);
        QStringList expected = sections;
        if (!expected.contains(QStringLiteral("DATABASE"), Qt::CaseInsensitive))
            expected << QStringLiteral("DATABASE");
        if (file.sections() != expected)
            std::abort();   // a value made a section of its own
        if (!file.sectionKeys(QStringLiteral("DATABASE")).contains(QStringLiteral("ALIAS"), Qt::CaseInsensitive))
            std::abort();
    } catch (const ini::IniError &) {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly) || f.readAll() != before)
            std::abort();   // a refused write changed the file
    }
    return 0;
}
