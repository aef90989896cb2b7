/*
 * NtfyNotifier is a Notifier that turns each notice into one ntfy_publish with a "Welkinor: "
 * title, using the runtime and data it was built with. An approval notice returns null when ntfy
 * isn't set up and true when the push was accepted. Text sending reports Delivered or
 * ChannelNotInUse. There's no card to update.
 */
#include "phone/ntfy_notifier.h"

#include <fmt/format.h>

#include "core/text.h"
#include "phone/ntfy_connection.h"

namespace welkinor {

NtfyNotifier::NtfyNotifier(Runtime& runtime, std::shared_ptr<DataState> data)
    : m_runtime(runtime)
    , m_data(std::move(data))
{
}

std::string_view NtfyNotifier::name() const { return ntfy_connection_kind; }

asio::awaitable<Result<std::optional<json::Json>>> NtfyNotifier::notify_approval(Approval approval, std::string job_name)
{
    // Only the subject: the recipient and the body stay off the push service.
    auto const& what = approval.subject ? *approval.subject : approval.kind;
    auto publishing = ntfy_publish(m_runtime, m_data, fmt::format("Welkinor: {}", job_name),
        fmt::format("Waiting for your OK: {}. Open Welkinor to approve.", text::one_line(what)));
    auto answer = co_await std::move(publishing);
    auto const published = CO_TRY(std::move(answer));
    // An empty optional tells the caller ntfy isn't set up; a publish failure comes back as the
    // error through CO_TRY.
    if (published == NtfyPublish::NotSetUp)
        co_return std::optional<json::Json>();
    co_return std::optional<json::Json>(json::Json(true));
}

asio::awaitable<Result<void>> NtfyNotifier::update_card(Approval) { co_return ok(); }

asio::awaitable<Result<TextDelivery>> NtfyNotifier::send_text(std::string title, std::string, std::string short_text)
{
    // Only the short text is pushed; the full text argument is ignored.
    auto publishing = ntfy_publish(m_runtime, m_data, fmt::format("Welkinor: {}", title), std::move(short_text));
    auto answer = co_await std::move(publishing);
    auto const published = CO_TRY(std::move(answer));
    co_return published == NtfyPublish::Accepted ? TextDelivery::Delivered : TextDelivery::ChannelNotInUse;
}

}
