#pragma once
// The chain database's schema: numbered .sql files compiled in, applied in order, each in one
// transaction with its number in ovimetra.schema_version. An older program refuses a newer schema.

#include <string>
#include <vector>

namespace pg {
class Connection;
}

namespace chain {

struct SchemaStep {
    int version;
    std::string sql;
};
// The steps this program knows, in order.
const std::vector<SchemaStep> &SchemaSteps();
int KnownSchemaVersion();

// The database's schema version: 0 when it has none.
int SchemaVersionOf(pg::Connection &c);

// Why this program cannot ship to or read the database ("" when it can).
std::string SchemaMismatch(int databaseVersion);

// Makes or upgrades the schema; returns the versions applied. Throws pg::Error, or
// std::runtime_error for a newer schema.
std::vector<int> ApplySchema(pg::Connection &c);

} // namespace chain
