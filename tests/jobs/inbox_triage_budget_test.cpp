// Runs that find more new mail than one run may hold, or than its reading time allows, against a
// real Dovecot: each reads what fits, records it, moves the cursor over exactly that and says so,
// and the next run goes on from there until every mail was read once.

#include <numeric>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "jobs/inbox_triage/reading_block.h"
#include "support/tcp_test_peers.h"
#include "triage_fixture.h"

namespace welkinor {
namespace {

using namespace std::chrono_literals;
using testing::TriageTest;

constexpr char const* more_waiting = " More is waiting for the next run.";

// A newsletter (handled by rule, so no AI request) of about `bytes`.
std::string newsletter(int number, std::size_t bytes)
{
    std::string body;
    while (body.size() < bytes)
        body += fmt::format("Line {} of issue {}: prices, dates and the rest of the news.\r\n", body.size() / 60, number);
    return fmt::format("From: News <news@shop.example>\r\nTo: alice@example.com\r\nSubject: Issue {}\r\n"
                       "Message-ID: <issue-{}@shop.example>\r\nList-Id: <news.shop.example>\r\n\r\n{}",
        number, number, body);
}

class InboxTriageBudgetTest : public TriageTest {
protected:
    std::vector<int> uids_of(std::int64_t run_id)
    {
        std::vector<int> uids;
        for (auto const& item : mail_items(run_id))
            uids.push_back(item["uid"].get<int>());
        return uids;
    }

    int saved_last_uid()
    {
        auto const saved = json::parse(text("SELECT state_json FROM jobs WHERE id = 'inbox-triage'").value_or(""));
        return saved.is_error() ? -1 : saved.value()["cursor"].value("lastUid", -1);
    }
};

TEST_F(InboxTriageBudgetTest, EachRunReadsTheMailItsByteBudgetHoldsAndTheNextGoesOnFromThere)
{
    struct Case {
        char const* name;
        std::uint64_t budget;
        std::vector<std::vector<int>> runs; // the UIDs each run reads
    };
    // Five mails of about 100 KB each.
    std::vector<Case> const cases {
        { "two fit", 250'000, { { 1, 2 }, { 3, 4 }, { 5 } } },
        // A mail larger than the whole budget is still read, one per run: the inbox never stalls.
        { "none fits", 50'000, { { 1 }, { 2 }, { 3 }, { 4 }, { 5 } } },
        { "the product's budget", default_reading_budget, { { 1, 2, 3, 4, 5 } } },
    };
    ASSERT_NO_FATAL_FAILURE(start());
    for (int i = 1; i <= 5; ++i)
        seed_text(newsletter(i, 100'000));

    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        must("UPDATE jobs SET state_json = '{}' WHERE id = 'inbox-triage'");
        TriageOptions options;
        options.reading_budget = c.budget;
        for (std::size_t i = 0; i < c.runs.size(); ++i) {
            auto const& expected = c.runs[i];
            auto const finished = run(false, options);
            ASSERT_EQ(finished.status, "ok") << finished.error.value_or("");
            bool const last = i + 1 == c.runs.size();
            EXPECT_EQ(finished.summary,
                fmt::format("{} new: 0 need you, 0 worth knowing, {} handled.{}", expected.size(), expected.size(), last ? "" : more_waiting));
            EXPECT_EQ(uids_of(finished.id), expected);
            EXPECT_EQ(saved_last_uid(), expected.back());
        }
        EXPECT_EQ(run(false, options).summary, "No new mail.");
    }
    EXPECT_TRUE(provider.requests().empty());
}

TEST_F(InboxTriageBudgetTest, OnASlowLinkARunStopsReadingInTheLastQuarterOfItsTimeAndKeepsWhatItRead)
{
    ASSERT_NO_FATAL_FAILURE(start());
    constexpr int mails = 10;
    for (int i = 1; i <= mails; ++i)
        seed_text(newsletter(i, 100'000));
    // About four seconds of mail on this link against a reading time of four seconds, of which
    // bodies are waited for during the first three.
    testing::SlowLink link(dovecot->plain_port(), 250'000);
    must(fmt::format("UPDATE connections SET config_json = json_set(config_json, '$.imap.port', {}) WHERE id = {}",
        link.port(), mailbox_id));
    TriageOptions options;
    options.reading = 4s;

    auto const first = run(false, options);
    ASSERT_EQ(first.status, "ok") << first.error.value_or("");
    auto const read_first = uids_of(first.id);
    ASSERT_FALSE(read_first.empty());
    ASSERT_LT(read_first.size(), static_cast<std::size_t>(mails));
    EXPECT_EQ(first.summary,
        fmt::format("{} new: 0 need you, 0 worth knowing, {} handled.{}", read_first.size(), read_first.size(), more_waiting));
    std::vector<int> expected(read_first.size());
    std::iota(expected.begin(), expected.end(), 1);
    EXPECT_EQ(read_first, expected);
    EXPECT_EQ(saved_last_uid(), read_first.back());

    // The rest, in as many runs as the link needs, each from where the last one stopped.
    int next = read_first.back() + 1;
    for (int runs = 0; next <= mails && runs < mails; ++runs) {
        auto const finished = run(false, options);
        ASSERT_EQ(finished.status, "ok") << finished.error.value_or("");
        auto const read = uids_of(finished.id);
        ASSERT_FALSE(read.empty());
        EXPECT_EQ(read.front(), next);
        next = read.back() + 1;
        EXPECT_EQ(finished.summary.value_or("").ends_with(more_waiting), next <= mails) << *finished.summary;
    }
    EXPECT_EQ(next, mails + 1);
    EXPECT_EQ(saved_last_uid(), mails);
}

}
}
