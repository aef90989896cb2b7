/*
 * Finds each command argument in the page's payload and reports every problem as the one fault
 * text the page shows. find_argument checks the payload's kind and applies the WhenAbsent rule,
 * and to_id_list converts an array of ids.
 */
#include "app/command_args.h"

#include <fmt/format.h>

namespace welkinor::command {

Error argument_fault(std::string_view key, std::string_view command, std::string_view reason)
{
    return Error::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

Result<json::Json const*> find_argument(
    std::string_view command, std::string_view key, Payload const& payload, WhenAbsent when_absent)
{
    // A bytes payload is a fault even for an optional argument.
    auto const* object = std::get_if<json::Json>(&payload);
    if (!object) {
        return argument_fault(key, command,
            fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key));
    }
    if (!object->is_object() && when_absent == WhenAbsent::GivesNoneInObject)
        return argument_fault(
            key, command, fmt::format("invalid type: {}, expected an object of arguments", json::describe(*object)));
    json::Json const* value = nullptr;
    // For GivesNone, a payload that is not an object leaves the value unset, so it gives none.
    if (object->is_object()) {
        auto const found = object->find(key);
        if (found != object->end())
            value = &*found;
    }
    if (!value) {
        if (when_absent != WhenAbsent::Fails)
            return nullptr;
        return argument_fault(key, command, fmt::format("command {} missing required key {}", command, key));
    }
    // A null passes on for a required argument, so the conversion names its type.
    if (value->is_null() && when_absent != WhenAbsent::Fails)
        return nullptr;
    return value;
}

Result<std::vector<std::int64_t>> to_id_list(json::Json const& value)
{
    // A value that is not an array fails here. The first element that is not an int64 fails the
    // whole list.
    json::Record list(value);
    auto const elements = TRY(list.elements());
    std::vector<std::int64_t> ids;
    ids.reserve(elements.size());
    for (auto const& element : elements)
        ids.push_back(TRY(element.as<std::int64_t>()));
    return ids;
}

}
