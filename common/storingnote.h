#pragma once
// The note a site keeps of a controller's answer while its records go into the day tables
// ("unconfirmed_<hex>" in the database folder), written and read here only: the day tables'
// writer takes half-written rows back by it, the shipper leaves those rows for the next pass.
//
//     storing\n             or "stored\n": the rows of this write may still be half written
//     kept 3\n              the leading records stored by an earlier write
//     record <hex>\n        each record of the answer, in the controller's order
//     table 20260301.dbf;120\n   each day table written, with the records it held before
//
// A note of an earlier version names its tables without the word "table".

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <map>
#include <optional>
#include <vector>

namespace common {

// The note's file name of a controller ("unconfirmed_" and its network number's bytes in hex),
// whether a file name is a note's, and the pattern that lists them in a folder.
QString NoteFileName(const QString &networkNumber);
bool IsNoteFileName(QStringView name);
QString NoteFilePattern();

struct StoringNote {
    bool stored = false;
    int kept = 0;
    std::vector<QByteArray> records;  // each record's bytes as written
    bool recordsWhole = true;         // every record line could be read
    struct Table {
        QString name;
        quint32 before = 0;
    };
    std::vector<Table> tables;
};

QByteArray NoteText(const StoringNote &note);
// nullopt for anything that is not such a note; a table line whose count does not read is
// passed over.
std::optional<StoringNote> ReadNote(QByteArrayView text);

// While a note says "storing": each table it names (lower case) with the fewest records it held
// before; empty otherwise.
std::map<QString, quint32> StoringTables(QByteArrayView note);

} // namespace common
