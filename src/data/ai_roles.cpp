/*
 * Keeps each AI role's chosen connection and model as JSON text in a setting under a per-role key,
 * and reads it back; a choice that is absent or fails to parse reads as none.
 */
#include "data/ai_roles.h"

#include "core/json.h"
#include "data/settings.h"

namespace welkinor {

std::string_view ai_role_setting_key(AiRole role)
{
    switch (role) {
    case AiRole::Fast:
        return "ai.role.fast";
    case AiRole::Strong:
        return "ai.role.strong";
    }
    // Reached only by a value outside the listed roles, which then reads and writes the strong
    // role's setting.
    return "ai.role.strong";
}

std::string role_choice_json(RoleChoice const& choice)
{
    json::OrderedJson value = json::OrderedJson::object();
    value["connectionId"] = choice.connection_id;
    value["model"] = choice.model;
    return json::dump(value);
}

std::optional<RoleChoice> parse_role_choice(std::string_view text)
{
    // The strict record reader: a repeated key or trailing text is refused, unknown keys ignored.
    auto document = json::parse_record(text);
    if (document.is_error())
        return std::nullopt;
    RoleChoice choice;
    json::Record record = document->record();
    record.field("connectionId", choice.connection_id).field("model", choice.model);
    if (record.read("struct RoleChoice").is_error())
        return std::nullopt;
    return choice;
}

Result<std::optional<RoleChoice>> read_ai_role(DataState& data, AiRole role)
{
    // Runs the database overload inside data.db.with, which hands it the database.
    return data.db.with([&](Database& database) { return read_ai_role(database, role); });
}

Result<std::optional<RoleChoice>> read_ai_role(Database& database, AiRole role)
{
    auto stored = TRY(get_setting(database, ai_role_setting_key(role)));
    if (!stored)
        return std::optional<RoleChoice>();
    // Text that fails to parse yields no choice rather than an error, so a damaged setting reads
    // like a missing one; only database failures come back as errors, through TRY.
    return parse_role_choice(*stored);
}

}
