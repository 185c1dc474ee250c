#include "records.h"

#include "output.h"

#include "engine/value.h"

#include <algorithm>
#include <map>

namespace admin {

using engine::Database;

QStringList RecordWarnings::lines() const
{
    static const char *const what[KindCount] = {
        "with an empty student number log in with an empty password",
        "with a student number longer than 8 characters can never log in",
        "with a student number that does not read as text are always refused",
        "with a level that does not read as a 32-bit integer are always refused",
        "with level -1 are always refused",
        "with blanks at the start or end of the name or student number must be typed with them",
        "whose name the login gate's lookup does not find can never log in (a name must be stored "
        "as UTF-8 text: delete these records with the database's own tools, then import them again)",
    };
    QStringList lines;
    for (int k = 0; k < KindCount; ++k) {
        const Seen &seen = m_seen[k];
        if (seen.count == 0)
            continue;
        QString line = QStringLiteral("%1 record(s) %2: %3")
                           .arg(seen.count)
                           .arg(QString::fromUtf8(what[k]), seen.named.join(QStringLiteral(", ")));
        if (seen.count > seen.named.size())
            line += QStringLiteral(" and %1 more").arg(seen.count - seen.named.size());
        lines << line;
    }
    return lines;
}

bool RecordWarnings::hasEdgeBlank(QByteArrayView utf8)
{
    if (utf8.isEmpty())
        return false;
    const auto blank = [](QByteArrayView character) {
        const QString c = QString::fromUtf8(character);
        return !c.isEmpty() && c.front().isSpace();
    };
    const uchar first = uchar(utf8.front());
    if (first < 0x80 ? blank(utf8.first(1)) : blank(utf8.first(std::min<qsizetype>(utf8.size(), 3))))
        return true;
    // The last character starts at the last byte that is no continuation byte.
    qsizetype start = utf8.size() - 1;
    while (start > 0 && (uchar(utf8[start]) & 0xC0) == 0x80)
        --start;
    return blank(utf8.sliced(start));
}

qsizetype RecordWarnings::utf16Length(QByteArrayView utf8)
{
    qsizetype units = 0;
    for (const char c : utf8) {
        const uchar b = uchar(c);
        if ((b & 0xC0) != 0x80)
            units += b >= 0xF0 ? 2 : 1;
    }
    return units;
}

RecordChecks::RecordChecks(const QString &encoding, qsizetype sizeHint)
    : m_encoding(encoding),
      m_utf8(encoding == u"utf-8"),
      m_codec(m_utf8 ? QByteArray("UTF-8") : encoding.toUpper().toLatin1()),
      m_decoder(m_codec.constData(), QStringDecoder::Flag::Stateless)
{
    m_firstLine.reserve(sizeHint / 24);
}

QString RecordChecks::decode(const QByteArray &bytes, bool &ok)
{
    m_decoder.resetState();
    QString text = m_decoder.decode(bytes);
    ok = !m_decoder.hasError();
    return text;
}

// A field as UTF-8: a UTF-8 file's own bytes once they are checked, others converted.
QByteArray RecordChecks::toUtf8(const QByteArray &bytes, bool &ok)
{
    if (m_utf8) {
        ok = bytes.isValidUtf8();
        return bytes;
    }
    return decode(bytes, ok).toUtf8();
}

// Which encoding a header that does not decode to the column names looks like, if not the one
// chosen.
QString RecordChecks::encodingHint(const csv::Record &rec) const
{
    bool utf8 = true, ascii = true;
    for (const QByteArray &field : rec.fields) {
        utf8 = utf8 && field.isValidUtf8();
        ascii = ascii && std::all_of(field.begin(), field.end(), [](char c) { return uchar(c) < 0x80; });
    }
    if (m_utf8)
        return utf8 ? QString() : QStringLiteral("; the file is not UTF-8 text: try --encoding gbk");
    if (!rec.fields.empty() && rec.fields.front().startsWith("\xEF\xBB\xBF"))
        return QStringLiteral("; the file starts with a UTF-8 byte-order mark: use --encoding utf-8");
    if (utf8 && !ascii)
        return QStringLiteral("; the file looks like UTF-8 text: use --encoding utf-8");
    return {};
}

QString RecordChecks::header(const csv::Record &rec)
{
    const QStringList wanted = {Database::NameColumn, Database::NumberColumn, Database::LevelColumn};
    std::map<QString, size_t> position;
    QStringList unknown;
    for (size_t c = 0; c < rec.fields.size(); ++c) {
        bool ok = true;
        const QString name = decode(rec.fields[c], ok).trimmed();
        if (!wanted.contains(name) || position.count(name))
            unknown << printable(name, 30);
        else
            position[name] = c;
    }
    QStringList missing;
    for (const QString &w : wanted) {
        if (!position.count(w))
            missing << w;
    }
    if (!rec.error.isEmpty() || !unknown.isEmpty() || !missing.isEmpty()) {
        return QStringLiteral("the header must name the columns 姓名, 学生证号 and 等级%1%2%3")
            .arg(missing.isEmpty() ? QString() : QStringLiteral("; missing: ") + missing.join(QStringLiteral(", ")),
                 unknown.isEmpty() ? QString() : QStringLiteral("; unknown or repeated: ") + unknown.join(QStringLiteral(", ")),
                 encodingHint(rec));
    }
    for (int c = 0; c < 3; ++c)
        m_column[c] = position[wanted[c]];
    m_expected = rec.fields.size();
    return {};
}

RecordChecks::Verdict RecordChecks::check(csv::Record &rec)
{
    Verdict v;
    if (!rec.error.isEmpty()) {
        v.refusal = rec.error;
        return v;
    }
    if (rec.fields.size() != m_expected) {
        v.refusal = QStringLiteral("%1 (expected %2 fields, found %3)")
                        .arg(rec.fields.size() < m_expected ? QStringLiteral("missing field") : QStringLiteral("too many fields"))
                        .arg(m_expected)
                        .arg(rec.fields.size());
        return v;
    }
    QByteArray values[3];
    bool valid = true;
    for (int c = 0; c < 3 && valid; ++c) {
        values[c] = toUtf8(rec.fields[m_column[c]], valid);
        if (valid && values[c].contains('\0'))
            valid = false;
    }
    if (!valid) {
        v.refusal = QStringLiteral("invalid text in the chosen encoding (%1)").arg(m_encoding);
        return v;
    }
    if (values[0].isEmpty()) {
        v.refusal = QStringLiteral("empty name");
        return v;
    }
    const std::optional<qint32> level = engine::parseInt32(values[2]);
    if (!level) {
        v.refusal = QStringLiteral("level %1 is not a 32-bit integer").arg(printable(QString::fromUtf8(values[2]), 30));
        return v;
    }
    if (const auto it = m_firstLine.constFind(values[0]); it != m_firstLine.constEnd()) {
        v.refusal = QStringLiteral("name %1 appears twice in the file (first on line %2)")
                        .arg(printable(QString::fromUtf8(values[0]), 30))
                        .arg(*it);
        return v;
    }
    m_firstLine.insert(values[0], rec.line);
    m_warnings.noteRecord(values[0], QByteArrayView(values[1]), *level,
                          [&] { return QStringLiteral("line %1").arg(rec.line); });
    v.user = {rec.line, std::move(values[0]), std::move(values[1]), *level};
    return v;
}

} // namespace admin
