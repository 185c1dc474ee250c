#pragma once

// Taking part in a login storm (bench/storm.c) or a morning (bench/morning.c): a program makes
// its one lookup and says when it had the answer. In a storm it first says it is ready and
// waits for the common start; in a morning it was started at its own time and begins at once.

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <unistd.h>

// Whether the program makes one lookup for a storm or a morning; in a storm, returns once the
// storm starts.
inline bool stormStart()
{
    if (std::getenv("LOGINGATE_BENCH_LOOKUP"))
        return true;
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
// program would take time from the others, as the desks' own shutdowns do not. In a morning the
// line ends with the lookup's number, which the driver gave it.
[[noreturn]] inline void stormAnswered(bool answered)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const char *number = std::getenv("LOGINGATE_BENCH_LOOKUP");
    std::printf("%s %lld%s%s\n", answered ? "answered" : "failed",
                static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000, number ? " " : "",
                number ? number : "");
    std::fflush(stdout);
    _exit(answered ? 0 : 1);
}
