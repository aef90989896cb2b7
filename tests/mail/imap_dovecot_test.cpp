// The IMAP client against a real Dovecot on 127.0.0.1.

#include "mail/imap_connect.h"
#include "mail/imap_folders.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "support/dovecot_server.h"
#include "mail/imap_test_run.h"
#include "support/run_task.h"

namespace welkinor {
namespace {

using testing::DovecotOptions;
using testing::DovecotServer;

// Builds a small message with CRLF line ends whose Subject, Message-ID and body all carry the
// index. Every seeded or appended message therefore differs and can be found by its Message-ID.
// Tests compare fetched bytes and RFC822.SIZE with this exact string, so changing it changes what
// they expect.
std::string message(int index)
{
    return fmt::format("From: Sender <sender@example.com>\r\nTo: alice@example.com\r\nSubject: Message {}\r\n"
                       "Message-ID: <m{}@example.com>\r\n\r\nBody of message {}.\r\n",
        index, index, index);
}

// Each test calls start() first: mailbox() reads the server's ports and open() reads its CA, so
// both need a running server. The runtime drives every awaitable handed to run() to completion.
class ImapDovecotTest : public ::testing::Test {
protected:
    // Every server started here also knows a user whose password holds a double quote and a
    // backslash, for the LOGIN quoting check. A later call replaces the earlier server. The ASSERT
    // only leaves this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test.
    void start(DovecotOptions options = {})
    {
        options.users.push_back({ "quote@example.com", "pa\"ss\\word" });
        server = std::make_unique<DovecotServer>(std::move(options));
        ASSERT_EQ(server->failure(), "");
    }

    // Tls connects to the server's implicit-TLS port, while Plain and StartTls both use the plain
    // port, since STARTTLS upgrades a connection that starts plain. The address doubles as the
    // sign-in name, and the host defaults to the name the certificate carries.
    Mailbox mailbox(Security security, std::string host = "localhost", std::string user = "alice@example.com",
        std::string secret = "alice-password", MailAuth auth = MailAuth::Password)
    {
        Mailbox result;
        result.config.preset = "other";
        result.config.email = user;
        result.config.username = std::move(user);
        auto const port = security == Security::Tls ? server->tls_port() : server->plain_port();
        result.config.imap = { std::move(host), port, security };
        result.config.auth = auth;
        result.secret = std::move(secret);
        return result;
    }

    // Adds the test server's CA as an extra trust anchor so its certificate verifies. The host
    // name is still checked, as the address-literal case below shows.
    MailResult<ImapSessionPtr> open(Mailbox box)
    {
        ImapConnectOptions options;
        options.tls.extra_trust_anchors = server->ca();
        return run(open_imap_session(runtime, std::move(box), options));
    }

    // Signs in over plain IMAP. On failure it records a non-fatal failure with the shown error and
    // returns null, so every caller checks the pointer before using it.
    ImapSessionPtr signed_in()
    {
        auto opened = open(mailbox(Security::Plain));
        if (opened.is_error()) {
            ADD_FAILURE() << mail_error_display(opened.error());
            return nullptr;
        }
        return opened.release_value();
    }

    template<typename T>
    T run(asio::awaitable<T> task)
    {
        return testing::finish(runtime, std::move(task));
    }

    Runtime runtime;
    std::unique_ptr<DovecotServer> server;
};

TEST_F(ImapDovecotTest, SignsInOverEverySecurityAndRefusesWhatItMust)
{
    ASSERT_NO_FATAL_FAILURE(start());
    for (auto security : { Security::Plain, Security::StartTls, Security::Tls }) {
        SCOPED_TRACE(static_cast<int>(security));
        auto opened = open(mailbox(security));
        ASSERT_FALSE(opened.is_error()) << mail_error_display(opened.error());
        // is_tls is true for StartTls too, because after the upgrade the stream carries TLS.
        EXPECT_EQ(opened.value()->stream().is_tls(), security != Security::Plain);
        EXPECT_FALSE(run(opened.value()->logout()).is_error());
    }

    // The password with a quote and a backslash must reach the server intact; any quoting slip
    // shows up as a refused sign-in.
    auto quoted = open(mailbox(Security::Plain, "localhost", "quote@example.com", "pa\"ss\\word"));
    EXPECT_FALSE(quoted.is_error()) << mail_error_display(quoted.error());
    // MailAuth::Microsoft sends the secret as a token rather than a LOGIN password. This server is
    // expected to accept alice's password that way and to refuse "stale" below.
    auto token = open(mailbox(Security::Tls, "localhost", "alice@example.com", "alice-password", MailAuth::Microsoft));
    EXPECT_FALSE(token.is_error()) << mail_error_display(token.error());

    auto wrong = open(mailbox(Security::StartTls, "localhost", "alice@example.com", "wrong"));
    ASSERT_TRUE(wrong.is_error());
    EXPECT_EQ(wrong.error(), MailError::sign_in_refused("Authentication failed."));
    EXPECT_EQ(mail_error_display(wrong.error()),
        "The mail server refused the sign-in. Check the address and the app password. (Authentication failed.)");
    auto wrong_token = open(mailbox(Security::Tls, "localhost", "alice@example.com", "stale", MailAuth::Microsoft));
    ASSERT_TRUE(wrong_token.is_error());
    EXPECT_EQ(wrong_token.error().kind, MailError::Kind::SignInRefused);

    // The certificate names only "localhost": an address literal must not pass.
    auto by_address = open(mailbox(Security::Tls, "127.0.0.1"));
    ASSERT_TRUE(by_address.is_error());
    EXPECT_EQ(by_address.error().kind, MailError::Kind::Unreachable);
    EXPECT_TRUE(by_address.error().text.starts_with("secure connection failed: ")) << by_address.error().text;
    auto bad_name = open(mailbox(Security::Tls, "local host"));
    EXPECT_EQ(bad_name.error().kind, MailError::Kind::Unreachable); // the resolver refuses it before TLS
}

// While its authentication fails Dovecot refuses every sign-in with the code UNAVAILABLE and
// "Temporary authentication failure": the password may well be right, and the person reads that
// the server is unavailable for now, not busy and not to check the password.
TEST_F(ImapDovecotTest, ASignInWhileTheServersAuthenticationFailsTellsOfAnUnavailableServer)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // Authentication is broken on the running server before the sign-in. The display check stops
    // at the opening bracket, leaving the rest of the server's text unchecked.
    server->break_authentication();
    auto opened = open(mailbox(Security::Plain));
    ASSERT_TRUE(opened.is_error());
    EXPECT_EQ(opened.error().kind, MailError::Kind::ServerUnavailable) << mail_error_display(opened.error());
    auto const display = mail_error_display(opened.error());
    EXPECT_TRUE(display.starts_with("The mail server is unavailable for now. Try again in a few minutes. "
                                    "(Temporary authentication failure. ["))
        << display;
}

// The second field of FolderEntry marks the folder the server flags as Sent: INBOX is listed
// without the flag and Sent with it, and find_sent_folder names Sent.
TEST_F(ImapDovecotTest, FoldersSentFolderAndCapabilities)
{
    ASSERT_NO_FATAL_FAILURE(start());
    auto session = signed_in();
    ASSERT_TRUE(session);
    auto folders = run(list_folders(*session));
    ASSERT_FALSE(folders.is_error());
    EXPECT_NE(std::find(folders->begin(), folders->end(), FolderEntry { "INBOX", false }), folders->end());
    EXPECT_NE(std::find(folders->begin(), folders->end(), FolderEntry { "Sent", true }), folders->end());
    auto sent = run(find_sent_folder(*session));
    ASSERT_FALSE(sent.is_error());
    EXPECT_EQ(sent.value(), "Sent");

    auto capabilities = run(session->capability());
    ASSERT_FALSE(capabilities.is_error());
    // By default the server announces MOVE and UIDPLUS; the next test removes both while IMAP4rev1
    // stays.
    for (auto const* name : { "MOVE", "UIDPLUS" })
        EXPECT_NE(std::find(capabilities->begin(), capabilities->end(), name), capabilities->end()) << name;
}

TEST_F(ImapDovecotTest, CapabilityListLacksMoveAndUidplusWhenRemoved)
{
    ASSERT_NO_FATAL_FAILURE(start({ .capabilities = DovecotOptions::Capabilities::WithoutMoveAndUidplus }));
    auto session = signed_in();
    ASSERT_TRUE(session);
    auto capabilities = run(session->capability());
    ASSERT_FALSE(capabilities.is_error());
    EXPECT_NE(std::find(capabilities->begin(), capabilities->end(), "IMAP4rev1"), capabilities->end());
    for (auto const* name : { "MOVE", "UIDPLUS" })
        EXPECT_EQ(std::find(capabilities->begin(), capabilities->end(), name), capabilities->end()) << name;
}

TEST_F(ImapDovecotTest, EnsureFolderUsesTheServersDelimiter)
{
    // Each case starts its own server with the given hierarchy separator and expects ensure_folder
    // to join the parts with it.
    struct Case {
        DovecotOptions::Separator separator;
        char const* expected;
    };
    for (auto const& c : { Case { DovecotOptions::Separator::Slash, "Welkinor/Handled" },
             Case { DovecotOptions::Separator::Dot, "Welkinor.Handled" } }) {
        SCOPED_TRACE(c.expected);
        ASSERT_NO_FATAL_FAILURE(start({ .separator = c.separator }));
        auto session = signed_in();
        ASSERT_TRUE(session);
        auto made = run(ensure_folder(*session, { "Welkinor", "Handled" }));
        ASSERT_FALSE(made.is_error()) << mail_error_display(made.error());
        EXPECT_EQ(made.value(), c.expected);
        // A second ensure_folder must return the same name without making the folder again, so the
        // listing below holds exactly one entry for it.
        auto again = run(ensure_folder(*session, { "Welkinor", "Handled" }));
        ASSERT_FALSE(again.is_error()) << mail_error_display(again.error());
        EXPECT_EQ(again.value(), c.expected);
        auto folders = run(list_folders(*session));
        ASSERT_FALSE(folders.is_error());
        EXPECT_EQ(std::count(folders->begin(), folders->end(), FolderEntry { c.expected, false }), 1);
        // Stops this case's server before the next start() builds one with the other separator.
        server.reset();
    }
}

// EXAMINE opens the mailbox read-only, and BODY.PEEK fetches do not set \Seen, so after both
// fetches no message carries the flag.
TEST_F(ImapDovecotTest, ExamineSearchFetchLeaveMessagesUnread)
{
    ASSERT_NO_FATAL_FAILURE(start());
    for (int i = 1; i <= 3; ++i)
        server->seed_inbox("alice@example.com", message(i), i);
    auto session = signed_in();
    ASSERT_TRUE(session);

    auto status = run(session->examine("INBOX"));
    ASSERT_FALSE(status.is_error());
    // Three seeded messages get UIDs 1 to 3, so the next UID is 4.
    EXPECT_EQ(status->exists, 3u);
    EXPECT_TRUE(status->uid_validity);
    EXPECT_EQ(status->uid_next, 4u);

    auto uids = run(session->uid_search("ALL"));
    ASSERT_FALSE(uids.is_error());
    EXPECT_EQ(uids.value(), (std::vector<std::uint32_t> { 1, 2, 3 }));
    auto fetched = run(session->uid_fetch("1:*", "(UID RFC822.SIZE BODY.PEEK[HEADER] BODY.PEEK[])"));
    ASSERT_FALSE(fetched.is_error());
    ASSERT_EQ(fetched->size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        auto const& fetch = fetched.value()[i];
        auto const expected = message(static_cast<int>(i) + 1);
        EXPECT_EQ(fetch.uid, i + 1);
        EXPECT_EQ(fetch.size, expected.size());
        ASSERT_TRUE(fetch.section("BODY[]"));
        // Section names are looked up without regard to case: "body[]" finds the BODY[] section.
        EXPECT_EQ(*fetch.section("body[]"), expected);
        ASSERT_TRUE(fetch.section("BODY[HEADER]"));
        // The header section ends with the blank line: its end is the index of the first CRLF CRLF
        // plus those four bytes.
        EXPECT_EQ(*fetch.section("BODY[HEADER]"), expected.substr(0, expected.find("\r\n\r\n") + 4));
    }
    auto flags = run(session->uid_fetch("1:*", "(UID FLAGS)"));
    ASSERT_FALSE(flags.is_error());
    for (auto const& fetch : flags.value())
        EXPECT_EQ(std::count(fetch.flags.begin(), fetch.flags.end(), "\\Seen"), 0) << *fetch.uid;
}

// Appends three messages, the first one as seen. It then moves, copies, deletes and expunges in
// INBOX and checks where each message ended up.
TEST_F(ImapDovecotTest, AppendMoveCopyStoreExpungeRoundTrips)
{
    ASSERT_NO_FATAL_FAILURE(start());
    auto session = signed_in();
    ASSERT_TRUE(session);
    auto handled = run(ensure_folder(*session, { "Welkinor", "Handled" }));
    ASSERT_FALSE(handled.is_error());

    for (int i = 1; i <= 3; ++i)
        ASSERT_FALSE(run(session->append("INBOX", i == 1 ? "(\\Seen)" : "", message(i))).is_error());
    auto refused = run(session->append("No Such Folder", "", message(9)));
    // A refused append to a missing folder maps to server_said with the failure's own text.
    EXPECT_EQ(mail_error_from_imap(refused.error()), MailError::server_said("could not append mail to mailbox"));

    // UID SEARCH works on the opened mailbox, so INBOX is examined first. UID 1 is the message
    // appended as seen.
    ASSERT_FALSE(run(session->examine("INBOX")).is_error());
    auto found = run(session->uid_search("HEADER Message-ID \"<m1@example.com>\""));
    ASSERT_FALSE(found.is_error());
    EXPECT_EQ(found.value(), std::vector<std::uint32_t> { 1 });
    auto seen = run(session->uid_fetch("1", "(FLAGS)"));
    ASSERT_FALSE(seen.is_error());
    ASSERT_EQ(seen->size(), 1u);
    EXPECT_EQ(std::count(seen->front().flags.begin(), seen->front().flags.end(), "\\Seen"), 1);

    // Uses SELECT rather than EXAMINE, because MOVE, STORE and EXPUNGE change the mailbox and
    // EXAMINE opens it read-only.
    auto selected = run(session->select("INBOX"));
    ASSERT_FALSE(selected.is_error());
    EXPECT_EQ(selected->exists, 3u);
    EXPECT_FALSE(run(session->uid_move("1", handled.value())).is_error());
    EXPECT_FALSE(run(session->uid_copy("2", handled.value())).is_error());
    EXPECT_FALSE(run(session->uid_store("2", "+FLAGS.SILENT (\\Deleted)")).is_error());
    // UID 1 moves out, and UID 2 is copied, then marked deleted and expunged. That leaves UID 3 in
    // INBOX and two messages in the handled folder.
    EXPECT_FALSE(run(session->uid_expunge("2")).is_error());
    // Empties the responses the session has queued; their content is not checked here.
    session->take_unsolicited();

    auto inbox = run(session->examine("INBOX"));
    ASSERT_FALSE(inbox.is_error());
    EXPECT_EQ(inbox->exists, 1u);
    auto left = run(session->uid_search("ALL"));
    EXPECT_EQ(left.value(), std::vector<std::uint32_t> { 3 });
    auto moved = run(session->examine(handled.value()));
    ASSERT_FALSE(moved.is_error());
    EXPECT_EQ(moved->exists, 2u);
    EXPECT_FALSE(run(session->logout()).is_error());
}

}
}
