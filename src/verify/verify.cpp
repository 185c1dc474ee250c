/*
 * Carries one request from bytes on a descriptor to a lookup, and the result back to bytes.
 * serve() drives a run through readRequest, parseRequest, the look function, the wait on the
 * clock, encodeAnswer and writeAll; a failure on the way becomes a refusal text and status 2.
 * encodeRequest and decodeAnswer are the other end of the same formats. takeTurn and freeTurn keep
 * a time in a lock file; the start that takeTurn returns is meant for serve, which counts the
 * delay from it.
 */
#include "verify/verify.h"

#include "engine/error.h"
#include "engine/ttable.h"

#include <QStringDecoder>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace verify {

namespace {

// One field of the request from `at`: its length, a newline, its bytes, at most `max` of them.
std::optional<QByteArray> field(const QByteArray &bytes, qsizetype &at, qsizetype max, const char *what, QString &refusal)
{
    const qsizetype newline = bytes.indexOf('\n', at);
    const QByteArray digits = newline < 0 ? QByteArray() : bytes.mid(at, newline - at);
    // At most six digits and no leading zero: each length has one spelling ("5", not "05"), and
    // the conversion below cannot overflow. "0" alone passes, so an empty name or password is a
    // valid field.
    const bool number = !digits.isEmpty() && digits.size() <= 6
        && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })
        && (digits.size() == 1 || digits[0] != '0');
    if (!number) {
        refusal = QStringLiteral("malformed request: the %1's length is not a decimal number on a line of its own")
                      .arg(QLatin1StringView(what));
        return std::nullopt;
    }
    const qsizetype length = digits.toLongLong();
    if (length > max) {
        refusal = QStringLiteral("request refused: the %1 is longer than %2 bytes").arg(QLatin1StringView(what)).arg(max);
        return std::nullopt;
    }
    if (bytes.size() - (newline + 1) < length) {
        refusal = QStringLiteral("malformed request: the input ends within the %1").arg(QLatin1StringView(what));
        return std::nullopt;
    }
    // On success alone does `at` move on. In "5\nalice8\nSecret01" the newline is at 1, the name
    // takes bytes 2 to 6, and `at` becomes 7, where the password's length begins.
    at = newline + 1 + length;
    return bytes.mid(newline + 1, length);
}

std::optional<QString> utf8(const QByteArray &bytes)
{
    // Stateless makes a sequence cut off at the end an error; a decoder with state would hold it
    // back for a next call that does not come.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

} // namespace

Parsed parseRequest(const QByteArray &bytes)
{
    Parsed parsed;
    if (bytes.size() > MaxRequestBytes) {
        parsed.refusal = QStringLiteral("request refused: more than %1 bytes").arg(MaxRequestBytes);
        return parsed;
    }
    qsizetype at = 0;
    const auto name = field(bytes, at, MaxNameBytes, "name", parsed.refusal);
    if (!name)
        return parsed;
    const auto password = field(bytes, at, MaxPasswordBytes, "password", parsed.refusal);
    if (!password)
        return parsed;
    // Both fields end where the input must end, so one request has exactly one encoding.
    if (at != bytes.size()) {
        parsed.refusal = QStringLiteral("malformed request: bytes after the password");
        return parsed;
    }
    const auto nameText = utf8(*name);
    const auto passwordText = utf8(*password);
    if (!nameText || !passwordText) {
        parsed.refusal = QStringLiteral("malformed request: the %1 is not UTF-8")
                             .arg(nameText ? QStringLiteral("password") : QStringLiteral("name"));
        return parsed;
    }
    parsed.request = Request{*nameText, *passwordText};
    return parsed;
}

QByteArray encodeRequest(const QString &name, const QString &password)
{
    const QByteArray n = name.toUtf8(), p = password.toUtf8();
    return QByteArray::number(n.size()) + '\n' + n + QByteArray::number(p.size()) + '\n' + p;
}

Answer lookUp(const QString &name, const QString &password)
{
    Answer answer;
    try {
        engine::TTable table;   // closed on every path: here, or by its destructor
        table.setDatabaseName(QStringLiteral("book"));
        table.setTableName(QStringLiteral("user_info"));
        table.Open();
        table.SetKey();
        table.FieldByName(QStringLiteral("姓名")).setAsString(name);
        if (!table.GotoKey()) {
            answer.kind = Answer::Kind::Unknown;
        } else if (table.FieldByName(QStringLiteral("学生证号")).AsString() != password) {
            answer.kind = Answer::Kind::Wrong;
        } else {
            answer.level = table.FieldByName(QStringLiteral("等级")).AsInteger();
            answer.kind = Answer::Kind::Accepted;
        }
        table.Close();
    } catch (const engine::Error &e) {
        // The whole answer is replaced, not just its kind: should Close() raise after the level
        // was read, neither the level nor Accepted survives.
        answer = {Answer::Kind::Failed, -1, e.message()};
    } catch (const std::exception &e) {
        answer = {Answer::Kind::Failed, -1, QStringLiteral("not the engine's error: ") + QString::fromLocal8Bit(e.what())};
    } catch (...) {
        answer = {Answer::Kind::Failed, -1, QStringLiteral("not the engine's error")};
    }
    return answer;
}

QByteArray encodeAnswer(const Answer &answer)
{
    switch (answer.kind) {
    case Answer::Kind::Unknown:
        return "unknown\n";
    case Answer::Kind::Wrong:
        return "wrong\n";
    case Answer::Kind::Accepted:
        return "accepted " + QByteArray::number(answer.level) + '\n';
    case Answer::Kind::Failed:
        break;
    }
    return "failed\n" + answer.cause.toUtf8();
}

Answer decodeAnswer(const QByteArray &bytes)
{
    if (bytes == "unknown\n")
        return {Answer::Kind::Unknown, -1, {}};
    if (bytes == "wrong\n")
        return {Answer::Kind::Wrong, -1, {}};
    if (bytes.startsWith("failed\n"))
        return {Answer::Kind::Failed, -1, QString::fromUtf8(bytes.mid(7))};
    if (bytes.startsWith("accepted ") && bytes.endsWith('\n')) {
        // "accepted 3\n" is 11 bytes: 9 of prefix and 1 of newline leave 11 - 10 = 1 byte, the
        // "3".
        const QByteArray digits = bytes.mid(9, bytes.size() - 10);
        bool ok = false;
        const int level = digits.toInt(&ok);
        // Writing the number again and comparing refuses spellings that toInt takes but
        // encodeAnswer does not write, such as "+3" or "03".
        if (ok && QByteArray::number(level) == digits)
            return {Answer::Kind::Accepted, level, {}};
    }
    return {Answer::Kind::Failed, -1, QStringLiteral("the lookup helper's answer is none of the four")};
}

Input readRequest(int fd)
{
    Input input;
#ifdef Q_OS_UNIX
    // One byte more than the limit, so that parseRequest can tell a request that is too long from
    // one that just fits.
    QByteArray bytes(MaxRequestBytes + 1, Qt::Uninitialized);
    qsizetype total = 0;
    while (total < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + total, size_t(bytes.size() - total));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            input.refusal = QStringLiteral("cannot read the request: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
            return input;
        }
        if (n == 0)
            break;
        total += n;
    }
    bytes.truncate(total);
    input.bytes = bytes;
#else
    Q_UNUSED(fd);
    input.refusal = QStringLiteral("cannot read the request on this system");
#endif
    return input;
}

bool writeAll(int fd, const QByteArray &bytes)
{
#ifdef Q_OS_UNIX
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
#else
    Q_UNUSED(fd);
    Q_UNUSED(bytes);
    return false;
#endif
}

Outcome serve(int in, int out, engine::Clock &clock, engine::Clock::time_point start, engine::Clock::duration delay,
              LookUp look)
{
    const Input input = readRequest(in);
    if (!input.bytes)
        return {2, input.refusal};
    const Parsed parsed = parseRequest(*input.bytes);
    if (!parsed.request)
        return {2, parsed.refusal};
    const Answer answer = look(parsed.request->name, parsed.request->password);
    // Counted from `start`, not from the lookup's end: with a delay of 2 s, a lookup that took 0.3
    // s waits 1.7 s more, so its own time does not show in when the answer comes.
    if (answer.delayed())
        clock.sleepUntil(start + delay);
    if (!writeAll(out, encodeAnswer(answer)))
        return {2, QStringLiteral("cannot write the answer")};
    return {0, {}, answer.delayed()};
}

Turn takeTurn(int fd, engine::Clock &clock, engine::Clock::duration delay)
{
#ifdef Q_OS_UNIX
    // Room enough: a 64-bit decimal takes at most 20 characters, and the newline one more.
    char stamp[32];
    ssize_t n;
    while ((n = ::pread(fd, stamp, sizeof stamp, 0)) < 0 && errno == EINTR) {
    }
    if (n < 0)
        return {std::nullopt, QStringLiteral("cannot read the time stored: %1").arg(QString::fromLocal8Bit(std::strerror(errno)))};
    if (n > 0) {
        const engine::Clock::time_point now = clock.now();
        bool ok = false;
        const QByteArray text(stamp, n);
        const qint64 at = text.endsWith('\n') ? text.chopped(1).toLongLong(&ok) : 0;
        // A stamp without its newline, or one that is no number, leaves ok false and costs the
        // full delay. The min below caps a stamp far in the future at the same.
        const engine::Clock::time_point until = ok ? engine::Clock::time_point(std::chrono::nanoseconds(at)) : now + delay;
        clock.sleepUntil(std::min(until, now + delay));
    }
    const engine::Clock::time_point start = clock.now();
    const QByteArray next =
        QByteArray::number(qint64(std::chrono::duration_cast<std::chrono::nanoseconds>((start + delay).time_since_epoch()).count()))
        + '\n';
    // Emptied before it is written: a shorter number over a longer one would leave old digits
    // behind it.
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, next.constData(), size_t(next.size()), 0) != next.size())
        return {std::nullopt, QStringLiteral("cannot store the time: %1").arg(QString::fromLocal8Bit(std::strerror(errno)))};
    return {start, {}};
#else
    Q_UNUSED(fd);
    Q_UNUSED(delay);
    return {clock.now(), {}};
#endif
}

QString freeTurn(int fd)
{
#ifdef Q_OS_UNIX
    if (::ftruncate(fd, 0) != 0)
        return QStringLiteral("cannot free this user's turn: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    return {};
#else
    Q_UNUSED(fd);
    return QStringLiteral("no turns on this system");
#endif
}

} // namespace verify
