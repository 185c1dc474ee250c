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

// Splits RFC 4180 text into records: fields separated by commas, records by CRLF or LF, fields
// in double quotes may hold commas, quotes (doubled) and line breaks. Empty lines are skipped.
// Works on the bytes, which is safe for UTF-8, GBK and GB18030: none of their multi-byte
// sequences contains a comma, a quote or a line break. Fields may point into `data`, which must
// outlive the records.
std::vector<Record> parse(const QByteArray &data);

// The same records, handed one at a time to `visit` (which may move from it) without keeping
// them all; `visit` returns false to stop.
void forEachRecord(const QByteArray &data, const std::function<bool(Record &)> &visit);

} // namespace csv
