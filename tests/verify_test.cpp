// The lookup helper: its request and answer, the refusal delay on a clock the test moves, and
// the built program as the window runs it: a child process fed on a pipe.

#include "faults.h"
#include "fixtures.h"
#include "toolrun.h"
#include "engine/pgconnector.h"
#include "verify/verify.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace {

using verify::Answer;
using Kind = verify::Answer::Kind;

const char *const Users = "INSERT INTO user_info VALUES ('alice', 'Pass01', 2), ('张三', '20230001', 3), "
                          "('minus', 'm1', -1);";

std::string text(const QString &s) { return s.toStdString(); }

// A clock that stands still until the helper sleeps, and then moves to where it sleeps until.
class StillClock final : public engine::Clock
{
public:
    time_point now() const override { return m_now; }
    bool waitUntil(std::condition_variable &, std::unique_lock<std::mutex> &, time_point until,
                   const std::function<bool()> &done) override
    {
        m_now = std::max(m_now, until);
        return done();
    }
    void sleepUntil(time_point until) override
    {
        ++sleeps;
        m_now = std::max(m_now, until);
    }
    void advance(duration d) { m_now += d; }
    int sleeps = 0;

private:
    time_point m_now = time_point(std::chrono::hours(1000));
};

struct Request
{
    const char *label;
    QByteArray bytes;
    std::optional<std::pair<QString, QString>> request;   // name and password, when taken
    QString refusal;                                      // a part of the reason, when refused
};

const std::vector<Request> &requests()
{
    static const std::vector<Request> all = {
        {"plain", "5\nalice8\nSecret01", std::pair(QStringLiteral("alice"), QStringLiteral("Secret01")), {}},
        {"chinese", verify::encodeRequest(QStringLiteral("张三"), QStringLiteral("20230001")),
         std::pair(QStringLiteral("张三"), QStringLiteral("20230001")), {}},
        {"empty password", "1\nb0\n", std::pair(QStringLiteral("b"), QString()), {}},
        {"nul in the name", QByteArray("3\na\0b1\nx", 8), std::pair(QStringLiteral("a") + QChar(0) + u'b', QStringLiteral("x")), {}},
        {"longest name", verify::encodeRequest(QString(32767, QChar(0x4E2D)), QStringLiteral("12345678")),
         std::pair(QString(32767, QChar(0x4E2D)), QStringLiteral("12345678")), {}},
        {"longest password", verify::encodeRequest(QStringLiteral("a"), QString::fromUtf8("😀😀😀😀😀😀😀😀")),
         std::pair(QStringLiteral("a"), QString::fromUtf8("😀😀😀😀😀😀😀😀")), {}},
        {"nothing", "", std::nullopt, QStringLiteral("name's length")},
        {"no newline", "5", std::nullopt, QStringLiteral("name's length")},
        {"negative length", "-1\n", std::nullopt, QStringLiteral("name's length")},
        {"plus sign", "+5\nalice8\nSecret01", std::nullopt, QStringLiteral("name's length")},
        {"leading zero", "05\nalice8\nSecret01", std::nullopt, QStringLiteral("name's length")},
        {"blank before the length", " 5\nalice8\nSecret01", std::nullopt, QStringLiteral("name's length")},
        {"hex length", "0x5\nalice8\nSecret01", std::nullopt, QStringLiteral("name's length")},
        {"huge length", "99999999999999999999\nalice", std::nullopt, QStringLiteral("name's length")},
        {"no password", "5\nalice", std::nullopt, QStringLiteral("password's length")},
        {"cut in the name", "5\nali", std::nullopt, QStringLiteral("ends within the name")},
        {"cut in the password", "5\nalice8\nSecr", std::nullopt, QStringLiteral("ends within the password")},
        {"bytes after", "5\nalice8\nSecret01\n", std::nullopt, QStringLiteral("bytes after")},
        {"name too long", "98305\n" + QByteArray(98305, 'a') + "1\nx", std::nullopt, QStringLiteral("longer than 98304")},
        {"password too long", "1\na33\n" + QByteArray(33, 'p'), std::nullopt, QStringLiteral("longer than 32")},
        {"far too long", QByteArray(200000, '1'), std::nullopt, QStringLiteral("more than")},
        {"name not utf-8", "2\n\xC3\x28" "1\nx", std::nullopt, QStringLiteral("name is not UTF-8")},
        {"password not utf-8", "1\na1\n\xFF", std::nullopt, QStringLiteral("password is not UTF-8")},
        {"surrogate encoded", "3\n\xED\xA0\x80" "1\nx", std::nullopt, QStringLiteral("name is not UTF-8")},
    };
    return all;
}

TEST(VerifyRequest, TakenOrRefusedWithAReason)
{
    for (const Request &c : requests()) {
        SCOPED_TRACE(c.label);
        const verify::Parsed parsed = verify::parseRequest(c.bytes);
        ASSERT_EQ(parsed.request.has_value(), c.request.has_value()) << text(parsed.refusal);
        if (c.request) {
            EXPECT_EQ(parsed.request->name, c.request->first);
            EXPECT_EQ(parsed.request->password, c.request->second);
        } else {
            EXPECT_TRUE(parsed.refusal.contains(c.refusal)) << text(parsed.refusal);
            EXPECT_FALSE(parsed.refusal.contains(u'\n'));
        }
    }
}

TEST(VerifyAnswer, WrittenAndReadBack)
{
    const std::vector<std::pair<Answer, QByteArray>> answers = {
        {{Kind::Unknown, -1, {}}, "unknown\n"},
        {{Kind::Wrong, -1, {}}, "wrong\n"},
        {{Kind::Accepted, 3, {}}, "accepted 3\n"},
        {{Kind::Accepted, -1, {}}, "accepted -1\n"},
        {{Kind::Accepted, -2147483647 - 1, {}}, "accepted -2147483648\n"},
        {{Kind::Failed, -1, QStringLiteral("cannot open\nthe file 库")}, "failed\ncannot open\nthe file 库"},
    };
    for (const auto &[answer, bytes] : answers) {
        SCOPED_TRACE(bytes.toStdString());
        EXPECT_EQ(verify::encodeAnswer(answer), bytes);
        const Answer back = verify::decodeAnswer(bytes);
        EXPECT_EQ(back.kind, answer.kind);
        EXPECT_EQ(back.level, answer.level);
        EXPECT_EQ(back.cause, answer.cause);
    }
    for (const QByteArray &garbage : {QByteArray(), QByteArray("accepted\n"), QByteArray("accepted 3"),
                                     QByteArray("accepted 03\n"), QByteArray("accepted 2147483648\n"),
                                     QByteArray("unknown"), QByteArray("wrong\nx"), QByteArray("yes\n")}) {
        SCOPED_TRACE(garbage.toStdString());
        EXPECT_EQ(verify::decodeAnswer(garbage).kind, Kind::Failed);
    }
}

// serve() on two pipes: the request written and closed, the answer read to its end.
struct Served
{
    verify::Outcome outcome;
    QByteArray out;
};

Served serveOnPipes(const QByteArray &request, engine::Clock &clock, engine::Clock::duration delay,
                    verify::LookUp look = &verify::lookUp)
{
    // A refused request is not read to its end: the writer meets a closed pipe.
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    // Written beside the helper: a request larger than the pipe holds waits for its reader.
    std::thread writer([&] {
        verify::writeAll(in[1], request);
        ::close(in[1]);
    });
    Served s;
    s.outcome = verify::serve(in[0], out[1], clock, clock.now(), delay, look);
    ::close(in[0]);
    writer.join();
    ::close(out[1]);
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        s.out.append(buffer, n);
    ::close(out[0]);
    return s;
}

// Every refusal is answered at the start plus the delay, whatever it is; an accepted level at once.
TEST(VerifyServe, RefusalsWaitForTheDelayAcceptedDoNot)
{
    SqliteFixture fixture;
    fixture.exec(UserTable + Users);
    struct Case
    {
        QString name, password;
        QByteArray answer;
        bool delayed;
    };
    const std::vector<Case> cases = {
        {QStringLiteral("alice"), QStringLiteral("Pass01"), "accepted 2\n", false},
        {QStringLiteral("张三"), QStringLiteral("20230001"), "accepted 3\n", false},
        {QStringLiteral("bob"), QStringLiteral("Pass01"), "unknown\n", true},
        {QStringLiteral("alice"), QStringLiteral("pass01"), "wrong\n", true},
        {QStringLiteral("minus"), QStringLiteral("m1"), "accepted -1\n", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer.toStdString());
        StillClock clock;
        const auto start = clock.now();
        const Served s = serveOnPipes(verify::encodeRequest(c.name, c.password), clock, std::chrono::seconds(7));
        EXPECT_EQ(s.outcome.status, 0) << text(s.outcome.refusal);
        EXPECT_EQ(s.out, c.answer);
        EXPECT_EQ(clock.now() - start, c.delayed ? std::chrono::seconds(7) : engine::Clock::duration::zero());
    }
    // A failure is a refusal too, and its cause carries neither the name nor the password typed.
    fixture.writeAliases(QStringLiteral("[other]\ndriver = sqlite\npath = book.db\n"));
    StillClock clock;
    const auto start = clock.now();
    const Served s = serveOnPipes(verify::encodeRequest(QStringLiteral("alice"), QStringLiteral("Typed-Pw")), clock,
                                  std::chrono::seconds(2));
    EXPECT_TRUE(s.out.startsWith("failed\n")) << s.out.toStdString();
    EXPECT_TRUE(s.out.contains("unknown alias")) << s.out.toStdString();
    EXPECT_FALSE(s.out.contains("Typed-Pw"));
    EXPECT_EQ(clock.now() - start, std::chrono::seconds(2));
}

StillClock *slowClock = nullptr;
int looks = 0;

// A lookup that takes longer than the delay, and one that counts.
Answer slowRefusal(const QString &, const QString &)
{
    slowClock->advance(std::chrono::seconds(9));
    return {Kind::Wrong, -1, {}};
}
Answer counted(const QString &, const QString &)
{
    ++looks;
    return {Kind::Unknown, -1, {}};
}

TEST(VerifyServe, TheDelayCountsFromTheStart)
{
    StillClock clock;
    slowClock = &clock;
    const auto start = clock.now();
    const Served s = serveOnPipes("1\na1\nb", clock, std::chrono::seconds(2), &slowRefusal);
    EXPECT_EQ(s.out, "wrong\n");
    EXPECT_EQ(clock.now() - start, std::chrono::seconds(9));
}

TEST(VerifyServe, ABadRequestIsNotLookedUp)
{
    for (const Request &c : requests()) {
        if (c.request)
            continue;
        SCOPED_TRACE(c.label);
        StillClock clock;
        looks = 0;
        const Served s = serveOnPipes(c.bytes, clock, std::chrono::seconds(2), &counted);
        EXPECT_EQ(s.outcome.status, 2);
        EXPECT_EQ(looks, 0);
        EXPECT_TRUE(s.out.isEmpty());
    }
}

// A user's turn outlives the helper that took it: the next waits for the time stored, never longer
// than the delay, and stores its own.
TEST(VerifyTurn, TheNextLookupWaitsForTheStoredTimeAtMostTheDelay)
{
    QTemporaryDir dir;
    const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("1000")));
    const auto nanos = [](engine::Clock::time_point t) {
        return QByteArray::number(qint64(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count()));
    };
    const std::chrono::seconds delay(2);
    StillClock clock;
    const auto t0 = clock.now();
    struct Case
    {
        const char *label;
        QByteArray stamp;                 // what the lock file holds
        engine::Clock::duration waited;   // how long the next lookup waits for its turn
    };
    const std::vector<Case> cases = {
        {"none", "", {}},
        {"in the past", nanos(t0 - std::chrono::seconds(5)) + '\n', {}},
        {"within the delay", nanos(t0 + std::chrono::milliseconds(1500)) + '\n', std::chrono::milliseconds(1500)},
        {"past the delay", nanos(t0 + std::chrono::hours(9)) + '\n', delay},
        {"not a time", "soon\n", delay},
        {"cut short", nanos(t0 + std::chrono::seconds(1)), delay},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        StillClock at;
        QFile f(QFile::decodeName(path));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(c.stamp);
        f.close();
        const int fd = ::open(path.constData(), O_RDWR);
        ASSERT_GE(fd, 0);
        const verify::Turn turn = verify::takeTurn(fd, at, delay);
        ASSERT_TRUE(turn.start) << text(turn.refusal);
        EXPECT_EQ(*turn.start - t0, c.waited);
        EXPECT_EQ(at.now(), *turn.start);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), nanos(*turn.start + delay) + '\n');
        f.close();
        EXPECT_EQ(verify::freeTurn(fd), QString());
        EXPECT_EQ(QFileInfo(f).size(), 0);
        ::close(fd);
    }
}

// The libpq password file's format, as libpq reads it.
TEST(PasswordFile, LinesMatchedAsLibpqMatchesThem)
{
    using engine::detail::passwordFromFile;
    struct Case
    {
        const char *label;
        QByteArray file;
        QString host, port, database, user;
        std::optional<QString> password;
    };
    const QString h = QStringLiteral("db.test"), p = QStringLiteral("5432"), d = QStringLiteral("library"),
                  u = QStringLiteral("gate");
    const std::vector<Case> cases = {
        {"exact", "db.test:5432:library:gate:pw1\n", h, p, d, u, QStringLiteral("pw1")},
        {"wildcards", "*:*:*:*:pw2\n", h, p, d, u, QStringLiteral("pw2")},
        {"first line wins", "*:*:*:gate:one\ndb.test:5432:library:gate:two\n", h, p, d, u, QStringLiteral("one")},
        {"other host skipped", "other:5432:library:gate:x\ndb.test:*:*:*:y\n", h, p, d, u, QStringLiteral("y")},
        {"other port", "db.test:5433:library:gate:x\n", h, p, d, u, std::nullopt},
        {"other user", "db.test:5432:library:gat:x\n", h, p, d, u, std::nullopt},
        {"prefix is no match", "db.test:5432:library:gatekeeper:x\n", h, p, d, u, std::nullopt},
        {"case-sensitive", "DB.test:5432:library:gate:x\n", h, p, d, u, std::nullopt},
        {"escaped colon in a field", "db\\:x:5432:library:gate:z\n", QStringLiteral("db:x"), p, d, u, QStringLiteral("z")},
        {"escaped in the password", "*:*:*:*:a\\:b\\\\c\n", h, p, d, u, QStringLiteral("a:b\\c")},
        {"colon in the password", "*:*:*:*:a:b\n", h, p, d, u, QStringLiteral("a:b")},
        {"star inside a field is literal", "db*:*:*:*:x\n", h, p, d, u, std::nullopt},
        {"star field", "*:*:*:*:x\n", QStringLiteral("*"), p, d, u, QStringLiteral("x")},
        {"comment", "#*:*:*:*:no\n*:*:*:*:yes\n", h, p, d, u, QStringLiteral("yes")},
        {"blank lines and CRLF", "\n\r\n*:*:*:*:pw\r\n", h, p, d, u, QStringLiteral("pw")},
        {"too few fields", "db.test:5432:library\n", h, p, d, u, std::nullopt},
        {"empty password", "*:*:*:*:\n", h, p, d, u, QString()},
        {"no newline at the end", "*:*:*:*:last", h, p, d, u, QStringLiteral("last")},
        {"localhost for a socket", "localhost:5432:library:gate:s\n", QStringLiteral("localhost"), p, d, u, QStringLiteral("s")},
        {"utf-8", "*:*:图书:*:密码\n", h, p, QStringLiteral("图书"), u, QStringLiteral("密码")},
        {"empty file", "", h, p, d, u, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(passwordFromFile(c.file, c.host, c.port, c.database, c.user), c.password);
    }
}

TEST(PasswordFile, OwnerOnlyOrRootsForItsGroup)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("gate.pgpass"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("*:*:*:*:pw\n");
    f.close();
    const bool root = ::geteuid() == 0;
    for (const auto &[mode, taken] : std::vector<std::pair<mode_t, bool>>{
             {0600, true}, {0400, true}, {0640, root}, {0440, root}, {0644, false}, {0660, false}, {0604, false},
             {0650, false}}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
        const engine::detail::PasswordFile file = engine::detail::readPasswordFile(path);
        EXPECT_EQ(file.text.has_value(), taken) << text(file.why);
        if (!taken) {
            EXPECT_EQ(file.fault, engine::Error::Cause::PasswordFileOpen);
            EXPECT_TRUE(file.why.contains(path));
        }
    }
    EXPECT_EQ(engine::detail::readPasswordFile(dir.filePath(QStringLiteral("none"))).fault,
              engine::Error::Cause::NoPasswordFile);
}

// Settings read from the system file alone take a service from the system's file alone.
TEST(ServiceFiles, UnderTheLockTheSystemsOnly)
{
    const QStringList all = engine::detail::serviceFiles();
    ASSERT_EQ(all.size(), 2);
    EXPECT_TRUE(all.front().endsWith(QStringLiteral("/.pg_service.conf")));
    EXPECT_EQ(engine::detail::serviceFiles(true), QStringList{all.back()});
}

// The built program, as the window runs it.
ToolRun helper(const QByteArray &request, const QStringList &environment = {})
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString &pair : environment)
        env.insert(pair.section(u'=', 0, 0), pair.section(u'=', 1));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(LOGINGATE_VERIFY));
    EXPECT_TRUE(p.waitForStarted());
    p.write(request);
    p.closeWriteChannel();
    EXPECT_TRUE(p.waitForFinished(60000));
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAllStandardOutput()),
            QString::fromUtf8(p.readAllStandardError())};
}

TEST(VerifyProgram, RefusesBadRequestsWithOneLine)
{
    SqliteFixture fixture;
    fixture.exec(UserTable + Users);
    for (const Request &c : requests()) {
        if (c.request)
            continue;
        SCOPED_TRACE(c.label);
        const ToolRun r = helper(c.bytes);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, QString());
        EXPECT_TRUE(r.err.startsWith(QStringLiteral("logingate-verify: "))) << text(r.err);
        EXPECT_TRUE(r.err.contains(c.refusal)) << text(r.err);
        EXPECT_EQ(r.err.count(u'\n'), 1) << text(r.err);
        EXPECT_FALSE(r.err.contains(QStringLiteral("alice")) || r.err.contains(QStringLiteral("Secr")));
    }
    // Standard input closed before anything came, and arguments, which it takes none of.
    QProcess p;
    p.setStandardInputFile(QProcess::nullDevice());
    p.start(QStringLiteral(LOGINGATE_VERIFY), {QStringLiteral("alice")});
    ASSERT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitCode(), 2);
    EXPECT_TRUE(p.readAllStandardOutput().isEmpty());
}

TEST(VerifyProgram, AnswersFromTheDatabase)
{
    SqliteFixture fixture;
    fixture.exec(UserTable + Users);
    EXPECT_EQ(helper(verify::encodeRequest(QStringLiteral("张三"), QStringLiteral("20230001"))).out, u"accepted 3\n");
    EXPECT_EQ(helper(verify::encodeRequest(QStringLiteral("alice"), QStringLiteral("x"))).out, u"wrong\n");
}

TEST(VerifyProgram, RefusesATerminal)
{
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    QProcess p;
    p.setStandardInputFile(QString::fromLocal8Bit(::ptsname(master)));
    p.start(QStringLiteral(LOGINGATE_VERIFY));
    ASSERT_TRUE(p.waitForFinished(60000));
    ::close(master);
    EXPECT_EQ(p.exitCode(), 2);
    EXPECT_TRUE(p.readAllStandardOutput().isEmpty());
    EXPECT_EQ(QString::fromUtf8(p.readAllStandardError()),
              u"logingate-verify: standard input is a terminal: the request comes on a pipe\n");
}

// A wrong password of the settings, or of a password file, is kept out of all that the helper
// writes; so is the typed one.
TEST(VerifyProgram, NoSecretInAFailure)
{
    const auto made = DbFixture::make("postgresql");
    if (!made)
        GTEST_SKIP() << "no test PostgreSQL server";
    PgFixture &fixture = static_cast<PgFixture &>(*made);
    fixture.exec(UserTable + Users);
    const QString where = QStringLiteral("host = %1\nport = %2\n")
                              .arg(QString::fromStdString(PgServer::primary().host), QString::fromStdString(PgServer::port()));
    const QString wrong = QStringLiteral("NotThePassword-4711-secret");
    const QString passfile = fixture.dir() + QStringLiteral("/gate.pgpass");
    const auto writePassfile = [&](const QString &password) {
        QFile f(passfile);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QStringLiteral("*:*:*:%1:%2\n").arg(QString::fromStdString(fixture.role()), password).toUtf8());
        f.close();
        ASSERT_EQ(::chmod(QFile::encodeName(passfile).constData(), 0640), 0);
    };
    const QString base = QStringLiteral("[book]\ndriver = postgresql\n%1dbname = postgres\nuser = %2\nsslmode = disable\n")
                             .arg(where, QString::fromStdString(fixture.role()));
    const QByteArray typed = verify::encodeRequest(QStringLiteral("alice"), QStringLiteral("Typed-Secret-99"));

    fixture.writeAliases(base + QStringLiteral("password = ") + wrong + u'\n');
    ToolRun r = helper(typed);
    EXPECT_TRUE(r.out.startsWith(QStringLiteral("failed\n"))) << text(r.out);
    EXPECT_TRUE(r.out.contains(QStringLiteral("password authentication failed"))) << text(r.out);

    writePassfile(wrong);
    fixture.writeAliases(base + QStringLiteral("passfile = gate.pgpass\n"));
    const ToolRun fromFile = helper(typed);
    EXPECT_TRUE(fromFile.out.startsWith(QStringLiteral("failed\n"))) << text(fromFile.out);
    for (const ToolRun &run : {r, fromFile}) {
        EXPECT_FALSE(run.all().contains(wrong)) << text(run.all());
        EXPECT_FALSE(run.all().contains(QStringLiteral("Typed-Secret-99")));
    }

    // The right password in a file that root's group may read, which libpq itself passes over.
    writePassfile(QString::fromStdString(fixture.password()));
    if (::geteuid() == 0) {
        EXPECT_EQ(helper(verify::encodeRequest(QStringLiteral("alice"), QStringLiteral("Pass01"))).out, u"accepted 2\n");
    }
    ASSERT_EQ(::chmod(QFile::encodeName(passfile).constData(), 0644), 0);
    r = helper(verify::encodeRequest(QStringLiteral("alice"), QStringLiteral("Pass01")));
    EXPECT_TRUE(r.out.contains(QStringLiteral("others than its owner may read"))) << text(r.out);
}

// A shell command as root; false when it fails.
bool sh(const QString &command)
{
    const ToolRun r = run(QStringLiteral("sh"), {QStringLiteral("-c"), command});
    EXPECT_EQ(r.status, 0) << command.toStdString() << ": " << r.all().toStdString();
    return r.status == 0;
}

// The helper installed setuid and setgid to a user and group of its own, run by a desk user who
// is not in the group: it answers from a database that only its group may read, nothing the user
// sets or leaves in their home changes what it reads, and the user cannot stop it while it runs.
TEST(VerifyGuarded, AnswersForAUserWhoCannotReadTheDatabase)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to make a throwaway user and group";
    QTemporaryDir dir(QStringLiteral("/tmp/logingate-verify.XXXXXX"));
    const QString d = dir.path();
    const QString tag = QString::number(::getpid());
    const QString group = QStringLiteral("lgvg") + tag, user = QStringLiteral("lgvu") + tag;
    const QString helperUser = QStringLiteral("lgvs") + tag;   // the helper's own system user
    const struct Cleanup {
        QString user, helperUser, group;
        ~Cleanup()
        {
            run(QStringLiteral("userdel"), {QStringLiteral("-r"), user});
            run(QStringLiteral("userdel"), {helperUser});
            run(QStringLiteral("groupdel"), {group});
        }
    } cleanup{user, helperUser, group};
    ASSERT_TRUE(sh(QStringLiteral("groupadd --system %1 && useradd --system -g %1 -M -d /nonexistent %3 && useradd -m -U %2")
                       .arg(group, user, helperUser)));
    const QString home = QStringLiteral("/home/") + user;

    // The system's settings and the roster, which only the group reads.
    SqliteFixture roster;
    roster.exec(UserTable + Users);
    ASSERT_TRUE(sh(QStringLiteral("chmod 755 %1 && mkdir -m 750 %1/db %1/etc %1/bin && chgrp %2 %1/db && chmod 755 %1/etc %1/bin"
                                  " && cp %3 %1/db/book.db && chgrp %2 %1/db/book.db && chmod 640 %1/db/book.db"
                                  " && cp %4 %1/bin/ && chown %5:%2 %1/bin/logingate-verify && chmod 6755 %1/bin/logingate-verify")
                       .arg(d, group, roster.dbPath(), QStringLiteral(LOGINGATE_VERIFY), helperUser)));
    QFile system(d + QStringLiteral("/etc/aliases.ini"));
    ASSERT_TRUE(system.open(QIODevice::WriteOnly));
    system.write(QStringLiteral("[logingate]\nrefusal_delay = 0\n[book]\ndriver = sqlite\npath = %1/db/book.db\n").arg(d).toUtf8());
    system.close();
    system.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);

    // The user's own roster, which would accept mallory, named every way the user can name it.
    SqliteFixture own;
    own.exec(UserTable + "INSERT INTO user_info VALUES ('mallory', 'x', 9);");
    ASSERT_TRUE(sh(QStringLiteral("mkdir -p %1/.config/logingate %1/own && cp %2 %1/own/book.db"
                                  " && printf '[book]\\ndriver = sqlite\\npath = %1/own/book.db\\n' > %1/.config/logingate/aliases.ini"
                                  " && printf '[book]\\nhost=127.0.0.1\\n' > %1/.pg_service.conf && chown -R %3: %1")
                       .arg(home, own.dbPath(), user)));
    const QStringList environment = {
        QStringLiteral("LOGINGATE_ALIASES=%1/.config/logingate/aliases.ini").arg(home), QStringLiteral("HOME=") + home,
        QStringLiteral("XDG_CONFIG_HOME=%1/.config").arg(home), QStringLiteral("PGSERVICEFILE=%1/.pg_service.conf").arg(home),
        QStringLiteral("QT_LOGGING_RULES=*=true"), QStringLiteral("LD_PRELOAD=")};
    QString locks = QStringLiteral("/locks");   // the folder over the helper's lock folder
    const auto asUserStart = [&](QProcess &p, const QString &program, const QByteArray &input) {
        QStringList args = {QStringLiteral(LOGINGATE_SYSTEM_SETTINGS), d + QStringLiteral("/etc"),
                            QStringLiteral(LOGINGATE_LOCKS_MOUNT), QStringLiteral(LOGINGATE_VERIFY_LOCKS), d + locks,
                            d + QStringLiteral("/scratch"), QStringLiteral("setpriv"),
                            QStringLiteral("--reuid=") + user, QStringLiteral("--regid=") + user, QStringLiteral("--init-groups"),
                            QStringLiteral("--"), QStringLiteral("env")};
        p.start(QStringLiteral("bash"), args + environment + QStringList{program});
        EXPECT_TRUE(p.waitForStarted());
        p.write(input);
        p.closeWriteChannel();
    };
    const auto asUser = [&](const QString &program, const QByteArray &input) {
        QProcess p;
        asUserStart(p, program, input);
        EXPECT_TRUE(p.waitForFinished(60000));
        return ToolRun{p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAllStandardOutput()),
                       QString::fromUtf8(p.readAllStandardError())};
    };
    const QString helperPath = d + QStringLiteral("/bin/logingate-verify");
    // The helper's own lock folder, as the package makes it.
    ASSERT_TRUE(sh(QStringLiteral("mkdir -m 700 %1/locks %1/scratch && chown %2:%3 %1/locks").arg(d, helperUser, group)));
    ToolRun r = asUser(helperPath, verify::encodeRequest(QStringLiteral("张三"), QStringLiteral("20230001")));
    if (r.status == 77)
        GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(r.out, u"accepted 3\n") << r.err.toStdString();
    EXPECT_EQ(r.err, QString());
    r = asUser(helperPath, verify::encodeRequest(QStringLiteral("mallory"), QStringLiteral("x")));
    EXPECT_EQ(r.out, u"unknown\n") << r.err.toStdString();
    EXPECT_EQ(r.err, QString());
    // The user alone cannot read the roster.
    EXPECT_TRUE(sh(QStringLiteral("! setpriv --reuid=%1 --regid=%1 --init-groups cat %2/db/book.db >/dev/null 2>&1").arg(user, d)));
    // Nor stop the helper, once it runs as its own user (its status says so): a lookup under way
    // holds a connection or a lock, which a stopped helper would hold for ever.
    const QString stop = QStringLiteral(
        "setpriv --reuid=%1 --regid=%1 --init-groups bash -c '"
        "f=$(mktemp -u) && mkfifo \"$f\" && { %2 < \"$f\" >/dev/null 2>&1 & h=$!; exec 3>\"$f\"; "
        "for i in $(seq 200); do grep -q \"^Uid:[[:space:]]*$(id -u %3)[[:space:]]\" /proc/$h/status && break; sleep 0.05; done; "
        "grep -q \"^Uid:[[:space:]]*$(id -u %3)[[:space:]]\" /proc/$h/status || echo never-switched; "
        "kill -STOP $h 2>/dev/null && echo stopped; exec 3>&-; wait $h; rm -f \"$f\"; }'")
                             .arg(user, helperPath, helperUser);
    QProcess stopper;
    stopper.start(QStringLiteral("bash"), {QStringLiteral(LOGINGATE_SYSTEM_SETTINGS), d + QStringLiteral("/etc"),
                                           QStringLiteral(LOGINGATE_LOCKS_MOUNT), QStringLiteral(LOGINGATE_VERIFY_LOCKS),
                                           d + QStringLiteral("/locks"), d + QStringLiteral("/scratch"), QStringLiteral("bash"),
                                           QStringLiteral("-c"), stop});
    ASSERT_TRUE(stopper.waitForFinished(60000));
    EXPECT_EQ(QString::fromUtf8(stopper.readAllStandardOutput()), QString());

    // A helper killed while it waits to refuse (as root kills it, or the user's own cgroup.kill)
    // leaves its delay to the user's next lookup: that one begins no sooner than the stored time,
    // which is at least the killed one's start plus the delay, and an accepted answer frees it.
    system.open(QIODevice::WriteOnly | QIODevice::Truncate);
    system.write(QStringLiteral("[logingate]\nrefusal_delay = 1\n[book]\ndriver = sqlite\npath = %1/db/book.db\n").arg(d).toUtf8());
    system.close();
    const QString turnFile = d + QStringLiteral("/locks/") + run(QStringLiteral("id"), {QStringLiteral("-u"), user}).out.trimmed();
    const auto monotonic = [] {
        return qint64(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
    };
    const auto stored = [&] {
        QFile f(turnFile);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    ASSERT_TRUE(QFile::resize(turnFile, 0));   // the last refusal's turn, long past
    const qint64 beforeFirst = monotonic();
    {
        QProcess first;
        asUserStart(first, helperPath, verify::encodeRequest(QStringLiteral("alice"), QStringLiteral("wrong")));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (stored().isEmpty() && first.state() == QProcess::Running && std::chrono::steady_clock::now() < deadline)
            QThread::usleep(1000);
        ASSERT_FALSE(stored().isEmpty()) << "the first helper never took its turn";
        // The helper itself: the one process that runs the copy in this test's folder.
        pid_t pid = 0;
        for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            if (QFileInfo(QStringLiteral("/proc/%1/exe").arg(entry)).symLinkTarget() == helperPath)
                pid = pid_t(entry.toInt());
        }
        ASSERT_GT(pid, 0);
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        ASSERT_TRUE(first.waitForFinished(60000));
        EXPECT_TRUE(first.readAllStandardOutput().isEmpty());
    }
    const QByteArray stamp = stored();
    ASSERT_TRUE(stamp.endsWith('\n')) << stamp.toStdString();
    const qint64 until = stamp.chopped(1).toLongLong();
    EXPECT_GE(until, beforeFirst + 1'000'000'000LL);
    r = asUser(helperPath, verify::encodeRequest(QStringLiteral("张三"), QStringLiteral("20230001")));
    const qint64 answered = monotonic();
    EXPECT_EQ(r.out, u"accepted 3\n") << r.err.toStdString();
    EXPECT_GE(answered, until);
    EXPECT_EQ(stored(), QByteArray());

    // Without its turn (a lock folder it may not write), no lookup: status 2 and the reason.
    locks = QStringLiteral("/rootlocks");
    ASSERT_TRUE(sh(QStringLiteral("mkdir -m 755 %1/rootlocks").arg(d)));
    r = asUser(helperPath, verify::encodeRequest(QStringLiteral("张三"), QStringLiteral("20230001")));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, QString());
    EXPECT_TRUE(r.err.startsWith(QStringLiteral("logingate-verify: cannot take this user's turn: "))) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral("Permission denied"))) << r.err.toStdString();
    EXPECT_EQ(r.err.count(u'\n'), 1);
    locks = QStringLiteral("/locks");

    // A service alias is read from the system's service file only, never from the user's.
    system.open(QIODevice::WriteOnly | QIODevice::Truncate);
    system.write("[logingate]\nrefusal_delay = 0\n[book]\ndriver = postgresql\nservice = book\nconnect_timeout = 2\n");
    system.close();
    r = asUser(helperPath, verify::encodeRequest(QStringLiteral("张三"), QStringLiteral("20230001")));
    EXPECT_TRUE(r.out.startsWith(QStringLiteral("failed\n"))) << r.out.toStdString();
    EXPECT_FALSE(r.out.contains(QStringLiteral(".pg_service.conf"))) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("definition of service \"book\" not found"))) << r.out.toStdString();
}

} // namespace
