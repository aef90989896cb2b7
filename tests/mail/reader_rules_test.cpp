/*
 * Pins down how the mail classification patterns behave. It checks the exact length of each
 * pattern's text, runs a table of inputs that each accessor's pattern must or must not match, and
 * checks that one pattern object answers correctly from many threads at once. Each table row holds
 * the accessor function itself, so every row calls it afresh and compares is_match with the
 * expected answer. On failure it prints the text that failed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "mail/mail_rules.h"

namespace welkinor {
namespace {

TEST(MailRules, PatternTextsAreExact)
{
    // The lengths fix each pattern text exactly. Any edit to a pattern changes its size and must
    // update the count here, even an edit that keeps every row of the match table passing.
    EXPECT_EQ(security_mail_pattern.size(), 303u);
    EXPECT_EQ(receipt_pattern.size(), 229u);
    EXPECT_EQ(noreply_sender_pattern.size(), 93u);
    EXPECT_EQ(unsubscribe_pattern.size(), 79u);
}

// One row of the match table: which pattern to ask, the input, and whether the pattern must match
// it.
struct RuleCase {
    // A pointer to a function that takes nothing and returns the shared pattern by reference, so a
    // row names the accessor rather than holding a pattern of its own.
    MailPattern const& (*rule)();
    char const* text;
    bool expected;
};

TEST(MailRules, MatchTable)
{
    // Short local names for the four accessors. Only function pointers are stored, and each row
    // calls through them.
    auto const noreply = noreply_sender_regex;
    auto const receipt = receipt_regex;
    auto const security = security_mail_regex;
    auto const unsubscribe = unsubscribe_regex;
    // Rows are independent and may be reordered. Inputs include the empty string, embedded line
    // breaks, doubled spaces and non-UTF-8 bytes, and each of these must simply give its expected
    // answer.
    std::vector<RuleCase> const cases {
        // no-reply senders: the local part must stand at the very start of the text.
        { noreply, "noreply@example.com", true },
        { noreply, "No-Reply@example.com", true },
        { noreply, "notifications@github.example", true },
        { noreply, "notification@x.example", true },
        { noreply, "donotreply@x.example", true },
        { noreply, "do-not-reply@x.example", true },
        { noreply, "MAILER-DAEMON@x.example", true },
        { noreply, "postmaster@x.example", true },
        { noreply, "alerts+bank@x.example", true },
        { noreply, "noreply.eu@x.example", true },
        { noreply, "reply@x.example", false },
        { noreply, "info@x.example", false },
        { noreply, "no.reply@x.example", false },
        { noreply, "do_not_reply@x.example", false },
        { noreply, "noreplies@x.example", false },
        { noreply, "Robot <noreply@x.example>", false },
        { noreply, "x\nnoreply@x.example", false },
        { noreply, "", false },
        // receipts: whole words only, one space between words.
        { receipt, "Your Invoice #4411", true },
        { receipt, "Payment received", true },
        { receipt, "Your subscription has been renewed", true },
        { receipt, "Your trial is ending", true },
        { receipt, "Factuur 2024-17", true },
        { receipt, "FACTUUR", true },
        { receipt, "Invoices for March", false },
        { receipt, "Order confirmed", false },
        { receipt, "renewals", false },
        { receipt, "Payment\nreceived", false },
        { receipt, "Payment  received", false },
        // Unicode word boundaries: an accented letter continues a word.
        { receipt, "Invoiceé", false },
        { receipt, "éInvoice", false },
        { receipt, "Invoice é", true },
        { receipt, "Rechnung/invoice.", true },
        { receipt, "\xff invoice \xfe", true },
        // security mail
        { security, "Your verification code is 123456", true },
        { security, "New sign-in to your account", true },
        { security, "New signin from Windows", true },
        { security, "2FA enabled", true },
        { security, "Your account was locked", true },
        { security, "Verify your email", true },
        { security, "Verify your e-mail", false },
        { security, "one-time  code", false },
        { security, "Your security alertness", false },
        // unsubscribe footers
        { unsubscribe, "Unsubscribe", true },
        { unsubscribe, "Click here to unsubscribe.", true },
        { unsubscribe, "Manage your email preferences", true },
        { unsubscribe, "manage preferences", true },
        { unsubscribe, "Afmelden", true },
        { unsubscribe, "uitschrijven", true },
        { unsubscribe, "unsubscribed", false },
        { unsubscribe, "manage your e-mail preferences", false },
        { unsubscribe, "ÜNSUBSCRIBE", false },
        { unsubscribe, "ÄAfmelden", false },
    };
    // Streaming c.text names the failing input in the report, since a row has no name of its own.
    for (auto const& c : cases)
        EXPECT_EQ(c.rule().is_match(c.text), c.expected) << c.text;
}

TEST(MailRules, OnePatternServesManyThreadsAtOnce)
{
    // Atomic because all eight threads increment it concurrently.
    std::atomic<int> matches { 0 };
    std::vector<std::thread> threads;
    // 8 threads × 200 iterations = 1600 rounds, each asking the same pattern for one match and one
    // non-match.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                // An iteration counts only when the receipt text matches and "receipts" does not.
                // A wrong answer in either direction on any thread therefore leaves the total
                // below 1600.
                if (receipt_regex().is_match("Your receipt from the shop") && !receipt_regex().is_match("receipts"))
                    ++matches;
            }
        });
    }
    // Every thread is joined before the counter is read, so all increments are in.
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(matches.load(), 8 * 200);
    // Two calls give the same address, so the accessor hands out one shared object rather than
    // building a pattern per call.
    EXPECT_EQ(&receipt_regex(), &receipt_regex());
}

}
}
