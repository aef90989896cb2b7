// The JSON readers on arbitrary bytes: they must never crash or throw, and whatever they read
// must write out (with invalid UTF-8 replaced) as text that reads back to an equal value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_check.h"
#include "core/json.h"

using namespace welkinor;

namespace {

void round_trip(json::Json const& value)
{
    auto const text = json::dump(value);
    auto const again = json::parse_record(text);
    check(!again.is_error());
    // Strings were valid UTF-8 (the readers refuse anything else), so nothing was replaced.
    check(json::dump(again.value().root()) == text);
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const text(reinterpret_cast<char const*>(data), size);

    auto const plain = json::parse(text);
    if (!plain.is_error())
        round_trip(plain.value());

    auto const document = json::parse_record(text);
    // The strict reader accepts a subset of what the plain reader accepts.
    check(document.is_error() || !plain.is_error());
    // Without positions it reads the same values and refuses the same texts with the same words.
    auto const strict = json::parse_strict(text);
    check(strict.is_error() == document.is_error());
    if (!strict.is_error())
        check(json::dump(strict.value()) == json::dump(document.value().root()));
    else
        check(strict.error().text == document.error().text);
    if (!document.is_error()) {
        round_trip(document.value().root());
        // Reading the tree as a record walks every position; any outcome is fine, none may crash.
        std::int64_t id = 0;
        std::optional<std::string> name;
        auto record = document.value().record();
        record.field("id", id).optional("name", name);
        (void)record.read("struct Probe");
    }
    return 0;
}
