#pragma once

// How long the commands of logingate-db wait for a database: the bounds said in their help, and
// the --wait option that sets the bound of each answer.

#include <QByteArray>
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

} // namespace admin
