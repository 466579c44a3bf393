#include "reports/engine/readahead.h"

#include <QThread>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace reports {

struct ReadAhead::State {
    explicit State(std::vector<Job> j) : jobs(std::move(j)), done(jobs.size()) {}

    static constexpr size_t kAhead = 16; // tables read and not yet taken, at most

    // A helper's share: jobs until none is left or the run has ended.
    void work()
    {
        for (;;) {
            size_t i = 0;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return stop || next >= jobs.size() || next < taken + kAhead; });
                if (stop || next >= jobs.size())
                    return;
                i = next++;
            }
            Read r = read(jobs[i]);
            {
                std::lock_guard lock(mutex);
                done[i] = std::move(r);
            }
            changed.notify_all();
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

    const std::vector<Job> jobs; // read by the threads without the lock: never changed
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::optional<Read>> done;
    size_t next = 0;    // the next job a thread takes up
    size_t taken = 0;   // the job the run waits for or has taken last
    bool stop = false;
    int helping = 0;    // helpers within work()
};

namespace {

// The process's helper threads. The first is started by the run that asks for it, and each new
// one starts two more until there are as many as a run has asked for, so that the run starts
// reading at once and the last starts soon after it. Never ended: idle, they wait; the process's
// end takes them.
class Helpers {
public:
    static Helpers &instance()
    {
        static Helpers *const helpers = new Helpers; // never destroyed: threads may outlive statics
        return *helpers;
    }

    // Threads for n helpers started, none given work.
    void prepare(size_t n)
    {
        size_t first = 0;
        {
            std::lock_guard lock(mutex_);
            wanted_ = std::max(wanted_, n);
            first = claim(started_ == 0 ? 1 : 0);
        }
        spawn(first);
        work_.notify_one(); // one that there is starts the others
    }

    // n helpers for s, once threads are free.
    void help(const std::shared_ptr<ReadAhead::State> &s, size_t n)
    {
        size_t first = 0;
        {
            std::lock_guard lock(mutex_);
            for (size_t i = 0; i < n; ++i)
                queue_.push_back(s);
            wanted_ = std::max(wanted_, n);
            first = claim(started_ == 0 ? 1 : 0);
        }
        spawn(first);
        work_.notify_all();
    }

    // s's helpers not yet begun, taken back.
    void withdraw(const ReadAhead::State *s)
    {
        std::lock_guard lock(mutex_);
        queue_.erase(std::remove_if(queue_.begin(), queue_.end(), [&](const auto &q) { return q.get() == s; }),
                     queue_.end());
    }

private:
    // Up to n more threads counted as started, with the lock held; they are made by spawn()
    // without it: making a thread takes long enough to hold up a run waiting for the lock.
    size_t claim(size_t n)
    {
        n = std::min(n, wanted_ > started_ ? wanted_ - started_ : 0);
        started_ += n;
        return n;
    }
    void spawn(size_t n)
    {
        for (size_t i = 0; i < n; ++i) {
            try {
                std::thread([this] { loop(); }).detach();
            } catch (const std::system_error &) {
                // no more threads now: those there are (or the run itself) read
                std::lock_guard lock(mutex_);
                started_ -= n - i;
                wanted_ = started_;
                return;
            }
        }
    }

    void loop()
    {
        size_t more = 0;
        {
            std::lock_guard lock(mutex_);
            more = claim(2);
        }
        spawn(more); // the others first, then this one's own memory
        db::sqlsums::TableSums::prepareThread();
        std::unique_lock lock(mutex_);
        for (;;) {
            if ((more = claim(2)) > 0) {
                lock.unlock();
                spawn(more);
                lock.lock();
            }
            work_.wait(lock, [&] { return !queue_.empty() || started_ < wanted_; });
            if (queue_.empty())
                continue;
            std::shared_ptr<ReadAhead::State> s = std::move(queue_.front());
            queue_.pop_front();
            {
                std::lock_guard state(s->mutex); // counted before withdraw() can miss it
                ++s->helping;
            }
            lock.unlock();
            s->work();
            {
                std::lock_guard state(s->mutex);
                --s->helping;
            }
            s->changed.notify_all();
            s.reset();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable work_;
    std::deque<std::shared_ptr<ReadAhead::State>> queue_;
    size_t started_ = 0;
    size_t wanted_ = 0;
};

} // namespace

namespace {
// The run's own thread reads as well: helpers only where there is enough to share.
size_t helpersFor(size_t tables)
{
    return std::min<size_t>(size_t(std::clamp(QThread::idealThreadCount() / 2, 1, 4)), tables == 0 ? 0 : (tables - 1) / 2);
}
} // namespace

void ReadAhead::prepare(size_t tables)
{
    if (const size_t n = helpersFor(tables); n > 0)
        Helpers::instance().prepare(n);
}

ReadAhead::ReadAhead(std::vector<Job> jobs) : s_(std::make_shared<State>(std::move(jobs)))
{
    if (const size_t helpers = helpersFor(s_->jobs.size()); helpers > 0)
        Helpers::instance().help(s_, helpers);
}

ReadAhead::~ReadAhead()
{
    Helpers::instance().withdraw(s_.get());
    std::unique_lock lock(s_->mutex);
    s_->stop = true;
    s_->changed.notify_all();
    s_->changed.wait(lock, [&] { return s_->helping == 0; });
}

ReadAhead::Read ReadAhead::take(size_t i)
{
    State &s = *s_;
    std::unique_lock lock(s.mutex);
    s.taken = i;
    s.changed.notify_all();
    for (;;) {
        if (s.done[i]) {
            Read r = std::move(*s.done[i]);
            s.done[i].reset();
            return r;
        }
        if (s.next <= i || (s.next < s.jobs.size() && s.next < s.taken + State::kAhead)) {
            const size_t j = s.next++;
            lock.unlock();
            Read r = State::read(s.jobs[j]);
            if (j == i)
                return r;
            lock.lock();
            s.done[j] = std::move(r);
            continue;
        }
        s.changed.wait(lock);
    }
}

} // namespace reports
