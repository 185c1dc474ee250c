#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <map>
#include <optional>
#include <vector>

namespace engine {

// One section of a settings file: its name and its keys in file order.
struct IniSection
{
    QString name;
    std::vector<std::pair<QString, QString>> entries;
};

// Parses the text of an INI file: "[section]" headers, "key = value" lines, comments that start
// with ';' or '#' (at the start of a line, or after a blank inside an unquoted value), and values
// in double quotes taken literally apart from \" and \\. Raises engine::Error naming the file and
// the line for anything else: invalid UTF-8, control characters, a key outside a section, a
// repeated section or key.
std::vector<IniSection> parseIni(const QByteArray &text, const QString &fileName);

// The settings of one alias, checked against the rules of its driver.
struct AliasSettings
{
    QString alias;
    QString file;     // absolute path of the settings file the alias came from
    QString driver;   // "sqlite" or "postgresql"
    std::map<QString, QString> values;

    std::optional<QString> value(const QString &key) const;
    QString valueOr(const QString &key, const QString &fallback) const;
    // The SQLite database file, with a relative path taken relative to the settings file.
    QString databasePath() const;
    // The file a key names (sslrootcert, passfile, ...), found as databasePath() finds the
    // database; empty when the key is not set.
    QString filePath(const QString &key) const;
    // The comma-separated items of a key (host, hostaddr, port), each without surrounding blanks.
    QStringList list(const QString &key) const;
    // The servers that host, hostaddr and port name together, in order: each host (and its
    // address) with its port, the one port standing for all; empty when neither host nor
    // hostaddr is set.
    struct Server
    {
        QString host;      // empty where only hostaddr names it
        QString address;   // empty where hostaddr is not set
        QString port;      // empty where port is not set
    };
    std::vector<Server> servers() const;
    // connect_timeout in seconds (default 5).
    int connectTimeout() const;
};

// libpq's environment variables, which the programs clear at start-up: the settings file alone
// decides where and how the engine connects. Each comes with the key of the settings that does
// its work instead, or nothing where none does.
struct IgnoredVariable
{
    const char *variable;
    const char *key;   // nullptr: no key of the settings does this
};
const std::vector<IgnoredVariable> &ignoredLibpqVariables();

// Removes libpq's variables from the environment. Every program that uses the engine calls it at
// the start of main, before any thread runs: the environment is changed once, while nothing
// else reads it.
void clearLibpqEnvironment();
// Those that were set when clearLibpqEnvironment() removed them.
const std::vector<IgnoredVariable> &libpqVariablesCleared();

// Whether the text is a numeric IPv4 or IPv6 address, as hostaddr takes.
bool isNumericAddress(const QString &text);

// The settings file in use: the first that exists of $LOGINGATE_ALIASES,
// ${XDG_CONFIG_HOME:-$HOME/.config}/logingate/aliases.ini and /etc/logingate/aliases.ini.
// A LOGINGATE_ALIASES that is set must name an existing file. Raises when there is none.
QString settingsFile();

// Reads the alias from the given settings file. Raises for an unreadable or malformed file, an
// unknown alias, an unknown driver, a missing required key, an unknown key or a bad value.
AliasSettings aliasFromFile(const QString &file, const QString &alias);

// aliasFromFile(settingsFile(), alias).
AliasSettings resolveAlias(const QString &alias);

} // namespace engine
