#pragma once

// An AI call against a fake provider on loopback: a runtime, a data state on a fresh database, and
// waits between attempts recorded instead of taken.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "ai/ai_http.h"
#include "ai/ai_resolve.h"
#include "ai/chat.h"
#include "ai_fixture.h"
#include "core/runtime.h"
#include "support/fake_ai_provider.h"
#include "support/run_task.h"

namespace welkinor::testing {

using Waits = std::vector<std::chrono::nanoseconds>;

inline asio::awaitable<void> record_wait(std::shared_ptr<Waits> waits, std::chrono::nanoseconds delay)
{
    waits->push_back(delay);
    co_return;
}

struct UsageRow {
    std::string job_id;
    std::string provider;
    std::string model;
    std::int64_t in_tokens;
    std::int64_t out_tokens;
    std::optional<double> cost_usd;

    bool operator==(UsageRow const&) const = default;
};

class AiCallTest : public AiDataTest {
protected:
    AiNetwork network()
    {
        return AiNetwork { runtime, {}, [waits = waits](std::chrono::nanoseconds delay) { return record_wait(waits, delay); } };
    }

    // The preset's own checks, with the fake's address in place of the provider's.
    ResolvedAi connect(FakeAiProvider const& provider, std::string preset, std::optional<std::string> key)
    {
        auto resolved = resolve_ai_preset(AiConfig { std::move(preset), provider.base_url() }, std::move(key));
        EXPECT_FALSE(resolved.is_error()) << ai_error_display(resolved.error());
        return resolved.is_error() ? ResolvedAi {} : resolved.release_value();
    }

    AiResult<ChatAnswer> ask(ResolvedAi ai, ChatRequest request, std::string job_id = "inbox-triage")
    {
        auto answer = run_task(runtime,
            chat_completion(network(), std::chrono::seconds(2), data, std::move(ai), std::move(request), std::move(job_id)));
        if (!answer)
            return ai_error::OtherError { "the call did not finish" };
        return std::move(*answer);
    }

    void run_sql(std::string_view script)
    {
        auto const ran = data->db.with([&](Database& db) { return db.exec(script); });
        ASSERT_FALSE(ran.is_error()) << ran.error().text;
    }

    std::vector<UsageRow> usage_rows()
    {
        auto rows = data->db.with([](Database& db) -> Result<std::vector<UsageRow>> {
            auto statement = TRY(db.prepare(
                "SELECT job_id, provider, model, in_tokens, out_tokens, cost_usd IS NULL, COALESCE(cost_usd, 0) "
                "FROM ai_usage ORDER BY id"));
            std::vector<UsageRow> found;
            while (TRY(statement.step()) == StepResult::Row) {
                bool const no_cost = TRY(statement.i64(5)) != 0;
                found.push_back({ TRY(statement.text(0)), TRY(statement.text(1)), TRY(statement.text(2)),
                    TRY(statement.i64(3)), TRY(statement.i64(4)),
                    no_cost ? std::nullopt : std::optional<double>(TRY(statement.real(6))) });
            }
            return found;
        });
        EXPECT_FALSE(rows.is_error()) << rows.error().text;
        return rows.is_error() ? std::vector<UsageRow> {} : rows.release_value();
    }

    Runtime runtime { RuntimeOptions { .task_threads = 2, .blocking_threads = 2 } };
    std::shared_ptr<Waits> waits = std::make_shared<Waits>();
};

}
