/*
 * Carries out the phone card's Telegram commands on the stored connections. telegram_setup checks
 * a token with getMe and swaps the stored bot rows for a new one. telegram_pair writes a fresh
 * time-limited pairing code into the newest bot's config. telegram_disconnect removes every
 * telegram row with its roles, using telegram_rows to pick those rows' identities out of the
 * loaded connections.
 */
#include "phone/telegram_commands.h"

#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"
#include "data/connections.h"
#include "phone/telegram_api.h"
#include "phone/telegram_config.h"
#include "platform/system.h"

namespace welkinor {

namespace {

std::vector<ConnectionIdentity> telegram_rows(std::vector<ConnectionRow> const& rows)
{
    std::vector<ConnectionIdentity> connections;
    for (auto const& row : rows) {
        if (row.kind == telegram_connection_kind)
            connections.push_back(identity_of(row));
    }
    return connections;
}

}

asio::awaitable<Result<json::OrderedJson>> telegram_setup(std::shared_ptr<TelegramNotifier> bot, std::string token)
{
    // Surrounding whitespace is trimmed before the token is both checked and stored.
    std::string const trimmed(text::trim(token));
    // A fresh configuration: the bot is checked at the default endpoint.
    auto asking = telegram_api(*bot, telegram_time_limit, json::Json::object(), TelegramConfig {}, trimmed, "getMe");
    auto answer = co_await std::move(asking);
    auto const me = CO_TRY(std::move(answer));
    std::string bot_name = "your bot";
    if (me.is_object()) {
        auto const username = me.find("username");
        if (username != me.end() && username->is_string())
            bot_name = username->get<std::string>();
    }

    // The old rows are read before the add so the new row is never among those removed. The add
    // comes first, so a failed add leaves the old bot in place.
    auto const old = telegram_rows(CO_TRY(load_connections(bot->data())));
    TelegramConfig config;
    config.bot_name = bot_name;
    CO_TRY(add_connection(bot->data(), telegram_connection_kind, "Telegram", write_telegram_config(config), trimmed));
    // Only the rows read above go: one removed meanwhile may have given its id to the new bot.
    for (auto const& connection : old)
        CO_TRY(remove_connection_and_roles(bot->data(), connection));
    co_return json::OrderedJson(bot_name);
}

Result<json::OrderedJson> telegram_pair(TelegramNotifier& bot)
{
    auto loaded = TRY(load_telegram_config(bot.data()));
    if (!loaded)
        return Error { std::string(telegram_no_bot_text) };
    // The four bytes are combined big-endian into 32 bits and reduced to six padded digits. For
    // example, 42 gives "000042" and 4294967295 gives "967295".
    auto const bytes = TRY(random_bytes(4));
    std::uint32_t number = 0;
    for (auto const byte : bytes)
        number = (number << 8) | byte;
    auto const code = fmt::format("{:06}", number % 1'000'000);

    auto& config = loaded->config;
    config.pairing_code = code;
    // Now plus 900 seconds, written in RFC 3339 with a zero offset, the form pairing_open parses
    // back.
    config.pairing_until = time::format_rfc3339(
        bot.now() + pairing_code_lifetime, std::chrono::minutes(0), time::Fraction::AsNeeded, time::ZeroOffset::Numeric);
    // A new code starts with no misses and clears any earlier notice.
    config.pairing_misses = 0;
    config.pairing_notice = std::nullopt;
    // A bot removed meanwhile gets no code: the person would be shown one that pairs nothing.
    if (TRY(save_telegram_config(bot.data(), loaded->connection(), config)) == WriteBack::ConnectionGone)
        return Error { std::string(telegram_no_bot_text) };
    return json::OrderedJson(code);
}

Result<void> telegram_disconnect(TelegramNotifier& bot)
{
    // The first failed removal stops the loop; rows already removed stay removed.
    for (auto const& connection : telegram_rows(TRY(load_connections(bot.data()))))
        TRY(remove_connection_and_roles(bot.data(), connection));
    return ok();
}

}
