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

// The plain reader. The error is the reader's description with its position.
Result<Json> parse(std::string_view text);

// Where a value ends in its source text (1-based line, 1-based column of the byte after it),
// used to append " at line L column C" to a fault. Values that came from a Json tree built in
// code (command arguments) have no position and their faults carry none.
struct Position {
    std::size_t line { 0 };
    std::size_t column { 0 };
};

class Record;

// A parsed record document: the tree plus the positions of its values.
class Document {
public:
    Json const& root() const { return m_root; }
    Record record() const;

private:
    friend Result<Document> parse_record(std::string_view text);
    friend class Record;
    Json m_root;
    // End position of each value, by JSON pointer of the value.
    std::vector<std::pair<std::string, Position>> m_positions;
    std::optional<Position> position_of(std::string const& pointer) const;
};

// Strict parse: a repeated key anywhere is refused, nothing but white space may follow the value.
Result<Document> parse_record(std::string_view text);

// Reads one JSON object as a typed record. Declare the fields, then call `read`:
//
//     std::int64_t id = 0;
//     std::string model;
//     json::Record record = document.record();
//     record.field("connectionId", id).field("model", model);
//     TRY(record.read("struct RoleChoice"));
//
// Members are visited in document order (a type fault is reported for the first bad member met);
// members not declared are ignored; after the object, the first missing required field in
// declaration order is reported. Optional fields accept a missing key or null as none.
class Record {
public:
    // From a tree without positions (command arguments).
    explicit Record(Json const& value);

    Record& field(std::string_view key, std::string& out);
    Record& field(std::string_view key, std::int64_t& out);
    Record& field(std::string_view key, std::uint32_t& out);
    Record& field(std::string_view key, std::uint64_t& out);
    Record& field(std::string_view key, std::uint16_t& out);
    Record& field(std::string_view key, double& out);
    Record& field(std::string_view key, bool& out);
    Record& field(std::string_view key, Json& out);
    Record& optional(std::string_view key, std::optional<std::string>& out);
    Record& optional(std::string_view key, std::optional<std::int64_t>& out);
    Record& optional(std::string_view key, std::optional<std::uint32_t>& out);
    Record& optional(std::string_view key, std::optional<double>& out);
    Record& optional(std::string_view key, std::optional<bool>& out);
    // A string out of a fixed list ("unknown variant `x`, expected `a` or `b`").
    Record& word(std::string_view key, std::span<std::string_view const> words, std::string& out);
    // Any other shape: the callback reads the member's value (a nested record, a list, ...).
    Record& custom(std::string_view key, std::function<Result<void>(Record const& member)> reader, bool required = true);

    // `expected` names the record in a type fault of the whole value, e.g. "struct RoleChoice".
    Result<void> read(std::string_view expected);

    Json const& value() const { return *m_value; }
    std::optional<Position> position() const;
    // The fault text with this value's position appended when it has one.
    Error fault(std::string_view description) const;

private:
    friend class Document;
    Record(Json const& value, Document const* document, std::string pointer);
    struct Declared;
    Json const* m_value;
    Document const* m_document { nullptr };
    std::string m_pointer;
    std::vector<std::shared_ptr<Declared>> m_fields;
};

// Single-value conversions with the same fault descriptions, without position
// (the command dispatcher reads arguments with these).
Result<std::string> to_string(Json const& value);
Result<std::int64_t> to_i64(Json const& value);
Result<std::uint32_t> to_u32(Json const& value);
Result<std::uint64_t> to_u64(Json const& value);
Result<double> to_f64(Json const& value);
Result<bool> to_bool(Json const& value);
Result<std::string> to_word(Json const& value, std::span<std::string_view const> words);

}
