#pragma once
// Median, 99th percentile and mean of a benchmark's samples.
#include <algorithm>
#include <cstddef>
#include <vector>

namespace benchstats {

struct Stats {
    double median = 0, p99 = 0, mean = 0;
};

inline Stats stats(std::vector<double> v)
{
    Stats s;
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    s.median = v[v.size() / 2];
    s.p99 = v[std::min(v.size() - 1, size_t(double(v.size()) * 0.99))];
    double sum = 0;
    for (double x : v)
        sum += x;
    s.mean = sum / double(v.size());
    return s;
}

} // namespace benchstats
