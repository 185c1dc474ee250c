// logingate-db import: loads users from a CSV file, all rows or none.

#include "causes.h"
#include "commands.h"
#include "deskguard.h"
#include "encodings.h"
#include "csv.h"
#include "output.h"
#include "records.h"
#include "rosterfile.h"
#include "stopsignals.h"
#include "waits.h"
#include "writable.h"

#include "engine/database.h"
#include "engine/error.h"
#include "engine/settings.h"

#include <QFileInfo>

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

// One import, step by step: the roster read whole, the connection made ready, the records
// loaded as the file is read, the changes worked out, then said (a dry run) or committed. Each
// step returns the exit status where the import ends there.
class Import
{
public:
    Import(ImportOptions o, int waitSeconds) : m_o(std::move(o)), m_waitSeconds(waitSeconds) {}

    int run()
    {
        saySettings();
        if (const auto exit = readFile())
            return *exit;
        if (const auto exit = connect())
            return *exit;
        if (const auto exit = load())
            return *exit;
        if (const auto exit = apply())
            return *exit;
        return m_o.dryRun ? sayDryRun() : commit();
    }

private:
    // The whole roster, before a connection is made; a stop ends an open or a read that waits.
    std::optional<int> readFile()
    {
        m_fileName = csv::rosterName(m_o.file);
        csv::FileRead read = csv::readRosterFile(m_o.file, &StopSignals::stopped);
        if (read.result == csv::FileRead::Result::Stopped)
            return StopSignals::report();
        if (read.result == csv::FileRead::Result::Refused)
            return failed(read.refusal, read.hint);
        m_stop.restartCalls();
        m_roster = readRoster(std::move(read.bytes), m_o.encoding);
        if (!m_roster.refusal.isNull())
            return failed(QStringLiteral("cannot import %1: %2").arg(m_fileName, m_roster.refusal), m_roster.hint);
        m_separator = recogniseSeparator(m_roster.data, m_roster.encoding);
        out(QStringLiteral("reading %1 as %2, its fields separated by %3").arg(m_fileName, m_roster.readAs, m_separator.name));
        if (StopSignals::stopped())
            return StopSignals::report();
        m_checks.emplace(m_roster.encoding, m_roster.data.size());
        return std::nullopt;
    }

    // Connect first: the records go to the database as the file is read.
    std::optional<int> connect()
    {
        try {
            m_settings = engine::resolveAlias(m_o.alias);
            m_before = Database::sqliteFiles(*m_settings);
            if (const auto guarded = guardedRefusal(*m_settings, QStringLiteral("import")))
                return failed(guarded->first, guarded->second);
            if (const auto exit = open())
                return exit;
            if (const auto exit = checkPrivileges())
                return exit;
            // A journal left by a write cut short was played back by the first read; a
            // write-ahead log is folded in once the import is in.
            if (m_before.unfinished.endsWith(QStringLiteral("-journal")))
                reportRecovered(*m_settings, m_before);
            // The names that stay beside the file's, for the names of the file that look like them.
            if (m_o.mode != engine::ImportMode::Sync)
                m_db->scan(Database::UserTable, {Database::NameColumn}, [&](const std::vector<engine::Value> &row) {
                    if (row[0].type() == engine::Value::Type::Text)
                        m_checks->tableName(row[0].toText());
                });
            m_importer = std::make_unique<engine::UserImport>(*m_db, m_o.mode, m_o.dryRun,
                                                              m_o.all ? SIZE_MAX : engine::ImportOutcome::Named);
        } catch (const engine::Error &e) {
            return failed(e.message(), writeHint(e, m_o.alias));
        }
        return std::nullopt;
    }

    // The connection, watched by the stop signals, to a table that the import may write.
    std::optional<int> open()
    {
        const engine::AliasSettings &settings = *m_settings;
        try {
            m_db = std::make_unique<Database>(settings, engine::Access::ReadWrite, m_waitSeconds, StopSignals::flag());
        } catch (const engine::Error &e) {
            const bool missing = settings.hasFile() && !QFileInfo::exists(settings.databasePath());
            return failed(e.message(), missing ? initHint() : askedHint(e, settings, QStringLiteral("import")));
        }
        m_stop.watch(*m_db);
        if (!m_db->columns(Database::UserTable))
            return failed(QStringLiteral("user_info does not exist in %1").arg(m_db->description()), initHint());
        if (const auto refused = sqliteWriteRefusal(settings, false))
            return failed(refused->problem, refused->hint);
        return std::nullopt;
    }

    // SELECT to find the names already there, UPDATE to replace them, DELETE to remove those
    // the file lacks.
    std::optional<int> checkPrivileges()
    {
        QStringList needed = {QStringLiteral("SELECT"), QStringLiteral("INSERT")};
        if (m_o.mode != engine::ImportMode::Add)
            needed << QStringLiteral("UPDATE");
        if (m_o.mode == engine::ImportMode::Sync)
            needed << QStringLiteral("DELETE");
        if (const QStringList missing = m_db->missingPrivileges(Database::UserTable, needed); !missing.isEmpty())
            return failed(privilegesRefused(m_db->role(), missing),
                          writeGrantHint(*m_db, missing, *m_settings, QStringLiteral("import")));
        return std::nullopt;
    }

    QString initHint() const { return QStringLiteral("run \"logingate-db init %1\" first to create it").arg(m_o.alias); }

    // One pass over the file, record by record, keeping only what is imported.
    std::optional<int> load()
    {
        Progress progress(m_roster.data.size());
        csv::forEachRecord(m_roster.data, m_separator.dialect, [&](csv::Record &rec) {
            if (StopSignals::stopped())
                return false;
            if (!m_sawHeader)
                return header(rec, progress);
            progress(size_t(rec.offset));
            return record(rec);
        });
        progress.clear();
        if (StopSignals::stopped()) {
            m_importer.reset();
            return failed({});
        }
        if (!m_sawHeader)
            return failed(QStringLiteral("%1 is empty: it needs a header row naming 姓名, 学生证号 and 等级").arg(m_fileName));
        if (m_headerBad) {
            err(QStringLiteral("logingate-db import: nothing was written"));
            return Problem;
        }
        if (m_o.mode == engine::ImportMode::Sync && m_imported == 0 && m_bad.empty()) {
            m_importer.reset();
            return failed(QStringLiteral("%1 has no rows: a sync with it would remove every record of user_info").arg(m_fileName),
                          QStringLiteral("a sync makes the table equal to the whole roster; \"logingate-db remove NAME...\" "
                                         "removes users by name"));
        }
        return std::nullopt;
    }

    // The header row; returns whether to read on.
    bool header(const csv::Record &rec, Progress &progress)
    {
        m_sawHeader = true;
        if (const QString why = m_checks->header(rec); !why.isNull()) {
            progress.clear();
            err(QStringLiteral("%1:%2: %3").arg(m_fileName).arg(rec.line).arg(why));
            m_headerBad = true;
            return false;
        }
        if (!m_checks->ignoredColumns().isEmpty())
            out(QStringLiteral("ignoring the column(s) %1: only 姓名, 学生证号 and 等级 are imported")
                    .arg(m_checks->ignoredColumns().join(QStringLiteral(", "))));
        return true;
    }

    // A record after the header, checked and handed to the import; returns whether to read on.
    bool record(csv::Record &rec)
    {
        for (QByteArray &field : rec.fields)
            csv::unprotect(field);
        RecordChecks::Verdict v = m_checks->check(rec);
        if (!v.accepted()) {
            m_bad.emplace(rec.line, v.refusal);
            m_importer->stopWriting();
            return true;
        }
        try {
            m_importer->add(std::move(v.user));
            ++m_imported;
        } catch (const engine::Error &e) {
            m_failure = e.message();
            m_failureHint = writeHint(e, m_o.alias);
            return false;
        }
        m_pausePoint.atRecord(m_imported);
        return true;
    }

    // The changes worked out in the database, or why there are none.
    std::optional<int> apply()
    {
        m_checks->finishNames();
        try {
            if (m_failure.isEmpty())
                m_outcome = m_importer->apply();
        } catch (const engine::Error &e) {
            m_failure = e.message();
            m_failureHint = writeHint(e, m_o.alias);
        }
        if (!m_failure.isEmpty() || StopSignals::stopped()) {
            m_importer.reset();   // rolls back
            return failed(m_failure, m_failureHint);
        }
        if (!m_bad.empty() || m_outcome.existing > 0)
            return refuseRows();
        return std::nullopt;
    }

    // Bad rows, or names already there for a plain import: each is named, and nothing is written.
    int refuseRows()
    {
        m_importer.reset();
        for (const auto &[line, why] : m_bad)
            err(QStringLiteral("%1:%2: %3").arg(m_fileName).arg(line).arg(why));
        if (m_outcome.existing > 0) {
            err(QStringLiteral("%1: %2 already in user_info: %3")
                    .arg(m_fileName, counted(m_outcome.existing, "name is", "names are"),
                         lineList(m_outcome.firstExisting, m_outcome.existing)));
            err(QStringLiteral("logingate-db import: hint: --replace updates their records; --sync makes the table "
                               "equal to the file, and also removes the names the file lacks"));
        }
        // Names already there are not bad rows: a plain import refuses them.
        QStringList why;
        if (!m_bad.empty())
            why << counted(qint64(m_bad.size()), "bad row", "bad rows");
        if (m_outcome.existing > 0)
            why << counted(m_outcome.existing, "name already there", "names already there")
                    + QStringLiteral(" (use --replace or --sync)");
        err(QStringLiteral("logingate-db import: nothing was written: ") + why.join(QStringLiteral(", ")));
        return Problem;
    }

    // A sync that would empty most of the table is more likely a wrong or cut file than a new
    // term: it asks for --force. The table's records are those the file matches and those it
    // removes.
    qint64 inTable() const { return m_outcome.removed + m_outcome.updated + m_outcome.unchanged; }
    bool tooMany() const { return m_o.mode == engine::ImportMode::Sync && !m_o.force && m_outcome.removed * 2 > inTable(); }
    QString tooManyWhy() const
    {
        return QStringLiteral("the sync would remove %1 of the %2 records of user_info, more than half")
            .arg(m_outcome.removed)
            .arg(inTable());
    }
    QString tooManyHint() const
    {
        return QStringLiteral("check that %1 is the whole roster (--dry-run --all lists every name it would remove); "
                              "add --force to apply it")
            .arg(m_fileName);
    }

    int sayDryRun()
    {
        m_importer.reset();
        out(QStringLiteral("dry run: %1 row(s) for user_info of %2: %3")
                .arg(m_imported)
                .arg(m_db->description(), counts(m_outcome, m_o.mode, "to remove")));
        sayKind("new", lineItems(m_outcome.firstAdded), m_outcome.added, m_o.all);
        sayKind("updated", lineItems(m_outcome.firstUpdated), m_outcome.updated, m_o.all);
        sayKind("to remove", valueItems(m_outcome.firstRemoved), m_outcome.removed, m_o.all);
        for (const QString &w : m_checks->warnings().lines())
            out(QStringLiteral("warning: ") + w);
        if (tooMany()) {
            err(QStringLiteral("logingate-db import: refused without --force: ") + tooManyWhy());
            err(QStringLiteral("logingate-db import: hint: ") + tooManyHint());
        }
        out(QStringLiteral("dry run: nothing was written"));
        return tooMany() ? Problem : Healthy;
    }

    int commit()
    {
        if (tooMany()) {
            m_importer.reset();   // rolls back what apply() made
            return failed(tooManyWhy(), tooManyHint());
        }
        try {
            m_pausePoint.beforeCommit();
            if (StopSignals::stopped()) {
                m_importer.reset();
                return failed({});
            }
            m_importer->commit();
            m_pausePoint.afterCommit();
        } catch (const engine::Error &e) {
            if (e.cause() == engine::Error::Cause::CommitUnknown) {
                err(QStringLiteral("logingate-db import: ") + e.message());
                err(QStringLiteral("logingate-db import: whether the import was written is not known: \"logingate-db "
                                   "check %1\" says how many rows user_info has, and \"logingate-db why NAME %1\" whether "
                                   "the record of a name of the file is there")
                        .arg(m_o.alias));
                return Unconfirmed;
            }
            m_importer.reset();
            return failed(e.message(), writeHint(e, m_o.alias));
        }
        m_importer.reset();
        return sayImported();
    }

    int sayImported()
    {
        out(QStringLiteral("imported %1 row(s) into user_info of %2: %3")
                .arg(m_imported)
                .arg(m_db->description(), counts(m_outcome, m_o.mode, "removed (not in the file)")));
        // A stop that came while the commit ran could not undo it: the import is in, as it says.
        if (StopSignals::stopped())
            err(QStringLiteral("logingate-db import: the import is written: the stop signal (%1) came after the commit "
                               "had begun")
                    .arg(StopSignals::name()));
        for (const QString &w : m_checks->warnings().lines())
            out(QStringLiteral("warning: ") + w);
        if (m_imported == 0)
            out(QStringLiteral("warning: the file has no records: %1 holds its header row alone").arg(m_fileName));
        // Only once the import is in: a failed one leaves the database as it found it.
        leaveWriteAheadLog(*m_db);
        if (!m_before.unfinished.endsWith(QStringLiteral("-journal")))
            reportRecovered(*m_settings, m_before);
        return Healthy;
    }

    const ImportOptions m_o;
    const int m_waitSeconds;
    const PausePoint m_pausePoint{};
    std::unique_ptr<Database> m_db;
    std::unique_ptr<engine::UserImport> m_importer;   // rolls back what it has not committed
    // Declared after the connection, so that it lets go of it first. No SA_RESTART while the
    // roster is read: a stop ends an open or a read that waits.
    StopSignals m_stop{"import", StopSignals::Calls::Interrupted};

    QString m_fileName;
    Roster m_roster;
    Separator m_separator;
    std::optional<RecordChecks> m_checks;
    std::optional<engine::AliasSettings> m_settings;
    engine::SqliteFiles m_before;

    bool m_sawHeader = false;
    bool m_headerBad = false;
    std::map<int, QString> m_bad;   // line -> reason
    qint64 m_imported = 0;
    QString m_failure;   // the engine's error, if any
    QString m_failureHint;
    engine::ImportOutcome m_outcome;
};

} // namespace

const CommandLine ImportLine = {
    .name = "import",
    .help = ImportHelpFormat,
    .options = {WaitOption, EncodingOption, {"--replace"}, {"--sync"}, {"--dry-run"}, {"--all"}, {"--force"}},
    .positional = {"FILE", "[ALIAS]"},
    .wrongCount = "import takes a file and at most one alias",
    .constraints = {
        {"--replace", Constraint::Relation::Excludes, "--sync",
         "--replace and --sync do not go together: --sync replaces too, and also removes"},
        {"--all", Constraint::Relation::Needs, "--dry-run",
         "--all goes with --dry-run: it lists every line the import would change"},
        {"--force", Constraint::Relation::Needs, "--sync",
         "--force goes with --sync: it lets a sync remove more than half of the table"},
    }};

int import(const QStringList &arguments)
{
    const Arguments a = parse(ImportLine, arguments);
    if (a.exit)
        return *a.exit;
    ImportOptions o = {.file = a.positional[0],
                       .alias = a.positional.value(1, DefaultAlias),
                       .encoding = a.encoding,
                       .mode = a.flag("--sync")      ? engine::ImportMode::Sync
                           : a.flag("--replace") ? engine::ImportMode::Replace
                                                 : engine::ImportMode::Add,
                       .dryRun = a.flag("--dry-run"),
                       .all = a.flag("--all"),
                       .force = a.flag("--force")};
    return Import(std::move(o), a.waitSeconds).run();
}

} // namespace admin
