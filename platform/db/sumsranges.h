#pragma once
// Inside of the sums (sqlsums.h): the values of one text field a condition keeps, as intervals.

#include "platform/db/sumsparse.h"

#include <string>
#include <vector>

namespace db::sqlsums {

// Intervals of a text field's values (trimmed bytes in byte order).
struct Bound {
    bool infinite = true;
    bool inclusive = false;
    std::string value;
    bool operator==(const Bound &) const = default;
};
struct Interval {
    Bound lo, hi;
    bool operator==(const Interval &) const = default;
};
using Intervals = std::vector<Interval>; // disjoint, ascending

Intervals intersect(const Intervals &a, const Intervals &b);

// The values the condition at node k of a text keeps, its atoms being of one text field.
Intervals intervalsOf(const Parsed &p, int k);

// The intervals a Ranges keeps (sqlsums.h).
struct RangeSet {
    Intervals intervals;
};

} // namespace db::sqlsums
