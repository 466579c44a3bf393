/*
 * Turns requests to correct a hall's count into counter-correction tasks for its controllers.
 * CorrectionDesk takes requests from connection threads into a queue and restarts a single-shot
 * 100 ms timer, so requests close together are handled in one run. The timer handler drains the
 * queue and passes it to BuildCorrectionTasks. That function reads each hall's doors through
 * CorrectionSources, splits the amount over the doors with SpreadShares and picks each door's
 * counter with CorrectionCounter. It then adds the results up per controller and looks up each
 * controller's port and serial to make one task per controller.
 */
#include "server/loop/corrections.h"

#include "common/functions.h"
#include "platform/db/dbf.h"
#include "platform/db/sql.h"
#include "server/base/logsink.h"
#include "server/base/texts.h"
#include "server/link/frames.h"

#include <QTimer>

#include <algorithm>

namespace server {

// Returns a counter number from 1 to 8, or 0 when door or side is outside 1..2, so callers add
// nothing. For example, door 2, side 1 and increase give table[1][0][1] = 6.
int CorrectionCounter(int door, int side, bool increase)
{
    // Door 1 from side 1 adds counter 2 minus counter 1, from side 2 counter 3 minus counter 4;
    // door 2 likewise with 6/5 and 7/8. Raising the positive counter raises the total.
    static constexpr int table[2][2][2] = {{{1, 2}, {4, 3}}, {{5, 6}, {8, 7}}};
    if (door < 1 || door > 2 || side < 1 || side > 2)
        return 0;
    return table[door - 1][side - 1][increase ? 1 : 0];
}

// Gives each of the doors the quotient, and the first r doors one more, so the shares sum to
// magnitude. For example, 7 over 3 doors gives q = 2 and r = 1, so the shares are {3, 2, 2}. A
// doors value of 0 or less yields an empty vector.
std::vector<std::int64_t> SpreadShares(std::int64_t magnitude, int doors)
{
    std::vector<std::int64_t> shares;
    if (doors <= 0)
        return shares;
    const std::int64_t q = magnitude / doors;
    const std::int64_t r = magnitude % doors;
    for (int k = 0; k < doors; ++k)
        shares.push_back(q + (k < r ? 1 : 0));
    return shares;
}

// Both lambdas capture base by reference, so the Database must outlive the returned sources. A
// DbError is rethrown with the database directory's full path; a call that returns has a value.
CorrectionSources CorrectionSources::FromDatabase(db::Database &base)
{
    CorrectionSources s;
    s.doors = [&base](const QString &hall) -> std::optional<std::vector<DoorRow>> {
        try {
            return directory::HallDoors(base, hall);
        } catch (const db::DbError &e) {
            throw common::WithFullPath(e, base.directory());
        }
    };
    s.controllers = [&base]() -> std::optional<std::vector<directory::ControllerRow>> {
        try {
            return directory::Controllers(base);
        } catch (const db::DbError &e) {
            throw common::WithFullPath(e, base.directory());
        }
    };
    return s;
}

namespace {

// Increments are keyed by the NUM_COUNT text as read, so numbers that differ only in spacing are
// separate controllers.
struct Increments {
    QString Number;                      // NUM_COUNT exactly as read
    std::array<std::int64_t, 8> Add {};  // counter k at Add[k - 1]
};

// Yields 0 for text that is not a decimal number, and callers treat 0 as unusable.
int decimal(const QString &text)
{
    bool ok = false;
    const int v = text.trimmed().toInt(&ok);
    return ok ? v : 0;
}

} // namespace

std::vector<ATask> BuildCorrectionTasks(const std::vector<EditCounter> &requests, const CorrectionSources &sources,
                                        LogSink &log, const common::InterfaceTexts &texts)
{
    std::vector<Increments> collected;
    for (const EditCounter &request : requests) {
        if (request.Value == 0)
            continue;
        const bool increase = request.Value > 0;
        // The negation is done in 64 bits because negating the lowest int32 value would overflow
        // in 32 bits.
        const std::int64_t magnitude = increase ? std::int64_t(request.Value) : -std::int64_t(request.Value);
        log.WriteLog(false, texts[tx::lg14] + "'" + request.Area + "'.", true, {}, {}, 1);

        std::optional<std::vector<DoorRow>> rows;
        try {
            // A missing doors source gives nullopt and is logged below as an absent table, the
            // same as a source that returns none.
            rows = sources.doors ? sources.doors(request.Area) : std::nullopt;
        } catch (const db::DbError &e) {
            log.WriteLog(true, tableRefusal(texts, tx::nt3, e, QString()), false, {}, {}, 1);
            continue;
        }
        if (!rows) {
            log.WriteLog(true, texts[tx::er02] + " '" + texts[tx::nt3] + "'", false, {}, {}, 1);
            continue;
        }
        if (rows->empty()) {
            log.WriteLog(true, texts[tx::er18], false, {}, {}, 1);
            continue;
        }

        // This request's increments apart, so a refused request leaves the others untouched.
        std::vector<Increments> mine = collected;
        const std::vector<std::int64_t> shares = SpreadShares(magnitude, int(rows->size()));
        for (size_t k = 0; k < rows->size(); ++k) {
            const DoorRow &row = (*rows)[k];
            const int controller = decimal(row.NUM_COUNT);
            const int door = decimal(row.NUM_DOOR);
            // NUM_AREA_2 is tested first, so a door with the hall on both sides counts as side 2.
            // A door without the hall on either side gets 0 and is skipped.
            const int side = row.NUM_AREA_2 == request.Area ? 2 : (row.NUM_AREA_1 == request.Area ? 1 : 0);
            if (controller == 0 || door == 0 || side == 0)
                continue;
            auto it = std::find_if(mine.begin(), mine.end(),
                                   [&](const Increments &i) { return i.Number == row.NUM_COUNT; });
            if (it == mine.end())
                it = mine.insert(mine.end(), Increments{row.NUM_COUNT, {}});
            // A door number above 2 still passes the check above, and CorrectionCounter then
            // returns 0.
            const int counter = CorrectionCounter(door, side, increase);
            if (counter > 0)
                it->Add[size_t(counter - 1)] += shares[k];
        }
        // The controller takes three bytes per counter: a larger increment would be cut.
        const bool fits = std::all_of(mine.begin(), mine.end(), [](const Increments &i) {
            return std::all_of(i.Add.begin(), i.Add.end(), [](std::int64_t v) { return v <= link::MaxCounterAmount; });
        });
        if (!fits) {
            log.WriteLog(true, QString(texts[tx::er38]).replace(QStringLiteral("%s"), request.Area), false, {}, {}, 1);
            continue;
        }
        // The trial copy replaces collected only when every counter fits, so increments are kept
        // or dropped one request at a time.
        collected = std::move(mine);
    }

    std::vector<ATask> tasks;
    if (collected.empty())
        return tasks;
    std::optional<std::vector<directory::ControllerRow>> controllers;
    try {
        controllers = sources.controllers ? sources.controllers() : std::nullopt;
    } catch (const db::DbError &e) {
        log.WriteLog(true, tableRefusal(texts, tx::nt2, e, QString()), false, {}, {}, 1);
        return tasks;
    }
    if (!controllers) {
        log.WriteLog(true, texts[tx::er02] + " '" + texts[tx::nt2] + "'", false, {}, {}, 1);
        return tasks;
    }
    for (const Increments &inc : collected) {
        auto row = std::find_if(controllers->begin(), controllers->end(),
                                [&](const directory::ControllerRow &r) { return r.Number == inc.Number; });
        // A controller whose number is absent from SP_COUNT gets no task and no log line.
        if (row == controllers->end())
            continue;
        CValue values(inc.Number);
        for (int k = 1; k <= 8; ++k)
            values.SetCounter(k, std::int32_t(inc.Add[size_t(k - 1)]));
        tasks.emplace_back(row->Port, ATask::CorrectCounters, row->Number, row->Serial, values, 0);
    }
    return tasks;
}

CorrectionDesk::CorrectionDesk(Context context, QObject *parent)
    : QObject(parent), c_(std::move(context)), getCounts_(c_.getCounts ? c_.getCounts : &ownGetCounts_)
{
    if (c_.timer) {
        c_.timer->setSingleShot(true);
        c_.timer->setInterval(100);
        c_.timer->stop();
        connect(c_.timer, &QTimer::timeout, this, &CorrectionDesk::EditCountTimerTimer);
    }
}

// Returns 500 when the desk is not started, 501 when getCounts_ reads false, and 0 when editing
// may go ahead.
int CorrectionDesk::OnCanEdit() const
{
    if (!started())
        return 500;
    if (!getCounts_->load())
        return 501;
    return 0;
}

void CorrectionDesk::OnCorrectionRequest(const QString &hall, std::int32_t amount)
{
    if (amount == 0 || !started() || !c_.requests)
        return;
    c_.requests->Append(EditCounter{hall, amount});
    if (QTimer *timer = c_.timer) {
        // One poster at a time: Qt's own lock of its event queue is invisible to the thread
        // checker, and connection threads arrive together.
        std::lock_guard lock(armMutex_);
        // The start is posted to the timer's thread, as a QTimer is started from the thread it
        // lives in. Each request restarts the 100 ms wait.
        QMetaObject::invokeMethod(timer, [timer] { timer->start(); }, Qt::QueuedConnection);
    }
}

void CorrectionDesk::EditCountTimerTimer()
{
    if (c_.timer)
        c_.timer->stop();
    if (!c_.requests)
        return;
    // When the desk has stopped, the queued requests are discarded so they are not sent on a later
    // start.
    auto settled = [this] {
        if (!started()) {
            (void)c_.requests->TakeAll();
            return true;
        }
        return c_.requests->Count() == 0;
    };
    if (settled())
        return;
    // Another run may be in progress. This one waits in 100 ms steps and gives up once the queue
    // is empty or the desk stops.
    while (busy_) {
        if (settled())
            return;
        common::Delay(100);
    }
    if (settled())
        return;

    busy_ = true;
    std::vector<EditCounter> taken;
    // Takes the queue again until it comes back empty, so requests added while draining join this
    // run.
    for (std::vector<EditCounter> more = c_.requests->TakeAll(); !more.empty(); more = c_.requests->TakeAll())
        taken.insert(taken.end(), more.begin(), more.end());
    const CorrectionSources sources = c_.sources ? c_.sources() : CorrectionSources{};
    // c_.log and c_.texts are dereferenced unchecked, so the context must provide both.
    std::vector<ATask> tasks = BuildCorrectionTasks(taken, sources, *c_.log, *c_.texts);
    for (ATask &task : tasks)
        if (c_.tasks)
            c_.tasks->Append(std::move(task));
    // Only a run that sent something promises an effect.
    if (!tasks.empty())
        c_.log->WriteLog(false, (*c_.texts)[tx::ms4], false, {}, {}, 1);
    busy_ = false;
}

} // namespace server
