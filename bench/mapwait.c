/* Starts a program and waits until it maps a top-level window on the X server of $DISPLAY,
 * then ends it; COUNT times (default 1). Prints the median of the milliseconds from exec to the
 * map and the median of the program's peak resident memory in KiB.
 *   mapwait [-n COUNT] PROGRAM [ARGS...] */
#include <xcb/xcb.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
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

/* One start: the milliseconds to the first top-level map, or -1; the peak memory in *rss. */
static double start_once(xcb_connection_t *c, char **argv, long *rss)
{
    /* Whatever the previous start left queued is not this start's map: a round trip makes sure
     * all of it has arrived, then it is dropped. */
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), NULL));
    xcb_generic_event_t *e;
    while ((e = xcb_poll_for_event(c)))
        free(e);

    const double start = now_ms();
    const pid_t child = fork();
    if (child == 0) {
        execvp(argv[0], argv);
        _exit(127);
    }
    double mapped = -1;
    while ((e = xcb_wait_for_event(c))) {
        if ((e->response_type & 0x7f) == XCB_MAP_NOTIFY) {
            const xcb_map_notify_event_t *m = (const xcb_map_notify_event_t *)e;
            if (!m->override_redirect) {
                mapped = now_ms() - start;
                free(e);
                break;
            }
        }
        free(e);
    }
    kill(child, SIGTERM);
    int status;
    struct rusage usage;
    wait4(child, &status, 0, &usage);
    *rss = usage.ru_maxrss;
    return mapped;
}

int main(int argc, char **argv)
{
    int count = 1, first = 1;
    if (argc > 2 && strcmp(argv[1], "-n") == 0) {
        count = atoi(argv[2]);
        first = 3;
    }
    if (argc <= first || count < 1)
        return 2;
    xcb_connection_t *c = xcb_connect(NULL, NULL);
    if (xcb_connection_has_error(c)) {
        fprintf(stderr, "mapwait: cannot open the display\n");
        return 1;
    }
    xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, screen->root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c);

    double *times = calloc((size_t)count, sizeof *times);
    double *peaks = calloc((size_t)count, sizeof *peaks);
    for (int i = 0; i < count; ++i) {
        long rss = 0;
        times[i] = start_once(c, argv + first, &rss);
        peaks[i] = (double)rss;
        if (times[i] < 0)
            return 1;
    }
    printf("%.3f %.0f\n", median(times, count), median(peaks, count));
    return 0;
}
