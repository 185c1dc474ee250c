// logingate-db check: what the login gate will see of the database, and what would surprise.

#include "causes.h"
#include "commands.h"
#include "deskguard.h"
#include "output.h"
#include "records.h"
#include "waits.h"
#include "writable.h"

#include "engine/database.h"
#include "engine/error.h"
#include "engine/pgdiagnosis.h"
#include "engine/settings.h"
#include "engine/ttable.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace admin {

using engine::Database;

namespace {

const char *const CheckHelp =
    "usage: logingate-db check [ALIAS] [--wait SECONDS]\n"
    "\n"
    "Reports which settings file and database the alias uses (never a password), and every\n"
    "other settings file that exists and is not read; whether the database can be reached (for\n"
    "a server: which host answered, whether it is a standby, how many of its connection slots\n"
    "are taken, and if it refused, why; for a list of hosts, what each answers on its own; for\n"
    "SQLite, whether a write to it was cut short and needs \"logingate-db recover\"), whether\n"
    "user_info exists with the columns 姓名, 学生证号 and 等级 and a primary key that starts with\n"
    "姓名, and how many rows it has. Then warns of what the login gate treats in a way that may\n"
    "surprise: no users at all, an empty student number (logs in with an empty password), a\n"
    "student number longer than 8 characters (can never log in), a level that is not an\n"
    "integer or is -1 (always refused, with what was found in it: full-width digits, a decimal\n"
    "point, blanks), blanks at the start or end of a name or student number (must be typed), a\n"
    "student number that cannot be typed in the password box (anything but printable ASCII: a\n"
    "line break, full-width digits, scientific notation that a spreadsheet made of it), a name or\n"
    "student number that a spreadsheet runs as a formula (it starts with =, +, -, @, a tab or a\n"
    "carriage return), names that differ from another only in blanks, zero-width or invisible\n"
    "characters, width, composition or letter case, a name the gate's lookup does not find, a\n"
    "SQLite file in write-ahead-log mode, an unencrypted server connection, a host of the list\n"
    "that does not answer, libpq's PG* variables, which the engine ignores, and a secret a desk\n"
    "user may read: the SQLite file of an alias of /etc/logingate/aliases.ini, a passfile or an\n"
    "sslkey readable by others or by a group other than logingate, a password in\n"
    "/etc/logingate/aliases.ini, and for the alias book of /etc/logingate/aliases.ini (the\n"
    "desks' own; not a book of another file) a role that may do more than read user_info or\n"
    "may create temporary tables. On an alias of /etc/logingate/aliases.ini it names the lookup\n"
    "helper it looked for, and warns of a file of the desks that the helper (user and group\n"
    "logingate) may not read. A table in which no record can ever log in is a\n"
    "problem. Run by a desk user on a database that only the lookup helper reads, it says what\n"
    "it can and exits 1. Only reads.\n"
    "\n"
    "%1"
    "\n"
    "exit status: 0 healthy (warnings allowed, an empty table too), 1 a problem, 2 a usage error\n";


// What one step of check found, in the order it found it: lines of what it saw, problems with
// their hints, and warnings, which are said at the end. A problem ends the check after its step.
class Findings
{
public:
    void item(const QString &what, const QString &value) { m_lines << itemLine(what, value); }
    void line(const QString &text) { m_lines << text; }
    void warn(const QString &text) { m_warnings << text; }
    void problem(const QString &text, const QString &hint = {})
    {
        m_problem = true;
        m_lines << QStringLiteral("problem: ") + text;
        if (!hint.isEmpty())
            m_lines << QStringLiteral("hint: ") + hint;
    }
    // The step ends on an error of the engine: the hint for its cause, where the engine could
    // tell it (with what the server has that the hint names), or else the step's own.
    Findings failed(const engine::Error &e, const QString &hint, const std::optional<engine::AliasSettings> &settings)
    {
        const QString cause = settings ? askedHint(e, *settings) : QString();
        problem(e.message(), cause.isEmpty() ? hint : cause);
        return std::move(*this);
    }

    // What the result line says of a problem, where it is not that every login meets
    // 连接数据库出错！.
    void outcome(const QString &text) { m_outcome = text; }
    // This user could not check: the result line says so instead of a problem's.
    void notChecked(const QString &text) { m_outcome = text; m_notChecked = true; }
    bool isNotChecked() const { return m_notChecked; }

    bool hasProblem() const { return m_problem; }
    const QStringList &lines() const { return m_lines; }
    const QStringList &warnings() const { return m_warnings; }
    const QString &outcome() const { return m_outcome; }

private:
    QStringList m_lines;
    QStringList m_warnings;
    QString m_outcome;
    bool m_problem = false;
    bool m_notChecked = false;
};

class Checker
{
public:
    Checker(QString alias, int waitSeconds) : m_alias(std::move(alias)), m_waitSeconds(waitSeconds) {}

    int run()
    {
        QStringList warnings;
        std::optional<QString> problem;
        bool notChecked = false;
        for (const auto step : {&Checker::settingsStep, &Checker::placeStep, &Checker::connectStep, &Checker::tableStep,
                                &Checker::recordsStep, &Checker::lookupStep, &Checker::loginStep}) {
            const Findings found = (this->*step)();
            for (const QString &line : found.lines())
                out(line);
            warnings << found.warnings();
            if (found.hasProblem()) {
                notChecked = found.isNotChecked();
                problem = !found.outcome().isEmpty() ? found.outcome()
                        : m_alias == DefaultAlias   ? QStringLiteral("the login gate refuses every user with 连接数据库出错！")
                        : m_settings                ? QStringLiteral("alias %1 cannot be used; the login gate reads the alias %2, "
                                                                     "not this one, and \"logingate-db check\" says what it sees")
                                                          .arg(m_alias, DefaultAlias)
                                                    : QStringLiteral("alias %1 cannot be read; the login gate reads the alias %2, "
                                                                     "not this one, and \"logingate-db check\" says what it sees")
                                                          .arg(m_alias, DefaultAlias);
                break;
            }
        }
        for (const QString &w : warnings)
            out(QStringLiteral("warning: ") + w);
        if (problem) {
            out((notChecked ? QStringLiteral("result: ") : QStringLiteral("result: a problem: ")) + *problem);
            return Problem;
        }
        if (m_rows == 0)
            out(QStringLiteral("result: no users yet: the database works, and the login gate refuses every user until "
                               "some are imported (logingate-db import FILE %1)")
                    .arg(m_alias));
        else
            out(warnings.isEmpty() ? QStringLiteral("result: healthy")
                                   : QStringLiteral("result: healthy, with %1 warning(s)").arg(warnings.size()));
        return Healthy;
    }

private:
    // The settings file the engine reads, the others it does not, and the alias.
    Findings settingsStep()
    {
        Findings f;
        QString file;
        try {
            file = engine::settingsSources().file;
        } catch (const engine::Error &e) {
            const QString system = engine::systemSettingsFile();
            // A file that cannot be read is named with the folder or file in the way; one that
            // is read and is wrong, with no chmod.
            const QString unreadable = unreadableBecause(system, false);
            return f.failed(e,
                            e.cause() == engine::Error::Cause::NoSettingsFile
                                ? noSettingsFileHint(e, m_alias)
                            : e.file() == system
                                ? QStringLiteral("%1 is read first by every user, as it may say that no other settings file "
                                                 "counts: %2")
                                      .arg(system, unreadable.isEmpty() ? QStringLiteral("correct it")
                                                                        : QStringLiteral("let every user read it: ") + unreadable)
                            : qEnvironmentVariableIsEmpty("LOGINGATE_ALIASES")
                                ? QStringLiteral("create %1 with a [%2] section, or point LOGINGATE_ALIASES at a "
                                                 "settings file (see the README)")
                                      .arg(QStringLiteral("~/.config/logingate/aliases.ini"), m_alias)
                                : QStringLiteral("point LOGINGATE_ALIASES at an existing settings file, or unset it "
                                                 "to use ~/.config/logingate/aliases.ini or /etc/logingate/aliases.ini"),
                            m_settings);
        }
        for (const QString &line : settingsLines())
            f.line(line);
        try {
            m_settings = engine::aliasFromFile(file, m_alias);
        } catch (const engine::Error &e) {
            return f.failed(e, QStringLiteral("correct or add the [%1] section in %2").arg(m_alias, file), m_settings);
        }
        f.item(QStringLiteral("alias"), QStringLiteral("%1, driver %2").arg(m_alias, m_settings->driver.name())
                                            + (m_alias == DefaultAlias ? QString()
                                                                       : QStringLiteral(" (not the login gate's: it reads "
                                                                                        "the alias %1)")
                                                                             .arg(DefaultAlias)));
        noteLockElsewhere(f, file);
        // A desk user on a database that only the lookup helper may read: what can be told
        // without it, instead of the failure to open it.
        if (const QStringList guarded = guardedForThisUser(*m_settings); !guarded.isEmpty()) {
            for (const QString &line : guarded.mid(0, guarded.size() - 1))
                f.line(line);
            f.problem(guarded.back().mid(QStringLiteral("problem: ").size()),
                      QStringLiteral("ask the administrator to run \"logingate-db check %1\" as root, who may read it")
                          .arg(m_alias));
            f.notChecked(QStringLiteral("not checked: this user may not read the database, as a desk user should not"));
        }
        return f;
    }

    // user_settings = ignore in a file other than the system one: it looks like a lock, and
    // locks nothing.
    static void noteLockElsewhere(Findings &f, const QString &file)
    {
        const QString system = engine::systemSettingsFile();
        if (file == system)
            return;
        QFile in(file);
        if (!in.open(QIODevice::ReadOnly))
            return;
        try {
            const engine::EngineSettings own = engine::engineSettings(engine::parseIni(in.readAll(), file), file);
            if (own.ignoreUserSettings)
                f.warn(QStringLiteral("%1:%2: user_settings = ignore takes effect in %3 only: here it changes nothing, "
                                      "and any user's own settings file or LOGINGATE_ALIASES still comes before %3")
                           .arg(file)
                           .arg(own.line)
                           .arg(system));
        } catch (const engine::Error &) {
            // aliasFromFile said it already.
        }
    }

    // Where the database is, and what can be told of it before connecting.
    Findings placeStep()
    {
        const engine::AliasSettings &settings = *m_settings;
        Findings f;
        if (settings.hasFile()) {
            const QString path = settings.databasePath();
            f.item(QStringLiteral("database"), QStringLiteral("SQLite file %1").arg(path));
            if (const auto folder = folderAsDatabase(settings))
                m_connectHint = folder->hint;
            else if (const QString why = unreadableBecause(path, false); !why.isEmpty())
                m_connectHint = why + QStringLiteral(": the login gate, run by this user, cannot read the database either");
            else
                m_connectHint = QStringLiteral("check the path in %1; \"logingate-db init %2\" creates a new database")
                                    .arg(settings.file, m_alias);
            m_readHint = QStringLiteral("the file is damaged: restore it from a backup, or move it aside and "
                                        "run \"logingate-db init %1\" and import the users again")
                             .arg(m_alias);
            noteSecretReaders(f);
            checkSqliteFiles(f);
            return f;
        }
        QStringList where;
        for (const char *key : {"service", "host", "hostaddr", "port", "dbname", "user", "target_session_attrs",
                                "load_balance_hosts", "sslmode", "sslrootcert", "passfile"}) {
            if (const auto v = settings.value(QString::fromLatin1(key)); v && !v->isEmpty())
                where << QStringLiteral("%1=%2").arg(QString::fromLatin1(key), *v);
        }
        if (settings.value(QStringLiteral("password")))
            where << QStringLiteral("password set (not shown)");
        f.item(QStringLiteral("database"), QStringLiteral("PostgreSQL %1").arg(where.join(u' ')));
        noteSecretReaders(f);
        noteIgnoredEnvironment(f);
        m_connectHint = QStringLiteral("check host, port, dbname, user and the password (or ~/.pgpass) in "
                                       "%1, and that the server accepts this client (pg_hba.conf)")
                            .arg(settings.file);
        m_readHint = m_connectHint;
        try {
            checkEachHost(f);
        } catch (const engine::Error &e) {
            return f.failed(e, m_connectHint, m_settings);
        }
        return f;
    }

    // The connection the gate makes, and what the server says of itself.
    Findings connectStep()
    {
        Findings f;
        if (!m_waitedOut.empty() && m_serving.empty())
            return f.failed(engine::Error(QStringLiteral("cannot connect to PostgreSQL: no host of the list answered "
                                                         "within the %1 s of connect_timeout above")
                                              .arg(m_settings->connectTimeout()),
                                          engine::Error::Cause::Deadline),
                            m_connectHint, m_settings);
        try {
            m_db = std::make_unique<Database>(withoutWaitedOut(f), engine::Access::ReadOnly, m_waitSeconds);
        } catch (const engine::Error &e) {
            // The engine loads libpq as the first PostgreSQL alias is opened, and says so when
            // it cannot.
            if (e.cause() == engine::Error::Cause::NoClientLibrary)
                return f.failed(e, QStringLiteral("install the PostgreSQL client library, the Debian package libpq5: "
                                                  "apt-get install libpq5"),
                                m_settings);
            return f.failed(e, m_connectHint, m_settings);
        }
        try {
            Database &db = *m_db;
            f.item(QStringLiteral("connect"), QStringLiteral("ok, ") + db.description());
            if (const auto standby = db.standby())
                f.item(QStringLiteral("server"),
                       *standby ? QStringLiteral("a standby (in recovery): %1 reads here; init and import write to a host of "
                                                 "the list that takes writes")
                                      .arg(m_alias == DefaultAlias ? QStringLiteral("the gate")
                                                                   : QStringLiteral("this alias"))
                                : QStringLiteral("takes writes (a primary)"));
            if (const auto slots = db.connectionSlots()) {
                f.item(QStringLiteral("slots"), QStringLiteral("%1 of %2 taken, this check's own connection among them "
                                                               "(max_connections %2, %3 of them for superusers only)")
                                                    .arg(slots->used).arg(slots->max).arg(slots->reserved));
                // Check's own connection is closed before the gate's lookup: the others are what desks meet.
                const int others = std::max(0, slots->used - 1);
                if (others * 5 >= (slots->max - slots->reserved) * 4)
                    f.warn(QStringLiteral("%1 of the server's %2 connection slots for ordinary roles are taken by other "
                                          "sessions: desks that log in together wait for one (up to connect_timeout), "
                                          "then are refused")
                               .arg(others).arg(slots->max - slots->reserved));
            }
            if (const auto encrypted = db.encrypted(); encrypted && !*encrypted)
                f.warn(QStringLiteral("the connection to the server is not encrypted: passwords "
                                      "and student numbers cross the network in the clear (use "
                                      "sslmode = verify-full)"));
        } catch (const engine::Error &e) {
            return f.failed(e, m_connectHint, m_settings);
        }
        return f;
    }

    // The settings to connect with: those of the alias, less the hosts of its list that the
    // check of each host waited on for the whole of their bound, so that one check waits on
    // each host once. The gate's lookup passes them over in the same way, after its share.
    engine::AliasSettings withoutWaitedOut(Findings &f) const
    {
        if (m_waitedOut.empty() || m_serving.empty())
            return *m_settings;
        engine::AliasSettings s = *m_settings;
        QStringList hosts, addresses, ports;
        for (const engine::AliasSettings::Server &server : m_serving) {
            hosts << server.host;
            addresses << server.address;
            ports << server.port;
        }
        for (const auto &[key, values] : {std::pair(QStringLiteral("host"), hosts), std::pair(QStringLiteral("hostaddr"), addresses),
                                          std::pair(QStringLiteral("port"), ports)}) {
            if (std::any_of(values.begin(), values.end(), [](const QString &v) { return !v.isEmpty(); }))
                s.values[key] = values.join(u',');
            else if (key != u"port")
                s.values.erase(key);
        }
        f.item(QStringLiteral("passed"), QStringLiteral("%1, which did not answer above within its bound: not waited on "
                                                        "again, as a lookup passes it over after its share")
                                             .arg(m_waitedOut.join(QStringLiteral(", "))));
        return s;
    }

    // A read of the table that the server did not finish in time waits for a lock, not for
    // pg_hba.conf or a password.
    Findings readFailed(Findings &f, const engine::Error &e) const
    {
        if (!m_settings->hasServer() || !heldByLock(e))
            return f.failed(e, m_readHint, m_settings);
        f.problem(e.message(), lockHeldHint(e));
        return std::move(f);
    }

    // The user table as the catalogue describes it, and whether this role may read it.
    Findings tableStep()
    {
        Findings f;
        try {
            Database &db = *m_db;
            const auto columns = db.columns(Database::UserTable);
            if (!columns) {
                f.problem(QStringLiteral("table user_info does not exist"), whoCreates(db));
                return f;
            }
            f.item(QStringLiteral("table"), QStringLiteral("user_info exists"));

            QStringList described, missing, key;
            std::map<int, QString> keyColumns;
            for (const QString &name : {Database::NameColumn, Database::NumberColumn, Database::LevelColumn}) {
                const auto c = std::find_if(columns->begin(), columns->end(),
                                            [&](const engine::ColumnInfo &ci) { return ci.name == name; });
                if (c == columns->end())
                    missing << name;
                else
                    described << QStringLiteral("%1 %2").arg(name, c->type.isEmpty() ? QStringLiteral("(no type)") : c->type);
            }
            for (const engine::ColumnInfo &c : *columns) {
                if (c.keyPosition > 0)
                    keyColumns[c.keyPosition] = c.name;
            }
            for (const auto &[position, name] : keyColumns)
                key << name;
            if (!described.isEmpty())
                f.item(QStringLiteral("columns"), described.join(QStringLiteral(", ")));
            if (!missing.isEmpty())
                f.problem(QStringLiteral("user_info has no column %1").arg(missing.join(QStringLiteral(", "))),
                          QStringLiteral("the table needs the columns 姓名 (text), 学生证号 (text) and 等级 (integer)"));
            if (key.isEmpty()) {
                f.problem(QStringLiteral("user_info has no primary key"),
                          QStringLiteral("the gate looks names up by the primary key: make 姓名 its first column"));
            } else {
                f.item(QStringLiteral("key"), QStringLiteral("primary key (%1)").arg(key.join(QStringLiteral(", "))));
                if (key.front() != Database::NameColumn)
                    f.problem(QStringLiteral("the primary key of user_info starts with %1, not 姓名").arg(key.front()),
                              QStringLiteral("make 姓名 the first column of the primary key"));
            }
            if (!db.missingPrivileges(Database::UserTable, {QStringLiteral("SELECT")}).isEmpty()) {
                f.problem(QStringLiteral("the role %1 may not read user_info").arg(db.role()),
                          grant({QStringLiteral("SELECT")}, Database::UserTable, db.role()));
                return f;
            }
            // The desks' role: that of the alias book of the system's settings.
            if (m_alias == DefaultAlias && systemAlias(*m_settings))
                noteRoleReach(f, db);
            m_rows = db.rowCount(Database::UserTable);
            f.item(QStringLiteral("rows"), QString::number(m_rows));
            if (m_rows == 0 && !f.hasProblem())
                f.warn(QStringLiteral("no users: every login is refused"));
        } catch (const engine::Error &e) {
            return readFailed(f, e);
        }
        return f;
    }

    // The gate's role needs only to read user_info: more lets whoever holds it (a desk, a
    // leaked password) change the roster, or leave a temporary user_info in a pooled session.
    static void noteRoleReach(Findings &f, Database &db)
    {
        const std::optional<Database::RoleReach> reach = db.roleReach(Database::UserTable);
        if (!reach)
            return;
        const QString role = db.role();
        if (!reach->privileges.isEmpty())
            f.warn(QStringLiteral("the role %1 of the gate may %2 user_info, where reading is all the gate needs: as the "
                                  "table's owner, run: REVOKE %3 ON user_info FROM %1 (and from PUBLIC, or a role %1 is a "
                                  "member of, where it holds them)")
                       .arg(role, reach->privileges.join(QStringLiteral(", ")).toLower(),
                            reach->privileges.join(QStringLiteral(", "))));
        if (reach->owner)
            f.warn(QStringLiteral("the role %1 of the gate owns user_info (or is a member of its owner), and may change or "
                                  "drop it: give the table to the administrator's role (ALTER TABLE user_info OWNER TO "
                                  "admin) and GRANT SELECT ON user_info TO %1")
                       .arg(role));
        if (reach->temporary)
            f.warn(reach->publicTemporary
                       ? QStringLiteral("the role %1 of the gate may create temporary tables in %2 (PUBLIC holds TEMPORARY "
                                        "on it), which a pooled session may be left with: as the database's owner, run: "
                                        "REVOKE TEMPORARY ON DATABASE %2 FROM PUBLIC, and GRANT TEMPORARY ON DATABASE %2 to "
                                        "the roles that need it (the administrator's, for import)")
                             .arg(role, reach->database)
                       : QStringLiteral("the role %1 of the gate may create temporary tables in %2, which a pooled session "
                                        "may be left with: as the database's owner, run: REVOKE TEMPORARY ON DATABASE %2 "
                                        "FROM %1 (or from the role it holds it through)")
                             .arg(role, reach->database));
    }

    // Every record, for what the gate treats in a way that surprises; and the names to look up as
    // the gate does.
    Findings recordsStep()
    {
        Findings f;
        try {
            m_db->scan(Database::UserTable, {Database::NameColumn, Database::NumberColumn, Database::LevelColumn},
                       [&](const std::vector<engine::Value> &row) { noteRecord(row); });
        } catch (const engine::Error &e) {
            return readFailed(f, e);
        }
        return f;
    }

    void noteRecord(const std::vector<engine::Value> &row)
    {
        std::optional<QString> name;
        try {
            name = row[0].toText();
        } catch (const engine::Error &) {
        }
        // What the name is, where it is not plain text, so that the record can be found.
        const auto label = [&] {
            using Type = engine::Value::Type;
            if (row[0].isNull())
                return QStringLiteral("(null)");
            if (const QByteArray *bytes = row[0].blob())
                return QStringLiteral("x'%1' (binary)").arg(QString::fromLatin1(bytes->left(16).toHex().toUpper()))
                    + (bytes->size() > 16 ? QStringLiteral("…") : QString());
            const QString shown = printable(name.value_or(QString()), 30);
            if (row[0].type() == Type::Integer)
                return shown + QStringLiteral(" (an integer, not text)");
            if (row[0].type() == Type::Real)
                return shown + QStringLiteral(" (a number, not text)");
            if (name && name->contains(QChar::ReplacementCharacter))
                return shown + QStringLiteral(" (not UTF-8)");
            return shown;
        };
        std::optional<QByteArray> number;
        try {
            number = row[1].toText().toUtf8();
        } catch (const engine::Error &) {
        }
        std::optional<qint32> level;
        QString levelText;   // a level that is text and no integer, for what is wrong with it
        try {
            level = row[2].toInt32();
        } catch (const engine::Error &) {
            if (row[2].type() == engine::Value::Type::Text)
                levelText = row[2].toText();
        }
        // Whether the right password and the name, once found, log in.
        const bool accepted = number && RecordWarnings::typeable(*number) && level && *level != -1;
        // The gate binds the typed name as text: a name that is no text, or text that is not
        // valid UTF-8, may not find its own record. Those are looked up.
        if (!name || row[0].isNull()) {
            m_doubtful.push_back({std::nullopt, label(), accepted});
        } else if (row[0].type() != engine::Value::Type::Text || name->contains(QChar::ReplacementCharacter)) {
            m_doubtful.push_back({*name, label(), accepted});
        } else {
            if (m_sample.isNull() || (accepted && !m_sampleAccepted)) {
                m_sample = *name;
                m_sampleAccepted = accepted;
            }
            m_accepted += accepted;
        }
        const QByteArray utf8 = name ? name->toUtf8() : QByteArray();
        m_records.noteRecord(utf8, number ? std::optional<QByteArrayView>(*number) : std::nullopt, level, label, levelText);
        if (name && row[0].type() == engine::Value::Type::Text)
            m_records.noteName(utf8, 0, label);
    }

    // The gate's own path, end to end: the same alias, the same lookup, a table of its own each
    // time, as the gate opens one for each login (and one deadline for each). Check's own
    // connection is closed first: on a server with one free slot, the gate takes it.
    Findings lookupStep()
    {
        m_db.reset();
        Findings f;
        const auto lookUp = [&](const QString &name) {
            return engine::lookUp(m_alias, Database::UserTable, Database::NameColumn, name);
        };
        try {
            for (const Doubtful &d : m_doubtful) {
                if (!d.name || !lookUp(*d.name))
                    m_records.note(RecordWarnings::Unfindable, [&] { return d.label; });
                else
                    m_accepted += d.accepted;
            }
            const bool found = lookUp(m_sample.isNull() ? QStringLiteral("?") : m_sample);
            if (!m_sample.isNull() && !found) {
                m_records.note(RecordWarnings::Unfindable, [&] { return printable(m_sample, 30); });
                m_accepted -= m_sampleAccepted;
            }
            f.item(QStringLiteral("lookup"), m_sample.isNull() ? (m_rows == 0 ? QStringLiteral("ok (the table is empty)") : QStringLiteral("ok"))
                                             : found            ? QStringLiteral("ok, found %1").arg(printable(m_sample, 30))
                                                                : QStringLiteral("ok"));
        } catch (const engine::Error &e) {
            return f.failed(e, {}, m_settings);
        }
        for (const QString &w : m_records.lines())
            f.warn(w);
        return f;
    }

    // A table with records of which none can log in turns every user away, as an empty one does,
    // but says nothing of it at the gate.
    Findings loginStep()
    {
        Findings f;
        if (m_rows > 0 && m_accepted == 0) {
            f.problem(QStringLiteral("none of the %1 record(s) of user_info can log in: each has a student number longer "
                                     "than 8 characters, one that cannot be typed or one that does not read as text, a "
                                     "level of -1 or one that does not read as an integer, or a name the lookup does not "
                                     "find (the warnings below name them)")
                          .arg(m_rows),
                      QStringLiteral("correct the records in the roster and import it again (logingate-db import FILE %1 "
                                     "--replace)")
                          .arg(m_alias));
            f.outcome(QStringLiteral("the login gate accepts no user"));
        }
        return f;
    }

    // Who may create the user table where init would: this user, or whom to ask.
    QString whoCreates(Database &db)
    {
        // The desks' alias of the system's settings reads only: init goes through the
        // administrator's [book_admin] beside it, where there is one.
        QString initAlias = m_alias;
        if (m_alias == DefaultAlias && systemAlias(*m_settings)) {
            try {
                engine::aliasFromFile(m_settings->file, DefaultAlias + QStringLiteral("_admin"));
                initAlias = DefaultAlias + QStringLiteral("_admin");
            } catch (const engine::Error &) {
            }
        }
        const QString init = QStringLiteral("\"logingate-db init %1\"").arg(initAlias);
        if (const auto t = db.tableCreation(); t && !t->schema.isEmpty()) {
            if (t->allowed)
                return QStringLiteral("run %1 to create it (the role %2 may create tables in the schema %3)")
                    .arg(init, db.role(), t->schema);
            // A schema that pg_database_owner owns (public, from PostgreSQL 15 on) is the database owner's.
            const QString owner = t->schemaOwner == u"pg_database_owner" ? t->databaseOwner : t->schemaOwner;
            return QStringLiteral("the role %1 may not create it: it lacks CREATE on the schema %2, the first of its "
                                  "search path, where the gate looks for the table. Create it there by running %3 as a "
                                  "role that may (the schema's owner, %4, or one that %4 or a superuser gives CREATE ON "
                                  "SCHEMA %2) and has %2 first in its search_path; then, as the table's owner, GRANT "
                                  "SELECT ON user_info TO %1")
                .arg(db.role(), t->schema, init, owner);
        }
        if (m_settings->hasFile()) {
            if (const auto refused = sqliteWriteRefusal(*m_settings, true))
                return QStringLiteral("this user may not create it: %1; %2").arg(refused->problem, refused->hint);
        } else if (!db.role().isEmpty()) {
            return QStringLiteral("the search path of the role %1 names no schema that exists and that it may use "
                                  "(USAGE), where init would create it: as a superuser, give it one (CREATE SCHEMA ... "
                                  "AUTHORIZATION ..., GRANT USAGE ON SCHEMA ... TO %1) or set its search_path, then "
                                  "run %2")
                .arg(db.role(), init);
        }
        return QStringLiteral("run %1 to create it").arg(init);
    }

    // Before any connection: what a write that was cut short left, and the journal mode.
    void checkSqliteFiles(Findings &f)
    {
        const engine::SqliteFiles files = Database::sqliteFiles(*m_settings);
        const QString path = m_settings->databasePath();
        if (!files.unfinished.isEmpty()) {
            const QString recover = QStringLiteral("run \"logingate-db recover %1\" as a user who may write %2 and the "
                                                   "folder it is in: it finishes or undoes that write, and says which")
                                        .arg(m_alias, path);
            if (files.unfinished.endsWith(QStringLiteral("-journal")))
                f.problem(QStringLiteral("the database needs recovery: a write to it was cut short (the program was "
                                         "killed, or the machine lost power) and left %1; until that is played back "
                                         "the login gate, which only reads, cannot read the database")
                              .arg(files.unfinished),
                          recover);
            else
                f.problem(QStringLiteral("the database needs recovery: a write to it was cut short (the program was "
                                         "killed, or the machine lost power) and left %1; until that is folded into "
                                         "the database the login gate, which only reads, may be refused or leave "
                                         "files beside it")
                              .arg(files.unfinished),
                          recover);
            return;
        }
        if (files.writeAheadLog)
            f.warn(QStringLiteral("%1 is in write-ahead-log mode: while a program writes it, the login gate reads it "
                                  "through %1-wal and %1-shm, and a desk user who may not read them (or create "
                                  "%1-shm where the writer left none) is refused; \"logingate-db init %2\" switches "
                                  "it to a rollback journal, which the login gate always reads without files of its "
                                  "own")
                       .arg(path, m_alias));
    }

    // What a desk user may read that reveals a student number or the desks' role's password:
    // the SQLite file of the system's alias, its passfile and sslkey, a password in the
    // system's settings (which every user reads); and, for a SQLite file, a folder on the way
    // that the desks (or the lookup helper) may not enter.
    void noteSecretReaders(Findings &f)
    {
        const engine::AliasSettings &settings = *m_settings;
        const QString group = QString::fromLatin1(DeskGroup);
        const bool system = systemAlias(settings);
        const std::optional<unsigned> desks = deskGroupId();
        if (settings.hasFile()) {
            const QString path = settings.databasePath();
            if (!QFileInfo::exists(path))
                return;
            if (!system || !desks) {
                // Without the package's group the desks read the file themselves.
                if (const QString why = deskUsersCannotRead(path); !why.isEmpty())
                    f.warn(why);
            }
        }
        if (system) {
            f.item(QStringLiteral("helper"), helperState());
            // The helper alone reads them for the desks: what it may not read, no desk logs in with.
            for (const SecretFile &file : secretFiles(settings)) {
                if (const QString closed = helperCannotRead(file.path); !closed.isEmpty())
                    f.warn(closed + QStringLiteral("; so the desks cannot log in: every lookup fails with 连接数据库出错！"));
            }
            for (const SecretFile &file : secretFiles(settings)) {
                if (const QString open = readableBeyondGroup(file.path); !open.isEmpty())
                    f.warn(QStringLiteral("a desk user may read %1: %2%3")
                               .arg(file.key == u"path" ? QStringLiteral("every student number")
                                                        : QStringLiteral("the %1 of the desks' role").arg(file.key),
                                    open,
                                    desks ? QString()
                                          : QStringLiteral(" (the group %1 is missing: install the logingate package, "
                                                           "whose lookup helper alone then reads it)")
                                                .arg(group)));
            }
        }
        for (const QString &where : passwordsInSystemSettings())
            f.warn(QStringLiteral("%1 holds a password, which every user may read there: move it to a passfile (such "
                                  "as passfile = /etc/logingate/gate.pgpass, mode 0640 root:%2, a line "
                                  "host:port:dbname:user:password) and remove the password line")
                       .arg(where, group));
    }

    // libpq's variables that the programs clear at start-up: set, they would seem to change
    // where the gate connects, and change nothing.
    void noteIgnoredEnvironment(Findings &f)
    {
        for (const engine::IgnoredVariable &v : engine::libpqVariablesCleared()) {
            const QString name = QString::fromLatin1(v.variable);
            f.warn(v.key ? QStringLiteral("%1 is set, and ignored: the settings file alone decides; use the key %2 in %3 "
                                          "instead")
                               .arg(name, QString::fromLatin1(v.key), m_settings->file)
                         : name == u"PGSERVICEFILE" || name == u"PGSYSCONFDIR"
                         ? QStringLiteral("%1 is set, and ignored: the settings file alone decides, and it has no key "
                                          "for this; put the service in %2, the files the engine reads, and name it "
                                          "with the key service in %3")
                               .arg(name, engine::Database::serviceFiles(m_settings->guarded).join(QStringLiteral(" or ")), m_settings->file)
                         : QStringLiteral("%1 is set, and ignored: the settings file alone decides, and it has no key "
                                          "for this")
                               .arg(name));
        }
    }

    // What a host of a list is, as it answered on its own.
    enum class HostKind { Primary, Standby, Silent, Unreachable, Unresolved, CannotServe, PoolerLogin, Verdict };
    struct HostAnswer
    {
        HostKind kind = HostKind::Unreachable;
        QString said;
        bool heldToItsBound = false;       // the host held what was asked until its bound
        bool locked = false;               // a read of user_info there waited for a lock past its share
        bool lockedPrimary = false;        // and the host takes writes: its lock is no lost primary
        bool poolerLoginFailing = false;   // a pooler that refused: its own server login has been failing
    };
    // What each host of the list said, in the list's order; the consequences for the logins are
    // told once all have.
    struct HostList
    {
        std::vector<std::pair<QString, HostKind>> hosts;
        QStringList failingPoolers;   // poolers that refused: their own server login has been failing
        QStringList lockedHosts;      // hosts where a read of user_info waited for a lock past its share
        bool lockedPrimary = false;   // one of them takes writes: its lock is no lost primary

        void add(const QString &label, const HostAnswer &answer)
        {
            hosts.emplace_back(label, answer.kind);
            if (answer.poolerLoginFailing)
                failingPoolers << label;
            if (answer.locked)
                lockedHosts << label;
            lockedPrimary = lockedPrimary || answer.lockedPrimary;
        }
        bool any(HostKind k) const
        {
            return std::any_of(hosts.begin(), hosts.end(), [&](const auto &h) { return h.second == k; });
        }
        bool primary() const { return any(HostKind::Primary) || lockedPrimary; }
        bool standby() const { return any(HostKind::Standby); }
    };

    // Each host of a list on its own, within connect_timeout each: a host that is down or
    // silent costs each login its share of the deadline, and keeps init, import or
    // target_session_attrs from the host they would choose.
    void checkEachHost(Findings &f)
    {
        // The hosts of the service, as the connector reads them, where the settings name one.
        const engine::AliasSettings settings = Database::withService(*m_settings);
        const std::vector<engine::AliasSettings::Server> servers = settings.servers();
        if (servers.size() < 2)
            return;
        HostList list;
        // The lookup gives each host of the list its share of connect_timeout.
        const int share = std::max(1, m_settings->connectTimeout() / int(servers.size()));
        for (size_t i = 0; i < servers.size(); ++i) {
            const engine::AliasSettings::Server &server = servers[i];
            const QString label = hostLabel(server);
            const HostAnswer answer = askHost(server, share);
            list.add(label, answer);
            // A host that took the whole of its connect_timeout here is not waited on again.
            if (answer.kind == HostKind::Silent || (answer.kind == HostKind::CannotServe && answer.heldToItsBound))
                m_waitedOut.push_back(label);
            else
                m_serving.push_back(server);
            f.item(QStringLiteral("host %1").arg(i + 1), QStringLiteral("%1: %2").arg(label, answer.said));
        }
        if (settings.valueOr(QStringLiteral("load_balance_hosts"), {}) == u"random")
            f.item(QStringLiteral("host order"),
                   QStringLiteral("random for each lookup (load_balance_hosts = random): the hosts above are in the "
                                  "list's order, and each lookup tries them, and each host's addresses, in an order "
                                  "of its own"));
        warnOfEachHost(f, list);
        warnOfWrites(f, list, settings);
    }

    // A host of the list as check names it: its name, its address, and its port where the list
    // gives one.
    static QString hostLabel(const engine::AliasSettings::Server &server)
    {
        QString label = server.host.isEmpty()      ? server.address
                        : server.address.isEmpty() ? server.host
                                                   : QStringLiteral("%1 (%2)").arg(server.host, server.address);
        if (!server.port.isEmpty())
            label += QStringLiteral(" port ") + server.port;
        return label;
    }

    // One host of the list, asked alone as a lookup asks it: what it is, and whether a read of
    // user_info there finishes.
    HostAnswer askHost(const engine::AliasSettings::Server &server, int share) const
    {
        engine::AliasSettings one = *m_settings;
        // Whatever the settings or the service ask for: each host answers as what it is.
        one.values[QStringLiteral("target_session_attrs")] = QStringLiteral("any");
        for (const auto &[key, value] : {std::pair(QStringLiteral("host"), server.host),
                                         std::pair(QStringLiteral("hostaddr"), server.address),
                                         std::pair(QStringLiteral("port"), server.port)}) {
            if (!value.isEmpty())
                one.values[key] = value;
        }
        try {
            // Each answer within the host's share of connect_timeout, as a lookup waits for it.
            Database db(one, engine::Access::ReadOnly, std::min(m_waitSeconds, share));
            const std::optional<bool> inRecovery = db.standby();
            HostAnswer answer;
            answer.kind = inRecovery && *inRecovery ? HostKind::Standby : HostKind::Primary;
            answer.said = answer.kind == HostKind::Standby ? QStringLiteral("answered, a standby")
                                                           : QStringLiteral("answered, takes writes (a primary)");
            // A lookup reads user_info there: a lock that another session holds on it holds the
            // lookup until its share has passed, and then the lookup passes the host over.
            try {
                db.readRow(Database::UserTable);
            } catch (const engine::Error &e) {
                if (!heldByLock(e))
                    throw;
                return heldByLockAnswer(answer, share);
            }
            return answer;
        } catch (const engine::Error &e) {
            return failedAnswer(e, one);
        }
    }

    // A host that answered, where a read of user_info waited past the host's share for a lock
    // that another session holds.
    static HostAnswer heldByLockAnswer(HostAnswer answer, int share)
    {
        answer.lockedPrimary = answer.kind == HostKind::Primary;
        answer.kind = HostKind::CannotServe;
        answer.heldToItsBound = true;
        answer.locked = true;
        answer.said = QStringLiteral("cannot serve now: %1, and a read of user_info did not finish within its "
                                     "share (%2 s) of connect_timeout: another session holds a lock on the table")
                          .arg(answer.said.section(QStringLiteral(", "), 1))
                          .arg(share);
        return answer;
    }

    // A host that did not answer (`one`: the settings it was asked with), in the connector's own
    // account of it, as a lookup meets it: a pooler that took the connection and held or refused
    // what was asked, or cannot log in to its server.
    static HostAnswer failedAnswer(const engine::Error &e, const engine::AliasSettings &one)
    {
        using enum HostKind;
        const engine::Error::Details &found = e.details();
        HostAnswer answer;
        if (e.cause() == engine::Error::Cause::PoolerLogin) {
            answer.kind = PoolerLogin;
            answer.said = QStringLiteral("cannot serve: the pooler cannot log in to its own server: ") + engine::detail::poolerLoginWords(e);
        } else if (found.couldNotServe) {
            answer.kind = CannotServe;
            answer.heldToItsBound = e.cause() == engine::Error::Cause::Deadline || found.heldToBound;
            answer.poolerLoginFailing = found.poolerLoginFailing;
            answer.said = QStringLiteral("cannot serve now: ") + engine::detail::notServingWords(e);
        } else if (e.cause() == engine::Error::Cause::Deadline) {
            answer.kind = Silent;
            answer.said = QStringLiteral("silent: no answer within %1 s").arg(one.connectTimeout());
        } else if (found.unresolved) {
            answer.kind = Unresolved;
            answer.said = QStringLiteral("does not resolve: ") + engine::detail::hostWords(e);
        } else {
            // As the connector decides: only the database's own verdict (a wrong password, a
            // role it does not know) ends a login there; a host that is down, a pooler
            // without a server, a server shutting down, TLS the host lacks, are passed over.
            const engine::detail::HostFailure failure = engine::detail::hostFailure(e);
            answer.kind = failure == engine::detail::HostFailure::Verdict ? Verdict
                        : e.sqlState().isEmpty()                         ? Unreachable
                                                                         : CannotServe;
            answer.said = (answer.kind == CannotServe ? QStringLiteral("cannot serve now: ") : QStringLiteral("refused: "))
                + engine::detail::hostWords(e);
        }
        return answer;
    }

    // What each host that did not answer as a primary or a standby costs the logins.
    void warnOfEachHost(Findings &f, const HostList &list) const
    {
        using enum HostKind;
        const bool primary = list.primary(), standby = list.standby();
        for (const auto &[label, kind] : list.hosts) {
            if (kind == Silent)
                f.warn(QStringLiteral("%1 of the list does not answer: every login waits its share of "
                                      "connect_timeout for it before it tries the next host")
                           .arg(label));
            // Where no host answers, the connection below fails, and says why: the logins go
            // nowhere else.
            else if (kind == Unresolved)
                f.warn(QStringLiteral("%1 of the list does not resolve: check the name; the logins go to the other hosts")
                           .arg(label));
            else if (kind == Unreachable && (primary || standby))
                f.warn(QStringLiteral("%1 of the list refuses: the logins go to the other hosts").arg(label));
            else if (kind == CannotServe && list.lockedHosts.contains(label))
                f.warn(QStringLiteral("%1 of the list answers, and a read of user_info there waits for a lock that "
                                      "another session holds: every login waits its share of connect_timeout for it, "
                                      "then %2; %3")
                           .arg(label,
                                list.any(Primary) || list.any(Standby) ? QStringLiteral("passes it over for the other hosts")
                                                                       : QStringLiteral("is refused (连接数据库出错！)"),
                                lockHeldHint(engine::Error({}, engine::Error::Cause::Deadline))));
            else if (kind == CannotServe && (primary || standby))
                f.warn(QStringLiteral("%1 of the list takes the connection and cannot serve now (a pooler without its "
                                      "server, or whose login to it is refused; a server shutting down): the logins "
                                      "pass it over for the other hosts, each at the cost of its share of "
                                      "connect_timeout at most")
                           .arg(label));
            else if (kind == PoolerLogin)
                f.warn(QStringLiteral("%1 of the list is a pooler that cannot log in to its own server%2: %3")
                           .arg(label,
                                primary || standby ? QStringLiteral(" (the logins pass it over for the other hosts)")
                                                   : QString(),
                                poolerLoginHint(*m_settings)));
            else if (kind == Verdict && (primary || standby))
                f.warn(QStringLiteral("%1 of the list refuses this role, the server's own verdict: a login that reaches "
                                      "it (when the hosts before it do not answer) is refused there, and the hosts "
                                      "after it are not tried")
                           .arg(label));
        }
    }

    // Where the writes of init and import go, and the reads of prefer-standby, given what the
    // hosts answered.
    static void warnOfWrites(Findings &f, const HostList &list, const engine::AliasSettings &settings)
    {
        using enum HostKind;
        const bool primary = list.primary(), standby = list.standby();
        // A host that refused this role may be the primary, and a pooler that cannot log in to its
        // server may stand before a primary that is up: then nothing is known of writes, and
        // promoting a standby would make two primaries.
        // A pooler that refuses as its own server login has been failing may stand before a primary
        // that is back: what it said is what the advice follows.
        if (!primary && standby && !list.any(Verdict) && !list.any(PoolerLogin) && !list.failingPoolers.isEmpty())
            f.warn(QStringLiteral("no host of the list takes writes now: init and import fail until one does; ")
                   + poolerLoginFailingHint(list.failingPoolers.join(QStringLiteral(", "))));
        else if (!primary && standby && !list.any(Verdict) && !list.any(PoolerLogin))
            f.warn(QStringLiteral("no host of the list takes writes: init and import fail until the primary answers; "
                                  "start the primary, or promote a standby only once the primary is lost for good "
                                  "(two primaries split the cluster)"));
        if (!standby && primary && settings.valueOr(QStringLiteral("target_session_attrs"), {}) == u"prefer-standby")
            f.warn(QStringLiteral("no standby answers: with target_session_attrs = prefer-standby, the logins read "
                                  "from the primary"));
    }

    QString m_alias;
    int m_waitSeconds;
    std::optional<engine::AliasSettings> m_settings;
    QString m_connectHint;   // for a failure to connect
    QString m_readHint;      // for a failure to read the table, once connected
    std::unique_ptr<Database> m_db;
    // The hosts of a list that the check of each host waited on to the end of their bound, and
    // the others, in the list's order.
    QStringList m_waitedOut;
    std::vector<engine::AliasSettings::Server> m_serving;
    qint64 m_rows = -1;
    RecordWarnings m_records;
    QString m_sample;   // a name that the lookup should find, of a record it accepts where there is one
    bool m_sampleAccepted = false;
    // The records that log in with the right password, as far as is known before the lookups.
    qint64 m_accepted = 0;
    // The names the lookup may not find, with their labels, in the table's order; a name that is
    // no text at all is not looked up.
    struct Doubtful
    {
        std::optional<QString> name;
        QString label;
        bool accepted;   // whether the record logs in once its name is found
    };
    std::vector<Doubtful> m_doubtful;
};

} // namespace

const CommandLine CheckLine = {.name = "check",
                               .help = CheckHelp,
                               .options = {WaitOption},
                               .positional = {"[ALIAS]"},
                               .wrongCount = "check takes at most one alias",
                               .dashes = CommandLine::Dashes::Miscount};

int check(const QStringList &arguments)
{
    const Arguments a = parse(CheckLine, arguments);
    if (a.exit)
        return *a.exit;
    return Checker(a.positional.value(0, DefaultAlias), a.waitSeconds).run();
}

} // namespace admin
