#include "reports/app/reportfile.h"

#include "platform/text/cp1251.h"
#include "reports/engine/entries.h"
#include "reports/engine/texts.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace reports {
namespace {

const QString kRoot = QStringLiteral("reports");
const QString kReport = QStringLiteral("report");
const QString kName = QStringLiteral("name");
const QString kType = QStringLiteral("type");
const QString kRazd = QStringLiteral("razd");
const QString kValue = QStringLiteral("value");
const QString kEmpty = QStringLiteral("empty");
const QByteArray kNewline = "\r\n";
const QByteArray kDeclaration = "<?xml version=\"1.0\" encoding=\"windows-1251\" standalone=\"yes\" ?>";

QString fileName(const QString &path)
{
    return QFileInfo(path).fileName();
}

std::optional<int> decimal(const QString &text)
{
    bool ok = false;
    const int v = text.trimmed().toInt(&ok, 10);
    return ok ? std::optional<int>(v) : std::nullopt;
}

// Escapes markup; characters that code page 1251 lacks become character references, so
// nothing of a name is lost on the way to disk.
QByteArray escaped(const QString &s, bool attribute)
{
    QByteArray out;
    out.reserve(s.size());
    for (const char32_t c : s.toUcs4()) {
        switch (c) {
        case U'&': out += "&amp;"; continue;
        case U'<': out += "&lt;"; continue;
        case U'>': out += "&gt;"; continue;
        case U'"':
            out += attribute ? "&quot;" : "\"";
            continue;
        default: break;
        }
        const QString one = QString::fromUcs4(&c, 1);
        const QByteArray b = text::toCp1251(one);
        if (c > 0xFFFF || (b == "?" && c != U'?') || (c < 0x20 && c != U'\t' && c != U'\n' && c != U'\r'))
            out += "&#" + QByteArray::number(quint32(c)) + ';';
        else
            out += b;
    }
    return out;
}

bool onlySpace(const QString &s)
{
    return s.trimmed().isEmpty();
}

void writeNode(QByteArray &out, const QDomNode &node, int depth)
{
    const QByteArray indent(depth * 2, ' ');
    if (node.isComment()) {
        out += indent + "<!--" + escaped(node.toComment().data(), false) + "-->" + kNewline;
        return;
    }
    if (!node.isElement())
        return;
    const QDomElement e = node.toElement();
    out += indent + '<' + escaped(e.tagName(), false);
    const QDomNamedNodeMap attrs = e.attributes();
    for (int i = 0; i < attrs.count(); ++i) {
        const QDomAttr a = attrs.item(i).toAttr();
        out += ' ' + escaped(a.name(), false) + "=\"" + escaped(a.value(), true) + '"';
    }
    bool children = false;
    for (QDomNode c = e.firstChild(); !c.isNull(); c = c.nextSibling())
        children = children || c.isElement() || c.isComment();
    // The root keeps its two lines even when empty.
    if (!children && depth > 0) {
        const QString value = e.text();
        if (value.isEmpty())
            out += "/>" + kNewline;
        else
            out += '>' + escaped(value, false) + "</" + escaped(e.tagName(), false) + '>' + kNewline;
        return;
    }
    out += '>' + kNewline;
    for (QDomNode c = e.firstChild(); !c.isNull(); c = c.nextSibling()) {
        if (c.isText() && !onlySpace(c.nodeValue()))
            out += QByteArray((depth + 1) * 2, ' ') + escaped(c.nodeValue(), false) + kNewline;
        else
            writeNode(out, c, depth + 1);
    }
    out += indent + "</" + escaped(e.tagName(), false) + '>' + kNewline;
}

QStringList values(const QDomElement &group)
{
    QStringList list;
    for (QDomElement v = group.firstChildElement(kValue); !v.isNull(); v = v.nextSiblingElement(kValue))
        list << v.text();
    return list;
}

} // namespace

bool TextToBool(const QString &text)
{
    const QString lower = text.toLower();
    return !(lower == QStringLiteral("нет") || lower == QStringLiteral("false") || lower == QStringLiteral("0"));
}

QString BoolToText(bool value)
{
    return value ? QStringLiteral("True") : QStringLiteral("False");
}

ReportFileError::ReportFileError(const QString &message)
    : std::runtime_error(message.toStdString()), message_(message)
{
}

ReportFile::ReportFile(QString path) : path_(std::move(path)) {}

QByteArray ReportFile::emptyFile()
{
    return kDeclaration + kNewline + "<reports>" + kNewline
        + "</reports>" + kNewline;
}

void ReportFile::open()
{
    if (!QFileInfo::exists(path_))
        write(emptyFile());
    load();
}

void ReportFile::load()
{
    QFile f(path_);
    if (!f.open(QIODevice::ReadOnly))
        throw ReportFileError(messageTexts()(QStringLiteral("er50")).arg(path_, f.errorString()));
    // The file is 1251 whatever it declares; the parser gets the decoded text.
    const QString content = text::fromCp1251(f.readAll());
    QDomDocument doc;
    QString why;
    int line = 0, column = 0;
    if (!doc.setContent(content, false, &why, &line, &column))
        throw ReportFileError(
            messageTexts()(QStringLiteral("er51"))
                .arg(path_)
                .arg(line)
                .arg(column)
                .arg(why));
    if (doc.documentElement().tagName() != kRoot)
        throw ReportFileError(
            messageTexts()(QStringLiteral("er52"))
                .arg(path_));
    doc_ = doc;
}

std::vector<ReportFile::Entry> ReportFile::entries() const
{
    std::vector<Entry> list;
    const QDomElement root = doc_.documentElement();
    for (QDomElement r = root.firstChildElement(kReport); !r.isNull(); r = r.nextSiblingElement(kReport))
        list.push_back({r.attribute(kName), decimal(r.firstChildElement(kType).text()).value_or(1)});
    return list;
}

QStringList ReportFile::names(int kind) const
{
    QStringList list;
    for (const Entry &e : entries()) {
        if (e.kind == kind)
            list << e.name;
    }
    return list;
}

bool ReportFile::hasKind(int kind) const
{
    const std::vector<Entry> all = entries();
    return std::any_of(all.begin(), all.end(), [kind](const Entry &e) { return e.kind == kind; });
}

bool ReportFile::nameInUse(const QString &name) const
{
    return !find(name).isNull();
}

NameCheck ReportFile::checkNewName(const QString &name) const
{
    if (name.isEmpty() || name == QStringLiteral("0"))
        return NameCheck::Ignored;
    if (name.contains(u'&'))
        return NameCheck::Ampersand;
    if (nameInUse(name))
        return NameCheck::InUse;
    return NameCheck::Ok;
}

QDomElement ReportFile::find(const QString &name) const
{
    const QDomElement root = doc_.documentElement();
    for (QDomElement r = root.firstChildElement(kReport); !r.isNull(); r = r.nextSiblingElement(kReport)) {
        if (r.attribute(kName) == name)
            return r;
    }
    return {};
}

std::optional<Report> ReportFile::read(const QString &name) const
{
    const QDomElement e = find(name);
    if (e.isNull())
        return std::nullopt;
    const auto refuse = [&](const QString &why) {
        return ReportFileError(messageTexts()(QStringLiteral("er53")).arg(name, fileName(path_), why));
    };
    const auto number = [&](const QDomElement &el, const QString &what) {
        const std::optional<int> v = decimal(el.text());
        if (!v)
            throw refuse(messageTexts()(QStringLiteral("er54")).arg(what, el.text()));
        return *v;
    };

    Report r;
    r.name = name;
    r.type = qint16(number(e.firstChildElement(kType), kType));
    if (const QDomElement f = e.firstChildElement(QStringLiteral("nullValue")); !f.isNull())
        r.nullValue = TextToBool(f.text());
    if (const QDomElement f = e.firstChildElement(QStringLiteral("nowPeriod")); !f.isNull())
        r.nowPeriod = TextToBool(f.text());

    const struct {
        const char *element;
        QStringList *list;
        bool *razd;
    } groups[] = {{"periods", &r.periods, &r.razdPeriods},
                  {"door_area", &r.doorArea, &r.razdDoorArea},
                  {"weekdays", &r.weekdays, &r.razdWeekdays},
                  {"days", &r.days, &r.razdDays},
                  {"times", &r.times, &r.razdTimes}};
    for (const auto &g : groups) {
        const QDomElement el = e.firstChildElement(QString::fromLatin1(g.element));
        if (el.isNull())
            continue;
        *g.list = values(el);
        if (const QDomElement razd = el.firstChildElement(kRazd); !razd.isNull())
            *g.razd = TextToBool(razd.text());
    }

    const struct {
        const char *element;
        qint32 *value;
        bool *empty, *razd;
    } lasts[] = {{"lastM", &r.lastMValue, &r.lastMEmpty, &r.lastMRazd},
                 {"lastD", &r.lastDValue, &r.lastDEmpty, &r.lastDRazd},
                 {"lastT", &r.lastTValue, &r.lastTEmpty, &r.lastTRazd}};
    for (const auto &l : lasts) {
        const QDomElement el = e.firstChildElement(QString::fromLatin1(l.element));
        if (el.isNull())
            continue;
        if (const QDomElement v = el.firstChildElement(kValue); !v.isNull())
            *l.value = number(v, QString::fromLatin1(l.element));
        if (const QDomElement f = el.firstChildElement(kRazd); !f.isNull())
            *l.razd = TextToBool(f.text());
        if (const QDomElement f = el.firstChildElement(kEmpty); !f.isNull())
            *l.empty = TextToBool(f.text());
    }

    // Every value later becomes part of a statement: nothing out of its form gets that far.
    if (const QString problem = checkDefinition(r, true); !problem.isEmpty())
        throw refuse(problem);
    return r;
}

bool ReportFile::rename(const QString &oldName, const QString &newName)
{
    QDomElement e = find(oldName);
    if (e.isNull())
        return false;
    e.setAttribute(kName, newName);
    return true;
}

bool ReportFile::remove(const QString &name)
{
    QDomElement e = find(name);
    if (e.isNull())
        return false;
    e.parentNode().removeChild(e);
    return true;
}

void ReportFile::append(const Report &r)
{
    QDomElement report = doc_.createElement(kReport);
    report.setAttribute(kName, r.name);
    const auto child = [this](QDomElement &parent, const QString &tag, const QString &value) {
        QDomElement c = doc_.createElement(tag);
        c.appendChild(doc_.createTextNode(value));
        parent.appendChild(c);
    };
    const auto list = [&](const char *tag, bool razd, const QStringList &entries) {
        QDomElement g = doc_.createElement(QString::fromLatin1(tag));
        child(g, kRazd, BoolToText(razd));
        for (const QString &v : entries)
            child(g, kValue, v);
        report.appendChild(g);
    };
    const auto last = [&](const char *tag, bool razd, qint32 value, bool empty) {
        QDomElement g = doc_.createElement(QString::fromLatin1(tag));
        child(g, kRazd, BoolToText(razd));
        child(g, kValue, QString::number(value));
        child(g, kEmpty, BoolToText(empty));
        report.appendChild(g);
    };

    child(report, kType, QString::number(r.type));
    child(report, QStringLiteral("nullValue"), BoolToText(r.nullValue));
    if (r.type == 1 || r.type == 2) {
        list("periods", r.razdPeriods, r.periods);
    } else {
        child(report, QStringLiteral("nowPeriod"), BoolToText(r.nowPeriod));
        last("lastM", r.lastMRazd, r.lastMValue, r.lastMEmpty);
        last("lastD", r.lastDRazd, r.lastDValue, r.lastDEmpty);
        last("lastT", r.lastTRazd, r.lastTValue, r.lastTEmpty);
    }
    list("door_area", r.razdDoorArea, r.doorArea);
    list("weekdays", r.razdWeekdays, r.weekdays);
    list("days", r.razdDays, r.days);
    list("times", r.razdTimes, r.times);
    doc_.documentElement().appendChild(report);
}

QByteArray ReportFile::toBytes() const
{
    QByteArray out = kDeclaration + kNewline;
    for (QDomNode n = doc_.firstChild(); !n.isNull(); n = n.nextSibling())
        writeNode(out, n, 0);
    return out;
}

void ReportFile::save() const
{
    write(toBytes());
}

void ReportFile::write(const QByteArray &bytes) const
{
    QSaveFile f(path_);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) < 0 || !f.commit())
        throw ReportFileError(messageTexts()(QStringLiteral("er55")).arg(path_, f.errorString()));
}

} // namespace reports
