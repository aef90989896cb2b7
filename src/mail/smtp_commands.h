#pragma once

// The lines the SMTP client writes: commands, sign-in responses and the DATA body. Every
// builder refuses an argument holding CR or LF, so no outside text can end a command early
// and start another one.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "mail/smtp_reply.h"

namespace welkinor {

enum class SmtpMechanism : unsigned char {
    Plain,
    Login,
    XOAuth2,
};

// "PLAIN", "LOGIN", "XOAUTH2": the names servers announce.
std::string_view smtp_mechanism_name(SmtpMechanism mechanism);

// The first mechanism of `preference` that the server offers, or nothing.
std::optional<SmtpMechanism> choose_smtp_mechanism(std::span<SmtpMechanism const> preference,
    SmtpExtensions const& offered);

// `verb` alone, or `verb` and the arguments separated by spaces, ending in CR LF.
Result<std::string> smtp_command(std::string_view verb, std::initializer_list<std::string_view> arguments = {});

Result<std::string> ehlo_command(std::string_view client_name);
Result<std::string> mail_from_command(std::string_view address);
Result<std::string> rcpt_to_command(std::string_view address);

// The sign-in exchange of one mechanism: the AUTH command, then the responses to send, one per
// 334 challenge, in order. Base64 never holds CR or LF, so secrets pass no further check.
struct SmtpAuthExchange {
    std::string command;
    std::vector<std::string> responses;
};
SmtpAuthExchange smtp_auth_exchange(SmtpMechanism mechanism, std::string_view user, std::string_view secret);

// The XOAUTH2 initial response before base64: "user=" user ^A "auth=Bearer " token ^A ^A.
std::string xoauth2_initial_response(std::string_view user, std::string_view token);

std::string base64_encode(std::string_view bytes);

// The message as DATA transmits it: every line end (CR LF, a bare LF or a bare CR) written as
// CR LF, a "." doubled at the start of every line, a final line end added when missing, and
// the closing ".".
std::string dot_stuffed_data(std::string_view message);

}
