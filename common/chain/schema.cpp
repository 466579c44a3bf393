#include "common/chain/schema.h"

#include "platform/pg/pg.h"
#include "common/chain/schema_objects.h" // generated from functions/, triggers/, policies/ *.sql
#include "common/chain/schema_steps.h"   // generated from steps/*.sql

#include <QByteArray>
#include <QCryptographicHash>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <set>
#include <sstream>
#include <stdexcept>

namespace chain {

namespace {

// Whether ovimetra.schema_version has the columns of each step's checksum and floor yet.
bool keepsChecks(pg::Connection &c)
{
    return c.exec("SELECT EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = to_regclass('ovimetra.schema_version') "
                  "AND attname = 'works_from' AND NOT attisdropped)")
               .text(0, 0)
           == "t";
}

void record(pg::Connection &c, const SchemaStep &step)
{
    c.exec("INSERT INTO ovimetra.schema_version (version, checksum, works_from) VALUES ($1, $2, $3) "
           "ON CONFLICT (version) DO UPDATE SET checksum = excluded.checksum, works_from = excluded.works_from",
           {std::to_string(step.version), StepChecksum(step), std::to_string(step.worksFrom)});
}

// A step this program knows that the database holds with another text.
void refuseChangedSteps(const DatabaseSchema &have, const std::vector<SchemaStep> &steps)
{
    for (const SchemaStep &step : steps) {
        const auto kept = have.checksums.find(step.version);
        if (kept == have.checksums.end() || kept->second == StepChecksum(step))
            continue;
        const std::vector<std::string> former = step.formerChecksums();
        if (std::find(former.begin(), former.end(), kept->second) == former.end())
            throw std::runtime_error("the database's schema step " + std::to_string(step.version) + " is not this program's "
                                     + step.name + " (another checksum; a step is never changed once applied): upgrade it "
                                     + "with the ovimetra-chain of the release that applied it");
    }
}

// The oldest program version that works with the database as it is (0: none).
int oldestWorking(const DatabaseSchema &db)
{
    int program = db.version;
    while (program > 1 && JudgeSchema(db, program - 1).works())
        --program;
    return program;
}

// The sessions of the sites' and readers' programs, which may be too old for the step being
// applied: ended (waiting up to 5 s for each), so that they connect again and are told so.
// Only where this login may end them (a superuser, pg_signal_backend).
void endSessionsOfOlderPrograms(pg::Connection &c)
{
    c.exec("SELECT count(pg_terminate_backend(a.pid, 5000)) FROM pg_stat_activity a JOIN pg_roles r ON r.rolname = a.usename "
           "WHERE a.datname = current_database() AND a.pid <> pg_backend_pid() AND NOT r.rolsuper "
           "AND (pg_has_role(r.oid, 'ovimetra_sites', 'MEMBER') OR pg_has_role(r.oid, 'ovimetra_readers', 'MEMBER')) "
           "AND (current_setting('is_superuser') = 'on' OR pg_has_role('pg_signal_backend', 'MEMBER'))");
}

const std::string kAfterObjects = "-- after the objects:";

// The values of the comment lines "prefix VALUE" of a text.
std::vector<std::string> linesAfter(const std::string &sql, const std::string &prefix)
{
    std::vector<std::string> out;
    std::istringstream in(sql);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) != 0)
            continue;
        std::string value = line.substr(prefix.size());
        value.erase(0, value.find_first_not_of(' '));
        value.erase(value.find_last_not_of(" \r") + 1);
        if (!value.empty())
            out.push_back(value);
    }
    return out;
}

// Where a step's statements after the objects begin (npos: none).
size_t afterObjectsAt(const std::string &sql)
{
    size_t at = sql.rfind("\n" + kAfterObjects);
    return at == std::string::npos ? at : at + 1;
}

int kindRank(const std::string &name)
{
    static const char *const kinds[] = {"functions/", "views/", "triggers/", "policies/"};
    for (int i = 0; i < 4; ++i)
        if (name.rfind(kinds[i], 0) == 0)
            return i;
    return 4;
}

bool keepsObjects(pg::Connection &c)
{
    return c.exec("SELECT to_regclass('ovimetra.schema_objects') IS NOT NULL").text(0, 0) == "t";
}

// The objects whose text the database does not hold as this one: applied, and kept by checksum
// where the database keeps them.
std::vector<std::string> applyObjects(pg::Connection &c, const std::vector<SchemaObject> &objects)
{
    std::vector<std::string> applied;
    const bool keeps = keepsObjects(c);
    std::map<std::string, std::string> have;
    if (keeps) {
        pg::Result r = c.exec("SELECT name, checksum FROM ovimetra.schema_objects");
        for (int i = 0; i < r.rows(); ++i)
            have[r.text(i, 0)] = r.text(i, 1);
    }
    for (const SchemaObject &object : OrderObjects(objects)) {
        const std::string sum = ObjectChecksum(object);
        const auto kept = have.find(object.name);
        if (kept != have.end() && kept->second == sum)
            continue;
        c.execScript(object.sql);
        if (keeps)
            c.exec("INSERT INTO ovimetra.schema_objects (name, checksum) VALUES ($1, $2) "
                   "ON CONFLICT (name) DO UPDATE SET checksum = excluded.checksum, applied_at = now()",
                   {object.name, sum});
        applied.push_back(object.name);
    }
    return applied;
}

// Whoever keeps init waiting on a lock: a second session of the same login asks every 200 ms which
// sessions block init's (pg_blocking_pids), so that a lock wait that runs out names them.
class LockWatch {
public:
    explicit LockWatch(pg::Connection &c)
    {
        try {
            const std::string pid = c.exec("SELECT pg_backend_pid()").text(0, 0);
            pg::Options o;
            o.applicationName = "ovimetra-chain init (lock watch)";
            o.connectTimeoutMs = 5000;
            o.statementTimeoutMs = 5000;
            auto watch = std::make_shared<pg::Connection>(c.conninfo(), o);
            thread_ = std::thread([this, watch, pid] { run(*watch, pid); });
        } catch (const pg::Error &) {
            // no second session: the message names the sessions holding the chain's tables instead
        }
    }
    ~LockWatch()
    {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }
    LockWatch(const LockWatch &) = delete;
    LockWatch &operator=(const LockWatch &) = delete;
    std::string blockers() const
    {
        std::lock_guard lock(mutex_);
        return blockers_;
    }

private:
    void run(pg::Connection &watch, const std::string &pid)
    {
        std::unique_lock lock(mutex_);
        while (!done_) {
            lock.unlock();
            std::string now;
            try {
                now = watch.exec(kDescribe + std::string(" WHERE a.pid = ANY (pg_blocking_pids($1::int))"), {pid}).text(0, 0);
            } catch (const pg::Error &) {
                return;
            }
            lock.lock();
            if (!now.empty())
                blockers_ = now;
            wake_.wait_for(lock, std::chrono::milliseconds(200), [this] { return done_; });
        }
    }
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::string blockers_;
    std::thread thread_;

public:
    // Sessions as one line each: pid, login, program, address and since when.
    static constexpr const char *kDescribe =
        "SELECT coalesce(string_agg(format('pid %s, login %s, program \"%s\", from %s, %s since %s', a.pid, a.usename, "
        "coalesce(a.application_name, ''), coalesce(host(a.client_addr), 'a local socket'), "
        "CASE WHEN a.xact_start IS NULL THEN 'connected' ELSE 'in a transaction' END, "
        "to_char(coalesce(a.xact_start, a.backend_start) AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS \"UTC\"')), '; '), '') "
        "FROM pg_stat_activity a";
};

// Init's lock waits end after limitMs: the upgrade is rolled back and the message names who held it.
[[noreturn]] void lockWaitRanOut(pg::Connection &c, const pg::Error &e, int limitMs, const std::string &seen)
{
    std::string who = seen;
    if (who.empty()) {
        // Not seen while waiting: the sessions that hold any of the chain's tables now.
        try {
            who = c.exec(LockWatch::kDescribe + std::string(" WHERE a.pid <> pg_backend_pid() AND a.pid IN (SELECT l.pid FROM "
                         "pg_locks l JOIN pg_class r ON r.oid = l.relation JOIN pg_namespace n ON n.oid = r.relnamespace "
                         "WHERE n.nspname = 'ovimetra' AND l.granted)"))
                      .text(0, 0);
        } catch (const pg::Error &) {
        }
    }
    std::ostringstream seconds;
    seconds << limitMs / 1000.0;
    throw pg::Error("init waited " + seconds.str() + " s for a lock another session holds and changed nothing: "
                        + (who.empty() ? std::string("the session is gone") : who)
                        + "; let that transaction end (or end the session: SELECT pg_terminate_backend(PID)), then run init "
                          "again (--lock-wait SECONDS waits longer) (" + e.what() + ")",
                    pg::Fault::Other, e.sqlState());
}
} // namespace

std::string SchemaStep::beforeObjects() const
{
    const size_t at = afterObjectsAt(sql);
    return at == std::string::npos ? sql : sql.substr(0, at);
}

std::string SchemaStep::afterObjects() const
{
    const size_t at = afterObjectsAt(sql);
    return at == std::string::npos ? std::string() : sql.substr(at + kAfterObjects.size());
}

std::vector<std::string> SchemaStep::formerChecksums() const { return linesAfter(sql, "-- applied before as:"); }

std::vector<std::string> SchemaObject::after() const { return linesAfter(sql, "-- after:"); }

const std::vector<SchemaObject> &SchemaObjects()
{
    static const std::vector<SchemaObject> objects = OrderObjects(generatedSchemaObjects());
    return objects;
}

std::vector<SchemaObject> OrderObjects(std::vector<SchemaObject> objects)
{
    std::stable_sort(objects.begin(), objects.end(), [](const SchemaObject &a, const SchemaObject &b) {
        return std::pair(kindRank(a.name), a.name) < std::pair(kindRank(b.name), b.name);
    });
    std::set<std::string> names, placed;
    for (const SchemaObject &o : objects)
        names.insert(o.name);
    for (const SchemaObject &o : objects)
        for (const std::string &need : o.after())
            if (!names.count(need))
                throw std::logic_error("the schema object " + o.name + " comes after " + need + ", which is no object");
    std::vector<SchemaObject> ordered;
    while (ordered.size() < objects.size()) {
        // the first object not placed whose needs are all placed
        const auto next = std::find_if(objects.begin(), objects.end(), [&](const SchemaObject &o) {
            if (placed.count(o.name))
                return false;
            const std::vector<std::string> needs = o.after();
            return std::all_of(needs.begin(), needs.end(), [&](const std::string &n) { return placed.count(n) > 0; });
        });
        if (next == objects.end())
            throw std::logic_error("the schema objects' \"after\" lines go in a circle");
        placed.insert(next->name);
        ordered.push_back(*next);
    }
    return ordered;
}

std::string ObjectChecksum(const SchemaObject &object)
{
    return QCryptographicHash::hash(QByteArray::fromStdString(object.sql), QCryptographicHash::Sha256).toHex().toStdString();
}

const std::vector<SchemaStep> &SchemaSteps()
{
    static const std::vector<SchemaStep> steps = generatedSchemaSteps();
    return steps;
}

int KnownSchemaVersion() { return SchemaSteps().empty() ? 0 : SchemaSteps().back().version; }

std::string StepChecksum(const SchemaStep &step)
{
    return QCryptographicHash::hash(QByteArray::fromStdString(step.sql), QCryptographicHash::Sha256).toHex().toStdString();
}

DatabaseSchema ReadSchema(pg::Connection &c)
{
    DatabaseSchema s;
    const pg::Result where = c.exec("SELECT to_regclass('ovimetra.schema_version') IS NOT NULL, "
                                    "to_regprocedure('ovimetra.schema_steps()') IS NOT NULL "
                                    "AND NOT has_table_privilege(to_regclass('ovimetra.schema_version'), 'SELECT')");
    if (where.text(0, 0) != "t")
        return s;
    // A site's login reads no table: through the function. Read through the row as JSON: a
    // database before the columns of checksum and floor answers the same statement, with NULLs.
    pg::Result r = where.text(0, 1) == "t"
                       ? c.exec("SELECT version, checksum, works_from FROM ovimetra.schema_steps()")
                       : c.exec("SELECT version, to_jsonb(v) ->> 'checksum', (to_jsonb(v) ->> 'works_from')::int "
                                "FROM ovimetra.schema_version v ORDER BY version");
    for (int i = 0; i < r.rows(); ++i) {
        const int version = int(r.number(i, 0));
        s.version = std::max(s.version, version);
        if (!r.isNull(i, 1))
            s.checksums[version] = r.text(i, 1);
        if (!r.isNull(i, 2))
            s.worksFrom[version] = int(r.number(i, 2));
    }
    return s;
}

int SchemaVersionOf(pg::Connection &c) { return ReadSchema(c).version; }

SchemaFit JudgeSchema(const DatabaseSchema &db, int program)
{
    SchemaFit fit;
    fit.database = db.version;
    fit.program = program;
    const std::string versions = "the database's schema ovimetra is version " + std::to_string(db.version);
    if (db.version == 0) {
        fit.kind = SchemaFit::Kind::NoSchema;
        fit.why = "the database has no schema ovimetra: run \"ovimetra-chain init\"";
    } else if (db.version < program) {
        fit.kind = SchemaFit::Kind::TooOld;
        fit.why = versions + ", older than this program's " + std::to_string(program)
                  + ": run \"ovimetra-chain init\" to upgrade it";
    } else {
        for (int step = program + 1; step <= db.version; ++step) {
            // A step without a floor of its own works with programs of its version only.
            const auto kept = db.worksFrom.find(step);
            const int floor = kept == db.worksFrom.end() ? step : kept->second;
            if (floor <= program)
                continue;
            fit.kind = SchemaFit::Kind::TooNew;
            fit.why = versions + ", newer than this program's " + std::to_string(program) + ", and its step "
                      + std::to_string(step) + " works with programs of version " + std::to_string(floor)
                      + " or newer only: update the program";
            break;
        }
    }
    return fit;
}

SchemaFit CheckSchema(pg::Connection &c, int program) { return JudgeSchema(ReadSchema(c), program); }

std::vector<int> ApplySchema(pg::Connection &c) { return ApplySchema(c, SchemaSteps(), SchemaObjects()); }

std::vector<int> ApplySchema(pg::Connection &c, const std::vector<SchemaStep> &steps)
{
    return ApplySchema(c, steps, SchemaObjects());
}

std::vector<int> ApplySchema(pg::Connection &c, const std::vector<SchemaStep> &steps, const std::vector<SchemaObject> &objects,
                             std::vector<std::string> *objectsApplied, int lockWaitMs)
{
    std::vector<int> applied;
    std::vector<std::string> objectsDone;
    LockWatch watch(c);
    const std::string limit = std::to_string(std::max(1, lockWaitMs)) + "ms";
    try {
        pg::Transaction t(c);
        c.exec("SELECT set_config('lock_timeout', $1, true)", {limit});
        // One upgrade at a time: a second init waits, then finds the steps done. A table whose
        // lock no site or reader may take (they may only read it), unlike an advisory lock.
        if (c.exec("SELECT to_regclass('ovimetra.schema_version') IS NOT NULL").text(0, 0) == "t")
            c.exec("LOCK TABLE ovimetra.schema_version IN EXCLUSIVE MODE");
        const DatabaseSchema have = ReadSchema(c);
        refuseChangedSteps(have, steps);
        const int program = steps.empty() ? 0 : steps.back().version;
        const SchemaFit fit = JudgeSchema(have, program);
        if (fit.kind == SchemaFit::Kind::TooNew)
            throw std::runtime_error(fit.why);
        std::vector<const SchemaStep *> pending;
        for (const SchemaStep &step : steps)
            if (step.version > have.version)
                pending.push_back(&step);
        // A step that programs now working cannot work with: their check of the version waits for the
        // upgrade, and those connected are ended, so that none writes under the new steps.
        const int oldest = have.version == 0 ? 0 : oldestWorking(have);
        const bool stopsOlder = oldest > 0 && std::any_of(pending.begin(), pending.end(), [&](const SchemaStep *step) {
            return step->worksFrom > oldest;
        });
        if (stopsOlder)
            c.exec("LOCK TABLE ovimetra.schema_version IN ACCESS EXCLUSIVE MODE");
        for (const SchemaStep *step : pending) {
            c.execScript(step->beforeObjects());
            if (keepsChecks(c))
                record(c, *step);
            applied.push_back(step->version);
        }
        // A database newer than these steps keeps its own objects.
        if (std::max(have.version, program) == program)
            objectsDone = applyObjects(c, objects);
        for (const SchemaStep *step : pending) {
            const std::string after = step->afterObjects();
            if (!after.empty())
                c.execScript(after);
        }
        if (stopsOlder)
            endSessionsOfOlderPrograms(c);
        t.commit();
        // The steps applied before their checks were kept: this program's texts and floors.
        if (keepsChecks(c)) {
            const DatabaseSchema now = ReadSchema(c);
            std::vector<const SchemaStep *> unkept;
            for (const SchemaStep &step : steps)
                if (step.version <= now.version && !now.checksums.count(step.version))
                    unkept.push_back(&step);
            if (!unkept.empty()) {
                pg::Transaction k(c);
                c.exec("SELECT set_config('lock_timeout', $1, true)", {limit});
                for (const SchemaStep *step : unkept)
                    c.exec("UPDATE ovimetra.schema_version SET checksum = $2, works_from = $3 WHERE version = $1 AND checksum IS NULL",
                           {std::to_string(step->version), StepChecksum(*step), std::to_string(step->worksFrom)});
                k.commit();
            }
        }
    } catch (const pg::Error &e) {
        if (e.sqlState() == "55P03")
            lockWaitRanOut(c, e, lockWaitMs, watch.blockers());
        throw;
    }
    if (objectsApplied)
        *objectsApplied = objectsDone;
    return applied;
}

} // namespace chain
