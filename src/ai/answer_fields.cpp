/*
 * Looks up values in a parsed provider answer by JSON pointer, and treats a missing field, a field
 * of the wrong type or a malformed pointer all as absent, so callers get null or zero and never
 * see an exception.
 */
#include "ai/answer_fields.h"

namespace welkinor {

json::Json const* answer_field(json::Json const& answer, std::string_view pointer)
{
    // Parsing the pointer text or looking it up can throw a library exception; the catch turns
    // that into null.
    try {
        json::Json::json_pointer const path { std::string(pointer) };
        if (!answer.contains(path))
            return nullptr;
        return &answer.at(path);
    } catch (json::Json::exception const&) {
        return nullptr;
    }
}

std::string const* answer_text(json::Json const& answer, std::string_view pointer)
{
    auto const* value = answer_field(answer, pointer);
    if (!value || !value->is_string())
        return nullptr;
    return &value->get_ref<std::string const&>();
}

std::uint64_t answer_count(json::Json const& answer, std::string_view pointer)
{
    auto const* value = answer_field(answer, pointer);
    // The reader makes every integer that is not negative unsigned.
    if (!value || !value->is_number_unsigned())
        return 0;
    return value->get<std::uint64_t>();
}

std::string answer_model(json::Json const& answer, ChatRequest const& request)
{
    auto const* model = answer_text(answer, "/model");
    return model ? *model : request.model;
}

}
