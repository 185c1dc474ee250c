/*
 * Binds libpq's functions into one table at run time, switches the language of a thread's
 * messages, and starts background threads. The first pq() call that succeeds fills the table,
 * which later calls share. Outside Windows, the locale change lasts as long as its EnglishMessages
 * object, and detached threads start with signals blocked.
 */
#include "engine/pglibrary.h"

#include "engine/error.h"

#include <QLibrary>

#include <thread>

#ifndef _WIN32
#include <locale.h>
#include <pthread.h>
#include <signal.h>
#endif

namespace engine::detail {

const LibPq &pq()
{
    // A throw leaves the static uninitialised, so the next call tries the load again. QLibrary's
    // destructor does not unload, so the pointers outlive the local object.
    static const LibPq functions = [] {
        QLibrary library(QStringLiteral("pq"), 5);
        if (!library.load()) {
            QString reason = library.errorString();
#if defined(Q_OS_UNIX) && !defined(Q_OS_DARWIN)
            // Qt reports the last of the names it tried; the library's own file name is the one
            // whose error says why it would not load.
            QLibrary byFileName(QStringLiteral("libpq.so.5"));
            if (!byFileName.load())
                reason = byFileName.errorString();
#endif
            throw Error(QStringLiteral("cannot load the PostgreSQL client library: %1").arg(reason),
                        Error::Cause::NoClientLibrary);
        }
        LibPq f;
#define LOGINGATE_LIBPQ_RESOLVE(name)                                                              \
    f.name = reinterpret_cast<decltype(f.name)>(library.resolve(#name));                           \
    if (!f.name)                                                                                   \
        throw Error(QStringLiteral("the PostgreSQL client library lacks %1 (version 14 or later is needed)") \
                        .arg(QLatin1StringView(#name)),                                    \
                    Error::Cause::NoClientLibrary);
        LOGINGATE_LIBPQ_FUNCTIONS(LOGINGATE_LIBPQ_RESOLVE)
#undef LOGINGATE_LIBPQ_RESOLVE
        const auto optional = [&](auto &slot, const char *name) {
            slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(library.resolve(name));
        };
        // available() needs all five, so a library with only some of them counts as having none.
        optional(f.cancel.create, "PQcancelCreate");
        optional(f.cancel.start, "PQcancelStart");
        optional(f.cancel.poll, "PQcancelPoll");
        optional(f.cancel.socket, "PQcancelSocket");
        optional(f.cancel.finish, "PQcancelFinish");
        return f;
    }();
    return functions;
}

#ifdef _WIN32
EnglishMessages::EnglishMessages() = default;
EnglishMessages::~EnglishMessages() = default;
#else
EnglishMessages::EnglishMessages()
{
    // Only the message category becomes "C"; the others keep the global locale's settings. On
    // failure m_previous stays null and the destructor changes nothing.
    static const locale_t english = newlocale(LC_MESSAGES_MASK, "C", duplocale(LC_GLOBAL_LOCALE));
    if (english)
        m_previous = uselocale(english);
}

EnglishMessages::~EnglishMessages()
{
    // uselocale acts on the calling thread, so the object must be destroyed on the thread that
    // made it.
    if (m_previous)
        uselocale(static_cast<locale_t>(m_previous));
}
#endif

void startDetached(std::function<void()> job)
{
#ifdef _WIN32
    std::thread(std::move(job)).detach();
#else
    // The thread starts with the signal mask of the thread that starts it.
    sigset_t all, before;
    sigfillset(&all);
    // Blocked before the start, so that the new thread has no moment in which it could take a
    // signal.
    pthread_sigmask(SIG_SETMASK, &all, &before);
    try {
        std::thread(std::move(job)).detach();
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
#endif
}

} // namespace engine::detail
