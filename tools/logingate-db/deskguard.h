#pragma once

// Who may read the desks' secrets: the SQLite database of an alias of the system's settings, and
// the files that hold the secrets of the desks' role (passfile, sslkey). Only root and the
// package's group, to which the lookup helper is setgid, may read them; /etc/logingate/aliases.ini
// stays readable by all and holds no secret.

#include "engine/settings.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace admin {

// The package's group, to which the lookup helper is setgid.
inline constexpr char DeskGroup[] = "logingate";
// Where the package installs the lookup helper.
QString lookupHelperPath();

// The group's id, or nothing when the group does not exist (the package is not installed).
std::optional<unsigned> deskGroupId();

// Whether the alias comes from the system's settings, whose database and secrets are the desks'.
bool systemAlias(const engine::AliasSettings &settings);

// The files of the alias that hold a secret of the desks: the SQLite database, or the passfile
// and sslkey of a server's alias, with the key that names them; only those that exist.
struct SecretFile
{
    QString key;    // "path", "passfile", "sslkey"
    QString path;
};
std::vector<SecretFile> secretFiles(const engine::AliasSettings &settings);

// Why users outside root and the desks' group may read the file, with the chgrp and chmod that
// mend it; empty when they may not (or the file is not there).
QString readableBeyondGroup(const QString &path);

// Why the lookup helper, which runs as the user and the group logingate, may not read the file
// at `path`, or enter a folder on the way to it, with the chmod (and chgrp) that mend it; empty
// when it may, or when there is no group logingate (no helper is installed).
QString helperCannotRead(const QString &path);

// What check tells of the lookup helper on an alias of the system's settings: where it looked
// for it and how it is installed, or that none is and the window then looks up with each desk
// user's own rights.
QString helperState();

// Gives the file to the desks' group, mode 640, its owner kept (or made root, with `rootOwner`).
// Returns the error, empty on success.
QString guardFile(const QString &path, bool rootOwner = false);

// The file's owner, group and mode, as "root:logingate 0640 (-rw-r-----)".
QString ownerAndMode(const QString &path);

// Whether the user running this is a desk user: neither root nor a member of the desks' group.
bool deskUser();

// For a desk user on an alias of the system's settings whose secret files they may not read: the
// lines check and why say instead of the raw failure to open them (which settings file, the
// alias, the driver, that only the lookup helper reads the database, how the helper is
// installed, and whom to ask). Empty where this user may read them, or is no desk user.
QStringList guardedForThisUser(const engine::AliasSettings &settings);

// For a desk user on a SQLite alias of the system's settings whose database they may not read:
// why `command` (import, remove, export, recover) cannot run, and the hint, in the words check
// uses; nothing where this user may read it, or is no desk user.
std::optional<std::pair<QString, QString>> guardedRefusal(const engine::AliasSettings &settings, const QString &command);

// The passwords that the system's settings hold in the clear, each as "FILE:LINE [ALIAS]".
QStringList passwordsInSystemSettings();

} // namespace admin
