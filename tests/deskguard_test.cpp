// Who may read the desks' secrets, from the unprivileged side: logingate-db init and check on
// an alias of /etc/logingate/aliases.ini (in a mount namespace of the test's own, where the
// package's group logingate is made), and a desk user (nobody, outside that group) trying to
// read what init made.

#include "fixtures.h"
#include "toolrun.h"
#include "writable.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <grp.h>
#include <unistd.h>

namespace {

void write(const QString &path, const QString &text)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(text.toUtf8());
}

// A shell script run as root with `etc` as /etc/logingate, and, with `group`, the group
// logingate made as the package makes it. Its arguments follow the script.
ToolRun asRoot(const QString &etc, bool group, const QString &script, const QStringList &args)
{
    QStringList command = {QStringLiteral(LOGINGATE_SYSTEM_SETTINGS), etc, QStringLiteral("bash"), QStringLiteral("-c"),
                           QStringLiteral("set -u\n") + script, QStringLiteral("script")};
    command += args;
    if (group)
        command = QStringList{QStringLiteral(LOGINGATE_DESK_GROUP), QStringLiteral("bash")} + command;
    return run(QStringLiteral("bash"), command, {QStringLiteral("LOGINGATE_ALIASES="), QStringLiteral("HOME=/nonexistent")});
}

// As a desk user: nobody, in no group but its own.
const QString Desk = QStringLiteral("desk() { setpriv --reuid=65534 --regid=65534 --clear-groups \"$@\"; }\n");

bool skipUnlessRoot()
{
    if (::geteuid() == 0)
        return false;
    if (qEnvironmentVariable("CI") == u"true")
        ADD_FAILURE() << "CI runs as root, which these tests need";
    return true;
}

class DeskGuard : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        // The way to the database stays open to every user: its own modes alone guard it.
        ASSERT_TRUE(QFile::setPermissions(m_dir.path(), QFile::permissions(m_dir.path()) | QFile::ReadOther | QFile::ExeOther
                                                            | QFile::ReadGroup | QFile::ExeGroup));
        ASSERT_TRUE(QDir().mkpath(etc()));
        write(roster(), QStringLiteral("姓名,学生证号,等级\nalice,Secret01,2\nbob,Bob-2027,1\n"));
    }
    QString etc() const { return m_dir.filePath(QStringLiteral("etc")); }
    QString db() const { return m_dir.filePath(QStringLiteral("lib/logingate/book.db")); }
    QString roster() const { return m_dir.filePath(QStringLiteral("roster.csv")); }
    void lockedSqlite(const QString &more = {})
    {
        write(etc() + QStringLiteral("/aliases.ini"),
              QStringLiteral("[logingate]\nuser_settings = ignore\n\n[book]\ndriver = sqlite\npath = %1\n").arg(db()) + more);
    }
    QTemporaryDir m_dir;
};

} // namespace

// A mode as ls -l shows it: set-user-id, set-group-id and sticky in the place of the x they go
// with, lower case over an x, upper case where there is none.
TEST(ModeText, ShowsTheSpecialBitsAsLsDoes)
{
    const std::pair<unsigned, const char *> cases[] = {
        {0100755, "-rwxr-xr-x"}, {0106755, "-rwsr-sr-x"}, {0102711, "-rwx--s--x"}, {0104644, "-rwSr--r--"},
        {0102640, "-rw-r-S---"}, {0041777, "drwxrwxrwt"}, {0041770, "drwxrwx--T"}, {0107000, "---S--S--T"},
        {0040000, "d---------"},
    };
    for (const auto &[mode, text] : cases)
        EXPECT_EQ(admin::modeText(mode).toStdString(), text) << std::oct << mode;
}

// With the package's group, init makes the desks' file root:logingate 640 whatever the umask,
// the folders 755; an import as root keeps it so; a desk user cannot read it with sqlite3 or
// through the tool, and check and why tell that user it is guarded instead of failing to open it.
TEST_F(DeskGuard, InitGivesTheDesksFileToTheGroupAlone)
{
    if (skipUnlessRoot())
        GTEST_SKIP() << "needs root";
    lockedSqlite();
    const ToolRun r = asRoot(etc(), true, Desk + QStringLiteral(R"(
db=$1 tool=$2 roster=$3
umask 077; "$tool" init; echo "init status $?"
stat -c 'mode %U:%G %a %n' "$db" "${db%/*}" "${db%/*/*}"
umask 000; "$tool" import "$roster"; echo "import status $?"
stat -c 'mode %U:%G %a %n' "$db"
desk sqlite3 -readonly "$db" 'SELECT * FROM user_info'; echo "sqlite3 status $?"
desk "$tool" export /tmp/nobody-export.csv; echo "export status $?"
desk "$tool" import "$roster"; echo "desk import status $?"
desk "$tool" remove alice; echo "desk remove status $?"
desk "$tool" recover; echo "desk recover status $?"
desk "$tool" check; echo "desk check status $?"
desk "$tool" why alice; echo "desk why status $?"
"$tool" check; echo "root check status $?"
)"), {db(), QStringLiteral(LOGINGATE_DB), roster()});
    if (r.status == 77)
        GTEST_SKIP() << r.err.toStdString();
    const QString out = r.all();
    SCOPED_TRACE(out.toStdString());
    for (const QString &line : {
             QStringLiteral("init status 0"),
             QStringLiteral("made the file %1 (root:logingate 0640 (-rw-r-----)), which only root and the group logingate "
                            "read: the desks look up through the lookup helper").arg(db()),
             QStringLiteral("mode root:logingate 640 %1").arg(db()),
             QStringLiteral("mode root:root 755 %1").arg(QFileInfo(db()).absolutePath()),
             QStringLiteral("import status 0"),
             QStringLiteral("sqlite3 status 1"),
             QStringLiteral("export status 1"),
             QStringLiteral("desk import status 1"),
             QStringLiteral("desk remove status 1"),
             QStringLiteral("desk recover status 1"),
             QStringLiteral("guarded   %1 (path, root:logingate 0640 (-rw-r-----)): only root and the group logingate may "
                            "read the roster, and the login window reads it through the lookup helper alone").arg(db()),
             QStringLiteral("problem: the user nobody cannot check the database of this alias: it is guarded from desk users"),
             QStringLiteral("hint: ask the administrator to run \"logingate-db check book\" as root, who may read it"),
             QStringLiteral("result: not checked: this user may not read the database, as a desk user should not"),
             QStringLiteral("desk check status 1"),
             QStringLiteral("hint: ask the administrator to run logingate-db why \"alice\" book as root, who may read it"),
             QStringLiteral("desk why status 1"),
             QStringLiteral("root check status 0"),
         })
        EXPECT_TRUE(out.contains(line + u'\n')) << line.toStdString();
    // The tool's writes, an export and a recovery tried by a desk user say that the database is
    // guarded and who may, as check does; never SQLite's bare failure to open it.
    for (const auto &[command, verb] : {std::pair("import", "write"), std::pair("remove", "write"), std::pair("export", "read"),
                                        std::pair("recover", "write")}) {
        const QString c = QString::fromLatin1(command);
        EXPECT_TRUE(out.contains(QStringLiteral("logingate-db %1: the user nobody cannot %2 the database %3 (root:logingate 0640 "
                                                "(-rw-r-----)): it is guarded from desk users, only root and the group logingate "
                                                "may read the roster, and the login window reads it through the lookup helper alone\n")
                                     .arg(c, QString::fromLatin1(verb), db())))
            << command;
        EXPECT_TRUE(out.contains(QStringLiteral("logingate-db %1: hint: run \"logingate-db %1\" as the administrator (root), who "
                                                "may read and write it\n").arg(c)))
            << command;
    }
    EXPECT_FALSE(out.contains(QStringLiteral("cannot open SQLite database"))) << "SQLite's bare failure";
    EXPECT_FALSE(out.contains(QStringLiteral("nothing to recover"))) << "a recovery that did not look";
    // Twice: after init and after the import, whose journal took the file's owner and mode.
    EXPECT_EQ(out.count(QStringLiteral("mode root:logingate 640 ") + db()), 2);
    EXPECT_TRUE(out.contains(QStringLiteral("/libexec/logingate/logingate-verify is "))) << "the helper's state";
    EXPECT_FALSE(out.contains(QStringLiteral("Secret01")) || out.contains(QStringLiteral("Bob-2027")));
    EXPECT_FALSE(out.contains(QStringLiteral("unable to open database file\nhint")));
    // Root's check finds nothing a desk user may read.
    EXPECT_FALSE(out.contains(QStringLiteral("a desk user may read"))) << "a warning on a guarded file";
}

// Under the lock, a desks' database without user_info is made through the administrator's alias
// beside [book], where there is one: check names init with it.
TEST_F(DeskGuard, CheckNamesTheAdministratorsAliasForInit)
{
    if (skipUnlessRoot())
        GTEST_SKIP() << "needs root";
    lockedSqlite(QStringLiteral("\n[book_admin]\ndriver = sqlite\npath = %1\n").arg(db()));
    const ToolRun r = asRoot(etc(), true, QStringLiteral("mkdir -p \"${2%/*}\" && sqlite3 \"$2\" 'CREATE TABLE other(a)' && \"$1\" check"),
                             {QStringLiteral(LOGINGATE_DB), db()});
    if (r.status == 77)
        GTEST_SKIP() << r.err.toStdString();
    EXPECT_EQ(r.status, 1) << r.all().toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("run \"logingate-db init book_admin\" to create it"))) << r.all().toStdString();
    EXPECT_FALSE(r.out.contains(QStringLiteral("init book\""))) << r.all().toStdString();
}

// A file that was there keeps its mode: init says what it found and how to guard it, check
// warns; without the group, init says that every desk user may read every student number.
TEST_F(DeskGuard, AFileReadableByTheDesksIsNamedWithItsMend)
{
    if (skipUnlessRoot())
        GTEST_SKIP() << "needs root";
    lockedSqlite(QStringLiteral("\n[other]\ndriver = postgresql\nhost = 127.0.0.1\npassword = Hidden-77\n"));
    const QString mend = QStringLiteral("as root, run: chgrp logingate %1 && chmod 640 %1").arg(db());
    struct Case
    {
        const char *label;
        bool group;
        QStringList lines;
    };
    const Case cases[] = {
        {"with the group", true,
         {QStringLiteral("kept the file %1 as it was (root:root 0644 (-rw-r--r--))").arg(db()),
          QStringLiteral("warning: %1 (root:root 0644 (-rw-r--r--)) may be read by every user, so every desk user may read "
                         "it: %2").arg(db(), mend),
          QStringLiteral("warning: a desk user may read every student number: %1 (root:root 0644 (-rw-r--r--)) may be read "
                         "by every user, so every desk user may read it: %2").arg(db(), mend)}},
        {"without the group", false,
         {QStringLiteral("warning: %1 may be read by every desk user, and with it every student number: the group logingate "
                         "of the logingate package is missing.").arg(db()),
          QStringLiteral("(the group logingate is missing: install the logingate package, whose lookup helper alone then "
                         "reads it)")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        if (!c.group && ::getgrnam("logingate"))
            continue;   // this machine has the package's group
        QFile::remove(db());
        const ToolRun r = asRoot(etc(), c.group, QStringLiteral(R"(
db=$1 tool=$2
mkdir -p "${db%/*}"; : > "$db"; chmod 644 "$db"
"$tool" init; "$tool" check; echo "check status $?")"), {db(), QStringLiteral(LOGINGATE_DB)});
        if (r.status == 77)
            GTEST_SKIP() << r.err.toStdString();
        const QString out = r.all();
        for (const QString &line : c.lines)
            EXPECT_TRUE(out.contains(line)) << line.toStdString() << "\n" << out.toStdString();
        EXPECT_TRUE(out.contains(QStringLiteral("warning: /etc/logingate/aliases.ini:11 [other] holds a password, which every "
                                                "user may read there: move it to a passfile")))
            << out.toStdString();
        EXPECT_TRUE(out.contains(QStringLiteral("check status 0"))) << out.toStdString();
        EXPECT_FALSE(out.contains(QStringLiteral("Hidden-77"))) << out.toStdString();
    }
}

// Root's check names each file of the desks that the lookup helper (user and group logingate)
// may not read, or a folder on the way it may not enter, with the mend: the desks could not log
// in. init's own modes draw no such warning.
TEST_F(DeskGuard, CheckNamesWhatTheHelperMayNotRead)
{
    if (skipUnlessRoot())
        GTEST_SKIP() << "needs root";
    lockedSqlite();
    const QString folder = QFileInfo(db()).absolutePath();
    const QString mend = QStringLiteral(": as root, run: chgrp logingate %1 && chmod 0640 %1; so the desks cannot log in: "
                                        "every lookup fails with 连接数据库出错！").arg(db());
    const QString helper = QStringLiteral("warning: the lookup helper, which runs as the user and the group logingate, ");
    struct Case
    {
        const char *change;   // a shell command; the next case starts from init's modes again
        QString warning;      // empty: none
    };
    const Case cases[] = {
        {"true", {}},
        {"chmod 600 \"$db\"", helper + QStringLiteral("may not read %1 (root:logingate 0600 (-rw-------))").arg(db()) + mend},
        {"chgrp root \"$db\"", helper + QStringLiteral("may not read %1 (root:root 0640 (-rw-r-----))").arg(db()) + mend},
        {"chmod 700 \"${db%/*}\"",
         helper + QStringLiteral("may not enter the folder %1 (root:root 0700 (drwx------)) on the way to %2: as root, run: "
                                 "chmod o+x %1; so the desks cannot log in").arg(folder, db())},
    };
    QString script = QStringLiteral("db=$1 tool=$2\n\"$tool\" init >/dev/null\n");
    for (const Case &c : cases)
        script += QStringLiteral("chgrp logingate \"$db\"; chmod 640 \"$db\"; chmod 755 \"${db%/*}\"; %1; echo '=== %1'; "
                                 "\"$tool\" check\n").arg(QString::fromLatin1(c.change));
    const ToolRun r = asRoot(etc(), true, script, {db(), QStringLiteral(LOGINGATE_DB)});
    if (r.status == 77)
        GTEST_SKIP() << r.err.toStdString();
    const QStringList runs = r.all().split(QStringLiteral("=== "));
    ASSERT_EQ(runs.size(), qsizetype(std::size(cases)) + 1) << r.all().toStdString();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        const QString &out = runs[qsizetype(i) + 1];
        SCOPED_TRACE(out.toStdString());
        if (c.warning.isEmpty())
            EXPECT_FALSE(out.contains(helper)) << c.change;
        else
            EXPECT_TRUE(out.contains(c.warning)) << c.change << "\n" << c.warning.toStdString();
        EXPECT_TRUE(out.contains(QStringLiteral("\nhelper    ") + QStringLiteral(LOGINGATE_VERIFY_PATH) + u' '))
            << "the path it looked at";
    }
}

// Without the package (no group logingate), check tells root and a desk user what is true:
// no lookup helper is installed, and the window looks up with each desk user's own rights.
TEST_F(DeskGuard, WithoutThePackageCheckSaysNoHelperIsInstalled)
{
    if (skipUnlessRoot())
        GTEST_SKIP() << "needs root";
    if (::getgrnam("logingate"))
        GTEST_SKIP() << "this machine has the package's group";
    lockedSqlite();
    const ToolRun r = asRoot(etc(), false, Desk + QStringLiteral(R"(
db=$1 tool=$2
"$tool" init >/dev/null; "$tool" check; chmod 600 "$db"; echo '=== desk'; desk "$tool" check)"),
                             {db(), QStringLiteral(LOGINGATE_DB)});
    if (r.status == 77)
        GTEST_SKIP() << r.err.toStdString();
    const QString out = r.all();
    SCOPED_TRACE(out.toStdString());
    const QString none = QStringLiteral("helper    %1 is not there, and there is no group logingate: no lookup helper is "
                                        "installed, so the login window looks up with each desk user's own rights")
                             .arg(QStringLiteral(LOGINGATE_VERIFY_PATH));
    const qsizetype desk = out.indexOf(QStringLiteral("=== desk"));
    ASSERT_GE(desk, 0);
    EXPECT_TRUE(out.left(desk).contains(none)) << "root's check";
    EXPECT_TRUE(out.mid(desk).contains(none)) << "the desk user's check";
    EXPECT_TRUE(out.mid(desk).contains(QStringLiteral("guarded   %1 (path, root:root 0600 (-rw-------)): this user may not "
                                                      "read the roster\n").arg(db())));
    EXPECT_FALSE(out.contains(QStringLiteral("only root and the group logingate")));
    EXPECT_FALSE(out.contains(QStringLiteral("not only by logingate")));
}

// init, run as root on a server's alias of the system's settings, gives the passfile and sslkey
// that lie in /etc/logingate to root and the group, 640, before it connects; a file elsewhere
// stays as it was, and check names it with its mend.
TEST_F(DeskGuard, InitGuardsTheRolesSecretsInEtc)
{
    if (skipUnlessRoot())
        GTEST_SKIP() << "needs root";
    const QString outside = m_dir.filePath(QStringLiteral("admin.key"));
    write(etc() + QStringLiteral("/gate.pgpass"), QStringLiteral("127.0.0.1:9:library:gate:Pass-gate\n"));
    write(outside, QStringLiteral("not a key\n"));
    QFile::setPermissions(etc() + QStringLiteral("/gate.pgpass"), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
    QFile::setPermissions(outside, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
    write(etc() + QStringLiteral("/aliases.ini"),
          QStringLiteral("[logingate]\nuser_settings = ignore\n\n[book]\ndriver = postgresql\nhostaddr = 127.0.0.1\nport = 9\n"
                         "dbname = library\nuser = gate\nconnect_timeout = 1\npassfile = gate.pgpass\nsslmode = require\n"
                         "sslkey = %1\nsslcert = %1\n")
              .arg(outside));
    const ToolRun r = asRoot(etc(), true, QStringLiteral(R"(
tool=$1
"$tool" init; stat -c 'mode %U:%G %a %n' /etc/logingate/gate.pgpass "$2"; "$tool" check
chmod 600 /etc/logingate/gate.pgpass; "$tool" check)"),
                             {QStringLiteral(LOGINGATE_DB), outside});
    if (r.status == 77)
        GTEST_SKIP() << r.err.toStdString();
    const QString out = r.all();
    SCOPED_TRACE(out.toStdString());
    for (const QString &line : {
             QStringLiteral("gave /etc/logingate/gate.pgpass (passfile) to root and the group logingate: now root:logingate "
                            "0640 (-rw-r-----), which only root and the lookup helper read\n"),
             QStringLiteral("mode root:logingate 640 /etc/logingate/gate.pgpass\n"),
             QStringLiteral("mode root:root 640 %1\n").arg(outside),
             QStringLiteral("warning: a desk user may read the sslkey of the desks' role: %1 (root:root 0640 (-rw-r-----)) may "
                            "be read by the group root, not only by logingate and root: as root, run: chgrp logingate %1 && "
                            "chmod 640 %1\n").arg(outside),
         })
        EXPECT_TRUE(out.contains(line)) << line.toStdString();
    EXPECT_FALSE(out.contains(QStringLiteral("a desk user may read the passfile")));
    EXPECT_FALSE(out.contains(QStringLiteral("Pass-gate")));
    // Closed to the group as well, the passfile is closed to the lookup helper: no desk logs in.
    EXPECT_EQ(out.count(QStringLiteral("the group logingate, may not read /etc/logingate/gate.pgpass")), 1);
    // As is the sslkey of the group root.
    EXPECT_EQ(out.count(QStringLiteral("the group logingate, may not read %1 (root:root 0640 (-rw-r-----))").arg(outside)), 2);
    EXPECT_TRUE(out.contains(QStringLiteral("may not read /etc/logingate/gate.pgpass (root:logingate 0600 (-rw-------)): as "
                                            "root, run: chgrp logingate /etc/logingate/gate.pgpass && chmod 0640 "
                                            "/etc/logingate/gate.pgpass; so the desks cannot log in")));
}

// check warns when the desks' role (the alias book of the system's settings) may do more than
// read user_info, with the REVOKE that mends it; an alias of a user's own settings is not the
// desks'.
TEST_F(DeskGuard, CheckWarnsOfADesksRoleThatMayDoMore)
{
    if (skipUnlessRoot())
        GTEST_SKIP() << "needs root";
    const auto made = DbFixture::make("postgresql");
    if (!made)
        GTEST_SKIP() << "no test PostgreSQL server";
    auto *f = static_cast<PgFixture *>(made.get());
    f->exec("CREATE TABLE user_info(\"姓名\" text PRIMARY KEY, \"学生证号\" text, \"等级\" integer);"
            "INSERT INTO user_info VALUES ('alice', 'Secret01', 2)");
    const std::string desks = f->role() + "_desks";
    pgAdminExec("CREATE ROLE " + desks + " LOGIN PASSWORD 'desks-pw';"
                "GRANT USAGE ON SCHEMA " + f->role() + " TO " + desks + ";"
                "GRANT SELECT, INSERT, TRUNCATE ON " + f->role() + ".user_info TO " + desks + ";"
                "ALTER ROLE " + desks + " SET search_path = " + f->role());
    QString section = f->section();
    section.replace(QString::fromStdString("user = " + f->role()), QString::fromStdString("user = " + desks));
    section.replace(QString::fromStdString("password = " + f->password()), QStringLiteral("password = desks-pw"));
    write(etc() + QStringLiteral("/aliases.ini"), QStringLiteral("[logingate]\nuser_settings = ignore\n\n") + section);
    const QString role = QString::fromStdString(desks);
    const ToolRun r = asRoot(etc(), true, QStringLiteral("\"$1\" check"), {QStringLiteral(LOGINGATE_DB)});
    // A write through the desks' alias is never mended by giving the desks' role more: the hint
    // names the administrator's alias, [book_admin] where the same file has one.
    const QString desksOnly = QStringLiteral("[logingate]\nuser_settings = ignore\n\n") + section;
    const ToolRun removed = asRoot(etc(), true, QStringLiteral("\"$1\" remove alice"), {QStringLiteral(LOGINGATE_DB)});
    QString adminSection = f->section();
    adminSection.replace(QStringLiteral("[book]"), QStringLiteral("[book_admin]"));
    write(etc() + QStringLiteral("/aliases.ini"), desksOnly + u'\n' + adminSection);
    const ToolRun removedWithAdmin = asRoot(etc(), true, QStringLiteral("\"$1\" remove alice"), {QStringLiteral(LOGINGATE_DB)});
    // The desks' passfile under /etc that others may read: the mend keeps the lookup helper's
    // group, never chmod 600, which would shut the helper out.
    QString withPassfile = desksOnly;
    withPassfile.replace(QStringLiteral("password = desks-pw"), QStringLiteral("passfile = gate.pgpass"));
    write(etc() + QStringLiteral("/aliases.ini"), withPassfile);
    write(etc() + QStringLiteral("/gate.pgpass"), QStringLiteral("*:*:*:%1:desks-pw\n").arg(QString::fromStdString(desks)));
    ASSERT_TRUE(QFile::setPermissions(etc() + QStringLiteral("/gate.pgpass"),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
    const ToolRun openPassfile = asRoot(etc(), true, QStringLiteral("\"$1\" check"), {QStringLiteral(LOGINGATE_DB)});
    QFile::remove(etc() + QStringLiteral("/gate.pgpass"));
    write(etc() + QStringLiteral("/aliases.ini"), f->section());
    const ToolRun own = asRoot(etc(), true, QStringLiteral("LOGINGATE_ALIASES=$2 \"$1\" check"),
                               {QStringLiteral(LOGINGATE_DB), f->aliasesFile()});
    pgAdminExec("DROP OWNED BY " + desks + "; DROP ROLE " + desks);
    if (r.status == 77)
        GTEST_SKIP() << r.err.toStdString();
    EXPECT_EQ(r.status, 0) << r.all().toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("warning: the role %1 of the gate may insert, truncate user_info, where reading "
                                              "is all the gate needs: as the table's owner, run: REVOKE INSERT, TRUNCATE ON "
                                              "user_info FROM %1").arg(role)))
        << r.out.toStdString();
    // The test server's database lets PUBLIC create temporary tables, as PostgreSQL's own default.
    EXPECT_TRUE(r.out.contains(QStringLiteral("warning: the role %1 of the gate may create temporary tables in ").arg(role)))
        << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("REVOKE TEMPORARY ON DATABASE "))) << r.out.toStdString();
    EXPECT_FALSE(r.out.contains(QStringLiteral("owns user_info"))) << r.out.toStdString();
    for (const ToolRun &w : {removed, removedWithAdmin}) {
        EXPECT_EQ(w.status, 1) << w.all().toStdString();
        EXPECT_TRUE(w.err.contains(QStringLiteral("hint: %1 is the desks' role, which only reads: give it nothing more; write as "
                                                  "the administrator through ").arg(role)))
            << w.err.toStdString();
        EXPECT_FALSE(w.err.contains(QStringLiteral("GRANT"))) << w.err.toStdString();
    }
    EXPECT_TRUE(removed.err.contains(QStringLiteral("named as ALIAS (logingate-db remove NAME... --alias ALIAS), such as "
                                                    "[book_admin] beside [book] in /etc/logingate/aliases.ini")))
        << removed.err.toStdString();
    EXPECT_TRUE(removedWithAdmin.err.contains(QStringLiteral("through [book_admin] of /etc/logingate/aliases.ini: logingate-db "
                                                             "remove NAME... --alias book_admin")))
        << removedWithAdmin.err.toStdString();
    EXPECT_TRUE(openPassfile.all().contains(QStringLiteral("as root: chown root:logingate /etc/logingate/gate.pgpass && chmod 640 "
                                                           "/etc/logingate/gate.pgpass")))
        << openPassfile.all().toStdString();
    EXPECT_FALSE(openPassfile.all().contains(QStringLiteral("chmod 600"))) << openPassfile.all().toStdString();
    // The fixture's own role owns the table, in a settings file of its own: not the desks'.
    EXPECT_EQ(own.status, 0) << own.all().toStdString();
    EXPECT_FALSE(own.out.contains(QStringLiteral("of the gate may"))) << own.out.toStdString();
    EXPECT_FALSE(own.out.contains(QStringLiteral("owns user_info"))) << own.out.toStdString();
}
