// The command lines of logingate-db, read by its one parser, and its commands run in-process on
// arguments that ask for the help or are wrong: what they print and the status they return. No
// server, no settings file: a command stops before either.

#include "commands.h"
#include "output.h"
#include "stopsignals.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <functional>

#include <unistd.h>

namespace {

using namespace admin;

// What a command printed on standard output and standard error, and its status: both streams
// go to files of their own while it runs.
struct Printed
{
    int status = -1;
    QString out;
    QString err;
};

QString readBack(std::FILE *f)
{
    std::fflush(f);
    std::rewind(f);
    QByteArray bytes;
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;)
        bytes.append(chunk, qsizetype(n));
    std::fclose(f);
    return QString::fromUtf8(bytes);
}

Printed printedBy(const std::function<int()> &run)
{
    std::FILE *out = std::tmpfile();
    std::FILE *err = std::tmpfile();
    std::fflush(stdout);
    std::fflush(stderr);
    const int savedOut = ::dup(STDOUT_FILENO);
    const int savedErr = ::dup(STDERR_FILENO);
    ::dup2(::fileno(out), STDOUT_FILENO);
    ::dup2(::fileno(err), STDERR_FILENO);
    Printed p;
    p.status = run();
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(savedOut, STDOUT_FILENO);
    ::dup2(savedErr, STDERR_FILENO);
    ::close(savedOut);
    ::close(savedErr);
    p.out = readBack(out);
    p.err = readBack(err);
    return p;
}

struct Command
{
    const CommandLine *line;
    int (*run)(const QStringList &);
};

Command commandNamed(const QString &name)
{
    for (const Command &c : {Command{&CheckLine, check}, Command{&WhyLine, why}, Command{&InitLine, init},
                             Command{&ImportLine, import}, Command{&RemoveLine, remove}, Command{&ExportLine, exportTable},
                             Command{&RecoverLine, recover}}) {
        if (name == QLatin1StringView(c.line->name))
            return c;
    }
    ADD_FAILURE() << "no command " << name.toStdString();
    return {&CheckLine, check};
}

QString help(const CommandLine &line)
{
    return QString::fromUtf8(line.helpText());
}

// The usage line of a command: the first paragraph of its help.
QString usageLine(const CommandLine &line)
{
    const QString text = help(line);
    return text.left(text.indexOf(QStringLiteral("\n\n")));
}

using Words = std::vector<const char *>;

QStringList strings(const Words &words)
{
    QStringList list;
    for (const char *w : words)
        list << QString::fromUtf8(w);
    return list;
}

struct Read
{
    Words argv;   // the command's name first
    Words positional;
    Words flags;
    int waitSeconds = 600;
    const char *encoding = "utf-8";
    const char *alias = "";   // remove's --alias, empty where none is given
};

// What the parser makes of command lines that are right.
TEST(CommandLines, ReadTheArgumentsAsDeclared)
{
    const std::vector<Read> cases = {
        {{"check"}, {}, {}},
        {{"check", "--wait", "7", "lab"}, {"lab"}, {}, 7},
        {{"init", "--wait=86400"}, {}, {}, 86400},
        {{"recover", "lab"}, {"lab"}, {}},
        {{"import", "-"}, {"-"}, {}},
        {{"import", "f.csv", "lab", "--wait=5", "--encoding", "GBK", "--sync", "--force"},
         {"f.csv", "lab"}, {"--sync", "--force"}, 5, "gbk"},
        {{"import", "--dry-run", "f.csv", "--all", "--encoding=CP936", "--dry-run", "--replace"},
         {"f.csv"}, {"--dry-run", "--all", "--replace"}, 600, "gbk"},
        // The last --wait counts.
        {{"import", "f.csv", "--wait", "3", "--wait", "4", "--encoding=utf8"}, {"f.csv"}, {}, 4},
        {{"export", "f.csv", "--encoding", "gb18030", "--force"}, {"f.csv"}, {"--force"}, 600, "gb18030"},
        {{"export", "-", "--encoding=gb2312"}, {"-"}, {}, 600, "gbk"},
        {{"remove", "a", "--alias", "lab", "-", "a", "--dry-run"}, {"a", "-", "a"}, {"--dry-run"}, 600, "utf-8", "lab"},
        // After "--", names that look like options; --wait is taken wherever it stands.
        {{"remove", "--alias=x", "--", "--dry-run", "-b", "--alias", "--wait", "9"},
         {"--dry-run", "-b", "--alias"}, {}, 9, "utf-8", "x"},
        // --alias takes what follows, even an option's name.
        {{"remove", "a", "--alias", "--dry-run"}, {"a"}, {}, 600, "utf-8", "--dry-run"},
        {{"why", "-x"}, {"-x"}, {}},
        {{"why", "-", "lab", "--wait", "2"}, {"-", "lab"}, {}, 2},
        {{"why", "--", "--help", "lab"}, {"--help", "lab"}, {}},
    };
    for (const Read &c : cases) {
        const QStringList argv = strings(c.argv);
        SCOPED_TRACE(argv.join(u' ').toStdString());
        Arguments a;
        const Printed p = printedBy([&] {
            a = parse(*commandNamed(argv[0]).line, argv.mid(1));
            return 0;
        });
        EXPECT_FALSE(a.exit.has_value());
        EXPECT_EQ(p.out + p.err, QString());
        EXPECT_EQ(a.positional, strings(c.positional));
        EXPECT_EQ(a.flags, strings(c.flags));
        EXPECT_EQ(a.waitSeconds, c.waitSeconds);
        EXPECT_EQ(a.encoding, QString::fromUtf8(c.encoding));
        EXPECT_EQ(a.value("--alias").value_or(QString()), QString::fromUtf8(c.alias));
    }
}

struct Mistake
{
    Words argv;
    const char *message;   // after "logingate-db: "
};

#define ENCODINGS "--encoding takes utf-8 (or utf8) or gb18030 (or gbk, cp936, gb2312, read as gb18030)"

// A wrong command line gets the message, the command's usage line and where its help is, and
// the status 2; the first mistake is the one said.
TEST(CommandLines, SayTheFirstMistakeAndTheUsageLine)
{
    const std::vector<Mistake> cases = {
        {{"check", "a", "b"}, "check takes at most one alias"},
        {{"check", "--force"}, "check takes at most one alias"},
        {{"init", "-"}, "init takes at most one alias"},
        {{"recover", "--wait", "5"}, "recover takes at most one alias"},
        {{"check", "--wait"}, "--wait needs a number of seconds"},
        {{"check", "--wait=0"}, "--wait takes a number of seconds from 1 to 86400, not 0"},
        {{"init", "--wait", "86401"}, "--wait takes a number of seconds from 1 to 86400, not 86401"},
        {{"why", "a", "--wait", "+5"}, "--wait takes a number of seconds from 1 to 86400, not +5"},
        // --wait is read first: it takes --help as its value, and is wrong before anything else.
        {{"import", "f.csv", "--wait", "--help"}, "--wait takes a number of seconds from 1 to 86400, not --help"},
        {{"remove", "--bogus", "--wait=x"}, "--wait takes a number of seconds from 1 to 86400, not x"},
        {{"import", "f.csv", "--encoding", "latin1"}, "unknown encoding latin1: " ENCODINGS},
        {{"export", "f.csv", "--encoding=latin1"}, "unknown encoding latin1: " ENCODINGS},
        {{"export", "f.csv", "--encoding"}, "--encoding needs a value: utf-8 or gb18030"},
        {{"import", "--bogus", "--encoding", "x"}, "unknown encoding x: " ENCODINGS},
        {{"import"}, "import takes a file and at most one alias"},
        {{"import", "a", "b", "c"}, "import takes a file and at most one alias"},
        {{"import", "f.csv", "--"}, "unknown option --"},
        {{"import", "f.csv", "-x"}, "unknown option -x"},
        {{"import", "f.csv", "--sync=yes"}, "unknown option --sync=yes"},
        {{"import", "f.csv", "--replace", "--sync"},
         "--replace and --sync do not go together: --sync replaces too, and also removes"},
        {{"import", "f.csv", "--all"}, "--all goes with --dry-run: it lists every line the import would change"},
        {{"import", "f.csv", "--force", "--replace"},
         "--force goes with --sync: it lets a sync remove more than half of the table"},
        {{"import", "f.csv", "--replace", "--sync", "--bogus"}, "unknown option --bogus"},
        {{"import", "a", "b", "c", "--replace", "--sync"}, "import takes a file and at most one alias"},
        {{"import", "f.csv", "--all", "--force", "--sync", "--replace"},
         "--replace and --sync do not go together: --sync replaces too, and also removes"},
        {{"export"}, "export takes a file and at most one alias"},
        {{"export", "f.csv", "--dry-run"}, "unknown option --dry-run"},
        {{"remove"}, "remove takes the names of the users to remove"},
        {{"remove", "--"}, "remove takes the names of the users to remove"},
        {{"remove", "--dry-run", "--alias", "x"}, "remove takes the names of the users to remove"},
        {{"remove", "a", "--alias"}, "--alias needs a value"},
        {{"remove", "-x", "a"}, "unknown option -x (a name that starts with - goes after --)"},
        {{"remove", "a", "", "-x"}, "an empty name: no user has one"},
        {{"remove", "a", "--", ""}, "an empty name: no user has one"},
        {{"why"}, "why takes a name and at most one alias"},
        {{"why", "a", "b", "c"}, "why takes a name and at most one alias"},
        {{"why", "--frobnicate", "a"}, "unknown option --frobnicate"},
        // Before the --help that follows it.
        {{"why", "--frobnicate", "--help"}, "unknown option --frobnicate"},
    };
    for (const Mistake &c : cases) {
        const QStringList argv = strings(c.argv);
        SCOPED_TRACE(argv.join(u' ').toStdString());
        const Command command = commandNamed(argv[0]);
        const Printed p = printedBy([&] { return command.run(argv.mid(1)); });
        EXPECT_EQ(p.status, Usage);
        EXPECT_EQ(p.out, QString());
        EXPECT_EQ(p.err, QStringLiteral("logingate-db: %1\n%2\nsee logingate-db %3 --help\n")
                             .arg(QString::fromUtf8(c.message), usageLine(*command.line), argv[0]));
    }
}

// --help or -h prints the whole help on standard output, and the status is 0: anywhere on the
// command line, past mistakes, but for why, where it counts before a "--" and after what
// precedes it.
TEST(CommandLines, PrintTheHelpWhereAsked)
{
    const std::vector<Words> cases = {
        {"check", "--help"},           {"check", "a", "b", "-h"},       {"init", "--force", "--help"},
        {"recover", "-h"},             {"recover", "--wait", "--help"}, {"import", "--help"},
        {"import", "f.csv", "--bogus", "--replace", "--sync", "-h"},    {"import", "--encoding", "--help"},
        {"import", "--encoding", "latin1", "-h"},                       {"export", "f.csv", "--help"},
        {"remove", "-h"},              {"remove", "--", "--help"},      {"remove", "", "--help"},
        {"why", "--help", "--frobnicate"},                              {"why", "a", "b", "c", "-h"},
    };
    for (const Words &words : cases) {
        const QStringList argv = strings(words);
        SCOPED_TRACE(argv.join(u' ').toStdString());
        const Command command = commandNamed(argv[0]);
        const Printed p = printedBy([&] { return command.run(argv.mid(1)); });
        EXPECT_EQ(p.status, Healthy);
        EXPECT_EQ(p.out, help(*command.line));
        EXPECT_EQ(p.err, QString());
    }
}

// The usage line of each help names the positional arguments and every option that its command
// line declares, and a command that takes --wait says the bounds of its waits in its help.
TEST(CommandLines, TheUsageLineNamesWhatIsDeclared)
{
    for (const CommandLine *line : {&CheckLine, &WhyLine, &InitLine, &ImportLine, &RemoveLine, &ExportLine, &RecoverLine}) {
        SCOPED_TRACE(line->name);
        QStringList positional;
        for (const char *p : line->positional)
            positional << QString::fromUtf8(p);
        const QString usage = usageLine(*line).simplified();
        EXPECT_TRUE(usage.startsWith(QStringLiteral("usage: logingate-db %1 %2").arg(QLatin1StringView(line->name),
                                                                                      positional.join(u' '))))
            << usage.toStdString();
        bool waits = false;
        for (const Option &o : line->options) {
            const QString word = QStringLiteral("(^|[ [|])%1($|[] |])").arg(QRegularExpression::escape(QLatin1StringView(o.name)));
            EXPECT_TRUE(usage.contains(QRegularExpression(word))) << o.name;
            waits = waits || QByteArrayView(o.name) == "--wait";
        }
        EXPECT_FALSE(help(*line).contains(QStringLiteral("%1")));
        EXPECT_EQ(help(*line).contains(QStringLiteral("Every wait has a bound")), waits);
    }
}

int actionFlags(int signal)
{
    struct sigaction now = {};
    sigaction(signal, nullptr, &now);
    return now.sa_flags & int(SA_RESTART | SA_RESETHAND);
}

// The guard of import lets a stop end a read until it is told to restart calls; the guard of
// export restarts them from the start, and lets a second stop end the program. Either reports
// the stop for its command with the status of a program ended by the signal, and puts the
// signals back as it found them.
TEST(StopSignals, GuardEachCommandAsItStops)
{
    struct Case
    {
        const char *command;
        StopSignals::Calls calls;
        int flags;          // of each signal's action, at first
        int restarted;      // after restartCalls()
        int signal;
        const char *name;
    };
    const Case cases[] = {
        {"import", StopSignals::Calls::Interrupted, 0, SA_RESTART, SIGTERM, "SIGTERM"},
        {"export", StopSignals::Calls::Restarted, int(SA_RESTART | SA_RESETHAND), SA_RESTART, SIGINT, "SIGINT"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        struct sigaction ignored = {};
        ignored.sa_handler = SIG_IGN;
        struct sigaction before[3];
        for (int i = 0; const int s : {SIGINT, SIGTERM, SIGHUP})
            sigaction(s, &ignored, &before[i++]);
        {
            StopSignals guard(c.command, c.calls);
            for (const int s : {SIGINT, SIGTERM, SIGHUP})
                EXPECT_EQ(actionFlags(s), c.flags) << s;
            EXPECT_FALSE(StopSignals::stopped());
            EXPECT_FALSE(StopSignals::flag()->load());
            std::raise(c.signal);
            EXPECT_TRUE(StopSignals::stopped());
            EXPECT_TRUE(StopSignals::flag()->load());
            EXPECT_EQ(StopSignals::name(), QLatin1StringView(c.name));
            const Printed p = printedBy([] { return StopSignals::report(); });
            EXPECT_EQ(p.status, 128 + c.signal);
            EXPECT_EQ(p.err, QStringLiteral("logingate-db %1: stopped by %2\nlogingate-db %1: nothing was written\n")
                                 .arg(QLatin1StringView(c.command), QLatin1StringView(c.name)));
            guard.restartCalls();
            for (const int s : {SIGINT, SIGTERM, SIGHUP})
                EXPECT_EQ(actionFlags(s), c.restarted) << s;
        }
        for (int i = 0; const int s : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction now = {};
            sigaction(s, nullptr, &now);
            EXPECT_EQ(now.sa_handler, SIG_IGN) << s;
            sigaction(s, &before[i++], nullptr);
        }
    }
}

} // namespace
