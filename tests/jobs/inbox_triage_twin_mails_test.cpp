// Two mails of one sender with one subject and one Date are two mails when they say different
// things: a web form sends two callback requests without a Message-ID in the same second. Each
// gets its own reply, whether the second arrives after the first was answered or both are read
// in one run.
// Runs against a real Dovecot; replies go out through the email sender to a real aiosmtpd.

#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "replies_decided_fixture.h"
#include "support/wait_until.h"

namespace welkinor {
namespace {

using namespace std::chrono_literals;

class TwinMailsTest : public testing::RepliesDecidedTest {
protected:
    void seed_request(std::string_view text) { seed_question(form, subject, {}, date, text); }

    // `count` drafts wait, each a reply to the form's address about its request.
    void expect_waiting(std::size_t count)
    {
        auto const drafts = waiting();
        EXPECT_EQ(drafts.size(), count);
        for (auto const& draft : drafts) {
            EXPECT_EQ(draft.to_addr, "web-form@shop.example");
            EXPECT_EQ(draft.subject, subject);
        }
    }

    static constexpr std::string_view form = "Web form <web-form@shop.example>";
    static constexpr std::string_view subject = "Callback request";
    static constexpr std::string_view date = "Mon, 14 Dec 2026 09:30:00 +0100";
    static constexpr std::string_view first = "Please call Ann Berg back about the roof: 0123 456.";
    static constexpr std::string_view second = "Please call Tom Lind back about the garden: 0987 654.";
};

// The first request is answered and its reply sent; the second then arrives and gets its draft,
// which waits, is counted on the phone, and is the only mail the digest marks as drafted.
TEST_F(TwinMailsTest, TheSecondRequestAfterTheFirstWasAnsweredGetsItsOwnDraft)
{
    trust("ask");
    answer_alone(form, subject, {}, date, first);
    ASSERT_EQ(smtp->messages().size(), 1u);

    seed_request(second);
    auto const later = run_ok(1, 1);
    EXPECT_EQ(later.summary, "1 new: 1 need you (1 reply drafted), 0 worth knowing, 0 handled.");
    expect_waiting(1);
    ASSERT_FALSE(phone->texts().empty());
    EXPECT_EQ(phone->texts().back().short_text,
        "1 need you, 0 worth knowing, 0 handled; 1 reply waiting for your OK. Open Welkinor to see them.");

    // Approved, it goes out beside the first: the two have two keys.
    decide_every_waiting(DecideAction::Approve);
    ASSERT_TRUE(testing::wait_until([&] { return finished_sends.load() == 2; }, 60s));
    EXPECT_EQ(smtp->messages().size(), 2u);
    EXPECT_EQ(number("SELECT COUNT(DISTINCT stage_key) FROM sent"), 2);
}

// Each draft keeps the first words of the request it answers beside its mark, so the card can
// tell the two apart: white space folded, a longer text cut after a whole word.
TEST_F(TwinMailsTest, EachDraftKeepsTheFirstWordsOfTheRequestItAnswers)
{
    trust("ask");
    seed_request("Please call Ann Berg back about the roof:\r\n\r\nthe tiles came off in last night's storm.");
    seed_request(second);
    mailbox_id = connect();
    ASSERT_EQ(run_ok(2, 2).summary, "2 new: 2 need you (2 replies drafted), 0 worth knowing, 0 handled.");

    EXPECT_EQ(text("SELECT group_concat(body || ' ' || json_extract(meta_json, '$.answeredMailBeginning'), ' | ') "
                   "FROM (SELECT body, meta_json FROM approvals ORDER BY id)"),
        "Answer number 1. Please call Ann Berg back about the roof: the tiles came off\u2026 | "
        "Answer number 2. Please call Tom Lind back about the garden: 0987 654.");
}

// Both requests are read in one run under "ask": two drafts wait. Read again (the saved place
// lost), neither is drafted a second time.
TEST_F(TwinMailsTest, BothRequestsReadInOneRunGetTwoDrafts)
{
    trust("ask");
    seed_request(first);
    seed_request(second);
    mailbox_id = connect();
    auto const both = run_ok(2, 2);
    EXPECT_EQ(both.summary, "2 new: 2 need you (2 replies drafted), 0 worth knowing, 0 handled.");
    expect_waiting(2);
    EXPECT_EQ(phone->texts().back().short_text,
        "2 need you, 0 worth knowing, 0 handled; 2 replies waiting for your OK. Open Welkinor to see them.");

    must("UPDATE jobs SET state_json = '{}' WHERE id = 'inbox-triage'");
    auto const again = run_ok(2, 0);
    EXPECT_EQ(again.summary, "2 new: 2 need you, 0 worth knowing, 0 handled.");
    expect_waiting(2);
    EXPECT_EQ(smtp->messages().size(), 0u);
}

}
}
