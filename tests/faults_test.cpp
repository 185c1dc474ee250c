// Faults that take time: locks, servers that refuse, never answer or stall. Each row checks what
// the user sees and that the answer comes within its bound, not later.

#include "boxes.h"
#include "faults.h"
#include "fixtures.h"
#include "windowlookup.h"

#include "engine/driver.h"
#include "engine/error.h"
#include "login/loginfrm.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QThread>
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

const std::string Users = "INSERT INTO user_info VALUES ('alice', 'Pass01', 2);";

// Another process holds SQLite's exclusive lock on the database for `seconds`.
class LockHolder
{
public:
    LockHolder(const QString &db, int seconds)
    {
        m_process.start(QStringLiteral("sqlite3"), {db});
        m_process.waitForStarted();
        m_process.write(QStringLiteral("BEGIN EXCLUSIVE;\n.shell sleep %1\nROLLBACK;\n").arg(seconds).toUtf8());
        m_process.waitForBytesWritten();
        m_process.closeWriteChannel();
        // Wait until a reader is refused.
        sqlite3 *probe = nullptr;
        sqlite3_open_v2(QFile::encodeName(db).constData(), &probe, SQLITE_OPEN_READONLY, nullptr);
        for (int i = 0; i < 200; ++i) {
            if (sqlite3_exec(probe, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) == SQLITE_BUSY) {
                m_locked = true;
                break;
            }
            QThread::msleep(10);
        }
        sqlite3_close(probe);
    }
    ~LockHolder()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    bool locked() const { return m_locked; }

private:
    QProcess m_process;
    bool m_locked = false;
};

TEST(SqliteLock, ShortWriteLockStillAnswers)
{
    SqliteFixture db;
    db.exec(UserTable + Users);
    LockHolder lock(db.dbPath(), 1);
    ASSERT_TRUE(lock.locked());
    const Outcome o = lookUp();
    EXPECT_EQ(o.result, 2);
    EXPECT_TRUE(o.boxes.empty());
}

TEST(SqliteLock, LongWriteLockRefusesAfterTheBusyTimeout)
{
    SqliteFixture db;
    db.exec(UserTable + Users);
    LockHolder lock(db.dbPath(), 10);
    ASSERT_TRUE(lock.locked());
    const Outcome o = lookUp();
    expectRefused(o);
    EXPECT_GE(o.seconds, 1.5);
    EXPECT_LE(o.seconds, 3.5);
}

// A WAL database whose -wal and -shm files are gone, in a folder where they cannot be made
// again (immutable, which holds for root too): with no log, the file alone is the database, and
// the lookup reads it so, creating nothing.
TEST(SqliteFile, WalWithoutShmInAnUnwritableFolder)
{
    SqliteFixture db;
    db.exec("PRAGMA journal_mode = WAL;" + UserTable + Users);
    QFile::remove(db.dbPath() + QStringLiteral("-wal"));
    QFile::remove(db.dbPath() + QStringLiteral("-shm"));
    const QStringList before = QDir(db.dir()).entryList(QDir::Files);
    if (QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), db.dir()}) != 0)
        GTEST_SKIP() << "chattr +i is not available here";
    const Outcome o = lookUp();
    const QStringList after = QDir(db.dir()).entryList(QDir::Files);
    QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), db.dir()});
    EXPECT_EQ(o.result, 2);
    EXPECT_TRUE(o.boxes.empty());
    EXPECT_EQ(after, before);
}

std::unique_ptr<PgFixture> pgFixture()
{
    auto f = DbFixture::make("postgresql");
    return std::unique_ptr<PgFixture>(static_cast<PgFixture *>(f.release()));
}

#define REQUIRE_PG(f)                                                                              \
    const auto f = pgFixture();                                                                    \
    if (!f)                                                                                        \
    GTEST_SKIP() << "no test PostgreSQL server"

QString withPort(const PgFixture &f, int port, int timeout)
{
    QString s = f.section();
    s.replace(QRegularExpression(QStringLiteral("port = \\d+")), QStringLiteral("port = %1").arg(port));
    return s + QStringLiteral("connect_timeout = %1\n").arg(timeout);
}

TEST(PgServer, NothingListeningRefusesAtOnce)
{
    REQUIRE_PG(f);
    SilentPort closed(false);
    f->writeAliases(withPort(*f, closed.port(), 5));
    const Outcome o = lookUp();
    expectRefused(o);
    EXPECT_LE(o.seconds, 1.0);
}

TEST(PgServer, SilentPortRefusesWithinTheConnectTimeout)
{
    REQUIRE_PG(f);
    SilentPort silent(true);
    f->writeAliases(withPort(*f, silent.port(), 2));
    const Outcome o = lookUp();
    expectRefused(o);
    EXPECT_LE(o.seconds, 2 + 1.0);
}

// The lookup waits for a lock another session holds on the table: the server's statement
// timeout ends the wait. With the engine's backend stopped as well, the server cannot end it,
// and the client stops waiting one second after the timeout.
class StalledServer : public ::testing::TestWithParam<bool>
{
};

TEST_P(StalledServer, RefusesWithinTheStatementTimeout)
{
    const bool stopBackend = GetParam();
    REQUIRE_PG(f);
    f->exec(UserTable + Users);
    f->writeAliases(f->section() + QStringLiteral("connect_timeout = 2\n"));
    PgSession locker(f->role(), f->password());
    locker.exec("BEGIN; LOCK TABLE user_info IN ACCESS EXCLUSIVE MODE");

    std::atomic<bool> done{false};
    std::atomic<int> stopped{0};
    std::thread stopper([&] {
        if (!stopBackend)
            return;
        PgSession admin;
        while (!done && !stopped) {
            const std::string pid = admin.exec(
                "SELECT pid FROM pg_stat_activity WHERE usename = '" + f->role()
                + "' AND application_name = 'logingate' AND wait_event_type = 'Lock'");
            if (!pid.empty() && kill(std::stoi(pid), SIGSTOP) == 0)
                stopped = std::stoi(pid);
            else
                QThread::msleep(5);
        }
    });
    const Outcome o = lookUp();
    done = true;
    stopper.join();
    if (stopped)
        kill(stopped, SIGCONT);
    locker.exec("ROLLBACK");

    expectRefused(o);
    EXPECT_GE(o.seconds, 1.5);
    EXPECT_LE(o.seconds, 2 + 1.5);
    if (stopBackend) {
        EXPECT_NE(stopped, 0) << "the backend was not caught waiting";
    }
    EXPECT_EQ(f->engineConnections(), 0);
}

INSTANTIATE_TEST_SUITE_P(PgServer, StalledServer, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "BackendStopped" : "LockWait"; });

TEST(PgServer, ReadOnlyRoleLogsIn)
{
    REQUIRE_PG(f);
    f->exec(UserTable + Users);
    const std::string reader = f->role() + "_r";
    pgAdminExec("CREATE ROLE " + reader + " LOGIN PASSWORD 'reader-pw';"
                "GRANT USAGE ON SCHEMA " + f->role() + " TO " + reader + ";"
                "GRANT SELECT ON " + f->role() + ".user_info TO " + reader + ";"
                "ALTER ROLE " + reader + " SET search_path = " + f->role());
    QString s = f->section();
    s.replace(QString::fromStdString("user = " + f->role()), QString::fromStdString("user = " + reader));
    s.replace(QString::fromStdString("password = " + f->password()), QStringLiteral("password = reader-pw"));
    f->writeAliases(s);
    const Outcome o = lookUp();
    pgAdminExec("DROP OWNED BY " + reader + "; DROP ROLE " + reader);
    EXPECT_EQ(o.result, 2);
    EXPECT_TRUE(o.boxes.empty());
}

// libpq's variables, set when the program starts, change nothing: the settings alone decide.
TEST(PgServer, EnvironmentDoesNotOverrideTheSettings)
{
    REQUIRE_PG(f);
    f->exec(UserTable + Users);
    QProcess probe;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const auto &[variable, value] : {std::pair("PGHOST", "/nonexistent/socket/folder"), std::pair("PGPORT", "1"),
                                          std::pair("PGSERVICE", "no_such_service"), std::pair("PGPASSWORD", "wrong"),
                                          std::pair("PGDATABASE", "nonexistent"), std::pair("PGGSSENCMODE", "require"),
                                          std::pair("PGSERVICEFILE", "/nonexistent/pg_service.conf"),
                                          std::pair("PGTARGETSESSIONATTRS", "standby")})
        env.insert(QString::fromLatin1(variable), QString::fromLatin1(value));
    probe.setProcessEnvironment(env);
    probe.start(QStringLiteral(LOGINGATE_LOOKUP_PROBE), {QStringLiteral("alice")});
    ASSERT_TRUE(probe.waitForFinished(30000));
    const QString said = QString::fromUtf8(probe.readAllStandardOutput());
    EXPECT_TRUE(said.startsWith(QStringLiteral("found 2 "))) << said.toStdString();
}

TEST(PgServer, TheEnginesConnectionCannotWrite)
{
    REQUIRE_PG(f);
    f->exec(UserTable + Users);
    const auto driver = engine::detail::connect(engine::resolveAlias(QStringLiteral("book")), engine::Access::ReadOnly);
    try {
        driver->query(QStringLiteral("INSERT INTO user_info VALUES ('mallory', 'x', 9)"), {}, {});
        ADD_FAILURE() << "the insert went through";
    } catch (const engine::Error &e) {
        EXPECT_TRUE(e.message().contains(QStringLiteral("read-only transaction"))) << e.message().toStdString();
    }
    EXPECT_EQ(pgAdminExec("SELECT count(*) FROM " + f->role() + ".user_info"), "1");
}

QByteArray bytesOf(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST(SqliteFile, TheEnginesConnectionCannotWrite)
{
    SqliteFixture db;
    db.exec(UserTable + Users);
    const QByteArray before = bytesOf(db.dbPath());
    const auto driver = engine::detail::connect(engine::resolveAlias(QStringLiteral("book")), engine::Access::ReadOnly);
    try {
        driver->query(QStringLiteral("INSERT INTO user_info VALUES ('mallory', 'x', 9)"), {}, {});
        ADD_FAILURE() << "the insert went through";
    } catch (const engine::Error &e) {
        // SQLite's own refusal, not just any error on the way.
        EXPECT_TRUE(e.message().contains(QStringLiteral("readonly database"))) << e.message().toStdString();
    }
    EXPECT_EQ(bytesOf(db.dbPath()), before);
}

} // namespace
