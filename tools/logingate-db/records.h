#pragma once

// The checks that logingate-db import makes on each record of a CSV file of users: the header
// first, then the data records in the order they come. They know nothing of the database: a
// record that passes becomes an engine::UserRecord to import.

#include "csv.h"

#include "engine/database.h"

#include <QHash>
#include <QStringList>
#include <QStringDecoder>

#include <optional>

namespace admin {

// What would surprise about records that are valid data, as the login gate treats them: each
// kind counted, with the first few records named. import names them by line, check by name.
class RecordWarnings
{
public:
    enum Kind {
        EmptyNumber,
        LongNumber,
        UnreadableNumber,
        UnreadableLevel,
        MinusOne,
        Blanks,
        Unfindable,
        KindCount
    };

    // Notes what surprises in one record, its texts in UTF-8: `number` is nullopt when it does
    // not read as text, `level` when it does not read as a 32-bit integer. `label()` names the
    // record; it is called only for the first few of each kind.
    template <class Label>
    void noteRecord(QByteArrayView name, std::optional<QByteArrayView> number, std::optional<qint32> level,
                    const Label &label)
    {
        bool blanks = hasEdgeBlank(name);
        if (!number)
            note(UnreadableNumber, label);
        else if (number->isEmpty())
            note(EmptyNumber, label);
        else {
            blanks = blanks || hasEdgeBlank(*number);
            if (number->size() > MaxNumberLength && utf16Length(*number) > MaxNumberLength)
                note(LongNumber, label);
        }
        if (!level)
            note(UnreadableLevel, label);
        else if (*level == -1)
            note(MinusOne, label);
        if (blanks)
            note(Blanks, label);
    }

    template <class Label>
    void note(Kind kind, const Label &label)
    {
        Seen &seen = m_seen[kind];
        if (seen.named.size() < Named)
            seen.named << label();
        ++seen.count;
    }

    qsizetype count(Kind kind) const { return m_seen[kind].count; }
    // One line for each kind that was noted.
    QStringList lines() const;

    // The login window takes a student number of at most this many characters.
    static constexpr qsizetype MaxNumberLength = 8;
    static bool hasEdgeBlank(QByteArrayView utf8);
    // The length in UTF-16 code units, as the login window counts characters.
    static qsizetype utf16Length(QByteArrayView utf8);

private:
    static constexpr qsizetype Named = 5;
    struct Seen
    {
        qsizetype count = 0;
        QStringList named;
    };
    Seen m_seen[KindCount];
};

// A roster file's bytes made ready for the CSV reader: a file with a UTF-16 byte-order mark
// becomes UTF-8; a spreadsheet's own format, or any other file that is not text, is refused.
struct Roster
{
    QByteArray data;     // the text, without a UTF-8 byte-order mark where it is read as UTF-8
    QString encoding;    // how to read it: "utf-8" or "gb18030" (GBK's superset, which reads GBK too)
    QString readAs;      // the encoding in words, for the output
    QString refusal;     // why it cannot be imported; null when it can
    QString hint;        // the fix
};
// `encoding` is the one chosen: "utf-8", "gbk" or "gb18030".
Roster readRoster(QByteArray bytes, const QString &encoding);

// The separator of a file's fields, recognised from its header: a comma, a semicolon, a tab or
// a full-width comma, whichever splits the header into the most of the column names (or, for
// none, into the most columns); a comma when none does better.
struct Separator
{
    csv::Dialect dialect;
    QString name;   // in words, for the output: "commas", "semicolons", ...
};
// `encoding` as Roster::encoding.
Separator recogniseSeparator(const QByteArray &data, const QString &encoding);

// The column a header name that is none of 姓名, 学生证号 and 等级 was likely meant to be (blanks
// inside it, full-width letters, letter case, a near spelling, a usual other name), or a null
// string.
QString likelyColumn(const QString &name);

class RecordChecks
{
public:
    // `encoding` is the file's: "utf-8", "gbk" or "gb18030" (gbk is read as GB18030, its
    // superset, in which no character of it becomes another). `sizeHint` is the file's length
    // in bytes, to reserve room for the names.
    explicit RecordChecks(const QString &encoding, qsizetype sizeHint = 0);

    // The header: the columns 姓名, 学生证号 and 等级, in any order; other columns are ignored.
    // Returns why it is refused (with the column a near name was meant to be, and the encoding
    // the file looks like when that is not the one chosen), or a null string.
    QString header(const csv::Record &record);
    // The header's other columns, which the import ignores, each quoted.
    const QStringList &ignoredColumns() const { return m_ignored; }

    struct Verdict
    {
        engine::UserRecord user;   // the record to import, when accepted
        QString refusal;           // why not, otherwise
        bool accepted() const { return refusal.isNull(); }
    };
    // A data record after an accepted header; its fields may be moved from.
    Verdict check(csv::Record &record);

    // Frees the names kept to find a name twice in the file.
    void forgetNames() { m_firstLine = {}; }

    // What surprises in the records accepted so far, named by line.
    const RecordWarnings &warnings() const { return m_warnings; }

private:
    QString decode(const QByteArray &bytes, bool &ok);
    QString encodingHint(const csv::Record &record) const;
    QByteArray toUtf8(const QByteArray &bytes, bool &ok);

    QString m_encoding;
    bool m_utf8;
    QStringList m_ignored;
    QByteArray m_codec;
    QStringDecoder m_decoder;
    size_t m_expected = 0;
    size_t m_column[3] = {};            // where each of the three columns is in a record
    QHash<QByteArray, int> m_firstLine; // by the name's UTF-8, which is one per text
    RecordWarnings m_warnings;
};

} // namespace admin
