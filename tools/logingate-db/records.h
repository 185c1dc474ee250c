#pragma once

// The checks that logingate-db import makes on each record of a CSV file of users: the header
// first, then the data records in the order they come. They know nothing of the database: a
// record that passes becomes an engine::UserRecord to import.

#include "csv.h"

#include "engine/database.h"

#include <QHash>
#include <QStringDecoder>

namespace admin {

class RecordChecks
{
public:
    // `encoding` is the file's: "utf-8", "gbk" or "gb18030". `sizeHint` is the file's length in
    // bytes, to reserve room for the names.
    explicit RecordChecks(const QString &encoding, qsizetype sizeHint = 0);

    // The header: the columns 姓名, 学生证号 and 等级, in any order. Returns why it is refused
    // ("line N: ..."), or a null string.
    QString header(const csv::Record &record);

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

private:
    QString decode(const QByteArray &bytes, bool &ok);
    QByteArray toUtf8(const QByteArray &bytes, bool &ok);

    QString m_encoding;
    bool m_utf8;
    QByteArray m_codec;
    QStringDecoder m_decoder;
    size_t m_expected = 0;
    size_t m_column[3] = {};            // where each of the three columns is in a record
    QHash<QByteArray, int> m_firstLine; // by the name's UTF-8, which is one per text
};

} // namespace admin
