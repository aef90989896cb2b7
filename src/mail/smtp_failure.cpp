/*
 * Builds SmtpFailure values for each way a conversation can fail, renders them as text, and maps
 * them to the MailError the person sees. Sign-in refusals, time-outs, other server codes and
 * connection problems are told apart in that order.
 */
#include "mail/smtp_failure.h"

#include <fmt/format.h>

namespace welkinor {

SmtpFailure SmtpFailure::refused(SmtpStep step, int code, std::string text)
{
    // Codes of 500 and above are permanent and lower codes transient: 550 gives Permanent, 421
    // gives Transient.
    return { code >= 500 ? Kind::Permanent : Kind::Transient, step, code, false, std::move(text) };
}

SmtpFailure SmtpFailure::of(Kind kind, SmtpStep step, std::string cause)
{
    return { kind, step, std::nullopt, false, std::move(cause) };
}

SmtpFailure SmtpFailure::time_out(Kind kind, SmtpStep step, std::string cause)
{
    return { kind, step, std::nullopt, true, std::move(cause) };
}

std::string SmtpFailure::description() const
{
    // With a code, the wording depends only on whether the kind is Permanent.
    if (code)
        return fmt::format("{} error ({}): {}", kind == Kind::Permanent ? "permanent" : "transient", *code, detail);
    char const* word = "internal client error";
    switch (kind) {
    case Kind::Permanent:
    case Kind::Transient:
    case Kind::Internal:
        break;
    case Kind::Connection:
        word = "Connection error";
        break;
    case Kind::Network:
        word = "network error";
        break;
    case Kind::Tls:
        word = "tls error";
        break;
    case Kind::Response:
        word = "response error";
        break;
    }
    if (detail.empty())
        return word;
    return fmt::format("{}: {}", word, detail);
}

MailError mail_error_from_smtp(SmtpFailure const& failure)
{
    auto description = failure.description();
    // Reply codes 530, 534 and 535 become a sign-in refusal. A time-out's message leaves out the
    // description.
    if (failure.code && (*failure.code == 530 || *failure.code == 534 || *failure.code == 535))
        return MailError::sign_in_refused(std::move(description));
    if (failure.timed_out)
        return MailError::timeout("talking to the SMTP server");
    if (failure.code)
        return MailError::server_said(std::move(description));
    return MailError::unreachable(std::move(description));
}

}
