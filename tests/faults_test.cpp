// Faults that take time: locks, servers that refuse, never answer or stall. Each row checks what
// the user sees and that the answer comes within its bound, not later.

#include "boxes.h"
#include "faults.h"
#include "fixtures.h"
#include "windowlookup.h"

#include "engine/driver.h"
#include "engine/error.h"
#include "engine/clock.h"
#include "engine/settings.h"
#include "login/loginfrm.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTest>
#include <QThread>
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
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
        // The holder says "locked" once it has the lock (through a child of its own, whose output
        // is not held in the shell's buffer), and gives up at its first error.
        m_process.write(QStringLiteral(".timeout 30000\n.bail on\nBEGIN EXCLUSIVE;\n"
                                       ".shell echo locked; sleep %1\nROLLBACK;\n")
                            .arg(seconds)
                            .toUtf8());
        m_process.waitForBytesWritten();
        m_process.closeWriteChannel();
        while (!m_process.canReadLine() && m_process.waitForReadyRead(30000)) {
        }
        if (!m_process.canReadLine() || m_process.readLine().trimmed() != "locked")
            return;
        // And a reader is refused.
        sqlite3 *probe = nullptr;
        sqlite3_open_v2(QFile::encodeName(db).constData(), &probe, SQLITE_OPEN_READONLY, nullptr);
        m_locked = sqlite3_exec(probe, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) == SQLITE_BUSY;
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

// A clock that moves only as the waits for a lock sleep, which then take no time.
class SteppingClock final : public engine::Clock
{
public:
    time_point now() const override { return m_now; }
    bool waitUntil(std::condition_variable &, std::unique_lock<std::mutex> &, time_point until,
                   const std::function<bool()> &done) override
    {
        if (!done())
            sleepUntil(until);
        return done();
    }
    void sleepUntil(time_point until) override
    {
        m_now = std::max(m_now, until);
        QThread::yieldCurrentThread();
    }
    double seconds() const { return std::chrono::duration<double>(m_now - time_point()).count(); }

private:
    time_point m_now;
};

// The lookup waits for a writer that holds the lock until connect_timeout has passed since it
// began, 5 s unless the settings say otherwise, and then refuses.
TEST(SqliteLock, WaitsForAWriterUntilTheConnectTimeout)
{
    const std::vector<std::pair<QString, double>> cases = {
        {QString(), 5}, {QStringLiteral("connect_timeout = 12\n"), 12}, {QStringLiteral("connect_timeout = 1\n"), 1}};
    for (const auto &[line, seconds] : cases) {
        SCOPED_TRACE(seconds);
        SqliteFixture db;
        db.exec(UserTable + Users);
        db.writeAliases(db.section() + line);
        LockHolder lock(db.dbPath(), 120);
        ASSERT_TRUE(lock.locked());
        SteppingClock clock;
        const engine::AliasSettings settings = engine::resolveAlias(QStringLiteral("book"));
        try {
            const auto driver = engine::detail::connect(settings, engine::Access::ReadOnly,
                                                        engine::detail::Bounds::lookup(settings, clock));
            driver->keyRows(QStringLiteral("user_info"), QStringLiteral("姓名"), QStringLiteral("alice"));
            ADD_FAILURE() << "the lookup was answered through the writer's lock";
        } catch (const engine::Error &e) {
            EXPECT_TRUE(e.message().contains(QStringLiteral("is locked"))) << e.message().toStdString();
        }
        EXPECT_GE(clock.seconds(), seconds);
        EXPECT_LE(clock.seconds(), seconds + 0.05);
    }
}

// SQLite's own file system under a shim that refuses each shared lock on a database file for
// `episode` of the test clock from its first refusal, and then passes it on: each lock that a
// connection takes is one busy episode of that length. In place while it lives.
class BusyEpisodes
{
public:
    BusyEpisodes(const SteppingClock &clock, engine::Clock::duration episode)
    {
        s_self = this;
        m_clock = &clock;
        m_episode = episode;
        m_vfs = *sqlite3_vfs_find(nullptr);
        s_real = sqlite3_vfs_find(nullptr);
        m_vfs.zName = "busy_episodes";
        m_vfs.xOpen = &open;
        sqlite3_vfs_register(&m_vfs, 1);
    }
    ~BusyEpisodes()
    {
        sqlite3_vfs_unregister(&m_vfs);
        sqlite3_vfs_register(s_real, 1);
        s_self = nullptr;
    }
    BusyEpisodes(const BusyEpisodes &) = delete;
    BusyEpisodes &operator=(const BusyEpisodes &) = delete;
    int episodes() const { return m_episodes; }

private:
    static int open(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *file, int flags, int *outFlags)
    {
        const int rc = s_real->xOpen(s_real, name, file, flags, outFlags);
        if (rc != SQLITE_OK || !file->pMethods || !(flags & SQLITE_OPEN_MAIN_DB))
            return rc;
        // The file's own methods, but for its lock.
        s_realMethods = file->pMethods;
        s_methods = *file->pMethods;
        s_methods.xLock = &lock;
        file->pMethods = &s_methods;
        return rc;
    }
    static int lock(sqlite3_file *file, int level)
    {
        BusyEpisodes &self = *s_self;
        if (level == SQLITE_LOCK_SHARED) {
            const engine::Clock::time_point now = self.m_clock->now();
            if (!self.m_since) {
                self.m_since = now;
                ++self.m_episodes;
            }
            if (now - *self.m_since < self.m_episode)
                return SQLITE_BUSY;
            self.m_since.reset();
        }
        return s_realMethods->xLock(file, level);
    }

    static inline BusyEpisodes *s_self = nullptr;
    static inline sqlite3_vfs *s_real = nullptr;
    static inline const sqlite3_io_methods *s_realMethods = nullptr;
    static inline sqlite3_io_methods s_methods{};
    sqlite3_vfs m_vfs{};
    const SteppingClock *m_clock = nullptr;
    engine::Clock::duration m_episode{};
    std::optional<engine::Clock::time_point> m_since;
    int m_episodes = 0;
};

// A lock that comes and goes holds the lookup up in several episodes, which together wait no
// longer than its one connect_timeout: each shorter than it, two of them longer.
TEST(SqliteLock, EveryBusyEpisodeCountsAgainstTheOneDeadline)
{
    SqliteFixture db;
    db.exec(UserTable + Users);
    db.writeAliases(db.section() + QStringLiteral("connect_timeout = 5\n"));
    SteppingClock clock;
    const engine::AliasSettings settings = engine::resolveAlias(QStringLiteral("book"));
    const BusyEpisodes busy(clock, std::chrono::seconds(3));
    try {
        const auto driver = engine::detail::connect(settings, engine::Access::ReadOnly,
                                                    engine::detail::Bounds::lookup(settings, clock));
        driver->keyRows(QStringLiteral("user_info"), QStringLiteral("姓名"), QStringLiteral("alice"));
        ADD_FAILURE() << "answered after " << clock.seconds() << " s of waits, in " << busy.episodes() << " episode(s)";
    } catch (const engine::Error &e) {
        EXPECT_TRUE(e.message().contains(QStringLiteral("is locked"))) << e.message().toStdString();
    }
    EXPECT_GE(busy.episodes(), 2);
    EXPECT_GE(clock.seconds(), 5);
    EXPECT_LE(clock.seconds(), 5.05);
}

// The same bound on the real clock: the seam is the one the lookup waits by.
TEST(SqliteLock, LongWriteLockRefusesAtTheConnectTimeout)
{
    SqliteFixture db;
    db.exec(UserTable + Users);
    db.writeAliases(db.section() + QStringLiteral("connect_timeout = 2\n"));
    LockHolder lock(db.dbPath(), 30);
    ASSERT_TRUE(lock.locked());
    const Outcome o = lookUp();
    expectRefused(o);
    EXPECT_GE(o.seconds, 1.8);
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
    // Who ended the wait, seen on the server while the lock is still held: the server's own
    // statement timeout cancels the statement, and its process waits no more; a stopped process
    // cannot take the cancel, and only the client's bound ended the lookup.
    PgSession admin;
    const std::string waiting = "SELECT count(*) FROM pg_stat_activity WHERE usename = '" + f->role()
        + "' AND application_name = 'logingate' AND wait_event_type = 'Lock'";
    if (stopped) {
        EXPECT_EQ(admin.exec(waiting), "1") << "the stopped backend no longer waits for the lock";
    } else if (!stopBackend) {
        EXPECT_TRUE(QTest::qWaitFor([&] { return admin.exec(waiting) == "0"; }, 10000))
            << "the engine's backend still waits for the lock: the server's statement timeout did not end its wait";
    }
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
                                          std::pair("PGTARGETSESSIONATTRS", "standby"),
                                          // Variables with no key of the settings: each would change the session.
                                          std::pair("PGOPTIONS", "-c search_path=nowhere"), std::pair("PGTZ", "Nowhere/Else"),
                                          std::pair("PGDATESTYLE", "Nonsense")})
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

// What the category logingate.engine prints, captured while it lives: the rules given, as
// QT_LOGGING_RULES would give them, or none.
class EngineCauses
{
public:
    explicit EngineCauses(const char *rules)
    {
        lines().clear();
        previous() = qInstallMessageHandler(capture);
        if (rules)
            QLoggingCategory::setFilterRules(QString::fromLatin1(rules));
    }
    ~EngineCauses()
    {
        QLoggingCategory::setFilterRules(QString());
        qInstallMessageHandler(previous());
    }
    EngineCauses(const EngineCauses &) = delete;
    EngineCauses &operator=(const EngineCauses &) = delete;
    static QStringList &lines()
    {
        static QStringList seen;
        return seen;
    }

private:
    static QtMessageHandler &previous()
    {
        static QtMessageHandler handler = nullptr;
        return handler;
    }
    static void capture(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (context.category && qstrcmp(context.category, "logingate.engine") == 0)
            lines() << message;
        else
            previous()(type, context, message);
    }
};

// The gate is silent by default; asked through Qt's logging rules, it gives the engine's cause of
// each 连接数据库出错！, one line, and never the student number; the window is the same either way.
TEST(EngineCause, OnlyWhenTheLoggingRulesAskForIt)
{
    SqliteFixture db;
    db.exec("CREATE TABLE user_info(\"姓名\" text PRIMARY KEY, \"学生证号\" text, \"等级\" text);"
            "INSERT INTO user_info VALUES ('alice', 'Sn-20231', 'abc');");
    const struct
    {
        const char *rules;
        QStringList said;
    } cases[] = {
        {nullptr, {}},
        {"logingate.engine=false", {}},
        {"*.debug=false", {}},
        {"logingate.engine=true", {QStringLiteral("field 等级: the text \"abc\" is not an integer in the 32-bit range")}},
        {"logingate.engine.debug=true", {QStringLiteral("field 等级: the text \"abc\" is not an integer in the 32-bit range")}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rules ? c.rules : "no rules");
        const EngineCauses causes(c.rules);
        expectRefused(lookUp(QStringLiteral("alice"), QStringLiteral("Sn-20231")));
        EXPECT_EQ(EngineCauses::lines(), c.said);
        // A refusal that is no failure of the database says nothing.
        const Outcome wrong = lookUp(QStringLiteral("alice"), QStringLiteral("other"));
        EXPECT_EQ(wrong.boxes, std::vector<SeenBox>{errorBox(QStringLiteral("密码错误!"))});
        EXPECT_EQ(EngineCauses::lines(), c.said);
    }
}

// Each fault that the window shows as 连接数据库出错！ has its cause told, once, with no student
// number.
TEST(EngineCause, ForEachFault)
{
    for (const std::string driver : {"sqlite", "postgresql"}) {
        if (driver == "postgresql" && !pgServerAvailable())
            continue;
        for (const Fault &fault : faults()) {
            if (!fault.appliesTo(driver))
                continue;
            SCOPED_TRACE(driver + ": " + fault.label);
            const auto f = DbFixture::make(driver);
            f->exec(UserTable + Users);
            fault.apply(*f);
            const EngineCauses causes("logingate.engine=true");
            expectRefused(lookUp());
            ASSERT_EQ(EngineCauses::lines().size(), 1);
            const QString &cause = EngineCauses::lines().front();
            EXPECT_FALSE(cause.isEmpty());
            EXPECT_FALSE(cause.contains(QStringLiteral("Pass01"))) << cause.toStdString();
        }
    }
}

} // namespace
