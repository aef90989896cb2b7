#pragma once

// An approved email as the message that SMTP sends and the Sent folder keeps.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "mail/addr_spec.h"
#include "mail/mail_config.h"
#include "mail/mail_error.h"
#include "platform/system.h"

namespace welkinor {

struct OutgoingEmail {
    std::string to;
    std::string subject;
    std::string body;
    // Message ids of the thread, oldest first.
    std::vector<std::string> references;
    // The id of the message answered; present only for a reply.
    std::optional<std::string> in_reply_to;
};

struct BuiltMessage {
    // The envelope SMTP takes from the message: the From address and the single To address.
    AddrSpec from;
    AddrSpec to;
    // The complete message with CR LF line ends and only 7-bit bytes, ready for DATA as it is
    // (dot-stuffing aside) and for APPEND to the Sent folder.
    std::string bytes;
};

// Builds the message with From, To, Subject, Message-ID, In-Reply-To and References (replies
// only), Date (`now`, in UTC), MIME-Version and a text/plain UTF-8 body in 7bit, quoted-printable
// or base64. Refusals are OtherError with the sentence the person sees.
MailResult<BuiltMessage> build_email_message(Mailbox const& mailbox, OutgoingEmail const& email,
    std::string_view message_id, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The single recipient of an outgoing email: `to` put on one line, or the sentence the person sees
// when mail cannot go to it.
Result<AddrSpec> outgoing_recipient(std::string_view to);

// Splits at runs of Unicode white space (line breaks included) and joins the pieces with one
// space: the text on one line, trimmed.
std::string collapse_whitespace(std::string_view text);

// A message id in one pair of angle brackets, on one line, whatever brackets and white space it
// came with.
std::string angle_wrap(std::string_view id);

// "<" 24 lowercase hex digits from the random source ".welkinor@" domain ">", the domain being
// the text after the last "@" of the mailbox address ("welkinor.local" without one).
Result<std::string> new_message_id(std::string_view mailbox_address, RandomSource const& random = system_random);

}
