#pragma once

// One row of the command table: a name, the state objects the command takes (each under the key
// its error text names), its arguments in reading order, whether it runs now or as a task, and
// its body. The row builders turn that into one call that obtains the states, reads the
// arguments and runs the body, so a command needs no code of its own for any of that.
//
//     now("delete_connection", states(data), arguments(arg::id("id")), delete_connection),
//     task("ai_models", states(data), arguments(arg::id("connectionId")), ai_models),
//
// A body of a command that runs now takes references to its state objects, then its argument
// values, and returns a Result; one that runs as a task takes the state objects as shared
// pointers (a coroutine keeps what it uses alive) and returns an awaitable Result. A body that
// needs the application handle takes it first. Whatever the body returns becomes the reply:
// nothing is null, anything else is written as JSON.
//
// A command that runs now and takes a state object that reaches the database does not run on
// the calling thread (the window's): another process may hold the database's write lock for
// seconds, and an export copies the whole file. Such a row runs in order instead, on the
// runtime's ordered worker, so the page's promise waits and the window does not. A state
// object held only in memory is declared with memory_state and leaves its commands on the
// calling thread.

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "app/application.h"
#include "app/command_args.h"
#include "app/invocation.h"
#include "core/json.h"
#include "core/result.h"

namespace welkinor::command {

namespace asio = boost::asio;

enum class Runs {
    // On the thread that delivered the call, before dispatch returns.
    Now,
    // Synchronously on the runtime's ordered worker, one call after another in the order the
    // calls arrived; dispatch returns at once.
    InOrder,
    // As a coroutine on the runtime's task pool.
    Task,
};

// What a command may wait on through a state object it takes.
enum class Reaches {
    Database,
    MemoryOnly,
};

template<typename T>
struct StateKey {
    std::string_view key;
    Reaches reaches { Reaches::Database };
};

// Unless declared otherwise, a state object reaches the database: a command that takes it
// keeps off the calling thread.
template<typename T>
constexpr StateKey<T> state(std::string_view key)
{
    return { key, Reaches::Database };
}

template<typename T>
constexpr StateKey<T> memory_state(std::string_view key)
{
    return { key, Reaches::MemoryOnly };
}

template<typename... Ts>
struct States {
    std::tuple<StateKey<Ts>...> keys;
};

template<typename... Ts>
constexpr States<Ts...> states(StateKey<Ts>... keys)
{
    return { { keys... } };
}

template<typename... Ts>
constexpr bool reaches_database(States<Ts...> const& wanted)
{
    return std::apply(
        [](auto const&... keys) { return (false || ... || (keys.reaches == Reaches::Database)); }, wanted.keys);
}

inline constexpr States<> no_states {};

template<typename... Types>
struct Arguments {
    std::tuple<Argument<Types>...> list;
};

template<typename... Types>
constexpr Arguments<Types...> arguments(Argument<Types>... list)
{
    return { { list... } };
}

inline constexpr Arguments<> no_arguments {};

using NowCall = std::function<Result<json::OrderedJson>(Application&, Payload const&)>;
using TaskCall = std::function<asio::awaitable<Result<json::OrderedJson>>(Application&, Payload)>;

struct CommandRow {
    std::string_view name;
    // Now and InOrder hold a NowCall, Task a TaskCall.
    Runs runs;
    std::variant<NowCall, TaskCall> call;
};

// "state not managed for field `{key}` on command `{command}`".
Error missing_state(std::string_view key, std::string_view command);

namespace detail {

template<typename... Ts>
Result<std::tuple<std::shared_ptr<Ts>...>> obtain_states(
    Application& app, std::string_view command, States<Ts...> const& wanted)
{
    std::tuple<std::shared_ptr<Ts>...> objects;
    std::optional<Error> missing;
    auto obtain = [&]<typename T>(StateKey<T> const& key, std::shared_ptr<T>& out) {
        if (missing)
            return;
        out = app.state().find<T>();
        if (!out)
            missing = missing_state(key.key, command);
    };
    std::apply([&](auto const&... keys) { std::apply([&](auto&... outs) { (obtain(keys, outs), ...); }, objects); },
        wanted.keys);
    if (missing)
        return *missing;
    return objects;
}

// In order; the arguments after the first fault are not read.
template<typename... Types>
Result<std::tuple<typename Types::Value...>> read_arguments(
    std::string_view command, Arguments<Types...> const& wanted, Payload const& payload)
{
    std::tuple<typename Types::Value...> values;
    std::optional<Error> fault;
    auto read = [&]<typename Type>(Argument<Type> const& argument, typename Type::Value& out) {
        if (fault)
            return;
        auto value = read_argument(command, argument, payload);
        if (value.is_error())
            fault = value.release_error();
        else
            out = value.release_value();
    };
    std::apply([&](auto const&... list) { std::apply([&](auto&... outs) { (read(list, outs), ...); }, values); },
        wanted.list);
    if (fault)
        return *fault;
    return values;
}

template<typename Body, typename... Parameters>
decltype(auto) call_body(Body const& body, Application& app, Parameters&&... parameters)
{
    if constexpr (std::is_invocable_v<Body const&, Application&, Parameters&&...>)
        return std::invoke(body, app, std::forward<Parameters>(parameters)...);
    else
        return std::invoke(body, std::forward<Parameters>(parameters)...);
}

template<typename T>
Result<json::OrderedJson> to_reply(Result<T> result)
{
    if (result.is_error())
        return result.release_error();
    if constexpr (std::is_void_v<T>)
        return json::OrderedJson(nullptr);
    else
        return json::OrderedJson(result.release_value());
}

template<typename Body, typename... Ts, typename... Types>
Result<json::OrderedJson> run_now(std::string_view name, States<Ts...> const& wanted_states,
    Arguments<Types...> const& wanted_arguments, Body const& body, Application& app, Payload const& payload)
{
    auto objects = TRY(obtain_states(app, name, wanted_states));
    auto values = TRY(read_arguments(name, wanted_arguments, payload));
    return std::apply(
        [&](auto&... object) {
            return std::apply(
                [&](auto&... value) { return to_reply(call_body(body, app, *object..., std::move(value)...)); },
                values);
        },
        objects);
}

// Everything is taken by value: the coroutine outlives the call that started it.
template<typename Body, typename... Ts, typename... Types>
asio::awaitable<Result<json::OrderedJson>> run_task(std::string_view name, States<Ts...> wanted_states,
    Arguments<Types...> wanted_arguments, Body body, Application& app, Payload payload)
{
    auto obtained = obtain_states(app, name, wanted_states);
    if (obtained.is_error())
        co_return obtained.release_error();
    auto read = read_arguments(name, wanted_arguments, payload);
    if (read.is_error())
        co_return read.release_error();
    // Named first: g++ 12 destroys the temporaries of an awaited full-expression twice.
    auto work = std::apply(
        [&](auto&... object) {
            return std::apply([&](auto&... value) { return call_body(body, app, object..., std::move(value)...); },
                read.value());
        },
        obtained.value());
    auto result = co_await std::move(work);
    co_return to_reply(std::move(result));
}

}

template<typename Body, typename... Ts, typename... Types>
CommandRow now(std::string_view name, States<Ts...> wanted_states, Arguments<Types...> wanted_arguments, Body body)
{
    return { name, reaches_database(wanted_states) ? Runs::InOrder : Runs::Now,
        NowCall([=](Application& app, Payload const& payload) {
            return detail::run_now(name, wanted_states, wanted_arguments, body, app, payload);
        }) };
}

template<typename Body, typename... Ts, typename... Types>
CommandRow task(std::string_view name, States<Ts...> wanted_states, Arguments<Types...> wanted_arguments, Body body)
{
    return { name, Runs::Task, TaskCall([=](Application& app, Payload payload) {
                return detail::run_task(name, wanted_states, wanted_arguments, body, app, std::move(payload));
            }) };
}

}
