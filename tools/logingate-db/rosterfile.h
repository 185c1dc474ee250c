#pragma once

// Reading a roster file handed over from outside: only a regular file (or standard input), never
// blocking in its open, with a bound on what it reads, and ending at once on a stop.

#include <QByteArray>
#include <QString>

#include <functional>

namespace csv {

// The largest roster read: several million students' rows. A file over it is refused before
// it is read whole.
inline constexpr qint64 MaxRosterBytes = qint64(256) << 20;

struct FileRead
{
    enum class Result { Read, Refused, Stopped };
    Result result = Result::Refused;
    QByteArray bytes;   // the whole file, when read
    QString refusal;    // why it was not read, when refused
    QString hint;       // what to do instead, when there is something to say
};

// Reads the file at `path`, or standard input for "-". The file is opened without blocking (a
// FIFO gives no writer to wait for) and without becoming the controlling terminal, and is read
// only when it is a regular file: a FIFO, a device, a socket or a folder is refused at once.
// Standard input may be a pipe, a socket or a regular file, but not a terminal or a device. A
// file over `limit` bytes is refused by its size before anything is read, and the read itself
// stops once it has more than `limit`, for files whose size is not what they hold. Each call
// that a signal interrupts asks `stopped`: when it says yes, the read ends with Stopped.
FileRead readRosterFile(const QString &path, const std::function<bool()> &stopped, qint64 limit = MaxRosterBytes);

// The name of the roster in messages: the path, or "standard input" for "-".
QString rosterName(const QString &path);

} // namespace csv
