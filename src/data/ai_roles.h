#pragma once

// The model chosen for each of the two AI roles, stored as a setting per role.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "data/data_state.h"

namespace welkinor {

enum class AiRole {
    Fast,   // quick work: sorting and labelling
    Strong, // drafts the person will read
};

struct RoleChoice {
    std::int64_t connection_id { 0 };
    std::string model;

    bool operator==(RoleChoice const&) const = default;
};

// "ai.role.fast" or "ai.role.strong".
std::string_view ai_role_setting_key(AiRole role);

// The stored form: {"connectionId":N,"model":"..."}, compact, in that order.
std::string role_choice_json(RoleChoice const& choice);
// Reads a stored text back. Anything that does not read as a choice is none: a hand-edited or
// damaged setting counts as no choice rather than an error.
std::optional<RoleChoice> parse_role_choice(std::string_view text);

// The stored choice for the role, or none. Only a database failure is an error.
Result<std::optional<RoleChoice>> read_ai_role(DataState& data, AiRole role);
// The same on a database the caller holds locked.
Result<std::optional<RoleChoice>> read_ai_role(Database& database, AiRole role);

}
