#pragma once
// The schema's steps as programs of schema version 11 applied them, functions, triggers and
// policies written into the steps (tests/fixtures/chain/schema-v11): a database those programs
// made, for the upgrade from it.

#include "schema_v11_steps.h" // generated from the fixture's .sql files

#include <vector>

namespace chaintest {

// Its steps up to version upTo.
inline std::vector<chain::SchemaStep> releasedSteps(int upTo)
{
    std::vector<chain::SchemaStep> steps = chain::schemaV11Steps();
    steps.erase(std::remove_if(steps.begin(), steps.end(), [&](const chain::SchemaStep &s) { return s.version > upTo; }),
                steps.end());
    return steps;
}

// A database as those programs made it at version upTo: their steps alone.
inline void applyReleased(pg::Connection &c, int upTo) { chain::ApplySchema(c, releasedSteps(upTo), {}); }

} // namespace chaintest
