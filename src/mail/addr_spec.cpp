/*
 * Validates one mailbox address in stages. It checks length and characters over the whole text,
 * then splits at the "@" ending the local part, then checks the local part as a dot-atom or quoted
 * string. Last it checks the domain as a host name or bracketed address literal. Each stage
 * returns its first problem, so the error names one fault. The accepted parts are copied out
 * exactly as written, with quotes, escapes and brackets.
 */
#include "mail/addr_spec.h"

#include <arpa/inet.h>

#include <array>

namespace welkinor {

namespace {

constexpr std::size_t local_part_max_length = 64;
constexpr std::size_t label_max_length = 63;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// RFC 5322 atext.
bool is_atext(char c)
{
    static constexpr std::string_view specials = "!#$%&'*+-/=?^_`{|}~";
    return is_alpha(c) || is_digit(c) || specials.find(c) != std::string_view::npos;
}

// Printable ASCII other than the quote and the backslash (RFC 5321 qtextSMTP).
bool is_qtext(char c) { return c >= 32 && c <= 126 && c != '"' && c != '\\'; }

Result<void> check_dot_atom(std::string_view local)
{
    // Starting as if after a dot makes a leading dot fail like a doubled one: ".a" and "a..b" both
    // give the empty-piece error.
    bool previous_dot = true;
    for (char const c : local) {
        if (c == '.') {
            if (previous_dot)
                return Error { "the local part has an empty piece between dots" };
            previous_dot = true;
        } else if (is_atext(c)) {
            previous_dot = false;
        } else {
            return Error::format("the local part may not hold '{}' outside quotes", c);
        }
    }
    if (previous_dot)
        return Error { "the local part ends with a dot" };
    return ok();
}

Result<void> check_quoted(std::string_view local)
{
    // Called only when the first byte is a quote, so a lone quote (size 1) counts as unclosed.
    if (local.size() < 2 || local.back() != '"')
        return Error { "the quoted local part is not closed" };
    auto const inner = local.substr(1, local.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
        char const c = inner[i];
        if (c == '\\') {
            // An escape consumes the next byte, so an escaped quote or backslash is allowed
            // inside. A backslash as the last inner byte fails, as in a quoted part whose closing
            // quote is escaped.
            if (i + 1 >= inner.size() || inner[i + 1] < 32 || inner[i + 1] > 126)
                return Error { "the quoted local part has a backslash without a printable character after it" };
            ++i;
        } else if (!is_qtext(c)) {
            return Error { "the quoted local part holds a character that must not be there" };
        }
    }
    return ok();
}

Result<void> check_host_name(std::string_view domain)
{
    std::size_t start = 0;
    while (true) {
        // Labels are cut at each dot, so a leading, trailing or doubled dot yields an empty label.
        auto end = domain.find('.', start);
        if (end == std::string_view::npos)
            end = domain.size();
        auto const label = domain.substr(start, end - start);
        if (label.empty())
            return Error { "the domain has an empty label" };
        if (label.size() > label_max_length)
            return Error { "a label of the domain is longer than 63 characters" };
        for (char const c : label) {
            if (!is_alpha(c) && !is_digit(c) && c != '-')
                return Error::format("the domain may not hold '{}'", c);
        }
        if (label.front() == '-' || label.back() == '-')
            return Error { "a label of the domain starts or ends with a hyphen" };
        if (end == domain.size())
            return ok();
        start = end + 1;
    }
}

Result<void> check_address_literal(std::string_view literal)
{
    // The brackets are dropped and the rest copied, because inet_pton needs a zero-terminated
    // string. With AF_INET it accepts only four dotted decimal parts, so "[192.0.2]" fails.
    auto const inner = std::string(literal.substr(1, literal.size() - 2));
    std::array<unsigned char, 16> buffer {};
    if (inner.starts_with("IPv6:")) {
        if (inet_pton(AF_INET6, inner.c_str() + 5, buffer.data()) == 1)
            return ok();
        return Error { "the address literal is not an IPv6 address" };
    }
    if (inet_pton(AF_INET, inner.c_str(), buffer.data()) == 1)
        return ok();
    return Error { "the address literal is not an IPv4 address" };
}

}

Result<AddrSpec> parse_addr_spec(std::string_view text)
{
    if (text.empty())
        return Error { "the address is empty" };
    if (text.size() > addr_spec_max_length)
        return Error { "the address is longer than 254 characters" };
    for (char const c : text) {
        auto const byte = static_cast<unsigned char>(c);
        if (byte < 32 || byte > 126)
            return Error { "the address holds a control or non-ASCII character" };
    }

    // The local part ends at the first "@" outside quotes.
    std::size_t at = std::string_view::npos;
    // In a quoted local part the scan skips each escaped byte and stops at the first unescaped
    // quote. The "@" must follow that quote directly, so an unclosed quote or text after it means
    // no "@" is found.
    if (text.front() == '"') {
        for (std::size_t i = 1; i < text.size(); ++i) {
            if (text[i] == '\\') {
                ++i;
            } else if (text[i] == '"') {
                at = i + 1 < text.size() && text[i + 1] == '@' ? i + 1 : std::string_view::npos;
                break;
            }
        }
    } else {
        // Outside quotes the first "@" splits, so in "a@b@c" the domain "b@c" later fails on the
        // "@".
        at = text.find('@');
    }
    if (at == std::string_view::npos)
        return Error { "the address has no '@' after its local part" };

    auto const local = text.substr(0, at);
    auto const domain = text.substr(at + 1);
    if (local.empty())
        return Error { "the local part is empty" };
    if (local.size() > local_part_max_length)
        return Error { "the local part is longer than 64 characters" };
    // The first byte chooses the rules; the quoted check then also requires a closing quote at the
    // end.
    TRY(local.front() == '"' ? check_quoted(local) : check_dot_atom(local));

    if (domain.empty())
        return Error { "the domain is empty" };
    // A domain starting with "[" must end with "]". Any other domain goes to the host-name rules,
    // where brackets are not allowed.
    if (domain.front() == '[') {
        if (domain.back() != ']')
            return Error { "the address literal is not closed" };
        TRY(check_address_literal(domain));
    } else {
        TRY(check_host_name(domain));
    }
    return AddrSpec { std::string(local), std::string(domain) };
}

}
