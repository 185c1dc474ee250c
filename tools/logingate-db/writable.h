#pragma once

// Whether the user running logingate-db may write a SQLite database: the file and the folder
// it is in, where SQLite keeps its journal during a write.

#include "engine/settings.h"

#include <QString>

#include <optional>

namespace admin {

struct WriteRefusal
{
    QString problem;   // who may not write what, with its owner and mode
    QString hint;      // the chmod, the chown, or whom to run it as
};

// For a SQLite alias whose path names a folder: that, and to name a file in it; nothing
// otherwise.
std::optional<WriteRefusal> folderAsDatabase(const engine::AliasSettings &settings);

// Why the database of a SQLite alias cannot be written by this user, or (with `create`) made
// where it does not exist yet (a path that names a folder among the reasons); nothing when it
// can, or for other databases.
std::optional<WriteRefusal> sqliteWriteRefusal(const engine::AliasSettings &settings, bool create);

// Why this user, or users other than the file's owner and group (the desk users, as a rule),
// cannot read the SQLite file at `path`: the first folder on the way that may not be entered,
// or the file itself; empty when they can. `others` asks for the latter, from the modes alone.
// `foldersOnly` looks at the folders alone.
QString unreadableBecause(const QString &path, bool others, bool foldersOnly = false);
// The warning for desk users who cannot read the SQLite file at `path`, as check and init give
// it; empty when they can.
QString deskUsersCannotRead(const QString &path);

// A file's type and permissions as ls shows them ("drwxr-xr-x", "-rwsr-sr-x"); empty when it is
// not there. The second from a mode as stat gives it.
QString modeText(const QString &path);
QString modeText(unsigned mode);

// The name of a user or a group by its number, or the number where it has no name.
QString userName(unsigned uid);
QString groupName(unsigned gid);

} // namespace admin
