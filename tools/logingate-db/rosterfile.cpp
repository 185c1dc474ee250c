#include "rosterfile.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <optional>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace csv {

namespace {

const char *const PipeHint = "to read the roster from a program, pipe it into \"logingate-db import -\"";

FileRead refused(const QString &why, const QString &hint = {})
{
    FileRead r;
    r.result = FileRead::Result::Refused;
    r.refusal = why;
    r.hint = hint;
    return r;
}

FileRead stoppedRead()
{
    FileRead r;
    r.result = FileRead::Result::Stopped;
    return r;
}

// A size in whole mebibytes where it is one, else in bytes.
QString mebibytes(qint64 bytes)
{
    if (bytes == 0 || bytes % (1 << 20) != 0)
        return QStringLiteral("%1 bytes").arg(bytes);
    return QStringLiteral("%1 MiB").arg(bytes >> 20);
}

FileRead overLimit(const QString &name, const QString &size, qint64 limit)
{
    return refused(QStringLiteral("%1 is %2, over the %3 a roster may be").arg(name, size, mebibytes(limit)),
                   QStringLiteral("check that this is the roster: %1 of CSV text holds millions of students' rows")
                       .arg(mebibytes(limit)));
}

#ifdef Q_OS_UNIX
QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Closes a descriptor this code opened.
struct Descriptor
{
    int fd = -1;
    bool owned = false;
    ~Descriptor()
    {
        if (owned && fd >= 0)
            ::close(fd);
    }
};

// What a path that is not a regular file is, in words, with where a symbolic link leads.
QString notAFile(const QString &path, const QString &name, mode_t mode)
{
    QString what = S_ISDIR(mode)    ? QStringLiteral("a folder")
        : S_ISFIFO(mode)            ? QStringLiteral("a named pipe (FIFO)")
        : S_ISSOCK(mode)            ? QStringLiteral("a socket")
        : S_ISCHR(mode) || S_ISBLK(mode) ? QStringLiteral("a device")
                                    : QStringLiteral("not a regular file");
    const QFileInfo info(path);
    if (path != u"-" && info.isSymLink()) {
        const QString target = info.canonicalFilePath();
        return QStringLiteral("%1 leads to %2, %3, not a file").arg(name, target.isEmpty() ? info.symLinkTarget() : target, what);
    }
    return QStringLiteral("%1 is %2, not a file").arg(name, what);
}

QString hintFor(mode_t mode)
{
    if (S_ISDIR(mode))
        return QStringLiteral("name the roster's CSV file in it");
    if (S_ISFIFO(mode) || S_ISSOCK(mode))
        return QString::fromUtf8(PipeHint);
    return QStringLiteral("name the roster's CSV file itself");
}

// Opens the roster at `path` (standard input for "-") into `file`; a refusal, or a stop, where
// it cannot.
std::optional<FileRead> openRoster(Descriptor &file, const QString &path, const QString &name,
                                   const std::function<bool()> &stopped)
{
    if (path == u"-") {
        file.fd = STDIN_FILENO;
        return std::nullopt;
    }
    const QByteArray encoded = QFile::encodeName(path);
    // Without blocking: a FIFO would otherwise hold the open until a writer comes. An open
    // that waits all the same (on a network or user-space file system) ends on a stop.
    while ((file.fd = ::open(encoded.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)) < 0) {
        const int error = errno;
        if (error == EINTR) {
            if (stopped())
                return stoppedRead();
            continue;
        }
        // A socket cannot be opened at all: say what it is.
        struct stat st = {};
        if (::stat(encoded.constData(), &st) == 0 && !S_ISREG(st.st_mode))
            return refused(notAFile(path, name, st.st_mode), hintFor(st.st_mode));
        return refused(QStringLiteral("cannot read %1: %2").arg(name, errorText(error)));
    }
    file.owned = true;
    return std::nullopt;
}

// The refusal of what was opened (`st`, its status), where it is no roster: a file must be a
// regular one, standard input may be a pipe or a socket too. A regular file's reads may wait
// again from here on.
std::optional<FileRead> refusalOfOpened(int fd, const QString &path, const QString &name, const struct stat &st)
{
    const bool regular = S_ISREG(st.st_mode);
    if (path == u"-") {
        if (::isatty(fd))
            return refused(QStringLiteral("standard input is a terminal, not a roster"),
                           QStringLiteral("pipe the roster into it (PROGRAM | logingate-db import -) or redirect it "
                                          "(logingate-db import - < roster.csv)"));
        if (!regular && !S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode))
            return refused(notAFile(path, name, st.st_mode), QStringLiteral("give it the roster's CSV file"));
    } else if (!regular) {
        return refused(notAFile(path, name, st.st_mode), hintFor(st.st_mode));
    } else {
        // Opened without blocking only to get past the open; the reads may wait (on a slow disk).
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0)
            ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    return std::nullopt;
}

// Reads the opened roster to its end, or until it holds more than `limit`; `size`, for a
// regular file, is its size, for which room is made at once.
FileRead readOpened(int fd, const QString &name, std::optional<qint64> size, const std::function<bool()> &stopped,
                    qint64 limit)
{
    FileRead r;
    r.result = FileRead::Result::Read;
    if (size)
        r.bytes.reserve(qsizetype(*size) + 1);
    char chunk[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            const int error = errno;
            if (error == EINTR) {
                if (stopped())
                    return stoppedRead();
                continue;
            }
            if (error == EAGAIN || error == EWOULDBLOCK) {
                // Standard input handed over in non-blocking mode: wait for it to have more.
                pollfd p = {fd, POLLIN, 0};
                if (::poll(&p, 1, -1) < 0 && errno == EINTR && stopped())
                    return stoppedRead();
                continue;
            }
            return refused(QStringLiteral("cannot read %1: %2").arg(name, errorText(error)));
        }
        if (n == 0)
            break;
        if (r.bytes.size() + n > limit)
            return overLimit(name, QStringLiteral("more than %1").arg(mebibytes(limit)), limit);
        // Room grows by doubling, but never past the limit: a pipe's roster takes no more
        // memory than a file's of its size, at most twice it.
        if (r.bytes.size() + n > r.bytes.capacity())
            r.bytes.reserve(std::min<qsizetype>(std::max<qsizetype>(r.bytes.capacity() * 2, 1 << 20), limit));
        r.bytes.append(chunk, qsizetype(n));
    }
    if (stopped())
        return stoppedRead();
    return r;
}
#endif

} // namespace

QString rosterName(const QString &path)
{
    return path == u"-" ? QStringLiteral("standard input") : path;
}

FileRead readRosterFile(const QString &path, const std::function<bool()> &stopped, qint64 limit)
{
    const QString name = rosterName(path);
#ifdef Q_OS_UNIX
    Descriptor file;
    if (std::optional<FileRead> notOpened = openRoster(file, path, name, stopped))
        return std::move(*notOpened);
    struct stat st = {};
    if (::fstat(file.fd, &st) != 0)
        return refused(QStringLiteral("cannot read %1: %2").arg(name, errorText(errno)));
    if (std::optional<FileRead> noRoster = refusalOfOpened(file.fd, path, name, st))
        return std::move(*noRoster);
    const bool regular = S_ISREG(st.st_mode);
    if (regular && st.st_size > limit)
        return overLimit(name, mebibytes(st.st_size), limit);
    return readOpened(file.fd, name, regular ? std::optional<qint64>(st.st_size) : std::nullopt, stopped, limit);
#else
    QFile f;
    const bool opened = path == u"-" ? f.open(stdin, QIODevice::ReadOnly) : (f.setFileName(path), f.open(QIODevice::ReadOnly));
    if (!opened)
        return refused(QStringLiteral("cannot read %1: %2").arg(name, f.errorString()));
    if (path != u"-" && QFileInfo(path).isDir())
        return refused(QStringLiteral("%1 is a folder, not a file").arg(name), QStringLiteral("name the roster's CSV file in it"));
    if (!f.isSequential() && f.size() > limit)
        return overLimit(name, mebibytes(f.size()), limit);
    FileRead r;
    r.result = FileRead::Result::Read;
    r.bytes = f.read(limit + 1);
    if (r.bytes.size() > limit)
        return overLimit(name, QStringLiteral("more than %1").arg(mebibytes(limit)), limit);
    if (stopped())
        return stoppedRead();
    return r;
#endif
}

} // namespace csv
