// logingate-verify: the login window's lookup in a program of its own, which may read what the
// desk's user may not. Installed setuid and setgid to the system user and group logingate, which
// alone (with root) read the roster and the desks'
// credentials, it trusts nothing its caller controls: see guard() below. It takes one request on
// standard input (verify.h) and writes one answer on standard output.

#include "engine/clock.h"
#include "engine/error.h"
#include "engine/settings.h"
#include "verify/verify.h"

#include <QtGlobal>

#include <algorithm>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/auxv.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

[[noreturn]] void refuse(const char *why)
{
    std::fprintf(stderr, "logingate-verify: %s\n", why);
    std::_Exit(2);
}

// With the rights of another user and group (AT_SECURE: setuid or setgid), before anything reads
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

    // Wholly the helper's own user and group from here on (the real and saved IDs too), so
    // that the caller, whose process this was, can neither stop it nor signal it nor trace it
    // while it holds a connection or a lock on the database; a stop before this line holds
    // nothing.
    // Started by root, it stays root's, who may read whatever the helper's own user may.
    const gid_t group = ::getegid();
    const uid_t user = ::getuid() == 0 ? 0 : ::geteuid();
    if (::setresgid(group, group, group) != 0 || ::setresuid(user, user, user) != 0)
        std::_Exit(2);

    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    for (int s : {SIGALRM, SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGXFSZ, SIGXCPU})
        ::sigaction(s, &plain, nullptr);
    // A terminal whose foreground the helper is in stops it without any check of who asks.
    struct sigaction ignored {};
    ignored.sa_handler = SIG_IGN;
    sigemptyset(&ignored.sa_mask);
    for (int s : {SIGTSTP, SIGTTIN, SIGTTOU})
        ::sigaction(s, &ignored, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    // No core file and no ptrace, whatever fs.suid_dumpable says: the process's memory holds
    // the password it was given and, for a moment, the record it found.
#ifdef __linux__
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
    const struct rlimit noCore {0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);

    ::clearenv();
    // Neither libpq nor Qt finds a home to read from, nor does the engine's ~/.
    ::setenv("HOME", "/nonexistent", 1);
    ::umask(077);
}

// One lookup at a time for each user who runs the helper: the next waits until the last has
// answered, and, should the last have been ended before it answered, until its refusal delay
// would have ended (verify::takeTurn), so that a user who does not wait for an answer, who ends
// the helper, or who starts many at once, still gets one refusal in each delay at most, and holds
// one connection to the database at most. The lock is a file of the helper's own folder (the
// package makes it), held until the process ends; the descriptor returned holds the user's turn.
// Without the lock there is no lookup: status 2 with the reason.
int oneAtATime(uid_t caller)
{
    const std::string path = std::string(LOGINGATE_VERIFY_LOCKS "/") + std::to_string(caller);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        refuse((std::string("cannot take this user's turn: ") + path + ": " + std::strerror(errno)).c_str());
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR)
            refuse((std::string("cannot take this user's turn: ") + path + ": " + std::strerror(errno)).c_str());
    }
    return fd;
}

// Qt's messages go nowhere: the helper's standard error carries its one-line reasons only.
void silent(QtMsgType, const QMessageLogContext &, const QString &) {}

} // namespace

int main(int argc, char **argv)
{
    Q_UNUSED(argv);
    const bool guarded = ::getauxval(AT_SECURE) != 0;
    const uid_t caller = ::getuid();
    if (guarded)
        guard();
    qInstallMessageHandler(silent);
    if (argc > 1)
        refuse("usage: logingate-verify < REQUEST (no arguments)");
    if (::isatty(STDIN_FILENO))
        refuse("standard input is a terminal: the request comes on a pipe");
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
    // The last guard: whatever the database does, and however long the user's other lookups keep
    // this one waiting for its turn, the helper is gone within this bound from its start.
    ::alarm(unsigned(timeout + delay + 2));
    engine::Clock &clock = engine::Clock::system();
    const engine::Clock::duration span = std::chrono::seconds(delay);
    engine::Clock::time_point start = clock.now();
    const int turn = guarded ? oneAtATime(caller) : -1;
    if (turn >= 0) {
        const verify::Turn taken = verify::takeTurn(turn, clock, span);
        if (!taken.start)
            refuse((QStringLiteral("cannot take this user's turn: ") + taken.refusal).toUtf8().constData());
        start = *taken.start;
    }
    const verify::Outcome outcome = verify::serve(STDIN_FILENO, STDOUT_FILENO, clock, start, span);
    if (outcome.status != 0)
        refuse(outcome.refusal.toUtf8().constData());
    // Answered at once: the user's next lookup need not wait.
    if (turn >= 0 && !outcome.delayed)
        verify::freeTurn(turn);
    return 0;
}
