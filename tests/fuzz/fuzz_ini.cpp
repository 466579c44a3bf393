// libFuzzer target for the settings and language files: the input is a whole INI file, read
// key by key as the programs read it, then written to as the programs write it (a write must
// read back as written), and given a value made of the input's first bytes (a value is either
// written on its one line, adding no section or key, and read back as written, or refused with
// the file unchanged), then the same value with a character 1251 lacks (written and read back,
// or refused with the file unchanged). The same text with lone CR line ends, or in UTF-8 with
// or without a byte-order mark, reads the same.
#include "platform/ini/inifile.h"
#include "platform/text/cp1251.h"

#include <QByteArray>
#include <QFile>
#include <QStringDecoder>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace {

bool put(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// Every section, key and value as the programs read them.
QStringList contents(const QString &path)
{
    const ini::IniFile file(path);
    QStringList out;
    for (const QString &section : file.sections()) {
        out << u'[' + section + u']';
        for (const QString &key : file.sectionKeys(section))
            out << key + u'=' + file.readString(section, key, QString());
    }
    return out;
}

// The text of a file of LF lines: each line UTF-8 when its bytes are strict UTF-8 beyond ASCII
// (Qt's decoder is the second opinion here), else 1251.
QString textOf(const QByteArray &bytes)
{
    QStringList lines;
    for (const QByteArray &line : bytes.split('\n')) {
        QStringDecoder utf8(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
        const QString text = utf8(line);
        const bool beyondAscii = std::any_of(line.begin(), line.end(), [](char c) { return uchar(c) >= 0x80; });
        lines << (!utf8.hasError() && beyondAscii ? text : text::fromCp1251(line));
    }
    return lines.join(u'\n');
}

// A value is written on its one line, adding no section or key, and read back as written, or
// refused with the file unchanged.
void writeValue(ini::IniFile &file, const QString &path, const QString &value)
{
    const QByteArray before = [&] {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    const QStringList sections = file.sections();
    try {
        file.writeString(QStringLiteral("DATABASE"), QStringLiteral("ALIAS"), value);
        QStringList expected = sections;
        if (!expected.contains(QStringLiteral("DATABASE"), Qt::CaseInsensitive))
            expected << QStringLiteral("DATABASE");
        if (file.sections() != expected)
            std::abort();   // a value made a section of its own
        if (!file.sectionKeys(QStringLiteral("DATABASE")).contains(QStringLiteral("ALIAS"), Qt::CaseInsensitive))
            std::abort();
        // Blanks around a value and a pair of quotes around it are not kept; everything else is,
        // whatever form the file is in.
        const auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
        const bool quoted = value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'')
                            && value.back() == value.front();
        if (!value.isEmpty() && !blank(value.front()) && !blank(value.back()) && !quoted
            && file.readString(QStringLiteral("DATABASE"), QStringLiteral("ALIAS"), QString()) != value)
            std::abort();   // a value read back otherwise
    } catch (const ini::IniError &) {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly) || f.readAll() != before)
            std::abort();   // a refused write changed the file
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("config.ini"));
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    if (!input.contains('\r') && !input.startsWith("\xEF\xBB\xBF")) {
        const QString other = dir.filePath(QStringLiteral("other.ini"));
        if (!put(path, input) || !put(other, QByteArray(input).replace('\n', '\r')))
            return 0;
        const QStringList expected = contents(path);
        if (contents(other) != expected)
            std::abort();   // lone CR line ends read otherwise
        const QByteArray utf8 = textOf(input).toUtf8();
        if (!put(other, "\xEF\xBB\xBF" + utf8) || contents(other) != expected)
            std::abort();   // the same text in UTF-8 behind its mark reads otherwise
        if (!put(other, utf8) || contents(other) != expected)
            std::abort();   // the same text in UTF-8 without the mark reads otherwise
    }
    if (!put(path, input))
        return 0;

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

    const QString value = text::fromCp1251(QByteArray(reinterpret_cast<const char *>(data), qsizetype(std::min<size_t>(size, 64))));
    writeValue(file, path, value);
    // A character 1251 lacks: UTF-8 holds it, a 1251 file refuses it.
    writeValue(file, path, value + QStringLiteral("\u00DF"));
    return 0;
}
