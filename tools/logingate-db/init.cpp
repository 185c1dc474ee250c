// logingate-db init: creates the user table (and, for SQLite, the database file).

#include "causes.h"
#include "commands.h"
#include "deskguard.h"
#include "output.h"
#include "waits.h"
#include "writable.h"

#include "engine/database.h"
#include "engine/error.h"
#include "engine/settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <csignal>
#include <cstdio>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>
#endif

namespace admin {

using engine::Database;

namespace {
// What init does once its arguments are read, below it.
int createTable(const engine::AliasSettings &settings, int waitSeconds);
} // namespace

namespace {

const char *const InitHelp =
    "usage: logingate-db init [ALIAS] [--wait SECONDS]\n"
    "\n"
    "Creates the table user_info (\"姓名\" text, \"学生证号\" text, \"等级\" integer, primary key\n"
    "\"姓名\") where it does not exist; for SQLite also the database file and its folder, whatever\n"
    "the umask: the folders 755; the file, for an alias of /etc/logingate/aliases.ini where the\n"
    "group logingate exists, 640 with the group logingate (only root and the lookup helper read\n"
    "it), else 644, readable by every user. A folder or file that was there keeps the mode the\n"
    "administrator gave it. Run as root on a server's alias of /etc/logingate/aliases.ini, it\n"
    "gives the passfile and sslkey files under /etc/logingate to root and the group logingate,\n"
    "mode 640. An existing table is left untouched. A SQLite database in write-ahead-log mode is switched to\n"
    "a rollback journal, with which the login gate reads it without files of its own. On a\n"
    "server, it writes to a host of the alias's list that takes writes, whatever\n"
    "target_session_attrs says, and names it.\n"
    "\n"
    "%1"
    "\n"
    "exit status: 0 created or already there, 1 a problem, 2 a usage error\n";

// Only in the tests' own build of the tool (logingate-db-testhooks): LOGINGATE_DB_PAUSE_AT=created
// stops the program (SIGSTOP) once a new SQLite file is made and open, before its mode is set, so
// that a test sees the file as it was made. The installed logingate-db reads no variable here.
void pauseAtCreated()
{
#if defined(LOGINGATE_DB_TEST_HOOKS) && defined(Q_OS_UNIX)
    if (qgetenv("LOGINGATE_DB_PAUSE_AT") == "created") {
        std::fflush(stdout);
        std::raise(SIGSTOP);
    }
#endif
}

// Makes the new SQLite file at `path` (and its folders) for its owner alone, whatever the umask,
// so that no other user can open it, and keep it open, before its mode is set; SQLite then opens
// it as an empty database, and makes its journals with the file's own mode and owner. Where this
// cannot make it, neither can SQLite, whose open then says why.
void createPrivately(const QString &path)
{
#ifdef Q_OS_UNIX
    QDir().mkpath(QFileInfo(path).absolutePath());
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
#else
    Q_UNUSED(path);
#endif
}

int failed(const QString &why, const QString &hint)
{
    return failure("init", why, {hint});
}

// The folders that making `folder` creates, from the top down.
QStringList missingFolders(const QString &folder)
{
    QStringList missing;
    for (QString f = folder; !QFileInfo::exists(f) && f != QFileInfo(f).absolutePath(); f = QFileInfo(f).absolutePath())
        missing.prepend(f);
    return missing;
}

// Why the server's role may not create the table, and who can, or nothing when it may.
std::optional<std::pair<QString, QString>> creationRefusal(Database &db)
{
    const std::optional<Database::TableCreation> t = db.tableCreation();
    if (!t || t->allowed)
        return std::nullopt;
    const QString role = db.role();
    if (t->schema.isEmpty())
        return std::make_pair(
            QStringLiteral("no schema of the search_path of the role %1 exists in %2, to create user_info in").arg(role, db.description()),
            QStringLiteral("as the database's owner (%1), create one (CREATE SCHEMA %2 AUTHORIZATION %2) or set the "
                           "role's search_path to a schema that exists").arg(t->databaseOwner, role));
    const QString owner = t->schemaOwner == u"pg_database_owner"
        ? QStringLiteral("the owner of the database (%1)").arg(t->databaseOwner)
        : QStringLiteral("its owner %1").arg(t->schemaOwner);
    return std::make_pair(
        QStringLiteral("the role %1 may not create tables in the schema %2 of %3 (it lacks CREATE on the schema)")
            .arg(role, t->schema, db.description()),
        QStringLiteral("run init as a role that may create tables there, such as %1 (name it in user in a settings file of "
                       "your own); or, as %1 or a superuser, run: GRANT CREATE ON SCHEMA %2 TO %3. The gate's own role "
                       "needs only SELECT on user_info")
            .arg(owner, t->schema, role));
}

// Gives the files of the desks' secrets (passfile, sslkey) that lie in /etc/logingate to root
// and the desks' group, mode 640, when root runs this on an alias of the system's settings;
// says what it did. Files elsewhere (an administrator's own ~/.pgpass) are left alone.
void guardServerSecrets(const engine::AliasSettings &settings)
{
#ifdef Q_OS_UNIX
    if (!systemAlias(settings) || ::geteuid() != 0)
        return;
    const QString etc = QFileInfo(engine::systemSettingsFile()).absolutePath() + u'/';
    const std::optional<unsigned> desks = deskGroupId();
    for (const SecretFile &f : secretFiles(settings)) {
        if (!QFileInfo(f.path).canonicalFilePath().startsWith(etc) || !QFileInfo(f.path).isFile())
            continue;
        if (!desks) {
            out(QStringLiteral("warning: %1 (%2, %3) holds a secret of the desks' role, and the group %4 of the logingate "
                               "package is missing: install the package, then run init again")
                    .arg(f.path, f.key, ownerAndMode(f.path), QString::fromLatin1(DeskGroup)));
            continue;
        }
        const QString before = ownerAndMode(f.path);
        if (const QString error = guardFile(f.path, true); !error.isEmpty())
            out(QStringLiteral("warning: cannot give %1 to root and the group %2: %3").arg(f.path, QString::fromLatin1(DeskGroup), error));
        else if (ownerAndMode(f.path) != before)
            out(QStringLiteral("gave %1 (%2) to root and the group %3: now %4, which only root and the lookup helper read")
                    .arg(f.path, f.key, QString::fromLatin1(DeskGroup), ownerAndMode(f.path)));
        else
            out(QStringLiteral("kept %1 (%2) as it was: %3, which only root and the lookup helper read")
                    .arg(f.path, f.key, ownerAndMode(f.path)));
    }
#else
    Q_UNUSED(settings);
#endif
}

} // namespace

const CommandLine InitLine = {.name = "init",
                              .help = InitHelp,
                              .options = {WaitOption},
                              .positional = {"[ALIAS]"},
                              .wrongCount = "init takes at most one alias",
                              .dashes = CommandLine::Dashes::Miscount};

int init(const QStringList &arguments)
{
    const Arguments a = parse(InitLine, arguments);
    if (a.exit)
        return *a.exit;
    const QString alias = a.positional.value(0, DefaultAlias);
    const int waitSeconds = a.waitSeconds;
    std::optional<engine::AliasSettings> settings;
    try {
        saySettings();
        settings = engine::resolveAlias(alias);
        return createTable(*settings, waitSeconds);
    } catch (const engine::Error &e) {
        return failed(e.message(), settings ? askedHint(e, *settings, QStringLiteral("init")) : noSettingsFileHint(e, alias));
    }
}

namespace {

// Where init puts the alias's database, and what of it is new: for SQLite, the file and the
// folders above it that do not exist yet.
struct Place
{
    bool sqlite = false;
    QString path;
    QString folder;
    QStringList newFolders;
    bool newFile = false;
    // The desks' database and secrets: for the system's alias where the package's group
    // exists, only root and that group (the lookup helper) read them.
    bool system = false;
    std::optional<unsigned> desks;
    bool guarded = false;
};

Place placeOf(const engine::AliasSettings &settings)
{
    Place place;
    place.sqlite = settings.hasFile();
    place.path = place.sqlite ? settings.databasePath() : QString();
    place.folder = place.sqlite ? QFileInfo(place.path).absolutePath() : QString();
    place.newFolders = place.sqlite ? missingFolders(place.folder) : QStringList();
    place.newFile = place.sqlite && !QFileInfo::exists(place.path);
    place.system = systemAlias(settings);
    place.desks = deskGroupId();
    place.guarded = place.system && place.desks;
    return place;
}

// The modes of the new folders and file, whatever the umask made of them; before the first
// write, so that SQLite's journal takes the file's mode and owner too. Why a new file that was
// to be the group's is not, where it is not.
QString setNewModes(const Place &place)
{
    constexpr QFile::Permissions folderMode = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
        | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
    constexpr QFile::Permissions fileMode = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
    for (const QString &f : place.newFolders)
        QFile::setPermissions(f, folderMode);
    QString notGuarded;
    if (place.newFile && place.guarded) {
        notGuarded = guardFile(place.path);
        if (!notGuarded.isEmpty())
            QFile::setPermissions(place.path, QFile::ReadOwner | QFile::WriteOwner);
    } else if (place.newFile) {
        QFile::setPermissions(place.path, fileMode);
    }
    return notGuarded;
}

// What init made of the SQLite database's folders and file, or kept, and who may read them
// (`notGuarded`: why a new file is not the group's, where it was to be).
void sayFiles(const Place &place, const QString &notGuarded)
{
    const QString &path = place.path, &folder = place.folder;
    // The folders above may close the way to the database whatever the modes given here.
    const QString closed = place.guarded ? unreadableBecause(path, true, true) : deskUsersCannotRead(path);
    if (!place.newFolders.isEmpty())
        out(QStringLiteral("made the folder %1 (%2)%3")
                .arg(place.newFolders.join(QStringLiteral(", ")), modeText(folder),
                     closed.isEmpty() ? QStringLiteral(", which every user may enter") : QString()));
    else
        out(QStringLiteral("kept the folder %1 as it was (%2)").arg(folder, modeText(folder)));
    if (place.newFile && place.guarded && notGuarded.isEmpty())
        out(QStringLiteral("made the file %1 (%2), which only root and the group %3 read: the desks look up "
                           "through the lookup helper")
                .arg(path, ownerAndMode(path), QString::fromLatin1(DeskGroup)));
    else if (place.newFile)
        out(QStringLiteral("made the file %1 (%2)%3")
                .arg(path, modeText(path),
                     !notGuarded.isEmpty() || !closed.isEmpty() ? QString() : QStringLiteral(", which every user may read")));
    else
        out(QStringLiteral("kept the file %1 as it was (%2)").arg(path, ownerAndMode(path)));
    if (!notGuarded.isEmpty())
        out(QStringLiteral("warning: cannot give %1 to the group %2 (%3), so it is left to its owner alone and the "
                           "desks cannot log in: as root, run: chgrp %2 %1 && chmod 640 %1")
                .arg(path, QString::fromLatin1(DeskGroup), notGuarded));
    else if (place.guarded && !place.newFile) {
        if (const QString open = readableBeyondGroup(path); !open.isEmpty())
            out(QStringLiteral("warning: ") + open);
    } else if (place.system && !place.desks) {
        out(QStringLiteral("warning: %1 may be read by every desk user, and with it every student number: the "
                           "group %2 of the logingate package is missing. Install the package (its lookup helper "
                           "alone then reads the database for the desks), then as root run: chgrp %2 %1 && chmod "
                           "640 %1")
                .arg(path, QString::fromLatin1(DeskGroup)));
    }
    if (!closed.isEmpty())
        out(QStringLiteral("warning: ") + closed
            + (place.guarded ? QStringLiteral(": the lookup helper cannot reach the database, and every login meets 连接数据库出错！")
                             : QString()));
}

// Creates user_info where it does not exist, with the database file and its folders for
// SQLite; raises the engine's error where the database does.
int createTable(const engine::AliasSettings &settings, int waitSeconds)
{
    if (const auto refused = sqliteWriteRefusal(settings, true))
        return failed(refused->problem, refused->hint);
    const Place place = placeOf(settings);
    const engine::SqliteFiles before = Database::sqliteFiles(settings);
    if (!place.sqlite)
        guardServerSecrets(settings);
    if (place.newFile)
        createPrivately(place.path);
    Database db(settings, engine::Access::Create, waitSeconds);
    if (place.newFile)
        pauseAtCreated();
    const QString notGuarded = setNewModes(place);
    leaveWriteAheadLog(db);
    if (!db.columns(Database::UserTable)) {
        if (const auto refused = creationRefusal(db))
            return failed(refused->first, refused->second);
    }
    const bool created = db.createUserTable();
    reportRecovered(settings, before);
    if (created)
        out(QStringLiteral("created user_info in %1").arg(db.description()));
    else
        out(QStringLiteral("user_info already exists in %1; left untouched").arg(db.description()));
    if (place.sqlite)
        sayFiles(place, notGuarded);
    return Healthy;
}

} // namespace

} // namespace admin
