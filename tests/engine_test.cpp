// The engine's settings and type rules, without a database.

#include "engine/clock.h"
#include "engine/driver.h"
#include "engine/error.h"
#include "engine/policy.h"
#include "engine/settings.h"
#include "engine/value.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <optional>

#include <sys/stat.h>

using engine::AliasSettings;
using engine::DriverKind;
using engine::Error;
using engine::Value;
using engine::parseInt32;

namespace {

// Replaces the whole content of a file, so a loop can write one path again for each case. It
// returns void because ASSERT_TRUE leaves the function with a plain return; a failed open fails
// the test, but the caller still runs on. The QFile closes as it goes out of scope, so the text is
// on disk before the engine reads it.
void write(const QString &path, const QByteArray &text)
{
    // QFile::open creates a file but no folders, and tests name paths such as
    // home/.config/logingate/aliases.ini in an empty temporary folder, so the missing parents are
    // made first.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
}

// Runs the call and turns its outcome into text, so one EXPECT_EQ checks both that it threw and
// what it said. Only the engine's Error is caught; another exception type passes through and fails
// the test. Callers that know just the start of a message use rfind(prefix, 0), which looks at
// position 0 alone and gives 0 on a match.
std::string errorOf(const std::function<void()> &f)
{
    try {
        f();
    } catch (const Error &e) {
        return e.message().toStdString();
    }
    // This matches none of the expected messages, so a call that wrongly succeeds shows up as a
    // failed comparison.
    return "(no error)";
}

TEST(Ini, ReadsSectionsKeysQuotesAndComments)
{
    // One sample mixes a UTF-8 byte order mark, CRLF and LF line ends, and both comment signs. The
    // mark must be dropped, or the first line would not begin with ";" and would not be a comment.
    const auto sections = engine::parseIni(
        "\xEF\xBB\xBF; settings\r\n[book]\r\ndriver = sqlite\npath = my book.db   ; the file\n"
        "# another comment\n[pg]\npassword = \"se;cr\\\"et \" ; quoted\nhost=h#1\nempty =\n",
        QStringLiteral("a.ini"));
    // An ASSERT, since the lines below index both sections and would read past the end of a
    // shorter vector.
    ASSERT_EQ(sections.size(), 2u);
    EXPECT_EQ(sections[0].name, u"book");
    using E = std::vector<std::pair<QString, QString>>;
    // The blank inside "my book.db" stays, while the blanks before "; the file" go with the
    // comment.
    EXPECT_EQ(sections[0].entries, (E{{QStringLiteral("driver"), QStringLiteral("sqlite")},
                                      {QStringLiteral("path"), QStringLiteral("my book.db")}}));
    // In the file the password is written "se;cr\"et " with its quotes. Inside them the ";" starts
    // no comment, \" becomes a plain quote and the last blank is kept. Unquoted, the # in h#1 is
    // also part of the value. A key with nothing after "=" still gives an entry; QString compares
    // null and empty as equal, so this does not tell which of the two it is.
    EXPECT_EQ(sections[1].entries, (E{{QStringLiteral("password"), QStringLiteral("se;cr\"et ")},
                                      {QStringLiteral("host"), QStringLiteral("h#1")},
                                      {QStringLiteral("empty"), QString()}}));
}

TEST(Ini, RejectsMalformedText)
{
    const std::vector<std::pair<QByteArray, std::string>> cases = {
        {"key = value\n", "a.ini:1: a key outside any section"},
        {"[book\n", "a.ini:1: a section header without ']'"},
        {"[]\n", "a.ini:1: an empty section name"},
        {"[a]\n[a]\n", "a.ini:2: section [a] appears twice"},
        {"[a]\nk = 1\nk = 2\n", "a.ini:3: key k appears twice in [a]"},
        {"[a]\njust words\n", "a.ini:2: expected \"key = value\" or \"[section]\""},
        {"[a]\nk = \"open\n", "a.ini:2: a quoted value without its closing quote"},
        {"[a]\nk = \"v\" w\n", "a.ini:2: text after the closing quote"},
        // Quotes hold a whole value: one item of a list in quotes is read as text after them.
        {"[a]\nport = \"46103 \", 46102\n",
         "a.ini:2: port = \"46103 \", 46102: the double quotes end the value, and the list goes on after them; a list of "
         "ports goes without quotes, and a port number holds no blanks (did you mean port = 46103, 46102?)"},
        {"[a]\nhost = \"p1\", p2 ; pools\n",
         "a.ini:2: host = \"p1\", p2 ; pools: the double quotes end the value, and the list goes on after them; a list "
         "goes without quotes (did you mean host = p1, p2?)"},
        {"[a] x\n", "a.ini:1: text after the section header"},
        {"[a]\nk = \x01\n", "a.ini:2: a control character"},
        {QByteArray("[a]\nk = \0\n", 10), "a.ini:2: a control character"},
        {"[a]\nk = \xff\xfe\n", "a.ini:0: not valid UTF-8 text"},
    };
    // The trace prints the text of the failing case, as all cases share the one EXPECT line.
    for (const auto &[text, message] : cases) {
        SCOPED_TRACE(text.toStdString());
        EXPECT_EQ(errorOf([&] { engine::parseIni(text, QStringLiteral("a.ini")); }), message);
    }
}

// Gives each test an empty folder and an environment in which no settings file of the person
// running the tests can be found. googletest builds a new fixture object for each test, so files
// do not carry over, but environment variables belong to the process and have to be reset by hand.
class SettingsFiles : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Both the search for the user's settings file and a leading "~/" in a path start from
        // HOME. The "home" folder does not exist until a test writes into it.
        qputenv("HOME", dir.filePath(QStringLiteral("home")).toLocal8Bit());
        qunsetenv("XDG_CONFIG_HOME");
        qunsetenv("LOGINGATE_ALIASES");
    }
    void TearDown() override
    {
        // Tests outside this fixture run in the same process and would otherwise inherit a
        // variable naming a file that is gone.
        qunsetenv("LOGINGATE_ALIASES");
        qunsetenv("XDG_CONFIG_HOME");
    }
    // Removes the folder and its content when the fixture object is destroyed, which is after
    // TearDown.
    QTemporaryDir dir;
};

// Adds the candidates from the weakest to the strongest and leaves the earlier ones in place, so
// each step shows that the new one wins over those that still exist: the file under HOME, then the
// one under XDG_CONFIG_HOME, then the one LOGINGATE_ALIASES names.
TEST_F(SettingsFiles, FoundInOrder)
{
    const QString home = dir.filePath(QStringLiteral("home/.config/logingate/aliases.ini"));
    const QString xdg = dir.filePath(QStringLiteral("xdg/logingate/aliases.ini"));
    const QString explicitFile = dir.filePath(QStringLiteral("mine.ini"));
    // A settings file installed on the machine that runs the test could be found here, so "no
    // settings file" can be expected only where there is none.
    if (!QFileInfo::exists(QStringLiteral("/etc/logingate/aliases.ini"))) {
        EXPECT_EQ(errorOf([] { engine::settingsFile(); }).rfind("no settings file", 0), 0u);
    }
    write(home, "[book]\n");
    EXPECT_EQ(engine::settingsFile(), home);
    write(xdg, "[book]\n");
    qputenv("XDG_CONFIG_HOME", dir.filePath(QStringLiteral("xdg")).toLocal8Bit());
    EXPECT_EQ(engine::settingsFile(), xdg);
    qputenv("LOGINGATE_ALIASES", explicitFile.toLocal8Bit());
    // The file under XDG_CONFIG_HOME still exists, yet it is not used instead: a variable that
    // names a missing file is an error, not a reason to look further.
    EXPECT_EQ(errorOf([] { engine::settingsFile(); }),
              "LOGINGATE_ALIASES names " + explicitFile.toStdString() + ", which is not a file");
    write(explicitFile, "[book]\n");
    EXPECT_EQ(engine::settingsFile(), explicitFile);
}

// A named path that is no regular file is refused as it is opened, without waiting on it or
// reading it without end; a regular one is read whole.
TEST_F(SettingsFiles, NamedPathMustBeAFile)
{
    const QString fifo = dir.filePath(QStringLiteral("fifo"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // Four ways of not being a regular file: a FIFO without a writer, where a plain open for
    // reading would block; a folder; a device that never reaches its end; and a path with nothing
    // there. All four get the same message.
    for (const QString &path : {fifo, dir.path(), QStringLiteral("/dev/zero"), dir.filePath(QStringLiteral("none.ini"))}) {
        SCOPED_TRACE(path.toStdString());
        qputenv("LOGINGATE_ALIASES", QFile::encodeName(path));
        EXPECT_EQ(errorOf([] { engine::resolveAlias(QStringLiteral("book")); }),
                  "LOGINGATE_ALIASES names " + path.toStdString() + ", which is not a file");
    }
    const QString big = dir.filePath(QStringLiteral("big.ini"));
    // The 100000 blank lines put [last] far behind the start, so a reader that took just a first
    // block of the file would not find the alias.
    write(big, "[book]\ndriver = sqlite\npath = b.db\n" + QByteArray(100000, '\n') + "[last]\ndriver = sqlite\npath = l.db\n");
    qputenv("LOGINGATE_ALIASES", QFile::encodeName(big));
    EXPECT_EQ(engine::resolveAlias(QStringLiteral("last")).databasePath(), dir.filePath(QStringLiteral("l.db")));
}

TEST_F(SettingsFiles, RelativePathIsRelativeToTheFile)
{
    const QString file = dir.filePath(QStringLiteral("conf/aliases.ini"));
    write(file, "[book]\ndriver = sqlite\npath = ../data/book.db\n[abs]\ndriver = sqlite\npath = /srv/b.db\n");
    // The base is the folder of the settings file, not the working directory, and the ".." is
    // resolved: conf/../data/book.db comes out as data/book.db.
    EXPECT_EQ(engine::aliasFromFile(file, QStringLiteral("book")).databasePath(),
              dir.filePath(QStringLiteral("data/book.db")));
    // An absolute path is left as written.
    EXPECT_EQ(engine::aliasFromFile(file, QStringLiteral("abs")).databasePath(), u"/srv/b.db");
}

// A leading "~/" is the home folder of whoever runs the program; a "~" elsewhere is a name.
TEST_F(SettingsFiles, TildeIsTheHomeFolder)
{
    const QString file = dir.filePath(QStringLiteral("conf/aliases.ini"));
    write(file, "[book]\ndriver = sqlite\npath = ~/data/book.db\n[tilde]\ndriver = sqlite\npath = ~book.db\n");
    // HOME is the fixture's "home" folder, so ~/data/book.db becomes home/data/book.db under the
    // temporary folder, though the settings file lies in conf. Nothing has been created there:
    // resolving the path does not need the database to exist.
    EXPECT_EQ(engine::aliasFromFile(file, QStringLiteral("book")).databasePath(),
              dir.filePath(QStringLiteral("home/data/book.db")));
    // Without a slash after it the "~" is an ordinary character, so the name is taken relative to
    // the settings file like any other.
    EXPECT_EQ(engine::aliasFromFile(file, QStringLiteral("tilde")).databasePath(),
              dir.filePath(QStringLiteral("conf/~book.db")));
}

TEST_F(SettingsFiles, AliasRules)
{
    const QString file = dir.filePath(QStringLiteral("aliases.ini"));
    const std::string f = file.toStdString();
    // Builds the start of a message about the alias. A missing key is reported at the line of the
    // [book] header, as there is no line of its own to name; a wrong key or value is reported at
    // the line it stands on.
    const auto at = [&](int line) { return f + ":" + std::to_string(line) + ": alias \"book\": "; };
    const std::vector<std::pair<QByteArray, std::string>> cases = {
        {"[other]\ndriver = sqlite\npath = x\n", f + ": unknown alias \"book\" (aliases are case-sensitive; the file has [other])"},
        {"[Book]\ndriver = sqlite\npath = x\n[b2]\n", f + ": unknown alias \"book\" (aliases are case-sensitive; the file has [Book], [b2])"},
        {"; nothing yet\n", f + ": unknown alias \"book\" (aliases are case-sensitive; the file has no sections)"},
        {"[book]\npath = x\n", at(1) + "missing key driver"},
        {"[book]\ndrvier = sqlite\npath = x\n", at(2) + "unknown key drvier (did you mean driver?)"},
        {"[book]\nDriver = SQLite\npath = x\n", at(2) + "unknown key Driver (did you mean driver? keys are case-sensitive)"},
        {"[book]\ndriver = SQLite\npath = x\n", at(2) + "unknown driver \"SQLite\" (known: sqlite, postgresql; driver names are case-sensitive)"},
        {"[book]\ndriver = nosuchdriver\n", at(2) + "unknown driver \"nosuchdriver\" (known: sqlite, postgresql)"},
        {"[book]\ndriver = sqlit\npath = x\n", at(2) + "unknown driver \"sqlit\" (known: sqlite, postgresql; did you mean sqlite?)"},
        {"[book]\ndriver = sqlite\nPath = x\n", at(3) + "unknown key Path for driver sqlite (did you mean path? keys are case-sensitive)"},
        {"[book]\ndriver = sqlite\n", at(1) + "missing key path"},
        {"[book]\ndriver = sqlite\npath =\n", at(3) + "path is empty"},
        {"[book]\ndriver = sqlite\npath = x\nhost = h\n", at(4) + "unknown key host for driver sqlite"},
        {"[book]\ndriver = postgresql\nhost = h\n", at(1) + "missing key dbname (or service)"},
        {"[book]\ndriver = postgresql\ndbname =\n", at(3) + "missing key dbname (or service)"},
        {"[book]\ndriver = postgresql\ndbname = d\nport = 70000\n", at(4) + "port = \"70000\" is not a port number (1 to 65535)"},
        {"[book]\ndriver = postgresql\ndbname = d\nconnect_timeout = 0\n", at(4) + "connect_timeout = \"0\" is not a number of seconds (1 to 300)"},
        {"[book]\ndriver = postgresql\ndbname = d\n\nconnect_timeout = 5s\n",
         at(5) + "connect_timeout = \"5s\" is not a number of seconds (1 to 300) (did you mean 5?)"},
        {"[book]\ndriver = sqlite\npath = x\nconnect_timeout = 5s\n",
         at(4) + "connect_timeout = \"5s\" is not a number of seconds (1 to 300) (did you mean 5?)"},
        // A desk that waits minutes looks hung: the bound is 300 s, and milliseconds are said as such.
        {"[book]\ndriver = postgresql\ndbname = d\nconnect_timeout = 1000\n",
         at(4) + "connect_timeout = \"1000\" is more than 300 seconds, the most a login may wait at a desk (it counts "
                 "seconds, not milliseconds: did you mean 1?)"},
        {"[book]\ndriver = sqlite\npath = x\nconnect_timeout = 301\n",
         at(4) + "connect_timeout = \"301\" is more than 300 seconds, the most a login may wait at a desk (the default, "
                 "5, serves most)"},
        {"[bok]\ndriver = sqlite\npath = x\n[logingate]\n",
         f + ": unknown alias \"book\" (aliases are case-sensitive; the file has [bok]; did you mean bok?)"},
        {"[logingate]\n", f + ": unknown alias \"book\" (aliases are case-sensitive; the file has no alias, only [logingate])"},
        {"[book]\ndriver = postgresql\ndbname = d\nsslmode = maybe\n",
         at(4) + "sslmode = \"maybe\" is not one of disable, allow, prefer, require, verify-ca, verify-full"},
        {"[book]\ndriver = postgresql\ndbname = d\nsslmode = Verify-Full\n",
         at(4) + "sslmode = \"Verify-Full\" is not one of disable, allow, prefer, require, verify-ca, verify-full (did you mean "
                 "verify-full? values are case-sensitive)"},
        {"; a cluster\n[book]\ndriver = postgresql\ndbname = d\ntarget_session_attrs = prefer_standby\n",
         f + ":5: alias \"book\": target_session_attrs = \"prefer_standby\" is not one of any, read-write, read-only, primary, "
             "standby, prefer-standby (did you mean prefer-standby?)"},
        {"[book]\ndriver = postgresql\ndbname = d\npasword = secret\n", at(4) + "unknown key pasword for driver postgresql (did you mean password?)"},
        // The engine's own section: checked in any file, never an alias.
        {"[logingate]\nuser_settings = ignored\n[book]\ndriver = sqlite\npath = x\n",
         f + ":2: [logingate]: user_settings = \"ignored\" is not read or ignore (did you mean ignore?)"},
        {"[book]\ndriver = sqlite\npath = x\n[logingate]\nuser_setting = ignore\n",
         f + ":5: [logingate]: unknown key user_setting (did you mean user_settings?); this section holds the engine's own "
             "settings (user_settings, refusal_delay), not an alias"},
        // A lock in a mis-cased section, or in an alias, would lock nothing: the file is refused.
        {"[Logingate]\nuser_settings = ignore\n[book]\ndriver = sqlite\npath = x\n",
         f + ":1: section [Logingate]: did you mean [logingate]? section names are case-sensitive"},
        {"[book]\ndriver = sqlite\npath = x\nuser_settings = ignore\n",
         f + ":4: [book]: user_settings belongs in the [logingate] section, which holds the engine's own settings, not in an alias"},
    };
    for (const auto &[text, message] : cases) {
        SCOPED_TRACE(text.toStdString());
        // The same path is written anew for each case, so the expected messages can share f; it
        // also means that the engine has to read the file afresh on each call.
        write(file, text);
        EXPECT_EQ(errorOf([&] { engine::aliasFromFile(file, QStringLiteral("book")); }), message);
    }
    // This file was never written. Only the start of the message is compared.
    EXPECT_EQ(errorOf([&] { engine::aliasFromFile(dir.filePath(QStringLiteral("none.ini")), QStringLiteral("book")); })
                  .rfind("cannot read", 0), 0u);

    // A service name is enough for postgresql; the dbname that is otherwise demanded may then be
    // absent.
    write(file, "[book]\ndriver = postgresql\nservice = gate\n");
    const AliasSettings s = engine::aliasFromFile(file, QStringLiteral("book"));
    EXPECT_EQ(s.driver, u"postgresql");
    // No connect_timeout is set, so this is the default in seconds.
    EXPECT_EQ(s.connectTimeout(), 5);
    write(file, "[book]\ndriver = sqlite\npath = x\nconnect_timeout = 12\n");
    EXPECT_EQ(engine::aliasFromFile(file, QStringLiteral("book")).connectTimeout(), 12);
    // The upper bound itself is allowed; the table above refuses 301.
    write(file, "[book]\ndriver = sqlite\npath = x\nconnect_timeout = 300\n");
    EXPECT_EQ(engine::aliasFromFile(file, QStringLiteral("book")).connectTimeout(), 300);
}

// [logingate] holds the engine's own settings: in a file other than the system one it is checked
// and changes nothing, and no alias takes its name, whether or not the file has the section.
TEST_F(SettingsFiles, TheEngineSectionIsNoAlias)
{
    const QString file = dir.filePath(QStringLiteral("aliases.ini"));
    const std::string f = file.toStdString();
    const std::string reserved = f + ": \"logingate\" is no alias: [logingate] is the section of the engine's own settings "
                                     "in every settings file; give the alias another name";
    const std::vector<std::pair<QByteArray, std::string>> cases = {
        {"[logingate]\nuser_settings = ignore\n[book]\ndriver = sqlite\npath = b.db\n", reserved},
        {"[book]\ndriver = sqlite\npath = b.db\n", reserved},
        {"[logingate]\ndriver = sqlite\npath = b.db\n",
         f + ":2: [logingate]: unknown key driver; this section holds the engine's own settings (user_settings, refusal_delay), not an alias"},
    };
    for (const auto &[text, message] : cases) {
        SCOPED_TRACE(text.toStdString());
        write(file, text);
        EXPECT_EQ(errorOf([&] { engine::aliasFromFile(file, QStringLiteral("logingate")); }), message);
    }
    // A valid user_settings = ignore does not stop an alias of the same file from being resolved.
    write(file, "[logingate]\nuser_settings = ignore\n[book]\ndriver = sqlite\npath = b.db\n");
    EXPECT_EQ(engine::aliasFromFile(file, QStringLiteral("book")).databasePath(), dir.filePath(QStringLiteral("b.db")));
    // Parses text from memory and reads the engine's section from it. No file is opened: a.ini is
    // only the name that messages quote.
    const auto own = [](const QByteArray &text) {
        return engine::engineSettings(engine::parseIni(text, QStringLiteral("a.ini")), QStringLiteral("a.ini"));
    };
    EXPECT_TRUE(own("; locked\n[logingate]\nuser_settings = ignore\n").ignoreUserSettings);
    // The line is that of the key, not of the header: comment 1, [logingate] 2, user_settings 3.
    EXPECT_EQ(own("; locked\n[logingate]\nuser_settings = ignore\n").line, 3);
    EXPECT_FALSE(own("[logingate]\nuser_settings = read\n").ignoreUserSettings);
    // A file without the section counts as one that does not lock.
    EXPECT_FALSE(own("[book]\n").ignoreUserSettings);
    // Where the settings are not locked, the file read is the first of the order; the others
    // that exist are named.
    qputenv("LOGINGATE_ALIASES", QFile::encodeName(file));
    const QString home = dir.filePath(QStringLiteral("home/.config/logingate/aliases.ini"));
    write(home, "[book]\ndriver = sqlite\npath = h.db\n");
    // A system settings file on this machine could lock the settings or change the list of unread
    // files, so the checks run only without one.
    if (!QFileInfo::exists(engine::systemSettingsFile())) {
        const engine::SettingsSources sources = engine::settingsSources();
        EXPECT_EQ(sources.file, file);
        EXPECT_TRUE(sources.fromVariable);
        EXPECT_FALSE(sources.locked);
        // The list is compared whole: the file under HOME exists but was passed over, and the file
        // in use must not be listed as unread.
        EXPECT_EQ(sources.unread, QStringList{home});
    }
}

// The lookup helper's refusal delay, checked as the engine checks its other keys.
TEST(EngineSection, RefusalDelay)
{
    const auto own = [](const QByteArray &text) {
        return engine::engineSettings(engine::parseIni(text, QStringLiteral("a.ini")), QStringLiteral("a.ini"));
    };
    // The default when neither the section nor the key is there.
    EXPECT_EQ(own("[book]\n").refusalDelay, 2);
    // Zero is a valid delay and must not be taken for "not set", which would give 2. With 60
    // below, both ends of the range are included.
    EXPECT_EQ(own("[logingate]\nrefusal_delay = 0\n").refusalDelay, 0);
    EXPECT_EQ(own("[logingate]\nuser_settings = ignore\nrefusal_delay = 60\n").refusalDelay, 60);
    EXPECT_EQ(own("[logingate]\nuser_settings = ignore\nrefusal_delay = 60\n").refusalDelayLine, 3);
    const std::string bad = "a.ini:2: [logingate]: refusal_delay = ";
    const std::vector<std::pair<QByteArray, std::string>> cases = {
        {"61", bad + "\"61\" is not a number of seconds (0 to 60)"},
        {"-1", bad + "\"-1\" is not a number of seconds (0 to 60)"},
        {"+3", bad + "\"+3\" is not a number of seconds (0 to 60)"},
        {"5s", bad + "\"5s\" is not a number of seconds (0 to 60) (did you mean 5?)"},
        {"two", bad + "\"two\" is not a number of seconds (0 to 60)"},
        {"1000", bad + "\"1000\" is not a number of seconds (0 to 60) (it counts seconds, not milliseconds: did you mean 1?)"},
        {"2000", bad + "\"2000\" is not a number of seconds (0 to 60) (it counts seconds, not milliseconds: did you mean 2?)"},
        {"61000", bad + "\"61000\" is not a number of seconds (0 to 60)"},
        {"1500", bad + "\"1500\" is not a number of seconds (0 to 60)"},
    };
    for (const auto &[value, message] : cases) {
        SCOPED_TRACE(value.toStdString());
        EXPECT_EQ(errorOf([&] { own("[logingate]\nrefusal_delay = " + value + "\n"); }), message);
    }
    EXPECT_EQ(errorOf([&] { own("[logingate]\nrefusal_dealy = 2\n"); }),
              "a.ini:2: [logingate]: unknown key refusal_dealy (did you mean refusal_delay?); this section holds the "
              "engine's own settings (user_settings, refusal_delay), not an alias");
}

// A process that reads the system's settings alone reads neither the variable's file nor the
// user's, and has none when the system has none.
TEST(EngineSection, SystemSettingsOnly)
{
    // This test does not use the SettingsFiles fixture, so it makes its own folder and must unset
    // the variable itself at the end.
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("aliases.ini"));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[book]\ndriver = sqlite\npath = b.db\n");
    // QFile buffers what is written; without the close the engine could read an empty file, since
    // f lives to the end of the test.
    f.close();
    qputenv("LOGINGATE_ALIASES", QFile::encodeName(file));
    // Taken before the switch, this shows that the variable's file is found and holds the alias,
    // so the refusal below can only come from the switch.
    EXPECT_FALSE(engine::resolveAlias(QStringLiteral("book")).guarded);
    // The switch holds for the whole process and is set back below, or later tests would not see
    // their own settings files. The checks in between are EXPECTs, because a failing ASSERT would
    // return before the reset.
    engine::setSystemSettingsOnly(true);
    if (!QFileInfo::exists(engine::systemSettingsFile())) {
        EXPECT_EQ(errorOf([] { engine::resolveAlias(QStringLiteral("book")); }).rfind("no settings file", 0), 0u);
        EXPECT_EQ(errorOf([] { engine::settingsSources(); }).rfind("no settings file", 0), 0u);
    } else {
        EXPECT_EQ(engine::settingsSources().file, engine::systemSettingsFile());
    }
    engine::setSystemSettingsOnly(false);
    qunsetenv("LOGINGATE_ALIASES");
}

TEST(Values, ReadAsText)
{
    // A null value reads as empty text, and the last check shows that it also equals empty text.
    EXPECT_EQ(Value().toText(), QString());
    EXPECT_EQ(Value::integer(-42).toText(), u"-42");
    EXPECT_EQ(Value::text(QStringLiteral(" 007 ")).toText(), u" 007 ");
    // A real is built from its text and gives the same text back, so no rounding can creep in.
    EXPECT_EQ(Value::real(QStringLiteral("2.9")).toText(), u"2.9");
    EXPECT_THROW(Value::blob("ab").toText(), Error);
    // Where toText() throws on a blob, a comparison just answers false, even though the bytes
    // spell the same letters.
    EXPECT_FALSE(Value::blob("ab").equalsText(QStringLiteral("ab")));
    EXPECT_TRUE(Value().equalsText(QString()));
}

TEST(Values, ReadAsInteger)
{
    // An empty optional means that the read must throw. A null value reads as 0, but empty text is
    // refused. 4294967297 is 2^32 + 1, which would turn into 1 if it were cut to 32 bits. The
    // range is judged by value, not by length: 23 characters of zeros and 42 give 42. A real is
    // refused even when it is whole. The lowest number is written as -2147483647 - 1 because the
    // literal 2147483648 does not fit an int.
    const std::vector<std::pair<Value, std::optional<qint32>>> cases = {
        {Value(), 0},
        {Value::integer(7), 7},
        {Value::integer(2147483647), 2147483647},
        {Value::integer(-2147483648LL), -2147483647 - 1},
        {Value::integer(2147483648LL), std::nullopt},
        {Value::integer(-2147483649LL), std::nullopt},
        {Value::integer(4294967297LL), std::nullopt},
        {Value::text(QStringLiteral("42")), 42},
        {Value::text(QStringLiteral("-5")), -5},
        {Value::text(QStringLiteral("+5")), 5},
        {Value::text(QStringLiteral("007")), 7},
        {Value::text(QStringLiteral("2147483648")), std::nullopt},
        {Value::text(QStringLiteral("-2147483648")), -2147483647 - 1},
        {Value::text(QStringLiteral("-2147483649")), std::nullopt},
        {Value::text(QStringLiteral("00000000000000000000042")), 42},
        {Value::text(QStringLiteral("99999999999999999999")), std::nullopt},
        {Value::text(QString()), std::nullopt},
        {Value::text(QStringLiteral("-")), std::nullopt},
        {Value::text(QStringLiteral("+-5")), std::nullopt},
        {Value::text(QStringLiteral(" 5")), std::nullopt},
        {Value::text(QStringLiteral("5 ")), std::nullopt},
        {Value::text(QStringLiteral("2.0")), std::nullopt},
        {Value::text(QStringLiteral("1e3")), std::nullopt},
        {Value::text(QStringLiteral("0x10")), std::nullopt},
        {Value::text(QStringLiteral("abc")), std::nullopt},
        {Value::text(QStringLiteral("٣")), std::nullopt},   // a non-ASCII digit
        {Value::real(QStringLiteral("2.9")), std::nullopt},
        {Value::real(QStringLiteral("3.0")), std::nullopt},
        {Value::blob("1"), std::nullopt},
    };
    for (const auto &[value, expected] : cases) {
        // toText() throws on a blob, so the trace needs a fixed word for it.
        SCOPED_TRACE(value.type() == Value::Type::Blob ? std::string("blob") : value.toText().toStdString());
        if (expected) {
            EXPECT_EQ(value.toInt32(), *expected);
        } else {
            EXPECT_THROW(value.toInt32(), Error);
        }
        // The same rule on UTF-8 bytes, as the import reads a file's fields.
        if (value.type() == Value::Type::Text) {
            // parseInt32 reports a refusal as an empty optional instead of throwing, so it can be
            // compared with the expected value directly.
            EXPECT_EQ(parseInt32(value.toText().toUtf8()), expected);
        }
    }
}

// The driver a name stands for is found once, as the name is set: the engine and the tool then
// ask what the database is (a file, a server), never the name, which only messages quote.
TEST_F(SettingsFiles, TheDriverNameStandsForOneKind)
{
    // One name and what must follow from it. Where kind is empty, both file and server are false:
    // an unknown driver is neither.
    struct Case
    {
        QString name;
        std::optional<DriverKind> kind;
        bool file, server;
    };
    // The match is exact: other letter case, a shorter name and a trailing blank each leave the
    // kind empty.
    const std::vector<Case> cases = {
        {QStringLiteral("sqlite"), DriverKind::Sqlite, true, false},
        {QStringLiteral("postgresql"), DriverKind::Postgresql, false, true},
        {QStringLiteral("SQLite"), std::nullopt, false, false},
        {QStringLiteral("postgres"), std::nullopt, false, false},
        {QStringLiteral("sqlite "), std::nullopt, false, false},
        {QString(), std::nullopt, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        AliasSettings s;
        // Assigning a string is what looks up the kind. The name is kept as given, known or not,
        // so that messages can quote it.
        s.driver = c.name;
        EXPECT_EQ(s.driver.name(), c.name);
        EXPECT_EQ(s.driver.kind(), c.kind);
        EXPECT_EQ(s.hasFile(), c.file);
        EXPECT_EQ(s.hasServer(), c.server);
    }
    const AliasSettings none;
    EXPECT_EQ(none.driver.kind(), std::nullopt);
    EXPECT_FALSE(none.hasFile());
    EXPECT_FALSE(none.hasServer());

    const QString file = dir.filePath(QStringLiteral("aliases.ini"));
    write(file, "[book]\ndriver = sqlite\npath = x\n[server]\ndriver = postgresql\ndbname = d\n");
    EXPECT_EQ(engine::aliasFromFile(file, QStringLiteral("book")).driver.kind(), DriverKind::Sqlite);
    EXPECT_EQ(engine::aliasFromFile(file, QStringLiteral("server")).driver.kind(), DriverKind::Postgresql);
    // A name that is no driver's never reaches a connection.
    AliasSettings unknown = engine::aliasFromFile(file, QStringLiteral("book"));
    // Setting the name again looks the kind up again, so the Sqlite kind read from the file does
    // not linger. The rest of the alias is still valid, which leaves the driver as the one reason
    // to refuse.
    unknown.driver = QStringLiteral("SQLite");
    EXPECT_EQ(errorOf([&] { engine::detail::connect(unknown, engine::Access::ReadOnly); }), "unknown driver \"SQLite\"");
}

// A database file has no server: nothing to say of one, and no connection to encrypt.
TEST_F(SettingsFiles, AFileHasNoServer)
{
    const QString file = dir.filePath(QStringLiteral("aliases.ini"));
    write(file, "[book]\ndriver = sqlite\npath = book.db\n");
    const AliasSettings s = engine::aliasFromFile(file, QStringLiteral("book"));
    // The folder is new and holds no book.db, so the connection has to be one that may create it.
    const auto driver = engine::detail::connect(s, engine::Access::Create);
    EXPECT_EQ(driver->server(), nullptr);
    // An empty optional means that the question does not apply, which differs from false, an
    // unencrypted connection to a server.
    EXPECT_EQ(driver->encrypted(), std::nullopt);
    EXPECT_EQ(driver->standby(), std::nullopt);
    EXPECT_FALSE(driver->connectionSlots().has_value());
}

// A clock that moves only when the test moves it, far from the system's steady clock: a
// deadline that read any other clock would be seen to.
class FixedClock final : public engine::Clock
{
public:
    time_point now() const override { return m_now; }
    // Does not block or touch the lock: it answers with what done() says at this moment, so a wait
    // that is not yet satisfied ends at once as timed out.
    bool waitUntil(std::condition_variable &, std::unique_lock<std::mutex> &, time_point, const std::function<bool()> &done) override
    {
        return done();
    }
    // Returns at once and leaves the time as it is; only advance() moves it.
    void sleepUntil(time_point) override {}
    void advance(duration d) { m_now += d; }

private:
    // Starts 8760 hours after the clock's epoch.
    time_point m_now = time_point(std::chrono::hours(24 * 365));
};

// SQLite's write takes the writer's lock as it begins, before it does any work: a second writer
// is refused then, not at its first change; after the commit it may begin.
TEST_F(SettingsFiles, ASqliteWriteTakesTheWritersLockAsItBegins)
{
    const QString file = dir.filePath(QStringLiteral("aliases.ini"));
    write(file, "[book]\ndriver = sqlite\npath = book.db\n");
    const AliasSettings s = engine::aliasFromFile(file, QStringLiteral("book"));
    const auto first = engine::detail::connect(s, engine::Access::Create);
    // Run outside a transaction, so SQLite commits it by itself and the second connection finds
    // the table.
    first->query(QStringLiteral("CREATE TABLE t (x integer)"), {}, {});
    // The second waits for no lock: its bound is spent as the wait begins, by a clock of its own.
    FixedClock clock;
    // A deadline of zero length has passed from the start. It keeps reading the clock it was
    // given, so the clock is declared first and outlives both the deadline and the connection.
    const engine::Deadline spent = engine::Deadline::after(engine::Clock::duration::zero(), clock);
    const auto second = engine::detail::connect(s, engine::Access::ReadWrite,
                                                engine::detail::Bounds::perWait(spent, engine::Clock::duration::zero()));
    first->begin();
    // Written out instead of EXPECT_THROW because the cause matters: the caller must be able to
    // tell a held write lock from other failures.
    try {
        second->begin();
        ADD_FAILURE() << "a second writer began while the first held the database";
    } catch (const Error &e) {
        EXPECT_EQ(e.cause(), Error::Cause::WriteLocked) << e.message().toStdString();
    }
    first->query(QStringLiteral("INSERT INTO t VALUES (1)"), {}, {});
    first->commit();
    // The connection that was refused is used again, so the refusal must not leave it in a
    // half-begun transaction.
    second->begin();
    second->query(QStringLiteral("INSERT INTO t VALUES (2)"), {}, {});
    second->commit();
    qint64 rows = 0;
    // The first connection counts its own row and the one the second committed, 1 + 1. count(*)
    // gives exactly one row, and if the callback did not run, rows would stay 0 and fail the
    // check.
    first->query(QStringLiteral("SELECT count(*) FROM t"), {}, [&](engine::detail::Row &&row) {
        rows = row.at(0).toText().toLongLong();
        return false;
    });
    EXPECT_EQ(rows, 2);
}

// A deadline reads the time left, whether it has passed, its shares and poll()'s wait from its
// own clock alone.
TEST(Deadline, ReadsItsOwnClockOnly)
{
    using namespace std::chrono_literals;
    FixedClock clock;
    const engine::Deadline d = engine::Deadline::after(5s, clock);
    EXPECT_EQ(d.left(), engine::Clock::duration(5s));
    EXPECT_EQ(d.pollMilliseconds(), 5000);
    // A share is a deadline of its own over part of the time left: 5 s in 2 shares is 2500 ms.
    EXPECT_EQ(d.share(2).left(), engine::Clock::duration(2500ms));
    EXPECT_FALSE(d.passed());
    clock.advance(3s);
    EXPECT_EQ(d.left(), engine::Clock::duration(2s));
    EXPECT_EQ(d.pollMilliseconds(), 2000);
    // The argument is a cap: of 2000 ms left and 1000 ms allowed, the smaller is used.
    EXPECT_EQ(d.pollMilliseconds(1000), 1000);
    EXPECT_FALSE(d.passed());
    // 3 s and 2 s reach the 5 s exactly. The deadline counts as passed at that instant, not only
    // after it.
    clock.advance(2s);
    EXPECT_EQ(d.left(), engine::Clock::duration::zero());
    // With 0, poll() returns at once. A negative timeout would make it wait without limit, so the
    // time left must not go below zero.
    EXPECT_EQ(d.pollMilliseconds(), 0);
    EXPECT_TRUE(d.passed());
    clock.advance(1s);
    // One second late is still zero left, not -1 s, while the span remains the length the deadline
    // was made with.
    EXPECT_EQ(d.left(), engine::Clock::duration::zero());
    EXPECT_EQ(d.span(), engine::Clock::duration(5s));
}

// What a connection is for follows from its bounds and its access, the same for both drivers:
// one deadline makes a lookup, whatever the access; a bound per wait a command, which writes
// only to a primary and may be interrupted where it may write.
TEST(Policy, FollowsTheBoundsAndTheAccess)
{
    using namespace std::chrono_literals;
    using engine::Access;
    using engine::detail::Bounds;
    using engine::detail::Policy;
    FixedClock clock;
    const Bounds lookup = Bounds::lookup(engine::Deadline::after(5s, clock));
    const Bounds command = Bounds::perWait(engine::Deadline::after(5s, clock), 30s);
    // Flattens the flags into one vector so that a row of the table is checked by a single
    // comparison. The expected rows follow this order, so a flag added here needs a place in each
    // of them.
    const auto fields = [](const Policy &p) {
        return std::vector<bool>{p.oneDeadline, p.passOverOnRead, p.readOnly,   p.interruptible,
                                 p.proveServing, p.primaryOnly,   p.eagerForLocks};
    };
    // A lookup gives the same row for ReadOnly and ReadWrite: it stays read-only even where the
    // access would let it write. For a command the access decides: ReadOnly sets readOnly and
    // clears interruptible and primaryOnly, and ReadWrite and Create do the reverse. The bounds
    // are held by reference, so both objects are declared before the table.
    const struct
    {
        const Bounds &bounds;
        Access access;
        std::vector<bool> expected;   // in the order of fields()
    } cases[] = {
        {lookup, Access::ReadOnly, {true, true, true, false, false, false, false}},
        {lookup, Access::ReadWrite, {true, true, true, false, false, false, false}},
        {command, Access::ReadOnly, {false, false, true, false, true, false, true}},
        {command, Access::ReadWrite, {false, false, false, true, true, true, true}},
        {command, Access::Create, {false, false, false, true, true, true, true}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.access));
        EXPECT_EQ(fields(Policy::of(c.access, c.bounds)), c.expected);
    }
    // The two named constructors must agree with what Policy::of derives, so that code using
    // either gets the same flags.
    EXPECT_EQ(fields(Policy::of(Access::ReadOnly, lookup)), fields(Policy::lookup()));
    EXPECT_EQ(fields(Policy::of(Access::ReadWrite, command)), fields(Policy::command(Access::ReadWrite)));
}

} // namespace
