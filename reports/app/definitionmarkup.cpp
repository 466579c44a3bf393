/*
 * Writes one report definition as a single string of markup and reads it back from a
 * QXmlStreamReader. definitionMarkup builds the report element from small lambdas: a child with
 * escaped text, a list group with its razd flag and entries, and a last-N group with razd, value
 * and empty. The report's type decides between periods and the last-N groups. readDefinition walks
 * the children through tables of pointers into the Report, so each group element fills its own
 * fields, and flags each name once seen so that a repeated child falls through and is skipped.
 */
#include "reports/app/definitionmarkup.h"

namespace reports {

namespace {

// The children's names.
const QString kType = QStringLiteral("type"), kRazd = QStringLiteral("razd"), kValue = QStringLiteral("value"),
              kEmpty = QStringLiteral("empty"), kSites = QStringLiteral("sites"), kSite = QStringLiteral("site");

} // namespace

bool TextToBool(const QString &text)
{
    // Lowercased first, so "FALSE" compares as "false" and gives false, while "no" or "" gives
    // true.
    const QString lower = text.toLower();
    return !(lower == QStringLiteral("нет") || lower == QStringLiteral("false") || lower == QStringLiteral("0"));
}

QString BoolToText(bool value)
{
    return value ? QStringLiteral("True") : QStringLiteral("False");
}

QString xmlEscaped(const QString &s, bool attribute)
{
    // The input's size is only a lower bound, since each escape lengthens the output.
    QString out;
    out.reserve(s.size());
    for (const QChar c : s) {
        switch (c.unicode()) {
        case u'&': out += QLatin1String("&amp;"); break;
        case u'<': out += QLatin1String("&lt;"); break;
        case u'>': out += QLatin1String("&gt;"); break;
        // A double quote needs escaping only inside a double-quoted attribute; the apostrophe is
        // never escaped, so attribute values must stay in double quotes as the name at the report
        // tag is. Example: a"b<c as an attribute gives a&quot;b&lt;c.
        case u'"':
            if (attribute)
                out += QLatin1String("&quot;");
            else
                out += c;
            break;
        default: out += c;
        }
    }
    return out;
}

std::optional<int> decimalNumber(const QString &text)
{
    bool ok = false;
    // Blanks are trimmed before parsing, so " 12 " gives 12; "12a", "" and a number outside int's
    // range all leave ok false and give nothing.
    const int v = text.trimmed().toInt(&ok, 10);
    return ok ? std::optional<int>(v) : std::nullopt;
}

QString definitionMarkup(const Report &r)
{
    QString out;
    // Only the value is escaped; the tag goes in as it is, so it must be a plain element name.
    const auto child = [&](const QString &tag, const QString &value) {
        out += u'<' + tag + u'>' + xmlEscaped(value, false) + QStringLiteral("</") + tag + u'>';
    };
    const auto list = [&](const char *tag, bool razd, const QStringList &entries) {
        const QString t = QString::fromLatin1(tag);
        out += u'<' + t + u'>';
        child(kRazd, BoolToText(razd));
        for (const QString &v : entries)
            child(kValue, v);
        out += QStringLiteral("</") + t + u'>';
    };
    const auto last = [&](const char *tag, bool razd, qint32 value, bool empty) {
        const QString t = QString::fromLatin1(tag);
        out += u'<' + t + u'>';
        child(kRazd, BoolToText(razd));
        // Written in decimal, the form decimalNumber reads back.
        child(kValue, QString::number(value));
        child(kEmpty, BoolToText(empty));
        out += QStringLiteral("</") + t + u'>';
    };
    out += QStringLiteral("<report name=\"") + xmlEscaped(r.name, true) + QStringLiteral("\">");
    child(kType, QString::number(r.type));
    child(QStringLiteral("nullValue"), BoolToText(r.nullValue));
    // Types 1 and 2 always write periods, and the occupancy kind writes them only when it has
    // some. Every other case, occupancy without periods included, writes nowPeriod and the lastM,
    // lastD and lastT groups instead. Example: type 3 gives nowPeriod, lastM, lastD, lastT.
    if (r.type == 1 || r.type == 2 || (r.type == kOccupancyKind && !r.periods.isEmpty())) {
        list("periods", r.razdPeriods, r.periods);
    }
    else {
        child(QStringLiteral("nowPeriod"), BoolToText(r.nowPeriod));
        last("lastM", r.lastMRazd, r.lastMValue, r.lastMEmpty);
        last("lastD", r.lastDRazd, r.lastDValue, r.lastDEmpty);
        last("lastT", r.lastTRazd, r.lastTValue, r.lastTEmpty);
    }
    // The chain's sites: only when chosen or split by, so that a definition without them is
    // written as before.
    const auto sites = [&] {
        if (r.sites.isEmpty() && !r.razdSites)
            return;
        out += u'<' + kSites + u'>';
        child(kRazd, BoolToText(r.razdSites));
        for (const QString &s : r.sites)
            child(kSite, s);
        out += QStringLiteral("</") + kSites + u'>';
    };
    if (r.type == kOccupancyKind) {
        // Its own kind of children: the slot and the halls.
        child(QStringLiteral("slot"), r.slotDay ? QStringLiteral("day") : QStringLiteral("hour"));
        // Written with razd False whatever r.razdDoorArea holds; weekdays, days and times are not
        // written for this kind.
        list("door_area", false, r.doorArea);
        sites();
        out += QStringLiteral("</report>");
        return out;
    }
    // The other kinds' four list groups, in the order the file keeps, then the sites.
    list("door_area", r.razdDoorArea, r.doorArea);
    list("weekdays", r.razdWeekdays, r.weekdays);
    list("days", r.razdDays, r.days);
    list("times", r.razdTimes, r.times);
    sites();
    out += QStringLiteral("</report>");
    return out;
}

void readDefinition(QXmlStreamReader &xml, Report &r, std::optional<QString> &typeText,
                    std::vector<std::pair<QString, QString>> &counts)
{
    // IncludeChildElements makes a child with nested elements yield its text instead of a reader
    // error, and leaves the reader on that child's end tag.
    const auto text = [&] { return xml.readElementText(QXmlStreamReader::IncludeChildElements); };
    struct Group {
        const char *element;
        QStringList *list;
        bool *razd;
        // Every group's entries are "value" elements except the sites', which are "site".
        const QString *item = &kValue;   // the element of each entry
        bool seen = false;
    } groups[] = {{"periods", &r.periods, &r.razdPeriods},
                  {"door_area", &r.doorArea, &r.razdDoorArea},
                  {"weekdays", &r.weekdays, &r.razdWeekdays},
                  {"days", &r.days, &r.razdDays},
                  {"times", &r.times, &r.razdTimes},
                  {"sites", &r.sites, &r.razdSites, &kSite}};
    struct Last {
        const char *element;
        qint32 *value;
        bool *empty, *razd;
        bool seen = false;
    } lasts[] = {{"lastM", &r.lastMValue, &r.lastMEmpty, &r.lastMRazd},
                 {"lastD", &r.lastDValue, &r.lastDEmpty, &r.lastDRazd},
                 {"lastT", &r.lastTValue, &r.lastTEmpty, &r.lastTRazd}};
    // Set on the first child of each name; a later one with the same name matches neither here nor
    // in the tables and is skipped whole.
    bool nullSeen = false, nowSeen = false, slotSeen = false;
    while (xml.readNextStartElement()) {
        const QStringView name = xml.name();
        if (name == QLatin1String("slot") && !slotSeen) {
            slotSeen = true;
            // Only "day", in any letter case and with blanks around it allowed, sets a day slot;
            // any other text means an hour slot.
            r.slotDay = text().trimmed().compare(QLatin1String("day"), Qt::CaseInsensitive) == 0;
            continue;
        }
        if (name == kType && !typeText) {
            // Kept as raw text, not converted, so the caller decides what a missing or non-numeric
            // type means.
            typeText = text();
            continue;
        }
        if (name == QLatin1String("nullValue") && !nullSeen) {
            nullSeen = true;
            r.nullValue = TextToBool(text());
            continue;
        }
        if (name == QLatin1String("nowPeriod") && !nowSeen) {
            nowSeen = true;
            r.nowPeriod = TextToBool(text());
            continue;
        }
        bool done = false;
        for (Group &g : groups) {
            // done stops the search after one match, and a group already seen is passed over, so a
            // second "periods" element is not read.
            if (done || g.seen || name != QLatin1String(g.element))
                continue;
            g.seen = done = true;
            bool razdSeen = false;
            // Inside a group every entry element is appended in order; only the first razd counts
            // and any other child is skipped.
            while (xml.readNextStartElement()) {
                if (xml.name() == *g.item)
                    *g.list << text();
                else if (xml.name() == kRazd && !razdSeen) {
                    razdSeen = true;
                    *g.razd = TextToBool(text());
                }
                else
                    xml.skipCurrentElement();
            }
        }
        for (Last &l : lasts) {
            if (done || l.seen || name != QLatin1String(l.element))
                continue;
            l.seen = done = true;
            bool valueSeen = false, razdSeen = false, emptySeen = false;
            while (xml.readNextStartElement()) {
                if (xml.name() == kValue && !valueSeen) {
                    valueSeen = true;
                    // Each count's text is recorded with its element's name even when it is no
                    // number. The field changes only when decimalNumber parses it: a lastD value
                    // of "x" adds ("lastD", "x") and leaves lastDValue as it was.
                    counts.emplace_back(QString::fromLatin1(l.element), text());
                    if (const std::optional<int> v = decimalNumber(counts.back().second))
                        *l.value = *v;
                }
                else if (xml.name() == kRazd && !razdSeen) {
                    razdSeen = true;
                    *l.razd = TextToBool(text());
                }
                else if (xml.name() == kEmpty && !emptySeen) {
                    emptySeen = true;
                    *l.empty = TextToBool(text());
                }
                else
                    xml.skipCurrentElement();
            }
        }
        // An unknown child, or a repeat of one already read, is skipped whole so the loop stays on
        // the definition's own children.
        if (!done)
            xml.skipCurrentElement();
    }
}

} // namespace reports
