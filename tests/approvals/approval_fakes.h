#pragma once

// Recording stand-ins for the approval queue's peers: a phone channel and a sender whose
// outcomes the test scripts, and which can hold a send until the test lets it go.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "approvals/approval_notifier.h"
#include "approvals/approval_sender.h"
#include "approvals/approvals_state.h"
#include "core/runtime.h"
#include "data/database.h"

namespace welkinor::testing {

class RecordingSender final : public ApprovalSender {
public:
    enum class Gate {
        Open,
        // Each send waits until release() is called.
        Closed,
    };

    // Fails every send with `failure` when given; otherwise succeeds with `message_id`.
    explicit RecordingSender(std::optional<std::string> message_id = "<m1@test>",
        std::optional<std::string> failure = std::nullopt, Gate gate = Gate::Open);

    asio::awaitable<Result<SentMessage>> send(Approval approval) override;

    // Lets the held sends (and all later ones) through.
    void release();
    // Sends started, held or not.
    int started() const { return m_started.load(); }
    std::vector<Approval> sent() const;
    // Runs whenever the decision starts a successful send's follow-up work.
    void on_after_recorded(std::function<void()> hook);
    int followed_up() const { return m_followed_up.load(); }

private:
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

    std::optional<std::string> m_message_id;
    std::optional<std::string> m_failure;
    std::atomic<bool> m_released;
    std::atomic<int> m_started { 0 };
    std::atomic<int> m_followed_up { 0 };
    std::function<void()> m_after_recorded;
    // Created by the first held send: a channel needs an executor.
    mutable std::mutex m_mutex;
    std::shared_ptr<Channel> m_gate;
    std::vector<Approval> m_sent;
};

class RecordingNotifier final : public Notifier {
public:
    struct Script {
        // What notify_approval answers: a reference, none, or a failure.
        std::optional<json::Json> reference {};
        std::optional<std::string> notify_failure {};
        std::optional<std::string> update_failure {};
        // What send_text answers; every text is recorded either way.
        TextDelivery text_delivery { TextDelivery::ChannelNotInUse };
    };

    RecordingNotifier(std::string name, Script script);

    std::string_view name() const override { return m_name; }
    asio::awaitable<Result<std::optional<json::Json>>> notify_approval(Approval approval, std::string job_name) override;
    asio::awaitable<Result<void>> update_card(Approval approval) override;
    asio::awaitable<Result<TextDelivery>> send_text(std::string title, std::string text, std::string short_text) override;

    struct Announcement {
        std::int64_t id;
        std::string job_name;
    };
    std::vector<Announcement> announced() const;
    // Each card update as the approval then stood: id and status.
    std::vector<std::pair<std::int64_t, std::string>> updated() const;
    // Each text it was asked to send (a digest): title, text and short text. It answers as its script
    // says (by default that the channel is not in use).
    struct SentText {
        std::string title;
        std::string text;
        std::string short_text;
        bool operator==(SentText const&) const = default;
    };
    std::vector<SentText> texts() const;

private:
    std::string m_name;
    Script m_script;
    mutable std::mutex m_mutex;
    std::vector<Announcement> m_announced;
    std::vector<std::pair<std::int64_t, std::string>> m_updated;
    std::vector<SentText> m_texts;
};

// One row of `log`.
struct LogRow {
    std::string level;
    std::string source;
    std::string message;
    bool operator==(LogRow const&) const = default;
};
std::vector<LogRow> log_rows(DataState& data);

}
