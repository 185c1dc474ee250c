// logingate-verify: the login window's lookup in a program of its own, which may read what the
// desk's user may not. Installed setgid to the group that alone reads the roster and the desks'
// credentials, it trusts nothing its caller controls: see guard() below. It takes one request on
// standard input (verify.h) and writes one answer on standard output.

#include "engine/clock.h"
#include "engine/error.h"
#include "engine/settings.h"
#include "verify/verify.h"

#include <QtGlobal>

#include <algorithm>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

[[noreturn]] void refuse(const char *why)
{
    std::fprintf(stderr, "logingate-verify: %s\n", why);
    std::_Exit(2);
}

// With the rights of another group (AT_SECURE: setgid, or a capability), before anything reads
// anything: the three standard descriptors open and no other, the signals as they come by
// default, an environment of nothing the caller set, and files made for this process alone.
void guard()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0) {
            const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (null != fd)
                std::_Exit(2);
        }
    }
    if (::close_range(3, ~0U, 0) != 0) {
        struct rlimit files;
        const int last = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
            ? int(std::min<rlim_t>(files.rlim_cur, 65536)) : 65536;
        for (int fd = 3; fd < last; ++fd)
            ::close(fd);
    }

    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    for (int s : {SIGALRM, SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGXFSZ, SIGXCPU})
        ::sigaction(s, &plain, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    ::clearenv();
    // Neither libpq nor Qt finds a home to read from, nor does the engine's ~/.
    ::setenv("HOME", "/nonexistent", 1);
    ::umask(077);
}

// Qt's messages go nowhere: the helper's standard error carries its one-line reasons only.
void silent(QtMsgType, const QMessageLogContext &, const QString &) {}

} // namespace

int main(int argc, char **argv)
{
    Q_UNUSED(argv);
    const bool guarded = ::getauxval(AT_SECURE) != 0;
    if (guarded)
        guard();
    qInstallMessageHandler(silent);
    if (argc > 1)
        refuse("usage: logingate-verify < REQUEST (no arguments)");
    if (::isatty(STDIN_FILENO))
        refuse("standard input is a terminal: the request comes on a pipe");
    engine::Clock &clock = engine::Clock::system();
    const engine::Clock::time_point start = clock.now();
    // Reads only the system's settings, under their lock or not; without privilege, those the
    // caller's own login window would read.
    engine::setSystemSettingsOnly(guarded);
    engine::clearLibpqEnvironment();

    int delay = 2;
    int timeout = 5;
    try {
        delay = engine::systemEngineSettings().refusalDelay;
    } catch (const engine::Error &) {
        // The lookup meets the same fault and says so in its answer.
    }
    try {
        timeout = engine::resolveAlias(QStringLiteral("book")).connectTimeout();
    } catch (const engine::Error &) {
    }
    // The last guard: whatever the database does, the helper is gone within its bounds.
    ::alarm(unsigned(timeout + delay + 2));
    const verify::Outcome outcome =
        verify::serve(STDIN_FILENO, STDOUT_FILENO, clock, start, std::chrono::seconds(delay));
    if (outcome.status != 0)
        refuse(outcome.refusal.toUtf8().constData());
    return 0;
}
