#pragma once

// The bot's one long-running task: it long-polls the Bot API for what the bot receives, pairs the
// chat that sends the code on offer, turns the paired chat's Approve, Edit and Skip buttons into
// decisions of the approval queue (each only on its approval's own card), and takes the paired
// chat's next message after Edit as the draft's new text. The update offset lives in the stored
// configuration, so a restart handles nothing twice. Only this task sets and clears the bot's last
// error.
//
// It runs until the process ends. An unpaired bot without an open code is not polled at all.

#include <chrono>
#include <memory>

#include "approvals/approvals_state.h"
#include "core/runtime.h"
#include "phone/telegram_notifier.h"

namespace welkinor {

struct TelegramPollerOptions {
    // Between passes while there is nothing to poll for (no bot, or no chat and no open code).
    std::chrono::milliseconds idle_wait { std::chrono::seconds(5) };
    // After a failure to load, poll, reload or save.
    std::chrono::milliseconds error_wait { std::chrono::seconds(30) };
    // How long Telegram may hold a poll open, and the request's own limit (15 s more).
    std::chrono::seconds long_poll { 50 };
    std::chrono::milliseconds long_poll_limit { std::chrono::seconds(65) };
};

// The task itself; never returns.
asio::awaitable<void> telegram_poller(
    std::shared_ptr<TelegramNotifier> bot, std::shared_ptr<ApprovalsState> approvals, TelegramPollerOptions options);

// Starts the task on the runtime. The program keeps no handle (the task ends with the process);
// tests cancel it through the handle.
TaskHandle start_telegram_poller(Runtime& runtime, std::shared_ptr<TelegramNotifier> bot,
    std::shared_ptr<ApprovalsState> approvals, TelegramPollerOptions options = {});

}
