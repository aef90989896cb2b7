/*
 * Checks that line breaks inside CSV cells cannot start new mail headers. A one-row CSV is read
 * and turned into an invoice, and the invoice's number, customer name and email are placed into a
 * built message. `header_lines` cuts the built bytes at the first blank line and joins each folded
 * line back to the line it continues. A header named in a cell can then only turn up as text
 * inside another header, never as a line of its own.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "invoices/csv_row.h"
#include "invoices/csv_table.h"
#include "mail/outgoing.h"

namespace welkinor {
namespace {

// The header lines of a built message, each folded line joined to the line it continues.
std::vector<std::string> header_lines(std::string const& bytes)
{
    // Headers end at the first empty line. Only the bytes before it are split, so body text that
    // looks like a header is never inspected.
    auto const end = bytes.find("\r\n\r\n");
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < end) {
        auto const next = bytes.find("\r\n", at);
        auto const line = bytes.substr(at, next - at);
        // A line starting with a space or tab continues the header above it. Joining it back means
        // a header split over several lines is tested as one line, and a folded continuation is
        // never read as a header of its own.
        if (!lines.empty() && (line.starts_with(' ') || line.starts_with('\t')))
            lines.back() += line;
        else
            lines.push_back(line);
        // Skips the two bytes of the CR LF that `next` found, so the next line starts right after
        // it.
        at = next + 2;
    }
    return lines;
}

// A file whose invoice number and customer name carry line breaks and header text inside quoted
// cells: whatever a reminder does with them, no header of its own can come out of them.
TEST(CsvMailHeaders, LineBreaksInNumberAndCustomerNeverBecomeHeaders)
{
    // The number cell holds CR LF and the customer cell holds a bare LF, each followed by text
    // shaped like a header. Both cells are quoted, so the CSV reader keeps the breaks inside the
    // cells.
    auto const table = read_csv_table("Number,Customer,Email,Amount\r\n"
                                      "\"INV-1\r\nBcc: everyone@example.org\",\"Ann\nX-Injected: yes\",ann@example.com,10\r\n");
    ASSERT_FALSE(table.is_error()) << table.error().text;
    ASSERT_EQ(table->rows.size(), 1u);
    Mapping mapping;
    mapping.number = 0;
    mapping.customer = 1;
    mapping.email = 2;
    mapping.amount = 3;
    auto const invoice = parse_csv_invoice_row(table->rows[0].cells, mapping);
    ASSERT_FALSE(invoice.is_error()) << invoice.error().text;
    ASSERT_TRUE(invoice->email.has_value());

    Mailbox mailbox;
    mailbox.id = 1;
    mailbox.config.email = "billing@welkinor.example";
    // The broken customer name also becomes the sender's display name, so the From header is
    // exposed to the same input as the subject.
    mailbox.config.display_name = *invoice->customer_name;
    OutgoingEmail email;
    email.to = *invoice->email;
    // Both broken cells go into the subject. This gives the message builder a CR LF and an LF to
    // deal with in a single header.
    email.subject = fmt::format("Invoice {} for {}", invoice->number, *invoice->customer_name);
    email.body = "Dear customer";
    auto const built = build_email_message(mailbox, email, "<1.welkinor@welkinor.example>",
        std::chrono::system_clock::time_point(std::chrono::seconds(1'797'242'400)));
    ASSERT_FALSE(built.is_error()) << mail_error_display(built.error());

    auto const lines = header_lines(built->bytes);
    for (auto const& line : lines) {
        // Checked on the unfolded lines, so a forged header cannot count as a continuation of the
        // line before it.
        EXPECT_FALSE(line.starts_with("Bcc:")) << line;
        EXPECT_FALSE(line.starts_with("X-Injected:")) << line;
    }
    EXPECT_EQ(built->to.text(), "ann@example.com");
    bool subject_found = false;
    for (auto const& line : lines) {
        if (line.starts_with("Subject:")) {
            subject_found = true;
            // After unfolding, the number's CR LF reads as one space. Either replacing the break
            // or folding at it gives this result.
            EXPECT_NE(line.find("INV-1 Bcc: everyone@example.org"), std::string::npos) << line;
        }
    }
    EXPECT_TRUE(subject_found);
}

}
}
