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
#include <utility>
#include <vector>

namespace admin {

// What keeps a student number from being typed in the login window's password box, which takes
// printable ASCII only (U+0020 to U+007E; the input method is off there), in words: "full-width
// digits", "a line break", ...; a number a spreadsheet turned into scientific notation
// (2.02E+07) is named too, as no student knows it. A null string when nothing does.
QString untypeable(QByteArrayView utf8);

// Whether a spreadsheet that opens the text as a cell runs it as a formula: it starts with =, +,
// -, @, a tab or a carriage return.
bool formulaLike(QByteArrayView utf8);

// A level that does not read as a 32-bit integer: what was found in it that a person would not
// see as wrong (full-width digits, a decimal point, blanks at the start or end), with the level
// meant where that is clear: "it has full-width digits (write 3)". A null string otherwise.
QString levelHint(const QString &text);

// Names that a person takes for the same one and the login gate's lookup, which compares
// character for character, does not: each kind of difference, with the fold that erases it.
enum class NameDifference { Blanks, Case, Width, Composition, Invisible, Count };
// `name` with the differences in `kept` left in and every other erased: full-width and other
// compatibility forms made ordinary (NFKC), letters composed (NFC), zero-width and other
// invisible characters and every blank taken out, case folded.
QString foldName(const QString &name, unsigned kept = 0);
// foldName(name) in UTF-8: two names of one key look alike. A name that is its own key (most
// names of a roster: lower-case ASCII, Chinese characters) is returned itself, shared.
QByteArray lookAlikeKey(const QByteArray &utf8);
// How two names of one key differ, in words ("letter case", "blanks at the start or end", ...).
QStringList nameDifferences(const QString &a, const QString &b);

// Names by their look-alike keys, for a list as long as a school's: a map of the keys' hashes,
// never a comparison of each pair, with the names kept end to end in one buffer.
class NameIndex
{
public:
    struct Name
    {
        int line = 0;   // a line of a file; 0 where the name names its record, -1 a name of the table
        QByteArray name;
    };
    struct Found
    {
        std::optional<Name> same;    // this very name, added before: it is not added again
        std::optional<Name> alike;   // else the first name added under its key, which is another
    };
    void reserve(qsizetype names);
    Found add(QByteArrayView name, int line);
    // The first name added under `key` (a lookAlikeKey), if any.
    std::optional<Name> first(QByteArrayView key) const;
    bool contains(QByteArrayView name) const;
    // Calls `f(name, line)` for each name, in the order they were added.
    template <class F>
    void forEach(F f) const
    {
        for (const Entry &e : m_entries)
            f(view(e), e.line);
    }

private:
    struct Entry
    {
        qsizetype offset;
        int size;
        int line;
        qint32 next;   // the next entry whose key has the same hash, or -1
    };
    QByteArrayView view(const Entry &e) const { return QByteArrayView(m_bytes).sliced(e.offset, e.size); }
    Name name(const Entry &e) const { return {e.line, view(e).toByteArray()}; }

    QByteArray m_bytes;
    std::vector<Entry> m_entries;
    QHash<size_t, qint32> m_byKey;   // a key's hash -> its first entry
    size_t m_seed = QHashSeed::globalSeed();   // so that no file can make its names share one hash
};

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
        UntypeableNumber,
        Formula,
        LookAlike,
        KindCount
    };

    // Notes what surprises in one record, its texts in UTF-8: `number` is nullopt when it does
    // not read as text, `level` when it does not read as a 32-bit integer, and then
    // `levelText` is the level as text, where it is text. `label()` names the record; it is
    // called only for the first few of each kind.
    template <class Label>
    void noteRecord(QByteArrayView name, std::optional<QByteArrayView> number, std::optional<qint32> level,
                    const Label &label, const QString &levelText = {})
    {
        bool blanks = hasEdgeBlank(name);
        const bool formulaName = formulaLike(name);
        bool formulaNumber = false;
        if (!number)
            note(UnreadableNumber, label);
        else if (number->isEmpty())
            note(EmptyNumber, label);
        else {
            blanks = blanks || hasEdgeBlank(*number);
            if (number->size() > MaxNumberLength && utf16Length(*number) > MaxNumberLength)
                note(LongNumber, label);
            if (const QString why = untypeable(*number); !why.isNull())
                note(UntypeableNumber, [&] { return QStringLiteral("%1 (%2)").arg(label(), why); });
            formulaNumber = formulaLike(*number);
        }
        if (!level) {
            const QString hint = levelText.isNull() ? QString() : levelHint(levelText);
            if (hint.isNull())
                note(UnreadableLevel, label);
            else
                note(UnreadableLevel, [&] { return QStringLiteral("%1 (%2)").arg(label(), hint); });
        } else if (*level == -1)
            note(MinusOne, label);
        if (blanks)
            note(Blanks, label);
        if (formulaName || formulaNumber)
            note(Formula, [&] {
                return QStringLiteral("%1 (%2)").arg(label(), formulaName && formulaNumber ? QStringLiteral("the name and the student number")
                                                              : formulaName                  ? QStringLiteral("the name")
                                                                                             : QStringLiteral("the student number"));
            });
    }

    // Notes a name that looks like one noted before it (lookAlikeKey) and is not the same.
    // `line` is the record's line in a file, or 0 where the name itself names the record.
    template <class Label>
    void noteName(const QByteArray &name, int line, const Label &label)
    {
        if (const std::optional<NameIndex::Name> earlier = m_names.add(name, line).alike)
            noteLookAlike(name, line, label, *earlier);
    }
    template <class Label>
    void noteLookAlike(const QByteArray &name, int line, const Label &label, const NameIndex::Name &earlier)
    {
        note(LookAlike, [&] { return lookAlike(name, line, label(), earlier.name, earlier.line); });
    }
    // "line 5 "José" (like line 2 "José": composed against decomposed letters, NFC against
    // NFD)"; a line of 0 names a record by its name, and -1 a name of the table.
    static QString lookAlike(const QByteArray &name, int line, const QString &label, const QByteArray &other, int otherLine);

    template <class Label>
    void note(Kind kind, const Label &label)
    {
        Kinds &seen = m_seen[kind];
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
    // Whether a student number can be typed in the password box: not too long, and nothing in
    // it that untypeable() names.
    static bool typeable(QByteArrayView utf8);

private:
    static constexpr qsizetype Named = 5;
    struct Kinds
    {
        qsizetype count = 0;
        QStringList named;
    };
    Kinds m_seen[KindCount];
    NameIndex m_names;   // for noteName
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

    // A name already in the table, before the file's records: once the file is read, the
    // file's names that look like one of these are warned of (see finishNames). Not for a sync,
    // after which the table holds the file's names alone.
    void tableName(const QString &name);
    // Once the file is read: notes the file's names that look like a name of the table that the
    // file does not hold, then frees the names kept to find a name twice in the file.
    void finishNames();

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
    NameIndex m_names;   // the file's names, by the name's UTF-8, which is one per text
    NameIndex m_tableNames;
    RecordWarnings m_warnings;
};

} // namespace admin
