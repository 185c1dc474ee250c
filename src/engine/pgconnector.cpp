#include "engine/pgconnector.h"

#include "engine/error.h"
#include "engine/waiter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#define poll WSAPoll
#else
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <system_error>

#ifndef LOGINGATE_PG_SYSCONFDIR
#define LOGINGATE_PG_SYSCONFDIR "/etc/postgresql-common"
#endif

namespace engine::detail {

namespace {

// One server to try: a host name (kept for TLS and the password file), the address to reach it
// at, and its port; an empty field is left to libpq.
struct Target
{
    QString host;
    QString address;
    QString port;

    // "at "host" (address), port P", as libpq words a server.
    QString at() const
    {
        return QStringLiteral("at \"%1\"%2, port %3")
            .arg(host.isEmpty() ? address : host,
                 address.isEmpty() || address == host ? QString() : QStringLiteral(" (%1)").arg(address), port);
    }
};

class SystemResolver final : public Resolver
{
public:
    void start(const QString &name, Callback answer) override
    {
        try {
            startDetached([name = name.toUtf8(), answer = std::move(answer)] { answer(lookUp(name)); });
        } catch (const std::system_error &) {
            throw Error(QStringLiteral("cannot start resolving %1: no thread").arg(name));
        }
    }

private:
    static Answer lookUp(const QByteArray &name)
    {
        Answer answer;
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *list = nullptr;
        if (const int rc = ::getaddrinfo(name.constData(), nullptr, &hints, &list); rc != 0) {
            answer.error = QString::fromLocal8Bit(::gai_strerror(rc));
            return answer;
        }
        for (const addrinfo *a = list; a; a = a->ai_next) {
            char text[NI_MAXHOST];
            if (::getnameinfo(a->ai_addr, socklen_t(a->ai_addrlen), text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0
                && !answer.addresses.contains(QString::fromLatin1(text)))
                answer.addresses << QString::fromLatin1(text);
        }
        ::freeaddrinfo(list);
        return answer;
    }
};

using Entries = std::vector<std::pair<QString, QString>>;

// The entries of the service in one service file, read as libpq reads them: "[name]" starts a
// service, "key=value" lines (no blanks around the "="), "#" comments. Nothing when the file or
// the service is not there.
std::optional<Entries> readService(const QString &file, const QString &name)
{
    QFile f(file);
    if (!QFileInfo(file).isFile() || !f.open(QIODevice::ReadOnly))
        return std::nullopt;
    const auto bad = [&](int line, const QString &why) {
        return Error(QStringLiteral("cannot connect to PostgreSQL: service file \"%1\", line %2: %3").arg(file).arg(line).arg(why));
    };
    std::optional<Entries> entries;
    int number = 0;
    for (const QByteArray &raw : f.readAll().split('\n')) {
        ++number;
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith(u'#'))
            continue;
        if (line.startsWith(u'[')) {
            if (entries)
                break;
            if (line.mid(1).startsWith(name + u']'))
                entries.emplace();
            continue;
        }
        if (!entries)
            continue;
        // An LDAP line looks the service up over the network, with no bound.
        if (line.startsWith(QStringLiteral("ldap")))
            throw bad(number, QStringLiteral("an LDAP lookup, which the engine does not make"));
        const qsizetype eq = line.indexOf(u'=');
        const QString key = line.left(eq);
        if (eq <= 0 || key.contains(u' ') || key.contains(u'\t'))
            throw bad(number, QStringLiteral("not a line key=value"));
        if (key == u"service")
            throw bad(number, QStringLiteral("a service within a service"));
        entries->emplace_back(key, line.mid(eq + 1));
    }
    return entries;
}

// libpq's own check of the keys and values, as a connection string would give them.
void checkEntries(const Entries &entries, const QString &file, const QString &name)
{
    QString conninfo;
    for (const auto &[key, value] : entries) {
        QString quoted = value;
        quoted.replace(u'\\', QStringLiteral("\\\\")).replace(u'\'', QStringLiteral("\\'"));
        conninfo += key + QStringLiteral("='") + quoted + QStringLiteral("' ");
    }
    char *error = nullptr;
    PQconninfoOption *options = pq().PQconninfoParse(conninfo.toUtf8().constData(), &error);
    if (options) {
        pq().PQconninfoFree(options);
        return;
    }
    const QString why = error ? QString::fromUtf8(error).trimmed() : QStringLiteral("out of memory");
    if (error)
        pq().PQfreemem(error);
    throw Error(QStringLiteral("cannot connect to PostgreSQL: service \"%1\" in %2: %3").arg(name, file, why));
}

// The entries of a service of libpq's service files (serviceFiles()).
Entries serviceEntries(const QString &name, bool guarded)
{
    const QStringList files = serviceFiles(guarded);
    for (const QString &file : files) {
        if (std::optional<Entries> entries = readService(file, name)) {
            checkEntries(*entries, file, name);
            return *entries;
        }
    }
    throw Error(QStringLiteral("cannot connect to PostgreSQL: definition of service \"%1\" not found in %2")
                    .arg(name, files.join(QStringLiteral(" or "))),
                Error::Cause::NoService);
}

// The host and port a password file's line is matched with, as libpq matches them.
QString passwordHost(const Target &t)
{
    if (t.host.isEmpty())
        return t.address.isEmpty() ? QStringLiteral("localhost") : t.address;
    if (t.host.startsWith(u'/') || t.host.startsWith(u'@'))
        return QStringLiteral("localhost");
    return t.host;
}

QString passwordPort(const Target &t)
{
    return t.port.isEmpty() ? QStringLiteral("5432") : t.port;
}

bool isFileKey(const QString &key)
{
    return key == u"sslrootcert" || key == u"sslcert" || key == u"sslkey" || key == u"sslcrl" || key == u"passfile";
}

} // namespace

QStringList serviceFiles(bool guarded)
{
    const QString system = QStringLiteral(LOGINGATE_PG_SYSCONFDIR "/pg_service.conf");
    if (guarded)
        return {system};
    return {QDir::homePath() + QStringLiteral("/.pg_service.conf"), system};
}

AliasSettings withService(const AliasSettings &s)
{
    const QString service = s.valueOr(QStringLiteral("service"), {});
    if (service.isEmpty())
        return s;
    const EnglishMessages english;
    AliasSettings with = s;
    for (const auto &[key, value] : serviceEntries(service, s.guarded))
        with.values.emplace(key, value);
    return with;
}

Resolver &Resolver::system()
{
    static SystemResolver resolver;
    return resolver;
}

HostOrder &systemHostOrder()
{
    thread_local HostOrder order{std::random_device{}()};
    return order;
}

std::chrono::milliseconds backOff(int attempt)
{
    thread_local std::mt19937 random{std::random_device{}()};
    const int ceiling = std::min(int(BackOffCap.count()), 25 << std::clamp(attempt, 0, 6));
    return std::chrono::milliseconds(std::uniform_int_distribution<int>(ceiling / 2, ceiling)(random));
}

namespace {

// One field of a password file's line against a value: "*" takes any, otherwise the field's
// characters, with "\\" escaping the next, must spell the value. Moves `at` past the field and
// its ":"; false when the line ends before the field does or the field does not match.
bool fieldMatches(QStringView line, qsizetype &at, QStringView value)
{
    if (line.mid(at).startsWith(QStringLiteral("*:"))) {
        at += 2;
        return true;
    }
    qsizetype v = 0;
    bool same = true;
    while (at < line.size() && line[at] != u':') {
        if (line[at] == u'\\' && at + 1 < line.size())
            ++at;
        same = same && v < value.size() && line[at] == value[v];
        ++v;
        ++at;
    }
    if (at >= line.size())
        return false;
    ++at;   // the ":"
    return same && v == value.size();
}

} // namespace

std::optional<QString> passwordFromFile(const QByteArray &text, const QString &host, const QString &port,
                                        const QString &database, const QString &user)
{
    for (const QByteArray &raw : text.split('\n')) {
        QString line = QString::fromUtf8(raw);
        if (line.endsWith(u'\r'))
            line.chop(1);
        if (line.isEmpty() || line.startsWith(u'#'))
            continue;
        qsizetype at = 0;
        if (!fieldMatches(line, at, host) || !fieldMatches(line, at, port) || !fieldMatches(line, at, database)
            || !fieldMatches(line, at, user))
            continue;
        QString password;
        for (; at < line.size(); ++at) {
            if (line[at] == u'\\' && at + 1 < line.size())
                ++at;
            password += line[at];
        }
        return password;
    }
    return std::nullopt;
}

#ifdef Q_OS_UNIX
namespace {

// All of an open file's bytes; nothing when a read fails.
std::optional<QByteArray> readWhole(int fd)
{
    QByteArray bytes;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            return bytes;
        bytes.append(buffer, n);
    }
}

// The password file, opened: passed over when it is not a file, or when others than its owner
// may read or change it (but for root's, which its group may read); its text otherwise.
PasswordFile readOpenPasswordFile(int fd, const QString &path)
{
    PasswordFile file;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        file.fault = Error::Cause::NoPasswordFile;
        file.why = QStringLiteral("the password file %1 is not a file").arg(path);
        return file;
    }
    const mode_t access = st.st_mode & 0777;
    const bool ownerOnly = (access & 077) == 0;
    const bool rootsForItsGroup = st.st_uid == 0 && (access & ~mode_t(0640)) == 0;
    if (!ownerOnly && !rootsForItsGroup) {
        file.fault = Error::Cause::PasswordFileOpen;
        file.why = QStringLiteral("the password file %1 is passed over: others than its owner may read or change it "
                                  "(mode %2); make it u=rw (0600), or owned by root with u=rw,g=r (0640) and a group "
                                  "of its own")
                       .arg(path)
                       .arg(access, 4, 8, QLatin1Char('0'));
        return file;
    }
    file.text = readWhole(fd);
    if (!file.text) {
        file.fault = Error::Cause::PasswordFileUnreadable;
        file.why = QStringLiteral("the password file %1 cannot be read by this user").arg(path);
    }
    return file;
}

} // namespace
#endif

PasswordFile readPasswordFile(const QString &path)
{
#ifdef Q_OS_UNIX
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        PasswordFile file;
        const bool missing = errno == ENOENT || errno == ENOTDIR;
        file.fault = missing ? Error::Cause::NoPasswordFile : Error::Cause::PasswordFileUnreadable;
        file.why = missing ? QStringLiteral("the password file %1 does not exist").arg(path)
                           : QStringLiteral("the password file %1 cannot be read by this user").arg(path);
        return file;
    }
    const struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    return readOpenPasswordFile(fd, path);
#else
    PasswordFile file;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        file.fault = f.exists() ? Error::Cause::PasswordFileUnreadable : Error::Cause::NoPasswordFile;
        file.why = QStringLiteral("the password file %1 cannot be read: %2").arg(path, f.errorString());
        return file;
    }
    file.text = f.readAll();
    return file;
#endif
}

std::pair<Error::Cause, QString> passwordFileFault(const QString &path)
{
    const QFileInfo file(path);
    if (!file.exists() || !file.isFile())
        return {Error::Cause::NoPasswordFile, QStringLiteral("the password file %1 does not exist").arg(path)};
    if (file.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther
                              | QFile::WriteOther | QFile::ExeOther))
        return {Error::Cause::PasswordFileOpen,
                QStringLiteral("libpq passed over the password file %1: group or others may read it").arg(path)};
    if (!file.isReadable())
        return {Error::Cause::PasswordFileUnreadable,
                QStringLiteral("the password file %1 cannot be read by this user").arg(path)};
    return {Error::Cause::NoPassword,
            QStringLiteral("no line for this host, port, database and user in %1").arg(path)};
}

namespace {

// The walk of one connect() over the host list, as phases and the moves between them; the
// transition function (State::take) is fed the events that end each wait, and every move says
// why it is made. What the walk holds to:
// - The entries (the list's hosts) have their turns in the list's order, or in the order drawn
//   for this connect(); an entry's addresses in the order its name gave them (or drawn). In a
//   round every entry has one turn, none twice: connectNext() goes on after the host that served.
// - A turn starts with its share of the time left: the time left divided among the entry and
//   those after it, the last having all of it; its addresses divide the entry's share so. A
//   name is waited for within that share, in the first round only.
// - A host that is down, silent, unresolved, busy or cannot serve passes the turn on (NextAddress,
//   NextHost); only the database's verdict (Verdict) or a stop (Stopped) ends the attempt while
//   hosts are left to try.
// - prefer-standby: the first pass takes a standby only; the hosts that answered as others are
//   tried again in a second pass (StandbySecondPass), in the order they answered, within the
//   time left.
// - A round that found no host but a busy one is followed by another (Retry) after a back-off
//   (BackOff) that ends by the deadline; otherwise, and at the deadline, the attempt refuses
//   (OutOfHosts), with every host's account.
enum class Phase {
    Resolving,    // waiting for the name of the entry whose turn it is
    Connecting,   // connecting to the target whose turn it is, within its share
    Serving,      // the caller has the connection
    BackingOff,   // pausing after a round in which a host was busy
    Failed,       // refused: the verdict, a stop, or no host left
};
enum class Move { FirstHost, NextAddress, NextHost, Addresses, StandbySecondPass, Served, BackOff, Retry, Verdict, Stopped, OutOfHosts };
// prefer-standby's two passes over the list.
enum class StandbyPass { LookingForStandby, TakingAnyOther };

const char *moveName(Move m)
{
    switch (m) {
    case Move::FirstHost: return "FirstHost";
    case Move::NextAddress: return "NextAddress";
    case Move::NextHost: return "NextHost";
    case Move::Addresses: return "Addresses";
    case Move::StandbySecondPass: return "StandbySecondPass";
    case Move::Served: return "Served";
    case Move::BackOff: return "BackOff";
    case Move::Retry: return "Retry";
    case Move::Verdict: return "Verdict";
    case Move::Stopped: return "Stopped";
    case Move::OutOfHosts: return "OutOfHosts";
    }
    return "?";
}

// What ended a wait of the walk.
struct Event
{
    enum Kind {
        SocketReady,    // the server answered the target: `answer` says how
        NameAnswered,   // the resolver answered the entry's name: `name`
        TimeReached,    // the wait's end came first: the target's share, the name's, the pause's
        StopAsked,      // the stop flag was set
    } kind;
    enum Answer { Connected, Busy, CannotServe, NotAStandby, Verdict } answer = Connected;
    Event(Kind k, Answer a = Connected) : kind(k), answer(a) {}

    PGconn *conn = nullptr;                  // Connected: the caller's
    QString said;                            // what the server or libpq said, for the account
    QStringList codes;                       // its SQLSTATEs
    Error::Cause cause = Error::Cause::Other;   // Verdict
    QString why;                             // Verdict: a line more for the account
    std::optional<Resolver::Answer> name;    // NameAnswered
    Clock::duration waited{};                // TimeReached: how long the target or name was waited for
    bool made = false;                       // the connection was made before the server's answer
};

} // namespace

struct PgConnector::State
{
    State(const Bounds &b, Resolver &r, HostOrder &o)
        : deadline(b.connecting()), resolver(r), order(o), waiter(b.waiter()), stop(b.stop())
    {
    }

    // A server of the list, and whether its host name is to be looked up.
    struct Entry
    {
        Target target;
        bool resolving;
    };
    // What the resolver answered, by name; shared with its threads, which may outlive the
    // connector.
    struct Names
    {
        std::mutex mutex;
        std::condition_variable changed;
        std::map<QString, std::optional<Resolver::Answer>> answers;
    };
    // The last round in which a server said it was busy: its SQLSTATE, and what that round said
    // (a last round that the deadline cut short says only that).
    struct Busy
    {
        QString sqlState;
        int round;
        QStringList account;
        Error::Details found;
    };

    Deadline deadline;
    Resolver &resolver;
    HostOrder &order;
    Waiter &waiter;   // every wait on a server's socket
    bool shuffled = false;   // load_balance_hosts = random
    const std::atomic<bool> *stop;   // set from a signal handler: the waits look at it in slices
    bool writing = false;
    Secret secret;
    std::vector<std::pair<QByteArray, QByteArray>> fixed;   // the connection parameters but the server's
    // The settings' passfile, which the engine reads itself and libpq does not see, and what a
    // line of it is matched with besides the server.
    std::optional<PasswordFile> passwords;
    QString passwordsPath;
    QString database, user;
    std::vector<Entry> entries;
    QByteArray attrs;
    bool preferStandby = false;
    std::shared_ptr<Names> names;
    std::map<QString, Clock::duration> waited;   // how long each name was waited for

    // The walk: its phase, the round, the turn under way, and what each server said.
    Phase phase = Phase::Failed;
    QStringList moves;   // each move of the last connect(), with its reason
    int round = 0;
    size_t entry = 0;   // the next entry to have its turn
    StandbyPass pass = StandbyPass::LookingForStandby;
    std::deque<Target> targets;   // the addresses of the current entry still to try
    std::optional<Deadline> entryShare;
    Target current;   // the target (or the entry, while Resolving) whose turn it is
    std::optional<Deadline> currentShare;
    std::vector<Target> others;   // prefer-standby: answered in the first pass, not as a standby
    QStringList account;
    Error::Details found;   // what the account says of the hosts beyond the cause, for the error's details()
    QStringList codes;
    // Whether every host of this round failed before a connection was made (nothing listens),
    // and whether any did: a name that did not resolve, or a host that answered, says otherwise.
    bool unreachedOnly = true;
    bool unreached = false;
    std::optional<Busy> busy;
    std::optional<Error> failure;   // Failed
    PGconn *served = nullptr;       // Serving: the connection not yet handed over
    std::optional<Deadline> serveBy;
    Target connected;

    // A wait that may be stopped ends within this slice of the flag being set.
    static constexpr std::chrono::milliseconds StopSlice{100};
    // The end of the next slice of a wait until `until`.
    Clock::time_point slice(Clock::time_point until) const
    {
        return stop ? std::min(until, deadline.clock().now() + StopSlice) : until;
    }
    bool stopAsked() const { return stop && stop->load(); }

    void takePasswordFile(const AliasSettings &s, const AliasSettings &where);
    void gatherSecret(const AliasSettings &where);
    void startNames();
    void resetRound();
    void tell(const QString &line);
    Phase moveTo(Phase next, Move move, const char *reason);
    Phase take(const Event &e);
    Phase answered(const Event &e);
    Phase named(const Event &e);
    Phase passOn();
    Phase openEntry();
    Phase takeTarget();
    PGconn *run();
    Event awaitName();
    Event pause();
    PGconn *startConnection(const Target &t);
    std::optional<Event> awaitSocket(PGconn *conn, PostgresPollingStatusType state, const Deadline &share,
                                     Clock::time_point since);
    Event attempt(const Target &t, const Deadline &share);
    Event answerOf(PGconn *conn);
    std::vector<std::pair<const char *, QByteArray>> parameters(const Target &t) const;
    Error finalError() const;
    QString passfile(PGconn *conn) const;
};

PgConnector::PgConnector(const AliasSettings &s, Access access, const Bounds &bounds, Resolver &resolver,
                         HostOrder &order)
    : d(std::make_unique<State>(bounds, resolver, order))
{
    d->writing = access != Access::ReadOnly;
    const AliasSettings where = withService(s);
    const std::map<QString, QString> &values = where.values;
    for (const AliasSettings::Server &server : where.servers()) {
        // A socket folder, or a name that is already an address, needs no looking up.
        const bool resolving = server.address.isEmpty() && !server.host.startsWith(u'/') && !server.host.startsWith(u'@')
            && !isNumericAddress(server.host);
        d->entries.push_back({{server.host, server.address, server.port}, resolving});
    }
    if (d->entries.empty())
        d->entries.push_back({{{}, {}, where.list(QStringLiteral("port")).value(0)}, false});

    static const std::set<QString> notPassed = {
        QStringLiteral("host"), QStringLiteral("hostaddr"), QStringLiteral("port"), QStringLiteral("service"),
        QStringLiteral("connect_timeout"), QStringLiteral("target_session_attrs"), QStringLiteral("client_encoding"),
        QStringLiteral("application_name"), QStringLiteral("passfile"), QStringLiteral("load_balance_hosts")};
    for (const auto &[key, value] : values) {
        if (value.isEmpty() || notPassed.count(key))
            continue;
        d->fixed.emplace_back(key.toUtf8(), s.values.count(key) && isFileKey(key) ? QFile::encodeName(s.filePath(key))
                                                                                   : value.toUtf8());
    }
    d->takePasswordFile(s, where);
    if (s.guarded && systemSettingsOnly()) {
        for (const char *key : {"sslcert", "sslkey", "sslrootcert", "sslcrl"}) {
            if (!values.count(QString::fromLatin1(key)))
                d->fixed.emplace_back(key, QByteArray("/nonexistent/.postgresql/") + key);
        }
    }
    // GSSAPI encryption would be negotiated, synchronously, whenever the desk holds a ticket.
    if (!values.count(QStringLiteral("gssencmode")))
        d->fixed.emplace_back("gssencmode", "disable");
    d->fixed.emplace_back("client_encoding", "UTF8");
    d->fixed.emplace_back("application_name", "logingate");
    // The administration tool writes only where writes are taken, whatever the alias says.
    const auto attrs = values.find(QStringLiteral("target_session_attrs"));
    d->attrs = d->writing ? QByteArray("read-write") : attrs != values.end() ? attrs->second.toUtf8() : QByteArray("any");
    d->preferStandby = d->attrs == "prefer-standby";
    d->shuffled = where.valueOr(QStringLiteral("load_balance_hosts"), {}) == u"random";

    d->gatherSecret(where);
}

PgConnector::~PgConnector() = default;

// libpq passes over a password file that its group may read, as the desks' is (readable by the
// lookup helper's group alone): the engine reads the settings' passfile itself, and hands libpq
// the password.
void PgConnector::State::takePasswordFile(const AliasSettings &s, const AliasSettings &where)
{
    if (const QString passfile = where.valueOr(QStringLiteral("passfile"), {}); !passfile.isEmpty()) {
        passwordsPath = s.values.count(QStringLiteral("passfile")) ? s.filePath(QStringLiteral("passfile")) : passfile;
        passwords = readPasswordFile(passwordsPath);
        user = where.valueOr(QStringLiteral("user"), {});
#ifdef Q_OS_UNIX
        if (user.isEmpty()) {
            if (const passwd *pw = ::getpwuid(::geteuid()))
                user = QString::fromLocal8Bit(pw->pw_name);
        }
#endif
        database = where.valueOr(QStringLiteral("dbname"), user);
        // Where the file has no line for a server, libpq looks in no other file either.
        fixed.emplace_back("passfile", "/nonexistent/.pgpass");
    } else if (s.guarded && systemSettingsOnly()) {
        // The lookup helper takes nothing from the home folder of whoever runs it, which libpq
        // finds by the user's entry and not by HOME. (Under the lock alone, an administrator's
        // command still reads the administrator's own ~/.pgpass, for [book_admin].)
        fixed.emplace_back("passfile", "/nonexistent/.pgpass");
    }
}

// The passwords that the messages never show: the settings' and the password file's lines for
// the hosts.
void PgConnector::State::gatherSecret(const AliasSettings &where)
{
    if (const QString password = where.valueOr(QStringLiteral("password"), {}); !password.isEmpty()) {
        QStringList shown = {where.valueOr(QStringLiteral("user"), {}), where.valueOr(QStringLiteral("dbname"), {})};
        for (const Entry &e : entries)
            shown << e.target.host;
        secret = Secret(password, shown);
    }
    if (passwords && passwords->text) {
        QStringList shown = {user, database};
        for (const Entry &e : entries) {
            shown << e.target.host;
            if (const auto p = passwordFromFile(*passwords->text, passwordHost(e.target), passwordPort(e.target),
                                                database, user))
                secret.add(*p);
        }
        if (where.valueOr(QStringLiteral("password"), {}).isEmpty())
            secret.setShown(shown);
    }
}

PGconn *PgConnector::connect()
{
    // Each connection its own order, as libpq's: the desks spread over the hosts.
    if (d->shuffled)
        std::shuffle(d->entries.begin(), d->entries.end(), d->order);
    d->startNames();
    d->round = 0;
    d->busy.reset();
    d->moves.clear();
    d->resetRound();
    d->phase = d->moveTo(d->openEntry(), Move::FirstHost, "the first host of the list has its turn");
    return d->run();
}

PGconn *PgConnector::connectNext(const QString &why, bool heldToBound)
{
    d->tell(QStringLiteral("connection to server %1 could not serve: %2").arg(d->connected.at(), why));
    d->found.couldNotServe = true;
    d->found.heldToBound = d->found.heldToBound || heldToBound;
    d->phase = d->passOn();
    return d->run();
}

const Deadline &PgConnector::serveBy() const
{
    return d->serveBy ? *d->serveBy : d->deadline;
}

QString PgConnector::connectedTo() const
{
    return d->connected.at();
}

const Secret &PgConnector::secret() const
{
    return d->secret;
}

QStringList PgConnector::moves() const
{
    return d->moves;
}

void PgConnector::State::startNames()
{
    QStringList list;
    for (const Entry &e : entries) {
        if (e.resolving && !list.contains(e.target.host))
            list << e.target.host;
    }
    if (list.isEmpty() || names)
        return;
    names = std::make_shared<Names>();
    for (const QString &name : list)
        names->answers[name];
    // Every name at once, in the order they are tried, so that a later host's is there when its turn comes.
    for (const QString &name : list) {
        resolver.start(name, [names = names, name](Resolver::Answer answer) {
            const std::lock_guard<std::mutex> lock(names->mutex);
            names->answers[name] = std::move(answer);
            names->changed.notify_all();
        });
    }
}

void PgConnector::State::resetRound()
{
    entry = 0;
    pass = StandbyPass::LookingForStandby;
    targets.clear();
    others.clear();
    account.clear();
    found = {};
    codes.clear();
    unreachedOnly = true;
    unreached = false;
}

// A line of the round's account, with what it says of a pooler in front of its server: where the
// engine reads what a pooler said, once.
void PgConnector::State::tell(const QString &line)
{
    account << line;
    found.poolerLoginFailing = found.poolerLoginFailing || poolerLoginFailing(line);
    found.poolerAuthQuery = found.poolerAuthQuery || poolerAuthQueryFailed(line);
}

Phase PgConnector::State::moveTo(Phase next, Move move, const char *reason)
{
    moves << QStringLiteral("%1: %2").arg(QLatin1StringView(moveName(move)), QLatin1StringView(reason));
    return next;
}

// Runs the walk: each phase's wait, and the move its event makes, until a host serves or the
// attempt refuses.
PGconn *PgConnector::State::run()
{
    for (;;) {
        switch (phase) {
        case Phase::Resolving:
            phase = take(awaitName());
            break;
        case Phase::Connecting:
            phase = take(attempt(current, *currentShare));
            break;
        case Phase::BackingOff:
            phase = take(pause());
            break;
        case Phase::Serving:
            return std::exchange(served, nullptr);
        case Phase::Failed:
            throw *failure;
        }
    }
}

// The transition function: the phase that the event of the current phase's wait leads to.
Phase PgConnector::State::take(const Event &e)
{
    if (e.kind == Event::StopAsked) {
        failure = Error(QStringLiteral("cannot connect to PostgreSQL: interrupted"));
        return moveTo(Phase::Failed, Move::Stopped, "a stop was asked for");
    }
    switch (phase) {
    case Phase::Resolving:
        return named(e);
    case Phase::Connecting:
        return answered(e);
    case Phase::BackingOff:
        if (deadline.passed()) {
            failure = finalError();
            return moveTo(Phase::Failed, Move::OutOfHosts, "the deadline passed in the pause");
        }
        ++round;
        resetRound();
        return moveTo(openEntry(), Move::Retry, "the pause is over: every host has its turn again");
    case Phase::Serving:
    case Phase::Failed:
        break;
    }
    return phase;
}

// Connecting: what the target's answer, or its silence, makes of the walk.
Phase PgConnector::State::answered(const Event &e)
{
    if (e.kind == Event::TimeReached) {
        account << QStringLiteral("connection to server %1 failed: no answer within %2 s").arg(current.at(), secondsText(e.waited));
        unreachedOnly = false;
        return passOn();
    }
    if (e.answer == Event::Connected) {
        served = e.conn;
        connected = current;
        const size_t after = targets.size() + (pass == StandbyPass::LookingForStandby ? entries.size() - entry : 0);
        serveBy = deadline.share(std::ptrdiff_t(after) + 1);
        return moveTo(Phase::Serving, Move::Served, "the host answered as target_session_attrs asks");
    }
    if (e.made || !e.codes.isEmpty())
        unreachedOnly = false;
    else
        unreached = true;
    tell(e.said);
    codes << e.codes;
    switch (e.answer) {
    case Event::Busy:
        busy = Busy{e.codes.isEmpty() ? QStringLiteral("08P01") : e.codes.back(), round, {}, {}};
        return passOn();
    case Event::NotAStandby:
        others.push_back(current);
        return passOn();
    case Event::CannotServe:
    case Event::Connected:
        return passOn();
    case Event::Verdict:
        break;
    }
    if (!e.why.isEmpty())
        tell(e.why);
    found.verdict = true;
    failure = Error(QStringLiteral("cannot connect to PostgreSQL: %1").arg(account.join(u'\n')), e.cause,
                    e.codes.isEmpty() ? QString() : e.codes.back())
                  .with(found);
    return moveTo(Phase::Failed, Move::Verdict, "the database's own answer, which every host would give");
}

// Resolving: the addresses of the entry's name, or why it has none.
Phase PgConnector::State::named(const Event &e)
{
    const QString &name = current.host;
    if (!e.name || e.name->addresses.isEmpty()) {
        unreachedOnly = false;
        found.unresolved = true;
    }
    if (!e.name) {
        account << QStringLiteral("could not resolve host name \"%1\": no answer within %2 s").arg(name, secondsText(waited[name]));
        return passOn();
    }
    if (e.name->addresses.isEmpty()) {
        account << QStringLiteral("could not resolve host name \"%1\": %2").arg(name, e.name->error);
        return passOn();
    }
    for (const QString &address : e.name->addresses)
        targets.push_back({name, address, current.port});
    if (shuffled)
        std::shuffle(targets.begin(), targets.end(), order);
    return moveTo(takeTarget(), Move::Addresses, "the name answered: its addresses in turn");
}

// The turn after the current one: the entry's next address, the next entry, prefer-standby's
// second pass, a pause after a round with a busy host, or the refusal.
Phase PgConnector::State::passOn()
{
    if (!targets.empty())
        return moveTo(takeTarget(), Move::NextAddress, "try_next_addr: the host's next address");
    if (pass == StandbyPass::LookingForStandby && entry < entries.size())
        return moveTo(openEntry(), Move::NextHost, "try_next_host: the next host of the list");
    if (pass == StandbyPass::LookingForStandby && preferStandby && !others.empty()) {
        pass = StandbyPass::TakingAnyOther;
        targets.assign(others.begin(), others.end());
        others.clear();
        entryShare = deadline;
        return moveTo(takeTarget(), Move::StandbySecondPass, "SERVER_TYPE_PREFER_STANDBY_PASS2: no standby, any of the others");
    }
    if (busy && busy->round == round) {
        busy->account = account;
        busy->found = found;
    }
    // Busy hosts are tried again after a pause, until the deadline, and the attempt refuses no sooner.
    if (busy && !deadline.passed())
        return moveTo(Phase::BackingOff, Move::BackOff, "every host had its turn, and one was busy");
    failure = finalError();
    return moveTo(Phase::Failed, Move::OutOfHosts, "every host had its turn");
}

// The next entry's turn, with its share of the time left: for looking its name up, if it has
// one, and then for its addresses.
Phase PgConnector::State::openEntry()
{
    const Entry &next = entries[entry];
    entryShare = deadline.share(std::ptrdiff_t(entries.size() - entry));
    ++entry;
    if (next.resolving) {
        current = next.target;
        return Phase::Resolving;
    }
    targets.push_back(next.target);
    return takeTarget();
}

// The first of the targets left has its turn, with its share of the entry's.
Phase PgConnector::State::takeTarget()
{
    currentShare = entryShare->share(std::ptrdiff_t(targets.size()));
    current = targets.front();
    targets.pop_front();
    return Phase::Connecting;
}

// Resolving's wait: for the name of the entry, within its share (in the first round; later
// rounds take what came). The flag is set from a signal handler, which cannot wake the wait: it
// is looked at in slices.
Event PgConnector::State::awaitName()
{
    const QString &name = current.host;
    std::unique_lock<std::mutex> lock(names->mutex);
    std::optional<Resolver::Answer> &answer = names->answers[name];
    if (!answer && round == 0) {
        Clock &clock = deadline.clock();
        const Clock::time_point since = clock.now();
        do {
            if (stopAsked())
                return {Event::StopAsked};
            clock.waitUntil(names->changed, lock, slice(entryShare->at()), [&] { return answer.has_value(); });
        } while (stop && !answer && clock.now() < entryShare->at());
        waited[name] += clock.now() - since;
        if (stopAsked())
            return {Event::StopAsked};
    }
    Event e{answer ? Event::NameAnswered : Event::TimeReached};
    e.name = answer;
    return e;
}

// BackingOff's wait: the pause after the round, by the deadline at the latest, in slices when
// it may be stopped (without a flag, the one slice is the whole pause).
Event PgConnector::State::pause()
{
    Clock &clock = deadline.clock();
    const Clock::time_point until = std::min(clock.now() + backOff(round), deadline.at());
    do {
        if (stopAsked())
            return {Event::StopAsked};
        clock.sleepUntil(slice(until));
    } while (stop && clock.now() < until);
    return {stopAsked() ? Event::StopAsked : Event::TimeReached};
}

// The connection parameters for one target: the fixed ones, the server's, its password from
// the settings' passfile, and what target_session_attrs asks of it in this pass.
std::vector<std::pair<const char *, QByteArray>> PgConnector::State::parameters(const Target &t) const
{
    std::vector<std::pair<const char *, QByteArray>> p;
    p.reserve(fixed.size() + 5);
    for (const auto &[k, v] : fixed)
        p.emplace_back(k.constData(), v);
    for (const auto &[k, v] : {std::pair("host", &t.host), std::pair("hostaddr", &t.address), std::pair("port", &t.port)}) {
        if (!v->isEmpty())
            p.emplace_back(k, v->toUtf8());
    }
    if (passwords && passwords->text && !std::any_of(fixed.begin(), fixed.end(), [](const auto &f) { return f.first == "password"; })) {
        if (const auto password = passwordFromFile(*passwords->text, passwordHost(t), passwordPort(t), database, user))
            p.emplace_back("password", password->toUtf8());
    }
    const bool firstPass = pass == StandbyPass::LookingForStandby;
    p.emplace_back("target_session_attrs", preferStandby ? QByteArray(firstPass ? "standby" : "any") : attrs);
    return p;
}

// A libpq connection to one target started, not waited for; its errors carry their SQLSTATE.
PGconn *PgConnector::State::startConnection(const Target &t)
{
    const std::vector<std::pair<const char *, QByteArray>> params = parameters(t);
    std::vector<const char *> keys, values;
    for (const auto &[k, v] : params) {
        keys.push_back(k);
        values.push_back(v.constData());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);

    PGconn *conn = pq().PQconnectStartParams(keys.data(), values.data(), 0);
    if (!conn)
        throw Error(QStringLiteral("cannot connect to PostgreSQL: out of memory"));
    // Each server error then carries its SQLSTATE, whatever language the server speaks.
    pq().PQsetErrorVerbosity(conn, PQERRORS_VERBOSE);
    return conn;
}

// One wait of connecting, through the waiter, for the socket to be ready as libpq asks (to read
// or to write), in slices that look at the stop: nothing once it is, or the event that ends the
// attempt instead (the share's end, a stop).
std::optional<Event> PgConnector::State::awaitSocket(PGconn *conn, PostgresPollingStatusType state, const Deadline &share,
                                                     Clock::time_point since)
{
    for (;;) {
        pollfd pfd{};
        pfd.fd = pq().PQsocket(conn);
        pfd.events = state == PGRES_POLLING_READING ? POLLIN : POLLOUT;
        if (stopAsked())
            return Event{Event::StopAsked};
        const int ready = share.passed() ? 0 : waiter.wait(&pfd, 1, share, stop ? int(StopSlice.count()) : 60000);
        if (ready < 0 && errno != EINTR)
            throw Error(QStringLiteral("cannot connect to PostgreSQL: waiting for the server failed"));
        if (stopAsked())
            return Event{Event::StopAsked};
        if (ready > 0)
            return std::nullopt;
        if (share.passed()) {
            Event e{Event::TimeReached};
            e.waited = share.clock().now() - since;
            return e;
        }
    }
}

// Connecting's wait: one libpq connection to one target within its share, every wait on its
// socket through the waiter. Its event: the connection made, the server's answer, the share's
// end, or a stop.
Event PgConnector::State::attempt(const Target &t, const Deadline &share)
{
    const EnglishMessages english;
    PGconn *conn = startConnection(t);
    const struct Finisher {
        PGconn *&conn;
        ~Finisher()
        {
            if (conn)
                pq().PQfinish(conn);
        }
    } finisher{conn};

    const Clock::time_point since = share.clock().now();
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    // Whether the connection was made before it failed: libpq fails in CONNECTION_STARTED (or
    // at once, as it starts) when nothing listens at the address.
    bool made = false;
    while (pq().PQstatus(conn) != CONNECTION_BAD) {
        if (pq().PQstatus(conn) != CONNECTION_STARTED)
            made = true;
        if (state == PGRES_POLLING_OK) {
            Event e{Event::SocketReady, Event::Connected};
            e.conn = std::exchange(conn, nullptr);
            return e;
        }
        if (state == PGRES_POLLING_FAILED)
            break;
        if (std::optional<Event> ended = awaitSocket(conn, state, share, since))
            return *ended;
        state = pq().PQconnectPoll(conn);
    }
    Event e = answerOf(conn);
    e.made = made;
    return e;
}

// What a failed connection's text says of the host: busy, cannot serve (prefer-standby's first
// pass: not a standby), or the verdict, with its cause.
Event PgConnector::State::answerOf(PGconn *conn)
{
    const QString text = secret.masked(QString::fromUtf8(pq().PQerrorMessage(conn)).trimmed());
    Event e{Event::SocketReady};
    e.said = plainText(text);
    e.codes = sqlStates(text);
    switch (connectionFailure(text, e.codes)) {
    case HostFailure::Busy:
        e.answer = Event::Busy;
        return e;
    case HostFailure::CannotServe:
        e.answer = preferStandby && pass == StandbyPass::LookingForStandby
                && text.contains(QLatin1StringView("server is not in hot standby mode"))
            ? Event::NotAStandby
            : Event::CannotServe;
        return e;
    case HostFailure::Verdict:
        break;
    }
    e.answer = Event::Verdict;
    e.cause = causeOf(text, e.codes, writing);
    if (e.cause == Error::Cause::NoPassword) {
        const auto [fault, why] = !passwords ? passwordFileFault(passfile(conn))
            : passwords->text ? std::pair(Error::Cause::NoPassword,
                                          QStringLiteral("no line for this host, port, database and user in %1").arg(passwordsPath))
                              : std::pair(passwords->fault, passwords->why);
        e.cause = fault;
        e.why = QStringLiteral("no password was found: none in the settings, and ") + why;
    }
    return e;
}

Error PgConnector::State::finalError() const
{
    if (busy)
        return Error(QStringLiteral("cannot connect to PostgreSQL: the server was still busy when the %1 s of "
                                    "connect_timeout had passed: %2")
                         .arg(secondsText(deadline.span()), busy->account.join(u'\n')),
                     Error::Cause::Busy, busy->sqlState)
            .with(busy->found);
    const QString all = account.join(u'\n');
    if (deadline.passed())
        return Error(QStringLiteral("cannot connect to PostgreSQL: no answer within %1 s (connect_timeout): %2")
                         .arg(secondsText(deadline.span()), all),
                     Error::Cause::Deadline)
            .with(found);
    const Error::Cause cause = causeOf(all, codes, writing);
    return Error(QStringLiteral("cannot connect to PostgreSQL: %1").arg(all),
                 cause == Error::Cause::Other && unreached && unreachedOnly ? Error::Cause::NotListening : cause,
                 codes.isEmpty() ? QString() : codes.back())
        .with(found);
}

// The password file libpq read: the settings' passfile, or ~/.pgpass of the user.
QString PgConnector::State::passfile(PGconn *conn) const
{
    QString path;
    PQconninfoOption *options = pq().PQconninfo(conn);
    for (const PQconninfoOption *o = options; o && o->keyword; ++o) {
        if (QByteArrayView(o->keyword) == "passfile" && o->val)
            path = QFile::decodeName(o->val);
    }
    pq().PQconninfoFree(options);
    return path.isEmpty() ? QStringLiteral("~/.pgpass") : path;
}

} // namespace engine::detail
