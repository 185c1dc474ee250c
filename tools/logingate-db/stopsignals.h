#pragma once

// SIGINT, SIGTERM and SIGHUP stop a command that writes: import and export. The handler only
// sets flags, the command's own and the connection's (Database::interrupt() sets no more than
// that); the command's loop and the connection's waits see them, and the command stops with
// "stopped by SIGNAL" and "nothing was written", and the status 128 + N.

#include <QString>

#include <atomic>
#include <csignal>

namespace engine {
class Database;
}

namespace admin {

class StopSignals
{
public:
    enum class Calls {
        // A stop ends a system call that waits (the open or a read of a roster), until
        // restartCalls(): import.
        Interrupted,
        // A stop lets a system call go on, and a second one ends the program at once: export,
        // which stops between two rows.
        Restarted,
    };

    // Takes the three signals for `command` (named in the report) until it is destroyed, which
    // puts back what they did before.
    StopSignals(const char *command, Calls calls);
    ~StopSignals();
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;

    // Once the roster is read: the calls that a stop interrupts are restarted, and the
    // connection's own waits see the stop.
    void restartCalls();

    // Interrupts this connection on a stop signal, and at once if one came already; until the
    // guard is destroyed.
    void watch(engine::Database &db);

    static bool stopped();
    // The flag that ends the connecting on a stop signal.
    static const std::atomic<bool> *flag();
    // "SIGINT", "SIGTERM" or "SIGHUP": the signal that came.
    static QString name();
    // Reports the stop on standard error; returns the exit status of a program ended by that
    // signal.
    static int report();

private:
#ifdef Q_OS_UNIX
    struct sigaction m_previous[3];   // of SIGINT, SIGTERM and SIGHUP
#endif
};

} // namespace admin
