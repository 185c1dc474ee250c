#pragma once

// What the commands of logingate-db share about database servers: how long they wait for one,
// and the plain words for why one refused.

#include "engine/error.h"
#include "engine/settings.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace admin {

// A command's help with the bounds of every wait in the place of its "%1".
QByteArray withWaits(const char *help);

// Takes "--wait SECONDS" (or "--wait=SECONDS") out of the arguments into `seconds`. Returns a
// usage message for a bad value, nothing otherwise.
std::optional<QString> takeWait(QStringList &args, int &seconds);

// The arguments of a command that takes an alias and --wait: the alias, the bound of each wait,
// or the exit status when the arguments asked for help or were wrong (said on the way).
struct WaitAndAlias
{
    QString alias;
    int waitSeconds = 0;
    std::optional<int> exit;
};
WaitAndAlias waitAndAlias(const QStringList &arguments, const char *command, const char *helpFormat);

// What to change, in plain words, for an error whose cause the engine could tell; empty when
// it could not. Reads the server's catalogue of databases for a database that is not there.
QString causeHint(const engine::Error &error, const engine::AliasSettings &settings);

} // namespace admin
