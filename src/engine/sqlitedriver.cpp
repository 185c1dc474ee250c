#include "engine/driver.h"
#include "engine/error.h"
#include "engine/policy.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QUrl>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace engine::detail {

namespace {

// Makes the folder and those above it that are missing; raises with the reason for the first
// that cannot be made.
void makeFolders(const QString &folder, const QString &path)
{
#ifdef Q_OS_UNIX
    const QString clean = QDir::cleanPath(folder);
    QString prefix;
    for (const QString &part : clean.split(u'/')) {
        prefix += part;
        if (!prefix.isEmpty() && !QFileInfo(prefix).isDir()) {
            const QByteArray name = QFile::encodeName(prefix);
            if (::mkdir(name.constData(), 0777) != 0 && errno != EEXIST)
                throw Error(QStringLiteral("cannot create the folder %1 of %2: %3")
                                .arg(prefix, path, QString::fromLocal8Bit(std::strerror(errno))));
        }
        prefix += u'/';
    }
#else
    if (!QDir().mkpath(folder))
        throw Error(QStringLiteral("cannot create the folder of %1").arg(path));
#endif
}

// SQLite counts every allocation under a process-wide lock, for statistics the engine never
// reads; a lookup makes a few hundred. Switched off once, before the library's first use (when
// something else in the process started SQLite first, the call is refused and changes nothing).
void configureLibrary()
{
    static const bool configured = [] {
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        return true;
    }();
    (void)configured;
}

// The header of a database file, as far as the journal mode goes: whether it is in write-ahead-log
// mode (read and write versions 2).
bool walHeader(const unsigned char *header)
{
    return std::memcmp(header, "SQLite format 3", 16) == 0 && header[18] == 2 && header[19] == 2;
}

#ifdef Q_OS_UNIX
// The byte ranges on which SQLite's connections lock a database file (see its os_unix.c).
constexpr off_t PendingByte = 0x40000000;
constexpr off_t ReservedByte = PendingByte + 1;
constexpr off_t SharedFirst = PendingByte + 2;
constexpr off_t SharedSize = 510;

// What a database file looked like: a write replaces its inode or changes its size or times.
struct FileStamp
{
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{}, changed{};

    static std::optional<FileStamp> of(const QByteArray &path)
    {
        struct stat st;
        if (::stat(path.constData(), &st) != 0)
            return std::nullopt;
#ifdef Q_OS_DARWIN
        return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtimespec, st.st_ctimespec};
#else
        return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
#endif
    }
    bool operator==(const FileStamp &o) const
    {
        return device == o.device && inode == o.inode && size == o.size
            && modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec
            && changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
    }
};

bool exists(const QByteArray &path)
{
    struct stat st;
    return ::stat(path.constData(), &st) == 0 || errno != ENOENT;
}
#endif

class SqliteDriver final : public Driver
{
public:
    // A lookup's policy (one deadline) waits for another connection's lock until that deadline;
    // a command's (a bound per wait) as long as the deadline's span each time it waits.
    SqliteDriver(const QString &path, Access access, const Bounds &bounds)
        : m_path(path), m_file(QFile::encodeName(path)), m_policy(Policy::of(access, bounds)), m_deadline(bounds.connecting())
    {
        configureLibrary();
        int flags = SQLITE_OPEN_NOMUTEX;
        switch (access) {
        case Access::ReadOnly:
            flags |= SQLITE_OPEN_READONLY;
            break;
        case Access::ReadWrite:
            flags |= SQLITE_OPEN_READWRITE;
            break;
        case Access::Create:
            flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
            makeFolders(QFileInfo(path).absolutePath(), path);
            break;
        }
        open(m_file, flags);
        try {
            if (access == Access::ReadOnly) {
                if (walHeader())
                    readWalWithoutFiles();
                beginRead();
            }
        } catch (...) {
            sqlite3_close(m_db);
            throw;
        }
    }

    ~SqliteDriver() override { sqlite3_close(m_db); }

    SqliteDriver(const SqliteDriver &) = delete;
    SqliteDriver &operator=(const SqliteDriver &) = delete;

    using Statement = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt *)>;

    void query(const QString &sql, const Params &params, const RowSink &sink) override
    {
        if (!m_guarded || !sink) {
            run(sql, params, sink);
            return;
        }
        // Read from a file that SQLite does not watch: the rows count only if nothing wrote the
        // database meanwhile. A short result waits for that check, and is read again on the
        // usual path if something did; a long one is checked at its end.
        std::vector<Row> held;
        bool streaming = false;
        bool changed = false;
        try {
            run(sql, params, [&](Row &&row) {
                if (streaming)
                    return sink(std::move(row));
                held.push_back(std::move(row));
                if (held.size() < HeldRows)
                    return true;
                if (!unchanged()) {
                    changed = true;
                    return false;
                }
                streaming = true;
                return deliver(held, sink);
            });
        } catch (const Error &) {
            // A file written under the read can read as damaged.
            if (unchanged())
                throw;
            if (streaming)
                throw writtenWhileRead();
            changed = true;
        }
        if (streaming) {
            if (!unchanged())
                throw writtenWhileRead();
            return;
        }
        if (!changed && unchanged()) {
            deliver(held, sink);
            return;
        }
        reopenShared();
        run(sql, params, sink);
    }

    void interrupt() noexcept override
    {
        m_interrupted.store(true, std::memory_order_relaxed);
        sqlite3_interrupt(m_db);
    }

    // A write keeps its changes in memory until the commit, rather than spilling them into the
    // file as its cache fills, which would take the lock that keeps every reader out from then
    // on; and it takes the writer's lock at once, so that a second writer waits for it, or gives
    // up, before it does any work.
    void begin() override
    {
        run(QStringLiteral("PRAGMA cache_spill = OFF"), {}, {});
        run(QStringLiteral("BEGIN IMMEDIATE"), {}, {});
    }

    void commit() override
    {
        flushJournal();
        run(QStringLiteral("COMMIT"), {}, {});
    }

private:
    // The rollback journal holds the old contents of every page the transaction changed;
    // written to the disk now, while readers still read, it leaves the commit (under the lock
    // that keeps them out) little more than the database's own pages to write. A short one,
    // as an import into an empty table leaves, is not worth a sync of its own.
    void flushJournal()
    {
        sqlite3_file *journal = nullptr;
        if (sqlite3_file_control(m_db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &journal) != SQLITE_OK || !journal
            || !journal->pMethods)
            return;
        sqlite3_int64 size = 0;
        if (journal->pMethods->xFileSize(journal, &size) == SQLITE_OK && size >= (1 << 20))
            journal->pMethods->xSync(journal, SQLITE_SYNC_NORMAL);
    }

    Error writtenWhileRead() const
    {
        return Error(QStringLiteral("the database %1 was written while it was read: read it again").arg(m_path));
    }

    // Rows a guarded read holds back until it knows the file did not change.
    static constexpr size_t HeldRows = 64;

    static bool deliver(std::vector<Row> &rows, const RowSink &sink)
    {
        for (Row &row : rows) {
            if (!sink(std::move(row)))
                return false;
        }
        return true;
    }

    void open(const QByteArray &name, int flags)
    {
        const int rc = sqlite3_open_v2(name.constData(), &m_db, flags, nullptr);
        if (rc != SQLITE_OK) {
            const QString message = m_db ? QString::fromUtf8(sqlite3_errmsg(m_db))
                                         : QString::fromUtf8(sqlite3_errstr(rc));
            sqlite3_close(m_db);
            m_db = nullptr;
            fail(message);
        }
        sqlite3_busy_handler(m_db, &SqliteDriver::busy, this);
    }

    // One read transaction for the catalogue and the lookup: one snapshot, one lock. Closing the
    // connection ends it.
    void beginRead() { run(QStringLiteral("BEGIN"), {}, {}); }

    // The database file's own handle, which SQLite opens with the connection.
    sqlite3_file *fileHandle() const
    {
        sqlite3_file *file = nullptr;
        if (sqlite3_file_control(m_db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file || !file->pMethods)
            return nullptr;
        return file;
    }

    // Whether the file is in write-ahead-log mode, read through the connection's handle: no
    // extra open of the file, whose closing would drop the locks of other connections.
    bool walHeader() const
    {
        sqlite3_file *file = fileHandle();
        unsigned char header[20];
        return file && file->pMethods->xRead(file, header, sizeof header, 0) == SQLITE_OK
            && detail::walHeader(header);
    }

    // A reader of a write-ahead-log database creates its -wal and -shm files where it may, and
    // cannot remove them; where it may not, it is refused. While no -wal file is there, no
    // write has happened since the last one was folded into the file: the file alone is the
    // database, and SQLite reads it as an immutable file, without those files. A shared lock
    // on it keeps a writer from folding a new log into it or leaving that mode; any writer that
    // starts meanwhile shows by its -wal file, or by the file's changed stamp, and the read is
    // then made again on the usual path.
    void readWalWithoutFiles()
    {
#ifdef Q_OS_UNIX
        m_wal = m_file + "-wal";
        if (exists(m_wal))
            return;
        sqlite3_close(m_db);
        m_db = nullptr;
        const QByteArray uri = "file:" + QUrl::toPercentEncoding(QFile::decodeName(m_file), "/") + "?immutable=1";
        open(uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
        sqlite3_file *file = fileHandle();
        if (!file || file->pMethods->xLock(file, SQLITE_LOCK_SHARED) != SQLITE_OK || !walHeader() || exists(m_wal)) {
            reopenShared();
            return;
        }
        m_stamp = FileStamp::of(m_file);
        m_guarded = bool(m_stamp);
        if (!m_guarded)
            reopenShared();
#endif
    }

    // Whether the file is still as the guarded read found it.
    bool unchanged() const
    {
#ifdef Q_OS_UNIX
        return !exists(m_wal) && FileStamp::of(m_file) == m_stamp;
#else
        return true;
#endif
    }

    // Leaves the guarded read for the usual one, in a new transaction.
    void reopenShared()
    {
        m_guarded = false;
        sqlite3_close(m_db);
        m_db = nullptr;
        open(m_file, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
        beginRead();
    }

    // SQLite's own busy handler, that interrupt() can end early, until the deadline. A lookup
    // waits 1 ms growing to 10 ms, so that it goes on soon after a writer's commit. The
    // administration tool tries again every millisecond (eagerForLocks): a writer that waits for
    // the readers to finish keeps new ones out meanwhile, and takes the lock as soon as they have.
    static int busy(void *self, int count)
    {
        static constexpr int lookupDelays[] = {1, 2, 5, 10};
        auto *driver = static_cast<SqliteDriver *>(self);
        if (driver->m_interrupted.load(std::memory_order_relaxed)) {
            driver->m_waitCut = true;
            return 0;
        }
        if (count == 0 && !driver->m_policy.oneDeadline)
            driver->m_deadline = Deadline::after(driver->m_deadline.span(), driver->m_deadline.clock());
        const Deadline &deadline = driver->m_deadline;
        if (deadline.passed()) {
            driver->m_waitedOut = true;
            return 0;
        }
        const int delay = driver->m_policy.eagerForLocks ? 1 : lookupDelays[std::min<size_t>(size_t(count), std::size(lookupDelays) - 1)];
        Clock &clock = deadline.clock();
        clock.sleepUntil(std::min(clock.now() + std::chrono::milliseconds(delay), deadline.at()));
        return 1;
    }

    void run(const QString &sql, const Params &params, const RowSink &sink)
    {
        const Statement stmt = prepare(sql);
        std::vector<QByteArray> keep;
        bind(stmt.get(), params, keep);
        const int columns = sqlite3_column_count(stmt.get());
        for (;;) {
            const int rc = sqlite3_step(stmt.get());
            if (rc == SQLITE_DONE)
                return;
            if (rc != SQLITE_ROW)
                fail();
            if (!sink)
                continue;
            Row row;
            row.reserve(columns);
            for (int c = 0; c < columns; ++c)
                row.push_back(read(stmt.get(), c));
            if (!sink(std::move(row)))
                return;
        }
    }

public:
    // One prepared INSERT, stepped once per row.
    class InsertLoader final : public Loader
    {
    public:
        InsertLoader(const SqliteDriver &driver, Statement stmt, QStringList columns)
            : m_driver(driver), m_stmt(std::move(stmt)), m_columns(std::move(columns))
        {
        }

        void add(const std::vector<LoadValue> &row) override
        {
            ++m_rows;
            for (size_t c = 0; c < row.size(); ++c) {
                const int rc = std::holds_alternative<qint64>(row[c])
                    ? sqlite3_bind_int64(m_stmt.get(), int(c + 1), std::get<qint64>(row[c]))
                    : bindText(m_stmt.get(), int(c + 1), std::get<QByteArrayView>(row[c]));
                if (rc != SQLITE_OK)
                    m_driver.fail();
            }
            if (sqlite3_step(m_stmt.get()) != SQLITE_DONE) {
                if ((sqlite3_extended_errcode(m_driver.m_db) & 0xFF) == SQLITE_CONSTRAINT)
                    refused();
                m_driver.fail();
            }
            sqlite3_reset(m_stmt.get());
        }

        void finish() override { m_stmt.reset(); }

    private:
        // A constraint of the table's own refused the row: which row, as a server's COPY says it,
        // and the column its message names ("CHECK constraint failed: 等级", "NOT NULL constraint
        // failed: user_info.等级"), where it names one.
        [[noreturn]] void refused() const
        {
            const QString message = QString::fromUtf8(sqlite3_errmsg(m_driver.m_db));
            const qsizetype at = message.indexOf(QLatin1StringView(": "));
            const QStringView named = at < 0 ? QStringView() : QStringView(message).mid(at + 2);
            QString column;
            for (const QString &c : m_columns) {
                if (named == c || named.endsWith(u'.' + c) || named.startsWith(c + u' '))
                    column = c;
            }
            throw Error(message, Error::Cause::RowRefused).at(m_rows, column);
        }

        const SqliteDriver &m_driver;
        Statement m_stmt;
        QStringList m_columns;
        qint64 m_rows = 0;
    };

    std::unique_ptr<Loader> load(const QString &table, const QStringList &columns) override
    {
        QStringList quoted, marks;
        for (const QString &c : columns) {
            quoted << quoteIdentifier(c);
            marks << placeholder(int(marks.size() + 1));
        }
        return std::make_unique<InsertLoader>(
            *this, prepare(QStringLiteral("INSERT INTO %1(%2) VALUES (%3)")
                               .arg(table, quoted.join(u','), marks.join(u','))), columns);
    }

    // In-process statements cost little: one indexed probe per value.
    std::vector<bool> valuesPresent(const QString &table, const QString &column,
                                    const std::vector<QByteArrayView> &values) override
    {
        const Statement stmt = prepare(QStringLiteral("SELECT 1 FROM %1 WHERE %2 = ?1 LIMIT 1")
                                           .arg(quoteIdentifier(table), quoteIdentifier(column)));
        std::vector<bool> present;
        present.reserve(values.size());
        for (const QByteArrayView v : values) {
            if (bindText(stmt.get(), 1, v) != SQLITE_OK)
                fail();
            const int rc = sqlite3_step(stmt.get());
            if (rc != SQLITE_ROW && rc != SQLITE_DONE)
                fail();
            present.push_back(rc == SQLITE_ROW);
            sqlite3_reset(stmt.get());
        }
        return present;
    }

    QString placeholder(int n) const override { return u'?' + QString::number(n); }

    CatalogueQuery columnsQuery(const QString &table) const override
    {
        // The plain pragma costs less than its table-valued form; rows: cid, name, type,
        // notnull, dflt_value, pk.
        return {QStringLiteral("PRAGMA main.table_info(%1)").arg(quoteIdentifier(table)), {}, 1, 5, 2};
    }

    QString description() const override { return QStringLiteral("SQLite file %1").arg(m_path); }

private:
    Statement prepare(const QString &sql) const
    {
        const QByteArray text = sql.toUtf8();
        sqlite3_stmt *raw = nullptr;
        if (sqlite3_prepare_v2(m_db, text.constData(), int(text.size()), &raw, nullptr) != SQLITE_OK)
            fail();
        return Statement(raw, sqlite3_finalize);
    }

    // Binds the parameters; `keep` holds their UTF-8 text until the statement has run.
    void bind(sqlite3_stmt *stmt, const Params &params, std::vector<QByteArray> &keep) const
    {
        keep.resize(params.size());
        for (size_t i = 0; i < params.size(); ++i) {
            int rc;
            if (params[i]) {
                keep[i] = params[i]->toUtf8();
                rc = bindText(stmt, int(i + 1), keep[i]);
            } else {
                rc = sqlite3_bind_null(stmt, int(i + 1));
            }
            if (rc != SQLITE_OK)
                fail();
        }
    }

    // UTF-8 text that outlives the statement's next step; empty text is text, not NULL.
    static int bindText(sqlite3_stmt *stmt, int index, QByteArrayView text)
    {
        if (text.size() > std::numeric_limits<int>::max())
            return SQLITE_TOOBIG;
        return sqlite3_bind_text(stmt, index, text.data() ? text.data() : "", int(text.size()), SQLITE_STATIC);
    }

    static Value read(sqlite3_stmt *stmt, int column)
    {
        switch (sqlite3_column_type(stmt, column)) {
        case SQLITE_INTEGER:
            return Value::integer(sqlite3_column_int64(stmt, column));
        case SQLITE_FLOAT:
            return Value::real(QString::fromUtf8(
                reinterpret_cast<const char *>(sqlite3_column_text(stmt, column))));
        case SQLITE_TEXT: {
            const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, column));
            return Value::text(textFromUtf8(QByteArrayView(text, sqlite3_column_bytes(stmt, column))));
        }
        case SQLITE_BLOB: {
            const auto *data = static_cast<const char *>(sqlite3_column_blob(stmt, column));
            return Value::blob(QByteArray(data, sqlite3_column_bytes(stmt, column)));
        }
        default:
            return Value();
        }
    }

    [[noreturn]] void fail() const
    {
        const int code = sqlite3_errcode(m_db);
        if (code == SQLITE_INTERRUPT || (code == SQLITE_BUSY && m_waitCut))
            throw Error(QStringLiteral("interrupted"));
        if (code == SQLITE_BUSY && m_waitedOut) {
            // A connection that holds the writer's lock waits only for the readers to finish (its
            // commit takes the file for itself); any other waits for a writer.
            const qint64 seconds = std::chrono::round<std::chrono::seconds>(m_deadline.span()).count();
            if (sqlite3_txn_state(m_db, "main") == SQLITE_TXN_WRITE)
                throw Error(QStringLiteral("the database %1 is locked: a program is reading it, and did not finish "
                                           "within the %2 s that connect_timeout allows")
                                .arg(m_path)
                                .arg(seconds),
                            Error::Cause::ReadLocked)
                    .about(m_path);
            throw Error(QStringLiteral("the database %1 is locked: another program was writing it for all of the %2 s "
                                       "that connect_timeout allows")
                            .arg(m_path)
                            .arg(seconds),
                        Error::Cause::WriteLocked)
                .about(m_path);
        }
        if (sqlite3_extended_errcode(m_db) == SQLITE_READONLY_ROLLBACK)
            throw Error(QStringLiteral("a write to %1 was cut short and left its rollback journal, which only a "
                                       "connection that may write the database can play back").arg(m_path));
        fail(QString::fromUtf8(sqlite3_errmsg(m_db)));
    }

    [[noreturn]] void fail(const QString &message) const
    {
        // SQLite calls a folder an I/O error; say what it is.
        if (QFileInfo(m_path).isDir())
            throw Error(QStringLiteral("cannot open SQLite database %1: it is a folder, not a file").arg(m_path));
        if (!m_db)
            throw Error(QStringLiteral("cannot open SQLite database %1: %2").arg(m_path, message));
        throw Error(message);
    }

    QString m_path;
    QByteArray m_file;
    sqlite3 *m_db = nullptr;
    Policy m_policy;
    Deadline m_deadline;   // of the wait for a lock: the lookup's, or the tool's wait now
    std::atomic<bool> m_interrupted{false};
    bool m_waitCut = false;     // a wait for a lock ended by interrupt()
    bool m_waitedOut = false;   // a wait for a lock that reached its deadline
    bool m_guarded = false;   // the file is read as immutable
#ifdef Q_OS_UNIX
    QByteArray m_wal;
    std::optional<FileStamp> m_stamp;
#endif
};

} // namespace

std::unique_ptr<Driver> connectSqlite(const AliasSettings &settings, Access access, const Bounds &bounds)
{
    return std::make_unique<SqliteDriver>(settings.databasePath(), access, bounds);
}

SqliteFiles inspectSqliteFiles(const QString &path)
{
    SqliteFiles files;
#ifdef Q_OS_UNIX
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return files;
    const struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    unsigned char header[20];
    files.writeAheadLog = ::pread(fd, header, sizeof header, 0) == ssize_t(sizeof header) && walHeader(header);
    // Whether another process holds a lock on these bytes of the database file.
    const auto held = [&](off_t start, off_t length) {
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = start;
        lock.l_len = length;
        return ::fcntl(fd, F_GETLK, &lock) != 0 || lock.l_type != F_UNLCK;
    };
    // A rollback journal is still to be played back when it has a header and no writer holds
    // the database (SQLite's own rule for a "hot" journal).
    const QByteArray journal = name + "-journal";
    const int jfd = ::open(journal.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (jfd >= 0) {
        char first = 0;
        const bool started = ::pread(jfd, &first, 1, 0) == 1 && first != 0;
        ::close(jfd);
        if (started && !held(ReservedByte, 1))
            files.unfinished = QFile::decodeName(journal);
    }
    // A write-ahead log that no connection holds (every connection keeps a shared lock).
    const QByteArray wal = name + "-wal";
    if (files.unfinished.isEmpty() && exists(wal) && !held(SharedFirst, SharedSize))
        files.unfinished = QFile::decodeName(wal);
#else
    Q_UNUSED(path);
#endif
    return files;
}

} // namespace engine::detail
