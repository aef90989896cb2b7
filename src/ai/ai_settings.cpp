#include "ai/ai_settings.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "ai/ai_inputs.h"
#include "ai/ai_resolve.h"
#include "data/connections.h"
#include "data/settings.h"

namespace welkinor {

std::string_view const ai_role_words[2] = { "fast", "strong" };

namespace {

// The month is a range of stored UTC times worked out in the program's zone, so the (at) index
// serves it and it agrees with the schedules (SQLite's 'localtime' follows TZ even where the
// program's zone does not). Token sums are TOTAL, not SUM: SUM fails outright once clamped counts
// add up beyond the signed 64-bit range.
constexpr std::string_view month_spend_sql
    = "SELECT COALESCE(SUM(cost_usd), 0), COUNT(*), COALESCE(SUM(cost_usd IS NULL), 0),\n"
      "                    TOTAL(in_tokens), TOTAL(out_tokens)\n"
      "             FROM ai_usage\n"
      "             WHERE at >= ?1 AND at < ?2";

// A token sum read as a count: whole, and held inside the signed 64-bit range.
std::int64_t token_sum(double total)
{
    constexpr auto largest = static_cast<double>(std::numeric_limits<std::int64_t>::max());
    if (!(total < largest))
        return std::numeric_limits<std::int64_t>::max();
    if (!(total > -largest))
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(total);
}

json::OrderedJson role_reply(std::optional<RoleChoice> const& choice)
{
    if (!choice)
        return nullptr;
    json::OrderedJson value = json::OrderedJson::object();
    value["connectionId"] = choice->connection_id;
    value["model"] = choice->model;
    return value;
}

json::OrderedJson amount_reply(std::optional<double> amount)
{
    if (!amount || !std::isfinite(*amount))
        return nullptr;
    return *amount;
}

}

std::string cap_text(double usd)
{
    // Negative zero would read back as itself and show a sign nobody typed.
    if (usd == 0)
        usd = 0;
    // Fixed notation without a precision is the shortest text that reads back as the same number.
    char buffer[400];
    auto const written = std::to_chars(std::begin(buffer), std::end(buffer), usd, std::chars_format::fixed);
    return std::string(buffer, written.ptr);
}

std::optional<double> parse_decimal(std::string_view text)
{
    auto digits = text;
    // from_chars takes a minus sign but not a plus sign.
    if (digits.starts_with('+') && !digits.substr(1).starts_with('-'))
        digits.remove_prefix(1);
    double value = 0;
    auto const read = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (read.ec != std::errc() || read.ptr != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

Result<void> store_ai_role(DataState& data, AiRole role, RoleChoice const& choice)
{
    TRY(check_model_id(choice.model));
    auto const rows = TRY(load_connections(data));
    auto const row = std::find_if(rows.begin(), rows.end(),
        [&](ConnectionRow const& candidate) { return candidate.id == choice.connection_id && candidate.kind == "ai"; });
    if (row == rows.end())
        return Error { std::string(ai_connection_gone_text) };
    TRY(resolve_ai_connection(data, choice.connection_id).to_result());
    // The role names the connection by id: written only while that id is still the connection
    // checked above, so a removal in between never leaves a role naming a removed or newer row.
    auto const key = ai_role_setting_key(role);
    auto const text = role_choice_json(choice);
    auto const written = TRY(write_connection_row(
        data, identity_of(*row), [&](Database& database) { return set_setting(database, key, text); }));
    if (written == WriteBack::ConnectionGone)
        return Error { std::string(ai_connection_gone_text) };
    return ok();
}

Result<MonthSpend> month_ai_spend(DataState& data, time::Instant now, date::time_zone const& zone)
{
    auto const month = time::local_month_of(now, zone);
    auto const start = time::format_db_stamp(month.start);
    auto const end = time::format_db_stamp(month.end);
    return data.db.with([&](Database& database) -> Result<MonthSpend> {
        MonthSpend spend;
        auto const stored = TRY(get_setting(database, monthly_cap_setting));
        if (stored)
            spend.cap = parse_decimal(*stored);

        auto statement = TRY(database.prepare(month_spend_sql));
        TRY(statement.bind_all(start, end));
        TRY(statement.step());
        spend.known_usd = TRY(statement.real(0));
        spend.calls = TRY(statement.i64(1));
        spend.unpriced_calls = TRY(statement.i64(2));
        spend.in_tokens = token_sum(TRY(statement.real(3)));
        spend.out_tokens = token_sum(TRY(statement.real(4)));
        return spend;
    });
}

Result<MonthSpend> month_ai_spend(DataState& data)
{
    auto const zone = TRY(time::choose_time_zone_from_environment());
    return month_ai_spend(data, std::chrono::system_clock::now(), *zone.zone);
}

Result<void> store_ai_price(DataState& data, std::string_view preset, std::string_view model,
    std::optional<double> input, std::optional<double> output)
{
    // Both texts make the setting's key: bounded, so a pasted page never becomes a key.
    TRY(check_provider_id(preset));
    TRY(check_model_id(model));
    auto const key = fmt::format("price.{}.{}", preset, model);
    return data.db.with([&](Database& database) -> Result<void> {
        // A price is only ever stored whole: one amount alone removes it.
        if (!input || !output)
            return delete_setting(database, key);
        auto const invalid = [](double amount) { return std::isnan(amount) || amount < 0; };
        if (invalid(*input) || invalid(*output))
            return Error { "prices cannot be negative" };
        json::OrderedJson price = json::OrderedJson::object();
        price["input"] = *input;
        price["output"] = *output;
        return set_setting(database, key, json::dump(price));
    });
}

Result<json::OrderedJson> ai_settings_at(DataState& data, time::Instant now, date::time_zone const& zone)
{
    auto const fast = TRY(read_ai_role(data, AiRole::Fast));
    auto const strong = TRY(read_ai_role(data, AiRole::Strong));
    auto const spend = TRY(month_ai_spend(data, now, zone));

    json::OrderedJson month = json::OrderedJson::object();
    month["knownUsd"] = spend.known_usd;
    month["calls"] = spend.calls;
    month["unknownPriceCalls"] = spend.unpriced_calls;
    month["inTokens"] = spend.in_tokens;
    month["outTokens"] = spend.out_tokens;
    json::OrderedJson spending = json::OrderedJson::object();
    spending["month"] = std::move(month);
    spending["capUsd"] = amount_reply(spend.cap);

    json::OrderedJson reply = json::OrderedJson::object();
    reply["fast"] = role_reply(fast);
    reply["strong"] = role_reply(strong);
    reply["spend"] = std::move(spending);
    return reply;
}

Result<json::OrderedJson> ai_settings(DataState& data)
{
    auto const zone = TRY(time::choose_time_zone_from_environment());
    return ai_settings_at(data, std::chrono::system_clock::now(), *zone.zone);
}

Result<void> ai_set_role(DataState& data, std::string role, std::int64_t connection_id, std::string model)
{
    // The argument reader has already limited the word to the two roles.
    auto const which = role == "fast" ? AiRole::Fast : AiRole::Strong;
    return store_ai_role(data, which, RoleChoice { connection_id, std::move(model) });
}

Result<void> ai_set_cap(DataState& data, std::optional<double> cap_usd)
{
    return data.db.with([&](Database& database) -> Result<void> {
        if (!cap_usd)
            return delete_setting(database, monthly_cap_setting);
        // Zero is a cap too: it stops every request to a provider that is not local.
        if (!std::isfinite(*cap_usd) || *cap_usd < 0)
            return Error { "the cap must be a positive amount" };
        return set_setting(database, monthly_cap_setting, cap_text(*cap_usd));
    });
}

Result<void> ai_set_price(DataState& data, std::string preset, std::string model, std::optional<double> input,
    std::optional<double> output)
{
    return store_ai_price(data, preset, model, input, output);
}

}
