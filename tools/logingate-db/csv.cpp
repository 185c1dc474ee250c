#include "csv.h"

#include <algorithm>

namespace csv {

std::vector<Record> parse(const QByteArray &data)
{
    std::vector<Record> records;
    forEachRecord(data, [&](Record &r) {
        records.push_back(std::move(r));
        return true;
    });
    return records;
}

void forEachRecord(const QByteArray &data, const std::function<bool(Record &)> &visit)
{
    const qsizetype n = data.size();
    // A line break: LF, CRLF, or a CR that ends the file. A CR before anything else is data.
    const auto isBreak = [&](qsizetype at) {
        return data[at] == '\n' || (data[at] == '\r' && (at + 1 == n || data[at + 1] == '\n'));
    };
    qsizetype i = 0;
    int line = 1;
    Record record;   // one, reused: its list of fields keeps its room from record to record
    QByteArray field;
    while (i < n) {
        // An empty line is no record.
        if (isBreak(i)) {
            i += data[i] == '\r' ? 2 : 1;
            ++line;
            continue;
        }
        record.line = line;
        record.offset = i;
        record.fields.clear();
        record.error.clear();
        bool recordDone = false;
        while (!recordDone) {
            field.clear();
            if (i < n && data[i] == '"') {
                ++i;
                bool closed = false;
                while (i < n) {
                    // Copy up to the next quote in one piece.
                    qsizetype quote = data.indexOf('"', i);
                    if (quote < 0)
                        quote = n;
                    line += int(std::count(data.constData() + i, data.constData() + quote, '\n'));
                    field += QByteArrayView(data.constData() + i, quote - i);
                    i = quote;
                    if (i >= n)
                        break;
                    if (i + 1 < n && data[i + 1] == '"') {
                        field += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    closed = true;
                    break;
                }
                if (!closed && record.error.isEmpty())
                    record.error = QStringLiteral("a quoted field is not closed");
                // Only a separator or the end of the record may follow the closing quote.
                if (i < n && data[i] != ',' && !isBreak(i) && record.error.isEmpty())
                    record.error = QStringLiteral("text after a quoted field");
                while (i < n && data[i] != ',' && !isBreak(i))
                    ++i;
            } else {
                const qsizetype start = i;
                while (i < n && data[i] != ',' && !isBreak(i)) {
                    if (data[i] == '"' && record.error.isEmpty())
                        record.error = QStringLiteral("a quote inside a field that is not quoted");
                    ++i;
                }
                // No copy: the field points into `data`, which outlives the records.
                field = QByteArray::fromRawData(data.constData() + start, i - start);
            }
            record.fields.push_back(field);
            if (i < n && data[i] == ',') {
                ++i;
                continue;
            }
            recordDone = true;
            if (i < n && data[i] == '\r')
                ++i;
            if (i < n && data[i] == '\n')
                ++i;
            ++line;
        }
        if (!visit(record))
            return;
    }
}

} // namespace csv
