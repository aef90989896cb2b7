#pragma once

// Wiping the stored data: every secret this data file keeps leaves the credential store, the data
// file goes, and a fresh, prepared data file (with an identity of its own) takes its place as the
// live connection.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "data/data_state.h"
#include "data/database.h"

namespace welkinor {

// Opens and prepares the data file at the path; the product uses open_database.
using DatabaseFileOpener = std::function<Result<Database>(std::filesystem::path const&)>;

// What the list of entries left reads, after "<application id> / ", when the store would not
// name its entries: the rows' entries were tried, but one that no row named may still be there.
inline constexpr std::string_view unlisted_entries_left = "any other entries (your keychain did not list them)";
// The same when the data file that did not open at the start could not be read: which entries it
// named is not known.
inline constexpr std::string_view unopened_file_entries_left
    = "the passwords and keys of the data file that could not be opened";

// Holds the database lock from the first step to the last, across the credential-store calls:
// nothing may read or write the old data while it is being taken apart (each store call is
// bounded by the store itself). The entries of this data file go: the rows' entries, the entries
// its changes noted, and those the store lists that carry its identity (data/data_file_id.h),
// also when no row names them. While the start-up error stands, that data file is the one that did
// not open: what can be read of it names its entries (data/unopened_data_file.h), and when it
// cannot be read, unopened_file_entries_left is among the entries left. Entries of other data
// files, and of other programs, stay. Returns the entries that could not be removed, as
// "<application id> / <entry>"; they do not fail the reset. A store that could not list its
// entries adds unlisted_entries_left last. The reason for either doubt is a warn row in the fresh
// file's log (the old file's would go with it).
//
// A failure before the data file is closed changes nothing but the removed secrets. A failure
// after it was closed leaves the program on an empty in-memory database and sets the start-up
// error, so the person sees that nothing is being saved.
Result<std::vector<std::string>> reset_database(DataState& data, DatabaseFileOpener const& open_file);
Result<std::vector<std::string>> reset_database(DataState& data);

}
