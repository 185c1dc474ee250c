#include "fixtures.h"

#include <QFile>
#include <QThread>
#include <gtest/gtest.h>

#include <libpq-fe.h>
#include <sqlite3.h>

#include <atomic>
#include <random>

namespace {

std::string env(const char *name)
{
    return qEnvironmentVariable(name).toStdString();
}

std::string randomToken()
{
    static std::mt19937_64 rng{std::random_device{}()};
    static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string s;
    for (int i = 0; i < 12; ++i)
        s += digits[rng() % 36];
    return s;
}

PGconn *pgConnect(const std::string &user, const std::string &password)
{
    const std::string port = env("LOGINGATE_TEST_PG_PORT");
    const std::string host = env("LOGINGATE_TEST_PG_HOST");
    const char *keys[] = {"host", "port", "user", "password", "dbname", "connect_timeout", nullptr};
    const char *values[] = {host.c_str(), port.c_str(), user.c_str(), password.c_str(),
                            "postgres", "5", nullptr};
    PGconn *conn = PQconnectdbParams(keys, values, 0);
    // The fixture's DROP ... CASCADE notices are not the tests' business.
    PQsetNoticeProcessor(conn, [](void *, const char *) {}, nullptr);
    if (PQstatus(conn) != CONNECTION_OK)
        ADD_FAILURE() << "cannot connect to the test server as " << user << ": " << PQerrorMessage(conn);
    return conn;
}

std::string pgExec(PGconn *conn, const std::string &sql)
{
    PGresult *r = PQexec(conn, sql.c_str());
    std::string first;
    const ExecStatusType status = PQresultStatus(r);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        ADD_FAILURE() << "fixture statement failed: " << sql << "\n" << PQresultErrorMessage(r);
    else if (PQntuples(r) > 0 && PQnfields(r) > 0)
        first = PQgetvalue(r, 0, 0);
    PQclear(r);
    return first;
}

} // namespace

DbFixture::DbFixture()
{
    qputenv("LOGINGATE_ALIASES", aliasesFile().toLocal8Bit());
}

DbFixture::~DbFixture()
{
    qunsetenv("LOGINGATE_ALIASES");
}

void DbFixture::writeAliases(const QString &text)
{
    QFile f(aliasesFile());
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        ADD_FAILURE() << "cannot write " << aliasesFile().toStdString();
    f.write(text.toUtf8());
}

std::unique_ptr<DbFixture> DbFixture::make(const std::string &driver)
{
    if (driver == "sqlite")
        return std::make_unique<SqliteFixture>();
    if (!pgServerAvailable()) {
        if (qEnvironmentVariable("CI") == u"true")
            ADD_FAILURE() << "CI is set but the test PostgreSQL server is not available "
                             "(LOGINGATE_TEST_PG_* unset); run the tests with scripts/test";
        return nullptr;
    }
    return std::make_unique<PgFixture>();
}

SqliteFixture::SqliteFixture()
{
    exec("SELECT 1");   // creates the file
    writeAliases(section());
}

void SqliteFixture::exec(const std::string &sql)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open(QFile::encodeName(dbPath()).constData(), &db) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << dbPath().toStdString() << ": " << sqlite3_errmsg(db);
    } else {
        char *error = nullptr;
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK)
            ADD_FAILURE() << "fixture statement failed: " << sql << "\n" << error;
        sqlite3_free(error);
    }
    sqlite3_close(db);
}

QString SqliteFixture::section() const
{
    return QStringLiteral("[book]\ndriver = sqlite\npath = book.db\n");
}

bool pgServerAvailable()
{
    return !env("LOGINGATE_TEST_PG_PORT").empty();
}

std::string pgAdminExec(const std::string &sql)
{
    return PgSession().exec(sql);
}

PgSession::PgSession()
    : PgSession(env("LOGINGATE_TEST_PG_USER"), env("LOGINGATE_TEST_PG_PASSWORD"))
{
}

PgSession::PgSession(const std::string &user, const std::string &password)
    : m_conn(pgConnect(user, password))
{
}

PgSession::~PgSession()
{
    PQfinish(m_conn);
}

std::string PgSession::exec(const std::string &sql)
{
    return PQstatus(m_conn) == CONNECTION_OK ? pgExec(m_conn, sql) : std::string();
}

PgFixture::PgFixture()
    : m_role("lg_" + randomToken()), m_password("pw-" + randomToken())
{
    pgAdminExec("CREATE ROLE " + m_role + " LOGIN PASSWORD '" + m_password + "';"
                "CREATE SCHEMA " + m_role + " AUTHORIZATION " + m_role + ";"
                "ALTER ROLE " + m_role + " SET search_path = " + m_role);
    writeAliases(section());
}

PgFixture::~PgFixture()
{
    pgAdminExec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = '"
                + m_role + "'");
    pgAdminExec("DROP SCHEMA " + m_role + " CASCADE; DROP ROLE " + m_role);
}

void PgFixture::exec(const std::string &sql)
{
    PgSession(m_role, m_password).exec(sql);
}

QString PgFixture::section() const
{
    return QStringLiteral("[book]\ndriver = postgresql\nhost = %1\nport = %2\ndbname = postgres\n"
                          "user = %3\npassword = %4\nsslmode = disable\n")
        .arg(qEnvironmentVariable("LOGINGATE_TEST_PG_HOST"),
             qEnvironmentVariable("LOGINGATE_TEST_PG_PORT"), QString::fromStdString(m_role),
             QString::fromStdString(m_password));
}

int PgFixture::engineConnections() const
{
    // A backend leaves pg_stat_activity shortly after its client has gone.
    int count = 0;
    for (int i = 0; i < 50; ++i) {
        count = std::stoi(pgAdminExec("SELECT count(*) FROM pg_stat_activity WHERE usename = '"
                                      + m_role + "' AND application_name = 'logingate'"));
        if (count == 0)
            break;
        QThread::msleep(50);
    }
    return count;
}
