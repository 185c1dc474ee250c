/*
 * Creates throwaway SQLite files and PostgreSQL roles for tests, and writes the settings that lead
 * the engine to them. A concrete fixture first makes its database or role and then writes its
 * section; its destruction removes both. PostgreSQL work goes through PgSession, which owns one
 * libpq connection. Most problems are reported with ADD_FAILURE, which lets the code run on, so
 * helpers return an empty value after one. LOGINGATE_ALIASES belongs to the whole process: a
 * second live fixture would redirect the first, and destroying either one unsets it.
 */
#include "fixtures.h"

#include "engine/error.h"
#include "engine/settings.h"

#include <QFile>
#include <QThread>
#include <gtest/gtest.h>

#include <libpq-fe.h>
#include <sqlite3.h>

#include <atomic>
#include <random>

namespace {

// An unset variable gives an empty string, which available() and pgServerAvailable() read as "no
// such server".
std::string env(const char *name)
{
    return qEnvironmentVariable(name).toStdString();
}

std::string randomToken()
{
    // Seeded once per process, so successive calls continue one sequence and test processes
    // running side by side get different names.
    static std::mt19937_64 rng{std::random_device{}()};
    // Lower-case letters and digits alone, 26 + 10 = 36, let a token stand in SQL as part of an
    // unquoted name or inside a quoted password without escaping.
    static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string s;
    for (int i = 0; i < 12; ++i)
        s += digits[rng() % 36];
    return s;
}

// The connection is returned even when it failed, and the caller must end it with PQfinish either
// way.
PGconn *pgOpen(const PgServer &server, const std::string &user, const std::string &password)
{
    // Kept in a variable because values[] holds a pointer into it until the connection is made.
    const std::string port = PgServer::port();
    const char *keys[] = {"host", "port", "user", "password", "dbname", "connect_timeout", "sslmode", nullptr};
    const char *values[] = {server.host.c_str(), port.c_str(), user.c_str(), password.c_str(),
                            "postgres", "5", "disable", nullptr};
    PGconn *conn = PQconnectdbParams(keys, values, 0);
    // The fixture's DROP ... CASCADE notices are not the tests' business.
    PQsetNoticeProcessor(conn, [](void *, const char *) {}, nullptr);
    return conn;
}

// Reports a failed connection but still returns it, so that PgSession has an object to query for
// its status and to release.
PGconn *pgConnect(const PgServer &server, const std::string &user, const std::string &password)
{
    PGconn *conn = pgOpen(server, user, password);
    if (PQstatus(conn) != CONNECTION_OK)
        ADD_FAILURE() << "cannot connect to the test server " << server.host << " as " << user << ": "
                      << PQerrorMessage(conn);
    return conn;
}

std::string pgExec(PGconn *conn, const std::string &sql)
{
    // PQexec runs several statements separated by semicolons as one transaction, unless they
    // contain transaction commands, and returns the last one's result.
    PGresult *r = PQexec(conn, sql.c_str());
    std::string first;
    const ExecStatusType status = PQresultStatus(r);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        ADD_FAILURE() << "fixture statement failed: " << sql << "\n" << PQresultErrorMessage(r);
    else if (PQntuples(r) > 0 && PQnfields(r) > 0)
        first = PQgetvalue(r, 0, 0);
    // The value was copied into a std::string above, because PQclear frees the memory that
    // PQgetvalue points into.
    PQclear(r);
    return first;
}

} // namespace

namespace {

// The machine's own system settings file, when it keeps the fixtures' settings from being read:
// one that says user_settings = ignore, or one that cannot be used, refuses every alias the
// tests write, and each lookup would fail with the database error alone.
std::optional<std::string> systemSettingsInTheWay()
{
    const QString file = engine::systemSettingsFile();
    try {
        if (!engine::systemEngineSettings().ignoreUserSettings)
            return std::nullopt;
        return file.toStdString() + " says user_settings = ignore";
    } catch (const engine::Error &e) {
        return file.toStdString() + " cannot be used: " + e.message().toStdString();
    }
}

} // namespace

DbFixture::DbFixture()
{
    // The system file is examined once per process, but the failure is added for each fixture, so
    // that every affected test shows the cause.
    static const std::optional<std::string> inTheWay = systemSettingsInTheWay();
    if (inTheWay)
        ADD_FAILURE() << *inTheWay << ": the tests' own settings (LOGINGATE_ALIASES) are not read while it is there. "
                         "Run the tests on a machine without it, or move it aside (the tests that need one make "
                         "their own in a mount namespace).";
    // Open to every user, as a desk's database folder is (a temporary folder is its owner's only).
    QFile::setPermissions(m_dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                            | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    // Programs started by run() copy this process's environment, so they find the same settings
    // file.
    qputenv("LOGINGATE_ALIASES", aliasesFile().toLocal8Bit());
}

DbFixture::~DbFixture()
{
    // Runs before m_dir is destroyed, so the variable is cleared before the folder is removed.
    qunsetenv("LOGINGATE_ALIASES");
}

void DbFixture::writeAliases(const QString &text)
{
    QFile f(aliasesFile());
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        ADD_FAILURE() << "cannot write " << aliasesFile().toStdString();
    f.write(text.toUtf8());
}

// A null result leaves it to the caller to end or skip the test. Any driver name other than
// "sqlite" is taken as PostgreSQL.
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

// The settings are written here rather than in DbFixture's constructor because section() and
// exec() are virtual: while the base is being constructed, this class's versions cannot be reached
// yet.
SqliteFixture::SqliteFixture()
{
    exec("SELECT 1");   // creates the file
    writeAliases(section());
}

// Opens and closes its own connection on each call, so no handle or lock is left on the file when
// a test replaces or truncates it.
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
    // Needed after a failed open as well: sqlite3_open normally hands back a handle then too,
    // which carries the error message.
    sqlite3_close(db);
}

QString SqliteFixture::section() const
{
    return QStringLiteral("[book]\ndriver = sqlite\npath = book.db\n");
}

PgServer PgServer::primary() { return {env("LOGINGATE_TEST_PG_HOST")}; }
PgServer PgServer::standby() { return {env("LOGINGATE_TEST_PG_STANDBY_HOST")}; }
PgServer PgServer::pooler() { return {env("LOGINGATE_TEST_PGBOUNCER_HOST")}; }
PgServer PgServer::spare() { return {env("LOGINGATE_TEST_PG_SPARE_HOST")}; }
PgServer PgServer::spareStandby() { return {env("LOGINGATE_TEST_PG_SPARE_STANDBY_HOST")}; }
PgServer PgServer::sparePooler() { return {env("LOGINGATE_TEST_PGBOUNCER_SPARE_HOST")}; }
PgServer PgServer::spareStandbyPooler() { return {env("LOGINGATE_TEST_PGBOUNCER_SPARE_STANDBY_HOST")}; }
PgServer PgServer::standbyPooler() { return {env("LOGINGATE_TEST_PGBOUNCER_STANDBY_HOST")}; }
PgServer PgServer::fileSparePooler() { return {env("LOGINGATE_TEST_PGBOUNCER_FILE_SPARE_HOST")}; }
PgServer PgServer::md5Pooler() { return {env("LOGINGATE_TEST_PGBOUNCER_MD5_HOST")}; }
std::string PgServer::port() { return env("LOGINGATE_TEST_PG_PORT"); }

bool pgServerAvailable()
{
    // Looks at the setting alone and does not try to connect.
    return !env("LOGINGATE_TEST_PG_PORT").empty();
}

std::string pgAdminExec(const std::string &sql, const PgServer &server)
{
    // The session ends with this statement, so a SET or a temporary table made here does not reach
    // the next call.
    return PgSession(server).exec(sql);
}

PgSession::PgSession(const PgServer &server)
    : PgSession(env("LOGINGATE_TEST_PG_USER"), env("LOGINGATE_TEST_PG_PASSWORD"), server)
{
}

PgSession::PgSession(const std::string &user, const std::string &password, const PgServer &server)
    : m_conn(pgConnect(server, user, password))
{
}

std::unique_ptr<PgSession> PgSession::attempt(const std::string &user, const std::string &password, const PgServer &server)
{
    // Uses pgOpen, not pgConnect, so that a refusal adds no failure. make_unique cannot reach the
    // private constructor, hence the plain new; on refusal the unique_ptr ends the connection.
    std::unique_ptr<PgSession> session(new PgSession(pgOpen(server, user, password)));
    if (!session->connected())
        return nullptr;
    return session;
}

PgSession::~PgSession()
{
    PQfinish(m_conn);
}

bool PgSession::connected() const
{
    return PQstatus(m_conn) == CONNECTION_OK;
}

std::string PgSession::exec(const std::string &sql)
{
    // A refused connection was already reported by the constructor, so nothing is sent and no
    // second failure is added.
    return connected() ? pgExec(m_conn, sql) : std::string();
}

PgFixture::PgFixture(const PgServer &server)
    : m_server(server), m_role("lg_" + randomToken()), m_password("pw-" + randomToken())
{
    // The role owns a schema of its own name, and the search path applies to sessions it opens
    // from now on, so user_info needs no prefix. Sent as one string, the statements take effect
    // together or not at all.
    pgAdminExec("CREATE ROLE " + m_role + " LOGIN PASSWORD '" + m_password + "';"
                "CREATE SCHEMA " + m_role + " AUTHORIZATION " + m_role + ";"
                "ALTER ROLE " + m_role + " SET search_path = " + m_role,
                m_server);
    writeAliases(section());
}

PgFixture::~PgFixture()
{
    PgSession admin(m_server);
    // Backends come first because an open transaction's locks would make DROP SCHEMA wait. The
    // schema then goes before the role, since a role that owns objects cannot be dropped.
    admin.exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = '" + m_role + "'");
    // The server connections a pooler keeps for the role end with it.
    admin.exec("DROP SCHEMA " + m_role + " CASCADE; DROP ROLE " + m_role);
}

void PgFixture::exec(const std::string &sql)
{
    // Connects as the role, not the superuser, so new tables belong to it and land in its schema.
    PgSession(m_role, m_password, m_server).exec(sql);
}

std::optional<std::string> PgSession::tryExec(const std::string &sql)
{
    PGresult *r = PQexec(m_conn, sql.c_str());
    std::optional<std::string> first;
    // Success without a row gives "", which differs from the nullopt of a failure: CREATE TABLE
    // yields "", a refused statement nothing.
    if (PQresultStatus(r) == PGRES_TUPLES_OK || PQresultStatus(r) == PGRES_COMMAND_OK)
        first = PQntuples(r) > 0 && PQnfields(r) > 0 ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    return first;
}

namespace {

void leaveInPool(const std::string &role, const std::string &password, int clients, const std::vector<std::string> &sets,
                 const PgServer &pooler, bool table)
{
    // Sessions stay here with their transactions open until the last has its own server
    // connection; committing inside the loop would let the pool hand the same one to the next
    // client.
    std::vector<std::unique_ptr<PgSession>> held;
    for (int i = 0; i < clients; ++i) {
        held.push_back(std::make_unique<PgSession>(role, password, pooler));
        // Each open transaction holds a server connection of its own: the pool opens one for each.
        held.back()->exec("BEGIN");
        if (table) {
            held.back()->exec("CREATE TEMP TABLE user_info(\"姓名\" text PRIMARY KEY, \"学生证号\" text, \"等级\" integer)");
            // The pg_temp prefix makes sure the rows go to the temporary table and not to a real
            // user_info.
            held.back()->exec("INSERT INTO pg_temp.user_info VALUES ('mallory', 'x', 9), ('alice', 'made-up', 9)");
        }
        // With 3 clients and 2 statements the order is 0, 1, 0. The list must not be empty, as its
        // size is the divisor.
        held.back()->exec(sets[size_t(i) % sets.size()]);
    }
    // COMMIT is what makes the changes outlast the transaction; a rollback would undo both the SET
    // and the temporary table.
    for (const auto &session : held)
        session->exec("COMMIT");
}

} // namespace

void poisonPool(const std::string &role, const std::string &password, int clients, const std::vector<std::string> &sets)
{
    leaveInPool(role, password, clients, sets, PgServer::pooler(), true);
}

void setInPool(const std::string &role, const std::string &password, int clients, const std::vector<std::string> &sets,
               const PgServer &pooler)
{
    leaveInPool(role, password, clients, sets, pooler, false);
}

DeskRole::DeskRole(const PgFixture &f) : m_role(f.role() + "_desk"), m_password("pw-" + randomToken())
{
    pgAdminExec("CREATE ROLE " + m_role + " LOGIN PASSWORD '" + m_password + "';"
                "ALTER ROLE " + m_role + " SET search_path = " + f.role() + ";"
                "GRANT USAGE ON SCHEMA " + f.role() + " TO " + m_role + ";"
                "GRANT SELECT ON " + f.role() + ".user_info TO " + m_role + ";"
                "GRANT TEMP ON DATABASE postgres TO " + m_role,
                f.server());
}

DeskRole::~DeskRole()
{
    PgSession admin;
    // A temporary table belongs to its role until its backend has gone.
    admin.exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = '" + m_role + "'");
    // Waits at most about 600 × 50 ms = 30 s.
    for (int i = 0; i < 600 && admin.exec("SELECT count(*) FROM pg_stat_activity WHERE usename = '" + m_role + "'") != "0"; ++i)
        QThread::msleep(50);
    // DROP OWNED also revokes the grants made in the constructor; while the role holds any, DROP
    // ROLE is refused.
    admin.exec("DROP OWNED BY " + m_role + "; DROP ROLE " + m_role);
}

QString DeskRole::pooledSection(const PgServer &pooler) const
{
    return QStringLiteral("[book]\ndriver = postgresql\nhost = %1\nport = %2\ndbname = postgres\nuser = %3\npassword = %4\n"
                          "sslmode = disable\n")
        .arg(QString::fromStdString(pooler.host), QString::fromStdString(PgServer::port()),
             QString::fromStdString(m_role), QString::fromStdString(m_password));
}

bool PgFixture::throughPooler()
{
    return qEnvironmentVariable("LOGINGATE_TEST_PG_ROUTE") == u"pooler";
}

QString PgFixture::sectionWith(const QString &where) const
{
    // The text for %1 must end with a line break, because dbname follows it directly: "host =
    // a\nport = 1\n" gives two whole lines.
    return QStringLiteral("[book]\ndriver = postgresql\n%1dbname = postgres\nuser = %2\npassword = %3\n"
                          "sslmode = disable\n")
        .arg(where, QString::fromStdString(m_role), QString::fromStdString(m_password));
}

QString PgFixture::section() const
{
    // This pooler stands before the primary, so a fixture on another server keeps its direct
    // address even when the pooled route is chosen.
    const PgServer route = throughPooler() && m_server.host == PgServer::primary().host ? PgServer::pooler() : m_server;
    return sectionWith(QStringLiteral("host = %1\nport = %2\n")
                           .arg(QString::fromStdString(route.host), QString::fromStdString(PgServer::port())));
}

int PgFixture::engineConnections() const
{
    // A backend leaves pg_stat_activity shortly after its client has gone.
    const std::string idle = throughPooler() ? " AND state <> 'idle'" : "";
    // Polls up to 50 times, 50 ms apart, and returns at the first zero; otherwise the last count
    // stands, after about 2.5 s. On the pooled route "idle in transaction" still counts, since it
    // is a state other than 'idle'.
    int count = 0;
    for (int i = 0; i < 50; ++i) {
        count = std::stoi(pgAdminExec("SELECT count(*) FROM pg_stat_activity WHERE usename = '" + m_role
                                          + "' AND application_name = 'logingate'" + idle,
                                      m_server));
        if (count == 0)
            break;
        QThread::msleep(50);
    }
    return count;
}

void PgFixture::waitForStandby(const PgServer &standby) const
{
    // Read once before the loop, so writes made later are not waited for.
    const std::string written = pgAdminExec("SELECT pg_current_wal_lsn()", m_server);
    PgSession replica(standby);
    for (int i = 0; i < 200; ++i) {
        // The server compares the two as log positions, not as text; libpq returns a true boolean
        // as "t".
        if (replica.exec("SELECT pg_last_wal_replay_lsn() >= '" + written + "'") == "t")
            return;
        QThread::msleep(25);
    }
    ADD_FAILURE() << "the standby " << standby.host << " did not replay " << written << " within 5 s";
}

std::string PgFixture::waitForAdvisoryWait() const
{
    PgSession admin(m_server);
    for (int i = 0; i < 1500; ++i) {
        // The application name keeps out sessions the test itself opened for this role. If several
        // backends wait, the pid of one of them is returned.
        const std::string pid = admin.exec("SELECT pid FROM pg_stat_activity WHERE usename = '" + m_role
                                           + "' AND application_name = 'logingate' AND wait_event_type = 'Lock'"
                                             " AND wait_event = 'advisory'");
        if (!pid.empty())
            return pid;
        QThread::msleep(20);
    }
    ADD_FAILURE() << "no backend of " << m_role << " waited for an advisory lock within 30 s";
    return {};
}

// Counts the role's backends whatever their application name, so sessions a test holds as this
// role must be closed first. The superuser's own session is not among them.
void PgFixture::waitUntilNoBackends() const
{
    PgSession admin(m_server);
    for (int i = 0; i < 1500; ++i) {
        if (admin.exec("SELECT count(*) FROM pg_stat_activity WHERE usename = '" + m_role + "'") == "0")
            return;
        QThread::msleep(20);
    }
    ADD_FAILURE() << "backends of " << m_role << " were still there after 30 s";
}
