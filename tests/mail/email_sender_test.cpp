// The email sender without real mail servers: reading the stored meta, everything refused before
// any mail leaves, the SMTP time limit, and filing the Sent copy against scripted IMAP peers.

#include "mail/email_sender.h"

#include <algorithm>
#include <functional>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "approvals/approval_decision.h"
#include "approvals/approvals_state.h"
#include "email_sender_rows.h"
#include "mail/imap_test_run.h"
#include "mail_data_fixture.h"
#include "platform/system.h"
#include "support/fake_imap_server.h"
#include "support/fake_smtp_server.h"
#include "support/run_task.h"
#include "support/tcp_test_peers.h"
#include "support/wait_until.h"

namespace welkinor {
namespace {

using namespace std::chrono_literals;
using testing::expect;
using testing::FakeImapServer;
using testing::PeerScript;
using testing::send;

// Each case pairs stored meta text with the EmailMeta it must read as, and every case is also
// written back with email_meta_json and read again. For the fault cases that round trip checks
// that the empty meta survives a write and a read as well.
TEST(EmailMetaTest, ReadsWhatAJobStoredAndTurnsEveryFaultIntoNoMeta)
{
    // Both references are kept exactly as stored, the one without angle brackets too. The second
    // case reads to this same value, so a key the reader does not know, such as "other", is passed
    // over rather than refused.
    EmailMeta const full { 7, "<a@x>", { "<r1@x>", "r2@x" }, std::nullopt, std::nullopt };
    struct Case {
        char const* meta_json;
        EmailMeta expected;
    };
    // A null field reads as absent. An answeredMail object whose parts are all empty or null still
    // reads as a present, default AnsweredMail, so the object's presence is kept apart from its
    // contents. An answeredMail lacking only textDigest is accepted, while one lacking subject and
    // textDigest is a fault.
    Case const cases[] = {
        { R"({"connectionId":7,"inReplyTo":"<a@x>","references":["<r1@x>","r2@x"]})", full },
        { R"({"connectionId":7,"inReplyTo":"<a@x>","references":["<r1@x>","r2@x"],"other":[1]})", full },
        { "{}", {} },
        { R"({"connectionId":null,"inReplyTo":null})", {} },
        { R"({"connectionId":3})", { 3, std::nullopt, {}, std::nullopt, std::nullopt } },
        { R"({"connectionId":3,"connectionCreatedAt":"2026-03-01T10:00:00.000Z"})",
            { 3, std::nullopt, {}, "2026-03-01T10:00:00.000Z", std::nullopt } },
        // A mark kept before it held the text's digest.
        { R"({"connectionId":3,"answeredMail":{"from":"karl@x","date":"2026-12-01T09:30:00+01:00","subject":"Hi"}})",
            { 3, std::nullopt, {}, std::nullopt, AnsweredMail { "karl@x", "2026-12-01T09:30:00+01:00", "Hi", std::nullopt } } },
        { R"({"connectionId":3,"answeredMail":{"from":"karl@x","date":null,"subject":"Hi","textDigest":"0123456789abcdef"}})",
            { 3, std::nullopt, {}, std::nullopt, AnsweredMail { "karl@x", std::nullopt, "Hi", "0123456789abcdef" } } },
        { R"({"answeredMail":{"from":"","date":null,"subject":"","textDigest":null}})",
            { std::nullopt, std::nullopt, {}, std::nullopt, AnsweredMail {} } },
        // A reply to a mail with a Message-ID keeps its mark too, for the card to show.
        { R"({"connectionId":3,"inReplyTo":"<a@x>","references":["<a@x>"],)"
          R"("answeredMail":{"from":"karl@x","date":"2026-12-01T09:30:00+01:00","subject":"Hi","textDigest":"0123456789abcdef"}})",
            { 3, "<a@x>", { "<a@x>" }, std::nullopt,
                AnsweredMail { "karl@x", "2026-12-01T09:30:00+01:00", "Hi", "0123456789abcdef" } } },
        // The answered mail's first words are kept beside its mark, never in it.
        { R"({"connectionId":3,"answeredMail":{"from":"karl@x","date":null,"subject":"Hi","textDigest":"0123456789abcdef"},)"
          R"("answeredMailBeginning":"Could you call me back?"})",
            { 3, std::nullopt, {}, std::nullopt, AnsweredMail { "karl@x", std::nullopt, "Hi", "0123456789abcdef" },
                "Could you call me back?" } },
        // Faults: the whole meta is dropped, including the parts that did read.
        { "not json", {} },
        { "", {} },
        { R"({"connectionId":"7","inReplyTo":"<a@x>"})", {} },
        { R"({"inReplyTo":"<a@x>","references":null})", {} },
        { R"({"inReplyTo":"<a@x>","references":["<r1@x>",5]})", {} },
        { R"({"connectionId":7,"connectionId":8})", {} },
        { R"({"connectionId":7} x)", {} },
        { R"({"connectionId":7,"answeredMail":{"from":"karl@x","date":null}})", {} },
        { R"({"connectionId":7,"answeredMail":"karl@x"})", {} },
        { R"({"connectionId":7,"answeredMail":{"from":"karl@x","date":null,"subject":"Hi","textDigest":5}})", {} },
        { R"({"connectionId":7,"answeredMailBeginning":["Could you"]})", {} },
    };
    // The second check dumps the expected value and parses it again, so reader and writer must
    // agree on every field, including answeredMailBeginning.
    for (auto const& c : cases) {
        EXPECT_EQ(read_email_meta(c.meta_json), c.expected) << c.meta_json;
        // What is written reads back as it was.
        EXPECT_EQ(read_email_meta(json::dump(email_meta_json(c.expected))), c.expected) << c.meta_json;
    }
}

// message_id_search_key quotes the id for an IMAP HEADER search. Quotes, backslashes, CR and LF
// are dropped rather than escaped, so no id can end the quoted string or start a new command line.
// An empty id still yields an empty quoted string, not a missing argument.
TEST(SentCopyTest, SearchKeyCannotBeBrokenOutOfWhateverTheIdHolds)
{
    // Each pair holds the raw id and the exact search key it must produce.
    std::pair<std::string_view, std::string_view> const cases[] = {
        { "<0a1b.welkinor@example.com>", R"(HEADER Message-ID "<0a1b.welkinor@example.com>")" },
        { "<a\"b\\c\r\nd@x>", R"(HEADER Message-ID "<abcd@x>")" },
        { "", R"(HEADER Message-ID "")" },
    };
    for (auto const& [id, key] : cases)
        EXPECT_EQ(message_id_search_key(id), key) << id;
}

// Builds on MailDataTest's data store and adds a runtime plus one Sent-copy queue that every send
// made here shares.
class EmailSenderTest : public testing::MailDataTest {
protected:
    // Runs send_approved_email to completion on the fixture's runtime and hands back its Result,
    // so each test can inspect success or the person's error text directly.
    Result<AcceptedEmail> send_now(Approval approval, EmailSendOptions options)
    {
        return testing::finish(runtime, send_approved_email(runtime, data, std::move(approval), std::move(options)));
    }
    // The default options only bind the fixture's queue, leaving every limit at its default value.
    Result<AcceptedEmail> send_now(Approval approval) { return send_now(std::move(approval), EmailSendOptions(queue)); }

    // Stores a mailbox row of kind "mail" whose secret is always "app-password", and returns the
    // row's id. The scripted SMTP sign-ins below expect that same password.
    std::int64_t add_config(MailConfig const& config)
    {
        return add_row("mail", mail_config_json(config), "app-password");
    }

    // Reads the log table in insertion order as "level source message". The tests expect it empty,
    // showing that refusals and failed sends leave no log rows.
    std::vector<std::string> log_messages()
    {
        return testing::first_column(*data, "SELECT level || ' ' || source || ' ' || message FROM log ORDER BY rowid");
    }

    Runtime runtime;
    // Shared by pointer, so every EmailSendOptions made in these tests files its Sent copies into
    // the same queue.
    std::shared_ptr<SentCopyQueue> queue = std::make_shared<SentCopyQueue>();
};

// Builds an email approval with a fixed id, job, subject and body. Only the recipient and the
// stored meta vary from case to case.
Approval approval_to(std::optional<std::string> to, std::string meta_json = "{}")
{
    Approval approval;
    approval.id = 12;
    approval.job_id = "inbox-triage";
    approval.kind = "email";
    approval.to_addr = std::move(to);
    approval.subject = "Lunch";
    approval.body = "See you at noon.";
    approval.meta_json = std::move(meta_json);
    // Made after every mailbox these tests connect.
    approval.created_at = "2999-01-01T00:00:00.000Z";
    approval.status = "sending";
    return approval;
}

// Each case clears the mailboxes, adds its own, tries one send, and checks the start of the
// refusal text. The order of the cases' expectations shows which check runs first.
TEST_F(EmailSenderTest, EverythingThatCanFailBeforeMailLeavesIsRefusedWithThePersonsSentence)
{
    // no_at and bad_smtp_host each differ from good in one field only, so each case's refusal can
    // come from that field alone.
    auto good = testing::mail_config_for("robin@example.org");
    auto no_at = good;
    no_at.email = "robin.example.org";
    auto bad_smtp_host = good;
    bad_smtp_host.smtp.host = "smtp example org";

    struct Case {
        char const* name;
        std::vector<MailConfig> mailboxes;
        std::string meta_json;
        std::optional<std::string> to;
        std::string expected;
    };
    // The "two recipients" case shows the address is trimmed before it is quoted in the error. The
    // "unreadable meta" case shows that meta which fails to read is treated like empty meta, so
    // the first mailbox is used.
    Case const cases[] = {
        // The mailbox is loaded first: its error wins over a missing recipient.
        { "no mailbox", {}, "{}", std::nullopt, "No mailbox is connected yet. Add one under Your mail." },
        { "removed mailbox", { good }, R"({"connectionId":99})", "sam@example.com", "mailbox #99 is not connected any more" },
        // The id was given to a mailbox connected after the one it was written for.
        { "replaced mailbox", { good }, R"({"connectionId":1,"connectionCreatedAt":"2026-01-01T00:00:00.000Z"})",
            "sam@example.com", std::string(mailbox_removed_text) },
        { "no recipient", { good }, "{}", std::nullopt, "this item has no recipient" },
        { "empty recipient", { good }, "{}", "", "'' is not a single valid email address" },
        { "two recipients", { good }, "{}", " a@example.com, b@example.com ",
            "'a@example.com, b@example.com' is not a single valid email address" },
        // The meta names the second mailbox, whose stored address cannot send.
        { "named mailbox", { good, no_at }, R"({"connectionId":2})", "sam@example.com",
            "'robin.example.org' is not a valid sender address" },
        // Unreadable meta: the first mailbox, whose address is fine, so the recipient decides.
        { "unreadable meta", { good, no_at }, R"({"connectionId":2)", std::nullopt, "this item has no recipient" },
        { "bad SMTP host", { bad_smtp_host }, "{}", "sam@example.com", "bad SMTP server 'smtp example org': " },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the mailboxes first means each case sees only the mailboxes it lists.
        data->db.with([](Database& db) { ASSERT_FALSE(db.exec("DELETE FROM connections").is_error()); });
        for (auto const& config : c.mailboxes)
            add_config(config);
        auto const sent = send_now(approval_to(c.to, c.meta_json));
        ASSERT_TRUE(sent.is_error());
        // Only a prefix is compared, because the bad-host message carries the host parser's own
        // detail after the colon.
        EXPECT_EQ(sent.error().text.substr(0, c.expected.size()), c.expected);
    }
    // None of the refusals writes a log row.
    EXPECT_EQ(log_messages(), std::vector<std::string> {});
}

// The listener takes the connection but never replies. With smtp_limit at 200ms the whole send
// ends at that limit, and because no reply ever arrives the person is sent to the Sent folder. An
// accepted count of 1 shows the limit struck during the conversation, not while connecting.
TEST_F(EmailSenderTest, AnSmtpServerThatNeverAnswersEndsTheSendAtItsLimitWithTheCheckYourSentFolderText)
{
    testing::SilentListener silent;
    auto config = testing::mail_config_for("robin@example.org");
    config.smtp = { "127.0.0.1", silent.port(), Security::Plain };
    add_config(config);
    EmailSendOptions options(queue);
    options.smtp_limit = 200ms;

    auto const sent = send_now(approval_to("sam@example.com"), options);
    ASSERT_TRUE(sent.is_error());
    EXPECT_EQ(sent.error().text,
        "The mail server did not answer in time (sending (check your Sent folder before trying again)).");
    EXPECT_EQ(silent.accepted(), 1u);
    EXPECT_EQ(log_messages(), std::vector<std::string> {});
}

// The answer to the end of the message is the moment the server takes the mail: it is waited for
// under the send's whole limit only, and when it never comes the person is told to look in the
// Sent folder. Before that point the per-reply limit still applies.
TEST_F(EmailSenderTest, TheAnswerToTheEndOfTheMessageDecidesWhetherTheMailIsOut)
{
    // The name the client introduces itself with, which the scripted sign-in expects to see.
    auto const client_name = smtp_client_name(host_name());
    auto const signed_in = testing::smtp_signed_in("robin@example.org", "app-password", "235 ok\r\n", client_name);
    // Builds one script for a case: the sign-in, MAIL FROM, RCPT TO and DATA, then skip_to(".") to
    // take the message lines up to the lone dot, then the case's own tail after the end of the
    // message.
    auto through_data = [&](std::vector<testing::PeerStep> tail) {
        auto script = signed_in;
        for (auto step : { expect("MAIL FROM:<robin@example.org>"), send("250 ok\r\n"),
                 expect("RCPT TO:<sam@example.com>"), send("250 ok\r\n"), expect("DATA"), send("354 go on\r\n"),
                 testing::skip_to(".") })
            script.push_back(step);
        script.insert(script.end(), tail.begin(), tail.end());
        return script;
    };
    std::string const unknown
        = "The mail server did not answer in time (sending (check your Sent folder before trying again)).";
    struct Case {
        char const* name;
        PeerScript script;
        // Empty: the send succeeds. "{}" stands for the SMTP server's port.
        std::string failure;
    };
    // Worked example: the first case's 400ms pause exceeds the 150ms per-reply limit but stays
    // within the 1500ms whole-send limit. The send therefore succeeds, which shows only the whole
    // limit governs the final answer.
    Case const cases[] = {
        { "accepted after longer than any one reply may take",
            through_data({ testing::pause(400ms), send("250 2.0.0 queued\r\n") }), "" },
        { "never answered", through_data({}), unknown },
        { "connection lost before the answer", through_data({ testing::hang_up() }), unknown },
        { "an answer that makes no sense", through_data({ send("hello?\r\n") }), unknown },
        { "refused", through_data({ send("554 5.7.1 looks like spam\r\n") }),
            "The mail server said: SMTP server 127.0.0.1:{}: permanent error (554): 5.7.1 looks like spam" },
        // Before the message is written nothing can have gone out: the per-reply limit holds.
        { "no greeting", {},
            "The mail server did not answer in time (talking to the SMTP server)." },
    };
    // Chosen so that 150ms per reply is short next to the 400ms pause, and 1500ms leaves room for
    // it.
    EmailSendOptions options(queue);
    options.smtp_steps.reply = 150ms;
    options.smtp_limit = 1500ms;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The scripted peer here speaks SMTP. Only its port, its script and its record of received
        // lines are used.
        FakeImapServer server({ c.script });
        data->db.with([](Database& db) { ASSERT_FALSE(db.exec("DELETE FROM connections").is_error()); });
        auto config = testing::mail_config_for("robin@example.org");
        config.smtp = { "127.0.0.1", server.port(), Security::Plain };
        add_config(config);

        auto const sent = send_now(approval_to("sam@example.com"), options);
        // An empty mismatch list means every line the client sent matched the script in order.
        EXPECT_EQ(server.mismatches(), std::vector<std::string> {});
        if (c.failure.empty()) {
            ASSERT_FALSE(sent.is_error()) << sent.error().text;
            // On success the header lines that went out must include the Message-ID returned in
            // AcceptedEmail, tying the reported id to the mail actually sent.
            auto const& received = server.received();
            EXPECT_NE(std::find(received.begin(), received.end(), "Message-ID: " + sent.value().message_id),
                received.end());
        } else {
            ASSERT_TRUE(sent.is_error());
            // fmt::runtime is needed because the format text comes from the case at run time. The
            // "{}" becomes the server's port.
            EXPECT_EQ(sent.error().text, fmt::format(fmt::runtime(c.failure), server.port()));
        }
    }
    EXPECT_EQ(log_messages(), std::vector<std::string> {});
}

// A send whose deciding task is cancelled while it talks to the server goes back to waiting:
// before the message began to go out with the reason it stopped, after that with the text that
// sends the person to the Sent folder first.
TEST_F(EmailSenderTest, ASendCancelledMidConversationWaitsAgainAndSaysWhetherTheMailMayBeOut)
{
    auto const client_name = smtp_client_name(host_name());
    // The script runs up to the end of the message and then gives no answer, so the client waits
    // for the final reply until it is cancelled.
    auto through_data = testing::smtp_signed_in("robin@example.org", "app-password", "235 ok\r\n", client_name);
    for (auto step : { expect("MAIL FROM:<robin@example.org>"), send("250 ok\r\n"), expect("RCPT TO:<sam@example.com>"),
             send("250 ok\r\n"), expect("DATA"), send("354 go on\r\n"), testing::skip_to(".") })
        through_data.push_back(step);
    // Where the conversation stands when the send is cancelled.
    enum class Peer {
        // The connection request is never answered: the client is still connecting.
        NeverAccepts,
        // The server takes the connection and never greets.
        NeverGreets,
        // The scripted conversation, up to the end of the message.
        Scripted,
    };
    struct Case {
        char const* name;
        Peer peer;
        std::string reason;
    };
    Case const cases[] = {
        { "connection awaited", Peer::NeverAccepts, "The send was stopped before the mail went out." },
        { "greeting awaited", Peer::NeverGreets, "The send was stopped before the mail went out." },
        { "answer to the message awaited", Peer::Scripted,
            "The mail server did not answer in time (sending (check your Sent folder before trying again))." },
    };
    // The approvals inserted below name the job 'inbox-triage', so its row is created first.
    data->db.with([](Database& db) { ASSERT_FALSE(db.exec("INSERT INTO jobs(id) VALUES ('inbox-triage')").is_error()); });
    // The approval is decided through the approvals state, with the real EmailSender registered
    // for the kind "email". Cancelling the deciding task therefore reaches the send itself.
    auto approvals = new_approvals_state(runtime, data, JobNames {});
    register_sender(*approvals, "email", std::make_shared<EmailSender>(runtime, data, EmailSendOptions(queue)));
    // The id is raised once per case, so each case decides a fresh approval row.
    std::int64_t id = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Only one of these peers is made per case. The waiting predicate captures it by
        // reference, so it must live until the wait and the cancel are over.
        std::optional<testing::FullBacklog> full;
        std::optional<testing::SilentListener> silent;
        std::optional<FakeImapServer> server;
        std::uint16_t port = 0;
        std::function<bool()> waiting;
        switch (c.peer) {
        case Peer::NeverAccepts:
            // The peer's connection queue is full, so the client's connect never completes.
            // has_waiting_attempt reports when the attempt is pending.
            port = full.emplace().port();
            waiting = [&] { return full->has_waiting_attempt(); };
            break;
        case Peer::NeverGreets:
            port = silent.emplace().port();
            waiting = [&] { return silent->accepted() == 1; };
            break;
        case Peer::Scripted:
            port = server.emplace(std::vector<PeerScript> { through_data }).port();
            // The client is known to be awaiting the final answer once the last line received is
            // the lone dot that ends the message.
            waiting = [&] {
                auto const received = server->received();
                return !received.empty() && received.back() == ".";
            };
            break;
        }
        // The mailbox left by the previous case is removed, and the next approval row is inserted
        // with its new id.
        data->db.with([&](Database& db) {
            ASSERT_FALSE(db.exec("DELETE FROM connections").is_error());
            ASSERT_FALSE(db.execute("INSERT INTO approvals(id, job_id, kind, to_addr, subject, body) "
                                    "VALUES (?1, 'inbox-triage', 'email', 'sam@example.com', 'Lunch', 'Noon.')",
                              ++id)
                             .is_error());
        });
        auto config = testing::mail_config_for("robin@example.org");
        config.smtp = { "127.0.0.1", port, Security::Plain };
        add_config(config);

        // The outcome records the task's result and a done flag. The test waits on that flag,
        // since a cancelled task gives no value to await.
        auto outcome = std::make_shared<testing::TaskOutcome<Result<Approval>>>();
        auto const task = spawn_cancellable(runtime, "decision",
            testing::capture_outcome(decide_approval(approvals, id, DecideAction::Approve, "mcp"), outcome));
        // The cancel is issued only once the conversation has reached the case's point. The test
        // then waits for the task to end, so the approval row is final when it is read.
        ASSERT_TRUE(testing::wait_until(waiting, std::chrono::seconds(10)));
        task.cancel();
        ASSERT_TRUE(testing::wait_until([&] { return outcome->done.load(); }, std::chrono::seconds(10)));
        // Reads status and error together, with a missing error shown as empty. Every case must
        // land back in pending with its own reason.
        auto const row = testing::first_column(*data, fmt::format("SELECT status || ' ' || COALESCE(error, '') FROM approvals WHERE id = {}", id));
        EXPECT_EQ(row, std::vector<std::string> { "pending " + c.reason });
    }
}

// Filing against scripted IMAP peers: which commands go out, and in which order.
class SentCopyFilingTest : public ::testing::Test {
protected:
    // The message is 13 bytes for the Subject line, 2 for the blank line and 6 for the body line,
    // 21 bytes in all. That is the literal size the APPEND steps expect.
    static constexpr char const* id = "<0a.welkinor@example.org>";
    static constexpr char const* message = "Subject: hi\r\n\r\nbody\r\n";

    // Opens a session as "robin" with password "pw", which signed_in_then's LOGIN expects, and
    // files one copy of message under id. The progress callback is ignored, and limit caps each
    // step, taking IMAP_STEP_LIMIT unless a test passes its own.
    MailVoid file(FakeImapServer& server, std::chrono::steady_clock::duration limit = IMAP_STEP_LIMIT)
    {
        Mailbox mailbox;
        mailbox.config.preset = "other";
        mailbox.config.email = "robin@example.org";
        mailbox.config.username = "robin";
        mailbox.config.imap = { "127.0.0.1", server.port(), Security::Plain };
        mailbox.secret = "pw";
        auto opened = testing::finish(runtime, open_imap_session(runtime, mailbox));
        // A failure to open the session is returned as the filing's own error, so a test sees
        // either one through the same MailVoid.
        if (opened.is_error())
            return opened.release_error();
        // The session is kept in the fixture, and each case resets it before the next server is
        // started.
        session = opened.release_value();
        std::vector<SentCopyToFile> copies { { id, message } };
        return testing::finish(runtime, file_sent_copies(*session, std::move(copies), [](std::size_t) {}, 10ms, limit));
    }

    Runtime runtime;
    ImapSessionPtr session;
};

// Every script starts with a greeting and the LOGIN tagged A1, so the steps each test adds begin
// at tag A2.
PeerScript signed_in_then(std::vector<testing::PeerStep> steps)
{
    PeerScript script { send("* OK ready\r\n"), expect(R"(A1 LOGIN "robin" "pw")"), send("A1 OK in\r\n") };
    script.insert(script.end(), steps.begin(), steps.end());
    return script;
}

// Counts the Expect steps, which is the exact number of lines the client must send. The four
// message lines sent after an APPEND literal are counted this way too.
std::size_t expected_lines(PeerScript const& script)
{
    return static_cast<std::size_t>(std::count_if(script.begin(), script.end(),
        [](testing::PeerStep const& step) { return step.kind == testing::PeerStep::Kind::Expect; }));
}

// hits is empty for no match or holds a leading space before each UID. tag must equal the number
// of the SEARCH command being answered.
testing::PeerStep search_answer(int tag, char const* hits)
{
    return send(fmt::format("* SEARCH{}\r\nA{} OK done\r\n", hits, tag));
}

// A copy is appended only after two looks find nothing. Each look is an EXAMINE followed by a
// search on the Message-ID, and either look finding a UID ends the filing. When no folder carries
// \Sent, one is created, and the look that follows still runs before any append.
TEST_F(SentCopyFilingTest, AppendsOnlyWhenNeitherLookFindsTheServersOwnCopy)
{
    // The folder named "Gesendet" is chosen for its \Sent flag, not for its name.
    auto const listing = send("* LIST (\\HasNoChildren) \"/\" \"INBOX\"\r\n* LIST (\\HasNoChildren \\Sent) \"/\" "
                              "\"Gesendet\"\r\nA2 OK listed\r\n");
    auto const search = std::string(R"(UID SEARCH HEADER Message-ID "<0a.welkinor@example.org>")");
    struct Case {
        char const* name;
        PeerScript script;
    };
    Case const cases[] = {
        { "filed by the server at once",
            signed_in_then({ expect(R"(A2 LIST "" "*")"), listing, expect(R"(A3 EXAMINE "Gesendet")"),
                send("A3 OK [READ-ONLY] examined\r\n"), expect("A4 " + search), search_answer(4, " 17") }) },
        { "filed by the server a moment later",
            signed_in_then({ expect(R"(A2 LIST "" "*")"), listing, expect(R"(A3 EXAMINE "Gesendet")"),
                send("A3 OK [READ-ONLY] examined\r\n"), expect("A4 " + search), search_answer(4, ""),
                expect(R"(A5 EXAMINE "Gesendet")"), send("A5 OK [READ-ONLY] examined\r\n"), expect("A6 " + search),
                search_answer(6, " 18") }) },
        { "never filed by the server",
            signed_in_then({ expect(R"(A2 LIST "" "*")"), listing, expect(R"(A3 EXAMINE "Gesendet")"),
                send("A3 OK [READ-ONLY] examined\r\n"), expect("A4 " + search), search_answer(4, ""),
                expect(R"(A5 EXAMINE "Gesendet")"), send("A5 OK [READ-ONLY] examined\r\n"), expect("A6 " + search),
                search_answer(6, ""), expect(R"(A7 APPEND "Gesendet" (\Seen) {21})"), send("+ go on\r\n"),
                expect("Subject: hi"), expect(""), expect("body"), expect(""), send("A7 OK appended\r\n") }) },
        // A server that announced no capabilities is asked whether it has namespaces.
        { "no Sent folder: one is made",
            signed_in_then({ expect(R"(A2 LIST "" "*")"), send("* LIST () \".\" \"INBOX\"\r\nA2 OK listed\r\n"),
                expect("A3 CAPABILITY"), send("* CAPABILITY IMAP4rev1 UIDPLUS\r\nA3 OK\r\n"),
                expect(R"(A4 LIST "" "")"), send("* LIST (\\Noselect) \".\" \"\"\r\nA4 OK listed\r\n"),
                expect(R"(A5 LIST "" "*")"), send("* LIST () \".\" \"INBOX\"\r\nA5 OK listed\r\n"),
                expect(R"(A6 CREATE "Sent")"), send("A6 OK created\r\n"), expect(R"(A7 EXAMINE "Sent")"),
                send("A7 OK [READ-ONLY] examined\r\n"), expect("A8 " + search), search_answer(8, " 1") }) },
        // Where folders live under the personal namespace's prefix, the new one goes there too.
        { "no Sent folder, personal namespace INBOX.: INBOX.Sent is made",
            signed_in_then({ expect(R"(A2 LIST "" "*")"), send("* LIST () \".\" \"INBOX\"\r\nA2 OK listed\r\n"),
                expect("A3 CAPABILITY"), send("* CAPABILITY IMAP4rev1 NAMESPACE\r\nA3 OK\r\n"), expect("A4 NAMESPACE"),
                send("* NAMESPACE ((\"INBOX.\" \".\")) NIL ((\"#shared.\" \".\"))\r\nA4 OK\r\n"),
                expect(R"(A5 LIST "" "*")"), send("* LIST () \".\" \"INBOX\"\r\nA5 OK listed\r\n"),
                expect(R"(A6 CREATE "INBOX.Sent")"), send("A6 OK created\r\n"), expect(R"(A7 EXAMINE "INBOX.Sent")"),
                send("A7 OK [READ-ONLY] examined\r\n"), expect("A8 " + search), search_answer(8, " 1") }) },
    };
    // Each case gets a fresh server and must succeed with no mismatches and exactly the expected
    // lines. Resetting the session closes that connection before the next case starts.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        FakeImapServer server({ c.script });
        auto const filed = file(server);
        EXPECT_FALSE(filed.is_error()) << mail_error_display(filed.error());
        EXPECT_EQ(server.mismatches(), std::vector<std::string> {});
        // Every line the script waits for arrived, and nothing more.
        EXPECT_EQ(server.received().size(), expected_lines(c.script));
        session.reset();
    }
}

// A NO reply to the first search becomes a ServerSaid error that carries the server's text. Only
// four lines go out: LOGIN, LIST, EXAMINE and SEARCH, with no second look and no append.
TEST_F(SentCopyFilingTest, AFailedFirstSearchEndsTheFilingWithoutRetryOrAppend)
{
    FakeImapServer server({ signed_in_then({ expect(R"(A2 LIST "" "*")"),
        send("* LIST (\\Sent) \"/\" \"Sent\"\r\nA2 OK listed\r\n"), expect(R"(A3 EXAMINE "Sent")"),
        send("A3 OK [READ-ONLY] examined\r\n"), expect(R"(A4 UID SEARCH HEADER Message-ID "<0a.welkinor@example.org>")"),
        send("A4 NO [SERVERBUG] search is broken\r\n") }) });
    auto const filed = file(server);
    ASSERT_TRUE(filed.is_error());
    EXPECT_EQ(filed.error().kind, MailError::Kind::ServerSaid);
    EXPECT_NE(filed.error().text.find("search is broken"), std::string::npos) << filed.error().text;
    EXPECT_EQ(server.mismatches(), std::vector<std::string> {});
    EXPECT_EQ(server.received().size(), 4u);
}

// Each step has a limit of its own, and a server silent at one of them is named by what it left
// unanswered, not by the filing as a whole.
TEST_F(SentCopyFilingTest, ATimeOutNamesTheStepTheServerLeftUnanswered)
{
    // A listing in which the folder "Sent" carries the \Sent flag, shared by every case that gets
    // past the listing.
    auto const sent_listed = std::vector<testing::PeerStep> { expect(R"(A2 LIST "" "*")"),
        send("* LIST (\\Sent) \"/\" \"Sent\"\r\nA2 OK listed\r\n") };
    auto const search = expect(R"(A4 UID SEARCH HEADER Message-ID "<0a.welkinor@example.org>")");
    auto const then = [&](std::vector<testing::PeerStep> steps) {
        auto listed = sent_listed;
        listed.insert(listed.end(), steps.begin(), steps.end());
        return signed_in_then(std::move(listed));
    };
    struct Case {
        PeerScript script;
        char const* phase;
    };
    // Each script ends with a line the server never answers, so the filing stops at that step's
    // limit. An unanswered EXAMINE and an unanswered SEARCH both count as looking. In the last
    // case the literal is invited and sent but the APPEND is never confirmed, which counts as
    // filing.
    Case const cases[] = {
        { signed_in_then({ expect(R"(A2 LIST "" "*")") }), SENT_FOLDER_PHASE },
        { then({ expect(R"(A3 EXAMINE "Sent")") }), LOOKING_PHASE },
        { then({ expect(R"(A3 EXAMINE "Sent")"), send("A3 OK [READ-ONLY] examined\r\n"), search }), LOOKING_PHASE },
        { then({ expect(R"(A3 EXAMINE "Sent")"), send("A3 OK [READ-ONLY] examined\r\n"), search, search_answer(4, ""),
              expect(R"(A5 EXAMINE "Sent")"), send("A5 OK [READ-ONLY] examined\r\n"),
              expect(R"(A6 UID SEARCH HEADER Message-ID "<0a.welkinor@example.org>")"), search_answer(6, ""),
              expect(R"(A7 APPEND "Sent" (\Seen) {21})"), send("+ go on\r\n"), expect("Subject: hi"), expect(""),
              expect("body"), expect("") }),
            FILING_PHASE },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.phase);
        FakeImapServer server({ c.script });
        // With 300ms per step, each case times out on its own step well within the test's running
        // time.
        auto const filed = file(server, 300ms);
        ASSERT_TRUE(filed.is_error());
        EXPECT_EQ(mail_error_display(filed.error()), fmt::format("The mail server did not answer in time ({}).", c.phase));
        EXPECT_EQ(server.mismatches(), std::vector<std::string> {});
        // Matching the Expect count shows the client sent nothing after the step that went
        // unanswered.
        EXPECT_EQ(server.received().size(), expected_lines(c.script));
        session.reset();
    }
}

}
}
