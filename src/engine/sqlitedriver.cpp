#include "engine/driver.h"
#include "engine/error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <QStringList>

#include <sqlite3.h>

#include <limits>

namespace engine::detail {

namespace {

// Long enough to ride out a writer's short lock, short enough that a stuck one refuses promptly.
constexpr int BusyTimeoutMs = 2000;

// SQLite counts every allocation under a process-wide lock, for statistics the engine never
// reads; a lookup makes a few hundred. Switched off once, before the library's first use (when
// something else in the process started SQLite first, the call is refused and changes nothing).
void configureLibrary()
{
    static const bool configured = [] {
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        return true;
    }();
    (void)configured;
}

class SqliteDriver final : public Driver
{
public:
    SqliteDriver(const QString &path, Access access)
        : m_path(path)
    {
        configureLibrary();
        int flags = SQLITE_OPEN_NOMUTEX;
        switch (access) {
        case Access::ReadOnly:
            flags |= SQLITE_OPEN_READONLY;
            break;
        case Access::ReadWrite:
            flags |= SQLITE_OPEN_READWRITE;
            break;
        case Access::Create:
            flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
            if (!QDir().mkpath(QFileInfo(path).absolutePath()))
                throw Error(QStringLiteral("cannot create the folder of %1").arg(path));
            break;
        }
        const int rc = sqlite3_open_v2(QFile::encodeName(path).constData(), &m_db, flags, nullptr);
        if (rc != SQLITE_OK) {
            const QString message = m_db ? QString::fromUtf8(sqlite3_errmsg(m_db))
                                         : QString::fromUtf8(sqlite3_errstr(rc));
            sqlite3_close(m_db);
            m_db = nullptr;
            fail(message);
        }
        sqlite3_busy_timeout(m_db, BusyTimeoutMs);
        if (access == Access::ReadOnly) {
            // One read transaction for the catalogue and the lookup: one snapshot, one lock.
            // Closing the connection ends it.
            try {
                query(QStringLiteral("BEGIN"), {}, {});
            } catch (...) {
                sqlite3_close(m_db);
                throw;
            }
        }
    }

    ~SqliteDriver() override { sqlite3_close(m_db); }

    SqliteDriver(const SqliteDriver &) = delete;
    SqliteDriver &operator=(const SqliteDriver &) = delete;

    using Statement = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt *)>;

    void query(const QString &sql, const Params &params, const RowSink &sink) override
    {
        const Statement stmt = prepare(sql);
        std::vector<QByteArray> keep;
        bind(stmt.get(), params, keep);
        const int columns = sqlite3_column_count(stmt.get());
        for (;;) {
            const int rc = sqlite3_step(stmt.get());
            if (rc == SQLITE_DONE)
                return;
            if (rc != SQLITE_ROW)
                fail();
            if (!sink)
                continue;
            Row row;
            row.reserve(columns);
            for (int c = 0; c < columns; ++c)
                row.push_back(read(stmt.get(), c));
            if (!sink(std::move(row)))
                return;
        }
    }

    // One prepared INSERT, stepped once per row.
    class InsertLoader final : public Loader
    {
    public:
        InsertLoader(const SqliteDriver &driver, Statement stmt) : m_driver(driver), m_stmt(std::move(stmt)) {}

        void add(const std::vector<LoadValue> &row) override
        {
            for (size_t c = 0; c < row.size(); ++c) {
                const int rc = std::holds_alternative<qint64>(row[c])
                    ? sqlite3_bind_int64(m_stmt.get(), int(c + 1), std::get<qint64>(row[c]))
                    : bindText(m_stmt.get(), int(c + 1), std::get<QByteArrayView>(row[c]));
                if (rc != SQLITE_OK)
                    m_driver.fail();
            }
            if (sqlite3_step(m_stmt.get()) != SQLITE_DONE)
                m_driver.fail();
            sqlite3_reset(m_stmt.get());
        }

        void finish() override { m_stmt.reset(); }

    private:
        const SqliteDriver &m_driver;
        Statement m_stmt;
    };

    std::unique_ptr<Loader> load(const QString &table, const QStringList &columns) override
    {
        QStringList quoted, marks;
        for (const QString &c : columns) {
            quoted << quoteIdentifier(c);
            marks << placeholder(int(marks.size() + 1));
        }
        return std::make_unique<InsertLoader>(
            *this, prepare(QStringLiteral("INSERT INTO %1(%2) VALUES (%3)")
                               .arg(quoteIdentifier(table), quoted.join(u','), marks.join(u','))));
    }

    // In-process statements cost little: one indexed probe per value.
    std::vector<bool> valuesPresent(const QString &table, const QString &column,
                                    const std::vector<QByteArrayView> &values) override
    {
        const Statement stmt = prepare(QStringLiteral("SELECT 1 FROM %1 WHERE %2 = ?1 LIMIT 1")
                                           .arg(quoteIdentifier(table), quoteIdentifier(column)));
        std::vector<bool> present;
        present.reserve(values.size());
        for (const QByteArrayView v : values) {
            if (bindText(stmt.get(), 1, v) != SQLITE_OK)
                fail();
            const int rc = sqlite3_step(stmt.get());
            if (rc != SQLITE_ROW && rc != SQLITE_DONE)
                fail();
            present.push_back(rc == SQLITE_ROW);
            sqlite3_reset(stmt.get());
        }
        return present;
    }

    QString placeholder(int n) const override { return u'?' + QString::number(n); }

    CatalogueQuery columnsQuery(const QString &table) const override
    {
        // The plain pragma costs less than its table-valued form; rows: cid, name, type,
        // notnull, dflt_value, pk.
        return {QStringLiteral("PRAGMA main.table_info(%1)").arg(quoteIdentifier(table)), {}, 1, 5, 2};
    }

    QString description() const override { return QStringLiteral("SQLite file %1").arg(m_path); }

    std::optional<bool> encrypted() const override { return std::nullopt; }

private:
    Statement prepare(const QString &sql) const
    {
        const QByteArray text = sql.toUtf8();
        sqlite3_stmt *raw = nullptr;
        if (sqlite3_prepare_v2(m_db, text.constData(), int(text.size()), &raw, nullptr) != SQLITE_OK)
            fail();
        return Statement(raw, sqlite3_finalize);
    }

    // Binds the parameters; `keep` holds their UTF-8 text until the statement has run.
    void bind(sqlite3_stmt *stmt, const Params &params, std::vector<QByteArray> &keep) const
    {
        keep.resize(params.size());
        for (size_t i = 0; i < params.size(); ++i) {
            int rc;
            if (params[i]) {
                keep[i] = params[i]->toUtf8();
                rc = bindText(stmt, int(i + 1), keep[i]);
            } else {
                rc = sqlite3_bind_null(stmt, int(i + 1));
            }
            if (rc != SQLITE_OK)
                fail();
        }
    }

    // UTF-8 text that outlives the statement's next step; empty text is text, not NULL.
    static int bindText(sqlite3_stmt *stmt, int index, QByteArrayView text)
    {
        if (text.size() > std::numeric_limits<int>::max())
            return SQLITE_TOOBIG;
        return sqlite3_bind_text(stmt, index, text.data() ? text.data() : "", int(text.size()), SQLITE_STATIC);
    }

    static Value read(sqlite3_stmt *stmt, int column)
    {
        switch (sqlite3_column_type(stmt, column)) {
        case SQLITE_INTEGER:
            return Value::integer(sqlite3_column_int64(stmt, column));
        case SQLITE_FLOAT:
            return Value::real(QString::fromUtf8(
                reinterpret_cast<const char *>(sqlite3_column_text(stmt, column))));
        case SQLITE_TEXT: {
            const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, column));
            return Value::text(QString::fromUtf8(text, sqlite3_column_bytes(stmt, column)));
        }
        case SQLITE_BLOB: {
            const auto *data = static_cast<const char *>(sqlite3_column_blob(stmt, column));
            return Value::blob(QByteArray(data, sqlite3_column_bytes(stmt, column)));
        }
        default:
            return Value();
        }
    }

    [[noreturn]] void fail() const { fail(QString::fromUtf8(sqlite3_errmsg(m_db))); }

    [[noreturn]] void fail(const QString &message) const
    {
        // SQLite calls a folder an I/O error; say what it is.
        if (QFileInfo(m_path).isDir())
            throw Error(QStringLiteral("cannot open SQLite database %1: it is a folder, not a file").arg(m_path));
        if (!m_db)
            throw Error(QStringLiteral("cannot open SQLite database %1: %2").arg(m_path, message));
        throw Error(message);
    }

    QString m_path;
    sqlite3 *m_db = nullptr;
};

} // namespace

std::unique_ptr<Driver> connectSqlite(const AliasSettings &settings, Access access)
{
    return std::make_unique<SqliteDriver>(settings.databasePath(), access);
}

} // namespace engine::detail
