// The CSV reader of logingate-db.

#include "csv.h"

#include <gtest/gtest.h>

namespace {

struct Expected
{
    int line;
    std::vector<QByteArray> fields;
    QString error;
};

struct Case
{
    const char *label;
    QByteArray input;
    std::vector<Expected> records;
};

const std::vector<Case> cases = {
    {"plain", "a,b\nc,d\n", {{1, {"a", "b"}, {}}, {2, {"c", "d"}, {}}}},
    {"crlf and no final break", "a,b\r\nc,d", {{1, {"a", "b"}, {}}, {2, {"c", "d"}, {}}}},
    {"empty lines skipped", "\n\na\r\n\r\nb\n", {{3, {"a"}, {}}, {5, {"b"}, {}}}},
    {"empty fields", ",,\n", {{1, {"", "", ""}, {}}}},
    {"quoted comma, quote and line break", "\"a,b\",\"say \"\"hi\"\"\",\"x\ny\"\nnext\n",
     {{1, {"a,b", "say \"hi\"", "x\ny"}, {}}, {3, {"next"}, {}}}},
    {"a lone CR inside a field is data", "a\rb,c\n", {{1, {"a\rb", "c"}, {}}}},
    {"quote inside an unquoted field", "a\"b,c\n", {{1, {"a\"b", "c"}, QStringLiteral("a quote inside a field that is not quoted")}}},
    {"text after a closing quote", "\"a\"b,c\n", {{1, {"a", "c"}, QStringLiteral("text after a quoted field")}}},
    {"unclosed quote runs to the end", "\"a,b\nc\n", {{1, {"a,b\nc\n"}, QStringLiteral("a quoted field is not closed")}}},
    // Found by fuzzing: a CR after a closing quote ended the record without counting a line.
    {"lone CR after a closing quote", "\"A\"\rB,c\nd\n",
     {{1, {"A", "c"}, QStringLiteral("text after a quoted field")}, {2, {"d"}, {}}}},
    {"CR at the very end", "a\r", {{1, {"a"}, {}}}},
};

// Fields split on another separator; a multi-byte one in GB18030 only where a character starts.
TEST(Csv, Dialects)
{
    const QByteArray gbComma = "\xA3\xAC";   // the full-width comma in GB18030
    // 埃 (B0 A3) and the character AC 40: the comma's two bytes across the two characters.
    const QByteArray straddle = "\xB0\xA3\xAC\x40";
    struct DialectCase
    {
        const char *label;
        csv::Dialect dialect;
        QByteArray input;
        std::vector<std::vector<QByteArray>> records;
    };
    const std::vector<DialectCase> cases = {
        {"semicolon", {";", false}, "a;\"b;c\";d\n", {{"a", "b;c", "d"}}},
        {"tab", {"\t", false}, "a\tb,c\n\"x\"\t\n", {{"a", "b,c"}, {"x", ""}}},
        {"full-width comma, UTF-8", {"\xEF\xBC\x8C", false}, "a\xEF\xBC\x8C\xE5\x88\x98\xEF\xBC\x8C\n",
         {{"a", "\xE5\x88\x98", ""}}},
        {"full-width comma, GB18030", {gbComma, true}, straddle + gbComma + "x\n" + "\"q\"" + gbComma + "\x81\x30\x81\x30\n",
         {{straddle, "x"}, {"q", "\x81\x30\x81\x30"}}},
        {"a lead byte cut short before a break", {gbComma, true}, "a\xB0\nb\n", {{"a\xB0"}, {"b"}}},
    };
    for (const DialectCase &c : cases) {
        SCOPED_TRACE(c.label);
        const auto records = csv::parse(c.input, c.dialect);
        ASSERT_EQ(records.size(), c.records.size());
        for (size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i].fields, c.records[i]);
            EXPECT_TRUE(records[i].error.isEmpty()) << records[i].error.toStdString();
        }
    }
}

TEST(Csv, Records)
{
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const auto records = csv::parse(c.input);
        ASSERT_EQ(records.size(), c.records.size());
        for (size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i].line, c.records[i].line);
            EXPECT_EQ(records[i].fields, c.records[i].fields);
            EXPECT_EQ(records[i].error, c.records[i].error);
        }
    }
}

} // namespace
