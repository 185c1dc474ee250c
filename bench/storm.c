/* A login storm: N copies of a program started as separate processes, each ready and waiting,
 * then let go at one moment; the time from that moment to each one's answer.
 *   storm N PROGRAM [ARGUMENTS...]
 * Prints "P50_MS P99_MS ANSWERED" on one line. The program takes part through bench/storm.h. */

#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int compare(const void *a, const void *b)
{
    const long long x = *(const long long *)a, y = *(const long long *)b;
    return (x > y) - (x < y);
}

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    const int n = atoi(argv[1]);
    int go[2], said[2];
    if (n < 1 || pipe(go) != 0 || pipe(said) != 0)
        return 2;
    setenv("LOGINGATE_BENCH_STORM", "1", 1);
    pid_t *pids = calloc((size_t)n, sizeof *pids);
    for (int i = 0; i < n; ++i) {
        pids[i] = fork();
        if (pids[i] == 0) {
            dup2(go[0], 0);
            dup2(said[1], 1);
            close(go[0]);
            close(go[1]);
            close(said[0]);
            close(said[1]);
            execv(argv[2], argv + 2);
            _exit(127);
        }
        if (pids[i] < 0)
            return 1;
    }
    close(go[0]);
    close(said[1]);
    FILE *lines = fdopen(said[0], "r");
    char line[256];
    int ready = 0, answered = 0, failed = 0;
    while (ready < n && fgets(line, sizeof line, lines))
        ready += strcmp(line, "ready\n") == 0;
    if (ready < n) {
        fprintf(stderr, "storm: only %d of %d programs became ready\n", ready, n);
        return 1;
    }
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    close(go[1]);
    const long long start_us = (long long)start.tv_sec * 1000000 + start.tv_nsec / 1000;
    long long *times = calloc((size_t)n, sizeof *times);
    while (answered + failed < n && fgets(line, sizeof line, lines)) {
        long long at = 0;
        if (sscanf(line, "answered %lld", &at) == 1)
            times[answered++] = at - start_us;
        else if (strncmp(line, "failed", 6) == 0)
            ++failed;
    }
    for (int i = 0; i < n; ++i)
        waitpid(pids[i], NULL, 0);
    if (answered == 0) {
        printf("0 0 0\n");
        return 1;
    }
    qsort(times, (size_t)answered, sizeof *times, compare);
    /* Nearest rank. */
    const int p50 = (answered * 50 + 99) / 100 - 1, p99 = (answered * 99 + 99) / 100 - 1;
    printf("%.1f %.1f %d\n", times[p50] / 1000.0, times[p99] / 1000.0, answered);
    return failed ? 1 : 0;
}
