#pragma once

// The daily look for a newer release. It fetches a small manifest from the maker's web host,
// compares the version named there with the running one, and when the manifest's is newer keeps
// it in the update state and tells the page with the event "update-available". It never
// downloads or installs anything, and it is silent: a failed check logs nothing, shows nothing
// and changes nothing; the next try is the next day's check.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/application.h"
#include "app/update_state.h"
#include "core/http_client.h"

namespace welkinor {

namespace asio = boost::asio;

// The version text as numbers: split at every ".", each piece trimmed; a piece of decimal digits
// (optionally after one "+") that fits 64 bits is its value, any other piece counts as 0.
std::vector<std::uint64_t> parse_version(std::string_view text);

// Whether `candidate` names a later version than `current`: the first differing number decides,
// a missing number counts as 0.
bool is_newer_version(std::string_view candidate, std::string_view current);

// The maker's download page for this platform.
std::string download_page_address();

// WELKINOR_LATEST_URL unchanged when it is set (also when empty: every check then fails at
// once), else the maker's manifest address.
std::string manifest_address_from_environment();

struct UpdateCheckOptions {
    // The whole exchange, connecting included.
    std::chrono::milliseconds time_limit = std::chrono::seconds(20);
    // The manifest is a few lines of JSON.
    std::size_t answer_limit = 64 * 1024;
    // From the end of one check to the start of the next.
    std::chrono::milliseconds interval = std::chrono::hours(24);
    // Test binaries only: extra trust anchors for a local HTTPS manifest server.
    HttpClientOptions http {};
};

// One check. Returns the newer version it found and announced, or none when the manifest names
// no newer version or the check failed.
asio::awaitable<std::optional<UpdateInfo>> check_for_update(Application& app, std::shared_ptr<UpdateState> state,
    std::string manifest_address, UpdateCheckOptions options = {});

// Checks at once, then again `interval` after each check ended, until the runtime stops.
asio::awaitable<void> update_check_loop(Application& app, std::shared_ptr<UpdateState> state,
    std::string manifest_address, UpdateCheckOptions options = {});

// Starts the loop as a detached task on the application's runtime. Setup calls it in normal mode
// only, after the update state has been handed to the application.
void start_update_check(Application& app, std::shared_ptr<UpdateState> state, std::string manifest_address,
    UpdateCheckOptions options = {});

}
