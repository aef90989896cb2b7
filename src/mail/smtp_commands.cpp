/*
 * Builds the exact bytes the SMTP client writes. smtp_command joins a verb and its arguments and
 * refuses any argument with CR or LF, and the EHLO, MAIL and RCPT builders all go through it.
 * smtp_auth_exchange pairs each mechanism with its AUTH line and its answers to 334 challenges,
 * encoding credentials with base64_encode. dot_stuffed_data prepares a message body for DATA.
 */
#include "mail/smtp_commands.h"

#include <algorithm>

#include <openssl/evp.h>

namespace welkinor {

std::string_view smtp_mechanism_name(SmtpMechanism mechanism)
{
    switch (mechanism) {
    case SmtpMechanism::Plain:
        return "PLAIN";
    case SmtpMechanism::Login:
        return "LOGIN";
    case SmtpMechanism::XOAuth2:
        return "XOAUTH2";
    }
    // Reached only for a value outside the three named mechanisms.
    return "PLAIN";
}

std::optional<SmtpMechanism> choose_smtp_mechanism(std::span<SmtpMechanism const> preference,
    SmtpExtensions const& offered)
{
    // The order comes from the caller's list, not the server's: with the preference Login then
    // Plain, and a server offering PLAIN and LOGIN, Login is chosen.
    auto const found = std::find_if(preference.begin(), preference.end(),
        [&](SmtpMechanism mechanism) { return offered.offers_mechanism(smtp_mechanism_name(mechanism)); });
    if (found == preference.end())
        return std::nullopt;
    return *found;
}

Result<std::string> smtp_command(std::string_view verb, std::initializer_list<std::string_view> arguments)
{
    std::string line(verb);
    for (auto argument : arguments) {
        // The text of the argument stays out of the error: it may be a secret.
        if (argument.find_first_of("\r\n") != std::string_view::npos)
            return Error { "a command argument holds a line break" };
        line += ' ';
        line += argument;
    }
    line += "\r\n";
    return line;
}

Result<std::string> ehlo_command(std::string_view client_name)
{
    return smtp_command("EHLO", { client_name });
}

Result<std::string> mail_from_command(std::string_view address)
{
    // The address is wrapped before the check, so a line break inside it still makes smtp_command
    // fail.
    return smtp_command("MAIL", { "FROM:<" + std::string(address) + ">" });
}

Result<std::string> rcpt_to_command(std::string_view address)
{
    return smtp_command("RCPT", { "TO:<" + std::string(address) + ">" });
}

std::string base64_encode(std::string_view bytes)
{
    // Four output characters per started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock writes: 5 bytes need 8 characters and a buffer of 9.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    auto const written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
        reinterpret_cast<unsigned char const*>(bytes.data()), static_cast<int>(bytes.size()));
    // Dropping the NUL leaves only the encoded text.
    out.resize(static_cast<std::size_t>(written));
    return out;
}

std::string xoauth2_initial_response(std::string_view user, std::string_view token)
{
    std::string response = "user=";
    response += user;
    response += "\x01" "auth=Bearer ";
    response += token;
    response += "\x01\x01";
    return response;
}

SmtpAuthExchange smtp_auth_exchange(SmtpMechanism mechanism, std::string_view user, std::string_view secret)
{
    switch (mechanism) {
    case SmtpMechanism::Plain: {
        std::string credentials;
        // PLAIN credentials are an empty authorization name, NUL, user, NUL, secret.
        credentials += '\0';
        credentials += user;
        credentials += '\0';
        credentials += secret;
        return { "AUTH PLAIN " + base64_encode(credentials) + "\r\n", {} };
    }
    case SmtpMechanism::Login:
        return { "AUTH LOGIN\r\n", { base64_encode(user) + "\r\n", base64_encode(secret) + "\r\n" } };
    case SmtpMechanism::XOAuth2:
        // A refused token comes back as a 334 carrying the server's reason; the empty response
        // asks for the final error reply.
        return { "AUTH XOAUTH2 " + base64_encode(xoauth2_initial_response(user, secret)) + "\r\n", { "\r\n" } };
    }
    // An unknown mechanism gives an empty command and no responses.
    return {};
}

std::string dot_stuffed_data(std::string_view message)
{
    std::string out;
    out.reserve(message.size() + message.size() / 64 + 8);
    bool line_start = true;
    for (std::size_t i = 0; i < message.size(); ++i) {
        char const c = message[i];
        // A CR directly followed by LF is taken as one line end, and a lone CR or LF also becomes
        // CR LF. Trace: "a\n.b" gives "a\r\n..b\r\n.\r\n".
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n')
                ++i;
            out += "\r\n";
            line_start = true;
            continue;
        }
        if (line_start && c == '.')
            out += '.';
        out += c;
        line_start = false;
    }
    // An empty message skips this and yields only ".\r\n".
    if (!line_start)
        out += "\r\n";
    out += ".\r\n";
    return out;
}

}
