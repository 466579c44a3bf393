/*
 * Turns a saved report into the description a run works from and checks that its period and split
 * go together. describeRun checks the record's values and takes its period. It refuses a record
 * that asks for more than one split. checkRun rebuilds the entry forms from the description,
 * checks them again, and then checks how the period and split fit. A refusal answers nullopt and
 * puts the user's text in problem when problem is given.
 */
#include "reports/engine/run.h"

#include "reports/engine/entries.h"
#include "reports/engine/runparts.h"

namespace reports {

using namespace runparts;

std::optional<RunDescription> describeRun(const Report &r, const EngineTexts &texts, QString *problem)
{
    // The refusal text goes to the caller only through problem; a null problem leaves just the
    // nullopt.
    const auto refuse = [&](const QString &why) -> std::optional<RunDescription> {
        if (problem)
            *problem = why;
        return std::nullopt;
    };
    if (const QString bad = checkDefinition(r, true); !bad.isEmpty())
        return refuse(bad);
    if (const QString bad = checkChosenGroup(r); !bad.isEmpty())
        return refuse(bad);

    const DefinitionPeriod period = periodOf(r);
    RunDescription d{.type = r.type, .name = r.name, .period = period.period, .firstMonth = period.firstMonth,
                     .lastMonth = period.lastMonth, .count = period.count, .current = r.nowPeriod,
                     .showZeroRows = r.nullValue, .doorArea = r.doorArea, .weekdays = r.weekdays, .days = r.days,
                     .times = r.times, .sites = r.sites, .splitSites = r.razdSites};

    std::vector<Split> splits;
    const auto splitIf = [&](bool flag, Split s) {
        if (flag)
            splits.push_back(s);
    };
    splitIf(r.razdDoorArea, Split::DoorArea);
    splitIf(r.razdWeekdays, Split::Weekday);
    splitIf(r.razdDays, Split::DayOfMonth);
    splitIf(r.razdTimes, Split::Time);
    // Which split the period flag asks for follows the period: days for LastDays, hours for
    // LastHours, months otherwise.
    const Split byPeriod = period.period == Period::LastDays ? Split::Day
                           : period.period == Period::LastHours ? Split::Hour
                                                                : Split::Month;
    splitIf(period.split, byPeriod);
    // The period split counts with the others: asking for a weekday split and a split by period
    // gives two splits, which is refused with er40.
    if (splits.size() > 1)
        return refuse(texts(QStringLiteral("er40")));
    if (!splits.empty())
        d.split = splits.front();
    if (const QString bad = checkRun(d, texts); !bad.isEmpty())
        return refuse(bad);
    return d;
}

QString checkRun(const RunDescription &d, const EngineTexts &texts)
{
    Report forms;   // the entry forms are checked on the record they come from
    forms.type = qint16(d.type);
    forms.doorArea = d.doorArea;
    forms.weekdays = d.weekdays;
    forms.days = d.days;
    forms.times = d.times;
    forms.name = d.name;
    // For kinds 1 and 2 with both months, the period is written back as "MM.YYYY-MM.YYYY" so
    // checkDefinition reads it as a saved period. Otherwise the one count stands for all three
    // counts and must lie in 1..48.
    if (d.type <= 2 && d.firstMonth.isValid() && d.lastMonth.isValid()) {
        forms.periods = QStringList{two(d.firstMonth.month()) + u'.' + four(d.firstMonth.year()) + u'-'
                                    + two(d.lastMonth.month()) + u'.' + four(d.lastMonth.year())};
    }
    else {
        forms.lastMValue = forms.lastDValue = forms.lastTValue = d.count;
    }
    if (const QString bad = checkDefinition(forms, true); !bad.isEmpty())
        return bad;
    if (d.doorArea.isEmpty())
        return texts(doorKind(d.type) ? QStringLiteral("er29") : QStringLiteral("er30"));
    const bool fixed = d.period == Period::FixedMonths;
    // Fixed months go with kinds 1 and 2 only; every other kind needs one of the last-months,
    // last-days or last-hours periods.
    const bool periodFits = fixed == (d.type <= 2);
    bool splitFits = true;
    // A Month split needs a months period, a Day split LastDays, and an Hour split LastHours; the
    // other splits fit any period.
    switch (d.split) {
    case Split::Month: splitFits = fixed || d.period == Period::LastMonths; break;
    case Split::Day: splitFits = d.period == Period::LastDays; break;
    case Split::Hour: splitFits = d.period == Period::LastHours; break;
    default: break;
    }
    return periodFits && splitFits ? QString() : texts(QStringLiteral("er40"));
}

} // namespace reports
