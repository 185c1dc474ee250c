/* A school's morning: lookups arrive as classes of desks, each lookup a process of its own started
 * at its time on a timetable, as a desk starts the gate when a student sits down. A class spreads
 * its starts evenly over SPREAD ms and a new class begins every INTERVAL ms.
 *   morning [-n STUDENTS] [-c CLASS] [-s SPREAD_MS] [-i INTERVAL_MS] [-l LIMIT_S] [-W WINDOW_S]
 *           [-m MAX_ALIVE] [-p SAMPLE_MS] [-f COMMAND] [-e ERRORS_FILE] [-w NAME=PID]...
 *           -- PROGRAM [ARGS...]
 * Each lookup runs PROGRAM with LOGINGATE_BENCH_LOOKUP set to its number and reports its answer
 * through bench/storm.h; "{}" in an argument becomes the student's number, from 1. Standard error
 * of the lookups goes to ERRORS_FILE (default: this program's own).
 *
 * COMMAND runs (sh -c) when half the students have started: the fault. The lookups started in the
 * WINDOW_S seconds after it (default 30) are reported on their own. A lookup without an answer
 * LIMIT_S seconds (default 60) after its start is killed and counted as refused.
 *
 * When a start is due while MAX_ALIVE lookups (default 400) are still running, the machine has
 * fallen so far behind that each new process only slows the others (and takes memory): the
 * morning stops there, the running lookups are killed, and they and the students not started
 * count as refused.
 *
 * Every SAMPLE_MS (default 1000) it reads from /proc the processor time of each watched process
 * with its children (a server with its backends) and of the machine, and reports the busiest
 * sample and the mean.
 *
 * The start of a lookup is the moment it is forked; its answer, the time it reports itself (both
 * CLOCK_MONOTONIC). How late each start was against the timetable is reported as the lag: a
 * driver that falls behind would spread the load more kindly than the timetable asks. It forks
 * rather than spawns: a spawn waits until the new process has run as far as its exec, which on a
 * busy machine can take longer than the 50 ms between two desks. For the same reason it raises
 * its own priority when it may (as root), while the lookups run at the priority it was given:
 * the timetable stands for the desks' own clocks, which this machine's load does not delay.
 *
 * Prints, one figure per line (times in ms, processor time in % of one core):
 *   students N / answered N / refused N / killed N
 *   stopped STARTED ALIVE               only when the morning stopped at MAX_ALIVE
 *   all P50 P95 P99 MAX                 the answered lookups' start-to-answer
 *   fault STARTED ANSWERED REFUSED P50 P95 P99 MAX
 *   fault_command_ms MS EXIT_STATUS
 *   span_s S / rate R                   first start to the end of the last lookup; answers per second
 *   lag P50 P95 P99 MAX / fork_us P50 P95 P99 MAX
 *   driver_cpu PCT                      this program's own processor time over the span
 *   driver_nice N                       the priority it ran at (the lookups at their own)
 *   lookups_cpu PCT MS                  its lookups' (with the fault command's), over the span
 *                                       and in ms for each lookup started
 *   cpu NAME PEAK MEAN                  for each watched process, and "machine" (% of all cores)
 * Exits 0 when every lookup ended (answered or not), 1 on a failure of its own. */

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

enum state { WAITING, RUNNING, ENDED };

struct lookup
{
    long long scheduled, started, answered; /* µs; answered is 0 without an answer */
    long long fork_us;
    pid_t pid;
    enum state state;
    int reported; /* it said "answered" or "failed" */
    int killed;
};

struct watch
{
    const char *name;
    pid_t pid;
    long long last_ticks;
    double peak, sum;
    int samples;
};

static volatile sig_atomic_t stop_asked;

static void on_stop(int sig)
{
    (void)sig;
    stop_asked = 1;
}

static void on_child(int sig)
{
    (void)sig;
}

static long long now_us(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

/* The timetable, for sorting the students by their start: classes overlap. */
static const struct lookup *timetable;

static int by_start(const void *a, const void *b)
{
    const int x = *(const int *)a, y = *(const int *)b;
    const long long tx = timetable[x].scheduled, ty = timetable[y].scheduled;
    return tx != ty ? (tx > ty) - (tx < ty) : (x > y) - (x < y);
}

static int compare(const void *a, const void *b)
{
    const long long x = *(const long long *)a, y = *(const long long *)b;
    return (x > y) - (x < y);
}

/* Nearest rank, of a sorted array. */
static long long rank(const long long *v, int n, int percent)
{
    if (n == 0)
        return 0;
    return v[(n * percent + 99) / 100 - 1];
}

static void print_quantiles(const char *label, long long *v, int n, double unit)
{
    qsort(v, (size_t)n, sizeof *v, compare);
    printf("%s %.1f %.1f %.1f %.1f\n", label, rank(v, n, 50) / unit, rank(v, n, 95) / unit, rank(v, n, 99) / unit,
           n ? v[n - 1] / unit : 0.0);
}

/* utime + stime + cutime + cstime of a process, in clock ticks; -1 when it is gone. */
static long long process_ticks(pid_t pid)
{
    char path[64], buffer[1024];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const ssize_t got = read(fd, buffer, sizeof buffer - 1);
    close(fd);
    if (got <= 0)
        return -1;
    buffer[got] = 0;
    /* The name in parentheses may hold blanks: the fields start after its last ')'. */
    const char *p = strrchr(buffer, ')');
    if (!p)
        return -1;
    long long utime, stime, cutime, cstime;
    if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lld %lld %lld %lld", &utime, &stime, &cutime,
               &cstime) != 4)
        return -1;
    return utime + stime + cutime + cstime;
}

/* A process with its live children: the backends of a server, whose time moves to the server's
 * own count of its children's time as each one is reaped. */
static long long family_ticks(pid_t pid)
{
    long long total = process_ticks(pid);
    if (total < 0)
        return -1;
    char path[64], buffer[8192];
    snprintf(path, sizeof path, "/proc/%d/task/%d/children", (int)pid, (int)pid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return total;
    const ssize_t got = read(fd, buffer, sizeof buffer - 1);
    close(fd);
    if (got <= 0)
        return total;
    buffer[got] = 0;
    char *end = buffer;
    for (;;) {
        char *start = end;
        const long child = strtol(start, &end, 10);
        if (end == start)
            break;
        const long long t = process_ticks((pid_t)child);
        if (t > 0)
            total += t;
    }
    return total;
}

/* Busy and total ticks of all the machine's processors. */
static int machine_ticks(long long *busy, long long *total)
{
    FILE *f = fopen("/proc/stat", "re");
    if (!f)
        return -1;
    long long v[10] = {0};
    const int n = fscanf(f, "cpu %lld %lld %lld %lld %lld %lld %lld %lld %lld %lld", &v[0], &v[1], &v[2], &v[3], &v[4],
                         &v[5], &v[6], &v[7], &v[8], &v[9]);
    fclose(f);
    if (n < 4)
        return -1;
    /* guest and guest_nice are counted in user and nice already. */
    *total = v[0] + v[1] + v[2] + v[3] + v[4] + v[5] + v[6] + v[7];
    *busy = *total - v[3] - v[4];
    return 0;
}

/* The signals' state a new process starts with, and the descriptors it is given. */
struct start
{
    sigset_t mask;
    int in, out, err;
    int nice;
};

static pid_t start_process(const struct start *how, const char *path, char *const *args, char *const *env)
{
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    dup2(how->in, 0);
    dup2(how->out, 1);
    dup2(how->err, 2);
    /* Handlers would survive until the exec, and an ignored SIGINT (a background job) beyond it. */
    const int defaults[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGPIPE};
    for (size_t i = 0; i < sizeof defaults / sizeof *defaults; ++i)
        signal(defaults[i], SIG_DFL);
    sigprocmask(SIG_SETMASK, &how->mask, NULL);
    setpriority(PRIO_PROCESS, 0, how->nice);
    execve(path, args, env);
    dprintf(2, "morning: cannot start %s: %s\n", path, strerror(errno));
    _exit(127);
}

static double cpu_seconds(const struct rusage *r)
{
    return r->ru_utime.tv_sec + r->ru_stime.tv_sec + (r->ru_utime.tv_usec + r->ru_stime.tv_usec) / 1e6;
}

static void usage(void)
{
    fputs("usage: morning [-n STUDENTS] [-c CLASS] [-s SPREAD_MS] [-i INTERVAL_MS] [-l LIMIT_S] [-W WINDOW_S]\n"
          "               [-m MAX_ALIVE] [-p SAMPLE_MS] [-f COMMAND] [-e ERRORS_FILE] [-w NAME=PID]...\n"
          "               -- PROGRAM [ARGS...]\n",
          stderr);
}

int main(int argc, char **argv)
{
    int students = 10000, class_size = 40, spread_ms = 2000, interval_ms = 1200, limit_s = 60, window_s = 30;
    int sample_ms = 1000, max_alive = 400;
    const char *fault_command = NULL, *errors_file = NULL;
    struct watch watches[16];
    int nwatches = 0, opt;
    while ((opt = getopt(argc, argv, "+n:c:s:i:l:W:m:p:f:e:w:")) != -1) {
        switch (opt) {
        case 'n': students = atoi(optarg); break;
        case 'c': class_size = atoi(optarg); break;
        case 's': spread_ms = atoi(optarg); break;
        case 'i': interval_ms = atoi(optarg); break;
        case 'l': limit_s = atoi(optarg); break;
        case 'W': window_s = atoi(optarg); break;
        case 'm': max_alive = atoi(optarg); break;
        case 'p': sample_ms = atoi(optarg); break;
        case 'f': fault_command = optarg; break;
        case 'e': errors_file = optarg; break;
        case 'w': {
            char *equals = strchr(optarg, '=');
            if (!equals || nwatches == (int)(sizeof watches / sizeof *watches)) {
                usage();
                return 2;
            }
            watches[nwatches++] = (struct watch){strndup(optarg, (size_t)(equals - optarg)), (pid_t)atoi(equals + 1),
                                                 -1, 0, 0, 0};
            break;
        }
        default: usage(); return 2;
        }
    }
    if (optind >= argc || students < 1 || class_size < 1 || spread_ms < 0 || interval_ms < 1 || limit_s < 1
        || max_alive < 1 || sample_ms < 10) {
        usage();
        return 2;
    }
    char **program = argv + optind;
    const int nargs = argc - optind;

    /* SIGCHLD and the stop signals are blocked except while waiting in ppoll, so that none is
     * lost between a check and the wait. */
    sigset_t blocked, waiting;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGCHLD);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGHUP);
    sigprocmask(SIG_BLOCK, &blocked, &waiting);
    sigdelset(&waiting, SIGCHLD);
    sigdelset(&waiting, SIGINT);
    sigdelset(&waiting, SIGTERM);
    sigdelset(&waiting, SIGHUP);
    struct sigaction sa = {0};
    sa.sa_handler = on_stop;
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGHUP, &sa, NULL);
    sa.sa_handler = on_child;
    sa.sa_flags = SA_NOCLDSTOP;
    sigaction(SIGCHLD, &sa, NULL);

    int answers[2];
    if (pipe2(answers, O_CLOEXEC) != 0) {
        perror("morning: pipe");
        return 1;
    }
    fcntl(answers[0], F_SETFL, O_NONBLOCK);
    const int errors = errors_file ? open(errors_file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : 2;
    if (errors < 0) {
        perror(errors_file);
        return 1;
    }

    /* Everything a start needs is made before the first one, so that a start costs the fork. */
    const int nothing = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (nothing < 0) {
        perror("/dev/null");
        return 1;
    }
    errno = 0;
    const int given_nice = getpriority(PRIO_PROCESS, 0);
    if (errno == 0)
        setpriority(PRIO_PROCESS, 0, given_nice - 10);
    struct start lookup_start = {.in = nothing, .out = answers[1], .err = errors, .nice = given_nice};
    sigemptyset(&lookup_start.mask);
    /* The fault command's output goes with the lookups' errors, never into the answers. */
    struct start fault_start = lookup_start;
    fault_start.out = errors;

    int nenv = 0;
    for (char **e = environ; *e; ++e)
        ++nenv;
    char **env = calloc((size_t)nenv + 2, sizeof *env);
    int kept = 0;
    for (char **e = environ; *e; ++e)
        if (strncmp(*e, "LOGINGATE_BENCH_STORM=", 22) != 0 && strncmp(*e, "LOGINGATE_BENCH_LOOKUP=", 23) != 0)
            env[kept++] = *e;
    char number_variable[64];
    env[kept] = number_variable;
    env[kept + 1] = NULL;

    /* The arguments with "{}", remade for each student. */
    char **args = calloc((size_t)nargs + 1, sizeof *args);
    char **patterns = calloc((size_t)nargs, sizeof *patterns);
    for (int a = 0; a < nargs; ++a) {
        args[a] = program[a];
        if (strstr(program[a], "{}")) {
            patterns[a] = program[a];
            args[a] = malloc(strlen(program[a]) + 16);
        }
    }

    long pid_max = 4194304;
    FILE *pm = fopen("/proc/sys/kernel/pid_max", "re");
    if (pm) {
        if (fscanf(pm, "%ld", &pid_max) != 1)
            pid_max = 4194304;
        fclose(pm);
    }
    int *slot_of_pid = calloc((size_t)pid_max + 1, sizeof *slot_of_pid); /* index + 1 */
    struct lookup *lookups = calloc((size_t)students, sizeof *lookups);
    if (!env || !args || !patterns || !slot_of_pid || !lookups) {
        fputs("morning: out of memory\n", stderr);
        return 1;
    }

    const long long t0 = now_us() + 100000;
    for (int i = 0; i < students; ++i)
        lookups[i].scheduled = t0 + (long long)(i / class_size) * interval_ms * 1000
                               + (long long)(i % class_size) * spread_ms * 1000 / class_size;
    /* A class's starts run on past the start of the next class: the starts in time order. */
    int *order = calloc((size_t)students, sizeof *order);
    if (!order) {
        fputs("morning: out of memory\n", stderr);
        return 1;
    }
    for (int i = 0; i < students; ++i)
        order[i] = i;
    timetable = lookups;
    qsort(order, (size_t)students, sizeof *order, by_start);
    const int fault_at = students / 2;
    long long fault_time = 0, fault_ended = 0;
    int fault_status = -1;
    pid_t fault_pid = 0;

    const long ticks_per_second = sysconf(_SC_CLK_TCK);
    long long machine_busy = -1, machine_total = 0;
    double machine_peak = 0, machine_sum = 0;
    int machine_samples = 0;
    long long next_sample = t0, sampled_at = 0;

    char line_buffer[4096];
    size_t buffered = 0;
    int next = 0, running = 0, pipe_open = 1, failure = 0; /* next: in the order of the starts */
    int oldest = 0; /* no lookup started before it can be past the limit */
    int overrun = 0;
    const long long limit_us = (long long)limit_s * 1000000;

    while (!stop_asked && !overrun && (next < students || running > 0 || pipe_open || (fault_pid && !fault_ended))) {
        long long now = now_us();

        /* The starts that are due. */
        while (next < students && now >= lookups[order[next]].scheduled) {
            if (running >= max_alive) {
                overrun = running;
                break;
            }
            if (next == fault_at && fault_command) {
                char *sh[] = {"sh", "-c", (char *)fault_command, NULL};
                fault_time = now_us();
                fault_pid = start_process(&fault_start, "/bin/sh", sh, env);
                if (fault_pid < 0) {
                    perror("morning: the fault command");
                    fault_pid = 0;
                    failure = 1;
                }
            }
            const int number = order[next];
            struct lookup *l = &lookups[number];
            snprintf(number_variable, sizeof number_variable, "LOGINGATE_BENCH_LOOKUP=%d", number);
            for (int a = 0; a < nargs; ++a) {
                if (!patterns[a])
                    continue;
                const char *at = strstr(patterns[a], "{}");
                sprintf(args[a], "%.*s%d%s", (int)(at - patterns[a]), patterns[a], number + 1, at + 2);
            }
            l->started = now_us();
            l->pid = start_process(&lookup_start, program[0], args, env);
            l->fork_us = now_us() - l->started;
            if (l->pid < 0) {
                fprintf(stderr, "morning: cannot start %s: %s\n", program[0], strerror(errno));
                l->state = ENDED;
                failure = 1;
            } else {
                l->state = RUNNING;
                if (l->pid <= pid_max)
                    slot_of_pid[l->pid] = number + 1;
                ++running;
            }
            ++next;
            now = now_us();
        }
        if (next == students && answers[1] >= 0) {
            close(answers[1]);
            answers[1] = -1;
        }

        /* The processor time of the watched processes and of the machine. */
        if (now >= next_sample) {
            const double seconds = sampled_at ? (now - sampled_at) / 1e6 : 1;
            sampled_at = now;
            for (int w = 0; w < nwatches; ++w) {
                const long long t = family_ticks(watches[w].pid);
                if (t >= 0 && watches[w].last_ticks >= 0) {
                    const long long d = t > watches[w].last_ticks ? t - watches[w].last_ticks : 0;
                    const double pct = 100.0 * d / ticks_per_second / seconds;
                    if (pct > watches[w].peak)
                        watches[w].peak = pct;
                    watches[w].sum += pct;
                    ++watches[w].samples;
                }
                watches[w].last_ticks = t;
            }
            long long busy, total;
            if (machine_ticks(&busy, &total) == 0) {
                if (machine_busy >= 0 && total > machine_total) {
                    const double pct = 100.0 * (busy - machine_busy) / (total - machine_total);
                    if (pct > machine_peak)
                        machine_peak = pct;
                    machine_sum += pct;
                    ++machine_samples;
                }
                machine_busy = busy;
                machine_total = total;
            }
            next_sample += (long long)sample_ms * 1000;
            if (next_sample < now)
                next_sample = now + (long long)sample_ms * 1000;
        }

        /* Lookups past the limit. */
        for (; oldest < next; ++oldest) {
            struct lookup *l = &lookups[order[oldest]];
            if (l->state == RUNNING && !l->reported && !l->killed) {
                if (now - l->started <= limit_us)
                    break;
                kill(l->pid, SIGKILL);
                l->killed = 1;
            }
        }

        /* Wait for the next start, a sample, an answer or an ended process. */
        long long wake = next_sample;
        if (next < students && lookups[order[next]].scheduled < wake)
            wake = lookups[order[next]].scheduled;
        if (running > 0 && now + 100000 < wake)
            wake = now + 100000; /* the limit's check */
        long long wait = wake - now_us();
        if (wait < 0)
            wait = 0;
        struct timespec timeout = {wait / 1000000, (wait % 1000000) * 1000};
        struct pollfd fds = {answers[0], POLLIN, 0};
        const int ready = ppoll(pipe_open ? &fds : NULL, pipe_open ? 1 : 0, &timeout, &waiting);
        if (ready < 0 && errno != EINTR) {
            perror("morning: ppoll");
            failure = 1;
            break;
        }

        /* Answers: "answered TIME NUMBER" or "failed TIME NUMBER". */
        if (pipe_open) {
            for (;;) {
                const ssize_t got = read(answers[0], line_buffer + buffered, sizeof line_buffer - 1 - buffered);
                if (got == 0) {
                    pipe_open = 0;
                    break;
                }
                if (got < 0)
                    break;
                buffered += (size_t)got;
                line_buffer[buffered] = 0;
                char *line = line_buffer, *end;
                while ((end = strchr(line, '\n'))) {
                    *end = 0;
                    char word[16];
                    long long at;
                    int number;
                    if (sscanf(line, "%15s %lld %d", word, &at, &number) == 3 && number >= 0 && number < students
                        && lookups[number].state != WAITING) {
                        lookups[number].reported = 1;
                        if (strcmp(word, "answered") == 0)
                            lookups[number].answered = at;
                    }
                    line = end + 1;
                }
                buffered = strlen(line);
                memmove(line_buffer, line, buffered);
                if (buffered == sizeof line_buffer - 1)
                    buffered = 0; /* a line that is no answer */
            }
        }

        /* Ended processes. */
        int status;
        pid_t pid;
        while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
            if (pid == fault_pid) {
                fault_ended = now_us();
                fault_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                continue;
            }
            if (pid > pid_max || !slot_of_pid[pid])
                continue;
            lookups[slot_of_pid[pid] - 1].state = ENDED;
            slot_of_pid[pid] = 0;
            --running;
        }
    }
    const long long end = now_us();

    if (stop_asked) {
        /* Stopped from outside: end every lookup still running, and the fault command. */
        for (int i = 0; i < students; ++i)
            if (lookups[i].state == RUNNING)
                kill(lookups[i].pid, SIGKILL);
        if (fault_pid && !fault_ended)
            kill(fault_pid, SIGKILL);
        while (waitpid(-1, NULL, 0) > 0) {
        }
        return 1;
    }
    if (overrun) {
        /* The fault command runs to its end: a server half stopped would be no state to leave. */
        for (int i = 0; i < students; ++i)
            if (lookups[i].state == RUNNING && !lookups[i].reported) {
                kill(lookups[i].pid, SIGKILL);
                lookups[i].killed = 1;
            }
        int status;
        pid_t pid;
        while ((pid = waitpid(-1, &status, 0)) > 0)
            if (pid == fault_pid) {
                fault_ended = now_us();
                fault_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
    }

    long long *all = calloc((size_t)students, sizeof *all), *window = calloc((size_t)students, sizeof *window);
    long long *lags = calloc((size_t)students, sizeof *lags), *forks = calloc((size_t)students, sizeof *forks);
    int answered = 0, refused = 0, killed = 0, in_window = 0, window_answered = 0, window_refused = 0, started = 0;
    const long long first = lookups[order[0]].started;
    const long long window_end = fault_time + (long long)window_s * 1000000;
    for (int i = 0; i < students; ++i) {
        const struct lookup *l = &lookups[i];
        if (l->state != WAITING) {
            lags[started] = l->started - l->scheduled;
            forks[started++] = l->fork_us;
        }
        const int in = fault_time && l->state != WAITING && l->started >= fault_time && l->started < window_end;
        in_window += in;
        if (l->answered) {
            all[answered++] = l->answered - l->started;
            if (in)
                window[window_answered++] = l->answered - l->started;
        } else {
            ++refused;
            killed += l->killed;
            window_refused += in;
        }
    }
    printf("students %d\nanswered %d\nrefused %d\nkilled %d\n", students, answered, refused, killed);
    if (overrun)
        printf("stopped %d %d\n", next, overrun);
    print_quantiles("all", all, answered, 1000.0);
    if (fault_time) {
        char label[64];
        snprintf(label, sizeof label, "fault %d %d %d", in_window, window_answered, window_refused);
        print_quantiles(label, window, window_answered, 1000.0);
        printf("fault_command_ms %.1f %d\n", (fault_ended - fault_time) / 1000.0, fault_status);
    }
    const double span = (end - first) / 1e6;
    printf("span_s %.2f\nrate %.2f\n", span, span > 0 ? answered / span : 0.0);
    print_quantiles("lag", lags, started, 1000.0);
    print_quantiles("fork_us", forks, started, 1.0);
    struct rusage self, children;
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    printf("driver_nice %d\n", getpriority(PRIO_PROCESS, 0));
    printf("driver_cpu %.1f\nlookups_cpu %.0f %.1f\n", span > 0 ? 100.0 * cpu_seconds(&self) / span : 0.0,
           span > 0 ? 100.0 * cpu_seconds(&children) / span : 0.0, started ? 1000.0 * cpu_seconds(&children) / started : 0.0);
    for (int w = 0; w < nwatches; ++w)
        printf("cpu %s %.0f %.0f\n", watches[w].name, watches[w].peak,
               watches[w].samples ? watches[w].sum / watches[w].samples : 0.0);
    printf("cpu machine %.0f %.0f\n", machine_peak, machine_samples ? machine_sum / machine_samples : 0.0);
    return failure;
}
