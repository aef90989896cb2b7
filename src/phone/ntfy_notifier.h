#pragma once

// The ntfy channel as a phone notifier: a short notice per new approval and per digest, never a
// text of the draft. It keeps no state; every operation reads the connection afresh.

#include <memory>

#include "approvals/approval_notifier.h"
#include "core/runtime.h"
#include "data/data_state.h"

namespace welkinor {

class NtfyNotifier final : public Notifier {
public:
    NtfyNotifier(Runtime& runtime, std::shared_ptr<DataState> data);

    DataState& data() const { return *m_data; }

    std::string_view name() const override;
    asio::awaitable<Result<std::optional<json::Json>>> notify_approval(Approval approval, std::string job_name) override;
    // ntfy has no card to change.
    asio::awaitable<Result<void>> update_card(Approval approval) override;
    asio::awaitable<Result<TextDelivery>> send_text(std::string title, std::string text, std::string short_text) override;

private:
    Runtime& m_runtime;
    std::shared_ptr<DataState> m_data;
};

}
