#pragma once

// Real databases for the tests: a new SQLite file in a temporary folder, or a new role with its
// own schema on the test PostgreSQL server (its search path finds the schema first). Each fixture
// writes an engine settings file for the alias "book" and points LOGINGATE_ALIASES at it.

#include <QString>
#include <QTemporaryDir>
#include <memory>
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

// The test server, from LOGINGATE_TEST_PG_HOST, _PORT, _USER and _PASSWORD.
bool pgServerAvailable();
// Runs SQL as the server's superuser; returns the first column of the first row, if any.
std::string pgAdminExec(const std::string &sql);

// A connection to the test server held open, as the superuser or as a fixture's role.
class PgSession
{
public:
    PgSession();                                          // the superuser
    PgSession(const std::string &user, const std::string &password);
    ~PgSession();
    PgSession(const PgSession &) = delete;
    PgSession &operator=(const PgSession &) = delete;
    // Runs SQL; a failure fails the test. Returns the first column of the first row, if any.
    std::string exec(const std::string &sql);

private:
    struct pg_conn *m_conn = nullptr;
};

class PgFixture : public DbFixture
{
public:
    PgFixture();
    ~PgFixture() override;
    void exec(const std::string &sql) override;
    QString section() const override;
    std::string driver() const override { return "postgresql"; }
    std::string role() const { return m_role; }
    std::string password() const { return m_password; }
    // Connections to the server made by the engine for this fixture's role.
    int engineConnections() const;

private:
    std::string m_role;
    std::string m_password;
};
