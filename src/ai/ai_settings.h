#pragma once

// The person's AI choices kept in settings: the model for each role, the monthly cap, per-model
// prices; and this month's spending summed from the usage records. Nothing is cached: every read
// sees the last write.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "core/time.h"
#include "data/ai_roles.h"
#include "data/data_state.h"

namespace welkinor {

inline constexpr std::string_view monthly_cap_setting = "ai.monthly_cap_usd";

struct MonthSpend {
    // US dollars; none when no cap is set or the setting does not read as a number.
    std::optional<double> cap;
    double known_usd { 0 };
    std::int64_t calls { 0 };
    std::int64_t unpriced_calls { 0 };
    std::int64_t in_tokens { 0 };
    std::int64_t out_tokens { 0 };
};

// The cap as stored: shortest round-trip decimal, never in exponent form, "10" for ten.
std::string cap_text(double usd);
// A decimal number in full (sign, fraction and exponent allowed; no white space), as a stored cap
// or a Retry-After value is written; none for anything else.
std::optional<double> parse_decimal(std::string_view text);

// Resolves the connection first: a choice that could not be used is never stored.
Result<void> store_ai_role(DataState& data, AiRole role, RoleChoice const& choice);
// The calls of the local calendar month that holds `now` in `zone`, with the cap.
Result<MonthSpend> month_ai_spend(DataState& data, time::Instant now, date::time_zone const& zone);
// The same for this moment in the program's zone (the one the schedules use).
Result<MonthSpend> month_ai_spend(DataState& data);
// Both amounts (US dollars per million tokens): stores the price; either absent: removes it.
Result<void> store_ai_price(DataState& data, std::string_view preset, std::string_view model,
    std::optional<double> input, std::optional<double> output);

// Command bodies.
Result<json::OrderedJson> ai_settings_at(DataState& data, time::Instant now, date::time_zone const& zone);
Result<json::OrderedJson> ai_settings(DataState& data);
Result<void> ai_set_role(DataState& data, std::string role, std::int64_t connection_id, std::string model);
Result<void> ai_set_cap(DataState& data, std::optional<double> cap_usd);
Result<void> ai_set_price(DataState& data, std::string preset, std::string model, std::optional<double> input,
    std::optional<double> output);

// The words `ai_set_role` accepts for its role.
extern std::string_view const ai_role_words[2];

}
