/*
 * Records, under one mutex, what the program asks of the application shell: windows shown, events
 * emitted and exit codes, each readable later as a copy. ReplyRecorder keeps its replies in
 * storage held through a shared pointer, which each channel it hands out also holds. The two
 * make-invocation helpers build an Invocation whose reply goes to such a channel, so a test can
 * dispatch it and then read the answer with text().
 */
#include "fake_application.h"

#include <gtest/gtest.h>

#include "support/wait_until.h"

namespace welkinor::testing {

void FakeApplication::show_main_window()
{
    // The lock lets the runtime's threads record while the test reads, without a data race.
    std::scoped_lock lock(m_mutex);
    ++m_windows_shown;
}

Result<void> FakeApplication::emit(std::string_view event, json::OrderedJson payload)
{
    std::scoped_lock lock(m_mutex);
    m_emitted.push_back({ std::string(event), std::move(payload) });
    return ok();
}

void FakeApplication::exit(int code)
{
    std::scoped_lock lock(m_mutex);
    m_exit_codes.push_back(code);
}

int FakeApplication::windows_shown() const
{
    std::scoped_lock lock(m_mutex);
    return m_windows_shown;
}

// Returns a copy, so the caller can look at it after the lock is released.
std::vector<EmittedEvent> FakeApplication::emitted() const
{
    std::scoped_lock lock(m_mutex);
    return m_emitted;
}

std::vector<int> FakeApplication::exit_codes() const
{
    std::scoped_lock lock(m_mutex);
    return m_exit_codes;
}

ReplyChannel ReplyRecorder::channel()
{
    // The channel captures the shared storage rather than the recorder, so a reply sent after the
    // recorder is gone still has somewhere to land.
    return ReplyChannel([shared = m_shared](Reply reply) {
        std::scoped_lock lock(shared->mutex);
        shared->replies.push_back(std::move(reply));
    });
}

std::vector<Reply> ReplyRecorder::replies() const
{
    std::scoped_lock lock(m_shared->mutex);
    return m_shared->replies;
}

std::string ReplyRecorder::text() const
{
    // A command that reaches the database answers from the ordered worker, after dispatch returned.
    wait_until([&] { return !replies().empty(); });
    // Read again after the wait, because the wait can end without a reply; in that case the result
    // is an empty string.
    auto const all = replies();
    if (all.empty())
        return {};
    // A second reply is a test failure, but the first one is still returned.
    EXPECT_EQ(all.size(), 1u);
    auto const& reply = all.front();
    // A Success reply whose value is the string dispatched gives `ok: "dispatched"`; any other
    // kind gives the `error: ` prefix.
    return (reply.kind == ReplyKind::Success ? "ok: " : "error: ") + json::dump(reply.value);
}

Invocation make_bytes_invocation(std::string command, RawBytes payload, ReplyRecorder& recorder)
{
    return { std::move(command), Payload(std::move(payload)), recorder.channel() };
}

Invocation make_invocation(std::string command, std::string_view json_payload, ReplyRecorder& recorder)
{
    // Text that does not parse fails the test, and the invocation still carries an empty
    // json::Json, so the command sees a payload.
    auto payload = json::parse(json_payload);
    EXPECT_FALSE(payload.is_error()) << json_payload;
    return { std::move(command), Payload(payload.is_error() ? json::Json() : payload.release_value()), recorder.channel() };
}

}
