// logingate-db import: loads users from a CSV file, all rows or none.

#include "causes.h"
#include "commands.h"
#include "deskguard.h"
#include "encodings.h"
#include "csv.h"
#include "output.h"
#include "records.h"
#include "rosterfile.h"
#include "waits.h"
#include "writable.h"

#include "engine/database.h"
#include "engine/error.h"
#include "engine/settings.h"

#include <QFileInfo>

#include <atomic>
#include <csignal>
#include <cstdint>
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
    "usage: logingate-db import FILE [ALIAS] [--encoding utf-8|gb18030] [--replace | --sync]\n"
    "                           [--dry-run [--all]] [--force] [--wait SECONDS]\n"
    "\n"
    "Loads users from a CSV file (RFC 4180: double quotes around fields that hold the separator,\n"
    "quotes or line breaks). The fields are separated by commas, semicolons, tabs or full-width\n"
    "commas, as the header shows. The header names the columns 姓名, 学生证号 and 等级, in any\n"
    "order; other columns are ignored. The file is UTF-8 (with or without a byte-order mark) or\n"
    "UTF-16 with a byte-order mark, unless --encoding says gb18030, as spreadsheet programs in\n"
    "Chinese locales save it. A spreadsheet's own format (.xlsx, .ods, .xls) is refused: save\n"
    "it as CSV first.\n"
    "\n"
    LOGINGATE_ENCODINGS_HELP
    "\n"
    "FILE is a regular file, or - for standard input (a pipe or a file). A named pipe, a device,\n"
    "a socket or a folder is refused at once, and so is a roster over 256 MiB, before it is read.\n"
    "A cell that starts with ' followed by =, +, -, @, a tab, a carriage return or another ' is\n"
    "read without that first ': export adds it, so that a spreadsheet does not run the cell as a\n"
    "formula. Any other cell is read as it is.\n"
    "\n"
    "All rows or none: when any row is bad, nothing is written and every bad row is listed with\n"
    "its line and reason. A name already in the table refuses the import, unless --replace is\n"
    "given, which updates that record instead, or --sync, which makes the table equal to the\n"
    "file: new names added, changed records updated, and the names the file lacks removed, in\n"
    "one transaction. It prints how many records are new, updated, unchanged and removed.\n"
    "--sync refuses a file with no rows, and, without --force, a sync that would remove more\n"
    "than half of the table's records: it says how many would go, and of how many.\n"
    "--dry-run says what the import would change, with the first five lines of each kind (with\n"
    "--all, every line), and writes nothing. Records the login gate would treat in a way that\n"
    "may surprise are imported, and named in the warnings that check prints for them. A row the\n"
    "server refuses is named by its line and column, never by its values. On a server, the\n"
    "import writes to a host of the alias's list that takes writes, whatever\n"
    "target_session_attrs says, and names it.\n"
    "\n"
    "The login gate goes on reading the old records until the import commits, and the new ones\n"
    "after: a PostgreSQL server shows them the old rows meanwhile; a SQLite import keeps its\n"
    "changes in memory until its commit, so that the gate's lookups wait only while it commits.\n"
    "\n"
    "%1"
    "\n"
    "SIGINT, SIGTERM or SIGHUP stop it: nothing is written. What the server is doing for the\n"
    "import is cancelled; a server that does not answer is waited for a second at most (or\n"
    "--wait SECONDS, where shorter), and then the connection is given up. A stop that comes once\n"
    "the commit has begun cannot undo it: the import says so after \"imported\".\n"
    "\n"
    "When the connection fails while the server commits the import, whether it was written is\n"
    "not known: \"logingate-db check\" says how many rows user_info has, and \"logingate-db why\n"
    "NAME\" whether the record of a name of the file is there.\n"
    "\n"
    "exit status: 0 imported (or, with --dry-run, it would be), 1 a problem (nothing written),\n"
    "2 a usage error, 3 the commit was not confirmed (whether the import was written is not\n"
    "known), 128 + N when stopped by signal N (nothing written)\n";

struct ImportOptions
{
    QString file;
    QString alias = DefaultAlias;
    QString encoding = QStringLiteral("utf-8");
    engine::ImportMode mode = engine::ImportMode::Add;
    bool dryRun = false;
    bool all = false;     // name every record of each kind, not the first few
    bool force = false;   // a sync may remove more than half of the table
};

// Only in the tests' own build of the tool (logingate-db-testhooks, LOGINGATE_DB_TEST_HOOKS), which
// the tests stop or kill at a chosen moment of an import rather than a random one:
// LOGINGATE_DB_PAUSE_AT=N stops the program (SIGSTOP) once it has taken the file's N-th record,
// LOGINGATE_DB_PAUSE_AT=commit just before it commits, and LOGINGATE_DB_PAUSE_AT=committed as its
// commit returns, where a stop signal comes too late to undo it. Unset, it does nothing. The installed
// logingate-db is built without it: there, a pause point is empty and reads no variable.
#ifdef LOGINGATE_DB_TEST_HOOKS
class PausePoint
{
public:
    PausePoint()
    {
        const QByteArray at = qgetenv("LOGINGATE_DB_PAUSE_AT");
        m_commit = at == "commit";
        m_committed = at == "committed";
        m_record = at.toLongLong();
    }
    void afterCommit() const
    {
        if (m_committed)
            pause();
    }
    void atRecord(qint64 n) const
    {
        if (m_record > 0 && n == m_record)
            pause();
    }
    void beforeCommit() const
    {
        if (m_commit)
            pause();
    }

private:
    static void pause()
    {
#ifdef Q_OS_UNIX
        std::fflush(stdout);
        std::raise(SIGSTOP);
#endif
    }
    bool m_commit = false;
    bool m_committed = false;
    qint64 m_record = 0;
};
#else
class PausePoint
{
public:
    void atRecord(qint64) const {}
    void beforeCommit() const {}
    void afterCommit() const {}
};
#endif

QStringList lineItems(const std::vector<engine::ImportOutcome::Line> &lines)
{
    QStringList named;
    for (const engine::ImportOutcome::Line &l : lines)
        named << QStringLiteral("line %1 %2").arg(l.line).arg(printable(QString::fromUtf8(l.name), 30));
    return named;
}

QStringList valueItems(const std::vector<engine::Value> &values)
{
    QStringList named;
    for (const engine::Value &v : values)
        named << (v.blob() ? QStringLiteral("x'%1'").arg(QString::fromLatin1(v.blob()->toHex()))
                           : printable(v.toText(), 30));
    return named;
}

// The first few of `count` items on one line.
QString joined(const QStringList &named, qint64 count)
{
    QString text = named.join(QStringLiteral(", "));
    if (count > qint64(named.size()))
        text += QStringLiteral(" and %1 more").arg(count - qint64(named.size()));
    return text;
}

QString lineList(const std::vector<engine::ImportOutcome::Line> &lines, qint64 count)
{
    return joined(lineItems(lines), count);
}

// The records of one kind of a dry run: the first few on the kind's line, or, with --all, every
// one on a line of its own.
void sayKind(const char *kind, const QStringList &named, qint64 count, bool all)
{
    if (count == 0)
        return;
    if (!all) {
        out(QLatin1StringView(kind) + QStringLiteral(": ") + joined(named, count));
        return;
    }
    out(QStringLiteral("%1 (%2):").arg(QLatin1StringView(kind)).arg(count));
    for (const QString &item : named)
        out(QStringLiteral("  ") + item);
}

// "2 new, 1 updated, 9 unchanged" and, for a sync, the records removed.
QString counts(const engine::ImportOutcome &o, engine::ImportMode mode, const char *removed)
{
    QString text = QStringLiteral("%1 new, %2 updated, %3 unchanged").arg(o.added).arg(o.updated).arg(o.unchanged);
    if (mode == engine::ImportMode::Sync)
        text += QStringLiteral(", %1 %2").arg(o.removed).arg(QLatin1StringView(removed));
    return text;
}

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
std::atomic<bool> stopFlag{false};   // the connecting's: ends its waits before there is a connection
std::atomic<Database *> stoppable{nullptr};
static_assert(std::atomic<Database *>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void onStopSignal(int signal)
{
    stopSignal = signal;
    stopFlag.store(true);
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
        // No SA_RESTART while the roster is read: a stop ends an open or a read that waits.
        action.sa_flags = 0;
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

    // Once the roster is read: the calls that a stop interrupts are restarted, and the
    // connection's own waits see the stop.
    void restartCalls()
    {
#ifdef Q_OS_UNIX
        struct sigaction action = {};
        action.sa_handler = onStopSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (const int s : Signals)
            sigaction(s, &action, nullptr);
#endif
    }

    // Interrupts this connection on a stop signal, and at once if one came already.
    void watch(Database &db)
    {
        stoppable = &db;
        if (stopSignal)
            db.interrupt();
    }

    static bool stopped() { return stopSignal != 0; }
    // The flag that ends the connecting on a stop signal.
    static const std::atomic<bool> *flag() { return &stopFlag; }

    // Reports the stop; returns the exit status of a program ended by that signal.
    static QString name()
    {
        const int signal = stopSignal;
        return QLatin1StringView(signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "SIGHUP");
    }

    static int report()
    {
        const int signal = stopSignal;
        err(QStringLiteral("logingate-db import: stopped by %1").arg(name()));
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
    return failure("import", why, {hint}, QStringLiteral("nothing was written"));
}

// What to do about an error of the import's writes: a SQLite file held by another program, or
// a connection that ended in the middle.
QString writeHint(const engine::Error &e, const QString &alias)
{
    for (const QString &hint : {lockHint(e), lostConnectionHint(e, alias), noSettingsFileHint(e, alias), lockHeldHint(e)})
        if (!hint.isEmpty())
            return hint;
    return {};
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
    if (const auto bad = takeEncoding(args, o.encoding))
        return usage(*bad, ImportHelp);
    QStringList positional;
    bool replace = false, sync = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        if (a == u"--replace") {
            replace = true;
        } else if (a == u"--sync") {
            sync = true;
        } else if (a == u"--dry-run") {
            o.dryRun = true;
        } else if (a == u"--all") {
            o.all = true;
        } else if (a == u"--force") {
            o.force = true;
        } else if (a.startsWith(u'-') && a != u"-") {
            return usage(QStringLiteral("unknown option %1").arg(a), ImportHelp);
        } else {
            positional << a;
        }
    }
    if (positional.isEmpty() || positional.size() > 2)
        return usage(QStringLiteral("import takes a file and at most one alias"), ImportHelp);
    if (replace && sync)
        return usage(QStringLiteral("--replace and --sync do not go together: --sync replaces too, and also removes"), ImportHelp);
    if (o.all && !o.dryRun)
        return usage(QStringLiteral("--all goes with --dry-run: it lists every line the import would change"), ImportHelp);
    if (o.force && !sync)
        return usage(QStringLiteral("--force goes with --sync: it lets a sync remove more than half of the table"), ImportHelp);
    o.file = positional[0];
    o.alias = positional.value(1, DefaultAlias);
    o.mode = sync ? engine::ImportMode::Sync : replace ? engine::ImportMode::Replace : engine::ImportMode::Add;
    const PausePoint pausePoint;

    std::unique_ptr<Database> db;
    std::unique_ptr<engine::UserImport> importer;   // rolls back what it has not committed
    StopSignals stop;   // declared after the connection, so that it lets go of it first

    saySettings();
    const QString fileName = csv::rosterName(o.file);
    csv::FileRead read = csv::readRosterFile(o.file, &StopSignals::stopped);
    if (read.result == csv::FileRead::Result::Stopped)
        return StopSignals::report();
    if (read.result == csv::FileRead::Result::Refused)
        return failed(read.refusal, read.hint);
    stop.restartCalls();
    const Roster roster = readRoster(std::move(read.bytes), o.encoding);
    if (!roster.refusal.isNull())
        return failed(QStringLiteral("cannot import %1: %2").arg(fileName, roster.refusal), roster.hint);
    const QByteArray &data = roster.data;
    const Separator separator = recogniseSeparator(data, roster.encoding);
    out(QStringLiteral("reading %1 as %2, its fields separated by %3").arg(fileName, roster.readAs, separator.name));
    if (StopSignals::stopped())
        return StopSignals::report();

    RecordChecks checks(roster.encoding, data.size());
    // Connect first: the records go to the database as the file is read.
    const QString init = QStringLiteral("run \"logingate-db init %1\" first to create it").arg(o.alias);
    std::optional<engine::AliasSettings> resolved;
    engine::SqliteFiles before;
    try {
        resolved = engine::resolveAlias(o.alias);
        const engine::AliasSettings &settings = *resolved;
        before = Database::sqliteFiles(settings);
        if (const auto guarded = guardedRefusal(settings, QStringLiteral("import")))
            return failed(guarded->first, guarded->second);
        try {
            db = std::make_unique<Database>(settings, engine::Access::ReadWrite, waitSeconds, StopSignals::flag());
        } catch (const engine::Error &e) {
            const bool missing = settings.hasFile() && !QFileInfo::exists(settings.databasePath());
            return failed(e.message(), missing ? init : askedHint(e, settings, QStringLiteral("import")));
        }
        stop.watch(*db);
        if (!db->columns(Database::UserTable))
            return failed(QStringLiteral("user_info does not exist in %1").arg(db->description()), init);
        if (const auto refused = sqliteWriteRefusal(settings, false))
            return failed(refused->problem, refused->hint);
        // SELECT to find the names already there, UPDATE to replace them, DELETE to remove those
        // the file lacks.
        QStringList needed = {QStringLiteral("SELECT"), QStringLiteral("INSERT")};
        if (o.mode != engine::ImportMode::Add)
            needed << QStringLiteral("UPDATE");
        if (o.mode == engine::ImportMode::Sync)
            needed << QStringLiteral("DELETE");
        if (const QStringList missing = db->missingPrivileges(Database::UserTable, needed); !missing.isEmpty())
            return failed(privilegesRefused(db->role(), missing), writeGrantHint(*db, missing, settings, QStringLiteral("import")));
        // A journal left by a write cut short was played back by the first read; a
        // write-ahead log is folded in once the import is in.
        if (before.unfinished.endsWith(QStringLiteral("-journal")))
            reportRecovered(settings, before);
        // The names that stay beside the file's, for the names of the file that look like them.
        if (o.mode != engine::ImportMode::Sync)
            db->scan(Database::UserTable, {Database::NameColumn}, [&](const std::vector<engine::Value> &row) {
                if (row[0].type() == engine::Value::Type::Text)
                    checks.tableName(row[0].toText());
            });
        importer = std::make_unique<engine::UserImport>(*db, o.mode, o.dryRun,
                                                        o.all ? SIZE_MAX : engine::ImportOutcome::Named);
    } catch (const engine::Error &e) {
        return failed(e.message(), writeHint(e, o.alias));
    }
    Progress progress(data.size());

    bool sawHeader = false;
    bool headerBad = false;
    std::map<int, QString> bad;   // line -> reason
    qint64 imported = 0;
    QString failure;   // the engine's error, if any
    QString failureHint;

    // One pass over the file, record by record, keeping only what is imported.
    csv::forEachRecord(data, separator.dialect, [&](csv::Record &rec) {
        if (StopSignals::stopped())
            return false;
        if (!sawHeader) {
            sawHeader = true;
            if (const QString why = checks.header(rec); !why.isNull()) {
                progress.clear();
                err(QStringLiteral("%1:%2: %3").arg(fileName).arg(rec.line).arg(why));
                headerBad = true;
                return false;
            }
            if (!checks.ignoredColumns().isEmpty())
                out(QStringLiteral("ignoring the column(s) %1: only 姓名, 学生证号 and 等级 are imported")
                        .arg(checks.ignoredColumns().join(QStringLiteral(", "))));
            return true;
        }
        progress(size_t(rec.offset));
        for (QByteArray &field : rec.fields)
            csv::unprotect(field);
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
            failureHint = writeHint(e, o.alias);
            return false;
        }
        pausePoint.atRecord(imported);
        return true;
    });
    progress.clear();
    if (StopSignals::stopped()) {
        importer.reset();
        return failed({});
    }
    if (!sawHeader)
        return failed(QStringLiteral("%1 is empty: it needs a header row naming 姓名, 学生证号 and 等级").arg(fileName));
    if (headerBad) {
        err(QStringLiteral("logingate-db import: nothing was written"));
        return Problem;
    }
    if (o.mode == engine::ImportMode::Sync && imported == 0 && bad.empty()) {
        importer.reset();
        return failed(QStringLiteral("%1 has no rows: a sync with it would remove every record of user_info").arg(fileName),
                      QStringLiteral("a sync makes the table equal to the whole roster; \"logingate-db remove NAME...\" "
                                     "removes users by name"));
    }
    checks.finishNames();
    engine::ImportOutcome outcome;
    try {
        if (failure.isEmpty())
            outcome = importer->apply();
    } catch (const engine::Error &e) {
        failure = e.message();
        failureHint = writeHint(e, o.alias);
    }
    if (!failure.isEmpty() || StopSignals::stopped()) {
        importer.reset();   // rolls back
        return failed(failure, failureHint);
    }
    if (!bad.empty() || outcome.existing > 0) {
        importer.reset();
        for (const auto &[line, why] : bad)
            err(QStringLiteral("%1:%2: %3").arg(fileName).arg(line).arg(why));
        if (outcome.existing > 0) {
            err(QStringLiteral("%1: %2 already in user_info: %3")
                    .arg(fileName, counted(outcome.existing, "name is", "names are"),
                         lineList(outcome.firstExisting, outcome.existing)));
            err(QStringLiteral("logingate-db import: hint: --replace updates their records; --sync makes the table "
                               "equal to the file, and also removes the names the file lacks"));
        }
        // Names already there are not bad rows: a plain import refuses them.
        QStringList why;
        if (!bad.empty())
            why << counted(qint64(bad.size()), "bad row", "bad rows");
        if (outcome.existing > 0)
            why << counted(outcome.existing, "name already there", "names already there")
                    + QStringLiteral(" (use --replace or --sync)");
        err(QStringLiteral("logingate-db import: nothing was written: ") + why.join(QStringLiteral(", ")));
        return Problem;
    }
    // A sync that would empty most of the table is more likely a wrong or cut file than a new
    // term: it asks for --force. The table's records are those the file matches and those it
    // removes.
    const qint64 inTable = outcome.removed + outcome.updated + outcome.unchanged;
    const bool tooMany = o.mode == engine::ImportMode::Sync && !o.force && outcome.removed * 2 > inTable;
    const QString tooManyWhy = QStringLiteral("the sync would remove %1 of the %2 records of user_info, more than half")
                                   .arg(outcome.removed)
                                   .arg(inTable);
    const QString tooManyHint = QStringLiteral("check that %1 is the whole roster (--dry-run --all lists every name it "
                                               "would remove); add --force to apply it")
                                    .arg(fileName);
    if (o.dryRun) {
        importer.reset();
        out(QStringLiteral("dry run: %1 row(s) for user_info of %2: %3")
                .arg(imported)
                .arg(db->description(), counts(outcome, o.mode, "to remove")));
        sayKind("new", lineItems(outcome.firstAdded), outcome.added, o.all);
        sayKind("updated", lineItems(outcome.firstUpdated), outcome.updated, o.all);
        sayKind("to remove", valueItems(outcome.firstRemoved), outcome.removed, o.all);
        for (const QString &w : checks.warnings().lines())
            out(QStringLiteral("warning: ") + w);
        if (tooMany) {
            err(QStringLiteral("logingate-db import: refused without --force: ") + tooManyWhy);
            err(QStringLiteral("logingate-db import: hint: ") + tooManyHint);
        }
        out(QStringLiteral("dry run: nothing was written"));
        return tooMany ? Problem : Healthy;
    }
    if (tooMany) {
        importer.reset();   // rolls back what apply() made
        return failed(tooManyWhy, tooManyHint);
    }
    try {
        pausePoint.beforeCommit();
        if (StopSignals::stopped()) {
            importer.reset();
            return failed({});
        }
        importer->commit();
        pausePoint.afterCommit();
    } catch (const engine::Error &e) {
        if (e.cause() == engine::Error::Cause::CommitUnknown) {
            err(QStringLiteral("logingate-db import: ") + e.message());
            err(QStringLiteral("logingate-db import: whether the import was written is not known: \"logingate-db check "
                               "%1\" says how many rows user_info has, and \"logingate-db why NAME %1\" whether the "
                               "record of a name of the file is there")
                    .arg(o.alias));
            return Unconfirmed;
        }
        importer.reset();
        return failed(e.message(), writeHint(e, o.alias));
    }
    importer.reset();
    out(QStringLiteral("imported %1 row(s) into user_info of %2: %3")
            .arg(imported)
            .arg(db->description(), counts(outcome, o.mode, "removed (not in the file)")));
    // A stop that came while the commit ran could not undo it: the import is in, as it says.
    if (StopSignals::stopped())
        err(QStringLiteral("logingate-db import: the import is written: the stop signal (%1) came after the commit had "
                           "begun")
                .arg(StopSignals::name()));
    for (const QString &w : checks.warnings().lines())
        out(QStringLiteral("warning: ") + w);
    if (imported == 0)
        out(QStringLiteral("warning: the file has no records: %1 holds its header row alone").arg(fileName));
    // Only once the import is in: a failed one leaves the database as it found it.
    leaveWriteAheadLog(*db);
    if (!before.unfinished.endsWith(QStringLiteral("-journal")))
        reportRecovered(*resolved, before);
    return Healthy;
}

} // namespace admin
