/*
 * Converts a column value to text or to a 32-bit integer, by rules that depend on the type it
 * holds. Both toInt32() and parseInt32() read text through plainInt32(), so they accept the same
 * spellings, and equalsText() compares what toText() gives.
 */
#include "engine/value.h"

#include "engine/error.h"

#include <limits>

namespace engine {

namespace {

bool inInt32(qint64 v)
{
    return v >= std::numeric_limits<qint32>::min() && v <= std::numeric_limits<qint32>::max();
}

template <typename Char>
std::optional<qint32> plainInt32(const Char *s, qsizetype n)
{
    qsizetype i = 0;
    const bool negative = n > 0 && s[0] == Char('-');
    if (n > 0 && (s[0] == Char('-') || s[0] == Char('+')))
        i = 1;
    // Catches empty text and a sign with no digits.
    if (i == n)
        return std::nullopt;
    qint64 v = 0;
    for (; i < n; ++i) {
        if (s[i] < Char('0') || s[i] > Char('9'))
            return std::nullopt;
        v = v * 10 + (s[i] - Char('0'));
        // Stops before the 64-bit sum can overflow, however long the text. The limit is one above
        // the maximum so that "-2147483648" gets through: v reaches 2147483648 and is negated
        // below. Without the sign, inInt32() refuses that value.
        if (v > qint64(std::numeric_limits<qint32>::max()) + 1)
            return std::nullopt;
    }
    if (negative)
        v = -v;
    if (!inInt32(v))
        return std::nullopt;
    return static_cast<qint32>(v);
}

} // namespace

QString Value::toText() const
{
    // type() is the index of the variant's active alternative, so each std::get names the
    // alternative in the same place as its case.
    switch (type()) {
    case Type::Null:
        return QString();
    case Type::Integer:
        return QString::number(std::get<qint64>(m_data));
    case Type::Real:
        return std::get<Real>(m_data).text;
    case Type::Text:
        return std::get<QString>(m_data);
    case Type::Blob:
        break;
    }
    throw Error(QStringLiteral("a binary value cannot be read as text"));
}

qint32 Value::toInt32() const
{
    switch (type()) {
    case Type::Null:
        return 0;
    case Type::Integer: {
        const qint64 v = std::get<qint64>(m_data);
        if (!inInt32(v))
            throw Error(QStringLiteral("the integer %1 is outside the 32-bit range").arg(v));
        return static_cast<qint32>(v);
    }
    case Type::Text: {
        const QString &s = std::get<QString>(m_data);
        if (const auto v = plainInt32(s.utf16(), s.size()))
            return *v;
        // At most 40 characters of the stored text go into the message.
        throw Error(QStringLiteral("the text \"%1\" is not an integer in the 32-bit range")
                        .arg(s.left(40)));
    }
    case Type::Real:
        throw Error(QStringLiteral("the number %1 is not an integer").arg(std::get<Real>(m_data).text));
    case Type::Blob:
        break;
    }
    throw Error(QStringLiteral("a binary value cannot be read as an integer"));
}

std::optional<qint32> parseInt32(QByteArrayView text)
{
    return plainInt32(reinterpret_cast<const unsigned char *>(text.data()), text.size());
}

bool Value::equalsText(const QString &text) const
{
    // toText() raises for a blob; answering first keeps that error from the caller. A null equals
    // empty text.
    if (type() == Type::Blob)
        return false;
    return toText() == text;
}

} // namespace engine
