#pragma once

// The plain words for why a database refused: what to change, for each cause the engine tells.

#include "engine/error.h"
#include "engine/settings.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace admin {

// What a hint needs that only the server can tell, asked by the command that has the error
// before the hint is put in words: causeHint itself asks no server.
struct ServerFacts
{
    // NoDatabase: the server's databases whose names differ from dbname in letter case alone;
    // nothing where this role could not read the server's list.
    std::optional<QStringList> otherSpellings;
};

// Asks the alias's server what the hint for `error` needs: for NoDatabase, its databases of
// another case; nothing for every other cause.
ServerFacts askServer(const engine::Error &error, const engine::AliasSettings &settings);

// What to change, in plain words, for an error whose cause the engine could tell; empty when
// it could not. It follows the error's cause and details, never its text; what the server has
// (`facts`) the command asked first. `writer`: the command, where it writes (import, remove,
// init), so that a refusal of the desks' alias may point to the administrator's.
QString causeHint(const engine::Error &error, const engine::AliasSettings &settings, const ServerFacts &facts,
                  const QString &writer = {});

// causeHint with what it needs asked of the server first (askServer): what a command that has
// the error calls.
QString askedHint(const engine::Error &error, const engine::AliasSettings &settings, const QString &writer = {});

// For a write (`writer`: import or remove) refused to the desks' role (`role`, the role of the
// alias [book] of the system's settings, or any role reached through that alias): the hint that
// names the administrator's alias [book_admin], where it is there, and how to name an alias,
// never a GRANT of writes to the desks' role. Empty for every other role.
QString desksRoleWriteHint(const engine::AliasSettings &settings, const QString &role, const QString &writer);

// What to do about a SQLite file that another program held locked, for a command that knows no
// alias; empty for every other error.
QString lockHint(const engine::Error &error);

// What to do about a connection that ended in the middle of a command (the server stopped or
// crashed, or ended the session), for the command's alias; empty for every other error.
QString lostConnectionHint(const engine::Error &error, const QString &alias);

// What to do when no settings file exists at all, as on a first run, for the command's alias;
// empty for every other error.
QString noSettingsFileHint(const engine::Error &error, const QString &alias);

// Whether the server ended a statement by the statement timeout the tool sets (57014), or the
// tool's own wait for its answer passed: on a server that answers, most often a lock that
// another session holds on user_info.
bool heldByLock(const engine::Error &error);

// What to do about such a statement: find and end the session that holds the lock.
QString lockHeldHint(const engine::Error &error);

// The lines of a libpq password file (~/.pgpass) that would match the servers of the alias, as
// libpq matches them (the host as the settings name it, not its address), with PASSWORD in the
// place of the password.
QStringList passwordFileLines(const engine::AliasSettings &settings);

// For the system's alias book (the login gate's, whose role only reads) and a command that
// writes (`writer`: import, remove, init): ". [book] is the alias ...; write as the
// administrator through [book_admin] ...". Empty for any other alias or command.
QString administratorAlias(const engine::AliasSettings &settings, const QString &writer);

// What mends a connection pooler that cannot log in to its own server as the alias's role.
QString poolerLoginHint(const engine::AliasSettings &settings);

// What to do about such a pooler (`which`: the host, or empty where it is not known), in place
// of advice to start or promote a server, which its refusal alone does not call for.
QString poolerLoginFailingHint(const QString &which);

} // namespace admin
