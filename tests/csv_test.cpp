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
