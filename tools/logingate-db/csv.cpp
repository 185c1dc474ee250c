#include "csv.h"

#include <algorithm>

namespace csv {

std::vector<Record> parse(const QByteArray &data, const Dialect &dialect)
{
    std::vector<Record> records;
    forEachRecord(data, dialect, [&](Record &r) {
        records.push_back(std::move(r));
        return true;
    });
    return records;
}

void forEachRecord(const QByteArray &data, const std::function<bool(Record &)> &visit)
{
    forEachRecord(data, Dialect(), visit);
}

namespace {

constexpr char Mark = '\'';

bool formulaStart(char16_t c)
{
    return c == u'=' || c == u'+' || c == u'-' || c == u'@' || c == u'\t' || c == u'\r';
}

} // namespace

bool startsLikeFormula(QStringView text)
{
    if (text.isEmpty() || !formulaStart(text.front().unicode()))
        return false;
    // A negative whole number (a level of -1) is a number to a spreadsheet, not a formula.
    return !(text.size() > 1 && text.front() == u'-'
             && std::all_of(text.begin() + 1, text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; }));
}

QString protectedCell(const QString &text)
{
    if (startsLikeFormula(text) || text.startsWith(QLatin1Char(Mark)))
        return QLatin1Char(Mark) + text;
    return text;
}

void unprotect(QByteArray &field)
{
    if (field.size() >= 2 && field[0] == Mark && (formulaStart(uchar(field[1])) || field[1] == Mark))
        field.remove(0, 1);
}

namespace {

// The length of the GB18030 character that starts at `at`: 2 or 4 bytes for a valid multi-byte
// sequence, 1 for anything else (a single byte, or a sequence cut short or malformed, which
// the decoder refuses later).
qsizetype gb18030Length(const char *p, qsizetype at, qsizetype n)
{
    const auto b = [&](qsizetype i) { return uchar(p[i]); };
    if (b(at) < 0x81 || b(at) > 0xFE || at + 1 >= n)
        return 1;
    const uchar second = b(at + 1);
    if (second >= 0x30 && second <= 0x39) {
        if (at + 3 < n && b(at + 2) >= 0x81 && b(at + 2) <= 0xFE && b(at + 3) >= 0x30 && b(at + 3) <= 0x39)
            return 4;
        return 1;
    }
    return (second >= 0x40 && second <= 0xFE && second != 0x7F) ? 2 : 1;
}

// Reads the records of one text, field by field: where it is, on which line, and what separates
// its fields.
class Reader
{
public:
    Reader(const QByteArray &text, const Dialect &dialect)
        : data(text), p(text.constData()), n(text.size()), sep(dialect.separator), single(sep.size() == 1),
          sep1(sep.isEmpty() ? ',' : sep[0]), stepCharacters(!single && dialect.gb18030)
    {
    }

    bool atEnd() const { return i >= n; }

    // An empty line is no record: past it, if one is here.
    bool skippedEmptyLine()
    {
        if (!isBreak(i))
            return false;
        i += p[i] == '\r' ? 2 : 1;
        ++line;
        return true;
    }

    // The record that starts here, into `record`, and past its line break.
    void readRecord(Record &record)
    {
        record.line = line;
        record.offset = i;
        record.fields.clear();
        record.error.clear();
        for (;;) {
            field.clear();
            if (i < n && p[i] == '"')
                readQuoted(record.error);
            else
                readUnquoted(record.error);
            record.fields.push_back(field);
            if (i < n && isSeparator(i)) {
                i += single ? 1 : sep.size();
                continue;
            }
            if (i < n && p[i] == '\r')
                ++i;
            if (i < n && p[i] == '\n')
                ++i;
            ++line;
            return;
        }
    }

private:
    // A line break: LF, CRLF, or a CR that ends the file. A CR before anything else is data.
    bool isBreak(qsizetype at) const { return p[at] == '\n' || (p[at] == '\r' && (at + 1 == n || p[at + 1] == '\n')); }

    bool isSeparator(qsizetype at) const
    {
        if (p[at] != sep1)
            return false;
        return single || (at + sep.size() <= n && std::equal(sep.begin(), sep.end(), p + at));
    }

    // Past the byte or character at `at`.
    qsizetype step(qsizetype at) const { return stepCharacters ? at + gb18030Length(p, at, n) : at + 1; }

    // A field in double quotes, from its opening quote to the separator or line break after it.
    void readQuoted(QString &error)
    {
        ++i;
        bool closed = false;
        while (i < n) {
            // Copy up to the next quote in one piece.
            qsizetype quote = data.indexOf('"', i);
            if (quote < 0)
                quote = n;
            line += int(std::count(p + i, p + quote, '\n'));
            field += QByteArrayView(p + i, quote - i);
            i = quote;
            if (i >= n)
                break;
            if (i + 1 < n && p[i + 1] == '"') {
                field += '"';
                i += 2;
                continue;
            }
            ++i;
            closed = true;
            break;
        }
        if (!closed && error.isEmpty())
            error = QStringLiteral("a quoted field is not closed");
        // Only a separator or the end of the record may follow the closing quote.
        if (i < n && !isSeparator(i) && !isBreak(i) && error.isEmpty())
            error = QStringLiteral("text after a quoted field");
        while (i < n && !isSeparator(i) && !isBreak(i))
            i = step(i);
    }

    // A field without quotes, up to the separator or line break after it.
    void readUnquoted(QString &error)
    {
        const qsizetype start = i;
        while (i < n && !isSeparator(i) && !isBreak(i)) {
            if (p[i] == '"' && error.isEmpty())
                error = QStringLiteral("a quote inside a field that is not quoted");
            i = step(i);
        }
        i = std::min(i, n);
        // No copy: the field points into `data`, which outlives the records.
        field = QByteArray::fromRawData(p + start, i - start);
    }

    const QByteArray &data;
    const char *const p;
    const qsizetype n;
    const QByteArray &sep;
    const bool single;
    const char sep1;
    const bool stepCharacters;
    qsizetype i = 0;
    int line = 1;
    QByteArray field;
};

} // namespace

void forEachRecord(const QByteArray &data, const Dialect &dialect, const std::function<bool(Record &)> &visit)
{
    Reader reader(data, dialect);
    Record record;   // one, reused: its list of fields keeps its room from record to record
    while (!reader.atEnd()) {
        if (reader.skippedEmptyLine())
            continue;
        reader.readRecord(record);
        if (!visit(record))
            return;
    }
}

} // namespace csv
