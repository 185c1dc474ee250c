// logingate-db: sets up, fills and diagnoses the database behind an alias of the engine.

#include "commands.h"
#include "output.h"

#include "engine/settings.h"

#include <QCoreApplication>

#include <cstdio>

namespace {

// Written as it stands with fputs, so a placeholder in this text would reach the user unreplaced.
// It goes to stdout when help is asked for, to stderr when no command is given, and to
// admin::usage for an unknown command.
const char *const MainHelp =
    "usage: logingate-db COMMAND [ARGUMENTS]\n"
    "\n"
    "Sets up, fills and diagnoses the database behind an alias of the logingate engine\n"
    "(default alias: book). The alias is found in the first settings file that exists of\n"
    "$LOGINGATE_ALIASES, ${XDG_CONFIG_HOME:-~/.config}/logingate/aliases.ini and\n"
    "/etc/logingate/aliases.ini, or in the last alone where its [logingate] section says\n"
    "user_settings = ignore.\n"
    "\n"
    "commands:\n"
    "  check [ALIAS]     say whether the login gate can use the database, and what would surprise\n"
    "  why NAME [ALIAS]  say what the login gate does with one user name, and why\n"
    "  init [ALIAS]      create the table user_info (and, for SQLite, the database file)\n"
    "  import FILE|- [ALIAS] [--encoding utf-8|gb18030] [--replace | --sync [--force]]\n"
    "         [--dry-run [--all]]\n"
    "                    load users from a CSV file (- for standard input); --sync makes the\n"
    "                    table equal to it, and --force lets it remove more than half of it;\n"
    "                    --dry-run --all lists every line it would change\n"
    "  remove NAME... [--alias ALIAS] [--dry-run]\n"
    "                    remove users by name, all of them or none\n"
    "  export FILE [ALIAS] [--encoding utf-8|gb18030] [--force]\n"
    "                    write the table as a CSV file that import --sync reads back unchanged\n"
    "  recover [ALIAS]   finish or undo a write to a SQLite database that was cut short\n"
    "\n"
    "--encoding, of import and export: utf-8 (the default; utf8 too) or gb18030, which gbk,\n"
    "cp936 and gb2312 name too (read and written as gb18030, their superset); letter case aside.\n"
    "\n"
    "Every command but recover also takes --wait SECONDS (1 to 86400, default 600): how long\n"
    "it waits for each answer of a PostgreSQL server, and for each send to it, before it stops\n"
    "with the reason.\n"
    "\n"
    "Run \"logingate-db COMMAND --help\" for the details of a command, \"logingate-db --version\"\n"
    "for the version.\n";

// Pairs a command's declaration with its function; the word matched on the command line comes from
// the declaration, so the two cannot drift apart.
struct Command
{
    const admin::CommandLine *line;   // its name, help and arguments
    // Gets the arguments after the command's name and returns the exit status of the program.
    int (*run)(const QStringList &args);
};

// Holds addresses of the declarations, not copies, so the table does not depend on the order in
// which other source files initialise theirs. A new command needs a row here and its own text in
// MainHelp.
const Command Commands[] = {
    {&admin::CheckLine, admin::check},
    {&admin::WhyLine, admin::why},
    {&admin::InitLine, admin::init},
    {&admin::ImportLine, admin::import},
    {&admin::RemoveLine, admin::remove},
    {&admin::ExportLine, admin::exportTable},
    {&admin::RecoverLine, admin::recover},
};

} // namespace

int main(int argc, char **argv)
{
    // Comes first, so that every command, and any database connection it opens, runs after it.
    engine::clearLibpqEnvironment();
    QCoreApplication app(argc, argv);
    // Drops the program's own name.
    QStringList args = QCoreApplication::arguments().mid(1);
    if (args.isEmpty()) {
        std::fputs(MainHelp, stderr);
        return admin::Usage;
    }
    // Leaves only the command's own arguments: "init book --wait 5" gives the command "init" and
    // the list book, --wait, 5.
    const QString command = args.takeFirst();
    // Looks at the first word only; "init --help" goes on to init, whose own parser answers it.
    if (command == u"--help" || command == u"-h" || command == u"help") {
        std::fputs(MainHelp, stdout);
        return admin::Healthy;
    }
    // LOGINGATE_VERSION has to be a string literal, since it is joined to its neighbours at
    // compile time.
    if (command == u"--version") {
        std::fputs("logingate-db " LOGINGATE_VERSION "\n", stdout);
        return admin::Healthy;
    }
    // The match is exact and minds letter case, so "Init" ends as an unknown command.
    for (const Command &c : Commands) {
        if (command == QLatin1StringView(c.line->name))
            return c.run(args);
    }
    return admin::usage(QStringLiteral("unknown command %1").arg(command), MainHelp);
}
