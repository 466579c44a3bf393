#include "reports/engine/occupancy.h"

#include "common/capacity.h"
#include "common/rows/localtime.h"
#include "reports/engine/entries.h"
#include "reports/engine/foldersource.h"

#include <QRegularExpression>
#include <QScopeGuard>
#include <QThread>

#include <algorithm>
#include <array>
#include <atomic>
#include <bitset>
#include <limits>
#include <system_error>
#include <thread>

namespace reports {

namespace {

// The hall of the controllers' start events: no hall anyone stands in.
const QString kStartEvents = QStringLiteral("99");

// Wall-clock times without a zone: every day has 1440 minutes, as the record's tables do.
QDateTime dayStart(const QDate &d)
{
    return QDateTime(d, QTime(0, 0), Qt::UTC);
}

QDate calendar(const CalendarDay &c)
{
    // Day 31 of a shorter month stands for its last day.
    const QDate first(c.year, c.month, 1);
    return QDate(c.year, c.month, std::min(c.day, first.daysInMonth()));
}

QString twoDigits(const QString &number)
{
    const QString t = number.trimmed();
    return t.size() >= 2 ? t : QString(2 - t.size(), u'0') + t;
}

struct Acc {
    qint64 peak = 0, lowest = 0;
    qint64 peakMinute = 0;   // wall-clock minutes since the window's start
    qint64 peakInstant = 0;  // the same less its offset: the earlier of two equal peaks
    qint64 capacityLow = 0, capacityHigh = 0;   // the lowest and highest recorded above 0
    int minutes = 0, full = 0, unknown = 0;
    bool any = false;
};

// Real minutes of the wall-clock range [a, b): its length, less the local minutes a change
// skipped, plus those it passed twice.
qint64 realMinutes(const rowmodel::ZoneSpans &z, qint64 a, qint64 b)
{
    qint64 out = (b - a) / 60;
    for (size_t i = 1; i < z.offsets.size(); ++i) {
        const qint64 before = z.starts[i] + qint64(z.offsets[i - 1]) * 60, after = z.starts[i] + qint64(z.offsets[i]) * 60;
        const qint64 lo = std::max(a, std::min(before, after)), hi = std::min(b, std::max(before, after));
        if (hi > lo)
            out += (after > before ? -1 : 1) * ((hi - lo) / 60);
    }
    return std::max<qint64>(out, 0);
}

// The wall clock (as a time without a zone) of the instant at (seconds since the epoch) by the
// offsets a site kept.
QDateTime wallClockAt(const std::vector<OffsetFrom> &kept, qint64 at)
{
    int offset = kept.front().minutes;
    for (const OffsetFrom &o : kept)
        if (o.since <= at)
            offset = o.minutes;
    return QDateTime::fromSecsSinceEpoch(at + qint64(offset) * 60, QTimeZone::utc());
}

// The offsets a site kept, ascending by their first second.
rowmodel::ZoneSpans keptSpans(const std::vector<OffsetFrom> &kept)
{
    rowmodel::ZoneSpans z(kept.front().minutes);
    for (const OffsetFrom &o : kept)
        z.change(o.since, o.minutes);
    return z;
}

} // namespace

std::pair<QDateTime, QDateTime> occupancyWindow(const OccupancyRun &run, const QDateTime &now)
{
    RunDescription d;
    d.period = run.period;
    d.firstMonth = run.firstMonth;
    d.lastMonth = run.lastMonth;
    d.count = run.count;
    d.current = run.current;
    const PeriodBounds b = periodBounds(d, now);
    QDateTime from, to;
    if (run.period == Period::LastHours) {
        const QDate first = calendar(b.start);
        const int firstHour = b.hours.isEmpty() ? 0 : b.hours.first().left(2).toInt();
        from = QDateTime(first, QTime(firstHour, 0), Qt::UTC);
        to = from.addSecs(qint64(b.hours.size()) * 3600);
    } else {
        from = dayStart(calendar(b.start));
        to = dayStart(calendar(b.end).addDays(1));
    }
    const QTime t = now.time();
    const QDateTime nowMinute(now.date(), QTime(t.hour(), t.minute()), Qt::UTC);
    if (to > nowMinute)
        to = std::max(from, nowMinute);
    return {from, to};
}

OccupancyResult runOccupancy(const QString &dir, const OccupancyRun &run, const QDateTime &now, const Poll &poll,
                             const QTimeZone &zone)
{
    FolderSource folder(dir);
    return runOccupancy(folder, run, now, poll, zone);
}

namespace {

// store: a streamed run's file, the site's lines from base on; nullptr: the slots in memory.
OccupancyResult runOneSite(ReportSource &source, const OccupancyRun &run, const QDateTime &now, const Poll &poll,
                           const QTimeZone &zone, OccupancySlots *store, size_t base);

OccupancyResult runSites(ReportSource &source, const OccupancyRun &run, const QDateTime &now, const Poll &poll,
                         const QTimeZone &zone, bool streamed);

} // namespace

QString hallLabel(const OccupancyHall &hall)
{
    const QString own = hall.name.isEmpty() ? hall.number : hall.number + QStringLiteral(": ") + hall.name;
    return hall.site.isEmpty() ? own : hall.site + QStringLiteral(": ") + own;
}

OccupancyResult runOccupancy(ReportSource &source, const OccupancyRun &run, const QDateTime &now, const Poll &poll,
                             const QTimeZone &zone)
{
    return runSites(source, run, now, poll, zone, false);
}

OccupancyResult runOccupancyStreamed(ReportSource &source, const OccupancyRun &run, const QDateTime &now, const Poll &poll,
                                     const QTimeZone &zone)
{
    return runSites(source, run, now, poll, zone, true);
}

namespace {

OccupancyResult runSites(ReportSource &source, const OccupancyRun &run, const QDateTime &now, const Poll &poll,
                         const QTimeZone &zone, bool streamed)
{
    const std::shared_ptr<OccupancySlots> store = streamed ? OccupancySlots::create() : nullptr;
    const auto stored = [&store](OccupancyResult r) {
        r.stored = store;
        return r;
    };
    // the run's sites, then the source's own again; a folder has none
    SiteSource *const chain = source.sites();
    if (!chain)
        return stored(runOneSite(source, run, now, poll, zone, store.get(), 0));
    const QStringList ownSites = chain->chosenSites();
    const auto restored = qScopeGuard([&] {
        if (!run.sites.isEmpty() || chain->chosenSites() != ownSites)
            chain->setSites(ownSites);
    });
    QStringList sites;
    try {
        if (!run.sites.isEmpty())
            chain->setSites(run.sites);
        sites = chain->runSites();
    } catch (const SourceError &e) {
        OccupancyResult failed;
        failed.hourly = run.slot == Slot::Hour;
        std::tie(failed.from, failed.to) = occupancyWindow(run, now);
        failed.end = OccupancyResult::End::Failed;
        failed.message = e.message();
        return failed;
    }
    if (sites.size() <= 1)
        return stored(runOneSite(source, run, now, poll, zone, store.get(), 0));
    // Hall numbers are each site's own: one site after the other.
    OccupancyResult all;
    size_t lines = 0;
    for (const QString &site : sites) {
        chain->setSites({site});
        OccupancyResult one = runOneSite(source, run, now, poll, zone, store.get(), lines);
        if (one.end != OccupancyResult::End::Completed)
            return one;
        // each site's window on its own clock: the report's period spans them all
        all.hourly = one.hourly;
        all.from = all.from.isNull() ? one.from : std::min(all.from, one.from);
        all.to = all.to.isNull() ? one.to : std::max(all.to, one.to);
        for (OccupancyHall &h : one.halls) {
            h.site = site;
            lines += h.rows();
            all.halls.push_back(std::move(h));
        }
        for (DamagedTable &d : one.damaged) {
            d.file = site + QStringLiteral(": ") + d.file;
            d.site = site;
            all.damaged.push_back(std::move(d));
        }
        all.capacityUnknown += one.capacityUnknown;
        all.rowsRead += one.rowsRead;
    }
    return stored(std::move(all));
}

OccupancyResult runOneSite(ReportSource &source, const OccupancyRun &run, const QDateTime &now, const Poll &poll,
                           const QTimeZone &zone, OccupancySlots *store, size_t base)
{
    OccupancyResult result;
    result.hourly = run.slot == Slot::Hour;
    std::tie(result.from, result.to) = occupancyWindow(run, now);
    std::vector<HallChoice> all;
    std::vector<OffsetFrom> kept;   // a site's own offsets, on a source of sites
    try {
        all = source.halls();
        if (SiteSource *const sites = source.sites()) {
            // The site's window ends at its own now: the wall clock its offsets give the instant
            // now, whatever the reading computer's zone (a site's day a day ahead or behind it).
            const QDate utcToday = now.toUTC().date();
            const std::vector<OffsetFrom> around = sites->siteOffsets(utcToday.addDays(-1), utcToday.addDays(1));
            if (!around.empty())
                std::tie(result.from, result.to) = occupancyWindow(run, wallClockAt(around, now.toSecsSinceEpoch()));
            kept = sites->siteOffsets(result.from.date().addDays(-1), result.to.date().addDays(1));
        }
    } catch (const SourceError &e) {
        result.end = OccupancyResult::End::Failed;
        result.message = e.message();
        return result;
    }
    // The chosen halls in number order; a chosen number missing from the hall table still shows.
    std::array<int, 100> hallOf;
    hallOf.fill(-1);
    for (const HallChoice &h : all) {
        if (h.number == kStartEvents || (!run.halls.isEmpty() && !run.halls.contains(h.number)))
            continue;
        result.halls.push_back({h.number, h.name, h.capacity, {}, {}});
    }
    for (const QString &n : run.halls)
        if (twoDigits(n) != kStartEvents
            && std::none_of(result.halls.begin(), result.halls.end(), [&](const OccupancyHall &h) { return h.number == twoDigits(n); }))
            result.halls.push_back({twoDigits(n), QString(), std::nullopt, {}, {}});
    std::sort(result.halls.begin(), result.halls.end(), [](const OccupancyHall &a, const OccupancyHall &b) { return a.number < b.number; });
    for (size_t i = 0; i < result.halls.size(); ++i) {
        const QString &n = result.halls[i].number;
        bool ok = false;
        const int v = n.toInt(&ok);
        if (ok && n.size() == 2 && v >= 0 && v < 100)
            hallOf[size_t(v)] = int(i);
    }

    // The slotRows: hours from the window's start (always on an hour), or calendar days.
    const QDateTime &from = result.from, &to = result.to;
    const qint64 total = from.secsTo(to) / 60;
    std::vector<QDateTime> slotStarts;
    if (total > 0) {
        if (run.slot == Slot::Hour)
            for (QDateTime s = from; s < to; s = s.addSecs(3600))
                slotStarts.push_back(s);
        else
            for (QDate d = from.date(); dayStart(d) < to; d = d.addDays(1))
                slotStarts.push_back(std::max(from, dayStart(d)));
    }
    const size_t slotCount = slotStarts.size();
    // Which minutes the clock passed: by the site's own offsets where the source kept them, never
    // by the reading computer's zone.
    const rowmodel::ZoneSpans spans = kept.empty() ? rowmodel::ZoneSpans(zone, from.date(), to.date()) : keptSpans(kept);
    // Each slot's place among the hall's lines: an hour the clock skipped is no time of the
    // report (-1). Every hall of the site has the same lines.
    std::vector<int> lineOf(slotCount, -1);
    std::vector<int> slotMinutes(slotCount, 0);
    size_t hallLines = 0;
    for (size_t s = 0; s < slotCount; ++s) {
        const QDateTime end = s + 1 < slotCount ? slotStarts[s + 1] : to;
        slotMinutes[s] = int(realMinutes(spans, slotStarts[s].toSecsSinceEpoch(), end.toSecsSinceEpoch()));
        if (run.slot == Slot::Hour && slotMinutes[s] == 0)
            continue;
        lineOf[s] = int(hallLines++);
    }
    for (OccupancyHall &h : result.halls) {
        if (store)
            h.storedRows = hallLines;
        else
            h.slotRows.resize(hallLines);
    }
    if (QString why; store && !store->reserve(base + hallLines * result.halls.size(), &why)) {
        result.end = OccupancyResult::End::Failed;
        result.message = why;
        return result;
    }
    // A slot's line from its figures (none: no data in it).
    const auto slotLine = [&](size_t s, const Acc *a, bool damagedTable) {
        OccupancySlot slot;
        slot.start = slotStarts[s];
        slot.minutes = slotMinutes[s];
        if (a && a->any) {
            slot.peak = a->peak;
            slot.peakAt = from.addSecs(a->peakMinute * 60);
            slot.lowest = a->lowest;
            // A wall time the clock passed twice says which of the two it was.
            const qint64 hour = slot.peakAt.toSecsSinceEpoch() / 3600 * 3600;
            if (realMinutes(spans, hour, hour + 3600) > 60)
                slot.peakOffset = int(a->peakMinute - a->peakInstant);
        }
        if (a && a->capacityHigh > 0) {
            slot.capacity = a->capacityLow;
            slot.capacityHighest = a->capacityHigh;
            slot.atOrAbove = a->full;
        }
        slot.capacityUnknown = a ? a->unknown : 0;
        slot.damaged = damagedTable;
        slot.withoutData = std::max(slot.minutes - (a ? a->minutes : 0), 0);
        return slot;
    };

    const QDate fromDay = from.date();
    const int fromMinute = from.time().hour() * 60 + from.time().minute();
    std::vector<QDate> days;
    for (QDate day = fromDay; total > 0 && dayStart(day) < to; day = day.addDays(1))
        days.push_back(day);
    struct DayRead {
        qint64 rowsRead = 0, unknown = 0;
        std::optional<DamagedTable> damaged;
        std::optional<QString> fault;
    };
    const size_t hallCount = result.halls.size();
    std::vector<DayRead> reads(days.size());
    std::atomic<bool> faulted {false};   // the source failed: no more days are read
    // A day's rows fall into its own slots only (an hour or the day), so days read on several
    // threads each write acc entries of their own.
    const auto readDay = [&](size_t i) {
        const QDate day = days[i];
        DayRead &out = reads[i];
        const qint64 dayOffset = fromDay.daysTo(day) * 1440 - fromMinute; // window minute of 00:00
        const size_t daySlot = size_t(fromDay.daysTo(day));
        // The day's slots summed apart and put in place once the table is read: days beside each
        // other on other threads share no cache line, and a table that fails adds nothing.
        const size_t firstSlot = run.slot == Slot::Hour ? size_t(std::max<qint64>(dayOffset, 0) / 60) : daySlot;
        const size_t span = run.slot == Slot::Hour ? 24 : 1;
        std::vector<Acc> local(result.halls.size() * span);
        qint64 unknownMinutes = 0;
        // Rows without an offset take the zone's for their local minute, worked out once a day.
        std::vector<qint16> zoneOffsets;
        // Minutes of this day already counted, per hall, by their instant: local minute less
        // offset, from a day before to one after.
        constexpr size_t kInstants = 1440 * 3;
        std::vector<std::bitset<kInstants>> seen(result.halls.size()), full(result.halls.size()),
            unknown(result.halls.size());
        const MinuteDay read = source.occupancyDay(day, [&](std::span<const MinuteRow> rows) {
            for (const MinuteRow &row : rows) {
                if (row.hall < 0 || row.hall > 99 || row.minute < 0 || row.minute >= 1440 || !row.lowest || !row.highest)
                    continue;
                const int hall = hallOf[size_t(row.hall)];
                if (hall < 0)
                    continue;
                const int m = row.minute;
                const qint64 w = dayOffset + m;
                if (w < 0 || w >= total)
                    continue;
                if (!row.offset && zoneOffsets.empty()) {
                    zoneOffsets.resize(1440);
                    const qint64 midnight = dayStart(day).toSecsSinceEpoch();
                    for (int k = 0; k < 1440; ++k)
                        zoneOffsets[size_t(k)] = qint16(spans.offsetOf(midnight + k * 60));
                }
                const int offset = row.offset ? *row.offset : zoneOffsets[size_t(m)];
                const qint64 lo = *row.lowest, hi = *row.highest;
                const size_t slot = (run.slot == Slot::Hour ? size_t(w / 60) : daySlot) - firstSlot;
                Acc &a = local[size_t(hall) * span + slot];
                const qint64 instant = w - offset;
                if (!a.any || hi > a.peak || (hi == a.peak && instant < a.peakInstant)) {
                    a.peak = hi;
                    a.peakMinute = w;
                    a.peakInstant = instant;
                }
                a.lowest = a.any ? std::min(a.lowest, lo) : lo;
                a.any = true;
                const qint64 key = qint64(m) - offset + 1440;
                if (key < 0 || key >= qint64(kInstants))
                    continue;
                if (!seen[size_t(hall)].test(size_t(key))) {
                    seen[size_t(hall)].set(size_t(key));
                    ++a.minutes;
                }
                if (!row.capacity) {
                    if (!unknown[size_t(hall)].test(size_t(key))) {
                        unknown[size_t(hall)].set(size_t(key));
                        ++a.unknown;
                        ++unknownMinutes;
                    }
                    continue;
                }
                if (*row.capacity > 0) {
                    a.capacityLow = a.capacityLow > 0 ? std::min(a.capacityLow, *row.capacity) : *row.capacity;
                    a.capacityHigh = std::max(a.capacityHigh, *row.capacity);
                }
                const std::optional<int> cap =
                    *row.capacity > 0 ? std::optional<int>(int(std::min<qint64>(*row.capacity, common::kCapacityMax))) : std::nullopt;
                const qint32 count = qint32(std::clamp<qint64>(hi, std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::max()));
                const int near = row.nearFull > 0 ? row.nearFull : common::kNearFullDefault;
                if (common::fillOf(count, cap, near) == common::Fill::Full && !full[size_t(hall)].test(size_t(key))) {
                    full[size_t(hall)].set(size_t(key));
                    ++a.full;
                }
            }
        });
        out.rowsRead = read.rowsRead;
        if (read.fault) {
            out.fault = read.fault;
            faulted = true;
            return;
        }
        // A damaged table adds nothing: its slots are marked, without data.
        const bool useful = read.found && !read.damaged;
        if (read.found && read.damaged)
            out.damaged = read.damaged;
        if (useful)
            out.unknown = unknownMinutes;
        // The day's own slots, each in no other day's: their lines put in place at once.
        const size_t lastSlot = run.slot == Slot::Hour
                                    ? size_t(std::clamp<qint64>((dayOffset + 1440 + 59) / 60, qint64(firstSlot), qint64(slotCount)))
                                    : std::min(firstSlot + 1, slotCount);
        std::vector<OccupancySlot> lines;
        for (size_t h = 0; h < hallCount; ++h) {
            lines.clear();
            int firstLine = -1;
            for (size_t s = firstSlot; s < lastSlot; ++s) {
                if (lineOf[s] < 0)
                    continue;
                if (firstLine < 0)
                    firstLine = lineOf[s];
                const Acc *a = useful && s - firstSlot < span ? &local[h * span + (s - firstSlot)] : nullptr;
                lines.push_back(slotLine(s, a, bool(read.damaged)));
            }
            if (lines.empty())
                continue;
            if (!store) {
                std::copy(lines.begin(), lines.end(), result.halls[h].slotRows.begin() + firstLine);
                continue;
            }
            QString why;
            if (!store->put(base + h * hallLines + size_t(firstLine), lines, &why)) {
                out.fault = why;
                faulted = true;
                return;
            }
        }
    };
    // The calling thread reads and polls between its days; helpers share the rest.
    std::atomic<size_t> next {0};
    std::atomic<bool> stop {false};
    const auto work = [&] {
        for (size_t i; !stop.load(std::memory_order_relaxed) && !faulted && (i = next.fetch_add(1)) < days.size();)
            readDay(i);
    };
    std::vector<std::thread> helpers;
    const size_t helperCount =
        std::min<size_t>(size_t(std::clamp(QThread::idealThreadCount() / 2, 1, 4)), days.size() / 4);
    bool cancelled = false, started = false;
    for (size_t i;;) {
        if (poll && poll()) {
            cancelled = true;
            stop = true;
            break;
        }
        if (faulted || (i = next.fetch_add(1)) >= days.size())
            break;
        readDay(i);
        if (!std::exchange(started, true)) {
            try {
                for (size_t k = 0; k < helperCount; ++k)
                    helpers.emplace_back(work);
            } catch (const std::system_error &) {
                // no more threads now: those there read the rest
            }
        }
    }
    for (std::thread &t : helpers)
        t.join();
    if (cancelled) {
        result.end = OccupancyResult::End::Cancelled;
        return result;
    }
    for (const DayRead &r : reads) {
        if (r.fault) {
            result.end = OccupancyResult::End::Failed;
            result.message = *r.fault;
            return result;
        }
    }
    for (size_t i = 0; i < days.size(); ++i)
        if (reads[i].damaged)
            reads[i].damaged->day = days[i];
    for (DayRead &r : reads) {
        result.rowsRead += r.rowsRead;
        result.capacityUnknown += r.unknown;
        if (r.damaged)
            result.damaged.push_back(std::move(*r.damaged));
    }

    return result;
}

} // namespace

std::optional<OccupancyRun> occupancyRunOf(const Report &r, QString *problem)
{
    if (const QString bad = r.type == kOccupancyKind ? checkDefinition(r, true) : QStringLiteral("type"); !bad.isEmpty()) {
        if (problem)
            *problem = bad;
        return std::nullopt;
    }
    OccupancyRun run;
    run.name = r.name;
    run.slot = r.slotDay ? Slot::Day : Slot::Hour;
    run.current = r.nowPeriod;
    const DefinitionPeriod period = periodOf(r);
    run.period = period.period;
    run.firstMonth = period.firstMonth;
    run.lastMonth = period.lastMonth;
    run.count = period.count;
    for (const QString &e : r.doorArea)
        run.halls << e.left(2);
    run.sites = r.sites;
    return run;
}

QString layerReasonText(const QString &detail, const OccupancyTexts &texts)
{
    // The layer's words are English whatever the interface's language: each reason it gives a
    // table it cannot read, matched at the message's end (a chain's row keeps the same words).
    struct Reason {
        const char *pattern;
        QString OccupancyTexts::*text;
    };
    static const Reason reasons[] = {
        {"not a valid table: file shorter than (?:a|its) header$", &OccupancyTexts::reasonShortFile},
        {"not a valid table: header length (-?\\d+)$", &OccupancyTexts::reasonHeaderLength},
        {"not a valid table: record length (-?\\d+)$", &OccupancyTexts::reasonRecordLength},
        {"not a valid table: field (.*) has no width$", &OccupancyTexts::reasonNoWidth},
        {"not a valid table: fields longer than the record length (\\d+)$", &OccupancyTexts::reasonFieldsLonger},
        {"not a valid table: no fields$", &OccupancyTexts::reasonNoFields},
        {"not an occupancy table$", &OccupancyTexts::reasonNotOccupancy},
        {"cannot open: (.*)$", &OccupancyTexts::reasonCannotOpen},
        {"cannot lock(?: for reading)?: (.*)$", &OccupancyTexts::reasonCannotLock},
    };
    static const std::vector<QRegularExpression> patterns = [] {
        std::vector<QRegularExpression> out;
        for (const Reason &r : reasons)
            out.emplace_back(QString::fromLatin1(r.pattern));
        return out;
    }();
    for (size_t i = 0; i < patterns.size(); ++i) {
        const QRegularExpressionMatch m = patterns[i].match(detail);
        if (!m.hasMatch())
            continue;
        const QString &text = texts.*reasons[i].text;
        if (text.isEmpty())
            return detail;
        return m.lastCapturedIndex() >= 1 ? QString(text).arg(m.captured(1)) : text;
    }
    return texts.reasonUnknown.isEmpty() ? detail : texts.reasonUnknown;
}

QString damageText(const DamagedTable &d, const OccupancyTexts &texts)
{
    switch (d.why) {
    case DamagedTable::Why::Short: return QString(texts.damagedShort).arg(d.file).arg(d.headerValue).arg(d.fileValue);
    case DamagedTable::Why::Long: return QString(texts.damagedLong).arg(d.file).arg(d.headerValue).arg(d.fileValue);
    case DamagedTable::Why::RecordLength:
        return QString(texts.damagedRecordLength).arg(d.file).arg(d.headerValue).arg(d.fileValue);
    case DamagedTable::Why::Unreadable: return QString(texts.damagedUnreadable).arg(d.file, layerReasonText(d.detail, texts));
    case DamagedTable::Why::BadField: return QString(texts.damagedField).arg(d.file).arg(d.row).arg(d.field);
    }
    return d.file;
}

OccupancyTable occupancyTable(OccupancyResult r, const OccupancyRun &run, const OccupancyTexts &texts)
{
    OccupancyTable t;
    t.name = run.name;
    t.texts = texts;
    t.title = run.name.isEmpty() ? texts.title : texts.title + QStringLiteral(": ") + run.name;
    const QString stamp = QStringLiteral("dd.MM.yyyy HH:mm");
    // The period to its last included minute: the end is not part of it.
    const QDateTime last = r.to > r.from ? r.to.addSecs(-60) : r.from;
    t.heading << t.title << QString(texts.period).arg(r.from.toString(stamp), last.toString(stamp));
    t.columns << texts.hall << texts.slot << texts.capacity << texts.peak << texts.peakAt << texts.lowest
              << texts.atOrAbove << texts.withoutData << texts.capacityUnknown;
    if (!r.damaged.empty()) {
        QStringList each;
        for (const DamagedTable &d : r.damaged)
            each << damageText(d, texts);
        t.damagedNote = QString(texts.damaged).arg(each.join(QStringLiteral("; ")));
        t.notes << t.damagedNote;
    }
    if (r.capacityUnknown > 0)
        t.notes << QString(texts.unknownNote).arg(r.capacityUnknown);
    t.firstRows.reserve(r.halls.size() + 1);
    size_t rows = 0;
    for (const OccupancyHall &h : r.halls) {
        t.firstRows.push_back(rows);
        rows += h.rows();
    }
    t.firstRows.push_back(rows);
    t.result = std::make_shared<const OccupancyResult>(std::move(r));
    return t;
}

size_t OccupancyTable::rowCount() const
{
    return firstRows.empty() ? 0 : firstRows.back();
}

size_t OccupancyTable::hallIndexOf(size_t i) const
{
    // the last hall whose first row is at or before i: a hall without rows is passed over
    return size_t(std::upper_bound(firstRows.begin(), firstRows.end() - 1, i) - firstRows.begin()) - 1;
}

const OccupancyHall &OccupancyTable::hallOf(size_t i) const
{
    return result->halls[hallIndexOf(i)];
}

OccupancySlot OccupancyTable::slotOf(size_t i) const
{
    if (result->stored)
        return result->stored->at(i);
    const size_t h = hallIndexOf(i);
    return result->halls[h].slotRows[i - firstRows[h]];
}

OccupancyHall OccupancyTable::hallWithSlots(size_t hall) const
{
    OccupancyHall h = result->halls[hall];
    if (result->stored)
        h.slotRows = result->stored->range(firstRows[hall], h.storedRows);
    return h;
}

QString offsetText(const std::optional<int> &offset)
{
    if (!offset)
        return QString();
    const int m = std::abs(*offset);
    QString hours = QStringLiteral(" (UTC") + (*offset < 0 ? u'\u2212' : u'+') + QString::number(m / 60);
    if (m % 60)
        hours += u':' + QStringLiteral("%1").arg(m % 60, 2, 10, QLatin1Char('0'));
    return hours + u')';
}

QString OccupancyTable::capacityText(const OccupancySlot &s) const
{
    if (!s.capacity)
        return texts.none;
    if (!s.capacityHighest || *s.capacityHighest == *s.capacity)
        return QString::number(*s.capacity);
    return QString::number(*s.capacity) + u'\u2013' + QString::number(*s.capacityHighest);
}

QStringList OccupancyTable::row(size_t i) const
{
    const OccupancyHall &h = hallOf(i);
    const OccupancySlot s = slotOf(i);
    const auto figure = [&](const auto &v) { return v ? QString::number(*v) : texts.none; };
    const QString hall = hallLabel(h);
    const QString slot = result->hourly ? s.start.toString(QStringLiteral("dd.MM.yyyy HH:00"))
                                        : s.start.toString(QStringLiteral("dd.MM.yyyy"));
    const QString at = s.peak ? s.peakAt.toString(QStringLiteral("HH:mm")) + offsetText(s.peakOffset) : texts.none;
    return {hall, slot, capacityText(s), figure(s.peak), at, figure(s.lowest), figure(s.atOrAbove),
            QString::number(s.withoutData), QString::number(s.capacityUnknown)};
}

} // namespace reports
