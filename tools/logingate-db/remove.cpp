// logingate-db remove: removes users by name, all of them or none.

#include "causes.h"
#include "commands.h"
#include "deskguard.h"
#include "output.h"
#include "waits.h"
#include "writable.h"

#include "engine/database.h"
#include "engine/error.h"
#include "engine/settings.h"

#include <QFile>
#include <QSet>

#include <algorithm>

#include <csignal>
#include <cstdio>

namespace admin {

using engine::Database;

namespace {
// What remove does once its arguments are read, below it.
int removeNames(const engine::AliasSettings &settings, const std::vector<QByteArray> &names, bool dryRun, int waitSeconds,
                const QString &aliasHint);
} // namespace

namespace {

const char *const RemoveHelpFormat =
    "usage: logingate-db remove NAME... [--alias ALIAS] [--dry-run] [--wait SECONDS]\n"
    "\n"
    "Removes the records of these users from user_info, in one transaction: all of them, or,\n"
    "when any name is not in the table, none, and the names not found are listed. A name is\n"
    "matched as the login gate matches it: exactly, letter case, blanks and full-width\n"
    "characters included. --dry-run says what would be removed and removes nothing. The login\n"
    "gate reads the old records until the removal commits. On a server, it writes to a host of\n"
    "the alias's list that takes writes, whatever target_session_attrs says.\n"
    "\n"
    "%1"
    "\n"
    "exit status: 0 removed (or, with --dry-run, it would be), 1 a problem or a name not found\n"
    "(nothing removed), 2 a usage error\n";

// Holds SIGINT, SIGTERM and SIGHUP back while a SQLite removal writes, so that a stop lets it
// commit or roll back first: a program ended in the middle would leave its journal, which the
// login gate, only reading, cannot play back. They take effect once it is done.
class HeldSignals
{
public:
    HeldSignals()
    {
#ifdef Q_OS_UNIX
        sigset_t held;
        sigemptyset(&held);
        for (const int s : {SIGINT, SIGTERM, SIGHUP})
            sigaddset(&held, s);
        sigprocmask(SIG_BLOCK, &held, &m_previous);
#endif
    }
    ~HeldSignals()
    {
#ifdef Q_OS_UNIX
        std::fflush(stdout);
        sigprocmask(SIG_SETMASK, &m_previous, nullptr);
#endif
    }
    HeldSignals(const HeldSignals &) = delete;
    HeldSignals &operator=(const HeldSignals &) = delete;

private:
#ifdef Q_OS_UNIX
    sigset_t m_previous;
#endif
};

// Whether the settings file has a section of that name (an alias, well formed or not).
bool isAlias(const QString &file, const QString &name)
{
    if (name == QStringView(engine::EngineSection))
        return false;
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly))
        return false;
    try {
        const std::vector<engine::IniSection> sections = engine::parseIni(in.readAll(), file);
        return std::any_of(sections.begin(), sections.end(), [&](const engine::IniSection &s) { return s.name == name; });
    } catch (const engine::Error &) {
        return false;
    }
}

// What to say of a last "name" that is an alias of the settings file: given where --alias
// belongs, it is no user's name, and the command went to the wrong alias.
QString aliasAsNameHint(const QString &file, const std::vector<QByteArray> &names)
{
    if (names.size() < 2 || file.isEmpty())
        return {};
    const QString last = QString::fromUtf8(names.back());
    if (!isAlias(file, last))
        return {};
    return QStringLiteral("%1 is the name of an alias of %2, not of a user: remove takes the alias with --alias "
                          "(logingate-db remove NAME... --alias %3)")
        .arg(printable(last, 30), file, last);
}

int failed(const QString &why, const QString &hint = {}, const QString &aliasHint = {})
{
    return failure("remove", why, {hint, aliasHint}, QStringLiteral("nothing was removed"));
}

} // namespace

// A name that starts with "-" goes after "--"; "-" alone is a name.
const CommandLine RemoveLine = {.name = "remove",
                                .help = RemoveHelpFormat,
                                .options = {WaitOption, {"--dry-run"}, {"--alias", Option::When::InOrder, "--alias needs a value"}},
                                .positional = {"NAME..."},
                                .wrongCount = "remove takes the names of the users to remove",
                                .unknownOption = "unknown option %1 (a name that starts with - goes after --)",
                                .doubleDash = true,
                                .emptyPositional = "an empty name: no user has one"};

int remove(const QStringList &arguments)
{
    const Arguments a = parse(RemoveLine, arguments);
    if (a.exit)
        return *a.exit;
    const QString alias = a.value("--alias").value_or(DefaultAlias);
    const bool aliasGiven = a.value("--alias").has_value();
    const bool dryRun = a.flag("--dry-run");
    const int waitSeconds = a.waitSeconds;
    std::vector<QByteArray> names;
    QSet<QByteArray> seen;
    for (const QString &n : a.positional) {
        const QByteArray name = n.toUtf8();
        if (!seen.contains(name)) {
            seen.insert(name);
            names.push_back(name);
        }
    }

    // Whatever fails before the names are looked up, an alias given as the last name is said to
    // be one: the connection or the rights that failed are the default alias's, not the one meant.
    QString aliasHint;
    try {
        saySettings();
        if (!aliasGiven)
            aliasHint = aliasAsNameHint(engine::settingsSources().file, names);
        const engine::AliasSettings settings = engine::resolveAlias(alias);
        return removeNames(settings, names, dryRun, waitSeconds, aliasHint);
    } catch (const engine::Error &e) {
        return failed(e.message(), lockHint(e), aliasHint);
    }
}

namespace {

// What keeps this role from removing users from the table, said as remove's failure; nothing
// where it may.
std::optional<int> refusalToRemove(Database &db, const engine::AliasSettings &settings, const QString &aliasHint)
{
    if (!db.columns(Database::UserTable))
        return failed(QStringLiteral("user_info does not exist in %1").arg(db.description()),
                      QStringLiteral("run \"logingate-db init %1\" first to create it").arg(settings.alias), aliasHint);
    if (const auto refused = sqliteWriteRefusal(settings, false))
        return failed(refused->problem, refused->hint, aliasHint);
    const QStringList needed = {QStringLiteral("SELECT"), QStringLiteral("DELETE")};
    if (const QStringList missing = db.missingPrivileges(Database::UserTable, needed); !missing.isEmpty())
        return failed(privilegesRefused(db.role(), missing), writeGrantHint(db, missing, settings, QStringLiteral("remove")),
                      aliasHint);
    return std::nullopt;
}

// The removal itself, with the stop signals held while SQLite writes.
engine::RemoveOutcome removeHoldingSignals(Database &db, const engine::AliasSettings &settings,
                                           const std::vector<QByteArray> &names, bool dryRun)
{
    std::optional<HeldSignals> held;
    if (settings.hasFile())
        held.emplace();
    return db.removeUsers(names, dryRun);
}

// The names that are not in the table, for which nothing was removed.
int namesNotFound(Database &db, const engine::AliasSettings &settings, const std::vector<QByteArray> &names,
                  const engine::RemoveOutcome &outcome)
{
    QStringList missing;
    for (const QByteArray &n : outcome.missing)
        missing << printable(QString::fromUtf8(n), 30);
    const QString which = names.size() == 1
        ? QStringLiteral("1 name is")
        : QStringLiteral("%1 of the %2 names %3").arg(outcome.missing.size()).arg(names.size())
              .arg(outcome.missing.size() == 1 ? QStringLiteral("is") : QStringLiteral("are"));
    if (std::find(outcome.missing.begin(), outcome.missing.end(), names.back()) != outcome.missing.end())
        if (const QString hint = aliasAsNameHint(settings.file, names); !hint.isEmpty())
            return failed(QStringLiteral("%1 not in user_info of %2: %3")
                              .arg(which, db.description(), missing.join(QStringLiteral(", "))),
                          hint);
    return failed(QStringLiteral("%1 not in user_info of %2: %3")
                      .arg(which, db.description(), missing.join(QStringLiteral(", "))),
                  QStringLiteral("a name is matched exactly, letter case, blanks and full-width characters "
                                 "included: \"logingate-db export\" writes the names there are"));
}

// What was removed, or with --dry-run would be.
int sayRemoved(Database &db, const std::vector<QByteArray> &names, const engine::RemoveOutcome &outcome, bool dryRun)
{
    QStringList listed;
    for (const QByteArray &n : names)
        listed << printable(QString::fromUtf8(n), 30);
    if (dryRun) {
        out(QStringLiteral("dry run: would remove %1 record(s) from user_info of %2: %3")
                .arg(outcome.removed)
                .arg(db.description(), listed.join(QStringLiteral(", "))));
        out(QStringLiteral("dry run: nothing was removed"));
        return Healthy;
    }
    out(QStringLiteral("removed %1 record(s) from user_info of %2: %3")
            .arg(outcome.removed)
            .arg(db.description(), listed.join(QStringLiteral(", "))));
    leaveWriteAheadLog(db);
    return Healthy;
}

// Removes the users `names` from user_info, all or none (`aliasHint`: what to say of a last name
// that is an alias); raises the engine's error where the database does.
int removeNames(const engine::AliasSettings &settings, const std::vector<QByteArray> &names, bool dryRun, int waitSeconds,
                const QString &aliasHint)
{
    const engine::SqliteFiles before = Database::sqliteFiles(settings);
    if (const auto guarded = guardedRefusal(settings, QStringLiteral("remove")))
        return failed(guarded->first, guarded->second, aliasHint);
    std::unique_ptr<Database> db;
    try {
        db = std::make_unique<Database>(settings, engine::Access::ReadWrite, waitSeconds);
    } catch (const engine::Error &e) {
        return failed(e.message(), askedHint(e, settings, QStringLiteral("remove")), aliasHint);
    }
    if (const std::optional<int> refused = refusalToRemove(*db, settings, aliasHint))
        return *refused;
    reportRecovered(settings, before);
    const engine::RemoveOutcome outcome = removeHoldingSignals(*db, settings, names, dryRun);
    if (!outcome.missing.empty())
        return namesNotFound(*db, settings, names, outcome);
    return sayRemoved(*db, names, outcome, dryRun);
}

} // namespace

} // namespace admin
