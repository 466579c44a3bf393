#pragma once
// The day tables of a run read ahead of it on a few threads (the folder source's own helper).

#include "platform/db/sqlsums.h"

#include <QString>
#include <QStringList>
#include <QThread>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace reports {

// Day tables read ahead of the run on a few threads, each file read and walked once; the run
// takes them in its own order and answers their texts on its own thread, where it polls.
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

    explicit ReadAhead(std::vector<Job> jobs) : jobs_(std::move(jobs)), done_(jobs_.size())
    {
        // The run's own thread reads as well: helpers only where there is enough to share, the
        // first of them starting the others, so that the run starts reading at once.
        helpers_ = std::min<size_t>(size_t(std::clamp(QThread::idealThreadCount() / 2, 1, 4)),
                                    jobs_.empty() ? 0 : (jobs_.size() - 1) / 2);
        if (helpers_ == 0)
            return;
        try {
            first_ = std::thread([this] {
                for (size_t i = 1; i < helpers_; ++i) {
                    try {
                        others_.emplace_back([this] { work(); });
                    } catch (const std::system_error &) {
                        break; // no more threads now: those there are read the rest
                    }
                }
                work();
            });
        } catch (const std::system_error &) {
            // the run's own thread reads them all
        }
    }
    ~ReadAhead()
    {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        if (first_.joinable())
            first_.join();
        for (std::thread &t : others_) // started by the first, which has ended
            t.join();
    }
    ReadAhead(const ReadAhead &) = delete;
    ReadAhead &operator=(const ReadAhead &) = delete;

    // Job i once read; each is taken once, in ascending order. Rather than wait, the run reads
    // job i itself when no helper has taken it up, else the next one no helper has.
    Read take(size_t i)
    {
        std::unique_lock lock(mutex_);
        taken_ = i;
        changed_.notify_all();
        for (;;) {
            if (done_[i]) {
                Read r = std::move(*done_[i]);
                done_[i].reset();
                return r;
            }
            if (next_ <= i || (next_ < jobs_.size() && next_ < taken_ + kAhead)) {
                const size_t j = next_++;
                lock.unlock();
                Read r = read(jobs_[j]);
                if (j == i)
                    return r;
                lock.lock();
                done_[j] = std::move(r);
                continue;
            }
            changed_.wait(lock);
        }
    }

private:
    static constexpr size_t kAhead = 16; // tables read and not yet taken, at most

    void work()
    {
        for (;;) {
            size_t i = 0;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return stop_ || next_ >= jobs_.size() || next_ < taken_ + kAhead; });
                if (stop_ || next_ >= jobs_.size())
                    return;
                i = next_++;
            }
            Read r = read(jobs_[i]);
            {
                std::lock_guard lock(mutex_);
                done_[i] = std::move(r);
            }
            changed_.notify_all();
        }
    }

    static Read read(const Job &job)
    {
        Read r;
        try {
            std::vector<const db::sqlsums::Ranges *> asked;
            for (const db::sqlsums::Ranges &x : *job.ranges)
                asked.push_back(&x);
            r.sums = db::sqlsums::TableSums::readGrouped(job.path, job.fields, job.ranges->front().field(), asked,
                                                         job.sums, r.grouping);
        } catch (const std::exception &) {
            r = Read{}; // out of memory, say: the texts answer it
        }
        return r;
    }

    const std::vector<Job> jobs_; // read by the threads without the lock: never changed
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::optional<Read>> done_;
    size_t next_ = 0;  // the next job a thread takes up
    size_t taken_ = 0; // the job the run waits for or has taken last
    bool stop_ = false;
    size_t helpers_ = 0;
    std::thread first_;
    std::vector<std::thread> others_; // touched by the first helper only, until it has ended
};

} // namespace reports
