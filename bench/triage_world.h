#pragma once

// The inbox triage job ready to run against a local Dovecot and a fake AI provider, as the
// triage benchmarks set it up: a data state with the built-in jobs, the mailbox and both AI roles
// on the provider.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "approvals/approvals_state.h"
#include "core/runtime.h"
#include "data/data_state.h"
#include "jobs/inbox_triage/reading_block.h"
#include "jobs/job_def.h"
#include "mail/mail_config.h"
#include "support/data_state_fixture.h"

namespace welkinor::bench {

struct TriageWorld {
    std::shared_ptr<DataState> data;
    std::shared_ptr<ApprovalsState> approvals;
    std::shared_ptr<JobDef> job;
};

// Prints what went wrong and gives none when the jobs or the AI connection cannot be set up.
std::optional<TriageWorld> make_triage_world(Runtime& runtime, testing::DataFile file, std::filesystem::path const& folder,
    Mailbox const& mailbox, std::string const& provider_url);

// A run's reading session alone: sign-in, the reading block from the cursor (the first-run window
// without one), LOGOUT.
boost::asio::awaitable<MailResult<NewMail>> reading_block(
    Runtime& runtime, Mailbox mailbox, std::optional<TriageCursor> cursor = std::nullopt);

}
