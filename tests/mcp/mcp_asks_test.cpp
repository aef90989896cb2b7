// Asking the person: the ask table and its limits with the asks called directly, and the four
// change tools through plain HTTP, each call waiting on its own connection while the test answers
// as the window would.

#include <atomic>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "approvals/approval.h"
#include "mcp/ask_person.h"
#include "mcp/mcp_commands.h"
#include "mcp/mcp_server.h"
#include "mcp_fixture.h"
#include "support/run_task.h"
#include "support/wait_until.h"

namespace welkinor::testing {
namespace {

// This is the refusal text a tool gets when the person says no, when an ask is refused in bulk,
// and when the server stops while asks wait.
constexpr std::string_view not_allowed = "The person did not allow this in Welkinor. Nothing was changed.";
// This refusal comes back at once when three asks are already open.
constexpr std::string_view too_many
    = "3 changes already wait for the person in Welkinor. Wait for those answers before asking again.";

using ToolReply = std::pair<std::string, bool>;

class McpAsksTest : public McpTest {
protected:
    // Each new ask fires mcp->notify, and here that bumps `notified`. Tests compare this count to
    // show that refused asks never reach the person.
    void SetUp() override
    {
        McpTest::SetUp();
        mcp->notify.set([this] { notified.fetch_add(1); });
    }

    json::OrderedJson open_asks() { return mcp_asks(*mcp).value(); }

    // Waits until `count` asks are open and gives their list.
    json::OrderedJson wait_for_asks(std::size_t count)
    {
        // wait_until polls the list. If it times out, the failure message shows the list as it
        // stood.
        EXPECT_TRUE(wait_until([&] { return open_asks().size() == count; })) << open_asks().dump();
        return open_asks();
    }

    // An ask made as a change tool makes it, waiting on the runtime until it is answered.
    std::shared_ptr<TaskOutcome<std::optional<std::string>>> ask_later(std::string summary)
    {
        // The outcome is shared between the spawned task and the test, so it outlives whichever of
        // them finishes first.
        auto outcome = std::make_shared<TaskOutcome<std::optional<std::string>>>();
        spawn(runtime, "test ask",
            capture_outcome(ask_person(mcp, "Test client", "approve", std::move(summary)), outcome));
        return outcome;
    }

    // Waits for the ask task to end. A missing value becomes "(not finished)", so the comparison
    // fails with readable text instead of throwing.
    static std::optional<std::string> finished(TaskOutcome<std::optional<std::string>>& outcome)
    {
        EXPECT_TRUE(wait_until([&] { return outcome.done.load(); }));
        EXPECT_FALSE(outcome.failure);
        return outcome.value.value_or(std::optional<std::string>("(not finished)"));
    }

    // A tools/call on a connection of its own, answered later.
    std::future<ToolReply> call_later(std::string name, json::Json arguments)
    {
        // std::async with launch::async runs the blocking call_tool on its own thread, so the test
        // can answer the ask meanwhile. get() then waits for the reply.
        return std::async(std::launch::async,
            [this, name = std::move(name), arguments = std::move(arguments)] { return call_tool(name, arguments); });
    }

    // The first column of the first row as text, "(null)" for a null, "(none)" without a row.
    std::string scalar(std::string const& sql)
    {
        // If the first step returns Done, the query found no row and the result is "(none)". A
        // NULL first column becomes "(null)".
        auto const value = mcp->data->db.with([&](Database& db) -> Result<std::string> {
            auto statement = TRY(db.prepare(sql));
            if (TRY(statement.step()) == StepResult::Done)
                return std::string("(none)");
            return TRY(statement.nullable_text(0)).value_or("(null)");
        });
        EXPECT_FALSE(value.is_error()) << sql;
        // On a database error the test fails and the result is an empty string.
        return value.is_error() ? std::string() : value.value();
    }

    std::string approval_field(std::int64_t id, std::string_view column)
    {
        return scalar(fmt::format("SELECT {} FROM approvals WHERE id = {}", column, id));
    }

    std::string runs_of(std::string_view job, bool dry_run)
    {
        // dry_run is compared as 1 or 0, and COUNT is cast to text so that scalar can read it as a
        // string.
        return scalar(fmt::format("SELECT CAST(COUNT(*) AS TEXT) FROM runs WHERE job_id = '{}' AND dry_run = {}", job, dry_run ? 1 : 0));
    }

    bool nothing_running() { return scalar("SELECT CAST(COUNT(*) AS TEXT) FROM runs WHERE status = 'running'") == "0"; }

    std::atomic<int> notified { 0 };
};

TEST_F(McpAsksTest, AsksAreListedOldestFirstAndAnsweredOnce)
{
    auto const first = ask_later("Send to a@example.com");
    wait_for_asks(1);
    auto const second = ask_later("Skip to ?");
    auto const third = ask_later("line one\nline two");
    auto const asks = wait_for_asks(3);
    // This is one notification per ask.
    EXPECT_EQ(notified.load(), 3);

    std::vector<std::uint64_t> ids;
    for (auto const& ask : asks)
        ids.push_back(ask["id"].get<std::uint64_t>());
    EXPECT_EQ(ids.front(), 1u);
    // Ids start at 1, and the list runs oldest first.
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    auto const& oldest = asks[0];
    std::vector<std::string> keys;
    for (auto const& [key, value] : oldest.items())
        keys.push_back(key);
    // OrderedJson keeps insertion order, so this also fixes the order of the fields in each ask.
    EXPECT_EQ(keys, (std::vector<std::string> { "id", "client", "tool", "summary", "at" }));
    EXPECT_EQ(oldest["client"], "Test client");
    EXPECT_EQ(oldest["tool"], "approve");
    EXPECT_EQ(oldest["summary"], "Send to a@example.com");
    // Local time with a numeric offset, to the second.
    EXPECT_TRUE(std::regex_match(oldest["at"].get<std::string>(),
        std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")))
        << oldest["at"];

    // An unknown id answers false. A second answer to an already answered id also answers false,
    // so an ask is answered only once.
    EXPECT_EQ(mcp_answer(*mcp, 99, true).value(), false);
    EXPECT_EQ(mcp_answer(*mcp, ids[0], true).value(), true);
    EXPECT_EQ(mcp_answer(*mcp, ids[0], false).value(), false);
    // Allow gives nullopt, meaning the change may go ahead with no refusal text.
    EXPECT_EQ(finished(*first), std::nullopt);

    EXPECT_EQ(mcp_answer(*mcp, ids[2], false).value(), true);
    // The second and third asks were spawned without a wait between them, so their ids can come in
    // either order. The summary shows which outcome belongs to ids[2].
    auto const asked_third = asks[2]["summary"] == "line one\nline two" ? third : second;
    EXPECT_EQ(finished(*asked_third), std::optional<std::string>(not_allowed));
    // Two of the three asks are answered, so one stays open.
    EXPECT_EQ(wait_for_asks(1).size(), 1u);
    EXPECT_EQ(mcp_answer(*mcp, ids[1], true).value(), true);
    EXPECT_EQ(open_asks().size(), 0u);
}

TEST_F(McpAsksTest, AFourthAskIsRefusedAtOnceWithoutTheWindowAndUsesUpAnId)
{
    std::vector<std::shared_ptr<TaskOutcome<std::optional<std::string>>>> waiting;
    for (int index = 0; index < 3; ++index)
        waiting.push_back(ask_later(fmt::format("ask {}", index)));
    wait_for_asks(3);
    // run_task runs the fourth ask to its end. It comes back at once, with no wait for an answer.
    auto const refused = run_task(runtime, ask_person(mcp, "Test client", "skip", "a fourth"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, std::optional<std::string>(too_many));
    // The refused ask triggers no notification.
    EXPECT_EQ(notified.load(), 3);
    EXPECT_EQ(open_asks().size(), 3u);

    // One answered makes room; the next ask takes the id after the refused one.
    EXPECT_TRUE(mcp_answer(*mcp, open_asks()[0]["id"].get<std::uint64_t>(), true).value());
    wait_for_asks(2);
    auto const next = ask_later("the next");
    auto const asks = wait_for_asks(3);
    // The three asks took ids 1–3 and the refused fourth took 4, so the next ask gets 5.
    EXPECT_EQ(asks[2]["id"], 5u);
    EXPECT_EQ(asks[2]["summary"], "the next");
    // refuse_open_asks answers every open ask with a refusal, including the two still left from
    // the loop.
    refuse_open_asks(*mcp);
    EXPECT_EQ(finished(*next), std::optional<std::string>(not_allowed));
}

TEST_F(McpAsksTest, SwitchingOffDuringAWaitRefusesEveryAsk)
{
    start("ask");
    auto const first = ask_later("one");
    auto const second = ask_later("two");
    wait_for_asks(2);
    // Stopping the server refuses each waiting ask and empties the table.
    stop_mcp_server(*mcp);
    EXPECT_EQ(finished(*first), std::optional<std::string>(not_allowed));
    EXPECT_EQ(finished(*second), std::optional<std::string>(not_allowed));
    EXPECT_EQ(open_asks().size(), 0u);
}

TEST_F(McpAsksTest, NoAnswerWithinTheLimitRefusesAndRemovesTheAsk)
{
    // The limit is cut to 200 ms so the wait ends quickly. The expected reply text below does not
    // change with the limit.
    mcp->ask_limit.store(std::chrono::milliseconds(200));
    auto const waiting = ask_later("nobody answers");
    wait_for_asks(1);
    EXPECT_EQ(finished(*waiting), std::optional<std::string>("No answer in Welkinor within 10 minutes. Nothing was changed."));
    EXPECT_EQ(open_asks().size(), 0u);
    // The ask timed out and was removed, so a late Allow finds nothing to answer.
    EXPECT_EQ(mcp_answer(*mcp, 1, true).value(), false);
}

// --- the change tools through HTTP ---

constexpr std::string_view seed_approvals
    = "INSERT INTO approvals(id, job_id, kind, to_addr, subject, body) VALUES "
      "(1, 'inbox-triage', 'email', 'ann@example.com', 'Re: <b>Lunch</b>', 'See you.'), "
      "(2, 'inbox-triage', 'email', NULL, NULL, 'No one.');"
      "INSERT INTO approvals(id, job_id, kind, to_addr, body, dry_run) VALUES (3, 'inbox-triage', 'email', 'x@y.z', 'dry', 1);"
      "INSERT INTO approvals(id, job_id, kind, to_addr, body, status) VALUES (4, 'inbox-triage', 'email', 'x@y.z', 'old', 'sent');";

TEST_F(McpAsksTest, AskModeListsEightToolsWithTheirEntries)
{
    start("ask");
    auto const tools = rpc(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")["result"]["tools"];
    std::vector<std::string> names;
    for (auto const& tool : tools)
        names.push_back(tool["name"].get<std::string>());
    // In ask mode there are four read tools first, then four change tools in this fixed order.
    // tools[4] is run_job, and its schema defaults dry_run to true.
    EXPECT_EQ(names, (std::vector<std::string> { "list_jobs", "get_job_history", "list_approvals", "get_digest",
                         "run_job", "approve", "skip", "edit_draft" }));
    EXPECT_EQ(json::dump(tools[4]),
        R"({"description":"Run a job now. A dry run sends and moves nothing and needs no approval; a real run waits for Allow in Welkinor.","inputSchema":{"properties":{"dry_run":{"default":true,"type":"boolean"},"job":{"type":"string"}},"required":["job"],"type":"object"},"name":"run_job"})");
    // approve carries a destructive hint, and skip (tools[6]) carries no annotations.
    EXPECT_EQ(json::dump(tools[5]["annotations"]), R"({"destructiveHint":true})");
    EXPECT_FALSE(tools[6].contains("annotations"));
    EXPECT_EQ(json::dump(tools[7]["inputSchema"]["required"]), R"(["id","body"])");
}

TEST_F(McpAsksTest, RefusalsComeBeforeAnyAsk)
{
    start("ask");
    must(seed_approvals);
    struct Case {
        std::string_view tool;
        json::Json arguments;
        std::string_view text;
    };
    // Ids must be JSON integers, so both the string "1" and 1.5 are refused. A body of only
    // whitespace is refused. Row 3 is a dry-run item and row 4 is already sent, so neither is
    // waiting.
    std::vector<Case> const cases {
        { "run_job", json::Json::object(), "Give a job id." },
        { "run_job", { { "job", "nope" }, { "dry_run", false } }, "There is no job 'nope'. list_jobs shows the ids." },
        { "approve", json::Json::object(), "Give the item's id from list_approvals." },
        { "approve", { { "id", "1" } }, "Give the item's id from list_approvals." },
        { "skip", { { "id", 1.5 } }, "Give the item's id from list_approvals." },
        { "edit_draft", { { "body", "text" } }, "Give the item's id from list_approvals." },
        { "edit_draft", { { "id", 1 }, { "body", "  \n " } }, "Give the new text." },
        { "approve", { { "id", 99 } }, "There is no item 99." },
        { "approve", { { "id", 3 } }, "Item 3 is not waiting (it is pending, from a dry run)." },
        { "skip", { { "id", 4 } }, "Item 4 is not waiting (it is sent)." },
        { "edit_draft", { { "id", 4 }, { "body", "new" } }, "Item 4 is not waiting (it is sent)." },
    };
    for (auto const& [tool, arguments, text] : cases)
        EXPECT_EQ(call_tool(tool, arguments), ToolReply(std::string(text), true)) << tool << " " << arguments;
    EXPECT_EQ(notified.load(), 0);
    // No notification was sent and no ask id was used, so every check here runs before an ask is
    // made.
    EXPECT_EQ(mcp->next_ask_id.load(), 0u);
}

TEST_F(McpAsksTest, RunJobIsADryRunWithoutAskUnlessDryRunIsFalse)
{
    start("ask");
    must("UPDATE jobs SET enabled = 0");
    // The second argument set passes the string "false", not a boolean, and still starts a dry run
    // with no ask.
    for (auto const& arguments : { json::Json { { "job", "ai-check" } }, json::Json { { "job", "ai-check" }, { "dry_run", "false" } } }) {
        EXPECT_EQ(call_tool("run_job", arguments),
            ToolReply("AI check started as a dry run. get_job_history shows the result when it finishes.", false))
            << arguments;
        // Each dry run is allowed to finish before the next call and the count that follows.
        ASSERT_TRUE(wait_until([&] { return nothing_running(); }));
    }
    EXPECT_EQ(runs_of("ai-check", true), "2");
    EXPECT_EQ(notified.load(), 0);

    // A real run waits for Allow; Don't allow starts nothing.
    auto refused = call_later("run_job", { { "job", "ai-check" }, { "dry_run", false } });
    auto const asks = wait_for_asks(1);
    EXPECT_EQ(asks[0]["tool"], "run_job");
    EXPECT_EQ(asks[0]["summary"], "Run AI check for real now (it may send or move mail, as its trust level allows).");
    EXPECT_TRUE(mcp_answer(*mcp, asks[0]["id"].get<std::uint64_t>(), false).value());
    EXPECT_EQ(refused.get(), ToolReply(std::string(not_allowed), true));
    // Don't allow recorded no real run.
    EXPECT_EQ(runs_of("ai-check", false), "0");

    auto allowed = call_later("run_job", { { "job", "ai-check" }, { "dry_run", false } });
    EXPECT_TRUE(mcp_answer(*mcp, wait_for_asks(1)[0]["id"].get<std::uint64_t>(), true).value());
    EXPECT_EQ(allowed.get(), ToolReply("AI check started. get_job_history shows the result when it finishes.", false));
    EXPECT_EQ(runs_of("ai-check", false), "1");
}

TEST_F(McpAsksTest, ApproveAndSkipAskWithTheirSummariesAndDecideOnlyAfterAllow)
{
    start("ask");
    must(seed_approvals);
    // printf('%.100c', 'S') sets a subject of 100 S characters. The summary shows the first 80 and
    // an ellipsis.
    must("UPDATE approvals SET subject = printf('%.100c', 'S') WHERE id = 1");

    auto refused = call_later("approve", { { "id", 1 } });
    auto asks = wait_for_asks(1);
    EXPECT_EQ(asks[0]["summary"], fmt::format("Send to ann@example.com: \"{}…\"", std::string(80, 'S')));
    // Calls made through these HTTP helpers show the client as "An AI assistant".
    EXPECT_EQ(asks[0]["client"], "An AI assistant");
    EXPECT_TRUE(mcp_answer(*mcp, asks[0]["id"].get<std::uint64_t>(), false).value());
    // The item stays pending after the refusal.
    EXPECT_EQ(refused.get(), ToolReply(std::string(not_allowed), true));
    EXPECT_EQ(approval_field(1, "status"), "pending");

    auto skipped = call_later("skip", { { "id", 2 } });
    asks = wait_for_asks(1);
    // Row 2 has a NULL address and subject, so the summary shows "?" and no quoted subject.
    EXPECT_EQ(asks[0]["summary"], "Skip to ?");
    EXPECT_EQ(asks[0]["tool"], "skip");
    EXPECT_TRUE(mcp_answer(*mcp, asks[0]["id"].get<std::uint64_t>(), true).value());
    EXPECT_EQ(skipped.get(), ToolReply("Item 2 is now rejected.", false));
    // A change allowed through this path records "mcp" as decided_via.
    EXPECT_EQ(approval_field(2, "decided_via"), "mcp");

    // Decided elsewhere during the wait: Allow finds out and changes nothing.
    auto late = call_later("approve", { { "id", 1 } });
    asks = wait_for_asks(1);
    // The row is decided between the ask and its answer.
    must("UPDATE approvals SET status = 'sent', decided_via = 'phone' WHERE id = 1");
    EXPECT_TRUE(mcp_answer(*mcp, asks[0]["id"].get<std::uint64_t>(), true).value());
    // Allow reports the row's current state as an error and leaves decided_via as the other
    // decision set it.
    EXPECT_EQ(late.get(), ToolReply("This was already sent.", true));
    EXPECT_EQ(approval_field(1, "decided_via"), "phone");
}

TEST_F(McpAsksTest, EditDraftShowsTheCutTextAndStoresItWhole)
{
    start("ask");
    must(seed_approvals);
    std::string body;
    // This builds 2000 characters, cycling through a to z.
    for (int index = 0; index < 2000; ++index)
        body += static_cast<char>('a' + index % 26);
    // The body is sent with leading spaces and a trailing newline. The stored text is compared
    // with `body` below, so that padding is trimmed.
    auto edited = call_later("edit_draft", { { "id", 1 }, { "body", "  " + body + "\n" } });
    auto const asks = wait_for_asks(1);
    // The summary cuts the text to 1500 characters plus an ellipsis, while the stored text stays
    // whole.
    EXPECT_EQ(asks[0]["summary"], fmt::format("Replace the text of the item to ann@example.com with:\n\n{}…", body.substr(0, 1500)));
    // Nothing is stored before Allow.
    EXPECT_EQ(approval_field(1, "body"), "See you.");
    EXPECT_TRUE(mcp_answer(*mcp, asks[0]["id"].get<std::uint64_t>(), true).value());
    EXPECT_EQ(edited.get(), ToolReply("Item 1 now has the new text and still waits for approval.", false));
    EXPECT_EQ(approval_field(1, "body"), body);
    EXPECT_EQ(approval_field(1, "status"), "pending");
}

TEST_F(McpAsksTest, SwitchingOffClosesAWaitingCallsConnectionAndChangesNothing)
{
    start("ask");
    must(seed_approvals);
    // A raw connection lets the test see the call end with no response at all.
    RawHttpConnection connection(port);
    json::Json const message { { "jsonrpc", "2.0" }, { "id", 1 }, { "method", "tools/call" },
        { "params", { { "name", "skip" }, { "arguments", { { "id", 1 } } } } } };
    auto waiting = std::async(std::launch::async, [&] { return connection.exchange(post_text(json::dump(message))); });
    wait_for_asks(1);
    // Switching off while the call waits closes its connection, so exchange gives nullopt.
    start("off");
    EXPECT_EQ(waiting.get(), std::nullopt);
    EXPECT_EQ(open_asks().size(), 0u);
    EXPECT_EQ(approval_field(1, "status"), "pending");
}

TEST_F(McpAsksTest, AClientThatCancelsOrClosesItsWaitingCallWithdrawsTheAskAndAllowChangesNothing)
{
    // Long enough that only a withdrawal ends a wait within the test.
    mcp->ask_limit.store(std::chrono::seconds(20));
    start("ask");
    must(seed_approvals);
    auto const opened = post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"Quitter"}}})");
    auto const session = opened.header("mcp-session-id").value_or("");
    // The session id is 32 characters long.
    ASSERT_EQ(session.size(), 32u);
    auto const in_session = fmt::format("Mcp-Session-Id: {}\r\n", session);
    // Sends a cancel notification for `request_id`, with the given session header or none. Every
    // attempt is accepted with 202, whether or not it withdraws anything.
    auto cancel = [&](std::string_view request_id, std::string_view session_line) {
        auto const sent = post(fmt::format(
            R"({{"jsonrpc":"2.0","method":"notifications/cancelled","params":{{"requestId":{},"reason":"gave up"}}}})", request_id),
            session_line);
        EXPECT_EQ(sent.status, 202u);
    };
    json::Json const skip { { "jsonrpc", "2.0" }, { "id", "call-9" }, { "method", "tools/call" },
        { "params", { { "name", "skip" }, { "arguments", { { "id", 1 } } } } } };

    // Cancelled by name from another connection of the same session.
    RawHttpConnection cancelled(port);
    ASSERT_TRUE(cancelled.send(post_text(json::dump(skip), in_session)));
    auto const first = wait_for_asks(1)[0]["id"].get<std::uint64_t>();
    cancel(R"("call-8")", in_session);
    cancel(R"("call-9")", "Mcp-Session-Id: 00000000000000000000000000000000\r\n");
    cancel(R"("call-9")", "");
    // A cancel for a different request id, for another session, or with no session leaves the ask
    // open.
    EXPECT_EQ(open_asks().size(), 1u) << "another request or another session withdrew the ask";
    cancel(R"("call-9")", in_session);
    wait_for_asks(0);
    auto const ended = cancelled.receive();
    ASSERT_TRUE(ended);
    // The withdrawn call ends with 202 and an empty body, not a tool result.
    EXPECT_EQ(ended->status, 202u);
    EXPECT_EQ(ended->body, "");
    // Allow on a withdrawn ask answers false.
    EXPECT_FALSE(mcp_answer(*mcp, first, true).value());

    // Given up by closing the request's connection.
    RawHttpConnection closed(port);
    ASSERT_TRUE(closed.send(post_text(json::dump(skip), in_session)));
    auto const second = wait_for_asks(1)[0]["id"].get<std::uint64_t>();
    // Closing the connection that carries the waiting call withdraws its ask.
    closed.close();
    wait_for_asks(0);
    EXPECT_FALSE(mcp_answer(*mcp, second, true).value());

    // Neither withdrawal changed the item.
    EXPECT_EQ(approval_field(1, "status"), "pending");
    EXPECT_EQ(approval_field(1, "decided_via"), "(null)");
}

}
}
