/*
 * Turns an engine::Error into plain text that tells an administrator what to change. askedHint is
 * the full path: askServer first collects what only the server can tell, then causeHint picks one
 * text by the error's cause, filled from the alias settings. The narrower hints test the error
 * themselves and return an empty string when it is not their case, so callers can try them
 * directly. Lookups of another alias, a service or the server's databases catch engine::Error and
 * fall back to a different or shorter text, so that the first error stays the one reported. No
 * state is kept between calls.
 */
#include "causes.h"

#include "output.h"
#include "writable.h"

#include "engine/database.h"

#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <pwd.h>
#include <unistd.h>
#endif

namespace admin {

namespace {

// The folder libpq's own Unix socket default is in, which a password file calls localhost.
constexpr char16_t DefaultSocketFolder[] = u"/var/run/postgresql";

// Goes by the effective user id, so under a set-user-id program the name is that of the user whose
// rights apply. The USER variable is the fallback where the platform is not Unix or the id has no
// account entry, and it may be empty.
QString osUserName()
{
#ifdef Q_OS_UNIX
    if (const passwd *pw = ::getpwuid(::geteuid()))
        return QString::fromLocal8Bit(pw->pw_name);
#endif
    return qEnvironmentVariable("USER");
}

// A field of a password file line: a colon or a backslash in it takes a backslash.
QString passwordFileField(QString text)
{
    // Backslashes must be doubled before colons are escaped. With a\b:c the first step gives
    // a\\b:c and the second a\\b\:c; in the other order the backslash put before the colon would
    // itself be doubled, and the colon would again end the field.
    text.replace(u'\\', QStringLiteral("\\\\"));
    text.replace(u':', QStringLiteral("\\:"));
    return text;
}

// The password file's lines for the alias, said in a hint.
QString matchingLines(const engine::AliasSettings &s)
{
    // An empty list means the alias's service could not be resolved; the hint then goes without
    // this part, since a guessed line would mislead.
    const QStringList lines = passwordFileLines(s);
    if (lines.isEmpty())
        return {};
    // The text starts with a semicolon because callers append it to a sentence of their own. The
    // parentheses around the choice let arg() fill whichever wording was taken.
    return (lines.size() == 1 ? QStringLiteral("; the line that matches is %1") : QStringLiteral("; the lines that match, one for each host, are %1"))
               .arg(lines.join(QStringLiteral(" and ")))
        + QStringLiteral(" (PASSWORD stands for the role's password)");
}

// Under the system file, the alias the login gate reads is the desks' own, whose role only
// reads: a command that writes goes through the administrator's alias, in the same file.
} // namespace

// The result is a tail to append to another hint, hence the leading full stop, and is empty where
// the advice does not apply. `writer` is the name of the writing command, and empty for a command
// that does not write.
QString administratorAlias(const engine::AliasSettings &s, const QString &writer)
{
    // All three must hold: a writing command, the default alias, and the system settings file. An
    // alias of the same name in another file is not the desks' own, so it gets no such advice.
    if (writer.isEmpty() || s.alias != DefaultAlias || s.file != engine::systemSettingsFile())
        return {};
    const QString admin = DefaultAlias + QStringLiteral("_admin");
    std::optional<engine::AliasSettings> other;
    // An error here, whatever its reason, leaves `other` empty and leads to the second text, which
    // explains how to set up the administrator's alias instead of naming one.
    try {
        other = engine::aliasFromFile(s.file, admin);
    } catch (const engine::Error &) {
    }
    // Each form keeps one %1 for the alias, filled further down. In the last form the writer and a
    // literal "%1" go in through one two-argument arg() call, which does not scan what it has
    // inserted: the writer "init" gives "logingate-db init %1", and later the alias takes that
    // place. Two chained arg() calls would not be equivalent if the writer held a place marker.
    const QString command = writer == u"import" ? QStringLiteral("logingate-db import FILE %1")
                          : writer == u"remove" ? QStringLiteral("logingate-db remove NAME... --alias %1")
                                                : QStringLiteral("logingate-db %1 %2").arg(writer, QStringLiteral("%1"));
    // The password file lines are those of the administrator's alias, not of `s`, because that is
    // the login the suggested command will use. An alias without a server has no such line, so the
    // fifth argument is then empty.
    if (other)
        return QStringLiteral(". [%1] is the alias of the login gate and of the desks' role, which only reads; "
                              "write as the administrator through [%2] of %3: %4, with its password in your own "
                              "~/.pgpass%5")
            .arg(DefaultAlias, admin, s.file, command.arg(admin),
                 other->hasServer() ? matchingLines(*other) : QString());
    return QStringLiteral(". [%1] is the alias of the login gate and of the desks' role, which only reads; "
                          "write as the administrator through an alias of your own beside it in %2, [%3] (driver, "
                          "host, dbname as [%1], user = the role that writes, and no password: it goes in your "
                          "own ~/.pgpass), then run %4")
        .arg(DefaultAlias, s.file, admin, command.arg(admin));
}

namespace {

// Tells two kinds of lock apart: readers that keep a write from finishing, and another writer.
// Everything but ReadLocked gets the writer's text, so callers must pass only lock errors:
// lockHint filters for them and causeHint comes here only from its two lock cases. `timeoutIn` is
// the closing clause on how long a command waits.
QString lockHintFor(const engine::Error &error, const QString &timeoutIn)
{
    const QString &path = error.file();
    const QString file = path.isEmpty() ? QStringLiteral("the file") : path;
    // Without a path there is no file to give fuser, so the whole parenthesis is left out, while
    // the sentence itself falls back to "the file".
    const QString who = path.isEmpty() ? QString() : QStringLiteral(" (fuser -v %1 names the programs that have it open)").arg(path);
    if (error.cause() == engine::Error::Cause::ReadLocked)
        return QStringLiteral("the file is not damaged: other programs read %1 and keep this write from finishing (a "
                              "sqlite3 shell or a database browser with a transaction or a query open, a backup that "
                              "copies it). Wait until they are done and run this again, or close them%2; %3")
            .arg(file, who, timeoutIn);
    return QStringLiteral("the file is not damaged: another program is writing %1 (a logingate-db import or remove, "
                          "a sqlite3 shell after BEGIN, a database browser with changes it has not written). Wait "
                          "until it is done and run this again, or end its write (COMMIT or ROLLBACK there) or "
                          "close it%2; %3")
        .arg(file, who, timeoutIn);
}

// Where the alias's servers are, as "host port N", one for each host of the list.
QStringList serverPlaces(const engine::AliasSettings &settings)
{
    // Starts as a copy of the settings so that a service that cannot be resolved still leaves the
    // alias's own host and port to report. passwordFileLines gives up in that case instead,
    // because a line built from half the settings would be wrong.
    engine::AliasSettings s = settings;
    try {
        s = engine::Database::withService(settings);
    } catch (const engine::Error &) {
    }
    // The first port of the list stands in for a server that has none of its own; with no port set
    // at all it is 5432, PostgreSQL's default.
    const QString port = s.list(QStringLiteral("port")).value(0, QStringLiteral("5432"));
    std::vector<engine::AliasSettings::Server> servers = s.servers();
    // No host given still means one place to connect to. The blank entry makes the loop run once
    // and yield the default socket folder, so the result has at least one element, which
    // notListeningHint relies on.
    if (servers.empty())
        servers.push_back({});
    QStringList places;
    for (const engine::AliasSettings::Server &server : servers) {
        // Shows the address alone where there is no name, the name alone where there is no
        // address, and otherwise the name with the address in brackets.
        QString host = server.host.isEmpty()      ? server.address
                     : server.address.isEmpty()   ? server.host
                                                  : QStringLiteral("%1 (%2)").arg(server.host, server.address);
        if (host.isEmpty())
            host = QString::fromUtf16(DefaultSocketFolder);
        const QString place = QStringLiteral("%1 port %2").arg(host, server.port.isEmpty() ? port : server.port);
        // The same host and port listed twice is named once, in the order of first appearance.
        if (!places.contains(place))
            places << place;
    }
    return places;
}

// A passfile in the settings replaces the user's own file. The result is meant for reading in a
// hint, not for opening: the default is a description, not a path.
QString passwordFile(const engine::AliasSettings &s)
{
    return s.value(QStringLiteral("passfile")) ? s.filePath(QStringLiteral("passfile"))
                                               : QStringLiteral("~/.pgpass of the user running the program");
}

} // namespace

// Builds ready lines in the order host:port:database:user:password, with the word PASSWORD in the
// last field so that no secret is shown. The defaults follow libpq's: with no host, port or dbname
// and the user desk, the result is the single line localhost:5432:desk:desk:PASSWORD.
QStringList passwordFileLines(const engine::AliasSettings &settings)
{
    engine::AliasSettings s = settings;
    try {
        // The service has to be merged in first, since it may supply the host, port, user or
        // database that the line must match.
        s = engine::Database::withService(settings);
    } catch (const engine::Error &) {
        return {};   // the service is not there: said by its own error
    }
    const QString port = s.list(QStringLiteral("port")).value(0, QStringLiteral("5432"));
    const QString user = s.valueOr(QStringLiteral("user"), osUserName());
    // The database falls back to the user, so the user has to be settled before it.
    const QString database = s.valueOr(QStringLiteral("dbname"), user);
    std::vector<engine::AliasSettings::Server> servers = s.servers();
    // With no host set, one blank server still gives a line, the one for localhost.
    if (servers.empty())
        servers.push_back({});
    QStringList lines;
    for (const engine::AliasSettings::Server &server : servers) {
        // libpq matches the host as the settings give it (the name, not the address it found),
        // hostaddr where there is no host, and localhost for its default socket.
        QString host = !server.host.isEmpty() ? server.host : server.address;
        if (host.isEmpty() || host == QStringView(DefaultSocketFolder))
            host = QStringLiteral("localhost");
        // Each field is escaped before the join, so the only bare colons are the separators: a
        // database a:b becomes a\:b and the line still has five fields.
        const QString line = QStringList{passwordFileField(host), passwordFileField(server.port.isEmpty() ? port : server.port),
                                         passwordFileField(database), passwordFileField(user), QStringLiteral("PASSWORD")}
                                 .join(u':');
        // Servers that differ only in their address give the same line when they share a name and
        // port, and one line serves them both.
        if (!lines.contains(line))
            lines << line;
    }
    return lines;
}

// Applies when the settings are the desks' alias itself, or when `role` is the user that alias
// names, so an alias of another name that logs in as the same role is caught too. Otherwise the
// result is empty. The advice steers towards the administrator's alias, so that the desks' role is
// not granted more rights to make a write succeed.
QString desksRoleWriteHint(const engine::AliasSettings &settings, const QString &role, const QString &writer)
{
    const QString system = engine::systemSettingsFile();
    std::optional<engine::AliasSettings> desks, admin;
    try {
        // A settings file that cannot be read, or has no such alias, leaves `desks` empty; the
        // role can then match only through the alias test below.
        desks = engine::aliasFromFile(system, DefaultAlias);
    } catch (const engine::Error &) {
    }
    const QString desksUser = desks ? desks->valueOr(QStringLiteral("user"), QString()) : QString();
    const bool desksAlias = settings.alias == DefaultAlias && settings.file == system;
    // The emptiness test keeps an unset user from equalling an empty `role`, which would otherwise
    // pass as the desks' role.
    if (!desksAlias && (desksUser.isEmpty() || desksUser != role))
        return {};
    const QString adminName = DefaultAlias + QStringLiteral("_admin");
    try {
        admin = engine::aliasFromFile(system, adminName);
    } catch (const engine::Error &) {
    }
    // The %1 stays open here because the two texts below fill it differently: with the
    // administrator alias's name where that alias is usable, and with the word ALIAS where the
    // reader must choose one.
    const QString command = writer == u"remove" ? QStringLiteral("logingate-db remove NAME... --alias %1")
                                                : QStringLiteral("logingate-db import FILE %1");
    const QString head = QStringLiteral("%1 is the desks' role, which only reads: give it nothing more; ").arg(role);
    // An administrator alias that logs in as this same role would meet the same refusal, so it is
    // not recommended and the general text is used. One that sets no user is compared as an empty
    // name and so differs from a named role.
    if (admin && admin->valueOr(QStringLiteral("user"), QString()) != role)
        return head + QStringLiteral("write as the administrator through [%1] of %2: %3%4")
                          .arg(adminName, system, command.arg(adminName),
                               admin->hasServer() ? matchingLines(*admin) : QString());
    return head + QStringLiteral("write as the administrator through an alias whose user may write, named as ALIAS (%1), "
                                 "such as [%2] beside [%3] in %4 (driver, host, dbname as [%3], user = the role that "
                                 "writes, and no password: it goes in your own ~/.pgpass)")
                      .arg(command.arg(QStringLiteral("ALIAS")), adminName, DefaultAlias, system);
}

// For callers that have the error but no alias settings: the waiting time is described in words.
// lockedFileHint gives the same advice with the actual seconds and the settings file.
QString lockHint(const engine::Error &error)
{
    if (error.cause() != engine::Error::Cause::WriteLocked && error.cause() != engine::Error::Cause::ReadLocked)
        return {};
    return lockHintFor(error, QStringLiteral("a command waits for it up to the alias's connect_timeout"));
}

// SQLSTATE 57014 is PostgreSQL's query_canceled, reported among other things when a statement
// timeout ends a statement. Deadline covers a wait that ran out without such an answer from the
// server.
bool heldByLock(const engine::Error &error)
{
    return error.sqlState() == u"57014" || error.cause() == engine::Error::Cause::Deadline;
}

// Meant for a failure after the connection was made. causeHint reads the same Deadline cause as no
// server having answered, so the caller has to know which stage it was in and pick between the
// two.
QString lockHeldHint(const engine::Error &error)
{
    if (!heldByLock(error))
        return {};
    return QStringLiteral("the server took the connection and did not finish the statement in time: most often another "
                          "session holds a lock on user_info (a LOCK TABLE, a transaction left open after it changed "
                          "the table, an ALTER TABLE or VACUUM FULL), for which every read and write of it waits. As a "
                          "superuser, SELECT pid, mode, granted, pg_blocking_pids(pid) FROM pg_locks WHERE relation = "
                          "'user_info'::regclass names the sessions (pg_stat_activity says whose); end that transaction, "
                          "or that session with pg_terminate_backend(pid), then run this again");
}

// Takes the alias's name and not its settings, because without a settings file there are none to
// pass.
QString noSettingsFileHint(const engine::Error &error, const QString &alias)
{
    if (error.cause() != engine::Error::Cause::NoSettingsFile)
        return {};
    return QStringLiteral("no settings file exists yet: create ~/.config/logingate/aliases.ini with a [%1] section "
                          "(driver sqlite and a path, or driver postgresql and its server; the README's \"The database "
                          "alias\" shows both), or point LOGINGATE_ALIASES at a settings file; in the source tree, "
                          "scripts/run starts the window on a demo database without one")
        .arg(alias);
}

// The cause is tested here as well as in causeHint's switch, so a caller can pass an error of
// another kind and get an empty string back.
QString lostConnectionHint(const engine::Error &error, const QString &alias)
{
    if (error.cause() != engine::Error::Cause::ConnectionLost)
        return {};
    return QStringLiteral("the connection to the server ended in the middle of the work, not because of a row: the "
                          "server stopped, crashed or ended the session, or the network between dropped it. \"logingate-db "
                          "check %1\" says what each host of the list answers now; run this again once a host takes "
                          "writes (its log says why the connection ended)")
        .arg(alias);
}

// Here the pooler accepted the client, and it is the pooler's own login to the server that was
// refused; poolerRefusedHint is for a pooler that turned the client itself away. The single arg()
// call fills every %1, so the role's name also lands inside the sample auth_file line and the
// query.
QString poolerLoginHint(const engine::AliasSettings &s)
{
    const QString user = s.valueOr(QStringLiteral("user"), QStringLiteral("(the default)"));
    return QStringLiteral("the connection pooler (PgBouncer) took the login and cannot log in to its own server as "
                          "user %1: its server is up and refuses the pooler, not the desks, so starting or promoting "
                          "a server mends nothing. The secret the pooler holds for the role, its line in the "
                          "auth_file or what its auth_query reads, must be the SCRAM secret the server holds (\"%1\" "
                          "\"SCRAM-SHA-256$...\", as a superuser reads it on the primary: SELECT rolname, rolpassword "
                          "FROM pg_authid WHERE rolname = '%1'), not an md5 one (\"wrong password type\"); and the "
                          "server must let the pooler log in as that role to that database (pg_hba.conf; the "
                          "server's log and the pooler's say which). Then reload the pooler (RELOAD on its console)")
        .arg(user);
}

// `which` names the pooler that refused. Pass an empty string where it is not known which host of
// the list it was, as readOnlyServerHint does.
QString poolerLoginFailingHint(const QString &which)
{
    return QStringLiteral("%1 refused with \"server login has been failing\": its own login to the server behind it "
                          "failed, and PgBouncer then refuses every login for server_login_retry (15 s by default), "
                          "also once that server is back. See whether that server is up (psql to it directly, or its "
                          "log): if it is, run this again in a moment (or RECONNECT on the pooler's console); if it "
                          "is down, that server is what to bring back. Promote a standby only once the primary is "
                          "lost for good (two primaries split the cluster)")
        .arg(which.isEmpty() ? QStringLiteral("a connection pooler of the list") : QStringLiteral("the connection pooler ") + which);
}

// Kept apart from causeHint so that composing a hint does not by itself query the server. For
// causes other than NoDatabase the facts come back unset and nothing is asked.
ServerFacts askServer(const engine::Error &error, const engine::AliasSettings &settings)
{
    ServerFacts facts;
    if (error.cause() != engine::Error::Cause::NoDatabase)
        return facts;
    try {
        // The result has three states that noDatabaseHint tells apart: unset when the question
        // failed, an empty list when the server has no other spelling, and a list of names when it
        // has.
        facts.otherSpellings = engine::Database::otherSpellings(settings);
    } catch (const engine::Error &) {
        // The role may not reach the server's own databases (pg_hba.conf, or a password-file
        // line for this database only): the hint does without the list.
    }
    return facts;
}

QString askedHint(const engine::Error &error, const engine::AliasSettings &settings, const QString &writer)
{
    return causeHint(error, settings, askServer(error, settings), writer);
}

namespace {

// The hints of causeHint, one for each cause that needs more than a line: what to change, for
// the alias `s`.

QString lockedFileHint(const engine::Error &error, const engine::AliasSettings &s)
{
    // The seconds go in as %1 first and the settings file then takes %2, the lowest place left.
    // The finished clause is passed on as an argument, so the outer text does not treat its
    // content as place markers.
    return lockHintFor(error, QStringLiteral("each command, and each login at a desk, waits up to "
                                             "connect_timeout (%1 s) for it, which %2 may raise")
                                  .arg(s.connectTimeout())
                                  .arg(s.file));
}

QString deadlineHint(const engine::AliasSettings &s)
{
    return QStringLiteral("no server answered within the bound: a host of the list that takes the connection "
                          "and then says nothing (a stopped server, a pooler that has lost its server, a firewall that drops packets) holds each "
                          "lookup for its share of connect_timeout (%1 s); a host that is down refuses at once")
        .arg(s.connectTimeout());
}

QString busyHint(const engine::AliasSettings &s)
{
    return QStringLiteral("too many connections: every connection slot the server has for this role (its "
                          "max_connections, less superuser_reserved_connections), or every client a pooler takes "
                          "(PgBouncer's max_client_conn), stayed taken for the %1 s of connect_timeout, or the "
                          "server was starting up all that time; its limit cannot be read without a free slot. "
                          "Raise the limit, put PgBouncer before the server, or raise connect_timeout in %2 so that "
                          "desks wait longer")
        .arg(s.connectTimeout())
        .arg(s.file);
}

QString startupParameterHint()
{
    return QStringLiteral("the connection pooler refused a startup parameter: the engine sends only "
                          "client_encoding and application_name, which PgBouncer takes as it comes; an options "
                          "or other setting of the service (pg_service.conf) is the likely one. Remove it, or "
                          "name the parameter in ignore_startup_parameters of pgbouncer.ini");
}

// Reads the alias's own settings without merging the service, so an sslmode that is not set there
// is shown as coming from the service. noRootCertificateHint does the same.
QString noTlsHint(const engine::AliasSettings &s)
{
    return QStringLiteral("sslmode = %1 asks for an encrypted connection, and the server offers none: on a "
                          "PostgreSQL server, turn ssl on in its postgresql.conf (with its certificate); on "
                          "PgBouncer, which offers none in its stock pgbouncer.ini, set client_tls_sslmode, "
                          "client_tls_key_file and client_tls_cert_file there; or lower sslmode in %2")
        .arg(s.valueOr(QStringLiteral("sslmode"), QStringLiteral("(from the service)")), s.file);
}

// An unset sslrootcert is reported with libpq's default path, so the reader learns which file was
// consulted either way.
QString certificateAuthorityHint(const engine::AliasSettings &s)
{
    return QStringLiteral("the server's certificate is not signed by the authority in sslrootcert (%1): name "
                          "the certificate of the authority that signed it in sslrootcert in %2")
        .arg(s.value(QStringLiteral("sslrootcert")) ? s.filePath(QStringLiteral("sslrootcert"))
                                                    : QStringLiteral("not set: ~/.postgresql/root.crt"),
             s.file);
}

QString certificateNameHint(const engine::AliasSettings &s)
{
    return QStringLiteral("the server's certificate is issued for another host name than the settings give "
                          "(%1), which verify-full checks: name the server in host in %2 as its certificate "
                          "does (with hostaddr for its address), or issue it a certificate for that name")
        .arg(s.valueOr(QStringLiteral("host"), QStringLiteral("not set")), s.file);
}

QString noRootCertificateHint(const engine::AliasSettings &s)
{
    return QStringLiteral("sslmode = %1 checks the server's certificate against an authority, and none is "
                          "named: set sslrootcert in %2 to the certificate of the authority that signed the "
                          "server's (libpq's default, ~/.postgresql/root.crt, is not there)")
        .arg(s.valueOr(QStringLiteral("sslmode"), QStringLiteral("(from the service)")), s.file);
}

// The arg() call binds to the literal before the additions are made, so a percent sign in the
// appended lines or the administrator's advice is left as it is. The order also matters for
// reading: the first tail continues the sentence after a semicolon, the second opens a new one.
QString noPasswordHint(const engine::AliasSettings &s, const QString &writer)
{
    return QStringLiteral("no password was found: the settings hold none, and the password file (%1) has no line "
                          "hostname:port:database:username:password for this server (* matches any value)")
               .arg(passwordFile(s))
        + matchingLines(s) + administratorAlias(s, writer);
}

QString noPasswordFileHint(const engine::AliasSettings &s, const QString &writer)
{
    return QStringLiteral("no password was found: the settings hold none, and there is no password file (%1): "
                          "create it, with a line hostname:port:database:username:password, readable by its "
                          "owner only (chmod 600)")
               .arg(passwordFile(s))
        + matchingLines(s) + administratorAlias(s, writer);
}

// Leaves out the matching lines that its neighbours append: adding a line does not help a user who
// may not read the file, so the advice is to change who runs the command.
QString passwordFileUnreadableHint(const engine::AliasSettings &s, const QString &writer)
{
    return QStringLiteral("no password was found: the user running the program may not read the password file "
                          "(%1). The desks' role's passfile is for root and the lookup helper alone (owner root, "
                          "group logingate, mode 640), never for a desk user: run the command as the "
                          "administrator, as root or through the administrator's own alias")
               .arg(passwordFile(s))
        + administratorAlias(s, writer);
}

// The special text needs a passfile that lies in the system settings file's own folder or below
// it. Both paths are made absolute first, and the added slash keeps a folder that merely shares
// the prefix from matching: for settings in /etc/x, the file /etc/x/pass matches and /etc/xy/pass
// does not.
QString passwordFileOpenHint(const engine::AliasSettings &s)
{
    // The desks' passfile under /etc is read by the lookup helper through its group: chmod
    // 600 alone would shut the helper out, and every desk with it.
    if (const QString path = s.filePath(QStringLiteral("passfile")); !path.isEmpty() && s.file == engine::systemSettingsFile()
        && QFileInfo(path).absoluteFilePath().startsWith(QFileInfo(s.file).absolutePath() + u'/'))
        return QStringLiteral("no password was found: a password file that others may read is passed over (%1); it "
                              "is the desks' role's, which the lookup helper reads through its group: give it to root "
                              "and that group, as root: chown root:logingate %1 && chmod 640 %1")
            .arg(path);
    // Reached for a passfile elsewhere, an alias from another settings file, or no passfile set;
    // it gives both ways to put the permissions right, since the file's role is not known here.
    return QStringLiteral("no password was found: a password file that others, or a group, may read is passed "
                          "over (%1), unless it is root's and only its group may read it: make it readable by "
                          "its owner only (chmod 600), or, for the desks' role, give it to root and the lookup "
                          "helper's group (chown root:logingate, chmod 640)")
        .arg(passwordFile(s));
}

QString passwordRefusedHint(const engine::AliasSettings &s)
{
    return QStringLiteral("the server refused the password of user %1: correct it in %2 (or its line in the "
                          "password file), or set the role's password on the server (ALTER ROLE ... PASSWORD)")
        .arg(s.valueOr(QStringLiteral("user"), QStringLiteral("(the default)")), s.file);
}

// The error's details split two cases: a failed password lookup points at the pooler's auth_user
// and auth_query, while a plain refusal may also be a wrong password, so that text names the
// settings file too.
QString poolerRefusedHint(const engine::Error &error, const engine::AliasSettings &s)
{
    const QString user = s.valueOr(QStringLiteral("user"), QStringLiteral("(the default)"));
    if (error.details().poolerAuthQuery)
        return QStringLiteral("the connection pooler (PgBouncer) could not find the password of user %1: its "
                              "auth_query failed or found no row for the role (auth_user cannot log in to the "
                              "server, the query is wrong, or the role is not there or may not log in). Check "
                              "auth_user and auth_query in pgbouncer.ini and the pooler's log, or give the role "
                              "its line in the auth_file")
            .arg(user);
    return QStringLiteral("the connection pooler (PgBouncer) refused the login of user %1: it checks the password "
                          "itself, against the role's line in its auth_file or what its auth_query reads from the "
                          "server. Give the role its line in auth_file (\"%1\" \"SCRAM-SHA-256$...\", the secret as a "
                          "superuser reads it on the primary: SELECT rolname, rolpassword FROM pg_authid WHERE "
                          "rolname = '%1'), or check auth_user and auth_query in pgbouncer.ini; where the role is "
                          "there, correct the password in %2 (or its line in the password file)")
        .arg(user, s.file);
}

QString notListeningHint(const engine::AliasSettings &s)
{
    const QStringList places = serverPlaces(s);
    // A single place is named directly; several are wrapped as "any host of the list (a port 1, b
    // port 2)", because the refusal then concerns the whole list.
    return QStringLiteral("nothing listens at %1: the connection was refused before any server answered, so "
                          "nothing of the role or its password was asked yet. Start the server there (or its "
                          "connection pooler), or, if it runs elsewhere, check host and port in %2")
        .arg(places.size() == 1 ? places.front()
                                : QStringLiteral("any host of the list (%1)").arg(places.join(QStringLiteral(", "))),
             s.file);
}

QString noDatabaseHint(const engine::AliasSettings &s, const ServerFacts &facts)
{
    // `listed` keeps "asked, and found none" apart from "could not ask", which value_or would
    // otherwise merge into the same empty list. The closing text says which of the two it was.
    const bool listed = facts.otherSpellings.has_value();
    const QStringList others = facts.otherSpellings.value_or(QStringList());
    // The join supplies the inner quotes and the two added characters the outer ones: App and APP
    // come out as "App", "APP". Creating a database is not offered here, since a misspelt dbname
    // is the likelier reason.
    if (!others.isEmpty())
        return QStringLiteral("the server has no database \"%1\", but it has %2: database names are "
                              "case-sensitive; correct dbname in %3")
            .arg(s.valueOr(QStringLiteral("dbname"), {}), u'"' + others.join(QStringLiteral("\", \"")) + u'"', s.file);
    return QStringLiteral("the server has no database \"%1\" (database names are case-sensitive%2): correct "
                          "dbname in %3, or create the database (createdb)")
        .arg(s.valueOr(QStringLiteral("dbname"), {}),
             listed ? QStringLiteral(", and it has none of another case")
                    : QStringLiteral("; whether it has one of another case could not be read, as this role "
                                     "cannot connect to the server's postgres database: psql -l lists them"),
             s.file);
}

QString noServiceHint(const engine::AliasSettings &s)
{
    const QString name = s.valueOr(QStringLiteral("service"), {});
    const QStringList files = engine::Database::serviceFiles(s.guarded);
    return QStringLiteral("no [%1] section in %2, the service files the engine reads (PGSERVICEFILE and "
                          "PGSYSCONFDIR are not): correct service in %3, or add the section to one of them")
        .arg(name, files.join(QStringLiteral(" or ")), s.file);
}

// Chooses among three texts by the number of hosts and by whether a pooler reported failing
// logins. A single host gets the last text whatever the pooler said, as there is no list to speak
// of.
QString readOnlyServerHint(const engine::Error &error, const engine::AliasSettings &s)
{
    // A pooler's refusal says nothing of whether the server behind it is up.
    if (s.servers().size() > 1 && error.details().poolerLoginFailing)
        return QStringLiteral("the primary did not answer: no host of the list in %1 took writes, and init and "
                              "import write only to one that does, whatever target_session_attrs says; ")
                   .arg(s.file)
            + poolerLoginFailingHint({}) + QStringLiteral("; \"logingate-db check\" says what each host answers");
    // Must come after the pooler test, which is the narrower case: this text tells the reader to
    // start the primary, which may already be running behind a pooler that is still refusing
    // logins.
    if (s.servers().size() > 1)
        return QStringLiteral("the primary did not answer: no host of the list in %1 took writes, and init and "
                              "import write only to one that does, whatever target_session_attrs says; start the "
                              "primary, or promote a standby only once the primary is lost for good (two "
                              "primaries split the cluster); \"logingate-db check\" says what each host answers")
            .arg(s.file);
    return QStringLiteral("the server that answered takes no writes (a standby in recovery, or a read-only "
                          "session): init and import need the primary. Name it in host in %1; they ask the "
                          "list for a host that takes writes, whatever target_session_attrs says")
        .arg(s.file);
}

// An unset target_session_attrs is shown as any, libpq's default.
QString sessionAttrsHint(const engine::AliasSettings &s)
{
    return QStringLiteral("no host of the list answered as target_session_attrs = %1 asks: those that answered "
                          "are of the other kind, and the host it asks for did not answer; start that host, or "
                          "choose prefer-standby or any in %2")
        .arg(s.valueOr(QStringLiteral("target_session_attrs"), QStringLiteral("any")), s.file);
}

} // namespace

// Does no server query of its own: what it knows of the server comes in through `facts`. An empty
// result means there is no advice to add to the error. `writer` matters only to the password
// causes that may point to the administrator's alias.
QString causeHint(const engine::Error &error, const engine::AliasSettings &s, const ServerFacts &facts, const QString &writer)
{
    using Cause = engine::Error::Cause;
    // There is no default label, so a compiler that warns of unhandled enumerators can point here
    // when a cause is added. Such a cause would otherwise pass silently to the empty string at the
    // end.
    switch (error.cause()) {
    case Cause::Other:
        // SQLite calls a folder a file it cannot open; what to change is the path.
        if (const auto folder = folderAsDatabase(s))
            return folder->hint;
        return {};
    case Cause::RowRefused:
    case Cause::CommitUnknown:
    // What to install is check's to say, where it connects.
    case Cause::NoClientLibrary:
        return {};
    case Cause::ConnectionLost:
        return lostConnectionHint(error, s.alias);
    case Cause::NoSettingsFile:
        return noSettingsFileHint(error, s.alias);
    case Cause::WriteLocked:
    case Cause::ReadLocked:
        return lockedFileHint(error, s);
    case Cause::Deadline:
        return deadlineHint(s);
    case Cause::Busy:
        return busyHint(s);
    case Cause::StartupParameter:
        return startupParameterHint();
    case Cause::NoTls:
        return noTlsHint(s);
    case Cause::CertificateAuthority:
        return certificateAuthorityHint(s);
    case Cause::CertificateName:
        return certificateNameHint(s);
    case Cause::NoRootCertificate:
        return noRootCertificateHint(s);
    case Cause::NoPassword:
        return noPasswordHint(s, writer);
    case Cause::NoPasswordFile:
        return noPasswordFileHint(s, writer);
    case Cause::PasswordFileUnreadable:
        return passwordFileUnreadableHint(s, writer);
    case Cause::PasswordFileOpen:
        return passwordFileOpenHint(s);
    case Cause::PasswordRefused:
        return passwordRefusedHint(s);
    case Cause::PoolerRefused:
        return poolerRefusedHint(error, s);
    case Cause::PoolerLogin:
        return poolerLoginHint(s);
    case Cause::NotListening:
        return notListeningHint(s);
    // The only case that uses `facts`. With unset facts the hint says that other spellings could
    // not be read, so callers wanting the full answer should come through askedHint.
    case Cause::NoDatabase:
        return noDatabaseHint(s, facts);
    case Cause::NoService:
        return noServiceHint(s);
    case Cause::ReadOnlyServer:
        return readOnlyServerHint(error, s);
    case Cause::SessionAttrs:
        return sessionAttrsHint(s);
    }
    return {};
}

} // namespace admin
