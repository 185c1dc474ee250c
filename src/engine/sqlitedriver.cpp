#include "engine/driver.h"
#include "engine/error.h"

#include <QFile>

#include <sqlite3.h>

namespace engine::detail {

namespace {

// Long enough to ride out a writer's short lock, short enough that a stuck one refuses promptly.
constexpr int BusyTimeoutMs = 2000;

class SqliteDriver final : public Driver
{
public:
    explicit SqliteDriver(const QString &path)
    {
        const int rc = sqlite3_open_v2(QFile::encodeName(path).constData(), &m_db,
                                       SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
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

    void query(const QString &sql, const QString &parameter, const RowSink &sink) override
    {
        const QByteArray sqlText = sql.toUtf8();
        sqlite3_stmt *raw = nullptr;
        if (sqlite3_prepare_v2(m_db, sqlText.constData(), int(sqlText.size()), &raw, nullptr)
            != SQLITE_OK)
            fail();
        const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt *)> stmt(raw, sqlite3_finalize);

        const QByteArray value = parameter.toUtf8();
        if (sqlite3_bind_text(raw, 1, value.constData(), int(value.size()), SQLITE_STATIC)
            != SQLITE_OK)
            fail();

        const int columns = sqlite3_column_count(raw);
        for (;;) {
            const int rc = sqlite3_step(raw);
            if (rc == SQLITE_DONE)
                return;
            if (rc != SQLITE_ROW)
                fail();
            Row row;
            row.reserve(columns);
            for (int c = 0; c < columns; ++c)
                row.push_back(read(raw, c));
            if (!sink(std::move(row)))
                return;
        }
    }

    QString placeholder() const override { return QStringLiteral("?1"); }

    QString columnsQuery() const override
    {
        return QStringLiteral("SELECT name, pk FROM pragma_table_info(?1) ORDER BY cid");
    }

private:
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

    sqlite3 *m_db = nullptr;
};

} // namespace

std::unique_ptr<Driver> connectSqlite(const AliasSettings &settings)
{
    return std::make_unique<SqliteDriver>(settings.databasePath());
}

} // namespace engine::detail
