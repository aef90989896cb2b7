// The stored Telegram bot configuration's reader on arbitrary bytes: it must never crash or
// throw, a text it cannot read gives all defaults, and what it reads writes and reads back the
// same.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "phone/telegram_config.h"

using namespace welkinor;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    auto const config = read_telegram_config(text);
    auto const written = write_telegram_config(config);
    check(read_telegram_config(written) == config);
    check(write_telegram_config(read_telegram_config(written)) == written);
    return 0;
}
