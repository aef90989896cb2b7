#pragma once

// The assistant connector's one state object: built once at start and shared by the commands,
// the start task, the accept loop and every connection. Each of its locks is held only to copy or
// replace what it guards, never across a wait, and never together with another one of them or
// with the database lock (the key's lock and the file's lock are the exceptions, described with
// them).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "approvals/approvals_state.h"
#include "core/turns.h"
#include "data/data_state.h"
#include "data/guarded.h"
#include "jobs/jobs_overview.h"
#include "jobs/scheduler_state.h"
#include "mcp/mcp_ask.h"
#include "mcp/mcp_withdrawal.h"

namespace welkinor {

class Runtime;
class McpServerRun;

// Whether a start may still serve. The stop at quit ends starts for good: it does not wait for
// its turn, so a start under way then must not serve after it.
enum class McpStarts {
    Allowed,
    Ended,
};

// The endpoint runs exactly while `run` is present; `port` is the port it serves. A stop takes
// `run` out and leaves `port` as it was, unread.
struct McpServerSlot {
    std::shared_ptr<McpServerRun> run;
    std::uint16_t port { 0 };
    McpStarts starts { McpStarts::Allowed };
};

// How long a connection may take to send a whole request head (from its opening, or from the
// first byte of a later request), and how long it may rest between requests. Without these any
// local process could hold connections open for ever without the key.
inline constexpr std::chrono::milliseconds mcp_head_limit = std::chrono::seconds(10);
inline constexpr std::chrono::milliseconds mcp_idle_limit = std::chrono::seconds(60);

// Session id to the name the client gave.
using McpSessions = std::unordered_map<std::string, std::string>;

// A list_jobs answer with the overview it was made from.
struct McpJobsText {
    std::vector<JobOverview> overview;
    std::string text;
};

struct McpState {
    McpState(Runtime& runtime_, std::filesystem::path data_dir_, std::shared_ptr<DataState> data_,
        std::shared_ptr<ApprovalsState> approvals_, std::shared_ptr<SchedulerState> scheduler_);

    Runtime& runtime;
    // Where mcp.json is written: the data folder.
    std::filesystem::path const data_dir;
    std::shared_ptr<DataState> const data;
    std::shared_ptr<ApprovalsState> const approvals;
    std::shared_ptr<SchedulerState> const scheduler;

    // Starts and stops take turns here, in the order they were asked for: each runs whole (the
    // listener bound or closed, `mcp.port` and mcp.json written) before the next begins, so two
    // switch-ons at once bind one listener and the file names it.
    Turns const turns;
    Guarded<McpServerSlot> server { McpServerSlot {} };
    // Held for one write of mcp.json, from reading the served port to putting the file in place,
    // so that the write that follows the last change of the endpoint is the last one. The quit's
    // stop and a new key write outside the turns. Taken before the `server` and `key` locks (each
    // then held only to copy), never together with the database lock.
    std::mutex file_write;
    Guarded<McpSessions> sessions { McpSessions {} };
    // The key as last read from or stored in the settings, so a request is checked without the
    // database. Only mcp_key and a new key fill it; a reset of the data forgets it.
    Guarded<std::shared_ptr<std::string const>> key { nullptr };
    // Held from reading the key in the settings to keeping it, and from storing a new key to
    // keeping it. The one lock held together with the database lock: always taken before it.
    std::mutex key_change;
    // Only tests set it (before the endpoint starts): called by the first read of the key between
    // reading it from the settings and keeping it.
    std::function<void()> after_key_read;
    // Only tests shorten these.
    std::atomic<std::chrono::milliseconds> head_limit { mcp_head_limit };
    std::atomic<std::chrono::milliseconds> idle_limit { mcp_idle_limit };
    // The changes that wait for the person's answer, by ask id.
    Guarded<McpAsks> asks { McpAsks {} };
    // The last ask id handed out; the first ask of a process is 1.
    std::atomic<std::uint64_t> next_ask_id { 0 };
    // How long an ask waits for the person. Only the test host shortens it.
    std::atomic<std::chrono::milliseconds> ask_limit { mcp_ask_limit };
    // The change tool calls under way, so that their client can withdraw them.
    Guarded<McpWaitingCalls> waiting_calls { McpWaitingCalls {} };
    // Brings the window forward and tells it that an ask waits. Set once, right after building.
    Guarded<std::function<void()>> notify { std::function<void()> {} };
    // The last list_jobs answer. Its text follows from the overview alone, and calls in a row
    // mostly find the same overview: then the text made for the first is the answer.
    Guarded<std::shared_ptr<McpJobsText const>> jobs_text { nullptr };
    // Why the start at launch failed; cleared by every successful start.
    Guarded<std::optional<std::string>> last_error { std::nullopt };
};

std::shared_ptr<McpState> new_mcp_state(Runtime& runtime, std::filesystem::path data_dir,
    std::shared_ptr<DataState> data, std::shared_ptr<ApprovalsState> approvals,
    std::shared_ptr<SchedulerState> scheduler);

}
