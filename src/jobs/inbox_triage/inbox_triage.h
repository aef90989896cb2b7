#pragma once

// The inbox triage job: reads the new mail of the first mailbox without marking anything read,
// sorts it by rules and by the quick-work model, proposes reply drafts for approval, can tidy
// automated mail into Welkinor/Handled, records every mail and sends a digest, and remembers
// how far it has read.

#include <chrono>
#include <cstdint>
#include <memory>

#include "jobs/inbox_triage/reading_block.h"
#include "jobs/inbox_triage/tidying.h"
#include "jobs/job_runner.h"
#include "mail/imap_connect.h"

namespace welkinor {

// The run's IMAP limits (the product's by default) and, for test binaries, trust anchors.
struct TriageOptions {
    ImapConnectOptions connect;
    // EXAMINE, the search and the fetches together; bodies are read during its first three quarters.
    std::chrono::steady_clock::duration reading = std::chrono::seconds(60);
    // The bodies one run reads at most (the first mail is always read).
    std::uint64_t reading_budget = default_reading_budget;
    // The moving commands of tidying together.
    std::chrono::steady_clock::duration moving = std::chrono::seconds(60);
};

std::shared_ptr<JobRunner> new_inbox_triage_runner(TriageOptions options = {});

}
