#pragma once

// What the commands of logingate-db share: exit statuses, output lines, and the way texts from
// files and databases are shown.

#include "engine/settings.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace engine {
class Database;
struct AliasSettings;
}

namespace admin {

// Unconfirmed: a write was sent and the server did not confirm it, so whether it took is not
// known.
enum Exit { Healthy = 0, Problem = 1, Usage = 2, Unconfirmed = 3 };

extern const QString DefaultAlias;

// One line on standard output or standard error, in UTF-8.
void out(const QString &line);
void err(const QString &line);

// A line of what a command saw: the name of the item in a column of its own, then its value.
QString itemLine(const QString &what, const QString &value);

// The settings file that the engine reads for the user running the command, and every other
// settings file that exists and is not read, with why: a "settings" line and a "not read" line
// for each other file. Empty when there is no settings file to read, or the system file cannot
// be read (the command says why as it resolves the alias).
QStringList settingsLines();
// settingsLines() on standard output: what check, why and every command that writes say first.
void saySettings();

// Text from a file or a database, quoted and safe to print on a terminal: control characters
// are escaped, and text longer than `limit` is cut with an ellipsis.
QString printable(const QString &text, qsizetype limit = 60);

// "1 name", "2 names": a count with its noun in the right number.
QString counted(qint64 n, const char *one, const char *many);

// The statement that gives `role` the table privileges it needs, for a hint.
QString grant(const QStringList &privileges, const QString &table, const QString &role);

// What a role that lacks the `missing` privileges (of SELECT, INSERT, UPDATE, DELETE) may not
// do to user_info, and what it may where it may read: "the role gate may read user_info, but
// not add to it (it lacks INSERT)".
QString privilegesRefused(const QString &role, const QStringList &missing);

// The hint for a role that lacks the `missing` privileges a write (`writer`: import, remove)
// needs: the GRANT of all four; or, for the desks' role (desksRoleWriteHint) or a role that may
// only read user_info, to write as the administrator instead (through the administrator's alias,
// where `settings` are the desks' alias book).
QString writeGrantHint(engine::Database &db, const QStringList &missing, const engine::AliasSettings &settings,
                       const QString &writer);

// Moves a SQLite database out of write-ahead-log mode, saying so when it does.
void leaveWriteAheadLog(engine::Database &db);

// Says why a command failed, on standard error, each line after "logingate-db COMMAND: ": the
// reason, each hint that is given and is not the one before it, and what the failure left as it
// was ("nothing was written"), where the command has such a line; returns Problem.
int failure(const char *command, const QString &why, const QStringList &hints, const QString &untouched = {});

// Prints the message, the command's usage line and where its help is, on standard error;
// returns Usage.
int usage(const QString &message, const char *help);

} // namespace admin
