#pragma once

// Reading what an SMTP server answers: replies of one or more lines, and the extensions an
// EHLO reply announces. Pure functions over text, so the same code serves the client and the
// fuzzer.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace welkinor {

struct SmtpReply {
    // Three digits, the first 2 to 5.
    int code { 0 };
    // The text of each line after the code and its separator, in order.
    std::vector<std::string> lines;

    // The lines joined with single spaces: the form shown inside an error text.
    std::string text() const;
    bool is_positive_completion() const { return code / 100 == 2; }
    bool is_intermediate() const { return code / 100 == 3; }
};

// Collects the lines of one reply. Each call gives one line without its line end.
class SmtpReplyReader {
public:
    // A line longer than this, or more lines than `max_lines`, makes the reply unreadable:
    // a server must not make us hold an unbounded answer.
    static constexpr std::size_t max_line_length = 4096;
    static constexpr std::size_t max_lines = 512;

    // The whole reply after its last line, nothing while more lines are due, or the reason the
    // line cannot belong to a reply. After a complete reply or an error the reader starts anew.
    Result<std::optional<SmtpReply>> add_line(std::string_view line);

    bool in_progress() const { return !m_lines.empty(); }

private:
    int m_code { 0 };
    std::vector<std::string> m_lines;
};

// What an EHLO reply offers. Keywords and mechanisms are kept in upper case.
struct SmtpExtensions {
    bool starttls { false };
    std::vector<std::string> auth_mechanisms;

    bool offers_mechanism(std::string_view name) const;
};

// Reads the extension lines (every line after the first). Both "AUTH PLAIN LOGIN" and the
// older "AUTH=PLAIN LOGIN" form add mechanisms; a mechanism named twice is kept once.
SmtpExtensions parse_ehlo_reply(SmtpReply const& reply);

// Splits `bytes` into lines (LF ends a line, a CR before it is dropped) and reads the complete
// replies in order. An unfinished last reply is left out; the first unreadable line ends
// the reading with its error.
Result<std::vector<SmtpReply>> parse_smtp_replies(std::string_view bytes);

}
