#pragma once
// The day tables as the transaction download writes them: one table per date in the database
// directory, created with its first row; an answer's rows are stored all or none.

#include "server/link/transactions.h"

#include <QString>

namespace server {

class DayTableStore : public TransactionStore {
public:
    explicit DayTableStore(QString databaseDir) : dir_(std::move(databaseDir)) {}

    std::optional<ControllerDoors> Doors(const QString &networkNumber) override;
    // Every day table the rows need is made and opened before the first row is written; a row
    // that fails takes the rows written before it back out (marked deleted, which every reader
    // passes over), and day tables made for the answer are removed again.
    bool StoreAnswer(const std::vector<TransRow> &rows, int &failedRow, QString &error) override;

private:
    QString dir_;
};

} // namespace server
