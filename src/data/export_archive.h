#pragma once

// The export archive: a ZIP with a consistent copy of the database and a short explanation,
// written for the person to keep or hand on. No secret ever goes into it.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <date/tz.h>

#include "core/result.h"
#include "core/time.h"
#include "data/data_state.h"

namespace welkinor {

// The archive's second entry, README.txt.
inline constexpr std::string_view export_readme_text
    = "Welkinor data export\n"
      "\n"
      "welkinor.db is a SQLite database with your settings, jobs, runs, approvals,\n"
      "sent messages, AI usage and log. Open it with any SQLite viewer\n"
      "(for example DB Browser for SQLite).\n"
      "\n"
      "Passwords and API keys are NOT included: Welkinor keeps them in your\n"
      "computer's own keychain, never in this file.\n";

// The stamp when there is no time zone at all.
inline constexpr std::string_view export_timestamp_fallback = "export";

// The local date and time of `at` as "%Y%m%d-%H%M%S", for the archive's name. Without a zone
// (no time-zone data at all) the stamp is the word "export": the export itself still goes ahead.
std::string export_timestamp(time::Instant at, date::time_zone const* zone);

// `folder` / "welkinor-export-<stamp>.zip".
std::filesystem::path export_archive_path(std::filesystem::path const& folder, std::string_view stamp);

// Removes from `folder` the work files of exports cut off before they finished (a killed
// process): the temporary copy "welkinor-export-<stamp>.db.tmp" with SQLite's -journal, -wal and
// -shm beside it, and the half-written archive "welkinor-export-<stamp>.zip.XXXXXX" (six letters
// or digits) that the ZIP writer renames to the archive's name once it is complete. Finished
// archives, links, folders and every other file stay. Returns what was removed. Only for a
// moment when no export of this process is half-way: at start, or under the database lock.
std::vector<std::filesystem::path> remove_export_leftovers(std::filesystem::path const& folder);

// Writes the archive to `target` (a file already there is replaced): "welkinor.db", a copy made
// with VACUUM INTO, then "README.txt"; both deflated, dated 1980-01-01 00:00 and mode 0644.
// Holds the database lock throughout, so the copy is one consistent state, and first removes
// what earlier exports left in the target's folder. The copy goes through a temporary file beside
// the target (readable by the person alone), which is removed whatever happens; the archive
// itself appears only once it is complete. Every failure names the folder.
Result<void> write_export_archive(DataState& data, std::filesystem::path const& target);

}
