#pragma once

// How long the commands of logingate-db wait for a database: the bounds said in their help, and
// the --wait option that sets the bound of each answer.

#include "options.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace admin {

// A command's help with the bounds of every wait in the place of its "%1".
QByteArray withWaits(const char *help);

// --wait SECONDS (or --wait=SECONDS), of every command but recover: the bound of each answer,
// read before anything else on the command line.
std::optional<QString> readWait(const QString &value, Arguments &a);
inline constexpr Option WaitOption = {"--wait", Option::When::First, "--wait needs a number of seconds", readWait};

} // namespace admin
