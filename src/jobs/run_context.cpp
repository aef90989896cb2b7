/*
 * Implements the operations a running job calls, turning failures from the database, model client,
 * approvals and mail loader into a JobError. Writes go through land, which reads the shared closed
 * flag inside the database lock, so a write either lands before the run closes or is refused. An
 * AI request goes through choose_ai (the job's own choice, then the role setting), then connection
 * resolution, then check_ai_cap, then chat_answer, in that order. send_digest, propose and
 * job_mailbox are coroutines that pass named locals into each co_await.
 */
#include "jobs/run_context.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <variant>

#include "ai/ai_settings.h"
#include "core/text.h"
#include "mail/mailbox_load.h"

namespace welkinor {

Result<void> land(RunContext const& context, std::function<Result<void>(Database&)> const& write)
{
    return context.data->db.with([&](Database& database) -> Result<void> {
        // Read inside the lock: the flag is set under the same lock when the run finishes, so a
        // write cannot slip in between the check and `write`.
        if (context.closed->load())
            return Error { "this run has already ended" };
        return write(database);
    });
}

// The result of land is discarded, so a closed run or a failed write simply loses the log line.
void run_log(RunContext const& context, LogLevel level, std::string_view message)
{
    (void)land(context, [&](Database& database) { return write_log(database, level, context.job_id, message); });
}

JobOutcome<std::monostate> add_run_item(
    RunContext const& context, std::string_view kind, std::optional<std::string> const& ref, json::Json const& data)
{
    return add_run_items(context, { RunItem { std::string(kind), ref, data } });
}

JobOutcome<std::monostate> add_run_items(RunContext const& context, std::vector<RunItem> const& items)
{
    // One land call wraps the whole transaction, so the closed flag is checked once for the batch
    // rather than once per item.
    auto const added = land(context, [&](Database& database) {
        return database.transaction([&]() -> Result<void> {
            for (auto const& item : items) {
                // TRY leaves the transaction lambda at the first failing insert, so the
                // transaction does not keep the items inserted before it.
                TRY(database.execute("INSERT INTO items(run_id, kind, ref, data_json) VALUES (?1, ?2, ?3, ?4)",
                    context.run_id, item.kind, item.ref, json::dump(item.data)));
            }
            return {};
        });
    });
    if (added.is_error())
        return JobError::failed(added.error().text);
    return std::monostate {};
}

std::optional<AiChoice> parse_job_model(std::string_view text)
{
    // Only the first colon splits, so "3:m:x" gives id 3 and model "m:x"; text without a colon is
    // refused.
    auto const colon = text.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    auto number = text::trim(text.substr(0, colon));
    auto const model = text::trim(text.substr(colon + 1));
    if (model.empty())
        return std::nullopt;
    // from_chars takes a leading '-' but not a '+'.
    if (number.starts_with('+') && !number.substr(1).starts_with('-'))
        number.remove_prefix(1);
    // Because the '+' is dropped only when no '-' follows, "+-5" keeps both signs and fails here
    // instead of reading as -5; a trailing non-digit, as in "7x", leaves `end` short and refuses
    // the text.
    std::int64_t id = 0;
    auto const [end, error] = std::from_chars(number.data(), number.data() + number.size(), id);
    if (number.empty() || error != std::errc {} || end != number.data() + number.size())
        return std::nullopt;
    return AiChoice { id, std::string(model) };
}

JobOutcome<AiChoice> choose_ai(RunContext const& context, AiRole role)
{
    auto const& own = role == AiRole::Fast ? context.model_fast : context.model_strong;
    // A job's own choice that does not parse is passed over silently, and the role setting is used
    // instead.
    if (own) {
        if (auto choice = parse_job_model(*own))
            return *choice;
    }
    auto const setting = read_ai_role(*context.data, role);
    if (setting.is_error())
        return JobError::failed(setting.error().text);
    // An empty setting means the role has no connection chosen yet.
    if (!setting.value())
        return JobError::failed("no AI is chosen yet: pick one under AI");
    return AiChoice { setting.value()->connection_id, setting.value()->model };
}

JobOutcome<std::monostate> check_ai_cap(RunContext const& context, ResolvedAi const& connection)
{
    // Local model servers cost nothing and are never capped.
    if (connection.local)
        return std::monostate {};
    auto const spend = month_ai_spend(*context.data);
    if (spend.is_error())
        return JobError::failed(spend.error().text);
    // Spending is compared only when a cap is set; spending equal to the cap already pauses the
    // job, since reaching the cap counts.
    if (spend->cap && spend->known_usd >= *spend->cap)
        return JobError::paused(ai_error_display(ai_error::CapReached { spend->known_usd, *spend->cap }));
    return std::monostate {};
}

asio::awaitable<JobOutcome<ChatAnswer>> run_ai_request(RunContext& context, AiRole role,
    std::optional<std::string> system, std::string prompt, std::uint32_t max_tokens, NoTextAnswer no_text)
{
    auto const choice = CO_TRY(choose_ai(context, role));
    auto resolved = resolve_ai_connection(*context.data, choice.connection_id);
    if (resolved.is_error())
        co_return JobError::failed(ai_error_display(resolved.error()));
    // The cap is checked after resolution because it depends on whether the resolved connection is
    // local.
    CO_TRY(check_ai_cap(context, resolved.value()));
    auto request = new_chat_request(choice.model, std::move(system), std::move(prompt), max_tokens);
    // Every answer is metered by the client before its text is judged here.
    auto call = chat_answer(*context.network, chat_initial_backoff, context.data, resolved.release_value(),
        std::move(request), context.job_id);
    auto answer = co_await std::move(call);
    if (answer.is_error())
        co_return JobError::failed(ai_error_display(answer.error()));
    // With NoTextAnswer::IsEmpty, an answer without text is returned unchanged for the caller to
    // treat as empty.
    if (answer->response.no_text && no_text == NoTextAnswer::Fails)
        co_return JobError::failed(ai_error_display(no_text_error(answer->response)));
    co_return answer.release_value();
}

asio::awaitable<std::vector<std::string>> send_digest(
    RunContext& context, std::string title, std::string text, std::string short_text)
{
    std::vector<std::string> delivered;
    if (context.dry_run)
        co_return delivered;
    // Channels are sent to one after another, each awaited before the next begins.
    for (auto const& channel : notifiers_snapshot(*context.approvals)) {
        auto sending = channel->send_text(title, text, short_text);
        auto const sent = co_await std::move(sending);
        // A send that succeeds without reporting Delivered is neither named nor logged.
        if (!sent.is_error()) {
            if (sent.value() == TextDelivery::Delivered)
                delivered.emplace_back(channel->name());
            continue;
        }
        // The warning row is written under the channel's name and does not go through land, so it
        // is written even after the run has closed; the loop then moves on to the next channel.
        context.data->db.with([&](Database& database) {
            (void)write_log(database, LogLevel::Warn, channel->name(),
                fmt::format("could not send the digest: {}", sent.error().text));
        });
    }
    co_return delivered;
}

asio::awaitable<JobOutcome<ProposalOutcome>> propose(RunContext& context, Proposal proposal)
{
    // This check reads the flag without the database lock, and the proposal itself does not go
    // through land.
    if (context.closed->load())
        co_return JobError::failed("this run has already ended");
    // Arguments are named locals: g++ 12 mishandles aggregate temporaries in a co_await operand.
    ProposalOrigin origin { context.job_id, context.run_id, context.dry_run };
    // The shared pointer is copied, so the context keeps its own handle while the copy is moved
    // into the call.
    auto approvals = context.approvals;
    auto proposed = co_await propose_approval(std::move(approvals), std::move(origin), std::move(proposal));
    if (proposed.is_error())
        co_return JobError::failed(proposed.error().text);
    co_return proposed.release_value();
}

asio::awaitable<JobOutcome<Mailbox>> job_mailbox(RunContext& context)
{
    // Connectors match by exact string, so a job that lists "Mail" is refused.
    if (std::find(context.connectors.begin(), context.connectors.end(), "mail") == context.connectors.end())
        co_return JobError::failed("this job did not declare the 'mail' connector and may not use it");
    // Without an id the loader takes the first mail connection in id order, which is the rule.
    auto data = context.data;
    auto loaded = co_await load_mailbox(context.network->runtime, std::move(data), std::nullopt);
    if (loaded.is_error())
        co_return JobError::failed(loaded.error().text);
    co_return loaded.release_value();
}

}
