#include "server/chain/shipper.h"

#include "common/chain/schema.h"
#include "common/rows/localtime.h"
#include "common/chain/sitename.h"
#include "common/rows/record.h"
#include "common/storingnote.h"
#include "common/tables.h"
#include "platform/files/wholefile.h"
#include "platform/pg/pg.h"
#include "server/chain/shipperparts.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QThread>

#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace chain {

using namespace ship;

int SecondsOfDay(QByteArrayView text)
{
    return rowmodel::secondsOfDay(text);
}

QString ReasonOf(const std::exception &e)
{
    const auto *p = dynamic_cast<const pg::Error *>(&e);
    const QString words = QString::fromUtf8(e.what());
    if (!p || p->sqlState().empty())
        return words;
    const std::string &s = p->sqlState();
    QString why;
    if (s == "55P03")
        why = QStringLiteral("the database's lock timeout ran out: another session held what this needed");
    else if (s == "57014")
        why = QStringLiteral("the database cancelled the statement (its statement timeout, or an operator)");
    else if (s == "40001")
        why = QStringLiteral("the database could not serialize this transaction with another");
    else if (s == "40P01")
        why = QStringLiteral("the database ended this transaction to break a deadlock");
    else if (s == "25P03")
        why = QStringLiteral("the database ended the session: idle in a transaction past its limit");
    else if (s.rfind("57P", 0) == 0)
        why = QStringLiteral("the database server is shutting down or restarting");
    else if (s == "53300")
        why = QStringLiteral("the database has no connection free");
    return why.isEmpty() ? QStringLiteral("%1 (SQLSTATE %2)").arg(words, q(s))
                         : QStringLiteral("%1 (SQLSTATE %2: %3)").arg(why, q(s), words);
}

namespace {

qint64 monotonicMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The connection string's keywords and values, a value quoted in '...' with \ escapes (a URI
// gives none).
std::vector<std::pair<QString, QString>> conninfoWords(const QString &conninfo)
{
    std::vector<std::pair<QString, QString>> out;
    const QString text = conninfo.trimmed();
    int i = 0;
    const int n = int(text.size());
    while (i < n) {
        while (i < n && text[i].isSpace())
            ++i;
        const int k = i;
        while (i < n && text[i] != u'=' && !text[i].isSpace())
            ++i;
        const QString key = text.mid(k, i - k);
        while (i < n && text[i].isSpace())
            ++i;
        if (i >= n || text[i] != u'=')
            break; // not readable further: what was read is enough
        ++i;
        while (i < n && text[i].isSpace())
            ++i;
        QString value;
        if (i < n && text[i] == u'\'') {
            for (++i; i < n && text[i] != u'\''; ++i) {
                if (text[i] == u'\\' && i + 1 < n)
                    ++i;
                value += text[i];
            }
            ++i;
        } else {
            while (i < n && !text[i].isSpace())
                value += text[i++];
        }
        out.emplace_back(key, value);
    }
    return out;
}

// The password file libpq reads for this connection string.
QString passwordFile(const QString &conninfo)
{
    for (const auto &[key, value] : conninfoWords(conninfo))
        if (key == u"passfile")
            return value;
    if (const QByteArray env = qgetenv("PGPASSFILE"); !env.isEmpty())
        return QFile::decodeName(env);
    return QDir::home().filePath(QStringLiteral(".pgpass"));
}

} // namespace

QString LoggedConnection(const QString &conninfo)
{
    static const QStringList kept = {QStringLiteral("host"), QStringLiteral("hostaddr"), QStringLiteral("port"),
                                     QStringLiteral("dbname"), QStringLiteral("user"), QStringLiteral("service")};
    const QString text = conninfo.trimmed();
    if (text.startsWith(u"postgresql://") || text.startsWith(u"postgres://")) {
        // user[:password]@host[:port]/db?options: the password and the options left out.
        QString rest = text.mid(text.indexOf(u"://") + 3);
        rest = rest.section(u'?', 0, 0);
        const int at = rest.lastIndexOf(u'@');
        QString user = at >= 0 ? rest.left(at).section(u':', 0, 0) : QString();
        const QString hostPart = at >= 0 ? rest.mid(at + 1) : rest;
        return text.left(text.indexOf(u"://") + 3) + (user.isEmpty() ? QString() : user + u'@') + hostPart;
    }
    QStringList out;
    for (const auto &[key, value] : conninfoWords(text))
        if (kept.contains(key))
            out << key + u'=' + (value.contains(u' ') || value.isEmpty() ? u'\'' + value + u'\'' : value);
    return out.join(u' ');
}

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
                events_.caughtUp(db_ ? q(db_->host() + ':' + db_->port()) : QString());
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
        } else if (!shrunk_) {
            report(ok, error);
        }
        if (!ok)
            backlog_ = measureBacklog();
        // A batch or a connect that ran out of time, smaller or longer now, is tried again at
        // once: not a stop (one that runs out at its last size or limit is).
        failures = ok || shrunk_ ? 0 : failures + 1;
        ++passes_;
        std::unique_lock lock(mutex_);
        if (ok || refused_) {
            wake_.wait_for(lock, std::chrono::milliseconds(intervalMs), [this] { return stop_ || woken_; });
        } else {
            // A growing pause after failures: a wake does not shorten it, a stop does. Its
            // second half is drawn at random: sites that lost the database together (a restart,
            // a failover) would otherwise all log in again in the same instant, again and again.
            const qint64 grown =
                failures == 0 ? 0 : std::min<qint64>(longestPauseMs_, qint64(intervalMs) << std::min(failures - 1, 10));
            const qint64 pause = grown - qint64(QRandomGenerator::global()->bounded(double(grown) / 2));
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
            db_->exec("SELECT ovimetra.release_site($1, $2), set_config('synchronous_commit', 'local', true)",
                      {site_.toStdString(), token_}, kReleaseMs);
        } catch (const pg::Error &) {
        }
        releasing_ = false;
    }
    // The marks in memory stay for the backlog's figure; the next connection reads them again.
    db_.reset();
    statusAtMs_ = -1;
    directoryState_.clear();
}

void Shipper::connect()
{
    if (!ValidSiteName(site_))
        throw pg::Error("the site name \"" + site_.toStdString() + "\" is not " + kSiteNameRule + ": correct SITE in [CHAIN]",
                        pg::Fault::Login);
    pg::Options options;
    options.applicationName = (program_ + u' ' + site_).toStdString();
    if (connectMs_ == 0)
        connectMs_ = kConnectMs;
    options.connectTimeoutMs = connectMs_;
    options.statementTimeoutMs = kStatementMs;
    options.stop = [this] { return stopping(); };
    options.cancelWaitMs = kCancelWaitMs;
    QElapsedTimer took;
    took.start();
    try {
        db_ = std::make_unique<pg::Connection>(conninfo_, options);
    } catch (const pg::Error &e) {
        // libpq passes over a password file others may read with a warning on stderr only,
        // where nobody sees it: the refusal says so.
        if (e.fault() == pg::Fault::Login) {
            const QString file = passwordFile(q(conninfo_));
            const QFileInfo info(file);
            if (!file.isEmpty() && info.exists()
                && (info.permissions() & (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
                                          | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther)))
                throw pg::Error(std::string(e.what()) + " (libpq does not read the password file " + file.toStdString()
                                    + ": others may read it; make it the owner's only: chmod 0600 " + file.toStdString() + ")",
                                pg::Fault::Login, e.sqlState());
        }
        // A link slower than the limit: the next try waits longer.
        // (After a batch that ran out of time a link that no longer connects is cut, not slow: a
        // batch is the first statement of a pass, with no lease renewed before it to tell.)
        if (e.fault() == pg::Fault::Connection && took.elapsed() >= connectMs_ * 9 / 10 && connectMs_ < kLongestConnectMs
            && !afterBatchShrunk_) {
            connectMs_ = std::min(kLongestConnectMs, connectMs_ * 2);
            shrunk_ = true;
        }
        throw;
    }
    try {
        const std::string mismatch = CheckSchema(*db_).why;
        if (!mismatch.empty())
            throw pg::Error(mismatch, pg::Fault::Login);
        // A claim that remakes the site's sums, or a month's partitions, may take its role's whole limit.
        const pg::Result settings = db_->exec(
            "SELECT setting::int, current_setting('synchronous_standby_names') <> '' AND "
            "current_setting('synchronous_commit') IN ('on', 'remote_write', 'remote_apply') "
            "FROM pg_settings WHERE name = 'statement_timeout'");
        longStatementMs_ = int(settings.number(0, 0));
        synchronous_ = settings.text(0, 1) == "t";
        claim(true);
        loadMarks();
    } catch (...) {
        db_.reset();
        throw;
    }
}

void Shipper::dayOffsets(const std::vector<QDate> &days, pg::ArrayText *dayOf, pg::ArrayText &since,
                         pg::ArrayText &minutes) const
{
    for (const QDate &day : days) {
        for (const auto &[instant, offset] : rowmodel::dayOffsets(zone_, day)) {
            if (dayOf)
                dayOf->add(day.toString(Qt::ISODate).toStdString());
            since.add(QDateTime::fromSecsSinceEpoch(instant, QTimeZone::utc()).toString(u"yyyy-MM-dd HH:mm:ss'+00'").toStdString());
            minutes.add(offset);
        }
    }
}

std::optional<std::string> Shipper::zoneName() const
{
    const QByteArray zone = zone_.id();
    return zone.isEmpty() ? pg::Param() : pg::Param(zone.toStdString());
}

std::optional<std::string> Shipper::newestParam(std::optional<qint64> batchNewest)
{
    if (!batchNewest)
        return std::nullopt;
    // The site's figure is written every 30 s at most: it carries the newest of every batch since.
    newestShipped_ = std::max(newestShipped_, *batchNewest);
    return QDateTime::fromSecsSinceEpoch(newestShipped_, QTimeZone::utc()).toString(u"yyyy-MM-dd HH:mm:ss'+00'").toStdString();
}

std::string Shipper::homeFolder() const
{
    const QString canonical = QDir(folder_).canonicalPath();
    return (canonical.isEmpty() ? QDir(folder_).absolutePath() : canonical).toStdString();
}

void Shipper::refuseClaim(const std::string &answer) const
{
    const std::string site = site_.toStdString();
    const QList<QByteArray> parts = QByteArray::fromStdString(answer).split('\t');
    const std::string here = "the folder " + homeFolder() + " on " + hostName();
    if (parts[0] == "elsewhere")
        throw pg::Error("the site \"" + site + "\" is shipped from the folder " + parts.value(2).toStdString() + " on "
                            + parts.value(1).toStdString() + ", not from " + here
                            + ": a site is one folder; to ship it from here instead, run \"ovimetra-chain move-site " + site
                            + "\" (the folder it is shipped from now is refused from then on)",
                        pg::Fault::Login);
    if (parts[0] == "moved")
        throw pg::Error("the site \"" + site + "\" was moved away from " + here
                            + " by \"ovimetra-chain move-site\": it is shipped from another folder now; set another SITE "
                              "in [CHAIN], or move the site back here with move-site",
                        pg::Fault::Login);
    if (parts[0] == "zone")
        throw pg::Error("the site \"" + site + "\" is registered in the time zone " + parts.value(1).toStdString()
                            + ", this program reads its tables in " + QString::fromUtf8(zone_.id()).toStdString()
                            + ": nothing is shipped; set this computer's zone to the site's, or change the site's zone "
                              "with \"ovimetra-chain set-zone " + site + " ZONE\"",
                        pg::Fault::Login);
    if (parts[0] == "lost")
        throw pg::Error("the site \"" + site + "\" was released in the chain database by an operator", pg::Fault::Login);
}

void Shipper::claim(bool first)
{
    const std::string site = site_.toStdString();
    pg::Param holder, zone, takeFrom;
    if (first) {
        holder = hostName() + " pid " + std::to_string(::getpid()) + " folder " + QDir(folder_).absolutePath().toStdString()
                 + " since " + QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toStdString();
        zone = QString::fromUtf8(zone_.id()).toStdString();
    }
    for (int attempt = 0; attempt < 5; ++attempt) {
        // The lease, renewed with every batch, waits on no synchronous standby: only the
        // batches' commits do, within their own limit.
        const std::string answer = db_->exec("SELECT ovimetra.claim_site_from($1, $2, $3, $4, $5, $6, $7, $8, $9), "
                                             "set_config('synchronous_commit', 'local', true)",
                                             {site, token_, holder, zone, std::to_string(kLeaseSeconds), takeFrom, hostName(),
                                              homeFolder(), settles_ ? "true" : "false"},
                                             first ? longStatementMs_ : -1)
                                       .text(0, 0);
        if (answer == "ok") {
            leaseAtMs_ = monotonicMs();
            return;
        }
        refuseClaim(answer);
        const QList<QByteArray> parts = QByteArray::fromStdString(answer).split('\t');
        if (parts[0] == "no site")
            throw pg::Error("the chain database has no site \"" + site + "\": run \"ovimetra-chain add-site " + site
                                + "\" and log in as its role " + SiteRole(site_),
                            pg::Fault::Login);
        if (parts[0] == "not yours")
            throw pg::Error("the login " + parts.value(1).toStdString() + " may not ship the site \"" + site
                                + "\": log in as its role " + SiteRole(site_),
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
    // One call for both kinds: the site reads no table.
    const pg::Result marks = db_->exec("SELECT kind, day, shipped, file_state FROM ovimetra.my_marks($1)", {token_});
    marksUnsure_ = false;
    for (int i = 0; i < marks.rows(); ++i) {
        if (marks.text(i, 0) != "passages")
            continue;
        const QDate day = QDate::fromString(q(marks.text(i, 1)), Qt::ISODate);
        const qint64 rows = marks.number(i, 2);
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
    for (int i = 0; i < marks.rows(); ++i) {
        if (marks.text(i, 0) != "minutes")
            continue;
        const QDate day = QDate::fromString(q(marks.text(i, 1)), Qt::ISODate);
        const std::string state = marks.text(i, 3);
        auto it = knownMinutes.find(day);
        if (it != knownMinutes.end() && it->second && it->second->shippedState == state) {
            minutes_[day] = std::move(it->second);
            continue;
        }
        auto st = std::make_unique<MinuteState>();
        st->shippedState = state;
        minutes_[day] = std::move(st);
    }
    // A table named damaged has no mark: it stays named, not set aside again on every connect.
    for (auto &[day, st] : knownMinutes)
        if (st && st->damaged && !minutes_.count(day))
            minutes_[day] = std::move(st);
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
    shrunk_ = false;
    afterBatchShrunk_ = batchShrunk_;
    batchShrunk_ = false;
    commitCut_ = false;
    try {
        if (!db_ || !db_->ok()) {
            disconnect(false);
            connect();
        } else if (monotonicMs() - leaseAtMs_ >= kLeaseSeconds * 1000 / 2) {
            // Half the lease has run without a batch that renewed it: renewed here.
            claim(false);
        }
        if (marksUnsure_)
            loadMarks();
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
                for (const auto &[day, file] : tablesOf(folder_, &tables::dayOfDayTable)) {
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
        for (const auto &[day, file] : tablesOf(folder_, &tables::dayOfOccupancyTable)) {
            try {
                shipMinutes(day, file);
            } catch (const db::DbError &) {
                all = false;
            }
        }
        complete_ = all;
        const qint64 backlog = measureBacklog();
        backlog_ = backlog;
        // The site's figures: at the first pass of a connection, then every 30 s at most.
        const qint64 nowMs = monotonicMs();
        if (statusAtMs_ < 0 || nowMs - statusAtMs_ >= kStatusMs) {
            db_->exec("SELECT set_config('synchronous_commit', 'local', true), ovimetra.report_status($1, $2)",
                      {token_, std::to_string(backlog)});
            statusAtMs_ = nowMs;
        }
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
        // A batch cut on a slow link reached the database after all, behind the marks read
        // since: read them again and go on at once, no stop.
        if (m.late)
            shrunk_ = true;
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
            *error = ReasonOf(e);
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

void Shipper::callBatch(const std::string &call, std::vector<std::optional<std::string>> params)
{
    params.insert(params.begin(), {std::to_string(kLockMs) + "ms", token_, std::to_string(kLeaseSeconds)});
    // Its lock waits end before the statement's limit, so that a lock held elsewhere is named as such.
    const std::string sql = "SELECT set_config('lock_timeout', $1, true), ovimetra." + call;
    const std::string kind = call.substr(0, call.find('('));
    // A serialization failure, a deadlock or a statement the server cancelled rolled the whole
    // batch back: it is sent again at once, a few times before the pass gives up as for any other
    // failure; so is a batch whose lease had run out, once claimed again.
    for (int attempt = 1;; ++attempt) {
        QElapsedTimer took;
        took.start();
        try {
            const std::string answer = db_->exec(sql, params, std::max(kStatementMs, kCommitMs)).text(0, 1);
            if (answer == "ok")
                break;
            if (answer == "claim" && attempt < kBatchAttempts) {
                claim(false);
                continue;
            }
            refuseClaim(answer);
            if (answer.rfind("held", 0) == 0)
                throw SiteHeld {QString::fromUtf8(QByteArray::fromStdString(answer).split('\t').value(2))};
            throw pg::Error("the site's lease was not renewed: " + answer.substr(0, answer.find('\t')), pg::Fault::Other);
        } catch (const pg::Error &e) {
            if (e.sqlState() == "OVMRK") {
                const bool late = cutCall_ == kind;
                cutCall_.clear();
                throw MarkMoved {"a day table", late};
            }
            // A call cut by a deadline or a lost link may have been kept by the database all the same.
            if (e.fault() != pg::Fault::Data && e.fault() != pg::Fault::Retryable) {
                marksUnsure_ = true;
                cutCall_ = kind;
            }
            // A commit that waits on a synchronous standby has committed here: its wait is
            // cancelled, and the marks are read back from the database on the next connect.
            if (synchronous_ && e.fault() == pg::Fault::Connection && took.elapsed() >= kCommitMs * 9 / 10) {
                commitCut_ = true;
                throw pg::Error("the batch waited " + std::to_string(kCommitMs / 1000)
                                    + " s, its commit perhaps for a synchronous standby (synchronous_standby_names), and "
                                      "was cancelled: perhaps committed on the primary, not confirmed by a standby; the marks "
                                      "are read back from the database",
                                pg::Fault::Connection);
            }
            if (e.fault() != pg::Fault::Retryable || attempt >= kBatchAttempts || stopping())
                throw;
        }
    }
    ++shipped_;
    if (cutCall_ == kind)
        cutCall_.clear();
    lastShipped_ = QDateTime::currentSecsSinceEpoch();
}

void Shipper::fitBatches(qint64 rows, qint64 ms)
{
    // Grown only while a batch takes a third of a statement's limit at most: one that ran out
    // of time was halved, and twice that would run out again. (A batch's time is also its
    // round trips, which fewer rows would not shorten: it is never made smaller for them.)
    if (rows == 0 || ms <= kStatementMs / 3)
        limit_ = int(std::min<qint64>(batchRows_, qint64(limit_) * 2));
}

void Shipper::shrinkBatches(qint64 rows)
{
    limit_ = int(std::max<qint64>(1, rows / 2));
    shrunk_ = true;
    batchShrunk_ = true;
    if (slowLogged_)
        return;
    slowLogged_ = true;
    if (events_.slow)
        events_.slow(QStringLiteral("a batch of %1 rows did not reach the database within %2 s; batches now take at most %3 "
                                    "rows, and grow again while they fit")
                         .arg(rows)
                         .arg(kStatementMs / 1000)
                         .arg(limit_));
}

qint64 Shipper::measureBacklog()
{
    qint64 rows = 0;
    try {
        for (const auto &[day, file] : tablesOf(folder_, &tables::dayOfDayTable)) {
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
