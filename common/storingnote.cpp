/*
 * Writes and reads the line-based storing note and derives from it the day tables that an
 * unfinished write touched. ReadNote takes back what NoteText writes and also accepts table lines
 * without the word "table". StoringTables is built on ReadNote and answers only while the note is
 * still in the storing state.
 */
#include "common/storingnote.h"

#include <QList>

namespace common {

namespace {

constexpr QLatin1StringView kNotePrefix("unconfirmed_");

} // namespace

QString NoteFileName(const QString &networkNumber)
{
    // The network number's UTF-8 bytes go into the name in hex, so any text gives a plain file
    // name; e.g. "12" gives "unconfirmed_3132".
    return kNotePrefix + QString::fromLatin1(networkNumber.toUtf8().toHex());
}

bool IsNoteFileName(QStringView name)
{
    return name.startsWith(kNotePrefix);
}

QString NoteFilePattern()
{
    return kNotePrefix + u'*';
}

QByteArray NoteText(const StoringNote &note)
{
    QByteArray text = note.stored ? "stored\n" : "storing\n";
    text += "kept " + QByteArray::number(note.kept) + '\n';
    for (const QByteArray &r : note.records)
        text += "record " + r.toHex() + '\n';
    for (const StoringNote::Table &t : note.tables)
        text += "table " + t.name.toUtf8() + ';' + QByteArray::number(t.before) + '\n';
    return text;
}

std::optional<StoringNote> ReadNote(QByteArrayView text)
{
    const QList<QByteArray> lines = text.toByteArray().split('\n');
    // Only an exact first line of "stored" or "storing" makes a note.
    if (lines.isEmpty() || (lines[0] != "stored" && lines[0] != "storing"))
        return std::nullopt;
    StoringNote note;
    note.stored = lines[0] == "stored";
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray &line = lines[i];
        if (line.startsWith("kept ")) {
            // A count that does not read gives 0.
            note.kept = line.mid(5).toInt();
        } else if (line.startsWith("record ")) {
            const QByteArray hex = line.mid(7);
            const QByteArray bytes = QByteArray::fromHex(hex);
            // fromHex skips characters it cannot read, so an odd length or a stray character
            // leaves fewer bytes than half the hex. The record is kept anyway and the note marked
            // not whole.
            if (bytes.size() * 2 != hex.size())
                note.recordsWhole = false;
            note.records.push_back(bytes);
        } else {
            // Any other line is taken as a table, with the "table " prefix optional. It needs
            // exactly one ';' and a count that reads, so the empty line after the final newline
            // and names holding ';' are passed over.
            const QList<QByteArray> parts = (line.startsWith("table ") ? line.mid(6) : line).split(';');
            bool ok = false;
            const quint32 before = parts.size() == 2 ? parts[1].toUInt(&ok) : 0;
            if (ok)
                note.tables.push_back({QString::fromUtf8(parts[0]), before});
        }
    }
    return note;
}

std::map<QString, quint32> StoringTables(QByteArrayView text)
{
    std::map<QString, quint32> limits;
    const std::optional<StoringNote> note = ReadNote(text);
    if (!note || note->stored)
        return limits;
    for (const StoringNote::Table &t : note->tables) {
        const QString table = t.name.toLower();
        auto it = limits.find(table);
        // Names are compared lower-cased, and for duplicates the smallest count is kept; e.g.
        // "A.dbf;120" and "a.DBF;90" give {"a.dbf": 90}.
        if (it == limits.end() || t.before < it->second)
            limits[table] = t.before;
    }
    return limits;
}

} // namespace common
