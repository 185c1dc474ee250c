/*
 * Lists ways to break a working "book" setup, each paired with text that a check is expected to
 * print. An entry's function gets a ready fixture and spoils either its settings file or its
 * database, through exec() or on the file itself. The schema entries drop user_info first, so the
 * table has to exist before the fault is applied. Nothing here restores the former state; a test
 * gets that from another fixture.
 */
#include "faults.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <gtest/gtest.h>

const std::string UserTable =
    "CREATE TABLE user_info(\"姓名\" text, \"学生证号\" text, \"等级\" integer, PRIMARY KEY(\"姓名\"));";

const std::vector<Fault> &faults()
{
    // Built on the first call, so a caller that runs during static initialisation still gets a
    // complete list.
    static const std::vector<Fault> list = {
        {"missing settings file", [](DbFixture &f) { QFile::remove(f.aliasesFile()); }, nullptr,
         "which is not a file"},
        {"unknown alias",
         [](DbFixture &f) {
             f.writeAliases(f.section().replace(QStringLiteral("[book]"), QStringLiteral("[books]")));
         },
         nullptr, "unknown alias \"book\""},
        {"unknown driver",
         [](DbFixture &f) { f.writeAliases(QStringLiteral("[book]\ndriver = nosuchdriver\npath = book.db\n")); },
         nullptr, "unknown driver \"nosuchdriver\""},
        {"missing table", [](DbFixture &f) { f.exec("DROP TABLE user_info"); }, nullptr,
         "table user_info does not exist"},
        {"missing student number column",
         [](DbFixture &f) {
             f.exec("DROP TABLE user_info; CREATE TABLE user_info(\"姓名\" text PRIMARY KEY, \"等级\" integer);"
                    "INSERT INTO user_info VALUES ('alice', 2);");
         },
         nullptr, "user_info has no column 学生证号"},
        {"missing level column",
         [](DbFixture &f) {
             f.exec("DROP TABLE user_info; CREATE TABLE user_info(\"姓名\" text PRIMARY KEY, \"学生证号\" text);"
                    "INSERT INTO user_info VALUES ('alice', 'Pass01');");
         },
         nullptr, "user_info has no column 等级"},
        {"no primary key",
         [](DbFixture &f) {
             f.exec("DROP TABLE user_info; CREATE TABLE user_info(\"姓名\" text, \"学生证号\" text, \"等级\" integer);"
                    "INSERT INTO user_info VALUES ('alice', 'Pass01', 2);");
         },
         nullptr, "user_info has no primary key"},
        {"key not starting with the name",
         [](DbFixture &f) {
             // Here 姓名 is part of the key but second in it, so finding it among the key columns is
             // not enough to tell this fault.
             f.exec("DROP TABLE user_info; CREATE TABLE user_info(\"姓名\" text, \"学生证号\" text, \"等级\" integer,"
                    " PRIMARY KEY(\"学生证号\", \"姓名\"));"
                    "INSERT INTO user_info VALUES ('alice', 'Pass01', 2);");
         },
         nullptr, "the primary key of user_info starts with 学生证号, not 姓名"},
        {"wrong server password",
         [](DbFixture &f) {
             // A password pw-abc is written as xpw-abc, while the role on the server keeps the
             // real one.
             f.writeAliases(f.section().replace(QStringLiteral("password = "), QStringLiteral("password = x")));
         },
         "postgresql", "password authentication failed"},
        {"missing database file",
         [](DbFixture &f) { f.writeAliases(QStringLiteral("[book]\ndriver = sqlite\npath = nothing/here.db\n")); },
         "sqlite", "unable to open database file"},
        {"empty settings file", [](DbFixture &f) { f.writeAliases(QString()); }, nullptr,
         "unknown alias \"book\""},
        {"settings of binary garbage",
         [](DbFixture &f) {
             QFile file(f.aliasesFile());
             ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
             // The literal is split after \x7f because E is a hex digit and would be read as part
             // of the escape. The explicit length carries the data past its zero bytes, and 0xff
             // cannot occur in UTF-8.
             file.write(QByteArray("\x7f" "ELF\x02\x01\x00\x00\xff\xfe\n[book]\n", 16));
         },
         nullptr, "not valid UTF-8 text"},
        {"section without driver",
         [](DbFixture &f) {
             QString s = f.section();
             // The pattern fits either driver's name and takes the line break too, so no blank
             // line is left behind.
             s.remove(QRegularExpression(QStringLiteral("driver = [a-z]+\n")));
             f.writeAliases(s);
         },
         nullptr, "missing key driver"},
        {"database path is a directory",
         [](DbFixture &f) {
             QDir(f.dir()).mkdir(QStringLiteral("folder.db"));
             f.writeAliases(QStringLiteral("[book]\ndriver = sqlite\npath = folder.db\n"));
         },
         "sqlite", "it is a folder, not a file"},
        {"dangling symlink",
         [](DbFixture &f) {
             // The target comes first and the link's name second; gone.db is not created.
             QFile::link(f.dir() + QStringLiteral("/gone.db"), f.dir() + QStringLiteral("/link.db"));
             f.writeAliases(QStringLiteral("[book]\ndriver = sqlite\npath = link.db\n"));
         },
         "sqlite", "unable to open database file"},
        {"empty database file",
         [](DbFixture &f) { QFile(f.dir() + QStringLiteral("/book.db")).resize(0); },
         "sqlite", "table user_info does not exist"},
        {"truncated database file",
         [](DbFixture &f) {
             // Enough rows that the table lives beyond the first page, which alone remains.
             f.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)"
                    " INSERT INTO user_info SELECT 'user' || i, i, 1 FROM n;");
             // The first page keeps the schema, so user_info is still listed although the pages
             // with its rows are gone. exec() has closed its connection by now, so the rows were
             // in the file before the cut.
             QFile(f.dir() + QStringLiteral("/book.db")).resize(4096);
         },
         "sqlite", "malformed"},
        {"not a database",
         [](DbFixture &f) {
             QFile file(f.dir() + QStringLiteral("/book.db"));
             ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
             // The content must not be empty: SQLite takes a file of zero bytes as a new, empty
             // database, which is the separate fault above.
             file.write(QByteArray(4096, 'x'));
         },
         "sqlite", "file is not a database"},
    };
    return list;
}
