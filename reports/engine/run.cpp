#include "reports/engine/run.h"

#include "common/tables.h"
#include "platform/clock/clock.h"
#include "platform/text/cp1251.h"
#include "reports/engine/entries.h"
#include "reports/engine/querytext.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSet>
#include <QThread>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>

namespace reports {

namespace {

QString two(int n)
{
    return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
}

QString four(int n)
{
    return QStringLiteral("%1").arg(n, 4, 10, QLatin1Char('0'));
}

bool stop(const Poll &poll)
{
    return poll && poll();
}

int daysInMonth(int year, int month)
{
    return QDate(year, month, 1).daysInMonth();
}

// The lists a run works with: an empty filter list stands for its whole range.
QStringList orAll(const QStringList &list, const char *all)
{
    return list.isEmpty() ? QStringList{QString::fromLatin1(all)} : list;
}
QStringList weekdaysOf(const RunDescription &d) { return orAll(d.weekdays, "1-7"); }
QStringList daysOf(const RunDescription &d) { return orAll(d.days, "1-31"); }
QStringList timesOf(const RunDescription &d) { return orAll(d.times, "00:00-23:59"); }

bool doorKind(int type)
{
    return type == 1 || type == 3;
}

// "'yyyymmdd.dbf'" of an hour entry; its label is the first 22 characters.
QString tableOfHour(const QString &hourEntry)
{
    return hourEntry.mid(23).trimmed();
}

QString hourEntry(int hour, const QDate &date)
{
    return two(hour) + QStringLiteral(":00-") + two(hour) + QStringLiteral(":59 ") + two(date.day()) + u'.'
           + two(date.month()) + u'.' + four(date.year()) + QStringLiteral(" '") + tables::dayTableName(date) + u'\'';
}

// Report.dbf's VALUE is N(8,0).
constexpr qint64 kValueMax = 99999999;
constexpr qint64 kValueMin = -9999999;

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

// What follows "<message> '<table>'" when the system refused a file (err its errno): its reason
// (in the program's language where rights are missing) and the file or folder refused, and where
// rights are missing what the folder needs. Without a
// system error nothing: the table layer's own words are for the log.
// A refusal of the system, in the program's words; nothing for a failure of the layer's own.
QString refusal(const EngineTexts &texts, int err, const QString &reason, const QString &path)
{
    if (err == 0)
        return QString();
    return common::RefusalDetail(texts.refusalTexts(), err, reason, path);
}

QString refusal(const EngineTexts &texts, const db::DbError &e, const QString &dir)
{
    if (e.systemError() == 0)
        return QString();
    return common::RefusalDetail(texts.refusalTexts(), e, dir);
}

} // namespace

std::optional<RunDescription> describeRun(const Report &r, const EngineTexts &texts, QString *problem)
{
    const auto refuse = [&](const QString &why) -> std::optional<RunDescription> {
        if (problem)
            *problem = why;
        return std::nullopt;
    };
    if (const QString bad = checkDefinition(r, true); !bad.isEmpty())
        return refuse(bad);
    if (const QString bad = checkChosenGroup(r); !bad.isEmpty())
        return refuse(bad);

    RunDescription d;
    d.type = r.type;
    d.name = r.name;
    d.showZeroRows = r.nullValue;
    d.current = r.nowPeriod;
    d.doorArea = r.doorArea;
    d.weekdays = r.weekdays;
    d.days = r.days;
    d.times = r.times;

    std::vector<Split> splits;
    const auto splitIf = [&](bool flag, Split s) {
        if (flag)
            splits.push_back(s);
    };
    splitIf(r.razdDoorArea, Split::DoorArea);
    splitIf(r.razdWeekdays, Split::Weekday);
    splitIf(r.razdDays, Split::DayOfMonth);
    splitIf(r.razdTimes, Split::Time);
    if (r.type <= 2) {
        splitIf(r.razdPeriods, Split::Month);
        const QString &p = r.periods.front();
        const qsizetype dash = p.indexOf(u'-');
        const auto month = [](const QString &m) { return QDate(m.mid(3).toInt(), m.left(2).toInt(), 1); };
        d.period = Period::FixedMonths;
        d.firstMonth = month(p.left(dash));
        d.lastMonth = month(p.mid(dash + 1));
    }
    else if (r.lastMEmpty) {
        d.period = Period::LastMonths;
        d.count = r.lastMValue;
        splitIf(r.lastMRazd, Split::Month);
    }
    else if (r.lastDEmpty) {
        d.period = Period::LastDays;
        d.count = r.lastDValue;
        splitIf(r.lastDRazd, Split::Day);
    }
    else {
        d.period = Period::LastHours;
        d.count = r.lastTValue;
        splitIf(r.lastTRazd, Split::Hour);
    }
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
    const bool periodFits = fixed == (d.type <= 2);
    bool splitFits = true;
    switch (d.split) {
    case Split::Month: splitFits = fixed || d.period == Period::LastMonths; break;
    case Split::Day: splitFits = d.period == Period::LastDays; break;
    case Split::Hour: splitFits = d.period == Period::LastHours; break;
    default: break;
    }
    return periodFits && splitFits ? QString() : texts(QStringLiteral("er40"));
}

PeriodBounds periodBounds(const RunDescription &d, const QDateTime &now)
{
    PeriodBounds b;
    const QDate today = now.date();
    switch (d.period) {
    case Period::FixedMonths:
        b.start = {d.firstMonth.year(), d.firstMonth.month(), 1};
        b.end = {d.lastMonth.year(), d.lastMonth.month(), 31};
        break;
    case Period::LastMonths: {
        QDate latest(today.year(), today.month(), 1);
        if (!d.current)
            latest = latest.addMonths(-1);
        const QDate earliest = latest.addMonths(-(d.count - 1));
        b.start = {earliest.year(), earliest.month(), 1};
        b.end = {latest.year(), latest.month(), 31};
        break;
    }
    case Period::LastDays: {
        const QDate latest = d.current ? today : today.addDays(-1);
        const QDate earliest = latest.addDays(-(d.count - 1));
        b.start = {earliest.year(), earliest.month(), earliest.day()};
        b.end = {latest.year(), latest.month(), latest.day()};
        break;
    }
    case Period::LastHours: {
        int hour = now.time().hour();
        QDate date = today;
        const auto back = [&] {
            if (hour == 0) {
                hour = 23;
                date = date.addDays(-1);
            }
            else
                --hour;
        };
        if (!d.current)
            back();
        b.end = {date.year(), date.month(), date.day()};
        b.hours << hourEntry(hour, date);
        for (int i = 1; i < d.count; ++i) {
            back();
            b.hours.prepend(hourEntry(hour, date));
        }
        b.start = {date.year(), date.month(), date.day()};
        break;
    }
    }
    return b;
}

std::optional<DayTables> walkDays(const RunDescription &d, const PeriodBounds &b, const QString &dir, const Poll &poll)
{
    const QStringList weekdays = weekdaysOf(d);
    const QStringList days = daysOf(d);
    DayTables out;
    switch (d.split) {
    case Split::None: case Split::DoorArea: case Split::Time: out.buckets.resize(1); break;
    case Split::Day: out.buckets.resize(size_t(d.count)); break;
    case Split::DayOfMonth: out.buckets.resize(size_t(days.size())); break;
    case Split::Weekday: out.buckets.resize(size_t(weekdays.size())); break;
    case Split::Month: case Split::Hour: break;
    }
    // A table copied as "20240105.DBF" counts like "20240105.dbf". A period of a few weeks
    // looks for each table by the name as written; a longer one, or one that misses a name,
    // lists the folder once (each entry's kind from the listing itself, not a stat per name).
    std::optional<QSet<QString>> listing;
    const qint64 span = QDate(b.start.year, b.start.month, b.start.day).daysTo(QDate(b.end.year, b.end.month, b.end.day));
    const auto present = [&](const QString &name) {
        if (!listing && span < 62 && QFileInfo(QDir(dir).filePath(name)).isFile())
            return true;
        if (!listing) {
            listing.emplace();
            if (DIR *list = ::opendir(QFile::encodeName(dir).constData())) {
                while (const dirent *e = ::readdir(list)) {
                    const QString entry = QFile::decodeName(e->d_name);
                    if (entry.startsWith(u'.'))
                        continue; // hidden, as QDir lists files
                    if (e->d_type == DT_REG || ((e->d_type == DT_LNK || e->d_type == DT_UNKNOWN)
                                                && QFileInfo(QDir(dir).filePath(entry)).isFile()))
                        listing->insert(entry.toLower());
                }
                ::closedir(list);
            }
        }
        return listing->contains(name);
    };
    const auto anyHolds = [](const QStringList &entries, int n) {
        for (const QString &e : entries) {
            if (InRange(e, n))
                return true;
        }
        return false;
    };

    int position = 0;
    for (int y = b.start.year; y <= b.end.year; ++y) {
        if (stop(poll))
            return std::nullopt;
        const int firstMonth = y == b.start.year ? b.start.month : 1;
        const int lastMonth = y == b.end.year ? b.end.month : 12;
        for (int m = firstMonth; m <= lastMonth; ++m) {
            if (d.split == Split::Month)
                out.labels << two(m) + u'.' + four(y);
            QStringList month;
            const bool firstOfPeriod = y == b.start.year && m == b.start.month;
            const bool lastOfPeriod = y == b.end.year && m == b.end.month;
            const int lastDay = std::min(lastOfPeriod ? b.end.day : 31, daysInMonth(y, m));
            for (int day = firstOfPeriod ? b.start.day : 1; day <= lastDay; ++day) {
                if (d.period == Period::LastDays && ++position > d.count)
                    break;
                const QDate date(y, m, day);
                if (d.split == Split::Day)
                    out.labels << two(day) + u'.' + two(m) + u'.' + four(y);
                const QString name = tables::dayTableName(date);
                if (!present(name))
                    continue;
                const QString entry = u'\'' + name + u'\'';
                // The weekday of the date itself, whatever the locale writes dates like.
                const int weekday = date.dayOfWeek();
                // Split by a filter list: into the bucket of every entry that holds the day,
                // when the other list holds it at all.
                const auto placeBy = [&](const QStringList &split, int n, const QStringList &other, int m) {
                    if (!anyHolds(other, m))
                        return;
                    for (qsizetype j = 0; j < split.size(); ++j) {
                        if (InRange(split[j], n))
                            out.buckets[size_t(j)] << entry;
                    }
                };
                if (d.split == Split::DayOfMonth) {
                    placeBy(days, day, weekdays, weekday);
                    continue;
                }
                if (d.split == Split::Weekday) {
                    placeBy(weekdays, weekday, days, day);
                    continue;
                }
                if (!anyHolds(days, day) || !anyHolds(weekdays, weekday))
                    continue;
                switch (d.split) {
                case Split::Month: month << entry; break;
                case Split::Day: out.buckets[size_t(position - 1)] << entry; break;
                case Split::Hour: out.buckets.push_back(QStringList{entry}); break;
                default: out.buckets[0] << entry; break;
                }
            }
            if (d.split == Split::Month)
                out.buckets.push_back(month);
        }
    }
    return out;
}

ReportEngine::ReportEngine(const QString &dir, EngineTexts texts)
    : dir_(dir), texts_(std::move(texts))
{
}

db::Database &ReportEngine::sums()
{
    if (!sums_) {
        sums_.emplace(dir_, db::Access::ReadAndSum);
        sums_->setSumShortcut(sumShortcut_);
    }
    return *sums_;
}

bool ReportEngine::readable(const QString &table)
{
    try {
        db::Query q(sums());
        q.setSql(QStringLiteral("SELECT 1 FROM ") + table + QStringLiteral(" LIMIT 1"));
        q.open();
        return true;
    } catch (const db::DbError &) {
        return false;
    }
}

qint64 ReportEngine::query(const QString &sql)
{
    if (record_)
        queries_ << sql;
    db::Query q(sums());
    q.setSql(sql);
    q.open();
    return q.eof() ? 0 : q.fieldByName(QStringLiteral("SUMMA")).asInteger();
}

namespace {
constexpr size_t kEntryRow = size_t(-1);
}

// What follows the key in one text of a table, and the row it adds to (kEntryRow: the row of its
// entry in the split).
struct ReportEngine::Condition {
    QString tail;   // the text is base + tail
    size_t row = kEntryRow;
};

// What one table adds: per entry and condition, the value of both counter passes; or that it
// could not be read.
struct ReportEngine::TableResult {
    bool unread = false;
    size_t conditions = 0;
    std::vector<qint64> values; // entry * conditions + condition
};

namespace {

// Day tables read ahead of the run on a few threads, each file read and walked once; the run
// takes them in its own order and answers their texts on its own thread, where it polls.
class ReadAhead {
public:
    struct Job {
        QString path;
        QStringList fields;                      // the key fields of the texts
        QStringList sums;                        // the fields they sum
        std::shared_ptr<const std::vector<db::sqlsums::Ranges>> ranges; // of each condition
    };
    struct Read {
        std::unique_ptr<db::sqlsums::TableSums> sums; // null: the table goes to its texts
        int grouping = -1;
    };

    explicit ReadAhead(std::vector<Job> jobs) : jobs_(std::move(jobs)), done_(jobs_.size())
    {
        // The run's own thread reads as well: helpers only where there is enough to share, the
        // first of them starting the others, so that the run starts reading at once.
        helpers_ = std::min<size_t>(size_t(std::clamp(QThread::idealThreadCount() / 2, 1, 4)),
                                    jobs_.empty() ? 0 : (jobs_.size() - 1) / 2);
        if (helpers_ == 0)
            return;
        try {
            first_ = std::thread([this] {
                for (size_t i = 1; i < helpers_; ++i) {
                    try {
                        others_.emplace_back([this] { work(); });
                    } catch (const std::system_error &) {
                        break; // no more threads now: those there are read the rest
                    }
                }
                work();
            });
        } catch (const std::system_error &) {
            // the run's own thread reads them all
        }
    }
    ~ReadAhead()
    {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        if (first_.joinable())
            first_.join();
        for (std::thread &t : others_) // started by the first, which has ended
            t.join();
    }
    ReadAhead(const ReadAhead &) = delete;
    ReadAhead &operator=(const ReadAhead &) = delete;

    // Job i once read; each is taken once, in ascending order. Rather than wait, the run reads
    // job i itself when no helper has taken it up, else the next one no helper has.
    Read take(size_t i)
    {
        std::unique_lock lock(mutex_);
        taken_ = i;
        changed_.notify_all();
        for (;;) {
            if (done_[i]) {
                Read r = std::move(*done_[i]);
                done_[i].reset();
                return r;
            }
            if (next_ <= i || (next_ < jobs_.size() && next_ < taken_ + kAhead)) {
                const size_t j = next_++;
                lock.unlock();
                Read r = read(jobs_[j]);
                if (j == i)
                    return r;
                lock.lock();
                done_[j] = std::move(r);
                continue;
            }
            changed_.wait(lock);
        }
    }

private:
    static constexpr size_t kAhead = 16; // tables read and not yet taken, at most

    void work()
    {
        for (;;) {
            size_t i = 0;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return stop_ || next_ >= jobs_.size() || next_ < taken_ + kAhead; });
                if (stop_ || next_ >= jobs_.size())
                    return;
                i = next_++;
            }
            Read r = read(jobs_[i]);
            {
                std::lock_guard lock(mutex_);
                done_[i] = std::move(r);
            }
            changed_.notify_all();
        }
    }

    static Read read(const Job &job)
    {
        Read r;
        try {
            std::vector<const db::sqlsums::Ranges *> asked;
            for (const db::sqlsums::Ranges &x : *job.ranges)
                asked.push_back(&x);
            r.sums = db::sqlsums::TableSums::readGrouped(job.path, job.fields, job.ranges->front().field(), asked,
                                                         job.sums, r.grouping);
        } catch (const std::exception &) {
            r = Read{}; // out of memory, say: the texts answer it
        }
        return r;
    }

    const std::vector<Job> jobs_; // read by the threads without the lock: never changed
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::optional<Read>> done_;
    size_t next_ = 0;  // the next job a thread takes up
    size_t taken_ = 0; // the job the run waits for or has taken last
    bool stop_ = false;
    size_t helpers_ = 0;
    std::thread first_;
    std::vector<std::thread> others_; // touched by the first helper only, until it has ended
};

} // namespace

std::optional<std::vector<qint64>> ReportEngine::sum(const RunDescription &d, const PeriodBounds &b,
                                                      const DayTables &t, const Poll &poll, QStringList &unreadable)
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
    std::vector<qint64> sums(std::max<size_t>(rows, 1), 0);
    const QString filter = d.split == Split::Time ? QString() : querytext::timeFilter(times);
    const bool hours = d.period == Period::LastHours;
    // what each entry's texts say of their key, per counter pass, and all their key fields
    std::vector<querytext::Key> keys;
    for (const QString &entry : d.doorArea) {
        for (int pass = 1; pass <= 2; ++pass)
            keys.push_back(querytext::keyOf(d.type, entry, pass));
    }
    QStringList keyFields, sumFields;
    for (const querytext::Key &key : keys) {
        for (const QString &f : key.fields) {
            if (!keyFields.contains(f))
                keyFields << f;
        }
        if (!sumFields.contains(key.sumField))
            sumFields << key.sumField;
    }

    // Each table once, in the order first met (a table lies in several buckets where weekday or
    // day entries overlap): its texts' conditions, and its reading where it can have one.
    struct Plan {
        std::shared_ptr<const std::vector<Condition>> conditions;
        std::optional<size_t> job;
        std::optional<TableResult> result;
    };
    // A table's conditions, and the rows each keeps where all of them are known (else null).
    using Conditions = std::pair<std::shared_ptr<const std::vector<Condition>>,
                                 std::shared_ptr<const std::vector<db::sqlsums::Ranges>>>;
    const auto conditionsOf = [&](const QString &table) {
        auto conditions = std::make_shared<std::vector<Condition>>();
        QStringList tableHours;   // the hours of this table's day, as "HH", and their rows
        std::vector<size_t> hourRows;
        for (qsizetype h = 0; hours && h < b.hours.size(); ++h) {
            if (tableOfHour(b.hours[h]) == table) {
                tableHours << b.hours[h].left(2);
                hourRows.push_back(size_t(h));
            }
        }
        if (d.split == Split::Time) {
            const QString prefix = querytext::hourPrefix(tableHours);
            for (qsizetype j = 0; j < times.size(); ++j) {
                const QString range = querytext::rangeCondition(times[j]);
                if (d.period == Period::FixedMonths)
                    conditions->push_back({querytext::fixedSplit(QString(), range), size_t(j)});
                else if (!hours || !prefix.isEmpty())
                    conditions->push_back({querytext::split(QString(), prefix, range), size_t(j)});
            }
        }
        else if (hours) {
            for (qsizetype h = 0; h < tableHours.size(); ++h) {
                conditions->push_back({querytext::hour(QString(), tableHours[h], filter),
                                       d.split == Split::Hour ? hourRows[size_t(h)] : kEntryRow});
            }
        }
        else
            conditions->push_back({querytext::plain(QString(), filter), kEntryRow});
        Conditions out{conditions, nullptr};
        if (!oneReading_ || conditions->empty())
            return out;
        // the rows each condition keeps, worked out once per run
        auto ranges = std::make_shared<std::vector<db::sqlsums::Ranges>>();
        for (const Condition &c : *conditions) {
            auto r = ranges_.find(c.tail);
            if (r == ranges_.end()) {
                // the text is base + " AND " + condition
                const QString condition = c.tail.startsWith(QLatin1String(" AND ")) ? c.tail.mid(5) : QString();
                r = ranges_.emplace(c.tail, db::sqlsums::Ranges::of(condition)).first;
            }
            if (!r->second)
                return out;
            ranges->push_back(*r->second);
        }
        out.second = std::move(ranges);
        return out;
    };
    // only the last hours' conditions differ from table to table
    std::optional<Conditions> alike;
    std::unordered_map<QString, Plan> plans;
    std::vector<ReadAhead::Job> jobs;
    for (const QStringList &bucket : t.buckets) {
        for (const QString &table : bucket) {
            const auto [it, added] = plans.try_emplace(table);
            if (!added)
                continue;
            Plan &plan = it->second;
            if (!alike || hours)
                alike = conditionsOf(table);
            plan.conditions = alike->first;
            if (!alike->second)
                continue;
            // found without regard to case when the table is opened
            ReadAhead::Job job;
            job.path = QDir(dir_).filePath(table.mid(1, table.size() - 2));
            job.fields = keyFields;
            job.sums = sumFields;
            job.ranges = alike->second;
            plan.job = jobs.size();
            jobs.push_back(std::move(job));
        }
    }
    ReadAhead reading(std::move(jobs));
    Matches matches;

    for (size_t k = 0; k < t.buckets.size(); ++k) {
        if (stop(poll))
            return std::nullopt;
        for (const QString &table : t.buckets[k]) {
            if (stop(poll))
                return std::nullopt;
            Plan &plan = plans.at(table);
            if (!plan.result) {
                if (plan.job) {
                    ReadAhead::Read read = reading.take(*plan.job);
                    bool stopped = false;
                    if (read.sums && read.grouping >= 0) {
                        plan.result = sumByReading(d.type, d.doorArea, keys, table, *plan.conditions, *read.sums,
                                                   read.grouping, matches, poll, stopped);
                    }
                    if (stopped)
                        return std::nullopt;
                }
                if (!plan.result)
                    plan.result = sumByTexts(d.type, d.doorArea, table, *plan.conditions, poll);
                if (!plan.result)
                    return std::nullopt;
            }
            if (plan.result->unread) {
                unreadable << table.mid(1, table.size() - 2);
                continue;
            }
            const TableResult &result = *plan.result;
            for (size_t e = 0; e < size_t(d.doorArea.size()); ++e) {
                for (size_t c = 0; c < result.conditions; ++c) {
                    const size_t row = (*plan.conditions)[c].row;
                    const size_t to = row != kEntryRow              ? row
                                      : d.split == Split::DoorArea ? e
                                      : d.split == Split::None     ? 0
                                                                   : k;
                    sums.at(to) += result.values[e * result.conditions + c];
                }
            }
        }
    }
    return sums;
}

std::optional<ReportEngine::TableResult> ReportEngine::sumByTexts(int type, const QStringList &entries, const QString &table,
                                                    const std::vector<Condition> &conditions, const Poll &poll)
{
    // A query that fails adds 0 and the others still count (a table without COUNT_2 or
    // NUM_AREA_2, say). A table that cannot be read at all adds nothing and is named.
    TableResult r;
    r.conditions = conditions.size();
    r.values.assign(size_t(entries.size()) * conditions.size(), 0);
    bool probed = false;
    for (qsizetype e = 0; e < entries.size(); ++e) {
        if (stop(poll))
            return std::nullopt;
        for (int pass = 1; pass <= 2; ++pass) {
            const QString base = querytext::base(type, table, entries[e], pass);
            for (size_t c = 0; c < conditions.size(); ++c) {
                if (stop(poll))
                    return std::nullopt;
                if (r.unread)
                    continue;
                try {
                    r.values[size_t(e) * conditions.size() + c] += query(base + conditions[c].tail);
                } catch (const db::DbError &) {
                    if (!probed) {
                        probed = true;
                        r.unread = !readable(table);
                    }
                }
            }
        }
    }
    if (r.unread)
        r.values.clear();
    return r;
}

std::optional<ReportEngine::TableResult>
ReportEngine::sumByReading(int type, const QStringList &entries, const std::vector<querytext::Key> &keys,
                           const QString &table, const std::vector<Condition> &conditions,
                           const db::sqlsums::TableSums &sums, int grouping, Matches &matches, const Poll &poll,
                           bool &stopped)
{
    TableResult r;
    r.conditions = conditions.size();
    r.values.assign(size_t(entries.size()) * conditions.size(), 0);
    QStringList texts; // the texts answered, when recorded: kept only when all of them are
    std::vector<db::sqlsums::TableSums::Sum> &answers = matches.answers;
    // what the keys' values are in a table of these fields, made once for the tables alike
    if (matches.fields != sums.fields() || matches.grouping != grouping) {
        matches.fields = sums.fields();
        matches.grouping = grouping;
        matches.of.clear();
        for (const querytext::Key &key : keys)
            matches.of.push_back(sums.match(grouping, key.fields, key.values));
    }
    for (qsizetype e = 0; e < entries.size(); ++e) {
        if (stop(poll)) {
            stopped = true;
            return std::nullopt;
        }
        qint64 *values = r.values.data() + size_t(e) * conditions.size();
        for (int pass = 1; pass <= 2; ++pass) {
            const size_t k = size_t(e) * 2 + size_t(pass - 1);
            if (!sums.sumAll(grouping, matches.of[k], keys[k].sumField, answers))
                return std::nullopt;
            QString base;
            if (record_)
                base = querytext::base(type, table, entries[e], pass);
            for (size_t c = 0; c < conditions.size(); ++c) {
                if (record_)
                    texts << base + conditions[c].tail;
                values[c] += answers[c].null ? 0 : answers[c].value;
            }
        }
    }
    ++tablesRead_;
    queries_ << texts;
    return r;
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
    queries_.clear();
    ranges_.clear();
    tablesRead_ = 0;
    hold_.reset();
    if (stop(poll))
        return cancelled();
    const PeriodBounds bounds = periodBounds(d, clock_seam::now());
    const std::optional<DayTables> tables = walkDays(d, bounds, dir_, poll);
    if (!tables || stop(poll))
        return cancelled();
    const std::optional<std::vector<qint64>> sums = sum(d, bounds, *tables, poll, result.unreadable);
    if (!sums || stop(poll))
        return cancelled();

    std::vector<Row> rows;
    const QStringList names = texts_.weekdayNames();
    for (size_t i = 0; i < sums->size(); ++i) {
        const qsizetype n = qsizetype(i);
        QString label;
        switch (d.split) {
        case Split::None: label = texts_(QStringLiteral("vp31")); break;
        case Split::Month: case Split::Day: label = tables->labels.value(n); break;
        case Split::Hour: label = bounds.hours.value(n).left(22); break;
        case Split::DoorArea: label = d.doorArea.value(n); break;
        case Split::Weekday: label = WeekdayNumbersToNames(weekdaysOf(d).value(n), names); break;
        case Split::DayOfMonth: label = daysOf(d).value(n); break;
        case Split::Time: label = timesOf(d).value(n); break;
        }
        rows.push_back(Row{label, (*sums)[i]});
    }
    RunResult written = write(d, std::move(rows), poll);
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
    p.totalBand = d.split != Split::None;
    p.totalCaption = t("vp31");
    p.nameHeading = t("vp32");
    p.valueHeading = t("vp33");
    p.dateText = t("vp29") + QStringLiteral(": ");
    p.pageText = t("vp30") + QStringLiteral(": ");
    p.periodName = periodName(d, bounds);
    p.split = d.split;
    p.chartHeight = written.written * 20 + 30;
    p.chartBandHeight = p.chartHeight + 35;
    return written;
}

RunResult ReportEngine::write(const RunDescription &d, std::vector<Row> rows, const Poll &poll)
{
    RunResult result;
    result.rows = std::move(rows);
    const auto fail = [&](const char *key, const QString &more = QString()) {
        result.end = RunResult::End::Failed;
        result.message = texts_(QString::fromLatin1(key)) + QStringLiteral(" '") + texts_(QStringLiteral("nt5"))
                         + u'\'' + more;
        return result;
    };
    // A sum that VALUE cannot hold is an error, before the previous report is touched.
    for (const Row &r : result.rows) {
        if (r.value > kValueMax || r.value < kValueMin)
            return fail("er41", QStringLiteral(": ") + r.label + QStringLiteral(" = ") + QString::number(r.value));
    }
    // So is a line's name with a character the table's code page 1251 lacks (a language file's
    // text, a name in the definition): never written as '?'.
    const bool split = d.split != Split::None;
    for (size_t i = 0; i < result.rows.size() && (split || i == 0); ++i) {
        const Row &r = result.rows[i];
        if (split && !d.showZeroRows && r.value == 0)
            continue;
        if (const QString c = text::firstUnheld(r.label); !c.isEmpty()) {
            result.end = RunResult::End::Failed;
            result.message = texts_(QStringLiteral("tc1")).arg(texts_(QStringLiteral("nt5")), r.label, text::characterName(c));
            return result;
        }
    }
    const QString fileName = tables::report().fileName;
    std::optional<db::TableHold> hold = holdResultTable(poll, result);
    if (!hold)
        return result;
    if (stop(poll)) {
        result.end = RunResult::End::Cancelled;
        return result;
    }
    // The last report's rows marked deleted, as "DELETE FROM" marks them, through the table
    // layer: a connection to SQL costs more than all the rest of a month's writing.
    std::optional<db::Table> table;
    try {
        table.emplace(db::Table::open(dir_, fileName));
        table->markAllDeleted();
    } catch (const db::DbError &e) {
        return fail("er02", refusal(texts_, e, dir_));
    }
    if (stop(poll)) {
        result.end = RunResult::End::Cancelled;
        return result;
    }
    const int nameField = table->fieldIndex(QStringLiteral("NAME"));
    const int valueField = table->fieldIndex(QStringLiteral("VALUE"));
    // The rows go to the table in one write; a cancel between them leaves those before it, as
    // a write of each would have.
    std::vector<std::vector<std::pair<int, db::Value>>> records;
    const auto put = [&]() -> bool {
        try {
            if (!records.empty() && (nameField < 0 || valueField < 0))
                throw db::DbError(fileName, QStringLiteral("no field NAME or VALUE"));
            table->appendAll(records);
        } catch (const db::DbError &e) {
            fail("er12", refusal(texts_, e, dir_));
            return false;
        }
        result.written = int(records.size());
        return true;
    };
    for (const Row &r : result.rows) {
        if (split && stop(poll)) {
            if (!put())
                return result;
            result.end = RunResult::End::Cancelled;
            return result;
        }
        if (split && !d.showZeroRows && r.value == 0)
            continue;
        records.push_back({{nameField, db::Value(r.label)}, {valueField, db::Value(r.value)}});
        if (!split)
            break;   // one total row
    }
    if (!put())
        return result;
    // the report is saved only once its rows are on disk
    try {
        table->sync();
    } catch (const db::DbError &e) {
        return fail("er12", refusal(texts_, e, dir_));
    }
    table.reset();
    if (stop(poll)) {
        result.end = RunResult::End::Cancelled;
        return result;
    }
    hold_ = std::move(hold);
    return result;
}

std::optional<db::TableHold> ReportEngine::holdResultTable(const Poll &poll, RunResult &result)
{
    const QString fileName = tables::report().fileName;
    const auto fail = [&](const char *key, const QString &more = QString()) {
        result.end = RunResult::End::Failed;
        result.message = texts_(QString::fromLatin1(key)) + QStringLiteral(" '") + texts_(QStringLiteral("nt5"))
                         + u'\'' + more;
        return std::nullopt;
    };
    bool waiting = false;
    const auto busy = [&](bool now) {
        if (now != waiting && busy_)
            busy_(now);
        waiting = now;
    };
    const auto ended = qScopeGuard([&] { busy(false); });
    for (;;) {
        if (db::Table::find(dir_, fileName).isEmpty()) {
            try {
                tables::ensureReportTable(dir_);
            } catch (const db::DbError &e) {
                return fail("er26", refusal(texts_, e, dir_));
            }
            if (db::Table::find(dir_, fileName).isEmpty())
                return fail("er26");
        }
        std::optional<db::TableHold> hold;
        try {
            hold = db::TableHold::tryTake(dir_, fileName);
        } catch (const db::DbError &e) {
            // Gone again since it was made (another copy replacing a damaged one): looked for
            // again after the pause.
            if (!db::Table::find(dir_, fileName).isEmpty())
                return fail("er02", refusal(texts_, e, dir_));
        }
        if (hold) {
            const tables::ReportTableState state = tables::checkReportTable(dir_);
            if (state.kind == tables::ReportTableState::Sound)
                return hold;
            if (state.kind == tables::ReportTableState::Unusable)
                return fail("er02", state.systemError != 0
                                        ? refusal(texts_, state.systemError, state.reason,
                                                  db::Table::find(dir_, fileName))
                                        : QStringLiteral(": ") + texts_(QStringLiteral("er59")));
            if (state.damaged()) {
                try {
                    hold->replace(tables::report().fields);
                } catch (const db::DbError &e) {
                    return fail("er26", refusal(texts_, e, dir_));
                }
                const char *why = state.kind == tables::ReportTableState::WrongFields ? "er66"
                                  : state.kind == tables::ReportTableState::Indexed ? "er67"
                                                                                      : "er65";
                result.notice = texts_(QStringLiteral("er68"))
                                    .arg(texts_(QStringLiteral("nt5")), texts_(QString::fromLatin1(why)));
                return hold;
            }
            // Opened exclusively by another program: waited for like a hold.
        }
        busy(true);
        if (stop(poll)) {
            result.end = RunResult::End::Cancelled;
            return std::nullopt;
        }
        QThread::msleep(20);
    }
}

} // namespace reports
