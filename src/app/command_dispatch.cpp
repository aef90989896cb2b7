#include "app/command_dispatch.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "core/runtime.h"

namespace welkinor::command {

Error missing_state(std::string_view key, std::string_view command)
{
    return Error::format("state not managed for field `{}` on command `{}`", key, command);
}

namespace {

void answer(ReplyChannel const& reply, Result<json::OrderedJson> result)
{
    if (result.is_error())
        reply.fail(result.error().text);
    else
        reply.succeed(result.release_value());
}

// The text for a body that threw; the runtime's failure hook hears of it too, since a throw is a
// fault of ours rather than something the person can act on.
std::string thrown_failure(Application& app, std::string_view name, std::exception_ptr thrown)
{
    std::string text = fmt::format("command {} failed", name);
    try {
        std::rethrow_exception(thrown);
    } catch (std::exception const& exception) {
        text = fmt::format("command {} failed: {}", name, exception.what());
    } catch (...) {
    }
    app.runtime().report_failure(fmt::format("command {}", name), text);
    return text;
}

asio::awaitable<void> answer_from_task(Application& app, TaskCall call, std::string name, Invocation invocation)
{
    std::exception_ptr thrown;
    try {
        auto work = call(app, std::move(invocation.payload));
        auto result = co_await std::move(work);
        answer(invocation.reply, std::move(result));
        co_return;
    } catch (...) {
        thrown = std::current_exception();
    }
    invocation.reply.fail(thrown_failure(app, name, thrown));
}

void answer_now(Application& app, NowCall const& call, std::string_view name, Invocation const& invocation)
{
    try {
        answer(invocation.reply, call(app, invocation.payload));
    } catch (...) {
        invocation.reply.fail(thrown_failure(app, name, std::current_exception()));
    }
}

}

bool dispatch(std::span<CommandRow const> table, Application& app, Invocation invocation)
{
    auto const row = std::find_if(table.begin(), table.end(),
        [&](CommandRow const& candidate) { return candidate.name == invocation.command; });
    if (row == table.end())
        return false;

    auto const ordered = app.runtime().ordered_executor();
    switch (row->runs) {
    case Runs::Now:
        answer_now(app, std::get<NowCall>(row->call), row->name, invocation);
        break;
    case Runs::InOrder:
        asio::post(ordered, [&app, call = std::get<NowCall>(row->call), name = row->name,
                                invocation = std::move(invocation)] { answer_now(app, call, name, invocation); });
        break;
    case Runs::Task:
        // The task starts in its turn, so it sees what every call the page made before it wrote.
        // Only the start waits there: the task itself runs on the task pool.
        asio::post(ordered, [&app, call = std::get<TaskCall>(row->call), name = row->name,
                                invocation = std::move(invocation)]() mutable {
            auto task = answer_from_task(app, std::move(call), std::string(name), std::move(invocation));
            spawn(app.runtime(), fmt::format("command {}", name), std::move(task));
        });
        break;
    }
    return true;
}

}
