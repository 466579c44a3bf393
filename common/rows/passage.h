#pragma once
// A passage: one row of a day table, as the server writes it and every reader takes it.

#include "common/rows/record.h"

#include <QByteArrayView>

namespace rowmodel {

enum PassageField { NumCount, NumDoor, EventTime, Count1, Count2, Direction, NumArea1, NumArea2, PassageFields };
inline constexpr std::array<const char *, PassageFields> kPassageFieldNames = {
    "NUM_COUNT", "NUM_DOOR", "EVENT_TIME", "COUNT_1", "COUNT_2", "DIRECTION", "NUM_AREA_1", "NUM_AREA_2"};

// The passage fields of a day table; throws db::DbError naming a missing one.
inline std::array<int, PassageFields> passageColumns(const db::Table &t)
{
    return columnsOf(t, kPassageFieldNames, PassageFields);
}

struct Passage {
    int seconds = 0;                 // EVENT_TIME: of the day, the site's wall clock
    qint64 count1 = 0, count2 = 0;   // blank: 0 (the folder's sum adds nothing for it)
    qint64 direction = 0;
};

// The "HH:MM:SS" the writer stores: seconds of the day, -1 for anything else. The folder's reports
// place EVENT_TIME by its text; only this form lands in the same hours and minutes as its value.
int passageSeconds(QByteArrayView eventTime);

// A row's figures, or why it cannot be taken: a key that holds a NUL byte, a time of another
// form, a count or direction that is not a whole number of a 32-bit integer's range, a blank
// direction (the folder's door reports never count it). The keys' texts are read apart.
std::optional<Broken> readPassage(const Record &r, const std::array<int, PassageFields> &col, Passage &out);

} // namespace rowmodel
