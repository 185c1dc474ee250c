#pragma once

// The commands of logingate-db. Each takes the arguments after its name and returns the exit
// status (admin::Exit).

#include <QStringList>

namespace admin {

int check(const QStringList &args);
int init(const QStringList &args);
int import(const QStringList &args);
int recover(const QStringList &args);

} // namespace admin
