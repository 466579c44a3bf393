#include "server/loop/daytables.h"

#include "common/tables.h"
#include "platform/db/dbf.h"
#include "platform/db/sql.h"
#include "platform/files/wholefile.h"
#include "server/loop/directorydata.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>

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
    } catch (const db::DbError &) {
        return std::nullopt;
    }
}

namespace {

struct OpenDay {
    std::optional<db::Table> table;
    std::array<int, 8> col {};
    bool created = false;
};

const char *const kFields[8] = {"NUM_COUNT", "NUM_DOOR", "EVENT_TIME", "COUNT_1",
                                "COUNT_2",   "DIRECTION", "NUM_AREA_1", "NUM_AREA_2"};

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

bool writeNote(const QString &path, const Note &note)
{
    QByteArray text = note.stored ? "stored\n" : "storing\n";
    text += "kept " + QByteArray::number(note.kept) + '\n';
    for (const RecordBytes &r : note.records)
        text += "record " + QByteArray(reinterpret_cast<const char *>(r.data()), qsizetype(r.size())).toHex() + '\n';
    for (const Note::Day &d : note.tables)
        text += "table " + d.table.toUtf8() + ';' + QByteArray::number(d.before) + '\n';
    return files::writeWholeFile(path, text);
}

// A note of an earlier version names its tables without the word and holds the digest of the
// whole answer instead of its records: its half-written rows are still taken back.
std::optional<Note> readNote(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QList<QByteArray> lines = f.readAll().split('\n');
    if (lines.isEmpty() || (lines[0] != "stored" && lines[0] != "storing"))
        return std::nullopt;
    Note note;
    note.stored = lines[0] == "stored";
    bool whole = true;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray &line = lines[i];
        if (line.startsWith("kept ")) {
            note.kept = line.mid(5).toInt();
        } else if (line.startsWith("record ")) {
            const QByteArray bytes = QByteArray::fromHex(line.mid(7));
            if (bytes.size() != TransactionRecordSize) {
                whole = false;
                continue;
            }
            RecordBytes r;
            std::copy(bytes.begin(), bytes.end(), r.begin());
            note.records.push_back(r);
        } else {
            const QList<QByteArray> parts = (line.startsWith("table ") ? line.mid(6) : line).split(';');
            if (parts.size() == 2)
                note.tables.push_back({QString::fromUtf8(parts[0]), parts[1].toUInt()});
        }
    }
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

// Marks deleted the controller's rows that a killed store left behind the counts of the note.
void takeBack(const QString &dir, const QString &networkNumber, const Note &note)
{
    for (const Note::Day &d : note.tables) {
        try {
            db::Table t = db::Table::open(dir, d.table);
            const int numCount = t.fieldIndex(QStringLiteral("NUM_COUNT"));
            for (quint32 rec = d.before; numCount >= 0 && rec < t.recordCount(); ++rec)
                if (!t.isDeleted(rec) && t.value(rec, numCount).text().trimmed() == networkNumber)
                    t.markDeleted(rec);
        } catch (const db::DbError &) {
            // A table that cannot be opened holds none of the rows.
        }
    }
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
            takeBack(dir_, networkNumber, *note);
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
    return QDir(dir_).filePath(QStringLiteral("unconfirmed_") + QString::fromLatin1(networkNumber.toUtf8().toHex()));
}

StoreOutcome DayTableStore::Write(const QString &networkNumber, const std::vector<TransRow> &rows, size_t skip)
{
    StoreOutcome out;
    out.storedBefore = int(skip);
    int &failedRow = out.failedRow;
    QString &error = out.error;
    const QString notePath = NotePath(networkNumber);
    std::vector<RecordBytes> answer;
    for (const TransRow &r : rows)
        answer.push_back(r.Record);
    std::map<QDate, OpenDay> days;
    // On failure the rows stored before this write are still pending; nothing of this write is.
    auto undo = [&] {
        for (auto &[date, day] : days) {
            day.table.reset();
            if (day.created)
                QFile::remove(db::Table::find(dir_, tables::dayTableName(date)));
        }
        keepPending(notePath, std::vector<RecordBytes>(answer.begin(), answer.begin() + qsizetype(skip)));
    };

    for (size_t i = skip; i < rows.size(); ++i) {
        const QDate date = rows[i].Date;
        if (days.count(date))
            continue;
        OpenDay &day = days[date];
        try {
            day.created = tables::ensureDayTable(dir_, date);
            day.table.emplace(db::Table::open(dir_, tables::dayTableName(date)));
            for (int f = 0; f < 8; ++f) {
                day.col[size_t(f)] = day.table->fieldIndex(QString::fromLatin1(kFields[f]));
                if (day.col[size_t(f)] < 0)
                    throw db::DbError(day.table->name(), QStringLiteral("no field %1").arg(QString::fromLatin1(kFields[f])));
            }
        } catch (const db::DbError &e) {
            failedRow = int(i);
            error = e.message();
            out.table = tables::dayTableName(date);
            undo();
            return out;
        }
    }

    Note note;
    note.kept = int(skip);
    note.records = answer;
    for (const auto &[date, day] : days)
        note.tables.push_back({day.table->name(), day.table->recordCount()});
    if (!writeNote(notePath, note)) {
        failedRow = int(skip);
        error = QStringLiteral("cannot write %1").arg(notePath);
        out.table = days.begin()->second.table->name();
        undo();
        return out;
    }

    std::vector<std::pair<db::Table *, quint32>> written;
    for (size_t i = skip; i < rows.size(); ++i) {
        const TransRow &r = rows[i];
        OpenDay &day = days[r.Date];
        const auto &c = day.col;
        try {
            const quint32 rec = day.table->append({{c[0], db::Value(r.NUM_COUNT)},
                                                   {c[1], db::Value(r.NUM_DOOR)},
                                                   {c[2], db::Value(r.EVENT_TIME)},
                                                   {c[3], db::Value(qint64(r.COUNT_1))},
                                                   {c[4], db::Value(qint64(r.COUNT_2))},
                                                   {c[5], db::Value(qint64(r.DIRECTION))},
                                                   {c[6], db::Value(r.NUM_AREA_1)},
                                                   {c[7], db::Value(r.NUM_AREA_2)}});
            written.emplace_back(&*day.table, rec);
        } catch (const db::DbError &e) {
            failedRow = int(i);
            error = e.message();
            out.table = day.table->name();
            for (auto it = written.rbegin(); it != written.rend(); ++it) {
                try {
                    it->first->markDeleted(it->second);
                } catch (const db::DbError &) {
                    // The table cannot be written at all any more; nothing more to take back.
                }
            }
            undo();
            return out;
        }
    }
    note.stored = true;
    if (!writeNote(notePath, note))
        QFile::remove(notePath); // the rows are in: storing them again is the lesser harm than a half note
    out.stored = true;
    return out;
}

} // namespace server
