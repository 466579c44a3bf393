/*
 * Turns the controllers' latest counter snapshot into a visitor total and a state for each hall,
 * and writes both into the hall registry. UpdateAreaCounts asks the injected query for the doors
 * that touch each hall. It matches each door row to its controller's record through
 * FindControllerCounters and sums DoorContribution for the side the hall lies on. All sums go
 * through the wrap helpers, so counters that have rolled over still give the right difference. The
 * first controller with a non-zero status sets the hall's state and stops its sum.
 */
#include "server/service/halltotals.h"

#include "common/monitorlink.h"
#include "server/base/logsink.h"
#include "server/base/texts.h"
#include "server/service/ovmettcpserver.h"
#include "server/base/logsink.h"
#include "server/base/texts.h"
#include "server/service/hallregistry.h"

namespace server {

namespace {

// Wrapping 32-bit arithmetic without signed overflow.
qint32 wrapAdd(qint32 a, qint32 b)
{
    // Adding as unsigned wraps modulo 2^32 with defined behaviour, and the cast back gives the
    // two's-complement value; e.g. wrapAdd(2147483647, 1) gives -2147483648.
    return qint32(quint32(a) + quint32(b));
}

qint32 wrapSub(qint32 a, qint32 b)
{
    return qint32(quint32(a) - quint32(b));
}

// A field read as an integer; 0 when it is not a number.
int toInt(const QString &text)
{
    bool ok = false;
    // The text is trimmed and read in base 10, so " 12 " gives 12, while "1a" or an empty field
    // gives 0.
    const int v = text.trimmed().toInt(&ok, 10);
    return ok ? v : 0;
}

} // namespace

CValue FindControllerCounters(const std::vector<CValue> &counters, const QString &number)
{
    for (const CValue &c : counters)
        if (c.Number == number)
            return c;
    return CValue(number);
}

qint32 DoorContribution(const CValue &c, int door, int side)
{
    if (door == 1 && side == 1)
        return wrapSub(c.GetCounter(2), c.GetCounter(1));
    if (door == 1 && side == 2)
        return wrapSub(c.GetCounter(3), c.GetCounter(4));
    if (door == 2 && side == 1)
        return wrapSub(c.GetCounter(6), c.GetCounter(5));
    if (door == 2 && side == 2)
        return wrapSub(c.GetCounter(7), c.GetCounter(8));
    return 0;
}

bool UpdateAreaCounts(const QStringList &areaList, const std::vector<CValue> &counters,
                      const HallDoorQuery &query, HallRegistry &registry, LogSink &log,
                      const common::InterfaceTexts &texts, std::vector<std::pair<QString, qint64>> *valid)
{
    if (counters.empty())
        return true;
    for (const QString &hall : areaList) {
        std::optional<std::vector<DoorRow>> rows;
        try {
            rows = query(hall);
        } catch (const db::DbError &e) {
            log.WriteLog(true, tableRefusal(texts, tx::nt3, e, QString()), true, QString(), QString(), 1);
            return false;
        } catch (...) {
            // Any other exception is treated like a query that returned nothing: the branch below
            // logs it and ends the run the same way.
            rows.reset();
        }
        if (!rows) {
            log.WriteLog(true, texts[tx::er02] + QStringLiteral(" '") + texts[tx::nt3] + QStringLiteral("'"), true,
                         QString(), QString(), 1);
            return false;
        }
        if (rows->empty()) {
            // A hall with no door rows is marked blocked, and its stored total is left as it was.
            registry.SetMonitorState(hall, ovlink::code::HallBlocked);
            continue;
        }
        qint32 total = 0;
        qint32 state = 0;
        for (const DoorRow &row : *rows) {
            const int controller = toInt(row.NUM_COUNT);
            const int door = toInt(row.NUM_DOOR);
            int side = 0;
            if (row.NUM_AREA_1 == hall)
                side = 1;
            if (row.NUM_AREA_2 == hall)
                side = 2;   // a door with the hall on both sides counts from side 2
            // A row whose controller or door is zero or not a number, or whose hall matches
            // neither side, adds nothing.
            if (controller == 0 || door == 0 || side == 0)
                continue;
            const CValue c = FindControllerCounters(counters, row.NUM_COUNT);
            // state holds the status of the last controller looked at, so a hall whose rows were
            // all skipped keeps state 0 and total 0.
            state = c.Status;
            if (state != 0)
                break;   // this hall's total is dropped
            total = wrapAdd(total, DoorContribution(c, door, side));
        }
        // The state is stored even when it is non-zero, but the total only with state 0, so a hall
        // with a failing controller keeps its previous count in the registry.
        registry.SetMonitorState(hall, state);
        if (state == 0) {
            registry.SetMonitorValue(hall, total);
            if (valid)
                valid->emplace_back(hall, total);
        }
    }
    return true;
}

} // namespace server
