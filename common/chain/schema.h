#pragma once
// The chain database's schema: numbered steps (tables, columns and data changes; steps/*.sql) and
// objects (functions, views, triggers and policies, a file each in a folder per kind), compiled
// in. An upgrade applies the steps the database lacks in order, each with its number, checksum
// and floor (the oldest program version that still works with it) in ovimetra.schema_version,
// then every object whose text changed since it was applied (its checksum in
// ovimetra.schema_objects), then the steps' statements that need the objects (below a step's line
// "-- after the objects:"), all in one transaction. A program works with its own schema and with
// newer ones whose later steps all name it as working with them, so that an additive step need not
// stop the older sites and report stations. An object no longer wanted is dropped by name in the
// step that retires it.

#include <map>
#include <string>
#include <vector>

namespace pg {
class Connection;
}

namespace chain {

struct SchemaStep {
    int version;
    std::string name;  // its file, for messages
    int worksFrom;     // the oldest program (known schema version) that still works with it
    std::string sql;
    // Its statements before and after the line "-- after the objects:".
    std::string beforeObjects() const;
    std::string afterObjects() const;
    // The checksums of its earlier texts ("-- applied before as: SHA"), which a database that
    // applied them holds: a step whose objects moved to files of their own.
    std::vector<std::string> formerChecksums() const;
};
// The steps this program knows, in order.
const std::vector<SchemaStep> &SchemaSteps();
int KnownSchemaVersion();
// The step's checksum as kept in the database: SHA-256 of its text, in hex.
std::string StepChecksum(const SchemaStep &step);

struct SchemaObject {
    std::string name; // "kind/file": "functions/ensure_month"
    std::string sql;  // made anew when applied again (CREATE OR REPLACE, or DROP IF EXISTS first)
    // The objects it needs applied before it ("-- after: kind/file" lines).
    std::vector<std::string> after() const;
};
// This program's objects in the order they are applied.
const std::vector<SchemaObject> &SchemaObjects();
// The order to apply objects in: functions, views, triggers, policies, each by name, moved
// behind what their "after" lines name. Throws std::logic_error for a name unknown or a circle.
std::vector<SchemaObject> OrderObjects(std::vector<SchemaObject> objects);
std::string ObjectChecksum(const SchemaObject &object);

// What a database holds: its version (0: no schema) and, per step that kept them, its checksum
// and floor.
struct DatabaseSchema {
    int version = 0;
    std::map<int, std::string> checksums;
    std::map<int, int> worksFrom;
};
DatabaseSchema ReadSchema(pg::Connection &c);
// The database's schema version: 0 when it has none.
int SchemaVersionOf(pg::Connection &c);

// Whether a program of schema version program works with a database: the one rule for the
// shipper, ovimetra-chain and the reports.
struct SchemaFit {
    enum class Kind { Works, NoSchema, TooOld, TooNew };
    Kind kind = Kind::Works;
    int database = 0;
    int program = 0;
    std::string why; // one line saying what to do; "" when it works
    bool works() const { return kind == Kind::Works; }
};
SchemaFit JudgeSchema(const DatabaseSchema &db, int program);
SchemaFit CheckSchema(pg::Connection &c, int program = KnownSchemaVersion());

// Makes or upgrades the schema with this program's steps and objects (or the given ones, the last
// step being the program's version); returns the versions applied, and in objectsApplied the
// objects applied (none when the database is newer than the steps given: its own stand). Throws
// pg::Error, or std::runtime_error for a schema too new for the program or a step the database
// holds with another checksum.
std::vector<int> ApplySchema(pg::Connection &c);
std::vector<int> ApplySchema(pg::Connection &c, const std::vector<SchemaStep> &steps);
// Every lock it waits for is waited for lockWaitMs at most: then nothing is changed and the
// pg::Error names the sessions that held it (pid, login, program, address, since when).
inline constexpr int kInitLockWaitMs = 30000;
std::vector<int> ApplySchema(pg::Connection &c, const std::vector<SchemaStep> &steps,
                             const std::vector<SchemaObject> &objects, std::vector<std::string> *objectsApplied = nullptr,
                             int lockWaitMs = kInitLockWaitMs);

} // namespace chain
