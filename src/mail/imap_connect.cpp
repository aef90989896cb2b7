/*
 * Opens a signed-in IMAP session in two timed phases and turns IMAP failures into the mail errors
 * callers report. open_imap_session calls imap_connect, which runs connect_phase (TCP, TLS or
 * STARTTLS, greeting) under connect_limit and then sign_in under sign_in_limit; when a phase's
 * limit runs out, the timeout names that phase. The session is a unique_ptr, so any failure after
 * it is made drops it together with its stream. sign_in_error and sign_in_refusal sort a NO or BAD
 * sign-in answer by reading the client's description through server_reply_text and
 * server_reply_code.
 */
#include "mail/imap_connect.h"

#include <algorithm>
#include <utility>

#include "core/deadline.h"
#include "core/text.h"
#include "mail/sasl.h"
#include "mail/server_place.h"

namespace welkinor {

namespace {

constexpr char const* connecting_phase = "connecting to IMAP";
constexpr char const* signing_in_phase = "signing in to IMAP";
// Seen by no one: only the caller whose check stopped the sign-in gets it, and knows why.
constexpr char const* sign_in_stopped = "the sign-in was called off before it was sent";

// How servers at their limit of connections word a refused sign-in: Dovecot's "Maximum number of
// connections from user+IP exceeded", Gmail's "Too many simultaneous connections".
constexpr std::string_view busy_words[] = { "too many connections", "too many simultaneous connections",
    "maximum number of connections" };

// With Security::Tls the handshake comes before the greeting is read; with StartTls it comes after
// the greeting, once the server accepts STARTTLS. Any other security value goes from the greeting
// straight to the return.
asio::awaitable<MailResult<ImapSessionPtr>> connect_phase(
    Runtime& runtime, MailServer server, ImapConnectOptions options)
{
    MailConnectOptions const tcp_options { options.tcp_limit };
    // The TCP connect has its own tcp_limit, nested inside the caller's connect_limit. An empty
    // result means that limit ran out, and a stream Timeout error is treated the same way: both
    // become a timeout of the connecting phase.
    auto connecting = with_deadline(options.tcp_limit, MailStream::connect(runtime, server.host, server.port, tcp_options));
    auto connected = co_await std::move(connecting);
    if (!connected)
        co_return MailError::timeout(connecting_phase);
    if (connected->is_error()) {
        auto const& error = connected->error();
        if (error.kind == StreamError::Kind::Timeout)
            co_return MailError::timeout(connecting_phase);
        // Any other stream error names the server's place, "host:port: text", so the person sees
        // which server could not be reached.
        co_return MailError::unreachable(fmt::format("{}: {}", server_place(server.host, server.port), error.text));
    }
    auto stream = connected->release_value();

    if (server.security == Security::Tls) {
        auto handshaking = imap_tls_handshake(*stream, server.host, options.tls);
        auto handshake = co_await std::move(handshaking);
        if (handshake.is_error())
            co_return handshake.release_error();
    }
    auto session = std::make_unique<ImapSession>(std::move(stream), options.limits);
    auto greeting_read = session->read_greeting();
    auto greeting = co_await std::move(greeting_read);
    if (greeting.is_error())
        co_return MailError::unreachable(greeting.error().description);

    if (server.security == Security::StartTls) {
        auto asking = session->starttls();
        auto asked = co_await std::move(asking);
        // A STARTTLS time-out is reported under the connecting phase rather than the generic
        // command phase that mail_error_from_imap would give.
        if (asked.is_error() && asked.error().kind == ImapFailure::Kind::Timeout)
            co_return MailError::timeout(connecting_phase);
        if (asked.is_error())
            co_return mail_error_from_imap(asked.error());
        // The handshake runs on the session's own stream, so later commands on the session go over
        // TLS.
        auto handshaking = imap_tls_handshake(session->stream(), server.host, options.tls);
        auto handshake = co_await std::move(handshaking);
        if (handshake.is_error())
            co_return handshake.release_error();
    }
    co_return session;
}

// The check is awaited before any credential leaves; on Stop nothing is sent and the caller
// receives an OtherError. Microsoft accounts use XOAUTH2, and all other accounts use LOGIN.
asio::awaitable<MailResult<MailNothing>> sign_in(
    ImapSession& session, std::string username, std::string secret, MailAuth auth, SignInCheck check)
{
    if (check) {
        auto checking = check();
        auto const decision = co_await std::move(checking);
        if (decision == SignInDecision::Stop)
            co_return MailError::other(sign_in_stopped);
    }
    ImapVoid signed_in;
    if (auth == MailAuth::Microsoft) {
        auto initial = xoauth2_initial_response(username, secret);
        bool first = true;
        // The first challenge gets the token; a later one is the server's error report, which
        // is answered with an empty response so the tagged NO follows.
        ImapResponder responder = [initial = std::move(initial), first](std::string_view) mutable {
            // std::exchange returns the old flag and clears it. The first challenge therefore gets
            // the token, and every later challenge gets "".
            return std::exchange(first, false) ? initial : std::string {};
        };
        auto authenticating = session.authenticate("XOAUTH2", std::move(responder));
        signed_in = co_await std::move(authenticating);
    } else {
        auto logging_in = session.login(std::move(username), std::move(secret));
        signed_in = co_await std::move(logging_in);
    }
    // The command's own limit and the phase's may run out together; the phase names it.
    if (signed_in.is_error() && signed_in.error().kind == ImapFailure::Kind::Timeout)
        co_return MailError::timeout(signing_in_phase);
    // A NO or BAD answer here is sorted into refused, busy or unavailable by sign_in_error.
    if (signed_in.is_error())
        co_return sign_in_error(signed_in.error());
    co_return MailNothing {};
}

}

// The host name is checked before any TLS context is built. A handshake failure of kind TlsFailed
// gets the "secure connection failed" prefix, and any other failure keeps the stream's own text.
asio::awaitable<MailResult<MailNothing>> imap_tls_handshake(MailStream& stream, std::string host, MailTlsOptions tls)
{
    if (!server_name_kind(host))
        co_return MailError::other(fmt::format("'{}' is not a valid server name", host));
    auto context = mail_tls_context(tls);
    if (context.is_error())
        co_return MailError::other(context.error().text);
    auto handshaking = stream.start_tls(host, context.release_value());
    auto handshake = co_await std::move(handshaking);
    if (!handshake.is_error())
        co_return MailNothing {};
    auto const& error = handshake.error();
    if (error.kind == StreamError::Kind::TlsFailed)
        co_return MailError::unreachable(fmt::format("secure connection failed: {}", error.text));
    co_return MailError::unreachable(error.text);
}

asio::awaitable<MailResult<ImapSessionPtr>> imap_connect(Runtime& runtime, MailServer server, std::string username,
    std::string secret, MailAuth auth, ImapConnectOptions options, SignInCheck check)
{
    // An empty result means connect_limit ran out somewhere in TCP, TLS or the greeting.
    auto connecting = with_deadline(options.connect_limit, connect_phase(runtime, server, options));
    auto connected = co_await std::move(connecting);
    if (!connected)
        co_return MailError::timeout(connecting_phase);
    if (connected->is_error())
        co_return connected->release_error();
    auto session = connected->release_value();

    // The sign-in limit starts only now, so a slow connect phase does not use up the sign-in's
    // time.
    auto signing_in = with_deadline(
        options.sign_in_limit, sign_in(*session, std::move(username), std::move(secret), auth, std::move(check)));
    auto signed_in = co_await std::move(signing_in);
    // A failed or stopped sign-in drops the session here, and with it the connection.
    if (!signed_in)
        co_return MailError::timeout(signing_in_phase);
    if (signed_in->is_error())
        co_return signed_in->release_error();
    co_return session;
}

asio::awaitable<MailResult<ImapSessionPtr>> open_imap_session(
    Runtime& runtime, Mailbox mailbox, ImapConnectOptions options, SignInCheck check)
{
    auto const& config = mailbox.config;
    // The check goes to the first attempt by copy, so it is still available for the retry.
    auto connecting = imap_connect(runtime, config.imap, config.username, mailbox.secret, config.auth, options, check);
    auto first = co_await std::move(connecting);
    // Only a SignInRefused error on the icloud preset is retried. A busy or unavailable refusal
    // has another kind, so it is returned as it stands.
    if (!first.is_error() || first.error().kind != MailError::Kind::SignInRefused || config.preset != "icloud")
        co_return first;
    auto const at = config.username.find('@');
    if (at == std::string::npos || at == 0)
        co_return first;
    // iCloud accepts some accounts only under the name before the at sign.
    auto retrying = imap_connect(
        runtime, config.imap, config.username.substr(0, at), mailbox.secret, config.auth, options, std::move(check));
    co_return co_await std::move(retrying);
}

// NO and BAD keep only the server's own words. Parse and validate failures get a prefix saying
// which kind they were.
MailError mail_error_from_imap(ImapFailure const& failure)
{
    switch (failure.kind) {
    case ImapFailure::Kind::No:
    case ImapFailure::Kind::Bad:
        return MailError::server_said(server_reply_text(failure.description));
    case ImapFailure::Kind::Io:
        return MailError::unreachable(failure.description);
    case ImapFailure::Kind::Closed:
        return MailError::unreachable("the connection was closed");
    case ImapFailure::Kind::Parse:
        return MailError::server_said(fmt::format("parse: {}", failure.description));
    case ImapFailure::Kind::Validate:
        return MailError::server_said(fmt::format("validate: {}", failure.description));
    case ImapFailure::Kind::Append:
        return MailError::server_said("could not append mail to mailbox");
    case ImapFailure::Kind::Timeout:
        return MailError::timeout(IMAP_COMMAND_PHASE);
    }
    // This is reached only for a kind the switch does not list.
    return MailError::other(failure.description);
}

MailError sign_in_error(ImapFailure const& failure)
{
    // Only NO and BAD are sign-in answers; I/O, closure, parse failures and time-outs convert as
    // they do for any other command.
    if (failure.kind != ImapFailure::Kind::No && failure.kind != ImapFailure::Kind::Bad)
        return mail_error_from_imap(failure);
    auto text = server_reply_text(failure.description);
    switch (sign_in_refusal(failure.description)) {
    case SignInRefusal::AddressOrPassword:
        break;
    case SignInRefusal::TooManyConnections:
        return MailError::server_busy(std::move(text));
    case SignInRefusal::ServerUnavailable:
        return MailError::server_unavailable(std::move(text));
    }
    return MailError::sign_in_refused(std::move(text));
}

SignInRefusal sign_in_refusal(std::string_view description)
{
    // The words first: Dovecot sends its limit of connections with the code UNAVAILABLE too,
    // the same code as a failing authentication back end, and only the words tell them apart.
    auto const words = text::ascii_lower(server_reply_text(description));
    // This is a substring test on the lower-cased text. For example, "Maximum number of
    // connections from user+IP exceeded" matches, even when the code is UNAVAILABLE.
    if (std::ranges::any_of(busy_words, [&](std::string_view busy) { return words.find(busy) != std::string::npos; }))
        return SignInRefusal::TooManyConnections;
    // The code is compared in lower case, so "UNAVAILABLE" and "Unavailable" both count.
    if (text::ascii_lower(server_reply_code(description)) == "unavailable")
        return SignInRefusal::ServerUnavailable;
    return SignInRefusal::AddressOrPassword;
}

// The name runs from just past "(code: " to the first space, comma or ')'. For "(code:
// UNAVAILABLE, text: ...)" it is "UNAVAILABLE"; with none of these it runs to the end.
std::string_view server_reply_code(std::string_view description)
{
    constexpr std::string_view marker = "(code: ";
    auto const start = description.find(marker);
    if (start == std::string_view::npos)
        return {};
    auto const code = description.substr(start + marker.size());
    return code.substr(0, code.find_first_of(" ,)"));
}

// With no `text: "` the whole description is returned. Otherwise the text is copied from just
// after the quote to the first `")`, with each `\"` turned back into a quote. For `text: "say
// \"hi\"")` the result is `say "hi"`. With no closing `")` the copy runs to the end.
std::string server_reply_text(std::string_view description)
{
    constexpr std::string_view marker = "text: \"";
    auto const start = description.find(marker);
    if (start == std::string_view::npos)
        return std::string(description);
    std::string text;
    for (auto i = start + marker.size(); i < description.size(); ++i) {
        char const c = description[i];
        if (c == '\\' && i + 1 < description.size() && description[i + 1] == '"') {
            text += '"';
            ++i;
            continue;
        }
        if (c == '"' && i + 1 < description.size() && description[i + 1] == ')')
            break;
        text += c;
    }
    return text;
}

}
