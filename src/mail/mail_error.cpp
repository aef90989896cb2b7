#include "mail/mail_error.h"

#include <fmt/format.h>

namespace welkinor {

std::string mail_error_display(MailError const& error)
{
    switch (error.kind) {
    case MailError::Kind::Unreachable:
        return fmt::format("Could not reach the mail server ({}). Check the server name and your internet connection.", error.text);
    case MailError::Kind::SignInRefused:
        return fmt::format("The mail server refused the sign-in. Check the address and the app password. ({})", error.text);
    case MailError::Kind::ServerBusy:
        return fmt::format(
            "The mail server is busy (too many connections at once). Try again in a few minutes. ({})", error.text);
    case MailError::Kind::ServerSaid:
        return fmt::format("The mail server said: {}", error.text);
    case MailError::Kind::Timeout:
        return fmt::format("The mail server did not answer in time ({}).", error.text);
    case MailError::Kind::OtherError:
        return error.text;
    }
    return error.text;
}

Error mail_error_to_error(MailError const& error)
{
    return Error { mail_error_display(error) };
}

}
