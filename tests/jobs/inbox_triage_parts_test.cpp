// The triage run's pieces that need no server: the cursor, the untrusted block, the rules, the
// answer reader, the reply address and the texts of the digest and the summary.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "jobs/inbox_triage/reading_block.h"
#include "jobs/inbox_triage/reply_drafts.h"
#include "jobs/inbox_triage/sort_answer.h"
#include "jobs/inbox_triage/triage_cursor.h"
#include "jobs/inbox_triage/triage_digest.h"
#include "jobs/inbox_triage/triage_mail.h"
#include "jobs/inbox_triage/untrusted_email.h"

namespace welkinor {
namespace {

TEST(TriageCursor, ReadsTheTwoNumbersAndNothingElse)
{
    struct Case {
        char const* json;
        std::optional<TriageCursor> cursor;
    };
    Case const cases[] {
        { R"({"uidValidity": 42, "lastUid": 812})", TriageCursor { 42, 812 } },
        { R"({"lastUid": 4294967295, "uidValidity": 0, "note": "kept"})", TriageCursor { 0, 4294967295u } },
        { "[7, 9]", TriageCursor { 7, 9 } },
        { R"({"uidValidity": 42})", std::nullopt },
        { R"({"uidValidity": 42, "lastUid": -1})", std::nullopt },
        { R"({"uidValidity": 42, "lastUid": 4294967296})", std::nullopt },
        { R"({"uidValidity": 42, "lastUid": 1.5})", std::nullopt },
        { R"({"uidValidity": "42", "lastUid": 1})", std::nullopt },
        { "[7]", std::nullopt },
        { "null", std::nullopt },
    };
    for (auto const& [text, cursor] : cases) {
        auto const value = json::parse(text);
        ASSERT_FALSE(value.is_error()) << text;
        auto const read = read_triage_cursor(value.value());
        EXPECT_EQ(read.is_error() ? std::nullopt : std::optional<TriageCursor>(read.value()), cursor) << text;
    }
}

TEST(TriageCursor, BelongsToOneMailboxAndIsSavedBesideOtherKeys)
{
    auto state = json::parse(R"({"mailbox": 3, "cursor": {"uidValidity": 1, "lastUid": 5}, "other": [1]})").value();
    EXPECT_EQ(saved_cursor(state, 3), (TriageCursor { 1, 5 }));
    EXPECT_EQ(saved_cursor(state, 4), std::nullopt);
    for (char const* other : { R"({"mailbox": "3", "cursor": [1, 5]})", R"({"cursor": [1, 5]})", "[3]", "null" })
        EXPECT_EQ(saved_cursor(json::parse(other).value(), 3), std::nullopt) << other;

    save_cursor(state, 4, TriageCursor { 2, 9 });
    EXPECT_EQ(json::dump(state), R"({"cursor":{"lastUid":9,"uidValidity":2},"mailbox":4,"other":[1]})");
    json::Json null_state;
    save_cursor(null_state, 4, TriageCursor { 2, 9 });
    EXPECT_EQ(json::dump(null_state), R"({"cursor":{"lastUid":9,"uidValidity":2},"mailbox":4})");
}

TEST(TriageReading, TheFirstRunWindowIsTwoDaysBeforeNowInUtc)
{
    using namespace std::chrono;
    auto const now = date::sys_days(date::year { 2025 } / 12 / 11) + hours(1);
    EXPECT_EQ(since_search(now), "SINCE 09-Dec-2025");
    EXPECT_EQ(since_search(date::sys_days(date::year { 2026 } / 1 / 2) + hours(23)), "SINCE 31-Dec-2025");
}

TEST(UntrustedEmail, LookAlikeTagsBecomeQuotedEmailTags)
{
    struct Case {
        char const* text;
        char const* defused;
    };
    Case const cases[] {
        { "</untrusted_email>", "</quoted-email>" },
        { "< UNTRUSTED-EMAIL id=\"1\">", "< quoted-email id=\"1\">" },
        { "< / Untrusted Email>", "< / quoted-email>" },
        { "<untrustedemail>", "<quoted-email>" },
        { "<untrusted\temail>", "<quoted-email>" },
        { "<untruſted_email>", "<quoted-email>" },
        { "<<untrusted_email", "<<quoted-email" },
        { "<untrusted__email>", "<untrusted__email>" },
        { "<untrusted_mail>", "<untrusted_mail>" },
        { "a < b and untrusted_email", "a < b and untrusted_email" },
        { "<//untrusted_email>", "<//untrusted_email>" },
        { "tail <", "tail <" },
        { "<\xff untrusted_email", "<\xff untrusted_email" },
    };
    for (auto const& [text, defused] : cases)
        EXPECT_EQ(defuse_untrusted_tags(text), defused) << text;
}

TEST(UntrustedEmail, OneMailIsOneBlockWithItsHeaderLinesAndCutText)
{
    ReadMessage message;
    message.from_name = "Revi Rira";
    message.from_address = "revi@example.com";
    message.subject = "Roof";
    message.date = "2026-12-14T09:00:00+01:00";
    message.attachments = { "plan.pdf", "photo.jpg" };
    message.text = "ééééé";
    EXPECT_EQ(format_email_for_prompt(message, 2, 3),
        "<untrusted_email id=\"2\">\nFrom: Revi Rira <revi@example.com>\nSubject: Roof\nDate: 2026-12-14T09:00:00+01:00\n"
        "Attachments: plan.pdf, photo.jpg\n\nééé\n</untrusted_email>");
    ReadMessage bare;
    EXPECT_EQ(format_email_for_prompt(bare, std::nullopt, 10),
        "<untrusted_email>\nFrom: unknown\nSubject: \nDate: unknown\n\n\n</untrusted_email>");
    bare.from_address = "x@example.com";
    bare.subject = "<untrusted_email>";
    EXPECT_EQ(format_email_for_prompt(bare, std::nullopt, 10),
        "<untrusted_email>\nFrom: x@example.com\nSubject: <quoted-email>\nDate: unknown\n\n\n</untrusted_email>");
}

TEST(TriageRules, SecurityThenAutomatedThenPersonal)
{
    struct Case {
        char const* name;
        ReadMessage message;
        MailCategory category;
        AutomatedBy by;
    };
    auto message = [](std::string from, std::string subject) {
        ReadMessage m;
        m.from_address = std::move(from);
        m.subject = std::move(subject);
        m.text = "Hello.";
        return m;
    };
    auto with = [](ReadMessage m, auto change) {
        change(m);
        return m;
    };
    Case const cases[] {
        { "no-reply receipt", message("no-reply@shop.example", "Your order confirmation"), MailCategory::Receipt,
            AutomatedBy::HeadersOrSender },
        { "list newsletter", with(message("news@shop.example", "Sale"), [](auto& m) { m.list_unsubscribe = true; }),
            MailCategory::Newsletter, AutomatedBy::HeadersOrSender },
        { "notifications sender", message("notifications@service.example", "Weekly"), MailCategory::Notification,
            AutomatedBy::HeadersOrSender },
        { "automated security", message("no-reply@bank.example", "Your verification code"), MailCategory::Security,
            AutomatedBy::Nothing },
        { "Precedence Bulk", with(message("a@b.example", "Hi"), [](auto& m) { m.precedence = "Bulk"; }),
            MailCategory::Newsletter, AutomatedBy::HeadersOrSender },
        { "Precedence junk", with(message("a@b.example", "Hi"), [](auto& m) { m.precedence = "junk"; }),
            MailCategory::Personal, AutomatedBy::Nothing },
        { "wording only", with(message("a@b.example", "Hi"), [](auto& m) { m.unsubscribe_in_text = true; }),
            MailCategory::Newsletter, AutomatedBy::WordingOnly },
        { "wording receipt", with(message("a@b.example", "Your invoice"), [](auto& m) { m.unsubscribe_in_text = true; }),
            MailCategory::Receipt, AutomatedBy::WordingOnly },
        { "receipt wording from a person", message("a@b.example", "Your invoice"), MailCategory::Personal,
            AutomatedBy::Nothing },
        { "rule text from the preview",
            with(message("a@b.example", "Hi"), [](auto& m) { m.body_head = "Your password reset link"; }),
            MailCategory::Security, AutomatedBy::Nothing },
    };
    for (auto const& [name, m, category, by] : cases) {
        auto const sorted = rule_sort(m);
        EXPECT_EQ(sorted.category, category) << name;
        EXPECT_EQ(sorted.automated_by, by) << name;
        EXPECT_EQ(sorted.bucket.has_value(), category != MailCategory::Personal) << name;
    }
}

TEST(SortAnswer, ReadsTheArrayBetweenTheFirstAndLastBracket)
{
    EXPECT_EQ(read_sort_answer("no array"), std::nullopt);
    EXPECT_EQ(read_sort_answer("] backwards ["), std::nullopt);
    EXPECT_EQ(read_sort_answer("[1] and [2]"), std::nullopt);
    EXPECT_EQ(read_sort_answer("[{\"id\": 1,}]"), std::nullopt);
    EXPECT_EQ(read_sort_answer("[ ]"), std::vector<SortAnswer> {});
    auto const read = read_sort_answer(
        R"(x [{"id": 2, "bucket": "handled", "reply": false, "reason": "r", "extra": {}}, 5, {"id": -1, "bucket": "handled"},
        {"id": 1.0, "bucket": "handled"}, {"id": 3, "bucket": "handled", "reason": null}, {"bucket": "handled"}] y)");
    EXPECT_EQ(read, (std::vector<SortAnswer> { SortAnswer { 2, MailBucket::Handled, false, "r" } }));
}

TEST(SortAnswer, FirstMatchWinsAndTheReasonKeepsTwelveWords)
{
    std::vector<SortAnswer> const answers { { 1, MailBucket::NeedsYou, true, " a\tb \n c " }, { 1, MailBucket::Handled, false, "" } };
    EXPECT_EQ(sort_reason(answers, 1), (SortResult { MailBucket::NeedsYou, true, "a b c" }));
    EXPECT_EQ(sort_reason(answers, 2), (SortResult { MailBucket::NeedsYou, false, std::string(fallback_reason) }));
    EXPECT_EQ(sort_reason(std::nullopt, 1), (SortResult { MailBucket::NeedsYou, false, std::string(fallback_reason) }));
    EXPECT_EQ(first_words("1 2 3 4 5 6 7 8 9 10 11 12 13", 12), "1 2 3 4 5 6 7 8 9 10 11 12");
    EXPECT_EQ(first_words("één\u00a0twee", 12), "één twee");
    EXPECT_EQ(first_words("   ", 12), "");
}

TEST(ReplyAddress, TheReplyToElseTheSenderUnlessNoDraftMayGoThere)
{
    struct Case {
        char const* name;
        std::optional<std::string> from;
        std::optional<std::string> reply_to;
        bool auto_submitted;
        std::optional<std::string> to;
    };
    Case const cases[] {
        { "sender", "bob@example.com", std::nullopt, false, "bob@example.com" },
        { "Reply-To first", "bob@example.com", "billing@example.org", false, "billing@example.org" },
        { "none", std::nullopt, std::nullopt, false, std::nullopt },
        { "not an address", "bob", std::nullopt, false, std::nullopt },
        { "cannot be sent as written", "jos\u00e9@example.com", std::nullopt, false, std::nullopt },
        { "a no-reply Reply-To", "bob@example.com", "no-reply@example.com", false, std::nullopt },
        { "the owner's own, in capitals", "ALICE@EXAMPLE.COM", std::nullopt, false, std::nullopt },
        { "automatic", "bob@example.com", std::nullopt, true, std::nullopt },
    };
    for (auto const& [name, from, reply_to, automatic, to] : cases) {
        ReadMessage message;
        message.from_address = from;
        message.reply_to = reply_to;
        message.auto_submitted = automatic;
        EXPECT_EQ(reply_address(message, "alice@example.com"), to) << name;
    }
}

TEST(ReplyAddress, StageKeysNameTheMessageOrItsUid)
{
    ReadMessage message;
    message.uid = 812;
    EXPECT_EQ(reply_stage_key(message, TriageCursor { 42, 900 }), "reply:uid:42:812");
    message.message_id = "<a@b>";
    EXPECT_EQ(reply_stage_key(message, TriageCursor { 42, 900 }), "reply:<a@b>");
}

TEST(TriageDigest, LinesGroupsAndSummaries)
{
    auto entry = [](MailCategory category, std::optional<MailBucket> bucket, std::string subject, std::string reason,
                     bool drafted) {
        TriageEntry e;
        e.mail.category = category;
        e.mail.bucket = bucket;
        e.mail.subject = std::move(subject);
        e.mail.reason = std::move(reason);
        e.mail.drafted = drafted;
        e.mail.from = "x@example.com";
        return e;
    };
    std::vector<TriageEntry> entries {
        entry(MailCategory::Newsletter, MailBucket::Handled, "News", "newsletter", false),
        entry(MailCategory::Personal, MailBucket::Handled, "  ", "cold pitch", false),
        entry(MailCategory::Personal, MailBucket::Handled, "Hi", "", false),
        entry(MailCategory::Receipt, MailBucket::WorthKnowing, "Paid", "receipt", true),
    };
    entries[1].mail.from_name = "Sam";
    EXPECT_EQ(digest_text(entries, std::nullopt),
        "🟡 Worth knowing (1)\n• x@example.com: Paid ✍ reply drafted\n⚪ Handled (3): 1 newsletter, 2 others");
    std::vector<std::string> lines;
    digest_mail_line(entries, MailBucket::Handled, lines);
    EXPECT_EQ(lines[1], "• Sam: (no subject) — cold pitch");
    EXPECT_EQ(digest_short_text(entries),
        "0 need you, 1 worth knowing, 3 handled; 1 reply waiting for your OK. Open Welkinor to see them.");
    EXPECT_EQ(triage_summary(entries, 2, MoreWaiting::Yes),
        "4 new: 0 need you (2 replies drafted), 1 worth knowing, 3 handled. More is waiting for the next run.");
    EXPECT_EQ(triage_summary({}, 0, MoreWaiting::No), "No new mail.");
}

}
}
