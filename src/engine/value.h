#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QtGlobal>
#include <optional>
#include <variant>

namespace engine {

// UTF-8 text as a QString, a U+FEFF at its start kept as the character it is: QString::fromUtf8
// takes it for a byte-order mark and drops it, and a name that starts with one is another name.
inline QString textFromUtf8(QByteArrayView utf8)
{
    if (utf8.startsWith("\xEF\xBB\xBF"))
        return QChar(0xFEFF) + QString::fromUtf8(utf8.sliced(3));
    return QString::fromUtf8(utf8);
}

// A column value as a driver read it. The type rules of TField (what reads as text, what as an
// integer) live here, once for every driver.
class Value
{
public:
    enum class Type { Null, Integer, Real, Text, Blob };

    struct Real
    {
        QString text;   // the database's own rendering of the number
    };

    Value() = default;
    static Value integer(qint64 v) { return Value(v); }
    static Value real(QString text) { return Value(Real{std::move(text)}); }
    static Value text(QString v) { return Value(std::move(v)); }
    static Value blob(QByteArray v) { return Value(std::move(v)); }

    Type type() const { return static_cast<Type>(m_data.index()); }
    bool isNull() const { return type() == Type::Null; }

    // Null reads as empty text, an integer as its decimal digits, a real number as the
    // database renders it, text as stored. Raises engine::Error for a blob.
    QString toText() const;

    // Null reads as 0, an integer within the 32-bit signed range as itself, text that is a plain
    // decimal integer ([+-]?[0-9]+) within that range as its value. Raises engine::Error for
    // anything else: other text, a real number, a value out of range, a blob.
    qint32 toInt32() const;

    // A blob's bytes; nothing for every other type.
    const QByteArray *blob() const { return std::get_if<QByteArray>(&m_data); }

    // Whether the value reads as exactly this text, code unit for code unit; never raises.
    bool equalsText(const QString &text) const;

private:
    template <typename T>
    explicit Value(T v) : m_data(std::move(v)) {}

    std::variant<std::monostate, qint64, Real, QString, QByteArray> m_data;
};

// The value of text that is a plain decimal integer ([+-]?[0-9]+) within the 32-bit signed
// range, by the rule of Value::toInt32; nullopt for anything else.
std::optional<qint32> parseInt32(QByteArrayView text);

} // namespace engine
