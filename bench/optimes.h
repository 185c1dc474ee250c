#pragma once

// The time of each operation of a benchmark loop, and their median: a burst of load on the
// machine that slows a few operations does not move it, as it moves a mean.

#include <algorithm>
#include <chrono>
#include <vector>

class OpTimes
{
public:
    explicit OpTimes(int count) { m_us.reserve(size_t(count)); }

    void start() { m_start = std::chrono::steady_clock::now(); }
    void stop()
    {
        const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - m_start;
        m_us.push_back(spent.count());
    }

    // In microseconds.
    double median()
    {
        if (m_us.empty())
            return 0;
        const auto mid = m_us.begin() + m_us.size() / 2;
        std::nth_element(m_us.begin(), mid, m_us.end());
        if (m_us.size() % 2)
            return *mid;
        return (*mid + *std::max_element(m_us.begin(), mid)) / 2;
    }

private:
    std::chrono::steady_clock::time_point m_start;
    std::vector<double> m_us;
};
