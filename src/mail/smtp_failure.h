#pragma once

// How the SMTP client fails: whether the server refused with a reply code, whether time ran
// out, and a description in the fixed forms ("permanent error (535): ...", "network error: ...").
// mail_error_from_smtp turns a failure into the MailError the person sees.

#include <optional>
#include <string>

#include "core/outcome.h"
#include "mail/mail_error.h"

namespace welkinor {

// The step of a conversation a failure happened in; the mailbox test judges a refused NOOP
// differently from a refused sign-in.
enum class SmtpStep : unsigned char {
    Connect,
    Greeting,
    Ehlo,
    StartTls,
    Auth,
    Noop,
    MailFrom,
    RcptTo,
    // The DATA command and the writing of the message.
    Data,
    // Waiting for the answer to the end of the message, which is when the server takes the mail.
    EndOfData,
    Quit,
};

struct SmtpFailure {
    enum class Kind : unsigned char {
        // The server answered with a 5xx code.
        Permanent,
        // The server answered with a 4xx code.
        Transient,
        // No usable connection: name lookup, TCP, or a server lacking what the settings require.
        Connection,
        // Reading or writing on an established connection.
        Network,
        Tls,
        // An answer that is not a well-formed reply, or a code that makes no sense at that point.
        Response,
        // Something the client refused to send, such as a line break inside an address.
        Internal,
    };

    Kind kind { Kind::Internal };
    SmtpStep step { SmtpStep::Connect };
    // The server's code, for Permanent and Transient.
    std::optional<int> code;
    bool timed_out { false };
    // The server's reply text, or the cause; may be empty.
    std::string detail;

    static SmtpFailure refused(SmtpStep step, int code, std::string text);
    static SmtpFailure of(Kind kind, SmtpStep step, std::string cause);
    static SmtpFailure time_out(Kind kind, SmtpStep step, std::string cause);

    // Outcome's placeholder; never handed to a caller.
    static SmtpFailure no_result() { return of(Kind::Internal, SmtpStep::Connect, "no result"); }

    // "permanent error (550): ..." or a kind word, ": " and the cause.
    std::string description() const;

    // The message was written in full but no answer says whether the server took it (time ran
    // out, the connection broke, the answer made no sense): the mail may be out.
    bool leaves_delivery_unknown() const { return step == SmtpStep::EndOfData && !code; }

    bool operator==(SmtpFailure const&) const = default;
};

template<typename T>
using SmtpResult = Outcome<T, SmtpFailure>;

struct SmtpDone { };

MailError mail_error_from_smtp(SmtpFailure const& failure);
inline Error to_error(SmtpFailure const& failure) { return to_error(mail_error_from_smtp(failure)); }

}
