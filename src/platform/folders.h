#pragma once

// Where Welkinor keeps its data and where it saves files for the person.

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/result.h"

namespace welkinor {

// The person's home folder: $HOME when it is an absolute path, else the account's entry in the
// password database.
Result<std::filesystem::path> home_folder();

// Where the data folder is, without creating it: $XDG_DATA_HOME, or ~/.local/share when that is
// unset or relative (the XDG rule), joined with the application id.
Result<std::filesystem::path> data_folder_location(std::string_view application_id);

// The data folder, created with mode 0700 when missing.
Result<std::filesystem::path> data_folder(std::string_view application_id);

// Creates `folder` and each missing parent with mode 0700, as the XDG rule asks for the data
// folders; folders that exist are left as they are.
Result<void> create_private_folder(std::filesystem::path const& folder);

// Where exported files go, without making anything: the person's Downloads folder, else the home
// folder. ready_downloads_folder makes it ready to take them.
Result<std::filesystem::path> downloads_folder_location();

// The choice behind downloads_folder, given the XDG Downloads folder (if configured) and the
// home folder lookup.
Result<std::filesystem::path> choose_downloads_folder(
    std::optional<std::filesystem::path> const& xdg_downloads, Result<std::filesystem::path> const& home);

// `chosen` when it is a folder or can be made one (a Downloads folder the person removed, say);
// else the home folder when that is a folder. A failure names the folder that could not be made.
Result<std::filesystem::path> ready_downloads_folder(
    std::filesystem::path const& chosen, Result<std::filesystem::path> const& home);

}
