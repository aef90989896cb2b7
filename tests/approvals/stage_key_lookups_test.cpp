#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "approval_fixture.h"
#include "approvals/approval.h"
#include "approvals/approval_decision.h"
#include "approvals/approval_proposal.h"
#include "approvals/reply_keys.h"
#include "core/text.h"

namespace welkinor {
namespace {

using testing::ApprovalSeed;

std::vector<std::int64_t> ids_of(Result<std::vector<Approval>> const& found)
{
    EXPECT_FALSE(found.is_error()) << found.error().text;
    std::vector<std::int64_t> ids;
    if (!found.is_error()) {
        for (auto const& approval : found.value())
            ids.push_back(approval.id);
    }
    return ids;
}

// The work SQLite did for each statement this connection keeps prepared, by its text: the virtual
// machine's steps, which grow with every row a statement reads and with nothing else.
std::map<std::string, std::int64_t> steps_by_statement(Database& db)
{
    std::map<std::string, std::int64_t> steps;
    auto statement = db.prepare("SELECT sql, nstep FROM sqlite_stmt WHERE sql NOT LIKE '%sqlite_stmt%'");
    EXPECT_FALSE(statement.is_error()) << statement.error().text;
    if (statement.is_error())
        return steps;
    for (;;) {
        auto const stepped = statement->step();
        EXPECT_FALSE(stepped.is_error()) << stepped.error().text;
        if (stepped.is_error() || stepped.value() != StepResult::Row)
            return steps;
        steps[statement->text(0).value()] += statement->i64(1).value();
    }
    return steps;
}

class StageKeyLookupsTest : public testing::ApprovalsTest {
protected:
    template<typename Lookup>
    auto locked(Lookup const& lookup)
    {
        return state->data->db.with([&](Database& db) { return lookup(db); });
    }

    // The work of each statement `look_up` ran, by statement; run once before, so that every
    // statement it needs is prepared.
    std::map<std::string, std::int64_t> work(char const* name, std::function<void()> const& look_up)
    {
        look_up();
        auto const before = locked([](Database& db) { return steps_by_statement(db); });
        look_up();
        auto const after = locked([](Database& db) { return steps_by_statement(db); });
        std::map<std::string, std::int64_t> done;
        for (auto const& [sql, steps] : after) {
            auto const earlier = before.find(sql);
            auto const grown = steps - (earlier == before.end() ? 0 : earlier->second);
            if (grown != 0)
                done[sql] = grown;
        }
        EXPECT_FALSE(done.empty()) << name << ": no statement was seen";
        return done;
    }

    enum class Others : unsigned char { OfEveryStatus, Decided };

    // Replies to others numbered `first` to `last`: sent, skipped, expired, and unless decided
    // alone, waiting and dry-run ones; under Message-ID keys, the address key of other places and
    // the earliest key, with their sends; reminders of the other job.
    void add_others(int first, int last, Others others = Others::OfEveryStatus)
    {
        bool const decided = others == Others::Decided;
        must(fmt::format(R"(
WITH RECURSIVE n(i) AS (SELECT {} UNION ALL SELECT i + 1 FROM n WHERE i < {})
INSERT INTO approvals(job_id, kind, to_addr, subject, body, stage_key, status, dry_run)
SELECT CASE WHEN i % 10 = 0 THEN 'invoice-chasing' ELSE 'inbox-triage' END, 'email',
  'person' || (i % 300) || '@example.org', 'Re: question ' || i, 'Thanks.',
  CASE WHEN i % 10 = 0 THEN 'invoice:csv:INV-' || i || ':stage:1'
       WHEN i % 3 = 0 THEN 'reply:<m' || i || '@example.org>'
       WHEN i % 3 = 1 THEN 'reply:uid:' || (i % 5) || ':' || i || ':address:alice@example.com'
       ELSE 'reply:uid:8:' || i END,
  CASE i % 7 WHEN 0 THEN 'rejected' WHEN 1 THEN 'expired' WHEN 2 THEN {} ELSE 'sent' END,
  CASE WHEN i % 11 = 0 AND NOT {} THEN 1 ELSE 0 END
FROM n;
INSERT INTO sent(approval_id, job_id, to_addr, stage_key)
SELECT id, job_id, to_addr, stage_key FROM approvals
WHERE status = 'sent' AND dry_run = 0 AND to_addr LIKE 'person%' AND id NOT IN (SELECT approval_id FROM sent);
)",
            first, last, decided ? "'sent'" : "'pending'", decided ? 1 : 0));
    }
};

// Keys that begin alike, differ only in letter case, hold "%" and "_" (which LIKE would take as
// wildcards) or a character of two bytes, of both jobs, to two recipients and to none.
TEST_F(StageKeyLookupsTest, APrefixFindsExactlyTheKeysThatBeginWithIt)
{
    struct Row {
        std::string job;
        std::optional<std::string> key;
        std::optional<std::string> to;
        std::int64_t id { 0 };
    };
    std::vector<Row> rows {
        { "inbox-triage", "reply:uid:7:3", "Ann@Example.com" },
        { "inbox-triage", "reply:uid:7:30", "ann@example.com" },
        { "inbox-triage", "reply:uid:7:3:address:alice@example.com", "bob@example.com" },
        { "inbox-triage", "reply:uid:70:3", "ann@example.com" },
        { "inbox-triage", "reply:UID:7:3", "ann@example.com" },
        { "inbox-triage", "reply:uid;", "ann@example.com" },
        { "inbox-triage", "reply:uid:", "ANN@EXAMPLE.COM" },
        { "inbox-triage", "reply:<a%b@x>", "ann@example.com" },
        { "inbox-triage", "reply:<a_b@x>", "ann@example.com" },
        { "inbox-triage", "reply:<aXb@x>", "ann@example.com" },
        { "inbox-triage", "reply:<A%B@X>", "ann@example.com" },
        { "inbox-triage", "reply:<\xC3\xA9t\xC3\xA9@x>", "ann@example.com" },
        { "inbox-triage", "reply:<\xC3\xAA@x>", "ann@example.com" },
        { "inbox-triage", "reply", "ann@example.com" },
        { "inbox-triage", "", "ann@example.com" },
        { "inbox-triage", std::nullopt, "ann@example.com" },
        { "inbox-triage", "reply:uid:7:3", std::nullopt },
        { "invoice-chasing", "reply:uid:7:3", "ann@example.com" },
        { "invoice-chasing", "invoice:csv:INV-1:stage:1", "ann@example.com" },
    };
    for (auto& row : rows)
        row.id = insert(ApprovalSeed { .job_id = row.job, .to_addr = row.to, .stage_key = row.key });

    std::string const prefixes[] { "", "reply:uid:", "reply:uid:7:3", "reply:UID:", "REPLY:", "reply:<a%", "reply:<a_",
        "reply:<A", "reply:<\xC3\xA9", "reply:uid;", "reply", "invoice:", "nothing" };
    for (auto const& prefix : prefixes) {
        // What each statement is to find, by its definition.
        auto const expected = [&](std::optional<std::string> const& job, std::optional<std::string> const& to) {
            std::vector<std::int64_t> ids;
            for (auto const& row : rows) {
                bool const of_job = !job || row.job == *job;
                bool const to_them = !to || (row.to && text::ascii_lower(*row.to) == text::ascii_lower(*to));
                if (of_job && to_them && row.key && row.key->starts_with(prefix))
                    ids.push_back(row.id);
            }
            return ids;
        };
        std::optional<std::string> const jobs[] { "inbox-triage", "invoice-chasing", std::nullopt };
        for (auto const& job : jobs) {
            EXPECT_EQ(ids_of(locked([&](Database& db) { return select_approvals_by_stage_key_prefix(db, job, prefix); })),
                expected(job, std::nullopt))
                << "prefix '" << prefix << "' of " << job.value_or("every job");
        }
        EXPECT_EQ(ids_of(locked([&](Database& db) {
            return select_approvals_to_by_stage_key_prefix(db, "inbox-triage", prefix, "aNN@example.COM");
        })),
            expected("inbox-triage", "ann@example.com"))
            << "prefix '" << prefix << "' to ann@";
    }
}

// The look-ups the queue makes for each mail a triage run reads and for each send, asked with 500
// replies of every kind to other people and places in the job's history and again with 3,000:
// each statement must do the same work both times.
TEST_F(StageKeyLookupsTest, EachLookUpForAMailOrASendDoesTheSameWorkWhateverTheJobsHistory)
{
    std::string const own_key = "reply:uid:7:3:address:alice@example.com";
    insert({ .to_addr = "Ann@Example.com", .stage_key = own_key, .status = "sent" });
    must(fmt::format("INSERT INTO sent(approval_id, job_id, to_addr, stage_key) VALUES ({}, 'inbox-triage', "
                     "'Ann@Example.com', '{}')",
        count("SELECT max(id) FROM approvals"), own_key));
    insert({ .to_addr = "ann@example.com", .stage_key = "reply:uid:7:3", .status = "rejected" });
    // Nothing else was sent under its key, so its guard reads every other reply its key could
    // have; with no sender set up its send goes back to waiting at once.
    auto const waiting = insert({ .to_addr = "ann@example.com", .stage_key = "reply:uid:9:1:address:alice@example.com" });
    // The copy of a mail delivered twice is looked for under the other form of key.
    insert({ .to_addr = "ann@example.com", .stage_key = "reply:<ann-0@example.com>", .status = "sent" });
    AnsweredMail const mark { "ann@example.com", "2026-12-01T09:30:00+01:00", "Lunch?", std::nullopt };
    auto const standing_of = [&](ReplyKey key) {
        auto const found = reply_standing(state->data->db, "inbox-triage", { std::move(key), mark, "ann@example.com", "alice@example.com" });
        EXPECT_FALSE(found.is_error()) << found.error().text;
    };

    struct Case {
        char const* name;
        std::function<void()> look_up;
    };
    Case const cases[] {
        { "the mail's own key",
            [&] { (void)locked([&](Database& db) { return select_approvals_by_stage_key(db, "inbox-triage", own_key); }); } },
        { "the earlier forms of its key",
            [&] {
                (void)locked([&](Database& db) { return select_approvals_by_stage_key_prefix(db, "inbox-triage", "reply:uid:7:3"); });
            } },
        { "the replies to its sender under other places",
            [&] {
                (void)locked([&](Database& db) {
                    return select_approvals_to_by_stage_key_prefix(db, "inbox-triage", "reply:uid:", "ANN@example.com");
                });
            } },
        { "every look-up for a mail without a Message-ID",
            [&] { standing_of({ uid_reply_key(InboxUid { 7, 3 }, mark, "alice@example.com"), InboxUid { 7, 3 } }); } },
        { "every look-up for a mail with one", [&] { standing_of({ "reply:<ann-1@example.com>", std::nullopt }); } },
        { "whether the job wrote to the address before",
            [&] { (void)locked([&](Database& db) { return sent_to_before(db, "inbox-triage", "ann@EXAMPLE.com"); }); } },
        { "whether the job wrote to a new address before",
            [&] { (void)locked([&](Database& db) { return sent_to_before(db, "inbox-triage", "zoe@example.com"); }); } },
        { "the send guard",
            [&] {
                EXPECT_EQ(decide(waiting, DecideAction::Approve).error().text,
                    "Welkinor cannot send 'email' items yet: the connector for them is not set up.");
            } },
        { "whether the step was already sent",
            [&] { (void)locked([&](Database& db) { return stage_already_sent(db, "inbox-triage", own_key); }); } },
    };
    // Where the look-ups stop, a neighbouring row may cost a step: the history is there both times.
    add_others(1, 500);
    std::vector<std::map<std::string, std::int64_t>> shorter;
    for (auto const& c : cases)
        shorter.push_back(work(c.name, c.look_up));
    add_others(501, 3000);
    for (std::size_t k = 0; k < std::size(cases); ++k)
        EXPECT_EQ(work(cases[k].name, cases[k].look_up), shorter[k]) << cases[k].name;
}

// What the approvals card asks on every look, and the queue whenever it counts what waits: the
// waiting approvals, of every job or one, read as much with 3,000 decided ones as with 500.
TEST_F(StageKeyLookupsTest, TheWaitingListDoesTheSameWorkHoweverManyWereDecided)
{
    auto const mine = insert({});
    auto const theirs = insert({ .job_id = "invoice-chasing" });
    struct Case {
        char const* name;
        std::optional<std::string> job;
        std::vector<std::int64_t> waiting;
    };
    Case const cases[] {
        { "every job's", std::nullopt, { theirs, mine } },
        { "one job's", "inbox-triage", { mine } },
    };
    auto const listing = [&](Case const& c) {
        return [&] { EXPECT_EQ(ids_of(load_approvals(*state->data, std::string(approval_pending), c.job)), c.waiting) << c.name; };
    };
    add_others(1, 500, Others::Decided);
    std::vector<std::map<std::string, std::int64_t>> shorter;
    for (auto const& c : cases)
        shorter.push_back(work(c.name, listing(c)));
    add_others(501, 3000, Others::Decided);
    for (std::size_t k = 0; k < std::size(cases); ++k)
        EXPECT_EQ(work(cases[k].name, listing(cases[k])), shorter[k]) << cases[k].name;
}

}
}
