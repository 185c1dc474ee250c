// checkuser against real databases: the same cases on SQLite and on the test PostgreSQL server,
// each on a fresh database, checking the result and every message box the user sees.

#include "boxes.h"
#include "faults.h"
#include "fixtures.h"
#include "engine/error.h"
#include "engine/ttable.h"
#include "login/loginfrm.h"
#include "login/lookup.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QAccessible>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <map>
#include <optional>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

const char *const Users =
    "INSERT INTO user_info VALUES ('张三', '20230001', 3), ('alice', 'Pass01', 2),"
    " ('nopwd', NULL, 5), ('emptypwd', '', 6), ('nolevel', 'n1', NULL), ('minus', 'm1', -1),"
    " ('A&B', 'amp', 4), ('  ', 'blanks', 7), ('x', 'x', 2147483647), ('y', 'y', -2147483648),"
    " ('O''Brien', 'ob', 8), ('nine', '123456789', 9);";

const QString DbError = QStringLiteral("连接数据库出错！");

QString notFound(const QString &name)
{
    return QStringLiteral("用户名") + name + QStringLiteral("错误!");
}

struct Lookup
{
    const char *label;
    QString name;
    QString password;
    int result;
    std::optional<QString> message;   // the one error box expected, if any
    // Replaces the standard table and users, for cases that need other column types.
    const char *setup = nullptr;
    const char *driver = nullptr;   // the one driver whose SQL the setup is, if not both
};

std::string describe(const std::string &driver, const char *label)
{
    std::string s = driver + "_" + label;
    for (char &c : s)
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return s;
}

void PrintTo(const Lookup &c, std::ostream *os) { *os << c.label; }

// Runs checkuser once and returns its result with the boxes it showed.
std::pair<int, std::vector<SeenBox>> check(const QString &name, const QString &password)
{
    Tloginfrm form;
    BoxAnswerer answerer;
    const int result = form.checkuser(name, password);
    return {result, answerer.seen};
}

std::vector<SeenBox> expectedBoxes(const std::optional<QString> &message)
{
    if (!message)
        return {};
    return {errorBox(*message)};
}

const std::vector<Lookup> lookups = {
    {"accepted", QStringLiteral("张三"), QStringLiteral("20230001"), 3, std::nullopt},
    {"accepted latin", QStringLiteral("alice"), QStringLiteral("Pass01"), 2, std::nullopt},
    {"unknown name", QStringLiteral("李四"), QStringLiteral("20230001"), -1, notFound(QStringLiteral("李四"))},
    {"wrong password", QStringLiteral("张三"), QStringLiteral("20230002"), -1, QStringLiteral("密码错误!")},
    {"password case", QStringLiteral("alice"), QStringLiteral("pass01"), -1, QStringLiteral("密码错误!")},
    {"password trailing blank", QStringLiteral("alice"), QStringLiteral("Pass01 "), -1, QStringLiteral("密码错误!")},
    {"password leading blank", QStringLiteral("alice"), QStringLiteral(" Pass01"), -1, QStringLiteral("密码错误!")},
    {"empty password refused", QStringLiteral("alice"), QString(), -1, QStringLiteral("密码错误!")},
    {"null student number, empty password", QStringLiteral("nopwd"), QString(), 5, std::nullopt},
    {"null student number, a password", QStringLiteral("nopwd"), QStringLiteral("x"), -1, QStringLiteral("密码错误!")},
    {"empty student number", QStringLiteral("emptypwd"), QString(), 6, std::nullopt},
    {"null level reads 0", QStringLiteral("nolevel"), QStringLiteral("n1"), 0, std::nullopt},
    {"level -1 without message", QStringLiteral("minus"), QStringLiteral("m1"), -1, std::nullopt},
    {"level int32 max", QStringLiteral("x"), QStringLiteral("x"), 2147483647, std::nullopt},
    {"level int32 min", QStringLiteral("y"), QStringLiteral("y"), -2147483647 - 1, std::nullopt},
    {"name case", QStringLiteral("ALICE"), QStringLiteral("Pass01"), -1, notFound(QStringLiteral("ALICE"))},
    {"name trailing blank", QStringLiteral("alice "), QStringLiteral("Pass01"), -1, notFound(QStringLiteral("alice "))},
    {"name leading blank", QStringLiteral(" alice"), QStringLiteral("Pass01"), -1, notFound(QStringLiteral(" alice"))},
    {"name of blanks", QStringLiteral("  "), QStringLiteral("blanks"), 7, std::nullopt},
    {"name of one blank", QStringLiteral(" "), QStringLiteral("blanks"), -1, notFound(QStringLiteral(" "))},
    {"sql quote or", QStringLiteral("' OR '1'='1"), QStringLiteral("x"), -1, notFound(QStringLiteral("' OR '1'='1"))},
    {"sql comment", QStringLiteral("x'--"), QStringLiteral("x"), -1, notFound(QStringLiteral("x'--"))},
    // A name with a quote that is in the table: found only when it reaches the SQL as a value.
    {"sql quote in a name found", QStringLiteral("O'Brien"), QStringLiteral("ob"), 8, std::nullopt},
    {"sql quote in a name, wrong password", QStringLiteral("O'Brien"), QStringLiteral("OB"), -1, QStringLiteral("密码错误!")},
    {"markup shown literally", QStringLiteral("<a href=\"x\">y</a>"), QString(), -1,
     notFound(QStringLiteral("<a href=\"x\">y</a>"))},
    {"ampersand found literally", QStringLiteral("A&B"), QStringLiteral("amp"), 4, std::nullopt},
    {"nul character", QStringLiteral("alice") + QChar(0) + QStringLiteral("x"), QStringLiteral("Pass01"), -1,
     notFound(QStringLiteral("alice") + QChar(0) + QStringLiteral("x"))},
    {"unpaired surrogate", QStringLiteral("alice") + QChar(0xD800), QStringLiteral("Pass01"), -1,
     notFound(QStringLiteral("alice") + QChar(0xD800))},
    {"level as plain integer text", QStringLiteral("t"), QStringLiteral("t"), 42, std::nullopt,
     "CREATE TABLE user_info(\"姓名\" text PRIMARY KEY, \"学生证号\" text, \"等级\" text);"
     "INSERT INTO user_info VALUES ('t', 't', '42');"},
    {"level as other text", QStringLiteral("t"), QStringLiteral("t"), -1, DbError,
     "CREATE TABLE user_info(\"姓名\" text PRIMARY KEY, \"学生证号\" text, \"等级\" text);"
     "INSERT INTO user_info VALUES ('t', 't', 'abc');"},
    {"level as a fraction", QStringLiteral("t"), QStringLiteral("t"), -1, DbError,
     "CREATE TABLE user_info(\"姓名\" text PRIMARY KEY, \"学生证号\" text, \"等级\" numeric);"
     "INSERT INTO user_info VALUES ('t', 't', 2.9);"},
    {"level beyond 32 bits", QStringLiteral("t"), QStringLiteral("t"), -1, DbError,
     "CREATE TABLE user_info(\"姓名\" text PRIMARY KEY, \"学生证号\" text, \"等级\" bigint);"
     "INSERT INTO user_info VALUES ('t', 't', 4294967297);"},
    {"student number as integer", QStringLiteral("t"), QStringLiteral("007"), -1, QStringLiteral("密码错误!"),
     "CREATE TABLE user_info(\"姓名\" text PRIMARY KEY, \"学生证号\" integer, \"等级\" integer);"
     "INSERT INTO user_info VALUES ('t', 7, 1);"},
    {"student number with leading zeros", QStringLiteral("t"), QStringLiteral("007"), 1, std::nullopt,
     "CREATE TABLE user_info(\"姓名\" text PRIMARY KEY, \"学生证号\" text, \"等级\" integer);"
     "INSERT INTO user_info VALUES ('t', '007', 1);"},
    {"other columns ignored", QStringLiteral("t"), QStringLiteral("s"), 9, std::nullopt,
     "CREATE TABLE user_info(id integer, \"等级\" integer, note text, \"学生证号\" text,"
     " \"姓名\" text, PRIMARY KEY(\"姓名\"));"
     "INSERT INTO user_info VALUES (1, 9, 'n', 's', 't');"},
    // Binary values: bytes are never text, whatever they hold. A binary student number cannot be
    // compared with a password; a binary name matches no typed name, not even its own escape.
    {"blob student number", QStringLiteral("t"), QStringLiteral("01"), -1, DbError,
     "CREATE TABLE user_info(\"姓名\" text PRIMARY KEY, \"学生证号\" text, \"等级\" integer);"
     "INSERT INTO user_info VALUES ('t', X'3031', 1);", "sqlite"},
    {"bytea student number", QStringLiteral("t"), QStringLiteral("01"), -1, DbError,
     "CREATE TABLE user_info(\"姓名\" text PRIMARY KEY, \"学生证号\" bytea, \"等级\" integer);"
     "INSERT INTO user_info VALUES ('t', '\\x3031', 1);", "postgresql"},
    {"blob name", QStringLiteral("t"), QStringLiteral("s"), -1, notFound(QStringLiteral("t")),
     "CREATE TABLE user_info(\"姓名\" text PRIMARY KEY, \"学生证号\" text, \"等级\" integer);"
     "INSERT INTO user_info VALUES (X'74', 's', 1);", "sqlite"},
    {"bytea name", QStringLiteral("t"), QStringLiteral("s"), -1, notFound(QStringLiteral("t")),
     "CREATE TABLE user_info(\"姓名\" bytea PRIMARY KEY, \"学生证号\" text, \"等级\" integer);"
     "INSERT INTO user_info VALUES ('\\x74', 's', 1);", "postgresql"},
    {"bytea name typed as its escape", QStringLiteral("\\x74"), QStringLiteral("s"), -1,
     notFound(QStringLiteral("\\x74")),
     "CREATE TABLE user_info(\"姓名\" bytea PRIMARY KEY, \"学生证号\" text, \"等级\" integer);"
     "INSERT INTO user_info VALUES ('\\x74', 's', 1);", "postgresql"},
    {"duplicate names: first in key order", QStringLiteral("t"), QStringLiteral("a"), 1, std::nullopt,
     "CREATE TABLE user_info(\"姓名\" text, seq integer, \"学生证号\" text, \"等级\" integer,"
     " PRIMARY KEY(\"姓名\", seq));"
     "INSERT INTO user_info VALUES ('t', 2, 'b', 2), ('t', 1, 'a', 1);"},
};

const std::vector<std::string> drivers = {"sqlite", "postgresql"};

class LookupTest : public ::testing::TestWithParam<std::tuple<std::string, Lookup>>
{
};

TEST_P(LookupTest, ResultAndMessage)
{
    const auto &[driver, c] = GetParam();
    const auto fixture = DbFixture::make(driver);
    if (!fixture)
        GTEST_SKIP() << "no test PostgreSQL server";
    fixture->exec(c.setup ? c.setup : UserTable + Users);

    const auto [result, boxes] = check(c.name, c.password);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(boxes, expectedBoxes(c.message));
}

// Every case on every driver its setup is written for.
std::vector<std::tuple<std::string, Lookup>> lookupsPerDriver()
{
    std::vector<std::tuple<std::string, Lookup>> all;
    for (const std::string &driver : drivers) {
        for (const Lookup &c : lookups) {
            if (!c.driver || driver == c.driver)
                all.emplace_back(driver, c);
        }
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(Drivers, LookupTest, ::testing::ValuesIn(lookupsPerDriver()),
                         [](const auto &info) {
                             return describe(std::get<0>(info.param), std::get<1>(info.param).label);
                         });

// Faults of the settings or the database: each refuses with the database message and -1.
class FaultTest : public ::testing::TestWithParam<std::tuple<std::string, Fault>>
{
};

// Every file of the fixture's folder with its bytes.
std::map<QString, QByteArray> files(const QString &dir)
{
    std::map<QString, QByteArray> all;
    for (const QFileInfo &info : QDir(dir).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)) {
        QFile f(info.filePath());
        all[info.fileName()] = info.isFile() && f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(not a file)");
    }
    return all;
}

// Through the window: the refusal is one counted attempt, and the window takes input afterwards.
TEST_P(FaultTest, RefusesWithDatabaseError)
{
    const auto &[driver, fault] = GetParam();
    if (!fault.appliesTo(driver))
        GTEST_SKIP() << "not a fault of " << driver;
    const auto fixture = DbFixture::make(driver);
    if (!fixture)
        GTEST_SKIP() << "no test PostgreSQL server";
    fixture->exec(UserTable + Users);
    fault.apply(*fixture);
    const auto before = files(fixture->dir());

    Tloginfrm window;
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    auto *namebox = window.findChild<QLineEdit *>(QStringLiteral("namebox"));
    auto *pwdbox = window.findChild<QLineEdit *>(QStringLiteral("pwdbox"));
    namebox->setText(QStringLiteral("alice"));
    pwdbox->setText(QStringLiteral("Pass01"));
    BoxAnswerer answerer;
    window.findChild<QPushButton *>(QStringLiteral("BitBtn1"))->click();
    EXPECT_EQ(answerer.seen, expectedBoxes(DbError));
    EXPECT_EQ(trycount, 2);
    EXPECT_TRUE(window.isVisible());
    // The name comes back selected in the focused name box; typing replaces it.
    EXPECT_TRUE(QTest::qWaitFor([&] { return namebox->hasFocus(); }, 2000));
    QTest::keyClick(namebox, Qt::Key_X);
    EXPECT_EQ(namebox->text(), u"x");

    // Nothing is created or changed: not the missing database, not a journal, not a byte.
    EXPECT_EQ(files(fixture->dir()), before);
}

INSTANTIATE_TEST_SUITE_P(Drivers, FaultTest,
                         ::testing::Combine(::testing::ValuesIn(drivers), ::testing::ValuesIn(faults())),
                         [](const auto &info) {
                             return describe(std::get<0>(info.param), std::get<1>(info.param).label);
                         });

// Collations that fold case or ignore trailing blanks still give exact matches only.
struct Collated
{
    const char *label;
    const char *driver;
    const char *setup;
};

const std::vector<Collated> collated = {
    {"nocase", "sqlite",
     "CREATE TABLE user_info(\"姓名\" text COLLATE NOCASE PRIMARY KEY, \"学生证号\" text, \"等级\" integer);"},
    {"rtrim", "sqlite",
     "CREATE TABLE user_info(\"姓名\" text COLLATE RTRIM PRIMARY KEY, \"学生证号\" text, \"等级\" integer);"},
    {"icu case insensitive", "postgresql",
     "CREATE COLLATION ci (provider = icu, locale = 'und-u-ks-level2', deterministic = false);"
     "CREATE TABLE user_info(\"姓名\" text COLLATE ci PRIMARY KEY, \"学生证号\" text, \"等级\" integer);"},
    {"char columns", "postgresql",
     "CREATE TABLE user_info(\"姓名\" char(10) PRIMARY KEY, \"学生证号\" char(10), \"等级\" integer);"},
};

class CollationTest : public ::testing::TestWithParam<Collated>
{
};

TEST_P(CollationTest, MatchesExactlyOnly)
{
    const Collated &c = GetParam();
    const auto fixture = DbFixture::make(c.driver);
    if (!fixture)
        GTEST_SKIP() << "no test PostgreSQL server";
    fixture->exec(std::string(c.setup) + "INSERT INTO user_info VALUES ('alice', 'Pass01', 2);");

    EXPECT_EQ(check(QStringLiteral("alice"), QStringLiteral("Pass01")),
              std::make_pair(2, std::vector<SeenBox>{}));
    for (const QString &name : {QStringLiteral("ALICE"), QStringLiteral("Alice"), QStringLiteral("alice "),
                               QStringLiteral("alice  ")}) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_EQ(check(name, QStringLiteral("Pass01")),
                  std::make_pair(-1, std::vector<SeenBox>{errorBox(notFound(name))}));
    }
}

INSTANTIATE_TEST_SUITE_P(Drivers, CollationTest, ::testing::ValuesIn(collated),
                         [](const auto &info) { return describe(info.param.driver, info.param.label); });

#ifdef __linux__
int descriptorsOf(const QString &path)
{
    const QString target = QFileInfo(path).canonicalFilePath();
    int count = 0;
    for (const QFileInfo &fd : QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::Files | QDir::System)) {
        if (fd.symLinkTarget().startsWith(target))
            ++count;
    }
    return count;
}
#endif

class RepeatTest : public ::testing::TestWithParam<std::string>
{
};

// Many lookups leave nothing open behind them and change nothing.
TEST_P(RepeatTest, ThousandLookupsLeaveNothingOpen)
{
    const auto fixture = DbFixture::make(GetParam());
    if (!fixture)
        GTEST_SKIP() << "no test PostgreSQL server";
    fixture->exec(UserTable + Users);
    auto *sqlite = dynamic_cast<SqliteFixture *>(fixture.get());
    QByteArray bytes;
    if (sqlite) {
        QFile f(sqlite->dbPath());
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        bytes = f.readAll();
    }

    Tloginfrm form;
    int accepted = 0;
    for (int i = 0; i < 1000; ++i)
        accepted += form.checkuser(QStringLiteral("张三"), QStringLiteral("20230001")) == 3;
    EXPECT_EQ(accepted, 1000);

    if (sqlite) {
#ifdef __linux__
        EXPECT_EQ(descriptorsOf(sqlite->dbPath()), 0);
#endif
        QFile f(sqlite->dbPath());
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), bytes);
        EXPECT_EQ(QDir(fixture->dir()).entryList(QDir::Files),
                  QStringList({QStringLiteral("aliases.ini"), QStringLiteral("book.db")}));
    } else {
        EXPECT_EQ(static_cast<PgFixture *>(fixture.get())->engineConnections(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Drivers, RepeatTest, ::testing::ValuesIn(drivers));

// The table as the catalogue shows it decides what a key lookup finds and which error it raises:
// the columns in any order and with gaps where some were dropped, a key of two columns, and
// each way a table can be unfit for the lookup.
struct Shape
{
    const char *label;
    std::string setup;
    QString field;        // the key field assigned
    QString found;        // the student number found, when `error` is empty
    QString error;        // a part of the error's message
    const char *driver = nullptr;
};

const std::vector<Shape> shapes = {
    {"key last", "CREATE TABLE user_info(\"学生证号\" text, \"等级\" integer, \"姓名\" text PRIMARY KEY);"
                 "INSERT INTO user_info VALUES ('Pass01', 2, 'alice');",
     QStringLiteral("姓名"), QStringLiteral("Pass01"), {}},
    {"dropped column", "CREATE TABLE user_info(extra text, \"姓名\" text PRIMARY KEY, \"学生证号\" text, \"等级\" integer);"
                       "INSERT INTO user_info VALUES ('e', 'alice', 'Pass01', 2);"
                       "ALTER TABLE user_info DROP COLUMN extra;",
     QStringLiteral("姓名"), QStringLiteral("Pass01"), {}},
    {"two-column key", "CREATE TABLE user_info(\"姓名\" text, \"学生证号\" text, \"等级\" integer,"
                       " PRIMARY KEY(\"姓名\", \"学生证号\"));"
                       "INSERT INTO user_info VALUES ('alice', 'B', 2), ('alice', 'A', 2);",
     QStringLiteral("姓名"), QStringLiteral("A"), {}},
    {"no table", "CREATE TABLE other(\"姓名\" text PRIMARY KEY);", QStringLiteral("姓名"), {},
     QStringLiteral("table user_info does not exist")},
    {"no primary key", "CREATE TABLE user_info(\"姓名\" text, \"学生证号\" text, \"等级\" integer);",
     QStringLiteral("姓名"), {}, QStringLiteral("has no primary key")},
    {"no such field", "CREATE TABLE user_info(\"姓名\" text PRIMARY KEY, \"学生证号\" text, \"等级\" integer);",
     QStringLiteral("名字"), {}, QStringLiteral("has no field 名字")},
    {"not the first key column", "CREATE TABLE user_info(\"姓名\" text, \"学生证号\" text, \"等级\" integer,"
                                 " PRIMARY KEY(\"学生证号\", \"姓名\"));",
     QStringLiteral("姓名"), {}, QStringLiteral("not the first column")},
    {"key of another type", "CREATE TABLE user_info(\"姓名\" integer PRIMARY KEY, \"学生证号\" text, \"等级\" integer);",
     QStringLiteral("姓名"), {}, QStringLiteral("SQLSTATE 22P02"), "postgresql"},
};

class ShapeTest : public ::testing::TestWithParam<std::tuple<std::string, Shape>>
{
};

TEST_P(ShapeTest, TheCatalogueDecides)
{
    const auto &[driver, shape] = GetParam();
    if (shape.driver && driver != shape.driver)
        GTEST_SKIP() << "not a table of " << driver;
    const auto fixture = DbFixture::make(driver);
    if (!fixture)
        GTEST_SKIP() << "no test PostgreSQL server";
    fixture->exec(shape.setup);
    QString number;
    try {
        const bool found = engine::lookUp(QStringLiteral("book"), QStringLiteral("user_info"), shape.field,
                                          QStringLiteral("alice"), [&](engine::TTable &t) {
                                              number = t.FieldByName(QStringLiteral("学生证号")).AsString();
                                              EXPECT_EQ(t.FieldByName(QStringLiteral("等级")).AsInteger(), 2);
                                          });
        EXPECT_TRUE(shape.error.isEmpty()) << "no error; found: " << found;
        EXPECT_TRUE(found);
        EXPECT_EQ(number, shape.found);
    } catch (const engine::Error &e) {
        EXPECT_FALSE(shape.error.isEmpty()) << e.message().toStdString();
        EXPECT_TRUE(e.message().contains(shape.error)) << e.message().toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Drivers, ShapeTest,
                         ::testing::Combine(::testing::ValuesIn(drivers), ::testing::ValuesIn(shapes)),
                         [](const auto &info) {
                             return describe(std::get<0>(info.param), std::get<1>(info.param).label);
                         });

// The window's two paths, the lookup helper and its own process, show the same boxes for each
// outcome, and a screen reader meets each box as an alert with its text.
struct Outcome
{
    const char *label;
    QString name, password;
    int result;
    std::optional<QString> message;
    bool withTable = true;
};

const std::vector<Outcome> outcomes = {
    {"accepted", QStringLiteral("张三"), QStringLiteral("20230001"), 3, std::nullopt},
    {"unknown", QStringLiteral("<b>李四</b>"), QStringLiteral("x"), -1, notFound(QStringLiteral("<b>李四</b>"))},
    {"wrong", QStringLiteral("alice"), QStringLiteral("pass01"), -1, QStringLiteral("密码错误!")},
    // The student number is compared whole, however long: not its first eight characters.
    {"nine characters", QStringLiteral("nine"), QStringLiteral("123456789"), 9, std::nullopt},
    {"first eight of nine", QStringLiteral("nine"), QStringLiteral("12345678"), -1, QStringLiteral("密码错误!")},
    {"nine, the ninth wrong", QStringLiteral("nine"), QStringLiteral("123456780"), -1, QStringLiteral("密码错误!")},
    {"level -1", QStringLiteral("minus"), QStringLiteral("m1"), -1, std::nullopt},
    {"failure", QStringLiteral("alice"), QStringLiteral("Pass01"), -1, DbError, false},
};

class PathTest : public ::testing::TestWithParam<std::tuple<std::string, bool, Outcome>>
{
protected:
    void TearDown() override { login::setVerifyHelper(QString()); }
};

TEST_P(PathTest, SameBoxesThroughTheHelperAsInTheProcess)
{
    const auto &[driver, throughHelper, c] = GetParam();
    const auto fixture = DbFixture::make(driver);
    if (!fixture)
        GTEST_SKIP() << "no test PostgreSQL server";
    if (c.withTable)
        fixture->exec(UserTable + Users);
    login::setVerifyHelper(throughHelper ? QStringLiteral(LOGINGATE_VERIFY) : QString(), login::HelperUse::Always);
    EXPECT_EQ(login::usesHelper(), throughHelper);

    Tloginfrm form;
    BoxAnswerer answerer;
    EXPECT_EQ(form.checkuser(c.name, c.password), c.result);
    EXPECT_EQ(answerer.seen, expectedBoxes(c.message));
    const QStringList heard = c.message ? QStringList{QStringLiteral("%1|错误|%2").arg(int(QAccessible::AlertMessage)).arg(*c.message)}
                                        : QStringList{};
    EXPECT_EQ(answerer.heard, heard);
}

INSTANTIATE_TEST_SUITE_P(Drivers, PathTest,
                         ::testing::Combine(::testing::ValuesIn(drivers), ::testing::Bool(), ::testing::ValuesIn(outcomes)),
                         [](const auto &info) {
                             return describe(std::get<0>(info.param) + (std::get<1>(info.param) ? "_helper" : "_process"),
                                             std::get<2>(info.param).label);
                         });

// A helper that cannot answer is a failure of the lookup, whatever it does instead.
TEST(HelperPath, AnythingButAnAnswerIsTheDatabaseError)
{
    QTemporaryDir dir;
    const auto script = [&](const char *name, const QByteArray &body) {
        const QString path = dir.filePath(QString::fromLatin1(name));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("#!/bin/sh\n" + body + "\n");
        f.close();
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    };
    const std::vector<std::pair<QString, QString>> helpers = {
        {script("fails", "cat >/dev/null; echo 'refused' >&2; exit 2"), QStringLiteral("status 2: refused")},
        {script("garbage", "cat >/dev/null; echo yes"), QStringLiteral("none of the four")},
        {script("silent", "cat >/dev/null"), QStringLiteral("none of the four")},
        {script("crashes", "kill -SEGV $$"), QStringLiteral("ended by a signal")},
        {script("hangs", "exec sleep 600"), QStringLiteral("did not answer within")},
        {dir.filePath(QStringLiteral("missing")), QStringLiteral("cannot start")},
    };
    for (const auto &[path, why] : helpers) {
        SCOPED_TRACE(path.toStdString());
        const verify::Answer a = login::askHelper(path, QStringLiteral("alice"), QStringLiteral("Pass01"),
                                                  std::chrono::milliseconds(path.endsWith(u"hangs") ? 300 : 60000));
        EXPECT_EQ(a.kind, verify::Answer::Kind::Failed);
        EXPECT_TRUE(a.cause.contains(why)) << a.cause.toStdString();
    }
    login::setVerifyHelper(helpers[1].first, login::HelperUse::Always);
    EXPECT_EQ(check(QStringLiteral("alice"), QStringLiteral("Pass01")),
              std::make_pair(-1, std::vector<SeenBox>{errorBox(DbError)}));
    // Not installed, or the user's own settings: the lookup stays in the process.
    login::setVerifyHelper(dir.filePath(QStringLiteral("missing")), login::HelperUse::Always);
    EXPECT_FALSE(login::usesHelper());
    login::setVerifyHelper(QStringLiteral(LOGINGATE_VERIFY));
    SqliteFixture fixture;   // LOGINGATE_ALIASES names its file
    EXPECT_FALSE(login::usesHelper());
    login::setVerifyHelper(QString());
}

// The installed helper runs as a user of its own, whom the window's user may not end: past its
// bound the window says so, closes its pipes, waits no longer than the grace, and leaves it to its
// own alarm. Here the window's thread runs as a throwaway user, and the helper as root (a setuid
// copy of setpriv that only that user's group may run).
TEST(HelperPath, AHelperThatCannotBeEndedIsLeftAndSaidSo)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to make a throwaway user";
    QTemporaryDir dir(QStringLiteral("/tmp/logingate-lookup.XXXXXX"));
    const QString d = dir.path();
    const QString user = QStringLiteral("lglu") + QString::number(::getpid());
    const auto sh = [](const QString &command) {
        QProcess p;
        p.start(QStringLiteral("sh"), {QStringLiteral("-c"), command});
        return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    };
    const struct Cleanup {
        QString user;
        std::function<bool(const QString &)> sh;
        ~Cleanup() { sh(QStringLiteral("userdel -r %1 2>/dev/null; true").arg(user)); }
    } cleanup{user, sh};
    ASSERT_TRUE(sh(QStringLiteral("useradd -M -U -d /nonexistent %1").arg(user)));
    ASSERT_TRUE(sh(QStringLiteral("chmod 755 %1 && mkdir -m 750 %1/bin && chgrp %2 %1/bin && cp \"$(command -v setpriv)\" %1/bin/"
                                  " && chgrp %2 %1/bin/setpriv && chmod 4750 %1/bin/setpriv"
                                  " && mkdir -m 700 %1/run && chown %2: %1/run && printf '#!/bin/sh\\necho $$ > %1/run/pid\\nexec %1/bin/setpriv --reuid=0 --regid=0 --clear-groups"
                                  " sleep 600\\n' > %1/bin/hangs && chmod 755 %1/bin/hangs")
                       .arg(d, user)));
    const gid_t gid = gid_t(QFileInfo(d + QStringLiteral("/bin")).groupId());
    QProcess id;
    id.start(QStringLiteral("id"), {QStringLiteral("-u"), user});
    ASSERT_TRUE(id.waitForFinished(60000));
    const uid_t userId = uid_t(id.readAllStandardOutput().trimmed().toUInt());
    verify::Answer a;
    // The credentials of this thread alone (the raw system calls, not the C library's, which
    // would change every thread's); the saved user ID stays root's, and the thread ends with them.
    std::thread window([&] {
        if (::syscall(SYS_setresgid, gid, gid, 0) != 0 || ::syscall(SYS_setresuid, userId, userId, 0) != 0)
            return;
        a = login::askHelper(d + QStringLiteral("/bin/hangs"), QStringLiteral("alice"), QStringLiteral("Pass01"),
                             std::chrono::milliseconds(300), std::chrono::milliseconds(300));
    });
    window.join();
    EXPECT_EQ(a.kind, verify::Answer::Kind::Failed);
    EXPECT_TRUE(a.cause.contains(QStringLiteral("did not answer within 0.3 s, could not be ended (Operation not permitted)")))
        << a.cause.toStdString();
    EXPECT_TRUE(a.cause.contains(QStringLiteral("left to its own alarm"))) << a.cause.toStdString();
    EXPECT_FALSE(a.cause.contains(QStringLiteral("was ended")));
    // The helper this test started, by the pid it wrote.
    QFile pid(d + QStringLiteral("/run/pid"));
    ASSERT_TRUE(pid.open(QIODevice::ReadOnly));
    const pid_t helper = pid_t(pid.readAll().trimmed().toInt());
    ASSERT_GT(helper, 0);
    EXPECT_EQ(::kill(helper, SIGKILL), 0);
}

// ---- what a desk leaves in a pooled session

bool poolerAvailable() { return pgServerAvailable() && PgServer::pooler().available(); }

// The record of `name` as the engine's lookup reads it: its student number, or nothing.
std::optional<QString> engineLookUp(const QString &name)
{
    std::optional<QString> number;
    engine::lookUp(QStringLiteral("book"), QStringLiteral("user_info"), QStringLiteral("姓名"), name,
                   [&](engine::TTable &t) { number = t.FieldByName(QStringLiteral("学生证号")).AsString(); });
    return number;
}

// Whatever a desk user holding the desks' role leaves in every server connection of the
// pooler's pool (a temporary user_info with made-up records, a session search_path) changes
// no lookup: the engine's and the window's read the real table, with each outcome as before.
// A plain query through the pooler reads the made-up table before, and the lookups run on the
// same server connections, which the pool still holds after them, and no other.
TEST(PooledSessions, NothingLeftInThePoolChangesALookup)
{
    if (!poolerAvailable())
        GTEST_SKIP() << "no test PostgreSQL server with PgBouncer (scripts/test starts them)";
    PgFixture f;
    f.exec(std::string("CREATE TABLE user_info(\"姓名\" text PRIMARY KEY, \"学生证号\" text, \"等级\" integer);")
           + "INSERT INTO user_info VALUES ('alice', 'Pass01', 2), ('张三', '20230001', 3);");
    for (const std::string set : {"SET search_path = pg_catalog", "SET search_path = nowhere"}) {
        SCOPED_TRACE(set);
        const DeskRole desk(f);   // a pool of its own
        const std::string connections =
            "SELECT count(*) FROM pg_stat_activity WHERE usename = '" + desk.role() + "' AND backend_type = 'client backend'";
        poisonPool(desk.role(), desk.password(), 4, {set});
        ASSERT_EQ(pgAdminExec(connections), "4");
        {
            PgSession plain(desk.role(), desk.password(), PgServer::pooler());
            EXPECT_EQ(plain.exec("SELECT \"学生证号\" FROM user_info WHERE \"姓名\" = 'mallory'"), "x");
            EXPECT_EQ(plain.exec("SELECT \"学生证号\" FROM user_info WHERE \"姓名\" = 'alice'"), "made-up");
            EXPECT_EQ("SET search_path = " + plain.exec("SHOW search_path"), set);
        }
        f.writeAliases(desk.pooledSection());
        EXPECT_EQ(engineLookUp(QStringLiteral("alice")), QStringLiteral("Pass01"));
        EXPECT_EQ(engineLookUp(QStringLiteral("张三")), QStringLiteral("20230001"));
        EXPECT_EQ(engineLookUp(QStringLiteral("mallory")), std::nullopt);
        EXPECT_EQ(check(QStringLiteral("alice"), QStringLiteral("Pass01")), std::make_pair(2, std::vector<SeenBox>{}));
        EXPECT_EQ(check(QStringLiteral("张三"), QStringLiteral("20230001")), std::make_pair(3, std::vector<SeenBox>{}));
        EXPECT_EQ(check(QStringLiteral("mallory"), QStringLiteral("x")),
                  std::make_pair(-1, expectedBoxes(notFound(QStringLiteral("mallory")))));
        EXPECT_EQ(check(QStringLiteral("alice"), QStringLiteral("made-up")),
                  std::make_pair(-1, expectedBoxes(QStringLiteral("密码错误!"))));
        EXPECT_EQ(pgAdminExec(connections), "4");
        // And the made-up table is still there for a client that does not pin its path.
        PgSession plain(desk.role(), desk.password(), PgServer::pooler());
        EXPECT_EQ(plain.exec("SELECT \"学生证号\" FROM user_info WHERE \"姓名\" = 'mallory'"), "x");
    }
}

// A session default that a standby refuses at a transaction's first snapshot (serializable),
// left in every server connection of the standby's pooler, changes no lookup: each names its own
// isolation where the session's own is refused. A plain query through the same connections is
// refused before and after.
TEST(PooledSessions, ASessionsDefaultIsolationChangesNoLookupOnAStandby)
{
    if (!pgServerAvailable() || !PgServer::standby().available() || !PgServer::standbyPooler().available())
        GTEST_SKIP() << "no test standby with PgBouncer before it (scripts/test starts them)";
    PgFixture f;
    f.exec(std::string("CREATE TABLE user_info(\"姓名\" text PRIMARY KEY, \"学生证号\" text, \"等级\" integer);")
           + "INSERT INTO user_info VALUES ('alice', 'Pass01', 2), ('张三', '20230001', 3);");
    const DeskRole desk(f);
    f.waitForStandby(PgServer::standby());
    const std::string connections =
        "SELECT count(*) FROM pg_stat_activity WHERE usename = '" + desk.role() + "' AND backend_type = 'client backend'";
    setInPool(desk.role(), desk.password(), 4, {"SET default_transaction_isolation = serializable"},
              PgServer::standbyPooler());
    ASSERT_EQ(pgAdminExec(connections, PgServer::standby()), "4");
    const auto plainRefused = [&] {
        PgSession plain(desk.role(), desk.password(), PgServer::standbyPooler());
        return !plain.tryExec("SELECT count(*) FROM user_info");
    };
    EXPECT_TRUE(plainRefused()) << "a session left serializable reads on the standby";
    f.writeAliases(desk.pooledSection(PgServer::standbyPooler()));
    EXPECT_EQ(engineLookUp(QStringLiteral("alice")), QStringLiteral("Pass01"));
    EXPECT_EQ(engineLookUp(QStringLiteral("mallory")), std::nullopt);
    EXPECT_EQ(check(QStringLiteral("张三"), QStringLiteral("20230001")), std::make_pair(3, std::vector<SeenBox>{}));
    EXPECT_EQ(check(QStringLiteral("alice"), QStringLiteral("wrong")),
              std::make_pair(-1, expectedBoxes(QStringLiteral("密码错误!"))));
    EXPECT_EQ(pgAdminExec(connections, PgServer::standby()), "4");
    EXPECT_TRUE(plainRefused()) << "the pool no longer holds the connections that were left so";
    // The standby's backends of the role do not go with the primary's.
    pgAdminExec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = '" + desk.role() + "'",
                PgServer::standby());
}

// A search path of the role's own settings that names pg_temp before the schemas keeps it
// there, where a temporary table would stand in for the table: the lookup refuses, and says why.
TEST(PooledSessions, ARolesPathThatPutsTemporaryTablesFirstRefuses)
{
    if (!pgServerAvailable())
        GTEST_SKIP() << "no test PostgreSQL server";
    PgFixture f;
    f.exec(std::string("CREATE TABLE user_info(\"姓名\" text PRIMARY KEY, \"学生证号\" text, \"等级\" integer);")
           + "INSERT INTO user_info VALUES ('alice', 'Pass01', 2);");
    for (const std::string &path : {"pg_temp, " + f.role(), "\"pg_temp\", public, " + f.role()}) {
        SCOPED_TRACE(path);
        pgAdminExec("ALTER ROLE " + f.role() + " SET search_path = " + path);
        try {
            engineLookUp(QStringLiteral("alice"));
            ADD_FAILURE() << "looked up";
        } catch (const engine::Error &e) {
            EXPECT_TRUE(e.message().contains(QStringLiteral("names pg_temp: a temporary table could stand in for a table")))
                << e.message().toStdString();
        }
        EXPECT_EQ(check(QStringLiteral("alice"), QStringLiteral("Pass01")), std::make_pair(-1, expectedBoxes(DbError)));
    }
    // pg_temp last, or a schema whose name only starts so, is what the lookup pins anyway.
    for (const std::string &path : {f.role() + ", pg_temp", f.role() + ", pg_temp_x"}) {
        SCOPED_TRACE(path);
        pgAdminExec("ALTER ROLE " + f.role() + " SET search_path = " + path);
        EXPECT_EQ(engineLookUp(QStringLiteral("alice")), QStringLiteral("Pass01"));
    }
}

} // namespace
