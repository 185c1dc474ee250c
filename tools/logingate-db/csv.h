#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <vector>

namespace csv {

// One record of a CSV file, its fields still in the file's encoding.
struct Record
{
    int line = 0;                   // the line the record starts on, from 1
    qsizetype offset = 0;           // the byte it starts at
    std::vector<QByteArray> fields;
    QString error;                  // set when the record is malformed
};

// How the fields of a file are separated.
struct Dialect
{
    // The separator's bytes in the file's encoding: one ASCII byte (a comma, a semicolon, a tab)
    // or a multi-byte character such as the full-width comma.
    QByteArray separator = ",";
    // The file is GB18030 (or GBK): a multi-byte separator is looked for only where a character
    // starts, since its bytes can also be the end of one character and the start of the next.
    // UTF-8 needs no such care, and ASCII separators never occur inside a character of either.
    bool gb18030 = false;
};

// Splits RFC 4180 text into records: fields separated by the dialect's separator (a comma),
// records by CRLF or LF, fields in double quotes may hold separators, quotes (doubled) and line
// breaks. Empty lines are skipped. Works on the bytes, which is safe for UTF-8, GBK and GB18030:
// none of their multi-byte sequences contains a quote or a line break. Fields may point into
// `data`, which must outlive the records.
std::vector<Record> parse(const QByteArray &data, const Dialect &dialect = {});

// The same records, handed one at a time to `visit` (which may move from it) without keeping
// them all; `visit` returns false to stop.
void forEachRecord(const QByteArray &data, const std::function<bool(Record &)> &visit);
void forEachRecord(const QByteArray &data, const Dialect &dialect, const std::function<bool(Record &)> &visit);

} // namespace csv
