#include "engine/settings.h"

#include "engine/error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#ifdef Q_OS_UNIX
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#ifdef _WIN32
#include <ws2tcpip.h>
#endif

namespace engine {

namespace {

[[noreturn]] void malformed(const QString &fileName, int line, const QString &what)
{
    throw Error(QStringLiteral("%1:%2: %3").arg(fileName).arg(line).arg(what));
}

bool isBlank(QChar c) { return c == u' ' || c == u'\t'; }

// For `key = "a ", b`: quotes hold a whole value, and here a list went on after them.
QString quotedListItem(const QString &key, const QString &quoted, QStringView rest)
{
    QStringList items{quoted.trimmed()};
    for (QStringView item : rest.mid(1).split(u','))
        items << item.split(u';').front().split(u'#').front().trimmed().toString();
    const bool ports = key == u"port";
    return QStringLiteral("%1 = \"%2\"%3: the double quotes end the value, and the list goes on after them; a list "
                          "%4goes without quotes%5 (did you mean %1 = %6?)")
        .arg(key, quoted, rest.trimmed().toString(), ports ? QStringLiteral("of ports ") : QString(),
             ports && quoted != quoted.trimmed() ? QStringLiteral(", and a port number holds no blanks") : QString(),
             items.join(QStringLiteral(", ")));
}

// The value part of "key = value", without its comment and surrounding blanks.
QString parseValue(const QString &key, QStringView raw, const QString &fileName, int line)
{
    qsizetype i = 0;
    while (i < raw.size() && isBlank(raw[i]))
        ++i;
    if (i < raw.size() && raw[i] == u'"') {
        QString value;
        for (++i; i < raw.size(); ++i) {
            const QChar c = raw[i];
            if (c == u'\\' && i + 1 < raw.size() && (raw[i + 1] == u'"' || raw[i + 1] == u'\\')) {
                value += raw[++i];
            } else if (c == u'"') {
                ++i;
                while (i < raw.size() && isBlank(raw[i]))
                    ++i;
                if (i < raw.size() && raw[i] == u',')
                    malformed(fileName, line, quotedListItem(key, value, raw.mid(i)));
                if (i < raw.size() && raw[i] != u';' && raw[i] != u'#')
                    malformed(fileName, line, QStringLiteral("text after the closing quote"));
                return value;
            } else {
                value += c;
            }
        }
        malformed(fileName, line, QStringLiteral("a quoted value without its closing quote"));
    }
    qsizetype end = i;
    for (qsizetype j = i; j < raw.size(); ++j) {
        if ((raw[j] == u';' || raw[j] == u'#') && (j == i || isBlank(raw[j - 1])))
            break;
        end = j + 1;
    }
    QStringView value = raw.mid(i, end - i);
    while (!value.isEmpty() && isBlank(value.back()))
        value.chop(1);
    return value.toString();
}

struct DriverRules
{
    const char *name;
    DriverKind kind;
    std::set<QString> required;
    std::set<QString> allowed;
};

const std::vector<DriverRules> &driverRules()
{
    static const std::vector<DriverRules> rules = {
        {"sqlite", DriverKind::Sqlite, {QStringLiteral("path")}, {QStringLiteral("path"), QStringLiteral("connect_timeout")}},
        {"postgresql", DriverKind::Postgresql, {},
         {QStringLiteral("host"), QStringLiteral("hostaddr"), QStringLiteral("port"),
          QStringLiteral("dbname"), QStringLiteral("user"), QStringLiteral("password"),
          QStringLiteral("passfile"), QStringLiteral("service"), QStringLiteral("sslmode"),
          QStringLiteral("sslrootcert"), QStringLiteral("sslcert"), QStringLiteral("sslkey"),
          QStringLiteral("sslcrl"), QStringLiteral("target_session_attrs"),
          QStringLiteral("connect_timeout"), QStringLiteral("gssencmode"), QStringLiteral("load_balance_hosts")}},
    };
    return rules;
}

// The edit distance between two short texts, case folded.
int distance(const QString &a, const QString &b)
{
    const QString x = a.toCaseFolded(), y = b.toCaseFolded();
    std::vector<int> row(size_t(y.size()) + 1);
    for (size_t j = 0; j < row.size(); ++j)
        row[j] = int(j);
    for (qsizetype i = 1; i <= x.size(); ++i) {
        int diagonal = row[0];
        row[0] = int(i);
        for (qsizetype j = 1; j <= y.size(); ++j) {
            const int up = row[size_t(j)];
            row[size_t(j)] = std::min({up + 1, row[size_t(j - 1)] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row.back();
}

// " (did you mean K? ...)" for the known name nearest to a misspelt one, when one is near.
QString suggestion(const QString &name, const std::vector<QString> &known, const QString &what)
{
    const QString *best = nullptr;
    int bestDistance = 0;
    for (const QString &k : known) {
        const int d = distance(name, k);
        if (!best || d < bestDistance) {
            best = &k;
            bestDistance = d;
        }
    }
    if (!best || bestDistance > 2 || bestDistance * 2 >= best->size())
        return {};
    if (bestDistance == 0)
        return QStringLiteral(" (did you mean %1? %2 are case-sensitive)").arg(*best, what);
    return QStringLiteral(" (did you mean %1?)").arg(*best);
}

// A value that must be one of `known`: what the error says, the value quoted, the nearest valid
// one named when one is near.
QString notOneOf(const QString &key, const QString &value, const std::vector<QString> &known)
{
    QStringList names;
    for (const QString &k : known)
        names << k;
    const QString list = names.size() == 2 ? names.join(QStringLiteral(" or ")) : names.join(QStringLiteral(", "));
    return QStringLiteral("%1 = \"%2\" is not %3%4")
        .arg(key, value, names.size() == 2 ? list : QStringLiteral("one of ") + list,
             suggestion(value, known, QStringLiteral("values")));
}

// The longest a lookup may wait, in seconds: a desk that waits longer looks hung.
constexpr int MaxConnectTimeout = 300;

std::optional<int> parsePositive(const QString &text, int max)
{
    bool ok = false;
    const int v = text.toInt(&ok);
    if (!ok || v < 1 || v > max || text.startsWith(u'+'))
        return std::nullopt;
    return v;
}

// Where an error of the alias points: the file, and the line of the key, or of the section's
// header for a key that is not there.
QString at(const AliasSettings &s, const QString &key = {})
{
    const auto line = s.lines.find(key);
    return QStringLiteral("%1:%2: alias \"%3\"").arg(s.file).arg(line == s.lines.end() ? s.line : line->second).arg(s.alias);
}

// " (did you mean N?)" for a number with something after it ("5s", "5 seconds"), when N is valid.
QString digitsMeant(const QString &text, int max)
{
    qsizetype digits = 0;
    while (digits < text.size() && text[digits].isDigit() && text[digits].unicode() < 0x80)
        ++digits;
    if (digits == 0 || digits == text.size())
        return {};
    const QString number = text.left(digits);
    return parsePositive(number, max) ? QStringLiteral(" (did you mean %1?)").arg(number) : QString();
}

// An error of the alias at its key: the key and why its value is refused.
[[noreturn]] void bad(const AliasSettings &s, const QString &key, const QString &why)
{
    throw Error(QStringLiteral("%1: %2 %3").arg(at(s, key), key, why));
}

// The value as it was written, for a message.
QString quoted(const AliasSettings &s, const QString &key)
{
    return QStringLiteral("= \"%1\"").arg(s.valueOr(key, {}));
}

// The lookup's deadline: for a server, all its waits; for SQLite, its wait for a writer's lock.
void checkConnectTimeout(const AliasSettings &s)
{
    const auto t = s.value(QStringLiteral("connect_timeout"));
    if (!t || parsePositive(*t, MaxConnectTimeout))
        return;
    const QString key = QStringLiteral("connect_timeout");
    bool number = false;
    const qint64 seconds = t->toLongLong(&number);
    if (number && seconds > MaxConnectTimeout && !t->startsWith(u'+')) {
        // Milliseconds, as other programs count them, or a bound no one waits at a desk.
        const bool milliseconds = seconds % 1000 == 0 && seconds / 1000 <= MaxConnectTimeout;
        bad(s, key, quoted(s, key) + QStringLiteral(" is more than %1 seconds, the most a login may wait at a desk (%2)")
                                         .arg(MaxConnectTimeout)
                                         .arg(milliseconds ? QStringLiteral("it counts seconds, not milliseconds: did you mean %1?")
                                                                 .arg(seconds / 1000)
                                                           : QStringLiteral("the default, 5, serves most")));
    }
    bad(s, key, quoted(s, key) + QStringLiteral(" is not a number of seconds (1 to %1)").arg(MaxConnectTimeout)
                    + digitsMeant(*t, MaxConnectTimeout));
}

// host, hostaddr and port: names that are there, numeric addresses and port numbers, and as many
// of each as the others name.
void checkServerList(const AliasSettings &s)
{
    const QStringList hosts = s.list(QStringLiteral("host"));
    const QStringList addresses = s.list(QStringLiteral("hostaddr"));
    const QStringList ports = s.list(QStringLiteral("port"));
    if (hosts.contains(QString()))
        bad(s, QStringLiteral("host"), quoted(s, QStringLiteral("host")) + QStringLiteral(" has an empty name in its list"));
    for (const QString &address : addresses) {
        if (!isNumericAddress(address))
            bad(s, QStringLiteral("hostaddr"), QStringLiteral("holds \"%1\", which is not a numeric IPv4 or IPv6 address").arg(address));
    }
    if (!hosts.isEmpty() && !addresses.isEmpty() && addresses.size() != hosts.size())
        bad(s, QStringLiteral("hostaddr"), QStringLiteral("lists %1 address(es) for %2 host(s): give one for each host, in the same order")
                                               .arg(addresses.size()).arg(hosts.size()));
    for (const QString &port : ports) {
        if (!parsePositive(port, 65535))
            bad(s, QStringLiteral("port"), ports.size() == 1 ? quoted(s, QStringLiteral("port")) + QStringLiteral(" is not a port number (1 to 65535)") + digitsMeant(port, 65535)
                                                             : QStringLiteral("holds \"%1\", which is not a port number (1 to 65535)").arg(port));
    }
    const qsizetype servers = std::max(hosts.size(), addresses.size());
    if (ports.size() > 1 && ports.size() != servers)
        bad(s, QStringLiteral("port"), QStringLiteral("lists %1 ports for %2 host(s): give one port for all, or one for each host")
                                           .arg(ports.size()).arg(servers));
}

// A key whose value, when it is set, must be one of `known`.
void checkOneOf(const AliasSettings &s, const QString &key, const std::vector<QString> &known)
{
    if (const auto value = s.value(key)) {
        if (std::find(known.begin(), known.end(), *value) == known.end())
            throw Error(at(s, key) + QStringLiteral(": ") + notOneOf(key, *value, known));
    }
}

// libpq passes over a file that is not there without a word; a name that misses is a mistake.
void checkFiles(const AliasSettings &s)
{
    for (const char *key : {"sslrootcert", "sslcert", "sslkey", "sslcrl", "passfile"}) {
        const QString name = QString::fromLatin1(key);
        if (!s.value(name))
            continue;
        const QString path = s.filePath(name);
        if (!QFileInfo(path).isFile())
            bad(s, name, QStringLiteral("names %1, which is not a file").arg(path));
    }
}

void checkValues(const AliasSettings &s)
{
    checkConnectTimeout(s);
    if (s.driver.kind() == DriverKind::Sqlite) {
        if (s.valueOr(QStringLiteral("path"), {}).isEmpty())
            bad(s, QStringLiteral("path"), QStringLiteral("is empty"));
        return;
    }
    // postgresql
    checkServerList(s);
    checkOneOf(s, QStringLiteral("target_session_attrs"),
               {QStringLiteral("any"), QStringLiteral("read-write"), QStringLiteral("read-only"),
                QStringLiteral("primary"), QStringLiteral("standby"), QStringLiteral("prefer-standby")});
    checkOneOf(s, QStringLiteral("load_balance_hosts"), {QStringLiteral("disable"), QStringLiteral("random")});
    checkFiles(s);
    checkOneOf(s, QStringLiteral("sslmode"),
               {QStringLiteral("disable"), QStringLiteral("allow"), QStringLiteral("prefer"),
                QStringLiteral("require"), QStringLiteral("verify-ca"), QStringLiteral("verify-full")});
    checkOneOf(s, QStringLiteral("gssencmode"), {QStringLiteral("disable"), QStringLiteral("prefer"), QStringLiteral("require")});
    if (s.valueOr(QStringLiteral("service"), {}).isEmpty()
        && s.valueOr(QStringLiteral("dbname"), {}).isEmpty())
        throw Error(at(s, s.values.count(QStringLiteral("dbname")) ? QStringLiteral("dbname") : QString())
                    + QStringLiteral(": missing key dbname (or service)"));
}

} // namespace

std::vector<IniSection> parseIni(const QByteArray &bytes, const QString &fileName)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        malformed(fileName, 0, QStringLiteral("not valid UTF-8 text"));
    if (text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);

    std::vector<IniSection> sections;
    std::set<QString> names;
    int lineNo = 0;
    for (QStringView line : QStringView(text).split(u'\n')) {
        ++lineNo;
        if (line.endsWith(u'\r'))
            line.chop(1);
        for (QChar c : line) {
            if (c.unicode() < 0x20 && c != u'\t')
                malformed(fileName, lineNo, QStringLiteral("a control character"));
        }
        const QStringView trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.front() == u';' || trimmed.front() == u'#')
            continue;
        if (trimmed.front() == u'[') {
            const qsizetype close = trimmed.indexOf(u']');
            if (close < 0)
                malformed(fileName, lineNo, QStringLiteral("a section header without ']'"));
            const QStringView rest = trimmed.mid(close + 1).trimmed();
            if (!rest.isEmpty() && rest.front() != u';' && rest.front() != u'#')
                malformed(fileName, lineNo, QStringLiteral("text after the section header"));
            const QString name = trimmed.mid(1, close - 1).trimmed().toString();
            if (name.isEmpty())
                malformed(fileName, lineNo, QStringLiteral("an empty section name"));
            if (!names.insert(name).second)
                malformed(fileName, lineNo, QStringLiteral("section [%1] appears twice").arg(name));
            sections.push_back({name, {}, lineNo, {}});
            continue;
        }
        const qsizetype eq = trimmed.indexOf(u'=');
        if (eq <= 0)
            malformed(fileName, lineNo, QStringLiteral("expected \"key = value\" or \"[section]\""));
        if (sections.empty())
            malformed(fileName, lineNo, QStringLiteral("a key outside any section"));
        const QString key = trimmed.left(eq).trimmed().toString();
        for (const auto &entry : sections.back().entries) {
            if (entry.first == key)
                malformed(fileName, lineNo, QStringLiteral("key %1 appears twice in [%2]")
                                                .arg(key, sections.back().name));
        }
        sections.back().entries.emplace_back(key, parseValue(key, trimmed.mid(eq + 1), fileName, lineNo));
        sections.back().lines.push_back(lineNo);
    }
    return sections;
}

const std::vector<IgnoredVariable> &ignoredLibpqVariables()
{
    // Every variable of libpq 14 to 17 that changes where, how or how long a connection is made:
    // libpq would fill what the settings leave out from them, and a bogus PGSERVICE would even
    // refuse the connection. PGOPTIONS and PGGEQO would become startup parameters that a pooler
    // refuses, PGDATESTYLE and PGTZ would change the session; PGGSSENCMODE, PGKRBSRVNAME and
    // PGGSSLIB would have Kerberos negotiated, which no deadline bounds; PGLOADBALANCEHOSTS would
    // shuffle the host list; PGSERVICEFILE and PGSYSCONFDIR would move the service file.
    static const std::vector<IgnoredVariable> variables = {
        {"PGHOST", "host"}, {"PGHOSTADDR", "hostaddr"}, {"PGPORT", "port"}, {"PGDATABASE", "dbname"},
        {"PGUSER", "user"}, {"PGPASSWORD", "passfile"}, {"PGPASSFILE", "passfile"}, {"PGSERVICE", "service"},
        {"PGSERVICEFILE", nullptr}, {"PGSYSCONFDIR", nullptr}, {"PGOPTIONS", nullptr}, {"PGAPPNAME", nullptr},
        {"PGSSLMODE", "sslmode"}, {"PGREQUIRESSL", "sslmode"}, {"PGSSLNEGOTIATION", nullptr},
        {"PGSSLCOMPRESSION", nullptr}, {"PGSSLCERT", "sslcert"}, {"PGSSLKEY", "sslkey"}, {"PGSSLCERTMODE", nullptr},
        {"PGSSLROOTCERT", "sslrootcert"}, {"PGSSLCRL", "sslcrl"}, {"PGSSLCRLDIR", "sslcrl"}, {"PGSSLSNI", nullptr},
        {"PGREQUIREPEER", nullptr}, {"PGREQUIREAUTH", nullptr}, {"PGSSLMINPROTOCOLVERSION", nullptr},
        {"PGSSLMAXPROTOCOLVERSION", nullptr}, {"PGGSSENCMODE", "gssencmode"}, {"PGKRBSRVNAME", nullptr},
        {"PGGSSLIB", nullptr}, {"PGGSSDELEGATION", nullptr}, {"PGCHANNELBINDING", nullptr},
        {"PGCONNECT_TIMEOUT", "connect_timeout"}, {"PGTARGETSESSIONATTRS", "target_session_attrs"},
        {"PGLOADBALANCEHOSTS", "load_balance_hosts"}, {"PGCLIENTENCODING", nullptr}, {"PGDATESTYLE", nullptr}, {"PGTZ", nullptr},
        {"PGGEQO", nullptr},
    };
    return variables;
}

namespace {
std::vector<IgnoredVariable> &setAtStartUp()
{
    static std::vector<IgnoredVariable> set;
    return set;
}
} // namespace

void clearLibpqEnvironment()
{
    for (const IgnoredVariable &v : ignoredLibpqVariables()) {
        if (!qEnvironmentVariableIsSet(v.variable))
            continue;
        setAtStartUp().push_back(v);
        qunsetenv(v.variable);
    }
}

const std::vector<IgnoredVariable> &libpqVariablesCleared()
{
    return setAtStartUp();
}

bool isNumericAddress(const QString &text)
{
    const QByteArray latin = text.toLatin1();
    unsigned char address[16];
    return ::inet_pton(AF_INET, latin.constData(), address) == 1
        || ::inet_pton(AF_INET6, latin.constData(), address) == 1;
}

std::optional<QString> AliasSettings::value(const QString &key) const
{
    const auto it = values.find(key);
    if (it == values.end())
        return std::nullopt;
    return it->second;
}

QString AliasSettings::valueOr(const QString &key, const QString &fallback) const
{
    return value(key).value_or(fallback);
}

namespace {

// A path as the settings give it: "~/" is the home folder of the user running the program, as
// in a shell, and a relative path is relative to the folder of the settings file, whose path is
// absolute.
QString resolvedPath(QString path, const QString &settingsFile)
{
    if (path.startsWith(QStringLiteral("~/")))
        path = QDir::homePath() + path.mid(1);
    if (QDir::isAbsolutePath(path))
        return QDir::cleanPath(path);
    return QDir::cleanPath(settingsFile.left(settingsFile.lastIndexOf(u'/') + 1) + path);
}

} // namespace

QString AliasSettings::databasePath() const
{
    return resolvedPath(valueOr(QStringLiteral("path"), {}), file);
}

QString AliasSettings::filePath(const QString &key) const
{
    const QString path = valueOr(key, {});
    return path.isEmpty() ? path : resolvedPath(path, file);
}

QStringList AliasSettings::list(const QString &key) const
{
    QStringList items;
    const QString text = valueOr(key, {});
    if (text.isEmpty())
        return items;
    for (const QString &item : text.split(u','))
        items << item.trimmed();
    return items;
}

std::vector<AliasSettings::Server> AliasSettings::servers() const
{
    const QStringList hosts = list(QStringLiteral("host"));
    const QStringList addresses = list(QStringLiteral("hostaddr"));
    const QStringList ports = list(QStringLiteral("port"));
    std::vector<Server> all;
    for (qsizetype i = 0; i < std::max(hosts.size(), addresses.size()); ++i)
        all.push_back({hosts.value(i), addresses.value(i), ports.value(ports.size() == 1 ? 0 : i)});
    return all;
}

int AliasSettings::connectTimeout() const
{
    return parsePositive(valueOr(QStringLiteral("connect_timeout"), QStringLiteral("5")), MaxConnectTimeout)
        .value_or(5);
}

DriverName::DriverName(const QString &name) : m_name(name)
{
    for (const DriverRules &r : driverRules()) {
        if (name == QLatin1StringView(r.name))
            m_kind = r.kind;
    }
}

bool AliasSettings::hasFile() const
{
    return driver.kind() == DriverKind::Sqlite;
}

bool AliasSettings::hasServer() const
{
    return driver.kind() == DriverKind::Postgresql;
}

namespace {

const QString SystemFile = QStringLiteral("/etc/logingate/aliases.ini");
const QString UserSettingsKey = QStringLiteral("user_settings");
const QString RefusalDelayKey = QStringLiteral("refusal_delay");
constexpr int MaxRefusalDelay = 60;
bool systemOnly = false;

Error notAFile(const QString &explicitFile)
{
    return Error(QStringLiteral("LOGINGATE_ALIASES names %1, which is not a file").arg(explicitFile));
}

// ${XDG_CONFIG_HOME:-$HOME/.config}/logingate/aliases.ini, absolute.
QString userFile()
{
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (config.isEmpty())
        config = QDir::homePath() + QStringLiteral("/.config");
    return QFileInfo(config + QStringLiteral("/logingate/aliases.ini")).absoluteFilePath();
}

Error noSettingsFile()
{
    return Error(QStringLiteral("no settings file: none of $LOGINGATE_ALIASES, %1, %2 exists").arg(userFile(), SystemFile),
                 Error::Cause::NoSettingsFile);
}

Error cannotRead(const QString &fileName, int error)
{
    return Error(QStringLiteral("cannot read %1: %2").arg(fileName, QString::fromLocal8Bit(std::strerror(error))));
}

// The whole file; nullopt when no regular file is there (nothing, a folder, a device). Read at
// every open of a table, so with plain system calls, and as few as there can be: open, fstat,
// one read, close.
std::optional<QByteArray> readRegularFile(const QString &fileName)
{
#ifdef Q_OS_UNIX
    // Not blocking: opening a FIFO must not wait for a writer.
    const int fd = ::open(QFile::encodeName(fileName).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return std::nullopt;
        throw cannotRead(fileName, errno);
    }
    const struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0)
        throw cannotRead(fileName, errno);
    if (!S_ISREG(st.st_mode))
        return std::nullopt;
    // Room for one byte more than the size: a read that does not fill it has met the end. A file
    // that grew meanwhile takes further reads.
    QByteArray bytes(qsizetype(st.st_size) + 1, Qt::Uninitialized);
    qsizetype total = 0;
    for (;;) {
        const ssize_t n = ::read(fd, bytes.data() + total, size_t(bytes.size() - total));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw cannotRead(fileName, errno);
        }
        total += n;
        if (n == 0 || total < bytes.size())
            break;
        bytes.resize(bytes.size() * 2);
    }
    bytes.truncate(total);
    return bytes;
#else
    if (!QFileInfo(fileName).isFile())
        return std::nullopt;
    QFile f(fileName);
    if (!f.open(QIODevice::ReadOnly))
        throw Error(QStringLiteral("cannot read %1: %2").arg(fileName, f.errorString()));
    const QByteArray bytes = f.readAll();
    if (f.error() != QFileDevice::NoError)
        throw Error(QStringLiteral("cannot read %1: %2").arg(fileName, f.errorString()));
    return bytes;
#endif
}

// The error for an alias that no section of the file names: the sections it has, and the
// nearest alias where one is near.
Error unknownAlias(const std::vector<IniSection> &sections, const QString &absolute, const QString &alias)
{
    QStringList names;
    std::vector<QString> aliases;
    // The engine's own section is no alias, and is not offered as one.
    bool engineSection = false;
    for (const IniSection &other : sections) {
        if (other.name == QStringView(EngineSection)) {
            engineSection = true;
            continue;
        }
        names << u'[' + other.name + u']';
        aliases.push_back(other.name);
    }
    // A misspelt alias; one that differs in case only is said by the rule itself.
    QString near = suggestion(alias, aliases, QStringLiteral("aliases"));
    near = near.isEmpty() || near.contains(QStringLiteral("case-sensitive")) ? QString()
                                                                             : QStringLiteral("; ") + near.mid(2).chopped(1);
    return Error(QStringLiteral("%1: unknown alias \"%2\" (aliases are case-sensitive; %3%4)")
                     .arg(absolute, alias,
                          names.isEmpty() ? (engineSection ? QStringLiteral("the file has no alias, only [%1]").arg(QStringView(EngineSection))
                                                           : QStringLiteral("the file has no sections"))
                                          : QStringLiteral("the file has ") + names.join(QStringLiteral(", ")),
                          near));
}

Error unknownKey(const AliasSettings &s, const QString &key, const std::vector<QString> &known, const QString &what)
{
    const QString hint = suggestion(key, known, QStringLiteral("keys"));
    return Error(QStringLiteral("%1: unknown key %2%3%4").arg(at(s, key), key, what, hint));
}

// The rules of the alias's driver. Raises engine::Error when the section names no driver, or
// one that is not known.
const DriverRules &driverRule(const AliasSettings &s)
{
    if (s.driver.name().isEmpty()) {
        // A misspelt driver key is what the administrator has to change, not a missing one.
        for (const auto &[key, value] : s.values) {
            if (!suggestion(key, {QStringLiteral("driver")}, QStringLiteral("keys")).isEmpty())
                throw unknownKey(s, key, {QStringLiteral("driver")}, QString());
        }
        throw Error(QStringLiteral("%1: missing key driver").arg(at(s)));
    }
    const auto &rules = driverRules();
    const auto rule = std::find_if(rules.begin(), rules.end(), [&](const DriverRules &r) {
        return s.driver.kind() == r.kind;
    });
    if (rule == rules.end()) {
        std::vector<QString> known;
        for (const DriverRules &r : rules)
            known.push_back(QString::fromLatin1(r.name));
        const bool caseOnly = std::any_of(known.begin(), known.end(), [&](const QString &k) {
            return s.driver.name().compare(k, Qt::CaseInsensitive) == 0;
        });
        QString near = suggestion(s.driver.name(), known, QStringLiteral("values"));
        near = near.isEmpty() ? QString() : QStringLiteral("; ") + near.mid(2).chopped(1);
        throw Error(QStringLiteral("%1: unknown driver \"%2\" (known: sqlite, postgresql%3)")
                        .arg(at(s, QStringLiteral("driver")), s.driver.name(),
                             caseOnly ? QStringLiteral("; driver names are case-sensitive") : near));
    }
    return *rule;
}

// Every key is one the driver takes, and every key it needs is there.
void checkKeys(const AliasSettings &s, const DriverRules &rule)
{
    for (const auto &[key, value] : s.values) {
        if (!rule.allowed.count(key)) {
            const std::vector<QString> known(rule.allowed.begin(), rule.allowed.end());
            throw unknownKey(s, key, known, QStringLiteral(" for driver ") + s.driver.name());
        }
    }
    for (const QString &key : rule.required) {
        if (!s.values.count(key))
            throw Error(QStringLiteral("%1: missing key %2").arg(at(s), key));
    }
}

AliasSettings aliasFromSections(const std::vector<IniSection> &sections, const QString &absolute, const QString &alias)
{
    // The engine's own section is checked in every file, so that a file means the same wherever
    // it is put.
    const bool locked = engineSettings(sections, absolute).ignoreUserSettings;
    if (alias == QStringView(EngineSection))
        throw Error(QStringLiteral("%1: \"%2\" is no alias: [%2] is the section of the engine's own settings in every "
                                   "settings file; give the alias another name")
                        .arg(absolute, alias));
    const auto section = std::find_if(sections.begin(), sections.end(),
                                      [&](const IniSection &s) { return s.name == alias; });
    if (section == sections.end())
        throw unknownAlias(sections, absolute, alias);

    AliasSettings s;
    s.alias = alias;
    s.file = absolute;
    s.line = section->line;
    s.guarded = absolute == SystemFile && (locked || systemOnly);
    for (size_t i = 0; i < section->entries.size(); ++i) {
        const auto &[key, value] = section->entries[i];
        s.lines[key] = section->lines[i];
        if (key == u"driver")
            s.driver = value;
        else
            s.values[key] = value;
    }
    checkKeys(s, driverRule(s));
    checkValues(s);
    return s;
}

// The system file, read and parsed once: whether it is there, and whether it locks the others out.
struct SystemSettings
{
    std::optional<std::vector<IniSection>> sections;   // nullopt when there is no such file
    bool locked = false;
};

SystemSettings readSystemFile()
{
    const std::optional<QByteArray> bytes = readRegularFile(SystemFile);
    if (!bytes && systemOnly)
        throw Error(QStringLiteral("no settings file: %1 does not exist, and it is the only one this program reads").arg(SystemFile));
    if (!bytes)
        return {};
    SystemSettings system;
    system.sections = parseIni(*bytes, SystemFile);
    system.locked = engineSettings(*system.sections, SystemFile).ignoreUserSettings || systemOnly;
    return system;
}

// The system file, whose errors say that they are its: it is read first by every user.
SystemSettings readSystemSettings()
{
    try {
        return readSystemFile();
    } catch (Error &e) {
        throw e.about(SystemFile);
    }
}

} // namespace

QString systemSettingsFile()
{
    return SystemFile;
}

void setSystemSettingsOnly(bool only)
{
    systemOnly = only;
}

bool systemSettingsOnly()
{
    return systemOnly;
}

EngineSettings systemEngineSettings()
{
    const std::optional<QByteArray> bytes = readRegularFile(SystemFile);
    if (!bytes)
        return {};
    return engineSettings(parseIni(*bytes, SystemFile), SystemFile);
}

EngineSettings engineSettings(const std::vector<IniSection> &sections, const QString &file)
{
    EngineSettings engine;
    // Section names are case-sensitive: a mis-cased engine section would be taken for an alias,
    // and a lock written in it would lock nothing; the engine's key in an alias would do the same.
    for (const IniSection &s : sections) {
        if (s.name != QStringView(EngineSection) && s.name.trimmed().compare(QStringView(EngineSection), Qt::CaseInsensitive) == 0)
            throw Error(QStringLiteral("%1:%2: section [%3]: did you mean [%4]? section names are case-sensitive")
                            .arg(file).arg(s.line).arg(s.name, QStringView(EngineSection)));
        if (s.name == QStringView(EngineSection))
            continue;
        for (size_t i = 0; i < s.entries.size(); ++i) {
            if (s.entries[i].first == UserSettingsKey)
                throw Error(QStringLiteral("%1:%2: [%3]: %4 belongs in the [%5] section, which holds the engine's own "
                                           "settings, not in an alias")
                                .arg(file).arg(s.lines[i]).arg(s.name, UserSettingsKey, QStringView(EngineSection)));
        }
    }
    const auto section = std::find_if(sections.begin(), sections.end(),
                                      [](const IniSection &s) { return s.name == QStringView(EngineSection); });
    if (section == sections.end())
        return engine;
    for (size_t i = 0; i < section->entries.size(); ++i) {
        const auto &[key, value] = section->entries[i];
        const QString where = QStringLiteral("%1:%2: [%3]").arg(file).arg(section->lines[i]).arg(QStringView(EngineSection));
        if (key == RefusalDelayKey) {
            bool ok = false;
            const int seconds = value.toInt(&ok);
            if (!ok || seconds < 0 || seconds > MaxRefusalDelay || value.startsWith(u'+')) {
                // Milliseconds, as other programs count a delay, get the seconds they meant.
                const bool milliseconds = ok && !value.startsWith(u'+') && seconds > MaxRefusalDelay && seconds % 1000 == 0
                    && seconds / 1000 <= MaxRefusalDelay;
                throw Error(QStringLiteral("%1: %2 = \"%3\" is not a number of seconds (0 to %4)%5")
                                .arg(where, key, value)
                                .arg(MaxRefusalDelay)
                                .arg(milliseconds ? QStringLiteral(" (it counts seconds, not milliseconds: did you mean %1?)")
                                                        .arg(seconds / 1000)
                                                  : digitsMeant(value, MaxRefusalDelay)));
            }
            engine.refusalDelay = seconds;
            engine.refusalDelayLine = section->lines[i];
            continue;
        }
        if (key != UserSettingsKey)
            throw Error(QStringLiteral("%1: unknown key %2%3; this section holds the engine's own settings (%4), "
                                       "not an alias")
                            .arg(where, key, suggestion(key, {UserSettingsKey, RefusalDelayKey}, QStringLiteral("keys")),
                                 UserSettingsKey + QStringLiteral(", ") + RefusalDelayKey));
        if (value != u"read" && value != u"ignore")
            throw Error(QStringLiteral("%1: %2").arg(where, notOneOf(key, value, {QStringLiteral("read"), QStringLiteral("ignore")})));
        engine.ignoreUserSettings = value == u"ignore";
        engine.line = section->lines[i];
    }
    return engine;
}

namespace {

// The search order, written once: the files that may hold the settings, in the order they count.
enum class Source { Variable, User, System };
struct Candidate
{
    QString path;   // absolute, but LOGINGATE_ALIASES's as it is set
    Source source;
};

std::vector<Candidate> searchOrder()
{
    std::vector<Candidate> order;
    if (const QString explicitFile = qEnvironmentVariable("LOGINGATE_ALIASES"); !explicitFile.isEmpty())
        order.push_back({explicitFile, Source::Variable});
    order.push_back({userFile(), Source::User});
    order.push_back({SystemFile, Source::System});
    return order;
}

// The file of `order` whose settings count (a pointer into `order`), and what `probe` found in it
// (none for the system file, read already). `probe` gives what it finds in a file, or nothing when there is no file of
// that name. The system file's lock leaves it alone; else the first that exists is taken, and a
// LOGINGATE_ALIASES that is set must name one.
template<typename Probe>
auto chooseSettingsFile(const SystemSettings &system, const std::vector<Candidate> &order, const Probe &probe)
{
    using Found = decltype(probe(std::declval<const QString &>()));
    struct Chosen
    {
        const Candidate *candidate;
        Found found;
    };
    for (const Candidate &c : order) {
        if (c.source == Source::System) {
            if (system.locked || system.sections)
                return Chosen{&c, Found()};
            break;
        }
        if (system.locked)
            continue;
        if (Found found = probe(c.path))
            return Chosen{&c, std::move(found)};
        if (c.source == Source::Variable)
            throw notAFile(c.path);
    }
    throw noSettingsFile();
}

} // namespace

SettingsSources settingsSources()
{
    const SystemSettings system = readSystemSettings();
    const std::vector<Candidate> order = searchOrder();
    const auto isFile = [](const QString &path) { return QFileInfo(path).isFile(); };
    const auto where = [](const Candidate &c) {
        return c.source == Source::Variable ? QFileInfo(c.path).absoluteFilePath() : c.path;
    };
    const Candidate &chosen = *chooseSettingsFile(system, order, isFile).candidate;
    SettingsSources s;
    s.file = where(chosen);
    s.locked = system.locked;
    s.fromVariable = chosen.source == Source::Variable;
    QStringList seen = {QFileInfo(s.file).canonicalFilePath()};
    for (const Candidate &c : order) {
        const QString canonical = QFileInfo(c.path).canonicalFilePath();
        if (isFile(c.path) && !seen.contains(canonical)) {
            s.unread << where(c);
            seen << canonical;
        }
    }
    return s;
}

QString settingsFile()
{
    return settingsSources().file;
}

AliasSettings aliasFromFile(const QString &fileName, const QString &alias)
{
    const std::optional<QByteArray> bytes = readRegularFile(fileName);
    if (!bytes)
        throw Error(QStringLiteral("cannot read %1: there is no file of that name").arg(fileName));
    const QString absolute = QFileInfo(fileName).absoluteFilePath();
    return aliasFromSections(parseIni(*bytes, absolute), absolute, alias);
}

AliasSettings resolveAlias(const QString &alias)
{
    // On the path of every login: each file is opened and read once, and whether one is a file
    // is learnt as it is read, with no look at it first.
    const SystemSettings system = readSystemSettings();
    const std::vector<Candidate> order = searchOrder();
    const auto chosen = chooseSettingsFile(system, order, readRegularFile);
    if (!chosen.found)
        return aliasFromSections(*system.sections, SystemFile, alias);
    const QString absolute = QFileInfo(chosen.candidate->path).absoluteFilePath();
    return aliasFromSections(parseIni(*chosen.found, absolute), absolute, alias);
}

} // namespace engine
