// Report.dbf: held, emptied and filled with a run's rows.
#include "reports/engine/run.h"

#include "common/tables.h"
#include "platform/text/cp1251.h"
#include "reports/engine/runparts.h"

#include <QScopeGuard>
#include <QThread>

namespace reports {

using namespace runparts;

namespace {

// Report.dbf's VALUE is N(8,0), where the figures fit.
constexpr qint64 kValueMax = 99999999;
constexpr qint64 kValueMin = -9999999;

// What follows "<message> '<table>'" when the system refused a file (err its errno): its reason
// (in the program's language where rights are missing) and the file or folder refused, and where
// rights are missing what the folder needs. Without a
// system error nothing: the table layer's own words are for the log.
// A refusal of the system, in the program's words; nothing for a failure of the layer's own.
QString refusal(const EngineTexts &texts, int err, const QString &reason, const QString &path)
{
    if (err == 0)
        return QString();
    return common::RefusalDetail(texts.refusalTexts(), err, reason, path);
}

QString refusal(const EngineTexts &texts, const db::DbError &e, const QString &dir)
{
    if (e.systemError() == 0)
        return QString();
    return common::RefusalDetail(texts.refusalTexts(), e, dir);
}

} // namespace

RunResult ReportEngine::write(const RunDescription &d, std::vector<Row> rows, bool split, const Poll &poll)
{
    RunResult result;
    result.rows = std::move(rows);
    const auto fail = [&](const char *key, const QString &more = QString()) {
        result.end = RunResult::End::Failed;
        result.message = texts_(QString::fromLatin1(key)) + QStringLiteral(" '") + texts_(QStringLiteral("nt5"))
                         + u'\'' + more;
        return result;
    };
    // A sum that VALUE N(8) cannot hold: over the chain, whose totals grow with its sites, the
    // table takes the wide VALUE; on a folder an error, before the previous report is touched.
    bool wide = false;
    for (const Row &r : result.rows) {
        if (r.value <= kValueMax && r.value >= kValueMin)
            continue;
        if (!source_->sites())
            return fail("er41", QStringLiteral(": ") + r.label + QStringLiteral(" = ") + QString::number(r.value));
        wide = true;
    }
    // So is a line's name with a character the table's code page 1251 lacks (a language file's
    // text, a name in the definition): never written as '?'.
    for (size_t i = 0; i < result.rows.size() && (split || i == 0); ++i) {
        const Row &r = result.rows[i];
        if (split && !d.showZeroRows && r.value == 0)
            continue;
        if (const QString c = text::firstUnheld(r.label); !c.isEmpty()) {
            result.end = RunResult::End::Failed;
            result.message = texts_(QStringLiteral("tc1")).arg(texts_(QStringLiteral("nt5")), r.label, text::characterName(c));
            return result;
        }
    }
    const QString fileName = tables::report().fileName;
    std::optional<db::TableHold> hold = holdResultTable(poll, result, wide);
    if (!hold)
        return result;
    if (stop(poll)) {
        result.end = RunResult::End::Cancelled;
        return result;
    }
    // The last report's rows marked deleted, as "DELETE FROM" marks them, through the table
    // layer: a connection to SQL costs more than all the rest of a month's writing.
    std::optional<db::Table> table;
    try {
        table.emplace(db::Table::open(dir_, fileName));
        table->markAllDeleted();
    } catch (const db::DbError &e) {
        return fail("er02", refusal(texts_, e, dir_));
    }
    if (stop(poll)) {
        result.end = RunResult::End::Cancelled;
        return result;
    }
    const int nameField = table->fieldIndex(QStringLiteral("NAME"));
    const int valueField = table->fieldIndex(QStringLiteral("VALUE"));
    // The rows go to the table in one write; a cancel between them leaves those before it, as
    // a write of each would have.
    std::vector<std::vector<std::pair<int, db::Value>>> records;
    const auto put = [&]() -> bool {
        try {
            if (!records.empty() && (nameField < 0 || valueField < 0))
                throw db::DbError(fileName, QStringLiteral("no field NAME or VALUE"));
            table->appendAll(records);
        } catch (const db::DbError &e) {
            fail("er12", refusal(texts_, e, dir_));
            return false;
        }
        result.written = int(records.size());
        return true;
    };
    for (const Row &r : result.rows) {
        if (split && stop(poll)) {
            if (!put())
                return result;
            result.end = RunResult::End::Cancelled;
            return result;
        }
        if (split && !d.showZeroRows && r.value == 0)
            continue;
        records.push_back({{nameField, db::Value(r.label)}, {valueField, db::Value(r.value)}});
        if (!split)
            break;   // one total row
    }
    if (!put())
        return result;
    // the report is saved only once its rows are on disk
    try {
        table->sync();
    } catch (const db::DbError &e) {
        return fail("er12", refusal(texts_, e, dir_));
    }
    table.reset();
    if (stop(poll)) {
        result.end = RunResult::End::Cancelled;
        return result;
    }
    hold_ = std::move(hold);
    return result;
}

std::optional<db::TableHold> ReportEngine::holdResultTable(const Poll &poll, RunResult &result, bool wide)
{
    const tables::Layout &layout = wide ? tables::wideReport() : tables::report();
    const QString fileName = tables::report().fileName;
    const auto fail = [&](const char *key, const QString &more = QString()) {
        result.end = RunResult::End::Failed;
        result.message = texts_(QString::fromLatin1(key)) + QStringLiteral(" '") + texts_(QStringLiteral("nt5"))
                         + u'\'' + more;
        return std::nullopt;
    };
    bool waiting = false;
    const auto busy = [&](bool now) {
        if (now != waiting && busy_)
            busy_(now);
        waiting = now;
    };
    const auto ended = qScopeGuard([&] { busy(false); });
    for (;;) {
        if (db::Table::find(dir_, fileName).isEmpty()) {
            try {
                tables::ensureReportTable(dir_);
            } catch (const db::DbError &e) {
                return fail("er26", refusal(texts_, e, dir_));
            }
            if (db::Table::find(dir_, fileName).isEmpty())
                return fail("er26");
        }
        std::optional<db::TableHold> hold;
        try {
            hold = db::TableHold::tryTake(dir_, fileName);
        } catch (const db::DbError &e) {
            // Gone again since it was made (another copy replacing a damaged one): looked for
            // again after the pause.
            if (!db::Table::find(dir_, fileName).isEmpty())
                return fail("er02", refusal(texts_, e, dir_));
        }
        if (hold) {
            const tables::ReportTableState state = tables::checkReportTable(dir_);
            if (state.kind == tables::ReportTableState::Sound) {
                // the layout this report's figures take: N(8) again once they fit
                if (state.wide != wide) {
                    try {
                        hold->replace(layout.fields);
                    } catch (const db::DbError &e) {
                        return fail("er26", refusal(texts_, e, dir_));
                    }
                }
                return hold;
            }
            if (state.kind == tables::ReportTableState::Unusable)
                return fail("er02", state.systemError != 0
                                        ? refusal(texts_, state.systemError, state.reason,
                                                  db::Table::find(dir_, fileName))
                                        : QStringLiteral(": ") + texts_(QStringLiteral("er59")));
            if (state.damaged()) {
                try {
                    hold->replace(layout.fields);
                } catch (const db::DbError &e) {
                    return fail("er26", refusal(texts_, e, dir_));
                }
                const char *why = state.kind == tables::ReportTableState::WrongFields ? "er66"
                                  : state.kind == tables::ReportTableState::Indexed ? "er67"
                                                                                      : "er65";
                result.notice = texts_(QStringLiteral("er68"))
                                    .arg(texts_(QStringLiteral("nt5")), texts_(QString::fromLatin1(why)));
                return hold;
            }
            // Opened exclusively by another program: waited for like a hold.
        }
        busy(true);
        if (stop(poll)) {
            result.end = RunResult::End::Cancelled;
            return std::nullopt;
        }
        QThread::msleep(20);
    }
}

} // namespace reports
