#pragma once
// Hall totals: after each pass of counter polls, the current number of visitors of every hall
// from the controllers' last counters and the doors that lead into the hall. The main window
// calls UpdateAreaCounts on the worker's message with a snapshot of its counter list.

#include "common/language.h"
#include "server/link/records.h"

#include <QString>
#include <QStringList>

#include <array>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace server {

class LogSink;
class HallRegistry;

// One row of the door directory joined with the controller directory, fields as text.
struct DoorRow {
    QString NUM_COUNT;
    QString NUM_DOOR;
    QString NUM_AREA_1;
    QString NUM_AREA_2;
};

// The unblocked doors of unblocked controllers with the hall on either side; the hall
// number is bound to both parameters, never joined into the text.
inline constexpr char kHallDoorsQuery[] =
    "SELECT * FROM SP_DOOR, SP_COUNT WHERE (NUM_AREA_1 = ? OR NUM_AREA_2 = ?) "
    "AND SP_DOOR.LOCK = FALSE AND SP_COUNT.LOCK = FALSE AND  SP_DOOR.NUM_COUNT = SP_COUNT.NUM_COUNT";

// The rows of kHallDoorsQuery for one hall, in the order the query gives them; nothing when
// the query could not be opened or read.
using HallDoorQuery = std::function<std::optional<std::vector<DoorRow>>(const QString &hall)>;

// The first record whose number equals number exactly; a zero record with that number when
// there is none.
CValue FindControllerCounters(const std::vector<CValue> &counters, const QString &number);

// What a door adds to the hall on its side 1 or 2 (door 1 or 2; anything else adds 0).
// Plain 32-bit sums: they wrap rather than saturate.
qint32 DoorContribution(const CValue &counters, int door, int side);

// Computes every hall of areaList and stores its state, and its total when the state is 0,
// in the registry. Does nothing while counters is empty. A failing query logs
// er02 'nt3' and ends the run (false); halls from that one on keep what they had. A query that
// throws db::DbError (with the full path refused) has its file, reason and advice logged too.
// valid (when given) gets each hall whose total this run computed with state 0, and its total.
bool UpdateAreaCounts(const QStringList &areaList, const std::vector<CValue> &counters,
                      const HallDoorQuery &query, HallRegistry &registry, LogSink &log,
                      const common::InterfaceTexts &texts,
                      std::vector<std::pair<QString, qint64>> *valid = nullptr);

} // namespace server
