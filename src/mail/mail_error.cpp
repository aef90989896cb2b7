/*
 * Turns a MailError into the sentence a person sees. Each kind wraps its text in a fixed sentence,
 * and the two refusals that do not blame the credentials share try_again_later. OtherError passes
 * its text through unchanged, and mail_error_to_error wraps the resulting sentence as an Error.
 */
#include "mail/mail_error.h"

#include <string_view>

#include <fmt/format.h>

namespace welkinor {

namespace {

// A refusal that says nothing against the address or the password: what the server said of
// itself, when to try again, and the server's own words.
std::string try_again_later(std::string_view what, std::string const& detail)
{
    // Example: what "Busy." and detail "421 too many" give "Busy. Try again in a few minutes. (421
    // too many)".
    return fmt::format("{} Try again in a few minutes. ({})", what, detail);
}

}

std::string mail_error_display(MailError const& error)
{
    switch (error.kind) {
    case MailError::Kind::Unreachable:
        return fmt::format("Could not reach the mail server ({}). Check the server name and your internet connection.", error.text);
    case MailError::Kind::SignInRefused:
        return fmt::format("The mail server refused the sign-in. Check the address and the app password. ({})", error.text);
    case MailError::Kind::ServerBusy:
        return try_again_later("The mail server is busy (too many connections at once).", error.text);
    case MailError::Kind::ServerUnavailable:
        return try_again_later("The mail server is unavailable for now.", error.text);
    case MailError::Kind::ServerSaid:
        return fmt::format("The mail server said: {}", error.text);
    case MailError::Kind::Timeout:
        return fmt::format("The mail server did not answer in time ({}).", error.text);
    case MailError::Kind::OtherError:
        return error.text;
    }
    // Reached only for a kind value outside the listed enumerators.
    return error.text;
}

Error mail_error_to_error(MailError const& error)
{
    return Error { mail_error_display(error) };
}

}
