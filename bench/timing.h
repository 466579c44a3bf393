#pragma once
// Wall-clock figures of a benchmark: the least of its runs, with the median beside it.

#include <QElapsedTimer>

#include <algorithm>
#include <functional>
#include <vector>

namespace benchtiming {

struct Figure {
    double min = 0, median = 0;
};

inline Figure figure(std::vector<double> s)
{
    std::sort(s.begin(), s.end());
    return {s.front(), s[s.size() / 2]};
}

inline double seconds(const std::function<void()> &work)
{
    QElapsedTimer t;
    t.start();
    work();
    return double(t.nsecsElapsed()) / 1e9;
}

inline Figure timed(int runs, const std::function<void()> &work)
{
    std::vector<double> s;
    for (int i = 0; i < runs; ++i)
        s.push_back(seconds(work));
    return figure(s);
}

} // namespace benchtiming
