#pragma once

// Taking part in a login storm (bench/storm.c): a program says it is ready, waits for the
// common start, makes its one lookup, and says when it had the answer.

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <unistd.h>

// Whether the program runs in a storm; if so, returns once the storm starts.
inline bool stormStart()
{
    if (!std::getenv("LOGINGATE_BENCH_STORM"))
        return false;
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    // The start is the end of standard input, for every program of the storm at once.
    char buffer[64];
    while (read(0, buffer, sizeof buffer) > 0) {
    }
    return true;
}

// Says when the answer came, and ends the program there: on one machine, the shutdown of one
// program would take time from the others, as the desks' own shutdowns do not.
[[noreturn]] inline void stormAnswered(bool answered)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::printf("%s %lld\n", answered ? "answered" : "failed",
                static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000);
    std::fflush(stdout);
    _exit(answered ? 0 : 1);
}
