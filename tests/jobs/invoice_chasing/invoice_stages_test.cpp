/*
 * Checks how a text of day counts becomes the reminder stages, and how the stored setting is
 * written and read back. The parser test runs a table of texts through parse_invoice_stages and
 * matches either the stages or the exact error. The command test saves, refuses, corrupts and
 * finally removes the settings table to see what the getter, setter and loader do.
 */
#include <gtest/gtest.h>

#include "jobs/invoice_chasing/invoice_stages.h"
#include "jobs/jobs_fixture.h"

namespace welkinor {
namespace {

// The three fixed errors, compared by their text below.
constexpr char const* wrong_count = "Give one to three numbers of days, like 3, 10, 21.";
constexpr char const* out_of_range = "Each number of days must be between 1 and 365.";
constexpr char const* not_later = "Each reminder must come later than the one before, like 3, 10, 21.";

TEST(InvoiceStages, TheReaderCutsChecksRangeBeforeOrderAndNamesTheFirstBadPiece)
{
    struct Case {
        std::string text;
        InvoiceStages stages;
        char const* error;
    };
    // Pieces are cut at commas, semicolons and spaces, with empty pieces dropped and surrounding
    // whitespace ignored. More than three pieces is a count error, range is checked before order
    // (400, 3), and a non-number is named before any range fault (3, x, 400).
    Case const cases[] {
        { "3, 10, 21", { 3, 10, 21 }, nullptr },
        { "3;10;21", { 3, 10, 21 }, nullptr },
        { "3 10 21", { 3, 10, 21 }, nullptr },
        { " 3,,10 ", { 3, 10 }, nullptr },
        { "\n3 ;\t10\r\n", { 3, 10 }, nullptr },
        { "7", { 7 }, nullptr },
        { "+7", { 7 }, nullptr },
        { "007", { 7 }, nullptr },
        { "365", { 365 }, nullptr },
        { "", {}, wrong_count },
        { " , ,; ", {}, wrong_count },
        { "1, 2, 3, 4", {}, wrong_count },
        { "0", {}, out_of_range },
        { "366", {}, out_of_range },
        { "400, 3", {}, out_of_range },
        { "10, 3", {}, not_later },
        { "3, 3", {}, not_later },
        { "3, x, 400", {}, "'x' is not a number of days" },
        { "3.5", {}, "'3.5' is not a number of days" },
        { "-3", {}, "'-3' is not a number of days" },
        { "+", {}, "'+' is not a number of days" },
        { "4294967295", {}, out_of_range },
        { "4294967296", {}, "'4294967296' is not a number of days" },
        // A tab does not cut a piece.
        { "3\t10", {}, "'3\t10' is not a number of days" },
        // Full-width digits are not decimal digits here.
        { "\xEF\xBC\x93", {}, "'\xEF\xBC\x93' is not a number of days" },
    };
    for (auto const& [text, stages, error] : cases) {
        // Numbers up to 4294967295 are read and then fail the range check, while 4294967296 is not
        // read as a number at all.
        auto const parsed = parse_invoice_stages(text);
        if (error) {
            ASSERT_TRUE(parsed.is_error()) << text;
            EXPECT_EQ(parsed.error().text, error) << text;
        } else {
            ASSERT_FALSE(parsed.is_error()) << text << ": " << parsed.error().text;
            EXPECT_EQ(parsed.value(), stages) << text;
        }
    }
}

using InvoiceStagesCommandTest = testing::JobsTest;

TEST_F(InvoiceStagesCommandTest, SavingStoresTheCompactFormAndAReadableStoredTextIsWhatLoads)
{
    auto& data = *state->data;
    // With nothing stored, the getter gives the default 3, 10, 21.
    EXPECT_EQ(invoice_stages_get(data).value().dump(), "[3,10,21]");

    // Spaces and semicolons in the input are stored in the compact comma form 5,12.
    auto const saved = invoice_stages_set(data, " 5 ; 12 ");
    ASSERT_FALSE(saved.is_error()) << saved.error().text;
    EXPECT_EQ(saved.value().dump(), "[5,12]");
    EXPECT_EQ(text("SELECT value FROM settings WHERE key = 'job.invoice-chasing.stages'"), "5,12");
    EXPECT_EQ(invoice_stages_get(data).value().dump(), "[5,12]");
    EXPECT_EQ(load_invoice_stages(data), (InvoiceStages { 5, 12 }));

    // A refused text leaves the stored value alone.
    auto const refused = invoice_stages_set(data, "12, 5");
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(refused.error().text, not_later);
    EXPECT_EQ(text("SELECT value FROM settings WHERE key = 'job.invoice-chasing.stages'"), "5,12");

    // Written by hand and not readable: the default, silently.
    must("UPDATE settings SET value = 'soon' WHERE key = 'job.invoice-chasing.stages'");
    // An unreadable stored text falls back to the default and writes no log line.
    EXPECT_EQ(invoice_stages_get(data).value().dump(), "[3,10,21]");
    EXPECT_EQ(number("SELECT COUNT(*) FROM log"), 0);

    // Without the table the reader still answers with the default; the writer names the fault.
    must("DROP TABLE settings");
    // With the table gone, loading returns the default, while saving returns an error whose text
    // names the settings table.
    EXPECT_EQ(load_invoice_stages(data), default_invoice_stages());
    auto const unwritable = invoice_stages_set(data, "4");
    ASSERT_TRUE(unwritable.is_error());
    EXPECT_NE(unwritable.error().text.find("settings"), std::string::npos) << unwritable.error().text;
}

}
}
