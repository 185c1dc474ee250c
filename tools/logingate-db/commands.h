#pragma once

// The commands of logingate-db. Each takes the arguments after its name and returns the exit
// status (admin::Exit).

#include <QStringList>

namespace engine {
struct AliasSettings;
struct SqliteFiles;
} // namespace engine

namespace admin {

int check(const QStringList &args);
int why(const QStringList &args);
int init(const QStringList &args);
int import(const QStringList &args);
int remove(const QStringList &args);
int exportTable(const QStringList &args);
int recover(const QStringList &args);

// After a command's first read of a SQLite database found `before.unfinished` (a write cut short)
// and played it back or folded it in: says so, as recover does. Nothing when there was none.
void reportRecovered(const engine::AliasSettings &settings, const engine::SqliteFiles &before);

} // namespace admin
