#include "ai/ai_inputs.h"

#include "core/text.h"

namespace welkinor {

namespace {

Result<void> check_length(std::string_view what, std::string_view text, std::size_t limit)
{
    // Bytes bound code points from above: most texts never need counting.
    if (text.size() > limit && text::code_point_length(text) > limit)
        return Error::format("{} is too long (at most {} characters)", what, limit);
    return ok();
}

}

Result<void> check_connection_name(std::string_view name)
{
    if (text::trim(name).empty())
        return Error { "give the connection a name" };
    return check_length("the connection's name", name, max_connection_name_length);
}

Result<void> check_base_url(std::string_view base_url)
{
    return check_length("the address", base_url, max_base_url_length);
}

Result<void> check_api_key(std::string_view key)
{
    // A line break or tab inside a pasted key would split or bend the request's header.
    if (text::has_control_character(key))
        return Error { "the API key holds a line break or another control character: copy it again" };
    return check_length("the API key", key, max_api_key_length);
}

Result<void> check_provider_id(std::string_view preset)
{
    return check_length("the provider id", preset, max_provider_id_length);
}

Result<void> check_model_id(std::string_view model)
{
    return check_length("the model id", model, max_model_id_length);
}

}
