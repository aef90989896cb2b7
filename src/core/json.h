#pragma once

// JSON in one place.
//
// Two readers:
//  - `parse` for answers from providers and servers: a plain reader (a repeated key keeps the
//    last value), accessed through JSON pointers by the caller.
//  - `parse_record` for our own typed records (stored configs, command arguments, manifests,
//    meta texts): a repeated key anywhere is refused, and every fault is described the way the
//    person-facing texts quote it: "missing field `x` at line 1 column 20",
//    "duplicate field `x` at line 1 column 12", "invalid type: string \"a\", expected i64 at
//    line 1 column 9", "unknown variant `x`, expected `a` or `b`", "trailing characters at line 1
//    column 5", "EOF while parsing an object at line 1 column 8" and so on.
//
// Both readers follow RFC 8259 strictly (no comments, no trailing commas, strings must be UTF-8)
// and refuse nesting deeper than 127 arrays and objects. A number without fraction or exponent
// is an integer: unsigned when not negative, signed when negative; one outside both ranges (and
// "-0") is a floating-point number.
//
// Two writers:
//  - `Json` (nlohmann::json) keeps object keys in byte order: compact free-form bodies.
//  - `OrderedJson` keeps insertion order: replies and records of fixed shape.
// `dump` never throws: invalid UTF-8 in outside text is written with U+FFFD.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace welkinor::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact text, keys as the value holds them, invalid UTF-8 replaced. Never throws.
std::string dump(Json const& value);
std::string dump(OrderedJson const& value);
// The pretty form: one member or element per line, two spaces of indentation per level.
std::string dump_pretty(Json const& value);

// The value, or null when there is none: how replies write an optional field.
template<typename T>
OrderedJson or_null(std::optional<T> const& value)
{
    return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// The plain reader. The error is the reader's description with its position.
Result<Json> parse(std::string_view text);

// A place in the source text: 1-based line, and the 1-based column (in bytes) of the last byte
// the reader had taken when it met the fault. Column 0 means "before the line's first byte".
struct Position {
    std::size_t line { 0 };
    std::size_t column { 0 };
    bool operator==(Position const&) const = default;
};

namespace detail {
// Where one value stands in the source: byte offsets of its first byte and one past its last,
// and its members (keys in document order) or elements.
struct Span {
    std::size_t start { 0 };
    std::size_t end { 0 };
    std::vector<std::string> keys;
    std::vector<Span> children;
};
}

class Record;

// A parsed record document: the tree plus where each of its values stands in the text.
// Records made from a document point into it: keep the document alive while they are used.
class Document {
public:
    Json const& root() const { return m_root; }
    Record record() const;

    Position position_at(std::size_t offset) const;

private:
    friend Result<Document> parse_record(std::string_view text);
    Json m_root;
    detail::Span m_span;
    std::vector<std::size_t> m_line_starts;
};

// Strict parse: a repeated key anywhere is refused, nothing but white space may follow the value.
Result<Document> parse_record(std::string_view text);
// The same strict reading without positions: for a call from the page, whose arguments are then
// read as records from the tree.
Result<Json> parse_strict(std::string_view text);

enum class Presence {
    Required,
    Optional, // a missing key or null both mean absent
};

// Reads one JSON value as a typed record. Declare the fields, then call `read`:
//
//     std::int64_t id = 0;
//     std::string model;
//     json::Record record = document.record();
//     record.field("connectionId", id).field("model", model);
//     TRY(record.read("struct RoleChoice"));
//
// The object form: members are visited in document order (a type fault is reported for the
// first bad member met); members not declared are ignored; after the object, the first missing
// required field in declaration order is reported. Optional fields accept a missing key or null
// as none. The array form holds every declared field's value in declaration order.
// A record made from a tree without positions visits members in the tree's key order.
class Record {
public:
    // From a tree without positions (command arguments).
    explicit Record(Json const& value);

    Record& field(std::string_view key, std::string& out);
    Record& field(std::string_view key, std::int64_t& out);
    Record& field(std::string_view key, std::uint64_t& out);
    Record& field(std::string_view key, std::uint32_t& out);
    Record& field(std::string_view key, std::uint16_t& out);
    Record& field(std::string_view key, double& out);
    Record& field(std::string_view key, bool& out);
    Record& field(std::string_view key, Json& out);
    Record& optional(std::string_view key, std::optional<std::string>& out);
    Record& optional(std::string_view key, std::optional<std::int64_t>& out);
    Record& optional(std::string_view key, std::optional<std::uint64_t>& out);
    Record& optional(std::string_view key, std::optional<std::uint32_t>& out);
    Record& optional(std::string_view key, std::optional<std::uint16_t>& out);
    Record& optional(std::string_view key, std::optional<double>& out);
    Record& optional(std::string_view key, std::optional<bool>& out);
    // A string out of a fixed list ("unknown variant `x`, expected `a` or `b`").
    Record& word(std::string_view key, std::span<std::string_view const> words, std::string& out);
    Record& optional_word(std::string_view key, std::span<std::string_view const> words, std::optional<std::string>& out);
    // Any other shape: the callback reads the member's value (a nested record, a list, ...).
    // An optional member that is missing or null never reaches the callback.
    Record& custom(std::string_view key, std::function<Result<void>(Record const& member)> reader,
        Presence presence = Presence::Required);

    // `expected` names the record in a type fault of the whole value, e.g. "struct RoleChoice".
    Result<void> read(std::string_view expected);

    // This value read as one thing, with the same fault texts and this value's position.
    // T is one of std::string, std::int64_t, std::uint64_t, std::uint32_t, std::uint16_t,
    // double, bool, Json.
    template<typename T>
    Result<T> as() const;
    Result<std::string> as_word(std::span<std::string_view const> words) const;
    // The elements of a list ("invalid type: map, expected a sequence" for anything else).
    Result<std::vector<Record>> elements() const;

    Json const& value() const { return *m_value; }
    bool is_null() const { return m_value->is_null(); }
    // Where the value ends in its source text; none for a tree without positions.
    std::optional<Position> position() const;
    // The fault text with this value's position appended when it has one.
    Error fault(std::string_view description) const;

private:
    friend class Document;
    enum class Anchor {
        Before, // the byte before the value: what a streaming reader had taken before looking at it
        First,  // the value's first byte
        End,    // the value's last byte
    };
    struct Declared {
        std::string key;
        Presence presence;
        std::function<Result<void>(Record const&)> reader;
        std::function<void()> on_absent;
    };

    Record(Json const& value, Document const* document, detail::Span const* span);
    Record child(Json const& value, detail::Span const* span) const;
    Record& declare(std::string_view key, Presence, std::function<Result<void>(Record const&)> reader,
        std::function<void()> on_absent = {});
    template<typename T>
    Record& declare_optional(std::string_view key, std::optional<T>& out);
    Result<void> read_member(Declared const&, Record const& member) const;
    Result<void> read_object();
    Result<void> read_array(std::string_view expected);
    Error fault_at(std::string_view description, Anchor) const;
    Error value_fault(std::string_view description) const;

    Json const* m_value;
    Document const* m_document { nullptr };
    detail::Span const* m_span { nullptr };
    std::vector<Declared> m_fields;
};

// Single-value conversions with the same fault descriptions, without position
// (the command dispatcher reads arguments with these).
Result<std::string> to_string(Json const& value);
Result<std::int64_t> to_i64(Json const& value);
Result<std::uint32_t> to_u32(Json const& value);
Result<std::uint64_t> to_u64(Json const& value);
Result<std::uint16_t> to_u16(Json const& value);
Result<double> to_f64(Json const& value);
Result<bool> to_bool(Json const& value);
Result<std::string> to_word(Json const& value, std::span<std::string_view const> words);

// How a fault names the value it met: "integer `5`", "string \"abc\"", "floating point `1.5`",
// "boolean `true`", "null", "sequence", "map".
std::string describe(Json const& value);

// The shortest text that reads back as the same double, in the fault texts' style:
// "1.0", "0.001", "1e30", "1.5e-7".
std::string format_float(double value);

}
