// The gate against a PostgreSQL cluster: through PgBouncer in transaction mode, across a
// primary and its standby (one lost, both lost), past hosts that never answer, and into a
// server whose connection slots are taken. Each case checks what the user sees, and that the
// answer comes within the alias's one deadline, not later (and for a busy server, not sooner).
//
// The cases that stop servers or fill their slots use the spare pair of the test cluster, which
// no other test program touches.

#include "boxes.h"
#include "faults.h"
#include "fixtures.h"
#include "toolrun.h"
#include "windowlookup.h"

#include "engine/driver.h"
#include "engine/error.h"
#include "engine/settings.h"
#include "engine/ttable.h"
#include "login/loginfrm.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

namespace {

const std::string Users = "INSERT INTO user_info VALUES ('alice', 'Pass01', 2), ('bob', 'Bob-77', 5);";

void expectAccepted(const Outcome &o)
{
    EXPECT_EQ(o.result, 2) << ::testing::PrintToString(o);
    EXPECT_TRUE(o.boxes.empty()) << ::testing::PrintToString(o);
}

// The engine's error for the alias's lookup, or none.
std::optional<engine::Error> lookupError()
{
    try {
        engine::TTable table;
        table.setDatabaseName(QStringLiteral("book"));
        table.setTableName(QStringLiteral("user_info"));
        table.Open();
    } catch (const engine::Error &e) {
        return e;
    }
    return std::nullopt;
}

QString port() { return QString::fromStdString(PgServer::port()); }
QString host(const PgServer &s) { return QString::fromStdString(s.host); }

bool haveCluster()
{
    if (PgServer::spare().available() && PgServer::standby().available() && PgServer::pooler().available()
        && PgServer::spareStandbyPooler().available())
        return true;
    if (qEnvironmentVariable("CI") == u"true")
        ADD_FAILURE() << "CI is set but the test cluster is not there; run the tests with scripts/test";
    return false;
}

#define REQUIRE_CLUSTER()                                                                          \
    if (!haveCluster())                                                                            \
    GTEST_SKIP() << "no test cluster (scripts/test starts one)"

// Stops a server of the spare pair for the scope, through the cluster's own control command,
// and starts it again as it was.
class Stopped
{
public:
    explicit Stopped(const QString &name, const QString &mode = QStringLiteral("immediate")) : m_name(name)
    {
        EXPECT_EQ(control({QStringLiteral("stop"), name, mode}), 0) << "cannot stop " << name.toStdString();
    }
    ~Stopped() { EXPECT_EQ(control({QStringLiteral("start"), m_name}), 0) << "cannot start " << m_name.toStdString(); }

    static int control(const QStringList &args)
    {
        QStringList command = QProcess::splitCommand(qEnvironmentVariable("LOGINGATE_TEST_PG_CONTROL")) + args;
        const QString program = command.takeFirst();
        return QProcess::execute(program, command);
    }

private:
    QString m_name;
};

// ---- the settings of a cluster

TEST(ClusterSettings, BadValuesNameTheFileAndTheKey)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("aliases.ini"));
    const std::string f = file.toStdString();
    const std::string missing = dir.filePath(QStringLiteral("root.crt")).toStdString();
    // Each after "[book]", "driver" and "dbname": the first of its lines is line 4.
    const std::vector<std::tuple<QByteArray, int, std::string>> cases = {
        {"host = a,b,c\nport = 5432,5433\n", 5, "port lists 2 ports for 3 host(s): give one port for all, or one for each host"},
        {"host = a,b\nport = 5432,x\n", 5, "port holds \"x\", which is not a port number (1 to 65535)"},
        {"host = a,,b\n", 4, "host = \"a,,b\" has an empty name in its list"},
        {"host = a,b\nhostaddr = 127.0.0.1\n", 5, "hostaddr lists 1 address(es) for 2 host(s): give one for each host, in the same order"},
        {"hostaddr = db.example.org\n", 4, "hostaddr holds \"db.example.org\", which is not a numeric IPv4 or IPv6 address"},
        {"host = a\ntarget_session_attrs = read-mostly\n", 5,
         "target_session_attrs = \"read-mostly\" is not one of any, read-write, read-only, primary, standby, prefer-standby"},
        {"host = a\ntarget_session_attrs = prefer_standby\n", 5,
         "target_session_attrs = \"prefer_standby\" is not one of any, read-write, read-only, primary, standby, prefer-standby "
         "(did you mean prefer-standby?)"},
        {"host = a\ngssencmode = allow\n", 5, "gssencmode = \"allow\" is not one of disable, prefer, require"},
        {"host = a\nsslrootcert = root.crt\n", 5, "sslrootcert names " + missing + ", which is not a file"},
        {"host = a\npassfile = " + dir.path().toUtf8() + "\n", 5, "passfile names " + dir.path().toStdString() + ", which is not a file"},
    };
    for (const auto &[lines, line, message] : cases) {
        SCOPED_TRACE(lines.toStdString());
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write("[book]\ndriver = postgresql\ndbname = d\n" + lines);
        out.close();
        try {
            engine::aliasFromFile(file, QStringLiteral("book"));
            ADD_FAILURE() << "accepted";
        } catch (const engine::Error &e) {
            EXPECT_EQ(e.message().toStdString(), f + ":" + std::to_string(line) + ": alias \"book\": " + message);
        }
    }
    // What a real cluster's alias looks like passes.
    QFile(dir.filePath(QStringLiteral("root.crt"))).open(QIODevice::WriteOnly);
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    out.write("[book]\ndriver = postgresql\ndbname = d\nhost = a, b\nhostaddr = 10.0.0.1,::1\nport = 5432,6432\n"
              "target_session_attrs = prefer-standby\nsslrootcert = root.crt\ngssencmode = prefer\n");
    out.close();
    const engine::AliasSettings s = engine::aliasFromFile(file, QStringLiteral("book"));
    EXPECT_EQ(s.list(QStringLiteral("host")), QStringList({QStringLiteral("a"), QStringLiteral("b")}));
    EXPECT_EQ(s.filePath(QStringLiteral("sslrootcert")), dir.filePath(QStringLiteral("root.crt")));
}

// ---- where the password comes from

// The settings, or the password file they name (libpq's own format); PGPASSFILE, like the other
// PG* variables, changes nothing. Without a password, the error says where the engine looked.
TEST(Passwords, FromTheSettingsAndTheirPassfileOnly)
{
    REQUIRE_CLUSTER();
    PgFixture f;
    f.exec(UserTable + Users);
    const auto passfile = [&](const QString &name, const QByteArray &lines) {
        const QString path = f.dir() + u'/' + name;
        QFile out(path);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(lines);
        out.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        return path;
    };
    const QString right = passfile(QStringLiteral("right.pgpass"),
                                   QStringLiteral("%1:%2:postgres:%3:%4\n")
                                       .arg(host(PgServer::primary()), port(), QString::fromStdString(f.role()),
                                            QString::fromStdString(f.password()))
                                       .toUtf8());
    const QString none = passfile(QStringLiteral("none.pgpass"), "");
    const auto withPassfile = [&](const QString &path) {
        QString s = f.sectionWith(QStringLiteral("host = %1\nport = %2\npassfile = %3\n").arg(host(PgServer::primary()), port(), path));
        s.remove(QString::fromStdString("password = " + f.password() + "\n"));
        f.writeAliases(s);
    };

    withPassfile(right);
    expectAccepted(lookUp());

    withPassfile(none);
    qputenv("PGPASSFILE", QFile::encodeName(right));
    const Outcome refused = lookUp();
    const std::optional<engine::Error> e = lookupError();
    qunsetenv("PGPASSFILE");
    expectRefused(refused);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->cause(), engine::Error::Cause::NoPassword) << e->message().toStdString();
    EXPECT_TRUE(e->message().contains(none)) << e->message().toStdString();
}

// ---- through the pooler

// The server connections that serve the role, as "pid state" lines.
std::string serverConnections(const std::string &role)
{
    return pgAdminExec("SELECT coalesce(string_agg(pid || ' ' || state, ', ' ORDER BY pid), '') FROM pg_stat_activity"
                       " WHERE usename = '" + role + "'");
}

// Every lookup ends its transaction, so the pooler keeps handing the same server connection
// on, idle; a lookup that the server refuses half way leaves it no differently.
TEST(Pooler, LookupsHandTheServerConnectionBackClean)
{
    REQUIRE_CLUSTER();
    PgFixture f;
    f.exec(UserTable + Users);
    const std::string stranger = f.role() + "_s";
    pgAdminExec("CREATE ROLE " + stranger + " LOGIN PASSWORD 'stranger-pw';"
                "GRANT USAGE ON SCHEMA " + f.role() + " TO " + stranger + ";"
                "ALTER ROLE " + stranger + " SET search_path = " + f.role());
    const QString pooled = QStringLiteral("host = %1\nport = %2\n").arg(host(PgServer::pooler()), port());
    f.writeAliases(f.sectionWith(pooled));
    expectAccepted(lookUp());
    const std::string first = serverConnections(f.role());
    EXPECT_EQ(first.substr(first.find(' ')), " idle") << first;

    for (int i = 0; i < 10; ++i) {
        expectAccepted(lookUp());
        EXPECT_EQ(lookUp(QStringLiteral("alice"), QStringLiteral("x")).boxes, std::vector<SeenBox>{errorBox(QStringLiteral("密码错误!"))});
        EXPECT_EQ(lookUp(QStringLiteral("carol")).boxes, std::vector<SeenBox>{errorBox(QStringLiteral("用户名carol错误!"))});
    }
    EXPECT_EQ(serverConnections(f.role()), first);

    // A role that may read the catalogue but not the table: its lookup fails inside the
    // transaction, which the engine still ends.
    QString s = f.sectionWith(pooled);
    s.replace(QString::fromStdString("user = " + f.role()), QString::fromStdString("user = " + stranger));
    s.replace(QString::fromStdString("password = " + f.password()), QStringLiteral("password = stranger-pw"));
    f.writeAliases(s);
    for (int i = 0; i < 3; ++i)
        expectRefused(lookUp());
    const std::string strangers = serverConnections(stranger);
    pgAdminExec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = '" + stranger + "';"
                "DROP OWNED BY " + stranger + "; DROP ROLE " + stranger);
    EXPECT_EQ(strangers.substr(strangers.find(' ')), " idle") << strangers;
}

// ---- across a primary and its standby

struct Attrs
{
    const char *attrs;
    bool standbyFirst;     // the standby listed before the primary
    bool answeredByStandby;
};

class SessionAttrs : public ::testing::TestWithParam<Attrs>
{
};

TEST_P(SessionAttrs, TheListAndTheAttributesChooseTheServer)
{
    REQUIRE_CLUSTER();
    const Attrs &c = GetParam();
    PgFixture f;
    f.exec(UserTable + Users);
    f.waitForStandby(PgServer::standby());
    const QString primary = host(PgServer::primary()), standby = host(PgServer::standby());
    f.writeAliases(f.sectionWith(QStringLiteral("host = %1\nport = %2\ntarget_session_attrs = %3\n")
                                     .arg(c.standbyFirst ? standby + u',' + primary : primary + u',' + standby, port(),
                                          QLatin1StringView(c.attrs))));
    expectAccepted(lookUp());
    const auto driver = engine::detail::connect(engine::resolveAlias(QStringLiteral("book")), engine::Access::ReadOnly);
    EXPECT_TRUE(driver->description().startsWith(QStringLiteral("PostgreSQL server ") + (c.answeredByStandby ? standby : primary)))
        << driver->description().toStdString();
    EXPECT_EQ(driver->standby(), c.answeredByStandby);
}

INSTANTIATE_TEST_SUITE_P(Cluster, SessionAttrs,
                         ::testing::Values(Attrs{"any", false, false}, Attrs{"any", true, true},
                                           Attrs{"read-write", true, false}, Attrs{"primary", true, false},
                                           Attrs{"read-only", false, true}, Attrs{"standby", false, true},
                                           Attrs{"prefer-standby", false, true}),
                         [](const auto &info) {
                             std::string name = std::string(info.param.attrs) + (info.param.standbyFirst ? "_standby_first" : "_primary_first");
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// The primary lost at once: the next lookup answers from the standby; both lost: refused. Both
// within the deadline.
TEST(Failover, LostPrimaryThenBothLost)
{
    REQUIRE_CLUSTER();
    PgFixture f(PgServer::spare());
    f.exec(UserTable + Users);
    f.waitForStandby(PgServer::spareStandby());
    f.writeAliases(f.sectionWith(QStringLiteral("host = %1,%2\nport = %3\nconnect_timeout = 2\n")
                                     .arg(host(PgServer::spare()), host(PgServer::spareStandby()), port())));
    expectAccepted(lookUp());
    {
        const Stopped primary(QStringLiteral("spare"));
        const Outcome fromStandby = lookUp();
        expectAccepted(fromStandby);
        EXPECT_LT(fromStandby.seconds, 2.0);
        {
            const Stopped standby(QStringLiteral("spare-standby"));
            const Outcome none = lookUp();
            expectRefused(none);
            EXPECT_LT(none.seconds, 2.0);
        }
    }
}

// Hosts that take the connection and then never speak: each gets its share of the deadline, so
// a live host after them still answers within it, and the lookup never waits
// connect_timeout for each of them.
struct Silent
{
    const char *label;
    int silentHosts;
    bool liveHostLast;
    double atLeast, below;
};

class SilentHosts : public ::testing::TestWithParam<Silent>
{
};

TEST_P(SilentHosts, AnswerWithinTheDeadline)
{
    const Silent &c = GetParam();
    REQUIRE_CLUSTER();
    PgFixture f;
    f.exec(UserTable + Users);
    std::vector<std::unique_ptr<SilentPort>> silent;
    QStringList hosts, ports;
    for (int i = 0; i < c.silentHosts; ++i) {
        silent.push_back(std::make_unique<SilentPort>());
        hosts << QStringLiteral("127.0.0.1");
        ports << QString::number(silent.back()->port());
    }
    if (c.liveHostLast) {
        hosts << host(PgServer::primary());
        ports << port();
    }
    f.writeAliases(f.sectionWith(QStringLiteral("host = %1\nport = %2\nconnect_timeout = 2\n").arg(hosts.join(u','), ports.join(u','))));
    const Outcome o = lookUp();
    if (c.liveHostLast)
        expectAccepted(o);
    else
        expectRefused(o);
    EXPECT_GE(o.seconds, c.atLeast);
    EXPECT_LT(o.seconds, c.below);
}

INSTANTIATE_TEST_SUITE_P(Cluster, SilentHosts,
                         ::testing::Values(Silent{"one_silent_then_live", 1, true, 0.9, 2.0},
                                           Silent{"two_silent", 2, false, 1.8, 3.5}),
                         [](const auto &info) { return info.param.label; });

// Host names are resolved within the deadline: localhost, whose first address may refuse,
// answers; a name that does not resolve (or whose resolver does not answer) refuses within it.
TEST(Names, ResolvedWithinTheDeadline)
{
    REQUIRE_CLUSTER();
    PgFixture f;
    f.exec(UserTable + Users);
    f.writeAliases(f.sectionWith(QStringLiteral("host = localhost\nport = %1\nconnect_timeout = 2\n").arg(port())));
    expectAccepted(lookUp());

    f.writeAliases(f.sectionWith(QStringLiteral("host = gate-db.invalid\nport = %1\nconnect_timeout = 2\n").arg(port())));
    const Outcome o = lookUp();
    const std::optional<engine::Error> e = lookupError();
    expectRefused(o);
    EXPECT_LT(o.seconds, 3.0);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->message().contains(QStringLiteral("could not resolve host name \"gate-db.invalid\""))) << e->message().toStdString();
}

// ---- a cluster's bad day

// Until a session of the role through the pooler is served: a pooler whose server was away
// serves again once it has logged in to it anew.
void waitUntilServed(const PgFixture &f, const PgServer &pooler)
{
    for (int i = 0; i < 600; ++i) {
        if (const auto s = PgSession::attempt(f.role(), f.password(), pooler); s && s->tryExec("SELECT 1") == "1")
            return;
        QThread::msleep(50);
    }
    ADD_FAILURE() << "the pooler " << pooler.host << " did not serve again within 30 s";
}

// A school's two poolers, one before the primary and one before its standby, the desks naming
// both. The primary lost at once: its pooler still takes the desk's connection and has no server
// to give it (it holds the first login silent, and refuses the next ones); the lookup is
// answered through the standby's pooler, within the deadline, every time.
TEST(Failover, ThroughTheStandbysPoolerWhenThePrimaryIsLost)
{
    REQUIRE_CLUSTER();
    PgFixture f(PgServer::spare());
    f.exec(UserTable + Users);
    f.waitForStandby(PgServer::spareStandby());
    const auto poolers = [&](int timeout) {
        f.writeAliases(f.sectionWith(QStringLiteral("host = %1,%2\nport = %3\nconnect_timeout = %4\n")
                                         .arg(host(PgServer::sparePooler()), host(PgServer::spareStandbyPooler()), port())
                                         .arg(timeout)));
        return engine::resolveAlias(QStringLiteral("book"));
    };
    // A lookup that has its connection through the primary's pooler as the primary goes: the
    // pooler refuses its read, or says nothing for its share, and it reads from the standby's.
    const engine::AliasSettings long_ = poolers(20);
    const auto connected = engine::detail::connect(long_, engine::Access::ReadOnly, engine::detail::Bounds::lookup(long_));
    ASSERT_TRUE(connected->description().startsWith(QStringLiteral("PostgreSQL server ") + host(PgServer::sparePooler())));
    poolers(4);
    expectAccepted(lookUp());
    {
        const Stopped primary(QStringLiteral("spare"));
        QString number;
        connected->query(QStringLiteral("SELECT \"学生证号\" FROM user_info WHERE \"姓名\" = $1"), {QStringLiteral("alice")},
                         [&](engine::detail::Row &&row) {
                             number = row.at(0).toText();
                             return false;
                         });
        EXPECT_EQ(number, u"Pass01");
        EXPECT_TRUE(connected->description().startsWith(QStringLiteral("PostgreSQL server ") + host(PgServer::spareStandbyPooler())))
            << connected->description().toStdString();
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            const Outcome o = lookUp();
            expectAccepted(o);
            EXPECT_LT(o.seconds, 4.0);
        }
        // check tells it as the lookup takes it: the primary's pooler passed over, not a
        // verdict that ends the logins there, and no host that takes writes.
        const ToolRun check = tool({QStringLiteral("check")});
        const QString pool1 = host(PgServer::sparePooler());
        EXPECT_TRUE(check.out.contains(QStringLiteral("%1 port %2 of the list takes the connection and cannot serve now").arg(pool1, port())))
            << check.all().toStdString();
        EXPECT_FALSE(check.out.contains(QStringLiteral("the server's own verdict"))) << check.all().toStdString();
        EXPECT_TRUE(check.out.contains(QStringLiteral("no host of the list takes writes"))) << check.all().toStdString();
    }
    waitUntilServed(f, PgServer::sparePooler());
}

// A server that ends a lookup's session between its two read transactions (an administrator,
// a server shutting down): the second is read from the next host of the list.
TEST(Failover, AReadMovesOnWhenTheServerEndsTheSession)
{
    REQUIRE_CLUSTER();
    PgFixture f;
    f.exec(UserTable + Users);
    f.waitForStandby(PgServer::standby());
    f.writeAliases(f.sectionWith(QStringLiteral("host = %1,%2\nport = %3\nconnect_timeout = 4\n")
                                     .arg(host(PgServer::primary()), host(PgServer::standby()), port())));
    const engine::AliasSettings settings = engine::resolveAlias(QStringLiteral("book"));
    const auto driver = engine::detail::connect(settings, engine::Access::ReadOnly, engine::detail::Bounds::lookup(settings));
    ASSERT_TRUE(driver->description().startsWith(QStringLiteral("PostgreSQL server ") + host(PgServer::primary())));
    pgAdminExec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = '" + f.role() + "'");
    f.waitUntilNoBackends();
    QString number;
    driver->query(QStringLiteral("SELECT \"学生证号\" FROM user_info WHERE \"姓名\" = $1"), {QStringLiteral("alice")},
                  [&](engine::detail::Row &&row) {
                      number = row.at(0).toText();
                      return false;
                  });
    EXPECT_EQ(number, u"Pass01");
    EXPECT_TRUE(driver->description().startsWith(QStringLiteral("PostgreSQL server ") + host(PgServer::standby())))
        << driver->description().toStdString();
}

// A name server that takes every question and never answers, on a loopback address of its own.
class SilentNameServer
{
public:
    SilentNameServer()
    {
        std::mt19937 random{std::random_device{}()};
        for (int i = 0; i < 50 && m_fd < 0; ++i) {
            m_address = QStringLiteral("127.53.%1.%2").arg(random() % 250 + 1).arg(random() % 250 + 1);
            m_fd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(53);
            inet_pton(AF_INET, m_address.toLatin1().constData(), &a.sin_addr);
            if (bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
                close(m_fd);
                m_fd = -1;
            }
        }
    }
    ~SilentNameServer()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    SilentNameServer(const SilentNameServer &) = delete;
    SilentNameServer &operator=(const SilentNameServer &) = delete;
    bool bound() const { return m_fd >= 0; }
    QString address() const { return m_address; }

private:
    int m_fd = -1;
    QString m_address;
};

struct Probed
{
    QString said;
    int cause = -1;   // of an error
    long long ms = -1;
};

// One lookup by the probe, in a mount namespace of its own whose /etc/resolv.conf names the
// silent name server, and whose /etc/hosts and /etc/nsswitch.conf answer nothing else for a name.
Probed probeWithSilentNames(const SilentNameServer &dns, const QString &dir, const QString &home)
{
    const auto write = [&](const QString &name, const QString &text) {
        QFile file(dir + u'/' + name);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text.toUtf8());
        return file.fileName();
    };
    const QString resolv = write(QStringLiteral("resolv.conf"),
                                 QStringLiteral("nameserver %1\noptions timeout:30 attempts:1\n").arg(dns.address()));
    const QString nss = write(QStringLiteral("nsswitch.conf"), QStringLiteral("hosts: files dns\n"));
    const QString hosts = write(QStringLiteral("hosts"), QStringLiteral("127.0.0.1 localhost\n"));
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("unshare"), {QStringLiteral("-m"), QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"),
                                        QStringLiteral("mount --bind \"$1\" /etc/resolv.conf && mount --bind \"$2\" /etc/nsswitch.conf"
                                                       " && mount --bind \"$3\" /etc/hosts && exec \"$4\" alice"),
                                        QStringLiteral("sh"), resolv, nss, hosts, QStringLiteral(LOGINGATE_LOOKUP_PROBE)});
    EXPECT_TRUE(p.waitForFinished(60000));
    Probed r;
    r.said = QString::fromUtf8(p.readAllStandardOutput()) + QString::fromUtf8(p.readAllStandardError());
    const QStringList words = r.said.split(u' ');
    if (words.value(0) == u"error") {
        r.cause = words.value(1).toInt();
        r.ms = words.value(2).toLongLong();
    } else if (words.value(0) == u"found") {
        r.ms = words.value(2).trimmed().toLongLong();
    }
    return r;
}

// With a name server that never answers, as the program meets it: a live host by address comes
// first and answers at once, without waiting for the later name; a service whose host is such a
// name is refused at the deadline, for the deadline.
TEST(Names, ANameServerThatNeverAnswers)
{
    REQUIRE_CLUSTER();
    if (geteuid() != 0) {
        if (qEnvironmentVariable("CI") == u"true")
            ADD_FAILURE() << "CI runs as root, which a mount namespace of the test's own needs";
        GTEST_SKIP() << "a mount namespace of the test's own (unshare -m) needs root";
    }
    PgFixture f;
    f.exec(UserTable + Users);
    const SilentNameServer dns;
    ASSERT_TRUE(dns.bound()) << "no loopback address to put the name server on";

    f.writeAliases(f.sectionWith(QStringLiteral("host = %1,db2.school.example\nport = %2\nconnect_timeout = 4\n")
                                     .arg(host(PgServer::primary()), port())));
    const Probed first = probeWithSilentNames(dns, f.dir(), f.dir());
    EXPECT_TRUE(first.said.startsWith(QStringLiteral("found 2 "))) << first.said.toStdString();
    // Its share would have been 2 s.
    EXPECT_LT(first.ms, 1500) << first.said.toStdString();

    QFile services(f.dir() + QStringLiteral("/.pg_service.conf"));
    ASSERT_TRUE(services.open(QIODevice::WriteOnly));
    services.write(QStringLiteral("[lg_school]\nhost=db3.school.example\nport=%1\n").arg(port()).toUtf8());
    services.close();
    f.writeAliases(f.sectionWith(QStringLiteral("service = lg_school\nconnect_timeout = 2\n")));
    const Probed service = probeWithSilentNames(dns, f.dir(), f.dir());
    EXPECT_EQ(service.cause, int(engine::Error::Cause::Deadline)) << service.said.toStdString();
    EXPECT_TRUE(service.said.contains(QStringLiteral("could not resolve host name \"db3.school.example\""))) << service.said.toStdString();
    EXPECT_GE(service.ms, 1900) << service.said.toStdString();
    EXPECT_LT(service.ms, 3000) << service.said.toStdString();
}

// ---- a busy server

// Sessions of the role opened until the server refuses one: every slot it may have, held.
std::vector<std::unique_ptr<PgSession>> holdEverySlot(const std::string &user, const std::string &password,
                                                      const PgServer &server = PgServer::spare())
{
    std::vector<std::unique_ptr<PgSession>> held;
    while (auto s = PgSession::attempt(user, password, server)) {
        held.push_back(std::move(s));
        if (held.size() > 20) {
            ADD_FAILURE() << "the spare server takes more than 20 sessions";
            break;
        }
    }
    return held;
}

// Desks that log in at once, more than the free slots: every one is answered, none refused,
// while the deadline allows. Processes, as desks are.
TEST(BusyServer, MoreDesksThanFreeSlotsAreAllAnswered)
{
    REQUIRE_CLUSTER();
    PgFixture f(PgServer::spare());
    f.exec(UserTable + Users);
    f.writeAliases(f.sectionWith(QStringLiteral("host = %1\nport = %2\nconnect_timeout = 15\n").arg(host(PgServer::spare()), port())));
    // One slot left free.
    auto held = holdEverySlot(f.role(), f.password());
    ASSERT_GE(held.size(), 2u);
    held.pop_back();

    std::vector<std::unique_ptr<QProcess>> desks;
    for (int i = 0; i < 12; ++i) {
        desks.push_back(std::make_unique<QProcess>());
        desks.back()->start(QStringLiteral(LOGINGATE_LOOKUP_PROBE), {i % 2 ? QStringLiteral("alice") : QStringLiteral("bob")});
    }
    int answered = 0;
    for (size_t i = 0; i < desks.size(); ++i) {
        ASSERT_TRUE(desks[i]->waitForFinished(30000));
        const QString said = QString::fromUtf8(desks[i]->readAllStandardOutput());
        EXPECT_TRUE(said.startsWith(i % 2 ? QStringLiteral("found 2 ") : QStringLiteral("found 5 "))) << said.toStdString();
        answered += said.startsWith(QStringLiteral("found"));
    }
    EXPECT_EQ(answered, 12);
}

// Every slot taken until after the deadline: the lookup keeps trying, then refuses once the
// deadline has passed, not before and not much later. The slots of ordinary roles full ("…
// reserved for superuser connections"), every slot full ("too many clients already"), and
// every client a pooler takes ("no more connections allowed").
struct Full
{
    const char *label;
    bool superuser;   // whose sessions hold the slots
    bool pooler;      // the pooler's clients, not the server's slots
    const char *sqlState;
    const char *refusal;   // the server's words, which the message quotes
};

class EverySlotHeld : public ::testing::TestWithParam<Full>
{
};

TEST_P(EverySlotHeld, RefusedOnceTheDeadlinePasses)
{
    const Full &c = GetParam();
    REQUIRE_CLUSTER();
    PgFixture f(PgServer::spare());
    f.exec(UserTable + Users);
    const PgServer at = c.pooler ? PgServer::sparePooler() : PgServer::spare();
    f.writeAliases(f.sectionWith(QStringLiteral("host = %1\nport = %2\nconnect_timeout = 2\n").arg(host(at), port())));
    const auto held = c.superuser ? holdEverySlot(qEnvironmentVariable("LOGINGATE_TEST_PG_USER").toStdString(),
                                                  qEnvironmentVariable("LOGINGATE_TEST_PG_PASSWORD").toStdString(), at)
                                  : holdEverySlot(f.role(), f.password(), at);
    ASSERT_FALSE(held.empty());
    const Outcome o = lookUp();
    const std::optional<engine::Error> e = lookupError();
    expectRefused(o);
    EXPECT_GE(o.seconds, 1.8);
    EXPECT_LT(o.seconds, 3.0);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->cause(), engine::Error::Cause::Busy) << e->message().toStdString();
    EXPECT_EQ(e->sqlState(), QLatin1StringView(c.sqlState));
    // The last round, cut short by the deadline, is not what the message quotes.
    EXPECT_TRUE(e->message().contains(QLatin1StringView(c.refusal))) << e->message().toStdString();
    EXPECT_FALSE(e->message().contains(QStringLiteral("no answer within"))) << e->message().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Cluster, EverySlotHeld,
                         ::testing::Values(Full{"RoleSlots", false, false, "53300", "remaining connection slots are reserved"},
                                           Full{"AllSlots", true, false, "53300", "too many clients already"},
                                           Full{"PoolerClients", false, true, "08P01", "no more connections allowed"}),
                         [](const auto &info) { return std::string(info.param.label); });

// A standby that takes no connections yet ("not yet accepting connections", as while it
// starts or catches up) is tried again until the deadline; with another host after it, that
// host answers at once.
TEST(BusyServer, StandbyNotYetAcceptingConnections)
{
    REQUIRE_CLUSTER();
    PgFixture f(PgServer::spare());
    f.exec(UserTable + Users);
    f.waitForStandby(PgServer::spareStandby());
    const Stopped standby(QStringLiteral("spare-standby"), QStringLiteral("fast"));
    ASSERT_EQ(Stopped::control({QStringLiteral("start"), QStringLiteral("spare-standby"), QStringLiteral("-c"),
                                QStringLiteral("hot_standby=off")}),
              0);
    f.writeAliases(f.sectionWith(QStringLiteral("host = %1\nport = %2\nconnect_timeout = 2\n").arg(host(PgServer::spareStandby()), port())));
    const Outcome alone = lookUp();
    const std::optional<engine::Error> e = lookupError();
    expectRefused(alone);
    EXPECT_GE(alone.seconds, 1.8);
    EXPECT_LT(alone.seconds, 3.0);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->cause(), engine::Error::Cause::Busy) << e->message().toStdString();
    EXPECT_EQ(e->sqlState(), u"57P03");

    f.writeAliases(f.sectionWith(QStringLiteral("host = %1,%2\nport = %3\nconnect_timeout = 2\n")
                                     .arg(host(PgServer::spareStandby()), host(PgServer::spare()), port())));
    const Outcome next = lookUp();
    expectAccepted(next);
    EXPECT_LT(next.seconds, 1.0);
    EXPECT_EQ(Stopped::control({QStringLiteral("stop"), QStringLiteral("spare-standby"), QStringLiteral("fast")}), 0);
}

// ---- the administration tool against the cluster

// init and import write to the host of the list that takes writes, whatever the alias asks
// for, and say which; check says which host answered it, and that it is a standby.
TEST(Tool, WritesToThePrimaryAndSaysWhereItRead)
{
    REQUIRE_CLUSTER();
    PgFixture f;
    // The fixture's role, made on the primary, must be on the standby too, where init first asks.
    f.waitForStandby(PgServer::standby());
    const QString primary = host(PgServer::primary()), standby = host(PgServer::standby());
    f.writeAliases(f.sectionWith(QStringLiteral("host = %1,%2\nport = %3\ntarget_session_attrs = prefer-standby\n")
                                     .arg(standby, primary, port())));
    const ToolRun init = tool({QStringLiteral("init")});
    EXPECT_EQ(init.status, 0) << init.all().toStdString();
    EXPECT_TRUE(init.out.contains(QStringLiteral("created user_info in PostgreSQL server %1 port").arg(primary))) << init.all().toStdString();
    QFile csv(f.dir() + QStringLiteral("/users.csv"));
    ASSERT_TRUE(csv.open(QIODevice::WriteOnly));
    csv.write("姓名,学生证号,等级\nalice,Pass01,2\n");
    csv.close();
    const ToolRun import = tool({QStringLiteral("import"), csv.fileName()});
    EXPECT_EQ(import.status, 0) << import.all().toStdString();
    EXPECT_TRUE(import.out.contains(QStringLiteral("of PostgreSQL server %1 port").arg(primary))) << import.all().toStdString();

    f.waitForStandby(PgServer::standby());
    const ToolRun check = tool({QStringLiteral("check")});
    EXPECT_EQ(check.status, 0) << check.all().toStdString();
    EXPECT_TRUE(check.out.contains(QStringLiteral("connect   ok, PostgreSQL server %1 port").arg(standby))) << check.out.toStdString();
    EXPECT_TRUE(check.out.contains(QStringLiteral("server    a standby (in recovery)"))) << check.out.toStdString();
    EXPECT_TRUE(check.out.contains(QStringLiteral("slots     "))) << check.out.toStdString();
    expectAccepted(lookUp());

    // The standby alone: no host takes the write, and init says why.
    f.writeAliases(f.sectionWith(QStringLiteral("host = %1\nport = %2\n").arg(standby, port())));
    const ToolRun refused = tool({QStringLiteral("init")});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.err.contains(QStringLiteral("\nlogingate-db init: hint: the server that answered takes no writes (a standby")))
        << refused.all().toStdString();
}

// What check says for each cause it can name, in plain words, beside the engine's own error.
struct Diagnosis
{
    const char *label;
    // The section's lines but the driver and the user.
    std::function<QString(const PgFixture &)> lines;
    const char *says;
    QStringList environment = {};
    const char *userSuffix = "";   // after the fixture's role: a role the servers do not know
};

QString atPrimary(const PgFixture &f, const QString &sslmode = QStringLiteral("disable"))
{
    return QStringLiteral("host = %1\nport = %2\ndbname = postgres\npassword = %3\nsslmode = %4\n")
        .arg(host(PgServer::primary()), port(), QString::fromStdString(f.password()), sslmode);
}

const std::vector<Diagnosis> &diagnoses()
{
    static const std::vector<Diagnosis> list = {
        {"no_tls_on_the_server",
         [](const PgFixture &f) {
             return QStringLiteral("host = %1\nport = %2\ndbname = postgres\npassword = %3\nsslmode = require\n")
                 .arg(host(PgServer::spare()), port(), QString::fromStdString(f.password()));
         },
         "hint: sslmode = require asks for an encrypted connection, and the server offers none"},
        {"no_tls_at_the_pooler",
         [](const PgFixture &f) {
             return atPrimary(f, QStringLiteral("require")).replace(QStringLiteral("host = ") + host(PgServer::primary()),
                                                                   QStringLiteral("host = ") + host(PgServer::pooler()));
         },
         "on PgBouncer, which offers none in its stock pgbouncer.ini, set client_tls_sslmode, client_tls_key_file and "
         "client_tls_cert_file there"},
        {"certificate_of_another_authority",
         [](const PgFixture &f) {
             return atPrimary(f, QStringLiteral("verify-full"))
                 + QStringLiteral("sslrootcert = %1\n").arg(qEnvironmentVariable("LOGINGATE_TEST_PG_OTHER_CA"));
         },
         "hint: the server's certificate is not signed by the authority in sslrootcert"},
        {"certificate_for_another_name",
         [](const PgFixture &f) {
             return QStringLiteral("host = localhost\nhostaddr = 127.0.0.1\nport = %1\ndbname = postgres\npassword = %2\n"
                                   "sslmode = verify-full\nsslrootcert = %3\n")
                 .arg(port(), QString::fromStdString(f.password()), qEnvironmentVariable("LOGINGATE_TEST_PG_CA"));
         },
         "hint: the server's certificate is issued for another host name than the settings give (localhost)"},
        {"no_authority_named",
         [](const PgFixture &f) { return atPrimary(f, QStringLiteral("verify-full")); },
         "hint: sslmode = verify-full checks the server's certificate against an authority, and none is named: set "
         "sslrootcert", {QStringLiteral("HOME=.")}},
        {"no_line_in_the_password_file",
         [](const PgFixture &f) {
             QFile empty(f.dir() + QStringLiteral("/empty.pgpass"));
             empty.open(QIODevice::WriteOnly);
             empty.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
             return QStringLiteral("host = %1\nport = %2\ndbname = postgres\npassfile = empty.pgpass\nsslmode = disable\n")
                 .arg(host(PgServer::primary()), port());
         },
         "has no line hostname:port:database:username:password for this server"},
        {"no_password_file",
         [](const PgFixture &) {
             return QStringLiteral("host = %1\nport = %2\ndbname = postgres\nsslmode = disable\n").arg(host(PgServer::primary()), port());
         },
         "hint: no password was found: the settings hold none, and there is no password file", {QStringLiteral("HOME=.")}},
        {"password_file_others_may_read",
         [](const PgFixture &f) {
             QFile open(f.dir() + QStringLiteral("/open.pgpass"));
             open.open(QIODevice::WriteOnly);
             open.write(QStringLiteral("*:*:*:*:%1\n").arg(QString::fromStdString(f.password())).toUtf8());
             open.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
             return QStringLiteral("host = %1\nport = %2\ndbname = postgres\npassfile = open.pgpass\nsslmode = disable\n")
                 .arg(host(PgServer::primary()), port());
         },
         "hint: no password was found: a password file that others, or a group, may read is passed over"},
        {"wrong_password",
         [](const PgFixture &) {
             return QStringLiteral("host = %1\nport = %2\ndbname = postgres\npassword = not-the-one\nsslmode = disable\n")
                 .arg(host(PgServer::primary()), port());
         },
         "hint: the server refused the password of user lg_"},
        {"database_under_another_spelling",
         [](const PgFixture &f) { return atPrimary(f).replace(QStringLiteral("dbname = postgres"), QStringLiteral("dbname = Postgres")); },
         "hint: the server has no database \"Postgres\", but it has \"postgres\": database names are case-sensitive"},
        {"pooler_refuses_a_startup_parameter",
         [](const PgFixture &f) {
             QFile services(f.dir() + QStringLiteral("/.pg_service.conf"));
             services.open(QIODevice::WriteOnly);
             services.write("[extras]\noptions=-c geqo=off\n");
             return atPrimary(f).replace(QStringLiteral("host = ") + host(PgServer::primary()),
                                         QStringLiteral("service = extras\nhost = ") + host(PgServer::pooler()));
         },
         "hint: the connection pooler refused a startup parameter", {QStringLiteral("HOME=.")}},
        // PgBouncer checks the password itself: a refusal names its auth_file and auth_query.
        {"wrong_password_at_the_pooler",
         [](const PgFixture &) {
             return QStringLiteral("host = %1\nport = %2\ndbname = postgres\npassword = not-the-one\nsslmode = disable\n")
                 .arg(host(PgServer::pooler()), port());
         },
         ": it checks the password itself, against the role's line in its auth_file or what its auth_query reads from the server"},
        {"role_unknown_to_the_pooler",
         [](const PgFixture &f) {
             return QStringLiteral("host = %1\nport = %2\ndbname = postgres\npassword = %3\nsslmode = disable\n")
                 .arg(host(PgServer::pooler()), port(), QString::fromStdString(f.password()));
         },
         "_unknown: its auth_query failed or found no row for the role", {}, "_unknown"},
        {"silent_host",
         [](const PgFixture &f) {
             static SilentPort silent;
             return atPrimary(f).replace(QStringLiteral("port = ") + port(), QStringLiteral("port = %1\nconnect_timeout = 1").arg(silent.port()));
         },
         "hint: no server answered within the bound"},
    };
    return list;
}

void PrintTo(const Diagnosis &d, std::ostream *os) { *os << d.label; }

class CheckNamesTheCause : public ::testing::TestWithParam<Diagnosis>
{
};

TEST_P(CheckNamesTheCause, InPlainWords)
{
    const Diagnosis &d = GetParam();
    REQUIRE_CLUSTER();
    PgFixture f;
    f.exec(UserTable + Users);
    f.writeAliases(QStringLiteral("[book]\ndriver = postgresql\nuser = %1%2\n").arg(QString::fromStdString(f.role()), QLatin1StringView(d.userSuffix))
                   + d.lines(f));
    QStringList environment;
    for (const QString &e : d.environment)
        environment << e.section(u'=', 0, 0) + u'=' + f.dir() + u'/' + e.section(u'=', 1);
    const ToolRun r = tool({QStringLiteral("check")}, environment);
    EXPECT_EQ(r.status, 1) << r.all().toStdString();
    EXPECT_TRUE(r.out.contains(QString::fromUtf8(d.says))) << r.all().toStdString();
    EXPECT_FALSE(r.all().contains(QString::fromStdString(f.password()))) << r.all().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Cluster, CheckNamesTheCause, ::testing::ValuesIn(diagnoses()),
                         [](const auto &info) { return std::string(info.param.label); });

// The authority that signed the server's certificate, and its name: check is healthy, and says
// nothing of an unencrypted connection.
TEST(Tool, VerifiedTlsIsHealthy)
{
    REQUIRE_CLUSTER();
    PgFixture f;
    f.exec(UserTable + Users);
    f.writeAliases(QStringLiteral("[book]\ndriver = postgresql\nuser = %1\n").arg(QString::fromStdString(f.role()))
                   + atPrimary(f, QStringLiteral("verify-full"))
                   + QStringLiteral("sslrootcert = %1\n").arg(qEnvironmentVariable("LOGINGATE_TEST_PG_CA")));
    const ToolRun r = tool({QStringLiteral("check")});
    EXPECT_EQ(r.status, 0) << r.all().toStdString();
    EXPECT_FALSE(r.out.contains(QStringLiteral("not encrypted"))) << r.out.toStdString();
    expectAccepted(lookUp());
}

// Every slot taken: check names too many connections.
TEST(Tool, CheckNamesTooManyConnections)
{
    REQUIRE_CLUSTER();
    PgFixture f(PgServer::spare());
    f.exec(UserTable + Users);
    f.writeAliases(f.sectionWith(QStringLiteral("host = %1\nport = %2\nconnect_timeout = 1\n").arg(host(PgServer::spare()), port())));
    const auto held = holdEverySlot(f.role(), f.password());
    const ToolRun r = tool({QStringLiteral("check")});
    EXPECT_EQ(r.status, 1) << r.all().toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("hint: too many connections: every connection slot the server has for this role")))
        << r.all().toStdString();
}

// One ordinary slot free: check closes its own connection before it looks a user up as the
// gate does, which then takes that slot, and the database is healthy.
TEST(Tool, CheckWithOneFreeSlotIsHealthy)
{
    REQUIRE_CLUSTER();
    PgFixture f(PgServer::spare());
    f.exec(UserTable + Users);
    f.writeAliases(f.sectionWith(QStringLiteral("host = %1\nport = %2\nconnect_timeout = 2\n").arg(host(PgServer::spare()), port())));
    auto held = holdEverySlot(f.role(), f.password());
    ASSERT_GE(held.size(), 2u);
    held.pop_back();
    const ToolRun r = tool({QStringLiteral("check")});
    EXPECT_EQ(r.status, 0) << r.all().toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("lookup    ok, found \"alice\""))) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("slots     %1 of 10 taken, this check's own connection among them").arg(held.size() + 1)))
        << r.out.toStdString();
}

// libpq's variables change nothing; check says so, and names the key that does their work.
TEST(Tool, CheckNamesTheIgnoredEnvironment)
{
    REQUIRE_CLUSTER();
    PgFixture f;
    f.exec(UserTable + Users);
    const ToolRun r = tool({QStringLiteral("check")}, {QStringLiteral("PGPASSFILE=/nowhere/pgpass"), QStringLiteral("PGHOST=db.invalid"),
                                                       QStringLiteral("PGOPTIONS=-c geqo=off")});
    EXPECT_EQ(r.status, 0) << r.all().toStdString();
    for (const auto &[variable, key] : {std::pair{"PGPASSFILE", "passfile"}, std::pair{"PGHOST", "host"}}) {
        EXPECT_TRUE(r.out.contains(QStringLiteral("warning: %1 is set, and ignored: the settings file alone decides; use the key %2 in %3 instead")
                                       .arg(QLatin1StringView(variable), QLatin1StringView(key), f.aliasesFile())))
            << r.out.toStdString();
    }
    EXPECT_TRUE(r.out.contains(QStringLiteral("warning: PGOPTIONS is set, and ignored"))) << r.out.toStdString();
}

// Each host of a list on its own: one that takes the connection and says nothing is listed as
// silent, and warned of, though the lookup answers from the next.
TEST(Tool, CheckListsEachHost)
{
    REQUIRE_CLUSTER();
    PgFixture f;
    f.exec(UserTable + Users);
    const SilentPort silent;
    f.writeAliases(f.sectionWith(QStringLiteral("host = 127.0.0.1,%1\nport = %2,%3\nconnect_timeout = 1\n")
                                     .arg(host(PgServer::primary()), QString::number(silent.port()), port())));
    const ToolRun r = tool({QStringLiteral("check")});
    EXPECT_EQ(r.status, 0) << r.all().toStdString();
    for (const QString &line : {QStringLiteral("host 1    127.0.0.1 port %1: silent: no answer within 1 s").arg(silent.port()),
                                QStringLiteral("host 2    %1 port %2: answered, takes writes (a primary)").arg(host(PgServer::primary()), port()),
                                QStringLiteral("warning: 127.0.0.1 port %1 of the list does not answer").arg(silent.port()),
                                QStringLiteral("passed    127.0.0.1 port %1, which did not answer above within its bound: not "
                                               "waited on again").arg(silent.port())})
        EXPECT_TRUE(r.out.contains(line)) << line.toStdString() << "\n" << r.out.toStdString();
    // Waited on once by the check of each host, and once by the gate's own lookup; check's own
    // connection does not wait on it a second time.
    EXPECT_EQ(silent.takeConnections(), 2) << r.out.toStdString();
}

// A host of the list down: check lists it as refused and says what that costs; with the
// standby down, target_session_attrs = standby finds no host, and with the primary down,
// import finds none that takes writes: both say so.
TEST(Tool, AHostOfTheListDown)
{
    REQUIRE_CLUSTER();
    PgFixture f(PgServer::spare());
    f.exec(UserTable + Users);
    f.waitForStandby(PgServer::spareStandby());
    const QString primary = host(PgServer::spare()), standby = host(PgServer::spareStandby());
    const auto alias = [&](const char *attrs) {
        f.writeAliases(f.sectionWith(QStringLiteral("host = %1,%2\nport = %3\nconnect_timeout = 2\ntarget_session_attrs = %4\n")
                                         .arg(primary, standby, port(), QLatin1StringView(attrs))));
    };
    const auto expectIn = [](const QString &text, const QString &line) {
        EXPECT_TRUE(text.contains(line)) << line.toStdString() << "\n" << text.toStdString();
    };
    {
        const Stopped down(QStringLiteral("spare-standby"));
        alias("standby");
        const ToolRun none = tool({QStringLiteral("check")});
        EXPECT_EQ(none.status, 1) << none.all().toStdString();
        expectIn(none.out, QStringLiteral("host 2    %1 port %2: refused: Connection refused").arg(standby, port()));
        expectIn(none.out, QStringLiteral("hint: no host of the list answered as target_session_attrs = standby asks"));
        alias("prefer-standby");
        const ToolRun primaryOnly = tool({QStringLiteral("check")});
        EXPECT_EQ(primaryOnly.status, 0) << primaryOnly.all().toStdString();
        expectIn(primaryOnly.out, QStringLiteral("warning: %1 port %2 of the list refuses").arg(standby, port()));
        expectIn(primaryOnly.out, QStringLiteral("warning: no standby answers: with target_session_attrs = prefer-standby, the logins read from the primary"));
    }
    f.waitForStandby(PgServer::spareStandby());
    {
        const Stopped down(QStringLiteral("spare"));
        alias("any");
        const ToolRun readable = tool({QStringLiteral("check")});
        EXPECT_EQ(readable.status, 0) << readable.all().toStdString();
        expectIn(readable.out, QStringLiteral("host 1    %1 port %2: refused: Connection refused").arg(primary, port()));
        expectIn(readable.out, QStringLiteral("host 2    %1 port %2: answered, a standby").arg(standby, port()));
        expectIn(readable.out, QStringLiteral("warning: no host of the list takes writes: init and import fail until the primary answers"));
        QFile csv(f.dir() + QStringLiteral("/users.csv"));
        ASSERT_TRUE(csv.open(QIODevice::WriteOnly));
        csv.write("姓名,学生证号,等级\ncarol,C-3,1\n");
        csv.close();
        const ToolRun import = tool({QStringLiteral("import"), csv.fileName()});
        EXPECT_EQ(import.status, 1) << import.all().toStdString();
        expectIn(import.err, QStringLiteral("logingate-db import: hint: the primary did not answer: no host of the list"));
    }
}

// Every host of the list refuses this role: check says why, and none of what it says of a list
// where some host answers (that the logins go to the others, that none takes writes).
TEST(Tool, EveryHostOfTheListRefuses)
{
    REQUIRE_CLUSTER();
    PgFixture f;
    f.exec(UserTable + Users);
    f.waitForStandby(PgServer::standby());
    const QString hosts = QStringLiteral("host = %1,%2\nport = %3\n").arg(host(PgServer::primary()), host(PgServer::standby()), port());
    const struct
    {
        const char *label;
        QString section;
        QString hint;
    } cases[] = {
        {"a wrong password", f.sectionWith(hosts).replace(QString::fromStdString(f.password()), QStringLiteral("not-the-one")),
         QStringLiteral("hint: the server refused the password of user %1").arg(QString::fromStdString(f.role()))},
        {"the certificates of another authority",
         f.sectionWith(hosts).replace(QStringLiteral("sslmode = disable"),
                                      QStringLiteral("sslmode = verify-full\nsslrootcert = %1").arg(qEnvironmentVariable("LOGINGATE_TEST_PG_OTHER_CA"))),
         QStringLiteral("hint: the server's certificate is not signed by the authority in sslrootcert")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        f.writeAliases(c.section);
        const ToolRun r = tool({QStringLiteral("check")});
        EXPECT_EQ(r.status, 1) << r.all().toStdString();
        EXPECT_TRUE(r.out.contains(QStringLiteral("host 1    %1 port %2: refused: ").arg(host(PgServer::primary()), port())))
            << r.out.toStdString();
        EXPECT_TRUE(r.out.contains(QStringLiteral("host 2    %1 port %2: refused: ").arg(host(PgServer::standby()), port())))
            << r.out.toStdString();
        EXPECT_TRUE(r.out.contains(c.hint)) << r.out.toStdString();
        for (const char *untrue : {"the logins go to the other hosts", "no host of the list takes writes", "of the list refuses"})
            EXPECT_FALSE(r.out.contains(QLatin1StringView(untrue))) << untrue << "\n" << r.out.toStdString();
    }
}

// A first host without TLS, where sslmode asks for it: the gate and check pass it over for the
// next host, which has it, as for a host that is down.
TEST(Tool, AHostWithoutTlsIsPassedOver)
{
    REQUIRE_CLUSTER();
    PgFixture f;
    f.exec(UserTable + Users);
    f.waitForStandby(PgServer::standby());
    for (const char *mode : {"require", "verify-full"}) {
        SCOPED_TRACE(mode);
        f.writeAliases(f.sectionWith(QStringLiteral("host = %1,%2\nport = %3\n").arg(host(PgServer::standby()), host(PgServer::primary()), port()))
                           .replace(QStringLiteral("sslmode = disable"),
                                    QStringLiteral("sslmode = %1\nsslrootcert = %2")
                                        .arg(QLatin1StringView(mode), qEnvironmentVariable("LOGINGATE_TEST_PG_CA"))));
        expectAccepted(lookUp());
        const ToolRun r = tool({QStringLiteral("check")});
        EXPECT_EQ(r.status, 0) << r.all().toStdString();
        EXPECT_TRUE(r.out.contains(QStringLiteral("host 1    %1 port %2: refused: server does not support SSL").arg(host(PgServer::standby()), port())))
            << r.out.toStdString();
        EXPECT_TRUE(r.out.contains(QStringLiteral("warning: %1 port %2 of the list refuses: the logins go to the other hosts")
                                       .arg(host(PgServer::standby()), port())))
            << r.out.toStdString();
        EXPECT_FALSE(r.out.contains(QStringLiteral("verdict"))) << r.out.toStdString();
    }
}

// ---- poolers that check passwords themselves

bool haveFilePoolers()
{
    if (PgServer::fileSparePooler().available() && PgServer::md5Pooler().available())
        return true;
    if (qEnvironmentVariable("CI") == u"true")
        ADD_FAILURE() << "CI is set but the test cluster has no file-poolers; run the tests with scripts/test";
    return false;
}

#define REQUIRE_FILE_POOLERS()                                                                     \
    if (!haveFilePoolers())                                                                        \
    GTEST_SKIP() << "no poolers with an auth_file alone (scripts/test starts them)"

// The role's line ("role" "secret") added to the auth_file of a pooler of the test cluster,
// which then reads it again.
void knownToPooler(const QString &pooler, const std::string &role, const std::string &secret)
{
    QStringList command = QProcess::splitCommand(qEnvironmentVariable("LOGINGATE_TEST_PG_CONTROL"))
        << QStringLiteral("know") << pooler;
    QProcess p;
    p.start(command.takeFirst(), command);
    p.write(QByteArray::fromStdString("\"" + role + "\" \"" + secret + "\"\n"));
    p.closeWriteChannel();
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
}

void expectIn(const QString &text, const QString &line)
{
    EXPECT_TRUE(text.contains(line)) << line.toStdString() << "\n" << text.toStdString();
}

void expectNotIn(const QString &text, const QString &line)
{
    EXPECT_FALSE(text.contains(line)) << line.toStdString() << "\n" << text.toStdString();
}

// A pooler that checks the desks' passwords itself keeps taking their logins once its primary
// is lost (stopped at once): the first statement of a role after the loss it holds (until its
// query_wait_timeout, 10 s here), every later one it refuses ("server login has been failing").
// The tool judges it as the window does: a host that cannot serve, passed over within its share
// of connect_timeout. Check agrees with the window's lookup whichever meets the held statement,
// and says so of no primary; import goes past it to the next host that takes writes.
TEST(Tool, APoolerThatLostItsServerIsPassedOverAsTheLookupPassesItOver)
{
    REQUIRE_CLUSTER();
    REQUIRE_FILE_POOLERS();
    // A role of the primary's that the pooler before the spare knows too, with the same password
    // on the spare: its write alias names that pooler first, then the primary.
    PgFixture writer;
    writer.exec(UserTable);
    pgAdminExec("CREATE ROLE " + writer.role() + " LOGIN PASSWORD '" + writer.password() + "'", PgServer::spare());
    PgFixture f(PgServer::spare());
    f.exec(UserTable + Users);
    for (const PgFixture *known : {&f, &writer})
        knownToPooler(QStringLiteral("file-spare-pooler"), known->role(),
                      pgAdminExec("SELECT rolpassword FROM pg_authid WHERE rolname = '" + known->role() + "'", PgServer::spare()));
    f.waitForStandby(PgServer::spareStandby());
    const QString pool = host(PgServer::fileSparePooler()), standby = host(PgServer::spareStandby());
    f.writeAliases(f.sectionWith(QStringLiteral("host = %1,%2\nport = %3\nconnect_timeout = 2\n").arg(pool, standby, port())));
    writer.writeAliases(writer.sectionWith(QStringLiteral("host = %1,%2\nport = %3\nconnect_timeout = 2\n")
                                               .arg(pool, host(PgServer::primary()), port())));
    waitUntilServed(f, PgServer::fileSparePooler());
    waitUntilServed(writer, PgServer::fileSparePooler());
    QFile csv(f.dir() + QStringLiteral("/users.csv"));
    ASSERT_TRUE(csv.open(QIODevice::WriteOnly));
    csv.write("姓名,学生证号,等级\ncarol,C-3,1\n");
    csv.close();

    const QString held = QStringLiteral("host 1    %1 port %2: cannot serve now: it took the connection and did not answer within ")
                             .arg(pool, port());
    const QString refused = QStringLiteral("host 1    %1 port %2: cannot serve now: server login has been failing").arg(pool, port());
    const auto expectCheckAgrees = [&](const ToolRun &check, const QString &host1) {
        EXPECT_EQ(check.status, 0) << check.all().toStdString();
        expectIn(check.out, host1);
        expectIn(check.out, QStringLiteral("host 2    %1 port %2: answered, a standby").arg(standby, port()));
        expectIn(check.out, QStringLiteral("connect   ok, PostgreSQL server %1 port").arg(standby));
        expectIn(check.out, QStringLiteral("warning: %1 port %2 of the list takes the connection and cannot serve now").arg(pool, port()));
        expectIn(check.out, QStringLiteral("result: healthy"));
        expectNotIn(check.out, QStringLiteral("takes writes (a primary)"));
        expectNotIn(check.out, QStringLiteral("problem:"));
    };
    {
        // check meets the held statement, the window the refusal after it.
        const Stopped lost(QStringLiteral("spare"));
        const ToolRun check = tool({QStringLiteral("check")});
        const Outcome window = lookUp();
        expectCheckAgrees(check, held);
        expectAccepted(window);
        EXPECT_LT(window.seconds, 2.0);
    }
    waitUntilServed(f, PgServer::fileSparePooler());
    {
        // The window meets the held statement (for its share of the deadline, 1 s), check and
        // import the refusals after it: import stops at the standby, which takes no writes.
        const Stopped lost(QStringLiteral("spare"));
        const Outcome window = lookUp();
        const ToolRun check = tool({QStringLiteral("check")});
        const ToolRun import = tool({QStringLiteral("import"), csv.fileName()});
        expectAccepted(window);
        EXPECT_GE(window.seconds, 0.9);
        EXPECT_LT(window.seconds, 2.0);
        expectCheckAgrees(check, refused);
        EXPECT_EQ(import.status, 1) << import.all().toStdString();
        expectIn(import.err, QStringLiteral("could not serve: FATAL:  server login has been failing"));
        expectIn(import.err, QStringLiteral("logingate-db import: hint: the primary did not answer: no host of the list"));
        expectIn(import.err, QStringLiteral("nothing was written"));
        // The pooler's refusal says nothing of its server, which may be back already: the advice
        // is the pooler's, not to start or promote a server.
        for (const QString &said : {import.err, check.out}) {
            expectIn(said, QStringLiteral("refused with \"server login has been failing\": its own login to the server behind "
                                          "it failed"));
            expectNotIn(said, QStringLiteral("start the primary"));
        }

        // Through the write alias whose first host is the pooler, which holds or refuses each
        // statement of the writer: each import is written to the primary after it.
        const QStringList writerSettings = {QStringLiteral("LOGINGATE_ALIASES=") + writer.aliasesFile()};
        for (const char *round : {"first", "second"}) {
            SCOPED_TRACE(round);
            const ToolRun written = tool({QStringLiteral("import"), csv.fileName(), QStringLiteral("--replace")}, writerSettings);
            EXPECT_EQ(written.status, 0) << written.all().toStdString();
            expectIn(written.out, QStringLiteral("of PostgreSQL server %1 port").arg(host(PgServer::primary())));
        }
        EXPECT_EQ(pgAdminExec("SELECT count(*) FROM " + writer.role() + ".user_info"), "1");
    }
    waitUntilServed(f, PgServer::fileSparePooler());
    pgAdminExec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = '" + writer.role() + "'", PgServer::spare());
    pgAdminExec("DROP ROLE " + writer.role(), PgServer::spare());
}

// A pooler that holds an md5 secret for a role whose password the server keeps as SCRAM takes
// the login and cannot log in to its server ("server login failed: wrong password type"), with
// the primary up: check names the pooler's login as the cause, with its mend, and gives no
// advice to start or promote a server; the window and import go past it to the next host.
TEST(Tool, APoolerThatCannotLogInToItsServerIsNamed)
{
    REQUIRE_CLUSTER();
    REQUIRE_FILE_POOLERS();
    PgFixture f;
    f.exec(UserTable + Users);
    const QByteArray md5 = QCryptographicHash::hash(QByteArray::fromStdString(f.password() + f.role()), QCryptographicHash::Md5).toHex();
    knownToPooler(QStringLiteral("md5-pooler"), f.role(), "md5" + md5.toStdString());
    f.waitForStandby(PgServer::standby());
    const QString pool = host(PgServer::md5Pooler());
    const QString hint = QStringLiteral("the connection pooler (PgBouncer) took the login and cannot log in to its own server as user %1")
                             .arg(QString::fromStdString(f.role()));
    QFile csv(f.dir() + QStringLiteral("/users.csv"));
    ASSERT_TRUE(csv.open(QIODevice::WriteOnly));
    csv.write("姓名,学生证号,等级\ncarol,C-3,1\n");
    csv.close();
    const struct
    {
        const char *label;
        QString after;   // the host after the pooler, if any
        int checkStatus;
        int importStatus;
    } cases[] = {
        {"alone", QString(), 1, 1},
        {"before_the_standby", host(PgServer::standby()), 0, 1},
        {"before_the_primary", host(PgServer::primary()), 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        f.writeAliases(f.sectionWith(QStringLiteral("host = %1\nport = %2\nconnect_timeout = 4\n")
                                         .arg(c.after.isEmpty() ? pool : pool + u',' + c.after, port())));
        const ToolRun check = tool({QStringLiteral("check")});
        const Outcome window = lookUp();
        EXPECT_EQ(check.status, c.checkStatus) << check.all().toStdString();
        expectIn(check.out, hint);
        if (c.after.isEmpty()) {
            expectIn(check.out, QStringLiteral("server login failed: wrong password type"));
            expectRefused(window);
        } else {
            expectIn(check.out, QStringLiteral("host 1    %1 port %2: cannot serve: the pooler cannot log in to its own server: "
                                               "server login failed: wrong password type")
                                    .arg(pool, port()));
            expectAccepted(window);
        }
        const ToolRun import = tool({QStringLiteral("import"), csv.fileName(), QStringLiteral("--replace")});
        EXPECT_EQ(import.status, c.importStatus) << import.all().toStdString();
        if (c.importStatus == 0)
            expectIn(import.out, QStringLiteral("of PostgreSQL server %1 port").arg(c.after));
        else
            expectIn(import.err, hint);
        for (const char *advice : {"start the primary", "promote a standby", "no host of the list takes writes"}) {
            expectNotIn(check.all(), QLatin1StringView(advice));
            expectNotIn(import.all(), QLatin1StringView(advice));
        }
    }
}

// What check says of a list beyond each host's answer: that a shuffled list is tried in an order
// of each lookup's own, and that a host after the primary refuses this role (the pooler's own
// verdict, as its auth_file does not know the role), which ends a login that reaches it.
TEST(Tool, CheckSaysWhatTheHostsOfTheListMeanForTheLogins)
{
    REQUIRE_CLUSTER();
    REQUIRE_FILE_POOLERS();
    PgFixture f;
    f.exec(UserTable + Users);
    f.waitForStandby(PgServer::standby());
    const QString primary = host(PgServer::primary()), pool = host(PgServer::md5Pooler());
    const struct
    {
        const char *label;
        QString hosts;
        QString more;   // further lines of the section
        QString says;
    } cases[] = {
        {"shuffled", primary + u',' + host(PgServer::standby()), QStringLiteral("load_balance_hosts = random\n"),
         QStringLiteral("host order random for each lookup (load_balance_hosts = random): the hosts above are in the "
                        "list's order")},
        {"refused_after_the_primary", primary + u',' + pool, QString(),
         QStringLiteral("warning: %1 port %2 of the list refuses this role, the server's own verdict: a login that "
                        "reaches it (when the hosts before it do not answer) is refused there")
             .arg(pool, port())},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        f.writeAliases(f.sectionWith(QStringLiteral("host = %1\nport = %2\nconnect_timeout = 4\n%3").arg(c.hosts, port(), c.more)));
        const ToolRun check = tool({QStringLiteral("check")});
        EXPECT_EQ(check.status, 0) << check.all().toStdString();
        expectIn(check.out, QStringLiteral("host 1    %1 port %2: answered, takes writes (a primary)").arg(primary, port()));
        expectIn(check.out, c.says);
    }
}

// A roster of 400,000 records in the fixture's folder, long enough that a test can catch the
// import's COPY under way: its path, or nothing when it cannot be written.
QString manyRecords(const PgFixture &f)
{
    QFile csv(f.dir() + QStringLiteral("/many.csv"));
    if (!csv.open(QIODevice::WriteOnly))
        return {};
    csv.write("姓名,学生证号,等级\n");
    for (int i = 0; i < 400000; ++i)
        csv.write("user" + QByteArray::number(i) + ",n" + QByteArray::number(i) + ",1\n");
    return csv.fileName();
}

// A server that stops answering in the middle of an import: the import stops after its bound,
// says so and that nothing was written, and nothing was.
TEST(Tool, ImportStopsWhenTheServerStalls)
{
    REQUIRE_CLUSTER();
    PgFixture f;
    f.exec(UserTable);
    const QString roster = manyRecords(f);
    ASSERT_FALSE(roster.isEmpty());

    QProcess import;
    import.start(QStringLiteral(LOGINGATE_DB), {QStringLiteral("import"), roster, QStringLiteral("--wait"), QStringLiteral("2")});
    PgSession admin;
    int stopped = 0;
    QElapsedTimer timer;
    timer.start();
    while (!stopped && timer.elapsed() < 30000 && import.state() != QProcess::NotRunning) {
        const std::string pid = admin.exec("SELECT pid FROM pg_stat_activity WHERE usename = '" + f.role()
                                           + "' AND query LIKE 'COPY%' AND state = 'active'");
        if (!pid.empty() && kill(std::stoi(pid), SIGSTOP) == 0)
            stopped = std::stoi(pid);
        else
            import.waitForFinished(5);
    }
    ASSERT_NE(stopped, 0) << "the import's COPY was not caught";
    QElapsedTimer stall;
    stall.start();
    const bool finished = import.waitForFinished(20000);
    const double seconds = stall.elapsed() / 1000.0;
    kill(stopped, SIGCONT);
    ASSERT_TRUE(finished);
    const QString err = QString::fromUtf8(import.readAllStandardError());
    EXPECT_EQ(import.exitCode(), 1) << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("the PostgreSQL server did not answer within 2 s"))) << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("nothing was written"))) << err.toStdString();
    EXPECT_LT(seconds, 8.0);
    // Once the backend runs again it finds its client gone and rolls back.
    for (int i = 0; i < 200 && admin.exec("SELECT count(*) FROM pg_stat_activity WHERE pid = " + std::to_string(stopped)) != "0"; ++i)
        QThread::msleep(25);
    EXPECT_EQ(admin.exec("SELECT count(*) FROM " + f.role() + ".user_info"), "0");
}

// A server that ends the session in the middle of the load (a shutdown, a crash, an
// administrator's pg_terminate_backend) is a lost connection, not a row the server refused.
TEST(Tool, ImportWhoseConnectionEndsMidLoadSaysSo)
{
    REQUIRE_CLUSTER();
    PgFixture f;
    f.exec(UserTable);
    const QString roster = manyRecords(f);
    ASSERT_FALSE(roster.isEmpty());

    QProcess import;
    import.start(QStringLiteral(LOGINGATE_DB), {QStringLiteral("import"), roster});
    PgSession admin;
    bool ended = false;
    while (!ended && import.state() != QProcess::NotRunning) {
        ended = admin.exec("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE usename = '" + f.role()
                           + "' AND query LIKE 'COPY%' AND state = 'active'")
            != "0";
        if (!ended)
            import.waitForFinished(5);
    }
    ASSERT_TRUE(ended) << "the import's COPY was not caught";
    ASSERT_TRUE(import.waitForFinished(60000));
    const QString err = QString::fromUtf8(import.readAllStandardError());
    EXPECT_EQ(import.exitCode(), 1) << err.toStdString();
    EXPECT_FALSE(err.contains(QStringLiteral("refused a row"))) << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("hint: the connection to the server ended in the middle of the work, not "
                                            "because of a row")))
        << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("\"logingate-db check book\" says what each host"))) << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("nothing was written"))) << err.toStdString();
    EXPECT_EQ(admin.exec("SELECT count(*) FROM " + f.role() + ".user_info"), "0");
}

// Another session holds a lock on user_info on the primary, while the standby has not replayed
// it: check gives the primary its share of connect_timeout, passes it over as the lookup does,
// and finds the setup healthy through the standby, with the lock named; with the primary alone,
// check and import say it is a lock, never pg_hba.conf or a password.
TEST(Tool, ALockOnTheTableIsNamedAndItsHostPassedOver)
{
    REQUIRE_CLUSTER();
    PgFixture f(PgServer::spare());
    f.exec(UserTable + Users);
    f.waitForStandby(PgServer::spareStandby());
    PgSession replica(PgServer::spareStandby());
    struct Resume
    {
        PgSession &replica;
        ~Resume() { replica.exec("SELECT pg_wal_replay_resume()"); }
    } resume{replica};
    replica.exec("SELECT pg_wal_replay_pause()");
    for (int i = 0; i < 400 && replica.exec("SELECT pg_get_wal_replay_pause_state()") != "paused"; ++i)
        QThread::msleep(25);
    ASSERT_EQ(replica.exec("SELECT pg_get_wal_replay_pause_state()"), "paused");
    PgSession holder(PgServer::spare());
    holder.exec("BEGIN");
    holder.exec("LOCK TABLE " + f.role() + ".user_info IN ACCESS EXCLUSIVE MODE");
    ASSERT_EQ(holder.exec("SELECT count(*) FROM pg_locks WHERE relation = '" + f.role()
                          + ".user_info'::regclass AND mode = 'AccessExclusiveLock' AND granted"),
              "1");
    const QString primary = host(PgServer::spare()), standby = host(PgServer::spareStandby());
    const auto expectIn = [](const ToolRun &r, const QString &text) {
        EXPECT_TRUE(r.all().contains(text)) << text.toStdString() << "\n" << r.all().toStdString();
    };
    const QString lockHint = QStringLiteral("another session holds a lock on user_info");
    const QString locks = QStringLiteral("pg_locks WHERE relation = 'user_info'::regclass");

    // Its default --wait is 600 s: only the share ends the read on the primary.
    f.writeAliases(f.sectionWith(QStringLiteral("host = %1,%2\nport = %3\nconnect_timeout = 4\n").arg(primary, standby, port())));
    const ToolRun listed = tool({QStringLiteral("check")});
    EXPECT_EQ(listed.status, 0) << listed.all().toStdString();
    expectIn(listed, QStringLiteral("host 1    %1 port %2: cannot serve now: takes writes (a primary), and a read of "
                                    "user_info did not finish within its share (2 s) of connect_timeout")
                         .arg(primary, port()));
    expectIn(listed, QStringLiteral("host 2    %1 port %2: answered, a standby").arg(standby, port()));
    expectIn(listed, QStringLiteral("passes it over for the other hosts"));
    expectIn(listed, locks);
    expectIn(listed, QStringLiteral("result: healthy, with "));
    EXPECT_FALSE(listed.all().contains(QStringLiteral("no host of the list takes writes"))) << listed.all().toStdString();

    f.writeAliases(f.sectionWith(QStringLiteral("host = %1\nport = %2\n").arg(primary, port())));
    const QString roster = f.dir() + QStringLiteral("/more.csv");
    QFile csv(roster);
    ASSERT_TRUE(csv.open(QIODevice::WriteOnly));
    csv.write("姓名,学生证号,等级\ncarol,C-3,1\n");
    csv.close();
    for (const QStringList &args : {QStringList{QStringLiteral("check"), QStringLiteral("--wait"), QStringLiteral("2")},
                                    QStringList{QStringLiteral("import"), roster, QStringLiteral("--wait"), QStringLiteral("2")}}) {
        SCOPED_TRACE(args.join(u' ').toStdString());
        const ToolRun r = tool(args);
        EXPECT_EQ(r.status, 1) << r.all().toStdString();
        expectIn(r, QStringLiteral("hint: the server took the connection and did not finish the statement in time: most "
                                   "often ") + lockHint);
        expectIn(r, locks);
        EXPECT_FALSE(r.all().contains(QStringLiteral("pg_hba.conf"))) << r.all().toStdString();
        EXPECT_FALSE(r.all().contains(QStringLiteral("the password (or ~/.pgpass)"))) << r.all().toStdString();
    }
    holder.exec("ROLLBACK");
    EXPECT_EQ(pgAdminExec("SELECT count(*) FROM " + f.role() + ".user_info", PgServer::spare()), "2");
}

// A backup is made from the primary only: with no host of the list that takes writes, export
// says why it needs one, and where to look.
TEST(Tool, ExportWithoutAPrimarySaysWhyItNeedsOne)
{
    REQUIRE_CLUSTER();
    PgFixture f(PgServer::spare());
    f.exec(UserTable + Users);
    f.waitForStandby(PgServer::spareStandby());
    f.writeAliases(f.sectionWith(QStringLiteral("host = %1\nport = %2\n").arg(host(PgServer::spareStandby()), port())));
    const QString file = f.dir() + QStringLiteral("/backup.csv");
    const ToolRun r = tool({QStringLiteral("export"), file});
    EXPECT_EQ(r.status, 1) << r.all().toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral("hint: export reads from the primary, a host of the list that takes writes: "
                                              "a standby may lag behind it")))
        << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral("\"logingate-db check book\" says what each host answers"))) << r.err.toStdString();
    EXPECT_FALSE(QFile::exists(file));
}

// A row the server refuses is told by its line and column, never by its values.
struct RowRefusal
{
    const char *label;
    const char *table;
    const char *says;
};

class ImportRowRefused : public ::testing::TestWithParam<RowRefusal>
{
};

TEST_P(ImportRowRefused, ByLineAndColumnOnly)
{
    const RowRefusal &c = GetParam();
    REQUIRE_CLUSTER();
    PgFixture f;
    f.exec(c.table);
    QFile csv(f.dir() + QStringLiteral("/users.csv"));
    ASSERT_TRUE(csv.open(QIODevice::WriteOnly));
    // The second record spans two lines: the refused one is on line 5.
    csv.write("姓名,学生证号,等级\nalice,A-1,2\n\"two\nlines\",B-2,3\nsecret-holder,Z9y8X7w6V5,4\n");
    csv.close();
    const ToolRun r = tool({QStringLiteral("import"), csv.fileName()});
    EXPECT_EQ(r.status, 1) << r.all().toStdString();
    EXPECT_TRUE(r.err.contains(QString::fromUtf8(c.says))) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral("nothing was written"))) << r.err.toStdString();
    for (const QString &value : {QStringLiteral("Z9y8X7w6V5"), QStringLiteral("secret-holder")})
        EXPECT_FALSE(r.all().contains(value)) << r.all().toStdString();
    EXPECT_EQ(pgAdminExec("SELECT count(*) FROM " + f.role() + ".user_info"), "0");
}

INSTANTIATE_TEST_SUITE_P(
    Cluster, ImportRowRefused,
    ::testing::Values(
        RowRefusal{"value_too_long",
                   "CREATE TABLE user_info(\"姓名\" text PRIMARY KEY, \"学生证号\" varchar(8), \"等级\" integer);",
                   "line 5, column 学生证号: the server refused a row: a value too long for its column (SQLSTATE 22001)"},
        RowRefusal{"check_constraint",
                   "CREATE TABLE user_info(\"姓名\" text PRIMARY KEY, \"学生证号\" text CONSTRAINT short_numbers"
                   " CHECK (length(\"学生证号\") <= 8), \"等级\" integer);",
                   "line 5: the server refused a row: a value that a check constraint refuses (SQLSTATE 23514, "
                   "constraint short_numbers)"}),
    [](const auto &info) { return std::string(info.param.label); });

TEST(Tool, HelpStatesEveryBound)
{
    for (const char *command : {"check", "why", "init", "import"}) {
        SCOPED_TRACE(command);
        const ToolRun r = tool({QString::fromLatin1(command), QStringLiteral("--help")});
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.out.contains(QStringLiteral("[--wait SECONDS]"))) << r.out.toStdString();
        EXPECT_TRUE(r.out.contains(QStringLiteral("connect_timeout (default 5 s)"))) << r.out.toStdString();
        EXPECT_TRUE(r.out.contains(QStringLiteral("--wait SECONDS (default 600)"))) << r.out.toStdString();
    }
    EXPECT_EQ(tool({QStringLiteral("check"), QStringLiteral("--wait"), QStringLiteral("0")}).status, 2);
}

} // namespace
