// logingate-db: sets up, fills and diagnoses the database behind an alias of the engine.

#include "commands.h"
#include "output.h"

#include "engine/settings.h"

#include <QCoreApplication>

#include <cstdio>

namespace {

const char *const MainHelp =
    "usage: logingate-db COMMAND [ARGUMENTS]\n"
    "\n"
    "Sets up, fills and diagnoses the database behind an alias of the logingate engine\n"
    "(default alias: book). The alias is found in the first settings file that exists of\n"
    "$LOGINGATE_ALIASES, ${XDG_CONFIG_HOME:-~/.config}/logingate/aliases.ini and\n"
    "/etc/logingate/aliases.ini.\n"
    "\n"
    "commands:\n"
    "  check [ALIAS]     say whether the login gate can use the database, and what would surprise\n"
    "  init [ALIAS]      create the table user_info (and, for SQLite, the database file)\n"
    "  import FILE [ALIAS] [--encoding utf-8|gbk|gb18030] [--replace]\n"
    "                    load users from a CSV file\n"
    "  recover [ALIAS]   finish or undo a write to a SQLite database that was cut short\n"
    "\n"
    "Run \"logingate-db COMMAND --help\" for the details of a command, \"logingate-db --version\"\n"
    "for the version.\n";

struct Command
{
    const char16_t *name;
    int (*run)(const QStringList &args);
};

const Command Commands[] = {
    {u"check", admin::check},
    {u"init", admin::init},
    {u"import", admin::import},
    {u"recover", admin::recover},
};

} // namespace

int main(int argc, char **argv)
{
    engine::clearLibpqEnvironment();
    QCoreApplication app(argc, argv);
    QStringList args = QCoreApplication::arguments().mid(1);
    if (args.isEmpty()) {
        std::fputs(MainHelp, stderr);
        return admin::Usage;
    }
    const QString command = args.takeFirst();
    if (command == u"--help" || command == u"-h" || command == u"help") {
        std::fputs(MainHelp, stdout);
        return admin::Healthy;
    }
    if (command == u"--version") {
        std::fputs("logingate-db " LOGINGATE_VERSION "\n", stdout);
        return admin::Healthy;
    }
    for (const Command &c : Commands) {
        if (command == QStringView(c.name))
            return c.run(args);
    }
    return admin::usage(QStringLiteral("unknown command %1").arg(command), MainHelp);
}
