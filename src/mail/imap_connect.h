#pragma once

// Opening a signed-in IMAP session for a mailbox, and the one conversion of IMAP failures
// into the mail errors the person sees.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/runtime.h"
#include "mail/imap_session.h"
#include "mail/mail_config.h"
#include "mail/mail_error.h"
#include "mail/mail_stream.h"
#include "mail/sasl.h"

namespace welkinor {

// The time limits of a connection (defaults are the product's) and, for test binaries only,
// extra trust anchors.
struct ImapConnectOptions {
    std::chrono::steady_clock::duration tcp_limit = std::chrono::seconds(30);
    // From the start of the attempt: TCP, TLS and the greeting.
    std::chrono::steady_clock::duration connect_limit = std::chrono::seconds(60);
    // From the end of the connect phase to the sign-in's tagged answer.
    std::chrono::steady_clock::duration sign_in_limit = std::chrono::seconds(60);
    ImapLimits limits;
    MailTlsOptions tls;
};

using ImapSessionPtr = std::unique_ptr<ImapSession>;

// Whether a session goes on to sign in, asked once the server has greeted (and STARTTLS is done),
// right before the password or token goes out: what held when the connection began may have
// changed during the TCP connect, the TLS handshake and the wait for the greeting.
enum class SignInDecision : unsigned char { GoOn, Stop };
// Asked before each sign-in command, within the sign-in phase's limit; none means always go on.
// On Stop no sign-in command is sent, the connection is closed, and the opening fails with an
// OtherError: the caller that gave the check knows why it stopped.
using SignInCheck = std::function<asio::awaitable<SignInDecision>()>;

// Signs in to the mailbox's IMAP server; for the icloud preset a refused full address is tried
// once more with the part before the first at sign, on a new connection checked by `check` again.
asio::awaitable<MailResult<ImapSessionPtr>> open_imap_session(
    Runtime& runtime, Mailbox mailbox, ImapConnectOptions options = {}, SignInCheck check = {});

// One connection attempt: the connect phase, then the sign-in phase.
asio::awaitable<MailResult<ImapSessionPtr>> imap_connect(Runtime& runtime, MailServer server, std::string username,
    std::string secret, MailAuth auth, ImapConnectOptions options = {}, SignInCheck check = {});

// The TLS handshake on a connected stream, checking the certificate against `host`.
asio::awaitable<MailResult<MailNothing>> imap_tls_handshake(MailStream& stream, std::string host, MailTlsOptions tls = {});

MailError mail_error_from_imap(ImapFailure const& failure);
// The same conversion under the name some callers know it by.
inline MailError imap_error_text(ImapFailure const& failure) { return mail_error_from_imap(failure); }
// A NO or BAD to the sign-in is a refused sign-in, or a busy or unavailable server when it says
// so (sign_in_refusal); anything else as mail_error_from_imap.
MailError sign_in_error(ImapFailure const& failure);

// What a refused sign-in says of its cause. Only the first kind sends the person to check the
// address and the password: with the others the password may well be right.
enum class SignInRefusal : unsigned char {
    // Nothing in the answer says otherwise.
    AddressOrPassword,
    // Words about too many connections, as a server at its limit of sessions per user or per
    // address answers (with the response code UNAVAILABLE or without).
    TooManyConnections,
    // The response code UNAVAILABLE (RFC 5530) without such words: the server cannot sign anyone
    // in for now, as when its authentication fails or it is down for maintenance.
    ServerUnavailable,
};
// The kind of refusal in the client's description of a NO or BAD answer to the sign-in.
SignInRefusal sign_in_refusal(std::string_view description);
// The response code's name inside the client's description of a NO or BAD answer ("UNAVAILABLE",
// or "none" when the server gave none), without its arguments; empty for another description.
std::string_view server_reply_code(std::string_view description);
// The server's own words inside the client's description of a NO or BAD answer.
std::string server_reply_text(std::string_view description);

}
