/*
 * Gives the test host its program side. EventStreams serializes each published event once and
 * offers the same string to every open page queue. OpenedLinks records addresses behind one mutex
 * shared with every opener it hands out. HostApplication forwards emits to the streams, keeps only
 * the first exit code and stops the main loop on each exit.
 */
#include "host_application.h"

namespace welkinor::host {

namespace {

// Plenty for a test: a page that stops reading loses events beyond this rather than the host
// holding them for ever.
constexpr std::size_t event_queue_room = 256;

}

std::shared_ptr<EventQueue> EventStreams::open(asio::any_io_executor executor)
{
    // The queue holds at most event_queue_room messages; publish uses try_send, so an event that
    // finds a queue full is dropped for that page alone.
    auto stream = std::make_shared<EventQueue>(std::move(executor), event_queue_room);
    std::scoped_lock lock(m_mutex);
    m_streams.insert(stream);
    return stream;
}

void EventStreams::close(std::shared_ptr<EventQueue> const& stream)
{
    std::scoped_lock lock(m_mutex);
    m_streams.erase(stream);
}

void EventStreams::publish(std::string_view name, json::OrderedJson const& payload)
{
    json::OrderedJson event = json::OrderedJson::object();
    event["name"] = name;
    event["payload"] = payload;
    // Serialized once, outside the lock, so every stream gets the same text.
    auto const data = json::dump(event);
    std::scoped_lock lock(m_mutex);
    for (auto const& stream : m_streams)
        (void)stream->try_send(boost::system::error_code {}, data);
}

LinkOpener OpenedLinks::opener()
{
    // Captures the shared state rather than this, so a copied opener keeps recording into the same
    // list even after this OpenedLinks is gone.
    return LinkOpener([shared = m_shared](std::string const& uri) -> Result<void> {
        std::scoped_lock lock(shared->mutex);
        shared->addresses.push_back(uri);
        return ok();
    });
}

std::vector<std::string> OpenedLinks::list() const
{
    std::scoped_lock lock(m_shared->mutex);
    return m_shared->addresses;
}

HostApplication::HostApplication(
    std::string version, Runtime& runtime, EventStreams& events, std::function<void()> stop_main_loop)
    : m_version(std::move(version))
    , m_runtime(runtime)
    , m_events(events)
    , m_stop_main_loop(std::move(stop_main_loop))
{
}

Result<void> HostApplication::emit(std::string_view event, json::OrderedJson payload)
{
    m_events.publish(event, payload);
    return ok();
}

void HostApplication::exit(int code)
{
    {
        std::scoped_lock lock(m_mutex);
        // Only the first exit keeps its code: exit(1) then exit(2) still stops the loop twice, but
        // exit_code stays 1.
        if (!m_exit_code)
            m_exit_code = code;
    }
    // Called after the lock is released.
    m_stop_main_loop();
}

std::optional<int> HostApplication::exit_code() const
{
    std::scoped_lock lock(m_mutex);
    return m_exit_code;
}

}
