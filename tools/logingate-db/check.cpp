// logingate-db check: what the login gate will see of the database, and what would surprise.

#include "commands.h"
#include "output.h"
#include "records.h"
#include "server.h"

#include "engine/database.h"
#include "engine/error.h"
#include "engine/settings.h"
#include "engine/ttable.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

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
    "Reports which settings file and database the alias uses (never a password), whether the\n"
    "database can be reached (for a server: which host answered, whether it is a standby, how\n"
    "many of its connection slots are taken, and if it refused, why; for a list of hosts, what\n"
    "each answers on its own; for SQLite, whether a write to it was cut short and needs\n"
    "\"logingate-db recover\"), whether user_info exists with the columns 姓名, 学生证号 and 等级 and\n"
    "a primary key that starts with 姓名, and how many rows it has. Then warns of what the\n"
    "login gate treats in a way that may surprise: no users at all, an empty student number\n"
    "(logs in with an empty password), a student number longer than 8 characters (can never\n"
    "log in), a level that is not an integer or is -1 (always refused), blanks at the start or\n"
    "end of a name or student number (must be typed), a name the gate's lookup does not find,\n"
    "a SQLite file in write-ahead-log mode, an unencrypted server connection, a host of the list\n"
    "that does not answer, and libpq's PG* variables, which the engine ignores. Only reads.\n"
    "\n"
    "%1"
    "\n"
    "exit status: 0 healthy (warnings allowed, an empty table too), 1 a problem, 2 a usage error\n";

#ifdef Q_OS_UNIX
// Why this user, or users other than the file's owner and group (the desk users, as a rule),
// cannot read the SQLite file at `path`: the first folder on the way that may not be entered,
// or the file itself; empty when they can. `others` asks for the latter, from the modes alone.
QString unreadableBecause(const QString &path, bool others)
{
    QStringList folders;
    for (QDir d = QFileInfo(path).absoluteDir();; ) {
        folders.prepend(d.absolutePath());
        if (d.isRoot() || !d.cdUp())
            break;
    }
    for (const QString &folder : folders) {
        struct stat st;
        const QByteArray name = QFile::encodeName(folder);
        if (::stat(name.constData(), &st) != 0)
            return {};   // missing: said elsewhere
        if (others ? !(st.st_mode & S_IXOTH) : ::access(name.constData(), X_OK) != 0)
            return QStringLiteral("the folder %1 may not be entered by %2 (chmod o+x %1)")
                .arg(folder, others ? QStringLiteral("users other than its owner and group") : QStringLiteral("this user"));
    }
    struct stat st;
    const QByteArray name = QFile::encodeName(path);
    if (::stat(name.constData(), &st) != 0)
        return {};
    if (others ? !(st.st_mode & S_IROTH) : ::access(name.constData(), R_OK) != 0)
        return QStringLiteral("%1 may not be read by %2 (chmod o+r %1)")
            .arg(path, others ? QStringLiteral("users other than its owner and group") : QStringLiteral("this user"));
    return {};
}
#else
QString unreadableBecause(const QString &, bool) { return {}; }
#endif

class Checker
{
public:
    Checker(QString alias, int waitSeconds) : m_alias(std::move(alias)), m_waitSeconds(waitSeconds) {}

    int run()
    {
        try {
            runSteps();
        } catch (const engine::Error &e) {
            const QString cause = m_settings ? causeHint(e, *m_settings) : QString();
            problem(e.message(), cause.isEmpty() ? m_hint : cause);
        }
        for (const QString &w : m_warnings)
            out(QStringLiteral("warning: ") + w);
        if (m_problem) {
            out(QStringLiteral("result: a problem: the login gate refuses every user with 连接数据库出错！"));
            return Problem;
        }
        if (m_noUsers)
            out(QStringLiteral("result: no users yet: the database works, and the login gate refuses every user until "
                               "some are imported (logingate-db import FILE %1)")
                    .arg(m_alias));
        else
            out(m_warnings.isEmpty() ? QStringLiteral("result: healthy")
                                     : QStringLiteral("result: healthy, with %1 warning(s)").arg(m_warnings.size()));
        return Healthy;
    }

private:
    void item(const QString &what, const QString &value)
    {
        out(QStringLiteral("%1 %2").arg(what, -9).arg(value));
    }

    void problem(const QString &message, const QString &hint)
    {
        m_problem = true;
        out(QStringLiteral("problem: ") + message);
        if (!hint.isEmpty())
            out(QStringLiteral("hint: ") + hint);
    }

    // Before any connection: what a write that was cut short left, and the journal mode.
    void checkSqliteFiles(const engine::AliasSettings &settings)
    {
        const engine::SqliteFiles files = Database::sqliteFiles(settings);
        const QString path = settings.databasePath();
        if (!files.unfinished.isEmpty()) {
            m_hint = QStringLiteral("run \"logingate-db recover %1\" as a user who may write %2 and the folder it is "
                                    "in: it finishes or undoes that write, and says which")
                         .arg(m_alias, path);
            if (files.unfinished.endsWith(QStringLiteral("-journal")))
                throw engine::Error(QStringLiteral("the database needs recovery: a write to it was cut short (the "
                                                   "program was killed, or the machine lost power) and left %1; until "
                                                   "that is played back the login gate, which only reads, cannot read "
                                                   "the database")
                                        .arg(files.unfinished));
            throw engine::Error(QStringLiteral("the database needs recovery: a write to it was cut short (the program "
                                               "was killed, or the machine lost power) and left %1; until that is "
                                               "folded into the database the login gate, which only reads, may be "
                                               "refused or leave files beside it")
                                    .arg(files.unfinished));
        }
        if (files.writeAheadLog)
            m_warnings << QStringLiteral("%1 is in write-ahead-log mode: while a program writes it, the login gate "
                                         "reads it through %1-wal and %1-shm, and a desk user who may not read them "
                                         "(or create %1-shm where the writer left none) is refused; \"logingate-db "
                                         "init %2\" switches it to a rollback journal, which the login gate always "
                                         "reads without files of its own")
                              .arg(path, m_alias);
    }

    // libpq's variables that the programs clear at start-up: set, they would seem to change
    // where the gate connects, and change nothing.
    void noteIgnoredEnvironment(const QString &file)
    {
        for (const engine::IgnoredVariable &v : engine::libpqVariablesCleared()) {
            const QString name = QString::fromLatin1(v.variable);
            m_warnings << (v.key ? QStringLiteral("%1 is set, and ignored: the settings file alone decides; use the "
                                                  "key %2 in %3 instead")
                                       .arg(name, QString::fromLatin1(v.key), file)
                                 : QStringLiteral("%1 is set, and ignored: the settings file alone decides, and it "
                                                  "has no key for this")
                                       .arg(name));
        }
    }

    // Each host of a list on its own, within connect_timeout each: a host that is down or
    // silent costs each login its share of the deadline, and keeps init, import or
    // target_session_attrs from the host they would choose.
    void checkEachHost(const engine::AliasSettings &settings)
    {
        const std::vector<engine::AliasSettings::Server> servers = settings.servers();
        if (servers.size() < 2)
            return;
        bool primary = false, standby = false;
        for (size_t i = 0; i < servers.size(); ++i) {
            const engine::AliasSettings::Server &server = servers[i];
            engine::AliasSettings one = settings;
            one.values.erase(QStringLiteral("target_session_attrs"));
            for (const auto &[key, value] : {std::pair(QStringLiteral("host"), server.host),
                                             std::pair(QStringLiteral("hostaddr"), server.address),
                                             std::pair(QStringLiteral("port"), server.port)}) {
                if (!value.isEmpty())
                    one.values[key] = value;
            }
            QString label = server.host.isEmpty()      ? server.address
                            : server.address.isEmpty() ? server.host
                                                       : QStringLiteral("%1 (%2)").arg(server.host, server.address);
            if (!server.port.isEmpty())
                label += QStringLiteral(" port ") + server.port;
            QString said;
            try {
                Database db(one, engine::Access::ReadOnly, m_waitSeconds);
                const std::optional<bool> inRecovery = db.standby();
                said = inRecovery && *inRecovery ? QStringLiteral("answered, a standby") : QStringLiteral("answered, takes writes (a primary)");
                (inRecovery && *inRecovery ? standby : primary) = true;
            } catch (const engine::Error &e) {
                if (e.cause() == engine::Error::Cause::Deadline) {
                    said = QStringLiteral("silent: no answer within %1 s").arg(one.connectTimeout());
                    m_warnings << QStringLiteral("%1 of the list does not answer: every login waits its share of "
                                                 "connect_timeout for it before it tries the next host")
                                      .arg(label);
                } else {
                    said = QStringLiteral("refused: ") + firstReason(e.message());
                    m_warnings << QStringLiteral("%1 of the list refuses: the logins go to the other hosts").arg(label);
                }
            }
            item(QStringLiteral("host %1").arg(i + 1), QStringLiteral("%1: %2").arg(label, said));
        }
        if (!primary)
            m_warnings << QStringLiteral("no host of the list takes writes: init and import fail until the primary answers");
        if (!standby && primary && settings.valueOr(QStringLiteral("target_session_attrs"), {}) == u"prefer-standby")
            m_warnings << QStringLiteral("no standby answers: with target_session_attrs = prefer-standby, the logins read "
                                         "from the primary");
    }

    // The first line of a connection error, without what the host line says already.
    static QString firstReason(QString message)
    {
        message = message.section(u'\n', 0, 0);
        message.remove(QStringLiteral("cannot connect to PostgreSQL: "));
        static const QRegularExpression server(QStringLiteral("^connection to server at \"[^\"]*\"( \\([^)]*\\))?, port \\d+ failed: "));
        return message.remove(server);
    }

    void runSteps()
    {
        if (qEnvironmentVariableIsEmpty("LOGINGATE_ALIASES"))
            m_hint = QStringLiteral("create %1 with a [%2] section, or point LOGINGATE_ALIASES at a "
                                    "settings file (see the README)")
                         .arg(QStringLiteral("~/.config/logingate/aliases.ini"), m_alias);
        else
            m_hint = QStringLiteral("point LOGINGATE_ALIASES at an existing settings file, or unset it "
                                    "to use ~/.config/logingate/aliases.ini or /etc/logingate/aliases.ini");
        const QString file = engine::settingsFile();
        item(QStringLiteral("settings"), file);
        m_hint = QStringLiteral("correct or add the [%1] section in %2").arg(m_alias, file);
        const engine::AliasSettings settings = engine::aliasFromFile(file, m_alias);
        m_settings = settings;
        item(QStringLiteral("alias"), QStringLiteral("%1, driver %2").arg(m_alias, settings.driver));

        const bool sqlite = settings.driver == u"sqlite";
        if (sqlite) {
            const QString path = settings.databasePath();
            item(QStringLiteral("database"), QStringLiteral("SQLite file %1").arg(path));
            if (const QString why = unreadableBecause(path, false); !why.isEmpty())
                m_hint = why + QStringLiteral(": the login gate, run by this user, cannot read the database either");
            else
                m_hint = QStringLiteral("check the path in %1; \"logingate-db init %2\" creates a new database")
                             .arg(file, m_alias);
            if (const QString why = unreadableBecause(path, true); !why.isEmpty() && QFileInfo::exists(path))
                m_warnings << why + QStringLiteral(": desk users who are neither cannot log in (the gate says "
                                                   "连接数据库出错！ to every one of them)");
            checkSqliteFiles(settings);
        } else {
            QStringList where;
            for (const char *key : {"service", "host", "hostaddr", "port", "dbname", "user", "target_session_attrs",
                                    "sslmode", "sslrootcert", "passfile"}) {
                if (const auto v = settings.value(QString::fromLatin1(key)); v && !v->isEmpty())
                    where << QStringLiteral("%1=%2").arg(QString::fromLatin1(key), *v);
            }
            if (settings.value(QStringLiteral("password")))
                where << QStringLiteral("password set (not shown)");
            item(QStringLiteral("database"), QStringLiteral("PostgreSQL %1").arg(where.join(u' ')));
            noteIgnoredEnvironment(file);
            m_hint = QStringLiteral("check host, port, dbname, user and the password (or ~/.pgpass) in "
                                    "%1, and that the server accepts this client (pg_hba.conf)")
                         .arg(file);
            checkEachHost(settings);
        }

        std::unique_ptr<Database> connection;
        try {
            connection = std::make_unique<Database>(settings, engine::Access::ReadOnly, m_waitSeconds);
        } catch (const engine::Error &e) {
            // The engine loads libpq as the first PostgreSQL alias is opened, and says so when
            // it cannot.
            if (!sqlite && e.message().contains(QStringLiteral("PostgreSQL client library")))
                m_hint = QStringLiteral("install the PostgreSQL client library, the Debian package libpq5: "
                                        "apt-get install libpq5");
            throw;
        }
        Database &db = *connection;
        item(QStringLiteral("connect"), QStringLiteral("ok, ") + db.description());
        if (const auto standby = db.standby())
            item(QStringLiteral("server"), *standby ? QStringLiteral("a standby (in recovery): the gate reads here; init and "
                                                                     "import write to a host of the list that takes writes")
                                                    : QStringLiteral("takes writes (a primary)"));
        if (const auto slots = db.connectionSlots()) {
            item(QStringLiteral("slots"), QStringLiteral("%1 of %2 taken, this check's own connection among them "
                                                         "(max_connections %2, %3 of them for superusers only)")
                                              .arg(slots->used).arg(slots->max).arg(slots->reserved));
            // Check's own connection is closed before the gate's lookup: the others are what desks meet.
            const int others = std::max(0, slots->used - 1);
            if (others * 5 >= (slots->max - slots->reserved) * 4)
                m_warnings << QStringLiteral("%1 of the server's %2 connection slots for ordinary roles are taken by other "
                                             "sessions: desks that log in together wait for one (up to connect_timeout), "
                                             "then are refused")
                                  .arg(others).arg(slots->max - slots->reserved);
        }
        if (const auto encrypted = db.encrypted(); encrypted && !*encrypted)
            m_warnings << QStringLiteral("the connection to the server is not encrypted: passwords "
                                         "and student numbers cross the network in the clear (use "
                                         "sslmode = verify-full)");

        if (sqlite)
            m_hint = QStringLiteral("the file is damaged: restore it from a backup, or move it aside and "
                                    "run \"logingate-db init %1\" and import the users again").arg(m_alias);
        const auto columns = db.columns(Database::UserTable);
        if (!columns) {
            m_hint = QStringLiteral("run \"logingate-db init %1\" to create it").arg(m_alias);
            throw engine::Error(QStringLiteral("table user_info does not exist"));
        }
        item(QStringLiteral("table"), QStringLiteral("user_info exists"));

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
            item(QStringLiteral("columns"), described.join(QStringLiteral(", ")));
        if (!missing.isEmpty())
            problem(QStringLiteral("user_info has no column %1").arg(missing.join(QStringLiteral(", "))),
                    QStringLiteral("the table needs the columns 姓名 (text), 学生证号 (text) and 等级 (integer)"));
        if (key.isEmpty()) {
            problem(QStringLiteral("user_info has no primary key"),
                    QStringLiteral("the gate looks names up by the primary key: make 姓名 its first column"));
        } else {
            item(QStringLiteral("key"), QStringLiteral("primary key (%1)").arg(key.join(QStringLiteral(", "))));
            if (key.front() != Database::NameColumn)
                problem(QStringLiteral("the primary key of user_info starts with %1, not 姓名").arg(key.front()),
                        QStringLiteral("make 姓名 the first column of the primary key"));
        }
        if (!db.missingPrivileges(Database::UserTable, {QStringLiteral("SELECT")}).isEmpty()) {
            problem(QStringLiteral("the role %1 may not read user_info").arg(db.role()),
                    grant({QStringLiteral("SELECT")}, Database::UserTable, db.role()));
            return;
        }
        const qint64 rows = db.rowCount(Database::UserTable);
        item(QStringLiteral("rows"), QString::number(rows));
        if (m_problem || !missing.isEmpty())
            return;
        if (rows == 0) {
            m_warnings << QStringLiteral("no users: every login is refused");
            m_noUsers = true;
        }

        RecordWarnings warnings;
        QString sample;
        // The names the lookup may not find, with their labels, in the table's order; a name
        // that is no text at all is not looked up.
        std::vector<std::pair<std::optional<QString>, QString>> doubtful;
        db.scan(Database::UserTable, {Database::NameColumn, Database::NumberColumn, Database::LevelColumn},
                [&](const std::vector<engine::Value> &row) {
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
                    // The gate binds the typed name as text: a name that is no text, or text
                    // that is not valid UTF-8, may not find its own record. Those are looked up.
                    if (!name || row[0].isNull()) {
                        doubtful.emplace_back(std::nullopt, label());
                    } else if (row[0].type() != engine::Value::Type::Text || name->contains(QChar::ReplacementCharacter)) {
                        doubtful.emplace_back(*name, label());
                    } else if (sample.isNull()) {
                        sample = *name;
                    }
                    std::optional<QByteArray> number;
                    try {
                        number = row[1].toText().toUtf8();
                    } catch (const engine::Error &) {
                    }
                    std::optional<qint32> level;
                    try {
                        level = row[2].toInt32();
                    } catch (const engine::Error &) {
                    }
                    warnings.noteRecord(name ? name->toUtf8() : QByteArray(),
                                        number ? std::optional<QByteArrayView>(*number) : std::nullopt, level, label);
                });
        // The gate's own path, end to end: the same alias, the same lookup, a table of its own
        // each time, as the gate opens one for each login (and one deadline for each). Check's
        // own connection is closed first: on a server with one free slot, the gate takes it.
        connection.reset();
        m_hint = QString();
        const auto lookup = [&](const QString &name) {
            engine::TTable table;
            table.setDatabaseName(m_alias);
            table.setTableName(Database::UserTable);
            table.Open();
            table.SetKey();
            table.FieldByName(Database::NameColumn).setAsString(name);
            return table.GotoKey();
        };
        for (const auto &[name, label] : doubtful) {
            if (!name || !lookup(*name))
                warnings.note(RecordWarnings::Unfindable, [&] { return label; });
        }
        const bool found = lookup(sample.isNull() ? QStringLiteral("?") : sample);
        if (!sample.isNull() && !found)
            warnings.note(RecordWarnings::Unfindable, [&] { return printable(sample, 30); });
        item(QStringLiteral("lookup"), sample.isNull() ? (rows == 0 ? QStringLiteral("ok (the table is empty)") : QStringLiteral("ok"))
                                       : found          ? QStringLiteral("ok, found %1").arg(printable(sample, 30))
                                                        : QStringLiteral("ok"));
        m_warnings << warnings.lines();
    }

    QString m_alias;
    int m_waitSeconds;
    std::optional<engine::AliasSettings> m_settings;
    QString m_hint;
    bool m_problem = false;
    bool m_noUsers = false;
    QStringList m_warnings;
};

} // namespace

int check(const QStringList &arguments)
{
    const WaitAndAlias a = waitAndAlias(arguments, "check", CheckHelp);
    if (a.exit)
        return *a.exit;
    return Checker(a.alias, a.waitSeconds).run();
}

} // namespace admin
