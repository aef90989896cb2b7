#pragma once

// Configuration as text keys and text values in the `settings` table. A missing key means the
// setting has its default, which each reader applies itself.

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "data/data_state.h"
#include "data/database.h"

namespace welkinor {

// On a database the caller already holds locked.
Result<std::optional<std::string>> get_setting(Database& database, std::string_view key);
Result<void> set_setting(Database& database, std::string_view key, std::string_view value);
Result<void> delete_setting(Database& database, std::string_view key);

// Each takes the database lock for its one statement.
Result<void> save_setting(DataState& data, std::string_view key, std::string_view value);
// Deleting is best effort: a failure changes nothing the caller could act on, so none is reported.
void delete_setting(DataState& data, std::string_view key);

}
