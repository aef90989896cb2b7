#pragma once

// What the process knows about a newer release: its own version, and the newer version the daily
// check last found. The check writes it; the update card reads it through `update_status` and
// opens the download page through `update_open`.

#include <memory>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "data/guarded.h"
#include "platform/link_opener.h"

namespace welkinor {

// A newer version known.
struct UpdateInfo {
    // The manifest's text exactly as received (not trimmed).
    std::string version;
    // The running version.
    std::string current;
    // The download page; built into the program, never taken from the manifest.
    std::string url;

    bool operator==(UpdateInfo const&) const = default;
};

// {"version","current","url"}, in that order.
json::OrderedJson update_info_json(UpdateInfo const& info);

struct UpdateState {
    UpdateState(std::string version_, LinkOpener opener_);

    // The running version in dotted form; fixed for the life of the process.
    std::string const version;
    // Commands reach no window: the download page opens through the shell's opener, given here.
    LinkOpener const opener;
    // None until a check finds a newer version; replaced by each later finding, never cleared.
    Guarded<std::optional<UpdateInfo>> latest { std::nullopt };
};

std::shared_ptr<UpdateState> make_update_state(std::string version, LinkOpener opener);

// The `update_status` command: the newer version's JSON, or null when none is known.
Result<json::OrderedJson> update_status(UpdateState& state);

// The `update_open` command: opens the newer version's download page in the browser.
Result<void> update_open(UpdateState& state);

}
