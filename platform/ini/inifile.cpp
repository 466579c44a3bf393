/*
 * Reads and rewrites INI-style settings files line by line, keeping every line's bytes so that
 * only the lines a write touches change. load splits the file into a Snapshot of Lines, each
 * tagged with its kind, name and byte form; readers search it with findSection and findKey and
 * turn a line into its value with valueOf. A write goes through put, which sets a line's new text,
 * then encodeWritten, which picks the file's form and turns that text into bytes, then save, which
 * joins the lines and replaces the file through files::writeWholeFile. Completion keeps one
 * snapshot across a start-up's reads and hands its kept values to one writeStrings.
 */
#include "platform/ini/inifile.h"

#include "platform/files/wholefile.h"
#include "platform/text/cp1251.h"

#include <QFile>

#include <algorithm>

namespace ini {
namespace {

// Only space and tab are blanks here, so a name or value keeps any other whitespace at its edges.
bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Whether a section, key and value can be written as the one line each they must stay: a line
// break would start a line of somebody else's choosing (a section, a key), a NUL ends the text for
// other readers, '=' ends a key, ']' a section name, and a key led by '[' or ';' reads as a section
// or a comment.
bool fitsItsLine(const QString &section, const QString &key, const QString &value)
{
    const auto breaks = [](const QString &t) {
        return t.contains(u'\n') || t.contains(u'\r') || t.contains(QChar(0));
    };
    // The key is trimmed for the '[' and ';' tests because load trims a line before it looks at
    // its first character: key " ;x" would be written as " ;x=1" and read back as a comment.
    const QString k = key.trimmed();
    return !breaks(section) && !breaks(key) && !breaks(value) && !section.contains(u']') && !key.contains(u'=')
           && !k.startsWith(u'[') && !k.startsWith(u';');
}

void refuseWhatWouldNotFit(const QString &path, const QString &section, const QString &key, const QString &value)
{
    if (!fitsItsLine(section, key, value))
        throw IniError(QStringLiteral("Cannot write the settings file '%1': a section, key or value holds a line "
                                      "break or a character that would end its name")
                           .arg(path));
}

QByteArray trimmed(QByteArrayView b)
{
    qsizetype from = 0, to = b.size();
    while (from < to && isBlank(b[from]))
        ++from;
    while (to > from && isBlank(b[to - 1]))
        --to;
    return b.sliced(from, to - from).toByteArray();
}

QStringView trimmed(QStringView t)
{
    qsizetype from = 0, to = t.size();
    while (from < to && (t[from] == u' ' || t[from] == u'\t'))
        ++from;
    while (to > from && (t[to - 1] == u' ' || t[to - 1] == u'\t'))
        --to;
    return t.sliced(from, to - from);
}

// The value part of a key line: trimmed, one matching pair of quotes removed.
QString valueOf(QStringView line)
{
    // Callers pass only Key lines, which hold '=' by how load classifies them; `Name = "a b" `
    // gives `a b`, while `'x"` or a lone `"` keeps its quotes.
    const qsizetype eq = line.indexOf(u'=');
    QStringView v = trimmed(line.sliced(eq + 1));
    if (v.size() >= 2 && (v.front() == u'"' || v.front() == u'\'') && v.back() == v.front())
        v = v.sliced(1, v.size() - 2);
    return v.toString();
}

// load moves these three bytes into Snapshot::bom, and save writes them back ahead of the first
// line.
constexpr char kUtf8Bom[] = "\xEF\xBB\xBF";

// Whether the bytes are UTF-8 holding at least one character beyond ASCII: every sequence
// complete and in its shortest form, no surrogate, nothing beyond U+10FFFF.
bool isUtf8BeyondAscii(QByteArrayView bytes);

// What a line's bytes show, as IniFile::Line::Form: ASCII alone, strict UTF-8 beyond ASCII,
// else 1251.
int formOf(QByteArrayView bytes)
{
    // These numbers must stay in the order of IniFile::Line::Form (Ascii, Cp1251, Utf8), since
    // callers cast the result to that enum; ASCII is tested first because isUtf8BeyondAscii is
    // false for it.
    constexpr int ascii = 0, cp1251 = 1, utf8 = 2;
    if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return uchar(c) < 0x80; }))
        return ascii;
    return isUtf8BeyondAscii(bytes) ? utf8 : cp1251;
}

// The first character of the text that the file's form lacks: in 1251 any it has no byte for; in
// UTF-8 only a lone surrogate. Empty when there is none.
QString firstUnheld(QStringView text, bool in1251)
{
    if (in1251)
        return text::firstUnheld(text);
    // Every valid code point has a UTF-8 form, so only a surrogate without its partner is
    // reported; a high surrogate followed by a low one is skipped as a pair.
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            ++i;
        else if (text[i].isSurrogate())
            return QString(text[i]);
    }
    return QString();
}

bool isUtf8BeyondAscii(QByteArrayView bytes)
{
    // Set by the first multi-byte sequence, so text that is valid UTF-8 but all ASCII still
    // returns false.
    bool beyond = false;
    for (qsizetype i = 0; i < bytes.size();) {
        const auto lead = uchar(bytes[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // A continuation byte first, an overlong two-byte lead, or a lead beyond the range.
        if (lead < 0xC2 || lead > 0xF4)
            return false;
        // The lead gives the length: C2 to DF one continuation byte, E0 to EF two, F0 to F4 three.
        const int more = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;   // continuation bytes
        const char32_t least = more == 1 ? 0x80 : more == 2 ? 0x800 : 0x10000;   // shortest form
        // Masks 0x1F, 0x0F and 0x07 keep the lead's payload bits for one, two and three
        // continuation bytes.
        char32_t code = lead & (0x3F >> more);
        // The last continuation byte sits at i + more, so it must lie inside the bytes or the
        // sequence is cut short.
        if (i + more >= bytes.size())
            return false;
        for (int k = 1; k <= more; ++k) {
            const auto next = uchar(bytes[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            code = code << 6 | (next & 0x3F);
        }
        // F4 90 80 80 builds 4, 0x110, 0x4400, 0x110000, beyond U+10FFFF, so false; E0 80 80
        // builds 0, under the least 0x800, an overlong form, so false.
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        beyond = true;
        i += more + 1;
    }
    return beyond;
}

} // namespace

// what() gets the message as UTF-8 through toStdString; message_ keeps the QString for message().
IniError::IniError(const QString &message, const QString &systemReason)
    : std::runtime_error(message.toStdString()), message_(message), systemReason_(systemReason)
{
}

// unheld_ keeps the bare character for unheldCharacter(), while the message names it through
// text::characterName.
IniError IniError::unheld(const QString &path, const QString &character)
{
    IniError e(QStringLiteral("Cannot write the settings file '%1': it holds its text in code page 1251, which has "
                              "no character %2")
                   .arg(path, text::characterName(character)));
    e.unheld_ = character;
    return e;
}

bool isYes(const QString &value)
{
    // Not trimmed: " yes" is false, though values read through valueOf arrive already stripped of
    // blanks.
    return value.toLower() == QLatin1String("yes");
}

QString yesNo(bool value)
{
    return value ? QStringLiteral("YES") : QStringLiteral("NO");
}

std::optional<qint32> parseInteger(QStringView s)
{
    // "-0x10" gives -16, "$FFFFFFFF" gives -1, "-2147483648" the lowest qint32; "2147483648",
    // "0x", "+" and "0x-1" give nothing.
    s = s.trimmed();
    bool negative = false;
    if (!s.isEmpty() && (s.front() == u'-' || s.front() == u'+')) {
        negative = s.front() == u'-';
        s = s.sliced(1);
    }
    int base = 10;
    if (s.startsWith(u"0x", Qt::CaseInsensitive)) {
        base = 16;
        s = s.sliced(2);
    } else if (s.startsWith(u'$')) {
        base = 16;
        s = s.sliced(1);
    }
    if (s.isEmpty())
        return std::nullopt;
    quint64 value = 0;
    for (QChar c : s) {
        // Only ASCII digits count: QChar::isDigit is also true for digits of other scripts, whose
        // code minus '0' is not their value.
        const int digit = c.isDigit() && c.unicode() < 128 ? c.unicode() - '0'
                        : (base == 16 && c.toLower() >= u'a' && c.toLower() <= u'f')
                            ? c.toLower().unicode() - 'a' + 10
                            : -1;
        if (digit < 0)
            return std::nullopt;
        value = value * base + digit;
        // Checked after every digit, so value is at most 0xFFFFFFFF before the next multiply and
        // 64-bit arithmetic cannot overflow.
        if (value > 0xFFFFFFFFull)
            return std::nullopt;
    }
    if (base == 16) {
        const auto wrapped = static_cast<qint32>(static_cast<quint32>(value));
        return negative ? -wrapped : wrapped;
    }
    if (negative) {
        // A negative decimal may reach 0x80000000, one past the positive limit, which negates to
        // exactly -2147483648.
        if (value > 0x80000000ull)
            return std::nullopt;
        return static_cast<qint32>(-static_cast<qint64>(value));
    }
    if (value > 0x7FFFFFFFull)
        return std::nullopt;
    return static_cast<qint32>(value);
}

IniFile::IniFile(QString path) : path_(std::move(path)) {}

QString IniFile::Line::decoded() const
{
    // A line set by a write but not yet encoded reads as its new text, so a second put to the same
    // key in one batch builds on the first.
    if (written)
        return *written;
    return form == Utf8 ? QString::fromUtf8(text) : text::fromCp1251(text);
}

IniFile::Snapshot IniFile::load() const
{
    Snapshot snap;
    QFile f(path_);
    // A file that cannot be opened, a missing one included, reads as no lines with CR LF ends, so
    // the first write produces CR LF lines.
    if (!f.open(QIODevice::ReadOnly))
        return snap;
    QByteArray data = f.readAll();
    if (data.startsWith(kUtf8Bom)) {
        snap.bom = data.left(3);
        data.remove(0, 3);
    }
    // New lines end as the file's lines do.
    if (data.contains("\r\n"))
        snap.newline = "\r\n";
    else if (data.contains('\n'))
        snap.newline = "\n";
    else if (data.contains('\r'))
        snap.newline = "\r";

    qsizetype pos = 0;
    while (pos < data.size()) {
        qsizetype textEnd = pos;
        while (textEnd < data.size() && data[textEnd] != '\n' && data[textEnd] != '\r')
            ++textEnd;
        qsizetype next = textEnd;
        if (next < data.size())
            next += data[next] == '\r' && next + 1 < data.size() && data[next + 1] == '\n' ? 2 : 1;
        Line line;
        line.text = data.mid(pos, textEnd - pos);
        line.end = data.mid(textEnd, next - textEnd);
        pos = next;
        // The form is judged per line on its bytes without the end, and it decides how the name
        // here and the value in decoded() become text.
        line.form = Line::Form(formOf(line.text));
        const QByteArray t = trimmed(line.text);
        const auto decode = [&line](QByteArrayView b) {
            return line.form == Line::Utf8 ? QString::fromUtf8(b) : text::fromCp1251(b);
        };
        if (t.startsWith('[')) {
            const qsizetype close = t.indexOf(']');
            line.kind = Line::Section;
            // Only text before the first ']' names the section, and a missing ']' takes the rest:
            // "[Main] ;x" and "[Main" both name Main.
            line.name = decode(trimmed(t.mid(1, close < 0 ? -1 : close - 1)));
        } else if (!t.startsWith(';') && t.contains('=')) {
            line.kind = Line::Key;
            // The name ends at the first '=', so "A=B=C" is key A with value B=C.
            line.name = decode(trimmed(t.left(t.indexOf('='))));
        }
        snap.lines.push_back(std::move(line));
    }
    return snap;
}

void IniFile::encodeWritten(Snapshot &snap, const QString &path)
{
    // The file's form, from its lines as they were read (a changed line's included): a file that
    // holds 1251 text beyond ASCII stays 1251, one that holds UTF-8 stays UTF-8.
    bool has1251 = false, hasUtf8 = false, any = false;
    for (const Line &l : snap.lines) {
        any = any || l.written;
        has1251 = has1251 || l.form == Line::Cp1251;
        hasUtf8 = hasUtf8 || l.form == Line::Utf8;
    }
    // With nothing written (an erase) every line keeps its bytes; it also makes save's call do
    // nothing after apply has already encoded the snapshot.
    if (!any)
        return;
    bool utf8 = !snap.bom.isEmpty() || (!has1251 && hasUtf8);
    if (!utf8 && !has1251) {
        // ASCII alone: 1251, unless a text written needs a character it lacks.
        utf8 = std::any_of(snap.lines.begin(), snap.lines.end(),
                           [](const Line &l) { return l.written && !firstUnheld(*l.written, true).isEmpty(); });
    }
    // All written lines are checked before the loop that replaces text, which is what leaves the
    // snapshot untouched when a character is refused.
    for (const Line &l : snap.lines) {
        if (l.written) {
            if (const QString c = firstUnheld(*l.written, !utf8); !c.isEmpty())
                throw IniError::unheld(path, c);
        }
    }
    for (Line &l : snap.lines) {
        if (!l.written)
            continue;
        QByteArray bytes = utf8 ? l.written->toUtf8() : text::toCp1251(*l.written);
        // 1251 bytes that form UTF-8 would read back as other characters; UTF-8 reads as written.
        if (!utf8 && formOf(bytes) == Line::Utf8)
            bytes = l.written->toUtf8();
        l.text = std::move(bytes);
        // The form comes from the new bytes, so a line sent to UTF-8 by the rule above decodes as
        // UTF-8 in later reads, and reset() marks it encoded.
        l.form = Line::Form(formOf(l.text));
        l.written.reset();
    }
}

void IniFile::apply(Snapshot &snap, const std::vector<Value> &values, const QString &path)
{
    // Values are put in order, so a key given twice in one batch ends with the later value.
    for (const Value &v : values)
        put(snap, v.section, v.key, v.value);
    encodeWritten(snap, path);
}

void IniFile::save(Snapshot &snap) const
{
    encodeWritten(snap, path_);
    // The file is rebuilt from the mark and each line's text and own end, so lines no write
    // touched come back byte for byte.
    QByteArray data = snap.bom;
    for (const Line &l : snap.lines)
        data += l.text + l.end;
    // The system's reason goes into both the message and systemReason(); writeWholeFile has then
    // left the file as it was.
    if (QString why; !files::writeWholeFile(path_, data, &why))
        throw IniError(QStringLiteral("Cannot write the settings file '%1': %2").arg(path_, why), why);
}

int IniFile::findSection(const Snapshot &snap, const QString &section)
{
    // The first matching header wins; keys under a later header of the same name are never reached
    // by lookups.
    for (int i = 0; i < int(snap.lines.size()); ++i) {
        const Line &l = snap.lines[i];
        if (l.kind == Line::Section && text::sameText(l.name, section))
            return i;
    }
    return -1;
}

int IniFile::sectionEnd(const Snapshot &snap, int sectionLine)
{
    int i = sectionLine + 1;
    // The section runs up to the next header of any name or to the end; the index returned is one
    // past its last line.
    while (i < int(snap.lines.size()) && snap.lines[i].kind != Line::Section)
        ++i;
    return i;
}

int IniFile::findKey(const Snapshot &snap, int sectionLine, const QString &key)
{
    const int end = sectionEnd(snap, sectionLine);
    // Only the lines between the header and the next header are searched, and the first match
    // returns, which makes the first of duplicate keys win.
    for (int i = sectionLine + 1; i < end; ++i) {
        const Line &l = snap.lines[i];
        if (l.kind == Line::Key && text::sameText(l.name, key))
            return i;
    }
    return -1;
}

std::optional<QString> IniFile::rawValue(const QString &section, const QString &key) const
{
    // Each call loads the file anew, so every read reflects the disk at that moment and costs a
    // full read and split.
    return valueIn(load(), section, key);
}

std::optional<QString> IniFile::valueIn(const Snapshot &snap, const QString &section, const QString &key)
{
    const int s = findSection(snap, section);
    if (s < 0)
        return std::nullopt;
    const int k = findKey(snap, s, key);
    if (k < 0)
        return std::nullopt;
    return valueOf(snap.lines[k].decoded());
}

bool IniFile::sectionExists(const QString &section) const
{
    return findSection(load(), section) >= 0;
}

bool IniFile::valueExists(const QString &section, const QString &key) const
{
    return rawValue(section, key).has_value();
}

QString IniFile::readString(const QString &section, const QString &key, const QString &fallback) const
{
    return rawValue(section, key).value_or(fallback);
}

qint32 IniFile::readInteger(const QString &section, const QString &key, qint32 fallback) const
{
    const auto v = rawValue(section, key);
    if (!v)
        return fallback;
    return parseInteger(*v).value_or(fallback);
}

bool IniFile::readYesNo(const QString &section, const QString &key, const QString &fallback) const
{
    return isYes(readString(section, key, fallback));
}

QStringList IniFile::sections() const
{
    QStringList out;
    for (const Line &l : load().lines) {
        // Each name keeps the spelling of its first header; later headers differing only in case
        // are dropped.
        if (l.kind == Line::Section && !out.contains(l.name, Qt::CaseInsensitive))
            out << l.name;
    }
    return out;
}

QStringList IniFile::sectionKeys(const QString &section) const
{
    const Snapshot snap = load();
    QStringList out;
    // Only the first matching header's lines are listed, as findSection picks that one.
    const int s = findSection(snap, section);
    if (s < 0)
        return out;
    const int end = sectionEnd(snap, s);
    for (int i = s + 1; i < end; ++i) {
        const Line &l = snap.lines[i];
        if (l.kind == Line::Key && !out.contains(l.name, Qt::CaseInsensitive))
            out << l.name;
    }
    return out;
}

std::vector<std::pair<QString, QString>> IniFile::sectionLines(const QString &section) const
{
    const Snapshot snap = load();
    std::vector<std::pair<QString, QString>> out;
    const int s = findSection(snap, section);
    if (s < 0)
        return out;
    const int end = sectionEnd(snap, s);
    for (int i = s + 1; i < end; ++i) {
        const Line &l = snap.lines[i];
        // Unlike sectionKeys, duplicate keys stay, each paired with the value of its own line.
        if (l.kind == Line::Key)
            out.emplace_back(l.name, valueOf(l.decoded()));
    }
    return out;
}

void IniFile::writeString(const QString &section, const QString &key, const QString &value)
{
    writeStrings({{section, key, value}});
}

void IniFile::writeStrings(const std::vector<Value> &values)
{
    // Every value is checked before the file is read, so one refused value stops the whole batch
    // with nothing written.
    for (const Value &v : values)
        refuseWhatWouldNotFit(path_, v.section, v.key, v.value);
    Snapshot snap = load();
    apply(snap, values, path_);
    save(snap);
}

void IniFile::checkWrite(const std::vector<Value> &values) const
{
    for (const Value &v : values)
        refuseWhatWouldNotFit(path_, v.section, v.key, v.value);
    Snapshot snap = load();
    // The snapshot is dropped: the work is done only for the IniError apply may throw, and save,
    // where the system's own refusals arise, is never reached.
    apply(snap, values, path_);
}

void IniFile::put(Snapshot &snap, const QString &section, const QString &key, const QString &value)
{
    // A last line without a line end gets one before anything follows it.
    auto terminateLast = [&snap]() {
        if (!snap.lines.empty() && snap.lines.back().end.isEmpty())
            snap.lines.back().end = snap.newline;
    };

    int s = findSection(snap, section);
    if (s < 0) {
        terminateLast();
        Line head;
        // A new section goes at the file's end under the caller's spelling, and s then points at
        // it so the key lands right after the header.
        head.written = u'[' + section + u']';
        head.end = snap.newline;
        head.kind = Line::Section;
        head.name = section;
        snap.lines.push_back(head);
        s = int(snap.lines.size()) - 1;
    }
    const int k = findKey(snap, s, key);
    if (k >= 0) {
        Line &l = snap.lines[k];
        const QString text = l.decoded();
        // The text before the first '=' stays as it was, spacing and spelling included: "  Port =
        // 80" given 8080 becomes "  Port =8080".
        l.written = text.left(text.indexOf(u'=')) + u'=' + value;
    } else {
        // After the last key line of the section, or right after its header.
        int at = s + 1;
        const int end = sectionEnd(snap, s);
        // Header at 0, keys at 1 and 2, a blank line at 3, next header at 4: at becomes 3, so the
        // new key goes below the keys and above the blank line.
        for (int i = s + 1; i < end; ++i) {
            if (snap.lines[i].kind == Line::Key)
                at = i + 1;
        }
        // Only a key added at the very end can follow a line without an end; every earlier line
        // already has one.
        if (at == int(snap.lines.size()))
            terminateLast();
        Line l;
        l.written = key + u'=' + value;
        l.end = snap.newline;
        l.kind = Line::Key;
        l.name = key;
        // Kind and name are set now so that findKey finds this line for a later value of the same
        // batch.
        snap.lines.insert(snap.lines.begin() + at, l);
    }
}

void IniFile::writeInteger(const QString &section, const QString &key, qint32 value)
{
    writeString(section, key, QString::number(value));
}

void IniFile::writeYesNo(const QString &section, const QString &key, bool value)
{
    writeString(section, key, yesNo(value));
}

void IniFile::eraseSection(const QString &section)
{
    Snapshot snap = load();
    const int s = findSection(snap, section);
    if (s < 0)
        return;
    // Removes the first matching header and every line up to the next header, the section's
    // comments and blank lines included.
    snap.lines.erase(snap.lines.begin() + s, snap.lines.begin() + sectionEnd(snap, s));
    save(snap);
}

void IniFile::eraseKey(const QString &section, const QString &key)
{
    Snapshot snap = load();
    const int s = findSection(snap, section);
    if (s < 0)
        return;
    const int k = findKey(snap, s, key);
    if (k < 0)
        return;
    // Only the first matching key line goes; a duplicate after it then becomes the one read.
    snap.lines.erase(snap.lines.begin() + k);
    save(snap);
}

QString IniFile::completeString(const QString &section, const QString &key,
                                const QString &defaultValue, const QString &fallback)
{
    // Up to three loads: the check, the write's own, and the read back, which gives the value as
    // the file now holds it, trimmed and unquoted.
    if (!valueExists(section, key))
        writeString(section, key, defaultValue);
    return readString(section, key, fallback);
}

qint32 IniFile::completeInteger(const QString &section, const QString &key,
                                const QString &defaultValue, qint32 fallback)
{
    if (!valueExists(section, key))
        writeString(section, key, defaultValue);
    return readInteger(section, key, fallback);
}

bool IniFile::completeYesNo(const QString &section, const QString &key,
                            const QString &defaultValue, const QString &fallback)
{
    if (!valueExists(section, key))
        writeString(section, key, defaultValue);
    return readYesNo(section, key, fallback);
}

// snap_ is loaded from file_ in the initializer list, which works because file_ is declared before
// snap_.
IniFile::Completion::Completion(QString path) : file_(std::move(path)), snap_(file_.load()) {}

bool IniFile::Completion::valueExists(const QString &section, const QString &key) const
{
    // Without decoding the value: a long one costs its time once, when it is read.
    const int s = findSection(snap_, section);
    return s >= 0 && findKey(snap_, s, key) >= 0;
}

QString IniFile::Completion::readString(const QString &section, const QString &key, const QString &fallback) const
{
    return valueIn(snap_, section, key).value_or(fallback);
}

qint32 IniFile::Completion::readInteger(const QString &section, const QString &key, qint32 fallback) const
{
    const auto v = valueIn(snap_, section, key);
    return v ? parseInteger(*v).value_or(fallback) : fallback;
}

bool IniFile::Completion::readYesNo(const QString &section, const QString &key, const QString &fallback) const
{
    return isYes(readString(section, key, fallback));
}

void IniFile::Completion::complete(const QString &section, const QString &key, const QString &defaultValue)
{
    // snap_ already holds the values kept earlier, so a key completed twice is kept only once.
    if (!valueExists(section, key))
        writeString(section, key, defaultValue);
}

QString IniFile::Completion::completeString(const QString &section, const QString &key,
                                            const QString &defaultValue, const QString &fallback)
{
    complete(section, key, defaultValue);
    // Read from snap_, so a kept default comes back trimmed and unquoted, as the file will give it
    // after write().
    return readString(section, key, fallback);
}

qint32 IniFile::Completion::completeInteger(const QString &section, const QString &key,
                                            const QString &defaultValue, qint32 fallback)
{
    complete(section, key, defaultValue);
    return readInteger(section, key, fallback);
}

bool IniFile::Completion::completeYesNo(const QString &section, const QString &key,
                                        const QString &defaultValue, const QString &fallback)
{
    complete(section, key, defaultValue);
    return readYesNo(section, key, fallback);
}

void IniFile::Completion::writeString(const QString &section, const QString &key, const QString &value)
{
    // Refused here, as a write of its own would be, not later with the others.
    refuseWhatWouldNotFit(file_.path(), section, key, value);
    // The kept lines stay unencoded, so that the file's form is judged on all of them together.
    Snapshot trial = snap_;
    put(trial, section, key, value);
    Snapshot encoded = trial;
    // Encoding a throwaway copy throws IniError now for a character the file's form lacks, before
    // snap_ or values_ change.
    encodeWritten(encoded, file_.path());
    snap_ = std::move(trial);
    // Every call is kept, a repeated key included; writeStrings applies them in order, so the
    // later value wins.
    values_.push_back({section, key, value});
}

void IniFile::Completion::write()
{
    if (values_.empty())
        return;
    // Put into the file as it is now: only the kept keys' lines change.
    file_.writeStrings(values_);
    // Cleared only once writeStrings returns, so a throw leaves the values for another write();
    // snap_ is not reloaded, so later reads still see the first reading plus the kept values.
    values_.clear();
}

} // namespace ini
