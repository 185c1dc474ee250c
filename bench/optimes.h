#pragma once

// The time of each operation of a benchmark loop, and their median: a burst of load on the
// machine that slows a few operations does not move it, as it moves a mean. Each operation is
// timed twice: by the wall clock, and by the processor time of the process (user and system),
// which leaves out the time it waited for a processor that another program held.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <time.h>

class OpTimes
{
public:
    explicit OpTimes(int count)
    {
        m_wall.reserve(size_t(count));
        m_cpu.reserve(size_t(count));
    }

    void start()
    {
        m_cpuStart = cpuNow();
        m_start = std::chrono::steady_clock::now();
    }
    void stop()
    {
        const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - m_start;
        m_wall.push_back(spent.count());
        m_cpu.push_back(cpuNow() - m_cpuStart);
    }

    // In microseconds.
    double median() { return medianOf(m_wall); }
    double cpuMedian() { return medianOf(m_cpu); }

    // The line the benchmark script reads: the wall time's median, then the processor time's.
    void print() { std::printf("%.3f %.3f\n", median(), cpuMedian()); }

private:
    static double cpuNow()
    {
        timespec t;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
    }

    static double medianOf(std::vector<double> &v)
    {
        if (v.empty())
            return 0;
        const auto mid = v.begin() + v.size() / 2;
        std::nth_element(v.begin(), mid, v.end());
        if (v.size() % 2)
            return *mid;
        return (*mid + *std::max_element(v.begin(), mid)) / 2;
    }

    std::chrono::steady_clock::time_point m_start;
    double m_cpuStart = 0;
    std::vector<double> m_wall, m_cpu;
};
