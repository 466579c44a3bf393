#include "server/loop/daytables.h"

#include "common/rows/passage.h"
#include "common/refusal.h"
#include "common/storingnote.h"
#include "common/tables.h"
#include "platform/db/dbf.h"
#include "platform/db/sql.h"
#include "platform/files/wholefile.h"
#include "server/loop/directorydata.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <map>
#include <optional>

namespace server {

DayTableStore::DayTableStore(QString databaseDir)
    : dir_(std::move(databaseDir)), base_(std::make_unique<db::Database>(dir_))
{
}

DayTableStore::~DayTableStore() = default;

std::optional<ControllerDoors> DayTableStore::Doors(const QString &networkNumber)
{
    try {
        return directory::Doors(*base_, networkNumber);
    } catch (const db::DbError &e) {
        throw common::WithFullPath(e, base_->directory());
    }
}

namespace {

struct OpenDay {
    std::optional<db::Table> table;
    std::array<int, rowmodel::PassageFields> col {};
    bool created = false;
};


// The note of a controller's records that are in the day tables but not known to be confirmed,
// in the order of the controller's store.
struct Note {
    bool stored = false; // false: the rows of this write may be half written
    int kept = 0;        // while storing: the leading records stored by an earlier write
    std::vector<RecordBytes> records;
    struct Day {
        QString table;
        quint32 before = 0; // records the table held before this write
    };
    std::vector<Day> tables;
};

bool writeNote(const QString &path, const Note &note, files::WriteFailure *failure = nullptr)
{
    common::StoringNote text;
    text.stored = note.stored;
    text.kept = note.kept;
    for (const RecordBytes &r : note.records)
        text.records.push_back(QByteArray(reinterpret_cast<const char *>(r.data()), qsizetype(r.size())));
    for (const Note::Day &d : note.tables)
        text.tables.push_back({d.table, d.before});
    return files::writeWholeFile(path, common::NoteText(text), failure);
}

// The failure of a table the layer reported: the system's reason is given apart, with its number
// and the full path of the file or folder refused, so that the log can say it in the program's
// language.
void tableFailed(StoreOutcome &out, const db::DbError &e, const QString &dir)
{
    out.error = e.message();
    if (e.systemError() != 0) {
        const db::DbError full = common::WithFullPath(e, dir);
        out.file = QDir(dir).filePath(e.object());
        out.refused = full.refused().isEmpty() ? out.file : full.refused();
        out.reason = e.systemReason();
        out.systemError = e.systemError();
    }
}

void noteFailed(StoreOutcome &out, const QString &notePath, const files::WriteFailure &failure)
{
    out.error = QStringLiteral("cannot write %1: %2").arg(notePath, failure.reason);
    out.file = notePath;
    out.refused = failure.path;
    out.reason = failure.reason;
    out.systemError = failure.systemError;
}

// A note of an earlier version holds the digest of the whole answer instead of its records: its
// half-written rows are still taken back.
std::optional<Note> readNote(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    const std::optional<common::StoringNote> text = common::ReadNote(f.readAll());
    if (!text)
        return std::nullopt;
    Note note;
    note.stored = text->stored;
    note.kept = text->kept;
    bool whole = text->recordsWhole;
    for (const QByteArray &bytes : text->records) {
        if (bytes.size() != TransactionRecordSize) {
            whole = false;
            continue;
        }
        RecordBytes r;
        std::copy(bytes.begin(), bytes.end(), r.begin());
        note.records.push_back(r);
    }
    for (const common::StoringNote::Table &t : text->tables)
        note.tables.push_back({t.name, t.before});
    // Records that cannot be read name nothing the controller can be matched against.
    if (!whole)
        note.records.clear();
    note.kept = std::clamp(note.kept, 0, int(note.records.size()));
    return note;
}

// The records stored and not confirmed, written as a note (none: no note).
void keepPending(const QString &path, const std::vector<RecordBytes> &pending)
{
    if (pending.empty()) {
        QFile::remove(path);
        return;
    }
    Note note;
    note.stored = true;
    note.kept = int(pending.size());
    note.records = pending;
    // A note that cannot be written (a full disk) leaves the one before it whole, an earlier true
    // state that still names the records: removing it would store them twice after a resend.
    writeNote(path, note);
}

// Marks deleted the controller's rows that a store left behind the counts of the note (a failed
// append may have left its row live), and puts the marks on disk before the note may forget the
// rows. Returns the failure of a day table that may still hold such rows.
std::optional<db::DbError> takeBack(const QString &dir, const QString &networkNumber, const Note &note)
{
    std::optional<db::DbError> failure;
    for (const Note::Day &d : note.tables) {
        if (db::Table::find(dir, d.table).isEmpty())
            continue; // a table that is not there holds none of the rows
        try {
            db::Table t = db::Table::open(dir, d.table);
            const int numCount = t.fieldIndex(QStringLiteral("NUM_COUNT"));
            for (quint32 rec = d.before; numCount >= 0 && rec < t.recordCount(); ++rec)
                if (!t.isDeleted(rec) && t.value(rec, numCount).text().trimmed() == networkNumber.trimmed())
                    t.markDeleted(rec);
            // Also when nothing was left to mark: an earlier take back may not have reached the disk.
            t.sync();
        } catch (const db::DbError &e) {
            if (!failure)
                failure = e;
        }
    }
    return failure;
}

} // namespace


StoreOutcome DayTableStore::StoreAnswer(const QString &networkNumber, const std::vector<TransRow> &rows)
{
    const QString notePath = NotePath(networkNumber);
    // The records in the day tables that the controller may still hold, from its first one on.
    std::vector<RecordBytes> pending;
    if (const std::optional<Note> note = readNote(notePath)) {
        pending = note->records;
        if (!note->stored) {
            // Killed while writing: the rows of that write go; what an earlier write stored stays.
            // Rows that cannot be taken back keep the note as it is and store nothing more.
            if (const std::optional<db::DbError> failure = takeBack(dir_, networkNumber, *note)) {
                StoreOutcome out;
                out.table = failure->object();
                tableFailed(out, *failure, dir_);
                return out;
            }
            pending.resize(size_t(note->kept));
            keepPending(notePath, pending);
        }
    }

    // A controller that never got the confirmation sends the same records again, followed by
    // those it stored since; one that took it sends records that follow them.
    size_t skip = 0;
    if (!pending.empty()) {
        const size_t common = std::min(pending.size(), rows.size());
        bool same = true;
        for (size_t i = 0; i < common && same; ++i)
            same = rows[i].Record == pending[i];
        if (same) {
            skip = common;
        } else {
            pending.clear();
            QFile::remove(notePath);
        }
    }
    if (skip == rows.size()) {
        StoreOutcome done;
        done.stored = true;
        done.storedBefore = int(skip);
        return done;
    }
    return Write(networkNumber, rows, skip);
}

void DayTableStore::AnswerConfirmed(const QString &networkNumber, int records)
{
    const QString notePath = NotePath(networkNumber);
    std::optional<Note> note = readNote(notePath);
    if (!note || !note->stored || records >= int(note->records.size())) {
        QFile::remove(notePath);
        return;
    }
    note->records.erase(note->records.begin(), note->records.begin() + std::max(records, 0));
    keepPending(notePath, note->records);
}

QString DayTableStore::NotePath(const QString &networkNumber) const
{
    return QDir(dir_).filePath(common::NoteFileName(networkNumber));
}

StoreOutcome DayTableStore::Write(const QString &networkNumber, const std::vector<TransRow> &rows, size_t skip)
{
    StoreOutcome out;
    out.storedBefore = int(skip);
    int &failedRow = out.failedRow;
    const QString notePath = NotePath(networkNumber);
    std::vector<RecordBytes> answer;
    for (const TransRow &r : rows)
        answer.push_back(r.Record);
    std::map<QDate, OpenDay> days;
    Note note;
    note.kept = int(skip);
    note.records = answer;
    bool rowsWritten = false; // the note says "storing": rows of this write may be in the tables
    // On failure nothing of this write stays: its rows go by what the note says (a row whose
    // append failed may be live), the day tables made for it go, and the note again holds the
    // records stored before. Rows that cannot be taken back leave the note saying "storing", so
    // the next store takes them back before anything else.
    auto undo = [&] {
        for (auto &[date, day] : days)
            day.table.reset();
        const bool back = !rowsWritten || !takeBack(dir_, networkNumber, note);
        for (auto &[date, day] : days) {
            if (day.created)
                QFile::remove(db::Table::find(dir_, tables::dayTableName(date)));
        }
        if (rowsWritten && back) {
            Note before;
            before.stored = true;
            before.kept = int(skip);
            before.records.assign(answer.begin(), answer.begin() + qsizetype(skip));
            if (skip == 0)
                QFile::remove(notePath);
            else
                writeNote(notePath, before); // when it fails, the note of this write says the same
        }
    };

    for (size_t i = skip; i < rows.size(); ++i) {
        const QDate date = rows[i].Date;
        if (days.count(date))
            continue;
        OpenDay &day = days[date];
        try {
            day.created = tables::ensureDayTable(dir_, date);
            day.table.emplace(db::Table::open(dir_, tables::dayTableName(date)));
            day.col = rowmodel::passageColumns(*day.table);
        } catch (const db::DbError &e) {
            failedRow = int(i);
            tableFailed(out, e, dir_);
            out.table = tables::dayTableName(date);
            undo();
            return out;
        }
    }

    for (const auto &[date, day] : days)
        note.tables.push_back({day.table->name(), day.table->recordCount()});
    if (files::WriteFailure why; !writeNote(notePath, note, &why)) {
        failedRow = int(skip);
        noteFailed(out, notePath, why);
        out.table = days.begin()->second.table->name();
        undo();
        return out;
    }

    rowsWritten = true;

    for (size_t i = skip; i < rows.size(); ++i) {
        const TransRow &r = rows[i];
        OpenDay &day = days[r.Date];
        const auto &c = day.col;
        try {
            day.table->append({{c[rowmodel::NumCount], db::Value(r.NUM_COUNT)},
                               {c[rowmodel::NumDoor], db::Value(r.NUM_DOOR)},
                               {c[rowmodel::EventTime], db::Value(r.EVENT_TIME)},
                               {c[rowmodel::Count1], db::Value(qint64(r.COUNT_1))},
                               {c[rowmodel::Count2], db::Value(qint64(r.COUNT_2))},
                               {c[rowmodel::Direction], db::Value(qint64(r.DIRECTION))},
                               {c[rowmodel::NumArea1], db::Value(r.NUM_AREA_1)},
                               {c[rowmodel::NumArea2], db::Value(r.NUM_AREA_2)}});
        } catch (const db::DbError &e) {
            failedRow = int(i);
            tableFailed(out, e, dir_);
            out.table = day.table->name();
            undo();
            return out;
        }
    }
    // The rows on disk before the note says they are stored: the controller deletes its records
    // once it is told, and a note that outlives its rows would skip them when they come again.
    for (auto &[date, day] : days) {
        try {
            day.table->sync();
        } catch (const db::DbError &e) {
            tableFailed(out, e, dir_);
            out.table = day.table->name();
            undo();
            return out;
        }
    }
    note.stored = true;
    if (files::WriteFailure why; !writeNote(notePath, note, &why)) {
        noteFailed(out, notePath, why);
        out.table = days.begin()->second.table->name();
        undo();
        return out;
    }
    out.stored = true;
    return out;
}

} // namespace server
