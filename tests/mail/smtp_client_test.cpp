// The SMTP client against a real server (aiosmtpd on 127.0.0.1) and, for what real servers will
// not do, against the scripted peer.

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/deadline.h"
#include "mail/smtp_client.h"
#include "support/aiosmtpd_server.h"
#include "support/fake_smtp_server.h"
#include "support/run_task.h"
#include "support/tcp_test_peers.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"

using namespace welkinor;
using namespace std::chrono_literals;
namespace peer = welkinor::testing;
using peer::AiosmtpdServer;
using peer::FakeSmtpServer;

namespace {

// The one recipient the shared server is told to reject, used to provoke a refusal at RCPT TO.
std::string const unwanted = "nobody@example.test";

// One server and one certificate set serve every test in this suite. Tests that look at stored
// messages therefore compare with a count taken at their own start.
class SmtpAgainstAiosmtpd : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The certificates come first because the server is built from them. Teardown frees them
        // in reverse order.
        certificates = std::make_unique<peer::TestCertificates>();
        peer::AiosmtpdOptions options;
        options.rejected_recipients = { unwanted };
        server = std::make_unique<AiosmtpdServer>(*certificates, options);
    }
    static void TearDownTestSuite()
    {
        server.reset();
        certificates.reset();
    }

    // Picks the server port that matches the TLS mode. It uses the token only when the mechanisms
    // are exactly XOAuth2; any other list, even one that contains XOAuth2, gets the password. The
    // 5-second reply limit bounds each wait on the server.
    SmtpSettings settings(SmtpTlsMode tls, std::vector<SmtpMechanism> mechanisms = { SmtpMechanism::Plain, SmtpMechanism::Login }) const
    {
        SmtpSettings out;
        out.host = "localhost";
        out.tls = tls;
        out.port = tls == SmtpTlsMode::None ? server->plain_port()
            : tls == SmtpTlsMode::StartTlsRequired ? server->starttls_port()
                                                    : server->tls_port();
        out.user = AiosmtpdServer::user;
        bool const oauth = mechanisms == std::vector<SmtpMechanism> { SmtpMechanism::XOAuth2 };
        out.secret = oauth ? AiosmtpdServer::token : AiosmtpdServer::password;
        out.mechanisms = std::move(mechanisms);
        out.limits.reply = 5s;
        return out;
    }

    // Both helpers run the client's task to completion on the fixture's runtime and unwrap its
    // result with *.
    SmtpResult<SmtpDone> test_connection(SmtpSettings s)
    {
        return *peer::run_task(runtime, client.test_connection(std::move(s)));
    }
    SmtpResult<SmtpDone> send(SmtpSettings s, SmtpEnvelope envelope, std::string message)
    {
        return *peer::run_task(runtime, client.send(std::move(s), std::move(envelope), std::move(message)));
    }

    static inline std::unique_ptr<peer::TestCertificates> certificates;
    static inline std::unique_ptr<AiosmtpdServer> server;
    // Declared before the client so it is built first. The client is built on it and on the test
    // CA, so the server's certificate can be verified.
    Runtime runtime;
    SmtpClient client { runtime, certificates->ca() };
};

// Each TLS mode is paired with mechanisms the server offers, and every pairing must sign in
// without error.
TEST_F(SmtpAgainstAiosmtpd, SignsInWithEachMechanismAndTlsMode)
{
    struct Case {
        SmtpTlsMode tls;
        std::vector<SmtpMechanism> mechanisms;
    };
    std::vector<Case> const cases {
        { SmtpTlsMode::None, { SmtpMechanism::Plain } },
        { SmtpTlsMode::None, { SmtpMechanism::Login } },
        { SmtpTlsMode::StartTlsRequired, { SmtpMechanism::Plain, SmtpMechanism::Login } },
        { SmtpTlsMode::StartTlsRequired, { SmtpMechanism::Login } },
        // Implicit TLS on the server's own (non-standard) port, taken as configured.
        { SmtpTlsMode::Implicit, { SmtpMechanism::Login } },
        { SmtpTlsMode::Implicit, { SmtpMechanism::XOAuth2 } },
    };
    for (auto const& c : cases) {
        auto const outcome = test_connection(settings(c.tls, c.mechanisms));
        // The TLS mode is printed as its number to tell failing cases apart.
        EXPECT_FALSE(outcome.is_error()) << static_cast<int>(c.tls) << " " << outcome.error().description();
    }
}

TEST_F(SmtpAgainstAiosmtpd, RefusedCredentialsAreASignInRefusal)
{
    // Each mechanism is tried in turn with a wrong secret over STARTTLS.
    for (auto mechanism : { SmtpMechanism::Plain, SmtpMechanism::Login, SmtpMechanism::XOAuth2 }) {
        auto s = settings(SmtpTlsMode::StartTlsRequired, { mechanism });
        s.secret = "wrong secret";
        auto const outcome = test_connection(s);
        ASSERT_TRUE(outcome.is_error());
        // The refusal keeps the server's 535 and the Auth step and is judged a sign-in refusal.
        // Its text never echoes the secret.
        EXPECT_EQ(outcome.error().code, 535);
        EXPECT_EQ(outcome.error().step, SmtpStep::Auth);
        auto const error = mail_error_from_smtp(outcome.error());
        EXPECT_EQ(error.kind, MailError::Kind::SignInRefused);
        EXPECT_TRUE(error.text.starts_with("permanent error (535): ")) << error.text;
        EXPECT_EQ(error.text.find("wrong secret"), std::string::npos);
    }
}

// The body has lines that begin with one or two dots, a line that is only a dot, and one bare LF.
// All of it must arrive as sent except the bare LF.
TEST_F(SmtpAgainstAiosmtpd, MessageWithDotLinesArrivesIntact)
{
    std::string const message = "From: robin@example.test\r\nTo: sam@example.test\r\nSubject: dots\r\n\r\n"
                                ".starts with a dot\r\n..two dots\r\n.\r\nend\nbare line end\r\n";
    // Counted first because the shared server keeps the messages from earlier tests.
    auto const before = server->messages().size();
    // Two recipients in one envelope; the server must record both, in order.
    auto const outcome = send(settings(SmtpTlsMode::StartTlsRequired), { AiosmtpdServer::user, { "sam@example.test", "kim@example.test" } }, message);
    ASSERT_FALSE(outcome.is_error()) << outcome.error().description();

    auto const messages = server->messages();
    ASSERT_EQ(messages.size(), before + 1);
    auto const& received = messages.back();
    EXPECT_EQ(received.from, AiosmtpdServer::user);
    EXPECT_EQ(received.to, (std::vector<std::string> { "sam@example.test", "kim@example.test" }));
    std::string expected = message;
    // "end\nbare" is 8 characters. The only bare LF in the message arrives as CR LF, and
    // everything else, dots included, is the same byte for byte.
    expected.replace(expected.find("end\nbare"), 8, "end\r\nbare");
    EXPECT_EQ(received.bytes, expected);
}

// Over implicit TLS, one refused recipient fails the whole send at RCPT TO and nothing is stored.
TEST_F(SmtpAgainstAiosmtpd, RefusedRecipientIsWhatTheServerSaidAndNothingIsSent)
{
    auto const before = server->messages().size();
    auto const outcome = send(settings(SmtpTlsMode::Implicit), { AiosmtpdServer::user, { "sam@example.test", unwanted } }, "Subject: x\r\n\r\nbody\r\n");
    ASSERT_TRUE(outcome.is_error());
    EXPECT_EQ(outcome.error().step, SmtpStep::RcptTo);
    auto const error = mail_error_from_smtp(outcome.error());
    EXPECT_EQ(error.kind, MailError::Kind::ServerSaid);
    // The server's reply text is kept word for word after the "permanent error (550): " prefix.
    EXPECT_EQ(error.text, "permanent error (550): 5.1.1 No such mailbox here");
    EXPECT_EQ(server->messages().size(), before);
}

TEST_F(SmtpAgainstAiosmtpd, CertificatesAreAlwaysChecked)
{
    // Without the test CA the server's certificate is unknown; with it, an address the
    // certificate does not name is still refused.
    SmtpClient untrusting(runtime);
    // A client built without the CA cannot verify the server, so the failure is a TLS one.
    auto const unknown = *peer::run_task(runtime, untrusting.test_connection(settings(SmtpTlsMode::Implicit)));
    ASSERT_TRUE(unknown.is_error());
    EXPECT_EQ(unknown.error().kind, SmtpFailure::Kind::Tls);

    auto by_address = settings(SmtpTlsMode::StartTlsRequired);
    // The address literal is not a name the certificate carries, so even with the CA the STARTTLS
    // handshake fails. The judged error is Unreachable with a "tls error: " prefix.
    by_address.host = "127.0.0.1";
    auto const wrong_name = test_connection(by_address);
    ASSERT_TRUE(wrong_name.is_error());
    EXPECT_EQ(wrong_name.error().kind, SmtpFailure::Kind::Tls);
    EXPECT_EQ(wrong_name.error().step, SmtpStep::StartTls);
    EXPECT_EQ(mail_error_from_smtp(wrong_name.error()).kind, MailError::Kind::Unreachable);
    EXPECT_TRUE(mail_error_from_smtp(wrong_name.error()).text.starts_with("tls error: "));
}

TEST_F(SmtpAgainstAiosmtpd, MessageHookRunsBeforeTheServerAnswers)
{
    peer::TempDir copies;
    auto const copy = copies.path() / "copy.eml";
    peer::AiosmtpdOptions filing;
    // Under sh -c the first argument after the script becomes $0, so the copy's path is $0. $1 is
    // whatever the server passes after it, and the script copies that file to copy.eml.
    filing.on_message = { "/bin/sh", "-c", "cp \"$1\" \"$0\"", copy.string() };
    peer::AiosmtpdOptions failing;
    failing.on_message = { "/bin/sh", "-c", "exit 3" };

    std::string const message = "Subject: hook\r\n\r\nbody\r\n";
    {
        // Each hooked server lives in its own block and is gone before the next one starts.
        AiosmtpdServer hooked(*certificates, filing);
        auto s = settings(SmtpTlsMode::None);
        s.port = hooked.plain_port();
        auto const outcome = send(s, { AiosmtpdServer::user, { "sam@example.test" } }, message);
        ASSERT_FALSE(outcome.is_error()) << outcome.error().description();
        std::ifstream in(copy, std::ios::binary);
        // The copy is read as soon as send returns and already holds the message, so the hook
        // finished before the server's final answer.
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), message);
    }
    {
        AiosmtpdServer hooked(*certificates, failing);
        auto s = settings(SmtpTlsMode::None);
        s.port = hooked.plain_port();
        auto const outcome = send(s, { AiosmtpdServer::user, { "sam@example.test" } }, message);
        ASSERT_TRUE(outcome.is_error());
        // A hook that exits with 3 becomes a 451 at end of data. The send fails as a server
        // refusal, and the hooked server stores nothing.
        EXPECT_EQ(outcome.error().step, SmtpStep::EndOfData);
        EXPECT_EQ(mail_error_from_smtp(outcome.error()), MailError::server_said("transient error (451): 4.3.0 The message hook failed"));
        EXPECT_TRUE(hooked.messages().empty());
    }
}

class SmtpAgainstScript : public ::testing::Test {
protected:
    SmtpSettings settings(std::uint16_t port, SmtpTlsMode tls = SmtpTlsMode::None) const
    {
        SmtpSettings out;
        out.host = "127.0.0.1";
        out.port = port;
        out.tls = tls;
        out.user = "user";
        out.secret = "secret";
        out.client_name = peer::fake_smtp_client_name;
        out.limits.reply = 300ms;
        return out;
    }
    SmtpResult<SmtpDone> test_connection(SmtpSettings s)
    {
        return *peer::run_task(runtime, client.test_connection(std::move(s)));
    }
    SmtpResult<SmtpDone> deliver(SmtpSettings s, SmtpEnvelope envelope)
    {
        return *peer::run_task(runtime, client.send(std::move(s), std::move(envelope), "Subject: x\r\n\r\nhi\r\n"));
    }

    Runtime runtime;
    SmtpClient client { runtime };
};

TEST_F(SmtpAgainstScript, ServerThatNeverGreetsTimesOut)
{
    // An empty script: the peer accepts the connection and never greets, so the first wait for a
    // reply runs out.
    FakeSmtpServer server(std::vector<peer::PeerScript> { peer::PeerScript {} });
    auto const outcome = test_connection(settings(server.port()));
    ASSERT_TRUE(outcome.is_error());
    EXPECT_TRUE(outcome.error().timed_out);
    EXPECT_EQ(outcome.error().step, SmtpStep::Greeting);
    EXPECT_EQ(mail_error_from_smtp(outcome.error()), MailError::timeout("talking to the SMTP server"));
    // After the timeout the client itself must close the connection.
    EXPECT_TRUE(peer::wait_until([&] { return server.closed_by_client() == 1; }));
}

// Without a per-reply limit (the mailbox test's choice) a silent server is left to the caller's
// own bound instead of failing at the first answer that is late.
TEST_F(SmtpAgainstScript, WithoutAPerReplyLimitOnlyTheCallersBoundEndsTheWait)
{
    // Two empty scripts, one for each connection this test makes.
    FakeSmtpServer server(std::vector<peer::PeerScript> { {}, {} });
    auto s = settings(server.port());
    s.limits.reply = 100ms;
    // With a 100 ms reply limit the client gives up at the greeting well inside the 2000 ms
    // deadline. The deadline therefore yields a value, and that value holds the timeout.
    auto const cut = *peer::run_task(runtime, with_deadline(std::chrono::milliseconds(2000), client.test_connection(s)));
    ASSERT_TRUE(cut.has_value());
    ASSERT_TRUE(cut->is_error());
    EXPECT_TRUE(cut->error().timed_out);
    EXPECT_EQ(cut->error().step, SmtpStep::Greeting);

    // With no reply limit the client keeps waiting; the 300 ms deadline ends it, and no value is
    // yielded.
    s.limits.reply = std::nullopt;
    auto const bounded = *peer::run_task(runtime, with_deadline(std::chrono::milliseconds(300), client.test_connection(s)));
    EXPECT_FALSE(bounded.has_value());
    // Both abandoned connections must be closed by the client.
    EXPECT_TRUE(peer::wait_until([&] { return server.closed_by_client() == 2; }));
}

TEST_F(SmtpAgainstScript, RefusalsKeepTheirCodeAndStep)
{
    using peer::expect;
    using peer::send;
    // Appends extra steps to a copy of a base script and leaves the base untouched.
    auto with = [](peer::PeerScript script, std::vector<peer::PeerStep> more) {
        script.insert(script.end(), more.begin(), more.end());
        return script;
    };
    struct Case {
        char const* name;
        peer::PeerScript script;
        SmtpStep step;
        std::string description;
        MailError::Kind judged;
    };
    // Each row gives the step the failure is charged to, the exact description and how it is
    // judged. Server codes keep their number and step, and a multi-line reply is joined into one
    // text. 534 and 535 at AUTH are sign-in refusals, while malformed, cut-off or unexpected
    // replies and a closed connection count as unreachable. A hang-up right after the greeting is
    // charged to EHLO, whose reply was being awaited.
    std::vector<Case> const cases {
        { "greeting 421", { send("421 4.3.2 too busy\r\n") }, SmtpStep::Greeting, "transient error (421): 4.3.2 too busy", MailError::Kind::ServerSaid },
        { "ehlo 550", { send("220 hi\r\n"), expect("EHLO client.test"), send("550 go away\r\n") }, SmtpStep::Ehlo, "permanent error (550): go away", MailError::Kind::ServerSaid },
        { "auth 535", peer::smtp_signed_in("user", "secret", "535 5.7.8 bad credentials\r\n"), SmtpStep::Auth, "permanent error (535): 5.7.8 bad credentials", MailError::Kind::SignInRefused },
        { "auth 534", peer::smtp_signed_in("user", "secret", "534-5.7.9 Application-specific\r\n534 password required\r\n"), SmtpStep::Auth,
            "permanent error (534): 5.7.9 Application-specific password required", MailError::Kind::SignInRefused },
        { "noop 421", with(peer::smtp_signed_in("user", "secret"), { expect("NOOP"), send("421 closing\r\n") }), SmtpStep::Noop, "transient error (421): closing", MailError::Kind::ServerSaid },
        { "quit 500", with(peer::smtp_signed_in("user", "secret"), { expect("NOOP"), send("250 ok\r\n"), expect("QUIT"), send("500 what\r\n") }), SmtpStep::Quit, "permanent error (500): what", MailError::Kind::ServerSaid },
        { "greeting 354", { send("354 go on\r\n") }, SmtpStep::Greeting, "response error: unexpected reply (354): go on", MailError::Kind::Unreachable },
        { "cut short", { send("220 hi\r\n"), expect("EHLO client.test"), send("250-fake.test\r\n250-AUTH PL"), peer::hang_up() }, SmtpStep::Ehlo,
            "response error: the reply ended before its last line", MailError::Kind::Unreachable },
        { "closed", { send("220 hi\r\n"), peer::hang_up() }, SmtpStep::Ehlo, "network error: the connection was closed", MailError::Kind::Unreachable },
        { "garbage", { send("220 hi\r\n"), expect("EHLO client.test"), send("hello?\r\n") }, SmtpStep::Ehlo,
            "response error: a reply line does not begin with a three-digit code", MailError::Kind::Unreachable },
    };
    for (auto const& c : cases) {
        // A fresh peer for each row, serving one connection.
        FakeSmtpServer server({ c.script });
        auto const outcome = test_connection(settings(server.port()));
        ASSERT_TRUE(outcome.is_error()) << c.name;
        EXPECT_EQ(outcome.error().step, c.step) << c.name;
        // No row may be reported as a timeout, since every script either answers or hangs up.
        EXPECT_FALSE(outcome.error().timed_out) << c.name;
        auto const error = mail_error_from_smtp(outcome.error());
        EXPECT_EQ(error.kind, c.judged) << c.name;
        EXPECT_EQ(error.text, c.description) << c.name;
        // An empty mismatch list shows the client sent exactly the lines each script expected.
        EXPECT_TRUE(server.mismatches().empty()) << c.name << ": " << server.mismatches().front();
    }
}

TEST_F(SmtpAgainstScript, RequiredStartTlsFailsClosedWhenNotOffered)
{
    // EHLO offers AUTH and SIZE but no STARTTLS.
    FakeSmtpServer server({ peer::smtp_greeting_and_ehlo({ "AUTH PLAIN LOGIN", "SIZE 1000" }) });
    auto const outcome = test_connection(settings(server.port(), SmtpTlsMode::StartTlsRequired));
    ASSERT_TRUE(outcome.is_error());
    auto const error = mail_error_from_smtp(outcome.error());
    EXPECT_EQ(error, MailError::unreachable("Connection error: STARTTLS is not supported on this server"));
    // Nothing after EHLO went out in the clear, the credentials least of all.
    EXPECT_EQ(server.received(), std::vector<std::string> { "EHLO client.test" });
}

TEST_F(SmtpAgainstScript, NoCompatibleMechanism)
{
    struct Case {
        std::vector<SmtpMechanism> wanted;
        std::string offered;
    };
    // XOAuth2 wanted against PLAIN and LOGIN offered, the reverse, and no AUTH line at all must
    // each fail with the same message.
    std::vector<Case> const cases {
        { { SmtpMechanism::XOAuth2 }, "AUTH PLAIN LOGIN" },
        { { SmtpMechanism::Plain, SmtpMechanism::Login }, "AUTH XOAUTH2" },
        { { SmtpMechanism::Plain, SmtpMechanism::Login }, "8BITMIME" },
    };
    for (auto const& c : cases) {
        FakeSmtpServer server({ peer::smtp_greeting_and_ehlo({ c.offered }) });
        auto s = settings(server.port());
        s.mechanisms = c.wanted;
        auto const outcome = test_connection(s);
        ASSERT_TRUE(outcome.is_error()) << c.offered;
        auto const error = mail_error_from_smtp(outcome.error());
        EXPECT_EQ(error.kind, MailError::Kind::Unreachable);
        EXPECT_TRUE(error.text.ends_with("No compatible authentication mechanism was found")) << error.text;
    }
}

// The peer hangs up instead of answering QUIT. The send still succeeds because the message was
// already accepted with 250.
TEST_F(SmtpAgainstScript, SendIsDoneOnceTheDataIsTakenWhateverQuitMeets)
{
    using peer::expect;
    using peer::send;
    auto script = peer::smtp_signed_in("user", "secret");
    // The expected lines are the body as sent, then the lone "." that ends the data.
    for (auto step : { expect("MAIL FROM:<a@example.test>"), send("250 ok\r\n"), expect("RCPT TO:<b@example.test>"),
             send("250 ok\r\n"), expect("DATA"), send("354 go on\r\n"), expect("Subject: x"), expect(""), expect("hi"),
             expect("."), send("250 queued\r\n"), expect("QUIT"), peer::hang_up() })
        script.push_back(step);
    FakeSmtpServer server({ script });
    auto const outcome = deliver(settings(server.port()), { "a@example.test", { "b@example.test" } });
    EXPECT_FALSE(outcome.is_error()) << outcome.error().description();
    EXPECT_TRUE(server.mismatches().empty());
}

// Wraps a void task so run_task yields a value showing that the task ran to its end.
asio::awaitable<bool> ended(asio::awaitable<void> task)
{
    co_await std::move(task);
    co_return true;
}

// The send can be recorded the moment the server has the mail: submit answers before any QUIT,
// which comes only when asked for.
TEST_F(SmtpAgainstScript, SubmitAnswersOnceTheDataIsTakenAndQuitsOnlyWhenAsked)
{
    using peer::expect;
    using peer::send;
    auto script = peer::smtp_signed_in("user", "secret");
    for (auto step : { expect("MAIL FROM:<a@example.test>"), send("250 ok\r\n"), expect("RCPT TO:<b@example.test>"),
             send("250 ok\r\n"), expect("DATA"), send("354 go on\r\n"), peer::skip_to("."),
             send("250 queued\r\n"), expect("QUIT"), send("221 bye\r\n") })
        script.push_back(step);
    FakeSmtpServer server({ script });

    // submit returns once the final "." is answered with 250, leaving the session open.
    auto accepted = *peer::run_task(
        runtime, client.submit(settings(server.port()), { "a@example.test", { "b@example.test" } }, "Subject: x\r\n\r\nhi\r\n"));
    ASSERT_FALSE(accepted.is_error()) << accepted.error().description();
    // The last line the peer saw is the ".", so no QUIT has been sent yet.
    EXPECT_EQ(server.received().back(), ".");

    // Only quit() sends QUIT. The peer answers 221, and the client then closes the connection.
    EXPECT_TRUE(*peer::run_task(runtime, ended(accepted.value().quit())));
    EXPECT_EQ(server.received().back(), "QUIT");
    EXPECT_TRUE(peer::wait_until([&] { return server.closed_by_client() == 1; }));
    EXPECT_TRUE(server.mismatches().empty());
}

// A recipient with CR LF in it would end the RCPT command early and begin another. The client must
// refuse it before writing any RCPT line.
TEST_F(SmtpAgainstScript, LineBreakInAnAddressNeverReachesTheServer)
{
    auto script = peer::smtp_signed_in("user", "secret");
    script.push_back(peer::expect("MAIL FROM:<a@example.test>"));
    script.push_back(peer::send("250 ok\r\n"));
    FakeSmtpServer server({ script });
    // The script ends after MAIL FROM, so any RCPT line sent would show up in what the peer
    // received.
    auto const outcome = deliver(settings(server.port()), { "a@example.test", { "b@example.test>\r\nRCPT TO:<evil@example.test" } });
    ASSERT_TRUE(outcome.is_error());
    // The refusal is the client's own: an Internal failure charged to the RCPT TO step, after
    // which the connection is closed.
    EXPECT_EQ(outcome.error().kind, SmtpFailure::Kind::Internal);
    EXPECT_EQ(outcome.error().step, SmtpStep::RcptTo);
    EXPECT_TRUE(peer::wait_until([&] { return server.closed_by_client() == 1; }));
    for (auto const& line : server.received())
        EXPECT_FALSE(line.starts_with("RCPT")) << line;
}

TEST_F(SmtpAgainstScript, ClosedPortIsAConnectionError)
{
    // Nothing listens on this port, so the failure is charged to Connect and judged unreachable.
    auto const outcome = test_connection(settings(peer::closed_port()));
    ASSERT_TRUE(outcome.is_error());
    EXPECT_EQ(outcome.error().step, SmtpStep::Connect);
    auto const error = mail_error_from_smtp(outcome.error());
    EXPECT_EQ(error.kind, MailError::Kind::Unreachable);
    EXPECT_TRUE(error.text.starts_with("Connection error: ")) << error.text;
}

TEST(SmtpSettingsTest, BuildsFromTheMailboxConfig)
{
    // Security::Tls maps to implicit TLS and password sign-in offers PLAIN and LOGIN. Each
    // connection attempt is bounded at 30 seconds, and a client name is filled in.
    MailConfig config;
    config.username = "robin";
    config.smtp = { "smtp.example.test", 587, Security::Tls };
    auto const built = build_smtp_transport(config, "pw");
    ASSERT_FALSE(built.is_error());
    EXPECT_EQ(built->host, "smtp.example.test");
    EXPECT_EQ(built->port, 587);
    EXPECT_EQ(built->tls, SmtpTlsMode::Implicit);
    EXPECT_EQ(built->user, "robin");
    EXPECT_EQ(built->secret, "pw");
    EXPECT_EQ(built->mechanisms, (std::vector<SmtpMechanism> { SmtpMechanism::Plain, SmtpMechanism::Login }));
    EXPECT_EQ(built->limits.connect_attempt, std::chrono::seconds(30));
    EXPECT_FALSE(built->client_name.empty());

    // Microsoft sign-in switches to XOAuth2 alone with the token as the secret, and StartTls maps
    // to required STARTTLS.
    config.auth = MailAuth::Microsoft;
    config.smtp.security = Security::StartTls;
    auto const microsoft = build_smtp_transport(config, "token");
    ASSERT_FALSE(microsoft.is_error());
    EXPECT_EQ(microsoft->tls, SmtpTlsMode::StartTlsRequired);
    EXPECT_EQ(microsoft->mechanisms, std::vector<SmtpMechanism> { SmtpMechanism::XOAuth2 });
}

TEST(SmtpSettingsTest, HostUnusableAsTlsNameFailsOnlyForTls)
{
    MailConfig config;
    // A host with a space cannot serve as a TLS name, so both TLS modes reject it when the
    // settings are built. A plain connection to it and an IP literal over TLS are both accepted.
    config.smtp = { "smtp example.test", 465, Security::Tls };
    for (auto security : { Security::Tls, Security::StartTls }) {
        config.smtp.security = security;
        auto const built = build_smtp_transport(config, "pw");
        ASSERT_TRUE(built.is_error());
        EXPECT_EQ(built.error().kind, MailError::Kind::OtherError);
        EXPECT_TRUE(built.error().text.starts_with("bad SMTP server 'smtp example.test': ")) << built.error().text;
    }
    config.smtp.security = Security::Plain;
    EXPECT_FALSE(build_smtp_transport(config, "pw").is_error());
    config.smtp = { "127.0.0.1", 465, Security::Tls };
    EXPECT_FALSE(build_smtp_transport(config, "pw").is_error());
}

TEST(SmtpSettingsTest, ClientNameFallsBackToTheLoopbackLiteral)
{
    // Host names that can be used pass through unchanged. An empty name, one with a space and one
    // with a line break all fall back to the bracketed loopback literal.
    EXPECT_EQ(smtp_client_name("desk.example.test"), "desk.example.test");
    EXPECT_EQ(smtp_client_name("desk"), "desk");
    EXPECT_EQ(smtp_client_name(""), "[127.0.0.1]");
    EXPECT_EQ(smtp_client_name("my desk"), "[127.0.0.1]");
    EXPECT_EQ(smtp_client_name("desk\r\nQUIT"), "[127.0.0.1]");
}

}
