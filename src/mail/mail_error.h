#pragma once

// How every mail operation fails. The variant decides the sentence the person sees; the text
// it holds is the detail inside that sentence (or, for OtherError, the whole sentence).

#include <string>

#include "core/outcome.h"
#include "core/result.h"

namespace welkinor {

struct MailError {
    enum class Kind : unsigned char {
        Unreachable,
        SignInRefused,
        // The sign-in was refused because the server is out of connections for now (the person's
        // other programs hold them): the address and password may well be right.
        ServerBusy,
        // The sign-in was refused because the server cannot sign anyone in for now (its
        // authentication is failing, it is down for maintenance): the address and password may
        // well be right.
        ServerUnavailable,
        ServerSaid,
        Timeout,
        OtherError,
    };

    Kind kind { Kind::OtherError };
    std::string text;

    static MailError unreachable(std::string detail) { return { Kind::Unreachable, std::move(detail) }; }
    static MailError sign_in_refused(std::string detail) { return { Kind::SignInRefused, std::move(detail) }; }
    static MailError server_busy(std::string detail) { return { Kind::ServerBusy, std::move(detail) }; }
    static MailError server_unavailable(std::string detail) { return { Kind::ServerUnavailable, std::move(detail) }; }
    static MailError server_said(std::string text) { return { Kind::ServerSaid, std::move(text) }; }
    // `phase` is a fixed label such as "connecting to IMAP".
    static MailError timeout(std::string phase) { return { Kind::Timeout, std::move(phase) }; }
    static MailError other(std::string text) { return { Kind::OtherError, std::move(text) }; }

    static MailError no_result() { return other("no result"); }

    bool operator==(MailError const&) const = default;
};

// The sentence the person sees for this failure.
std::string mail_error_display(MailError const& error);
// The failure as a command's error text.
Error mail_error_to_error(MailError const& error);
inline Error to_error(MailError const& error) { return mail_error_to_error(error); }

// A value or a MailError.
template<typename T>
using MailResult = Outcome<T, MailError>;

struct MailNothing { };
using MailVoid = MailResult<MailNothing>;

}
