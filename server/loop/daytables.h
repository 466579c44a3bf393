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
    bool StoreAnswer(const std::vector<TransRow> &rows, int &failedRow, QString &error) override;

private:
    QString dir_;
    std::unique_ptr<db::Database> base_;
};

} // namespace server
