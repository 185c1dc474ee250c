#pragma once

// The plain words for why a database refused: what to change, for each cause the engine tells.

#include "engine/error.h"
#include "engine/settings.h"

#include <QString>

namespace admin {

// What to change, in plain words, for an error whose cause the engine could tell; empty when
// it could not. Reads the server's catalogue of databases for a database that is not there.
QString causeHint(const engine::Error &error, const engine::AliasSettings &settings);

// What mends a connection pooler that cannot log in to its own server as the alias's role.
QString poolerLoginHint(const engine::AliasSettings &settings);

} // namespace admin
