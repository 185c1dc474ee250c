#pragma once

// What the tests of logingate-db share: the program run as a child, and the gate's lookup.

#include "toolrun.h"

#include "engine/ttable.h"

// The gate's lookup of the alias "book": the student number of the name, or "(none)".
inline QString lookUp(const QString &name)
{
    QString number = QStringLiteral("(none)");
    engine::lookUp(QStringLiteral("book"), QStringLiteral("user_info"), QStringLiteral("姓名"), name,
                   [&](engine::TTable &table) { number = table.FieldByName(QStringLiteral("学生证号")).AsString(); });
    return number;
}
