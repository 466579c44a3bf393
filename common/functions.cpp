/*
 * Small helpers shared by the programs: reading hex and dotted IPv4 text, rounding through decimal
 * text, a wait that keeps Qt events flowing, escaping and shortening text, finding where a
 * program's data and settings live, printing usage, and removing temporary table files. Most
 * functions stand alone. The folder functions build on one another: FindProgramPlaces searches
 * beside the binary, then an installed share folder, falling back to the user's config home.
 * FindProgramPlacesOf lets a given folder replace that search, and ProgramPlacesOf also creates
 * the settings folder. PrintProgramHelp searches without creating anything, so asking for help
 * leaves the disk untouched.
 */
#include "common/functions.h"

#include "platform/clock/clock.h"
#include "platform/ini/inifile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>
#include <QThread>

#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

namespace common {
namespace {

// Digits of a hexadecimal text, or false on any other character.
bool readHex(const QString &text, quint64 &value)
{
    // Each digit shifts the value four bits left, so "1F" becomes 0x1 then 0x1F (31). Empty text
    // yields true with 0.
    value = 0;
    for (QChar c : text) {
        int d;
        const char16_t u = c.unicode();
        if (u >= '0' && u <= '9')
            d = u - '0';
        else if (u >= 'A' && u <= 'F')
            d = u - 'A' + 10;
        else if (u >= 'a' && u <= 'f')
            d = u - 'a' + 10;
        else
            return false;
        value = (value << 4) | quint64(d);
    }
    return true;
}

int millisecondsOfDay(const QTime &t)
{
    // Ranges from 0 at midnight to 86399999 just before the next one.
    return t.hour() * 3600000 + t.minute() * 60000 + t.second() * 1000 + t.msec();
}

} // namespace

QString PadLeft(const QString &text, int length, QChar fill)
{
    if (text.size() >= length)
        return text;
    return QString(length - text.size(), fill) + text;
}

qint64 HexToInt64(const QString &text)
{
    quint64 v;
    // Any character that is not a hex digit gives 0. The unsigned value is cast to signed, so
    // "FFFFFFFFFFFFFFFF" comes out as -1.
    return readHex(text, v) ? static_cast<qint64>(v) : 0;
}

QString HexToDecText(const QString &text)
{
    return QString::number(HexToInt64(text));
}

bool IsValidIP(const QString &text)
{
    if (text.isEmpty() || text.size() > 15)
        return false;
    const QStringList groups = text.split(u'.');
    if (groups.size() != 4)
        return false;
    for (const QString &g : groups) {
        // Leading zeros pass ("010" is read as 10), but an empty group such as "1..2.3" fails.
        if (g.isEmpty() || g.size() > 3)
            return false;
        int v = 0;
        for (QChar c : g) {
            if (c.unicode() < '0' || c.unicode() > '9')
                return false;
            v = v * 10 + (c.unicode() - '0');
        }
        if (v > 255)
            return false;
    }
    return true;
}

QString CanonicalIP(const QString &text)
{
    if (!IsValidIP(text))
        return text;
    QStringList groups = text.split(u'.');
    for (QString &g : groups)
        g = QString::number(g.toInt());
    return groups.join(u'.');
}

double RoundToHundredths(double value)
{
    // 15 significant digits, plain decimal form, '.' as point, no trailing zeros.
    QString s = QString::number(value, 'g', 15);
    // Very small or large values print in exponent form under 'g'. Fixed form keeps the digits
    // countable after the point.
    if (s.contains(u'e'))
        s = QString::number(value, 'f', 15);
    if (s.contains(u'.')) {
        while (s.endsWith(u'0'))
            s.chop(1);
        if (s.endsWith(u'.'))
            s.chop(1);
    }
    const qsizetype point = s.indexOf(u'.');
    // Values with two or fewer decimals after trimming are already exact to the hundredth.
    if (point < 0 || s.size() - point - 1 <= 2)
        return s.toDouble();
    // Truncates to two decimals, then rounds half away from zero on the third digit. For 2.675 the
    // text is "2.675", giving 2.67 + 0.01 = 2.68; -2.675 gives -2.68.
    double result = s.left(point + 3).toDouble();
    if (s.at(point + 3).unicode() >= '5')
        result += s.startsWith(u'-') ? -0.01 : 0.01;
    // Printing again with 15 significant digits sheds the binary noise the addition may leave.
    return QString::number(result, 'g', 15).toDouble();
}

void Delay(int ms)
{
    // Measures elapsed time in milliseconds of the day from clock_seam::now(). Events are
    // processed on every pass, so the caller's event loop keeps running during the wait.
    const int start = millisecondsOfDay(clock_seam::now().time());
    int last = start;
    while (std::abs(last - start) < ms) {
        last = millisecondsOfDay(clock_seam::now().time());
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        // Give the processor back between passes; short enough not to stretch the wait.
        QThread::msleep(1);
    }
}

QString PrometheusLabelValue(const QString &value)
{
    // Escapes backslash, double quote and line feed as the Prometheus text format needs inside
    // label values: a"b becomes a\"b.
    QString out;
    out.reserve(value.size());
    for (const QChar ch : value) {
        if (ch == u'\\')
            out += QStringLiteral("\\\\");
        else if (ch == u'"')
            out += QStringLiteral("\\\"");
        else if (ch == u'\n')
            out += QStringLiteral("\\n");
        else
            out += ch;
    }
    return out;
}

QString Shortened(const QString &text, int max)
{
    if (text.size() <= max)
        return text;
    // Never half of a character outside the basic plane.
    const qsizetype cut = max > 0 && text[max - 1].isHighSurrogate() ? max - 1 : max;
    // The result has at most max characters plus the ellipsis U+2026: "abcdef" with max 3 gives
    // "abc…".
    return text.left(cut) + QChar(0x2026);
}

QString WithSlash(QString dir)
{
    if (!dir.endsWith(u'/'))
        dir += u'/';
    return dir;
}

namespace {

QString configHome()
{
    // Follows the XDG base directory rule: $XDG_CONFIG_HOME when set and absolute, else ~/.config.
    const QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
    // A relative value is to be ignored, as the XDG rules say.
    if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg))
        return xdg;
    return QDir::homePath() + QStringLiteral("/.config");
}

// Whether this process, as the user it runs as, may make files in dir.
bool mayWrite(const QString &dir)
{
    // AT_EACCESS checks with the effective user and group IDs, not the real ones.
    return ::faccessat(AT_FDCWD, QFile::encodeName(dir).constData(), W_OK, AT_EACCESS) == 0;
}

bool hasLanguages(const QString &dir)
{
    const QDir d(dir);
    // Only a subfolder counts, and its name is compared without regard to case.
    for (const QString &name : d.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        if (name.compare(QStringLiteral("Languages"), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

} // namespace

ProgramPlaces FindProgramPlaces(const QString &programDir, const QString &folder)
{
    const QString beside = WithSlash(QDir::cleanPath(QDir(programDir).absolutePath()));
    const QString userPlace = WithSlash(configHome() + QStringLiteral("/ovimetra/") + folder);
    // When the binary's own folder holds Languages, data is read there. Settings stay there too if
    // writable, else they go under the user's config.
    if (hasLanguages(beside))
        return {beside, mayWrite(beside) ? beside : userPlace};
    const QString installed =
        WithSlash(QDir::cleanPath(beside + QStringLiteral("../share/ovimetra/") + folder));
    if (hasLanguages(installed))
        return {installed, userPlace};
    // Neither: the program says its Languages are missing, naming its own folder.
    return {beside, mayWrite(beside) ? beside : userPlace};
}

ProgramPlaces FindProgramPlacesOf(const QString &given, const QString &folder)
{
    // A given folder serves as both places, without any search.
    if (!given.isEmpty())
        return {WithSlash(given), WithSlash(given)};
    return FindProgramPlaces(QCoreApplication::applicationDirPath(), folder);
}

ProgramPlaces ProgramPlacesOf(const QString &given, const QString &folder)
{
    const ProgramPlaces places = FindProgramPlacesOf(given, folder);
    // Only a searched settings folder is created. A given one is left as it is.
    if (!given.isEmpty())
        return places;
    QDir().mkpath(places.settings);
    return places;
}

QString PlacesHelpLines(const QString &settingsCaption, const QString &settingsFile, const QString &dataCaption,
                        const QString &dataDir)
{
    return settingsCaption + u' ' + settingsFile + u'\n' + dataCaption + u' ' + dataDir;
}

bool HelpRequested(int argc, char **argv)
{
    // The flag counts at any position after the program name.
    for (int i = 1; i < argc; ++i)
        if (qstrcmp(argv[i], "--help") == 0 || qstrcmp(argv[i], "-h") == 0)
            return true;
    return false;
}

namespace {

// texts (the program's built-in texts) in the language its settings name: the settings and the
// language file are only read; a settings file that cannot be read keeps the built-in texts.
void loadSettingsLanguage(InterfaceTexts &texts, const ProgramPlaces &places, const QString &settingsFile,
                          const QString &defaultLanguage)
{
    const QString path = places.settings + settingsFile;
    QFile probe(path);
    // A settings file that exists but cannot be opened stops here. A missing one still goes on to
    // IniFile.
    if (QFileInfo::exists(path) && !probe.open(QIODevice::ReadOnly))
        return;
    try {
        const ini::IniFile config(path);
        loadLanguageFile(texts, places.data,
                         config.readString(QStringLiteral("LANGUAGE"), QStringLiteral("LANG"), defaultLanguage));
    } catch (const ini::IniError &) {
        // The built-in texts: a usage in some language beats none.
    }
}

} // namespace

void PrintProgramHelp(InterfaceTexts texts, const ProgramHelp &help)
{
    // Uses the search without creating folders, so printing help writes nothing.
    const ProgramPlaces places = FindProgramPlacesOf(QString(), help.folder);
    // Texts are taken by value, so loading a language leaves the caller's copy unchanged.
    loadSettingsLanguage(texts, places, help.settingsFile, help.defaultLanguage);
    QTextStream out(stdout);
    for (const int key : help.usage)
        out << texts[key] << '\n';
    out << PlacesHelpLines(texts[help.settingsCaption], places.settings + help.settingsFile, texts[help.dataCaption],
                           places.data)
        << '\n';
}

void DeleteTempTables(const QString &dir)
{
    const QDir d(dir);
    // Includes hidden and system files. Removes every name of the form _qsql*.dbf, in any case.
    for (const QString &name : d.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (name.startsWith(QStringLiteral("_qsql"), Qt::CaseInsensitive)
            && name.endsWith(QStringLiteral(".dbf"), Qt::CaseInsensitive))
            QFile::remove(d.filePath(name));
    }
}

bool IsTableFileName(const QString &name)
{
    return name.endsWith(QLatin1String(".dbf"), Qt::CaseInsensitive)
           || name.endsWith(QLatin1String(".cdx"), Qt::CaseInsensitive);
}

QString FormatVersionText(int major, int minor, int release)
{
    // Minor and release are joined without a point: 1, 2, 3 gives "1.23".
    return QString::number(major) + u'.' + QString::number(minor) + QString::number(release);
}

QString GetFileVersionText()
{
    // The numbers come from the build's OVI_VERSION_* macros.
    return FormatVersionText(OVI_VERSION_MAJOR, OVI_VERSION_MINOR, OVI_VERSION_PATCH);
}

} // namespace common
