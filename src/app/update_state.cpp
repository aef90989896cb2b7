/*
 * Builds the shared update state and answers the two update commands from its guarded latest
 * finding: the status as JSON, or null when nothing newer is known, and opening the download page
 * through the state's own opener.
 */
#include "app/update_state.h"

#include <utility>

namespace welkinor {

json::OrderedJson update_info_json(UpdateInfo const& info)
{
    json::OrderedJson object = json::OrderedJson::object();
    object["version"] = info.version;
    object["current"] = info.current;
    object["url"] = info.url;
    return object;
}

UpdateState::UpdateState(std::string version_, LinkOpener opener_)
    : version(std::move(version_))
    , opener(std::move(opener_))
{
}

std::shared_ptr<UpdateState> make_update_state(std::string version, LinkOpener opener)
{
    return std::make_shared<UpdateState>(std::move(version), std::move(opener));
}

Result<json::OrderedJson> update_status(UpdateState& state)
{
    auto const latest = state.latest.get();
    if (!latest)
        return json::OrderedJson(nullptr);
    return update_info_json(*latest);
}

Result<void> update_open(UpdateState& state)
{
    // With no finding this is an error, unlike update_status, which answers null for the same
    // case.
    auto const latest = state.latest.get();
    if (!latest)
        return Error { "No newer version is known." };
    // The opener accepts only http and https addresses, whatever the address holds.
    auto opened = state.opener.open_web_link(latest->url);
    // The opener's own failure text is kept inside the message shown to the person.
    if (opened.is_error())
        return Error::format("could not open your browser: {}", opened.error().text);
    return ok();
}

}
