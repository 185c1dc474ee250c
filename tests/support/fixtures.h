#pragma once

// Real databases for the tests: a new SQLite file in a temporary folder, or a new role with its
// own schema on the test PostgreSQL server (its search path finds the schema first). Each fixture
// writes an engine settings file for the alias "book" and points LOGINGATE_ALIASES at it.

#include <QString>
#include <QTemporaryDir>
#include <memory>
#include <optional>
#include <string>

class DbFixture
{
public:
    virtual ~DbFixture();

    // Runs SQL on the database as its owner; a failure fails the test with the driver's message.
    virtual void exec(const std::string &sql) = 0;
    // The lines of the "[book]" section of the settings file as first written.
    virtual QString section() const = 0;
    virtual std::string driver() const = 0;

    // Writes the settings file with this text (replacing what was there).
    void writeAliases(const QString &text);
    QString aliasesFile() const { return m_dir.filePath(QStringLiteral("aliases.ini")); }
    QString dir() const { return m_dir.path(); }

    // A fixture for "sqlite" or "postgresql", or null after GTEST_SKIP (or a failure when CI is
    // set) when the test server is not available.
    static std::unique_ptr<DbFixture> make(const std::string &driver);

protected:
    DbFixture();
    QTemporaryDir m_dir;
};

class SqliteFixture : public DbFixture
{
public:
    SqliteFixture();
    void exec(const std::string &sql) override;
    QString section() const override;
    std::string driver() const override { return "sqlite"; }
    QString dbPath() const { return m_dir.filePath(QStringLiteral("book.db")); }
};

// A server of the test cluster that scripts/test starts (scripts/lib/pgserver.sh): all on one
// port, with one superuser, from LOGINGATE_TEST_PG_HOST, _PORT, _USER and _PASSWORD and the
// hosts of the standby, the pooler and the spare pair.
struct PgServer
{
    std::string host;

    static PgServer primary();        // 127.0.0.1, shared by every test
    static PgServer standby();        // streams from the primary
    static PgServer pooler();         // PgBouncer in transaction mode before the primary
    static PgServer spare();          // a primary of its own with seven slots for roles, for tests that stop it or fill it
    static PgServer spareStandby();   // streams from the spare
    static PgServer sparePooler();    // PgBouncer before the spare, for four clients at most
    static PgServer spareStandbyPooler();   // PgBouncer before the spare's standby
    static PgServer standbyPooler();  // PgBouncer in transaction mode before the standby
    // PgBouncers that check passwords against their auth_file alone, whose roles a test adds
    // through the cluster's control command ("know"): one before the spare that takes a login
    // while the spare is gone, and one with auth_type = md5 before the primary.
    static PgServer fileSparePooler();
    static PgServer md5Pooler();
    static std::string port();
    bool available() const { return !host.empty(); }
};

// The test server, from LOGINGATE_TEST_PG_HOST, _PORT, _USER and _PASSWORD.
bool pgServerAvailable();
// Runs SQL as the server's superuser; returns the first column of the first row, if any.
std::string pgAdminExec(const std::string &sql, const PgServer &server = PgServer::primary());

// A connection to a test server held open, as the superuser or as a fixture's role.
class PgSession
{
public:
    explicit PgSession(const PgServer &server = PgServer::primary());   // the superuser
    PgSession(const std::string &user, const std::string &password, const PgServer &server = PgServer::primary());
    ~PgSession();
    PgSession(const PgSession &) = delete;
    PgSession &operator=(const PgSession &) = delete;
    // A session that may be refused (a full server), without failing the test; null when refused.
    static std::unique_ptr<PgSession> attempt(const std::string &user, const std::string &password, const PgServer &server);
    bool connected() const;
    // Runs SQL; a failure fails the test. Returns the first column of the first row, if any.
    std::string exec(const std::string &sql);
    // Runs SQL that may fail (a server that is not back yet): nothing when it does.
    std::optional<std::string> tryExec(const std::string &sql);

private:
    explicit PgSession(struct pg_conn *conn) : m_conn(conn) {}
    struct pg_conn *m_conn = nullptr;
};

// A new role with its own schema on a primary. The settings reach it directly, or through
// the pooler when LOGINGATE_TEST_PG_ROUTE is "pooler" (so that a test program runs its cases
// through PgBouncer unchanged).
class PgFixture : public DbFixture
{
public:
    explicit PgFixture(const PgServer &server = PgServer::primary());
    ~PgFixture() override;
    void exec(const std::string &sql) override;
    QString section() const override;
    std::string driver() const override { return "postgresql"; }
    std::string role() const { return m_role; }
    std::string password() const { return m_password; }
    const PgServer &server() const { return m_server; }
    // The section with other lines for where the servers are (host, port, ...), in place of
    // the fixture's own.
    QString sectionWith(const QString &where) const;
    // Whether the settings go through the pooler.
    static bool throughPooler();
    // Connections that the engine left behind for this fixture's role: any at all on a direct
    // route; through the pooler, which keeps its server connections, any not idle.
    int engineConnections() const;
    // Waits until the standby has replayed all that the primary has written so far.
    void waitForStandby(const PgServer &standby) const;
    // Waits until a backend of the engine's for this role waits for an advisory lock (one that
    // a test holds), and returns its pid; empty, with a failure, when none does within 30 s.
    std::string waitForAdvisoryWait() const;
    // Waits until the server has no backend of this role left (a client that went away, or a
    // backend terminated, is gone only once the server has rolled it back).
    void waitUntilNoBackends() const;

private:
    PgServer m_server;
    std::string m_role;
    std::string m_password;
};

// What a desk user holding a role's password can leave behind in the server connections of
// PgBouncer's pool for that role (transaction pooling resets nothing between clients): a
// temporary user_info with made-up records (mallory, and alice with another student number),
// and a session setting. `clients` clients each take a server connection of the pool at the
// same time (each in a transaction, which holds its connection), leave it there with a plain
// SET and CREATE TEMP TABLE, and commit; each `sets[i % sets.size()]` is the SET statement
// of the i-th. The pool then holds `clients` server connections, each with all of it.
void poisonPool(const std::string &role, const std::string &password, int clients, const std::vector<std::string> &sets);
// The same with the session settings alone (`sets` in each of `clients` server connections),
// through any of the poolers: a standby's takes no temporary table.
void setInPool(const std::string &role, const std::string &password, int clients, const std::vector<std::string> &sets,
               const PgServer &pooler);

// A desks' role beside a fixture's: SELECT on its user_info only, TEMP on the database (as
// PUBLIC has it by default), and the fixture's schema as its search path. Its backends, and the
// pooler's server connections for it, end with it.
class DeskRole
{
public:
    explicit DeskRole(const PgFixture &f);   // once the fixture has its user_info
    ~DeskRole();
    DeskRole(const DeskRole &) = delete;
    DeskRole &operator=(const DeskRole &) = delete;
    const std::string &role() const { return m_role; }
    const std::string &password() const { return m_password; }
    // The alias "book" as this role, through the pooler (or another).
    QString pooledSection(const PgServer &pooler = PgServer::pooler()) const;

private:
    std::string m_role;
    std::string m_password;
};
