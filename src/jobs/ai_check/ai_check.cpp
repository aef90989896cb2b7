#include "jobs/ai_check/ai_check.h"

#include <cmath>

#include "core/text.h"
#include "jobs/run_context.h"

namespace welkinor {

namespace {

class AiCheckRunner final : public JobRunner {
public:
    asio::awaitable<JobResult> run(RunContext& context) override
    {
        // The model answered even when it said nothing: the check passes and the summary says so.
        auto asking = run_ai_request(
            context, AiRole::Fast, std::nullopt, std::string(ai_check_prompt), 16, NoTextAnswer::IsEmpty);
        auto answer = co_await std::move(asking);
        if (answer.is_error())
            co_return answer.release_error();
        auto const text = std::string(text::trim(answer->response.text));
        auto const cost = answer->cost_usd && std::isfinite(*answer->cost_usd) ? answer->cost_usd : std::nullopt;
        // Keys in alphabetical order, as the item is read back by people and the connector.
        json::Json item = json::Json::object();
        item["costUsd"] = cost ? json::Json(*cost) : json::Json(nullptr);
        item["model"] = answer->response.model;
        item["ms"] = answer->ms;
        item["text"] = text;
        auto const added = add_run_item(context, "ai-answer", std::nullopt, item);
        if (added.is_error())
            co_return added.error();
        co_return ai_check_summary(answer->response.model, text, answer->ms, cost);
    }
};

}

std::string ai_check_summary(
    std::string const& model, std::string const& answer, std::uint64_t ms, std::optional<double> cost_usd)
{
    auto const cost = cost_usd ? fmt::format("${:.4f}", *cost_usd) : std::string("price unknown");
    auto const seconds = static_cast<double>(ms) / 1000.0;
    // Whatever the model said, it answered: the check passes and the summary tells what came back.
    if (text::lower(answer).find("ready") != std::string::npos)
        return fmt::format("{} answered in {:.1f} s ({}).", model, seconds, cost);
    return fmt::format("{} answered in {:.1f} s ({}), but said \"{}\" instead of \"ready\".", model, seconds, cost, answer);
}

std::shared_ptr<JobRunner> new_ai_check_runner() { return std::make_shared<AiCheckRunner>(); }

}
