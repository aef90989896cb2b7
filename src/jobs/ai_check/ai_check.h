#pragma once

// The AI check job: one tiny request to the quick-work model, recorded as one item, to show the
// AI connection still answers before a real job runs into an expired key.

#include <memory>
#include <optional>
#include <string>

#include "jobs/job_runner.h"

namespace welkinor {

inline constexpr std::string_view ai_check_prompt = "Reply with the single word: ready";

// The run's summary: the model, the seconds with one decimal and the cost with four ("price
// unknown" without one), and what came back when it does not contain "ready".
std::string ai_check_summary(std::string const& model, std::string const& answer, std::uint64_t ms,
    std::optional<double> cost_usd);

std::shared_ptr<JobRunner> new_ai_check_runner();

}
