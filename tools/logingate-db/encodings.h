#pragma once

// The encodings of a roster file, as --encoding names them for import and export.

#include "options.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace admin {

// The list said in the help of import and export, a literal to join to theirs.
#define LOGINGATE_ENCODINGS_HELP                                                                   \
    "--encoding is utf-8 (the default; utf8 too) or gb18030, which also reads and writes what\n" \
    "is named gbk, cp936 or gb2312 (its subsets, as spreadsheet programs in Chinese locales\n"  \
    "save); letter case does not matter.\n"

// The encoding a name given to --encoding stands for, case aside: "utf-8" (utf-8, utf8),
// "gb18030" (gb18030), or "gbk" for the names of GB18030's subsets (gbk, cp936, gb2312), which
// are read and written as GB18030; nothing for any other name.
std::optional<QString> encodingNamed(const QString &name);

// --encoding NAME (or --encoding=NAME), of import and export, read as encodingNamed() reads it
// into Arguments::encoding, once a --help has been looked for.
std::optional<QString> readEncoding(const QString &value, Arguments &a);
inline constexpr Option EncodingOption = {"--encoding", Option::When::AfterHelp,
                                          "--encoding needs a value: utf-8 or gb18030", readEncoding};

} // namespace admin
