#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>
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

// A cell that a spreadsheet runs as a formula starts with `=`, `+`, `-`, `@`, a tab or a
// carriage return. export writes such a cell with a `'` before it, as OWASP's advice against CSV
// injection says, and so too a cell that starts with `'` itself: so a written cell that starts
// with `'` always has one added. import takes that one `'` off a cell that starts with `'`
// followed by one of the six or by another `'`, and reads every other cell as it is (`'Ann`,
// `O'Brien`). A cell written by export thus reads back exactly as it was.
bool startsLikeFormula(QStringView text);
// The cell as export writes it.
QString protectedCell(const QString &text);
// The field of a record as import reads it, its `'` taken off where export added it. Safe on
// UTF-8 and GB18030 bytes alike: the marks are ASCII, and no multi-byte character holds them.
void unprotect(QByteArray &field);

// The same records, handed one at a time to `visit` (which may move from it) without keeping
// them all; `visit` returns false to stop.
void forEachRecord(const QByteArray &data, const std::function<bool(Record &)> &visit);
void forEachRecord(const QByteArray &data, const Dialect &dialect, const std::function<bool(Record &)> &visit);

} // namespace csv
