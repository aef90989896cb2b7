/*
 * Parses SMTP server replies and EHLO extension lists from plain text. SmtpReplyReader takes one
 * line at a time and keeps the shared code and each line's text until a line without "-" after its
 * code ends the reply. It clears itself on any error. parse_smtp_replies cuts a byte buffer into
 * lines and feeds that reader. parse_ehlo_reply reads a finished EHLO reply into SmtpExtensions,
 * whose upper-case mechanism list also answers offers_mechanism.
 */
#include "mail/smtp_reply.h"

#include <algorithm>

#include "core/text.h"

namespace welkinor {

namespace {

bool is_digit(char c)
{
    // A plain range test, so the result does not depend on the locale.
    return c >= '0' && c <= '9';
}

// Mechanism and keyword names are ASCII by definition.
using text::ascii_upper;

std::vector<std::string_view> split_words(std::string_view text)
{
    std::vector<std::string_view> words;
    std::size_t at = 0;
    // Runs of spaces and tabs separate words and yield no empty words: " AUTH  PLAIN " gives AUTH
    // and PLAIN.
    while (at < text.size()) {
        auto const start = text.find_first_not_of(" \t", at);
        if (start == std::string_view::npos)
            break;
        auto end = text.find_first_of(" \t", start);
        if (end == std::string_view::npos)
            end = text.size();
        words.push_back(text.substr(start, end - start));
        at = end;
    }
    return words;
}

}

std::string SmtpReply::text() const
{
    std::string joined;
    for (auto const& line : lines) {
        // Lines that are blank after trimming are skipped, so no double spaces appear.
        auto const piece = text::trim(line);
        if (piece.empty())
            continue;
        if (!joined.empty())
            joined += ' ';
        joined += piece;
    }
    return joined;
}

Result<std::optional<SmtpReply>> SmtpReplyReader::add_line(std::string_view line)
{
    auto fail = [this](std::string_view reason) -> Result<std::optional<SmtpReply>> {
        // Clearing here lets the next line start a new reply after a refused one.
        m_lines.clear();
        return Error { std::string(reason) };
    };
    if (line.size() > max_line_length)
        return fail("a reply line is too long");
    if (line.size() < 3 || !is_digit(line[0]) || !is_digit(line[1]) || !is_digit(line[2]) || line[0] < '2'
        || line[0] > '5')
        return fail("a reply line does not begin with a three-digit code");
    if (line.size() > 3 && line[3] != ' ' && line[3] != '-')
        return fail("a reply line has no separator after its code");

    // The first digit was checked to be 2 to 5 above, so the code lies between 200 and 599.
    int const code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    if (!m_lines.empty() && code != m_code)
        return fail("the lines of a reply carry different codes");
    if (m_lines.size() >= max_lines)
        return fail("a reply has too many lines");

    m_code = code;
    // A bare "250" or "250 " gives an empty text, while "250-SIZE 100" keeps "SIZE 100".
    m_lines.emplace_back(line.size() > 4 ? line.substr(4) : std::string_view {});
    bool const continues = line.size() > 3 && line[3] == '-';
    if (continues)
        return std::optional<SmtpReply> {};

    // Example: "250-hello" then "250 OK" returns code 250 with the lines hello and OK.
    SmtpReply reply { m_code, std::move(m_lines) };
    m_lines.clear();
    return std::optional<SmtpReply> { std::move(reply) };
}

bool SmtpExtensions::offers_mechanism(std::string_view name) const
{
    return std::find(auth_mechanisms.begin(), auth_mechanisms.end(), ascii_upper(name)) != auth_mechanisms.end();
}

SmtpExtensions parse_ehlo_reply(SmtpReply const& reply)
{
    SmtpExtensions extensions;
    // The first line is the server's name and greeting, never an extension.
    for (std::size_t i = 1; i < reply.lines.size(); ++i) {
        std::string_view line = reply.lines[i];
        std::vector<std::string_view> words;
        std::string keyword;
        // The old form has no space after AUTH, so word splitting would not yield the keyword
        // AUTH.
        if (line.size() >= 5 && ascii_upper(line.substr(0, 5)) == "AUTH=") {
            keyword = "AUTH";
            words = split_words(line.substr(5));
        } else {
            words = split_words(line);
            if (words.empty())
                continue;
            keyword = ascii_upper(words.front());
            words.erase(words.begin());
        }
        if (keyword == "STARTTLS") {
            extensions.starttls = true;
        } else if (keyword == "AUTH") {
            for (auto word : words) {
                auto mechanism = ascii_upper(word);
                // Mechanisms are upper-cased before the duplicate check, so plain and PLAIN count
                // once.
                if (!extensions.offers_mechanism(mechanism))
                    extensions.auth_mechanisms.push_back(std::move(mechanism));
            }
        }
    }
    return extensions;
}

Result<std::vector<SmtpReply>> parse_smtp_replies(std::string_view bytes)
{
    std::vector<SmtpReply> replies;
    SmtpReplyReader reader;
    std::size_t at = 0;
    while (at < bytes.size()) {
        auto const end = bytes.find('\n', at);
        // Bytes after the last LF form an unfinished line and are not read.
        if (end == std::string_view::npos)
            break;
        auto line = bytes.substr(at, end - at);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        at = end + 1;
        auto reply = TRY(reader.add_line(line));
        if (reply)
            replies.push_back(std::move(*reply));
    }
    return replies;
}

}
