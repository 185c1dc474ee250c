#pragma once

#include <QString>
#include <stdexcept>

namespace engine {

// The one error type that crosses the engine's boundary. Its message is the driver's own text
// (or the engine's, for settings and table rules); it never carries a password.
class Error : public std::runtime_error
{
public:
    explicit Error(const QString &message)
        : std::runtime_error(message.toStdString()), m_message(message)
    {
    }

    QString message() const { return m_message; }

private:
    QString m_message;
};

} // namespace engine
