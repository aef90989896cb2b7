// The dispatch and the argument readers, through a table of test rows: one per argument type,
// plus rows that run as tasks, throw, or need a state object.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "app/command_dispatch.h"
#include "fake_application.h"
#include "support/wait_until.h"

namespace welkinor {
namespace {

using namespace command;
using namespace std::chrono_literals;
using testing::FakeApplication;
using testing::make_bytes_invocation;
using testing::make_invocation;
using testing::ReplyRecorder;
using testing::wait_until;

// Record read by the take_record row through read_sample.
struct Sample {
    std::string name;
    // Unsigned 32-bit, so the record reader rejects a size of -2 with an "expected u32" fault.
    std::uint32_t size { 0 };
};

Result<Sample> read_sample(json::Json const& value)
{
    Sample sample;
    json::Record record(value);
    // The chained field calls register both keys; the payload's key order does not matter, and
    // keys not registered, such as "other", are ignored.
    record.field("name", sample.name).field("size", sample.size);
    // TRY passes the first reading fault back to the caller. The name given here is quoted as the
    // expected type when the value is not an object at all.
    TRY(record.read("struct Sample"));
    return sample;
}

// The only words take_word and gated_task accept; the match is case-sensitive, so "Skip" and
// "reject" are refused and both words are listed in the fault.
constexpr std::array<std::string_view, 2> actions { "approve", "skip" };

// A state object only the state-needing row asks for.
struct Counter {
    // Raised by count_calls and count_in_memory; tests read it to prove whether a body ran.
    int calls { 0 };
};

// Lets a task body finish only when the test says so.
struct Gate {
    // Set by the test thread and polled by wait_for_gate from the task, so it is atomic.
    std::atomic<bool> open { false };
};

// Records which calls ran, in which order and on which thread; the first can be held back until
// the test lets it go, as a command waiting on a locked database is.
class Turns {
public:
    // Waits for let_go, then records the label and the running thread.
    Result<std::string> wait_then_take(std::string label)
    {
        std::unique_lock lock(m_mutex);
        // The predicate handles spurious wakeups, and wait_for returns false only if m_open is
        // still false after 10 s. The call then fails with an error instead of hanging the run,
        // and records nothing.
        if (!m_released.wait_for(lock, 10s, [&] { return m_open; }))
            return Error { "never let go" };
        m_taken.push_back(label);
        m_threads.push_back(std::this_thread::get_id());
        return label;
    }
    // Records at once under the same mutex as wait_then_take, so the entries follow the order in
    // which calls took the lock.
    Result<std::string> take(std::string label)
    {
        std::scoped_lock lock(m_mutex);
        m_taken.push_back(label);
        m_threads.push_back(std::this_thread::get_id());
        return label;
    }
    // Wakes every waiter, and m_open stays true so later waits pass at once.
    void let_go()
    {
        std::scoped_lock lock(m_mutex);
        m_open = true;
        m_released.notify_all();
    }
    // Returns a copy made under the lock, so the test can read it while other threads still
    // append.
    std::vector<std::string> taken() const
    {
        std::scoped_lock lock(m_mutex);
        return m_taken;
    }
    std::vector<std::thread::id> threads() const
    {
        std::scoped_lock lock(m_mutex);
        return m_threads;
    }

private:
    // Mutable so the const readers can lock it.
    mutable std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_open { false };
    std::vector<std::string> m_taken;
    std::vector<std::thread::id> m_threads;
};

// Calls take from inside a coroutine, so a task row can be ordered against the now rows that share
// the same Turns.
asio::awaitable<Result<std::string>> take_in_task(std::shared_ptr<Turns> turns, std::string label)
{
    co_return turns->take(std::move(label));
}

// Polls the gate every 2 ms with a timer on the task's own executor. The coroutine suspends
// between checks instead of holding a thread, and no reply can exist until the test opens the
// gate.
asio::awaitable<Result<std::string>> wait_for_gate(std::shared_ptr<Gate> gate, std::string action)
{
    auto executor = co_await asio::this_coro::executor;
    while (!gate->open.load()) {
        asio::steady_timer timer(executor, 2ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_return "done " + action;
}

asio::awaitable<Result<void>> throw_in_task()
{
    // co_return makes this a coroutine, so the exception is raised while the task runs and must
    // reach the caller through the task's reply.
    throw std::runtime_error("task exploded");
    co_return ok();
}

// Wraps a value as ordered JSON, so a lambda can return either it or nullptr as one Result type.
template<typename T>
json::OrderedJson as_json(T const& value)
{
    return json::OrderedJson(value);
}

std::vector<CommandRow> const& test_table()
{
    // Built once on first use and shared by every test. now rows with no state, or only
    // memory_state, run during dispatch. now rows that need state<T> run InOrder on a queue, and
    // task rows run as coroutines, as RowsSayHowTheyRun checks.
    static std::vector<CommandRow> const rows {
        now("take_text", no_states, arguments(arg::text("text")), [](std::string value) { return Result(value); }),
        now("take_optional_text", no_states, arguments(arg::optional_text("value")),
            [](std::optional<std::string> value) { return Result(value ? as_json(*value) : nullptr); }),
        now("take_id", no_states, arguments(arg::id("id")), [](std::int64_t id) { return Result(id); }),
        // A count's default is the body's: 20 here, as for job_runs.
        now("take_count", no_states, arguments(arg::count("limit")),
            [](std::optional<std::uint32_t> limit) { return Result<std::uint32_t>(limit.value_or(20)); }),
        now("take_whole_number", no_states, arguments(arg::whole_number("id")), [](std::uint64_t id) { return Result(id); }),
        now("take_amount", no_states, arguments(arg::optional_amount("capUsd")),
            [](std::optional<double> cap) { return Result(cap ? as_json(*cap) : nullptr); }),
        now("take_on_off", no_states, arguments(arg::on_off("done")), [](bool done) { return Result(done); }),
        now("take_word", no_states, arguments(arg::word("action", actions)), [](std::string word) { return Result(word); }),
        now("take_record", no_states, arguments(arg::record("mapping", read_sample)), [](Sample sample) {
            // Rebuilds the record in a fixed key order, so the reply shows name before size
            // whatever order the payload used.
            return Result(json::OrderedJson { { "name", sample.name }, { "size", sample.size } });
        }),
        now("take_ids", no_states, arguments(arg::id_list("ids")), [](std::vector<std::int64_t> ids) { return Result(ids); }),
        now("take_two", no_states, arguments(arg::id("first"), arg::text("second")),
            [](std::int64_t first, std::string second) { return Result(std::to_string(first) + second); }),
        now("no_arguments", no_states, no_arguments, [] { return Result<void>(); }),
        now("count_calls", states(state<Counter>("c")), arguments(arg::id("id")), [](Counter& counter, std::int64_t) {
            // Each completed body raises the shared counter, and the reply is the new count.
            ++counter.calls;
            return Result(counter.calls);
        }),
        now("fails_now", no_states, no_arguments, [] { return Result<void>(Error { "the body's own text" }); }),
        now("throws_now", no_states, no_arguments, []() -> Result<void> { throw std::runtime_error("exploded"); }),
        now("count_in_memory", states(memory_state<Counter>("c")), no_arguments, [](Counter& counter) {
            // memory_state marks this state as held in memory, which keeps the row Runs::Now
            // instead of InOrder, unlike count_calls.
            ++counter.calls;
            return Result(counter.calls);
        }),
        now("wait_turn", states(state<Turns>("t")), arguments(arg::text("label")), &Turns::wait_then_take),
        now("take_turn", states(state<Turns>("t")), arguments(arg::text("label")), &Turns::take),
        task("take_turn_in_task", states(state<Turns>("t")), arguments(arg::text("label")), take_in_task),
        task("gated_task", states(state<Gate>("g")), arguments(arg::word("action", actions)), wait_for_gate),
        task("throwing_task", no_states, no_arguments, throw_in_task),
    };
    return rows;
}

class DispatchTest : public ::testing::Test {
protected:
    // Dispatches a call with a JSON payload and returns its reply text, once it came.
    std::string call(std::string name, std::string_view payload)
    {
        ReplyRecorder recorder;
        // dispatch returns whether a row took the call; a false fails the test, labelled with the
        // command name.
        EXPECT_TRUE(dispatch(test_table(), app, make_invocation(name, payload, recorder))) << name;
        return recorder.text();
    }

    // Fake application that holds the state registry and the runtime used by rows and tasks.
    FakeApplication app;
};

// A command, its JSON payload, and the full reply it must produce: "ok: " or "error: " followed by
// JSON.
struct ArgumentCase {
    std::string command;
    std::string payload;
    std::string reply;
};

TEST_F(DispatchTest, EachArgumentTypeReadsItsValuesAndReportsItsFaults)
{
    // Every fault has one shape: "invalid args `key` for command `name`:" followed by the reader's
    // reason. The reason is "missing required key" for an absent key, or "invalid type" or
    // "invalid value" naming the JSON kind and the expected type. Integer limits are exact:
    // -9223372036854775808 fits i64 but 9223372036854775808 does not, and u32 takes 4294967295 but
    // not 4294967296. A whole number 3 read as an amount comes back as 3.0.
    std::vector<ArgumentCase> const cases {
        // text
        { "take_text", R"({"text":"héllo"})", R"(ok: "héllo")" },
        { "take_text", R"({})", "error: \"invalid args `text` for command `take_text`: command take_text missing required key text\"" },
        { "take_text", R"({"text":null})", "error: \"invalid args `text` for command `take_text`: invalid type: null, expected a string\"" },
        { "take_text", R"({"text":5})", "error: \"invalid args `text` for command `take_text`: invalid type: integer `5`, expected a string\"" },
        // optional text
        { "take_optional_text", R"({})", "ok: null" },
        { "take_optional_text", R"({"value":null})", "ok: null" },
        { "take_optional_text", R"({"value":""})", R"(ok: "")" },
        { "take_optional_text", R"({"value":false})", "error: \"invalid args `value` for command `take_optional_text`: invalid type: boolean `false`, expected a string\"" },
        // id
        { "take_id", R"({"id":-9223372036854775808})", "ok: -9223372036854775808" },
        { "take_id", R"({"id":true})", "error: \"invalid args `id` for command `take_id`: invalid type: boolean `true`, expected i64\"" },
        { "take_id", R"({"id":9223372036854775808})", "error: \"invalid args `id` for command `take_id`: invalid value: integer `9223372036854775808`, expected i64\"" },
        { "take_id", R"({"id":1.5})", "error: \"invalid args `id` for command `take_id`: invalid type: floating point `1.5`, expected i64\"" },
        { "take_id", R"({"id":"7"})", "error: \"invalid args `id` for command `take_id`: invalid type: string \\\"7\\\", expected i64\"" },
        { "take_id", R"({"id":null})", "error: \"invalid args `id` for command `take_id`: invalid type: null, expected i64\"" },
        // count: absent and null give the body's default
        { "take_count", R"({})", "ok: 20" },
        { "take_count", R"({"limit":null})", "ok: 20" },
        { "take_count", R"({"limit":0})", "ok: 0" },
        { "take_count", R"({"limit":4294967295})", "ok: 4294967295" },
        { "take_count", R"({"limit":-1})", "error: \"invalid args `limit` for command `take_count`: invalid value: integer `-1`, expected u32\"" },
        { "take_count", R"({"limit":4294967296})", "error: \"invalid args `limit` for command `take_count`: invalid value: integer `4294967296`, expected u32\"" },
        // whole number
        { "take_whole_number", R"({"id":18446744073709551615})", "ok: 18446744073709551615" },
        { "take_whole_number", R"({"id":-1})", "error: \"invalid args `id` for command `take_whole_number`: invalid value: integer `-1`, expected u64\"" },
        { "take_whole_number", R"({"id":null})", "error: \"invalid args `id` for command `take_whole_number`: invalid type: null, expected u64\"" },
        // optional amount: any number
        { "take_amount", R"({"capUsd":2.5})", "ok: 2.5" },
        { "take_amount", R"({"capUsd":3})", "ok: 3.0" },
        { "take_amount", R"({"capUsd":null})", "ok: null" },
        { "take_amount", R"({"capUsd":"3"})", "error: \"invalid args `capUsd` for command `take_amount`: invalid type: string \\\"3\\\", expected f64\"" },
        // on/off
        { "take_on_off", R"({"done":false})", "ok: false" },
        { "take_on_off", R"({"done":"true"})", "error: \"invalid args `done` for command `take_on_off`: invalid type: string \\\"true\\\", expected a boolean\"" },
        { "take_on_off", R"({"done":1})", "error: \"invalid args `done` for command `take_on_off`: invalid type: integer `1`, expected a boolean\"" },
        { "take_on_off", R"({"done":null})", "error: \"invalid args `done` for command `take_on_off`: invalid type: null, expected a boolean\"" },
        // word
        { "take_word", R"({"action":"skip"})", R"(ok: "skip")" },
        { "take_word", R"({"action":"reject"})", "error: \"invalid args `action` for command `take_word`: unknown variant `reject`, expected `approve` or `skip`\"" },
        { "take_word", R"({"action":"Skip"})", "error: \"invalid args `action` for command `take_word`: unknown variant `Skip`, expected `approve` or `skip`\"" },
        // record
        { "take_record", R"({"mapping":{"size":3,"name":"a","other":1}})", R"(ok: {"name":"a","size":3})" },
        { "take_record", R"({"mapping":{"name":"a"}})", "error: \"invalid args `mapping` for command `take_record`: missing field `size`\"" },
        { "take_record", R"({"mapping":{"name":"a","size":-2}})", "error: \"invalid args `mapping` for command `take_record`: invalid value: integer `-2`, expected u32\"" },
        { "take_record", R"({"mapping":"a"})", "error: \"invalid args `mapping` for command `take_record`: invalid type: string \\\"a\\\", expected struct Sample\"" },
        // list of ids
        { "take_ids", R"({"ids":[3,1,2]})", "ok: [3,1,2]" },
        { "take_ids", R"({"ids":[]})", "ok: []" },
        { "take_ids", R"({"ids":[1,"2"]})", "error: \"invalid args `ids` for command `take_ids`: invalid type: string \\\"2\\\", expected i64\"" },
        { "take_ids", R"({"ids":{"a":1}})", "error: \"invalid args `ids` for command `take_ids`: invalid type: map, expected a sequence\"" },
        { "take_ids", R"({"ids":null})", "error: \"invalid args `ids` for command `take_ids`: invalid type: null, expected a sequence\"" },
        // keys a command does not read are ignored
        { "take_id", R"({"id":4,"extra":true})", "ok: 4" },
        // a payload that is not an object has no keys
        { "take_id", R"([4])", "error: \"invalid args `id` for command `take_id`: command take_id missing required key id\"" },
        { "take_count", R"("limit")", "ok: 20" },
        // ... except for an amount, whose none removes what it sets: a malformed call must not
        { "take_amount", R"({})", "ok: null" },
        { "take_amount", R"([25])", "error: \"invalid args `capUsd` for command `take_amount`: invalid type: sequence, expected an object of arguments\"" },
        { "take_amount", R"(25)", "error: \"invalid args `capUsd` for command `take_amount`: invalid type: integer `25`, expected an object of arguments\"" },
        { "take_amount", R"(null)", "error: \"invalid args `capUsd` for command `take_amount`: invalid type: null, expected an object of arguments\"" },
        // a fault quotes only the start of a long value
        { "take_id", R"({"id":")" + std::string(100'000, 'x') + R"("})",
            "error: \"invalid args `id` for command `take_id`: invalid type: string \\\"" + std::string(40, 'x') + "\u2026\\\", expected i64\"" },
        { "take_word", R"({"action":")" + std::string(100'000, 'y') + R"("})",
            "error: \"invalid args `action` for command `take_word`: unknown variant `" + std::string(40, 'y') + "\u2026`, expected `approve` or `skip`\"" },
        // arguments are read in order and reading stops at the first fault
        { "take_two", R"({"first":"x"})", "error: \"invalid args `first` for command `take_two`: invalid type: string \\\"x\\\", expected i64\"" },
        { "take_two", R"({"first":1})", "error: \"invalid args `second` for command `take_two`: command take_two missing required key second\"" },
        { "take_two", R"({"first":1,"second":"b"})", R"(ok: "1b")" },
        // a command without arguments never looks at the payload
        { "no_arguments", R"(["anything"])", "ok: null" },
        // the body's own failure text goes through unchanged
        { "fails_now", R"({})", R"(error: "the body's own text")" },
    };
    // Each case goes through call with its own recorder, so one case's reply cannot leak into the
    // next.
    for (auto const& c : cases)
        EXPECT_EQ(call(c.command, c.payload), c.reply) << c.command << " " << c.payload;
}

TEST_F(DispatchTest, BytePayloadFailsTheFirstArgumentButNotACommandWithoutArguments)
{
    ReplyRecorder with_arguments;
    // A bytes payload has no keys, so reading the first argument fails with a message that names
    // the bytes payload instead of the missing key.
    ASSERT_TRUE(dispatch(test_table(), app, make_bytes_invocation("take_id", RawBytes { 1, 2, 3 }, with_arguments)));
    EXPECT_EQ(with_arguments.text(),
        "error: \"invalid args `id` for command `take_id`: command take_id expected a value for key id but the IPC "
        "call used a bytes payload\"");
    // Even for an argument that may be absent.
    ReplyRecorder optional;
    ASSERT_TRUE(dispatch(test_table(), app, make_bytes_invocation("take_count", RawBytes {}, optional)));
    EXPECT_EQ(optional.text(),
        "error: \"invalid args `limit` for command `take_count`: command take_count expected a value for key limit but "
        "the IPC call used a bytes payload\"");

    ReplyRecorder without_arguments;
    // A row without arguments never reads the payload, so bytes still give "ok: null".
    ASSERT_TRUE(dispatch(test_table(), app, make_bytes_invocation("no_arguments", RawBytes { 9 }, without_arguments)));
    EXPECT_EQ(without_arguments.text(), "ok: null");
}

TEST_F(DispatchTest, UnknownNamesAreNotAnsweredAndRunNothing)
{
    // The counter is managed so a wrong match would run the body; calls staying at 0 shows none
    // did.
    auto counter = std::make_shared<Counter>();
    app.state().manage(counter);
    // Names must match exactly, so a different case, a trailing space, a missing letter, an empty
    // name and a NUL after the real name all miss; the last string is 12 bytes long and holds that
    // NUL.
    std::vector<std::string> const names { "Count_calls", "count_calls ", "count_call", "COUNT_CALLS", "",
        std::string("count_calls\0", 12) };
    for (auto const& name : names) {
        ReplyRecorder recorder;
        // An unknown name makes dispatch return false and send no reply at all, not even an error.
        EXPECT_FALSE(dispatch(test_table(), app, make_invocation(name, R"({"id":1})", recorder))) << name;
        EXPECT_TRUE(recorder.replies().empty()) << name;
    }
    EXPECT_EQ(counter->calls, 0);
}

TEST_F(DispatchTest, MissingStateObjectIsNamedAndNoArgumentIsRead)
{
    // The bad argument would fail too: the state object is obtained first.
    EXPECT_EQ(call("count_calls", R"({"id":"bad"})"),
        "error: \"state not managed for field `c` on command `count_calls`\"");

    auto counter = std::make_shared<Counter>();
    // Once the state is managed, the row reads its argument. A bad id then fails after the state
    // was found but before the body, so calls stays at 1.
    app.state().manage(counter);
    EXPECT_EQ(call("count_calls", R"({"id":1})"), "ok: 1");
    EXPECT_EQ(call("count_calls", R"({"id":"bad"})"),
        "error: \"invalid args `id` for command `count_calls`: invalid type: string \\\"bad\\\", expected i64\"");
    EXPECT_EQ(counter->calls, 1);
}

TEST_F(DispatchTest, ThrowingBodyRepliesOnceWithAnErrorText)
{
    std::vector<std::string> reported;
    std::mutex reported_mutex;
    // The hook appends under a mutex, and the test reads the list under the same mutex.
    app.runtime().set_failure_hook([&](std::string_view what, std::string_view text) {
        std::scoped_lock lock(reported_mutex);
        reported.push_back(std::string(what) + ": " + std::string(text));
    });

    ReplyRecorder recorder;
    // The exception becomes exactly one error reply, "command <name> failed: <what()>", and is
    // reported once to the hook, labelled with the command.
    ASSERT_TRUE(dispatch(test_table(), app, make_invocation("throws_now", R"({})", recorder)));
    ASSERT_EQ(recorder.replies().size(), 1u);
    EXPECT_EQ(recorder.text(), R"(error: "command throws_now failed: exploded")");
    std::scoped_lock lock(reported_mutex);
    EXPECT_EQ(reported, std::vector<std::string> { "command throws_now: command throws_now failed: exploded" });
}

TEST_F(DispatchTest, TaskRepliesFromTheTaskAfterDispatchReturned)
{
    auto gate = std::make_shared<Gate>();
    app.state().manage(gate);

    ReplyRecorder recorder;
    // dispatch returns true while the task is still polling the gate, so no reply exists yet.
    ASSERT_TRUE(dispatch(test_table(), app, make_invocation("gated_task", R"({"action":"approve"})", recorder)));
    EXPECT_TRUE(recorder.replies().empty());

    // Opening the gate lets the polling task finish, and wait_until then watches for the reply it
    // sends.
    gate->open = true;
    ASSERT_TRUE(wait_until([&] { return !recorder.replies().empty(); }));
    EXPECT_EQ(recorder.text(), R"(ok: "done approve")");
}

TEST_F(DispatchTest, TaskReadsItsArgumentsAndStateInsideTheTask)
{
    // Without the gate: the state error comes from the task.
    ReplyRecorder no_state;
    ASSERT_TRUE(dispatch(test_table(), app, make_invocation("gated_task", R"({"action":"approve"})", no_state)));
    ASSERT_TRUE(wait_until([&] { return !no_state.replies().empty(); }));
    EXPECT_EQ(no_state.text(), "error: \"state not managed for field `g` on command `gated_task`\"");

    // With the state managed, the argument fault is also reported from inside the task, through
    // the same reply.
    app.state().manage(std::make_shared<Gate>());
    ReplyRecorder bad_word;
    ASSERT_TRUE(dispatch(test_table(), app, make_invocation("gated_task", R"({"action":"reject"})", bad_word)));
    ASSERT_TRUE(wait_until([&] { return !bad_word.replies().empty(); }));
    EXPECT_EQ(bad_word.text(),
        "error: \"invalid args `action` for command `gated_task`: unknown variant `reject`, expected `approve` or `skip`\"");
}

TEST_F(DispatchTest, TaskThatThrowsRepliesOnceWithAnErrorText)
{
    // The hook is set to do nothing; only the reply text is checked.
    app.runtime().set_failure_hook([](std::string_view, std::string_view) { });
    ReplyRecorder recorder;
    ASSERT_TRUE(dispatch(test_table(), app, make_invocation("throwing_task", R"({})", recorder)));
    ASSERT_TRUE(wait_until([&] { return !recorder.replies().empty(); }));
    EXPECT_EQ(recorder.text(), R"(error: "command throwing_task failed: task exploded")");
}

TEST_F(DispatchTest, RowsSayHowTheyRun)
{
    auto const& rows = test_table();
    // Looks up a row by name; each name asked for here is in the table, so the end iterator is
    // never dereferenced.
    auto runs = [&](std::string_view name) {
        return std::find_if(rows.begin(), rows.end(), [&](CommandRow const& row) { return row.name == name; })->runs;
    };
    EXPECT_EQ(runs("take_id"), Runs::Now);
    EXPECT_EQ(runs("count_in_memory"), Runs::Now);
    // state<T> makes a now row InOrder, while memory_state and no state leave it Now.
    EXPECT_EQ(runs("count_calls"), Runs::InOrder);
    EXPECT_EQ(runs("gated_task"), Runs::Task);
}

TEST_F(DispatchTest, RowsWithStoredStateRunInArrivalOrderWhileTheCallerGoesOn)
{
    auto turns = std::make_shared<Turns>();
    app.state().manage(turns);
    auto counter = std::make_shared<Counter>();
    app.state().manage(counter);

    // The first call is held back; the calls behind it wait their turn, a task's start included.
    ReplyRecorder first;
    ReplyRecorder second;
    ReplyRecorder in_task;
    // wait_turn blocks in its body until let_go and keeps the ordered queue busy, so the two calls
    // after it cannot start.
    ASSERT_TRUE(dispatch(test_table(), app, make_invocation("wait_turn", R"({"label":"first"})", first)));
    ASSERT_TRUE(dispatch(test_table(), app, make_invocation("take_turn", R"({"label":"second"})", second)));
    ASSERT_TRUE(dispatch(test_table(), app, make_invocation("take_turn_in_task", R"({"label":"task"})", in_task)));

    // Rows that need nothing stored, or only what is held in memory, answer before dispatch returns.
    for (auto const& [name, payload] : std::vector<std::pair<std::string, std::string>> {
             { "take_id", R"({"id":5})" }, { "no_arguments", "{}" }, { "count_in_memory", "{}" } }) {
        ReplyRecorder quick;
        ASSERT_TRUE(dispatch(test_table(), app, make_invocation(name, payload, quick)));
        EXPECT_EQ(quick.replies().size(), 1u) << name;
    }
    // count_in_memory ran while wait_turn still held the queue, so memory state does not join that
    // queue.
    EXPECT_EQ(counter->calls, 1);
    EXPECT_TRUE(first.replies().empty());
    EXPECT_TRUE(second.replies().empty());
    EXPECT_TRUE(in_task.replies().empty());
    EXPECT_TRUE(turns->taken().empty());

    // let_go releases wait_turn, and the three queued calls then finish in arrival order, as taken
    // shows.
    turns->let_go();
    EXPECT_EQ(first.text(), R"(ok: "first")");
    EXPECT_EQ(second.text(), R"(ok: "second")");
    EXPECT_EQ(in_task.text(), R"(ok: "task")");
    EXPECT_EQ(turns->taken(), (std::vector<std::string> { "first", "second", "task" }));
    // Never on the caller's thread.
    auto const threads = turns->threads();
    // No queued body ran on the test thread, the thread that called dispatch.
    EXPECT_EQ(std::count(threads.begin(), threads.end(), std::this_thread::get_id()), 0);
}

}
}
