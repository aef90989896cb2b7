#pragma once

// A browser for sign-in tests, scripted step by step: handed the authorize address by the link
// opener, it talks plain HTTP/1.1 to the fake identity server and to the sign-in's listener on
// 127.0.0.1 from a thread of its own, and keeps every answer the listener gave.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/link_opener.h"

namespace welkinor::testing {

struct BrowserStep {
    enum class Kind : unsigned char {
        // GET `target` from the listener; "{state}" in it becomes the request's state.
        Request,
        // Open the authorize address at the identity server and follow its redirect to the listener.
        Authorize,
        // Connect to the listener and send nothing; wait for its answer.
        Silent,
        // Connect to the listener and close at once.
        CloseAtOnce,
    };
    Kind kind { Kind::Request };
    std::string target {};
};

// A raw GET of `target` from 127.0.0.1:`port`: the whole answer, empty when the connection failed.
std::string http_get(std::uint16_t port, std::string const& target);
// Whether anything accepts a connection on 127.0.0.1:`port`.
bool something_listens(std::uint16_t port);

class ScriptedBrowser {
public:
    explicit ScriptedBrowser(std::vector<BrowserStep> steps);
    ~ScriptedBrowser();

    // Starts the script on its own thread when the sign-in opens the browser.
    LinkOpener opener();
    // Waits for the script to end.
    void finish();

    std::vector<std::string> answers() const;
    std::optional<std::string> opened() const;
    std::uint16_t listener_port() const;

private:
    void run(std::string address);

    std::vector<BrowserStep> m_steps;
    mutable std::mutex m_mutex;
    std::optional<std::string> m_opened;
    std::uint16_t m_port { 0 };
    std::vector<std::string> m_answers;
    std::thread m_thread;
};

}
