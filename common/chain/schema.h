#pragma once
// The chain database's schema: numbered .sql files compiled in, applied in order, each in one
// transaction with its number, checksum and floor (the oldest program version that still works
// with it) in ovimetra.schema_version. A program works with its own schema and with newer ones
// whose later steps all name it as working with them, so that an additive step need not stop
// the older sites and report stations.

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
};
// The steps this program knows, in order.
const std::vector<SchemaStep> &SchemaSteps();
int KnownSchemaVersion();
// The step's checksum as kept in the database: SHA-256 of its text, in hex.
std::string StepChecksum(const SchemaStep &step);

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

// Makes or upgrades the schema with this program's steps (or the given ones, the last being the
// program's version); returns the versions applied. Throws pg::Error, or std::runtime_error for
// a schema too new for the program or a step the database holds with another checksum.
std::vector<int> ApplySchema(pg::Connection &c);
std::vector<int> ApplySchema(pg::Connection &c, const std::vector<SchemaStep> &steps);

} // namespace chain
