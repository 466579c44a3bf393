#include "server/chain/shipper.h"

#include "common/tables.h"
#include "platform/db/dbf.h"
#include "platform/files/wholefile.h"
#include "platform/pg/pg.h"
#include "common/chain/schema.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QThread>
#include <QTimeZone>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

std::string hostName()
{
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

} // namespace

bool ValidSiteName(const QString &site)
{
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9_-]{1,32}$"));
    return re.match(site).hasMatch();
}


namespace {

constexpr int kLeaseSeconds = 60;
constexpr int kConnectMs = 10000;
constexpr int kStatementMs = 30000;
constexpr int kLongStatementMs = 300000; // a claim that remakes the site's sums, a month's partition
constexpr int kReleaseMs = 500;
constexpr int kCancelWaitMs = 300;   // a stop never waits long on a link that swallows
constexpr size_t kLastSetAside = 10;

// A day's mark in the database is not where this program left it: read the marks again.
struct MarkMoved {
    std::string file;
};
// The database refused a batch's data: look again with smaller batches.
struct SmallerBatches {};

// A numeric field's value: blanks around an optional sign and digits, blank as 0. Why not
// otherwise, naming the field.
std::optional<qint64> fieldNumber(QByteArrayView v, const char *name, QString *why)
{
    qint64 n = 0;
    bool neg = false, sign = false, digits = false, after = false;
    for (char ch : v) {
        if (ch == ' ') {
            after = digits || sign;
            continue;
        }
        if (after || ((ch == '-' || ch == '+') && (sign || digits))) {
            *why = QStringLiteral("%1 is not a number").arg(QLatin1String(name));
            return std::nullopt;
        }
        if (ch == '-' || ch == '+') {
            sign = true;
            neg = ch == '-';
        } else if (ch >= '0' && ch <= '9') {
            digits = true;
            n = n * 10 + (ch - '0');
            if (n > 2147483648LL) {
                *why = QStringLiteral("%1 is past the range of an integer").arg(QLatin1String(name));
                return std::nullopt;
            }
        } else {
            *why = QStringLiteral("%1 is not a number").arg(QLatin1String(name));
            return std::nullopt;
        }
    }
    if (sign && !digits) {
        *why = QStringLiteral("%1 is not a number").arg(QLatin1String(name));
        return std::nullopt;
    }
    n = neg ? -n : n;
    if (n > 2147483647LL) {
        *why = QStringLiteral("%1 is past the range of an integer").arg(QLatin1String(name));
        return std::nullopt;
    }
    return n;
}

// A field's bytes for a message: control bytes shown as '?'.
QString printable(QByteArrayView v)
{
    QByteArray out = v.toByteArray().trimmed();
    for (char &ch : out)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f)
            ch = '?';
    return QString::fromLatin1(out);
}

bool holdsNul(QByteArrayView v)
{
    return std::find(v.begin(), v.end(), '\0') != v.end();
}

std::string newToken()
{
    char tail[20];
    std::snprintf(tail, sizeof tail, "%016llx", static_cast<unsigned long long>(QRandomGenerator::system()->generate64()));
    return hostName() + " " + std::to_string(::getpid()) + " " + tail;
}

// A token's process, when it ran on this machine and no longer runs.
bool deadHereAndNow(const std::string &token)
{
    const QList<QByteArray> parts = QByteArray::fromStdString(token).split(' ');
    if (parts.size() != 3 || parts[0].toStdString() != hostName())
        return false;
    bool ok = false;
    const pid_t pid = pid_t(parts[1].toLongLong(&ok));
    if (!ok || pid <= 0 || pid == ::getpid())
        return false;
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

void insertSetAside(pg::Connection &c, const std::string &site, const std::vector<SetAsideRow> &rows)
{
    if (rows.empty())
        return;
    pg::ArrayText files, records, reasons;
    for (const SetAsideRow &r : rows) {
        files.add(r.file.toStdString());
        records.add(r.record);
        reasons.add(r.reason.toStdString());
    }
    c.exec("INSERT INTO ovimetra.set_aside (site, file, record, reason) SELECT $1, u.f, u.r, u.w "
           "FROM unnest($2::text[], $3::int[], $4::text[]) AS u(f, r, w) ON CONFLICT DO NOTHING",
           {site, files.done(), records.done(), reasons.done()});
}


} // namespace

struct Shipper::DayState {
    qint64 shipped = 0;         // live rows passed in the database (the mark)
    qint64 recordIndex = -1;    // the record after the last one passed, in the file of inode
    ino_t inode = 0;
    std::string completeState;  // the file's state when all its rows were passed
};

struct Shipper::MinuteState {
    std::string shippedState;   // the file's state when its rows were last shipped
    std::vector<quint64> hashes; // the rows as shipped (this run), by record
    std::set<quint32> asideNamed; // records set aside and named this run
};

// The rows of one day table in a batch: from its mark to markAfter.
struct Shipper::Piece {
    QDate day;
    QString file;
    std::string state;
    ino_t inode = 0;
    std::shared_ptr<db::Table> table;
    qint64 markBefore = 0, markAfter = 0;
    quint32 next = 0;                 // the record after the last one read
    std::vector<quint32> records;     // the records shipped, checked intact before sending
    std::vector<SetAsideRow> aside;
    std::string data;                 // COPY's text of the rows
    qint64 newest = 0;
    bool complete = false;            // read to the table's end
};

struct Shipper::Batch {
    std::vector<Piece> pieces;
    std::set<int> months;
    qint64 rows = 0;
    std::set<QString> dropped;        // tables that wait for the next pass
};

Shipper::Shipper(QString folder, QString site, std::string conninfo, ShipperEvents events)
    : folder_(std::move(folder)), site_(std::move(site)), conninfo_(std::move(conninfo)), events_(std::move(events)),
      token_(newToken())
{
    loadLocalMarks();
    backlog_ = measureBacklog();
}

Shipper::~Shipper()
{
    Stop();
}

bool Shipper::stopping() const
{
    return stop_.load() && !releasing_;
}

void Shipper::Start(int intervalMs)
{
    if (thread_.joinable())
        return;
    stop_ = false;
    running_ = true;
    thread_ = std::thread([this, intervalMs] { run(intervalMs); });
}

void Shipper::Stop()
{
    stop_ = true;
    {
        std::lock_guard lock(mutex_);
        woken_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
    else
        disconnect(true);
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
    f.rowsSetAside = setAside_;
    f.running = running_;
    f.refused = refusedNow_;
    std::lock_guard lock(mutex_);
    f.lastSetAside = lastSetAside_;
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
    int failures = 0;
    while (!stop_) {
        QString error;
        bool ok = false;
        try {
            ok = ShipAll(&error);
        } catch (const std::exception &e) {
            // Whatever went wrong, the thread goes on (the program must never end with it).
            error = QString::fromUtf8(e.what());
            ++failed_;
            disconnect(false);
        }
        if (stop_)
            break;
        refusedNow_ = refused_;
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
        failures = ok ? 0 : failures + 1;
        ++passes_;
        std::unique_lock lock(mutex_);
        if (ok || refused_) {
            wake_.wait_for(lock, std::chrono::milliseconds(intervalMs), [this] { return stop_ || woken_; });
        } else {
            // A growing pause after failures: a wake does not shorten it, a stop does.
            const qint64 pause = std::min<qint64>(longestPauseMs_, qint64(intervalMs) << std::min(failures - 1, 10));
            wake_.wait_for(lock, std::chrono::milliseconds(pause), [this] { return stop_.load(); });
        }
        woken_ = false;
    }
    disconnect(true);
}

void Shipper::disconnect(bool release)
{
    if (release && db_ && db_->ok()) {
        // A moment to let the site go; a database that does not answer lets it go by itself.
        releasing_ = true;
        try {
            db_->exec("SELECT ovimetra.release_site($1, $2)", {site_.toStdString(), token_}, kReleaseMs);
        } catch (const pg::Error &) {
        }
        releasing_ = false;
    }
    // The marks in memory stay for the backlog's figure; the next connection reads them again.
    db_.reset();
    monthsReady_.clear();
    directoryState_.clear();
}

void Shipper::connect()
{
    if (!ValidSiteName(site_))
        throw pg::Error("the site name \"" + site_.toStdString()
                            + "\" is not 1 to 32 of letters, digits, '-' and '_': correct SITE in [CHAIN]",
                        pg::Fault::Login);
    pg::Options options;
    options.applicationName = (program_ + u' ' + site_).toStdString();
    options.connectTimeoutMs = kConnectMs;
    options.statementTimeoutMs = kStatementMs;
    options.stop = [this] { return stopping(); };
    options.cancelWaitMs = kCancelWaitMs;
    db_ = std::make_unique<pg::Connection>(conninfo_, options);
    try {
        const std::string mismatch = CheckSchema(*db_).why;
        if (!mismatch.empty())
            throw pg::Error(mismatch, pg::Fault::Login);
        claim(true);
        loadMarks();
    } catch (...) {
        db_.reset();
        throw;
    }
}

void Shipper::claim(bool first)
{
    const std::string site = site_.toStdString();
    pg::Param holder, zone, takeFrom;
    if (first) {
        holder = hostName() + " pid " + std::to_string(::getpid()) + " folder " + QDir(folder_).absolutePath().toStdString()
                 + " since " + QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toStdString();
        zone = QString::fromUtf8(QTimeZone::systemTimeZoneId()).toStdString();
    }
    for (int attempt = 0; attempt < 5; ++attempt) {
        const std::string answer = db_->exec("SELECT ovimetra.claim_site($1, $2, $3, $4, $5, $6)",
                                             {site, token_, holder, zone, std::to_string(kLeaseSeconds), takeFrom},
                                             first ? kLongStatementMs : -1)
                                       .text(0, 0);
        if (answer == "ok")
            return;
        const QList<QByteArray> parts = QByteArray::fromStdString(answer).split('\t');
        if (parts[0] == "no site")
            throw pg::Error("the chain database has no site \"" + site + "\": run \"ovimetra-chain add-site " + site
                                + "\" and log in as its role ovimetra_site_" + site,
                            pg::Fault::Login);
        if (parts[0] == "not yours")
            throw pg::Error("the login " + parts.value(1).toStdString() + " may not ship the site \"" + site
                                + "\": log in as its role ovimetra_site_" + site,
                            pg::Fault::Login);
        const std::string holderToken = parts.value(1).toStdString();
        if (parts[0] == "busy") {
            // The lease is ours to take, but a session of a holder that is gone (killed with a
            // transaction open, behind a link that died) still holds the site's row: it is ended.
            db_->exec("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE usename = session_user "
                      "AND pid <> pg_backend_pid() AND application_name LIKE '% ' || $1 "
                      "AND (backend_xid IS NOT NULL OR state LIKE 'idle in transaction%')",
                      {site});
            QThread::msleep(100);
            continue;
        }
        // Held: by a process of this machine that is gone, taken over at once; else refused.
        if (!takeFrom && deadHereAndNow(holderToken)) {
            takeFrom = holderToken;
            continue;
        }
        throw SiteHeld {QString::fromUtf8(parts.value(2))};
    }
    throw pg::Error("the site's row in the chain database stays held by another session", pg::Fault::Other);
}

void Shipper::loadMarks()
{
    // What this run knows of a day stays where the database's mark agrees with it.
    std::map<QDate, std::unique_ptr<DayState>> known;
    known.swap(days_);
    pg::Result days = db_->exec("SELECT day, rows FROM ovimetra.passage_marks WHERE site = $1", {site_.toStdString()});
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
    pg::Result minutes = db_->exec("SELECT day, file_state FROM ovimetra.minute_marks WHERE site = $1", {site_.toStdString()});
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
    marksChanged_ = true;
}

namespace {

QString localMarksPath(const QString &folder, const QString &site)
{
    return QDir(folder).filePath(QStringLiteral("chain_%1.marks").arg(site));
}

} // namespace

void Shipper::loadLocalMarks()
{
    if (!ValidSiteName(site_))
        return;
    QFile f(localMarksPath(folder_, site_));
    if (!f.open(QIODevice::ReadOnly))
        return;
    // "day shipped record inode state": a line that does not read is passed over.
    for (const QByteArray &line : f.readAll().split('\n')) {
        const QList<QByteArray> p = line.split(' ');
        if (p.size() != 5)
            continue;
        const QDate day = QDate::fromString(QString::fromLatin1(p[0]), Qt::ISODate);
        bool a = false, b = false, c = false;
        auto st = std::make_unique<DayState>();
        st->shipped = p[1].toLongLong(&a);
        st->recordIndex = p[2].toLongLong(&b);
        st->inode = ino_t(p[3].toULongLong(&c));
        st->completeState = p[4] == "-" ? std::string() : p[4].toStdString();
        if (day.isValid() && a && b && c)
            days_[day] = std::move(st);
    }
}

void Shipper::saveLocalMarks()
{
    if (!marksChanged_)
        return;
    QByteArray text;
    for (const auto &[day, st] : days_) {
        if (!st)
            continue;
        text += day.toString(Qt::ISODate).toLatin1() + ' ' + QByteArray::number(st->shipped) + ' '
                + QByteArray::number(st->recordIndex) + ' ' + QByteArray::number(qulonglong(st->inode)) + ' '
                + (st->completeState.empty() ? QByteArray("-") : QByteArray::fromStdString(st->completeState)) + '\n';
    }
    // Only a figure's source: a folder that refuses it costs the backlog's precision, not a row.
    if (files::writeWholeFile(localMarksPath(folder_, site_), text, static_cast<QString *>(nullptr)))
        marksChanged_ = false;
}

bool Shipper::ShipAll(QString *error)
{
    if (error)
        error->clear();
    refused_ = false;
    try {
        if (!db_ || !db_->ok()) {
            disconnect(false);
            connect();
        } else {
            claim(false);
        }
        storing_ = storingLimits(folder_);
        // A table the site's folder refuses now (a pack holds it) waits for the next pass.
        bool directories = true;
        try {
            shipDirectories();
        } catch (const db::DbError &) {
            directories = false;
        }
        bool all = true;
        for (;;) {
            all = directories;
            Batch batch;
            try {
                for (const auto &[day, file] : tablesOf(folder_, dayTablePattern())) {
                    try {
                        all = readDay(day, file, batch) && all;
                    } catch (const db::DbError &) {
                        all = false;
                    }
                }
                send(batch);
                all = all && batch.dropped.empty();
                break;
            } catch (const SmallerBatches &) {
                continue; // read again from the marks with smaller batches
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
        saveLocalMarks();
        return true;
    } catch (const SiteHeld &r) {
        refused_ = true;
        refusedBy_ = r.other;
        if (error)
            *error = QStringLiteral("the site %1 is shipped by another program: %2").arg(site_, r.other);
        disconnect(false);
        return false;
    } catch (const MarkMoved &m) {
        ++failed_;
        if (error)
            *error = QStringLiteral("the mark of %1 in the chain database is not where this program left it")
                         .arg(QString::fromStdString(m.file));
        try {
            loadMarks();
        } catch (const pg::Error &) {
            disconnect(false);
        }
        return false;
    } catch (const pg::Error &e) {
        ++failed_;
        if (error)
            *error = q(e.what());
        if (e.connectionLost() || e.fault() == pg::Fault::Login || !db_ || !db_->ok())
            disconnect(false);
        saveLocalMarks();
        return false;
    }
}

void Shipper::setAside(const std::vector<SetAsideRow> &rows)
{
    for (const SetAsideRow &row : rows) {
        ++setAside_;
        {
            std::lock_guard lock(mutex_);
            lastSetAside_.push_back(row);
            if (lastSetAside_.size() > kLastSetAside)
                lastSetAside_.erase(lastSetAside_.begin());
        }
        if (events_.setAside)
            events_.setAside(row);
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
    std::vector<SetAsideRow> aside;
    // A text with a NUL byte sets its row aside; the others ship.
    auto text = [&](const db::Table &t, const QString &file, quint32 rec, int col, bool *good) {
        if (col < 0)
            return std::string();
        const std::string v = t.value(rec, col).text().trimmed().toStdString();
        if (*good && v.find('\0') != std::string::npos) {
            *good = false;
            aside.push_back({file, qint64(rec) + 1, QStringLiteral("%1 holds a NUL byte").arg(t.fields()[size_t(col)].name)});
        }
        return v;
    };
    // A key's first row holds from always (passages shipped from the site's past find their
    // names and capacities); a change holds from when it is shipped.
    pg::Transaction tx(*db_);
    if (!areaPath.isEmpty()) {
        const QString file = tables::spArea().fileName;
        db::Table t = db::Table::open(folder_, file);
        const int num = t.fieldIndex(QStringLiteral("NUM_AREA")), name = t.fieldIndex(QStringLiteral("NAME_AREA")),
                  cap = t.fieldIndex(QStringLiteral("CAPACITY"));
        pg::ArrayText halls, names, caps;
        for (quint32 r = 0, n = t.recordCount(); r < n; ++r) {
            if (t.isDeleted(r))
                continue;
            bool good = true;
            const std::string h = text(t, file, r, num, &good), nm = text(t, file, r, name, &good);
            if (!good)
                continue;
            halls.add(h);
            names.add(nm);
            const qint64 c = cap < 0 ? 0 : t.value(r, cap).toInteger();
            caps.add(c > 0 && c <= 2147483647 ? pg::Param(std::to_string(c)) : std::nullopt);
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
        const QString file = tables::spCount().fileName;
        db::Table t = db::Table::open(folder_, file);
        const int num = t.fieldIndex(QStringLiteral("NUM_COUNT")), name = t.fieldIndex(QStringLiteral("NAME_COUNT")),
                  serial = t.fieldIndex(QStringLiteral("SNUM_COUNT"));
        pg::ArrayText nums, names, serials;
        for (quint32 r = 0, n = t.recordCount(); r < n; ++r) {
            if (t.isDeleted(r))
                continue;
            bool good = true;
            const std::string k = text(t, file, r, num, &good), nm = text(t, file, r, name, &good),
                              sn = text(t, file, r, serial, &good);
            if (!good)
                continue;
            nums.add(k);
            names.add(nm);
            serials.add(sn);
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
        const QString file = tables::spDoor().fileName;
        db::Table t = db::Table::open(folder_, file);
        const int num = t.fieldIndex(QStringLiteral("NUM_COUNT")), door = t.fieldIndex(QStringLiteral("NUM_DOOR")),
                  name = t.fieldIndex(QStringLiteral("NAME_DOOR")), a1 = t.fieldIndex(QStringLiteral("NUM_AREA_1")),
                  a2 = t.fieldIndex(QStringLiteral("NUM_AREA_2")), dir = t.fieldIndex(QStringLiteral("DIRECTION"));
        pg::ArrayText nums, doors, names, h1, h2, dirs;
        for (quint32 r = 0, n = t.recordCount(); r < n; ++r) {
            if (t.isDeleted(r))
                continue;
            bool good = true;
            const std::string k = text(t, file, r, num, &good), d = text(t, file, r, door, &good),
                              nm = text(t, file, r, name, &good), a = text(t, file, r, a1, &good),
                              b = text(t, file, r, a2, &good);
            const qint64 direction = dir < 0 ? 0 : t.value(r, dir).toInteger();
            if (good && (direction < -2147483648LL || direction > 2147483647LL)) {
                good = false;
                aside.push_back({file, qint64(r) + 1, QStringLiteral("DIRECTION is past the range of an integer")});
            }
            if (!good)
                continue;
            nums.add(k);
            doors.add(d);
            names.add(nm);
            h1.add(a);
            h2.add(b);
            dirs.add(direction);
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
    insertSetAside(*db_, site, aside);
    tx.commit();
    setAside(aside);
    directoryState_ = state;
}

bool Shipper::readDay(const QDate &day, const QString &file, Batch &batch)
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

    auto table = std::make_shared<db::Table>(db::Table::open(folder_, file));
    db::Table &t = *table;
    quint32 count = t.recordCount();
    bool cut = false;
    if (auto it = storing_.find(file.toLower()); it != storing_.end() && it->second < count) {
        count = it->second;
        cut = true;
    }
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

    // Where to read from: the record after the last one passed when this file is the one read
    // before, else the start (after a pack, or in a new run), passing over the live rows shipped.
    auto startPiece = [&] {
        Piece p;
        p.day = day;
        p.file = file;
        p.state = state;
        p.inode = inode;
        p.table = table;
        p.markBefore = p.markAfter = st.shipped;
        p.next = st.recordIndex >= 0 && st.inode == inode ? quint32(st.recordIndex) : 0;
        return p;
    };
    Piece p = startPiece();
    qint64 live = p.next > 0 ? st.shipped : 0;
    const int reclen = t.recordLength();
    const std::string site = site_.toStdString();
    const std::string dayText = day.toString(Qt::ISODate).toStdString();
    LocalZone zone;
    QByteArray buf;
    quint32 rec = p.next;
    while (rec < count) {
        const quint32 got = t.readRaw(rec, std::min<quint32>(count - rec, 4096), buf);
        if (got == 0)
            break;
        for (quint32 i = 0; i < got; ++i) {
            const char *r = buf.constData() + qsizetype(i) * reclen;
            const quint32 recno = rec + i;
            if (r[0] == '*')
                continue;
            ++live;
            if (live <= st.shipped)
                continue; // shipped before
            p.markAfter = live;
            p.next = recno + 1;
            // The row's verdict: a field the database cannot take sets the row aside.
            QString why;
            for (int c : {0, 1, 6, 7})
                if (why.isEmpty() && holdsNul(field(r, c)))
                    why = QStringLiteral("%1 holds a NUL byte").arg(QLatin1String(names[c]));
            const int secs = SecondsOfDay(field(r, 2));
            if (why.isEmpty() && secs < 0)
                why = QStringLiteral("EVENT_TIME \"%1\" is not a time").arg(printable(field(r, 2)));
            std::optional<qint64> n3, n4, n5;
            if (why.isEmpty())
                n3 = fieldNumber(field(r, 3), names[3], &why);
            if (why.isEmpty())
                n4 = fieldNumber(field(r, 4), names[4], &why);
            if (why.isEmpty())
                n5 = fieldNumber(field(r, 5), names[5], &why);
            if (!why.isEmpty()) {
                p.aside.push_back({file, qint64(recno) + 1, why});
            } else {
                const int off = zone.offset(day, QTime(secs / 3600, secs / 60 % 60, secs % 60));
                const QDateTime utc = QDateTime(day, QTime(0, 0), QTimeZone::utc()).addSecs(secs - off);
                batch.months.insert(monthOf(utc.date()));
                p.newest = std::max(p.newest, utc.toSecsSinceEpoch());
                std::string &data = p.data;
                pg::AppendCopyText(data, site);
                data += '\t';
                pg::AppendCopyText(data, textOf(t, recno, col[0], field(r, 0)));
                data += '\t';
                pg::AppendCopyText(data, textOf(t, recno, col[1], field(r, 1)));
                data += '\t';
                appendStamp(data, day, secs, off);
                data += '\t';
                data += std::to_string(*n3);
                data += '\t';
                data += std::to_string(*n4);
                data += '\t';
                data += std::to_string(*n5);
                data += '\t';
                pg::AppendCopyText(data, textOf(t, recno, col[6], field(r, 6)));
                data += '\t';
                pg::AppendCopyText(data, textOf(t, recno, col[7], field(r, 7)));
                data += '\t';
                data += dayText;
                data += '\t';
                data += std::to_string(live);
                data += '\n';
                p.records.push_back(recno);
                ++batch.rows;
            }
            if (batch.rows >= limit_) {
                // Full: sent, and the table goes on in the next batch from where it stood.
                batch.pieces.push_back(std::move(p));
                send(batch);
                if (batch.dropped.count(file))
                    return false;
                p = startPiece();
                live = st.shipped;
                p.next = recno + 1;
            }
        }
        rec += got;
        if (p.markAfter == p.markBefore)
            p.next = rec; // nothing past the mark yet: the next look starts here
    }
    const bool whole = !cut && t.recordCount() == count;
    p.complete = whole;
    if (p.markAfter == p.markBefore && p.records.empty() && p.aside.empty()) {
        // Nothing new: the database's mark already says so.
        st.recordIndex = p.next;
        st.inode = inode;
        if (whole)
            st.completeState = state;
        return whole;
    }
    batch.pieces.push_back(std::move(p));
    return whole;
}


void Shipper::send(Batch &batch)
{
    if (batch.pieces.empty())
        return;
    // An answer that began storing while this was read waits for the next pass; so does a table
    // whose row was taken back meanwhile (marked deleted).
    const std::map<QString, quint32> after = storingLimits(folder_);
    std::vector<Piece> kept;
    for (Piece &p : batch.pieces) {
        bool waits = false;
        if (auto it = after.find(p.file.toLower()); it != after.end() && it->second < p.next)
            waits = true;
        for (quint32 r : p.records)
            waits = waits || p.table->isDeleted(r);
        if (waits)
            batch.dropped.insert(p.file);
        else
            kept.push_back(std::move(p));
    }
    batch.pieces.clear();
    batch.rows = 0;
    if (kept.empty())
        return;

    const std::string site = site_.toStdString();
    qint64 newest = 0;
    for (;;) {
        pg::ArrayText days, before, afterMarks;
        std::string data;
        std::vector<SetAsideRow> aside;
        qint64 rows = 0;
        for (const Piece &p : kept) {
            days.add(p.day.toString(Qt::ISODate).toStdString());
            before.add(p.markBefore);
            afterMarks.add(p.markAfter);
            data += p.data;
            aside.insert(aside.end(), p.aside.begin(), p.aside.end());
            rows += qint64(p.records.size());
            newest = std::max(newest, p.newest);
        }
        ensureMonths(batch.months);
        try {
            inBatch([&] {
                db_->exec("INSERT INTO ovimetra.passage_marks (site, day, rows) SELECT $1, d, 0 FROM unnest($2::date[]) AS d "
                          "ON CONFLICT DO NOTHING",
                          {site, days.done()});
                const pg::Result moved = db_->exec(
                    "UPDATE ovimetra.passage_marks p SET rows = m.a FROM unnest($2::date[], $3::int[], $4::int[]) AS m(d, b, a) "
                    "WHERE p.site = $1 AND p.day = m.d AND p.rows = m.b",
                    {site, days.done(), before.done(), afterMarks.done()});
                if (moved.affected() != qint64(kept.size())) {
                    const pg::Result marks = db_->exec(
                        "SELECT m.d FROM unnest($2::date[], $3::int[]) AS m(d, b) LEFT JOIN ovimetra.passage_marks p "
                        "ON p.site = $1 AND p.day = m.d WHERE p.rows IS DISTINCT FROM m.b",
                        {site, days.done(), afterMarks.done()});
                    throw MarkMoved {marks.rows() ? marks.text(0, 0) : std::string("a day table")};
                }
                if (!data.empty()) {
                    // COPY cannot go through row-level security: the rows go to a table of the
                    // transaction's own first (with the defaults of columns a later schema step
                    // added, which this program does not send), and from there through the policies.
                    db_->exec("CREATE TEMP TABLE passages_batch (LIKE ovimetra.passages INCLUDING DEFAULTS) ON COMMIT DROP");
                    db_->copyIn("COPY passages_batch (site, controller, door, event_time, count_1, count_2, direction, "
                                "hall_1, hall_2, day, seq) FROM STDIN",
                                data);
                    db_->exec("INSERT INTO ovimetra.passages SELECT * FROM passages_batch");
                }
                insertSetAside(*db_, site, aside);
            }, rows > 0 ? std::optional<qint64>(newest) : std::nullopt);
            setAside(aside);
            break;
        } catch (const pg::Error &e) {
            if (e.fault() != pg::Fault::Data)
                throw;
            if (rows > 1) {
                // Somewhere in the batch is a row the database refuses: halve until it is alone.
                limit_ = int(std::max<qint64>(1, rows / 2));
                throw SmallerBatches {};
            }
            // The one row is set aside with the database's words; the marks move past it.
            for (Piece &p : kept) {
                if (p.records.empty())
                    continue;
                p.aside.push_back({p.file, qint64(p.records.front()) + 1, q(e.what())});
                p.records.clear();
                p.data.clear();
                p.newest = 0;
            }
            if (rows == 0)
                throw;
        }
    }
    limit_ = std::min(batchRows_, limit_ * 2);
    marksChanged_ = true;
    for (const Piece &p : kept) {
        DayState &st = *days_[p.day];
        st.shipped = p.markAfter;
        st.recordIndex = p.next;
        st.inode = p.inode;
        if (p.complete)
            st.completeState = p.state;
        if (events_.progress)
            events_.progress(p.file, st.shipped);
    }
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
        db_->exec("SELECT ovimetra.ensure_month($1::timestamptz)", {first.toString(Qt::ISODate).toStdString() + " 00:00:00+00"},
                  kLongStatementMs);
        monthsReady_.push_back(m);
    }
}

void Shipper::inBatch(const std::function<void()> &statements, std::optional<qint64> newest)
{
    {
        pg::Transaction tx(*db_);
        // The lease goes with every batch: one that lost it commits nothing.
        const std::string answer = db_->exec("SELECT ovimetra.claim_site($1, $2, NULL, NULL, $3)",
                                             {site_.toStdString(), token_, std::to_string(kLeaseSeconds)})
                                       .text(0, 0);
        if (answer.rfind("held", 0) == 0)
            throw SiteHeld {QString::fromUtf8(QByteArray::fromStdString(answer).split('\t').value(2))};
        if (answer != "ok")
            throw pg::Error("the site's lease was not renewed: " + answer.substr(0, answer.find('\t')), pg::Fault::Other);
        statements();
        if (newest)
            db_->exec("UPDATE ovimetra.sites SET last_shipped_at = now(), last_row_time = "
                      "greatest(last_row_time, to_timestamp($2::bigint)) WHERE site = $1",
                      {site_.toStdString(), std::to_string(*newest)});
        tx.commit();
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
    std::vector<SetAsideRow> aside;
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
        const QString timeText = v[size_t(time)].text();
        const int secs = SecondsOfDay(QByteArrayView(timeText.toLatin1()));
        // The row's verdict: what the database cannot take is set aside, named once a run.
        QString why;
        if (m.hall.find('\0') != std::string::npos)
            why = QStringLiteral("AREA holds a NUL byte");
        else if (secs < 0)
            why = QStringLiteral("TIME \"%1\" is not a time").arg(printable(timeText.toLatin1()));
        for (int c : {lo, hi, last, cap, near}) {
            const qint64 n = c >= 0 && !v[size_t(c)].isNull() ? v[size_t(c)].toInteger() : 0;
            if (why.isEmpty() && (n < -2147483648LL || n > 2147483647LL))
                why = QStringLiteral("%1 is past the range of an integer").arg(t.fields()[size_t(c)].name);
        }
        if (!why.isEmpty()) {
            hashes.push_back(0);
            if (st.asideNamed.insert(r).second)
                aside.push_back({file, qint64(r) + 1, why});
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
        return v ? pg::Param(std::to_string(*v)) : std::nullopt;
    };
    std::set<int> months;
    pg::ArrayText halls, minutes, lows, highs, lasts, caps, nears;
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
        insertSetAside(*db_, site, aside);
    }, n > 0 ? std::optional<qint64>(newest) : std::nullopt);
    setAside(aside);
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
