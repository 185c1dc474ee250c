// How the PostgreSQL connector walks its host list, driven in the test's own process: each host
// is a loopback socket of the test whose script says how it answers (nothing listens, it takes
// the connection and says nothing, it drops it, or it answers the startup packet with a
// PostgreSQL server's login or refusal), the connector's waits go through the test's waiter, and
// the clock moves only when a wait runs out. So the order of the hosts, the shares of the
// deadline, the back-off, the standby passes and a stop are seen exactly, with no server and no
// waiting.

#include "engine/clock.h"
#include "engine/driver.h"
#include "engine/error.h"
#include "engine/pgconnector.h"
#include "engine/pglibrary.h"
#include "engine/settings.h"
#include "engine/waiter.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

namespace {

using namespace std::chrono_literals;
using engine::Clock;
using engine::Deadline;
using engine::Error;
using engine::detail::Bounds;
using engine::detail::PgConnector;
using Cause = engine::Error::Cause;

// Time that moves only when the test says so: a wait that runs out, a pause. It starts far from
// the system's steady clock, so that code that reads the system's clock where it should read
// this one is far off.
class PureClock final : public Clock
{
public:
    time_point now() const override { return m_now; }
    bool waitUntil(std::condition_variable &, std::unique_lock<std::mutex> &, time_point until,
                   const std::function<bool()> &done) override
    {
        if (!done())
            advanceTo(until);
        return done();
    }
    void sleepUntil(time_point until) override
    {
        pauses.push_back(until - m_now);
        if (onPause)
            onPause();
        advanceTo(until);
    }
    void advanceTo(time_point t) { m_now = std::max(m_now, t); }

    const time_point start{std::chrono::hours(1)};
    std::vector<duration> pauses;   // each sleepUntil, by its length
    std::function<void()> onPause;

private:
    time_point m_now = start;
};

void putInt32(QByteArray &b, quint32 v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        b += char((v >> shift) & 0xff);
}

QByteArray message(char type, const QByteArray &body)
{
    QByteArray m(1, type);
    putInt32(m, quint32(body.size() + 4));
    return m + body;
}

QByteArray parameter(const char *name, const char *value)
{
    return message('S', QByteArray(name) + '\0' + QByteArray(value) + '\0');
}

// A server's answer to a startup packet that logs in: AuthenticationOk, what a server of version
// 16 reports of itself, the key for a cancel, ReadyForQuery.
QByteArray serving(bool standby)
{
    QByteArray ok, key;
    putInt32(ok, 0);
    putInt32(key, 4242);
    putInt32(key, 171717);
    const char *on = standby ? "on" : "off";
    return message('R', ok) + parameter("server_version", "16.4") + parameter("in_hot_standby", on)
        + parameter("default_transaction_read_only", on) + parameter("client_encoding", "UTF8")
        + parameter("standard_conforming_strings", "on") + parameter("integer_datetimes", "on")
        + message('K', key) + message('Z', "I");
}

// A server's refusal of a login, with its SQLSTATE.
QByteArray refusal(const char *sqlState, const char *text)
{
    return message('E', QByteArray("SFATAL") + '\0' + "VFATAL" + '\0' + 'C' + sqlState + '\0' + 'M' + text + '\0' + '\0');
}

// What one host of the list does with a connection.
struct Script
{
    enum Kind { Refuse, Stall, Drop, Answer } kind;
    QByteArray answer;   // Answer: the bytes written once the startup packet is in
};
Script refuse() { return {Script::Refuse, {}}; }
Script stall() { return {Script::Stall, {}}; }
Script drop() { return {Script::Drop, {}}; }
Script primary() { return {Script::Answer, serving(false)}; }
Script standby() { return {Script::Answer, serving(true)}; }
Script refusing(const char *sqlState, const char *text) { return {Script::Answer, refusal(sqlState, text)}; }

sockaddr_in loopback(int host, quint16 port = 0)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 20 + quint32(host));   // 127.0.0.20, .21, ...
    a.sin_port = htons(port);
    return a;
}

bool sameAddress(const sockaddr_in &a, const sockaddr_in &b)
{
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// The hosts of one test and the connector's waits on them. Each host is a socket bound to a
// loopback address of its own, port chosen by the kernel, listening unless it refuses (then
// bound and not listening: nothing listens there, and no other process can take the port). When
// the connector waits, the wire serves its hosts as their scripts say; when nothing more can
// come on the sockets waited on (a host that stalls), the wait runs out, and the clock moves to
// its end. Otherwise it waits on the sockets themselves for what is on its way.
class ScriptedWire final : public engine::detail::Waiter
{
public:
    ScriptedWire(PureClock &clock, std::vector<Script> scripts) : m_clock(clock)
    {
        for (size_t i = 0; i < scripts.size(); ++i) {
            Host h{std::move(scripts[i]), ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0), 0};
            sockaddr_in a = loopback(int(i));
            socklen_t len = sizeof a;
            if (h.fd < 0 || ::bind(h.fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0
                || ::getsockname(h.fd, reinterpret_cast<sockaddr *>(&a), &len) != 0
                || (h.script.kind != Script::Refuse && ::listen(h.fd, 16) != 0))
                throw std::runtime_error("cannot set up a scripted host on loopback");
            h.port = ntohs(a.sin_port);
            m_hosts.push_back(std::move(h));
        }
    }
    ~ScriptedWire() override
    {
        for (const Peer &p : m_peers)
            if (p.fd >= 0)
                ::close(p.fd);
        for (const Host &h : m_hosts)
            ::close(h.fd);
    }

    // The settings' host and port lines for the hosts, in order.
    QString hostLine() const
    {
        QStringList list;
        for (size_t i = 0; i < m_hosts.size(); ++i)
            list << address(int(i));
        return list.join(u',');
    }
    QString portLine() const
    {
        QStringList list;
        for (const Host &h : m_hosts)
            list << QString::number(h.port);
        return list.join(u',');
    }
    static QString address(int host)
    {
        const sockaddr_in a = loopback(host);
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        return QString::fromLatin1(text);
    }
    quint16 port(int host) const { return m_hosts[size_t(host)].port; }

    // The hosts in the order they took a connection, and when by the clock.
    std::vector<int> taken;
    std::vector<Clock::duration> takenAt;
    // Called at each wait, before it: a test may set a stop there.
    std::function<void()> onWait;

    int wait(pollfd *sockets, int count, const Deadline &until, int sliceMs) override
    {
        // A connector that waits without end (a zero pause, a wait that never runs out) ends here.
        if (++m_waits > 5000)
            throw std::runtime_error("the connector waited more than 5000 times");
        if (onWait)
            onWait();
        const int length = until.pollMilliseconds(sliceMs);   // as poll() would be given it
        for (;;) {
            serve();
            const int ready = ::poll(sockets, nfds_t(count), 0);
            if (ready != 0)
                return ready;
            if (nothingComes(sockets, count)) {
                m_clock.advanceTo(m_clock.now() + std::chrono::milliseconds(length));
                return 0;
            }
            awaitTraffic(sockets, count);
        }
    }

private:
    struct Host
    {
        Script script;
        int fd;
        quint16 port;
    };
    // A connection a host took: the client's end, as its peer, and how far its script went.
    struct Peer
    {
        int host;
        int fd;
        sockaddr_in client;
        QByteArray in;
        bool done = false;   // answered, or dropped
    };

    // Takes the connections that came, and answers each as its host's script says once its
    // startup packet is in (a request for TLS or GSSAPI is declined first, as a server without
    // them does).
    void serve()
    {
        for (size_t i = 0; i < m_hosts.size(); ++i) {
            if (m_hosts[i].script.kind == Script::Refuse)
                continue;
            for (;;) {
                Peer p{int(i), -1, {}, {}};
                socklen_t len = sizeof p.client;
                p.fd = ::accept4(m_hosts[i].fd, reinterpret_cast<sockaddr *>(&p.client), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (p.fd < 0)
                    break;
                taken.push_back(int(i));
                takenAt.push_back(m_clock.now() - m_clock.start);
                m_peers.push_back(std::move(p));
            }
        }
        for (Peer &p : m_peers) {
            const Script &script = m_hosts[size_t(p.host)].script;
            if (p.done || script.kind == Script::Stall)
                continue;
            char buffer[4096];
            ssize_t n;
            while ((n = ::read(p.fd, buffer, sizeof buffer)) > 0)
                p.in.append(buffer, n);
            while (p.in.size() >= 8 && !p.done) {
                const quint32 size = quint32(quint8(p.in[0])) << 24 | quint32(quint8(p.in[1])) << 16
                    | quint32(quint8(p.in[2])) << 8 | quint8(p.in[3]);
                if (size == 8 && (p.in.mid(4, 4) == QByteArray("\x04\xd2\x16\x2f", 4) || p.in.mid(4, 4) == QByteArray("\x04\xd2\x16\x30", 4))) {
                    p.in.remove(0, 8);
                    send(p, "N");
                    continue;
                }
                if (quint32(p.in.size()) < size)
                    break;
                p.done = true;
                if (script.kind == Script::Drop) {
                    ::close(p.fd);
                    p.fd = -1;
                } else {
                    send(p, script.answer);
                }
            }
        }
    }

    static void send(const Peer &p, const QByteArray &bytes)
    {
        for (qsizetype at = 0; at < bytes.size();) {
            const ssize_t n = ::write(p.fd, bytes.constData() + at, size_t(bytes.size() - at));
            if (n <= 0)
                throw std::runtime_error("a scripted host could not write its answer");
            at += n;
        }
    }

    // Whether every socket waited on is a connection that a host took and will say nothing more
    // on: one that stalls, or one that has answered.
    bool nothingComes(const pollfd *sockets, int count) const
    {
        for (int s = 0; s < count; ++s) {
            sockaddr_in local{};
            socklen_t len = sizeof local;
            if (::getsockname(sockets[s].fd, reinterpret_cast<sockaddr *>(&local), &len) != 0)
                return false;
            const auto peer = std::find_if(m_peers.begin(), m_peers.end(), [&](const Peer &p) { return sameAddress(p.client, local); });
            if (peer == m_peers.end())
                return false;   // not taken yet
            const Script::Kind kind = m_hosts[size_t(peer->host)].script.kind;
            if (!(kind == Script::Stall || (kind == Script::Answer && peer->done)))
                return false;
        }
        return true;
    }

    // Waits, by the system, until a host has a connection to take or something to read, or a
    // socket waited on is ready: what is on its way, which comes.
    void awaitTraffic(const pollfd *sockets, int count) const
    {
        std::vector<pollfd> all(sockets, sockets + count);
        for (const Host &h : m_hosts) {
            if (h.script.kind != Script::Refuse)
                all.push_back({h.fd, POLLIN, 0});
        }
        for (const Peer &p : m_peers) {
            if (!p.done && p.fd >= 0 && m_hosts[size_t(p.host)].script.kind != Script::Stall)
                all.push_back({p.fd, POLLIN, 0});
        }
        if (::poll(all.data(), nfds_t(all.size()), 60000) == 0)
            throw std::runtime_error("nothing came on the scripted wire within a minute");
    }

    PureClock &m_clock;
    std::vector<Host> m_hosts;
    std::vector<Peer> m_peers;
    int m_waits = 0;
};

// What one connect() did.
struct Outcome
{
    int host = -1;                  // the host connected to, or -1
    std::optional<Error> error;
    Clock::duration elapsed{};      // by the pure clock
    QStringList moves;              // the connector's, each with its reason
};

engine::AliasSettings settingsFor(const ScriptedWire &wire, const QString &attrs)
{
    engine::AliasSettings s;
    s.alias = QStringLiteral("book");
    s.driver = QStringLiteral("postgresql");
    s.values = {{QStringLiteral("host"), wire.hostLine()},
                {QStringLiteral("port"), wire.portLine()},
                {QStringLiteral("dbname"), QStringLiteral("book")},
                {QStringLiteral("user"), QStringLiteral("gate")},
                {QStringLiteral("password"), QStringLiteral("scripted-secret-1")},
                {QStringLiteral("sslmode"), QStringLiteral("disable")}};
    if (!attrs.isEmpty())
        s.values[QStringLiteral("target_session_attrs")] = attrs;
    return s;
}

Outcome connectThrough(ScriptedWire &wire, PureClock &clock, const Bounds &bounds, const QString &attrs = {},
                       engine::Access access = engine::Access::ReadOnly)
{
    Outcome out;
    const Clock::time_point start = clock.now();
    std::optional<PgConnector> connector;
    try {
        connector.emplace(settingsFor(wire, attrs), access, bounds.waitingWith(wire), engine::detail::Resolver::system());
        PGconn *conn = connector->connect();
        const QString at = connector->connectedTo();
        engine::detail::pq().PQfinish(conn);
        out.host = 1000;   // a host the test does not know, unless it is one of the wire's
        for (int h = 0; h < 64; ++h) {
            if (at.contains(u'"' + ScriptedWire::address(h) + u'"')) {
                out.host = h;
                break;
            }
        }
    } catch (const Error &e) {
        out.error = e;
    }
    if (connector)
        out.moves = connector->moves();
    out.elapsed = clock.now() - start;
    return out;
}

std::string describe(const Outcome &o)
{
    return (o.error ? o.error->message().toStdString() : "connected to host " + std::to_string(o.host)) + "\nmoves:\n"
        + o.moves.join(u'\n').toStdString();
}

struct WalkCase
{
    const char *name;
    std::vector<Script> hosts;
    const char *attrs;
    engine::Access access;
    Clock::duration deadline;
    int connected;                          // -1: refused
    Cause cause;                            // when refused
    const char *sqlState;                   // when refused
    std::vector<int> taken;                 // the hosts that took a connection, in order
    std::vector<Clock::duration> takenAt;   // when, from the start
};

class Walk : public ::testing::TestWithParam<WalkCase>
{
};

// Which host a connect() ends at, and which it tried on the way, in what order, when.
TEST_P(Walk, TriesTheHostsAsTheListAndTheirAnswersSay)
{
    const WalkCase &c = GetParam();
    PureClock clock;
    ScriptedWire wire(clock, c.hosts);
    const Outcome o = connectThrough(wire, clock, Bounds::lookup(Deadline::after(c.deadline, clock)), QString::fromLatin1(c.attrs), c.access);
    EXPECT_EQ(o.host, c.connected) << describe(o);
    if (c.connected < 0 && o.error) {
        EXPECT_EQ(o.error->cause(), c.cause) << describe(o);
        EXPECT_EQ(o.error->sqlState(), QString::fromLatin1(c.sqlState)) << describe(o);
    }
    EXPECT_EQ(wire.taken, c.taken) << describe(o);
    if (!c.takenAt.empty()) {
        EXPECT_EQ(wire.takenAt, c.takenAt) << describe(o);
    }
}

const char *const ShuttingDown = "terminating connection due to administrator command";
const char *const PoolerLost = "server login has been failing, try again later (server_login_retry)";

INSTANTIATE_TEST_SUITE_P(
    Hosts, Walk,
    ::testing::Values(
        // Down, dropped, shutting down, a pooler without its server: each passed over, in order,
        // for the first host that serves, and not one after it.
        WalkCase{"PassesOverHostsThatCannotServeInListOrder",
                 {refuse(), drop(), refusing("57P01", ShuttingDown), refusing("08P01", PoolerLost), primary(), primary()},
                 "", engine::Access::ReadOnly, 4s, 4, {}, "", {1, 2, 3, 4}, {0s, 0s, 0s, 0s}},
        // A silent host has its share of the time left, and no more: 6 s for three, 2 s each.
        WalkCase{"EachSilentHostHasItsShareOfTheTimeLeft",
                 {stall(), stall(), primary()}, "", engine::Access::ReadOnly, 6s, 2, {}, "", {0, 1, 2}, {0s, 2s, 4s}},
        // What a host leaves of its share goes to those after it: 6 s for the two that remain.
        WalkCase{"TheShareIsOfTheTimeLeft",
                 {drop(), stall(), primary()}, "", engine::Access::ReadOnly, 6s, 2, {}, "", {0, 1, 2}, {0s, 0s, 3s}},
        // Nothing listens at any host: the refusal says so, at once.
        WalkCase{"NothingListensAtAnyHost",
                 {refuse(), refuse()}, "", engine::Access::ReadOnly, 4s, -1, Cause::NotListening, "", {}, {}},
        // The last host has all the time left; the refusal comes at the deadline.
        WalkCase{"SilentHostsRefuseAtTheDeadline",
                 {stall(), stall()}, "", engine::Access::ReadOnly, 4s, -1, Cause::Deadline, "", {0, 1}, {0s, 2s}},
        // The database's verdict, which every host would give: at once, and no host after it.
        WalkCase{"AWrongPasswordEndsTheAttemptAtOnce",
                 {refusing("28P01", "password authentication failed for user \"gate\""), stall(), primary()}, "",
                 engine::Access::ReadOnly, 4s, -1, Cause::PasswordRefused, "28P01", {0}, {0s}},
        WalkCase{"NoSuchDatabaseEndsTheAttemptAtOnce",
                 {refusing("3D000", "database \"book\" does not exist"), primary()}, "", engine::Access::ReadOnly, 4s, -1,
                 Cause::NoDatabase, "3D000", {0}, {0s}},
        // A busy host is passed over in its round for the next.
        WalkCase{"ABusyHostIsPassedOverForTheNext",
                 {refusing("53300", "sorry, too many clients already"), primary()}, "", engine::Access::ReadOnly, 4s, 1, {},
                 "", {0, 1}, {0s, 0s}},
        // prefer-standby: a first pass for a standby; a primary is no verdict.
        WalkCase{"PreferStandbyFindsTheStandbyAfterAPrimary",
                 {primary(), standby()}, "prefer-standby", engine::Access::ReadOnly, 4s, 1, {}, "", {0, 1}, {0s, 0s}},
        // ... and without one, a second pass takes the first of the others.
        WalkCase{"PreferStandbyTakesAPrimaryInItsSecondPass",
                 {primary(), refuse(), primary()}, "prefer-standby", engine::Access::ReadOnly, 4s, 0, {}, "", {0, 2, 0}, {}},
        // A write goes only to a host that takes writes, whatever the alias asks.
        WalkCase{"AWriteSkipsAStandby",
                 {standby(), primary()}, "any", engine::Access::ReadWrite, 4s, 1, {}, "", {0, 1}, {0s, 0s}}),
    [](const ::testing::TestParamInfo<WalkCase> &info) { return std::string(info.param.name); });

// Every host failing: the refusal names each, in the order they were tried.
TEST(HostList, TheRefusalNamesEveryHostInOrder)
{
    PureClock clock;
    ScriptedWire wire(clock, {drop(), refuse(), refusing("57P01", ShuttingDown), stall()});
    const Outcome o = connectThrough(wire, clock, Bounds::lookup(Deadline::after(4s, clock)));
    ASSERT_TRUE(o.error) << describe(o);
    EXPECT_EQ(o.error->cause(), Cause::Deadline) << describe(o);
    qsizetype last = -1;
    for (int h = 0; h < 4; ++h) {
        const qsizetype at = o.error->message().indexOf(QStringLiteral("port %1").arg(wire.port(h)));
        EXPECT_GT(at, last) << "host " << h << " is not named after the one before it: " << describe(o);
        last = std::max(last, at);
    }
    EXPECT_TRUE(o.error->message().contains(QStringLiteral("port %1 failed: no answer within 4.0 s").arg(wire.port(3))))
        << describe(o);
    EXPECT_EQ(o.elapsed, 4s);
}

// What the hosts said beyond the cause comes with the refusal, as the connector read it: a
// pooler whose own logins to its server fail, one that cannot find the role's password, and
// whether the attempt ended on an answer every host would give (a pooler's "no such database"
// comes with 08P01, which alone says nothing of the kind).
TEST(HostList, TheRefusalSaysWhatThePoolersSaid)
{
    const struct
    {
        const char *name;
        std::vector<Script> hosts;
        std::optional<Cause> cause;
        bool loginFailing;
        bool authQuery;
        bool verdict;
    } cases[] = {
        {"server_logins_failing", {refusing("08P01", PoolerLost), refuse()}, std::nullopt, true, false, false},
        {"no_password_for_the_role", {refusing("08P01", "bouncer config error"), primary()}, Cause::PoolerRefused, false, true, true},
        {"hosts_that_are_down", {drop(), refuse()}, std::nullopt, false, false, false},
        {"a_pooler_without_the_database", {refusing("08P01", "no such database: book"), primary()}, std::nullopt, false, false, true},
        {"a_wrong_password", {refusing("28P01", "password authentication failed for user \"gate\""), primary()},
         Cause::PasswordRefused, false, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PureClock clock;
        ScriptedWire wire(clock, c.hosts);
        const Outcome o = connectThrough(wire, clock, Bounds::lookup(Deadline::after(4s, clock)));
        ASSERT_TRUE(o.error) << describe(o);
        if (c.cause) {
            EXPECT_EQ(o.error->cause(), *c.cause) << describe(o);
        }
        const Error::Details &found = o.error->details();
        EXPECT_EQ(found.poolerLoginFailing, c.loginFailing) << describe(o);
        EXPECT_EQ(found.poolerAuthQuery, c.authQuery) << describe(o);
        EXPECT_FALSE(found.unresolved) << describe(o);
        EXPECT_FALSE(found.couldNotServe) << describe(o);
        EXPECT_EQ(found.verdict, c.verdict) << describe(o);
        EXPECT_EQ(engine::detail::hostFailure(*o.error) == engine::detail::HostFailure::Verdict, c.verdict) << describe(o);
    }
}

// A host that is busy (every slot taken) is tried again after a pause, which is never nothing,
// grows up to its cap and no further, until the deadline; the refusal then says busy.
TEST(BackOff, PausesGrowToTheCapUntilTheDeadline)
{
    PureClock clock;
    ScriptedWire wire(clock, {refusing("53300", "sorry, too many clients already")});
    const Outcome o = connectThrough(wire, clock, Bounds::lookup(Deadline::after(10s, clock)));
    ASSERT_TRUE(o.error) << describe(o);
    EXPECT_EQ(o.error->cause(), Cause::Busy) << describe(o);
    EXPECT_EQ(o.error->sqlState(), u"53300");
    EXPECT_EQ(o.elapsed, 10s);
    ASSERT_GE(clock.pauses.size(), 8u);
    EXPECT_GE(clock.pauses.front(), 12ms);
    EXPECT_LE(clock.pauses.front(), 25ms);
    Clock::duration longest{};
    for (const Clock::duration pause : clock.pauses) {
        EXPECT_GT(pause, 0ms);
        EXPECT_LE(pause, engine::detail::BackOffCap);
        longest = std::max(longest, pause);
    }
    EXPECT_GE(longest, engine::detail::BackOffCap / 2);
    // A try before each pause; the last pause ends at the deadline, and no try comes after it.
    EXPECT_EQ(wire.taken.size(), clock.pauses.size());
}

struct StopCase
{
    const char *name;
    std::vector<Script> hosts;
    bool stopAtPause;   // as a pause begins, 3 s on (the pauses are long by then); else at the first wait on a silent host
};

class Stop : public ::testing::TestWithParam<StopCase>
{
};

// A stop asked for ends the attempt within a slice of its waits, wherever it waits, and no host
// is tried after it.
TEST_P(Stop, EndsTheAttemptWithinASlice)
{
    const StopCase &c = GetParam();
    PureClock clock;
    ScriptedWire wire(clock, c.hosts);
    std::atomic<bool> stop{false};
    std::optional<Clock::time_point> stoppedAt;
    size_t triedBefore = 0;
    const auto set = [&] {
        if (!stoppedAt) {
            stop = true;
            stoppedAt = clock.now();
            triedBefore = wire.taken.size();
        }
    };
    if (c.stopAtPause) {
        clock.onPause = [&] {
            const Clock::duration on = clock.now() - clock.start;
            if (on >= 3s && on == wire.takenAt.back())   // the pause's first slice, right after a try
                set();
        };
    } else {
        wire.onWait = [&] {
            if (!wire.taken.empty())
                set();   // the silent first host took the connection, and the connector waits on it
        };
    }
    const Outcome o = connectThrough(wire, clock, Bounds::lookup(Deadline::after(10s, clock)).stoppedBy(&stop));
    ASSERT_TRUE(stoppedAt) << describe(o);
    ASSERT_TRUE(o.error) << describe(o);
    EXPECT_EQ(o.error->message(), QStringLiteral("cannot connect to PostgreSQL: interrupted")) << describe(o);
    EXPECT_LE(clock.now() - *stoppedAt, 100ms);
    EXPECT_EQ(wire.taken.size(), triedBefore) << "a host was tried after the stop";
}

INSTANTIATE_TEST_SUITE_P(
    Connecting, Stop,
    ::testing::Values(StopCase{"WhileASilentHostHasItsShare", {stall(), primary()}, false},
                      StopCase{"InTheBackOff", {refusing("53300", "sorry, too many clients already")}, true}),
    [](const ::testing::TestParamInfo<StopCase> &info) { return std::string(info.param.name); });

// A deadline reads the time of its own clock, not the system's.
TEST(DeadlineClock, TheTimeLeftIsByTheDeadlinesClock)
{
    PureClock clock;
    const Deadline d = Deadline::after(2s, clock);
    EXPECT_EQ(d.left(), 2s);
    clock.advanceTo(clock.now() + 500ms);
    EXPECT_EQ(d.left(), 1500ms);
    EXPECT_EQ(d.pollMilliseconds(), 1500);
    EXPECT_EQ(d.share(3).span(), 500ms);
    clock.advanceTo(clock.now() + 2s);
    EXPECT_EQ(d.left(), 0s);
    EXPECT_TRUE(d.passed());
}

} // namespace
