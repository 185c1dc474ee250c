#include "engine/driver.h"
#include "engine/error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <QStringList>

#include <sqlite3.h>

namespace engine::detail {

namespace {

// Long enough to ride out a writer's short lock, short enough that a stuck one refuses promptly.
constexpr int BusyTimeoutMs = 2000;

class SqliteDriver final : public Driver
{
public:
    SqliteDriver(const QString &path, Access access)
        : m_path(path)
    {
        if (QFileInfo(path).isDir())
            throw Error(QStringLiteral("cannot open SQLite database %1: it is a folder, not a file").arg(path));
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
            throw Error(QStringLiteral("cannot open SQLite database %1: %2").arg(path, message));
        }
        sqlite3_busy_timeout(m_db, BusyTimeoutMs);
    }

    ~SqliteDriver() override { sqlite3_close(m_db); }

    SqliteDriver(const SqliteDriver &) = delete;
    SqliteDriver &operator=(const SqliteDriver &) = delete;

    void query(const QString &sql, const Params &params, const RowSink &sink) override
    {
        const Statement stmt = prepare(sql);
        bind(stmt.get(), params);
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

    void copyRows(const QString &table, const std::vector<Params> &rows,
                  const std::function<void(size_t)> &progress) override
    {
        if (rows.empty())
            return;
        QStringList marks;
        for (size_t i = 1; i <= rows.front().size(); ++i)
            marks << placeholder(int(i));
        const Statement stmt = prepare(QStringLiteral("INSERT INTO %1 VALUES (%2)")
                                           .arg(quoteIdentifier(table), marks.join(u',')));
        for (size_t i = 0; i < rows.size(); ++i) {
            bind(stmt.get(), rows[i]);
            if (sqlite3_step(stmt.get()) != SQLITE_DONE)
                fail();
            sqlite3_reset(stmt.get());
            if (progress && (i + 1) % 4096 == 0)
                progress(i + 1);
        }
        if (progress)
            progress(rows.size());
    }

    QString placeholder(int n) const override { return u'?' + QString::number(n); }

    QString columnsQuery() const override
    {
        return QStringLiteral("SELECT name, pk, type FROM pragma_table_info(?1) ORDER BY cid");
    }

    QString description() const override { return QStringLiteral("SQLite file %1").arg(m_path); }

    std::optional<bool> encrypted() const override { return std::nullopt; }

private:
    using Statement = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt *)>;

    Statement prepare(const QString &sql) const
    {
        const QByteArray text = sql.toUtf8();
        sqlite3_stmt *raw = nullptr;
        if (sqlite3_prepare_v2(m_db, text.constData(), int(text.size()), &raw, nullptr) != SQLITE_OK)
            fail();
        return Statement(raw, sqlite3_finalize);
    }

    void bind(sqlite3_stmt *stmt, const Params &params) const
    {
        for (size_t i = 0; i < params.size(); ++i) {
            int rc;
            if (params[i]) {
                const QByteArray value = params[i]->toUtf8();
                rc = sqlite3_bind_text(stmt, int(i + 1), value.constData(), int(value.size()),
                                       SQLITE_TRANSIENT);
            } else {
                rc = sqlite3_bind_null(stmt, int(i + 1));
            }
            if (rc != SQLITE_OK)
                fail();
        }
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

    [[noreturn]] void fail() const { throw Error(QString::fromUtf8(sqlite3_errmsg(m_db))); }

    QString m_path;
    sqlite3 *m_db = nullptr;
};

} // namespace

std::unique_ptr<Driver> connectSqlite(const AliasSettings &settings, Access access)
{
    return std::make_unique<SqliteDriver>(settings.databasePath(), access);
}

} // namespace engine::detail
