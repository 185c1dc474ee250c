// logingate-db, run as a program against real databases, and the engine's admin side beneath it.

#include "admintool.h"
#include "faults.h"
#include "fixtures.h"

#include "engine/database.h"
#include "engine/error.h"
#include "engine/settings.h"
#include "engine/ttable.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#include <map>
#include <random>
#include <thread>

namespace {

// The user table's records, name -> (student number, level), as the engine reads them; NULL
// reads as "NULL", apart from empty text.
std::map<QString, std::pair<QString, QString>> users()
{
    std::map<QString, std::pair<QString, QString>> all;
    engine::Database db(engine::resolveAlias(QStringLiteral("book")), engine::Access::ReadOnly);
    const auto text = [](const engine::Value &v) { return v.isNull() ? QStringLiteral("NULL") : v.toText(); };
    db.scan(QStringLiteral("user_info"), {QStringLiteral("姓名"), QStringLiteral("学生证号"), QStringLiteral("等级")},
            [&](const std::vector<engine::Value> &row) {
                all[text(row[0])] = {text(row[1]), text(row[2])};
            });
    return all;
}

QString writeFile(const DbFixture &f, const QString &name, const QByteArray &bytes)
{
    const QString path = f.dir() + u'/' + name;
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
    return path;
}

const std::vector<std::string> drivers = {"sqlite", "postgresql"};

class AdminTest : public ::testing::TestWithParam<std::string>
{
protected:
    void SetUp() override
    {
        fixture = DbFixture::make(GetParam());
        if (!fixture)
            GTEST_SKIP() << "no test PostgreSQL server";
    }

    // A fresh alias on an empty database, made ready with init.
    void init()
    {
        if (auto *sqlite = dynamic_cast<SqliteFixture *>(fixture.get()))
            QFile::remove(sqlite->dbPath());
        const ToolRun r = tool({QStringLiteral("init")});
        ASSERT_EQ(r.status, 0) << r.all().toStdString();
        EXPECT_TRUE(r.out.contains(QStringLiteral("created user_info"))) << r.out.toStdString();
    }

    std::unique_ptr<DbFixture> fixture;
};

TEST_P(AdminTest, InitThenCheckIsHealthy)
{
    init();
    const ToolRun again = tool({QStringLiteral("init")});
    EXPECT_EQ(again.status, 0);
    EXPECT_TRUE(again.out.contains(QStringLiteral("already exists"))) << again.out.toStdString();

    const ToolRun r = tool({QStringLiteral("check")});
    EXPECT_EQ(r.status, 0) << r.all().toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("settings  ") + fixture->aliasesFile())) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("key       primary key (姓名)"))) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("rows      0"))) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("warning: no users: every login is refused\n"))) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("\nresult: no users yet: the database works, and the login gate refuses "
                                              "every user until some are imported")))
        << r.out.toStdString();
    // Nothing was cut short: recover has nothing to do, and says so.
    const ToolRun recover = tool({QStringLiteral("recover")});
    EXPECT_EQ(recover.status, 0) << recover.all().toStdString();
    EXPECT_TRUE(recover.out.startsWith(QStringLiteral("nothing to recover: "))) << recover.out.toStdString();
    // The test server's connection is not encrypted, and check says so.
    EXPECT_EQ(r.out.contains(QStringLiteral("warning: the connection to the server is not encrypted")),
              GetParam() == "postgresql") << r.out.toStdString();
}

TEST_P(AdminTest, CheckWarnsOfSurprisingRecords)
{
    fixture->exec("CREATE TABLE user_info(\"姓名\" text PRIMARY KEY, \"学生证号\" text, \"等级\" text);"
                  "INSERT INTO user_info VALUES ('ok', '1', '1'), ('empty', '', '1'), ('null', NULL, '2'),"
                  " ('long', '123456789', '1'), ('text', 't', 'abc'), ('minus', 'm', '-1'),"
                  " (' pad', 'p', '1'), ('num', '1 ', '1');");
    const ToolRun r = tool({QStringLiteral("check"), QStringLiteral("book")});
    EXPECT_EQ(r.status, 0) << r.all().toStdString();
    for (const QString &w : {
             QStringLiteral("2 record(s) with an empty student number log in with an empty password: \"empty\", \"null\""),
             QStringLiteral("1 record(s) with a student number longer than 8 characters can never log in: \"long\""),
             QStringLiteral("1 record(s) with a level that does not read as a 32-bit integer are always refused: \"text\""),
             QStringLiteral("1 record(s) with level -1 are always refused: \"minus\""),
             QStringLiteral("2 record(s) with blanks at the start or end of the name or student number must be typed with them: \" pad\", \"num\""),
         }) {
        EXPECT_TRUE(r.out.contains(w)) << w.toStdString() << "\n" << r.out.toStdString();
    }
}

// A name that is no text, or text that is not UTF-8, is looked up as the gate would; those it
// does not find can never log in.
TEST_P(AdminTest, CheckWarnsOfNamesTheLookupCannotFind)
{
    if (GetParam() != "sqlite")
        GTEST_SKIP() << "a PostgreSQL text column holds valid text only";
    fixture->exec("CREATE TABLE user_info(\"姓名\" PRIMARY KEY, \"学生证号\" text, \"等级\" integer);"
                  "INSERT INTO user_info VALUES (123, 'a', 1), (CAST(x'ff41' AS TEXT), 'b', 1), ('ok', 'c', 1),"
                  " (x'0102', 'd', 1), (NULL, 'e', 1), (4.5, 'f', 1);");
    const ToolRun r = tool({QStringLiteral("check")});
    EXPECT_EQ(r.status, 0) << r.all().toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("lookup    ok, found \"ok\""))) << r.out.toStdString();
    const QString expected = QStringLiteral(
        "warning: 5 record(s) whose name the login gate's lookup does not find can never log in (a name must "
        "be stored as UTF-8 text: delete these records with the database's own tools, then import them again): "
        "\"123\" (an integer, not text), \"\uFFFDA\" (not UTF-8), x'0102' (binary), (null), \"4.5\" (a number, not text)\n");
    EXPECT_TRUE(r.out.contains(expected)) << r.out.toStdString();
}

// A database that only its owner's group may reach is healthy for its owner, who is told that
// the desk users cannot log in, and why.
TEST_P(AdminTest, CheckWarnsWhenDeskUsersCannotReadTheDatabase)
{
    if (GetParam() != "sqlite")
        GTEST_SKIP() << "a server's files are the server's";
    init();
    const QString folder = QFileInfo(fixture->dir()).absoluteFilePath();
    const QFile::Permissions open = QFile::permissions(folder);
    const QString db = folder + QStringLiteral("/book.db");
    struct Case
    {
        const char *label;
        QString path;
        QFile::Permissions permissions;
        QString warning;
    };
    const Case cases[] = {
        {"the folder closed", folder, open & ~QFile::ExeOther,
         QStringLiteral("warning: the folder %1 may not be entered by users other than its owner and group (chmod o+x %1)")
             .arg(folder)},
        {"the file closed", db, QFile::permissions(db) & ~QFile::ReadOther,
         QStringLiteral("warning: %1 may not be read by users other than its owner and group (chmod o+r %1)").arg(db)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const QFile::Permissions before = QFile::permissions(c.path);
        ASSERT_TRUE(QFile::setPermissions(c.path, c.permissions));
        const ToolRun r = tool({QStringLiteral("check")});
        QFile::setPermissions(c.path, before);
        EXPECT_EQ(r.status, 0) << r.all().toStdString();
        EXPECT_TRUE(r.out.contains(c.warning + QStringLiteral(": desk users who are neither cannot log in")))
            << r.out.toStdString();
    }
    EXPECT_FALSE(tool({QStringLiteral("check")}).out.contains(QStringLiteral("may not be")));
}

TEST_P(AdminTest, ImportWarnsAsCheckDoes)
{
    init();
    QByteArray csv = "姓名,学生证号,等级\n"
                     "ok,1,1\n"               // 2
                     "long,123456789,1\n"     // 3
                     "empty,,1\n"             // 4
                     "\" pad\",p,1\n"         // 5
                     "num,\"1 \",1\n";        // 6
    for (int i = 0; i < 7; ++i)               // 7 to 13
        csv += "minus" + QByteArray::number(i) + ",m,-1\n";
    const ToolRun r = tool({QStringLiteral("import"), writeFile(*fixture, QStringLiteral("w.csv"), csv)});
    EXPECT_EQ(r.status, 0) << r.all().toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("imported 12 row(s)"))) << r.out.toStdString();
    for (const QString &w : {
             QStringLiteral("warning: 1 record(s) with an empty student number log in with an empty password: line 4\n"),
             QStringLiteral("warning: 1 record(s) with a student number longer than 8 characters can never log in: line 3\n"),
             QStringLiteral("warning: 7 record(s) with level -1 are always refused: line 7, line 8, line 9, line 10, line 11 and 2 more\n"),
             QStringLiteral("warning: 2 record(s) with blanks at the start or end of the name or student number must be typed with them: line 5, line 6\n"),
         }) {
        EXPECT_TRUE(r.out.contains(w)) << w.toStdString() << "\n" << r.out.toStdString();
    }
    EXPECT_EQ(users().size(), 12u);
    // check says the same of the same records, by name.
    const ToolRun c = tool({QStringLiteral("check")});
    EXPECT_TRUE(c.out.contains(QStringLiteral("warning: 7 record(s) with level -1 are always refused: \"minus0\""))) << c.out.toStdString();
    // And of the connection, on the test server.
    const int connection = GetParam() == "postgresql" ? 1 : 0;
    EXPECT_TRUE(c.out.contains(QStringLiteral("result: healthy, with %1 warning(s)").arg(4 + connection))) << c.out.toStdString();
}

// What check's hint says to change, for each fault.
const std::map<std::string, QString> faultHints = {
    {"missing settings file", QStringLiteral("point LOGINGATE_ALIASES at an existing settings file, or unset it")},
    {"unknown alias", QStringLiteral("correct or add the [book] section in ")},
    {"unknown driver", QStringLiteral("correct or add the [book] section in ")},
    {"missing table", QStringLiteral("run \"logingate-db init book\" to create it")},
    {"missing student number column", QStringLiteral("the table needs the columns 姓名 (text), 学生证号 (text) and 等级 (integer)")},
    {"missing level column", QStringLiteral("the table needs the columns 姓名 (text), 学生证号 (text) and 等级 (integer)")},
    {"no primary key", QStringLiteral("the gate looks names up by the primary key: make 姓名 its first column")},
    {"key not starting with the name", QStringLiteral("make 姓名 the first column of the primary key")},
    {"wrong server password", QStringLiteral("password")},
    {"missing database file", QStringLiteral("check the path in ")},
    {"empty settings file", QStringLiteral("correct or add the [book] section in ")},
    {"settings of binary garbage", QStringLiteral("correct or add the [book] section in ")},
    {"section without driver", QStringLiteral("correct or add the [book] section in ")},
    {"database path is a directory", QStringLiteral("check the path in ")},
    {"dangling symlink", QStringLiteral("check the path in ")},
    {"empty database file", QStringLiteral("run \"logingate-db init book\" to create it")},
    {"truncated database file", QStringLiteral("the file is damaged: restore it from a backup")},
    {"not a database", QStringLiteral("the file is damaged: restore it from a backup")},
};

TEST_P(AdminTest, CheckNamesEachFault)
{
    for (const Fault &fault : faults()) {
        if (!fault.appliesTo(GetParam()))
            continue;
        SCOPED_TRACE(fault.label);
        const auto f = DbFixture::make(GetParam());
        f->exec(UserTable + "INSERT INTO user_info VALUES ('alice', 'Pass01', 2);");
        fault.apply(*f);
        const ToolRun r = tool({QStringLiteral("check")});
        EXPECT_EQ(r.status, 1) << r.all().toStdString();
        // The problem line names the fault, and the hint line after it says what to change.
        const QStringList lines = r.out.split(u'\n');
        const auto line = [&](const QString &prefix, qsizetype from) {
            for (qsizetype i = from; i < lines.size(); ++i) {
                if (lines[i].startsWith(prefix))
                    return i;
            }
            return qsizetype(-1);
        };
        const qsizetype problem = line(QStringLiteral("problem: "), 0);
        const qsizetype hint = line(QStringLiteral("hint: "), problem + 1);
        ASSERT_TRUE(problem >= 0 && hint == problem + 1) << r.all().toStdString();
        EXPECT_TRUE(lines[problem].contains(QString::fromUtf8(fault.checkSays))) << r.all().toStdString();
        ASSERT_TRUE(faultHints.count(fault.label)) << "no hint expected for this fault";
        EXPECT_TRUE(lines[hint].contains(faultHints.at(fault.label))) << r.all().toStdString();
    }
}

// A PostgreSQL alias on a machine whose libpq does not load: check names the file, why, and the
// package that brings it.
TEST(AdminTool, CheckNamesAnUnloadableClientLibrary)
{
    QTemporaryDir dir;
    QFile library(dir.filePath(QStringLiteral("libpq.so.5")));
    ASSERT_TRUE(library.open(QIODevice::WriteOnly));
    library.write("no library in here\n");
    library.close();
    QFile aliases(dir.filePath(QStringLiteral("aliases.ini")));
    ASSERT_TRUE(aliases.open(QIODevice::WriteOnly));
    aliases.write("[book]\ndriver = postgresql\nhost = 127.0.0.1\ndbname = library\n");
    aliases.close();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LOGINGATE_ALIASES"), aliases.fileName());
    env.insert(QStringLiteral("LD_LIBRARY_PATH"), dir.path());
    const ToolRun r = tool({QStringLiteral("check")}, env);
    EXPECT_EQ(r.status, 1) << r.all().toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("problem: cannot load the PostgreSQL client library: ")
                               + QStringLiteral("Cannot load library libpq.so.5: (%1: ").arg(library.fileName())))
        << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("\nhint: install the PostgreSQL client library, the Debian package libpq5: "
                                              "apt-get install libpq5\n")))
        << r.out.toStdString();
}

TEST_P(AdminTest, ImportsUtf8GbkBomAndQuotedFields)
{
    init();
    const QString header = QStringLiteral("等级,姓名,学生证号\r\n");   // any column order
    const QString body = QStringLiteral(
        "3,张三,20230001\r\n"
        "2,\"Lee, Ann\",\"A,7\"\r\n"
        "1,\"多行\n名字\",\"say \"\"hi\"\"\"\r\n"
        "-1,carol,\r\n"
        "0,\"tab\tand\\back\",\\\r\n"
        "\r\n");   // a trailing empty line is no record
    const std::map<QString, std::pair<QString, QString>> expected = {
        {QStringLiteral("张三"), {QStringLiteral("20230001"), QStringLiteral("3")}},
        {QStringLiteral("Lee, Ann"), {QStringLiteral("A,7"), QStringLiteral("2")}},
        {QStringLiteral("多行\n名字"), {QStringLiteral("say \"hi\""), QStringLiteral("1")}},
        {QStringLiteral("carol"), {QStringLiteral(""), QStringLiteral("-1")}},
        {QStringLiteral("tab\tand\\back"), {QStringLiteral("\\"), QStringLiteral("0")}},
    };
    QStringEncoder gbk("GBK");
    const std::vector<std::pair<QByteArray, QStringList>> files = {
        {(header + body).toUtf8(), {}},
        {"\xEF\xBB\xBF" + (header + body).toUtf8(), {}},
        {gbk.encode(header + body), {QStringLiteral("--encoding"), QStringLiteral("gbk")}},
        {QStringEncoder("GB18030").encode(header + body), {QStringLiteral("--encoding=gb18030")}},
    };
    for (const auto &[bytes, options] : files) {
        SCOPED_TRACE(options.join(u' ').toStdString());
        fixture->exec("DELETE FROM user_info");
        const QString file = writeFile(*fixture, QStringLiteral("users.csv"), bytes);
        const ToolRun r = tool(QStringList{QStringLiteral("import"), file} + options);
        EXPECT_EQ(r.status, 0) << r.all().toStdString();
        EXPECT_TRUE(r.out.contains(QStringLiteral("imported 5 row(s)"))) << r.out.toStdString();
        EXPECT_EQ(users(), expected);
    }
}

TEST_P(AdminTest, BadRowsWriteNothingAndAreAllNamed)
{
    init();
    fixture->exec("INSERT INTO user_info VALUES ('old', 'o', 1);");
    QByteArray bytes = QStringLiteral(
                           "姓名,学生证号,等级\n"
                           "good,1,1\n"          // 2
                           "short,1\n"           // 3
                           ",1,1\n"              // 4
                           "lvl,1,abc\n"         // 5
                           "big,1,2147483648\n"  // 6
                           "good,2,2\n"          // 7
                           "old,2,2\n"           // 8
                           "many,1,1,1\n"        // 9
                           "bad\"quote,1,1\n")   // 10
                           .toUtf8();
    bytes += "\xff\xfe,1,1\n";                   // 11
    const QString file = writeFile(*fixture, QStringLiteral("bad.csv"), bytes);
    const ToolRun r = tool({QStringLiteral("import"), file});
    EXPECT_EQ(r.status, 1);
    const QStringList expected = {
        QStringLiteral(":3: missing field (expected 3 fields, found 2)"),
        QStringLiteral(":4: empty name"),
        QStringLiteral(":5: level \"abc\" is not a 32-bit integer"),
        QStringLiteral(":6: level \"2147483648\" is not a 32-bit integer"),
        QStringLiteral(":7: name \"good\" appears twice in the file (first on line 2)"),
        QStringLiteral(":8: name \"old\" is already in the table (--replace updates it)"),
        QStringLiteral(":9: too many fields (expected 3 fields, found 4)"),
        QStringLiteral(":10: a quote inside a field that is not quoted"),
        QStringLiteral(":11: invalid text in the chosen encoding (utf-8)"),
        QStringLiteral("nothing was written: 9 bad row(s)"),
    };
    for (const QString &line : expected)
        EXPECT_TRUE(r.err.contains(line)) << line.toStdString() << "\n" << r.err.toStdString();
    EXPECT_EQ(users().size(), 1u);
}

// Into an empty table the rows go to the database as they are read: a bad row further down
// still leaves the table as it was, and the next import finds it so.
TEST_P(AdminTest, BadRowsIntoAnEmptyTableWriteNothing)
{
    init();
    QByteArray bytes = "姓名,学生证号,等级\n";
    for (int i = 0; i < 30000; ++i)
        bytes += "user" + QByteArray::number(i) + "," + QByteArray::number(i) + ",1\n";
    bytes += "late,1,x\nuser7,2,2\n";   // lines 30002 and 30003
    const ToolRun bad = tool({QStringLiteral("import"), writeFile(*fixture, QStringLiteral("bad.csv"), bytes)});
    EXPECT_EQ(bad.status, 1) << bad.all().toStdString();
    EXPECT_TRUE(bad.err.contains(QStringLiteral(":30002: level \"x\" is not a 32-bit integer"))) << bad.err.toStdString();
    EXPECT_TRUE(bad.err.contains(QStringLiteral(":30003: name \"user7\" appears twice in the file (first on line 9)")))
        << bad.err.toStdString();
    EXPECT_TRUE(bad.err.contains(QStringLiteral("nothing was written: 2 bad row(s)"))) << bad.err.toStdString();
    EXPECT_TRUE(users().empty());

    const ToolRun header = tool({QStringLiteral("import"), writeFile(*fixture, QStringLiteral("h.csv"), "name,number,level\na,1,1\n")});
    EXPECT_EQ(header.status, 1) << header.all().toStdString();
    EXPECT_TRUE(users().empty());

    const ToolRun good = tool({QStringLiteral("import"), writeFile(*fixture, QStringLiteral("good.csv"), "姓名,学生证号,等级\nok,1,2\n")});
    EXPECT_EQ(good.status, 0) << good.all().toStdString();
    EXPECT_EQ(users(), (std::map<QString, std::pair<QString, QString>>{{QStringLiteral("ok"), {QStringLiteral("1"), QStringLiteral("2")}}}));
}

// Every failed import says why, what to change, and that nothing was written.
TEST_P(AdminTest, FailedImportsNameTheFix)
{
    if (auto *sqlite = dynamic_cast<SqliteFixture *>(fixture.get()))
        QFile::remove(sqlite->dbPath());   // before init there is no file
    const QString header = QStringLiteral("姓名,学生证号,等级\r\nalice,A1,1\r\n");
    const QString gbkFile = writeFile(*fixture, QStringLiteral("gbk.csv"), QStringEncoder("GBK").encode(header));
    const QString bomFile = writeFile(*fixture, QStringLiteral("bom.csv"), "\xEF\xBB\xBF" + header.toUtf8());
    const QString utf8File = writeFile(*fixture, QStringLiteral("utf8.csv"), header.toUtf8());
    const QString emptyFile = writeFile(*fixture, QStringLiteral("empty.csv"), {});
    struct Case
    {
        const char *label;
        QStringList args;
        QString says;
    };
    const std::vector<Case> cases = {
        {"before init", {utf8File}, QStringLiteral("logingate-db import: hint: run \"logingate-db init book\" first to create it\n")},
        {"no such file", {fixture->dir() + QStringLiteral("/none.csv")}, QStringLiteral("cannot read ")},
        {"empty file", {emptyFile}, emptyFile + QStringLiteral(" is empty")},
        {"GBK read as UTF-8", {gbkFile}, gbkFile + QStringLiteral(":1: the header must name the columns 姓名, 学生证号 and 等级; missing: 姓名, 学生证号, 等级; "
                                                                   "unknown or repeated: \"\uFFFD\uFFFD\uFFFD\uFFFD\"")},
        {"GBK read as UTF-8", {gbkFile}, QStringLiteral("; the file is not UTF-8 text: try --encoding gbk\n")},
        {"UTF-8 read as GBK", {utf8File, QStringLiteral("--encoding"), QStringLiteral("gbk")},
         QStringLiteral("; the file looks like UTF-8 text: use --encoding utf-8\n")},
        {"a byte-order mark read as GB18030", {bomFile, QStringLiteral("--encoding=gb18030")},
         QStringLiteral("; the file starts with a UTF-8 byte-order mark: use --encoding utf-8\n")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const ToolRun r = tool(QStringList{QStringLiteral("import")} + c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.contains(c.says)) << c.says.toStdString() << "\n" << r.err.toStdString();
        EXPECT_TRUE(r.err.endsWith(QStringLiteral("logingate-db import: nothing was written\n"))) << r.err.toStdString();
        if (c.label == std::string("before init"))
            init();
    }
    EXPECT_TRUE(users().empty());
}

// A role without the privileges it needs is told the GRANT that gives them.
TEST_P(AdminTest, MissingPrivilegesNameTheGrant)
{
    if (GetParam() != "postgresql")
        GTEST_SKIP() << "SQLite has no privileges of its own";
    const auto *pg = static_cast<PgFixture *>(fixture.get());
    const std::string role = pg->role();
    fixture->exec(UserTable + "INSERT INTO user_info VALUES ('alice', 'A1', 1); REVOKE ALL ON user_info FROM " + role);
    const QString file = writeFile(*fixture, QStringLiteral("u.csv"), "姓名,学生证号,等级\nbob,B2,2\n");
    const QString r = QString::fromStdString(role);

    const ToolRun check = tool({QStringLiteral("check")});
    EXPECT_EQ(check.status, 1) << check.all().toStdString();
    EXPECT_TRUE(check.out.contains(QStringLiteral("problem: the role %1 may not read user_info\n"
                                                  "hint: as the owner of user_info or a superuser, run: GRANT SELECT ON user_info TO %1\n").arg(r)))
        << check.out.toStdString();

    fixture->exec("GRANT SELECT ON user_info TO " + role);
    EXPECT_EQ(tool({QStringLiteral("check")}).status, 0);
    const QString hint = QStringLiteral("logingate-db import: hint: as the owner of user_info or a superuser, run: "
                                        "GRANT SELECT, INSERT, UPDATE ON user_info TO %1\n").arg(r);
    const ToolRun import = tool({QStringLiteral("import"), file});
    EXPECT_EQ(import.status, 1);
    EXPECT_TRUE(import.err.contains(QStringLiteral("the role %1 may not read and add to user_info (it lacks INSERT)\n").arg(r) + hint))
        << import.err.toStdString();

    fixture->exec("GRANT INSERT ON user_info TO " + role);
    const ToolRun replace = tool({QStringLiteral("import"), file, QStringLiteral("--replace")});
    EXPECT_EQ(replace.status, 1);
    EXPECT_TRUE(replace.err.contains(QStringLiteral("the role %1 may not read, add to and update user_info (it lacks UPDATE)\n").arg(r) + hint))
        << replace.err.toStdString();
    EXPECT_EQ(tool({QStringLiteral("import"), file}).status, 0);
    EXPECT_EQ(users().size(), 2u);
}

TEST_P(AdminTest, ReplaceUpdatesExistingNames)
{
    init();
    fixture->exec("INSERT INTO user_info VALUES ('old', 'o', 1), ('kept', 'k', 4), ('q\\\"', 'q', 5);");
    const QString file = writeFile(*fixture, QStringLiteral("u.csv"),
                                   "姓名,学生证号,等级\nold,new,2\nfresh,f,3\n\"q\\\"\"\",q2,6\n");
    const ToolRun r = tool({QStringLiteral("import"), file, QStringLiteral("book"), QStringLiteral("--replace")});
    EXPECT_EQ(r.status, 0) << r.all().toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("1 new, 2 updated"))) << r.out.toStdString();
    EXPECT_EQ(users(), (std::map<QString, std::pair<QString, QString>>{
                           {QStringLiteral("old"), {QStringLiteral("new"), QStringLiteral("2")}},
                           {QStringLiteral("q\\\""), {QStringLiteral("q2"), QStringLiteral("6")}},
                           {QStringLiteral("kept"), {QStringLiteral("k"), QStringLiteral("4")}},
                           {QStringLiteral("fresh"), {QStringLiteral("f"), QStringLiteral("3")}}}));
}

// A file longer than one of the import's chunks: a name already in the table far down the
// file still stops the whole import, or is updated with --replace.
TEST_P(AdminTest, LongFileAcrossChunks)
{
    init();
    fixture->exec("INSERT INTO user_info VALUES ('u35000', 'old', 1);");
    QByteArray csv = "姓名,学生证号,等级\n";
    for (int i = 0; i < 40000; ++i)
        csv += "u" + QByteArray::number(i) + ",n" + QByteArray::number(i) + "," + QByteArray::number(i % 7) + "\n";
    const QString file = writeFile(*fixture, QStringLiteral("long.csv"), csv);

    const ToolRun refused = tool({QStringLiteral("import"), file});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.err.contains(QStringLiteral(":35002: name \"u35000\" is already in the table"))) << refused.err.toStdString();
    EXPECT_EQ(users().size(), 1u);

    const ToolRun replaced = tool({QStringLiteral("import"), file, QStringLiteral("--replace")});
    EXPECT_EQ(replaced.status, 0) << replaced.all().toStdString();
    EXPECT_TRUE(replaced.out.contains(QStringLiteral("imported 40000 row(s)"))) << replaced.out.toStdString();
    EXPECT_TRUE(replaced.out.contains(QStringLiteral("39999 new, 1 updated"))) << replaced.out.toStdString();
    const auto all = users();
    EXPECT_EQ(all.size(), 40000u);
    EXPECT_EQ(all.at(QStringLiteral("u35000")), std::make_pair(QStringLiteral("n35000"), QStringLiteral("0")));
}

TEST_P(AdminTest, UsageErrorsAndHelp)
{
    for (const QStringList &args : std::vector<QStringList>{
             {}, {QStringLiteral("frobnicate")}, {QStringLiteral("check"), QStringLiteral("a"), QStringLiteral("b")},
             {QStringLiteral("import")}, {QStringLiteral("import"), QStringLiteral("f.csv"), QStringLiteral("--encoding"), QStringLiteral("latin1")},
             {QStringLiteral("init"), QStringLiteral("--force")}, {QStringLiteral("recover"), QStringLiteral("a"), QStringLiteral("b")}}) {
        SCOPED_TRACE(args.join(u' ').toStdString());
        EXPECT_EQ(tool(args).status, 2);
    }
    for (const char *command : {"check", "init", "import", "recover"}) {
        const ToolRun r = tool({QString::fromLatin1(command), QStringLiteral("--help")});
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.out.startsWith(QStringLiteral("usage: logingate-db ") + QString::fromLatin1(command)));
    }
}

// The password of the settings never shows, whatever the command and however it ends.
TEST_P(AdminTest, PasswordNeverShown)
{
    if (GetParam() != "postgresql")
        GTEST_SKIP() << "only the PostgreSQL settings hold a password";
    const auto *pg = static_cast<PgFixture *>(fixture.get());
    const QString password = QString::fromStdString(pg->password());
    const QString file = writeFile(*fixture, QStringLiteral("u.csv"), "姓名,学生证号,等级\na,b,1\n");
    std::vector<ToolRun> runs = {tool({QStringLiteral("init")}), tool({QStringLiteral("check")}),
                             tool({QStringLiteral("import"), file}), tool({QStringLiteral("import"), file})};
    // A wrong password too, in the settings file: the error must not echo it.
    fixture->writeAliases(fixture->section().replace(password, password + QStringLiteral("wrong")));
    runs.push_back(tool({QStringLiteral("check")}));
    runs.push_back(tool({QStringLiteral("import"), file}));
    for (const ToolRun &r : runs)
        EXPECT_FALSE(r.all().contains(password)) << r.all().toStdString();
    EXPECT_TRUE(runs[4].out.contains(QStringLiteral("password set (not shown)")));
}

// Whether the process has installed a handler for the signal (Linux shows it in /proc).
bool catches(qint64 pid, int signal)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("SigCgt:"))
            return (line.mid(7).trimmed().toULongLong(nullptr, 16) >> (signal - 1)) & 1;
    }
    return false;
}

std::string oldUsers()
{
    return UserTable + "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999)"
                       " INSERT INTO user_info SELECT 'u' || i, 'old' || i, 1 FROM n;";
}

// Holds an import at a chosen point, until it is destroyed. On PostgreSQL, the server's write of
// the record u500, whose trigger waits for an advisory lock the test holds; on SQLite, the
// import's reading of a database whose write lock the test holds: it can write nothing to it,
// and waits at its first write.
class HeldImport
{
public:
    explicit HeldImport(DbFixture &f) : m_fixture(f)
    {
        if (dynamic_cast<PgFixture *>(&f)) {
            m_key = std::to_string(std::random_device{}() & 0x7fffffff);
            f.exec("CREATE FUNCTION hold() RETURNS trigger LANGUAGE plpgsql AS"
                   " $$BEGIN PERFORM pg_advisory_xact_lock_shared(" + m_key + "); RETURN NEW; END$$;"
                   "CREATE TRIGGER hold BEFORE INSERT OR UPDATE ON user_info FOR EACH ROW"
                   " WHEN (NEW.\"姓名\" = 'u500') EXECUTE FUNCTION hold();");
            m_holder = std::make_unique<PgSession>();
            m_holder->exec("SELECT pg_advisory_lock(" + m_key + ")");
            return;
        }
        // This process's descriptor of the file stays open while SQLite holds its lock: closing
        // any descriptor of a file drops every lock the process has on it.
        const QByteArray path = QFile::encodeName(static_cast<SqliteFixture &>(f).dbPath());
        m_fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        sqlite3_open(path.constData(), &m_sqlite);
        EXPECT_EQ(sqlite3_exec(m_sqlite, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    ~HeldImport()
    {
        m_holder.reset();
        if (m_sqlite) {
            sqlite3_exec(m_sqlite, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close(m_sqlite);
        }
        if (m_fd >= 0)
            ::close(m_fd);
    }
    HeldImport(const HeldImport &) = delete;
    HeldImport &operator=(const HeldImport &) = delete;

    // Until the import of the process is held there.
    void waitUntilHeld(qint64 pid)
    {
        if (auto *pg = dynamic_cast<PgFixture *>(&m_fixture)) {
            pg->waitForAdvisoryWait();
            return;
        }
        for (int i = 0; i < 6000; ++i) {
            if (holdsSqliteReadLock(pid))
                return;
            QThread::usleep(5000);
        }
        ADD_FAILURE() << "the import did not read the database within 30 s";
    }

private:
    // Whether the process holds SQLite's shared lock on the file: a read lock on the bytes after
    // its pending and reserved bytes, at 1 GiB.
    bool holdsSqliteReadLock(qint64 pid) const
    {
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = 0x40000000 + 2;
        lock.l_len = 510;
        return ::fcntl(m_fd, F_GETLK, &lock) == 0 && lock.l_type == F_RDLCK && lock.l_pid == pid;
    }

    DbFixture &m_fixture;
    std::string m_key;
    std::unique_ptr<PgSession> m_holder;
    sqlite3 *m_sqlite = nullptr;
    int m_fd = -1;
};

// SIGINT, SIGTERM and SIGHUP, each while an import that replaces every record is held at a
// chosen point: the import rolls back, says so and exits with the signal's status, and the
// gate's lookup then reads the old contents.
TEST_P(AdminTest, StopSignalsWriteNothing)
{
    QByteArray csv = "姓名,学生证号,等级\n";
    for (int i = 0; i < 100000; ++i)
        csv += "u" + QByteArray::number(i) + ",new" + QByteArray::number(i) + ",1\n";
    csv += "fresh,F1,1\n";
    const QString file = writeFile(*fixture, QStringLiteral("u.csv"), csv);
    const QStringList args = {QStringLiteral("import"), file, QStringLiteral("--replace")};

    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        const auto f = DbFixture::make(GetParam());
        f->exec(oldUsers());
        {
            HeldImport held(*f);
            QProcess p;
            p.start(QStringLiteral(LOGINGATE_DB), args);
            ASSERT_TRUE(p.waitForStarted());
            while (p.state() == QProcess::Running && !catches(p.processId(), signal))
                QThread::usleep(200);
            held.waitUntilHeld(p.processId());
            ::kill(pid_t(p.processId()), signal);
            ASSERT_TRUE(p.waitForFinished(60000));
            const QString err = QString::fromUtf8(p.readAllStandardError());
            ASSERT_EQ(p.exitStatus(), QProcess::NormalExit) << err.toStdString();
            EXPECT_EQ(p.exitCode(), 128 + signal) << err.toStdString();
            const char *name = signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "SIGHUP";
            EXPECT_TRUE(err.endsWith(QStringLiteral("logingate-db import: stopped by %1\nlogingate-db import: nothing was written\n")
                                         .arg(QLatin1StringView(name))))
                << err.toStdString();
        }
        EXPECT_EQ(lookUp(QStringLiteral("u7")), u"old7");
        EXPECT_EQ(lookUp(QStringLiteral("u99999")), u"old99999");
        EXPECT_EQ(lookUp(QStringLiteral("fresh")), u"(none)");
        if (auto *sqlite = dynamic_cast<SqliteFixture *>(f.get())) {
            EXPECT_FALSE(QFile::exists(sqlite->dbPath() + QStringLiteral("-journal")));
        }
    }
}

// A stop ends a wait for a lock that another connection holds, on either database: the import
// fails with what stopped it, not with the lock's own error once its wait is over.
TEST_P(AdminTest, InterruptEndsAWaitForALock)
{
    init();
    fixture->exec("INSERT INTO user_info VALUES ('old', 'o', 1);");
    std::unique_ptr<PgSession> pgLock;
    sqlite3 *sqliteLock = nullptr;
    const auto *pg = dynamic_cast<PgFixture *>(fixture.get());
    if (pg) {
        pgLock = std::make_unique<PgSession>(pg->role(), pg->password());
        pgLock->exec("BEGIN; LOCK TABLE user_info IN EXCLUSIVE MODE;");
    } else {
        sqlite3_open(QFile::encodeName(static_cast<SqliteFixture *>(fixture.get())->dbPath()).constData(), &sqliteLock);
        ASSERT_EQ(sqlite3_exec(sqliteLock, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    engine::Database db(engine::resolveAlias(QStringLiteral("book")), engine::Access::ReadWrite);
    std::thread stopper([&] {
        if (pg) {
            // Until the server shows the import waiting for the lock.
            for (int i = 0; i < 500; ++i) {
                if (pgAdminExec("SELECT count(*) FROM pg_stat_activity WHERE usename = '" + pg->role()
                                + "' AND application_name = 'logingate' AND wait_event_type = 'Lock'") == "1")
                    break;
                QThread::msleep(20);
            }
        } else {
            QThread::msleep(300);   // well within SQLite's wait of 2 s
        }
        db.interrupt();
    });
    QString error;
    try {
        engine::UserImport import(db, true);
        import.add({2, "new", "n", 1});
        import.finish(true);
    } catch (const engine::Error &e) {
        error = e.message();
    }
    stopper.join();
    if (pg)
        EXPECT_TRUE(error.contains(QStringLiteral("canceling statement due to user request"))) << error.toStdString();
    else
        EXPECT_EQ(error, u"interrupted");
    sqlite3_close(sqliteLock);
    pgLock.reset();
    EXPECT_EQ(lookUp(QStringLiteral("new")), u"(none)");
}

INSTANTIATE_TEST_SUITE_P(Drivers, AdminTest, ::testing::ValuesIn(drivers));

// ---- a server that stops answering a write

std::unique_ptr<PgFixture> pgFixture()
{
    auto f = DbFixture::make("postgresql");
    return std::unique_ptr<PgFixture>(static_cast<PgFixture *>(f.release()));
}

#define REQUIRE_PG(f)                                                                              \
    const auto f = pgFixture();                                                                    \
    if (!f)                                                                                        \
    GTEST_SKIP() << "no test PostgreSQL server"

std::string advisoryKey() { return std::to_string(std::random_device{}() & 0x7fffffff); }

// The connection lost while the server commits the import (a deferred trigger holds the COMMIT
// on a lock the test holds): the tool's own bound passes, or the server ends the session. The
// server may or may not have written it: the tool says that this is not known, names check,
// and exits with a status of its own, never with "nothing was written".
struct CutCommit
{
    const char *label;
    const char *wait;
    bool terminated;
};

class CommitCut : public ::testing::TestWithParam<CutCommit>
{
};

TEST_P(CommitCut, WhetherWrittenIsNotKnown)
{
    const CutCommit &c = GetParam();
    REQUIRE_PG(f);
    const std::string key = advisoryKey();
    f->exec(UserTable + "CREATE FUNCTION held() RETURNS trigger LANGUAGE plpgsql AS"
                        " $$BEGIN PERFORM pg_advisory_xact_lock_shared(" + key + "); RETURN NULL; END$$;"
                        "CREATE CONSTRAINT TRIGGER held AFTER INSERT ON user_info DEFERRABLE INITIALLY DEFERRED"
                        " FOR EACH ROW EXECUTE FUNCTION held();");
    PgSession holder;
    holder.exec("SELECT pg_advisory_lock(" + key + ")");
    const QString file = writeFile(*f, QStringLiteral("u.csv"), "姓名,学生证号,等级\nalice,A-1,2\n");
    QProcess import;
    import.start(QStringLiteral(LOGINGATE_DB), {QStringLiteral("import"), file, QStringLiteral("--wait"), QString::fromLatin1(c.wait)});
    const std::string pid = f->waitForAdvisoryWait();
    EXPECT_EQ(pgAdminExec("SELECT query FROM pg_stat_activity WHERE pid = " + pid), "COMMIT");
    if (c.terminated)
        pgAdminExec("SELECT pg_terminate_backend(" + pid + ")");
    ASSERT_TRUE(import.waitForFinished(60000));
    pgAdminExec("SELECT pg_terminate_backend(" + pid + ")");
    const QString err = QString::fromUtf8(import.readAllStandardError());
    EXPECT_EQ(import.exitCode(), 3) << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("logingate-db import: whether the import was written is not known: "
                                            "\"logingate-db check book\" says how many rows user_info has")))
        << err.toStdString();
    EXPECT_FALSE(err.contains(QStringLiteral("nothing was written"))) << err.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Pg, CommitCut,
                         ::testing::Values(CutCommit{"the_tools_bound_passes", "1", false},
                                           CutCommit{"the_server_ends_the_session", "600", true}),
                         [](const auto &info) { return std::string(info.param.label); });

// A TCP forwarder on 127.0.0.1 to the test server, which the test can freeze: it then moves no
// more bytes and takes no more connections (its listening socket stays, so that a connection to
// it, as a cancel request's, is made and then hears nothing), as a host behind a firewall that
// drops everything. cut() closes every connection it forwards.
class Forwarder
{
public:
    Forwarder(const std::string &host, int port) : m_host(host), m_serverPort(port)
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t length = sizeof a;
        ::getsockname(m_listen, reinterpret_cast<sockaddr *>(&a), &length);
        m_port = ntohs(a.sin_port);
        ::listen(m_listen, 16);
        EXPECT_EQ(::pipe2(m_wake, O_CLOEXEC), 0);
        m_thread = std::thread([this] { run(); });
    }
    ~Forwarder()
    {
        command(Stop);
        m_thread.join();
        for (const auto &[a, b] : m_pairs) {
            ::close(a);
            ::close(b);
        }
        ::close(m_listen);
        ::close(m_wake[0]);
        ::close(m_wake[1]);
    }
    Forwarder(const Forwarder &) = delete;
    Forwarder &operator=(const Forwarder &) = delete;

    int port() const { return m_port; }
    void freeze() { command(Freeze); }
    void cut() { command(Cut); }

private:
    enum Command : char { Freeze = 'f', Cut = 'c', Stop = 's' };

    void command(Command c) { EXPECT_EQ(::write(m_wake[1], &c, 1), 1); }

    int connectToServer() const
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(m_serverPort));
        ::inet_pton(AF_INET, m_host.c_str(), &a.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    void run()
    {
        bool frozen = false;
        for (;;) {
            std::vector<pollfd> fds = {{m_wake[0], POLLIN, 0}};
            if (!frozen) {
                fds.push_back({m_listen, POLLIN, 0});
                for (const auto &[a, b] : m_pairs) {
                    fds.push_back({a, POLLIN, 0});
                    fds.push_back({b, POLLIN, 0});
                }
            }
            if (::poll(fds.data(), fds.size(), -1) < 0)
                continue;
            if (fds[0].revents) {
                char c = 0;
                if (::read(m_wake[0], &c, 1) != 1)
                    continue;
                if (c == Stop)
                    return;
                if (c == Freeze)
                    frozen = true;
                if (c == Cut) {
                    for (const auto &[a, b] : m_pairs) {
                        ::close(a);
                        ::close(b);
                    }
                    m_pairs.clear();
                }
                continue;
            }
            if (fds[1].revents) {
                const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
                const int server = client < 0 ? -1 : connectToServer();
                if (server >= 0)
                    m_pairs.emplace_back(client, server);
                else if (client >= 0)
                    ::close(client);
            }
            for (size_t i = 2; i < fds.size(); ++i) {
                if (!fds[i].revents)
                    continue;
                const size_t pair = (i - 2) / 2;
                if (pair >= m_pairs.size())
                    break;
                const auto [a, b] = m_pairs[pair];
                const int from = i % 2 == 0 ? a : b, to = i % 2 == 0 ? b : a;
                char buffer[65536];
                const ssize_t n = ::read(from, buffer, sizeof buffer);
                if (n <= 0 || ::send(to, buffer, size_t(n), MSG_NOSIGNAL) != n) {
                    ::close(a);
                    ::close(b);
                    m_pairs.erase(m_pairs.begin() + std::ptrdiff_t(pair));
                    break;
                }
            }
        }
    }

    std::string m_host;
    int m_serverPort;
    int m_listen = -1;
    int m_port = 0;
    int m_wake[2] = {-1, -1};
    std::vector<std::pair<int, int>> m_pairs;   // client, server
    std::thread m_thread;
};

// A stop with the server out of reach (the import held at a record by a lock the test holds,
// then every packet to the server dropped): the cancel request cannot get through, and the tool
// ends within --wait of the stop, plus a second, writing nothing.
TEST(ImportStop, WithTheServerOutOfReachEndsWithinTheWait)
{
    REQUIRE_PG(f);
    f->exec(UserTable);
    std::optional<HeldImport> held(std::in_place, *f);
    Forwarder forwarder(PgServer::primary().host, std::stoi(PgServer::port()));
    f->writeAliases(f->sectionWith(QStringLiteral("host = 127.0.0.1\nport = %1\n").arg(forwarder.port())));
    QByteArray csv = "姓名,学生证号,等级\n";
    for (int i = 0; i < 1000; ++i)
        csv += "u" + QByteArray::number(i) + ",n" + QByteArray::number(i) + ",1\n";
    const QString file = writeFile(*f, QStringLiteral("u.csv"), csv);
    QProcess import;
    import.start(QStringLiteral(LOGINGATE_DB), {QStringLiteral("import"), file, QStringLiteral("--wait"), QStringLiteral("8")});
    ASSERT_TRUE(import.waitForStarted());
    while (import.state() == QProcess::Running && !catches(import.processId(), SIGINT))
        QThread::usleep(200);
    held->waitUntilHeld(import.processId());
    forwarder.freeze();
    QElapsedTimer timer;
    timer.start();
    ::kill(pid_t(import.processId()), SIGINT);
    const bool ended = import.waitForFinished(30000);
    const qint64 ms = timer.elapsed();
    ASSERT_TRUE(ended) << "the import did not end after the stop";
    const QString err = QString::fromUtf8(import.readAllStandardError());
    EXPECT_EQ(import.exitCode(), 128 + SIGINT) << err.toStdString();
    EXPECT_TRUE(err.endsWith(QStringLiteral("logingate-db import: stopped by SIGINT\nlogingate-db import: nothing was written\n")))
        << err.toStdString();
    EXPECT_LE(ms, 8000 + 1000);
    // Once the server has let go of the import, which it rolls back, nothing is there.
    forwarder.cut();
    held.reset();
    f->waitUntilNoBackends();
    EXPECT_EQ(pgAdminExec("SELECT count(*) FROM " + f->role() + ".user_info"), "0");
}


} // namespace
