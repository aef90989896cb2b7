#pragma once

// Reading a command's arguments from the page's payload. Each argument type says what JSON it
// takes and whether a missing key (or null) means "none" or is a fault; the faults carry the JSON
// reader's own descriptions, wrapped in the one text the page shows for a bad argument.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/invocation.h"
#include "core/json.h"
#include "core/result.h"

namespace welkinor::command {

// "invalid args `{key}` for command `{command}`: {reason}".
Error argument_fault(std::string_view key, std::string_view command, std::string_view reason);

enum class WhenAbsent {
    Fails,
    // A missing key or null gives none; the body applies its default.
    GivesNone,
    // As GivesNone inside an object of arguments; a payload that is not an object is a fault,
    // because none would remove a stored value (a cap, a price) on a malformed call.
    GivesNoneInObject,
};

// The value under `key`, or null when the argument is absent (missing key, a payload that is not
// an object, or null) and `when_absent` allows that. A byte payload and a missing required key
// are faults, and so is a payload that is not an object for GivesNoneInObject. A null for a
// required argument is handed on, so the conversion names it.
Result<json::Json const*> find_argument(
    std::string_view command, std::string_view key, Payload const& payload, WhenAbsent when_absent);

// The argument types. Each has its Value, whether absence fails, and its conversion.

template<typename T, Result<T> (*Convert)(json::Json const&)>
struct RequiredType {
    using Value = T;
    static constexpr WhenAbsent when_absent = WhenAbsent::Fails;
    Result<Value> convert(json::Json const& value) const { return Convert(value); }
};

template<typename T, Result<T> (*Convert)(json::Json const&)>
struct OptionalType {
    using Value = std::optional<T>;
    static constexpr WhenAbsent when_absent = WhenAbsent::GivesNone;
    Result<Value> convert(json::Json const& value) const
    {
        auto converted = Convert(value);
        if (converted.is_error())
            return converted.release_error();
        return Value(converted.release_value());
    }
};

// An array of ids ("invalid type: map, expected a sequence" for anything else).
Result<std::vector<std::int64_t>> to_id_list(json::Json const& value);

using TextType = RequiredType<std::string, json::to_string>;
using OptionalTextType = OptionalType<std::string, json::to_string>;
using IdType = RequiredType<std::int64_t, json::to_i64>;
// A missing count is the command's default.
using CountType = OptionalType<std::uint32_t, json::to_u32>;
using WholeNumberType = RequiredType<std::uint64_t, json::to_u64>;
// None removes what the amount sets (a cap, a price).
struct OptionalAmountType : OptionalType<double, json::to_f64> {
    static constexpr WhenAbsent when_absent = WhenAbsent::GivesNoneInObject;
};
using OnOffType = RequiredType<bool, json::to_bool>;
using OptionalOnOffType = OptionalType<bool, json::to_bool>;
using IdListType = RequiredType<std::vector<std::int64_t>, to_id_list>;

struct WordType {
    using Value = std::string;
    static constexpr WhenAbsent when_absent = WhenAbsent::Fails;
    std::span<std::string_view const> words;
    Result<Value> convert(json::Json const& value) const { return json::to_word(value, words); }
};

// A JSON object read by the record type's own reader (its fields, a missing field, nested values).
template<typename T>
struct RecordType {
    using Value = T;
    static constexpr WhenAbsent when_absent = WhenAbsent::Fails;
    Result<T> (*read)(json::Json const& value);
    Result<Value> convert(json::Json const& value) const { return read(value); }
};

template<typename Type>
struct Argument {
    std::string_view key;
    Type type;
};

// Reads one argument; every fault is already the page's text for it.
template<typename Type>
Result<typename Type::Value> read_argument(std::string_view command, Argument<Type> const& argument, Payload const& payload)
{
    auto const* value = TRY(find_argument(command, argument.key, payload, Type::when_absent));
    if (!value)
        return typename Type::Value {};
    auto converted = argument.type.convert(*value);
    if (converted.is_error())
        return argument_fault(argument.key, command, converted.error().text);
    return converted.release_value();
}

// The table's spelling of the argument types: `arg::id("connectionId")`.
namespace arg {

constexpr Argument<TextType> text(std::string_view key) { return { key, {} }; }
constexpr Argument<OptionalTextType> optional_text(std::string_view key) { return { key, {} }; }
constexpr Argument<IdType> id(std::string_view key) { return { key, {} }; }
constexpr Argument<CountType> count(std::string_view key) { return { key, {} }; }
constexpr Argument<WholeNumberType> whole_number(std::string_view key) { return { key, {} }; }
constexpr Argument<OptionalAmountType> optional_amount(std::string_view key) { return { key, {} }; }
constexpr Argument<OnOffType> on_off(std::string_view key) { return { key, {} }; }
constexpr Argument<OptionalOnOffType> optional_on_off(std::string_view key) { return { key, {} }; }
// `words` must outlive the table (a static array).
constexpr Argument<WordType> word(std::string_view key, std::span<std::string_view const> words)
{
    return { key, { words } };
}
template<typename T>
constexpr Argument<RecordType<T>> record(std::string_view key, Result<T> (*read)(json::Json const&))
{
    return { key, { read } };
}
constexpr Argument<IdListType> id_list(std::string_view key) { return { key, {} }; }

}

}
