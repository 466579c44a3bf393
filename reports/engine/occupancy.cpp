#include "reports/engine/occupancy.h"

#include "common/capacity.h"
#include "common/tables.h"
#include "platform/db/dbf.h"
#include "reports/engine/entries.h"

#include <QDir>

#include <QThread>

#include <algorithm>
#include <array>
#include <atomic>
#include <bitset>
#include <map>
#include <system_error>
#include <thread>

namespace reports {

namespace {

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

// Minute of the day of "HH:MM"; -1 for anything else.
int minuteOfDay(QByteArrayView raw)
{
    if (raw.size() < 5 || raw[2] != ':')
        return -1;
    auto digit = [&](int i) { return raw[i] >= '0' && raw[i] <= '9' ? raw[i] - '0' : -100; };
    const int h = digit(0) * 10 + digit(1);
    const int m = digit(3) * 10 + digit(4);
    if (h < 0 || h > 23 || m < 0 || m > 59)
        return -1;
    return h * 60 + m;
}

struct Acc {
    qint64 peak = 0, lowest = 0;
    qint64 peakMinute = 0;   // minutes since the window's start
    int minutes = 0, full = 0;
    bool any = false;
};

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

std::vector<HallChoice> occupancyHalls(const QString &dir)
{
    std::vector<HallChoice> out;
    const db::Table t = db::Table::open(dir, tables::spArea().fileName, db::OpenOptions{false, true, std::nullopt});
    const int num = t.fieldIndex(QStringLiteral("NUM_AREA"));
    const int name = t.fieldIndex(QStringLiteral("NAME_AREA"));
    const int cap = t.fieldIndex(QStringLiteral("CAPACITY"));
    if (num < 0)
        throw db::DbError(t.name(), QStringLiteral("no field NUM_AREA"));
    std::map<QString, HallChoice> byNumber;
    for (db::Cursor c(t); c.next();) {
        if (c.deleted())
            continue;
        HallChoice h;
        h.number = twoDigits(c.value(num).text());
        if (h.number.isEmpty() || byNumber.count(h.number))
            continue;
        h.name = name >= 0 ? c.value(name).text().trimmed() : QString();
        if (cap >= 0) {
            const db::Value v = c.value(cap);
            if (!v.isNull() && v.toInteger() >= common::kCapacityMin && v.toInteger() <= common::kCapacityMax)
                h.capacity = v.toInteger();
        }
        byNumber.emplace(h.number, h);
    }
    for (auto &[n, h] : byNumber)
        out.push_back(std::move(h));
    return out;
}

OccupancyResult runOccupancy(const QString &dir, const OccupancyRun &run, const QDateTime &now, const Poll &poll)
{
    OccupancyResult result;
    std::tie(result.from, result.to) = occupancyWindow(run, now);
    std::vector<HallChoice> all;
    try {
        all = occupancyHalls(dir);
    } catch (const db::DbError &e) {
        result.end = OccupancyResult::End::Failed;
        result.message = e.message();
        return result;
    }
    // The chosen halls in number order; a chosen number missing from the hall table still shows.
    std::array<int, 100> hallOf;
    hallOf.fill(-1);
    for (const HallChoice &h : all) {
        if (!run.halls.isEmpty() && !run.halls.contains(h.number))
            continue;
        result.halls.push_back({h.number, h.name, h.capacity, {}});
    }
    for (const QString &n : run.halls)
        if (std::none_of(result.halls.begin(), result.halls.end(), [&](const OccupancyHall &h) { return h.number == twoDigits(n); }))
            result.halls.push_back({twoDigits(n), QString(), std::nullopt, {}});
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
    std::vector<Acc> acc(result.halls.size() * slotCount);
    std::vector<qint64> caps;
    for (const OccupancyHall &h : result.halls)
        caps.push_back(h.capacity ? *h.capacity : -1);

    const QDate fromDay = from.date();
    const int fromMinute = from.time().hour() * 60 + from.time().minute();
    std::vector<QDate> days;
    for (QDate day = fromDay; total > 0 && dayStart(day) < to; day = day.addDays(1))
        days.push_back(day);
    struct DayRead {
        qint64 rowsRead = 0;
        QString unreadable;   // the table's file name when it could not be read
    };
    std::vector<DayRead> reads(days.size());
    // A day's rows fall into its own slots only (an hour or the day), so days read on several
    // threads each write acc entries of their own.
    const auto readDay = [&](size_t i) {
        const QDate day = days[i];
        DayRead &out = reads[i];
        const QString path = db::Table::find(dir, tables::occupancyTableName(day));
        if (path.isEmpty())
            return;
        const qint64 dayOffset = fromDay.daysTo(day) * 1440 - fromMinute; // window minute of 00:00
        const size_t daySlot = size_t(fromDay.daysTo(day));
        // The day's slots summed apart and put in place once the table is read: days beside each
        // other on other threads share no cache line, and a table that fails adds nothing.
        const size_t firstSlot = run.slot == Slot::Hour ? size_t(std::max<qint64>(dayOffset, 0) / 60) : daySlot;
        const size_t span = run.slot == Slot::Hour ? 24 : 1;
        std::vector<Acc> local(result.halls.size() * span);
        try {
            const db::Table t = db::Table::open(dir, QFileInfo(path).fileName(), db::OpenOptions{false, true, std::nullopt});
            const int fa = t.fieldIndex(QStringLiteral("AREA")), ft = t.fieldIndex(QStringLiteral("TIME"));
            const int flo = t.fieldIndex(QStringLiteral("CNT_MIN")), fhi = t.fieldIndex(QStringLiteral("CNT_MAX"));
            if (fa < 0 || ft < 0 || flo < 0 || fhi < 0)
                throw db::DbError(t.name(), QStringLiteral("not an occupancy table"));
            // Minutes of this day already counted, per hall: a minute counts once.
            std::vector<std::bitset<1440>> seen(result.halls.size()), full(result.halls.size());
            for (db::Cursor c(t); c.next();) {
                if (c.deleted())
                    continue;
                ++out.rowsRead;
                const QByteArrayView area = c.raw(fa);
                if (area.size() != 2 || area[0] < '0' || area[0] > '9' || area[1] < '0' || area[1] > '9')
                    continue;
                const int hall = hallOf[size_t((area[0] - '0') * 10 + (area[1] - '0'))];
                if (hall < 0)
                    continue;
                const int m = minuteOfDay(c.raw(ft));
                if (m < 0)
                    continue;
                const qint64 w = dayOffset + m;
                if (w < 0 || w >= total)
                    continue;
                const std::optional<qint64> lo = db::parseInteger(c.raw(flo));
                const std::optional<qint64> hi = db::parseInteger(c.raw(fhi));
                if (!lo || !hi)
                    continue;
                const size_t slot = (run.slot == Slot::Hour ? size_t(w / 60) : daySlot) - firstSlot;
                Acc &a = local[size_t(hall) * span + slot];
                if (!a.any || *hi > a.peak || (*hi == a.peak && w < a.peakMinute)) {
                    a.peak = *hi;
                    a.peakMinute = w;
                }
                a.lowest = a.any ? std::min(a.lowest, *lo) : *lo;
                a.any = true;
                if (!seen[size_t(hall)].test(size_t(m))) {
                    seen[size_t(hall)].set(size_t(m));
                    ++a.minutes;
                }
                if (caps[size_t(hall)] > 0 && *hi >= caps[size_t(hall)] && !full[size_t(hall)].test(size_t(m))) {
                    full[size_t(hall)].set(size_t(m));
                    ++a.full;
                }
            }
        } catch (const db::DbError &) {
            out.unreadable = QFileInfo(path).fileName();
            return;
        }
        for (size_t h = 0; h < result.halls.size(); ++h)
            for (size_t k = 0; k < span; ++k)
                if (local[h * span + k].any)
                    acc[h * slotCount + firstSlot + k] = local[h * span + k];
    };
    // The calling thread reads and polls between its days; helpers share the rest.
    std::atomic<size_t> next {0};
    std::atomic<bool> stop {false};
    const auto work = [&] {
        for (size_t i; !stop.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < days.size();)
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
        if ((i = next.fetch_add(1)) >= days.size())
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
        result.rowsRead += r.rowsRead;
        if (!r.unreadable.isEmpty())
            result.unreadable << r.unreadable;
    }

    for (size_t h = 0; h < result.halls.size(); ++h) {
        OccupancyHall &hall = result.halls[h];
        for (size_t s = 0; s < slotCount; ++s) {
            const Acc &a = acc[h * slotCount + s];
            OccupancySlot slot;
            slot.start = slotStarts[s];
            const QDateTime end = s + 1 < slotCount ? slotStarts[s + 1] : to;
            slot.minutes = int(slot.start.secsTo(end) / 60);
            if (a.any) {
                slot.peak = a.peak;
                slot.peakAt = from.addSecs(a.peakMinute * 60);
                slot.lowest = a.lowest;
            }
            if (hall.capacity)
                slot.atOrAbove = a.full;
            slot.withoutData = slot.minutes - a.minutes;
            hall.slotRows.push_back(slot);
        }
    }
    return result;
}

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
    if (!r.periods.isEmpty()) {
        const QString &p = r.periods.front(); // "MM.YYYY-MM.YYYY", its form checked
        run.period = Period::FixedMonths;
        run.firstMonth = QDate(p.mid(3, 4).toInt(), p.left(2).toInt(), 1);
        run.lastMonth = QDate(p.mid(11, 4).toInt(), p.mid(8, 2).toInt(), 1);
    } else if (r.lastTEmpty) {
        run.period = Period::LastHours;
        run.count = r.lastTValue;
    } else if (r.lastDEmpty) {
        run.period = Period::LastDays;
        run.count = r.lastDValue;
    } else {
        run.period = Period::LastMonths;
        run.count = r.lastMValue;
    }
    for (const QString &e : r.doorArea)
        run.halls << e.left(2);
    return run;
}

OccupancyTable occupancyTable(const OccupancyResult &r, const OccupancyRun &run, const OccupancyTexts &texts)
{
    OccupancyTable t;
    t.title = run.name.isEmpty() ? texts.title : texts.title + QStringLiteral(": ") + run.name;
    const QString stamp = QStringLiteral("dd.MM.yyyy HH:mm");
    t.heading << t.title << QString(texts.period).arg(r.from.toString(stamp), r.to.toString(stamp));
    t.columns << texts.hall << texts.slot << texts.capacity << texts.peak << texts.peakAt << texts.lowest
              << texts.atOrAbove << texts.withoutData;
    const auto figure = [&](const auto &v) { return v ? QString::number(*v) : texts.none; };
    for (const OccupancyHall &h : r.halls) {
        const QString hall = h.name.isEmpty() ? h.number : h.number + QStringLiteral(": ") + h.name;
        for (const OccupancySlot &s : h.slotRows) {
            const QString slot = run.slot == Slot::Day
                                     ? s.start.toString(QStringLiteral("dd.MM.yyyy"))
                                     : s.start.toString(QStringLiteral("dd.MM.yyyy HH:00"));
            const QString at = s.peak ? s.peakAt.toString(QStringLiteral("HH:mm")) : texts.none;
            t.rows.push_back({hall, slot, figure(h.capacity), figure(s.peak), at, figure(s.lowest),
                              figure(s.atOrAbove), QString::number(s.withoutData)});
        }
    }
    return t;
}

} // namespace reports
