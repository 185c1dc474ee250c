#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <map>
#include <optional>
#include <vector>

namespace engine {

// One section of a settings file: its name and its keys in file order, with the lines they are on.
struct IniSection
{
    QString name;
    std::vector<std::pair<QString, QString>> entries;
    int line = 0;              // the header's
    std::vector<int> lines;    // each entry's, in the order of entries
};

// Parses the text of an INI file: "[section]" headers, "key = value" lines, comments that start
// with ';' or '#' (at the start of a line, or after a blank inside an unquoted value), and values
// in double quotes taken literally apart from \" and \\. Raises engine::Error naming the file and
// the line for anything else: invalid UTF-8, control characters, a key outside a section, a
// repeated section or key.
std::vector<IniSection> parseIni(const QByteArray &text, const QString &fileName);

// The drivers of the engine.
enum class DriverKind { Sqlite, Postgresql };

// The driver an alias names: the name as the settings write it ("sqlite", "postgresql"), which
// messages quote, and the driver of that name, found once, as the name is set; none for a name
// that no driver has, which the settings refuse as they read it.
class DriverName
{
public:
    DriverName() = default;
    DriverName(const QString &name);   // implicit: the value of `driver =`

    const QString &name() const { return m_name; }
    std::optional<DriverKind> kind() const { return m_kind; }
    // The name as written; what the engine and the tool do goes by kind() and the capabilities
    // of AliasSettings.
    bool operator==(QStringView name) const { return m_name == name; }

private:
    QString m_name;
    std::optional<DriverKind> m_kind;
};

// The settings of one alias, checked against the rules of its driver.
struct AliasSettings
{
    QString alias;
    QString file;     // absolute path of the settings file the alias came from
    DriverName driver;
    std::map<QString, QString> values;
    int line = 0;                   // the line of the section's header in the file
    std::map<QString, int> lines;   // the line of each key (driver included)
    // Read from the system file alone (under its lock, or in a process that reads nothing else):
    // the engine then reads nothing of the user's for it either (no ~/.pg_service.conf).
    bool guarded = false;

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

    // What the driver's database is: a file on this machine, at databasePath(), whose
    // permissions decide who reads and writes it and which keeps its unfinished writes in files
    // beside it; or a server, reached through the hosts of the settings, whose roles log in and
    // hold privileges, with password files and standbys of its own.
    bool hasFile() const;
    bool hasServer() const;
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

// The settings file of the whole machine, which the administrator keeps.
QString systemSettingsFile();   // /etc/logingate/aliases.ini

// The section that holds the engine's own settings, in any settings file; no alias may take its
// name.
inline constexpr char16_t EngineSection[] = u"logingate";

// The engine's own settings of a file, from its [logingate] section: `user_settings = read` (the
// default) or `ignore`, which in the system file makes it the only file read. The section is
// checked in every file, and takes effect in the system file only.
struct EngineSettings
{
    bool ignoreUserSettings = false;
    int line = 0;   // the line of user_settings; 0 when the file does not set it
    // `refusal_delay`: the seconds (0 to 60) the lookup helper waits before it answers with a
    // refusal, counted from its start.
    int refusalDelay = 2;
    int refusalDelayLine = 0;   // 0 when the file does not set it
};
// Raises engine::Error, with the file and the line, for another key or value in the section, for a
// section whose name differs from [logingate] in case only, and for user_settings in an alias.
EngineSettings engineSettings(const std::vector<IniSection> &sections, const QString &file);

// The engine's own settings of the system file, as engineSettings() reads them; the defaults
// when there is no system file. Raises as settingsSources() does for a system file it cannot use.
EngineSettings systemEngineSettings();

// Makes this process read the system file alone, as if it said `user_settings = ignore`:
// settingsSources() and resolveAlias() then read neither LOGINGATE_ALIASES nor the user's file.
// For a program that acts with rights the user does not have; set before any thread runs.
void setSystemSettingsOnly(bool only);
bool systemSettingsOnly();

// Where the settings come from. Unless the system file says `user_settings = ignore`, the first
// that exists of $LOGINGATE_ALIASES, ${XDG_CONFIG_HOME:-$HOME/.config}/logingate/aliases.ini and
// the system file, where a LOGINGATE_ALIASES that is set must name an existing file; with it,
// the system file alone.
struct SettingsSources
{
    QString file;          // the file read, absolute
    bool locked = false;   // the system file says user_settings = ignore, or the process reads it alone
    bool fromVariable = false;   // LOGINGATE_ALIASES named it
    // The other files of the search order that exist and are not read, in that order.
    QStringList unread;
};
// Raises when there is no settings file, for a LOGINGATE_ALIASES that names no file, and for a
// system file that cannot be read or parsed or has a bad [logingate] section: whatever the other
// files, it may be the one that locks them out.
SettingsSources settingsSources();

// settingsSources().file.
QString settingsFile();

// Reads the alias from the given settings file. Raises for an unreadable or malformed file, an
// unknown alias, an unknown driver, a missing required key, an unknown key or a bad value (each
// with its line, a bad value quoted with the nearest valid one), a bad [logingate] section, and
// for the alias "logingate".
AliasSettings aliasFromFile(const QString &file, const QString &alias);

// The alias from the file of settingsSources(), reading each file it needs once: the system file
// first, whose lock decides whether the others count.
AliasSettings resolveAlias(const QString &alias);

} // namespace engine
