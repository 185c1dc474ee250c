/*
 * Turns a command's arguments into an Arguments value, guided by the command's declarative
 * CommandLine. A Parser works in passes over its own copy of the list: options read first are
 * pulled out wherever they stand, then help is looked for, then the options read after help are
 * pulled out, and what remains is walked left to right. Counts of positionals and constraints
 * between options are checked last. The first mistake, or a request for help, ends the parse with
 * a result that carries only an exit status, so a caller must test `exit` before using any other
 * field.
 */
#include "options.h"

#include "output.h"
#include "waits.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace admin {

namespace {

// True for "NAME..." but not for "[NAME...]", whose last character is the bracket.
bool repeats(const char *name)
{
    return QByteArrayView(name).endsWith("...");
}

bool optional(const char *name)
{
    return name[0] == '[';
}

// Decides whether helpText sends the help through withWaits.
bool takesWait(const CommandLine &line)
{
    return std::any_of(line.options.begin(), line.options.end(),
                       [](const Option &o) { return std::strcmp(o.name, "--wait") == 0; });
}

bool isHelp(const QString &arg)
{
    return arg == u"--help" || arg == u"-h";
}

// Stores a value: through the option's reader, or as given.
std::optional<QString> take(const Option &o, const QString &value, Arguments &a)
{
    // The reader itself decides where in `a` the value goes; nothing is added to `values` here.
    // The text it returns, if any, is the mistake to report.
    if (o.read)
        return o.read(value, a);
    // When an option is repeated, value() finds the last one given.
    a.values.insert(QLatin1StringView(o.name), value);
    return std::nullopt;
}

// Takes every occurrence of the options read at `when` out of `args`, option by option, in the
// order of the command's declaration. Returns the first mistake.
std::optional<QString> takeEverywhere(const CommandLine &line, Option::When when, QStringList &args, Arguments &a)
{
    for (const Option &o : line.options) {
        // Flags are skipped in these passes, so a flag is recognised only if it is declared as
        // read in order.
        if (o.when != when || o.flag())
            continue;
        const QString name = QLatin1StringView(o.name);
        const QString prefix = name + u'=';
        for (qsizetype i = 0; i < args.size(); ++i) {
            QString value;
            if (args[i] == name) {
                if (i + 1 >= args.size())
                    return QString::fromUtf8(o.needsValue);
                // The next argument is the value whatever it looks like, even "--help" or another
                // option's name.
                value = args.takeAt(i + 1);
            } else if (args[i].startsWith(prefix)) {
                value = args[i].mid(prefix.size());
            } else {
                continue;
            }
            // Stepping back makes the loop's ++i land on the argument that moved into this place.
            // With book, --wait, 5, x and i = 1, the 5 and then --wait go, i becomes 0, and the
            // next round reads x at 1.
            args.removeAt(i--);
            if (const auto bad = take(o, value, a))
                return bad;
        }
    }
    return std::nullopt;
}

// The option of the command read in order that `arg` names ("--alias" or "--alias=..."), if any.
const Option *inOrder(const CommandLine &line, const QString &arg)
{
    for (const Option &o : line.options) {
        if (o.when != Option::When::InOrder)
            continue;
        const QLatin1StringView name(o.name);
        // The "=" must follow the name directly, so "--aliases" does not match "--alias". A flag
        // matches only its bare name, never "--flag=value".
        if (arg == name || (!o.flag() && arg.startsWith(name) && arg.mid(name.size()).startsWith(u'=')))
            return &o;
    }
    return nullptr;
}

// The rules differ on short arguments: a lone "-" is an option under Miscount but a positional
// under Option, and LongOption lets "-x" through as a positional too.
bool looksLikeOption(CommandLine::Dashes dashes, const QString &arg)
{
    switch (dashes) {
    case CommandLine::Dashes::Miscount:
        return arg.startsWith(u'-');
    case CommandLine::Dashes::Option:
        return arg.startsWith(u'-') && arg.size() > 1;
    case CommandLine::Dashes::LongOption:
        return arg.startsWith(QStringLiteral("--"));
    }
    return false;
}

// Sees only flags and `values`; an option whose reader stores its value elsewhere counts as not
// given.
bool given(const Arguments &a, const char *option)
{
    return a.flag(option) || a.value(option).has_value();
}

// A constraint binds only once its own option is given. Excludes then breaks if the other is given
// too; any other relation breaks if the other is absent.
bool broken(const Constraint &c, const Arguments &a)
{
    if (!given(a, c.option))
        return false;
    return c.relation == Constraint::Relation::Excludes ? given(a, c.other) : !given(a, c.other);
}

class Parser
{
public:
    Parser(const CommandLine &line, const QStringList &args) : m_line(line), m_args(args), m_help(line.helpText()) {}

    Arguments run()
    {
        // Runs before the search for help, so a bad value here is reported even when --help is
        // also present.
        if (const auto bad = takeEverywhere(m_line, Option::When::First, m_args, m_a))
            return mistake(*bad);
        if (!m_line.helpInOrder && std::any_of(m_args.begin(), m_args.end(), isHelp))
            return help();
        // Runs after the search for help, so --help wins over a mistake in these options.
        if (const auto bad = takeEverywhere(m_line, Option::When::AfterHelp, m_args, m_a))
            return mistake(*bad);
        bool options = true;
        // `arg` refers into m_args, so this loop must not add or remove arguments; it only moves
        // `i`.
        for (qsizetype i = 0; i < m_args.size(); ++i) {
            const QString &arg = m_args[i];
            if (options && m_line.doubleDash && arg == u"--") {
                // From here on every argument is a positional, even one that reads "--help".
                options = false;
            } else if (options && m_line.helpInOrder && isHelp(arg)) {
                // With helpInOrder, a mistake further left is reported before help is reached.
                return help();
            } else if (const Option *o = options ? inOrder(m_line, arg) : nullptr) {
                if (const auto bad = readInOrder(*o, i))
                    return mistake(*bad);
            } else if (options && looksLikeOption(m_line.dashes, arg)) {
                // Under Miscount a stray dash argument gets the message for a wrong count: init
                // answers "-x" with "init takes at most one alias".
                return mistake(m_line.dashes == CommandLine::Dashes::Miscount ? QString::fromUtf8(m_line.wrongCount)
                                                                            : QString::fromUtf8(m_line.unknownOption).arg(arg));
            } else if (arg.isEmpty() && m_line.emptyPositional) {
                return mistake(QString::fromUtf8(m_line.emptyPositional));
            } else {
                m_a.positional << arg;
            }
        }
        const int most = m_line.most();
        // A negative `most` means no upper limit. For init's "[ALIAS]" the bounds are 0 and 1.
        if (m_a.positional.size() < m_line.fewest() || (most >= 0 && m_a.positional.size() > most))
            return mistake(QString::fromUtf8(m_line.wrongCount));
        // Where several constraints are broken, the first declared gives the message.
        for (const Constraint &c : m_line.constraints) {
            if (broken(c, m_a))
                return mistake(QString::fromUtf8(c.message));
        }
        return m_a;
    }

private:
    // A flag, or an option and its value, at m_args[i]; moves `i` past the value.
    std::optional<QString> readInOrder(const Option &o, qsizetype &i)
    {
        if (o.flag()) {
            // A repeated flag is recorded once.
            if (!m_a.flags.contains(QLatin1StringView(o.name)))
                m_a.flags << QLatin1StringView(o.name);
            return std::nullopt;
        }
        // inOrder matched either the bare name or the name and "=", so a longer argument holds its
        // value after the "=": for "--alias=book" the name is 7 long and mid(8) gives "book".
        const qsizetype name = qsizetype(std::strlen(o.name));
        if (m_args[i].size() > name)
            return take(o, m_args[i].mid(name + 1), m_a);
        if (i + 1 >= m_args.size())
            return QString::fromUtf8(o.needsValue);
        return take(o, m_args[++i], m_a);
    }

    Arguments help()
    {
        std::fputs(m_help.constData(), stdout);
        return exit(Healthy);
    }

    Arguments mistake(const QString &message) { return exit(usage(message, m_help.constData())); }

    // Starts from a fresh Arguments, so nothing read before the mistake reaches the caller.
    Arguments exit(int status)
    {
        Arguments a;
        a.exit = status;
        return a;
    }

    const CommandLine &m_line;
    QStringList m_args;
    // Kept as a member so that the pointers from constData() stay valid while the text is printed.
    const QByteArray m_help;
    Arguments m_a;
};

} // namespace

QByteArray CommandLine::helpText() const
{
    return takesWait(*this) ? withWaits(help) : QByteArray(help);
}

int CommandLine::fewest() const
{
    return int(std::count_if(positional.begin(), positional.end(), [](const char *p) { return !optional(p); }));
}

// Gives -1, for no limit, as soon as one positional repeats; "NAME..." alone thus means at least 1
// and no maximum.
int CommandLine::most() const
{
    return std::any_of(positional.begin(), positional.end(), repeats) ? -1 : int(positional.size());
}

// Tells an option that was not given (nullopt) from one given an empty value, as in "--alias=".
std::optional<QString> Arguments::value(const char *name) const
{
    const auto it = values.constFind(QLatin1StringView(name));
    if (it == values.constEnd())
        return std::nullopt;
    return *it;
}

Arguments parse(const CommandLine &line, const QStringList &args)
{
    return Parser(line, args).run();
}

} // namespace admin
