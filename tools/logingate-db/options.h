#pragma once

// The command line of each command of logingate-db, declared as data, and the one parser that
// reads every command's arguments by it.

#include "engine/types.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace admin {

struct Arguments;

// An option of a command: a flag ("--dry-run"), or one with a value, given as "--wait 5" or
// "--wait=5". A value is whatever argument follows, even one that starts with "-".
struct Option
{
    enum class When {
        // Taken out of the whole command line before anything else is read, before a "--" or
        // after it, so that its error comes first and --help cannot be its value.
        First,
        // Taken out of the whole command line once --help has been looked for.
        AfterHelp,
        // Read where it stands, before a "--".
        InOrder,
    };
    const char *name = nullptr;
    When when = When::InOrder;
    // What a missing value makes the parser say; none for a flag.
    const char *needsValue = nullptr;
    // Reads a value into the arguments, or says why it is wrong. None: the value is kept as
    // given, the last one given counting (Arguments::value).
    std::optional<QString> (*read)(const QString &value, Arguments &) = nullptr;

    bool flag() const { return needsValue == nullptr; }
};

// Two options that do not go together, or one that needs another: said in `message` when the
// arguments break it, after the positional arguments have been counted.
struct Constraint
{
    enum class Relation { Needs, Excludes };
    const char *option;
    Relation relation;
    const char *other;
    const char *message;
};

// What a command takes on its command line.
struct CommandLine
{
    // How an argument that starts with "-" and is no option of the command reads.
    enum class Dashes {
        // One argument too many, "-" too: said as `wrongCount`.
        Miscount,
        // An unknown option, but "-" alone, which is a positional argument.
        Option,
        // An unknown option where it starts with "--"; "-x" and "-" are positional arguments.
        LongOption,
    };

    const char *name = nullptr;
    // Its help, printed for --help or -h. A command that takes --wait has "%1" where the
    // bounds of its waits are said (withWaits()).
    const char *help = nullptr;
    std::vector<Option> options = {};
    // The positional arguments, in order: "[ALIAS]" is optional, "NAME..." one or more.
    std::vector<const char *> positional = {};
    // What a wrong number of positional arguments makes the parser say.
    const char *wrongCount = nullptr;
    Dashes dashes = Dashes::Option;
    const char *unknownOption = "unknown option %1";
    // "--" ends the options: every argument after it is positional, even one that starts with "-".
    bool doubleDash = false;
    // --help and -h count where they stand, before a "--", after the options before them are
    // read; elsewhere, anywhere on the command line, before any error but that of a First option.
    bool helpInOrder = false;
    // What an empty positional argument makes the parser say; none: it is taken.
    const char *emptyPositional = nullptr;
    std::vector<Constraint> constraints = {};

    // The help as printed: with the bounds of the waits for a command that takes --wait.
    QByteArray helpText() const;
    // The fewest and the most positional arguments (-1: no limit).
    int fewest() const;
    int most() const;
};

// A command's arguments as the parser read them, or the exit status once it printed the help
// or a usage error.
struct Arguments
{
    std::optional<int> exit;
    QStringList positional;
    int waitSeconds = engine::DefaultWaitSeconds;   // --wait
    QString encoding = QStringLiteral("utf-8");     // --encoding, as encodingNamed() names it
    QStringList flags;                              // the flags given, each once
    QHash<QString, QString> values;                 // the last value of each option without a reader

    bool flag(const char *name) const { return flags.contains(QLatin1StringView(name)); }
    std::optional<QString> value(const char *name) const;
};

// Reads `args` (the arguments after the command's name) as `line` declares them. On --help or
// -h, prints the help on standard output and sets `exit` to Healthy; on a mistake, prints the
// message, the usage line and where the help is (usage()) and sets `exit` to Usage.
Arguments parse(const CommandLine &line, const QStringList &args);

} // namespace admin
