#include "server/core/daytables.h"

#include "common/tables.h"
#include "platform/db/dbf.h"
#include "platform/db/sql.h"
#include "server/core/directorydata.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <unistd.h>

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

// The note of an answer being stored or stored and not yet confirmed.
struct Note {
    bool stored = false; // false: rows may be half written
    QByteArray digest;
    struct Day {
        QString table;
        quint32 before = 0; // records the table held before the answer
    };
    std::vector<Day> tables;
};

bool syncedWrite(const QString &path, const QByteArray &bytes)
{
    const QString temp = path + QStringLiteral(".new");
    const int fd = ::open(QFile::encodeName(temp).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(QFile::encodeName(temp).constData(), QFile::encodeName(path).constData()) != 0) {
        QFile::remove(temp);
        return false;
    }
    const int dirFd = ::open(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), O_RDONLY | O_DIRECTORY);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

bool writeNote(const QString &path, const Note &note)
{
    QByteArray text = (note.stored ? "stored\n" : "storing\n") + note.digest.toHex() + '\n';
    for (const Note::Day &d : note.tables)
        text += d.table.toUtf8() + ';' + QByteArray::number(d.before) + '\n';
    return syncedWrite(path, text);
}

std::optional<Note> readNote(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QList<QByteArray> lines = f.readAll().split('\n');
    if (lines.size() < 2 || (lines[0] != "stored" && lines[0] != "storing"))
        return std::nullopt;
    Note note;
    note.stored = lines[0] == "stored";
    note.digest = QByteArray::fromHex(lines[1]);
    for (qsizetype i = 2; i < lines.size(); ++i) {
        const QList<QByteArray> parts = lines[i].split(';');
        if (parts.size() == 2)
            note.tables.push_back({QString::fromUtf8(parts[0]), parts[1].toUInt()});
    }
    return note;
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


StoreOutcome DayTableStore::StoreAnswer(const QString &networkNumber, const QByteArray &digest,
                                       const std::vector<TransRow> &rows)
{
    const QString notePath = NotePath(networkNumber);
    if (const std::optional<Note> note = readNote(notePath)) {
        if (note->stored && note->digest == digest) {
            StoreOutcome done;
            done.stored = done.storedBefore = true;
            return done;
        }
        if (!note->stored)
            takeBack(dir_, networkNumber, *note);
        // Stored, another digest: the controller took the confirmation and moved on.
        QFile::remove(notePath);
    }
    return Write(networkNumber, digest, rows);
}

void DayTableStore::AnswerConfirmed(const QString &networkNumber)
{
    QFile::remove(NotePath(networkNumber));
}

QString DayTableStore::NotePath(const QString &networkNumber) const
{
    return QDir(dir_).filePath(QStringLiteral("unconfirmed_") + QString::fromLatin1(networkNumber.toUtf8().toHex()));
}

StoreOutcome DayTableStore::Write(const QString &networkNumber, const QByteArray &digest,
                                  const std::vector<TransRow> &rows)
{
    StoreOutcome out;
    int &failedRow = out.failedRow;
    QString &error = out.error;
    std::map<QDate, OpenDay> days;
    auto undoCreated = [&] {
        for (auto &[date, day] : days) {
            day.table.reset();
            if (day.created)
                QFile::remove(db::Table::find(dir_, tables::dayTableName(date)));
        }
    };

    for (size_t i = 0; i < rows.size(); ++i) {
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
            undoCreated();
            return out;
        }
    }

    Note note;
    note.digest = digest;
    for (const auto &[date, day] : days)
        note.tables.push_back({day.table->name(), day.table->recordCount()});
    const QString notePath = NotePath(networkNumber);
    if (!writeNote(notePath, note)) {
        failedRow = 0;
        error = QStringLiteral("cannot write %1").arg(notePath);
        out.table = days.begin()->second.table->name();
        undoCreated();
        return out;
    }

    std::vector<std::pair<db::Table *, quint32>> written;
    for (size_t i = 0; i < rows.size(); ++i) {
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
            undoCreated();
            QFile::remove(notePath);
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
