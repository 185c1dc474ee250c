#include "engine/driver.h"
#include "engine/error.h"

#include <QLibrary>

#include <libpq-fe.h>

#include <charconv>
#include <chrono>

#ifdef _WIN32
#include <winsock2.h>
#define poll WSAPoll
#else
#include <poll.h>
#endif

namespace engine::detail {

namespace {

using Clock = std::chrono::steady_clock;

// libpq, loaded when the first PostgreSQL alias is opened: a gate on SQLite neither loads it
// nor the TLS and Kerberos libraries behind it, and starts that much sooner and smaller.
#define LOGINGATE_LIBPQ_FUNCTIONS(X) X(PQcancel) X(PQclear) X(PQconnectdbParams) X(PQconsumeInput) X(PQdb) X(PQerrorMessage) X(PQexec) X(PQfinish) X(PQfreeCancel) X(PQfreemem) X(PQgetCancel) X(PQftype) X(PQgetResult) X(PQgetisnull) X(PQgetlength) X(PQgetvalue) X(PQhost) X(PQisBusy) X(PQnfields) X(PQntuples) X(PQport) X(PQputCopyData) X(PQputCopyEnd) X(PQresultErrorMessage) X(PQresultStatus) X(PQsendQueryParams) X(PQsocket) X(PQsslInUse) X(PQstatus) X(PQunescapeBytea) X(PQuser)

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
        throw Error(QStringLiteral("the PostgreSQL client library lacks %1").arg(QLatin1StringView(#name)));
        LOGINGATE_LIBPQ_FUNCTIONS(LOGINGATE_LIBPQ_RESOLVE)
#undef LOGINGATE_LIBPQ_RESOLVE
        return f;
    }();
    return functions;
}

// libpq's type OIDs of the columns that do not read as plain text.
enum : Oid {
    ByteaOid = 17, Int8Oid = 20, Int2Oid = 21, Int4Oid = 23,
    Float4Oid = 700, Float8Oid = 701, BpcharOid = 1042, NumericOid = 1700,
};

class PgDriver final : public Driver
{
public:
    PgDriver(const AliasSettings &s, Access access)
        : m_timeoutSeconds(s.connectTimeout()),
          m_statementSeconds(access == Access::ReadOnly ? m_timeoutSeconds : AdminStatementSeconds),
          m_password(s.valueOr(QStringLiteral("password"), {}))
    {
        std::vector<std::pair<QByteArray, QByteArray>> params;
        for (const char *key : {"host", "port", "dbname", "user", "password", "service", "sslmode"}) {
            const QString value = s.valueOr(QString::fromLatin1(key), {});
            if (!value.isEmpty())
                params.emplace_back(key, value.toUtf8());
        }
        // For the gate the same bound serves the connection and every statement: the server ends
        // a statement after it, and the client stops waiting one second later should the server
        // not answer.
        params.emplace_back("connect_timeout", QByteArray::number(m_timeoutSeconds));
        params.emplace_back("options", QByteArray("-c default_transaction_read_only=")
                                           + (access == Access::ReadOnly ? "on" : "off")
                                           + " -c statement_timeout="
                                           + QByteArray::number(m_statementSeconds * 1000));
        params.emplace_back("client_encoding", "UTF8");
        params.emplace_back("application_name", "logingate");

        std::vector<const char *> keys, values;
        for (const auto &[k, v] : params) {
            keys.push_back(k.constData());
            values.push_back(v.constData());
        }
        keys.push_back(nullptr);
        values.push_back(nullptr);

        // The settings file alone decides where the engine connects: libpq would fill what the
        // settings leave out from these variables, and a bogus PGSERVICE would even refuse the
        // connection.
        for (const char *variable :
             {"PGHOST", "PGHOSTADDR", "PGPORT", "PGDATABASE", "PGUSER", "PGPASSWORD", "PGSERVICE",
              "PGOPTIONS", "PGSSLMODE", "PGREQUIRESSL", "PGCONNECT_TIMEOUT", "PGTARGETSESSIONATTRS",
              "PGCLIENTENCODING", "PGAPPNAME"})
            qunsetenv(variable);
        m_conn = pq().PQconnectdbParams(keys.data(), values.data(), 0);
        if (!m_conn)
            throw Error(QStringLiteral("cannot connect to PostgreSQL: out of memory"));
        if (pq().PQstatus(m_conn) != CONNECTION_OK) {
            const QString message = connectionError();
            pq().PQfinish(m_conn);
            throw Error(QStringLiteral("cannot connect to PostgreSQL: %1").arg(message));
        }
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
        const QByteArray sqlText = sql.toUtf8();
        std::vector<QByteArray> buffers;
        std::vector<const char *> values;
        buffers.reserve(params.size());
        for (const auto &p : params) {
            if (p) {
                buffers.push_back(p->toUtf8());
                values.push_back(buffers.back().constData());
            } else {
                values.push_back(nullptr);
            }
        }
        // Parameter types 0: the server takes the type of the column a parameter is compared
        // with, so the comparison can use the column's index.
        if (!pq().PQsendQueryParams(m_conn, sqlText.constData(), int(values.size()), nullptr,
                               values.data(), nullptr, nullptr, 0))
            throw Error(connectionError());

        const auto deadline = Clock::now() + std::chrono::seconds(m_statementSeconds + 1);
        bool stopped = false;
        for (;;) {
            waitForResult(deadline);
            const std::unique_ptr<PGresult, void (*)(PGresult *)> result(pq().PQgetResult(m_conn), pq().PQclear);
            if (!result)
                return;
            const ExecStatusType status = pq().PQresultStatus(result.get());
            if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
                throw Error(scrub(QString::fromUtf8(pq().PQresultErrorMessage(result.get())).trimmed()));
            const int rows = pq().PQntuples(result.get());
            const int columns = pq().PQnfields(result.get());
            for (int r = 0; r < rows && sink && !stopped; ++r) {
                Row row;
                row.reserve(columns);
                for (int c = 0; c < columns; ++c)
                    row.push_back(read(result.get(), r, c));
                stopped = !sink(std::move(row));
            }
        }
    }

    // One COPY, fed as rows come: the server stores them while the caller reads on.
    class CopyLoader final : public Loader
    {
    public:
        explicit CopyLoader(PgDriver &driver) : m_driver(driver) { m_buffer.reserve(SendAt + 4096); }

        ~CopyLoader() override
        {
            if (!m_open)
                return;
            // Ends the COPY in failure, so that the connection can take the rollback.
            if (pq().PQputCopyEnd(m_driver.m_conn, "the import was abandoned") == 1) {
                while (PGresult *r = pq().PQgetResult(m_driver.m_conn))
                    pq().PQclear(r);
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
            send();
            m_open = false;
            if (pq().PQputCopyEnd(m_driver.m_conn, nullptr) != 1)
                throw Error(m_driver.connectionError());
            bool failed = false;
            QString message;
            while (PGresult *r = pq().PQgetResult(m_driver.m_conn)) {
                if (pq().PQresultStatus(r) != PGRES_COMMAND_OK && !failed) {
                    failed = true;
                    message = m_driver.scrub(QString::fromUtf8(pq().PQresultErrorMessage(r)).trimmed());
                }
                pq().PQclear(r);
            }
            if (failed)
                throw Error(message);
        }

    private:
        // Small enough that the server starts early, large enough to cost few calls.
        static constexpr qsizetype SendAt = 64 * 1024;

        void send()
        {
            if (m_buffer.isEmpty())
                return;
            if (pq().PQputCopyData(m_driver.m_conn, m_buffer.constData(), int(m_buffer.size())) != 1)
                throw Error(m_driver.connectionError());
            m_buffer.resize(0);
        }

        PgDriver &m_driver;
        QByteArray m_buffer;
        bool m_open = true;
    };

    std::unique_ptr<Loader> load(const QString &table, const QStringList &columns) override
    {
        QStringList quoted;
        for (const QString &c : columns)
            quoted << quoteIdentifier(c);
        const QByteArray sql = QStringLiteral("COPY %1(%2) FROM STDIN")
                                   .arg(quoteIdentifier(table), quoted.join(u','))
                                   .toUtf8();
        const std::unique_ptr<PGresult, void (*)(PGresult *)> r(pq().PQexec(m_conn, sql.constData()), pq().PQclear);
        if (pq().PQresultStatus(r.get()) != PGRES_COPY_IN)
            throw Error(scrub(QString::fromUtf8(pq().PQresultErrorMessage(r.get())).trimmed()));
        return std::make_unique<CopyLoader>(*this);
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
        return QStringLiteral("PostgreSQL server %1 port %2, database %3, user %4")
            .arg(text(pq().PQhost(m_conn)), text(pq().PQport(m_conn)), text(pq().PQdb(m_conn)), text(pq().PQuser(m_conn)));
    }

    std::optional<bool> encrypted() const override { return pq().PQsslInUse(m_conn) == 1; }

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
    // Generous, but still a bound, for the admin tool's statements.
    static constexpr int AdminStatementSeconds = 600;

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

    void waitForResult(Clock::time_point deadline)
    {
        while (pq().PQisBusy(m_conn)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                throw Error(QStringLiteral("the PostgreSQL server did not answer within %1 s")
                                .arg(m_statementSeconds + 1));
            pollfd pfd{};
            pfd.fd = pq().PQsocket(m_conn);
            pfd.events = POLLIN;
            const int ready = poll(&pfd, 1, int(left.count()));
            if (ready < 0 && errno != EINTR)
                throw Error(QStringLiteral("waiting for the PostgreSQL server failed"));
            if (ready > 0 && !pq().PQconsumeInput(m_conn))
                throw Error(connectionError());
        }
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
    int m_timeoutSeconds;
    int m_statementSeconds;
    QString m_password;
};

} // namespace

std::unique_ptr<Driver> connectPostgresql(const AliasSettings &settings, Access access)
{
    return std::make_unique<PgDriver>(settings, access);
}

} // namespace engine::detail
