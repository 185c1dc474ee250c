#include "engine/value.h"

#include "engine/error.h"

#include <limits>

namespace engine {

namespace {

bool inInt32(qint64 v)
{
    return v >= std::numeric_limits<qint32>::min() && v <= std::numeric_limits<qint32>::max();
}

} // namespace

QString Value::toText() const
{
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
        qsizetype i = (s.startsWith(u'-') || s.startsWith(u'+')) ? 1 : 0;
        bool plain = i < s.size();
        for (; plain && i < s.size(); ++i)
            plain = s[i] >= u'0' && s[i] <= u'9';
        if (plain) {
            bool ok = false;
            const qint64 v = s.toLongLong(&ok);
            if (ok && inInt32(v))
                return static_cast<qint32>(v);
        }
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

bool Value::equalsText(const QString &text) const
{
    if (type() == Type::Blob)
        return false;
    return toText() == text;
}

} // namespace engine
