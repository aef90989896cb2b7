#pragma once

// Everything a running job receives, and the only way its code touches the rest of the system.
// Every failing operation answers with a JobError, so a job can pass any failure straight up.
//
// Writes go through `land`, which checks the run's closed flag under the database lock: once the
// run has been finished (its time limit passed), late work of the abandoned job never lands.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ai/ai_resolve.h"
#include "ai/chat.h"
#include "approvals/approval_proposal.h"
#include "approvals/approvals_state.h"
#include "core/json.h"
#include "data/ai_roles.h"
#include "data/data_state.h"
#include "data/log.h"
#include "jobs/job_runner.h"
#include "mail/mail_config.h"

namespace welkinor {

struct RunContext {
    std::string job_id;
    std::string name;
    std::string description;
    std::string instructions;
    std::vector<std::string> connectors;
    // "<connection id>:<model>" for this job only, from its row.
    std::optional<std::string> model_fast;
    std::optional<std::string> model_strong;
    // The job's saved state; stored after a successful real run only.
    json::Json state = json::Json::object();
    std::shared_ptr<DataState> data;
    std::shared_ptr<ApprovalsState> approvals;
    // The model client's network: the runtime and, in tests, a local provider's trust anchors.
    std::shared_ptr<AiNetwork> network;
    std::int64_t run_id { 0 };
    bool dry_run { false };
    // Set, under the database lock, when the run's row has been finished.
    std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
};

// Runs `write` under the database lock unless the run is already closed; a closed run refuses
// with "this run has already ended".
Result<void> land(RunContext const& context, std::function<Result<void>(Database&)> const& write);

// Only `info` and `warn` come from jobs; a failed write is dropped.
void run_log(RunContext const& context, LogLevel level, std::string_view message);

JobOutcome<std::monostate> add_run_item(
    RunContext const& context, std::string_view kind, std::optional<std::string> const& ref, json::Json const& data);

struct RunItem {
    std::string kind;
    std::optional<std::string> ref;
    json::Json data;
};
// The items in their order under one transaction (one write of the data file, not one per item):
// all are stored or none.
JobOutcome<std::monostate> add_run_items(RunContext const& context, std::vector<RunItem> const& items);

// The connection and model a job's AI request goes to, in the role's order of choice: the job
// row's own "<id>:<model>" when it reads, else the role setting.
struct AiChoice {
    std::int64_t connection_id { 0 };
    std::string model;
    bool operator==(AiChoice const&) const = default;
};
// "<id>:<model>" split at its first colon, both parts trimmed; none unless the first part is a
// signed 64-bit decimal and the model is not empty.
std::optional<AiChoice> parse_job_model(std::string_view text);
JobOutcome<AiChoice> choose_ai(RunContext const& context, AiRole role);

// The monthly cap, checked before a request to a connection that is not a local model server:
// known spending at or above the cap pauses the job with the cap text.
JobOutcome<std::monostate> check_ai_cap(RunContext const& context, ResolvedAi const& connection);

// What an answer without text is to the caller: a failure, as the model client reports it, or an
// empty answer for a job to which silence means "nothing to say".
enum class NoTextAnswer { Fails, IsEmpty };

// Asks the model of the role: the job's own choice or the role setting, the monthly cap unless
// the connection is a local model server, then the model client with a first retry wait of 2 s.
// Dry runs call the model like real runs. Every answer is metered (its usage row and cost) before
// its text is judged; an answer without text then fails, or comes back with empty text, the
// answer's model and its cost.
boost::asio::awaitable<JobOutcome<ChatAnswer>> run_ai_request(RunContext& context, AiRole role,
    std::optional<std::string> system, std::string prompt, std::uint32_t max_tokens,
    NoTextAnswer no_text = NoTextAnswer::Fails);

// Sends the digest to every phone channel in turn and names those that delivered it; a failing
// channel becomes a warn row. A dry run sends nothing.
boost::asio::awaitable<std::vector<std::string>> send_digest(
    RunContext& context, std::string title, std::string text, std::string short_text);

// Proposes a message of this run for approval under the job's trust level. A dry run's proposal
// stays pending and unannounced; a run that has already ended proposes nothing.
boost::asio::awaitable<JobOutcome<ProposalOutcome>> propose(RunContext& context, Proposal proposal);

// The first connected mailbox, for a job that declared the mail connector.
boost::asio::awaitable<JobOutcome<Mailbox>> job_mailbox(RunContext& context);

}
