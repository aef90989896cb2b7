/*
 * Implements the recording fakes. RecordingSender counts and records each send, can hold it on a
 * channel until release(), then answers the scripted failure or a SentMessage whose follow-up
 * callback counts and runs the test's hook. RecordingNotifier records announcements, card updates
 * and texts and answers from its Script. log_rows reads the `log` table in insertion order.
 * Recorded lists are appended and copied out under each fake's mutex, because sends and updates
 * run on the runtime while the test thread reads them.
 */
#include "approval_fakes.h"

#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace welkinor::testing {

// An open gate starts released, so no send ever waits on the channel.
RecordingSender::RecordingSender(std::optional<std::string> message_id, std::optional<std::string> failure, Gate gate)
    : m_message_id(std::move(message_id))
    , m_failure(std::move(failure))
    , m_released(gate == Gate::Open)
{
}

asio::awaitable<Result<SentMessage>> RecordingSender::send(Approval approval)
{
    // Counted before any wait, so started() also includes held sends.
    ++m_started;
    if (!m_released.load()) {
        // The channel is made lazily by the first held send because it needs an executor; later
        // held sends share it.
        auto executor = co_await asio::this_coro::executor;
        std::shared_ptr<Channel> gate;
        {
            std::scoped_lock lock(m_mutex);
            if (!m_gate)
                m_gate = std::make_shared<Channel>(executor, 16);
            gate = m_gate;
        }
        // release() may have come in between: it then closed the gate channel already.
        if (!m_released.load())
            co_await gate->async_receive(asio::as_tuple(asio::use_awaitable));
    }
    {
        std::scoped_lock lock(m_mutex);
        // Recorded only after the gate opens, so sent() lists just the sends that went past it.
        m_sent.push_back(approval);
    }
    // A scripted failure wins over the message id.
    if (m_failure)
        co_return Error { *m_failure };
    // The follow-up captures this, so the sender must outlive it. The hook is copied under the
    // lock and called outside it, so the hook may use the sender's locked members.
    co_return SentMessage { m_message_id, [this] {
                               ++m_followed_up;
                               std::function<void()> hook;
                               {
                                   std::scoped_lock lock(m_mutex);
                                   hook = m_after_recorded;
                               }
                               if (hook)
                                   hook();
                           } };
}

void RecordingSender::on_after_recorded(std::function<void()> hook)
{
    std::scoped_lock lock(m_mutex);
    m_after_recorded = std::move(hook);
}

void RecordingSender::release()
{
    // The flag is stored before taking the lock. A send that has not yet made the channel then
    // sees the flag on its recheck, and one that has made it is woken by the close.
    m_released.store(true);
    std::scoped_lock lock(m_mutex);
    // Closing wakes every waiting receiver; a later receive also returns at once.
    if (m_gate)
        m_gate->close();
}

std::vector<Approval> RecordingSender::sent() const
{
    std::scoped_lock lock(m_mutex);
    return m_sent;
}

RecordingNotifier::RecordingNotifier(std::string name, Script script)
    : m_name(std::move(name))
    , m_script(std::move(script))
{
}

asio::awaitable<Result<std::optional<json::Json>>> RecordingNotifier::notify_approval(
    Approval approval, std::string job_name)
{
    {
        std::scoped_lock lock(m_mutex);
        // Recorded before the script is checked, so failed announcements still appear in
        // announced().
        m_announced.push_back({ approval.id, job_name });
    }
    if (m_script.notify_failure)
        co_return Error { *m_script.notify_failure };
    co_return m_script.reference;
}

asio::awaitable<Result<void>> RecordingNotifier::update_card(Approval approval)
{
    {
        std::scoped_lock lock(m_mutex);
        // Recorded as id and status at call time, before any scripted failure.
        m_updated.emplace_back(approval.id, approval.status);
    }
    if (m_script.update_failure)
        co_return Error { *m_script.update_failure };
    co_return ok();
}

asio::awaitable<Result<TextDelivery>> RecordingNotifier::send_text(
    std::string title, std::string text, std::string short_text)
{
    {
        std::scoped_lock lock(m_mutex);
        m_texts.push_back({ std::move(title), std::move(text), std::move(short_text) });
    }
    co_return m_script.text_delivery;
}

std::vector<RecordingNotifier::SentText> RecordingNotifier::texts() const
{
    std::scoped_lock lock(m_mutex);
    return m_texts;
}

std::vector<RecordingNotifier::Announcement> RecordingNotifier::announced() const
{
    std::scoped_lock lock(m_mutex);
    return m_announced;
}

std::vector<std::pair<std::int64_t, std::string>> RecordingNotifier::updated() const
{
    std::scoped_lock lock(m_mutex);
    return m_updated;
}

std::vector<LogRow> log_rows(DataState& data)
{
    // Throws if the query cannot be prepared. Rows come back in rowid order, which is insertion
    // order.
    return data.db.with([](Database& db) {
        std::vector<LogRow> rows;
        auto statement = db.prepare("SELECT level, source, message FROM log ORDER BY rowid");
        if (statement.is_error())
            throw std::runtime_error(statement.error().text);
        while (statement.value().step().value() == StepResult::Row)
            rows.push_back({ statement.value().text(0).value(), statement.value().text(1).value(),
                statement.value().text(2).value() });
        return rows;
    });
}

}
