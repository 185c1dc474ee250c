// A desk's login as the window makes it through the lookup's helper: it starts the helper, hands
// it the name and the password on a pipe, reads its answer to the end and reaps it. It stands in
// for the window's side of the pipe, which the window's process (started once, at the session's
// start) does for every login; the helper is the process each login costs.
//   desk_probe HELPER NUMBER
// The student NUMBER of a morning's roster: the name "userNUMBER", the student number NUMBER in
// eight digits. In a storm or a morning (storm.h) it reports when the answer came; an answer of
// the database (accepted, unknown, wrong) counts as answered, "failed" and anything else not,
// and the cause goes to standard error. Otherwise it prints the answer's first line.

#include "storm.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

bool writeAll(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3 || std::atoi(argv[2]) < 1) {
        std::fputs("usage: desk_probe HELPER NUMBER\n", stderr);
        return 2;
    }
    const bool storm = stormStart();
    const int number = std::atoi(argv[2]);
    char password[16];
    std::snprintf(password, sizeof password, "%08d", number);
    const std::string name = "user" + std::to_string(number);
    const std::string request = std::to_string(name.size()) + "\n" + name + std::to_string(std::strlen(password)) + "\n" + password;

    // A helper that ends before it has read the whole request must not end the desk too.
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        std::perror("desk_probe: pipe");
        return 1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid;
    char *helperArgs[] = {argv[1], nullptr};
    const int rc = posix_spawn(&pid, argv[1], &actions, nullptr, helperArgs, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
        std::fprintf(stderr, "desk_probe: cannot start %s: %s\n", argv[1], std::strerror(rc));
        if (storm)
            stormAnswered(false);
        return 1;
    }
    writeAll(in[1], request);
    close(in[1]);
    std::string answer;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        answer.append(buffer, size_t(n));
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const bool ended = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    const bool answered = ended
        && (answer.rfind("accepted ", 0) == 0 || answer == "unknown\n" || answer == "wrong\n");
    if (!answered) {
        // The engine's cause, which never holds a secret, on one line.
        std::string cause = answer.rfind("failed\n", 0) == 0 ? answer.substr(7) : answer;
        for (char &c : cause)
            if (c == '\n')
                c = ' ';
        std::fprintf(stderr, "%s (helper status %d)\n", cause.c_str(), status);
    }
    if (storm)
        stormAnswered(answered);
    std::fputs(answer.substr(0, answer.find('\n')).c_str(), stdout);
    std::fputc('\n', stdout);
    return answered ? 0 : 1;
}
