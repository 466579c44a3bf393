#include "common/chain/schema.h"

#include "platform/pg/pg.h"
#include "common/chain/schema_steps.h" // generated from schema/*.sql

#include <stdexcept>

namespace chain {

const std::vector<SchemaStep> &SchemaSteps()
{
    static const std::vector<SchemaStep> steps = generatedSchemaSteps();
    return steps;
}

int KnownSchemaVersion() { return SchemaSteps().empty() ? 0 : SchemaSteps().back().version; }

int SchemaVersionOf(pg::Connection &c)
{
    pg::Result exists = c.exec("SELECT to_regclass('ovimetra.schema_version') IS NOT NULL");
    if (exists.text(0, 0) != "t")
        return 0;
    pg::Result r = c.exec("SELECT coalesce(max(version), 0) FROM ovimetra.schema_version");
    return int(r.number(0, 0));
}

std::string SchemaMismatch(int databaseVersion)
{
    const int known = KnownSchemaVersion();
    if (databaseVersion == known)
        return {};
    if (databaseVersion == 0)
        return "the database has no schema ovimetra: run \"ovimetra-chain init\"";
    if (databaseVersion > known)
        return "the database's schema ovimetra is version " + std::to_string(databaseVersion)
               + ", newer than this program's " + std::to_string(known) + ": update the program";
    return "the database's schema ovimetra is version " + std::to_string(databaseVersion) + ", older than "
           + std::to_string(known) + ": run \"ovimetra-chain init\" to upgrade it";
}

std::vector<int> ApplySchema(pg::Connection &c)
{
    std::vector<int> applied;
    // One upgrade at a time: a second init waits, then finds the steps done.
    c.exec("SELECT pg_advisory_lock(hashtext('ovimetra.schema'))");
    try {
        const int have = SchemaVersionOf(c);
        if (have > KnownSchemaVersion())
            throw std::runtime_error(SchemaMismatch(have));
        for (const SchemaStep &step : SchemaSteps()) {
            if (step.version <= have)
                continue;
            pg::Transaction t(c);
            c.execScript(step.sql);
            t.commit();
            applied.push_back(step.version);
        }
    } catch (...) {
        try {
            c.exec("SELECT pg_advisory_unlock(hashtext('ovimetra.schema'))");
        } catch (const pg::Error &) {
        }
        throw;
    }
    c.exec("SELECT pg_advisory_unlock(hashtext('ovimetra.schema'))");
    return applied;
}

} // namespace chain
