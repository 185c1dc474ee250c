// The import's record checks, driven record by record without the program.

#include "records.h"

#include <QStringEncoder>
#include <QStringList>
#include <gtest/gtest.h>

namespace {

using admin::RecordChecks;

csv::Record record(int line, std::vector<QByteArray> fields, QString error = {})
{
    csv::Record r;
    r.line = line;
    r.fields = std::move(fields);
    r.error = std::move(error);
    return r;
}

TEST(RecordChecks, Header)
{
    struct Case
    {
        std::vector<QByteArray> fields;
        QString error;   // a malformed header line
        QString refusal; // null: accepted
        const char *encoding = "utf-8";
    };
    QStringEncoder gbk("GBK");
    const QByteArray gbkName = gbk.encode(QStringLiteral("姓名"));
    const QByteArray bom = "\xEF\xBB\xBF";
    const std::vector<Case> cases = {
        {{"姓名", "学生证号", "等级"}, {}, {}},
        {{"等级", " 姓名 ", "学生证号"}, {}, {}},   // any order, blanks around a name
        {{"name", "学生证号", "等级"}, {},
         QStringLiteral("the header must name the columns 姓名, 学生证号 and 等级; missing: 姓名; unknown or repeated: \"name\"")},
        {{"姓名", "姓名", "学生证号", "等级"}, {},
         QStringLiteral("the header must name the columns 姓名, 学生证号 and 等级; unknown or repeated: \"姓名\"")},
        {{"姓名", "学生证号"}, {}, QStringLiteral("the header must name the columns 姓名, 学生证号 and 等级; missing: 等级")},
        {{"姓名", "学生证号", "等级"}, QStringLiteral("text after a quoted field"),
         QStringLiteral("the header must name the columns 姓名, 学生证号 and 等级")},
        // Read in an encoding it is not in, the header says which it looks like.
        {{gbkName, gbk.encode(QStringLiteral("学生证号")), gbk.encode(QStringLiteral("等级"))}, {}, {}, "gbk"},
        {{gbkName, "学生证号", "等级"}, {},
         QStringLiteral("the header must name the columns 姓名, 学生证号 and 等级; missing: 姓名; unknown or repeated: "
                        "\"\uFFFD\uFFFD\uFFFD\uFFFD\"; the file is not UTF-8 text: try --encoding gbk")},
        {{"姓名", "学生证号", "等级"}, {},
         QStringLiteral("the header must name the columns 姓名, 学生证号 and 等级; missing: 姓名, 学生证号, 等级; unknown or repeated: "
                        "\"濮撳悕\", \"瀛︾敓璇佸彿\", \"绛夌骇\"; the file looks like UTF-8 text: use --encoding utf-8"), "gbk"},
        {{bom + "name", "学生证号", "等级"}, {},
         QStringLiteral("the header must name the columns 姓名, 学生证号 and 等级; missing: 姓名, 学生证号, 等级; unknown or repeated: "
                        "\"锘縩ame\", \"瀛︾敓璇佸彿\", \"绛夌骇\"; the file starts with a UTF-8 byte-order mark: use --encoding utf-8"), "gb18030"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.refusal.toStdString());
        RecordChecks checks(QString::fromLatin1(c.encoding));
        EXPECT_EQ(checks.header(record(1, c.fields, c.error)), c.refusal);
    }
}

TEST(RecordChecks, Records)
{
    RecordChecks checks(QStringLiteral("utf-8"));
    ASSERT_TRUE(checks.header(record(1, {"学生证号", "等级", "姓名"})).isNull());
    struct Case
    {
        csv::Record in;
        QString refusal;            // null: accepted as `name`, `number`, `level`
        QByteArray name, number;
        qint32 level;
    };
    const std::vector<Case> cases = {
        {record(2, {"20230001", "3", "张三"}), {}, "张三", "20230001", 3},
        {record(3, {"", "-1", "carol"}), {}, "carol", "", -1},
        {record(4, {"1", "1"}), QStringLiteral("missing field (expected 3 fields, found 2)"), {}, {}, 0},
        {record(5, {"1", "1", "x", "y"}), QStringLiteral("too many fields (expected 3 fields, found 4)"), {}, {}, 0},
        {record(6, {"1", "1", "a\"b"}, QStringLiteral("a quote inside a field that is not quoted")),
         QStringLiteral("a quote inside a field that is not quoted"), {}, {}, 0},
        {record(7, {"1", "1", "\xff\xfe"}), QStringLiteral("invalid text in the chosen encoding (utf-8)"), {}, {}, 0},
        {record(8, {QByteArray("a\0b", 3), "1", "nul"}), QStringLiteral("invalid text in the chosen encoding (utf-8)"), {}, {}, 0},
        {record(9, {"1", "1", ""}), QStringLiteral("empty name"), {}, {}, 0},
        {record(10, {"1", "2147483648", "big"}), QStringLiteral("level \"2147483648\" is not a 32-bit integer"), {}, {}, 0},
        {record(11, {"2", "2", "张三"}), QStringLiteral("name \"张三\" appears twice in the file (first on line 2)"), {}, {}, 0},
        // A refused record leaves its name free for a later one.
        {record(12, {"1", "1", "big"}), {}, "big", "1", 1},
        {record(13, {"123456789", "-1", " blank"}), {}, " blank", "123456789", -1},
    };
    for (Case c : cases) {
        SCOPED_TRACE(c.in.line);
        const RecordChecks::Verdict v = checks.check(c.in);
        EXPECT_EQ(v.refusal, c.refusal);
        if (c.refusal.isNull()) {
            EXPECT_EQ(v.user.line, c.in.line);
            EXPECT_EQ(v.user.name, c.name);
            EXPECT_EQ(v.user.number, c.number);
            EXPECT_EQ(v.user.level, c.level);
        }
    }
    // The accepted records' surprises, by line.
    EXPECT_EQ(checks.warnings().lines(), (QStringList{
        QStringLiteral("1 record(s) with an empty student number log in with an empty password: line 3"),
        QStringLiteral("1 record(s) with a student number longer than 8 characters can never log in: line 13"),
        QStringLiteral("2 record(s) with level -1 are always refused: line 3, line 13"),
        QStringLiteral("1 record(s) with blanks at the start or end of the name or student number must be typed with them: line 13"),
    }));
}

TEST(RecordWarnings, CountedAndNamed)
{
    using admin::RecordWarnings;
    struct Case
    {
        QByteArray name;
        std::optional<QByteArray> number;
        std::optional<qint32> level;
    };
    const std::vector<Case> cases = {
        {"ok", "12345678", 1},            // eight characters is the most that can be typed
        {"empty", "", 1},
        {"long", "123456789", 2},
        {"宽", "一二三四五六七八", 1},    // eight characters, 24 bytes
        {"wide", "一二三四五六七八九", 1},
        {"astral", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1},   // 8 UTF-16 units
        {"astral5", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80x", 1},
        {"m1", "a", -1},
        {"m2", "b", -1},
        {"m3", "c", -1},
        {"m4", "d", -1},
        {"m5", "e", -1},
        {"m6", "f", -1},
        {" lead", "a", 1},
        {"trail\t", "a", 1},
        {"全角\xE3\x80\x80", "a", 1},      // an ideographic space at the end
        {"\xC2\xA0nbsp", "a", 1},
        {"number", " 1", 1},
        {"inner blank", "a b", 1},
        {"bin", std::nullopt, std::nullopt},
    };
    RecordWarnings w;
    for (const Case &c : cases)
        w.noteRecord(c.name, c.number ? std::optional<QByteArrayView>(*c.number) : std::nullopt, c.level,
                     [&] { return QString::fromUtf8(c.name); });
    EXPECT_EQ(w.lines(), (QStringList{
        QStringLiteral("1 record(s) with an empty student number log in with an empty password: empty"),
        QStringLiteral("3 record(s) with a student number longer than 8 characters can never log in: long, wide, astral5"),
        QStringLiteral("1 record(s) with a student number that does not read as text are always refused: bin"),
        QStringLiteral("1 record(s) with a level that does not read as a 32-bit integer are always refused: bin"),
        QStringLiteral("6 record(s) with level -1 are always refused: m1, m2, m3, m4, m5 and 1 more"),
        QStringLiteral("5 record(s) with blanks at the start or end of the name or student number must be typed with them:"
                       "  lead, trail\t, 全角\u3000, \u00A0nbsp, number"),
    }));
}

TEST(RecordChecks, OtherEncodingsBecomeUtf8)
{
    QStringEncoder gbk("GBK");
    RecordChecks checks(QStringLiteral("gbk"));
    ASSERT_TRUE(checks.header(record(1, {gbk.encode(QStringLiteral("姓名")), gbk.encode(QStringLiteral("学生证号")),
                                         gbk.encode(QStringLiteral("等级"))}))
                    .isNull());
    csv::Record ok = record(2, {gbk.encode(QStringLiteral("王小明")), "20230103", "1"});
    const RecordChecks::Verdict v = checks.check(ok);
    EXPECT_TRUE(v.accepted()) << v.refusal.toStdString();
    EXPECT_EQ(v.user.name, QStringLiteral("王小明").toUtf8());
    csv::Record bad = record(3, {"\x81", "1", "1"});   // a lead byte with nothing after it
    EXPECT_EQ(checks.check(bad).refusal, QStringLiteral("invalid text in the chosen encoding (gbk)"));
}

} // namespace
