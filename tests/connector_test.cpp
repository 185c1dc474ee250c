// How the PostgreSQL driver chooses a host within its one deadline, held to time without waiting
// for it: the tests give the connector a clock that they move forward and a resolver that answers
// at once, later or never, and count what it does. The hosts that answer are the real test
// server; the hosts that are down are ports where nothing listens.

#include "faults.h"
#include "fixtures.h"
#include "silentport.h"
#include "windowlookup.h"

#include "engine/clock.h"
#include "engine/driver.h"
#include "engine/error.h"
#include "engine/pgconnector.h"
#include "engine/pgio.h"
#include "engine/settings.h"
#include "engine/ttable.h"
#include "engine/waiter.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

namespace {

using namespace std::chrono_literals;
using engine::Clock;
using engine::Deadline;

// Runs at the system's pace, and jumps forward wherever the engine waits for the clock itself:
// a wait for an answer ends at the next answer due or at its deadline, at once; a pause ends at
// once. Whatever the engine spends on real work (a server's answer) passes as it does.
class TestClock final : public Clock
{
public:
    time_point now() const override
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return std::chrono::steady_clock::now() + m_skipped;
    }

    bool waitUntil(std::condition_variable &, std::unique_lock<std::mutex> &lock, time_point until,
                   const std::function<bool()> &done) override
    {
        for (;;) {
            if (done())
                return true;
            std::function<void()> event = takeEvent(until);
            if (!event)
                return done();
            lock.unlock();
            event();
            lock.lock();
        }
    }

    void sleepUntil(time_point until) override
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            ++m_sleeps;
        }
        while (const std::function<void()> event = takeEvent(until))
            event();
    }

    // Runs `event` when the clock reaches `at`.
    void at(time_point at, std::function<void()> event)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_events.emplace(at, std::move(event));
    }

    duration skipped() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_skipped;
    }
    int sleeps() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_sleeps;
    }

private:
    // The first event due by `until`, with the clock moved to it; or none, with the clock moved
    // to `until` (at most a day on: a wait without a bound shows as a day).
    std::function<void()> takeEvent(time_point until)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        const time_point real = std::chrono::steady_clock::now();
        const auto moveTo = [&](time_point t) {
            t = std::min(t, real + m_skipped + duration(24h));
            if (t > real + m_skipped)
                m_skipped = t - real;
        };
        if (!m_events.empty() && m_events.begin()->first <= until) {
            auto first = m_events.begin();
            moveTo(first->first);
            std::function<void()> event = std::move(first->second);
            m_events.erase(first);
            return event;
        }
        moveTo(until);
        return {};
    }

    mutable std::mutex m_mutex;
    duration m_skipped{};
    int m_sleeps = 0;
    std::multimap<time_point, std::function<void()>> m_events;
};

// Answers each name as the test says: at once, after a time by the test clock, or never; counts
// the names it was asked.
class TestResolver final : public engine::detail::Resolver
{
public:
    struct Script
    {
        std::optional<Clock::duration> after;   // nothing: never
        QStringList addresses;
        QString error;
    };

    TestResolver(TestClock &clock, std::map<QString, Script> scripts) : m_clock(clock), m_scripts(std::move(scripts)) {}

    void start(const QString &name, Callback answer) override
    {
        ++m_calls[name];
        const auto it = m_scripts.find(name);
        if (it == m_scripts.end() || !it->second.after) {
            m_never.push_back(std::move(answer));
            return;
        }
        Answer a{it->second.addresses, it->second.error};
        if (*it->second.after == Clock::duration::zero())
            answer(std::move(a));
        else
            m_clock.at(m_clock.now() + *it->second.after, [answer = std::move(answer), a] { answer(a); });
    }

    int calls(const QString &name) const
    {
        const auto it = m_calls.find(name);
        return it == m_calls.end() ? 0 : it->second;
    }

private:
    TestClock &m_clock;
    std::map<QString, Script> m_scripts;
    std::map<QString, int> m_calls;
    std::vector<Callback> m_never;
};

TestResolver::Script now(const QStringList &addresses) { return {Clock::duration::zero(), addresses, {}}; }
TestResolver::Script later(Clock::duration after, const QStringList &addresses) { return {after, addresses, {}}; }
TestResolver::Script never() { return {std::nullopt, {}, {}}; }

QString port() { return QString::fromStdString(PgServer::port()); }
QString live() { return QString::fromStdString(PgServer::primary().host); }
const QString Db1 = QStringLiteral("db1.school.example");
const QString Db2 = QStringLiteral("db2.school.example");

#define REQUIRE_SERVER()                                                                           \
    if (!pgServerAvailable()) {                                                                    \
        if (qEnvironmentVariable("CI") == u"true")                                                 \
            ADD_FAILURE() << "CI is set but the test server is not there; run the tests with scripts/test"; \
        GTEST_SKIP() << "no test PostgreSQL server (scripts/test starts one)";                     \
    }

// One lookup's connection, with the settings' host lines, on the test clock, within `deadline`
// of it. What the connector did is in the clock and the resolver afterwards.
struct Attempt
{
    std::unique_ptr<engine::detail::Driver> driver;
    std::optional<engine::Error> error;
    Clock::duration waited{};      // by the test clock
    Clock::duration realTime{};    // of it, by the wall clock
};

Attempt connectWith(const engine::AliasSettings &settings, TestClock &clock, TestResolver &resolver, Clock::duration deadline,
                    engine::detail::HostOrder *order = nullptr)
{
    Attempt run;
    QElapsedTimer real;
    real.start();
    const Clock::time_point start = clock.now();
    try {
        run.driver = engine::detail::connectPostgresql(settings, engine::Access::ReadOnly,
                                                       engine::detail::Bounds::lookup(Deadline::after(deadline, clock)), &resolver,
                                                       order);
    } catch (const engine::Error &e) {
        run.error = e;
    }
    run.waited = clock.now() - start;
    run.realTime = std::chrono::nanoseconds(real.nsecsElapsed());
    return run;
}

Attempt connect(PgFixture &f, const QString &where, TestClock &clock, TestResolver &resolver, Clock::duration deadline)
{
    f.writeAliases(f.sectionWith(where));
    return connectWith(engine::resolveAlias(QStringLiteral("book")), clock, resolver, deadline);
}

std::string describe(const Attempt &r)
{
    return r.driver ? r.driver->description().toStdString() : r.error->message().toStdString();
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Where the tests write their service file: the home folder their environment names.
QString serviceFile()
{
    QDir().mkpath(QDir::homePath());
    return QDir::homePath() + QStringLiteral("/.pg_service.conf");
}

// A host whose address is known is tried at once, whatever the names after it do.
TEST(HostOrder, AKnownAddressIsTriedWithoutWaitingForLaterNames)
{
    REQUIRE_SERVER();
    PgFixture f;
    TestClock clock;
    TestResolver resolver(clock, {{Db2, never()}});
    const Attempt r = connect(f, QStringLiteral("host = %1,%2\nport = %3\n").arg(live(), Db2, port()), clock, resolver, 4s);
    ASSERT_TRUE(r.driver) << describe(r);
    EXPECT_TRUE(r.driver->description().startsWith(QStringLiteral("PostgreSQL server ") + live())) << describe(r);
    EXPECT_EQ(clock.skipped(), Clock::duration::zero());
    EXPECT_EQ(resolver.calls(Db2), 1);
}

// A name that never answers holds its host's share of the deadline, no more; the next host then
// answers.
TEST(HostOrder, ANameThatNeverAnswersHasItsShareAndNoMore)
{
    REQUIRE_SERVER();
    PgFixture f;
    TestClock clock;
    TestResolver resolver(clock, {{Db1, never()}});
    const Attempt r = connect(f, QStringLiteral("host = %1,%2\nport = %3\n").arg(Db1, live(), port()), clock, resolver, 4s);
    ASSERT_TRUE(r.driver) << describe(r);
    EXPECT_TRUE(r.driver->description().startsWith(QStringLiteral("PostgreSQL server ") + live())) << describe(r);
    EXPECT_GE(seconds(r.waited), 1.99);
    EXPECT_LE(seconds(r.waited), 2.0 + seconds(r.realTime));
}

// A name that answers within its share is waited for, and its host answers.
TEST(HostOrder, ALateNameWithinItsShareIsWaitedFor)
{
    REQUIRE_SERVER();
    PgFixture f;
    TestClock clock;
    TestResolver resolver(clock, {{Db1, later(500ms, {live()})}});
    const Attempt r = connect(f, QStringLiteral("host = %1,%2\nport = %3,1\n").arg(Db1, live(), port()), clock, resolver, 4s);
    ASSERT_TRUE(r.driver) << describe(r);
    EXPECT_TRUE(r.driver->description().startsWith(QStringLiteral("PostgreSQL server %1 (%2)").arg(Db1, live()))) << describe(r);
    EXPECT_GE(seconds(r.waited), 0.5);
    EXPECT_LE(seconds(r.waited), 0.5 + seconds(r.realTime));
}

// Hosts that are down, by address or by a name that answers, are passed over in list order:
// the first host that serves answers, not one that serves after it.
TEST(HostOrder, HostsThatAreDownArePassedOverInOrder)
{
    REQUIRE_SERVER();
    PgFixture f;
    TestClock clock;
    const SilentPort closed(false);
    const QString db3 = QStringLiteral("db3.school.example");
    TestResolver resolver(clock, {{Db1, now({live()})}, {Db2, now({live()})}, {db3, now({live()})}});
    const QString down = QString::number(closed.port());
    const Attempt r = connect(f, QStringLiteral("host = %1,%2,%3,%4\nport = %5,%5,%6,%6\n").arg(live(), Db1, Db2, db3, down, port()),
                              clock, resolver, 4s);
    ASSERT_TRUE(r.driver) << describe(r);
    EXPECT_TRUE(r.driver->description().startsWith(QStringLiteral("PostgreSQL server %1 (%2)").arg(Db2, live()))) << describe(r);
    EXPECT_EQ(clock.skipped(), Clock::duration::zero());
}

// A wrong password is the database's verdict, which every host of the list would give: the
// refusal says so at once, and the host after it is never tried.
TEST(HostOrder, AWrongPasswordIsFinalAndTheNextHostIsNeverTried)
{
    REQUIRE_SERVER();
    PgFixture f;
    TestClock clock;
    TestResolver resolver(clock, {});
    const SilentPort next(true);
    QString section = f.sectionWith(QStringLiteral("host = %1,%1\nport = %2,%3\n").arg(live(), port()).arg(next.port()));
    section.replace(QString::fromStdString("password = " + f.password()), QStringLiteral("password = not-the-password"));
    f.writeAliases(section);
    const Attempt r = connectWith(engine::resolveAlias(QStringLiteral("book")), clock, resolver, 4s);
    ASSERT_TRUE(r.error) << describe(r);
    EXPECT_EQ(r.error->cause(), engine::Error::Cause::PasswordRefused) << describe(r);
    EXPECT_EQ(r.error->sqlState(), u"28P01") << describe(r);
    EXPECT_EQ(clock.skipped(), Clock::duration::zero()) << describe(r);
    EXPECT_FALSE(next.waitForConnection(0)) << "the host after the refusal was tried";
}

// No name answers: each has its share, and the refusal comes at the deadline, not before and
// not after, naming each.
TEST(Deadline, NamesThatNeverAnswerRefuseAtTheDeadline)
{
    REQUIRE_SERVER();
    PgFixture f;
    TestClock clock;
    TestResolver resolver(clock, {});
    const Attempt r = connect(f, QStringLiteral("host = %1,%2\nport = %3\n").arg(Db1, Db2, port()), clock, resolver, 4s);
    ASSERT_TRUE(r.error) << describe(r);
    EXPECT_EQ(r.error->cause(), engine::Error::Cause::Deadline) << describe(r);
    EXPECT_TRUE(r.error->details().unresolved) << describe(r);
    EXPECT_GE(seconds(r.waited), 4.0);
    EXPECT_LE(seconds(r.waited), 4.0 + seconds(r.realTime));
    for (const QString &name : {Db1, Db2})
        EXPECT_TRUE(r.error->message().contains(QStringLiteral("could not resolve host name \"%1\": no answer within 2.0 s").arg(name)))
            << describe(r);
}

// The hosts of a service come through the same resolver and deadline: libpq looks no name up.
TEST(Deadline, AServicesHostsAreLookedUpWithinIt)
{
    REQUIRE_SERVER();
    PgFixture f;
    QFile file(serviceFile());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QStringLiteral("# the school's\n[lg_elsewhere]\nhost=%1\n[lg_school]\nhost=%1\nport=%2\n").arg(Db1, port()).toUtf8());
    file.close();
    const QString service = QStringLiteral("service = lg_school\n");
    {
        TestClock clock;
        TestResolver resolver(clock, {{Db1, now({live()})}});
        const Attempt r = connect(f, service, clock, resolver, 4s);
        ASSERT_TRUE(r.driver) << describe(r);
        EXPECT_TRUE(r.driver->description().startsWith(QStringLiteral("PostgreSQL server %1 (%2) port %3").arg(Db1, live(), port())))
            << describe(r);
        EXPECT_EQ(resolver.calls(Db1), 1);
    }
    {
        TestClock clock;
        TestResolver resolver(clock, {{Db1, never()}});
        const Attempt r = connect(f, service, clock, resolver, 3s);
        ASSERT_TRUE(r.error) << describe(r);
        EXPECT_EQ(r.error->cause(), engine::Error::Cause::Deadline) << describe(r);
        EXPECT_GE(seconds(r.waited), 3.0);
        EXPECT_LE(seconds(r.waited), 3.0 + seconds(r.realTime));
    }
    // A service that is not there is named, with where it was looked for.
    TestClock clock;
    TestResolver resolver(clock, {});
    const Attempt r = connect(f, QStringLiteral("service = lg_nowhere\n"), clock, resolver, 3s);
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.error->message().contains(QStringLiteral("definition of service \"lg_nowhere\" not found in %1").arg(serviceFile())))
        << describe(r);
    QFile::remove(serviceFile());
}

// A server that refuses for want of slots is tried again after a pause that grows, until the
// deadline: a handful of attempts, not a storm of them, and the refusal no sooner than the
// deadline.
TEST(BackOff, ABusyServerIsTriedAgainAfterAPause)
{
    REQUIRE_SERVER();
    PgFixture f;
    pgAdminExec("ALTER ROLE " + f.role() + " CONNECTION LIMIT 0");
    TestClock clock;
    TestResolver resolver(clock, {});
    const Attempt r = connect(f, QStringLiteral("host = %1\nport = %2\n").arg(live(), port()), clock, resolver, 2s);
    ASSERT_TRUE(r.error) << "connected";
    EXPECT_EQ(r.error->cause(), engine::Error::Cause::Busy) << describe(r);
    EXPECT_EQ(r.error->sqlState(), u"53300");
    EXPECT_GE(seconds(r.waited), 2.0);
    // Pauses that double from 12-25 ms to 500-1000 ms fill 2 s in 6 to 9 tries.
    EXPECT_GE(clock.sleeps(), 6);
    EXPECT_LE(clock.sleeps(), 9);
}

// The pauses double with each round, each drawn from the upper half of its ceiling, up to the
// cap; desks refused together spread out.
TEST(BackOff, GrowsWithJitterUpToTheCap)
{
    using engine::detail::backOff;
    using engine::detail::BackOffCap;
    for (int attempt = 0; attempt < 12; ++attempt) {
        const long ceiling = std::min<long>(BackOffCap.count(), 25L << std::min(attempt, 6));
        std::set<long> seen;
        for (int i = 0; i < 200; ++i) {
            const long ms = long(backOff(attempt).count());
            ASSERT_GE(ms, ceiling / 2) << "attempt " << attempt;
            ASSERT_LE(ms, ceiling) << "attempt " << attempt;
            seen.insert(ms);
        }
        EXPECT_GE(seen.size(), 5u) << "attempt " << attempt << ": no jitter";
    }
}

// ---- load_balance_hosts = random

// The order in which a refusal names the servers it tried: the indexes of `marks` (texts that
// name one server each) by where the message names them first.
std::vector<int> triedOrder(const QString &message, const QStringList &marks)
{
    std::vector<std::pair<qsizetype, int>> at;
    for (int i = 0; i < int(marks.size()); ++i)
        at.emplace_back(message.indexOf(marks[i]), i);
    std::sort(at.begin(), at.end());
    std::vector<int> order;
    for (const auto &[where, i] : at) {
        if (where >= 0)
            order.push_back(i);
    }
    return order;
}

// Over many lookups, each of three hosts comes first about as often as the others, and each of
// their six orders about as often as the others: an order that is fixed, drawn once, or drawn
// by a shuffle that favours some orders (as swapping each place with any place does, 4 or 5 in
// 27 each) falls outside the bounds, which lie within three standard deviations of a fair
// draw. The same for the addresses of one host name. The draws are the seed's: the test
// repeats exactly. The hosts are ports where nothing listens, which refuse at once, and the
// refusal names each in the order it was tried.
TEST(RandomOrder, EveryHostAndAddressComesFirstAboutEquallyOften)
{
    REQUIRE_SERVER();
    PgFixture f;
    const SilentPort a(false), b(false), c(false);
    const QStringList ports = {QString::number(a.port()), QString::number(b.port()), QString::number(c.port())};
    const QStringList addresses = {QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.2"), QStringLiteral("127.0.0.3")};
    struct Case
    {
        const char *what;
        QString where;
        QStringList marks;
    };
    const std::vector<Case> cases = {
        {"hosts", QStringLiteral("host = %1,%1,%1\nport = %2\nload_balance_hosts = random\n").arg(live(), ports.join(u',')),
         {QStringLiteral("port %1 failed").arg(ports[0]), QStringLiteral("port %1 failed").arg(ports[1]),
          QStringLiteral("port %1 failed").arg(ports[2])}},
        {"addresses", QStringLiteral("host = %1\nport = %2\nload_balance_hosts = random\n").arg(Db1, ports[0]),
         addresses},
    };
    constexpr int Lookups = 3000;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        f.writeAliases(f.sectionWith(k.where));
        const engine::AliasSettings settings = engine::resolveAlias(QStringLiteral("book"));
        engine::detail::HostOrder order(20230001);
        std::array<int, 3> first{};
        std::map<std::vector<int>, int> orders;
        for (int i = 0; i < Lookups; ++i) {
            TestClock clock;
            TestResolver resolver(clock, {{Db1, now(addresses)}});
            const Attempt r = connectWith(settings, clock, resolver, 4s, &order);
            ASSERT_TRUE(r.error) << describe(r);
            const std::vector<int> tried = triedOrder(r.error->message(), k.marks);
            ASSERT_EQ(tried.size(), 3u) << describe(r);
            ++first[size_t(tried[0])];
            ++orders[tried];
        }
        // A fair draw: 1000 (standard deviation 26) and 500 (20).
        for (const int n : first)
            EXPECT_NEAR(n, Lookups / 3, 75);
        EXPECT_EQ(orders.size(), 6u);
        for (const auto &[o, n] : orders)
            EXPECT_NEAR(n, Lookups / 6, 55) << o[0] << o[1] << o[2];
    }
    // Without the key, or with "disable", the list's order, always.
    for (const QString &line : {QString(), QStringLiteral("load_balance_hosts = disable\n")}) {
        f.writeAliases(f.sectionWith(QStringLiteral("host = %1,%1,%1\nport = %2\n").arg(live(), ports.join(u',')) + line));
        const engine::AliasSettings settings = engine::resolveAlias(QStringLiteral("book"));
        engine::detail::HostOrder order(7);
        for (int i = 0; i < 20; ++i) {
            TestClock clock;
            TestResolver resolver(clock, {});
            const Attempt r = connectWith(settings, clock, resolver, 4s, &order);
            ASSERT_TRUE(r.error) << describe(r);
            EXPECT_EQ(triedOrder(r.error->message(), cases[0].marks), std::vector<int>({0, 1, 2})) << describe(r);
        }
    }
}

// With prefer-standby, whichever comes first, the standby serves; the primary only when no
// standby answers.
TEST(RandomOrder, AStandbyIsPreferredWhateverTheOrder)
{
    REQUIRE_SERVER();
    if (!PgServer::standby().available())
        GTEST_SKIP() << "no standby (scripts/test starts one)";
    PgFixture f;
    f.exec(UserTable + "INSERT INTO user_info VALUES ('alice', 'Pass01', 2);");
    f.waitForStandby(PgServer::standby());
    const SilentPort closed(false);
    const QString primary = live(), standby = QString::fromStdString(PgServer::standby().host);
    const auto on = [&](const Attempt &r, const QString &host) {
        return r.driver && r.driver->description().startsWith(QStringLiteral("PostgreSQL server ") + host + u' ');
    };
    engine::detail::HostOrder order(42);
    int primaryFirst = 0;
    for (int i = 0; i < 12; ++i) {
        // The order the connector draws: the same generator, one shuffle of the two.
        engine::detail::HostOrder copy = order;
        std::array<int, 2> drawn{0, 1};
        std::shuffle(drawn.begin(), drawn.end(), copy);
        primaryFirst += drawn[0] == 0;
        f.writeAliases(f.sectionWith(QStringLiteral("host = %1,%2\nport = %3\ntarget_session_attrs = prefer-standby\n"
                                                    "load_balance_hosts = random\n")
                                         .arg(primary, standby, port())));
        TestClock clock;
        TestResolver resolver(clock, {});
        const Attempt r = connectWith(engine::resolveAlias(QStringLiteral("book")), clock, resolver, 5s, &order);
        EXPECT_TRUE(on(r, standby)) << describe(r);
    }
    EXPECT_GT(primaryFirst, 0);
    EXPECT_LT(primaryFirst, 12);
    // No standby: the primary, whichever comes first.
    f.writeAliases(f.sectionWith(QStringLiteral("host = %1,%2\nport = %3,%4\ntarget_session_attrs = prefer-standby\n"
                                                "load_balance_hosts = random\n")
                                     .arg(primary, primary, QString::number(closed.port()), port())));
    const engine::AliasSettings settings = engine::resolveAlias(QStringLiteral("book"));
    for (int i = 0; i < 6; ++i) {
        TestClock clock;
        TestResolver resolver(clock, {});
        const Attempt r = connectWith(settings, clock, resolver, 5s, &order);
        EXPECT_TRUE(on(r, primary)) << describe(r);
    }
}

// One deadline across the shuffled list: a silent host holds its share of the time left when
// its turn comes and no more, wherever it comes; silent hosts alone refuse at the deadline,
// each having had its share.
TEST(RandomOrder, TheDeadlineHoldsAcrossTheShuffledList)
{
    REQUIRE_SERVER();
    PgFixture f;
    const SilentPort silent, silent2, silent3;
    engine::detail::HostOrder order(5);
    f.writeAliases(f.sectionWith(QStringLiteral("host = %1,%1\nport = %2,%3\nload_balance_hosts = random\n")
                                     .arg(live(), QString::number(silent.port()), port())));
    const engine::AliasSettings settings = engine::resolveAlias(QStringLiteral("book"));
    int silentFirst = 0, liveFirst = 0;
    for (int i = 0; i < 10; ++i) {
        TestClock clock;
        TestResolver resolver(clock, {});
        const Attempt r = connectWith(settings, clock, resolver, 4s, &order);
        ASSERT_TRUE(r.driver) << describe(r);
        EXPECT_LE(seconds(r.waited), 2.0 + seconds(r.realTime));
        if (seconds(r.waited) >= 1.99)
            ++silentFirst;
        else if (clock.skipped() == Clock::duration::zero())
            ++liveFirst;
    }
    EXPECT_GT(silentFirst, 0);
    EXPECT_GT(liveFirst, 0);
    EXPECT_EQ(silentFirst + liveFirst, 10);

    f.writeAliases(f.sectionWith(QStringLiteral("host = %1,%1,%1\nport = %2,%3,%4\nload_balance_hosts = random\n")
                                     .arg(live(), QString::number(silent.port()), QString::number(silent2.port()),
                                          QString::number(silent3.port()))));
    const engine::AliasSettings allSilent = engine::resolveAlias(QStringLiteral("book"));
    for (int i = 0; i < 3; ++i) {
        TestClock clock;
        TestResolver resolver(clock, {});
        const Attempt r = connectWith(allSilent, clock, resolver, 3s, &order);
        ASSERT_TRUE(r.error) << describe(r);
        EXPECT_EQ(r.error->cause(), engine::Error::Cause::Deadline) << describe(r);
        EXPECT_GE(seconds(r.waited), 3.0);
        EXPECT_LE(seconds(r.waited), 3.0 + seconds(r.realTime));
        EXPECT_EQ(r.error->message().count(QStringLiteral("failed: no answer within 1.0 s")), 3) << describe(r);
    }
}

// The key is checked as the others are: the file, the line, the value quoted, the nearest
// valid one.
TEST(RandomOrder, TheKeyIsValidated)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("aliases.ini"));
    const std::string at = file.toStdString() + ":5: alias \"book\": load_balance_hosts = ";
    const std::string values = " is not disable or random";
    const std::vector<std::pair<QByteArray, std::string>> cases = {
        {"rand", "\"rand\"" + values + " (did you mean random?)"},
        {"Random", "\"Random\"" + values + " (did you mean random? values are case-sensitive)"},
        {"disabled", "\"disabled\"" + values + " (did you mean disable?)"},
        {"\"random \"", "\"random \"" + values + " (did you mean random?)"},
        {"on", "\"on\"" + values},
        {"1", "\"1\"" + values},
        {"random", ""},
        {"disable", ""},
        {"\"random\"", ""},
    };
    for (const auto &[value, message] : cases) {
        SCOPED_TRACE(value.toStdString());
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write("[book]\ndriver = postgresql\ndbname = d\nhost = a,b\nload_balance_hosts = " + value + "\n");
        out.close();
        try {
            engine::aliasFromFile(file, QStringLiteral("book"));
            EXPECT_EQ(message, "") << "accepted";
        } catch (const engine::Error &e) {
            EXPECT_EQ(e.message().toStdString(), at + message);
        }
    }
}

// ---- one lookup on the wire

std::string users() { return UserTable + "INSERT INTO user_info VALUES ('alice', 'Pass01', 2);"; }

// A lookup sends its statements in one flush, the catalogue's and the key's together, and
// waits for their answers after it: one round trip, as libpq's own lookup makes. A second key
// lookup on the open table is one more.
TEST(Wire, OneFlushForALookup)
{
    REQUIRE_SERVER();
    PgFixture f;
    f.exec(users() + "INSERT INTO user_info VALUES ('bob', 'B-1', 5);");
    engine::detail::PgTraffic &traffic = engine::detail::pgTraffic();
    const long before = traffic.flushes;
    engine::TTable table;
    table.setDatabaseName(QStringLiteral("book"));
    table.setTableName(QStringLiteral("user_info"));
    table.Open();
    EXPECT_EQ(traffic.flushes - before, 0);
    table.SetKey();
    table.FieldByName(QStringLiteral("姓名")).setAsString(QStringLiteral("alice"));
    ASSERT_TRUE(table.GotoKey());
    EXPECT_EQ(traffic.flushes - before, 1);
    EXPECT_EQ(table.FieldByName(QStringLiteral("等级")).AsInteger(), 2);
    table.SetKey();
    table.FieldByName(QStringLiteral("姓名")).setAsString(QStringLiteral("bob"));
    ASSERT_TRUE(table.GotoKey());
    EXPECT_EQ(traffic.flushes - before, 2);
    EXPECT_EQ(table.FieldByName(QStringLiteral("学生证号")).AsString(), u"B-1");
}

// Every wait on a real server's socket, the connector's and the connection's, goes through the
// waiter of the bounds: the one seam a test drives them through.
TEST(Wire, EveryWaitOnTheServerIsTheBoundsWaiters)
{
    REQUIRE_SERVER();
    PgFixture f;
    f.exec(users());
    struct Counting final : engine::detail::Waiter
    {
        int waits = 0;
        int wait(pollfd *sockets, int count, const Deadline &until, int sliceMs) override
        {
            ++waits;
            return engine::detail::Waiter::system().wait(sockets, count, until, sliceMs);
        }
    } waiter;
    const auto driver = engine::detail::connect(engine::resolveAlias(QStringLiteral("book")), engine::Access::ReadOnly,
                                                engine::detail::Bounds::lookup(Deadline::after(5s)).waitingWith(waiter));
    const int connecting = waiter.waits;
    EXPECT_GT(connecting, 0) << "the connector waited past the waiter";
    engine::detail::PgTraffic &traffic = engine::detail::pgTraffic();
    const long before = traffic.waits;
    int rows = 0;
    driver->query(QStringLiteral("SELECT \"姓名\" FROM user_info"), {}, [&](engine::detail::Row &&) { return ++rows > 0; });
    EXPECT_EQ(rows, 1);
    EXPECT_GT(traffic.waits - before, 0);
    EXPECT_EQ(waiter.waits - connecting, traffic.waits - before) << "the connection waited past the waiter";
}

// Whatever leaves a read transaction before its sync point (here the caller's own code, with an
// engine error or any other exception) leaves the connection broken: the next statement is
// refused at once rather than reading the results that the last one left.
TEST(Wire, APipelineLeftHalfReadBreaksTheConnection)
{
    REQUIRE_SERVER();
    PgFixture f;
    f.exec(users() + "INSERT INTO user_info VALUES ('bob', 'B-1', 5);");
    const std::vector<std::function<void()>> throws = {
        [] { throw engine::Error(QStringLiteral("a row the caller cannot take")); },
        [] { throw std::runtime_error("out of room"); },
    };
    for (const auto &thrower : throws) {
        const auto driver = engine::detail::connect(engine::resolveAlias(QStringLiteral("book")), engine::Access::ReadOnly,
                                                    engine::detail::Bounds::lookup(Deadline::after(5s)));
        EXPECT_ANY_THROW(driver->query(QStringLiteral("SELECT \"姓名\" FROM user_info"), {}, [&](engine::detail::Row &&) {
            thrower();
            return true;
        }));
        QElapsedTimer timer;
        timer.start();
        try {
            driver->query(QStringLiteral("SELECT 1"), {}, {});
            ADD_FAILURE() << "the broken connection took a statement";
        } catch (const engine::Error &e) {
            EXPECT_TRUE(e.message().contains(QStringLiteral("left in the middle"))) << e.message().toStdString();
        }
        EXPECT_LT(timer.elapsed(), 1000);
    }
}

} // namespace
