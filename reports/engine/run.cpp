#include "reports/engine/run.h"

#include "common/tables.h"
#include "platform/clock/clock.h"
#include "reports/engine/entries.h"
#include "reports/engine/foldersource.h"
#include "reports/engine/runparts.h"

#include <QDate>
#include <QScopeGuard>

#include <algorithm>
#include <map>
#include <span>
#include <unordered_map>

namespace reports {

using namespace runparts;

namespace {

// The period for a file name: months of a month period, days otherwise.
QString periodName(const RunDescription &d, const PeriodBounds &b)
{
    const bool months = d.period == Period::FixedMonths || d.period == Period::LastMonths;
    const auto part = [months](const CalendarDay &c) {
        QString s = QStringLiteral("%1-%2").arg(c.year, 4, 10, QLatin1Char('0')).arg(c.month, 2, 10, QLatin1Char('0'));
        if (!months)
            s += QStringLiteral("-%1").arg(c.day, 2, 10, QLatin1Char('0'));
        return s;
    };
    const QString first = part(b.start), last = part(b.end);
    return first == last ? first : first + u'_' + last;
}

// The day of "'yyyymmdd.dbf'", as walkDays() names a table; invalid for anything else. Read by
// hand: a parse by format took a month's run half a millisecond.
QDate dateOfTable(const QString &table)
{
    if (table.size() < 9)
        return QDate();
    int digits[8];
    for (int i = 0; i < 8; ++i) {
        const char16_t c = table[i + 1].unicode();
        if (c < u'0' || c > u'9')
            return QDate();
        digits[i] = c - u'0';
    }
    const auto number = [&](int from, int to) {
        int n = 0;
        for (int i = from; i < to; ++i)
            n = n * 10 + digits[i];
        return n;
    };
    return QDate(number(0, 4), number(4, 6), number(6, 8));
}

// The row a condition's sums go to where it is not its entry's (the split's own rows).
constexpr size_t kEntryRow = size_t(-1);

// The width of Report.dbf's NAME.
const qsizetype kNameWidth = tables::report().fields.front().width;

// A row's name within NAME's width (entries.h).
QString rowName(const QString &head, const QString &name, const QString &tail)
{
    return fitLabel(head, name, tail, kNameWidth);
}

// The number of a door entry ("01:1") or hall entry ("05"), as a site's directory keys it.
QString keyOfEntry(const QString &entry, int type)
{
    return entry.left(doorKind(type) ? 4 : 2);
}

} // namespace

ReportEngine::ReportEngine(const QString &dir, std::unique_ptr<ReportSource> source, EngineTexts texts)
    : dir_(dir), texts_(std::move(texts)), source_(std::move(source)), folder_(dynamic_cast<FolderSource *>(source_.get()))
{
}

ReportEngine::~ReportEngine() = default;

void ReportEngine::recordQueries(bool on)
{
    if (folder_)
        folder_->recordQueries(on);
}

const QStringList &ReportEngine::queries() const
{
    static const QStringList none;
    return folder_ ? folder_->queries() : none;
}

void ReportEngine::setOneReading(bool on)
{
    if (folder_)
        folder_->setOneReading(on);
}

void ReportEngine::setSumShortcut(bool on)
{
    if (folder_)
        folder_->setSumShortcut(on);
}

int ReportEngine::tablesRead() const
{
    return folder_ ? folder_->tablesRead() : 0;
}

std::optional<std::vector<qint64>> ReportEngine::sum(const RunDescription &d, const PeriodBounds &b,
                                                      const DayTables &t, const QStringList &sites, const Poll &poll,
                                                      QStringList &unreadable)
{
    const QStringList times = timesOf(d);
    size_t rows = 1;
    switch (d.split) {
    case Split::DoorArea: rows = size_t(d.doorArea.size()); break;
    case Split::Time: rows = size_t(times.size()); break;
    case Split::Hour: rows = size_t(b.hours.size()); break;
    case Split::Month: case Split::Day: case Split::DayOfMonth: case Split::Weekday: rows = t.buckets.size(); break;
    case Split::None: break;
    }
    rows = std::max<size_t>(rows, 1);
    const bool hours = d.period == Period::LastHours;

    // The whole report asked of the source at once: each day once, in the order first met (a day
    // lies in several buckets where weekday or day entries overlap), with its conditions and the
    // row each adds to. Only the last hours' conditions differ from day to day.
    SumsQuestion question;
    question.type = d.type;
    question.entries = d.doorArea;
    std::vector<size_t> rowOf;   // per condition
    const auto conditionsOf = [&](const QString &table) {
        SumsQuestion::Day day;
        day.first = question.conditions.size();
        QStringList tableHours;   // the hours of this table's day, as "HH", and their rows
        std::vector<size_t> hourRows;
        for (qsizetype h = 0; hours && h < b.hours.size(); ++h) {
            if (tableOfHour(b.hours[h]) == table) {
                tableHours << b.hours[h].left(2);
                hourRows.push_back(size_t(h));
            }
        }
        const auto add = [&](TimeCondition c, size_t row) {
            question.conditions.push_back(std::move(c));
            rowOf.push_back(row);
        };
        if (d.split == Split::Time) {
            for (qsizetype j = 0; j < times.size(); ++j) {
                if (d.period == Period::FixedMonths)
                    add({TimeCondition::Shape::FixedSplit, {}, {times[j]}}, size_t(j));
                else if (!hours || !tableHours.isEmpty())
                    add({TimeCondition::Shape::Split, tableHours, {times[j]}}, size_t(j));
            }
        }
        else if (hours) {
            for (qsizetype h = 0; h < tableHours.size(); ++h) {
                add({TimeCondition::Shape::Hour, {tableHours[h]}, times},
                    d.split == Split::Hour ? hourRows[size_t(h)] : kEntryRow);
            }
        }
        else
            add({TimeCondition::Shape::Plain, {}, times}, kEntryRow);
        day.count = question.conditions.size() - day.first;
        return day;
    };
    // Days in the same buckets with the same conditions add into the same rows: one group.
    std::unordered_map<QString, std::vector<size_t>> bucketsOf;
    for (size_t k = 0; k < t.buckets.size(); ++k) {
        for (const QString &table : t.buckets[k])
            bucketsOf[table].push_back(k);
    }
    std::map<std::vector<size_t>, int> groups;
    std::unordered_map<QString, size_t> dayOf;   // by table
    std::optional<SumsQuestion::Day> alike;
    for (const QStringList &bucket : t.buckets) {
        for (const QString &table : bucket) {
            const auto [it, added] = dayOf.try_emplace(table, question.days.size());
            if (!added)
                continue;
            if (!alike || hours)
                alike = conditionsOf(table);
            SumsQuestion::Day day = *alike;
            day.date = dateOfTable(table);
            if (!hours)
                day.group = groups.try_emplace(bucketsOf.at(table), int(groups.size())).first->second;
            question.days.push_back(day);
        }
    }
    const std::optional<std::vector<DaySums>> answers = source_->sums(question, poll);
    if (!answers)
        return std::nullopt;

    // Every site's rows from its own answers, or the one set of rows from the sum of them.
    std::vector<qint64> sums(rows * size_t(std::max<qsizetype>(sites.size(), 1)), 0);
    const auto addUp = [&](const std::vector<DaySums> &from, std::span<qint64> into, bool named) {
        for (const QStringList &bucket : t.buckets) {
            for (const QString &table : bucket) {
                const size_t i = dayOf.at(table);
                const DaySums &answer = from[i];
                if (!answer.unread.isEmpty()) {
                    if (named)
                        unreadable << answer.unread;
                    continue;
                }
                const SumsQuestion::Day &day = question.days[i];
                for (size_t e = 0; e < size_t(d.doorArea.size()); ++e) {
                    for (size_t c = 0; c < day.count; ++c) {
                        const size_t row = rowOf[day.first + c];
                        const size_t k = size_t(&bucket - t.buckets.data());
                        const size_t to = row != kEntryRow              ? row
                                          : d.split == Split::DoorArea ? e
                                          : d.split == Split::None     ? 0
                                                                       : k;
                        into[to] += answer.values[e * day.count + c];
                    }
                }
            }
        }
    };
    if (sites.isEmpty()) {
        addUp(*answers, sums, true);
        return sums;
    }
    // the days the source could not read are named as without sites
    std::vector<qint64> whole(rows, 0);
    addUp(*answers, whole, true);
    for (qsizetype s = 0; s < sites.size(); ++s) {
        // a site without answers (nothing asked of it) adds nothing
        const std::vector<DaySums> *own = source_->sites()->lastSiteSums(sites[s]);
        if (own && own->size() == answers->size())
            addUp(*own, std::span<qint64>(sums).subspan(size_t(s) * rows, rows), false);
    }
    return sums;
}

RunResult ReportEngine::run(const RunDescription &d, const Poll &poll)
{
    RunResult result;
    const auto cancelled = [&] {
        result.end = RunResult::End::Cancelled;
        return result;
    };
    if (const QString bad = checkRun(d, texts_); !bad.isEmpty()) {
        result.end = RunResult::End::Failed;
        result.message = bad;
        return result;
    }
    if (folder_)
        folder_->newRun();
    hold_.reset();
    if (stop(poll))
        return cancelled();
    const PeriodBounds bounds = periodBounds(d, clock_seam::now());
    std::optional<DayTables> tables;
    std::optional<std::vector<qint64>> sums;
    QStringList sites;   // split by site: the sites in their order
    // split by site and door or hall: each site's own name of each number, by site and number
    std::map<std::pair<QString, QString>, QString> ownNames;
    // the chain reads the definition's sites, then the source's own again; a folder has none
    SiteSource *const chain = source_->sites();
    const QStringList ownSites = chain ? chain->chosenSites() : QStringList();
    const auto restored = qScopeGuard([&] {
        if (chain && !d.sites.isEmpty())
            chain->setSites(ownSites);
    });
    try {
        if (chain && !d.sites.isEmpty())
            chain->setSites(d.sites);
        if (chain && d.splitSites)
            sites = chain->runSites();
        if (!sites.isEmpty() && d.split == Split::DoorArea) {
            if (doorKind(d.type)) {
                for (const SiteSource::SiteDoor &door : chain->doors())
                    ownNames[{door.site, door.controller + u':' + door.door}] = door.name;
            } else {
                for (const SiteSource::SiteHall &hall : chain->siteHalls())
                    ownNames[{hall.site, hall.hall.number}] = hall.hall.name;
            }
        }
        // a source that cannot answer at all (a database out of reach) fails before any write
        tables = walkDays(d, bounds, *source_, poll);
        if (!tables || stop(poll))
            return cancelled();
        sums = sum(d, bounds, *tables, sites, poll, result.unreadable);
    } catch (const SourceError &e) {
        result.end = RunResult::End::Failed;
        result.message = e.message();
        result.sourceFault = true;
        return result;
    }
    if (!sums || stop(poll))
        return cancelled();

    std::vector<Row> rows;
    const QStringList names = texts_.weekdayNames();
    const size_t perSite = sites.isEmpty() ? sums->size() : sums->size() / size_t(sites.size());
    for (size_t i = 0; i < sums->size(); ++i) {
        const qsizetype n = qsizetype(i % perSite);
        QString label;
        switch (d.split) {
        case Split::None: label = texts_(QStringLiteral("vp31")); break;
        case Split::Month: case Split::Day: label = tables->labels.value(n); break;
        case Split::Hour: label = bounds.hours.value(n).left(22); break;
        case Split::DoorArea: break;
        case Split::Weekday: label = WeekdayNumbersToNames(weekdaysOf(d).value(n), names); break;
        case Split::DayOfMonth: label = daysOf(d).value(n); break;
        case Split::Time: label = timesOf(d).value(n); break;
        }
        const QString site = sites.isEmpty() ? QString() : sites[qsizetype(i / perSite)];
        const QString sitePart = site.isEmpty() ? QString() : site + QStringLiteral(": ");
        if (d.split == Split::DoorArea) {
            // "SITE: 01:1: name >": the site's own name of the number (none where its directory
            // has none), the direction kept whole
            const QString &entry = d.doorArea[n];
            const QString key = keyOfEntry(entry, d.type);
            const QString tail = entry.right(2);
            if (site.isEmpty() && entry.size() <= kNameWidth) {
                label = entry;
            } else {
                QString name = entry.size() >= key.size() + 4 ? entry.mid(key.size() + 2).chopped(2) : QString();
                if (!site.isEmpty()) {
                    const auto own = ownNames.find({site, key});
                    name = own == ownNames.end() ? QString() : own->second;
                }
                label = name.isEmpty() ? rowName(sitePart + key, QString(), tail)
                                       : rowName(sitePart + key + QStringLiteral(": "), name, tail);
            }
        }
        else if (!site.isEmpty()) {
            // named with its site, within the width of Report.dbf's NAME
            label = d.split == Split::None ? site.left(kNameWidth) : rowName(sitePart, label, QString());
        }
        rows.push_back(Row{label, (*sums)[i]});
    }
    const bool split = d.split != Split::None || !sites.isEmpty();
    RunResult written = write(d, std::move(rows), split, poll);
    written.unreadable = result.unreadable;
    if (written.end != RunResult::End::Completed)
        return written;

    // What the preview shows besides the table.
    PreviewText &p = written.preview;
    const auto t = [&](const char *key) { return texts_(QString::fromLatin1(key)); };
    const bool first = d.period == Period::FixedMonths;
    p.title = !d.name.isEmpty() ? d.name
              : first           ? t(doorKind(d.type) ? "cm51" : "cm52")
                                : t(doorKind(d.type) ? "cm56" : "cm57");
    if (first && d.split != Split::Month) {
        p.memo << t("vp1") + u' ' + t("vp2") + u' ' + two(d.firstMonth.month()) + u'.' + four(d.firstMonth.year())
                      + u' ' + t("vp3") + u' ' + two(d.lastMonth.month()) + u'.' + four(d.lastMonth.year());
    }
    else if (!first) {
        const struct { Period period; Split split; const char *key; } lines[] = {
            {Period::LastMonths, Split::Month, "vp35"}, {Period::LastDays, Split::Day, "vp36"},
            {Period::LastHours, Split::Hour, "vp37"}};
        for (const auto &l : lines) {
            if (d.period == l.period && d.split != l.split)
                p.memo << t(l.key) + QStringLiteral(": ") + QString::number(d.count);
        }
    }
    const auto listLine = [&](Split split, const char *key, const QStringList &entries) {
        if (d.split != split && !entries.isEmpty())
            p.memo << QString() << t(key) + QStringLiteral(": ") + entries.join(QStringLiteral("; "));
    };
    listLine(Split::DoorArea, doorKind(d.type) ? "vp6" : "vp24", d.doorArea);
    QStringList weekdayNames;
    for (const QString &w : d.weekdays)
        weekdayNames << WeekdayNumbersToNames(w, names);
    listLine(Split::Weekday, "vp9", weekdayNames);
    listLine(Split::DayOfMonth, "vp11", d.days);
    listLine(Split::Time, "vp13", d.times);
    if (!written.unreadable.isEmpty()) {
        p.memo << QString()
               << t("er42") + QStringLiteral(" (%1): ").arg(written.unreadable.size())
                      + written.unreadable.join(QStringLiteral(", "));
    }
    p.totalBand = split;
    p.totalCaption = t("vp31");
    p.nameHeading = t("vp32");
    p.valueHeading = t("vp33");
    p.dateText = t("vp29") + QStringLiteral(": ");
    p.pageText = t("vp30") + QStringLiteral(": ");
    p.periodName = periodName(d, bounds);
    // rows named with their sites carry their dates after the site's name
    p.split = d.split;
    p.siteNamed = !sites.isEmpty();
    p.chartHeight = written.written * 20 + 30;
    p.chartBandHeight = p.chartHeight + 35;
    return written;
}

} // namespace reports
