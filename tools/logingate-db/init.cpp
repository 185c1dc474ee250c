// logingate-db init: creates the user table (and, for SQLite, the database file).

#include "commands.h"
#include "output.h"

#include "engine/database.h"
#include "engine/error.h"
#include "engine/settings.h"

#include <cstdio>

namespace admin {

using engine::Database;

namespace {

const char *const InitHelp =
    "usage: logingate-db init [ALIAS]\n"
    "\n"
    "Creates the table user_info (\"姓名\" text, \"学生证号\" text, \"等级\" integer, primary key\n"
    "\"姓名\") where it does not exist; for SQLite also the database file and its folder.\n"
    "An existing table is left untouched. A SQLite database in write-ahead-log mode is switched to\n"
    "a rollback journal, with which the login gate reads it without files of its own.\n"
    "\n"
    "exit status: 0 created or already there, 1 a problem, 2 a usage error\n";

} // namespace

int init(const QStringList &args)
{
    const AliasArgument a = aliasArgument(args, "init", InitHelp);
    if (a.exit)
        return *a.exit;
    const QString &alias = a.alias;
    try {
        const engine::AliasSettings settings = engine::resolveAlias(alias);
        Database db(settings, engine::Access::Create);
        leaveWriteAheadLog(db);
        if (db.createUserTable())
            out(QStringLiteral("created user_info in %1").arg(db.description()));
        else
            out(QStringLiteral("user_info already exists in %1; left untouched").arg(db.description()));
        return Healthy;
    } catch (const engine::Error &e) {
        err(QStringLiteral("logingate-db init: ") + e.message());
        return Problem;
    }
}

} // namespace admin
