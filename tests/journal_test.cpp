// What the gate's reads leave beside a SQLite database in each journal mode, how they meet a
// writer, and how a write that was cut short is found and recovered.

#include "admintool.h"
#include "faults.h"
#include "fixtures.h"

#include "engine/database.h"
#include "engine/error.h"
#include "engine/settings.h"
#include "engine/ttable.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <csignal>
#include <map>

namespace {

const std::string Users = "INSERT INTO user_info VALUES ('alice', 'A1', 2), ('bob', 'B2', 1);";

// Every file of the folder, by name, with its bytes.
std::map<QString, QByteArray> folder(const QString &path)
{
    std::map<QString, QByteArray> files;
    for (const QString &name : QDir(path).entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        QFile f(path + u'/' + name);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << name.toStdString();
        files[name] = f.readAll();
    }
    return files;
}

// Whether the process is stopped (SIGSTOP), as /proc/PID/stat says after the command's name.
bool stopped(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    return close > 0 && line.mid(close + 2, 1) == "T";
}

// Bytes 18 and 19 of the file's header: 1 for a rollback journal, 2 for a write-ahead log.
int journalVersion(const QString &db)
{
    QFile f(db);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray header = f.read(20);
    return header.size() == 20 && header[18] == header[19] ? header[18] : -1;
}

QString writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
    return path;
}

// A connection of this process's own, for a writer beside the gate.
class Connection
{
public:
    explicit Connection(const QString &db) { sqlite3_open(QFile::encodeName(db).constData(), &m_db); }
    ~Connection() { sqlite3_close(m_db); }
    void exec(const char *sql)
    {
        char *error = nullptr;
        if (sqlite3_exec(m_db, sql, nullptr, nullptr, &error) != SQLITE_OK)
            ADD_FAILURE() << sql << ": " << error;
        sqlite3_free(error);
    }

private:
    sqlite3 *m_db = nullptr;
};

// In every mode a journal can be left in, a lookup leaves the database's folder as it found it,
// names and bytes; the administrator's next import then works, and leaves the database in the
// mode the gate reads best.
TEST(GateRead, LeavesTheFolderAsItFoundItInEveryJournalMode)
{
    for (const char *mode : {"DELETE", "TRUNCATE", "PERSIST", "MEMORY", "OFF", "WAL"}) {
        SCOPED_TRACE(mode);
        SqliteFixture db;
        db.exec(std::string("PRAGMA journal_mode = ") + mode + ";" + UserTable + Users
                + "UPDATE user_info SET \"等级\" = 3 WHERE \"姓名\" = 'bob';");
        const auto before = folder(db.dir());
        EXPECT_EQ(lookUp(QStringLiteral("alice")), u"A1");
        EXPECT_EQ(lookUp(QStringLiteral("nobody")), u"(none)");
        EXPECT_EQ(folder(db.dir()), before);

        const ToolRun r = tool({QStringLiteral("import"), writeFile(db.dir() + QStringLiteral("/u.csv"), "姓名,学生证号,等级\ncarol,C3,1\n")});
        EXPECT_EQ(r.status, 0) << r.all().toStdString();
        EXPECT_EQ(journalVersion(db.dbPath()), 1);
        EXPECT_EQ(lookUp(QStringLiteral("carol")), u"C3");
        EXPECT_FALSE(QFile::exists(db.dbPath() + QStringLiteral("-wal")));
        EXPECT_FALSE(QFile::exists(db.dbPath() + QStringLiteral("-shm")));
    }
}

// A writer that has the database open in write-ahead-log mode keeps what it committed in the
// log: the lookup reads it there.
TEST(GateRead, ReadsALiveWriteAheadLog)
{
    SqliteFixture db;
    db.exec("PRAGMA journal_mode = WAL;" + UserTable + Users);
    Connection writer(db.dbPath());
    writer.exec("UPDATE user_info SET \"学生证号\" = 'A9' WHERE \"姓名\" = 'alice'");
    ASSERT_TRUE(QFile::exists(db.dbPath() + QStringLiteral("-wal")));
    const QStringList names = QDir(db.dir()).entryList(QDir::Files);
    EXPECT_EQ(lookUp(QStringLiteral("alice")), u"A9");
    EXPECT_EQ(QDir(db.dir()).entryList(QDir::Files), names);
}

// The catalogue is read, then a writer commits, then the key is looked up: the lookup sees the
// write, whether the writer is another program (whose log stays) or this one (whose log is
// folded into the file and removed as it closes).
TEST(GateRead, NoticesAWriterThatStartsDuringTheRead)
{
    const char *update = "PRAGMA journal_mode = WAL; UPDATE user_info SET \"学生证号\" = 'A9' WHERE \"姓名\" = 'alice';";
    for (const bool otherProgram : {true, false}) {
        SCOPED_TRACE(otherProgram ? "another program" : "this program");
        SqliteFixture db;
        db.exec("PRAGMA journal_mode = WAL;" + UserTable + Users);
        ASSERT_FALSE(QFile::exists(db.dbPath() + QStringLiteral("-wal")));
        engine::TTable table;
        table.setDatabaseName(QStringLiteral("book"));
        table.setTableName(QStringLiteral("user_info"));
        table.Open();
        if (otherProgram) {
            ASSERT_EQ(QProcess::execute(QStringLiteral("sqlite3"), {db.dbPath(), QString::fromUtf8(update)}), 0);
        } else {
            Connection(db.dbPath()).exec(update);
        }
        table.SetKey();
        table.FieldByName(QStringLiteral("姓名")).setAsString(QStringLiteral("alice"));
        ASSERT_TRUE(table.GotoKey());
        EXPECT_EQ(table.FieldByName(QStringLiteral("学生证号")).AsString(), u"A9");
    }
}

TEST(JournalMode, CheckWarnsOfWriteAheadLogAndInitLeavesIt)
{
    SqliteFixture db;
    db.exec("PRAGMA journal_mode = WAL;" + UserTable + Users);
    const auto before = folder(db.dir());
    const ToolRun check = tool({QStringLiteral("check")});
    EXPECT_EQ(check.status, 0) << check.all().toStdString();
    EXPECT_TRUE(check.out.contains(QStringLiteral("warning: %1 is in write-ahead-log mode: while a program writes it, the login "
                                                  "gate reads it through %1-wal and %1-shm, and a desk user who may not read them")
                                       .arg(db.dbPath())))
        << check.out.toStdString();
    EXPECT_TRUE(check.out.contains(QStringLiteral("\"logingate-db init book\" switches it to a rollback journal")))
        << check.out.toStdString();
    EXPECT_EQ(folder(db.dir()), before);   // check only reads

    const ToolRun init = tool({QStringLiteral("init")});
    EXPECT_EQ(init.status, 0) << init.all().toStdString();
    EXPECT_TRUE(afterSettings(init.out).startsWith(QStringLiteral("switched SQLite file %1 from write-ahead-log mode to a rollback journal")
                                        .arg(db.dbPath())))
        << init.out.toStdString();
    EXPECT_TRUE(init.out.contains(QStringLiteral("user_info already exists"))) << init.out.toStdString();
    EXPECT_EQ(journalVersion(db.dbPath()), 1);
    EXPECT_FALSE(tool({QStringLiteral("check")}).out.contains(QStringLiteral("write-ahead-log")));
}

// An import that fails leaves a write-ahead-log database in that mode, and says nothing of a
// switch; one that succeeds switches it, and says so.
TEST(JournalMode, OnlyAnImportThatSucceedsLeavesTheWriteAheadLog)
{
    SqliteFixture db;
    db.exec("PRAGMA journal_mode = WAL;" + UserTable + Users);
    const QString bad = writeFile(db.dir() + QStringLiteral("/bad.csv"), "姓名,学生证号,等级\ncarol,C3,x\n");
    const ToolRun failed = tool({QStringLiteral("import"), bad});
    EXPECT_EQ(failed.status, 1) << failed.all().toStdString();
    EXPECT_FALSE(failed.all().contains(QStringLiteral("switched"))) << failed.all().toStdString();
    EXPECT_EQ(journalVersion(db.dbPath()), 2);
    const QString good = writeFile(db.dir() + QStringLiteral("/good.csv"), "姓名,学生证号,等级\ncarol,C3,1\n");
    const ToolRun imported = tool({QStringLiteral("import"), good});
    EXPECT_EQ(imported.status, 0) << imported.all().toStdString();
    EXPECT_TRUE(imported.out.contains(QStringLiteral("switched SQLite file %1 from write-ahead-log mode").arg(db.dbPath())))
        << imported.out.toStdString();
    EXPECT_EQ(journalVersion(db.dbPath()), 1);
    EXPECT_EQ(lookUp(QStringLiteral("carol")), u"C3");
}

// An import killed outright (as by power loss) when all but its commit is done: it has kept
// its changes in memory and its journal holds no valid header, so there is nothing to recover,
// and the gate reads the old contents on. LOGINGATE_DB_PAUSE_AT (the tool's test build) stops the import at that
// moment, where the kill lands.
TEST(Recovery, ImportKilledBeforeItsCommitLeavesNothingToRecover)
{
    QByteArray csv = "姓名,学生证号,等级\n";
    for (int i = 0; i < 100000; ++i)
        csv += "u" + QByteArray::number(i) + ",new" + QByteArray::number(i) + ",1\n";
    SqliteFixture db;
    db.exec(UserTable + "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999)"
                        " INSERT INTO user_info SELECT 'u' || i, 'old' || i, 1 FROM n;");
    const QByteArray before = [&] {
        QFile f(db.dbPath());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LOGINGATE_DB_PAUSE_AT"), QStringLiteral("commit"));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(LOGINGATE_DB_TESTHOOKS), {QStringLiteral("import"), writeFile(db.dir() + QStringLiteral("/u.csv"), csv),
                                                      QStringLiteral("--replace")});
    ASSERT_TRUE(p.waitForStarted());
    while (p.state() == QProcess::Running && !stopped(p.processId()))
        QThread::usleep(500);
    ASSERT_EQ(p.state(), QProcess::Running);
    EXPECT_EQ(lookUp(QStringLiteral("u7")), u"old7");
    ::kill(pid_t(p.processId()), SIGKILL);
    p.waitForFinished(30000);
    ASSERT_EQ(p.exitStatus(), QProcess::CrashExit);

    QFile after(db.dbPath());
    ASSERT_TRUE(after.open(QIODevice::ReadOnly));
    EXPECT_TRUE(after.readAll() == before) << "the file was written before the commit";
    EXPECT_EQ(engine::Database::sqliteFiles(engine::resolveAlias(QStringLiteral("book"))).unfinished, QString());
    EXPECT_EQ(lookUp(QStringLiteral("u7")), u"old7");
    EXPECT_EQ(lookUp(QStringLiteral("u99999")), u"old99999");
    const ToolRun check = tool({QStringLiteral("check")});
    EXPECT_EQ(check.status, 0) << check.all().toStdString();
    EXPECT_TRUE(afterSettings(tool({QStringLiteral("recover")}).out).startsWith(QStringLiteral("nothing to recover")));
}

// A write-ahead log that no program holds, as a killed writer leaves it: check names the
// recovery, which keeps what was committed.
TEST(Recovery, LeftoverWriteAheadLogIsFolded)
{
    SqliteFixture source;
    source.exec("PRAGMA journal_mode = WAL;" + UserTable + Users);
    SqliteFixture db;
    {
        Connection writer(source.dbPath());
        writer.exec("PRAGMA wal_autocheckpoint = 0; UPDATE user_info SET \"学生证号\" = 'A9' WHERE \"姓名\" = 'alice'");
        // The files as they are at this moment, which a kill -9 would leave.
        for (const char *suffix : {"", "-wal", "-shm"}) {
            QFile::remove(db.dbPath() + QLatin1StringView(suffix));
            ASSERT_TRUE(QFile::copy(source.dbPath() + QLatin1StringView(suffix), db.dbPath() + QLatin1StringView(suffix)));
        }
    }
    const QString wal = db.dbPath() + QStringLiteral("-wal");
    const ToolRun check = tool({QStringLiteral("check")});
    EXPECT_EQ(check.status, 1) << check.all().toStdString();
    EXPECT_TRUE(check.out.contains(QStringLiteral("problem: the database needs recovery: a write to it was cut short "
                                                  "(the program was killed, or the machine lost power) and left %1;").arg(wal)))
        << check.out.toStdString();
    EXPECT_TRUE(check.out.contains(QStringLiteral("\nhint: run \"logingate-db recover book\""))) << check.out.toStdString();

    const ToolRun recover = tool({QStringLiteral("recover")});
    EXPECT_EQ(recover.status, 0) << recover.all().toStdString();
    EXPECT_TRUE(recover.out.contains(QStringLiteral("recovered %1: folded %2 into it, which kept what was committed")
                                         .arg(db.dbPath(), wal)))
        << recover.out.toStdString();
    EXPECT_FALSE(QFile::exists(wal));
    EXPECT_FALSE(QFile::exists(db.dbPath() + QStringLiteral("-shm")));
    EXPECT_EQ(journalVersion(db.dbPath()), 1);
    EXPECT_EQ(lookUp(QStringLiteral("alice")), u"A9");
    EXPECT_EQ(tool({QStringLiteral("check")}).status, 0);
}

// The files a write cut short leaves, copied while the writer holds them: a rollback journal
// (the writer's cache spilled its changes into the file) or a write-ahead log.
void leaveCutShortWrite(const SqliteFixture &db, bool writeAheadLog)
{
    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("source.db"));
    Connection writer(source);
    writer.exec((std::string(writeAheadLog ? "PRAGMA journal_mode = WAL;" : "") + UserTable + Users).c_str());
    writer.exec(writeAheadLog ? "PRAGMA wal_autocheckpoint = 0; UPDATE user_info SET \"学生证号\" = 'A9' WHERE \"姓名\" = 'alice'"
                              : "PRAGMA cache_size = 1; BEGIN; WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n "
                                "WHERE i < 999) INSERT INTO user_info SELECT 'x' || i, printf('%0500d', i), 1 FROM n");
    for (const char *suffix : {"", "-journal", "-wal", "-shm"}) {
        QFile::remove(db.dbPath() + QLatin1StringView(suffix));
        if (QFile::exists(source + QLatin1StringView(suffix))) {
            ASSERT_TRUE(QFile::copy(source + QLatin1StringView(suffix), db.dbPath() + QLatin1StringView(suffix)));
        }
    }
}

// A write cut short while it wrote the database file leaves its rollback journal: check names
// the recovery, the gate is refused until it runs, and after it the gate reads the old contents.
TEST(Recovery, CutShortWriteIsNamedAndRecovered)
{
    SqliteFixture db;
    leaveCutShortWrite(db, false);
    const QString journal = db.dbPath() + QStringLiteral("-journal");
    ASSERT_EQ(engine::Database::sqliteFiles(engine::resolveAlias(QStringLiteral("book"))).unfinished, journal);

    const ToolRun check = tool({QStringLiteral("check")});
    EXPECT_EQ(check.status, 1) << check.all().toStdString();
    EXPECT_TRUE(check.out.contains(QStringLiteral("problem: the database needs recovery: a write to it was cut short "
                                                  "(the program was killed, or the machine lost power) and left %1;")
                                       .arg(journal)))
        << check.out.toStdString();
    EXPECT_TRUE(check.out.contains(QStringLiteral("\nhint: run \"logingate-db recover book\" as a user who may write %1")
                                       .arg(db.dbPath())))
        << check.out.toStdString();
    EXPECT_THROW(lookUp(QStringLiteral("alice")), engine::Error);

    const ToolRun recover = tool({QStringLiteral("recover")});
    EXPECT_EQ(recover.status, 0) << recover.all().toStdString();
    EXPECT_TRUE(recover.out.contains(QStringLiteral("recovered %1: played back %2, which undid the write that was cut short")
                                         .arg(db.dbPath(), journal)))
        << recover.out.toStdString();
    EXPECT_TRUE(recover.out.contains(QStringLiteral("the login gate can read it again"))) << recover.out.toStdString();
    EXPECT_FALSE(QFile::exists(journal));
    EXPECT_EQ(lookUp(QStringLiteral("alice")), u"A1");
    EXPECT_EQ(lookUp(QStringLiteral("x1")), u"(none)");
    EXPECT_EQ(tool({QStringLiteral("check")}).status, 0);
    const ToolRun again = tool({QStringLiteral("recover")});
    EXPECT_TRUE(afterSettings(again.out).startsWith(QStringLiteral("nothing to recover"))) << again.out.toStdString();
}

// init and import, run on such a database, play it back or fold it in as recover does, and say so.
TEST(Recovery, InitAndImportSayWhatTheyRecovered)
{
    struct Case
    {
        const char *label;
        bool writeAheadLog;
        QStringList command;
        const char *said;
        const char *number;   // alice's afterwards
    };
    const Case cases[] = {
        {"init, journal", false, {QStringLiteral("init")}, "played back %1, which undid the write that was cut short", "A1"},
        {"import, journal", false, {QStringLiteral("import"), QStringLiteral("%1/u.csv")}, "played back %1", "A1"},
        {"init, write-ahead log", true, {QStringLiteral("init")}, "folded %1 into it, which kept what was committed", "A9"},
        {"import, write-ahead log", true, {QStringLiteral("import"), QStringLiteral("%1/u.csv")}, "folded %1 into it", "A9"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        SqliteFixture db;
        leaveCutShortWrite(db, c.writeAheadLog);
        const QString left = db.dbPath() + (c.writeAheadLog ? QStringLiteral("-wal") : QStringLiteral("-journal"));
        ASSERT_EQ(engine::Database::sqliteFiles(engine::resolveAlias(QStringLiteral("book"))).unfinished, left);
        writeFile(db.dir() + QStringLiteral("/u.csv"), "姓名,学生证号,等级\ncarol,C3,1\n");
        QStringList command = c.command;
        command.replaceInStrings(QStringLiteral("%1"), db.dir());
        const ToolRun run = tool(command);
        EXPECT_EQ(run.status, 0) << run.all().toStdString();
        EXPECT_TRUE(run.out.contains(QStringLiteral("recovered %1: ").arg(db.dbPath()) + QString::fromUtf8(c.said).arg(left)))
            << run.out.toStdString();
        EXPECT_FALSE(QFile::exists(left));
        EXPECT_EQ(lookUp(QStringLiteral("alice")), QString::fromUtf8(c.number));
        EXPECT_EQ(lookUp(QStringLiteral("x1")), u"(none)");
    }
}

} // namespace
