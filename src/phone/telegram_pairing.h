#pragma once

// Pairing a chat with the bot: a chat that sends the code on offer becomes the paired chat. Wrong
// texts from strangers count as misses; the tenth closes the code, so a code cannot be guessed by
// trying (a million codes against ten tries).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace welkinor {

inline constexpr std::string_view pairing_closed_notice
    = "The pairing code was closed after 10 wrong tries. Show a new one.";
inline constexpr std::uint32_t pairing_miss_limit = 10;

// The stored pairing fields the decision reads.
struct PairingState {
    std::optional<std::string> code;
    // Whether the code is still accepted (its deadline has not passed).
    bool open { false };
    std::optional<std::int64_t> paired_chat;
    std::uint32_t misses { 0 };
};

enum class PairingStep {
    // No code, an expired one, or a wrong text from the paired chat: nothing changes.
    Untouched,
    // The chat sent the code: it becomes the paired chat and the code is used up.
    Paired,
    // A stranger's wrong text: one more miss.
    Missed,
    // The miss that reached the limit: the code is closed with the notice.
    Closed,
};

struct PairingOutcome {
    PairingStep step { PairingStep::Untouched };
    // The misses after this message.
    std::uint32_t misses { 0 };

    bool operator==(PairingOutcome const&) const = default;
};

// `text` is the message's trimmed text; it must equal the code exactly.
PairingOutcome pairing_step(PairingState const& state, std::int64_t chat, std::string_view text);

}
