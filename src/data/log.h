#pragma once

// The append-only `log` table of background failures and notes. Nothing reads it back except the
// export.

#include <string_view>

#include "core/result.h"
#include "data/data_state.h"
#include "data/database.h"

namespace welkinor {

enum class LogLevel {
    Info,
    Warn,
    Error,
};

// The source of the rows about the keyring's entries (what could not be removed or listed).
inline constexpr std::string_view keyring_log_source = "keyring";

// "info", "warn" or "error", as stored.
std::string_view log_level_name(LogLevel level);

// On a database the caller holds locked. The time comes from the column's default (UTC with
// milliseconds). What to do about a failure is the writer's concern.
Result<void> write_log(Database& database, LogLevel level, std::string_view source, std::string_view message);
// A warn row about the keyring, taking the database lock for it. A failure is dropped: the log is
// where it would have been told.
void warn_about_keyring(DataState& data, std::string_view message);

}
