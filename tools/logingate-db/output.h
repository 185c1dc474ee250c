#pragma once

// What the commands of logingate-db share: exit statuses, output lines, and the way texts from
// files and databases are shown.

#include <QString>
#include <QStringList>

namespace admin {

enum Exit { Healthy = 0, Problem = 1, Usage = 2 };

extern const QString DefaultAlias;

// One line on standard output or standard error, in UTF-8.
void out(const QString &line);
void err(const QString &line);

// Text from a file or a database, quoted and safe to print on a terminal: control characters
// are escaped, and text longer than `limit` is cut with an ellipsis.
QString printable(const QString &text, qsizetype limit = 60);

// The statement that gives `role` the table privileges it needs, for a hint.
QString grant(const QStringList &privileges, const QString &table, const QString &role);

bool wantsHelp(const QStringList &args);

// Prints the message and the command's help on standard error; returns Usage.
int usage(const QString &message, const char *help);

} // namespace admin
