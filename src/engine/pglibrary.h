#pragma once

// libpq, loaded at run time when the first PostgreSQL alias is opened, and the language its
// messages are in.

#include <libpq-fe.h>

#include <functional>
#include <memory>

namespace engine::detail {

// The functions of libpq that the engine calls. Version 14 or later: pipelines and the
// target_session_attrs of a standby.
#define LOGINGATE_LIBPQ_FUNCTIONS(X)                                                               \
    X(PQcancel) X(PQclear) X(PQconnectPoll) X(PQconnectStartParams) X(PQconninfo) X(PQconninfoFree) \
    X(PQconninfoParse) X(PQconsumeInput) X(PQdb) X(PQenterPipelineMode) X(PQerrorMessage)          \
    X(PQexitPipelineMode) X(PQfinish) X(PQflush) X(PQfname) X(PQftablecol) X(PQfreeCancel) X(PQfreemem) X(PQgetCancel)        \
    X(PQftype) X(PQgetResult) X(PQgetisnull) X(PQgetlength) X(PQgetvalue) X(PQhost) X(PQhostaddr)   \
    X(PQisBusy) X(PQnfields) X(PQntuples) X(PQparameterStatus) X(PQpipelineSync) X(PQport)          \
    X(PQputCopyData) X(PQputCopyEnd) X(PQresultErrorField) X(PQresultErrorMessage)                  \
    X(PQresultStatus) X(PQsendQueryParams) X(PQsetErrorVerbosity) X(PQsetnonblocking) X(PQsocket)   \
    X(PQsslInUse) X(PQstatus) X(PQtransactionStatus) X(PQunescapeBytea) X(PQuser)

// libpq 17's cancel request that does not block, declared here: the header the engine is built
// with may be older. Each is null where the library lacks it.
struct pg_cancel_conn;
struct CancelFunctions
{
    pg_cancel_conn *(*create)(PGconn *) = nullptr;
    int (*start)(pg_cancel_conn *) = nullptr;
    PostgresPollingStatusType (*poll)(pg_cancel_conn *) = nullptr;
    int (*socket)(const pg_cancel_conn *) = nullptr;
    void (*finish)(pg_cancel_conn *) = nullptr;
    bool available() const { return create && start && poll && socket && finish; }
};

struct LibPq
{
#define LOGINGATE_LIBPQ_MEMBER(name) decltype(&::name) name = nullptr;
    LOGINGATE_LIBPQ_FUNCTIONS(LOGINGATE_LIBPQ_MEMBER)
#undef LOGINGATE_LIBPQ_MEMBER
    CancelFunctions cancel;
};

// The library, loaded on the first call. Raises engine::Error when it cannot be loaded or lacks
// a function.
const LibPq &pq();

using Result = std::unique_ptr<PGresult, void (*)(PGresult *)>;
inline Result wrap(PGresult *r) { return Result(r, pq().PQclear); }

// libpq words its own messages in the language of the process; the engine tells causes apart
// by them, and the administration tool speaks English, so libpq speaks English while it works
// for the engine (on this thread only).
class EnglishMessages
{
public:
    EnglishMessages();
    ~EnglishMessages();
    EnglishMessages(const EnglishMessages &) = delete;
    EnglishMessages &operator=(const EnglishMessages &) = delete;

private:
    void *m_previous = nullptr;
};

// Runs `job` on a thread of its own that the caller does not wait for, and that takes none of the
// process's signals: they go to the threads that wait for them. Raises std::system_error when no
// thread can be started.
void startDetached(std::function<void()> job);

} // namespace engine::detail
