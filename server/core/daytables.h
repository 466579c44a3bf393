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
    // Every day table the rows need is made and opened before the first row is written; a row
    // that fails takes the rows written before it back out (marked deleted, which every reader
    // passes over), and day tables made for the answer are removed again.
    //
    // Exactly once across a kill: a note per controller in the database directory ("unconfirmed_"
    // and the network number in hex, synced to disk at each step) says which day tables the
    // answer goes to and how many records each held before it, then that the answer is stored.
    // A note found stored with an equal digest means the controller sends the answer again
    // because its confirmation never arrived: it is not stored twice. A note found half-way
    // (the program was killed while it wrote) takes that controller's rows of the answer back
    // out before anything else is stored.
    StoreOutcome StoreAnswer(const QString &networkNumber, const QByteArray &digest,
                             const std::vector<TransRow> &rows) override;
    void AnswerConfirmed(const QString &networkNumber) override;

    // The note of the controller's answer, as a file path.
    QString NotePath(const QString &networkNumber) const;

private:
    StoreOutcome Write(const QString &networkNumber, const QByteArray &digest, const std::vector<TransRow> &rows);
    QString dir_;
    std::unique_ptr<db::Database> base_;
};

} // namespace server
