#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "invoices/csv_table.h"

namespace welkinor {
namespace {

CsvTable read_ok(std::string const& text)
{
    auto table = read_csv_table(text);
    EXPECT_FALSE(table.is_error()) << (table.is_error() ? table.error().text : "");
    return table.is_error() ? CsvTable {} : table.release_value();
}

std::string read_error(std::string const& text)
{
    auto table = read_csv_table(text);
    EXPECT_TRUE(table.is_error());
    return table.is_error() ? table.error().text : "";
}

using Cells = std::vector<std::string>;

TEST(CsvTable, DelimiterIsTheMostFrequentOfTheFirstLineLaterOnTies)
{
    struct Case {
        std::string text;
        Cells headers;
    };
    std::vector<Case> const cases {
        { "Invoice;Amount,Total\n", { "Invoice;Amount", "Total" } },
        { "a;b;c,d\n", { "a", "b", "c,d" } },
        { "a\tb;c\n", { "a", "b;c" } },
        // Two tabs and two semicolons: the tab, the later of the two, wins.
        { "a\tb\tc;d;e,f\n", { "a", "b", "c;d;e,f" } },
        { "Invoice number\n", { "Invoice number" } },
        { "a , b ,c", { "a", "b", "c" } },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(read_ok(c.text).headers, c.headers) << c.text;
    }
}

TEST(CsvTable, QuotedFieldsHoldDelimitersLineBreaksAndDoubledQuotes)
{
    auto const table = read_ok("number,name,note\n"
                               "1,\"Smith, J.\",\"said \"\"hi\"\"\"\n"
                               "2,\"two\nlines\",x\n"
                               "3,ab\"c,\"  padded  \"\n");
    ASSERT_EQ(table.rows.size(), 3u);
    EXPECT_EQ(table.rows[0].cells, (Cells { "1", "Smith, J.", "said \"hi\"" }));
    EXPECT_EQ(table.rows[1].cells, (Cells { "2", "two\nlines", "x" }));
    // A quote inside an unquoted field is an ordinary character; cells are trimmed.
    EXPECT_EQ(table.rows[2].cells, (Cells { "3", "ab\"c", "padded" }));
}

TEST(CsvTable, LinesAreThePhysicalLinesOnWhichRecordsStart)
{
    // Line 1 header, 2 blank, 3 invoice, 4-5 one record with a quoted cell over two lines,
    // 6 blank (CR LF), 7 invoice, 8 only delimiters (skipped), 9 invoice without a final line break.
    auto const table = read_ok("number;name\n"
                               "\n"
                               "A-1;Ann\n"
                               "A-2;\"Bob\nBuilder\"\n"
                               "\r\n"
                               "A-3;Cy\r\n"
                               ";;;\n"
                               "A-4;Di");
    ASSERT_EQ(table.rows.size(), 4u);
    EXPECT_EQ(table.rows[0].line, 3u);
    EXPECT_EQ(table.rows[1].line, 4u);
    EXPECT_EQ(table.rows[2].line, 7u);
    EXPECT_EQ(table.rows[3].line, 9u);
    EXPECT_EQ(table.rows[1].cells, (Cells { "A-2", "Bob\nBuilder" }));
}

TEST(CsvTable, ALoneCarriageReturnEndsALineToo)
{
    // An old Mac export: every line ends in CR; a quoted cell holds one CR LF of its own.
    auto const table = read_ok("number;name\rA-1;Ann\r\rA-2;\"Bob\r\nBuilder\"\rA-3;Cy\r");
    ASSERT_EQ(table.rows.size(), 3u);
    EXPECT_EQ(table.rows[0].line, 2u);
    EXPECT_EQ(table.rows[1].line, 4u);
    EXPECT_EQ(table.rows[2].line, 6u);
}

TEST(CsvTable, RowsKeepTheirOwnLengthAndBlankRowsAreSkipped)
{
    auto const table = read_ok("a,b,c\n1\n   \n1,2,3,4\n,,\n x ,\n");
    ASSERT_EQ(table.rows.size(), 3u);
    EXPECT_EQ(table.rows[0].cells, (Cells { "1" }));
    EXPECT_EQ(table.rows[1].cells, (Cells { "1", "2", "3", "4" }));
    EXPECT_EQ(table.rows[2].cells, (Cells { "x", "" }));
    EXPECT_EQ(table.rows[2].line, 6u);
}

TEST(CsvTable, ByteOrderMarksAtTheStartAreRemoved)
{
    auto const table = read_ok("\xEF\xBB\xBF\xEF\xBB\xBFnumber;amount\nA;1\n");
    EXPECT_EQ(table.headers, (Cells { "number", "amount" }));
    EXPECT_EQ(table.rows[0].line, 2u);
}

TEST(CsvTable, HeaderFailures)
{
    for (std::string const text : { "", "\n\n", ",  ,", " \t " }) {
        EXPECT_EQ(read_error(text), "The file has no header line.") << text;
    }
    EXPECT_EQ(read_error("a,\xFF\n1,2\n"), "The first line could not be read: field 2 is not valid UTF-8");
    // The second data record (whether or not blank) is on "line" 2 + 2 records read before it.
    EXPECT_EQ(read_error("a,b\n1,2\n,\n3,\xC3\n"), "Line 4 could not be read: field 2 is not valid UTF-8");
    // A header without data rows is a table without rows.
    EXPECT_TRUE(read_ok("number,amount\n").rows.empty());
}

TEST(CsvTable, SizeLimitCountsEveryByteBeforeAnythingIsRemoved)
{
    std::string text = "\xEF\xBB\xBFnumber\n";
    text.resize(csv_max_bytes, 'x');
    EXPECT_EQ(read_ok(text).rows.size(), 1u);
    text += 'x';
    EXPECT_EQ(read_error(text), "That file is over 5 MB. Export only unpaid invoices and try again.");
}

TEST(CsvTable, RowLimitCountsOnlyNonBlankRows)
{
    std::string text = "number\n";
    for (std::size_t i = 0; i < csv_max_rows; ++i)
        text += "n" + std::to_string(i) + "\n,\n";
    auto const table = read_ok(text);
    EXPECT_EQ(table.rows.size(), csv_max_rows);
    EXPECT_EQ(table.rows.back().line, 2 * csv_max_rows);
    EXPECT_EQ(read_error(text + "one more\n"), "The file has more than 5000 invoices. Export only unpaid ones.");
}

}
}
