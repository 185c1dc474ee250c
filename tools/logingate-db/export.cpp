// logingate-db export: writes the user table as a CSV file that import --sync reads back with
// no change.

#include "causes.h"
#include "commands.h"
#include "deskguard.h"
#include "csv.h"
#include "encodings.h"
#include "output.h"
#include "stopsignals.h"
#include "waits.h"

#include "engine/database.h"
#include "engine/error.h"
#include "engine/settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringEncoder>
#include <QTemporaryFile>

#include <cstdio>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace admin {

using engine::Database;
using engine::Value;

namespace {

const char *const ExportHelpFormat =
    "usage: logingate-db export FILE [ALIAS] [--encoding utf-8|gb18030] [--force]\n"
    "                           [--wait SECONDS]\n"
    "\n"
    "Writes user_info as a CSV file: the header 姓名,学生证号,等级, then one row per user in the\n"
    "order of the names, with double quotes around a field that holds a comma, a quote, a line\n"
    "break, or blanks at its start or end. \"logingate-db import FILE --sync\" reads it back with\n"
    "no change. Each record is written as the login gate reads it: a student number that is\n"
    "NULL as an empty field, a level that is NULL as 0; import --sync compares them so, and\n"
    "leaves such records as they are. A table with a record that the gate cannot read (a level\n"
    "that is not a 32-bit integer, a name or student number that is not text) is not exported:\n"
    "those records are named, and nothing is written.\n"
    "\n"
    "A cell that a spreadsheet would run as a formula (one that starts with =, +, -, @, a tab or\n"
    "a carriage return) is written with a ' before it, as OWASP's advice against CSV injection\n"
    "says, and so is a cell that starts with ' itself; import takes that one ' off again.\n"
    "\n"
    "The file is UTF-8 with a byte-order mark, by which spreadsheet programs know it, or GB18030\n"
    "(without one) with --encoding gb18030, which spreadsheet programs in Chinese locales read.\n"
    "It holds every student number, so it is made readable by its owner only. It is written\n"
    "beside its final name and then put in place in one step; an existing file is replaced\n"
    "only with --force. When the disk is full or the write fails otherwise, the reason is said,\n"
    "and neither the file nor the one beside it is left.\n"
    "\n"
    LOGINGATE_ENCODINGS_HELP
    "\n"
    "%1"
    "\n"
    "SIGINT, SIGTERM or SIGHUP stop it between two rows: nothing is written.\n"
    "\n"
    "exit status: 0 written, 1 a problem (nothing written), 2 a usage error, 128 + N when\n"
    "stopped by signal N (nothing written)\n";

// Thrown from the scan of the table on a stop signal.
struct Stopped
{
};

int failed(const QString &why, const QString &hint = {})
{
    return failure("export", why, {hint}, QStringLiteral("nothing was written"));
}

// Writes to the file being made, keeping the first failure's reason as the system gives it
// ("No space left on device").
class Writer
{
public:
    explicit Writer(QTemporaryFile &file) : m_file(file) {}

    void write(const QByteArray &bytes)
    {
        if (failed())
            return;
#ifdef Q_OS_UNIX
        qsizetype done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(m_file.handle(), bytes.constData() + done, size_t(bytes.size() - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                fail(n < 0 ? errno : ENOSPC);
                return;
            }
            done += n;
        }
#else
        if (m_file.write(bytes) != bytes.size())
            m_error = m_file.errorString();
#endif
    }
    // Makes what was written last on the disk.
    void finish()
    {
        if (failed())
            return;
#ifdef Q_OS_UNIX
        if (::fsync(m_file.handle()) != 0)
            fail(errno);
#else
        if (!m_file.flush())
            m_error = m_file.errorString();
#endif
    }
    bool failed() const { return !m_error.isNull(); }
    const QString &error() const { return m_error; }
    bool diskFull() const { return m_diskFull; }

private:
#ifdef Q_OS_UNIX
    void fail(int error)
    {
        m_diskFull = error == ENOSPC || error == EDQUOT;
        m_error = QString::fromLocal8Bit(std::strerror(error));
    }
#endif
    QTemporaryFile &m_file;
    QString m_error;
    bool m_diskFull = false;
};

// A field as RFC 4180 writes it, quoted where a reader (or a spreadsheet) would otherwise read
// it differently, and with a ' before a cell that a spreadsheet would run as a formula.
QString field(const QString &value)
{
    const QString text = csv::protectedCell(value);
    const bool quote = text.contains(u',') || text.contains(u'"') || text.contains(u'\n') || text.contains(u'\r')
        || text.contains(u';') || text.contains(u'\t') || text.contains(QChar(0xFF0C))
        || (!text.isEmpty() && (text.front().isSpace() || text.back().isSpace()));
    if (!quote)
        return text;
    return u'"' + QString(text).replace(u'"', QStringLiteral("\"\"")) + u'"';
}

// A path by its folder as the system finds it (links and ".." followed) and its own name, which
// a rename replaces whatever it is: two spellings of one place compare equal.
QString placeOf(const QString &path)
{
    const QFileInfo info(path);
    const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
    return (folder.isEmpty() ? QDir::cleanPath(info.absolutePath()) : folder) + u'/' + info.fileName();
}

// Whether the two paths are one file: one place, or one device and inode (a hard link, or a
// link that names it).
bool sameFile(const QString &a, const QString &b)
{
    if (placeOf(a) == placeOf(b))
        return true;
#ifdef Q_OS_UNIX
    struct stat sa, sb;
    return ::stat(QFile::encodeName(a).constData(), &sa) == 0 && ::stat(QFile::encodeName(b).constData(), &sb) == 0
        && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
#else
    return false;
#endif
}

// What the file to write is among the files the alias is read from, or empty: the export puts
// its file in place even with --force, and one of these would be lost with it.
QString filesOfTheAlias(const QString &file, const engine::AliasSettings &s)
{
    std::vector<std::pair<QString, QString>> files = {{s.file, QStringLiteral("the settings file being read")}};
    if (s.hasFile()) {
        const QString db = s.databasePath();
        files.emplace_back(db, QStringLiteral("the SQLite database of the alias"));
        for (const char *suffix : {"-journal", "-wal", "-shm"})
            files.emplace_back(db + QLatin1StringView(suffix),
                               QStringLiteral("the SQLite database's %1 file, which holds its unfinished writes")
                                   .arg(QLatin1StringView(suffix + 1)));
    } else {
        files.emplace_back(s.value(QStringLiteral("passfile")) ? s.filePath(QStringLiteral("passfile"))
                                                               : QDir::homePath() + QStringLiteral("/.pgpass"),
                           QStringLiteral("the password file of the alias"));
        for (const char *key : {"sslkey", "sslcert", "sslrootcert"})
            if (s.value(QLatin1StringView(key)))
                files.emplace_back(s.filePath(QLatin1StringView(key)), QStringLiteral("the alias's %1").arg(QLatin1StringView(key)));
    }
    for (const auto &[path, what] : files)
        if (sameFile(file, path))
            return QStringLiteral("%1 (%2)").arg(what, path);
    return {};
}

// What to do about an error of the export: a SQLite file locked by another program, a lock on
// the table, or a server's alias with no host that takes writes.
QString exportHint(const engine::Error &e, const QString &alias)
{
    if (const QString lock = lockHint(e); !lock.isEmpty())
        return lock;
    std::optional<engine::AliasSettings> settings;
    try {
        settings = engine::resolveAlias(alias);
    } catch (const engine::Error &) {
        return noSettingsFileHint(e, alias);
    }
    if (!settings->hasServer())
        return askedHint(e, *settings);
    if (const QString held = lockHeldHint(e); !held.isEmpty() && e.cause() != engine::Error::Cause::Deadline)
        return held;
    const QString cause = askedHint(e, *settings);
    return QStringLiteral("export reads from the primary, a host of the list that takes writes: a standby may lag "
                          "behind it, and a backup must hold every record written; while no host takes writes, no "
                          "export can be made (the logins go on through a standby). \"logingate-db check %1\" says "
                          "what each host answers")
               .arg(alias)
        + (cause.isEmpty() ? QString() : QStringLiteral("; ") + cause);
}

// One export, step by step: the file named checked, the table read row by row into a file
// beside it, and that file put in its place.
class Export
{
public:
    Export(QString file, QString alias, QString encoding, bool force, int waitSeconds)
        : m_file(std::move(file)), m_alias(std::move(alias)), m_encoding(std::move(encoding)), m_force(force),
          m_waitSeconds(waitSeconds), m_encoder(m_encoding == u"utf-8" ? "UTF-8" : "GB18030")
    {
    }

    int run()
    {
        if (const auto exit = refuseTarget())
            return *exit;
        // Between two rows, so that the half-written file is removed; a second stop ends the program.
        StopSignals stop("export", StopSignals::Calls::Restarted);
        try {
            return write();
        } catch (const Stopped &) {
            return StopSignals::report();
        } catch (const engine::Error &e) {
            // A stop signal that ended the connecting.
            if (StopSignals::stopped())
                return StopSignals::report();
            return failed(e.message(), exportHint(e, m_alias));
        }
    }

private:
    // A folder, or what the rename would put every student number in the place of: a device or a
    // named pipe, --force or not. (A symbolic link is replaced itself, not what it names.)
    std::optional<int> refuseTarget() const
    {
        if (QFileInfo(m_file).isDir())
            return failed(QStringLiteral("%1 is a folder").arg(m_file), QStringLiteral("name the file to write"));
        if (const QFileInfo there(m_file); there.exists() && !there.isSymLink() && !there.isFile())
            return failed(QStringLiteral("%1 is not a regular file (a device, a named pipe or a socket)").arg(m_file),
                          QStringLiteral("name the file to write"));
        return std::nullopt;
    }

    // A file of the alias, or one that exists without --force, is not replaced.
    std::optional<int> refuseReplacing(const engine::AliasSettings &settings) const
    {
        if (const QString what = filesOfTheAlias(m_file, settings); !what.isEmpty())
            return failed(QStringLiteral("%1 is %2: an export never replaces it, --force or not").arg(m_file, what),
                          QStringLiteral("name another file for the export"));
        if (QFileInfo::exists(m_file) && !m_force)
            return failed(QStringLiteral("%1 exists").arg(m_file),
                          QStringLiteral("name another file, or add --force to replace it"));
        if (const auto guarded = guardedRefusal(settings, QStringLiteral("export")))
            return failed(guarded->first, guarded->second);
        return std::nullopt;
    }

    int write()
    {
        saySettings();
        const engine::AliasSettings settings = engine::resolveAlias(m_alias);
        if (const auto exit = refuseReplacing(settings))
            return *exit;
        // A server's primary, which an import writes to: a standby may lag behind it.
        Database db(settings, settings.hasFile() ? engine::Access::ReadOnly : engine::Access::ReadWrite,
                    m_waitSeconds, StopSignals::flag());
        if (!db.columns(Database::UserTable))
            return failed(QStringLiteral("user_info does not exist in %1").arg(db.description()),
                          QStringLiteral("run \"logingate-db init %1\" to create it").arg(m_alias));

        // Made beside the final name, readable by its owner only, and renamed over it at the end.
        QTemporaryFile temp(QFileInfo(m_file).absolutePath() + QStringLiteral("/.") + QFileInfo(m_file).fileName()
                            + QStringLiteral(".XXXXXX"));
        if (!temp.open())
            return failed(
                QStringLiteral("cannot write in the folder %1: %2").arg(QFileInfo(m_file).absolutePath(), temp.errorString()));
        Writer writer(temp);
        if (const auto exit = writeRows(db, writer))
            return *exit;
        writer.finish();
        // The file beside it goes with the temporary file's end, on this return.
        if (writer.failed())
            return failed(QStringLiteral("cannot write %1: %2").arg(m_file, writer.error()),
                          writer.diskFull() ? QStringLiteral("make room on its disk, or name a file on another one")
                                            : QString());
        if (const auto exit = putInPlace(temp))
            return *exit;
        out(QStringLiteral("exported %1 record(s) of user_info of %2 to %3 (%4), readable by its owner only: it "
                           "holds the student numbers")
                .arg(m_rows)
                .arg(db.description(), m_file, m_encoding == u"utf-8" ? QStringLiteral("UTF-8") : QStringLiteral("GB18030")));
        return Healthy;
    }

    // The header and every row, in the order of the names; none where a record cannot be read as
    // the login gate reads it.
    std::optional<int> writeRows(Database &db, Writer &writer)
    {
        // The byte-order mark tells a spreadsheet the file is UTF-8; GB18030 has none.
        m_buffer = m_encoding == u"utf-8" ? QByteArray("\xEF\xBB\xBF") : QByteArray();
        m_buffer += m_encoder.encode(QStringLiteral("姓名,学生证号,等级\n"));
        db.scan(Database::UserTable, {Database::NameColumn, Database::NumberColumn, Database::LevelColumn},
                [&](const std::vector<Value> &row) { take(row, writer); }, true);
        if (m_unreadableCount > 0)
            return failed(QStringLiteral("%1 record(s) of user_info cannot be read as the login gate reads them, and "
                                         "would not come back from the file as they are: %2%3")
                              .arg(m_unreadableCount)
                              .arg(m_unreadable.join(QStringLiteral(", ")),
                                   m_unreadableCount > m_unreadable.size()
                                       ? QStringLiteral(" and %1 more").arg(m_unreadableCount - m_unreadable.size())
                                       : QString()),
                          QStringLiteral("\"logingate-db check %1\" says what is wrong with each; correct them with the "
                                         "database's own tools, or remove them with \"logingate-db remove\"")
                              .arg(m_alias));
        writer.write(m_buffer);
        return std::nullopt;
    }

    // One row of the table: written out in blocks, or named where it cannot be read.
    void take(const std::vector<Value> &row, Writer &writer)
    {
        if (StopSignals::stopped())
            throw Stopped();
        const Value &name = row[0], &number = row[1], &level = row[2];
        std::optional<qint32> levelValue;
        try {
            levelValue = level.toInt32();
        } catch (const engine::Error &) {
        }
        const bool readable = name.type() == Value::Type::Text && !name.toText().isEmpty()
            && number.type() != Value::Type::Blob && number.type() != Value::Type::Real && levelValue.has_value();
        if (!readable) {
            if (m_unreadable.size() < 5)
                m_unreadable << (name.blob() ? QStringLiteral("x'%1'").arg(QString::fromLatin1(name.blob()->toHex()))
                                             : name.isNull() ? QStringLiteral("(null)") : printable(name.toText(), 30));
            ++m_unreadableCount;
            return;
        }
        if (m_unreadableCount > 0)
            return;
        m_buffer += m_encoder.encode(field(name.toText()) + u',' + field(number.toText()) + u','
                                     + field(QString::number(*levelValue)) + u'\n');
        ++m_rows;
        if (m_buffer.size() >= (1 << 16)) {
            writer.write(m_buffer);
            m_buffer.clear();
        }
    }

    // One step, in which a reader finds the old file or the whole new one.
    std::optional<int> putInPlace(QTemporaryFile &temp) const
    {
#ifdef Q_OS_UNIX
        if (!m_force && QFileInfo::exists(m_file))
            return failed(QStringLiteral("%1 exists").arg(m_file), QStringLiteral("name another file, or add --force to replace it"));
        if (const QFileInfo there(m_file); there.exists() && !there.isSymLink() && !there.isFile())
            return failed(QStringLiteral("%1 is not a regular file (a device, a named pipe or a socket)").arg(m_file),
                          QStringLiteral("name the file to write"));
        if (::rename(QFile::encodeName(temp.fileName()).constData(), QFile::encodeName(m_file).constData()) != 0)
            return failed(QStringLiteral("cannot put the file in place as %1: %2")
                              .arg(m_file, QString::fromLocal8Bit(std::strerror(errno))));
        temp.setAutoRemove(false);
#else
        temp.setAutoRemove(false);
        temp.close();
        QFile::remove(m_file);
        if (!QFile::rename(temp.fileName(), m_file))
            return failed(QStringLiteral("cannot put the file in place as %1").arg(m_file));
#endif
        return std::nullopt;
    }

    const QString m_file;
    const QString m_alias;
    const QString m_encoding;
    const bool m_force;
    const int m_waitSeconds;
    QStringEncoder m_encoder;
    QByteArray m_buffer;   // what is not written yet
    qint64 m_rows = 0;
    QStringList m_unreadable;   // the first few
    qint64 m_unreadableCount = 0;
};

} // namespace

const CommandLine ExportLine = {.name = "export",
                                .help = ExportHelpFormat,
                                .options = {WaitOption, EncodingOption, {"--force"}},
                                .positional = {"FILE", "[ALIAS]"},
                                .wrongCount = "export takes a file and at most one alias"};

int exportTable(const QStringList &arguments)
{
    const Arguments a = parse(ExportLine, arguments);
    if (a.exit)
        return *a.exit;
    return Export(QFileInfo(a.positional[0]).absoluteFilePath(), a.positional.value(1, DefaultAlias), a.encoding,
                  a.flag("--force"), a.waitSeconds)
        .run();
}

} // namespace admin
