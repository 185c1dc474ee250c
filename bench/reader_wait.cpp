// A desk's logins while a writer runs: the engine's lookup of one name, again and again, from
// the start of a command to its end.
//   reader_wait ALIAS NAME COMMAND [ARGUMENT...]
// Runs the command, looks the name up until the command ends, and prints the longest time one
// lookup took in milliseconds, how many were made, and how many were refused. Exits with the
// command's status.

#include "engine/error.h"
#include "engine/ttable.h"

#include <QCoreApplication>
#include <QStringList>

#include <chrono>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (argc < 4)
        return 2;
    const QString alias = args[1];
    const QString name = args[2];
    // The command's own output goes nowhere: only the figures are printed.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, argv[3], &quiet, nullptr, argv + 3, environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0) {
        std::fprintf(stderr, "%s: %s\n", argv[3], std::strerror(spawned));
        return 2;
    }
    using Clock = std::chrono::steady_clock;
    double longest = 0;
    long made = 0, refused = 0;
    int status = 0;
    for (;;) {
        if (waitpid(child, &status, WNOHANG) == child)
            break;
        const Clock::time_point start = Clock::now();
        try {
            engine::TTable table;
            table.setDatabaseName(alias);
            table.setTableName(QStringLiteral("user_info"));
            table.Open();
            table.SetKey();
            table.FieldByName(QStringLiteral("姓名")).setAsString(name);
            table.GotoKey();
        } catch (const engine::Error &) {
            ++refused;
        }
        longest = std::max(longest, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        ++made;
    }
    std::printf("%.1f %ld %ld\n", longest, made, refused);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
