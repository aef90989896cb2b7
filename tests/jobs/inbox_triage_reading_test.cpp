// The reading block against a scripted server: answers a real server does not give, and a
// server that stalls.

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "data/connections.h"
#include "jobs/inbox_triage/reading_block.h"
#include "mail/mail_config.h"
#include "support/fake_imap_server.h"
#include "support/wait_until.h"
#include "triage_fixture.h"

namespace welkinor {
namespace {

using namespace std::chrono_literals;
using testing::expect;
using testing::send;

// How a saved state names its mailbox: by its address, as it is stored now; by the connection's id
// and creation time, as states of the version before; or by the id alone, as the first states.
enum class StateForm : unsigned char { ByAddress, WithCreationTime, IdAlone };

class InboxTriageReadingTest : public testing::TriageTest {
protected:
    // The mailbox on the scripted server, with a saved cursor of UIDVALIDITY 7; returns the state.
    std::string mailbox_on(std::uint16_t port, std::uint32_t last_uid, StateForm form = StateForm::ByAddress)
    {
        MailConfig config { "other", testing::triage_user, testing::triage_user, std::nullopt,
            MailServer { "127.0.0.1", port, Security::Plain }, MailServer { "127.0.0.1", 1, Security::Plain },
            MailAuth::Password };
        auto const added = add_connection(*state->data, "mail", "Alice", mail_config_json(config), testing::triage_password);
        EXPECT_FALSE(added.is_error());
        auto const id = added.is_error() ? 0 : added.value();
        auto const created = text(fmt::format("SELECT created_at FROM connections WHERE id = {}", id)).value_or("");
        auto const named = [&]() -> std::string {
            switch (form) {
            case StateForm::ByAddress:
                return fmt::format(R"("mailboxAddress":"{}",)", testing::triage_user);
            case StateForm::WithCreationTime:
                return fmt::format(R"("mailboxCreatedAt":"{}",)", created);
            case StateForm::IdAlone:
                break;
            }
            return "";
        }();
        auto const saved = fmt::format(
            R"({{"cursor":{{"lastUid":{},"uidValidity":7}},"mailbox":{},{}"other":true}})", last_uid, id, named);
        must(fmt::format("UPDATE jobs SET state_json = '{}' WHERE id = 'inbox-triage'", saved));
        return saved;
    }

    // Sign-in and EXAMINE of an inbox of `exists` mails with this UIDVALIDITY and UIDNEXT.
    static testing::PeerScript examined(std::uint32_t exists, std::uint32_t uid_validity, std::uint32_t uid_next)
    {
        return {
            send("* OK ready\r\n"),
            expect(fmt::format("A1 LOGIN \"{}\" \"{}\"", testing::triage_user, testing::triage_password)),
            send("A1 OK signed in\r\n"),
            expect("A2 EXAMINE \"INBOX\""),
            send(fmt::format("* {} EXISTS\r\n* OK [UIDVALIDITY {}] ok\r\n* OK [UIDNEXT {}] ok\r\nA2 OK [READ-ONLY] done\r\n",
                exists, uid_validity, uid_next)),
        };
    }

    // An inbox of three mails, UIDVALIDITY 7 and UIDNEXT 4.
    static testing::PeerScript three_mails_examined() { return examined(3, 7, 4); }

    // The same, and the search from the cursor answered with `found` (UIDs as the server lists them).
    static testing::PeerScript three_new_mails(std::string const& found)
    {
        auto script = three_mails_examined();
        script.insert(script.end(),
            { expect("A3 UID SEARCH UID 1:*"), send(fmt::format("* SEARCH {}\r\nA3 OK done\r\n", found)) });
        return script;
    }

    static testing::PeerStep literal_fetch(int uid, std::string const& section, std::string const& bytes)
    {
        return send(fmt::format("* {} FETCH (UID {} {} {{{}}}\r\n{})\r\n", uid, uid, section, bytes.size(), bytes));
    }
};

TEST_F(InboxTriageReadingTest, ALargeMailIsReadByItsHeaderAndAnAnswerWithoutItsSectionIsLogged)
{
    std::string const small = "From: News <news@shop.example>\r\nSubject: Small issue\r\nList-Id: <n.example>\r\n\r\nHello.\r\n";
    std::string const large_header = "From: News <news@shop.example>\r\nSubject: Huge issue\r\nList-Id: <n.example>\r\n\r\n";
    auto script = three_new_mails("3 1 2");
    script.insert(script.end(), {
        expect("A4 UID FETCH 1,2,3 (UID RFC822.SIZE)"),
        send("* 1 FETCH (UID 1 RFC822.SIZE 5242880)\r\n* 2 FETCH (UID 2)\r\n* 3 FETCH (UID 3 RFC822.SIZE 5242881)\r\n"
             "A4 OK done\r\n"),
        // A mail of exactly 5 MiB, and one without a size, are still fetched whole; the first mail
        // on its own.
        expect("A5 UID FETCH 1 (UID BODY.PEEK[])"),
        literal_fetch(1, "BODY[]", small),
        send("A5 OK done\r\n"),
        expect("A6 UID FETCH 2 (UID BODY.PEEK[])"),
        send("* 2 FETCH (UID 2 FLAGS ())\r\nA6 OK done\r\n"),
        // The body that did not come is asked for once more, then its subject for the log.
        expect("A7 UID FETCH 2 (UID BODY.PEEK[])"),
        send("* 2 FETCH (UID 2 FLAGS ())\r\nA7 OK done\r\n"),
        expect("A8 UID FETCH 2 (UID BODY.PEEK[HEADER.FIELDS (SUBJECT)])"),
        literal_fetch(2, "BODY[HEADER.FIELDS (SUBJECT)]", "Subject: =?UTF-8?Q?Caf=C3=A9?=\r\n\r\n"),
        send("A8 OK done\r\n"),
        expect("A9 UID FETCH 3 (UID BODY.PEEK[HEADER])"),
        literal_fetch(3, "BODY[HEADER]", large_header),
        send("A9 OK done\r\n"),
        expect("A10 LOGOUT"),
        send("* BYE\r\nA10 OK bye\r\n"),
    });
    testing::FakeImapServer server({ script });
    mailbox_on(server.port(), 0);

    auto const finished = run(false);
    ASSERT_EQ(finished.status, "ok") << finished.error.value_or("");
    EXPECT_EQ(finished.summary, "2 new: 0 need you, 0 worth knowing, 2 handled.");
    auto const items = mail_items(finished.id);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]["subject"], "Small issue");
    EXPECT_EQ(items[1]["subject"], "Huge issue");
    EXPECT_EQ(items[1]["uid"], 3);
    EXPECT_EQ(text("SELECT level || ' ' || source || ' ' || message FROM log WHERE level = 'warn'"),
        "warn inbox-triage the server answered the fetch of UID 2 (subject \"Café\") without its BODY[]; it was left out");
    EXPECT_TRUE(server.mismatches().empty());
    auto const saved = json::parse(text("SELECT state_json FROM jobs WHERE id = 'inbox-triage'").value_or(""));
    EXPECT_EQ(saved.value()["cursor"]["lastUid"], 3);
}

TEST_F(InboxTriageReadingTest, AnAnswerWithoutItsUidIsAskedForAgainAndAMailThatNeverComesIsLoggedByItsUid)
{
    auto const body = [](int n) {
        return fmt::format("From: News <news@shop.example>\r\nSubject: Issue {}\r\nList-Id: <n.example>\r\n\r\nHello.\r\n", n);
    };
    auto const without_uid = [&](int n) {
        return send(fmt::format("* {} FETCH (BODY[] {{{}}}\r\n{})\r\n", n, body(n).size(), body(n)));
    };
    struct Case {
        char const* name;
        // The answer to the second request for UID 2.
        testing::PeerStep again;
        // What follows it up to the LOGOUT.
        testing::PeerScript then;
        std::vector<int> read;
        std::optional<std::string> warning;
    };
    std::vector<Case> const cases {
        { "it comes the second time", literal_fetch(2, "BODY[]", body(2)), { expect("A8 LOGOUT"), send("* BYE\r\nA8 OK bye\r\n") }, { 1, 2, 3 }, std::nullopt },
        // Its subject is asked for the log; a server that refuses it leaves it unknown.
        { "it never comes", without_uid(2),
            { expect("A8 UID FETCH 2 (UID BODY.PEEK[HEADER.FIELDS (SUBJECT)])"), send("A8 NO [UNAVAILABLE] gone\r\n"),
                expect("A9 LOGOUT"), send("* BYE\r\nA9 OK bye\r\n") },
            { 1, 3 }, "warn inbox-triage the server did not send UID 2 (subject unknown) when asked twice; it was left out" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto script = three_new_mails("1 2 3");
        script.insert(script.end(), {
            expect("A4 UID FETCH 1,2,3 (UID RFC822.SIZE)"),
            send("* 1 FETCH (UID 1 RFC822.SIZE 90)\r\n* 2 FETCH (UID 2 RFC822.SIZE 90)\r\n* 3 FETCH (UID 3 RFC822.SIZE 90)\r\n"
                 "A4 OK done\r\n"),
            expect("A5 UID FETCH 1 (UID BODY.PEEK[])"),
            literal_fetch(1, "BODY[]", body(1)),
            send("A5 OK done\r\n"),
            expect("A6 UID FETCH 2,3 (UID BODY.PEEK[])"),
            without_uid(2),
            literal_fetch(3, "BODY[]", body(3)),
            send("A6 OK done\r\n"),
            expect("A7 UID FETCH 2 (UID BODY.PEEK[])"),
            c.again,
            send("A7 OK done\r\n"),
        });
        script.insert(script.end(), c.then.begin(), c.then.end());
        testing::FakeImapServer server({ script });
        must("DELETE FROM connections; DELETE FROM log");
        mailbox_on(server.port(), 0);

        auto const finished = run(false);
        ASSERT_EQ(finished.status, "ok") << finished.error.value_or("");
        std::vector<int> read;
        for (auto const& item : mail_items(finished.id))
            read.push_back(item["uid"].get<int>());
        EXPECT_EQ(read, c.read);
        EXPECT_EQ(text("SELECT group_concat(level || ' ' || source || ' ' || message) FROM log WHERE level = 'warn'"), c.warning);
        // Read or named in the log, every mail is behind the cursor: the next run does not stall on it.
        auto const saved = json::parse(text("SELECT state_json FROM jobs WHERE id = 'inbox-triage'").value_or(""));
        EXPECT_EQ(saved.value()["cursor"]["lastUid"], 3);
        EXPECT_TRUE(server.mismatches().empty()) << server.mismatches().front();
    }
}

TEST_F(InboxTriageReadingTest, AFirstMailWhoseBodyNeverComesIsGivenUpAndTheRestIsReadInTime)
{
    // Eight new mails. Every fetch of UID 1's body is answered without it, and the other bodies come
    // slowly: 4.2 s for the seven against a reading time of 3 s, whose time stop is at 2.25 s.
    auto const body = [](std::uint32_t n) {
        return fmt::format("From: News <news@shop.example>\r\nSubject: Issue {}\r\nList-Id: <n.example>\r\n\r\nHello.\r\n", n);
    };
    auto const answer = [&](std::string const& line) -> testing::PeerScript {
        auto const tag = line.substr(0, line.find(' '));
        if (line.ends_with(" LOGOUT"))
            return { send(fmt::format("* BYE\r\n{} OK bye\r\n", tag)) };
        auto const start = line.find("UID FETCH ");
        if (start == std::string::npos)
            return { send(fmt::format("{} BAD not scripted\r\n", tag)) };
        auto const set_end = line.find(' ', start + 10);
        auto const set = line.substr(start + 10, set_end - start - 10);
        auto const items = line.substr(set_end + 1);
        testing::PeerScript reply;
        for (std::size_t at = 0; at < set.size();) {
            auto const comma = std::min(set.find(',', at), set.size());
            auto const uid = static_cast<std::uint32_t>(std::stoul(set.substr(at, comma - at)));
            at = comma + 1;
            if (items == "(UID RFC822.SIZE)") {
                reply.push_back(send(fmt::format("* {} FETCH (UID {} RFC822.SIZE 90)\r\n", uid, uid)));
            } else if (items == "(UID BODY.PEEK[HEADER.FIELDS (SUBJECT)])") {
                reply.push_back(literal_fetch(static_cast<int>(uid), "BODY[HEADER.FIELDS (SUBJECT)]", "Subject: Broken invoice\r\n\r\n"));
            } else if (uid == 1) {
                reply.push_back(send("* 1 FETCH (UID 1 FLAGS ())\r\n"));
            } else {
                reply.push_back(testing::pause(600ms));
                reply.push_back(literal_fetch(static_cast<int>(uid), "BODY[]", body(uid)));
            }
        }
        reply.push_back(send(fmt::format("{} OK done\r\n", tag)));
        return reply;
    };
    testing::FakeImapServer server({ {
        send("* OK ready\r\n"),
        expect(fmt::format("A1 LOGIN \"{}\" \"{}\"", testing::triage_user, testing::triage_password)),
        send("A1 OK signed in\r\n"),
        expect("A2 EXAMINE \"INBOX\""),
        send("* 8 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n* OK [UIDNEXT 9] ok\r\nA2 OK [READ-ONLY] done\r\n"),
        expect("A3 UID SEARCH UID 1:*"),
        send("* SEARCH 1 2 3 4 5 6 7 8\r\nA3 OK done\r\n"),
        testing::answer_each(answer),
    } });
    mailbox_on(server.port(), 0);

    TriageOptions options;
    options.reading = 3s;
    auto const finished = run(false, options);
    ASSERT_EQ(finished.status, "ok") << finished.error.value_or("");
    // UID 1 was asked for twice, then given up and named; the rest was read up to the time stop.
    auto const received = server.received();
    EXPECT_EQ(std::count(received.begin(), received.end(), "A4 UID FETCH 1,2,3,4,5,6,7,8 (UID RFC822.SIZE)"), 1);
    EXPECT_EQ(std::count_if(received.begin(), received.end(),
                  [](std::string const& line) { return line.ends_with(" UID FETCH 1 (UID BODY.PEEK[])"); }),
        2);
    EXPECT_EQ(text("SELECT group_concat(level || ' ' || source || ' ' || message) FROM log WHERE level = 'warn'"),
        "warn inbox-triage the server answered the fetch of UID 1 (subject \"Broken invoice\") without its BODY[]; it was left out");
    std::vector<int> read;
    for (auto const& item : mail_items(finished.id))
        read.push_back(item["uid"].get<int>());
    ASSERT_FALSE(read.empty());
    ASSERT_LT(read.size(), 7u);
    for (std::size_t i = 0; i < read.size(); ++i)
        EXPECT_EQ(read[i], static_cast<int>(i) + 2);
    EXPECT_TRUE(finished.summary.value_or("").ends_with(" More is waiting for the next run.")) << *finished.summary;
    // The cursor moved past the mail given up and over what was read.
    auto const saved = json::parse(text("SELECT state_json FROM jobs WHERE id = 'inbox-triage'").value_or(""));
    EXPECT_EQ(saved.value()["cursor"]["lastUid"], read.back());
    EXPECT_TRUE(server.mismatches().empty());
}

TEST_F(InboxTriageReadingTest, AFirstRunWithoutRecentMailStartsTheCursorBelowUidNext)
{
    // A cursor of another UIDVALIDITY counts as none: the last two days are searched.
    auto script = examined(50, 8, 42);
    script.insert(script.end(), {
        expect(fmt::format("A3 UID SEARCH {}", since_search(std::chrono::system_clock::now()))),
        send("* SEARCH\r\nA3 OK done\r\n"),
        expect("A4 LOGOUT"),
        send("* BYE\r\nA4 OK bye\r\n"),
    });
    testing::FakeImapServer server({ script });
    auto const mailbox = mailbox_on(server.port(), 3);

    auto const finished = run(false);
    EXPECT_EQ(finished.status, "ok") << finished.error.value_or("");
    EXPECT_EQ(finished.summary, "No new mail.");
    EXPECT_EQ(finished.items, 0);
    EXPECT_TRUE(phone->texts().empty());
    auto const saved = json::parse(text("SELECT state_json FROM jobs WHERE id = 'inbox-triage'").value_or(""));
    EXPECT_EQ(saved.value()["cursor"], json::parse(R"({"lastUid":41,"uidValidity":8})").value());
    EXPECT_EQ(saved.value()["other"], true);
    EXPECT_TRUE(server.mismatches().empty());
}

// The address moved to another server whose inbox reports the same UIDVALIDITY: the saved place
// lies beyond every UID this inbox has given. Searching above it would find nothing until the new
// numbers caught up, so the last two days are read instead, and the log says why.
TEST_F(InboxTriageReadingTest, ASavedPlaceAtOrAboveTheInboxsNextUidIsNotThisInboxsAndTheWindowIsRead)
{
    std::string const question = "From: News <news@shop.example>\r\nSubject: Moved?\r\nList-Id: <n.example>\r\n"
                                 "\r\nOur news moved.\r\n";
    for (std::uint32_t const last_uid : { 500u, 10u }) {
        SCOPED_TRACE(last_uid);
        auto script = examined(9, 7, 10);
        script.insert(script.end(), {
            expect(fmt::format("A3 UID SEARCH {}", since_search(std::chrono::system_clock::now()))),
            send("* SEARCH 9\r\nA3 OK done\r\n"),
            expect("A4 UID FETCH 9 (UID RFC822.SIZE)"),
            send(fmt::format("* 9 FETCH (UID 9 RFC822.SIZE {})\r\nA4 OK done\r\n", question.size())),
            expect("A5 UID FETCH 9 (UID BODY.PEEK[])"),
            literal_fetch(9, "BODY[]", question),
            send("A5 OK done\r\n"),
            expect("A6 LOGOUT"),
            send("* BYE\r\nA6 OK bye\r\n"),
        });
        testing::FakeImapServer server({ script });
        must("DELETE FROM connections");
        must("DELETE FROM log");
        mailbox_on(server.port(), last_uid);

        auto const finished = run(false);
        ASSERT_EQ(finished.status, "ok") << finished.error.value_or("");
        EXPECT_EQ(finished.summary, "1 new: 0 need you, 0 worth knowing, 1 handled.");
        EXPECT_EQ(mail_items(finished.id).at(0)["subject"], "Moved?");
        EXPECT_EQ(text("SELECT level || ' ' || message FROM log WHERE source = 'inbox-triage' AND message LIKE 'the saved place%'"),
            fmt::format("info the saved place in the inbox (UID {}) is at or above the inbox's next UID 10, so it was not "
                        "written for this inbox: reading the last two days instead",
                last_uid));
        auto const saved = json::parse(text("SELECT state_json FROM jobs WHERE id = 'inbox-triage'").value_or(""));
        EXPECT_EQ(saved.value()["cursor"], json::parse(R"({"lastUid":9,"uidValidity":7})").value());
        EXPECT_TRUE(server.mismatches().empty());
    }
}

TEST_F(InboxTriageReadingTest, AReadingTimeOutFailsTheRunAndLeavesTheCursor)
{
    testing::FakeImapServer server({ {
        send("* OK ready\r\n"),
        expect(fmt::format("A1 LOGIN \"{}\" \"{}\"", testing::triage_user, testing::triage_password)),
        send("A1 OK signed in\r\n"),
        expect("A2 EXAMINE \"INBOX\""),
        send("* 9 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n* OK [UIDNEXT 10] ok\r\nA2 OK [READ-ONLY] done\r\n"),
        // The search from the cursor is never answered.
        expect("A3 UID SEARCH UID 4:*"),
        testing::pause(10s),
        testing::hang_up(),
    } });
    // A state the version before stored still counts for its own connection: the search starts
    // from its cursor.
    auto const saved = mailbox_on(server.port(), 3, StateForm::WithCreationTime);

    TriageOptions options;
    options.reading = 300ms;
    auto const finished = run(false, options);
    EXPECT_EQ(finished.status, "failed");
    EXPECT_EQ(finished.error, "The mail server did not answer in time (reading new mail).");
    EXPECT_EQ(text("SELECT state_json FROM jobs WHERE id = 'inbox-triage'"), saved);
    EXPECT_EQ(finished.items, 0);
    EXPECT_TRUE(testing::wait_until([&] { return server.received().size() == 3; }));
    EXPECT_TRUE(server.mismatches().empty());
}

// A state stored before the mailbox's creation time was kept names it by id alone. Its cursor
// counts for a mailbox made before the job's newest real run that ended ok started (the run that
// stored it), and for none without such a run: a mailbox added since may have taken the id.
TEST_F(InboxTriageReadingTest, AStateThatNamesItsMailboxByIdAloneCountsOnlyUpToTheRunThatStoredIt)
{
    struct Run {
        // Otherwise inserted after the mailbox: its start is then no earlier than the mailbox's creation.
        bool before_the_mailbox;
        char const* status;
        bool dry_run;
    };
    struct Case {
        char const* name;
        std::vector<Run> runs;
        bool cursor_counts;
    };
    Case const cases[] {
        { "a real run ended ok since the mailbox was made", { { true, "ok", false }, { false, "ok", false } }, true },
        { "the newest real run that ended ok is older than the mailbox",
            { { true, "ok", false }, { false, "ok", true }, { false, "failed", false }, { false, "paused", false } }, false },
        { "no run", {}, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        must("DELETE FROM runs; DELETE FROM connections");
        // Nothing is new either way; the search shows whether the cursor counted.
        auto script = three_mails_examined();
        script.insert(script.end(), {
            expect(c.cursor_counts ? std::string("A3 UID SEARCH UID 4:*")
                                   : fmt::format("A3 UID SEARCH {}", since_search(std::chrono::system_clock::now()))),
            send(fmt::format("* SEARCH{}\r\nA3 OK done\r\n", c.cursor_counts ? " 3" : "")),
            expect("A4 LOGOUT"),
            send("* BYE\r\nA4 OK bye\r\n"),
        });
        testing::FakeImapServer server({ script });
        mailbox_on(server.port(), 3, StateForm::IdAlone);
        for (auto const& earlier : c.runs) {
            must(fmt::format("INSERT INTO runs(job_id, started_at, status, dry_run) VALUES ('inbox-triage', {}, '{}', {})",
                earlier.before_the_mailbox ? "'2020-01-01T00:00:00.000Z'" : "strftime('%Y-%m-%dT%H:%M:%fZ','now')",
                earlier.status, earlier.dry_run ? 1 : 0));
        }

        auto const finished = run(false);
        EXPECT_EQ(finished.status, "ok") << finished.error.value_or("");
        EXPECT_EQ(finished.summary, "No new mail.");
        EXPECT_TRUE(server.mismatches().empty()) << server.mismatches().front();
        // The state now names the mailbox by its address.
        auto const saved = json::parse(text("SELECT state_json FROM jobs WHERE id = 'inbox-triage'").value_or(""));
        ASSERT_FALSE(saved.is_error());
        EXPECT_EQ(saved.value()["mailboxAddress"], testing::triage_user);
        EXPECT_EQ(saved.value()["cursor"], json::parse(R"({"lastUid":3,"uidValidity":7})").value());
    }
}

}
}
