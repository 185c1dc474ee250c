// logingate-db import: loads users from a CSV file, all rows or none.

#include "commands.h"
#include "csv.h"
#include "output.h"
#include "records.h"
#include "server.h"

#include "engine/database.h"
#include "engine/error.h"
#include "engine/settings.h"

#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#ifdef _WIN32
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

namespace admin {

using engine::Database;

namespace {

const char *const ImportHelpFormat =
    "usage: logingate-db import FILE [ALIAS] [--encoding utf-8|gbk|gb18030] [--replace]\n"
    "                           [--wait SECONDS]\n"
    "\n"
    "Loads users from a CSV file (RFC 4180: commas, double quotes around fields that hold\n"
    "commas, quotes or line breaks). The first row names the columns 姓名, 学生证号 and 等级, in\n"
    "any order. The file is UTF-8 (with or without a byte-order mark) unless --encoding says\n"
    "gbk or gb18030, as spreadsheet programs in Chinese locales save it.\n"
    "\n"
    "All rows or none: when any row is bad, nothing is written and every bad row is listed with\n"
    "its line and reason. A name already in the table is a bad row, unless --replace is given,\n"
    "which updates that record instead. Records the login gate would treat in a way that may\n"
    "surprise are imported, and named in the warnings that check prints for them. A row the\n"
    "server refuses is named by its line and column, never by its values. On a server, the\n"
    "import writes to a host of the alias's list that takes writes, whatever\n"
    "target_session_attrs says, and names it.\n"
    "\n"
    "%1"
    "\n"
    "SIGINT, SIGTERM or SIGHUP stop it: nothing is written. What the server is doing for the\n"
    "import is cancelled; a server that does not answer is waited for at most --wait SECONDS.\n"
    "\n"
    "When the connection fails while the server commits the import, whether it was written is\n"
    "not known: \"logingate-db check\" says how many rows user_info has, and the gate's lookup\n"
    "of a name of the file whether that record is there.\n"
    "\n"
    "exit status: 0 imported, 1 a problem (nothing written), 2 a usage error, 3 the commit was\n"
    "not confirmed (whether the import was written is not known), 128 + N when stopped by\n"
    "signal N (nothing written)\n";

struct ImportOptions
{
    QString file;
    QString alias = DefaultAlias;
    QString encoding = QStringLiteral("utf-8");
    bool replace = false;
};

class Progress
{
public:
    // `total` bytes; shown on a terminal for files of a megabyte or more.
    explicit Progress(qsizetype total) : m_total(size_t(total)), m_shown(isatty(fileno(stderr)) && total >= (1 << 20)) {}
    ~Progress() { clear(); }
    // Takes the bar off the line, so that what is said next starts at its beginning.
    void clear()
    {
        if (m_shown && m_drawn)
            std::fputs("\r\033[K", stderr);
        m_drawn = false;
    }
    void operator()(size_t done)
    {
        if (!m_shown || m_total == 0)
            return;
        const int percent = int(done * 100 / m_total);
        if (percent == m_percent)
            return;
        m_percent = percent;
        m_drawn = true;
        const int bar = percent * 30 / 100;
        std::fprintf(stderr, "\rimporting [%s%s] %3d%%", std::string(bar, '#').c_str(),
                     std::string(30 - bar, ' ').c_str(), percent);
        std::fflush(stderr);
    }

private:
    size_t m_total;
    bool m_shown;
    bool m_drawn = false;
    int m_percent = -1;
};

// SIGINT, SIGTERM and SIGHUP stop an import: the handler only sets flags, the import's own
// flag and the connection's (Database::interrupt() sets no more than that); the loop over the
// records and the connection's waits see them, and the connection cancels what the server
// runs for it from there, within its bound. The transaction is rolled back, and nothing is
// written.
volatile std::sig_atomic_t stopSignal = 0;
std::atomic<Database *> stoppable{nullptr};
static_assert(std::atomic<Database *>::is_always_lock_free);

extern "C" void onStopSignal(int signal)
{
    stopSignal = signal;
    if (Database *db = stoppable.load())
        db->interrupt();
}

class StopSignals
{
public:
    StopSignals()
    {
#ifdef Q_OS_UNIX
        struct sigaction action = {};
        action.sa_handler = onStopSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (size_t i = 0; i < std::size(Signals); ++i)
            sigaction(Signals[i], &action, &m_previous[i]);
#else
        for (const int s : Signals)
            std::signal(s, onStopSignal);
#endif
    }
    ~StopSignals()
    {
        stoppable = nullptr;
#ifdef Q_OS_UNIX
        for (size_t i = 0; i < std::size(Signals); ++i)
            sigaction(Signals[i], &m_previous[i], nullptr);
#endif
    }
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;

    // Interrupts this connection on a stop signal, and at once if one came already.
    void watch(Database &db)
    {
        stoppable = &db;
        if (stopSignal)
            db.interrupt();
    }

    static bool stopped() { return stopSignal != 0; }

    // Reports the stop; returns the exit status of a program ended by that signal.
    static int report()
    {
        const int signal = stopSignal;
        const char *name = signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "SIGHUP";
        err(QStringLiteral("logingate-db import: stopped by %1").arg(QLatin1StringView(name)));
        err(QStringLiteral("logingate-db import: nothing was written"));
        return 128 + signal;
    }

private:
#ifdef Q_OS_UNIX
    static constexpr int Signals[] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction m_previous[std::size(Signals)];
#else
    static constexpr int Signals[] = {SIGINT, SIGTERM};
#endif
};

// Reports why the import failed; nothing was written.
int failed(const QString &why, const QString &hint = {})
{
    if (StopSignals::stopped())
        return StopSignals::report();
    err(QStringLiteral("logingate-db import: ") + why);
    if (!hint.isEmpty())
        err(QStringLiteral("logingate-db import: hint: ") + hint);
    err(QStringLiteral("logingate-db import: nothing was written"));
    return Problem;
}

} // namespace

int import(const QStringList &arguments)
{
    const QByteArray help = withWaits(ImportHelpFormat);
    const char *const ImportHelp = help.constData();
    QStringList args = arguments;
    int waitSeconds = engine::DefaultWaitSeconds;
    if (const auto bad = takeWait(args, waitSeconds))
        return usage(*bad, ImportHelp);
    if (wantsHelp(args)) {
        std::fputs(ImportHelp, stdout);
        return Healthy;
    }
    ImportOptions o;
    QStringList positional;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        if (a == u"--replace") {
            o.replace = true;
        } else if (a == u"--encoding" || a.startsWith(QStringLiteral("--encoding="))) {
            QString value;
            if (a == u"--encoding") {
                if (i + 1 >= args.size())
                    return usage(QStringLiteral("--encoding needs a value"), ImportHelp);
                value = args[++i];
            } else {
                value = a.mid(11);
            }
            o.encoding = value.toLower();
            if (o.encoding != u"utf-8" && o.encoding != u"gbk" && o.encoding != u"gb18030")
                return usage(QStringLiteral("unknown encoding %1 (utf-8, gbk or gb18030)").arg(value), ImportHelp);
        } else if (a.startsWith(u'-') && a != u"-") {
            return usage(QStringLiteral("unknown option %1").arg(a), ImportHelp);
        } else {
            positional << a;
        }
    }
    if (positional.isEmpty() || positional.size() > 2)
        return usage(QStringLiteral("import takes a file and at most one alias"), ImportHelp);
    o.file = positional[0];
    o.alias = positional.value(1, DefaultAlias);

    std::unique_ptr<Database> db;
    std::unique_ptr<engine::UserImport> importer;   // rolls back what it has not committed
    StopSignals stop;   // declared after the connection, so that it lets go of it first

    QFile f(o.file);
    if (!f.open(QIODevice::ReadOnly))
        return failed(QStringLiteral("cannot read %1: %2").arg(o.file, f.errorString()));
    QByteArray data = f.readAll();
    if (o.encoding == u"utf-8" && data.startsWith("\xEF\xBB\xBF"))
        data.remove(0, 3);
    if (StopSignals::stopped())
        return StopSignals::report();

    // Connect first: the records go to the database as the file is read.
    const QString init = QStringLiteral("run \"logingate-db init %1\" first to create it").arg(o.alias);
    try {
        const engine::AliasSettings settings = engine::resolveAlias(o.alias);
        const engine::SqliteFiles before = Database::sqliteFiles(settings);
        try {
            db = std::make_unique<Database>(settings, engine::Access::ReadWrite, waitSeconds);
        } catch (const engine::Error &e) {
            const bool missing = settings.driver == u"sqlite" && !QFileInfo::exists(settings.databasePath());
            return failed(e.message(), missing ? init : causeHint(e, settings));
        }
        stop.watch(*db);
        if (!db->columns(Database::UserTable))
            return failed(QStringLiteral("user_info does not exist in %1").arg(db->description()), init);
        // SELECT to find the names already there, UPDATE to replace them.
        QStringList needed = {QStringLiteral("SELECT"), QStringLiteral("INSERT")};
        if (o.replace)
            needed << QStringLiteral("UPDATE");
        if (const QStringList missing = db->missingPrivileges(Database::UserTable, needed); !missing.isEmpty())
            return failed(QStringLiteral("the role %1 may not %2 user_info (it lacks %3)")
                              .arg(db->role(), o.replace ? QStringLiteral("read, add to and update") : QStringLiteral("read and add to"),
                                   missing.join(QStringLiteral(", "))),
                          grant({QStringLiteral("SELECT"), QStringLiteral("INSERT"), QStringLiteral("UPDATE")},
                                Database::UserTable, db->role()));
        leaveWriteAheadLog(*db);
        reportRecovered(settings, before);
        importer = std::make_unique<engine::UserImport>(*db, o.replace);
    } catch (const engine::Error &e) {
        return failed(e.message());
    }
    Progress progress(data.size());

    RecordChecks checks(o.encoding, data.size());
    bool sawHeader = false;
    bool headerBad = false;
    std::map<int, QString> bad;   // line -> reason
    size_t imported = 0;
    QString failure;   // the engine's error, if any

    // One pass over the file, record by record, keeping only what is imported.
    csv::forEachRecord(data, [&](csv::Record &rec) {
        if (StopSignals::stopped())
            return false;
        if (!sawHeader) {
            sawHeader = true;
            if (const QString why = checks.header(rec); !why.isNull()) {
                err(QStringLiteral("%1:%2: %3").arg(o.file).arg(rec.line).arg(why));
                headerBad = true;
                return false;
            }
            return true;
        }
        progress(size_t(rec.offset));
        RecordChecks::Verdict v = checks.check(rec);
        if (!v.accepted()) {
            bad.emplace(rec.line, v.refusal);
            importer->stopWriting();
            return true;
        }
        try {
            importer->add(std::move(v.user));
            ++imported;
        } catch (const engine::Error &e) {
            failure = e.message();
            return false;
        }
        return true;
    });
    progress.clear();
    if (StopSignals::stopped()) {
        importer.reset();
        return failed({});
    }
    if (!sawHeader)
        return failed(QStringLiteral("%1 is empty: it needs a header row naming 姓名, 学生证号 and 等级").arg(o.file));
    if (headerBad) {
        err(QStringLiteral("logingate-db import: nothing was written"));
        return Problem;
    }
    checks.forgetNames();
    try {
        if (failure.isEmpty()) {
            const engine::ImportOutcome outcome = importer->finish(bad.empty());
            if (!o.replace) {
                for (const engine::UserRecord &u : outcome.existing)
                    bad.emplace(u.line, QStringLiteral("name %1 is already in the table (--replace updates it)")
                                            .arg(printable(QString::fromUtf8(u.name), 30)));
            }
            if (bad.empty() && outcome.committed) {
                out(QStringLiteral("imported %1 row(s) into user_info of %2: %3 new, %4 updated")
                        .arg(imported)
                        .arg(db->description())
                        .arg(outcome.inserted)
                        .arg(outcome.updated));
                for (const QString &w : checks.warnings().lines())
                    out(QStringLiteral("warning: ") + w);
                return Healthy;
            }
        }
    } catch (const engine::Error &e) {
        if (e.cause() == engine::Error::Cause::CommitUnknown) {
            err(QStringLiteral("logingate-db import: ") + e.message());
            err(QStringLiteral("logingate-db import: whether the import was written is not known: \"logingate-db check "
                               "%1\" says how many rows user_info has, and the gate's lookup of a name of the file "
                               "whether that record is there")
                    .arg(o.alias));
            return Unconfirmed;
        }
        failure = e.message();
    }
    importer.reset();   // rolls back what is not committed
    if (!failure.isEmpty() || StopSignals::stopped())
        return failed(failure);
    for (const auto &[line, why] : bad)
        err(QStringLiteral("%1:%2: %3").arg(o.file).arg(line).arg(why));
    err(QStringLiteral("logingate-db import: nothing was written: %1 bad row(s)").arg(bad.size()));
    return Problem;
}

} // namespace admin
