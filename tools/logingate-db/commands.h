#pragma once

// The commands of logingate-db. Each takes the arguments after its name and returns the exit
// status (admin::Exit); its command line declares what those arguments may be.

#include "options.h"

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

extern const CommandLine CheckLine;
extern const CommandLine WhyLine;
extern const CommandLine InitLine;
extern const CommandLine ImportLine;
extern const CommandLine RemoveLine;
extern const CommandLine ExportLine;
extern const CommandLine RecoverLine;

// After a command's first read of a SQLite database found `before.unfinished` (a write cut short)
// and played it back or folded it in: says so, as recover does. Nothing when there was none.
void reportRecovered(const engine::AliasSettings &settings, const engine::SqliteFiles &before);

} // namespace admin
