/*
 * Tests the approval queries against the fixture's database: listing with filters and a cap,
 * reading each column, the window's JSON form, explaining why an approval no longer waits, and
 * editing a pending body. Each test seeds rows through insert or raw SQL via must, calls the query
 * on state->data, then checks the result or the row read back with stored.
 */
#include <gtest/gtest.h>

#include "approval_fixture.h"
#include "approvals/approval.h"
#include "core/json.h"

namespace welkinor {
namespace {

using testing::ApprovalSeed;

// Adds nothing to the fixture; it only names the suite.
class ApprovalQueriesTest : public testing::ApprovalsTest { };

// Flattens a list result to its ids in the order returned, so orders compare as plain vectors; an
// error result is first reported as a non-fatal failure with its text.
std::vector<std::int64_t> ids_of(Result<std::vector<Approval>> const& list)
{
    EXPECT_FALSE(list.is_error()) << list.error().text;
    std::vector<std::int64_t> ids;
    for (auto const& approval : list.value())
        ids.push_back(approval.id);
    return ids;
}

TEST_F(ApprovalQueriesTest, ListsNewestFirstNarrowedByExactStatusAndJob)
{
    // Rows go in as a to d, so newest first reads d, c, b, a; the status and job filters combine,
    // so pending with inbox-triage leaves a alone (c is sent).
    auto const a = insert({});
    auto const b = insert({ .job_id = "invoice-chasing" });
    auto const c = insert({ .status = "sent" });
    auto const d = insert({ .job_id = "invoice-chasing", .status = "rejected" });
    auto& data = *state->data;

    EXPECT_EQ(ids_of(load_approvals(data, std::nullopt, std::nullopt)), (std::vector { d, c, b, a }));
    EXPECT_EQ(ids_of(load_approvals(data, "pending", std::nullopt)), (std::vector { b, a }));
    EXPECT_EQ(ids_of(load_approvals(data, std::nullopt, "invoice-chasing")), (std::vector { d, b }));
    EXPECT_EQ(ids_of(load_approvals(data, "pending", "inbox-triage")), (std::vector { a }));
    // Compared exactly: no case folding, no partial match.
    EXPECT_TRUE(ids_of(load_approvals(data, "Pending", std::nullopt)).empty());
    EXPECT_TRUE(ids_of(load_approvals(data, "expired", std::nullopt)).empty());
}

TEST_F(ApprovalQueriesTest, ListStopsAtTheFiveHundredNewest)
{
    // A recursive CTE inserts 502 rows, two past the cap, each with its own body; keeping the 500
    // newest runs the list from id 502 down to 3, so ids 1 and 2 are dropped.
    must("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 502) "
         "INSERT INTO approvals(job_id, kind, body) SELECT 'inbox-triage', 'email', 'b' || i FROM n");
    auto const list = load_approvals(*state->data, std::nullopt, std::nullopt);
    ASSERT_FALSE(list.is_error()) << list.error().text;
    ASSERT_EQ(list->size(), 500u);
    EXPECT_EQ(list->front().id, 502);
    EXPECT_EQ(list->back().id, 3);
}

TEST_F(ApprovalQueriesTest, ReadsEveryColumnByPosition)
{
    // Every column gets a non-default value, so two columns read from swapped positions would show
    // as a mismatch; dry_run is stored as 3 and still reads true.
    must("INSERT INTO approvals(id, job_id, run_id, kind, to_addr, subject, body, meta_json, status, created_at, "
         "decided_at, decided_via, dry_run, error, stage_key, notified_json) VALUES (7, 'inbox-triage', 1, 'email', "
         "'a@b.c', 'Hi', 'Body', '{\"x\":1}', 'sent', '2026-12-01T10:00:00.000Z', '2026-12-02T10:00:00.000Z', "
         "'phone', 3, 'oops', 'inv-1:1', '{\"ntfy\":true}')");
    Approval const expected { 7, "inbox-triage", 1, "email", "a@b.c", "Hi", "Body", "{\"x\":1}", "sent",
        "2026-12-01T10:00:00.000Z", "2026-12-02T10:00:00.000Z", "phone", true, "oops", "inv-1:1", "{\"ntfy\":true}" };
    EXPECT_EQ(stored(7), expected);

    // Absent values stay absent; a zero dry-run flag reads false.
    must("INSERT INTO approvals(id, job_id, kind) VALUES (8, 'inbox-triage', 'email')");
    auto const bare = stored(8);
    EXPECT_EQ(bare.run_id, std::nullopt);
    EXPECT_EQ(bare.to_addr, std::nullopt);
    EXPECT_EQ(bare.body, std::nullopt);
    // The JSON columns read back as "{}" when not given, unlike the text columns above, which stay
    // absent.
    EXPECT_EQ(bare.meta_json, "{}");
    EXPECT_EQ(bare.notified_json, "{}");
    EXPECT_FALSE(bare.dry_run);
}

TEST_F(ApprovalQueriesTest, OneRowThatDoesNotConvertFailsTheWholeList)
{
    insert({});
    // The blob literal puts a non-text value in to_addr; that one row failing to convert fails the
    // whole list instead of being skipped.
    must("INSERT INTO approvals(job_id, kind, to_addr) VALUES ('inbox-triage', 'email', X'41')");
    auto const list = load_approvals(*state->data, std::nullopt, std::nullopt);
    ASSERT_TRUE(list.is_error());
    EXPECT_NE(list.error().text.find("Invalid column type"), std::string::npos) << list.error().text;
}

TEST_F(ApprovalQueriesTest, WindowFormKeepsKeyOrderAndLeavesJsonColumnsAsText)
{
    must("INSERT INTO approvals(id, job_id, run_id, kind, body, created_at, meta_json) "
         "VALUES (3, 'inbox-triage', 1, 'email', 'B', '2026-12-01T10:00:00.000Z', '{\"connectionId\":2}')");
    // Keys follow the column order in camelCase, meta_json stays a JSON string rather than a
    // nested object, and withdrawn is null for this row.
    EXPECT_EQ(json::dump(approval_ui_json(stored(3))),
        R"({"id":3,"jobId":"inbox-triage","runId":1,"kind":"email","toAddr":null,"subject":null,"body":"B",)"
        R"("metaJson":"{\"connectionId\":2}","status":"pending","createdAt":"2026-12-01T10:00:00.000Z",)"
        R"("decidedAt":null,"decidedVia":null,"dryRun":false,"error":null,"stageKey":null,"notifiedJson":"{}","withdrawn":null})");
}

TEST_F(ApprovalQueriesTest, ExplainsWhyAnApprovalIsNotWaiting)
{
    struct Case {
        ApprovalSeed seed;
        std::string explanation;
    };
    std::vector<Case> const cases {
        { { .status = "sent" }, "This was already sent." },
        { { .status = "sending" }, "This is being sent right now." },
        { { .stage_key = "inv-1:1" }, "Another item for the same step was already sent or is being sent." },
        { { .status = "expired" }, "This expired after 7 days without an answer." },
        { { .status = "rejected" }, "This was already skipped." },
        { { .status = "pending" }, "This item is pending." },
        { { .status = "parked" }, "This item is parked." },
        // The dry run comes before any status.
        { { .dry_run = true, .status = "expired" }, "This came from a dry run, so it cannot be sent." },
        { { .dry_run = true, .status = "sent" }, "This came from a dry run, so it cannot be sent." },
    };
    // Each case adds its row beside the earlier ones, since the table is not cleared between
    // cases.
    for (auto const& c : cases) {
        auto const id = insert(c.seed);
        EXPECT_EQ(explain_not_pending(*state->data, id).text, c.explanation) << c.seed.status;
    }
    // An id with no row gets a text naming that id.
    EXPECT_EQ(explain_not_pending(*state->data, 9999).text, "item #9999 does not exist");
}

TEST_F(ApprovalQueriesTest, EditingReplacesThePendingTextAndClearsTheLastFailure)
{
    auto const id = insert({});
    must(fmt::format("UPDATE approvals SET error = 'mail server said no' WHERE id = {}", id));

    // The body is stored exactly as given, white space at both ends included, and the stored error
    // is cleared; the returned row must equal the one read back.
    auto const edited = edit_approval_body(*state->data, id, "  New text \n");
    ASSERT_FALSE(edited.is_error()) << edited.error().text;
    EXPECT_EQ(edited->body, "  New text \n");
    EXPECT_EQ(edited->error, std::nullopt);
    EXPECT_EQ(stored(id), edited.value());
}

TEST_F(ApprovalQueriesTest, EditingRefusesEmptyTextsAndApprovalsThatNoLongerWait)
{
    auto const pending = insert({});
    auto const sent = insert({ .status = "sent" });
    auto const dry_expired = insert({ .dry_run = true, .status = "expired" });
    struct Case {
        std::int64_t id;
        std::string body;
        std::string refusal;
    };
    std::vector<Case> const cases {
        { pending, "", "The text cannot be empty." },
        // Unicode white space counts too (a no-break space and an ideographic space).
        { pending, " \n\t\u00a0\u3000", "The text cannot be empty." },
        { sent, "Other", "This was already sent." },
        { dry_expired, "Other", "This came from a dry run, so it cannot be sent." },
        { 4242, "Other", "item #4242 does not exist" },
    };
    // The first case that is not refused stops the test, since the assertion is fatal.
    for (auto const& c : cases) {
        auto const edited = edit_approval_body(*state->data, c.id, c.body);
        ASSERT_TRUE(edited.is_error()) << c.id;
        EXPECT_EQ(edited.error().text, c.refusal);
    }
    // Refusals leave the rows untouched, so both still hold the seed's body.
    EXPECT_EQ(stored(pending).body, "See you at noon.");
    EXPECT_EQ(stored(sent).body, "See you at noon.");

    // A pending dry-run approval can be edited like any other.
    auto const dry = insert({ .dry_run = true });
    EXPECT_FALSE(edit_approval_body(*state->data, dry, "Fine").is_error());
}

}
}
