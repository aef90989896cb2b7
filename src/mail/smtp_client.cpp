/*
 * Speaks SMTP over a MailStream, one SmtpSession per connection, each step returning an
 * SmtpFailure that names the step as soon as anything goes wrong. open() connects, adds TLS when
 * the settings ask for it, reads the greeting, sends EHLO and signs in; deliver() then sends the
 * envelope and the data. Every write and reply read runs under the per-reply limit except the
 * reply after the data. SmtpClient builds a fresh session for each call, and SmtpAccepted keeps a
 * delivered session only so that its QUIT can still be sent.
 */
#include "mail/smtp_client.h"

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/deadline.h"
#include "mail/mail_stream.h"
#include "mail/smtp_commands.h"
#include "mail/smtp_reply.h"

namespace welkinor {

namespace {

using Kind = SmtpFailure::Kind;

// Closed, Io and any kind not listed fall past the switch and become a Network failure.
SmtpFailure from_stream(SmtpStep step, StreamError const& error)
{
    switch (error.kind) {
    case StreamError::Kind::ConnectFailed:
        return SmtpFailure::of(Kind::Connection, step, error.text);
    case StreamError::Kind::Timeout:
        return SmtpFailure::time_out(Kind::Connection, step, error.text);
    case StreamError::Kind::TlsFailed:
    case StreamError::Kind::InvalidName:
        return SmtpFailure::of(Kind::Tls, step, error.text);
    case StreamError::Kind::LineTooLong:
        return SmtpFailure::of(Kind::Response, step, error.text);
    case StreamError::Kind::Closed:
    case StreamError::Kind::Io:
        break;
    }
    return SmtpFailure::of(Kind::Network, step, error.text);
}

// Serves both a write and a read that outran the per-reply limit, so both count as Network
// time-outs.
SmtpFailure no_reply_in_time(SmtpStep step)
{
    return SmtpFailure::time_out(Kind::Network, step, "the server did not answer in time");
}

using Limit = std::optional<std::chrono::steady_clock::duration>;

// `operation` under `limit`; without one it runs until it ends or the caller's own bound on the
// whole conversation cancels it. An empty outcome means the limit ran out.
template<typename T>
asio::awaitable<DeadlineOutcome<T>> within(Limit limit, asio::awaitable<T> operation)
{
    // Without a limit the outcome is wrapped as a filled DeadlineOutcome, so callers test for
    // expiry the same way in both cases.
    if (limit) {
        auto bounded = with_deadline(*limit, std::move(operation));
        co_return co_await std::move(bounded);
    }
    auto outcome = co_await std::move(operation);
    co_return DeadlineOutcome<T>(std::move(outcome));
}

// The reply must be of the class `expected_class` (2 for done, 3 for "go on"); a refusal keeps
// its code, anything else is a reply that makes no sense at this point.
SmtpResult<SmtpReply> judged(SmtpStep step, SmtpReply reply, int expected_class)
{
    // Integer division gives the class. With 3 expected, 354 gives 3 and passes; 250 gives 2,
    // which is neither 3 nor 4 or 5, so it becomes "unexpected reply (250): ...".
    int const reply_class = reply.code / 100;
    if (reply_class == expected_class)
        return reply;
    if (reply_class == 4 || reply_class == 5)
        return SmtpFailure::refused(step, reply.code, reply.text());
    return SmtpFailure::of(Kind::Response, step, fmt::format("unexpected reply ({}): {}", reply.code, reply.text()));
}

// Awaits one step of a conversation into `name`, returning its failure at once. The awaitable
// is a named local first: g++ 12 destroys temporaries of an awaited full-expression twice, and
// cannot await inside TRY's statement expression.
#define SMTP_AWAIT(name, operation)                  \
    auto name##_operation = operation;               \
    auto name = co_await std::move(name##_operation); \
    if (name.is_error())                             \
        co_return name.release_error()

}

// One conversation on one connection; closed when dropped.
class SmtpSession {
public:
    // `message_begun`, when given, is set as the message's bytes start to go out.
    SmtpSession(Runtime& runtime, SmtpSettings settings, MailTlsOptions tls_options, bool* message_begun = nullptr)
        : m_runtime(runtime)
        , m_settings(std::move(settings))
        , m_tls_options(std::move(tls_options))
        , m_message_begun(message_begun)
    {
    }

    // Connection, greeting, EHLO, STARTTLS and EHLO when required, AUTH.
    asio::awaitable<SmtpResult<SmtpDone>> open()
    {
        auto connecting = MailStream::connect(m_runtime, m_settings.host, m_settings.port,
            MailConnectOptions { m_settings.limits.connect_attempt });
        auto connected = co_await std::move(connecting);
        if (connected.is_error())
            co_return from_stream(SmtpStep::Connect, connected.error());
        m_stream = connected.release_value();

        // Implicit TLS handshakes before anything is read, since the greeting itself comes
        // encrypted.
        if (m_settings.tls == SmtpTlsMode::Implicit) {
            SMTP_AWAIT(handshake, start_tls(SmtpStep::Connect));
        }
        SMTP_AWAIT(greeting, expect_reply(SmtpStep::Greeting, 2));
        SMTP_AWAIT(extensions, ehlo());

        // Only StartTlsRequired upgrades here; any other mode that is not Implicit signs in with
        // the first EHLO's extensions on the connection as it is.
        if (m_settings.tls == SmtpTlsMode::StartTlsRequired) {
            if (!extensions.value().starttls)
                co_return SmtpFailure::of(Kind::Connection, SmtpStep::StartTls, "STARTTLS is not supported on this server");
            // The handshake starts only after a class 2 answer to STARTTLS; a refusal ends open()
            // with its code.
            SMTP_AWAIT(ready, exchange(SmtpStep::StartTls, "STARTTLS\r\n", 2));
            SMTP_AWAIT(handshake, start_tls(SmtpStep::StartTls));
            // What the server offered before TLS may have been altered on the way: ask again.
            SMTP_AWAIT(secured_extensions, ehlo());
            co_return co_await authenticate(secured_extensions.release_value());
        }
        co_return co_await authenticate(extensions.release_value());
    }

    // A command (already built, CR LF included) and its reply of the expected class.
    asio::awaitable<SmtpResult<SmtpReply>> exchange(SmtpStep step, std::string line, int expected_class)
    {
        SMTP_AWAIT(written, write(step, std::move(line)));
        co_return co_await expect_reply(step, expected_class);
    }

    asio::awaitable<SmtpResult<SmtpReply>> command(SmtpStep step, Result<std::string> line, int expected_class)
    {
        // A command line that could not be built becomes an Internal failure, and nothing is sent
        // for that step.
        if (line.is_error())
            co_return SmtpFailure::of(Kind::Internal, step, line.error().text);
        co_return co_await exchange(step, line.release_value(), expected_class);
    }

    // Sign-in, envelope and data, up to the server's acceptance of the message.
    asio::awaitable<SmtpResult<SmtpDone>> deliver(SmtpEnvelope envelope, std::string message)
    {
        // Checked before open(), so a message with no recipient never opens a connection.
        if (envelope.recipients.empty())
            co_return SmtpFailure::of(Kind::Internal, SmtpStep::RcptTo, "the message has no recipient");
        SMTP_AWAIT(opened, open());
        SMTP_AWAIT(sender, command(SmtpStep::MailFrom, mail_from_command(envelope.from), 2));
        // Each recipient needs its own class 2 reply; the first refusal ends the delivery with its
        // code, and the remaining recipients are never sent.
        for (auto const& recipient : envelope.recipients) {
            SMTP_AWAIT(accepted, command(SmtpStep::RcptTo, rcpt_to_command(recipient), 2));
        }
        // DATA must be answered with class 3 before any byte of the message is written.
        SMTP_AWAIT(go_ahead, exchange(SmtpStep::Data, "DATA\r\n", 3));
        // Set before the write starts, so a write that fails or is cut off partway still counts as
        // begun.
        if (m_message_begun)
            *m_message_begun = true;
        SMTP_AWAIT(written, write(SmtpStep::Data, dot_stuffed_data(message)));
        SMTP_AWAIT(taken, expect_reply(SmtpStep::EndOfData, 2));
        co_return SmtpDone {};
    }

    // The server has taken the message: whatever QUIT meets changes nothing, so without a
    // per-reply limit its answer is not waited for.
    asio::awaitable<void> quit()
    {
        if (!m_stream)
            co_return;
        // With a limit, the reply is awaited within it; without one only the line is written, so
        // no unbounded wait for an answer. Either outcome is discarded.
        if (m_settings.limits.reply) {
            auto quitting = exchange(SmtpStep::Quit, "QUIT\r\n", 2);
            (void)co_await std::move(quitting);
        } else {
            auto quitting = write(SmtpStep::Quit, "QUIT\r\n");
            (void)co_await std::move(quitting);
        }
        // Dropping the stream closes the connection; a later call finds no stream and returns at
        // once.
        m_stream.reset();
    }

private:
    asio::awaitable<SmtpResult<SmtpDone>> start_tls(SmtpStep step)
    {
        // The context is built for each handshake; failing to build it is a Tls failure before
        // anything is sent.
        auto context = mail_tls_context(m_tls_options);
        if (context.is_error())
            co_return SmtpFailure::of(Kind::Tls, step, context.error().text);
        // Bounded by the per-reply limit; running out of it is reported as a Tls time-out, not a
        // Network one.
        auto handshake = within(m_settings.limits.reply, m_stream->start_tls(m_settings.host, context.release_value()));
        auto outcome = co_await std::move(handshake);
        if (!outcome)
            co_return SmtpFailure::time_out(Kind::Tls, step, "the TLS handshake did not finish in time");
        if (outcome->is_error())
            co_return from_stream(step, outcome->error());
        co_return SmtpDone {};
    }

    asio::awaitable<SmtpResult<SmtpExtensions>> ehlo()
    {
        SMTP_AWAIT(reply, command(SmtpStep::Ehlo, ehlo_command(m_settings.client_name), 2));
        co_return parse_ehlo_reply(reply.value());
    }

    asio::awaitable<SmtpResult<SmtpDone>> authenticate(SmtpExtensions extensions)
    {
        // Picked from the configured mechanisms and what EHLO advertised; with none in common the
        // Auth step fails before anything is sent.
        auto const mechanism = choose_smtp_mechanism(m_settings.mechanisms, extensions);
        if (!mechanism)
            co_return SmtpFailure::of(Kind::Connection, SmtpStep::Auth, "No compatible authentication mechanism was found");
        // The whole exchange is prepared up front: one command line, then the responses to send,
        // in order, to the server's 334 continuations.
        auto lines = smtp_auth_exchange(*mechanism, m_settings.user, m_settings.secret);
        SMTP_AWAIT(sent, write(SmtpStep::Auth, std::move(lines.command)));
        std::size_t next_response = 0;
        for (;;) {
            SMTP_AWAIT(reply, read_reply(SmtpStep::Auth));
            // A 334 is answered with the next prepared response while any remain. With one
            // response, say: command, 334, response, 235, done. A 334 after they run out reaches
            // judged and becomes an unexpected reply, since class 3 is not the expected 2.
            if (reply.value().code == 334 && next_response < lines.responses.size()) {
                SMTP_AWAIT(answered, write(SmtpStep::Auth, std::move(lines.responses[next_response++])));
                continue;
            }
            auto accepted = judged(SmtpStep::Auth, reply.release_value(), 2);
            if (accepted.is_error())
                co_return accepted.release_error();
            co_return SmtpDone {};
        }
    }

    asio::awaitable<SmtpResult<SmtpDone>> write(SmtpStep step, std::string bytes)
    {
        auto writing = within(m_settings.limits.reply, m_stream->write(std::move(bytes)));
        auto outcome = co_await std::move(writing);
        if (!outcome)
            co_return no_reply_in_time(step);
        if (outcome->is_error())
            co_return from_stream(step, outcome->error());
        co_return SmtpDone {};
    }

    asio::awaitable<SmtpResult<SmtpReply>> expect_reply(SmtpStep step, int expected_class)
    {
        SMTP_AWAIT(reply, read_reply(step));
        co_return judged(step, reply.release_value(), expected_class);
    }

    asio::awaitable<SmtpResult<SmtpReply>> read_reply(SmtpStep step)
    {
        // Only the reply after the data goes without the per-reply limit, bounded just by the
        // caller's bound on the whole conversation; every other read uses limits.reply, which may
        // itself be unset.
        auto const limit = step == SmtpStep::EndOfData ? Limit {} : m_settings.limits.reply;
        auto reading = within(limit, read_reply_lines(step));
        auto outcome = co_await std::move(reading);
        if (!outcome)
            co_return no_reply_in_time(step);
        co_return std::move(*outcome);
    }

    asio::awaitable<SmtpResult<SmtpReply>> read_reply_lines(SmtpStep step)
    {
        SmtpReplyReader reader;
        for (;;) {
            auto reading = m_stream->read_line(SmtpReplyReader::max_line_length);
            auto line = co_await std::move(reading);
            if (line.is_error()) {
                // A close in the middle of a multi-line reply is a truncated reply (Response); a
                // close before any line goes through from_stream as a Network failure.
                if (line.error().kind == StreamError::Kind::Closed && reader.in_progress())
                    co_return SmtpFailure::of(Kind::Response, step, "the reply ended before its last line");
                co_return from_stream(step, line.error());
            }
            // The reader gathers the lines of a reply and yields it once the last line arrives; a
            // line it rejects ends the read as a Response failure.
            auto added = reader.add_line(line.value());
            if (added.is_error())
                co_return SmtpFailure::of(Kind::Response, step, added.error().text);
            if (added.value())
                co_return std::move(*added.value());
        }
    }

    Runtime& m_runtime;
    SmtpSettings m_settings;
    MailTlsOptions m_tls_options;
    std::unique_ptr<MailStream> m_stream;
    // Points at the SmtpClient's flag; null for a session built without one, as in
    // test_connection.
    bool* m_message_begun;
};

// Defined here, where SmtpSession is complete, since destroying a unique_ptr needs the full type.
SmtpAccepted::SmtpAccepted() = default;
SmtpAccepted::SmtpAccepted(std::unique_ptr<SmtpSession> session)
    : m_session(std::move(session))
{
}
SmtpAccepted::~SmtpAccepted() = default;
SmtpAccepted::SmtpAccepted(SmtpAccepted&&) noexcept = default;
SmtpAccepted& SmtpAccepted::operator=(SmtpAccepted&&) noexcept = default;

asio::awaitable<void> SmtpAccepted::quit()
{
    if (!m_session)
        co_return;
    auto quitting = m_session->quit();
    co_await std::move(quitting);
    m_session.reset();
}

SmtpClient::SmtpClient(Runtime& runtime, std::optional<std::filesystem::path> extra_trust_anchors)
    : m_runtime(runtime)
    , m_extra_trust_anchors(std::move(extra_trust_anchors))
{
}

asio::awaitable<SmtpResult<SmtpDone>> SmtpClient::test_connection(SmtpSettings settings)
{
    // The session lives on the stack, so every early return closes the connection.
    SmtpSession session(m_runtime, std::move(settings), MailTlsOptions { m_extra_trust_anchors });
    SMTP_AWAIT(opened, session.open());
    SMTP_AWAIT(noop, session.exchange(SmtpStep::Noop, "NOOP\r\n", 2));
    // Unlike send, the test demands a class 2 answer to QUIT, so a failing QUIT fails the test.
    SMTP_AWAIT(quit, session.exchange(SmtpStep::Quit, "QUIT\r\n", 2));
    co_return SmtpDone {};
}

asio::awaitable<SmtpResult<SmtpAccepted>> SmtpClient::submit(
    SmtpSettings settings, SmtpEnvelope envelope, std::string message)
{
    // Reset for each submit; the session sets this member through its pointer, so the client must
    // outlive the submit.
    m_message_begun = false;
    auto session = std::make_unique<SmtpSession>(
        m_runtime, std::move(settings), MailTlsOptions { m_extra_trust_anchors }, &m_message_begun);
    // On failure the session is dropped here, which closes the connection; on success it moves
    // into SmtpAccepted and the connection stays open for QUIT.
    SMTP_AWAIT(taken, session->deliver(std::move(envelope), std::move(message)));
    co_return SmtpAccepted(std::move(session));
}

bool SmtpClient::message_begun() const { return m_message_begun; }

asio::awaitable<SmtpResult<SmtpDone>> SmtpClient::send(SmtpSettings settings, SmtpEnvelope envelope, std::string message)
{
    SMTP_AWAIT(accepted, submit(std::move(settings), std::move(envelope), std::move(message)));
    auto quitting = accepted.value().quit();
    co_await std::move(quitting);
    co_return SmtpDone {};
}

}
