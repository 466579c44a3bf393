#pragma once
// The day tables of a run read ahead of it on a few threads (the folder source's own helper).

#include "platform/db/sqlsums.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

namespace reports {

// Day tables read ahead of the run on a few threads, each file read and walked once; the run
// takes them in its own order and answers their texts on its own thread, where it polls. The
// threads are the process's, started by its first run that needs them and kept for the later
// ones: a run starts none of its own and its end waits for none to end.
class ReadAhead {
public:
    struct Job {
        QString path;
        QStringList fields;                      // the key fields of the texts
        QStringList sums;                        // the fields they sum
        std::shared_ptr<const std::vector<db::sqlsums::Ranges>> ranges; // of each condition
    };
    struct Read {
        std::unique_ptr<db::sqlsums::TableSums> sums; // null: the table goes to its texts
        int grouping = -1;
    };

    explicit ReadAhead(std::vector<Job> jobs);
    // The helpers for up to this many tables started now, ahead of the run's ReadAhead, so that
    // they are ready (their memory made) once its tables are known.
    static void prepare(size_t tables);
    // Once no helper reads any more of its tables: none is open after the run.
    ~ReadAhead();
    ReadAhead(const ReadAhead &) = delete;
    ReadAhead &operator=(const ReadAhead &) = delete;

    // Job i once read; each is taken once, in ascending order. Rather than wait, the run reads
    // job i itself when no helper has taken it up, else the next one no helper has.
    Read take(size_t i);

    struct State; // shared with the helpers
private:
    std::shared_ptr<State> s_;
};

} // namespace reports
