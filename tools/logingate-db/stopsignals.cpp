/*
 * Turns a stop signal into flags that a command polls and into an interrupt of the connection it
 * watches. The state is global because a signal handler is given no object, so only one guard can
 * be in use at a time. The constructor clears that state before it installs the handler, and the
 * destructor drops the connection before it puts the old handlers back.
 */
#include "stopsignals.h"

#include "output.h"

#include "engine/database.h"

#include <csignal>
#include <iterator>

namespace admin {

namespace {

volatile std::sig_atomic_t stopSignal = 0;
std::atomic<bool> stopFlag{false};   // the connecting's: ends its waits before there is a connection
std::atomic<engine::Database *> stoppable{nullptr};
static_assert(std::atomic<engine::Database *>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);
const char *stoppedCommand = "";

extern "C" void onStopSignal(int signal)
{
    stopSignal = signal;
    stopFlag.store(true);
    if (engine::Database *db = stoppable.load())
        db->interrupt();
}

#ifdef Q_OS_UNIX
// The order is that of m_previous: constructor and destructor pair the two by index, so a signal
// added here needs a slot there.
constexpr int Signals[] = {SIGINT, SIGTERM, SIGHUP};

struct sigaction handlerWith(int flags)
{
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    return action;
}
#else
constexpr int Signals[] = {SIGINT, SIGTERM};
#endif

} // namespace

StopSignals::StopSignals(const char *command, Calls calls)
{
    stopSignal = 0;
    stopFlag.store(false);
    stoppedCommand = command;
#ifdef Q_OS_UNIX
    const struct sigaction action = handlerWith(calls == Calls::Interrupted ? 0 : SA_RESTART | SA_RESETHAND);
    for (size_t i = 0; i < std::size(Signals); ++i)
        sigaction(Signals[i], &action, &m_previous[i]);
#else
    if (calls == Calls::Interrupted) {
        for (const int s : Signals)
            std::signal(s, onStopSignal);
    }
#endif
}

StopSignals::~StopSignals()
{
    stoppable = nullptr;
#ifdef Q_OS_UNIX
    for (size_t i = 0; i < std::size(Signals); ++i)
        sigaction(Signals[i], &m_previous[i], nullptr);
#endif
}

void StopSignals::restartCalls()
{
#ifdef Q_OS_UNIX
    // SA_RESETHAND is left out, so a second signal still reaches the handler instead of ending the
    // program.
    const struct sigaction action = handlerWith(SA_RESTART);
    for (const int s : Signals)
        sigaction(s, &action, nullptr);
#endif
}

void StopSignals::watch(engine::Database &db)
{
    // Stored before the check: a signal in between is then seen by the handler, the check or both,
    // whereas the other order could lose it.
    stoppable = &db;
    if (stopSignal)
        db.interrupt();
}

bool StopSignals::stopped()
{
    return stopSignal != 0;
}

const std::atomic<bool> *StopSignals::flag()
{
    return &stopFlag;
}

QString StopSignals::name()
{
    const int signal = stopSignal;
    return QLatin1StringView(signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "SIGHUP");
}

int StopSignals::report()
{
    const int signal = stopSignal;
    const QString prefix = QStringLiteral("logingate-db %1: ").arg(QLatin1StringView(stoppedCommand));
    err(prefix + QStringLiteral("stopped by %1").arg(name()));
    err(prefix + QStringLiteral("nothing was written"));
    return 128 + signal;
}

} // namespace admin
