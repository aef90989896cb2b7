#include "core/json.h"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cmath>
#include <limits>
#include <string>

namespace welkinor::json {
namespace {

struct FaultCase {
    char const* name;
    std::string text;
    std::string fault;
};

// The texts every reader fault must produce, with the position a streaming reader would report.
std::vector<FaultCase> const syntax_faults = {
    { "empty input", "", "EOF while parsing a value at line 1 column 0" },
    { "only white space", "  \n ", "EOF while parsing a value at line 2 column 1" },
    { "open object", "{", "EOF while parsing an object at line 1 column 1" },
    { "object after key", "{\"a\"", "EOF while parsing an object at line 1 column 4" },
    { "object after colon", "{\"a\":", "EOF while parsing a value at line 1 column 5" },
    { "open list", "[1", "EOF while parsing a list at line 1 column 2" },
    { "open string", "\"ab", "EOF while parsing a string at line 1 column 3" },
    { "open escape", "\"\\u12", "EOF while parsing a string at line 1 column 5" },
    { "cut keyword", "tru", "EOF while parsing a value at line 1 column 3" },
    { "wrong keyword", "trux", "expected ident at line 1 column 4" },
    { "only a minus", "-", "EOF while parsing a value at line 1 column 1" },
    { "no value", "x", "expected value at line 1 column 1" },
    { "byte order mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1" },
    { "number key", "{1:2}", "key must be a string at line 1 column 2" },
    { "no colon", "{\"a\" 1}", "expected `:` at line 1 column 6" },
    { "no comma in object", "{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8" },
    { "no comma in list", "[1 2]", "expected `,` or `]` at line 1 column 4" },
    { "trailing comma in list", "[1,]", "trailing comma at line 1 column 4" },
    { "trailing comma in object", "{\"a\":1,}", "trailing comma at line 1 column 8" },
    { "leading zero", "01", "invalid number at line 1 column 2" },
    { "minus letter", "-x", "invalid number at line 1 column 2" },
    { "point without digits", "1.x", "invalid number at line 1 column 3" },
    { "point at end", "1.", "EOF while parsing a value at line 1 column 2" },
    { "exponent without digits", "1e+x", "invalid number at line 1 column 4" },
    { "number too large", "1e400", "number out of range at line 1 column 5" },
    { "integer too large", std::string(400, '9'), "number out of range at line 1 column 400" },
    { "bad escape", "\"\\x\"", "invalid escape at line 1 column 3" },
    { "bad hex digit", "\"\\u12g4\"", "invalid escape at line 1 column 6" },
    { "lone trailing surrogate", "\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7" },
    { "leading surrogate, then text", "\"\\uD800ab\"", "unexpected end of hex escape at line 1 column 8" },
    { "leading surrogate, then no trailing one", "\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13" },
    { "control character", "\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3" },
    { "raw line feed in string", "\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0" },
    { "invalid UTF-8 in string", "\"a\xFF\"", "invalid unicode code point at line 1 column 4" },
    { "trailing characters", "{} x", "trailing characters at line 1 column 4" },
    { "second value", "1 2", "trailing characters at line 1 column 3" },
    { "too deep", std::string(128, '['), "recursion limit exceeded at line 1 column 128" },
    { "multi-line", "{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7" },
};

std::string case_name(testing::TestParamInfo<FaultCase> const& case_info)
{
    std::string name;
    for (char c : std::string(case_info.param.name))
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

class SyntaxFault : public testing::TestWithParam<FaultCase> { };

TEST_P(SyntaxFault, BothReadersDescribeItWithItsPosition)
{
    auto const& fault = GetParam();
    auto record = parse_record(fault.text);
    ASSERT_TRUE(record.is_error());
    EXPECT_EQ(record.error().text, fault.fault);
    auto plain = parse(fault.text);
    ASSERT_TRUE(plain.is_error());
    EXPECT_EQ(plain.error().text, fault.fault);
    auto strict = parse_strict(fault.text);
    ASSERT_TRUE(strict.is_error());
    EXPECT_EQ(strict.error().text, fault.fault);
}

INSTANTIATE_TEST_SUITE_P(Json, SyntaxFault, testing::ValuesIn(syntax_faults),
    case_name);

// Our writer must give the library's text byte for byte, compact and pretty: stored and shown
// texts (replies, records, the connector's lists, the client set-up file) keep their exact bytes.
TEST(JsonWrite, TextIsTheLibrarysByteForByte)
{
    std::vector<std::pair<char const*, Json>> const cases {
        { "scalars", Json::array({ nullptr, true, false, 0, -7, std::numeric_limits<std::int64_t>::min(),
                         std::numeric_limits<std::uint64_t>::max(), 1.5, -0.0, 1e300, 0.1 }) },
        { "empties", Json { { "object", Json::object() }, { "array", Json::array() }, { "", "" } } },
        { "nesting", Json { { "a", Json::array({ Json::array({ Json::object() }), Json { { "b", Json::array({ 1 }) } } }) },
                         { "z", Json { { "y", Json { { "x", nullptr } } } } } } },
        { "escapes", Json::array({ "quote \" here", "back\\slash", "tab\tnew\nline\r", std::string("nul\0", 4),
                         "\x01\x1f\x7f", "\b\f" }) },
        { "UTF-8", Json::array({ "Grüße — 日本 😀", "caf\xc3\xa9" }) },
        { "invalid UTF-8", Json::array({ "cut \xc3", "overlong \xc0\xaf", "surrogate \xed\xa0\x80",
                               "beyond \xf4\x90\x80\x80", "lone \x80 tail", "\xff" }) },
        { "keys", Json { { "plain", 1 }, { "quo\"te", 2 }, { "ünï", 3 }, { "bad \xc3", 4 }, { "new\nline", 5 } } },
        { "top-level string", "just text" },
        { "top-level number", 42 },
    };
    for (auto const& [name, value] : cases) {
        EXPECT_EQ(dump_pretty(value), value.dump(2, ' ', false, Json::error_handler_t::replace)) << name;
        EXPECT_EQ(dump(value), value.dump(-1, ' ', false, Json::error_handler_t::replace)) << name;
        // In insertion order, which the ordered kind keeps: "z" before "a".
        OrderedJson ordered { { "z", OrderedJson::parse(value.dump(-1, ' ', false, Json::error_handler_t::replace)) },
            { "a", 1 } };
        EXPECT_EQ(dump(ordered), ordered.dump(-1, ' ', false, OrderedJson::error_handler_t::replace)) << name;
    }
}

TEST(JsonParse, NestingUpTo127LevelsIsRead)
{
    auto const text = std::string(127, '[') + std::string(127, ']');
    EXPECT_FALSE(parse_record(text).is_error());
    EXPECT_FALSE(parse(text).is_error());
}

TEST(JsonParse, RepeatedKeyIsRefusedByTheRecordReaderAnywhere)
{
    auto const nested = parse_record(R"({"outer": {"k": 1, "k": 2}})");
    ASSERT_TRUE(nested.is_error());
    EXPECT_EQ(nested.error().text, "duplicate field `k` at line 1 column 22");

    auto const multi_line = parse_record("{\n  \"a\": 1,\n  \"a\": 2\n}");
    ASSERT_TRUE(multi_line.is_error());
    EXPECT_EQ(multi_line.error().text, "duplicate field `a` at line 3 column 5");

    // The tree-only strict reader refuses it the same way.
    auto const strict = parse_strict(R"({"outer": {"k": 1, "k": 2}})");
    ASSERT_TRUE(strict.is_error());
    EXPECT_EQ(strict.error().text, "duplicate field `k` at line 1 column 22");
    EXPECT_EQ(parse_strict(R"({"a": [1, {"b": null}]})").value(), Json::parse(R"({"a": [1, {"b": null}]})"));

    // A long repeated key is named by its start only.
    auto const key = std::string(100'000, 'k');
    auto const long_key = parse_strict("{\"" + key + "\":1,\"" + key + "\":2}");
    ASSERT_TRUE(long_key.is_error());
    EXPECT_EQ(long_key.error().text, "duplicate field `" + std::string(40, 'k') + "\u2026` at line 1 column 200008");
}

TEST(JsonParse, PlainReaderKeepsTheLastOfARepeatedKey)
{
    auto const value = parse(R"({"a": 1, "a": 2})");
    ASSERT_FALSE(value.is_error());
    EXPECT_EQ(value.value(), Json::parse(R"({"a": 2})"));
}

TEST(JsonParse, EscapesAndSurrogatePairsDecode)
{
    auto const value = parse(R"("\"\\\/\b\f\n\r\t\u00e4\uD83D\uDE00\u0000")");
    ASSERT_FALSE(value.is_error());
    EXPECT_EQ(value.value().get<std::string>(), std::string("\"\\/\b\f\n\r\t\xC3\xA4\xF0\x9F\x98\x80\0", 15));
}

TEST(JsonParse, IntegersAreUnsignedOrSignedAndTheRestFloat)
{
    auto const read = [](std::string_view text) { return parse(text).release_value(); };
    EXPECT_TRUE(read("5").is_number_unsigned());
    EXPECT_EQ(read("18446744073709551615").get<std::uint64_t>(), 18446744073709551615ull);
    EXPECT_TRUE(read("-5").is_number_integer());
    EXPECT_FALSE(read("-5").is_number_unsigned());
    EXPECT_EQ(read("-9223372036854775808").get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
    EXPECT_TRUE(read("18446744073709551616").is_number_float());
    EXPECT_TRUE(read("-9223372036854775809").is_number_float());
    EXPECT_TRUE(read("5.0").is_number_float());
    EXPECT_TRUE(read("5e0").is_number_float());
    auto const negative_zero = read("-0");
    ASSERT_TRUE(negative_zero.is_number_float());
    EXPECT_TRUE(std::signbit(negative_zero.get<double>()));
    EXPECT_DOUBLE_EQ(read("1e-400").get<double>(), 0.0);
    EXPECT_DOUBLE_EQ(read("-12.5E1").get<double>(), -125.0);
}

// ---------------------------------------------------------------------------------------------

struct RoleChoice {
    std::int64_t connection_id { 0 };
    std::string model;
};

Result<RoleChoice> read_role_choice(Record record)
{
    RoleChoice choice;
    record.field("connectionId", choice.connection_id).field("model", choice.model);
    TRY(record.read("struct RoleChoice"));
    return choice;
}

Result<RoleChoice> read_role_choice(std::string_view text)
{
    auto const document = TRY(parse_record(text));
    return read_role_choice(document.record());
}

std::vector<FaultCase> const record_faults = {
    { "missing field", R"({"connectionId": 7})", "missing field `model` at line 1 column 19" },
    { "missing fields in declaration order", R"({"other": 1})", "missing field `connectionId` at line 1 column 12" },
    { "missing field on a later line", "{\n  \"model\": \"m\"\n}", "missing field `connectionId` at line 3 column 1" },
    { "repeated key", R"({"connectionId":1,"connectionId":2,"model":"m"})", "duplicate field `connectionId` at line 1 column 32" },
    { "string for integer", R"({"connectionId":"abc","model":"m"})", "invalid type: string \"abc\", expected i64 at line 1 column 21" },
    { "escaped string for integer", R"({"connectionId":"a\"\n","model":"m"})", "invalid type: string \"a\\\"\\n\", expected i64 at line 1 column 23" },
    { "float for integer", R"({"connectionId":1.5,"model":"m"})", "invalid type: floating point `1.5`, expected i64 at line 1 column 19" },
    { "whole float for integer", R"({"connectionId":1e0,"model":"m"})", "invalid type: floating point `1.0`, expected i64 at line 1 column 19" },
    { "boolean for integer", R"({"connectionId":true,"model":"m"})", "invalid type: boolean `true`, expected i64 at line 1 column 20" },
    { "list for integer", R"({"connectionId": [1],"model":"m"})", "invalid type: sequence, expected i64 at line 1 column 17" },
    { "object for integer", R"({"connectionId":{},"model":"m"})", "invalid type: map, expected i64 at line 1 column 16" },
    { "integer for string", R"({"connectionId":1,"model":5})", "invalid type: integer `5`, expected a string at line 1 column 27" },
    { "null for string", R"({"connectionId":1,"model":null})", "invalid type: null, expected a string at line 1 column 30" },
    { "integer out of range", R"({"connectionId":18446744073709551615,"model":"m"})", "invalid value: integer `18446744073709551615`, expected i64 at line 1 column 36" },
    { "type faults in document order", R"({"model":5,"connectionId":"x"})", "invalid type: integer `5`, expected a string at line 1 column 10" },
    { "type fault before a missing field", R"({"connectionId":"x"})", "invalid type: string \"x\", expected i64 at line 1 column 19" },
    { "integer for the record", "5", "invalid type: integer `5`, expected struct RoleChoice at line 1 column 1" },
    { "string for the record", " \"x\"", "invalid type: string \"x\", expected struct RoleChoice at line 1 column 4" },
    { "null for the record", "null", "invalid type: null, expected struct RoleChoice at line 1 column 4" },
    { "short list for the record", "[1]", "invalid length 1, expected struct RoleChoice with 2 elements at line 1 column 3" },
    { "long list for the record", R"([1, "m", 3])", "trailing characters at line 1 column 10" },
    { "type fault in list form", R"(["m", 1])", "invalid type: string \"m\", expected i64 at line 1 column 4" },
    { "trailing characters after the record", R"({"connectionId":1,"model":"m"} {})", "trailing characters at line 1 column 32" },
};

class RecordFault : public testing::TestWithParam<FaultCase> { };

TEST_P(RecordFault, IsDescribedWithItsPosition)
{
    auto const result = read_role_choice(std::string_view(GetParam().text));
    ASSERT_TRUE(result.is_error());
    EXPECT_EQ(result.error().text, GetParam().fault);
}

INSTANTIATE_TEST_SUITE_P(Json, RecordFault, testing::ValuesIn(record_faults),
    case_name);

TEST(JsonRecord, ReadsBothFormsAndIgnoresUnknownKeys)
{
    auto const object = read_role_choice(std::string_view(
        " {\"extra\": [1, {\"deep\": null}], \"model\": \"gpt\", \"connectionId\": -3}\n\t"));
    ASSERT_FALSE(object.is_error()) << object.error().text;
    EXPECT_EQ(object->connection_id, -3);
    EXPECT_EQ(object->model, "gpt");

    auto const list = read_role_choice(std::string_view(R"([4, "m"])"));
    ASSERT_FALSE(list.is_error()) << list.error().text;
    EXPECT_EQ(list->connection_id, 4);
    EXPECT_EQ(list->model, "m");
}

TEST(JsonRecord, OptionalFieldsTakeMissingAndNullAsNone)
{
    auto const read = [](std::string_view text) {
        std::optional<std::string> name = "stale";
        std::optional<std::uint32_t> limit = 99;
        std::optional<double> amount;
        auto const document = parse_record(text).release_value();
        auto record = document.record();
        record.optional("name", name).optional("limit", limit).optional("amount", amount);
        auto const result = record.read("struct Options");
        return std::make_tuple(result.is_error() ? result.error().text : "", name, limit, amount);
    };
    EXPECT_EQ(read("{}"), std::make_tuple(std::string(), std::optional<std::string>(), std::optional<std::uint32_t>(), std::optional<double>()));
    EXPECT_EQ(read(R"({"name": null, "limit": null, "amount": null})"),
        std::make_tuple(std::string(), std::optional<std::string>(), std::optional<std::uint32_t>(), std::optional<double>()));
    EXPECT_EQ(read(R"({"name": "n", "limit": 20, "amount": 3})"),
        std::make_tuple(std::string(), std::optional<std::string>("n"), std::optional<std::uint32_t>(20), std::optional<double>(3.0)));
    EXPECT_EQ(std::get<0>(read(R"({"limit": -1})")), "invalid value: integer `-1`, expected u32 at line 1 column 12");
    EXPECT_EQ(std::get<0>(read(R"({"amount": "1"})")), "invalid type: string \"1\", expected f64 at line 1 column 14");
}

struct WordCase {
    std::vector<std::string_view> words;
    std::string fault;
};

TEST(JsonRecord, UnknownVariantNamesTheWords)
{
    std::vector<WordCase> const cases = {
        { { "fast" }, "unknown variant `slow`, expected `fast` at line 1 column 14" },
        { { "fast", "strong" }, "unknown variant `slow`, expected `fast` or `strong` at line 1 column 14" },
        { { "ymd", "dmy", "mdy" }, "unknown variant `slow`, expected one of `ymd`, `dmy`, `mdy` at line 1 column 14" },
    };
    for (auto const& word_case : cases) {
        auto const document = parse_record(R"({"role":"slow"})").release_value();
        std::string role;
        auto record = document.record();
        record.word("role", word_case.words, role);
        auto const result = record.read("struct Role");
        ASSERT_TRUE(result.is_error());
        EXPECT_EQ(result.error().text, word_case.fault);

        auto const tree = to_word(Json("slow"), word_case.words);
        ASSERT_TRUE(tree.is_error());
        EXPECT_EQ(tree.error().text, word_case.fault.substr(0, word_case.fault.find(" at line")));
    }
}

TEST(JsonRecord, WordMustBeAString)
{
    std::array<std::string_view, 2> const words { "approve", "skip" };
    auto const document = parse_record(R"({"action": 5})").release_value();
    std::string action;
    auto record = document.record();
    record.word("action", words, action);
    auto const result = record.read("struct Decision");
    ASSERT_TRUE(result.is_error());
    EXPECT_EQ(result.error().text, "expected value at line 1 column 12");

    auto const tree = to_word(Json(5), words);
    ASSERT_TRUE(tree.is_error());
    EXPECT_EQ(tree.error().text, "invalid type: integer `5`, expected string or map");
    EXPECT_EQ(to_word(Json("skip"), words).value(), "skip");
}

TEST(JsonRecord, NestedRecordsAndListsKeepPositions)
{
    struct Server {
        std::string host;
        std::uint16_t port { 0 };
    };
    auto const read = [](std::string_view text) -> Result<std::vector<Server>> {
        auto const document = TRY(parse_record(text));
        std::vector<Server> servers;
        auto record = document.record();
        record.custom("servers", [&](Record const& member) -> Result<void> {
            for (auto element : TRY(member.elements())) {
                Server server;
                element.field("host", server.host).field("port", server.port);
                TRY(element.read("struct Server"));
                servers.push_back(server);
            }
            return ok();
        });
        TRY(record.read("struct Config"));
        return servers;
    };
    auto const good = read(R"({"servers": [{"host": "a", "port": 1}, {"host": "b", "port": 65535}]})");
    ASSERT_FALSE(good.is_error()) << good.error().text;
    ASSERT_EQ(good->size(), 2u);
    EXPECT_EQ(good.value()[1].port, 65535);

    auto const out_of_range = read("{\"servers\": [\n  {\"host\": \"a\", \"port\": 70000}\n]}");
    ASSERT_TRUE(out_of_range.is_error());
    EXPECT_EQ(out_of_range.error().text, "invalid value: integer `70000`, expected u16 at line 2 column 29");

    auto const missing = read(R"({"servers": [{"host": "a"}]})");
    ASSERT_TRUE(missing.is_error());
    EXPECT_EQ(missing.error().text, "missing field `port` at line 1 column 26");

    auto const not_a_list = read(R"({"servers": {}})");
    ASSERT_TRUE(not_a_list.is_error());
    EXPECT_EQ(not_a_list.error().text, "invalid type: map, expected a sequence at line 1 column 12");

    auto const no_servers = read("{}");
    ASSERT_TRUE(no_servers.is_error());
    EXPECT_EQ(no_servers.error().text, "missing field `servers` at line 1 column 2");
}

TEST(JsonRecord, TreeWithoutPositionsGivesFaultsWithoutSuffix)
{
    auto const missing = read_role_choice(Record(Json::parse(R"({"connectionId": 1})")));
    ASSERT_TRUE(missing.is_error());
    EXPECT_EQ(missing.error().text, "missing field `model`");

    auto const wrong = read_role_choice(Record(Json { { "connectionId", true }, { "model", "m" } }));
    ASSERT_TRUE(wrong.is_error());
    EXPECT_EQ(wrong.error().text, "invalid type: boolean `true`, expected i64");

    auto const good = read_role_choice(Record(Json { { "connectionId", 9 }, { "model", "m" } }));
    ASSERT_FALSE(good.is_error());
    EXPECT_EQ(good->connection_id, 9);
}

struct ConversionCase {
    Result<std::string> (*convert)(Json const&);
    Json value;
    std::string outcome;
};

template<typename T>
Result<std::string> shown(Result<T> result)
{
    if (result.is_error())
        return result.release_error();
    if constexpr (std::is_same_v<T, std::string>)
        return result.release_value();
    else
        return fmt::format("{}", result.release_value());
}

TEST(JsonConvert, SingleValuesHaveTheReaderTexts)
{
    std::vector<ConversionCase> const cases = {
        { [](Json const& v) { return shown(to_i64(v)); }, Json("abc"), "invalid type: string \"abc\", expected i64" },
        { [](Json const& v) { return shown(to_i64(v)); }, Json(true), "invalid type: boolean `true`, expected i64" },
        { [](Json const& v) { return shown(to_i64(v)); }, Json(1.0), "invalid type: floating point `1.0`, expected i64" },
        { [](Json const& v) { return shown(to_i64(v)); }, Json::array(), "invalid type: sequence, expected i64" },
        { [](Json const& v) { return shown(to_i64(v)); }, Json(-7), "-7" },
        { [](Json const& v) { return shown(to_i64(v)); }, Json(18446744073709551615ull), "invalid value: integer `18446744073709551615`, expected i64" },
        { [](Json const& v) { return shown(to_u32(v)); }, Json(-1), "invalid value: integer `-1`, expected u32" },
        { [](Json const& v) { return shown(to_u32(v)); }, Json(4294967296ll), "invalid value: integer `4294967296`, expected u32" },
        { [](Json const& v) { return shown(to_u32(v)); }, Json(4294967295ll), "4294967295" },
        { [](Json const& v) { return shown(to_u64(v)); }, Json(-1), "invalid value: integer `-1`, expected u64" },
        { [](Json const& v) { return shown(to_u16(v)); }, Json(65536), "invalid value: integer `65536`, expected u16" },
        { [](Json const& v) { return shown(to_f64(v)); }, Json(2), "2" },
        { [](Json const& v) { return shown(to_f64(v)); }, Json(nullptr), "invalid type: null, expected f64" },
        { [](Json const& v) { return shown(to_bool(v)); }, Json("true"), "invalid type: string \"true\", expected a boolean" },
        { [](Json const& v) { return shown(to_string(v)); }, Json(5), "invalid type: integer `5`, expected a string" },
        { [](Json const& v) { return shown(to_string(v)); }, Json(nullptr), "invalid type: null, expected a string" },
        { [](Json const& v) { return shown(to_string(v)); }, Json::object(), "invalid type: map, expected a string" },
        { [](Json const& v) { return shown(to_string(v)); }, Json("x"), "x" },
    };
    for (auto const& conversion : cases) {
        auto const result = conversion.convert(conversion.value);
        EXPECT_EQ(result.is_error() ? result.error().text : result.value(), conversion.outcome) << conversion.value.dump();
    }
}

TEST(JsonConvert, FloatsAreShownInShortestRoundTripForm)
{
    std::vector<std::pair<double, std::string>> const cases = {
        { 1.0, "1.0" }, { 1.5, "1.5" }, { 0.1, "0.1" }, { -0.0, "-0.0" }, { 0.0, "0.0" }, { 123.456, "123.456" },
        { 1e15, "1000000000000000.0" }, { 1e16, "1e16" }, { 1.5e20, "1.5e20" }, { 0.001, "0.001" },
        { 1e-5, "0.00001" }, { 1e-6, "1e-6" }, { 1.5e-7, "1.5e-7" }, { 123456789012345680000.0, "1.2345678901234568e20" },
        { 1e300, "1e300" }, { 5e-324, "5e-324" },
    };
    for (auto const& [value, text] : cases)
        EXPECT_EQ(format_float(value), text);

    // Every layout reads back as the same number.
    for (double value : { 0.3, 2.0 / 3.0, 1e22, 1.7976931348623157e308, 2.2250738585072014e-308, -4.5e-5, 12345678.9 }) {
        auto const text = format_float(value);
        EXPECT_EQ(parse(text).value().get<double>(), value) << text;
    }
}

TEST(JsonDump, IsCompactAndKeepsTheContainersKeyOrder)
{
    Json by_bytes;
    by_bytes["b"] = 1;
    by_bytes["a"] = Json::array({ 1, "x", nullptr });
    by_bytes["B"] = true;
    EXPECT_EQ(dump(by_bytes), R"({"B":true,"a":[1,"x",null],"b":1})");

    OrderedJson by_insertion;
    by_insertion["b"] = 1;
    by_insertion["a"] = 2.5;
    by_insertion["B"] = "t";
    EXPECT_EQ(dump(by_insertion), R"({"b":1,"a":2.5,"B":"t"})");
}

TEST(JsonDump, InvalidUtf8IsReplacedAndReadsBack)
{
    Json value = { { "text", "a\xFF" "b\xE2\x82" }, { "k\xC0", 1 } };
    auto const text = dump(value);
    EXPECT_EQ(text, "{\"k\xEF\xBF\xBD\":1,\"text\":\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"}");
    auto const back = parse_record(text);
    ASSERT_FALSE(back.is_error()) << back.error().text;
    EXPECT_EQ(back.value().root()["text"], "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");

    OrderedJson ordered = { { "t", "\xFF" } };
    EXPECT_EQ(dump(ordered), "{\"t\":\"\xEF\xBF\xBD\"}");
}

}
}
