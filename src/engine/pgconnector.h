#pragma once

// Connecting to a PostgreSQL server of an alias's host list within one deadline: the targets
// (hosts, their addresses and ports, from the settings or a service of libpq's service file),
// host names looked up through a resolver that the wait does not depend on, the host chosen in
// list order with each its share of the time left, busy servers tried again after a back-off,
// and the reason a password was not found. The walk over the list is written down as its phases
// and moves, with what it holds to, in pgconnector.cpp (Phase, Move); every wait on a server's
// socket goes through the bounds' Waiter (waiter.h).

#include "engine/driver.h"
#include "engine/pgdiagnosis.h"
#include "engine/pglibrary.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace engine::detail {

// Looks host names up for the connector. The connector waits for each answer until the host's
// share of the deadline, by the deadline's clock, whatever the resolver does.
class Resolver
{
public:
    // A name's numeric addresses, or why there are none.
    struct Answer
    {
        QStringList addresses;
        QString error;
    };
    using Callback = std::function<void(Answer)>;

    virtual ~Resolver() = default;
    // Starts looking `name` up and calls `answer` once with what it found: on any thread, even
    // before it returns; or never, for a lookup that never ends. Raises engine::Error when it
    // cannot start.
    virtual void start(const QString &name, Callback answer) = 0;

    // The system's resolver: each name on a thread of its own, left to finish by itself when
    // the connector stops waiting for it (the system's resolver cannot be stopped).
    static Resolver &system();
};

// Draws the order of the hosts and of each host's addresses for load_balance_hosts = random:
// a generator the caller may seed, as a test does to repeat a draw; the system's (one per
// thread) is seeded from the system's entropy.
// (HostOrder is declared with connectPostgresql.)
HostOrder &systemHostOrder();

// The pause after the `attempt`th round (from 0) in which every server said it was busy: it
// doubles from 25 ms with each round up to a cap of 1 s, and is drawn at random from its upper
// half, so that desks refused together do not come back together. Each retry costs a full server
// a fork and an authentication exchange: the cap keeps the retries of a crowd of desks from
// taking the processor that would answer them, and keeps a desk's wait for a freed server short.
inline constexpr std::chrono::milliseconds BackOffCap{1000};
std::chrono::milliseconds backOff(int attempt);

// Why libpq found no password in the file it looked in, in the order libpq looks: a file that is
// not there, one that group or others may read (which libpq passes over), one this user may not
// read, or one without a line for the server.
std::pair<Error::Cause, QString> passwordFileFault(const QString &path);

// The password of the first line of a password file in libpq's format that matches the server
// and the role: "host:port:database:username:password", each of the first four "*" for any value
// or the value itself, with "\\" escaping the next character (":" or "\\"); blank lines and lines
// that start with "#" are skipped. `host` is what libpq matches: the host name, the address where
// only hostaddr names the server, "localhost" for a socket folder or no host; `port` is "5432"
// where none is set. Nothing when no line matches.
std::optional<QString> passwordFromFile(const QByteArray &text, const QString &host, const QString &port,
                                        const QString &database, const QString &user);

// A password file the engine reads itself (the settings' passfile), so that it may be readable by
// a group: its text, or why it cannot be used. Taken: a file that only its owner may read, or
// root's with at most u=rw,g=r (0640), as libpq takes a key file.
struct PasswordFile
{
    std::optional<QByteArray> text;
    Error::Cause fault = Error::Cause::NoPassword;
    QString why;   // when text is nothing
};
PasswordFile readPasswordFile(const QString &path);

// libpq's service files that the engine reads, in order: the user's ~/.pg_service.conf, then
// the system's pg_service.conf (PGSERVICEFILE and PGSYSCONFDIR are not read); for settings read
// from the system file alone (AliasSettings::guarded), the system's only.
QStringList serviceFiles(bool guarded = false);
// The settings with what their service, if they name one, gives where they leave a key out, as
// libpq would. Raises engine::Error for a service that cannot be read, or that no file defines.
AliasSettings withService(const AliasSettings &settings);

class PgConnector
{
public:
    // Raises engine::Error for a service that cannot be read. With load_balance_hosts = random,
    // `order` draws the order of the hosts for each connect().
    PgConnector(const AliasSettings &settings, Access access, const Bounds &bounds, Resolver &resolver,
                HostOrder &order = systemHostOrder());
    ~PgConnector();
    PgConnector(const PgConnector &) = delete;
    PgConnector &operator=(const PgConnector &) = delete;

    // Connects to the first host of the list (in the list's order, or with load_balance_hosts =
    // random in an order drawn for this call, each host's addresses too) that answers as
    // target_session_attrs asks, within
    // the deadline of the bounds: a host that is down, silent, unresolved or cannot serve
    // (a pooler without a server, a server shutting down) is passed over for the next; a busy
    // host is tried again after a back-off; only the database's own verdict (a wrong password,
    // no such database) ends the attempt at once. The connection is the caller's. Raises
    // engine::Error with every host's account.
    PGconn *connect();
    // After the host last connected to could not serve (`why`; `heldToBound`: it held what was
    // asked until its bound): the hosts after it, within the same deadline. Raises engine::Error
    // as connect() does, whose details() say that a host could not serve.
    PGconn *connectNext(const QString &why, bool heldToBound);
    // By when the host last connected to should have served a lookup: its share of the time
    // left when it connected.
    const Deadline &serveBy() const;
    // The host last connected to, as messages name it.
    QString connectedTo() const;
    // The moves of the walk since the last connect(), each with its reason ("NextHost: ..."),
    // for a reader of a test's failure.
    QStringList moves() const;
    // The settings' password (or the service's), and the values the messages show anyway.
    const Secret &secret() const;

private:
    struct State;
    std::unique_ptr<State> d;
};

} // namespace engine::detail
