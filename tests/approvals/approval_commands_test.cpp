#include <gtest/gtest.h>

#include "approval_fakes.h"
#include "approval_fixture.h"
#include "approvals/approval_commands.h"
#include "support/run_task.h"

#include <optional>
#include <string>
#include <vector>

namespace welkinor {
namespace {

using testing::RecordingSender;

class ApprovalCommandsTest : public testing::ApprovalsTest {
protected:
    ApprovalCommandsTest() { register_sender(*state, "email", sender); }

    // The reply as the page receives it, compact.
    std::string approve_many(std::vector<std::int64_t> ids)
    {
        auto reply = testing::run_task(runtime, approvals_approve_many(state, std::move(ids)));
        EXPECT_TRUE(reply && !reply->is_error());
        return reply && !reply->is_error() ? json::dump(reply->value()) : std::string();
    }

    std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>();
};

TEST_F(ApprovalCommandsTest, ApprovingManyAnswersOnePairPerIdInRequestOrder)
{
    EXPECT_EQ(approve_many({}), "[]");

    auto const first = insert({});
    auto const dry = insert({ .dry_run = true });
    auto const last = insert({});
    EXPECT_EQ(approve_many({ last, first, last, dry, 99 }),
        fmt::format(R"([[{0},null],[{1},null],[{0},"This was already sent."],)"
                    R"([{2},"This came from a dry run, so it cannot be sent."],[99,"item #99 does not exist"]])",
            last, first, dry));
    // One after the other: the earlier id went out first.
    ASSERT_EQ(sender->sent().size(), 2u);
    EXPECT_EQ(sender->sent()[0].id, last);
    EXPECT_EQ(sender->sent()[1].id, first);
    EXPECT_EQ(stored(first).decided_via, "app");
}

TEST_F(ApprovalCommandsTest, DecidingAnswersTheApprovalAsStoredAfterwards)
{
    auto const id = insert({});
    auto const skipped = testing::run_task(runtime, approvals_decide(state, id, "skip"));
    ASSERT_TRUE(skipped && !skipped->is_error());
    EXPECT_EQ(skipped->value()["status"], "rejected");
    EXPECT_EQ(skipped->value()["decidedVia"], "app");
    EXPECT_TRUE(skipped->value()["decidedAt"].is_string());
    EXPECT_EQ(skipped->value(), approval_ui_json(stored(id)));

    register_sender(*state, "email", std::make_shared<RecordingSender>(std::nullopt, "The mail server said: 451 later"));
    auto const other = insert({});
    auto const failed = testing::run_task(runtime, approvals_decide(state, other, "approve"));
    ASSERT_TRUE(failed && failed->is_error());
    EXPECT_EQ(failed->error().text, "The mail server said: 451 later");
    EXPECT_EQ(stored(other).error, "The mail server said: 451 later");
}

TEST_F(ApprovalCommandsTest, ListAndEditAnswerTheWindowForm)
{
    auto const older = insert({});
    auto const newer = insert({ .status = "sent" });
    auto const all = approvals_list(*state, std::nullopt, std::nullopt);
    ASSERT_FALSE(all.is_error());
    ASSERT_EQ(all->size(), 2u);
    // With the address each would go out from: none here, as no mailbox is connected.
    auto const listed = [&](std::int64_t id) {
        auto form = approval_ui_json(stored(id));
        form["sendsFrom"] = nullptr;
        return form;
    };
    EXPECT_EQ(all.value()[0], listed(newer));
    EXPECT_EQ(all.value()[1], listed(older));
    EXPECT_EQ(approvals_list(*state, "pending", "invoice-chasing")->size(), 0u);

    auto const edited = approvals_edit(*state, older, "Better text");
    ASSERT_FALSE(edited.is_error());
    EXPECT_EQ(edited.value()["body"], "Better text");
    EXPECT_EQ(approvals_edit(*state, newer, "x").error().text, "This was already sent.");
}

TEST_F(ApprovalCommandsTest, EditRefusesADraftWhoseRecipientCannotBeSent)
{
    struct Case {
        std::optional<std::string> to;
        std::optional<std::string> refusal;
    };
    for (auto const& c : std::vector<Case> {
             // The texts the send itself would give.
             { "ann@b\u00fccher.de", "'ann@b\u00fccher.de' is not a valid email address" },
             { " Ann <ann@example.com>\n", "'Ann <ann@example.com>' is not a single valid email address" },
             { "bob@xn--pld.com", std::nullopt },
             { " bob@example.com ", std::nullopt },
             // No recipient at all is the send's own refusal.
             { std::nullopt, std::nullopt },
         }) {
        SCOPED_TRACE(c.to.value_or("(none)"));
        auto const id = insert({ .to_addr = c.to });
        auto const edited = approvals_edit(*state, id, "New text");
        if (c.refusal) {
            ASSERT_TRUE(edited.is_error());
            EXPECT_EQ(edited.error().text, *c.refusal);
            EXPECT_EQ(stored(id).body, "See you at noon.");
        } else {
            ASSERT_FALSE(edited.is_error()) << edited.error().text;
            EXPECT_EQ(stored(id).body, "New text");
        }
    }

    // A blank text and a decided approval keep their own answers.
    auto const blank = insert({ .to_addr = "ann@b\u00fccher.de" });
    EXPECT_EQ(approvals_edit(*state, blank, " \n ").error().text, "The text cannot be empty.");
    auto const sent = insert({ .to_addr = "ann@b\u00fccher.de", .status = "sent" });
    EXPECT_EQ(approvals_edit(*state, sent, "x").error().text, "This was already sent.");
}

}
}
