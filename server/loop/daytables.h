#pragma once
// The day tables as the transaction download writes them: one table per date in the database
// directory, created with its first row; an answer's rows are stored all or none.

#include "server/link/transactions.h"

#include <QString>

#include <memory>

namespace db {
class Database;
}

namespace server {

class DayTableStore : public TransactionStore {
public:
    // Opens a connection of its own: made on the thread that downloads.
    explicit DayTableStore(QString databaseDir);
    ~DayTableStore() override;

    std::optional<ControllerDoors> Doors(const QString &networkNumber) override;
    // Every day table the rows need is made and opened before the first row is written, and the
    // rows are synced to disk before the answer counts as stored. A write or sync that fails
    // takes every row of the answer back out by what the note records (marked deleted, which
    // every reader passes over, and synced), and day tables made for the answer are removed again.
    //
    // Exactly once across a kill: a note per controller in the database directory ("unconfirmed_"
    // and the network number in hex, synced to disk at each step) holds the records of the answer
    // and says which day tables it goes to and how many records each held before it, then that
    // the answer is stored. An answer that begins with the records of a stored note comes from a
    // controller that never got their confirmation: those records are not stored twice, only
    // the ones after them. An answer that begins otherwise means the controller took the
    // confirmation and moved on. A note found half-way (the program was killed while it wrote)
    // takes that controller's rows of the write back out before anything else is stored.
    StoreOutcome StoreAnswer(const QString &networkNumber, const std::vector<TransRow> &rows) override;
    void AnswerConfirmed(const QString &networkNumber, int records) override;

    // The note of the controller's answer, as a file path.
    QString NotePath(const QString &networkNumber) const;

private:
    // Stores rows from skip on: the ones before it are in the day tables already.
    StoreOutcome Write(const QString &networkNumber, const std::vector<TransRow> &rows, size_t skip);
    QString dir_;
    std::unique_ptr<db::Database> base_;
};

} // namespace server
