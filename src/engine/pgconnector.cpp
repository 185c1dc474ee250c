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

PasswordFile readPasswordFile(const QString &path)
{
    PasswordFile file;
#ifdef Q_OS_UNIX
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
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
    QByteArray bytes;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            file.fault = Error::Cause::PasswordFileUnreadable;
            file.why = QStringLiteral("the password file %1 cannot be read by this user").arg(path);
            return file;
        }
        if (n == 0)
            break;
        bytes.append(buffer, n);
    }
    file.text = bytes;
#else
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        file.fault = f.exists() ? Error::Cause::PasswordFileUnreadable : Error::Cause::NoPasswordFile;
        file.why = QStringLiteral("the password file %1 cannot be read: %2").arg(path, f.errorString());
        return file;
    }
    file.text = f.readAll();
#endif
    return file;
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

    // The round under way: where in the list it is, and what each server said.
    int round = 0;
    size_t entry = 0;
    int pass = 0;   // prefer-standby: 0 looks for a standby, 1 takes one of the others
    std::deque<Target> targets;   // the addresses of the current entry still to try
    std::optional<Deadline> entryShare;
    std::vector<Target> others;   // prefer-standby: answered in the first pass, not as a standby
    QStringList account;
    QStringList codes;
    QString busyNow;   // the SQLSTATE of a busy refusal in this round, if there was one
    QString busy;            // the SQLSTATE of the last busy server, if any was
    QStringList busyAccount; // what was said up to the last busy refusal: a last round that the
                             // deadline cut short says only that
    std::optional<Deadline> serveBy;
    Target connected;

    // A wait that may be stopped ends within this slice of the flag being set.
    static constexpr std::chrono::milliseconds StopSlice{100};
    // The end of the next slice of a wait until `until`.
    Clock::time_point slice(Clock::time_point until) const
    {
        return stop ? std::min(until, deadline.clock().now() + StopSlice) : until;
    }
    // Raises engine::Error once the stop flag is set.
    void requireUnstopped() const
    {
        if (stop && stop->load())
            throw Error(QStringLiteral("cannot connect to PostgreSQL: interrupted"));
    }

    void startNames();
    void resetRound();
    PGconn *run();
    PGconn *walk();
    void open(size_t e);
    PGconn *attempt(const Target &t, const Deadline &share);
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
    // libpq passes over a password file that its group may read, as the desks' is (readable by
    // the lookup helper's group alone): the engine reads it, and hands libpq the password.
    if (const QString passfile = where.valueOr(QStringLiteral("passfile"), {}); !passfile.isEmpty()) {
        d->passwordsPath = s.values.count(QStringLiteral("passfile")) ? s.filePath(QStringLiteral("passfile")) : passfile;
        d->passwords = readPasswordFile(d->passwordsPath);
        d->user = where.valueOr(QStringLiteral("user"), {});
#ifdef Q_OS_UNIX
        if (d->user.isEmpty()) {
            if (const passwd *pw = ::getpwuid(::geteuid()))
                d->user = QString::fromLocal8Bit(pw->pw_name);
        }
#endif
        d->database = where.valueOr(QStringLiteral("dbname"), d->user);
        // Where the file has no line for a server, libpq looks in no other file either.
        d->fixed.emplace_back("passfile", "/nonexistent/.pgpass");
    } else if (s.guarded && systemSettingsOnly()) {
        // The lookup helper takes nothing from the home folder of whoever runs it, which libpq
        // finds by the user's entry and not by HOME. (Under the lock alone, an administrator's
        // command still reads the administrator's own ~/.pgpass, for [book_admin].)
        d->fixed.emplace_back("passfile", "/nonexistent/.pgpass");
    }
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

    if (const QString password = where.valueOr(QStringLiteral("password"), {}); !password.isEmpty()) {
        QStringList shown = {where.valueOr(QStringLiteral("user"), {}), where.valueOr(QStringLiteral("dbname"), {})};
        for (const State::Entry &e : d->entries)
            shown << e.target.host;
        d->secret = Secret(password, shown);
    }
    if (d->passwords && d->passwords->text) {
        QStringList shown = {d->user, d->database};
        for (const State::Entry &e : d->entries) {
            shown << e.target.host;
            if (const auto p = passwordFromFile(*d->passwords->text, passwordHost(e.target), passwordPort(e.target),
                                                d->database, d->user))
                d->secret.add(*p);
        }
        if (where.valueOr(QStringLiteral("password"), {}).isEmpty())
            d->secret.setShown(shown);
    }
}

PgConnector::~PgConnector() = default;

PGconn *PgConnector::connect()
{
    // Each connection its own order, as libpq's: the desks spread over the hosts.
    if (d->shuffled)
        std::shuffle(d->entries.begin(), d->entries.end(), d->order);
    d->startNames();
    d->round = 0;
    d->busy.clear();
    d->resetRound();
    return d->run();
}

PGconn *PgConnector::connectNext(const QString &why)
{
    d->account << QStringLiteral("connection to server %1 could not serve: %2").arg(d->connected.at(), why);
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
    pass = 0;
    targets.clear();
    others.clear();
    account.clear();
    codes.clear();
    busyNow.clear();
}

PGconn *PgConnector::State::run()
{
    for (;;) {
        if (PGconn *conn = walk())
            return conn;
        if (!busyNow.isEmpty()) {
            busy = busyNow;
            busyAccount = account;
        }
        // Each server had its turn: busy ones are tried again after a pause, until the
        // deadline, and the attempt refuses no sooner.
        if (!busy.isEmpty() && !deadline.passed()) {
            Clock &clock = deadline.clock();
            const Clock::time_point until = std::min(clock.now() + backOff(round), deadline.at());
            // The flag is set from a signal handler, which cannot wake the sleep: it is looked at
            // in slices (without a flag, the one slice is the whole pause).
            do {
                requireUnstopped();
                clock.sleepUntil(slice(until));
            } while (stop && clock.now() < until);
            requireUnstopped();
            if (!deadline.passed()) {
                ++round;
                resetRound();
                continue;
            }
        }
        throw finalError();
    }
}

PGconn *PgConnector::State::walk()
{
    for (;;) {
        if (targets.empty()) {
            if (pass == 0 && entry < entries.size()) {
                open(entry++);
                continue;
            }
            if (pass == 0 && preferStandby && !others.empty()) {
                pass = 1;
                targets.assign(others.begin(), others.end());
                others.clear();
                entryShare = deadline;
                continue;
            }
            return nullptr;
        }
        const Target target = targets.front();
        targets.pop_front();
        if (PGconn *conn = attempt(target, entryShare->share(std::ptrdiff_t(targets.size()) + 1))) {
            connected = target;
            const size_t after = targets.size() + (pass == 0 ? entries.size() - entry : 0);
            serveBy = deadline.share(std::ptrdiff_t(after) + 1);
            return conn;
        }
    }
}

// The entry's share of the time left: for looking its name up, if it has one, and then for its
// addresses.
void PgConnector::State::open(size_t e)
{
    const Entry &next = entries[e];
    entryShare = deadline.share(std::ptrdiff_t(entries.size() - e));
    if (!next.resolving) {
        targets.push_back(next.target);
        return;
    }
    const QString &name = next.target.host;
    std::unique_lock<std::mutex> lock(names->mutex);
    std::optional<Resolver::Answer> &answer = names->answers[name];
    // A name that has not answered is waited for once, in the first round.
    if (!answer && round == 0) {
        Clock &clock = deadline.clock();
        const Clock::time_point since = clock.now();
        // The flag is set from a signal handler, which cannot wake the wait: it is looked at in slices.
        do {
            requireUnstopped();
            clock.waitUntil(names->changed, lock, slice(entryShare->at()), [&] { return answer.has_value(); });
        } while (stop && !answer && clock.now() < entryShare->at());
        waited[name] += clock.now() - since;
        requireUnstopped();
    }
    if (!answer) {
        account << QStringLiteral("could not resolve host name \"%1\": no answer within %2 s").arg(name, secondsText(waited[name]));
        return;
    }
    if (answer->addresses.isEmpty()) {
        account << QStringLiteral("could not resolve host name \"%1\": %2").arg(name, answer->error);
        return;
    }
    for (const QString &address : answer->addresses)
        targets.push_back({name, address, next.target.port});
    if (shuffled)
        std::shuffle(targets.begin(), targets.end(), order);
}

// One libpq connection to one target within its share. Returns the connection once it is made;
// null when the target could not serve, or was busy; raises for the database's verdict.
PGconn *PgConnector::State::attempt(const Target &t, const Deadline &share)
{
    std::vector<const char *> keys, values;
    keys.reserve(fixed.size() + 5);
    values.reserve(fixed.size() + 5);
    for (const auto &[k, v] : fixed) {
        keys.push_back(k.constData());
        values.push_back(v.constData());
    }
    const QByteArray host = t.host.toUtf8(), address = t.address.toUtf8(), port = t.port.toUtf8();
    for (const auto &[k, v] : {std::pair("host", &host), std::pair("hostaddr", &address), std::pair("port", &port)}) {
        if (!v->isEmpty()) {
            keys.push_back(k);
            values.push_back(v->constData());
        }
    }
    QByteArray password;
    if (passwords && passwords->text && !std::any_of(fixed.begin(), fixed.end(), [](const auto &p) { return p.first == "password"; })) {
        if (const auto p = passwordFromFile(*passwords->text, passwordHost(t), passwordPort(t), database, user)) {
            password = p->toUtf8();
            keys.push_back("password");
            values.push_back(password.constData());
        }
    }
    keys.push_back("target_session_attrs");
    values.push_back(preferStandby ? (pass == 0 ? "standby" : "any") : attrs.constData());
    keys.push_back(nullptr);
    values.push_back(nullptr);

    const EnglishMessages english;
    PGconn *conn = pq().PQconnectStartParams(keys.data(), values.data(), 0);
    if (!conn)
        throw Error(QStringLiteral("cannot connect to PostgreSQL: out of memory"));
    // Each server error then carries its SQLSTATE, whatever language the server speaks.
    pq().PQsetErrorVerbosity(conn, PQERRORS_VERBOSE);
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
    while (pq().PQstatus(conn) != CONNECTION_BAD) {
        if (state == PGRES_POLLING_OK)
            return std::exchange(conn, nullptr);
        if (state == PGRES_POLLING_FAILED)
            break;
        pollfd pfd{};
        pfd.fd = pq().PQsocket(conn);
        pfd.events = state == PGRES_POLLING_READING ? POLLIN : POLLOUT;
        requireUnstopped();
        const int ready = share.passed() ? 0 : waiter.wait(&pfd, 1, share, stop ? int(StopSlice.count()) : 60000);
        if (ready < 0 && errno != EINTR)
            throw Error(QStringLiteral("cannot connect to PostgreSQL: waiting for the server failed"));
        requireUnstopped();
        if (ready <= 0) {
            if (!share.passed())
                continue;
            account << QStringLiteral("connection to server %1 failed: no answer within %2 s")
                           .arg(t.at(), secondsText(share.clock().now() - since));
            return nullptr;
        }
        state = pq().PQconnectPoll(conn);
    }
    const QString text = secret.masked(QString::fromUtf8(pq().PQerrorMessage(conn)).trimmed());
    const QStringList said = sqlStates(text);
    account << plainText(text);
    codes << said;
    switch (connectionFailure(text, said)) {
    case HostFailure::Busy:
        busyNow = said.isEmpty() ? QStringLiteral("08P01") : said.back();
        return nullptr;
    case HostFailure::CannotServe:
        if (preferStandby && pass == 0 && text.contains(QLatin1StringView("server is not in hot standby mode")))
            others.push_back(t);
        return nullptr;
    case HostFailure::Verdict:
        break;
    }
    Error::Cause cause = causeOf(text, said, writing);
    if (cause == Error::Cause::NoPassword) {
        const auto [fault, why] = !passwords ? passwordFileFault(passfile(conn))
            : passwords->text ? std::pair(Error::Cause::NoPassword,
                                          QStringLiteral("no line for this host, port, database and user in %1").arg(passwordsPath))
                              : std::pair(passwords->fault, passwords->why);
        cause = fault;
        account << QStringLiteral("no password was found: none in the settings, and ") + why;
    }
    throw Error(QStringLiteral("cannot connect to PostgreSQL: %1").arg(account.join(u'\n')), cause,
                said.isEmpty() ? QString() : said.back());
}

Error PgConnector::State::finalError() const
{
    if (!busy.isEmpty())
        return Error(QStringLiteral("cannot connect to PostgreSQL: the server was still busy when the %1 s of "
                                    "connect_timeout had passed: %2")
                         .arg(secondsText(deadline.span()), busyAccount.join(u'\n')),
                     Error::Cause::Busy, busy);
    const QString all = account.join(u'\n');
    if (deadline.passed())
        return Error(QStringLiteral("cannot connect to PostgreSQL: no answer within %1 s (connect_timeout): %2")
                         .arg(secondsText(deadline.span()), all),
                     Error::Cause::Deadline);
    return Error(QStringLiteral("cannot connect to PostgreSQL: %1").arg(all), causeOf(all, codes, writing),
                 codes.isEmpty() ? QString() : codes.back());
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
