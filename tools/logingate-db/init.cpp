// logingate-db init: creates the user table (and, for SQLite, the database file).

#include "causes.h"
#include "commands.h"
#include "output.h"
#include "waits.h"

#include "engine/database.h"
#include "engine/error.h"
#include "engine/settings.h"

#include <cstdio>

namespace admin {

using engine::Database;

namespace {

const char *const InitHelp =
    "usage: logingate-db init [ALIAS] [--wait SECONDS]\n"
    "\n"
    "Creates the table user_info (\"姓名\" text, \"学生证号\" text, \"等级\" integer, primary key\n"
    "\"姓名\") where it does not exist; for SQLite also the database file and its folder.\n"
    "An existing table is left untouched. A SQLite database in write-ahead-log mode is switched to\n"
    "a rollback journal, with which the login gate reads it without files of its own. On a\n"
    "server, it writes to a host of the alias's list that takes writes, whatever\n"
    "target_session_attrs says, and names it.\n"
    "\n"
    "%1"
    "\n"
    "exit status: 0 created or already there, 1 a problem, 2 a usage error\n";

} // namespace

int init(const QStringList &arguments)
{
    const WaitAndAlias a = waitAndAlias(arguments, "init", InitHelp);
    if (a.exit)
        return *a.exit;
    const QString &alias = a.alias;
    const int waitSeconds = a.waitSeconds;
    std::optional<engine::AliasSettings> settings;
    try {
        saySettings();
        settings = engine::resolveAlias(alias);
        const engine::SqliteFiles before = Database::sqliteFiles(*settings);
        Database db(*settings, engine::Access::Create, waitSeconds);
        leaveWriteAheadLog(db);
        const bool created = db.createUserTable();
        reportRecovered(*settings, before);
        if (created)
            out(QStringLiteral("created user_info in %1").arg(db.description()));
        else
            out(QStringLiteral("user_info already exists in %1; left untouched").arg(db.description()));
        return Healthy;
    } catch (const engine::Error &e) {
        err(QStringLiteral("logingate-db init: ") + e.message());
        if (const QString hint = settings ? causeHint(e, *settings) : QString(); !hint.isEmpty())
            err(QStringLiteral("logingate-db init: hint: ") + hint);
        return Problem;
    }
}

} // namespace admin
