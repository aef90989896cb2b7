#include "scripted_browser.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "core/form_encoding.h"
#include "core/text.h"

namespace welkinor::testing {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// The first field with exactly this name wins. A missing key gives nullopt so each caller picks
// its own default.
std::optional<std::string> value_of(std::vector<FormField> const& fields, std::string_view key)
{
    for (auto const& [name, value] : fields) {
        if (name == key)
            return value;
    }
    return std::nullopt;
}

// http://host:port/path?query → (port, path?query).
std::pair<std::uint16_t, std::string> split_address(std::string const& address)
{
    auto const host_start = address.find("://") + 3;
    auto const path_start = address.find('/', host_start);
    auto const host = address.substr(host_start, path_start - host_start);
    // The last colon splits host from port; with no colon the port is 80.
    auto const colon = host.rfind(':');
    auto const port = colon == std::string::npos ? 80 : std::stoi(host.substr(colon + 1));
    // An address with no path after the host gets "/" as its target.
    return { static_cast<std::uint16_t>(port), path_start == std::string::npos ? "/" : address.substr(path_start) };
}

std::string read_all(tcp::socket& socket)
{
    std::string answer;
    boost::system::error_code error;
    // Reads until the peer closes or the read fails. The error is dropped, and whatever arrived so
    // far is the answer.
    asio::read(socket, asio::dynamic_buffer(answer), error);
    return answer;
}

}

std::string http_get(std::uint16_t port, std::string const& target)
{
    asio::io_context context;
    tcp::socket socket(context);
    boost::system::error_code error;
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), error);
    // A refused connection gives an empty answer, the same as a server that sent nothing.
    if (error)
        return {};
    // Connection: close asks the server to close after its answer, which is what lets read_all
    // stop.
    auto const request = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    asio::write(socket, asio::buffer(request), error);
    return read_all(socket);
}

bool something_listens(std::uint16_t port)
{
    asio::io_context context;
    tcp::socket socket(context);
    boost::system::error_code error;
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), error);
    // The socket closes on leaving scope, so the probe holds no connection open.
    return !error;
}

ScriptedBrowser::ScriptedBrowser(std::vector<BrowserStep> steps)
    : m_steps(std::move(steps))
{
}

// Joining here keeps run from touching the members of a destroyed browser.
ScriptedBrowser::~ScriptedBrowser() { finish(); }

LinkOpener ScriptedBrowser::opener()
{
    // The callback captures this, so the browser must outlive the opener. It reports success at
    // once without waiting for the script.
    return LinkOpener([this](std::string const& address) -> Result<void> {
        std::scoped_lock lock(m_mutex);
        m_opened = address;
        m_thread = std::thread([this, address] { run(address); });
        return ok();
    });
}

void ScriptedBrowser::finish()
{
    std::thread running;
    {
        std::scoped_lock lock(m_mutex);
        // The thread is moved out under the lock and joined outside it. run takes the same mutex
        // for each answer, so joining while holding the lock would wait forever.
        running = std::move(m_thread);
    }
    if (running.joinable())
        running.join();
}

std::vector<std::string> ScriptedBrowser::answers() const
{
    std::scoped_lock lock(m_mutex);
    return m_answers;
}

std::optional<std::string> ScriptedBrowser::opened() const
{
    std::scoped_lock lock(m_mutex);
    return m_opened;
}

std::uint16_t ScriptedBrowser::listener_port() const
{
    std::scoped_lock lock(m_mutex);
    // Stays 0 until run has read the redirect address.
    return m_port;
}

void ScriptedBrowser::run(std::string address)
{
    auto const [identity_port, authorize_target] = split_address(address);
    // The text after '?' is decoded as form fields; with no '?' the whole target is decoded.
    auto const query = form_decode(authorize_target.substr(authorize_target.find('?') + 1));
    auto const redirect = value_of(query, "redirect_uri").value_or("http://localhost:0");
    auto const state = value_of(query, "state").value_or("");
    auto const port = split_address(redirect + "/").first;
    {
        std::scoped_lock lock(m_mutex);
        // Published under the lock so the test thread can read it while the steps are still
        // running.
        m_port = port;
    }
    // Steps run in order, each on a fresh connection, and each appends exactly one answer.
    for (auto const& step : m_steps) {
        std::string answer;
        switch (step.kind) {
        case BrowserStep::Kind::Request:
            answer = http_get(port, text::replace_all(step.target, "{state}", state));
            break;
        case BrowserStep::Kind::Authorize: {
            auto const redirected = http_get(identity_port, authorize_target);
            // Only the Location header is followed; without one the step records an empty answer.
            auto const location = redirected.find("Location: ");
            if (location == std::string::npos)
                break;
            auto const end = redirected.find("\r\n", location);
            // location + 10 skips "Location: ". Only the path and query of the redirect are kept,
            // and they are sent to the listener's port rather than to the redirect's own host.
            auto const target = split_address(redirected.substr(location + 10, end - location - 10)).second;
            answer = http_get(port, target);
            break;
        }
        case BrowserStep::Kind::Silent:
        case BrowserStep::Kind::CloseAtOnce: {
            asio::io_context context;
            tcp::socket socket(context);
            boost::system::error_code error;
            socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), error);
            // CloseAtOnce half-closes the sending side so the listener sees end of input at once.
            // Silent keeps that side open and just waits.
            if (!error && step.kind == BrowserStep::Kind::CloseAtOnce)
                socket.shutdown(tcp::socket::shutdown_send, error);
            // Both kinds then read whatever the listener sends until it closes.
            if (!error)
                answer = read_all(socket);
            break;
        }
        }
        // The lock is taken once per step so readers see answers as they arrive.
        std::scoped_lock lock(m_mutex);
        m_answers.push_back(std::move(answer));
    }
}

}
