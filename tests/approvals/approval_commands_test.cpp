/*
 * Tests the approval commands on a fixture that inserts approval rows and reads them back. Covered
 * are approving many at once, deciding one, listing and editing, counting what waits for a
 * mailbox, withdrawing it when the mailbox is removed, and refusing edits whose recipient the send
 * would reject. The constructor registers a recording sender for the "email" kind, so a test can
 * see which approvals went out and in what order. Replies are compared either as compact JSON text
 * or against approval_ui_json of the stored row, so the form the page gets must match what was
 * stored. Some tests change rows with raw SQL through must() before calling the command under
 * test.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "approval_fakes.h"
#include "approval_fixture.h"
#include "approvals/approval_commands.h"
#include "data/connections.h"
#include "support/run_task.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace welkinor {
namespace {

using testing::ApprovalSeed;
using testing::RecordingSender;

class ApprovalCommandsTest : public testing::ApprovalsTest {
protected:
    // Registered before every test body, so each approve reaches this recorder unless a test
    // registers another sender over it.
    ApprovalCommandsTest() { register_sender(*state, "email", sender); }

    // The reply as the page receives it, compact.
    std::string approve_many(std::vector<std::int64_t> ids)
    {
        // Runs the command on the fixture runtime. A task that yields nothing, or yields an error,
        // fails the expectation and returns an empty string.
        auto reply = testing::run_task(runtime, approvals_approve_many(state, std::move(ids)));
        EXPECT_TRUE(reply && !reply->is_error());
        return reply && !reply->is_error() ? json::dump(reply->value()) : std::string();
    }

    std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>();
};

TEST_F(ApprovalCommandsTest, ApprovingManyAnswersOnePairPerIdInRequestOrder)
{
    // An empty id list gives an empty array.
    EXPECT_EQ(approve_many({}), "[]");

    auto const first = insert({});
    auto const dry = insert({ .dry_run = true });
    auto const last = insert({});
    // Each requested id gets one pair of [id, error or null], in request order and duplicates
    // included. The second `last` is already sent, the dry run is refused and 99 is named as
    // missing.
    EXPECT_EQ(approve_many({ last, first, last, dry, 99 }),
        fmt::format(R"([[{0},null],[{1},null],[{0},"This was already sent."],)"
                    R"([{2},"This came from a dry run, so it cannot be sent."],[99,"item #99 does not exist"]])",
            last, first, dry));
    // One after the other: the earlier id went out first.
    ASSERT_EQ(sender->sent().size(), 2u);
    EXPECT_EQ(sender->sent()[0].id, last);
    EXPECT_EQ(sender->sent()[1].id, first);
    // Approvals made by this command are stored as decided via "app".
    EXPECT_EQ(stored(first).decided_via, "app");
}

TEST_F(ApprovalCommandsTest, DecidingAnswersTheApprovalAsStoredAfterwards)
{
    auto const id = insert({});
    // "skip" stores the status rejected.
    auto const skipped = testing::run_task(runtime, approvals_decide(state, id, "skip"));
    ASSERT_TRUE(skipped && !skipped->is_error());
    EXPECT_EQ(skipped->value()["status"], "rejected");
    EXPECT_EQ(skipped->value()["decidedVia"], "app");
    EXPECT_TRUE(skipped->value()["decidedAt"].is_string());
    // The reply equals the UI form of the row read back afterwards, decision time included.
    EXPECT_EQ(skipped->value(), approval_ui_json(stored(id)));

    // A sender that fails with this text now replaces the recorder for email.
    register_sender(*state, "email", std::make_shared<RecordingSender>(std::nullopt, "The mail server said: 451 later"));
    auto const other = insert({});
    auto const failed = testing::run_task(runtime, approvals_decide(state, other, "approve"));
    ASSERT_TRUE(failed && failed->is_error());
    EXPECT_EQ(failed->error().text, "The mail server said: 451 later");
    // The failure text is the command's error and is also stored on the row.
    EXPECT_EQ(stored(other).error, "The mail server said: 451 later");
}

TEST_F(ApprovalCommandsTest, ListAndEditAnswerTheWindowForm)
{
    auto const older = insert({});
    auto const newer = insert({ .status = "sent" });
    // No status filter and no job filter.
    auto const all = approvals_list(*state, std::nullopt, std::nullopt);
    ASSERT_FALSE(all.is_error());
    ASSERT_EQ(all->size(), 2u);
    // With the address each would go out from: none here, as no mailbox is connected.
    auto const listed = [&](std::int64_t id) {
        auto form = approval_ui_json(stored(id));
        form["sendsFrom"] = nullptr;
        return form;
    };
    // Listed newest first.
    EXPECT_EQ(all.value()[0], listed(newer));
    EXPECT_EQ(all.value()[1], listed(older));
    // Filtered by status and job: there are no invoice-chasing rows.
    EXPECT_EQ(approvals_list(*state, "pending", "invoice-chasing")->size(), 0u);

    auto const edited = approvals_edit(*state, older, "Better text");
    ASSERT_FALSE(edited.is_error());
    EXPECT_EQ(edited.value()["body"], "Better text");
    // A decided approval can no longer be edited.
    EXPECT_EQ(approvals_edit(*state, newer, "x").error().text, "This was already sent.");
}

TEST_F(ApprovalCommandsTest, TheWaitingCountOfAMailboxIsWhatItsRemovalWithdraws)
{
    auto const mailbox = add_connection(*state->data, "mail", "sam@example.com", R"({"email":"sam@example.com"})", std::nullopt);
    auto const other = add_connection(*state->data, "mail", "kim@example.com", R"({"email":"kim@example.com"})", std::nullopt);
    ASSERT_FALSE(mailbox.is_error() || other.is_error());
    auto const rows = load_connections(*state->data).value();
    // The first loaded row's creation time goes into written_for, which pairs a connection id with
    // that time in the meta.
    auto const connected_at = rows[0].created_at;
    auto const written_for = [&](std::int64_t id) {
        return fmt::format(R"({{"connectionId":{},"connectionCreatedAt":"{}"}})", id, connected_at);
    };
    struct Case {
        char const* what;
        std::string meta;
        ApprovalSeed seed;
        std::optional<std::string> kind;
        std::optional<std::string> created_at;
        // Counted as waiting for the mailbox; withdrawn when it is removed.
        bool counted;
        bool withdrawn;
    };
    // Meta carrying only the id, as stored before the creation time was kept.
    auto const by_id_alone = fmt::format(R"({{"connectionId":{}}})", mailbox.value());
    std::vector<Case> const cases {
        { "waiting for it", written_for(mailbox.value()), {}, std::nullopt, std::nullopt, true, true },
        // Never sendable, so not counted; withdrawn all the same.
        { "a dry run's", written_for(mailbox.value()), { .dry_run = true }, std::nullopt, std::nullopt, false, true },
        { "already sent", written_for(mailbox.value()), { .status = "sent" }, std::nullopt, std::nullopt, false, false },
        { "for the other mailbox", fmt::format(R"({{"connectionId":{}}})", other.value()), {}, std::nullopt, std::nullopt, false,
            false },
        { "for no mailbox in particular", "{}", {}, std::nullopt, std::nullopt, false, false },
        { "not an email", written_for(mailbox.value()), {}, "note", std::nullopt, false, false },
        // Stored before the creation time was kept: only a connection older than the email is its own.
        { "by id alone, written after the mailbox", by_id_alone, {}, std::nullopt, "2999-01-01T00:00:00.000Z", true, true },
        { "by id alone, written before the mailbox", by_id_alone, {}, std::nullopt, "2000-01-01T00:00:00.000Z", false, false },
    };
    std::vector<std::int64_t> ids;
    for (auto const& c : cases) {
        auto const id = insert(c.seed);
        // Meta and kind are set by plain SQL after the insert. A case without a kind stays an
        // email.
        must(fmt::format("UPDATE approvals SET meta_json = '{}', kind = '{}' WHERE id = {}", c.meta, c.kind.value_or("email"), id));
        // For the cases that name the mailbox by id alone, the row's own creation time decides:
        // the far-future row counts and the far-past row does not.
        if (c.created_at)
            must(fmt::format("UPDATE approvals SET created_at = '{}' WHERE id = {}", *c.created_at, id));
        ids.push_back(id);
    }

    auto const waiting = approvals_waiting_for_mailbox(*state, mailbox.value());
    ASSERT_FALSE(waiting.is_error()) << waiting.error().text;
    // The expected count is the number of cases marked counted: "waiting for it" and the id-only
    // row written after the mailbox, so 2.
    EXPECT_EQ(waiting.value().get<std::int64_t>(), std::count_if(cases.begin(), cases.end(), [](Case const& c) { return c.counted; }));
    // The other mailbox has its own email, named by id alone.
    EXPECT_EQ(approvals_waiting_for_mailbox(*state, other.value()).value(), 1);
    // An id with no connection counts 0.
    EXPECT_EQ(approvals_waiting_for_mailbox(*state, 99).value(), 0);

    // Removing the mailbox withdraws the rows it owns. Each row is then checked for both the
    // withdrawal reason and the withdrawn field of its UI form.
    ASSERT_FALSE(remove_connection_and_roles(*state->data, mailbox.value()).is_error());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        auto const approval = stored(ids[i]);
        EXPECT_EQ(withdrawn_reason(approval).has_value(), cases[i].withdrawn);
        EXPECT_EQ(approval_ui_json(approval)["withdrawn"],
            cases[i].withdrawn ? json::OrderedJson("The mailbox it was written for was removed.") : json::OrderedJson(nullptr));
    }
    // After the removal, nothing waits for that mailbox any more.
    EXPECT_EQ(approvals_waiting_for_mailbox(*state, mailbox.value()).value(), 0);
}

TEST_F(ApprovalCommandsTest, OnlyAWithdrawnItemHasAReasonForIt)
{
    struct Case {
        std::string_view status;
        std::optional<std::string> error;
        bool withdrawn;
    };
    // A reason is given only when the status is expired and the error is exactly the withdrawal
    // text.
    Case const cases[] = {
        { "expired", "The mailbox it was written for was removed.", true },
        // Expired after seven days, with a send that had failed before.
        { "expired", "The send failed: refused", false },
        { "expired", std::nullopt, false },
        { "pending", "The mailbox it was written for was removed.", false },
        { "rejected", "The mailbox it was written for was removed.", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.status, c.error.value_or("-")));
        EXPECT_EQ(withdrawn_reason(c.status, c.error),
            c.withdrawn ? std::optional<std::string_view>("The mailbox it was written for was removed.") : std::nullopt);
    }
}

TEST_F(ApprovalCommandsTest, EditRefusesADraftWhoseRecipientCannotBeSent)
{
    struct Case {
        std::optional<std::string> to;
        std::optional<std::string> refusal;
    };
    // Editing checks the recipient with the same texts the send gives. A non-ASCII domain is
    // refused, and so is a name-and-address form, quoted trimmed. Punycode, surrounding spaces and
    // no recipient at all are accepted.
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
            // A refused edit leaves the body as the fixture inserted it.
            EXPECT_EQ(stored(id).body, "See you at noon.");
        } else {
            ASSERT_FALSE(edited.is_error()) << edited.error().text;
            EXPECT_EQ(stored(id).body, "New text");
        }
    }

    // A blank text and a decided approval keep their own answers.
    auto const blank = insert({ .to_addr = "ann@b\u00fccher.de" });
    // An invalid recipient still gets the blank-text and already-sent answers, so both of those
    // checks come before the recipient check.
    EXPECT_EQ(approvals_edit(*state, blank, " \n ").error().text, "The text cannot be empty.");
    auto const sent = insert({ .to_addr = "ann@b\u00fccher.de", .status = "sent" });
    EXPECT_EQ(approvals_edit(*state, sent, "x").error().text, "This was already sent.");
}

}
}
