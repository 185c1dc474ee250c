/*
 * Streams rows to the server as COPY text. startCopy() sends the statement and returns a loader
 * once the server is ready for data; add() gathers encoded rows in a buffer that goes out as it
 * fills, and finish() sends the rest and waits for the server's verdict. A loader destroyed before
 * finish() ends the COPY in failure. Results are read until none is left, because the connection
 * takes no further command before that.
 */
#include "engine/pgcopy.h"

#include <charconv>

namespace engine::detail {

namespace {

class CopyLoader final : public Driver::Loader
{
public:
    CopyLoader(PgWire &wire, std::function<Deadline()> bound, QStringList columns)
        : m_wire(wire), m_bound(std::move(bound)), m_columns(std::move(columns))
    {
        // The slack holds the row that crosses SendAt, so the buffer seldom has to grow.
        m_buffer.reserve(SendAt + 4096);
    }

    ~CopyLoader() override
    {
        if (!m_open || m_wire.broken())
            return;
        // Ends the COPY in failure, so that the connection can take the rollback.
        try {
            const EnglishMessages english;
            // A message in place of nullptr makes the server fail the COPY and store no row.
            // Errors stop here, since one leaving a destructor would end the program.
            if (m_wire.endCopy("the import was abandoned", m_bound())) {
                while (const Result r = m_wire.next(m_bound()))
                    ;
            }
        } catch (const Error &) {
        }
    }

    // A row the server refuses may surface only in a later add() or in finish(), so the error's
    // row comes from the server's report, not from the row being added.
    void add(const std::vector<Driver::LoadValue> &row) override
    {
        appendCopyLine(m_buffer, row);
        if (m_buffer.size() >= SendAt)
            send();
    }

    void finish() override
    {
        const EnglishMessages english;
        send();
        // Cleared before endCopy(), so that the destructor does not end the COPY again if this
        // raises.
        m_open = false;
        if (!m_wire.endCopy(nullptr, m_bound()))
            throw failed();
        // The first failure is kept and raised only after the last result is read, which leaves
        // the connection ready for a rollback.
        std::optional<Error> failure;
        while (const Result r = m_wire.next(m_bound())) {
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
        if (!m_wire.putCopyData(m_buffer, m_bound()))
            throw failed();
        m_buffer.resize(0);
    }

    // The server's error, when it has sent one, rather than libpq's "no COPY in progress".
    Error failed()
    {
        m_open = false;
        std::optional<Error> failure;
        try {
            while (const Result r = m_wire.next(m_bound())) {
                if (pq().PQresultStatus(r.get()) == PGRES_FATAL_ERROR && !failure)
                    failure = rowError(r.get());
            }
        } catch (const Error &e) {
            // A server error already read says more than the failure of a later wait.
            if (!failure)
                failure = e;
        }
        return failure ? *failure : Error(m_wire.connectionError(), Error::Cause::ConnectionLost);
    }

    // The server words a refused row with its values; only where it is and what kind of fault
    // it is are told. The COPY names the row as its line; the column after it.
    Error rowError(const PGresult *r) const
    {
        Error e = m_wire.resultError(r, true);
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
        // The search for a column stops before the quoted value, here at `, column qty`, so that a
        // value containing a column's name is not taken for it.
        const qsizetype valueAt = context.indexOf(QStringLiteral(": \""), end);
        const QStringView where = QStringView(context).mid(end, valueAt < 0 ? -1 : valueAt - end);
        QString column = e.column();
        for (const QString &c : m_columns) {
            if (where.contains(c))
                column = c;
        }
        return Error(e.message(), e.cause(), e.sqlState()).at(row, column);
    }

    // Borrowed: the wire must outlive the loader.
    PgWire &m_wire;
    std::function<Deadline()> m_bound;
    QStringList m_columns;
    QByteArray m_buffer;
    bool m_open = true;
};

} // namespace

std::unique_ptr<Driver::Loader> startCopy(PgWire &wire, std::function<Deadline()> bound, const QString &table,
                                          const QStringList &columns)
{
    const EnglishMessages english;
    QStringList quoted;
    for (const QString &c : columns)
        quoted << quoteIdentifier(c);
    // The table goes in as given, so the caller quotes it where needed; only the columns are
    // quoted here.
    wire.queue(QStringLiteral("COPY %1(%2) FROM STDIN").arg(table, quoted.join(u',')).toUtf8(), {}, {});
    wire.flush(bound());
    const Result r = wire.next(bound());
    if (!r || pq().PQresultStatus(r.get()) != PGRES_COPY_IN) {
        const std::optional<Error> failure = r ? std::optional<Error>(wire.resultError(r.get(), false)) : std::nullopt;
        while (const Result more = wire.next(bound()))
            ;
        throw failure ? *failure : Error(wire.connectionError(), Error::Cause::ConnectionLost);
    }
    // The loader gets the unquoted names, to find them in the server's context.
    return std::make_unique<CopyLoader>(wire, std::move(bound), columns);
}

void appendCopyLine(QByteArray &out, const std::vector<Driver::LoadValue> &row)
{
    for (size_t c = 0; c < row.size(); ++c) {
        if (c)
            out += '\t';
        if (const auto *number = std::get_if<qint64>(&row[c])) {
            // The longest qint64, with its sign, takes 20 characters, so the conversion always
            // fits.
            char digits[24];
            const auto end = std::to_chars(digits, digits + sizeof digits, *number).ptr;
            out.append(digits, end - digits);
            continue;
        }
        // Runs of ordinary bytes go in whole; the four that COPY reads specially are escaped.
        const QByteArrayView text = std::get<QByteArrayView>(row[c]);
        // `from` marks the first byte not yet copied: for a, tab, b the tab at 1 appends "a" and
        // the escape, sets `from` to 2, and the tail adds "b".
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

} // namespace engine::detail
