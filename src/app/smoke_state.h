#pragma once

// Smoke mode's shared state: where the run's files live, the report the checks fill in, and
// whether the window's page has reached the core. Exists only in smoke mode.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "data/guarded.h"

namespace welkinor {

struct SmokeDryRun {
    std::string status;
    std::optional<std::string> summary;
    std::optional<std::string> error;
    std::uint64_t drafts { 0 };
};

struct SmokeReport {
    std::string version;
    std::string os;
    std::string arch;
    std::optional<std::uint32_t> schema_version;
    std::optional<std::string> startup_error;
    std::optional<bool> keychain;
    std::optional<std::string> keychain_message;
    std::vector<std::string> jobs;
    bool tray { false };
    bool ui { false };
    bool ok { false };
    std::optional<SmokeDryRun> dry_run;
    std::vector<std::string> failures;
};

// The report as a run starts: this build's version, operating system and architecture, nothing
// checked yet.
SmokeReport new_smoke_report(std::string version);

// The architecture this program was compiled for ("x86_64", "aarch64", ...).
std::string_view build_architecture();

// report.json's object, keys in the report's fixed order.
json::OrderedJson smoke_report_json(SmokeReport const& report);

// A smoke run keeps its secrets under a keyring service of its own (the application id followed
// by ".smoke"): its fresh database numbers connections from 1, so under the normal service its
// "connection-1" could overwrite or delete a real installation's secret.
std::string smoke_keyring_service();

struct SmokeState {
    SmokeState(std::filesystem::path folder_, std::string version);

    // The folder given after --smoke-test: config.json is read from it, report.json written to it.
    std::filesystem::path const folder;
    Guarded<SmokeReport> report;
    // Set by core_info when the page reaches the core; never goes back to false.
    std::atomic<bool> window_called { false };

    // The run's data folder, "data" inside the smoke folder.
    std::filesystem::path data_folder() const { return folder / "data"; }
};

std::shared_ptr<SmokeState> new_smoke_state(std::filesystem::path folder, std::string version);

// Appends one failed check to the report.
void smoke_report_line(SmokeState& smoke, std::string text);

}
