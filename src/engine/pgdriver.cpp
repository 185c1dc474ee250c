#include "engine/driver.h"
#include "engine/error.h"

#include <QFile>
#include <QFileInfo>
#include <QLibrary>

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#define poll WSAPoll
#else
#include <locale.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#endif

namespace engine::detail {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// libpq, loaded when the first PostgreSQL alias is opened: a gate on SQLite neither loads it
// nor the TLS and Kerberos libraries behind it, and starts that much sooner and smaller.
// Version 14 or later: pipelines and the target_session_attrs of a standby.
#define LOGINGATE_LIBPQ_FUNCTIONS(X) X(PQcancel) X(PQclear) X(PQconnectPoll) X(PQconnectStartParams) X(PQconninfo) X(PQconninfoFree) X(PQconsumeInput) X(PQdb) X(PQenterPipelineMode) X(PQerrorMessage) X(PQexitPipelineMode) X(PQfinish) X(PQflush) X(PQfreeCancel) X(PQfreemem) X(PQgetCancel) X(PQftype) X(PQgetResult) X(PQgetisnull) X(PQgetlength) X(PQgetvalue) X(PQhost) X(PQhostaddr) X(PQisBusy) X(PQnfields) X(PQntuples) X(PQparameterStatus) X(PQpipelineSync) X(PQport) X(PQputCopyData) X(PQputCopyEnd) X(PQresultErrorField) X(PQresultErrorMessage) X(PQresultStatus) X(PQsendQueryParams) X(PQsetErrorVerbosity) X(PQsetnonblocking) X(PQsocket) X(PQsslInUse) X(PQstatus) X(PQunescapeBytea) X(PQuser)

struct LibPq
{
#define LOGINGATE_LIBPQ_MEMBER(name) decltype(&::name) name = nullptr;
    LOGINGATE_LIBPQ_FUNCTIONS(LOGINGATE_LIBPQ_MEMBER)
#undef LOGINGATE_LIBPQ_MEMBER
};

const LibPq &pq()
{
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
            throw Error(QStringLiteral("cannot load the PostgreSQL client library: %1").arg(reason));
        }
        LibPq f;
#define LOGINGATE_LIBPQ_RESOLVE(name)                                                              \
    f.name = reinterpret_cast<decltype(f.name)>(library.resolve(#name));                           \
    if (!f.name)                                                                                   \
        throw Error(QStringLiteral("the PostgreSQL client library lacks %1 (version 14 or later is needed)") \
                        .arg(QLatin1StringView(#name)));
        LOGINGATE_LIBPQ_FUNCTIONS(LOGINGATE_LIBPQ_RESOLVE)
#undef LOGINGATE_LIBPQ_RESOLVE
        return f;
    }();
    return functions;
}

// libpq words its own messages in the language of the process; the engine tells causes apart
// by them, and the administration tool speaks English, so libpq speaks English while it works
// for the engine (on this thread only).
class EnglishMessages
{
public:
#ifdef _WIN32
    EnglishMessages() = default;
#else
    EnglishMessages()
    {
        static const locale_t english = newlocale(LC_MESSAGES_MASK, "C", duplocale(LC_GLOBAL_LOCALE));
        if (english)
            m_previous = uselocale(english);
    }
    ~EnglishMessages()
    {
        if (m_previous)
            uselocale(m_previous);
    }

private:
    locale_t m_previous = nullptr;
#endif
};

// libpq's type OIDs of the columns that do not read as plain text.
enum : Oid {
    ByteaOid = 17, Int8Oid = 20, Int2Oid = 21, Int4Oid = 23,
    Float4Oid = 700, Float8Oid = 701, BpcharOid = 1042, NumericOid = 1700,
};

using Result = std::unique_ptr<PGresult, void (*)(PGresult *)>;

Result wrap(PGresult *r) { return Result(r, pq().PQclear); }

QString seconds(Clock::duration d)
{
    return QString::number(std::chrono::duration<double>(d).count(), 'f', 1);
}

// One server to try: a host name (kept for TLS and the password file), the address to reach it
// at, and its port; an empty field is left to libpq.
struct Target
{
    QString host;
    QString address;
    QString port;

    // Whether libpq's host, address and port of the moment are this target's.
    bool is(const Target &now) const
    {
        if (port != now.port)
            return false;
        if (address.isEmpty())
            return host == now.host;
        return address == now.address && (host.isEmpty() || host == now.host);
    }
};

// Resolves host names within a deadline. The system's resolver cannot be stopped, so each name
// is resolved on a thread of its own, which the lookup leaves to finish by itself when the
// deadline passes first.
class Resolver
{
public:
    // For each name, its numeric addresses, or why there are none.
    struct Answer
    {
        bool done = false;
        QStringList addresses;
        QString error;
    };

    static std::vector<Answer> resolve(const QStringList &names, Clock::time_point deadline)
    {
        const auto state = std::make_shared<State>();
        state->answers.resize(size_t(names.size()));
        for (qsizetype i = 0; i < names.size(); ++i) {
            try {
                std::thread([state, i, name = names[i].toUtf8()] {
                    Answer answer = lookUp(name);
                    const std::lock_guard<std::mutex> lock(state->mutex);
                    answer.done = true;
                    state->answers[size_t(i)] = std::move(answer);
                    state->changed.notify_all();
                }).detach();
            } catch (const std::system_error &) {
                throw Error(QStringLiteral("cannot start resolving %1: no thread").arg(names[i]));
            }
        }
        std::unique_lock<std::mutex> lock(state->mutex);
        state->changed.wait_until(lock, deadline, [&] {
            return std::all_of(state->answers.begin(), state->answers.end(), [](const Answer &a) { return a.done; });
        });
        return state->answers;
    }

private:
    struct State
    {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<Answer> answers;
    };

    static Answer lookUp(const QByteArray &name)
    {
        Answer answer;
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *list = nullptr;
        if (const int rc = ::getaddrinfo(name.constData(), nullptr, &hints, &list); rc != 0) {
            answer.error = QString::fromLocal8Bit(::gai_strerror(rc));
            return answer;
        }
        for (const addrinfo *a = list; a; a = a->ai_next) {
            char text[NI_MAXHOST];
            if (::getnameinfo(a->ai_addr, socklen_t(a->ai_addrlen), text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0
                && !answer.addresses.contains(QString::fromLatin1(text)))
                answer.addresses << QString::fromLatin1(text);
        }
        ::freeaddrinfo(list);
        return answer;
    }
};

// The SQLSTATEs in libpq's verbose text of a failed connection, in order: each server error
// reads "SEVERITY:  CODE: message", whatever the language of the server.
QStringList sqlStates(const QString &text)
{
    QStringList codes;
    for (qsizetype at = text.indexOf(QStringLiteral(":  ")); at >= 0; at = text.indexOf(QStringLiteral(":  "), at + 1)) {
        const QStringView code = QStringView(text).mid(at + 3, 6);
        if (code.size() == 6 && code[5] == u':'
            && std::all_of(code.begin(), code.begin() + 5, [](QChar c) { return c.isDigit() || (c >= u'A' && c <= u'Z'); }))
            codes << code.left(5).toString();
    }
    return codes;
}

// The verbose text as libpq words it by default: without the codes and the server's source lines.
QString plainText(const QString &text)
{
    QStringList lines;
    for (QString line : text.split(u'\n')) {
        if (line.startsWith(QStringLiteral("LOCATION:  ")) || line.isEmpty())
            continue;
        const qsizetype at = line.indexOf(QStringLiteral(":  "));
        if (at >= 0 && sqlStates(line.mid(at, 9)).size() == 1)
            line.remove(at + 3, 7);
        lines << line;
    }
    return lines.join(u'\n');
}

bool isBusy(const QString &code) { return code == u"53300" || code == u"57P03"; }

// Why a connection failed, from libpq's English text and the server's codes. `writing`: the
// connection asked for a host that takes writes, as the administration tool's writes do.
Error::Cause causeOf(const QString &text, const QStringList &codes, bool writing)
{
    const auto says = [&](const char *words) { return text.contains(QLatin1StringView(words)); };
    if (says("unsupported startup parameter"))
        return Error::Cause::StartupParameter;
    if (says("server does not support SSL, but SSL was required"))
        return Error::Cause::NoTls;
    if (says("root certificate file") && says("does not exist"))
        return Error::Cause::NoRootCertificate;
    if (says("certificate verify failed"))
        return Error::Cause::CertificateAuthority;
    if (says("does not match host name"))
        return Error::Cause::CertificateName;
    if (says("no password supplied"))
        return Error::Cause::NoPassword;
    // PgBouncer checks the password itself, against its auth_file or what its auth_query reads,
    // and refuses with 08P01 where PostgreSQL says 28P01.
    if (codes.contains(QStringLiteral("08P01"))
        && (says("SASL authentication failed") || says("password authentication failed") || says("bouncer config error")))
        return Error::Cause::PoolerRefused;
    if (codes.contains(QStringLiteral("28P01")) || says("SASL authentication failed")
        || says("password authentication failed"))
        return Error::Cause::PasswordRefused;
    if (codes.contains(QStringLiteral("3D000")))
        return Error::Cause::NoDatabase;
    // libpq's words for a host that answered, but not as target_session_attrs asks.
    if (says("session is read-only") || says("server is in hot standby mode"))
        return writing ? Error::Cause::ReadOnlyServer : Error::Cause::SessionAttrs;
    if (says("session is not read-only") || says("server is not in hot standby mode"))
        return Error::Cause::SessionAttrs;
    return Error::Cause::Other;
}

// Why libpq found no password in the file it looked in, in the order libpq looks: a file that
// is not there, one that group or others may read (which libpq passes over), one this user may
// not read, or one without a line for the server.
std::pair<Error::Cause, QString> passwordFileFault(const QString &path)
{
    const QFileInfo file(path);
    if (!file.exists() || !file.isFile())
        return {Error::Cause::NoPasswordFile, QStringLiteral("the password file %1 does not exist").arg(path)};
    if (file.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther
                              | QFile::WriteOther | QFile::ExeOther))
        return {Error::Cause::PasswordFileOpen,
                QStringLiteral("libpq passed over the password file %1: group or others may read it").arg(path)};
    if (!file.isReadable())
        return {Error::Cause::PasswordFileUnreadable,
                QStringLiteral("the password file %1 cannot be read by this user").arg(path)};
    return {Error::Cause::NoPassword,
            QStringLiteral("no line for this host, port, database and user in %1").arg(path)};
}

// Too many connections: the server's own limit (53300), the server starting up or not yet
// taking connections (57P03), or a pooler's limit of clients.
bool busyFailure(const QString &text, const QStringList &codes)
{
    if (text.contains(QLatin1StringView("no more connections allowed")))
        return true;
    if (codes.isEmpty())
        return false;
    // libpq stops at a server's refusal and moves on past a host that is starting up; a refusal
    // of another kind (a wrong password) is final, whatever came before it.
    return isBusy(codes.back());
}

// A short back-off that grows, with jitter so that desks refused together do not come back
// together.
milliseconds backOff(int attempt)
{
    thread_local std::mt19937 random{std::random_device{}()};
    const int ceiling = std::min(400, 25 << std::min(attempt, 4));
    return milliseconds(std::uniform_int_distribution<int>(ceiling / 2, ceiling)(random));
}

class PgDriver final : public Driver
{
public:
    PgDriver(const AliasSettings &s, Access access, Bounds bounds)
        : m_start(Clock::now()),
          m_timeout(std::chrono::seconds(s.connectTimeout())),
          m_bounds(bounds),
          m_readOnly(access == Access::ReadOnly),
          m_password(s.valueOr(QStringLiteral("password"), {}))
    {
        const EnglishMessages english;
        // The settings file alone decides where the engine connects and how.
        for (const IgnoredVariable &v : ignoredLibpqVariables())
            qunsetenv(v.variable);

        for (const char *key : {"dbname", "user", "password", "service", "sslmode", "target_session_attrs"}) {
            if (const QString value = s.valueOr(QString::fromLatin1(key), {}); !value.isEmpty())
                m_fixed.emplace_back(key, value.toUtf8());
        }
        for (const char *key : {"sslrootcert", "sslcert", "sslkey", "sslcrl", "passfile"}) {
            if (const QString path = s.filePath(QString::fromLatin1(key)); !path.isEmpty())
                m_fixed.emplace_back(key, QFile::encodeName(path));
        }
        // The administration tool writes only where writes are taken, whatever the alias says.
        if (access != Access::ReadOnly) {
            std::erase_if(m_fixed, [](const auto &p) { return p.first == "target_session_attrs"; });
            m_fixed.emplace_back("target_session_attrs", "read-write");
        }
        m_fixed.emplace_back("client_encoding", "UTF8");
        m_fixed.emplace_back("application_name", "logingate");

        try {
            connectWithin(targets(s));
            // Every send is waited for, with its bound, rather than blocking without one.
            if (pq().PQsetnonblocking(m_conn, 1) != 0)
                throw Error(QStringLiteral("cannot connect to PostgreSQL: %1").arg(connectionError()));
        } catch (...) {
            if (m_conn)
                pq().PQfinish(m_conn);
            throw;
        }
        // The server's messages from here on in libpq's usual words; each result has its code.
        pq().PQsetErrorVerbosity(m_conn, PQERRORS_DEFAULT);
        // The admin tool's statements can be cancelled, from a signal handler too.
        if (access != Access::ReadOnly) {
            m_cancel = pq().PQgetCancel(m_conn);
            m_sendCancel = pq().PQcancel;
        }
    }

    ~PgDriver() override
    {
        if (m_cancel)
            pq().PQfreeCancel(m_cancel);
        pq().PQfinish(m_conn);
    }

    void interrupt() noexcept override
    {
        // PQcancel is safe in a signal handler, with the message buffer on its stack.
        char message[256];
        if (m_cancel)
            m_sendCancel(m_cancel, message, int(sizeof message));
    }

    PgDriver(const PgDriver &) = delete;
    PgDriver &operator=(const PgDriver &) = delete;

    void query(const QString &sql, const Params &params, const RowSink &sink) override
    {
        const EnglishMessages english;
        std::vector<QByteArray> values;
        values.reserve(params.size());
        std::vector<bool> nulls;
        for (const auto &p : params) {
            values.push_back(p ? p->toUtf8() : QByteArray());
            nulls.push_back(!p);
        }
        if (m_readOnly) {
            inReadTransaction(sql.toUtf8(), values, nulls, sink);
            return;
        }
        send(sql.toUtf8(), values, nulls);
        std::optional<Error> failure;
        while (const Result r = next())
            take(r.get(), sink, failure);
        if (failure)
            throw *failure;
    }

    // One COPY, fed as rows come: the server stores them while the caller reads on.
    class CopyLoader final : public Loader
    {
    public:
        CopyLoader(PgDriver &driver, QStringList columns) : m_driver(driver), m_columns(std::move(columns))
        {
            m_buffer.reserve(SendAt + 4096);
        }

        ~CopyLoader() override
        {
            if (!m_open || m_driver.m_broken)
                return;
            // Ends the COPY in failure, so that the connection can take the rollback.
            try {
                const EnglishMessages english;
                if (m_driver.endCopy("the import was abandoned")) {
                    while (const Result r = m_driver.next())
                        ;
                }
            } catch (const Error &) {
            }
        }

        void add(const std::vector<LoadValue> &row) override
        {
            appendCopyLine(m_buffer, row);
            if (m_buffer.size() >= SendAt)
                send();
        }

        void finish() override
        {
            const EnglishMessages english;
            send();
            m_open = false;
            if (!m_driver.endCopy(nullptr))
                throw failed();
            std::optional<Error> failure;
            while (const Result r = m_driver.next()) {
                if (pq().PQresultStatus(r.get()) != PGRES_COMMAND_OK && !failure)
                    failure = rowError(r.get());
            }
            if (failure)
                throw *failure;
        }

    private:
        // Small enough that the server starts early, large enough to cost few calls.
        static constexpr qsizetype SendAt = 64 * 1024;

        void send()
        {
            if (m_buffer.isEmpty())
                return;
            const EnglishMessages english;
            for (;;) {
                const int sent = pq().PQputCopyData(m_driver.m_conn, m_buffer.constData(), int(m_buffer.size()));
                if (sent < 0)
                    throw failed();
                m_driver.flush();
                if (sent == 1)
                    break;
            }
            m_buffer.resize(0);
        }

        // The server's error, when it has sent one, rather than libpq's "no COPY in progress".
        Error failed()
        {
            m_open = false;
            std::optional<Error> failure;
            try {
                while (const Result r = m_driver.next()) {
                    if (pq().PQresultStatus(r.get()) == PGRES_FATAL_ERROR && !failure)
                        failure = rowError(r.get());
                }
            } catch (const Error &e) {
                if (!failure)
                    failure = e;
            }
            return failure ? *failure : Error(m_driver.connectionError());
        }

        // The server words a refused row with its values; only where it is and what kind of
        // fault it is are told. The COPY names the row as its line; the column after it.
        Error rowError(const PGresult *r) const
        {
            Error e = m_driver.resultError(r, true);
            const QString context = QString::fromUtf8(pq().PQresultErrorField(r, PG_DIAG_CONTEXT));
            qsizetype at = context.indexOf(u',');
            while (at >= 0 && at < context.size() && !context[at].isDigit())
                ++at;
            if (at < 0 || at >= context.size())
                return e;
            qsizetype end = at;
            while (end < context.size() && context[end].isDigit())
                ++end;
            const qint64 row = context.mid(at, end - at).toLongLong();
            const qsizetype valueAt = context.indexOf(QStringLiteral(": \""), end);
            const QStringView where = QStringView(context).mid(end, valueAt < 0 ? -1 : valueAt - end);
            QString column = e.column();
            for (const QString &c : m_columns) {
                if (where.contains(c))
                    column = c;
            }
            return Error(e.message(), e.cause(), e.sqlState()).at(row, column);
        }

        PgDriver &m_driver;
        QStringList m_columns;
        QByteArray m_buffer;
        bool m_open = true;
    };

    std::unique_ptr<Loader> load(const QString &table, const QStringList &columns) override
    {
        const EnglishMessages english;
        QStringList quoted;
        for (const QString &c : columns)
            quoted << quoteIdentifier(c);
        send(QStringLiteral("COPY %1(%2) FROM STDIN").arg(quoteIdentifier(table), quoted.join(u',')).toUtf8(), {});
        const Result r = next();
        if (!r || pq().PQresultStatus(r.get()) != PGRES_COPY_IN) {
            const std::optional<Error> failure = r ? std::optional<Error>(resultError(r.get(), false)) : std::nullopt;
            while (const Result more = next())
                ;
            throw failure ? *failure : Error(connectionError());
        }
        return std::make_unique<CopyLoader>(*this, columns);
    }

    // Round trips cost: all values travel as one array parameter, in one statement.
    std::vector<bool> valuesPresent(const QString &table, const QString &column,
                                    const std::vector<QByteArrayView> &values) override
    {
        QByteArray array = "{";
        for (size_t i = 0; i < values.size(); ++i) {
            if (i)
                array += ',';
            array += '"';
            for (const char ch : values[i]) {
                if (ch == '\\' || ch == '"')
                    array += '\\';
                array += ch;
            }
            array += '"';
        }
        array += '}';
        std::vector<bool> present(values.size(), false);
        query(QStringLiteral("SELECT v.i FROM unnest($1::text[]) WITH ORDINALITY AS v(value, i)"
                             " WHERE EXISTS (SELECT 1 FROM %1 t WHERE t.%2 = v.value)")
                  .arg(quoteIdentifier(table), quoteIdentifier(column)),
              {QString::fromUtf8(array)}, [&](Row &&row) {
                  const qint64 i = row.at(0).toText().toLongLong();
                  if (i >= 1 && size_t(i) <= present.size())
                      present[size_t(i - 1)] = true;
                  return true;
              });
        return present;
    }

    QString placeholder(int n) const override { return u'$' + QString::number(n); }

    QString description() const override
    {
        const auto text = [](const char *v) { return QString::fromUtf8(v ? v : ""); };
        const QString host = text(pq().PQhost(m_conn));
        const QString address = text(pq().PQhostaddr(m_conn));
        return QStringLiteral("PostgreSQL server %1%2 port %3, database %4, user %5")
            .arg(host, address.isEmpty() || address == host ? QString() : QStringLiteral(" (%1)").arg(address),
                 text(pq().PQport(m_conn)), text(pq().PQdb(m_conn)), text(pq().PQuser(m_conn)));
    }

    std::optional<bool> encrypted() const override { return pq().PQsslInUse(m_conn) == 1; }

    std::optional<bool> standby() override
    {
        // Servers since version 14 say so as the session starts; a pooler may not pass it on.
        if (const char *reported = pq().PQparameterStatus(m_conn, "in_hot_standby"))
            return QByteArrayView(reported) == "on";
        bool recovering = false;
        query(QStringLiteral("SELECT pg_catalog.pg_is_in_recovery()::int4"), {}, [&](Row &&row) {
            recovering = row.at(0).toInt32() == 1;
            return false;
        });
        return recovering;
    }

    std::optional<ConnectionSlots> connectionSlots() override
    {
        ConnectionSlots slots;
        query(QStringLiteral("SELECT pg_catalog.current_setting('max_connections')::int4,"
                             " pg_catalog.current_setting('superuser_reserved_connections')::int4,"
                             " (SELECT count(*) FROM pg_catalog.pg_stat_activity WHERE backend_type = 'client backend')::int4"),
              {}, [&](Row &&row) {
                  slots = {row.at(0).toInt32(), row.at(1).toInt32(), row.at(2).toInt32()};
                  return false;
              });
        return slots;
    }

    CatalogueQuery columnsQuery(const QString &table) const override
    {
        // indkey is an int2vector, whose subscripts start at 0.
        return {QStringLiteral(
            "SELECT a.attname::text,"
            " COALESCE(array_position(i.indkey::int2[], a.attnum)"
            "          - array_lower(i.indkey::int2[], 1) + 1, 0)::int4,"
            " pg_catalog.format_type(a.atttypid, a.atttypmod)"
            " FROM pg_catalog.pg_attribute a"
            " LEFT JOIN pg_catalog.pg_index i ON i.indrelid = a.attrelid AND i.indisprimary"
            " WHERE a.attrelid = (SELECT c.oid FROM pg_catalog.pg_class c"
            "                     WHERE c.relname = $1::text"
            "                       AND c.relkind IN ('r', 'p', 'v', 'm', 'f')"
            "                       AND pg_catalog.pg_table_is_visible(c.oid))"
            "   AND a.attnum > 0 AND NOT a.attisdropped"
            " ORDER BY a.attnum"),
                {table}, 0, 1, 2};
    }

private:
    // The servers of the alias, with each host name resolved to its addresses within the
    // deadline: libpq resolves names without a bound. Empty when the settings name no host (a
    // service, or libpq's default).
    std::vector<Target> targets(const AliasSettings &s)
    {
        const std::vector<AliasSettings::Server> servers = s.servers();
        std::vector<Target> list;
        if (servers.empty()) {
            if (const QStringList ports = s.list(QStringLiteral("port")); !ports.isEmpty())
                list.push_back({{}, {}, ports[0]});
            return list;
        }
        // A socket folder, or a name that is already an address, needs no resolving.
        const auto resolving = [](const AliasSettings::Server &server) {
            return server.address.isEmpty() && !server.host.startsWith(u'/') && !server.host.startsWith(u'@')
                && !isNumericAddress(server.host);
        };
        QStringList names;
        for (const AliasSettings::Server &server : servers) {
            if (resolving(server) && !names.contains(server.host))
                names << server.host;
        }
        const std::vector<Resolver::Answer> answers = names.isEmpty() ? std::vector<Resolver::Answer>()
                                                                      : Resolver::resolve(names, deadline());
        QStringList failures;
        for (const AliasSettings::Server &server : servers) {
            if (!resolving(server)) {
                list.push_back({server.host, server.address, server.port});
                continue;
            }
            const Resolver::Answer &answer = answers[size_t(names.indexOf(server.host))];
            if (!answer.done)
                failures << QStringLiteral("could not resolve host name \"%1\": no answer within %2 s").arg(server.host, seconds(m_timeout));
            else if (answer.addresses.isEmpty())
                failures << QStringLiteral("could not resolve host name \"%1\": %2").arg(server.host, answer.error);
            for (const QString &address : answer.addresses)
                list.push_back({server.host, address, server.port});
        }
        if (list.empty())
            throw Error(QStringLiteral("cannot connect to PostgreSQL: %1").arg(failures.join(u'\n')),
                        Clock::now() >= deadline() ? Error::Cause::Deadline : Error::Cause::Other);
        m_unresolved = failures;
        return list;
    }

    Clock::time_point deadline() const { return m_start + m_timeout; }

    // Connects to the first of the targets that answers as target_session_attrs asks, within
    // the one deadline: a host that does not answer gets its share of the time left, then the
    // next is tried; a busy server ("too many connections", "starting up") is tried again after
    // a short pause, until the deadline; every other refusal ends the attempt at once.
    void connectWithin(const std::vector<Target> &all)
    {
        std::vector<Target> round = all;
        QStringList account;       // what each server said in this round, for the message
        QString busy;              // the SQLSTATE of the last busy server, if any was
        QStringList busyAccount;   // what was said up to the last busy refusal: a last round
                                   // that the deadline cut short says only that
        for (int attempt = 0;; ++attempt) {
            QString busyNow;
            const std::optional<size_t> endedAt = tryTargets(round, account, busyNow);
            if (!endedAt)
                return;
            if (!busyNow.isEmpty()) {
                busy = busyNow;
                busyAccount = account;
            }
            round.erase(round.begin(), round.begin() + std::ptrdiff_t(std::min(*endedAt + 1, round.size())));
            if (!round.empty() && Clock::now() < deadline())
                continue;
            // Each server had its turn: busy ones are tried again after a pause, until the
            // deadline, and the lookup refuses no sooner.
            if (!busy.isEmpty() && Clock::now() < deadline()) {
                std::this_thread::sleep_for(std::min<Clock::duration>(backOff(attempt), deadline() - Clock::now()));
                if (Clock::now() < deadline()) {
                    round = all;
                    account.clear();
                    continue;
                }
            }
            if (!busy.isEmpty())
                throw busyError(busyAccount, busy);
            throw Error(QStringLiteral("cannot connect to PostgreSQL: no answer within %1 s (connect_timeout): %2")
                            .arg(seconds(m_timeout), (m_unresolved + account).join(u'\n')),
                        Error::Cause::Deadline);
        }
    }

    Error busyError(const QStringList &account, const QString &code) const
    {
        return Error(QStringLiteral("cannot connect to PostgreSQL: the server was still busy when the %1 s of "
                                    "connect_timeout had passed: %2")
                         .arg(seconds(m_timeout), (m_unresolved + account).join(u'\n')),
                     Error::Cause::Busy, code);
    }

    // Ends a COPY, within the bound; false when libpq refuses.
    bool endCopy(const char *failure)
    {
        for (;;) {
            const int rc = pq().PQputCopyEnd(m_conn, failure);
            if (rc < 0)
                return false;
            flush();
            if (rc == 1)
                return true;
        }
    }

    // One libpq attempt over the targets in order. Returns nothing once connected; the index of
    // the target where the attempt ended, when it ended busy or a target took more than its
    // share of the time; raises for a refusal that no retry can change.
    std::optional<size_t> tryTargets(const std::vector<Target> &round, QStringList &account, QString &busy)
    {
        std::vector<std::pair<QByteArray, QByteArray>> params = m_fixed;
        if (!round.empty()) {
            QStringList hosts, addresses, ports;
            for (const Target &t : round) {
                hosts << t.host;
                addresses << t.address;
                ports << t.port;
            }
            if (!hosts.join(QString()).isEmpty())
                params.emplace_back("host", hosts.join(u',').toUtf8());
            if (!addresses.join(QString()).isEmpty())
                params.emplace_back("hostaddr", addresses.join(u',').toUtf8());
            if (!ports.join(QString()).isEmpty())
                params.emplace_back("port", ports.join(u',').toUtf8());
        }
        std::vector<const char *> keys, values;
        for (const auto &[k, v] : params) {
            keys.push_back(k.constData());
            values.push_back(v.constData());
        }
        keys.push_back(nullptr);
        values.push_back(nullptr);

        if (m_conn)
            pq().PQfinish(m_conn);
        m_conn = pq().PQconnectStartParams(keys.data(), values.data(), 0);
        if (!m_conn)
            throw Error(QStringLiteral("cannot connect to PostgreSQL: out of memory"));
        // Each server error then carries its SQLSTATE, whatever language the server speaks.
        pq().PQsetErrorVerbosity(m_conn, PQERRORS_VERBOSE);

        const auto current = [&]() -> size_t {
            const auto text = [](const char *v) { return QString::fromUtf8(v ? v : ""); };
            const Target now{text(pq().PQhost(m_conn)), text(pq().PQhostaddr(m_conn)), text(pq().PQport(m_conn))};
            for (size_t i = 0; i < round.size(); ++i) {
                if (round[i].is(now))
                    return i;
            }
            return 0;
        };
        size_t at = SIZE_MAX;
        Clock::time_point since = Clock::now(), giveUp = deadline();
        PostgresPollingStatusType state = PGRES_POLLING_WRITING;
        while (pq().PQstatus(m_conn) != CONNECTION_BAD) {
            if (state == PGRES_POLLING_OK)
                return std::nullopt;
            if (state == PGRES_POLLING_FAILED)
                break;
            if (const size_t here = current(); here != at) {
                // A new server: its share of the time left, the last one all of it.
                at = here;
                since = Clock::now();
                giveUp = round.empty() ? deadline() : since + (deadline() - since) / std::ptrdiff_t(round.size() - at);
            }
            pollfd pfd{};
            pfd.fd = pq().PQsocket(m_conn);
            pfd.events = state == PGRES_POLLING_READING ? POLLIN : POLLOUT;
            const auto left = std::chrono::duration_cast<milliseconds>(giveUp - Clock::now()).count();
            const int ready = left > 0 ? poll(&pfd, 1, int(std::min<long long>(left, 60000))) : 0;
            if (ready < 0 && errno != EINTR)
                throw Error(QStringLiteral("cannot connect to PostgreSQL: waiting for the server failed"));
            if (ready == 0 && Clock::now() >= giveUp) {
                const Target &t = round.empty() ? Target{} : round[at];
                account << QStringLiteral("connection to server at \"%1\"%2, port %3 failed: no answer within %4 s")
                               .arg(t.host.isEmpty() ? t.address : t.host,
                                    t.address.isEmpty() || t.address == t.host ? QString() : QStringLiteral(" (%1)").arg(t.address),
                                    t.port, seconds(std::max(giveUp - since, Clock::duration::zero())));
                return at;
            }
            state = pq().PQconnectPoll(m_conn);
        }
        const QString text = scrub(QString::fromUtf8(pq().PQerrorMessage(m_conn)).trimmed());
        const QStringList codes = sqlStates(text);
        account << plainText(text);
        if (busyFailure(text, codes)) {
            busy = codes.isEmpty() ? QStringLiteral("08P01") : codes.back();
            return current();
        }
        Error::Cause cause = causeOf(text, codes, !m_readOnly);
        if (cause == Error::Cause::NoPassword) {
            const auto [fault, why] = passwordFileFault(passfile());
            cause = fault;
            account << QStringLiteral("no password was found: none in the settings, and ") + why;
        }
        throw Error(QStringLiteral("cannot connect to PostgreSQL: %1").arg((m_unresolved + account).join(u'\n')), cause,
                    codes.isEmpty() ? QString() : codes.back());
    }

    // The password file libpq read: the settings' passfile, or ~/.pgpass of the user.
    QString passfile() const
    {
        QString path;
        PQconninfoOption *options = pq().PQconninfo(m_conn);
        for (const PQconninfoOption *o = options; o && o->keyword; ++o) {
            if (QByteArrayView(o->keyword) == "passfile" && o->val)
                path = QFile::decodeName(o->val);
        }
        pq().PQconninfoFree(options);
        return path.isEmpty() ? QStringLiteral("~/.pgpass") : path;
    }

    // A read-only statement runs in a transaction of its own, sent whole in one round trip: the
    // pipeline up to its Sync is one transaction, which the first statement makes read-only and
    // bounds (set_config local to it, as SET LOCAL), and which ends at the Sync, committed or,
    // after an error, rolled back. Nothing is set for the session, and the transaction never
    // waits for the client: a pooler in transaction mode holds a server connection for no
    // longer than the server works, even when the client's machine is too busy to answer at
    // once. (Each statement sees a snapshot of its own in one transaction as well: the
    // catalogue and the lookup see what they would see together.)
    void inReadTransaction(const QByteArray &sql, const std::vector<QByteArray> &values, const std::vector<bool> &nulls,
                           const RowSink &sink)
    {
        const auto boundMs = m_bounds.isLookup()
            ? std::max<long long>(1, std::chrono::duration_cast<milliseconds>(deadline() - Clock::now()).count())
            : m_bounds.waitSeconds * 1000LL;
        if (pq().PQenterPipelineMode(m_conn) != 1)
            throw Error(connectionError());
        queue(QByteArrayLiteral("SELECT pg_catalog.set_config('transaction_read_only', 'on', true),"
                                " pg_catalog.set_config('statement_timeout', $1, true)"),
              {QByteArray::number(boundMs)}, {});
        queue(sql, values, nulls);
        if (pq().PQpipelineSync(m_conn) != 1)
            throw Error(connectionError());
        flush();
        std::optional<Error> failure;
        for (int statement = 0; statement < 2; ++statement) {
            while (const Result r = next())
                take(r.get(), statement == 1 ? sink : RowSink(), failure);
        }
        const Result sync = next();
        if (!sync || pq().PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC)
            failure = failure.value_or(Error(connectionError()));
        if (pq().PQexitPipelineMode(m_conn) != 1 && !failure)
            failure = Error(connectionError());
        if (failure)
            throw *failure;
    }

    void take(const PGresult *r, const RowSink &sink, std::optional<Error> &failure)
    {
        const ExecStatusType status = pq().PQresultStatus(r);
        if (status == PGRES_PIPELINE_ABORTED)
            return;
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
            if (!failure)
                failure = resultError(r, false);
            return;
        }
        if (!sink || failure)
            return;
        const int rows = pq().PQntuples(r);
        const int columns = pq().PQnfields(r);
        for (int i = 0; i < rows; ++i) {
            Row row;
            row.reserve(columns);
            for (int c = 0; c < columns; ++c)
                row.push_back(read(r, i, c));
            if (!sink(std::move(row)))
                break;
        }
    }

    void queue(const QByteArray &sql, const std::vector<QByteArray> &values, const std::vector<bool> &nulls)
    {
        refuseIfBroken();
        std::vector<const char *> pointers;
        for (size_t i = 0; i < values.size(); ++i)
            pointers.push_back(i < nulls.size() && nulls[i] ? nullptr : values[i].constData());
        // Parameter types 0: the server takes the type of the column a parameter is compared
        // with, so the comparison can use the column's index.
        if (!pq().PQsendQueryParams(m_conn, sql.constData(), int(pointers.size()), nullptr, pointers.data(),
                                    nullptr, nullptr, 0))
            throw Error(connectionError());
    }

    void send(const QByteArray &sql, const std::vector<QByteArray> &values, const std::vector<bool> &nulls = {})
    {
        queue(sql, values, nulls);
        flush();
    }

    // When the current wait must end: the lookup's deadline, or the tool's bound from now.
    Clock::time_point waitUntil() const
    {
        return m_bounds.isLookup() ? deadline() : Clock::now() + std::chrono::seconds(m_bounds.waitSeconds);
    }

    [[noreturn]] void timedOut()
    {
        m_broken = true;
        throw Error(m_bounds.isLookup()
                        ? QStringLiteral("the PostgreSQL server did not answer within the %1 s of connect_timeout").arg(seconds(m_timeout))
                        : QStringLiteral("the PostgreSQL server did not answer within %1 s").arg(m_bounds.waitSeconds),
                    Error::Cause::Deadline);
    }

    // Waits once for the socket; reads what came in.
    void waitFor(short events, Clock::time_point until)
    {
        const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
        if (left <= 0)
            timedOut();
        pollfd pfd{};
        pfd.fd = pq().PQsocket(m_conn);
        pfd.events = short(events | POLLIN);
        const int ready = poll(&pfd, 1, int(std::min<long long>(left, 60000)));
        if (ready < 0 && errno != EINTR) {
            m_broken = true;
            throw Error(QStringLiteral("waiting for the PostgreSQL server failed"));
        }
        if (ready > 0 && (pfd.revents & (POLLIN | POLLERR | POLLHUP)) && !pq().PQconsumeInput(m_conn)) {
            m_broken = true;
            throw Error(connectionError());
        }
    }

    // A connection whose wait was given up takes nothing more: its server may still be at the
    // last statement, and a second wait would double the bound.
    void refuseIfBroken() const
    {
        if (m_broken)
            throw Error(QStringLiteral("the connection to the PostgreSQL server was given up"), Error::Cause::Deadline);
    }

    // Sends what libpq holds, within the bound.
    void flush()
    {
        refuseIfBroken();
        const Clock::time_point until = waitUntil();
        for (;;) {
            const int rc = pq().PQflush(m_conn);
            if (rc == 0)
                return;
            if (rc < 0) {
                m_broken = true;
                throw Error(connectionError());
            }
            waitFor(POLLOUT, until);
        }
    }

    // The next result, within the bound; null at the end of a statement's results.
    Result next()
    {
        refuseIfBroken();
        const Clock::time_point until = waitUntil();
        while (pq().PQisBusy(m_conn))
            waitFor(0, until);
        return wrap(pq().PQgetResult(m_conn));
    }

    // The error of a result with its SQLSTATE. A row's fault is told by its kind and the
    // column, never in the server's words, which quote the row's values.
    Error resultError(const PGresult *r, bool aboutARow) const
    {
        const auto field = [&](int code) { return QString::fromUtf8(pq().PQresultErrorField(r, code)); };
        const QString state = field(PG_DIAG_SQLSTATE);
        if (aboutARow || state.startsWith(QStringLiteral("22")) || state.startsWith(QStringLiteral("23"))) {
            static const std::map<QString, const char *> kinds = {
                {QStringLiteral("23505"), "a key that the table already has, by its own comparison"},
                {QStringLiteral("23502"), "no value where the column needs one"},
                {QStringLiteral("23514"), "a value that a check constraint refuses"},
                {QStringLiteral("23503"), "a value that a foreign key refuses"},
                {QStringLiteral("22001"), "a value too long for its column"},
                {QStringLiteral("22003"), "a number out of the range of its column"},
                {QStringLiteral("22P02"), "a value that the column's type does not take"},
                {QStringLiteral("22021"), "text that is not valid in the database's encoding"},
                {QStringLiteral("22P05"), "a character that the database's encoding cannot hold"},
            };
            const auto kind = kinds.find(state);
            QString message = QStringLiteral("the server refused a row: %1 (SQLSTATE %2")
                                  .arg(QLatin1StringView(kind != kinds.end() ? kind->second : "a value it does not take"),
                                       state.isEmpty() ? QStringLiteral("none") : state);
            if (const QString constraint = field(PG_DIAG_CONSTRAINT_NAME); !constraint.isEmpty())
                message += QStringLiteral(", constraint ") + constraint;
            message += u')';
            const QString column = field(PG_DIAG_COLUMN_NAME);
            return Error(message, Error::Cause::RowRefused, state).at(0, column);
        }
        return Error(scrub(QString::fromUtf8(pq().PQresultErrorMessage(r)).trimmed()),
                     state == u"25006" ? Error::Cause::ReadOnlyServer : Error::Cause::Other, state);
    }

    // One row of COPY's text format: tab-separated, with backslash escapes.
    static void appendCopyLine(QByteArray &out, const std::vector<LoadValue> &row)
    {
        for (size_t c = 0; c < row.size(); ++c) {
            if (c)
                out += '\t';
            if (const auto *number = std::get_if<qint64>(&row[c])) {
                char digits[24];
                const auto end = std::to_chars(digits, digits + sizeof digits, *number).ptr;
                out.append(digits, end - digits);
                continue;
            }
            // Runs of ordinary bytes go in whole; the four that COPY reads specially are escaped.
            const QByteArrayView text = std::get<QByteArrayView>(row[c]);
            qsizetype from = 0;
            for (qsizetype i = 0; i < text.size(); ++i) {
                const char *escape = nullptr;
                switch (text[i]) {
                case '\\': escape = "\\\\"; break;
                case '\t': escape = "\\t"; break;
                case '\n': escape = "\\n"; break;
                case '\r': escape = "\\r"; break;
                default: continue;
                }
                out.append(text.data() + from, i - from);
                out.append(escape, 2);
                from = i + 1;
            }
            out.append(text.data() + from, text.size() - from);
        }
        out += '\n';
    }

    static Value read(const PGresult *result, int row, int column)
    {
        if (pq().PQgetisnull(result, row, column))
            return Value();
        const char *data = pq().PQgetvalue(result, row, column);
        const int length = pq().PQgetlength(result, row, column);
        switch (pq().PQftype(result, column)) {
        case Int2Oid:
        case Int4Oid:
        case Int8Oid:
            return Value::integer(QByteArray::fromRawData(data, length).toLongLong());
        case Float4Oid:
        case Float8Oid:
        case NumericOid:
            return Value::real(QString::fromUtf8(data, length));
        case ByteaOid: {
            size_t size = 0;
            unsigned char *bytes = pq().PQunescapeBytea(reinterpret_cast<const unsigned char *>(data), &size);
            if (!bytes)
                throw Error(QStringLiteral("cannot decode a bytea value"));
            QByteArray blob(reinterpret_cast<const char *>(bytes), qsizetype(size));
            pq().PQfreemem(bytes);
            return Value::blob(std::move(blob));
        }
        case BpcharOid: {
            // char(n) pads with blanks; the padding is not part of the value.
            QString text = QString::fromUtf8(data, length);
            qsizetype end = text.size();
            while (end > 0 && text[end - 1] == u' ')
                --end;
            text.truncate(end);
            return Value::text(std::move(text));
        }
        default:
            return Value::text(QString::fromUtf8(data, length));
        }
    }

    QString connectionError() const { return scrub(QString::fromUtf8(pq().PQerrorMessage(m_conn)).trimmed()); }

    // libpq does not put the password in its messages; this makes sure of it.
    QString scrub(QString message) const
    {
        if (!m_password.isEmpty())
            message.replace(m_password, QStringLiteral("********"));
        return message;
    }

    PGconn *m_conn = nullptr;
    PGcancel *m_cancel = nullptr;
    decltype(&::PQcancel) m_sendCancel = nullptr;
    Clock::time_point m_start;
    Clock::duration m_timeout;
    Bounds m_bounds;
    bool m_readOnly;
    bool m_broken = false;   // a wait was given up: the connection is in no state to go on
    QString m_password;
    std::vector<std::pair<QByteArray, QByteArray>> m_fixed;   // the connection parameters but the servers
    QStringList m_unresolved;   // the host names that did not resolve, for the message
};

} // namespace

std::unique_ptr<Driver> connectPostgresql(const AliasSettings &settings, Access access, Bounds bounds)
{
    return std::make_unique<PgDriver>(settings, access, bounds);
}

QStringList otherSpellingsPostgresql(const AliasSettings &settings)
{
    const QString wanted = settings.valueOr(QStringLiteral("dbname"), {});
    if (wanted.isEmpty())
        return {};
    // The server's catalogue of databases, read in one that every server has.
    std::unique_ptr<Driver> driver;
    for (const QString &maintenance : {QStringLiteral("postgres"), QStringLiteral("template1")}) {
        AliasSettings other = settings;
        other.values[QStringLiteral("dbname")] = maintenance;
        try {
            driver = std::make_unique<PgDriver>(other, Access::ReadOnly, Bounds::perWait(other.connectTimeout()));
            break;
        } catch (const Error &e) {
            if (e.cause() != Error::Cause::NoDatabase)
                throw;
        }
    }
    QStringList names;
    if (!driver)
        return names;
    driver->query(QStringLiteral("SELECT datname::text FROM pg_catalog.pg_database"
                                 " WHERE lower(datname) = lower($1::text) AND datname <> $1::text AND datallowconn ORDER BY 1"),
                  {wanted}, [&](Row &&row) {
                      names << row.at(0).toText();
                      return true;
                  });
    return names;
}

} // namespace engine::detail
