// The window channel's reading side on arbitrary bytes: the frame reader cuts any stream without
// crashing and never hands out more than its limit, and both ends' message readers either refuse
// a body or read a message that writes out and reads back the same.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "shell/window_messages.h"

using namespace welkinor;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const bytes(reinterpret_cast<char const*>(data), size);

    constexpr std::size_t limit = 4096;
    FrameReader reader(limit);
    // In two pieces, split where the first byte says: a frame may arrive across reads.
    std::size_t const split = size == 0 ? 0 : data[0] % size;
    for (auto piece : { bytes.substr(0, split), bytes.substr(split) }) {
        auto bodies = reader.feed(piece);
        if (bodies.is_error())
            break;
        for (auto const& body : bodies.value()) {
            check(body.size() <= limit);
            // Each body read back through frame() cuts to itself.
            FrameReader again(limit);
            auto const same = again.feed(frame(body));
            check(!same.is_error() && same.value().size() == 1 && same.value()[0] == body);
        }
    }

    if (auto to_core = read_message_to_core(bytes); !to_core.is_error()) {
        auto const written = write_message(to_core.value());
        check(!read_message_to_core(written).is_error());
        check(write_message(read_message_to_core(written).value()) == written);
    }
    if (auto to_window = read_message_to_window(bytes); !to_window.is_error()) {
        auto const written = write_message(to_window.value());
        check(!read_message_to_window(written).is_error());
        check(write_message(read_message_to_window(written).value()) == written);
    }
    return 0;
}
