/*
 * Parses one IMAP server response into an ImapResponse. The line is split into a tag ('*' for
 * untagged, '+' for a continuation), an optional message number and an upper-cased keyword. What
 * follows is read either as a status part (a bracketed code and text) or as a sequence of
 * ImapValue items read by Reader. Reader walks a string_view with a single forward position,
 * recursing into parenthesised lists up to max_list_depth and dispatching on each value's first
 * character. Literals are read inline after their {n} announcement, or, for an ImapRawResponse,
 * moved in order out of its separate literal list instead of being copied.
 */
#include "mail/imap_response.h"

#include <charconv>
#include <limits>

#include "core/text.h"

namespace welkinor {

namespace {

// Deep enough for any real BODYSTRUCTURE, shallow enough that hostile nesting cannot exhaust
// the stack.
constexpr int max_list_depth = 64;

// ASCII-only upper-casing, so comparisons never depend on the locale; bytes outside a-z pass
// through unchanged.
char upper_char(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Parses an unsigned decimal that must fill all of digits: "123" gives 123, while "12a", "-5" and
// "" give nothing. A number too large for 64 bits saturates to the maximum instead of failing, so
// an enormous literal size still reaches the size limits as an oversized value rather than as a
// parse error.
std::optional<std::uint64_t> parse_decimal(std::string_view digits)
{
    if (digits.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    auto const [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Checked before the error code, because on overflow from_chars still consumes every digit and
    // points end past them.
    if (end != digits.data() + digits.size())
        return std::nullopt;
    if (error == std::errc::result_out_of_range)
        return std::numeric_limits<std::uint64_t>::max();
    if (error != std::errc {})
        return std::nullopt;
    return value;
}

// A cursor over one response's bytes. peek requires !at_end(), and every caller checks that first.
class Reader {
public:
    explicit Reader(std::string_view bytes, std::vector<std::string>* literals = nullptr)
        : m_bytes(bytes)
        , m_literals(literals)
    {
    }

    bool at_end() const { return m_position >= m_bytes.size(); }
    char peek() const { return m_bytes[m_position]; }
    std::string_view rest() const { return m_bytes.substr(m_position); }
    void skip(std::size_t count) { m_position += count; }

    void skip_spaces()
    {
        while (!at_end() && peek() == ' ')
            ++m_position;
    }

    // Up to the next space (or the end).
    std::string_view word()
    {
        auto const start = m_position;
        while (!at_end() && peek() != ' ')
            ++m_position;
        return m_bytes.substr(start, m_position - start);
    }

    // Reads values until closing, which is ')' for a list or '\0' for the top level, where only
    // the end of the bytes stops it. Running out of bytes inside a list is an error, so (A B fails
    // while A B gives two atoms.
    Result<std::vector<ImapValue>> values(int depth, char closing)
    {
        std::vector<ImapValue> result;
        for (;;) {
            skip_spaces();
            if (at_end()) {
                if (closing != '\0')
                    return Error { "a list is not closed" };
                return result;
            }
            if (peek() == closing) {
                ++m_position;
                return result;
            }
            auto value = TRY(this->value(depth));
            result.push_back(std::move(value));
        }
    }

private:
    // Chooses the kind from the first byte: '(' is a list, '"' is quoted, '{' is a literal, and
    // anything else is an atom. A stray ')' can only reach here outside any list, because values
    // consumes a list's own ')' before calling this.
    Result<ImapValue> value(int depth)
    {
        char const c = peek();
        if (c == '(') {
            // depth counts the open lists, so the 65th nested '(' fails; this bounds the recursion
            // between values and value.
            if (depth >= max_list_depth)
                return Error { "lists nested too deeply" };
            ++m_position;
            auto items = TRY(values(depth + 1, ')'));
            return ImapValue { ImapValue::Kind::List, {}, std::move(items) };
        }
        if (c == '"')
            return quoted();
        if (c == '{')
            return literal();
        if (c == ')')
            return Error { "an unexpected ')'" };
        return atom();
    }

    // Reads a quoted string from its opening quote and unescapes it. A backslash keeps the next
    // byte whatever it is, so a\"b inside quotes gives a"b. A backslash as the last byte, or
    // running out of bytes, leaves the string unclosed.
    Result<ImapValue> quoted()
    {
        ++m_position;
        std::string text;
        while (!at_end()) {
            char c = peek();
            ++m_position;
            if (c == '"')
                return ImapValue { ImapValue::Kind::String, std::move(text), {} };
            if (c == '\r' || c == '\n')
                return Error { "a line break inside a quoted string" };
            if (c == '\\') {
                if (at_end())
                    break;
                c = peek();
                ++m_position;
            }
            text.push_back(c);
        }
        return Error { "a quoted string is not closed" };
    }

    // Reads {n} or {n+}, a line end, then the literal itself. With m_literals set, the next
    // kept-aside string must have exactly n bytes and is moved out. Otherwise the n bytes after
    // the line end are copied from the buffer: {5}\r\nhello gives hello and leaves the position
    // just past the o.
    Result<ImapValue> literal()
    {
        auto const close = m_bytes.find('}', m_position);
        if (close == std::string_view::npos)
            return Error { "a literal size is not closed" };
        // m_position is still on the '{', so the digits lie strictly between it and close.
        auto digits = m_bytes.substr(m_position + 1, close - m_position - 1);
        if (!digits.empty() && digits.back() == '+')
            digits.remove_suffix(1);
        auto const size = parse_decimal(digits);
        if (!size)
            return Error { "a literal size is not a number" };
        m_position = close + 1;
        // A bare LF is accepted as well as CRLF.
        if (rest().substr(0, 2) == "\r\n")
            m_position += 2;
        else if (rest().substr(0, 1) == "\n")
            m_position += 1;
        else
            return Error { "a literal size is not followed by a line end" };
        if (m_literals) {
            if (m_next_literal >= m_literals->size() || (*m_literals)[m_next_literal].size() != *size)
                return Error { "a literal is shorter than announced" };
            return ImapValue { ImapValue::Kind::String, std::move((*m_literals)[m_next_literal++]), {} };
        }
        // Written as a subtraction so that a saturated size cannot overflow the bound check.
        if (*size > m_bytes.size() - m_position)
            return Error { "a literal is shorter than announced" };
        std::string text(m_bytes.substr(m_position, *size));
        m_position += *size;
        return ImapValue { ImapValue::Kind::String, std::move(text), {} };
    }

    // Reads up to a delimiter. NIL in any case becomes Kind::Nil; everything else, such as
    // numbers, flags and fetch item names, stays an atom.
    Result<ImapValue> atom()
    {
        auto const start = m_position;
        while (!at_end()) {
            char const c = peek();
            if (c == ' ' || c == '(' || c == ')' || c == '"' || c == '{' || c == '\r' || c == '\n')
                break;
            if (c == '[') {
                // A section such as BODY[HEADER.FIELDS (FROM TO)] holds spaces and parentheses.
                auto const close = m_bytes.find(']', m_position);
                if (close == std::string_view::npos)
                    return Error { "a section is not closed" };
                // Bytes after the ']' continue the same atom, so a partial fetch name such as
                // BODY[]<0> stays whole.
                m_position = close + 1;
                continue;
            }
            ++m_position;
        }
        // Reached only when the first byte is one that value does not dispatch and atom stops on
        // at once, such as CR or LF.
        if (m_position == start)
            return Error { "an unexpected character" };
        auto text = m_bytes.substr(start, m_position - start);
        if (ascii_equal_ignoring_case(text, "NIL"))
            return ImapValue { ImapValue::Kind::Nil, {}, {} };
        return ImapValue { ImapValue::Kind::Atom, std::string(text), {} };
    }

    std::string_view m_bytes;
    std::size_t m_position { 0 };
    // Set when the literals' bytes are kept aside (ImapRawResponse), else they are inline.
    std::vector<std::string>* m_literals { nullptr };
    // Index of the next kept-aside literal; literals are taken in the order their announcements
    // appear.
    std::size_t m_next_literal { 0 };
};

bool is_status_word(std::string_view keyword)
{
    return keyword == "OK" || keyword == "NO" || keyword == "BAD" || keyword == "BYE" || keyword == "PREAUTH";
}

// Fills code and text for a status response. An optional [code] may come first: [UIDNEXT 42] Ready
// gives the code UIDNEXT 42 and the text Ready. The code ends at the first ']', and the text must
// stay on one line.
Result<void> read_status(Reader& reader, ImapResponse& response)
{
    reader.skip_spaces();
    if (!reader.at_end() && reader.peek() == '[') {
        auto const rest = reader.rest();
        auto const close = rest.find(']');
        if (close == std::string_view::npos)
            return Error { "a response code is not closed" };
        response.code = std::string(rest.substr(1, close - 1));
        reader.skip(close + 1);
        if (!reader.at_end() && reader.peek() == ' ')
            reader.skip(1);
    }
    auto text = reader.rest();
    if (text.find_first_of("\r\n") != std::string_view::npos)
        return Error { "a line break inside a status text" };
    response.text = std::string(text);
    return ok();
}

}

// Unequal lengths fail at once; otherwise nil and NIL compare equal.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (upper_char(a[i]) != upper_char(b[i]))
            return false;
    }
    return true;
}

bool ImapValue::is_atom(std::string_view word) const { return kind == Kind::Atom && ascii_equal_ignoring_case(text, word); }

// Only atoms count, so a quoted "5" is not a number. 4294967295 fits; 4294967296, or anything
// saturated by parse_decimal, gives nothing.
std::optional<std::uint32_t> ImapValue::number() const
{
    if (kind != Kind::Atom)
        return std::nullopt;
    auto const value = parse_decimal(text);
    if (!value || *value > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

bool ImapResponse::is_status() const { return is_status_word(keyword); }

// Looks only at the last '{' of a line that ends in '}': for * 1 FETCH (BODY[] {123} the digits
// are 123. Every remaining byte must be a digit, so {12a} or {} announce nothing and the line is
// taken as complete.
std::optional<std::uint64_t> imap_literal_at_end(std::string_view line)
{
    if (line.empty() || line.back() != '}')
        return std::nullopt;
    auto const open = line.rfind('{');
    if (open == std::string_view::npos)
        return std::nullopt;
    // The length drops both braces: for {5} at offset 0 of a 3-byte line it is 3 - 0 - 2 = 1.
    auto digits = line.substr(open + 1, line.size() - open - 2);
    if (!digits.empty() && digits.back() == '+')
        digits.remove_suffix(1);
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    return parse_decimal(digits);
}

namespace {

Result<ImapResponse> parse_response(std::string_view bytes, std::vector<std::string>* literals)
{
    // A response read by the session comes without its final line end; its text may end in the
    // line end of a literal's announcement, which belongs to it.
    if (!literals && bytes.ends_with("\r\n"))
        bytes.remove_suffix(2);
    else if (!literals && bytes.ends_with('\n'))
        bytes.remove_suffix(1);

    ImapResponse response;
    Reader reader(bytes, literals);
    if (reader.at_end())
        return Error { "an empty response" };

    // A continuation's text is kept as it is, after one leading space is dropped; AUTHENTICATE
    // reads its base64 challenge from here.
    if (reader.peek() == '+') {
        reader.skip(1);
        if (!reader.at_end() && reader.peek() == ' ')
            reader.skip(1);
        response.kind = ImapResponse::Kind::Continuation;
        response.text = std::string(reader.rest());
        return response;
    }

    auto const first = reader.word();
    if (first.empty())
        return Error { "a response without a tag" };
    if (first == "*") {
        response.kind = ImapResponse::Kind::Untagged;
    } else {
        response.kind = ImapResponse::Kind::Tagged;
        response.tag = std::string(first);
    }
    reader.skip_spaces();
    auto keyword = reader.word();
    // A leading digit marks a message number: * 12 EXISTS gives number 12 and keyword EXISTS. A
    // number over 32 bits fails the whole response.
    if (response.kind == ImapResponse::Kind::Untagged && !keyword.empty() && keyword[0] >= '0' && keyword[0] <= '9') {
        auto const number = ImapValue { ImapValue::Kind::Atom, std::string(keyword), {} }.number();
        if (!number)
            return Error { "a message number out of range" };
        response.number = number;
        reader.skip_spaces();
        keyword = reader.word();
    }
    if (keyword.empty())
        return Error { "a response without a keyword" };
    response.keyword = text::ascii_upper(keyword);

    // A tagged response must be a final status, so any other keyword is an error rather than data.
    if (response.kind == ImapResponse::Kind::Tagged) {
        if (response.keyword != "OK" && response.keyword != "NO" && response.keyword != "BAD")
            return Error::format("a tagged response with the status '{}'", keyword);
        TRY(read_status(reader, response));
        return response;
    }
    // A numbered untagged answer always goes to data, even with a status keyword. Only an
    // unnumbered OK, NO, BAD, BYE or PREAUTH gets a code and text.
    if (!response.number && response.is_status()) {
        TRY(read_status(reader, response));
        return response;
    }
    response.data = TRY(reader.values(0, '\0'));
    return response;
}

}

Result<ImapResponse> parse_imap_response(std::string_view bytes) { return parse_response(bytes, nullptr); }

// Takes the raw response by value so its literal strings can be moved into the values it returns.
Result<ImapResponse> parse_imap_response(ImapRawResponse raw) { return parse_response(raw.text, &raw.literals); }

}
