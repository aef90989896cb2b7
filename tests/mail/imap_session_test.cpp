// The IMAP client against a scripted server: exact bytes, odd answers, silence and time limits.

#include "mail/imap_connect.h"
#include "mail/imap_folders.h"
#include "mail/sasl.h"

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fake_imap_server.h"
#include "mail/imap_test_run.h"
#include "support/run_task.h"
#include "support/tcp_test_peers.h"
#include "support/test_certificates.h"

namespace welkinor {
namespace {

using namespace std::chrono_literals;
using testing::expect;
using testing::FakeImapServer;
using testing::hang_up;
using testing::PeerScript;
using testing::send;

Mailbox mailbox_at(std::uint16_t port, std::string username, std::string secret, Security security = Security::Plain,
    std::string preset = "other", MailAuth auth = MailAuth::Password)
{
    Mailbox mailbox;
    mailbox.config.preset = std::move(preset);
    mailbox.config.email = "alice@example.com";
    mailbox.config.username = std::move(username);
    mailbox.config.imap = { "127.0.0.1", port, security };
    mailbox.config.auth = auth;
    mailbox.secret = std::move(secret);
    return mailbox;
}

// Each test owns a runtime; open() and run() drive their awaitables on it to the end.
class ImapSessionTest : public ::testing::Test {
protected:
    // The 300 ms limits on connecting, signing in and each command are what the time-out cases
    // wait out; the TCP connect limit stays at two seconds.
    ImapConnectOptions short_limits()
    {
        ImapConnectOptions options;
        options.tcp_limit = 2s;
        options.connect_limit = 300ms;
        options.sign_in_limit = 300ms;
        options.limits.command_limit = 300ms;
        return options;
    }

    // run_task yields nothing when the task did not finish. That becomes an error, so the test
    // fails on it rather than reading an empty result.
    MailResult<ImapSessionPtr> open(Mailbox mailbox, ImapConnectOptions options = {})
    {
        auto opened = testing::run_task(runtime, open_imap_session(runtime, std::move(mailbox), std::move(options)));
        if (!opened)
            return MailError::other("the task did not finish");
        return std::move(*opened);
    }

    template<typename T>
    T run(asio::awaitable<T> task)
    {
        return testing::finish(runtime, std::move(task));
    }

    Runtime runtime;
};

// Each script starts with the greeting and an accepted LOGIN tagged A1, so the steps passed in
// begin at tag A2.
PeerScript signed_in(std::vector<testing::PeerStep> then)
{
    PeerScript script { send("* OK ready\r\n"), expect("A1 LOGIN \"alice\" \"pw\""), send("A1 OK signed in\r\n") };
    script.insert(script.end(), then.begin(), then.end());
    return script;
}

TEST_F(ImapSessionTest, LoginQuotesExactlyAndRefusesLineBreaksBeforeSending)
{
    // One script per connection. The first checks that quotes and backslashes are escaped inside
    // quoted strings. The other two only greet, because names with line breaks must be refused
    // before anything is sent.
    FakeImapServer server({
        { send("* OK ready\r\n"), expect(R"(A1 LOGIN "al\"ice\\" "p\\w\"d")"), send("A1 OK in\r\n") },
        { send("* OK ready\r\n") },
        { send("* OK ready\r\n") },
    });
    auto quoted = open(mailbox_at(server.port(), "al\"ice\\", "p\\w\"d"));
    ASSERT_FALSE(quoted.is_error()) << mail_error_display(quoted.error());

    struct Case {
        char const* username;
        char const* password;
        char const* text;
    };
    // These are Validate failures, whose text carries the prefix "validate: " and names the
    // offending character.
    Case const refused[] = {
        { "alice", "pass\nword", "validate: invalid character in input: '\n'" },
        { "ali\rce", "password", "validate: invalid character in input: '\r'" },
    };
    for (auto const& c : refused) {
        auto opened = open(mailbox_at(server.port(), c.username, c.password));
        ASSERT_TRUE(opened.is_error());
        EXPECT_EQ(opened.error(), MailError::server_said(c.text));
    }
    // Dropping the session closes the first connection, and the refused attempts close the other
    // two themselves. So three client closes and a single received line are expected.
    quoted.value().reset();
    EXPECT_TRUE(testing::wait_until([&] { return server.closed_by_client() == 3; }));
    EXPECT_EQ(server.received(), std::vector<std::string> { R"(A1 LOGIN "al\"ice\\" "p\\w\"d")" });
    EXPECT_TRUE(server.mismatches().empty()) << server.mismatches().front();
}

TEST_F(ImapSessionTest, ConnectAndSignInFailuresGiveTheirTexts)
{
    testing::SilentListener silent;
    FakeImapServer bye({ { send("* BYE too busy\r\n"), hang_up() } });
    FakeImapServer refused({ { send("* OK ready\r\n"), expect("A1 LOGIN \"alice\" \"pw\""),
        send("A1 NO [AUTHENTICATIONFAILED] Wrong \"password\" (really)\r\n") } });
    FakeImapServer no_starttls({ { send("* OK ready\r\n"), expect("A1 STARTTLS"), send("A1 NO TLS is down today\r\n") } });
    FakeImapServer silent_after_login({ { send("* OK ready\r\n"), expect("A1 LOGIN \"alice\" \"pw\"") } });

    struct Case {
        char const* name;
        std::uint16_t port;
        Security security;
        MailError expected;
    };
    // The two silent servers time out with their phase named: connecting for no greeting, signing
    // in after LOGIN. A BYE greeting counts as a closed connection. A refusal keeps the server's
    // text after its code, with quotes and parentheses intact, and a refused STARTTLS gives the
    // server's words.
    Case const cases[] = {
        { "no greeting", silent.port(), Security::Plain, MailError::timeout("connecting to IMAP") },
        { "nothing listening", testing::closed_port(), Security::Plain, MailError::unreachable("") },
        { "bye greeting", bye.port(), Security::Plain, MailError::unreachable("the connection was closed") },
        { "refused", refused.port(), Security::Plain,
            MailError::sign_in_refused("Wrong \"password\" (really)") },
        { "starttls refused", no_starttls.port(), Security::StartTls, MailError::server_said("TLS is down today") },
        { "silent after login", silent_after_login.port(), Security::Plain, MailError::timeout("signing in to IMAP") },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the cases that wait for a limit get short ones; the others must not race them.
        auto const options = c.expected.kind == MailError::Kind::Timeout ? short_limits() : ImapConnectOptions {};
        auto opened = open(mailbox_at(c.port, "alice", "pw", c.security), options);
        ASSERT_TRUE(opened.is_error());
        EXPECT_EQ(opened.error().kind, c.expected.kind);
        // An empty expected text means only the kind is compared; the closed port's text is
        // checked for its address prefix below.
        if (!c.expected.text.empty()) {
            EXPECT_EQ(opened.error().text, c.expected.text);
        }
    }
    // The closed port names the address it tried.
    auto const port = testing::closed_port();
    auto closed = open(mailbox_at(port, "alice", "pw"));
    ASSERT_TRUE(closed.is_error());
    EXPECT_TRUE(closed.error().text.starts_with(fmt::format("127.0.0.1:{}: ", port))) << closed.error().text;
    // The abandoned sign-in closed its connection.
    EXPECT_TRUE(testing::wait_until([&] { return silent_after_login.closed_by_client() == 1; }));
}

// A server out of connections refuses the sign-in too, and so does one that cannot sign anyone in
// for now, but the person's password is right: such a refusal says the server is busy (only when
// its words are about connections) or unavailable, with the server's own words, and only a refusal
// that says nothing of the kind sends the person to check the password.
TEST_F(ImapSessionTest, ASignInRefusedBecauseTheServerIsBusySaysSoRatherThanToCheckThePassword)
{
    auto const busy = [](std::string_view words) {
        return fmt::format("The mail server is busy (too many connections at once). Try again in a few minutes. ({})", words);
    };
    auto const unavailable = [](std::string_view words) {
        return fmt::format("The mail server is unavailable for now. Try again in a few minutes. ({})", words);
    };
    auto const refused = [](std::string_view words) {
        return fmt::format("The mail server refused the sign-in. Check the address and the app password. ({})", words);
    };
    struct Case {
        char const* answer;
        std::string display;
    };
    // A busy server needs wording about a maximum or too many connections, with or without the
    // UNAVAILABLE code and even for BAD or ALERT; "Connections from this network" shows the word
    // alone is not enough. Otherwise UNAVAILABLE means unavailable. The code is matched without
    // regard to case but not as a prefix, and with no text the display falls back to the code.
    Case const cases[] = {
        { "A1 NO [UNAVAILABLE] Maximum number of connections from user+IP exceeded (mail_max_userip_connections=10)",
            busy("Maximum number of connections from user+IP exceeded (mail_max_userip_connections=10)") },
        { "A1 NO [UNAVAILABLE] Maximum number of connections from user+IP exceeded",
            busy("Maximum number of connections from user+IP exceeded") },
        // Dovecot's answer while its authentication back end fails.
        { "A1 NO [UNAVAILABLE] Temporary authentication failure. [mail.example.org:2026-12-16 07:31:05]",
            unavailable("Temporary authentication failure. [mail.example.org:2026-12-16 07:31:05]") },
        { "A1 NO [unavailable] Temporary authentication failure", unavailable("Temporary authentication failure") },
        { "A1 NO [UNAVAILABLE] Server down for maintenance", unavailable("Server down for maintenance") },
        { "A1 NO [UNAVAILABLE]", unavailable("NO (code: UNAVAILABLE)") },
        { "A1 NO Too many connections, try later", busy("Too many connections, try later") },
        { "A1 NO [ALERT] Too many simultaneous connections. (Failure)", busy("Too many simultaneous connections. (Failure)") },
        { "A1 BAD maximum number of connections reached", busy("maximum number of connections reached") },
        { "A1 NO [AUTHENTICATIONFAILED] Authentication failed.", refused("Authentication failed.") },
        { "A1 NO [UNAVAILABLEX] Authentication failed.", refused("Authentication failed.") },
        { "A1 NO [ALERT] Connections from this network are not allowed", refused("Connections from this network are not allowed") },
        { "A1 NO too many failed attempts", refused("too many failed attempts") },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.answer);
        // Each case gets a fresh server, so each answer meets a new sign-in. The empty mismatch
        // list confirms that LOGIN went out as scripted.
        FakeImapServer server({ { send("* OK ready\r\n"), expect("A1 LOGIN \"alice\" \"pw\""), send(fmt::format("{}\r\n", c.answer)) } });
        auto opened = open(mailbox_at(server.port(), "alice", "pw"));
        ASSERT_TRUE(opened.is_error());
        EXPECT_EQ(mail_error_display(opened.error()), c.display);
        EXPECT_EQ(server.mismatches(), std::vector<std::string> {});
    }
}

TEST_F(ImapSessionTest, Xoauth2SendsTheTokenThenAnEmptyLineAfterTheErrorReport)
{
    // The user and auth fields each end with a 0x01 byte, and the whole response ends with one
    // more.
    auto const initial = std::string("user=alice@example.com\x01" "auth=Bearer token-123\x01\x01");
    ASSERT_EQ(xoauth2_initial_response("alice@example.com", "token-123"), initial);
    // base64 of the text above, and of {"status":"401"}.
    FakeImapServer server({ { send("* OK ready\r\n"), expect("A1 AUTHENTICATE XOAUTH2"), send("+ \r\n"),
        expect("dXNlcj1hbGljZUBleGFtcGxlLmNvbQFhdXRoPUJlYXJlciB0b2tlbi0xMjMBAQ=="),
        send("+ eyJzdGF0dXMiOiI0MDEifQ==\r\n"), expect(""), send("A1 NO [AUTHENTICATIONFAILED] Invalid credentials\r\n") } });

    // The server first sends an empty continuation, and the client answers with the initial
    // response on its own line. After the server's error report in a second continuation, the
    // client must send an empty line. Only then does the tagged NO arrive, and its text becomes
    // the refusal.
    auto opened = open(mailbox_at(server.port(), "alice@example.com", "token-123", Security::Plain, "outlook",
        MailAuth::Microsoft));
    ASSERT_TRUE(opened.is_error());
    EXPECT_EQ(opened.error(), MailError::sign_in_refused("Invalid credentials"));
    EXPECT_TRUE(server.mismatches().empty()) << server.mismatches().front();
}

// With the icloud preset, a LOGIN refused for the full address is retried once, on a new
// connection, with the part before the at sign. Another preset stops after the first refusal, so
// its second script is never used.
TEST_F(ImapSessionTest, IcloudRetriesOnceWithTheNameBeforeTheAtSign)
{
    auto const refuse_full = PeerScript { send("* OK ready\r\n"), expect("A1 LOGIN \"alice@icloud.com\" \"pw\""),
        send("A1 NO no such user\r\n") };
    struct Case {
        char const* preset;
        char const* username;
        std::size_t connections;
        bool signed_in;
    };
    Case const cases[] = {
        { "icloud", "alice@icloud.com", 2, true },
        { "gmail", "alice@icloud.com", 1, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.preset);
        FakeImapServer server({ refuse_full,
            { send("* OK ready\r\n"), expect("A1 LOGIN \"alice\" \"pw\""), send("A1 OK in\r\n") } });
        auto opened = open(mailbox_at(server.port(), c.username, "pw", Security::Plain, c.preset));
        EXPECT_EQ(!opened.is_error(), c.signed_in);
        EXPECT_EQ(server.connections(), c.connections);
    }
    // A name that begins with the at sign is not retried.
    FakeImapServer server({ { send("* OK ready\r\n"), expect("A1 LOGIN \"@icloud.com\" \"pw\""), send("A1 NO no\r\n") } });
    // The part before the at sign is empty here, so one connection and a plain refusal are
    // expected.
    auto opened = open(mailbox_at(server.port(), "@icloud.com", "pw", Security::Plain, "icloud"));
    EXPECT_EQ(opened.error().kind, MailError::Kind::SignInRefused);
    EXPECT_EQ(server.connections(), 1u);
}

TEST_F(ImapSessionTest, BytesPipelinedAfterTheStartTlsOkAreNeverRead)
{
    testing::TestCertificates certificates;
    ASSERT_TRUE(certificates.made());
    // The server sends the STARTTLS OK and a forged tagged OK in one write. A client that kept the
    // buffered bytes would read the forged line as the sign-in's answer; only the NO sent after
    // the handshake may count.
    FakeImapServer server({ { send("* OK ready\r\n"), expect("A1 STARTTLS"),
                                send("A1 OK begin\r\nA2 OK [CAPABILITY IMAP4rev1] forged sign-in\r\n"),
                                testing::start_tls(), expect("A2 LOGIN \"alice\" \"pw\""),
                                send("A2 NO [AUTHENTICATIONFAILED] real answer\r\n") } },
        certificates.identity());
    // No time-out is under test here, and a TLS handshake on a loaded machine can take a while.
    ImapConnectOptions options;
    options.tls.extra_trust_anchors = certificates.ca();
    auto mailbox = mailbox_at(server.port(), "alice", "pw", Security::StartTls);
    mailbox.config.imap.host = "localhost";
    auto opened = open(mailbox, options);
    ASSERT_TRUE(opened.is_error());
    EXPECT_EQ(opened.error(), MailError::sign_in_refused("real answer"));
    EXPECT_TRUE(server.mismatches().empty()) << server.mismatches().front();
}

TEST_F(ImapSessionTest, AbandonedCommandBreaksTheSessionWithoutLogout)
{
    // The script expects CAPABILITY and never answers it, so the 300 ms command limit runs out.
    FakeImapServer server({ signed_in({ expect("A2 CAPABILITY") }) });
    ImapConnectOptions options;
    options.limits.command_limit = 300ms;
    auto opened = open(mailbox_at(server.port(), "alice", "pw"), options);
    ASSERT_FALSE(opened.is_error());
    auto& session = *opened.value();

    auto capabilities = run(session.capability());
    ASSERT_TRUE(capabilities.is_error());
    EXPECT_EQ(mail_error_from_imap(capabilities.error()), MailError::timeout("talking to the IMAP server"));
    // The abandoned command leaves the session broken. The next call fails at once as a closed
    // connection, and logout succeeds without sending, so the server sees only LOGIN and
    // CAPABILITY.
    EXPECT_TRUE(session.is_broken());

    auto listed = run(list_folders(session));
    ASSERT_TRUE(listed.is_error());
    EXPECT_EQ(listed.error(), MailError::unreachable("the connection was closed"));
    auto logout = run(session.logout());
    EXPECT_FALSE(logout.is_error());
    EXPECT_TRUE(testing::wait_until([&] { return server.closed_by_client() == 1; }));
    EXPECT_EQ(server.received(), (std::vector<std::string> { "A1 LOGIN \"alice\" \"pw\"", "A2 CAPABILITY" }));
}

// Makes the folder Sent as one coroutine, the step that bounded_step hands to with_imap_timeout.
asio::awaitable<MailResult<std::string>> create_folder_step(ImapSession& session)
{
    auto ensuring = ensure_folder(session, { "Sent" });
    co_return co_await std::move(ensuring);
}

// The phase name given here becomes the time-out's text and its display.
asio::awaitable<MailResult<std::string>> bounded_step(ImapSession& session, std::chrono::milliseconds limit)
{
    auto bounded = with_imap_timeout<std::string>("filing the sent copy", create_folder_step(session), limit);
    co_return co_await std::move(bounded);
}

TEST_F(ImapSessionTest, StepLimitNamesThePhaseAndAnOwnFailureComesAtOnce)
{
    // First connection: after CAPABILITY and the two LISTs, the CREATE is never answered. Second
    // connection: the delimiter LIST is refused at once.
    FakeImapServer server({
        signed_in({ expect("A2 CAPABILITY"), send("* CAPABILITY IMAP4rev1\r\nA2 OK\r\n"), expect("A3 LIST \"\" \"\""),
            send("* LIST (\\Noselect) NIL \"\"\r\nA3 OK\r\n"), expect("A4 LIST \"\" \"*\""),
            send("* LIST () NIL INBOX\r\nA4 OK\r\n"), expect("A5 CREATE \"Sent\"") }),
        signed_in({ expect("A2 CAPABILITY"), send("* CAPABILITY IMAP4rev1\r\nA2 OK\r\n"), expect("A3 LIST \"\" \"\""),
            send("A3 NO [SERVERBUG] list is broken\r\n") }),
    });
    auto silent = open(mailbox_at(server.port(), "alice", "pw"));
    ASSERT_FALSE(silent.is_error());
    // The CREATE gets no answer, so only the 200 ms bound can end the step, and its error names
    // the phase.
    auto timed_out = run(bounded_step(*silent.value(), 200ms));
    EXPECT_EQ(timed_out.error(), MailError::timeout("filing the sent copy"));
    EXPECT_EQ(mail_error_display(timed_out.error()), "The mail server did not answer in time (filing the sent copy).");

    auto failing = open(mailbox_at(server.port(), "alice", "pw"));
    ASSERT_FALSE(failing.is_error());
    auto const started = std::chrono::steady_clock::now();
    // A failure of the step itself must come back at once, well before its 10-second bound; the
    // 5-second check leaves room for a slow machine.
    auto failed = run(bounded_step(*failing.value(), 10s));
    EXPECT_EQ(failed.error(), MailError::server_said("list is broken"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// Where a new folder goes: under the first personal namespace's prefix, joined by its delimiter,
// when the server offers NAMESPACE and that prefix is not empty; otherwise as the parts joined by
// the delimiter LIST reports, with no NAMESPACE asked.
TEST_F(ImapSessionTest, NewFoldersGoUnderThePersonalNamespacesPrefix)
{
    // Signed in, with the capabilities announced in the sign-in's answer.
    auto const greeting_with = [](std::string capabilities) {
        // The capabilities come in the LOGIN answer's code, so no CAPABILITY command is sent and
        // the next tag is A2.
        return PeerScript { send("* OK ready\r\n"), expect("A1 LOGIN \"alice\" \"pw\""),
            send("A1 OK [CAPABILITY IMAP4rev1 " + capabilities + "] signed in\r\n") };
    };
    // Answers the delimiter query with a dot. The cases ask it only when NAMESPACE was not used,
    // gave an empty prefix, no personal namespace or a NIL delimiter.
    auto const delimiter_list = [](int tag) {
        return PeerScript { expect(fmt::format("A{} LIST \"\" \"\"", tag)),
            send(fmt::format("* LIST (\\Noselect) \".\" \"\"\r\nA{} OK\r\n", tag)) };
    };
    // Only INBOX exists, so the client goes on to CREATE.
    auto const listing = [](int tag) {
        return PeerScript { expect(fmt::format("A{} LIST \"\" \"*\"", tag)),
            send(fmt::format("* LIST () \".\" INBOX\r\nA{} OK\r\n", tag)) };
    };
    // The created name is expected quoted, exactly as joined.
    auto const create = [](int tag, std::string name) {
        return PeerScript { expect(fmt::format("A{} CREATE \"{}\"", tag, name)), send(fmt::format("A{} OK made\r\n", tag)) };
    };
    auto const join = [](std::vector<PeerScript> parts) {
        PeerScript all;
        for (auto const& part : parts)
            all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    struct Case {
        char const* name;
        PeerScript script;
        std::string folder;
    };
    // Worked example for the second case: the first personal namespace is "Mail" with "/". The
    // prefix lacks its delimiter and gets it, giving Mail/Welkinor/Handled. The other personal
    // namespace and the other users' one are ignored.
    std::vector<Case> const cases {
        { "prefix INBOX. with its delimiter",
            join({ greeting_with("NAMESPACE"),
                { expect("A2 NAMESPACE"), send("* NAMESPACE ((\"INBOX.\" \".\")) NIL NIL\r\nA2 OK\r\n") }, listing(3),
                create(4, "INBOX.Welkinor.Handled") }),
            "INBOX.Welkinor.Handled" },
        { "several personal namespaces: the first counts, and a prefix without its delimiter gets it",
            join({ greeting_with("NAMESPACE"),
                { expect("A2 NAMESPACE"),
                    send("* NAMESPACE ((\"Mail\" \"/\")(\"\" \"/\")) ((\"~\" \"/\")) NIL\r\nA2 OK\r\n") },
                listing(3), create(4, "Mail/Welkinor/Handled") }),
            "Mail/Welkinor/Handled" },
        { "a flat namespace takes the delimiter LIST reports",
            join({ greeting_with("NAMESPACE"),
                { expect("A2 NAMESPACE"), send("* NAMESPACE ((\"INBOX.\" NIL)) NIL NIL\r\nA2 OK\r\n") },
                delimiter_list(3), listing(4), create(5, "INBOX.Welkinor.Handled") }),
            "INBOX.Welkinor.Handled" },
        { "empty prefix: as without namespaces",
            join({ greeting_with("NAMESPACE"),
                { expect("A2 NAMESPACE"), send("* NAMESPACE ((\"\" \".\")) NIL ((\"Shared.\" \".\"))\r\nA2 OK\r\n") },
                delimiter_list(3), listing(4), create(5, "Welkinor.Handled") }),
            "Welkinor.Handled" },
        { "no personal namespace", join({ greeting_with("NAMESPACE"),
                                      { expect("A2 NAMESPACE"), send("* NAMESPACE NIL NIL ((\"\" \".\"))\r\nA2 OK\r\n") },
                                      delimiter_list(3), listing(4), create(5, "Welkinor.Handled") }),
            "Welkinor.Handled" },
        { "NAMESPACE not offered: never asked", join({ greeting_with("UIDPLUS"), delimiter_list(2), listing(3), create(4, "Welkinor.Handled") }),
            "Welkinor.Handled" },
        // What a server announces before the sign-in may not hold after it.
        { "capabilities announced only in the greeting are asked for again",
            join({ { send("* OK [CAPABILITY IMAP4rev1 STARTTLS AUTH=PLAIN] ready\r\n"), expect("A1 LOGIN \"alice\" \"pw\""),
                       send("A1 OK signed in\r\n"), expect("A2 CAPABILITY"),
                       send("* CAPABILITY IMAP4rev1 NAMESPACE\r\nA2 OK\r\n"), expect("A3 NAMESPACE"),
                       send("* NAMESPACE ((\"INBOX/\" \"/\")) NIL NIL\r\nA3 OK\r\n") },
                listing(4), create(5, "INBOX/Welkinor/Handled") }),
            "INBOX/Welkinor/Handled" },
        { "the folder exists under the prefix: nothing is made",
            join({ greeting_with("NAMESPACE"),
                { expect("A2 NAMESPACE"), send("* NAMESPACE ((\"INBOX.\" \".\")) NIL NIL\r\nA2 OK\r\n"),
                    expect("A3 LIST \"\" \"*\""),
                    send("* LIST () \".\" INBOX\r\n* LIST () \".\" INBOX.Welkinor.Handled\r\nA3 OK\r\n") } }),
            "INBOX.Welkinor.Handled" },
    };
    // After the session is dropped, the lines the server received must equal the script's expect
    // steps. So the client sent nothing the script does not name, not even LOGOUT.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        FakeImapServer server({ c.script });
        auto opened = open(mailbox_at(server.port(), "alice", "pw"));
        ASSERT_FALSE(opened.is_error());
        auto const made = run(ensure_folder(*opened.value(), { "Welkinor", "Handled" }));
        ASSERT_FALSE(made.is_error()) << mail_error_display(made.error());
        EXPECT_EQ(made.value(), c.folder);
        EXPECT_TRUE(server.mismatches().empty()) << server.mismatches().front();
        // Dropping the session must close the connection from the client side.
        opened.value().reset();
        EXPECT_TRUE(testing::wait_until([&] { return server.closed_by_client() == 1; }));
        auto const expected = std::count_if(c.script.begin(), c.script.end(),
            [](testing::PeerStep const& step) { return step.kind == testing::PeerStep::Kind::Expect; });
        EXPECT_EQ(server.received().size(), static_cast<std::size_t>(expected));
    }
}

// A server that offers NAMESPACE but will not answer it usefully is one without namespaces: the
// folder is made where LIST puts it. An answer that breaks the conversation, or a lost
// connection, still fails the folder.
TEST_F(ImapSessionTest, ARefusedOrUnreadableNamespaceAnswerCountsAsNoNamespaces)
{
    // NAMESPACE is announced in the LOGIN answer, so the client asks for it at once with tag A2.
    auto const asked = [](std::vector<testing::PeerStep> answer) {
        PeerScript script { send("* OK ready\r\n"), expect("A1 LOGIN \"alice\" \"pw\""),
            send("A1 OK [CAPABILITY IMAP4rev1 NAMESPACE] signed in\r\n"), expect("A2 NAMESPACE") };
        script.insert(script.end(), answer.begin(), answer.end());
        return script;
    };
    // After an unusable NAMESPACE answer, the client goes on as if none were offered: delimiter
    // LIST, full LIST, then CREATE of Sent at the root, with tags A3 to A5.
    auto const made_at_the_root = [](std::string answer) {
        return std::vector<testing::PeerStep> { send(std::move(answer)), expect("A3 LIST \"\" \"\""),
            send("* LIST (\\Noselect) \".\" \"\"\r\nA3 OK\r\n"), expect("A4 LIST \"\" \"*\""),
            send("* LIST () \".\" INBOX\r\nA4 OK\r\n"), expect("A5 CREATE \"Sent\""), send("A5 OK made\r\n") };
    };
    struct Case {
        char const* name;
        PeerScript script;
        std::optional<MailError> failure;
    };
    // Personal namespaces not wrapped in a list, NO and BAD all count as no namespaces. An
    // unclosed list fails as a parse error, and a hang-up fails as a closed connection.
    std::vector<Case> const cases {
        { "personal namespaces not in a list", asked(made_at_the_root("* NAMESPACE (\"INBOX.\" \".\") NIL NIL\r\nA2 OK\r\n")),
            std::nullopt },
        { "NO", asked(made_at_the_root("A2 NO [UNAVAILABLE] not today\r\n")), std::nullopt },
        { "BAD", asked(made_at_the_root("A2 BAD unknown command\r\n")), std::nullopt },
        { "an answer that is not IMAP at all", asked({ send("* NAMESPACE ((\"INBOX.\" \".\")\r\n") }),
            MailError::server_said("parse: a list is not closed") },
        { "the connection lost", asked({ testing::hang_up() }), MailError::unreachable("the connection was closed") },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        FakeImapServer server({ c.script });
        auto opened = open(mailbox_at(server.port(), "alice", "pw"));
        ASSERT_FALSE(opened.is_error());
        auto const made = run(ensure_folder(*opened.value(), { "Sent" }));
        // A case with an expected failure compares it exactly; the others must make Sent at the
        // root.
        if (c.failure) {
            ASSERT_TRUE(made.is_error());
            EXPECT_EQ(made.error(), *c.failure);
        } else {
            ASSERT_FALSE(made.is_error()) << mail_error_display(made.error());
            EXPECT_EQ(made.value(), "Sent");
        }
        EXPECT_TRUE(server.mismatches().empty()) << server.mismatches().front();
        auto const expected = std::count_if(c.script.begin(), c.script.end(),
            [](testing::PeerStep const& step) { return step.kind == testing::PeerStep::Kind::Expect; });
        EXPECT_EQ(server.received().size(), static_cast<std::size_t>(expected));
    }
}

TEST_F(ImapSessionTest, OddListRepliesAndServerNamesGoBackQuotedOrAsLiterals)
{
    // The listing mixes a NIL delimiter with a name sent as an 11-byte literal holding CRLF, a
    // quoted name with escaped quotes and a lower-case \sent attribute, and a raw UTF-8 atom. It
    // also holds an EXISTS that the LIST did not ask for.
    FakeImapServer server({ signed_in({
        expect("A2 LIST \"\" \"*\""),
        send("* LIST (\\HasNoChildren) NIL {11}\r\nLine\r\nBreak\r\n"
             "* LIST (\\sent) \"/\" \"Sent \\\"Old\\\"\"\r\n"
             "* LIST () \"/\" Caf\xC3\xA9\r\n"
             "* 4 EXISTS\r\n"
             "A2 OK done\r\n"),
        expect("A3 EXAMINE {11}"), send("+ go ahead\r\n"), expect("Line"), expect("Break"),
        send("* 2 EXISTS\r\n* OK [UIDVALIDITY 77] ok\r\n* OK [UIDNEXT 9] ok\r\nA3 OK [READ-ONLY] done\r\n"),
        expect("A4 EXAMINE \"Sent \\\"Old\\\"\""), send("A4 NO [NONEXISTENT] gone\r\n"),
    }) });
    auto opened = open(mailbox_at(server.port(), "alice", "pw"));
    ASSERT_FALSE(opened.is_error());
    auto& session = *opened.value();

    auto folders = run(list_folders(session));
    ASSERT_FALSE(folders.is_error());
    // The sent attribute matches without regard to case, and names keep the server's bytes,
    // unescaped.
    EXPECT_EQ(folders.value(), (std::vector<FolderEntry> { { "Line\r\nBreak", false }, { "Sent \"Old\"", true },
                                   { "Caf\xC3\xA9", false } }));
    // Only the EXISTS is kept aside as unsolicited; the LIST lines were the command's own answer.
    auto unsolicited = session.take_unsolicited();
    ASSERT_EQ(unsolicited.size(), 1u);
    EXPECT_EQ(unsolicited[0].keyword, "EXISTS");
    EXPECT_EQ(unsolicited[0].number, 4u);

    // The name with CRLF goes back as a literal of 11 bytes: 4 for Line, 2 for CRLF and 5 for
    // Break. No LITERAL+ was announced, so the client waits for the continuation before sending
    // it, and the fake server reads it as two lines.
    auto status = run(session.examine("Line\r\nBreak"));
    ASSERT_FALSE(status.is_error());
    EXPECT_EQ(status->exists, 2u);
    EXPECT_EQ(status->uid_validity, 77u);
    EXPECT_EQ(status->uid_next, 9u);
    // The name with quotes goes back quoted, with its quotes escaped. Its NO maps to server_said
    // with the text after the code.
    auto missing = run(session.examine("Sent \"Old\""));
    EXPECT_EQ(mail_error_from_imap(missing.error()), MailError::server_said("gone"));
    EXPECT_TRUE(server.mismatches().empty()) << server.mismatches().front();
}

TEST_F(ImapSessionTest, LiteralOverTheCapFailsBeforeItIsRead)
{
    // The announced literal is 104857600 bytes, that is 100 MiB, against a 1024-byte cap, and only
    // three of its bytes are sent: the read must fail from the announcement alone.
    FakeImapServer server({ signed_in({ expect("A2 UID FETCH 1 (BODY.PEEK[])"),
        send("* 1 FETCH (UID 1 BODY[] {104857600}\r\nabc") }) });
    ImapConnectOptions options;
    options.limits.max_literal = 1024;
    auto opened = open(mailbox_at(server.port(), "alice", "pw"), options);
    ASSERT_FALSE(opened.is_error());
    auto fetched = run(opened.value()->uid_fetch("1", "(BODY.PEEK[])"));
    ASSERT_TRUE(fetched.is_error());
    EXPECT_EQ(fetched.error().kind, ImapFailure::Kind::Parse);
    // The session is left broken, unlike after the validation failure in the next test.
    EXPECT_TRUE(opened.value()->is_broken());
}

TEST_F(ImapSessionTest, AppendSendsItsLiteralAtOnceWhenLiteralPlusIsAnnounced)
{
    // literal+ is announced in lower case in the greeting and still counts: the APPEND sends {7+}
    // and its bytes without waiting for a continuation.
    FakeImapServer server({ {
        send("* OK [capability IMAP4rev1 literal+] ready\r\n"),
        expect("A1 LOGIN \"alice\" \"pw\""),
        send("A1 OK signed in\r\n"),
        expect("A2 APPEND \"Sent\" (\\Seen) {7+}"),
        expect("Hello!"),
        expect(""),
        send("A2 OK [APPENDUID 1 5] done\r\n"),
    } });
    auto opened = open(mailbox_at(server.port(), "alice", "pw"));
    ASSERT_FALSE(opened.is_error());
    auto& session = *opened.value();
    // 7 is the length of "Hello!" plus LF as given, so the message is not rewritten to CRLF. The
    // fake server reads the literal up to its LF as one line and the CRLF ending the command as an
    // empty one.
    EXPECT_FALSE(run(session.append("Sent", "(\\Seen)", "Hello!\n")).is_error());

    // Text sent unchanged must not be able to start a second command.
    auto injected = run(session.uid_search("ALL\r\nA9 DELETE INBOX"));
    ASSERT_TRUE(injected.is_error());
    EXPECT_EQ(mail_error_from_imap(injected.error()), MailError::server_said("validate: invalid character in input: '\r'"));
    // A validation failure is refused before sending and leaves the session usable. The four
    // received lines are the LOGIN, the APPEND line, the literal and the empty line.
    EXPECT_FALSE(session.is_broken());
    opened.value().reset();
    EXPECT_TRUE(testing::wait_until([&] { return server.closed_by_client() == 1; }));
    EXPECT_TRUE(server.mismatches().empty()) << server.mismatches().front();
    EXPECT_EQ(server.received().size(), 4u);
}

// mail_error_from_imap and imap_error_text must give the same error. sign_in_error differs only
// for NO and BAD, which become a refusal, or a busy or unavailable server by the same rules as the
// sign-in test above.
TEST(ImapErrors, FailuresBecomeTheirMailErrors)
{
    struct Case {
        ImapFailure failure;
        MailError mail;
        MailError sign_in;
    };
    // A description of the form KIND (code: ..., text: "...") yields its unescaped text, with
    // parentheses inside the quotes kept; one without text is kept whole. Io failures keep their
    // description as unreachable, Parse and Validate gain their kind as a prefix, and Append keeps
    // its text.
    Case const cases[] = {
        { { ImapFailure::Kind::No, R"(NO (code: ALERT, text: "Say \"hi\") twice"))" },
            MailError::server_said(R"(Say "hi") twice)"), MailError::sign_in_refused(R"(Say "hi") twice)") },
        { { ImapFailure::Kind::Bad, "BAD (code: none)" }, MailError::server_said("BAD (code: none)"),
            MailError::sign_in_refused("BAD (code: none)") },
        // Only a sign-in is told as a busy or unavailable server; busy only when the words say so.
        { { ImapFailure::Kind::No, R"(NO (code: UNAVAILABLE, text: "Maximum number of connections"))" },
            MailError::server_said("Maximum number of connections"), MailError::server_busy("Maximum number of connections") },
        { { ImapFailure::Kind::No, R"(NO (code: UNAVAILABLE, text: "Maximum number of connections from user+IP exceeded"))" },
            MailError::server_said("Maximum number of connections from user+IP exceeded"),
            MailError::server_busy("Maximum number of connections from user+IP exceeded") },
        { { ImapFailure::Kind::Bad, R"(BAD (code: none, text: "Too many simultaneous connections"))" },
            MailError::server_said("Too many simultaneous connections"), MailError::server_busy("Too many simultaneous connections") },
        { { ImapFailure::Kind::No,
              R"(NO (code: UNAVAILABLE, text: "Temporary authentication failure. [mail.example.org:2026-12-16 07:31:05]"))" },
            MailError::server_said("Temporary authentication failure. [mail.example.org:2026-12-16 07:31:05]"),
            MailError::server_unavailable("Temporary authentication failure. [mail.example.org:2026-12-16 07:31:05]") },
        { { ImapFailure::Kind::No, R"(NO (code: UNAVAILABLE, text: "Server down for maintenance"))" },
            MailError::server_said("Server down for maintenance"), MailError::server_unavailable("Server down for maintenance") },
        { { ImapFailure::Kind::Io, "Connection reset by peer" }, MailError::unreachable("Connection reset by peer"),
            MailError::unreachable("Connection reset by peer") },
        { ImapFailure::closed(), MailError::unreachable("the connection was closed"),
            MailError::unreachable("the connection was closed") },
        { { ImapFailure::Kind::Parse, "a list is not closed" }, MailError::server_said("parse: a list is not closed"),
            MailError::server_said("parse: a list is not closed") },
        { { ImapFailure::Kind::Validate, "invalid character in input: '\n'" },
            MailError::server_said("validate: invalid character in input: '\n'"),
            MailError::server_said("validate: invalid character in input: '\n'") },
        { { ImapFailure::Kind::Append, "could not append mail to mailbox" },
            MailError::server_said("could not append mail to mailbox"),
            MailError::server_said("could not append mail to mailbox") },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.failure.description);
        EXPECT_EQ(mail_error_from_imap(c.failure), c.mail);
        EXPECT_EQ(imap_error_text(c.failure), c.mail);
        EXPECT_EQ(sign_in_error(c.failure), c.sign_in);
    }
    // An unclosed quote still yields what follows it.
    EXPECT_EQ(server_reply_text(R"(NO (code: none, text: "unfinished)"), "unfinished");
}

}
}
