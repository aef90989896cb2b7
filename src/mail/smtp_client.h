#pragma once

// Our own SMTP client: one connection per operation, every server reply under a deadline,
// certificates and host names always checked.
//
// A failure says whether the server refused with a code, whether time ran out and in which step
// it happened (SmtpFailure); mail_error_from_smtp turns it into the person's MailError.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/runtime.h"
#include "mail/smtp_failure.h"
#include "mail/smtp_settings.h"

namespace welkinor {

struct SmtpEnvelope {
    std::string from;
    std::vector<std::string> recipients;
};

class SmtpSession;

// A conversation whose message the server has taken: the mail is out. All that is left is the
// QUIT, whose outcome changes nothing about the send. Dropped without quit(), the connection is
// closed without it.
class SmtpAccepted {
public:
    SmtpAccepted();
    explicit SmtpAccepted(std::unique_ptr<SmtpSession> session);
    ~SmtpAccepted();
    SmtpAccepted(SmtpAccepted&&) noexcept;
    SmtpAccepted& operator=(SmtpAccepted&&) noexcept;

    // QUIT, its answer awaited under the per-reply limit (with no such limit it is not awaited),
    // then the connection is closed. A second call does nothing.
    asio::awaitable<void> quit();

private:
    std::unique_ptr<SmtpSession> m_session;
};

class SmtpClient {
public:
    // `extra_trust_anchors` (a PEM file added to the system's roots) exists for test binaries;
    // the product never passes one.
    explicit SmtpClient(Runtime& runtime, std::optional<std::filesystem::path> extra_trust_anchors = std::nullopt);

    // Connect, greeting, EHLO, STARTTLS and EHLO again when required, AUTH, NOOP, QUIT.
    asio::awaitable<SmtpResult<SmtpDone>> test_connection(SmtpSettings settings);

    // Signs in as the test does, then MAIL FROM, RCPT TO for each recipient, DATA with the
    // message bytes (line ends made CR LF, dot-stuffed). Returns as soon as the server has
    // accepted the data, so the caller can record the send before anything else may wait.
    // A failure at SmtpStep::EndOfData without a reply code leaves open whether the mail went out.
    asio::awaitable<SmtpResult<SmtpAccepted>> submit(SmtpSettings settings, SmtpEnvelope envelope, std::string message);

    // submit, then QUIT. Once the server has accepted the data the mail is out: a failing QUIT
    // no longer makes the send fail.
    asio::awaitable<SmtpResult<SmtpDone>> send(SmtpSettings settings, SmtpEnvelope envelope, std::string message);

    // Whether the last submit began to write the message. From then on a submit that is cut
    // short (cancelled, or an exception) leaves open whether the mail went out.
    bool message_begun() const;

private:
    Runtime& m_runtime;
    std::optional<std::filesystem::path> m_extra_trust_anchors;
    bool m_message_begun { false };
};

}
