#pragma once
// The monitor's interface texts: index = position of the key, built-in Russian defaults.

#include "common/language.h"

#include <vector>

namespace monitor {

// Indices into the texts, named after their language keys.
namespace tx {
enum : int {
    ca0 = 0,
    ca2 = 1,
    ca7 = 2,
    ca8 = 3,
    ca9 = 4,
    er07 = 5,
    er35 = 6,
    er36 = 7,
    er37 = 8,
    s7 = 9,
    s8 = 10,
    s9 = 11,
    s15 = 12,
    s17 = 13,
    s18 = 14,
    s22 = 15,
    sk5 = 16,
    cm40 = 17,
    cm41 = 18,
    cm70 = 19,
    cm71 = 20,
    cm80 = 21,
    cm81 = 22,
    cm90 = 23,
    cm91 = 24,
    st8 = 25,
    st12 = 26,
    st13 = 27,
    st14 = 28,
    st15 = 29,
    st16 = 30,
    st19 = 31,
    st20 = 32,
    st21 = 33,
    st22 = 34,
    st23 = 35,
    sd2 = 36,
    sd3 = 37,
    ms1 = 38,
    ms2 = 39,
    ms3 = 40,
    ms4 = 41,
    ms5 = 42,
    nt00 = 43,
    nt01 = 44,
    nt02 = 45,
    nt03 = 46,
    nt04 = 47,
    nt05 = 48,
    nt06 = 49,
    nt07 = 50,
    nt08 = 51,
    nt09 = 52,
    nt10 = 53,
    nt11 = 54,
    nt12 = 55,
    nt13 = 56,
    nt14 = 57,
    nt15 = 58,
    nt16 = 59,
    nt17 = 60,
    nt18 = 61,
    nt19 = 62,
    nt20 = 63,
    nt21 = 64,
    nt22 = 65,
    nt23 = 66,
    nt24 = 67,
    cd0 = 68,
    cd1 = 69,
    cd2 = 70,
    cd3 = 71,
    cd4 = 72,
    cd5 = 73,
    cd6 = 74,
    cd7 = 75,
    cd8 = 76,
    count = 77,
};
} // namespace tx

// The 77 keys with their built-in texts, in the order of the indices.
const std::vector<common::LanguageKey> &monitorLanguageKeys();

} // namespace monitor
