#pragma once

// The machine settings of one job definition: its `job.toml` manifest.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "jobs/schedule.h"

namespace welkinor {

// The keys of the top-level table, in declaration order (the order the unknown-key message lists
// them); the defaults are what an absent key means.
struct Manifest {
    std::string id;
    std::vector<std::string> connectors;
    bool uses_ai { false };
    Schedule default_schedule;
    std::string default_trust { "ask" };
    std::uint32_t timeout_minutes { 15 };
};

// Reads the TOML text and decodes its top-level table: `id` and `default_schedule` required,
// every other key optional, unknown keys and values of the wrong type refused. The error is the
// reader's own description with its position ("missing field `id`", "unknown field `name`, ...",
// "invalid type: ..."). Only the shape is checked here; the values' ranges are the caller's.
Result<Manifest> read_manifest(std::string_view text);

}
