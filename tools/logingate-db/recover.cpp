// logingate-db recover: finishes or undoes a write to a SQLite database that was cut short.

#include "causes.h"
#include "commands.h"
#include "deskguard.h"
#include "output.h"

#include "engine/database.h"
#include "engine/error.h"
#include "engine/settings.h"

#include <QFileInfo>

#include <cstdio>

namespace admin {

using engine::Database;

namespace {

// Clears what an interrupted write left beside an alias's SQLite database, by opening the database
// for writing and reading from it. The leftover file is looked up before and after: the first look
// decides whether there is work, the second whether it succeeded. The success message is a
// function of its own because remove, whose opening of the database can have the same effect,
// prints it too. A last read-only open then tries what the login gate will do.
const char *const RecoverHelp =
    "usage: logingate-db recover [ALIAS]\n"
    "\n"
    "A write to a SQLite database that is cut short (the program killed, the machine losing\n"
    "power) leaves its rollback journal or write-ahead log beside the database. The login gate\n"
    "only reads, and cannot play them back. Run as a user who may write the database and its\n"
    "folder, recover plays back the journal, which undoes the unfinished write, or folds the\n"
    "log into the database, which keeps what was committed and undoes the rest, and leaves\n"
    "the database in rollback-journal mode. It says which it did. A PostgreSQL server\n"
    "recovers by itself.\n"
    "\n"
    "exit status: 0 recovered or nothing to recover, 1 a problem, 2 a usage error\n";

} // namespace

// `before` has to be taken before the database is opened for writing, as the first read may make
// the leftover file disappear; taken later, it would be empty and nothing would be said.
void reportRecovered(const engine::AliasSettings &settings, const engine::SqliteFiles &before)
{
    // A file that still exists was not played back, so claiming a recovery would be false.
    if (before.unfinished.isEmpty() || QFileInfo::exists(before.unfinished))
        return;
    const QString path = settings.databasePath();
    // The suffix alone picks the wording: users.db-journal gives "played back", any other
    // leftover, such as users.db-wal, gives "folded".
    out(before.unfinished.endsWith(QStringLiteral("-journal"))
            ? QStringLiteral("recovered %1: played back %2, which undid the write that was cut short; "
                             "the database is as it was before that write began")
                  .arg(path, before.unfinished)
            : QStringLiteral("recovered %1: folded %2 into it, which kept what was committed before the "
                             "write was cut short and undid the rest")
                  .arg(path, before.unfinished));
}

const CommandLine RecoverLine = {.name = "recover",
                                 .help = RecoverHelp,
                                 .positional = {"[ALIAS]"},
                                 .wrongCount = "recover takes at most one alias",
                                 .dashes = CommandLine::Dashes::Miscount};

int recover(const QStringList &arguments)
{
    const Arguments a = parse(RecoverLine, arguments);
    if (a.exit)
        return *a.exit;
    const QString alias = a.positional.value(0, DefaultAlias);
    try {
        saySettings();
        const engine::AliasSettings settings = engine::resolveAlias(alias);
        // Asked before databasePath(), since a server alias has no file to recover.
        if (!settings.hasFile()) {
            out(QStringLiteral("nothing to recover: a PostgreSQL server finishes or undoes an interrupted write by itself"));
            return Healthy;
        }
        const QString path = settings.databasePath();
        if (const auto guarded = guardedRefusal(settings, QStringLiteral("recover"))) {
            err(QStringLiteral("logingate-db recover: ") + guarded->first);
            err(QStringLiteral("logingate-db recover: hint: ") + guarded->second);
            return Problem;
        }
        const engine::SqliteFiles before = Database::sqliteFiles(settings);
        if (before.unfinished.isEmpty()) {
            out(QStringLiteral("nothing to recover: no write to %1 was cut short").arg(path));
            return Healthy;
        }
        {
            // Writing access: the first read plays the journal back, or the log into the
            // connection's view; leaving write-ahead-log mode folds it into the file.
            Database db(settings, engine::Access::ReadWrite);
            // The result is ignored: the read is wanted for its effect, so a database without
            // user_info is recovered too.
            db.columns(Database::UserTable);
            db.leaveWriteAheadLog();
        }
        const engine::SqliteFiles after = Database::sqliteFiles(settings);
        // The block above has closed the writing connection by now. Either sign is enough to fail:
        // a leftover that sqliteFiles still reports, or the first one still on disk.
        if (!after.unfinished.isEmpty() || QFileInfo::exists(before.unfinished)) {
            err(QStringLiteral("logingate-db recover: %1 is still there: another program may have the database open")
                    .arg(before.unfinished));
            return Problem;
        }
        reportRecovered(settings, before);
        // What the gate does next, to be sure.
        Database reader(settings, engine::Access::ReadOnly);
        // An error here lands in the catch below, so the command can exit with Problem after it
        // has reported a recovery.
        reader.columns(Database::UserTable);
        out(QStringLiteral("the login gate can read it again"));
        return Healthy;
    } catch (const engine::Error &e) {
        err(QStringLiteral("logingate-db recover: ") + e.message());
        if (const QString hint = lockHint(e); !hint.isEmpty())
            err(QStringLiteral("logingate-db recover: hint: ") + hint);
        return Problem;
    }
}

} // namespace admin
