/* A program's runs from start to end, one after another: the cost of a process that a desk
 * starts for each login (the lookup's helper), or of a bare start of one that links the same
 * libraries.
 *   spawn_times COUNT INPUT EXPECT PROGRAM [ARGS...]
 * Each run gets the file INPUT on its standard input (a request for the helper; /dev/null for a
 * bare start), and its standard output must begin with EXPECT (may be empty). A run lasts from
 * its spawn until it has ended and been reaped, after its output was read to the end. Prints the
 * median wall time and the median processor time of the run's process (user and system, from
 * wait4) in microseconds. Exits 1 when a run fails or answers otherwise. */

#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static double now_us(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

static int compare(const void *a, const void *b)
{
    const double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

static double median(double *v, int n)
{
    qsort(v, (size_t)n, sizeof *v, compare);
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int main(int argc, char **argv)
{
    if (argc < 5 || atoi(argv[1]) < 1) {
        fputs("usage: spawn_times COUNT INPUT EXPECT PROGRAM [ARGS...]\n", stderr);
        return 2;
    }
    const int count = atoi(argv[1]);
    const char *input = argv[2], *expect = argv[3];
    const size_t expect_size = strlen(expect);
    double *wall = calloc((size_t)count, sizeof *wall), *cpu = calloc((size_t)count, sizeof *cpu);
    if (!wall || !cpu)
        return 1;
    for (int i = 0; i < count; ++i) {
        const int in = open(input, O_RDONLY | O_CLOEXEC);
        int out[2];
        if (in < 0 || pipe2(out, O_CLOEXEC) != 0) {
            perror("spawn_times");
            return 1;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const double start = now_us();
        pid_t pid;
        const int rc = posix_spawn(&pid, argv[4], &actions, NULL, argv + 4, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in);
        close(out[1]);
        if (rc != 0) {
            fprintf(stderr, "spawn_times: cannot start %s: %s\n", argv[4], strerror(rc));
            return 1;
        }
        char answer[256];
        size_t got = 0;
        ssize_t n;
        while ((n = read(out[0], answer + got, sizeof answer - 1 - got)) > 0)
            got += (size_t)n;
        close(out[0]);
        int status;
        struct rusage usage;
        if (wait4(pid, &status, 0, &usage) != pid) {
            perror("spawn_times: wait4");
            return 1;
        }
        wall[i] = now_us() - start;
        cpu[i] = usage.ru_utime.tv_sec * 1e6 + usage.ru_utime.tv_usec + usage.ru_stime.tv_sec * 1e6
            + usage.ru_stime.tv_usec;
        answer[got] = 0;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || got < expect_size
            || memcmp(answer, expect, expect_size) != 0) {
            /* The first line only: an answer never holds a secret, but a cause may run long. */
            answer[strcspn(answer, "\n")] = 0;
            fprintf(stderr, "spawn_times: %s ended with status %d and answered \"%s\"\n", argv[4], status, answer);
            return 1;
        }
    }
    printf("%.3f %.3f\n", median(wall, count), median(cpu, count));
    return 0;
}
