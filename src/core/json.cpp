/*
 * Turns JSON trees into text and text into trees, and reads trees into typed C++ fields with
 * faults that name a line and column. The writer walks a tree recursively and handles strings and
 * integers itself, leaving floats and other kinds to the library. The Parser is a
 * recursive-descent reader. It can refuse duplicate keys and limits nesting depth. For
 * parse_record it also builds a Span tree of byte offsets that parallels the value tree, plus a
 * table of line starts, both kept in a Document. Record pairs a value with its span. Callers first
 * declare fields through field, optional, word or custom, then call read(), which runs each
 * declared reader on the matching member and positions every fault through the Document.
 */
#include "core/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <stdlib.h>

#include "core/hex_digit.h"
#include "core/text.h"

namespace welkinor::json {

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

// Chosen per call by the dump functions and passed unchanged down the recursion.
enum class Layout {
    Compact,
    // Two spaces per level, "key": value, one member or element per line.
    Pretty,
};

// Appends `text` as a quoted JSON string to `out`. Plain bytes are copied in runs rather than one
// at a time.
void write_string(std::string_view text, std::string& out)
{
    // Valid UTF-8 the library writes as it is apart from the escapes below; where other text gets
    // U+FFFD is the library's own choice, so such text is left to it.
    if (!text::is_valid_utf8(text)) {
        // Ill-formed UTF-8 goes through the library's dump with the replace handler and
        // ensure_ascii off, so only this rare case pays for the library's per-byte work.
        out += Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
        return;
    }
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    // Start of the run of bytes not yet copied. Each escape first flushes the run before it, then
    // moves the start past the escaped byte.
    auto plain = text.begin();
    for (auto at = text.begin(); at != text.end(); ++at) {
        auto const unit = static_cast<unsigned char>(*at);
        // Every byte from 0x20 up passes unchanged, DEL and multi-byte UTF-8 units included; only
        // control bytes, the quote and the backslash are escaped.
        if (unit >= 0x20 && unit != '"' && unit != '\\')
            continue;
        out.append(plain, at);
        plain = at + 1;
        switch (unit) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            out += "\\u00";
            out += hex[unit >> 4];
            out += hex[unit & 0xf];
        }
    }
    // Flushes the run after the last escape, or the whole text when nothing needed escaping.
    out.append(plain, text.end());
    out += '"';
}

// The library's text, byte for byte, written without its serializer's per-byte escaping state
// machine, which cost more than reading the data behind the connector's longest answers.
// Floating-point numbers (and the library's own kinds) are still written by the library.
template<typename Value>
void write(Value const& value, Layout layout, std::size_t depth, std::string& out)
{
    // `depth` is the nesting level of `value` itself: members sit one level deeper and the closing
    // bracket at this level.
    auto const pretty = layout == Layout::Pretty;
    auto const open = [&](char bracket) {
        out += bracket;
        if (pretty)
            out += '\n';
    };
    // Writes the separator before every member but the first. In pretty layout it also indents by
    // (depth + 1) * 2 spaces, for example two spaces for a member of the top-level object.
    auto const next = [&](bool first) {
        if (!first)
            out += pretty ? ",\n" : ",";
        if (pretty)
            out.append((depth + 1) * 2, ' ');
    };
    // In pretty layout the closing bracket goes on its own line, indented to the container's
    // level, so nested containers line up with their key.
    auto const close = [&](char bracket) {
        if (pretty) {
            out += '\n';
            out.append(depth * 2, ' ');
        }
        out += bracket;
    };
    switch (value.type()) {
    case Value::value_t::object: {
        // Empty containers are written as "{}" or "[]" in both layouts, never split over lines.
        if (value.empty()) {
            out += "{}";
            return;
        }
        open('{');
        bool first = true;
        // Members come in the object container's own iteration order, so the two value types can
        // differ in key order.
        for (auto const& [key, member] : value.template get_ref<typename Value::object_t const&>()) {
            next(first);
            first = false;
            write_string(key, out);
            // The key is escaped like any string value.
            out += pretty ? ": " : ":";
            write(member, layout, depth + 1, out);
        }
        close('}');
        return;
    }
    case Value::value_t::array: {
        if (value.empty()) {
            out += "[]";
            return;
        }
        open('[');
        bool first = true;
        for (auto const& element : value) {
            next(first);
            first = false;
            write(element, layout, depth + 1, out);
        }
        close(']');
        return;
    }
    case Value::value_t::string: write_string(value.template get_ref<std::string const&>(), out); return;
    case Value::value_t::boolean: out += value.template get<bool>() ? "true" : "false"; return;
    case Value::value_t::null: out += "null"; return;
    // Integers are written here in decimal: signed values through int64 and unsigned values
    // through uint64, so neither loses digits.
    case Value::value_t::number_integer: out += std::to_string(value.template get<std::int64_t>()); return;
    case Value::value_t::number_unsigned: out += std::to_string(value.template get<std::uint64_t>()); return;
    // Floats, binary values and the library's other kinds go to the library's dump with the
    // replace handler.
    default: out += value.dump(-1, ' ', false, Value::error_handler_t::replace); return;
    }
}

// Starts at depth 0 with an empty buffer; a top-level scalar comes out as just its text.
template<typename Value>
std::string written(Value const& value, Layout layout)
{
    std::string out;
    write(value, layout, 0, out);
    return out;
}

}

std::string dump(Json const& value) { return written(value, Layout::Compact); }
std::string dump(OrderedJson const& value) { return written(value, Layout::Compact); }
// Pretty layout is offered only for Json, not for OrderedJson.
std::string dump_pretty(Json const& value) { return written(value, Layout::Pretty); }

// Gives text for a double that reads back to the same value. Non-finite values come out as "NaN",
// "inf" or "-inf", which are not JSON numbers.
std::string format_float(double value)
{
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";

    // to_chars in scientific form gives the shortest digits that read back exactly; they are
    // then laid out as plain decimals for moderate exponents and as "de±x" beyond them.
    char buffer[64];
    // 64 bytes is more than the longest scientific form of a double, sign and exponent included.
    auto const result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
    std::string out;
    // Sets the sign aside so that digits and exponent are worked on unsigned; -0.0 goes on to
    // "-0.0".
    if (scientific.front() == '-') {
        out += '-';
        scientific.remove_prefix(1);
    }
    auto const e = scientific.find('e');
    // Significant digits without the point, for example "1.2345e+02" gives "12345" and exponent 2.
    std::string digits;
    for (char c : scientific.substr(0, e)) {
        if (c != '.')
            digits += c;
    }
    int exponent = 0;
    auto const exponent_text = scientific.substr(e + 1);
    // from_chars takes a leading '-' but not a '+', so a '+' is skipped. "e-05" gives -5, since
    // the leading zero is read fine.
    std::from_chars(exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0),
        exponent_text.data() + exponent_text.size(), exponent);
    // Only zero has the single digit "0", written as "0.0" so it still reads as a float.
    if (digits == "0")
        return out + "0.0";

    auto const length = static_cast<int>(digits.size());
    auto const point = exponent + 1; // digits[0 .. point) stand before the decimal point
    // Whole numbers up to 16 digits before the point: 1024.0 has digits "1024" and point 4, giving
    // "1024.0"; 1e15 has point 16 and becomes a 1 with fifteen zeros and ".0". With point 17, 1e16
    // falls through to "1e16".
    if (point >= length && point <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(point - length), '0');
        out += ".0";
    } else if (point > 0 && point <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    } else if (point > -5 && point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else {
        out += digits.substr(0, 1);
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(point - 1);
    }
    return out;
}

namespace {

// A string as the fault texts quote it: in double quotes, with JSON escapes, and only its start
// when it is long.
std::string quote(std::string_view value)
{
    // Shortens the string through text::excerpt before escaping it, so even a long value gives a
    // short fault text.
    std::string out = "\"";
    for (char c : text::excerpt(value)) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20)
                out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
            else
                out += c;
        }
    }
    out += '"';
    return out;
}

}

// Names a value for fault texts in the form "invalid type: <this>, expected ...". Containers are
// named by kind only, never by their contents.
std::string describe(Json const& value)
{
    switch (value.type()) {
    case Json::value_t::null:
    // The library's discarded marker is reported like null.
    case Json::value_t::discarded:
        return "null";
    case Json::value_t::boolean:
        return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
        return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
        return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
        return fmt::format("floating point `{}`", format_float(value.get<double>()));
    case Json::value_t::string:
        return "string " + quote(value.get_ref<std::string const&>());
    case Json::value_t::array:
        return "sequence";
    case Json::value_t::object:
        return "map";
    case Json::value_t::binary:
        return "byte array";
    }
    // Reached only if the type holds a value outside the enumerators listed.
    return "null";
}

// ---------------------------------------------------------------------------------------------
// Reading text

namespace {

// Refuse faults on the second occurrence of a key in one object. LastWins keeps the value that
// comes later in the text.
enum class DuplicateKeys {
    Refuse,
    LastWins,
};

// Counted from 128 down the way the strict reader we match does: 127 levels are fine.
constexpr int max_depth = 128;

Position position_in(std::string_view text, std::size_t offset)
{
    offset = std::min(offset, text.size());
    auto const before = text.substr(0, offset);
    auto const line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
    auto const last_newline = before.rfind('\n');
    auto const column = last_newline == std::string_view::npos ? offset : offset - last_newline - 1;
    return { line, column };
}

Error with_position(std::string_view description, Position position)
{
    return Error::format("{} at line {} column {}", description, position.line, position.column);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads floating-point text the same way whatever the process locale says about decimal points.
double parse_double(std::string const& number, bool& overflow)
{
    // Made once and kept for the process. strtod_l with the C locale always takes '.' as the
    // decimal point.
    static locale_t const c_locale = newlocale(LC_ALL_MASK, "C", locale_t {});
    double const value = strtod_l(number.c_str(), nullptr, c_locale);
    // Only overflow to infinity is flagged. A value too small to hold rounds toward zero and is
    // accepted.
    overflow = std::isinf(value);
    return value;
}

// A recursive-descent reader. Faults are reported where a streaming reader would stand: after
// the bytes it has taken (`fault`), or on the byte it is looking at (`fault_at_peek`).
class Parser {
public:
    // The Parser views `text` without copying it, so the text must outlive the Parser. Each Parser
    // reads one document.
    Parser(std::string_view text, DuplicateKeys duplicates)
        : m_text(text)
        , m_duplicates(duplicates)
    {
    }

    // One value surrounded by optional white space. Anything else after it faults, at the column
    // of its first byte.
    Result<void> parse_document(Json& out, detail::Span* span)
    {
        TRY(parse_value(out, span));
        skip_white_space();
        if (m_index < m_text.size())
            return fault_at_peek("trailing characters");
        return ok();
    }

private:
    bool at_end() const { return m_index >= m_text.size(); }
    // Only called after at_end() has returned false.
    char peek() const { return m_text[m_index]; }

    // fault reports the offset past the bytes already taken. fault_at_peek counts the byte under
    // the cursor as taken, so its column is the 1-based column of the offending byte. For "[1,]"
    // the trailing comma is reported at column 4.
    Error fault(std::string_view description) const { return with_position(description, position_in(m_text, m_index)); }
    Error fault_at_peek(std::string_view description) const
    {
        return with_position(description, position_in(m_text, m_index + 1));
    }

    void skip_white_space()
    {
        // Only the four JSON white-space bytes; a vertical tab or a form feed ends the skip and
        // then faults as unexpected.
        while (!at_end() && (peek() == ' ' || peek() == '\n' || peek() == '\t' || peek() == '\r'))
            ++m_index;
    }

    // Reads one value of any kind into `out`. When `span` is given it records the byte range of
    // that value, with the ranges of its members or elements filled in by the nested calls.
    Result<void> parse_value(Json& out, detail::Span* span)
    {
        skip_white_space();
        if (at_end())
            return fault_at_peek("EOF while parsing a value");
        // The start is taken after the white space, so a span begins exactly at the value's first
        // byte.
        auto const start = m_index;
        switch (peek()) {
        case 'n':
            TRY(parse_word("null"));
            out = nullptr;
            break;
        case 't':
            TRY(parse_word("true"));
            out = true;
            break;
        case 'f':
            TRY(parse_word("false"));
            out = false;
            break;
        case '"': {
            // Steps over the opening quote, because parse_string begins after it.
            ++m_index;
            std::string value;
            TRY(parse_string(value));
            out = std::move(value);
            break;
        }
        case '[':
            TRY(parse_array(out, span));
            break;
        case '{':
            TRY(parse_object(out, span));
            break;
        // A number must start with '-' or a digit, so "+1" and ".5" fault as "expected value".
        default:
            if (peek() != '-' && !is_digit(peek()))
                return fault_at_peek("expected value");
            TRY(parse_number(out));
        }
        // Set only after a successful read; on a fault the span is left as it was.
        if (span) {
            span->start = start;
            span->end = m_index;
        }
        return ok();
    }

    // The switch has already matched the first letter, so checking starts at the second. "nul" at
    // the end of the text faults as EOF; "nulx" faults after the wrong byte.
    Result<void> parse_word(std::string_view word)
    {
        ++m_index;
        for (char expected : word.substr(1)) {
            if (at_end())
                return fault("EOF while parsing a value");
            if (m_text[m_index++] != expected)
                return fault("expected ident");
        }
        return ok();
    }

    // Depth is counted before the check, so with a limit of 128 the 128th nested container is
    // refused and 127 levels pass. The opening bracket is consumed only on success.
    Result<void> enter()
    {
        if (++m_depth >= max_depth)
            return fault_at_peek("recursion limit exceeded");
        ++m_index;
        return ok();
    }

    Result<void> parse_array(Json& out, detail::Span* span)
    {
        // The matching decrement happens only on success; after a fault the whole parse stops, so
        // the count no longer matters.
        TRY(enter());
        out = Json::array();
        for (bool first = true;; first = false) {
            skip_white_space();
            if (at_end())
                return fault_at_peek("EOF while parsing a list");
            if (peek() == ']') {
                ++m_index;
                break;
            }
            // After the first element, a comma must come before each further element.
            if (!first) {
                if (peek() != ',')
                    return fault_at_peek("expected `,` or `]`");
                ++m_index;
                skip_white_space();
                if (at_end())
                    return fault_at_peek("EOF while parsing a value");
                // "[1,]" faults at the ']' as a trailing comma, not as a missing value.
                if (peek() == ']')
                    return fault_at_peek("trailing comma");
            }
            // The pointer is into span->children. It is used only while this element is read,
            // before the next emplace_back on that vector could move it, and nested calls add only
            // to the child's own vectors.
            detail::Span* element_span = nullptr;
            if (span)
                element_span = &span->children.emplace_back();
            Json element;
            TRY(parse_value(element, element_span));
            out.push_back(std::move(element));
        }
        --m_depth;
        return ok();
    }

    Result<void> parse_object(Json& out, detail::Span* span)
    {
        TRY(enter());
        out = Json::object();
        for (bool first = true;; first = false) {
            skip_white_space();
            if (at_end())
                return fault_at_peek("EOF while parsing an object");
            if (peek() == '}') {
                ++m_index;
                break;
            }
            if (!first) {
                if (peek() != ',')
                    return fault_at_peek("expected `,` or `}`");
                ++m_index;
                skip_white_space();
                if (at_end())
                    return fault_at_peek("EOF while parsing a value");
                if (peek() == '}')
                    return fault_at_peek("trailing comma");
            }
            // Keys must be strings: "{1:2}" faults at the '1'.
            if (peek() != '"')
                return fault_at_peek("key must be a string");
            ++m_index;
            std::string key;
            TRY(parse_string(key));
            // Checked before the colon and value are read, so the fault column is just past the
            // repeated key's closing quote.
            if (m_duplicates == DuplicateKeys::Refuse && out.contains(key))
                return fault(fmt::format("duplicate field `{}`", text::excerpt(key)));

            skip_white_space();
            if (at_end())
                return fault_at_peek("EOF while parsing an object");
            if (peek() != ':')
                return fault_at_peek("expected `:`");
            ++m_index;

            detail::Span* member_span = nullptr;
            if (span) {
                // keys[i] belongs with children[i]. Under LastWins a repeated key is listed twice,
                // but parse_record always refuses repeats, so a record's span holds each key once.
                span->keys.push_back(key);
                member_span = &span->children.emplace_back();
            }
            Json value;
            TRY(parse_value(value, member_span));
            // A later value for the same key replaces the earlier one, which is how LastWins
            // works.
            out[key] = std::move(value);
        }
        --m_depth;
        return ok();
    }

    // After the opening quote.
    Result<void> parse_string(std::string& out)
    {
        while (true) {
            auto const run_start = m_index;
            // Bytes from 0x80 up pass through here; their UTF-8 form is checked once the whole
            // string is read.
            while (!at_end() && peek() != '"' && peek() != '\\' && static_cast<unsigned char>(peek()) >= 0x20)
                ++m_index;
            out.append(m_text.substr(run_start, m_index - run_start));
            if (at_end())
                return fault("EOF while parsing a string");
            char const c = m_text[m_index++];
            if (c == '"')
                break;
            // A raw control byte, such as a literal newline inside quotes, is refused; it must be
            // written as an escape.
            if (c != '\\')
                return fault("control character (\\u0000-\\u001F) found while parsing a string");
            TRY(parse_escape(out));
        }
        // Escapes always append well-formed UTF-8, so only raw bytes can fail here. The fault is
        // placed after the closing quote, not on the bad byte.
        if (!text::is_valid_utf8(out))
            return fault("invalid unicode code point");
        return ok();
    }

    Result<void> parse_escape(std::string& out)
    {
        if (at_end())
            return fault("EOF while parsing a string");
        switch (m_text[m_index++]) {
        case '"': out += '"'; return ok();
        case '\\': out += '\\'; return ok();
        case '/': out += '/'; return ok();
        case 'b': out += '\b'; return ok();
        case 'f': out += '\f'; return ok();
        case 'n': out += '\n'; return ok();
        case 'r': out += '\r'; return ok();
        case 't': out += '\t'; return ok();
        case 'u': return parse_unicode_escape(out);
        default: return fault("invalid escape");
        }
    }

    Result<std::uint32_t> parse_hex4()
    {
        // Fewer than four bytes left means the text ends inside the escape. The cursor moves to
        // the end so the position names the end of the text.
        if (m_index + 4 > m_text.size()) {
            m_index = m_text.size();
            return fault("EOF while parsing a string");
        }
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            auto const digit = hex_digit_value(m_text[m_index++]);
            if (digit < 0)
                return fault("invalid escape");
            // Four hex digits build the value most significant first: "00e9" gives 0xE9.
            value = (value << 4) | static_cast<std::uint32_t>(digit);
        }
        return value;
    }

    // After "\u". A surrogate must come as a leading one followed at once by "\u" and a trailing one.
    Result<void> parse_unicode_escape(std::string& out)
    {
        auto code_point = TRY(parse_hex4());
        // A trailing surrogate with no leading one before it is refused here.
        if (code_point >= 0xDC00 && code_point <= 0xDFFF)
            return fault("lone leading surrogate in hex escape");
        if (code_point >= 0xD800 && code_point <= 0xDBFF) {
            for (char expected : { '\\', 'u' }) {
                if (at_end())
                    return fault("EOF while parsing a string");
                if (m_text[m_index++] != expected)
                    return fault("unexpected end of hex escape");
            }
            auto const trailing = TRY(parse_hex4());
            if (trailing < 0xDC00 || trailing > 0xDFFF)
                return fault("lone leading surrogate in hex escape");
            code_point = 0x10000 + ((code_point - 0xD800) << 10) + (trailing - 0xDC00);
        }
        text::append_utf8(out, code_point);
        return ok();
    }

    Result<void> parse_number(Json& out)
    {
        auto const start = m_index;
        bool const negative = peek() == '-';
        if (negative)
            ++m_index;
        if (at_end())
            return fault("EOF while parsing a value");
        char const first = m_text[m_index++];
        // A leading zero may not be followed by digits: "01" faults at the '1'.
        if (first == '0') {
            if (!at_end() && is_digit(peek()))
                return fault_at_peek("invalid number");
        } else if (is_digit(first)) {
            while (!at_end() && is_digit(peek()))
                ++m_index;
        } else {
            return fault("invalid number");
        }
        auto const integer_end = m_index;

        bool is_float = false;
        if (!at_end() && peek() == '.') {
            is_float = true;
            ++m_index;
            auto const digits_start = m_index;
            while (!at_end() && is_digit(peek()))
                ++m_index;
            // At least one digit must follow the point: "1." faults, as EOF when nothing follows.
            if (m_index == digits_start)
                return fault_at_peek(at_end() ? "EOF while parsing a value" : "invalid number");
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            is_float = true;
            ++m_index;
            if (!at_end() && (peek() == '+' || peek() == '-'))
                ++m_index;
            if (at_end())
                return fault("EOF while parsing a value");
            // The exponent needs a digit after its optional sign: "1e+" faults as EOF and "1ex" as
            // an invalid number.
            if (!is_digit(m_text[m_index++]))
                return fault("invalid number");
            while (!at_end() && is_digit(peek()))
                ++m_index;
        }

        // Integers are tried exactly first. A magnitude past 2^64 - 1 makes from_chars fail, and
        // the text falls through to a double.
        if (!is_float) {
            auto const digits = m_text.substr(start + (negative ? 1 : 0), integer_end - start - (negative ? 1 : 0));
            std::uint64_t magnitude = 0;
            auto const [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
            if (error == std::errc {} && end == digits.data() + digits.size()) {
                // min_magnitude is 2^63. "-9223372036854775808" becomes the int64 minimum, while
                // "-9223372036854775809" becomes a double.
                constexpr auto min_magnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
                if (!negative) {
                    // A non-negative integer is always stored as unsigned, so "5" comes out as
                    // number_unsigned.
                    out = magnitude;
                    return ok();
                }
                // "-0" stays a float, as in the strict reader we match.
                if (magnitude != 0 && magnitude <= min_magnitude) {
                    out = magnitude == min_magnitude ? std::numeric_limits<std::int64_t>::min()
                                                     : -static_cast<std::int64_t>(magnitude);
                    return ok();
                }
            }
        }

        bool overflow = false;
        // The full text goes to strtod_l, sign, fraction and exponent included. "1e400" overflows
        // and faults after the number.
        double const value = parse_double(std::string(m_text.substr(start, m_index - start)), overflow);
        if (overflow)
            return fault("number out of range");
        out = value;
        return ok();
    }

    std::string_view m_text;
    DuplicateKeys m_duplicates;
    // Byte offset of the next unread byte. Every span and fault position is derived from it.
    std::size_t m_index { 0 };
    int m_depth { 0 };
};

}

// The lenient reader: repeated keys keep their last value, and no spans are built.
Result<Json> parse(std::string_view text)
{
    Json root;
    TRY(Parser(text, DuplicateKeys::LastWins).parse_document(root, nullptr));
    return root;
}

// Reads the same grammar as parse, but faults on the first repeated key.
Result<Json> parse_strict(std::string_view text)
{
    Json root;
    TRY(Parser(text, DuplicateKeys::Refuse).parse_document(root, nullptr));
    return root;
}

// Strict parsing that also keeps the span tree and a line-start table, so a Record can later put
// positions on its faults. The Document keeps offsets only, not the text.
Result<Document> parse_record(std::string_view text)
{
    Document document;
    TRY(Parser(text, DuplicateKeys::Refuse).parse_document(document.m_root, &document.m_span));
    document.m_line_starts.push_back(0);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n')
            document.m_line_starts.push_back(i + 1);
    }
    return document;
}

Position Document::position_at(std::size_t offset) const
{
    // The last line start at or before `offset`; a line start equal to `offset` means column 0.
    auto const next = std::upper_bound(m_line_starts.begin(), m_line_starts.end(), offset);
    // upper_bound never returns the first entry, because the table starts with 0 and `offset` is
    // unsigned, so next - 1 is always valid.
    auto const line = static_cast<std::size_t>(next - m_line_starts.begin());
    return { line, offset - *(next - 1) };
}

// The Record points into this Document's root and span, so the Document must outlive it and every
// child taken from it.
Record Document::record() const { return Record(m_root, this, &m_span); }

// ---------------------------------------------------------------------------------------------
// Reading values

namespace {

std::string type_fault(Json const& value, std::string_view expected)
{
    return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

template<typename T>
constexpr std::string_view expected_name()
{
    if constexpr (std::is_same_v<T, std::int64_t>)
        return "i64";
    else if constexpr (std::is_same_v<T, std::uint64_t>)
        return "u64";
    else if constexpr (std::is_same_v<T, std::uint32_t>)
        return "u32";
    else if constexpr (std::is_same_v<T, std::uint16_t>)
        return "u16";
    else if constexpr (std::is_same_v<T, double>)
        return "f64";
    else if constexpr (std::is_same_v<T, bool>)
        return "a boolean";
    else
        return "a string";
}

// One conversion for both the positioned and the plain readers. The error holds the description
// only; the caller adds the position.
template<typename T>
Result<T> convert(Json const& value)
{
    // Only the integer, double, bool and string branches use `expected`; Json converts without a
    // check.
    constexpr auto expected = expected_name<T>();
    if constexpr (std::is_same_v<T, Json>) {
        return value;
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!value.is_string())
            return Error { type_fault(value, expected) };
        return value.get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!value.is_boolean())
            return Error { type_fault(value, expected) };
        return value.get<bool>();
    } else if constexpr (std::is_same_v<T, double>) {
        // Any number is accepted for a double, integers included; a large integer may round.
        if (!value.is_number())
            return Error { type_fault(value, expected) };
        return value.get<double>();
    } else {
        // Integers only: 1.0 is refused for an integer target even though its value is whole.
        if (!value.is_number_integer())
            return Error { type_fault(value, expected) };
        // A tree built in code may hold a non-negative number as signed; compare as what it is.
        if (value.is_number_unsigned() || value.get<std::int64_t>() >= 0) {
            auto const number = value.get<std::uint64_t>();
            // Compared as unsigned against the target's maximum. For u16, 70000 gives "invalid
            // value: integer `70000`, expected u16", and for i64, 2^63 faults too.
            if (number > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                return Error::format("invalid value: integer `{}`, expected {}", number, expected);
            return static_cast<T>(number);
        }
        // A negative value is refused for any unsigned target and kept as it is for i64.
        auto const number = value.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<T>)
            return Error::format("invalid value: integer `{}`, expected {}", number, expected);
        else
            return static_cast<T>(number);
    }
}

// Gives "`a`", "`a` or `b`", or "one of `a`, `b`, `c`" for three words or more.
std::string one_of(std::span<std::string_view const> words)
{
    switch (words.size()) {
    case 0:
        return "nothing";
    case 1:
        return fmt::format("`{}`", words[0]);
    case 2:
        return fmt::format("`{}` or `{}`", words[0], words[1]);
    default: {
        std::string out = "one of ";
        for (std::size_t i = 0; i < words.size(); ++i)
            out += fmt::format("{}`{}`", i == 0 ? "" : ", ", words[i]);
        return out;
    }
    }
}

// A word's fault for a string outside the list; none when the word is in it.
std::optional<std::string> unknown_variant(std::string const& word, std::span<std::string_view const> words)
{
    // An exact, case-sensitive match with one of `words`.
    if (std::find(words.begin(), words.end(), word) != words.end())
        return std::nullopt;
    if (words.empty())
        return fmt::format("unknown variant `{}`, there are no variants", text::excerpt(word));
    return fmt::format("unknown variant `{}`, expected {}", text::excerpt(word), one_of(words));
}

}

Result<std::string> to_string(Json const& value) { return convert<std::string>(value); }
Result<std::int64_t> to_i64(Json const& value) { return convert<std::int64_t>(value); }
Result<std::uint32_t> to_u32(Json const& value) { return convert<std::uint32_t>(value); }
Result<std::uint64_t> to_u64(Json const& value) { return convert<std::uint64_t>(value); }
Result<std::uint16_t> to_u16(Json const& value) { return convert<std::uint16_t>(value); }
Result<double> to_f64(Json const& value) { return convert<double>(value); }
Result<bool> to_bool(Json const& value) { return convert<bool>(value); }

Result<std::string> to_word(Json const& value, std::span<std::string_view const> words)
{
    // The type fault reads "expected string or map", even though only a string is ever accepted
    // here.
    if (!value.is_string())
        return Error { type_fault(value, "string or map") };
    auto word = value.get<std::string>();
    if (auto fault = unknown_variant(word, words))
        return Error { std::move(*fault) };
    return word;
}

// ---------------------------------------------------------------------------------------------
// Records

Record::Record(Json const& value)
    : m_value(&value)
{
}

Record::Record(Json const& value, Document const* document, detail::Span const* span)
    : m_value(&value)
    , m_document(document)
    , m_span(span)
{
}

// The child keeps the parent's document, so its faults are placed within the same text.
Record Record::child(Json const& value, detail::Span const* span) const { return Record(value, m_document, span); }

// The position just past the value's last byte; none for a tree that did not come from
// parse_record.
std::optional<Position> Record::position() const
{
    if (!m_document || !m_span)
        return std::nullopt;
    return m_document->position_at(m_span->end);
}

Error Record::fault(std::string_view description) const { return fault_at(description, Anchor::End); }

// Before puts the column at the byte ahead of the value, First at its first byte, End just past
// its last byte. Without a document the bare description is returned.
Error Record::fault_at(std::string_view description, Anchor anchor) const
{
    if (!m_document || !m_span)
        return Error { std::string(description) };
    auto const offset = anchor == Anchor::Before ? m_span->start
        : anchor == Anchor::First                ? m_span->start + 1
                                                 : m_span->end;
    return with_position(description, m_document->position_at(offset));
}

// A streaming reader sees a wrong list or object at its first byte, before taking it; every
// other wrong value only after reading it whole.
Error Record::value_fault(std::string_view description) const
{
    // Containers are placed at their opening bracket and scalars just after their last byte.
    return fault_at(description, m_value->is_array() || m_value->is_object() ? Anchor::Before : Anchor::End);
}

template<typename T>
Result<T> Record::as() const
{
    // The conversion fault holds only its text; it is rebuilt here with the value's position.
    auto result = convert<T>(*m_value);
    if (result.is_error())
        return value_fault(result.error().text);
    return result;
}

// as<T> is defined in this file, so other files can link only against the types listed here.
template Result<std::string> Record::as<std::string>() const;
template Result<std::int64_t> Record::as<std::int64_t>() const;
template Result<std::uint64_t> Record::as<std::uint64_t>() const;
template Result<std::uint32_t> Record::as<std::uint32_t>() const;
template Result<std::uint16_t> Record::as<std::uint16_t>() const;
template Result<double> Record::as<double>() const;
template Result<bool> Record::as<bool>() const;
template Result<Json> Record::as<Json>() const;

Result<std::string> Record::as_word(std::span<std::string_view const> words) const
{
    // With a document, a non-string fails as "expected value" at its first byte. Without one, the
    // fault names the type.
    if (!m_value->is_string()) {
        // The strict reader takes a word only from a string and stops at the first byte of
        // anything else; a tree names what it holds instead.
        if (m_document)
            return fault_at("expected value", Anchor::First);
        return value_fault(json::type_fault(*m_value, "string or map"));
    }
    auto word = m_value->get<std::string>();
    // An unknown word is placed just past its closing quote.
    if (auto description = unknown_variant(word, words))
        return fault(*description);
    return word;
}

Result<std::vector<Record>> Record::elements() const
{
    if (!m_value->is_array())
        return value_fault(json::type_fault(*m_value, "a sequence"));
    std::vector<Record> out;
    out.reserve(m_value->size());
    for (std::size_t i = 0; i < m_value->size(); ++i)
        out.push_back(child((*m_value)[i], m_span ? &m_span->children[i] : nullptr));
    return out;
}

Record& Record::declare(std::string_view key, Presence presence, std::function<Result<void>(Record const&)> reader,
    std::function<void()> on_absent)
{
    // Each declared reader holds references to the caller's outputs, so those outputs must outlive
    // read(). A declaration's order counts for read_array.
    m_fields.push_back(Declared { std::string(key), presence, std::move(reader), std::move(on_absent) });
    return *this;
}

namespace {

template<typename T>
std::function<Result<void>(Record const&)> store_into(T& out)
{
    // The value is stored only on success; on a fault `out` is left as it was.
    return [&out](Record const& member) -> Result<void> {
        out = TRY(member.as<T>());
        return ok();
    };
}

}

template<typename T>
Record& Record::declare_optional(std::string_view key, std::optional<T>& out)
{
    // An absent or null member resets `out`, so a stale value never survives a read.
    return declare(
        key, Presence::Optional,
        [&out](Record const& member) -> Result<void> {
            out = TRY(member.as<T>());
            return ok();
        },
        [&out] { out.reset(); });
}

Record& Record::field(std::string_view key, std::string& out) { return declare(key, Presence::Required, store_into(out)); }
Record& Record::field(std::string_view key, std::int64_t& out) { return declare(key, Presence::Required, store_into(out)); }
Record& Record::field(std::string_view key, std::uint64_t& out) { return declare(key, Presence::Required, store_into(out)); }
Record& Record::field(std::string_view key, std::uint32_t& out) { return declare(key, Presence::Required, store_into(out)); }
Record& Record::field(std::string_view key, std::uint16_t& out) { return declare(key, Presence::Required, store_into(out)); }
Record& Record::field(std::string_view key, double& out) { return declare(key, Presence::Required, store_into(out)); }
Record& Record::field(std::string_view key, bool& out) { return declare(key, Presence::Required, store_into(out)); }
Record& Record::field(std::string_view key, Json& out) { return declare(key, Presence::Required, store_into(out)); }
Record& Record::optional(std::string_view key, std::optional<std::string>& out) { return declare_optional(key, out); }
Record& Record::optional(std::string_view key, std::optional<std::int64_t>& out) { return declare_optional(key, out); }
Record& Record::optional(std::string_view key, std::optional<std::uint64_t>& out) { return declare_optional(key, out); }
Record& Record::optional(std::string_view key, std::optional<std::uint32_t>& out) { return declare_optional(key, out); }
Record& Record::optional(std::string_view key, std::optional<std::uint16_t>& out) { return declare_optional(key, out); }
Record& Record::optional(std::string_view key, std::optional<double>& out) { return declare_optional(key, out); }
Record& Record::optional(std::string_view key, std::optional<bool>& out) { return declare_optional(key, out); }

Record& Record::word(std::string_view key, std::span<std::string_view const> words, std::string& out)
{
    // `words` is captured as a span, so its strings must still exist when read() runs.
    return declare(key, Presence::Required, [words, &out](Record const& member) -> Result<void> {
        out = TRY(member.as_word(words));
        return ok();
    });
}

Record& Record::optional_word(std::string_view key, std::span<std::string_view const> words, std::optional<std::string>& out)
{
    return declare(
        key, Presence::Optional,
        [words, &out](Record const& member) -> Result<void> {
            out = TRY(member.as_word(words));
            return ok();
        },
        [&out] { out.reset(); });
}

// No on_absent action: an absent optional custom member simply does nothing.
Record& Record::custom(std::string_view key, std::function<Result<void>(Record const& member)> reader, Presence presence)
{
    return declare(key, presence, std::move(reader));
}

Result<void> Record::read_member(Declared const& declared, Record const& member) const
{
    // For an optional field, null counts as absent. A required field hands null to its reader,
    // which then faults on the type.
    if (declared.presence == Presence::Optional && member.is_null()) {
        if (declared.on_absent)
            declared.on_absent();
        return ok();
    }
    return declared.reader(member);
}

Result<void> Record::read_object()
{
    std::vector<bool> seen(m_fields.size(), false);
    // The first declaration with a matching key wins. Keys that no field declares are passed over
    // without a fault.
    auto const visit = [&](std::string const& key, Record const& member) -> Result<void> {
        for (std::size_t i = 0; i < m_fields.size(); ++i) {
            if (m_fields[i].key != key)
                continue;
            // A second declaration of the same key is never marked seen, so if it is Required it
            // later faults as missing.
            seen[i] = true;
            return read_member(m_fields[i], member);
        }
        return ok();
    };

    // With spans, members are visited in text order, so the fault reported is the one first in the
    // text.
    if (m_span) {
        for (std::size_t i = 0; i < m_span->keys.size(); ++i) {
            auto const& key = m_span->keys[i];
            TRY(visit(key, child(m_value->at(key), &m_span->children[i])));
        }
    } else {
        // Without spans, members come in the container's iteration order.
        for (auto const& [key, value] : m_value->items())
            TRY(visit(key, child(value, nullptr)));
    }

    for (std::size_t i = 0; i < m_fields.size(); ++i) {
        if (seen[i])
            continue;
        // A missing required field is placed just past the object's closing brace.
        if (m_fields[i].presence == Presence::Required)
            return fault(fmt::format("missing field `{}`", m_fields[i].key));
        if (m_fields[i].on_absent)
            m_fields[i].on_absent();
    }
    return ok();
}

// The array form: one element per declared field, in declaration order, every one of them there.
Result<void> Record::read_array(std::string_view expected)
{
    // The fields are matched by position: element i goes to the field declared i-th.
    auto const count = m_fields.size();
    for (std::size_t i = 0; i < count; ++i) {
        if (i >= m_value->size())
            return fault(fmt::format("invalid length {}, expected {} with {} element{}", i, expected, count, count == 1 ? "" : "s"));
        TRY(read_member(m_fields[i], child((*m_value)[i], m_span ? &m_span->children[i] : nullptr)));
    }
    if (m_value->size() > count) {
        // The first extra element is placed at its first byte; without spans the fault gives the
        // total length instead.
        if (m_span)
            return child((*m_value)[count], &m_span->children[count]).fault_at("trailing characters", Anchor::First);
        return Error::format("invalid length {}, expected fewer elements in array", m_value->size());
    }
    return ok();
}

// Objects are read by key and arrays by position. Any other value faults with its type and
// `expected`, placed by value_fault.
Result<void> Record::read(std::string_view expected)
{
    if (m_value->is_object())
        return read_object();
    if (m_value->is_array())
        return read_array(expected);
    return value_fault(json::type_fault(*m_value, expected));
}

}
