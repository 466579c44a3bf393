#include "server/chain/shipper.h"

#include "common/tables.h"
#include "platform/db/dbf.h"
#include "server/chain/pg.h"
#include "server/chain/schema.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTimeZone>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>

namespace chain {

namespace {

// Another program holds the site.
struct SiteHeld {
    QString other;
};

QString q(const std::string &s) { return QString::fromStdString(s); }

// size, modification time and inode: a file that changed shows another state.
std::string fileState(const QString &path, ino_t *inode = nullptr)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    if (inode)
        *inode = st.st_ino;
    return std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec)
           + ":" + std::to_string(st.st_ino);
}

// The offset from UTC (seconds) of a local date and time of this system's zone. An ambiguous
// time (the hour the clocks go back) takes the earlier instant, a time in the gap the offset before.
class LocalZone {
public:
    int offset(const QDate &d, const QTime &t)
    {
        auto it = days_.find(d);
        if (it == days_.end()) {
            const qint64 start = QDateTime(d, QTime(0, 0), QTimeZone::utc()).toSecsSinceEpoch();
            const int a = zone_.offsetFromUtc(QDateTime::fromSecsSinceEpoch(start - 86400, QTimeZone::utc()));
            const int b = zone_.offsetFromUtc(QDateTime::fromSecsSinceEpoch(start + 2 * 86400, QTimeZone::utc()));
            if (days_.size() > 4000)
                days_.clear();
            it = days_.emplace(d, std::make_pair(a, b)).first;
        }
        const auto [a, b] = it->second;
        if (a == b)
            return a;
        const qint64 local = QDateTime(d, t, QTimeZone::utc()).toSecsSinceEpoch();
        int best = a;
        bool found = false;
        for (int o : {a, b}) {
            if (zone_.offsetFromUtc(QDateTime::fromSecsSinceEpoch(local - o, QTimeZone::utc())) == o && (!found || o > best)) {
                best = o;
                found = true;
            }
        }
        return best;
    }

private:
    QTimeZone zone_ = QTimeZone::systemTimeZone();
    std::map<QDate, std::pair<int, int>> days_;
};

// "YYYY-MM-DD HH:MM:SS+HH:MM"
void appendStamp(std::string &out, const QDate &d, int seconds, int offsetSeconds)
{
    char buf[48];
    const int off = std::abs(offsetSeconds) / 60;
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d%c%02d:%02d", d.year(), d.month(), d.day(),
                  seconds / 3600, seconds / 60 % 60, seconds % 60, offsetSeconds < 0 ? '-' : '+', off / 60, off % 60);
    out += buf;
}

} // namespace

int SecondsOfDay(QByteArrayView text)
{
    int parts[3] = {0, 0, 0};
    int n = 0;
    int digits = 0;
    for (char ch : text) {
        if (ch >= '0' && ch <= '9') {
            if (n > 2 || parts[n] > 99)
                return -1;
            parts[n] = parts[n] * 10 + (ch - '0');
            ++digits;
        } else if (ch == ':') {
            if (digits == 0)
                return -1;
            ++n;
            digits = 0;
        } else if (ch != ' ') {
            return -1;
        }
    }
    if (n < 1 || parts[0] > 23 || parts[1] > 59 || parts[2] > 59)
        return -1;
    return parts[0] * 3600 + parts[1] * 60 + parts[2];
}

namespace {

// A text field's bytes as UTF-8, trimmed: plain ASCII as it is, anything else through the
// table layer's code page.
std::string textOf(const db::Table &t, quint32 rec, int field, QByteArrayView raw)
{
    bool ascii = true;
    for (char ch : raw)
        ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
    if (ascii)
        return QByteArray(raw.data(), raw.size()).trimmed().toStdString();
    return t.value(rec, field).text().trimmed().toStdString();
}

} // namespace

std::map<QString, quint32> StoringTables(const QByteArray &note)
{
    std::map<QString, quint32> limits;
    const QList<QByteArray> lines = note.split('\n');
    if (lines.isEmpty() || lines[0] != "storing")
        return limits;
    for (const QByteArray &line : lines) {
        if (line.startsWith("kept ") || line.startsWith("record ") || line == "storing")
            continue;
        const QList<QByteArray> parts = (line.startsWith("table ") ? line.mid(6) : line).split(';');
        if (parts.size() != 2)
            continue;
        bool ok = false;
        const quint32 before = parts[1].toUInt(&ok);
        if (!ok)
            continue;
        const QString table = QString::fromUtf8(parts[0]).toLower();
        auto it = limits.find(table);
        if (it == limits.end() || before < it->second)
            limits[table] = before;
    }
    return limits;
}

namespace {

// The rows of answers being stored now in the folder: day table name (lower case) -> records
// before them, from every controller's note ("unconfirmed_<hex>").
std::map<QString, quint32> storingLimits(const QString &folder)
{
    std::map<QString, quint32> limits;
    const QStringList notes = QDir(folder).entryList({QStringLiteral("unconfirmed_*")}, QDir::Files);
    for (const QString &name : notes) {
        QFile f(QDir(folder).filePath(name));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        for (const auto &[table, before] : StoringTables(f.readAll())) {
            auto it = limits.find(table);
            if (it == limits.end() || before < it->second)
                limits[table] = before;
        }
    }
    return limits;
}

void appendArrayItem(std::string &out, const std::optional<std::string> &value)
{
    if (out.size() > 1)
        out += ',';
    if (!value) {
        out += "NULL";
        return;
    }
    out += '"';
    for (char ch : *value) {
        if (ch == '"' || ch == '\\')
            out += '\\';
        out += ch;
    }
    out += '"';
}

struct ArrayText {
    std::string text = "{";
    void add(const std::optional<std::string> &v) { appendArrayItem(text, v); }
    std::string done() const { return text + "}"; }
};

int monthOf(const QDate &d) { return d.year() * 12 + d.month() - 1; }

const QRegularExpression &dayTablePattern()
{
    static const QRegularExpression re(QStringLiteral("^(\\d{4})(\\d{2})(\\d{2})\\.dbf$"), QRegularExpression::CaseInsensitiveOption);
    return re;
}
const QRegularExpression &minuteTablePattern()
{
    static const QRegularExpression re(QStringLiteral("^occ_(\\d{4})(\\d{2})(\\d{2})\\.dbf$"), QRegularExpression::CaseInsensitiveOption);
    return re;
}

// The tables of the folder matching re, by date, oldest first.
std::map<QDate, QString> tablesOf(const QString &folder, const QRegularExpression &re)
{
    std::map<QDate, QString> out;
    for (const QString &name : QDir(folder).entryList(QDir::Files)) {
        const QRegularExpressionMatch m = re.match(name);
        if (!m.hasMatch())
            continue;
        const QDate d(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
        if (d.isValid())
            out[d] = name;
    }
    return out;
}

} // namespace

std::string hostName()
{
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

bool ValidSiteName(const QString &site)
{
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9_-]{1,32}$"));
    return re.match(site).hasMatch();
}

struct Shipper::DayState {
    qint64 shipped = 0;         // live rows in the database (the mark)
    qint64 recordIndex = -1;    // the record after the last one shipped, in the file of inode
    ino_t inode = 0;
    std::string completeState;  // the file's state when all its rows were shipped
};

struct Shipper::MinuteState {
    std::string shippedState;   // the file's state when its rows were last shipped
    std::vector<quint64> hashes; // the rows as shipped (this run), by record
};

Shipper::Shipper(QString folder, QString site, std::string conninfo, ShipperEvents events)
    : folder_(std::move(folder)), site_(std::move(site)), conninfo_(std::move(conninfo)), events_(std::move(events))
{
}

Shipper::~Shipper()
{
    Stop();
}

void Shipper::Start(int intervalMs)
{
    if (thread_.joinable())
        return;
    {
        std::lock_guard lock(mutex_);
        stop_ = false;
    }
    running_ = true;
    thread_ = std::thread([this, intervalMs] { run(intervalMs); });
}

void Shipper::Stop()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
    running_ = false;
}

void Shipper::Wake()
{
    {
        std::lock_guard lock(mutex_);
        woken_ = true;
    }
    wake_.notify_all();
}

ShipperFigures Shipper::Figures() const
{
    ShipperFigures f;
    f.backlogRows = backlog_;
    f.lastShippedUnix = lastShipped_;
    f.batchesShipped = shipped_;
    f.batchesFailed = failed_;
    f.passes = passes_;
    f.running = running_;
    return f;
}

void Shipper::report(bool ok, const QString &reason)
{
    if (ok) {
        if (!complete_)
            return;
        if (stoppedLogged_ || !caughtUpOnce_) {
            stoppedLogged_ = false;
            caughtUpOnce_ = true;
            if (events_.caughtUp)
                events_.caughtUp();
        }
        refusedLogged_ = false;
        return;
    }
    if (!stoppedLogged_) {
        stoppedLogged_ = true;
        if (events_.stopped)
            events_.stopped(reason);
    }
}

void Shipper::run(int intervalMs)
{
    const qint64 started = QDateTime::currentSecsSinceEpoch();
    (void)started;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stop_)
                break;
        }
        QString error;
        const bool ok = ShipAll(&error);
        if (refused_) {
            if (!refusedLogged_) {
                refusedLogged_ = true;
                if (events_.refused)
                    events_.refused(refusedBy_);
            }
        } else {
            report(ok, error);
        }
        if (!ok)
            backlog_ = measureBacklog();
        ++passes_;
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, std::chrono::milliseconds(intervalMs), [this] { return stop_ || woken_; });
        woken_ = false;
    }
    disconnect();
}

void Shipper::disconnect()
{
    // The marks in memory stay for the backlog's figure; the next connection reads them again.
    db_.reset();
    monthsReady_.clear();
    directoryState_.clear();
}

void Shipper::connect()
{
    if (!ValidSiteName(site_))
        throw PgError("the site name \"" + site_.toStdString()
                      + "\" is not 1 to 32 of letters, digits, '-' and '_': correct SITE in [CHAIN]");
    auto c = std::make_unique<PgConnection>(conninfo_);
    const std::string mismatch = SchemaMismatch(SchemaVersionOf(*c));
    if (!mismatch.empty())
        throw PgError(mismatch);
    const std::string site = site_.toStdString();
    PgResult lock = c->exec("SELECT pg_try_advisory_lock(hashtext('ovimetra.site'), hashtext($1))", {site});
    if (lock.text(0, 0) != "t") {
        PgResult other = c->exec("SELECT coalesce(shipper, '') FROM ovimetra.sites WHERE site = $1", {site});
        throw SiteHeld {other.rows() ? q(other.text(0, 0)) : QStringLiteral("?")};
    }
    const std::string me = hostName() + " pid " + std::to_string(::getpid()) + " folder "
                           + QDir(folder_).absolutePath().toStdString() + " since "
                           + QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toStdString();
    PgResult claimed = c->exec("UPDATE ovimetra.sites SET shipper = $2, time_zone = $3 WHERE site = $1",
                               {site, me, QString::fromUtf8(QTimeZone::systemTimeZoneId()).toStdString()});
    if (claimed.affected() != 1)
        throw PgError("the chain database has no site \"" + site + "\" for this login: run \"ovimetra-chain add-site "
                      + site + "\" and log in as its role ovimetra_site_" + site);
    db_ = std::move(c);
    loadMarks();
}

void Shipper::loadMarks()
{
    // What this run knows of a day stays where the database's mark agrees with it.
    std::map<QDate, std::unique_ptr<DayState>> known;
    known.swap(days_);
    PgResult days = db_->exec("SELECT day, rows FROM ovimetra.passage_marks WHERE site = $1", {site_.toStdString()});
    for (int i = 0; i < days.rows(); ++i) {
        const QDate day = QDate::fromString(q(days.text(i, 0)), Qt::ISODate);
        const qint64 rows = days.number(i, 1);
        auto it = known.find(day);
        if (it != known.end() && it->second && it->second->shipped == rows) {
            days_[day] = std::move(it->second);
            continue;
        }
        auto st = std::make_unique<DayState>();
        st->shipped = rows;
        days_[day] = std::move(st);
    }
    std::map<QDate, std::unique_ptr<MinuteState>> knownMinutes;
    knownMinutes.swap(minutes_);
    PgResult minutes = db_->exec("SELECT day, file_state FROM ovimetra.minute_marks WHERE site = $1", {site_.toStdString()});
    for (int i = 0; i < minutes.rows(); ++i) {
        const QDate day = QDate::fromString(q(minutes.text(i, 0)), Qt::ISODate);
        const std::string state = minutes.text(i, 1);
        auto it = knownMinutes.find(day);
        if (it != knownMinutes.end() && it->second && it->second->shippedState == state) {
            minutes_[day] = std::move(it->second);
            continue;
        }
        auto st = std::make_unique<MinuteState>();
        st->shippedState = state;
        minutes_[day] = std::move(st);
    }
}

bool Shipper::ShipAll(QString *error)
{
    if (error)
        error->clear();
    refused_ = false;
    try {
        if (!db_ || !db_->ok()) {
            disconnect();
            connect();
        }
        // A table the site's folder refuses now (a pack holds it) waits for the next pass.
        bool all = true;
        try {
            shipDirectories();
        } catch (const db::DbError &) {
            all = false;
        }
        for (const auto &[day, file] : tablesOf(folder_, dayTablePattern())) {
            try {
                all = shipDay(day, file) && all;
            } catch (const db::DbError &) {
                all = false;
            }
        }
        for (const auto &[day, file] : tablesOf(folder_, minuteTablePattern())) {
            try {
                shipMinutes(day, file);
            } catch (const db::DbError &) {
                all = false;
            }
        }
        complete_ = all;
        const qint64 backlog = measureBacklog();
        backlog_ = backlog;
        db_->exec("UPDATE ovimetra.sites SET backlog_rows = $2 WHERE site = $1", {site_.toStdString(), std::to_string(backlog)});
        return true;
    } catch (const SiteHeld &r) {
        refused_ = true;
        refusedBy_ = r.other;
        if (error)
            *error = QStringLiteral("the site %1 is shipped by another program: %2").arg(site_, r.other);
        return false;
    } catch (const PgError &e) {
        if (error)
            *error = q(e.what());
        if (e.connectionLost() || !db_ || !db_->ok())
            disconnect();
        else {
            // A refused batch: start again from the database's marks.
            try {
                loadMarks();
            } catch (const PgError &) {
                disconnect();
            }
        }
        return false;
    }
}

void Shipper::shipDirectories()
{
    const QString areaPath = db::Table::find(folder_, tables::spArea().fileName);
    const QString countPath = db::Table::find(folder_, tables::spCount().fileName);
    const QString doorPath = db::Table::find(folder_, tables::spDoor().fileName);
    const std::string state = fileState(areaPath) + "|" + fileState(countPath) + "|" + fileState(doorPath);
    if (state == directoryState_)
        return;
    const std::string site = site_.toStdString();
    auto text = [](const db::Table &t, quint32 rec, int col) {
        return col < 0 ? std::string() : t.value(rec, col).text().trimmed().toStdString();
    };
    // A key's first row holds from always (passages shipped from the site's past find their
    // names and capacities); a change holds from when it is shipped.
    PgTransaction tx(*db_);
    if (!areaPath.isEmpty()) {
        db::Table t = db::Table::open(folder_, tables::spArea().fileName);
        const int num = t.fieldIndex(QStringLiteral("NUM_AREA")), name = t.fieldIndex(QStringLiteral("NAME_AREA")),
                  cap = t.fieldIndex(QStringLiteral("CAPACITY"));
        ArrayText halls, names, caps;
        for (quint32 r = 0, n = t.recordCount(); r < n; ++r) {
            if (t.isDeleted(r))
                continue;
            halls.add(text(t, r, num));
            names.add(text(t, r, name));
            const qint64 c = cap < 0 ? 0 : t.value(r, cap).toInteger();
            caps.add(c > 0 ? std::optional<std::string>(std::to_string(c)) : std::nullopt);
        }
        db_->exec("INSERT INTO ovimetra.halls (site, hall, valid_from, name, capacity) "
                  "SELECT $1, u.h, CASE WHEN EXISTS (SELECT 1 FROM ovimetra.halls e WHERE e.site = $1 AND e.hall = u.h) "
                  "THEN now() ELSE '-infinity' END, u.n, u.c FROM unnest($2::text[], $3::text[], $4::int[]) AS u(h, n, c) "
                  "WHERE NOT EXISTS (SELECT 1 FROM (SELECT name, capacity FROM ovimetra.halls l WHERE l.site = $1 "
                  "AND l.hall = u.h ORDER BY valid_from DESC LIMIT 1) last "
                  "WHERE last.name = u.n AND last.capacity IS NOT DISTINCT FROM u.c)",
                  {site, halls.done(), names.done(), caps.done()});
    }
    if (!countPath.isEmpty()) {
        db::Table t = db::Table::open(folder_, tables::spCount().fileName);
        const int num = t.fieldIndex(QStringLiteral("NUM_COUNT")), name = t.fieldIndex(QStringLiteral("NAME_COUNT")),
                  serial = t.fieldIndex(QStringLiteral("SNUM_COUNT"));
        ArrayText nums, names, serials;
        for (quint32 r = 0, n = t.recordCount(); r < n; ++r) {
            if (t.isDeleted(r))
                continue;
            nums.add(text(t, r, num));
            names.add(text(t, r, name));
            serials.add(text(t, r, serial));
        }
        db_->exec("INSERT INTO ovimetra.controllers (site, controller, valid_from, name, serial) "
                  "SELECT $1, u.k, CASE WHEN EXISTS (SELECT 1 FROM ovimetra.controllers e WHERE e.site = $1 AND e.controller = u.k) "
                  "THEN now() ELSE '-infinity' END, u.n, u.s FROM unnest($2::text[], $3::text[], $4::text[]) AS u(k, n, s) "
                  "WHERE NOT EXISTS (SELECT 1 FROM (SELECT name, serial FROM ovimetra.controllers l WHERE l.site = $1 "
                  "AND l.controller = u.k ORDER BY valid_from DESC LIMIT 1) last "
                  "WHERE last.name = u.n AND last.serial = u.s)",
                  {site, nums.done(), names.done(), serials.done()});
    }
    if (!doorPath.isEmpty()) {
        db::Table t = db::Table::open(folder_, tables::spDoor().fileName);
        const int num = t.fieldIndex(QStringLiteral("NUM_COUNT")), door = t.fieldIndex(QStringLiteral("NUM_DOOR")),
                  name = t.fieldIndex(QStringLiteral("NAME_DOOR")), a1 = t.fieldIndex(QStringLiteral("NUM_AREA_1")),
                  a2 = t.fieldIndex(QStringLiteral("NUM_AREA_2")), dir = t.fieldIndex(QStringLiteral("DIRECTION"));
        ArrayText nums, doors, names, h1, h2, dirs;
        for (quint32 r = 0, n = t.recordCount(); r < n; ++r) {
            if (t.isDeleted(r))
                continue;
            nums.add(text(t, r, num));
            doors.add(text(t, r, door));
            names.add(text(t, r, name));
            h1.add(text(t, r, a1));
            h2.add(text(t, r, a2));
            dirs.add(std::to_string(dir < 0 ? 0 : t.value(r, dir).toInteger()));
        }
        db_->exec("INSERT INTO ovimetra.doors (site, controller, door, valid_from, name, hall_1, hall_2, direction) "
                  "SELECT $1, u.k, u.d, CASE WHEN EXISTS (SELECT 1 FROM ovimetra.doors e WHERE e.site = $1 AND e.controller = u.k "
                  "AND e.door = u.d) THEN now() ELSE '-infinity' END, u.n, u.a, u.b, u.r FROM unnest($2::text[], $3::text[], $4::text[], "
                  "$5::text[], $6::text[], $7::int[]) AS u(k, d, n, a, b, r) "
                  "WHERE NOT EXISTS (SELECT 1 FROM (SELECT name, hall_1, hall_2, direction FROM ovimetra.doors l "
                  "WHERE l.site = $1 AND l.controller = u.k AND l.door = u.d ORDER BY valid_from DESC LIMIT 1) last "
                  "WHERE last.name = u.n AND last.hall_1 = u.a AND last.hall_2 = u.b AND last.direction = u.r)",
                  {site, nums.done(), doors.done(), names.done(), h1.done(), h2.done(), dirs.done()});
    }
    tx.commit();
    directoryState_ = state;
}

bool Shipper::shipDay(const QDate &day, const QString &file)
{
    auto &slot = days_[day];
    if (!slot)
        slot = std::make_unique<DayState>();
    DayState &st = *slot;
    const QString path = QDir(folder_).filePath(file);
    ino_t inode = 0;
    const std::string state = fileState(path, &inode);
    if (!state.empty() && state == st.completeState)
        return true;

    const std::map<QString, quint32> before = storingLimits(folder_);
    db::Table t = db::Table::open(folder_, file);
    quint32 count = t.recordCount();
    if (auto it = before.find(file.toLower()); it != before.end())
        count = std::min(count, it->second);
    const std::vector<db::FieldDef> &fields = t.fields();
    const std::vector<int> &offset = t.header().offsets;
    int col[8];
    const char *names[8] = {"NUM_COUNT", "NUM_DOOR", "EVENT_TIME", "COUNT_1", "COUNT_2", "DIRECTION", "NUM_AREA_1", "NUM_AREA_2"};
    for (int i = 0; i < 8; ++i) {
        col[i] = t.fieldIndex(QString::fromLatin1(names[i]));
        if (col[i] < 0)
            throw db::DbError(file, QStringLiteral("no field %1").arg(QString::fromLatin1(names[i])));
    }
    auto field = [&](const char *rec, int c) {
        return QByteArrayView(rec + offset[size_t(col[c])], fields[size_t(col[c])].width);
    };
    auto number = [&](const char *rec, int c) {
        const QByteArrayView v = field(rec, c);
        long long n = 0;
        bool neg = false;
        for (char ch : v) {
            if (ch == '-')
                neg = true;
            else if (ch >= '0' && ch <= '9')
                n = n * 10 + (ch - '0');
        }
        return neg ? -n : n;
    };

    // Where to read from: the record after the last shipped one when this file is the one read
    // before, else the start (after a pack, or in a new run), passing over the live rows shipped.
    quint32 rec = 0;
    qint64 live = 0;
    if (st.recordIndex >= 0 && st.inode == inode) {
        rec = quint32(st.recordIndex);
        live = st.shipped;
    }
    const int reclen = t.recordLength();
    const std::string site = site_.toStdString();
    const std::string dayText = day.toString(Qt::ISODate).toStdString();
    LocalZone zone;
    bool done = true;

    while (rec < count) {
        // One batch: the records from rec on until batchRows_ live rows past the mark.
        std::string data;
        std::vector<quint32> batchRecords;
        std::set<int> months;
        qint64 liveAfter = live;
        quint32 next = rec;
        QByteArray buf;
        qint64 newest = 0;
        while (next < count && qint64(batchRecords.size()) < batchRows_) {
            const quint32 want = std::min<quint32>(count - next, 4096);
            const quint32 got = t.readRaw(next, want, buf);
            if (got == 0)
                break;
            for (quint32 i = 0; i < got && qint64(batchRecords.size()) < batchRows_; ++i) {
                const char *r = buf.constData() + qsizetype(i) * reclen;
                const quint32 recno = next + i;
                if (r[0] == '*')
                    continue;
                ++liveAfter;
                if (liveAfter <= st.shipped)
                    continue; // shipped before
                int secs = SecondsOfDay(field(r, 2));
                if (secs < 0)
                    secs = 0;
                const int off = zone.offset(day, QTime(secs / 3600, secs / 60 % 60, secs % 60));
                const QDateTime utc = QDateTime(day, QTime(0, 0), QTimeZone::utc()).addSecs(secs - off);
                months.insert(monthOf(utc.date()));
                newest = std::max(newest, utc.toSecsSinceEpoch());
                PgConnection::appendCopyText(data, site);
                data += '\t';
                PgConnection::appendCopyText(data, textOf(t, recno, col[0], field(r, 0)));
                data += '\t';
                PgConnection::appendCopyText(data, textOf(t, recno, col[1], field(r, 1)));
                data += '\t';
                appendStamp(data, day, secs, off);
                data += '\t';
                data += std::to_string(number(r, 3));
                data += '\t';
                data += std::to_string(number(r, 4));
                data += '\t';
                data += std::to_string(number(r, 5));
                data += '\t';
                PgConnection::appendCopyText(data, textOf(t, recno, col[6], field(r, 6)));
                data += '\t';
                PgConnection::appendCopyText(data, textOf(t, recno, col[7], field(r, 7)));
                data += '\t';
                data += dayText;
                data += '\t';
                data += std::to_string(liveAfter);
                data += '\n';
                batchRecords.push_back(recno);
            }
            // Stop exactly after the last record taken.
            if (qint64(batchRecords.size()) >= batchRows_)
                next = batchRecords.back() + 1;
            else
                next += got;
        }
        if (batchRecords.empty()) {
            rec = next;
            live = liveAfter;
            st.recordIndex = rec;
            st.inode = inode;
            if (next >= count)
                break;
            continue;
        }
        // An answer that began storing while this batch was read waits for the next pass; a row
        // taken back meanwhile (marked deleted) makes the batch wait too.
        const std::map<QString, quint32> after = storingLimits(folder_);
        if (auto it = after.find(file.toLower()); it != after.end() && it->second < next) {
            done = false;
            break;
        }
        bool intact = true;
        for (quint32 r : batchRecords)
            intact = intact && !t.isDeleted(r);
        if (!intact) {
            done = false;
            break;
        }
        const qint64 shippedAfter = st.shipped + qint64(batchRecords.size());
        ensureMonths(months);
        inBatch([&] {
            db_->exec("INSERT INTO ovimetra.passage_marks (site, day, rows) VALUES ($1, $2, 0) ON CONFLICT DO NOTHING",
                      {site, dayText});
            PgResult mark = db_->exec("UPDATE ovimetra.passage_marks SET rows = $3 WHERE site = $1 AND day = $2 AND rows = $4",
                                      {site, dayText, std::to_string(shippedAfter), std::to_string(st.shipped)});
            if (mark.affected() != 1)
                throw PgError("the mark of " + file.toStdString() + " in the chain database is not where this program left it");
            // COPY cannot go through row-level security: the rows go to a table of the session's
            // own first, and from there through the policies.
            db_->exec("CREATE TEMP TABLE IF NOT EXISTS passages_batch (LIKE ovimetra.passages) ON COMMIT DELETE ROWS");
            db_->copyIn("COPY passages_batch (site, controller, door, event_time, count_1, count_2, direction, "
                        "hall_1, hall_2, day, seq) FROM STDIN",
                        data);
            db_->exec("INSERT INTO ovimetra.passages SELECT * FROM passages_batch");
        }, newest);
        st.shipped = shippedAfter;
        st.recordIndex = next;
        st.inode = inode;
        rec = next;
        live = liveAfter;
        if (events_.progress)
            events_.progress(file, st.shipped);
    }
    if (done && t.recordCount() == count)
        st.completeState = state;
    return done && t.recordCount() == count;
}

bool PartitionMonth(int month, const QDate &todayUtc)
{
    return month >= 2000 * 12 && month <= monthOf(todayUtc) + 2;
}

void Shipper::ensureMonths(const std::set<int> &months)
{
    const QDate today = QDateTime::currentDateTimeUtc().date();
    for (int m : months) {
        // a month outside the window: its rows go to the default partition
        if (!PartitionMonth(m, today) || std::find(monthsReady_.begin(), monthsReady_.end(), m) != monthsReady_.end())
            continue;
        const QDate first(m / 12, m % 12 + 1, 15);
        db_->exec("SELECT ovimetra.ensure_month($1::timestamptz)", {first.toString(Qt::ISODate).toStdString() + " 00:00:00+00"});
        monthsReady_.push_back(m);
    }
}

void Shipper::inBatch(const std::function<void()> &statements, std::optional<qint64> newest)
{
    try {
        PgTransaction tx(*db_);
        statements();
        if (newest)
            db_->exec("UPDATE ovimetra.sites SET last_shipped_at = now(), last_row_time = "
                      "greatest(last_row_time, to_timestamp($2::bigint)) WHERE site = $1",
                      {site_.toStdString(), std::to_string(*newest)});
        tx.commit();
    } catch (const PgError &) {
        ++failed_;
        throw;
    }
    ++shipped_;
    lastShipped_ = QDateTime::currentSecsSinceEpoch();
}

void Shipper::shipMinutes(const QDate &day, const QString &file)
{
    auto &slot = minutes_[day];
    if (!slot)
        slot = std::make_unique<MinuteState>();
    MinuteState &st = *slot;
    const std::string state = fileState(QDir(folder_).filePath(file));
    if (state.empty() || state == st.shippedState)
        return;

    db::Table t = db::Table::open(folder_, file);
    const int area = t.fieldIndex(QStringLiteral("AREA")), time = t.fieldIndex(QStringLiteral("TIME")),
              lo = t.fieldIndex(QStringLiteral("CNT_MIN")), hi = t.fieldIndex(QStringLiteral("CNT_MAX")),
              last = t.fieldIndex(QStringLiteral("CNT_LAST")), cap = t.fieldIndex(QStringLiteral("CAPACITY")),
              near = t.fieldIndex(QStringLiteral("NEARFULL")), utcoff = t.fieldIndex(QStringLiteral("UTCOFF"));
    if (area < 0 || time < 0 || lo < 0 || hi < 0 || last < 0)
        throw db::DbError(file, QStringLiteral("not an occupancy table"));
    struct Minute {
        std::string hall;
        qint64 utc = 0;
        qint64 low = 0, high = 0, last = 0;
        std::optional<qint64> capacity, nearFull;
    };
    // By key: a table written before minutes were merged may hold one twice.
    std::map<std::pair<std::string, qint64>, Minute> rows;
    std::vector<quint64> hashes;
    std::set<std::pair<std::string, qint64>> changed;
    LocalZone zone;
    const quint32 count = t.recordCount();
    for (quint32 r = 0; r < count; ++r) {
        if (t.isDeleted(r)) {
            hashes.push_back(0);
            continue;
        }
        const std::vector<db::Value> v = t.values(r);
        Minute m;
        m.hall = v[size_t(area)].text().trimmed().toStdString();
        const int secs = SecondsOfDay(QByteArrayView(v[size_t(time)].text().toLatin1()));
        if (secs < 0) {
            hashes.push_back(0);
            continue;
        }
        const int off = utcoff >= 0 && !v[size_t(utcoff)].isNull()
                            ? int(v[size_t(utcoff)].toInteger()) * 60
                            : zone.offset(day, QTime(secs / 3600, secs / 60 % 60));
        m.utc = QDateTime(day, QTime(0, 0), QTimeZone::utc()).toSecsSinceEpoch() + secs - off;
        m.low = v[size_t(lo)].toInteger();
        m.high = v[size_t(hi)].toInteger();
        m.last = v[size_t(last)].toInteger();
        if (cap >= 0 && !v[size_t(cap)].isNull())
            m.capacity = v[size_t(cap)].toInteger();
        if (near >= 0 && !v[size_t(near)].isNull())
            m.nearFull = v[size_t(near)].toInteger();
        const quint64 h = qHashMulti(0, QByteArray::fromStdString(m.hall), m.utc, m.low, m.high, m.last,
                                     m.capacity.value_or(-1), m.nearFull.value_or(-1)) | 1;
        hashes.push_back(h);
        const auto key = std::make_pair(m.hall, m.utc);
        if (st.hashes.empty() || r >= st.hashes.size() || st.hashes[r] != h)
            changed.insert(key);
        auto it = rows.find(key);
        if (it == rows.end()) {
            rows.emplace(key, m);
        } else {
            it->second.low = std::min(it->second.low, m.low);
            it->second.high = std::max(it->second.high, m.high);
            it->second.last = m.last; // the later row
            if (m.capacity)
                it->second.capacity = m.capacity;
            if (m.nearFull)
                it->second.nearFull = m.nearFull;
        }
    }

    const std::string site = site_.toStdString();
    const auto opt = [](const std::optional<qint64> &v) {
        return v ? std::optional<std::string>(std::to_string(*v)) : std::nullopt;
    };
    std::set<int> months;
    ArrayText halls, minutes, lows, highs, lasts, caps, nears;
    qint64 n = 0;
    qint64 newest = 0;
    for (const auto &key : changed) {
        const Minute &m = rows.at(key);
        newest = std::max(newest, m.utc);
        const QDateTime utc = QDateTime::fromSecsSinceEpoch(m.utc, QTimeZone::utc());
        months.insert(monthOf(utc.date()));
        halls.add(m.hall);
        minutes.add(utc.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss+00")).toStdString());
        lows.add(std::to_string(m.low));
        highs.add(std::to_string(m.high));
        lasts.add(std::to_string(m.last));
        // No capacity (0) is NULL, as a hall's; a minute that kept a capacity keeps a near line (0:
        // not set), so that a NULL there tells the minutes of a table that kept none.
        caps.add(m.capacity && *m.capacity > 0 ? opt(m.capacity) : std::nullopt);
        nears.add(m.capacity ? opt(m.nearFull.value_or(0)) : std::nullopt);
        ++n;
    }
    ensureMonths(months);
    inBatch([&] {
        if (n > 0)
            db_->exec("INSERT INTO ovimetra.occupancy (site, hall, minute, cnt_min, cnt_max, cnt_last, capacity, near_full) "
                      "SELECT $1, u.h, u.m, u.a, u.b, u.c, u.cap, u.nf FROM unnest($2::text[], $3::timestamptz[], $4::int[], "
                      "$5::int[], $6::int[], $7::int[], $8::int[]) AS u(h, m, a, b, c, cap, nf) "
                      "ON CONFLICT (site, hall, minute) DO UPDATE SET cnt_min = excluded.cnt_min, cnt_max = excluded.cnt_max, "
                      "cnt_last = excluded.cnt_last, capacity = excluded.capacity, near_full = excluded.near_full "
                      "WHERE (occupancy.cnt_min, occupancy.cnt_max, occupancy.cnt_last, occupancy.capacity, occupancy.near_full) "
                      "IS DISTINCT FROM (excluded.cnt_min, excluded.cnt_max, excluded.cnt_last, excluded.capacity, excluded.near_full)",
                      {site, halls.done(), minutes.done(), lows.done(), highs.done(), lasts.done(), caps.done(), nears.done()});
        db_->exec("INSERT INTO ovimetra.minute_marks (site, day, records, file_state) VALUES ($1, $2, $3, $4) "
                  "ON CONFLICT (site, day) DO UPDATE SET records = excluded.records, file_state = excluded.file_state",
                  {site, day.toString(Qt::ISODate).toStdString(), std::to_string(count), state});
    }, n > 0 ? std::optional<qint64>(newest) : std::nullopt);
    st.shippedState = state;
    st.hashes = std::move(hashes);
    if (events_.progress && n > 0)
        events_.progress(file, n);
}

qint64 Shipper::measureBacklog()
{
    qint64 rows = 0;
    try {
        for (const auto &[day, file] : tablesOf(folder_, dayTablePattern())) {
            auto it = days_.find(day);
            const QString path = QDir(folder_).filePath(file);
            ino_t inode = 0;
            const std::string state = fileState(path, &inode);
            if (it != days_.end() && it->second && state == it->second->completeState)
                continue;
            if (it == days_.end() && !db_ && QFileInfo(path).lastModified().secsTo(QDateTime::currentDateTime()) > 86400 * 2)
                continue; // never looked at this run: older history is counted once connected
            const db::Table t = db::Table::open(folder_, file);
            const qint64 count = t.recordCount();
            if (it != days_.end() && it->second) {
                const DayState &st = *it->second;
                rows += std::max<qint64>(0, st.inode == inode && st.recordIndex >= 0 ? count - st.recordIndex
                                                                                     : count - st.shipped);
            } else {
                rows += count;
            }
        }
    } catch (const db::DbError &) {
    }
    return rows;
}

} // namespace chain
