#pragma once

// An Application for tests: a real runtime, and a record of what the code asked of the window
// shell (windows shown, events emitted, exit codes).

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/application.h"
#include "app/invocation.h"
#include "core/runtime.h"

namespace welkinor::testing {

struct EmittedEvent {
    std::string name;
    json::OrderedJson payload;
};

class FakeApplication final : public Application {
public:
    std::string version() const override { return "0.1.0"; }
    Runtime& runtime() override { return m_runtime; }
    void show_main_window() override;
    Result<void> emit(std::string_view event, json::OrderedJson payload) override;
    void exit(int code) override;

    int windows_shown() const;
    std::vector<EmittedEvent> emitted() const;
    std::vector<int> exit_codes() const;

private:
    mutable std::mutex m_mutex;
    int m_windows_shown { 0 };
    std::vector<EmittedEvent> m_emitted;
    std::vector<int> m_exit_codes;
    // Last: destroyed first, so no task outlives what it records into.
    Runtime m_runtime { RuntimeOptions { .task_threads = 2, .blocking_threads = 2 } };
};

// Collects the replies that reach one invocation's channel (the channel itself lets one through).
class ReplyRecorder {
public:
    ReplyChannel channel();
    std::vector<Reply> replies() const;
    // The one reply, as compact JSON text, prefixed "ok: " or "error: "; waits for it, and is
    // empty when none came in time.
    std::string text() const;

private:
    struct Shared {
        mutable std::mutex mutex;
        std::vector<Reply> replies;
    };
    std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
};

Invocation make_bytes_invocation(std::string command, RawBytes payload, ReplyRecorder& recorder);
Invocation make_invocation(std::string command, std::string_view json_payload, ReplyRecorder& recorder);

}
