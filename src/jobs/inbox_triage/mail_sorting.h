#pragma once

// Sorting the personal mail of a run with the quick-work model, ten mails per request.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "jobs/inbox_triage/triage_mail.h"
#include "jobs/job_runner.h"

namespace welkinor {

struct RunContext;

inline constexpr std::size_t mails_per_sorting_request = 10;

std::string sorting_system_text(std::string_view owner, std::string_view instructions);

// 60 tokens per mail of the request, plus 200.
std::uint32_t sorting_token_limit(std::size_t mails);

// Sorts every personal mail of `entries`; fails only when a request fails. An answer without
// text (a reasoning model out of tokens) is an answer without a readable array: that batch gets
// the fallback, and the run goes on.
boost::asio::awaitable<JobOutcome<std::monostate>> ai_sort(
    RunContext& context, std::vector<TriageEntry>& entries, std::string owner);

}
