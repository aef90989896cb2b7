#include "mcp/mcp_settings.h"

#include <array>
#include <mutex>

#include "data/settings.h"
#include "mail/sasl.h"
#include "mcp/mcp_state.h"
#include "platform/system.h"

namespace welkinor {

std::optional<std::string> read_mcp_setting(DataState& data, std::string_view key)
{
    auto value = data.db.with([&](Database& database) { return get_setting(database, key); });
    if (value.is_error() || !value.value() || value.value()->empty())
        return std::nullopt;
    return std::move(*value.value());
}

bool is_mcp_mode(std::string_view text)
{
    return text == mcp_mode_off || text == mcp_mode_read || text == mcp_mode_ask;
}

std::string mcp_mode(DataState& data)
{
    auto const stored = read_mcp_setting(data, mcp_mode_key);
    if (stored && is_mcp_mode(*stored))
        return *stored;
    return std::string(mcp_mode_off);
}

std::optional<std::uint16_t> parse_mcp_port(std::string_view text)
{
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint32_t port = 0;
    for (char const digit : text) {
        if (digit < '0' || digit > '9')
            return std::nullopt;
        port = port * 10 + static_cast<std::uint32_t>(digit - '0');
        if (port > 65535)
            return std::nullopt;
    }
    return static_cast<std::uint16_t>(port);
}

std::uint16_t mcp_configured_port(DataState& data)
{
    auto const stored = read_mcp_setting(data, mcp_port_key);
    if (!stored)
        return mcp_default_port;
    return parse_mcp_port(*stored).value_or(mcp_default_port);
}

Result<std::string> make_mcp_key()
{
    auto const bytes = TRY(random_bytes(24));
    return base64url_encode(std::string_view(reinterpret_cast<char const*>(bytes.data()), bytes.size()));
}

std::shared_ptr<std::string const> mcp_known_key(McpState& state) { return state.key.get(); }

void remember_mcp_key(McpState& state, std::string key)
{
    state.key.set(std::make_shared<std::string const>(std::move(key)));
}

void forget_mcp_key(McpState& state)
{
    // After a read of the old file's key has kept it, never before: the reset's empty key stands.
    std::scoped_lock const changing(state.key_change);
    state.key.set(nullptr);
}

std::string mcp_key(McpState& state)
{
    if (auto const known = mcp_known_key(state))
        return *known;
    std::scoped_lock const changing(state.key_change);
    // A read or a new key that ended while this one waited has kept the key already.
    if (auto const known = mcp_known_key(state))
        return *known;
    if (auto stored = read_mcp_setting(*state.data, mcp_key_key)) {
        if (state.after_key_read)
            state.after_key_read();
        remember_mcp_key(state, *stored);
        return std::move(*stored);
    }
    auto made = make_mcp_key();
    // The kernel's random source does not fail on a running system; should it, no key is made and
    // every request is refused rather than served with a guessable one.
    if (made.is_error())
        return {};
    state.data->db.with([&](Database& database) { (void)set_setting(database, mcp_key_key, made.value()); });
    remember_mcp_key(state, made.value());
    return made.release_value();
}

Result<std::string> store_new_mcp_key(McpState& state)
{
    auto key = TRY(make_mcp_key());
    std::scoped_lock const changing(state.key_change);
    // A key that could not be stored is reported: saying "done" would leave the old key working.
    TRY(state.data->db.with([&](Database& database) { return set_setting(database, mcp_key_key, key); }));
    // From this moment the old key is refused, also on connections that are already open.
    remember_mcp_key(state, key);
    return key;
}

}
