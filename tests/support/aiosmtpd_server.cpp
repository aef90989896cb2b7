/*
 * Runs the SMTP test server as a child Python process and reads back what it stored. The
 * constructor connects pipes to the child's standard input and output and parses its first output
 * line as JSON ports. stop closes the input and reaps the child, and messages reads numbered
 * files.
 */
#include "support/aiosmtpd_server.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include "support/files.h"
#include "support/keyring_session.h"

namespace welkinor::testing {

namespace {

std::string read_file(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

std::string join(std::vector<std::string> const& words)
{
    std::string out;
    for (auto const& word : words)
        out += (out.empty() ? "" : ",") + word;
    return out;
}

}

AiosmtpdServer::AiosmtpdServer(TestCertificates const& certificates, AiosmtpdOptions options)
{
    if (!certificates.made())
        throw std::runtime_error("the test certificates were not made");
    std::vector<std::string> argv { "/usr/bin/python3", WELKINOR_TEST_SUPPORT_DIR "/aiosmtpd_server.py",
        "--folder", m_folder.path().string(), "--cert", certificates.identity().certificate_chain.string(),
        "--key", certificates.identity().private_key.string(), "--user", user, "--password", password,
        "--token", token, "--mechanisms", join(options.mechanisms) };
    for (auto const& address : options.rejected_recipients) {
        argv.push_back("--reject-recipient");
        argv.push_back(address);
    }
    if (!options.on_message.empty()) {
        argv.push_back("--on-message");
        // The command goes over as one JSON array argument.
        argv.push_back(nlohmann::json(options.on_message).dump());
    }

    int input[2];
    int output[2];
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0)
        throw std::runtime_error("could not make pipes for the SMTP server");
    m_pid = spawn_program(argv, nullptr, input[0], output[1], STDERR_FILENO);
    ::close(input[0]);
    ::close(output[1]);
    m_stdin = input[1];
    auto const ready = read_line_from(output[0]);
    ::close(output[0]);

    // Parsing without exceptions turns bad text into a discarded value, which is not an object.
    auto const ports = nlohmann::json::parse(ready, nullptr, false);
    if (!ports.is_object()) {
        // A constructor that throws runs no destructor, so the child is stopped here.
        stop();
        throw std::runtime_error("the SMTP server did not start: " + ready);
    }
    m_plain_port = ports.at("plain").get<std::uint16_t>();
    m_starttls_port = ports.at("starttls").get<std::uint16_t>();
    m_tls_port = ports.at("tls").get<std::uint16_t>();
}

AiosmtpdServer::~AiosmtpdServer() { stop(); }

void AiosmtpdServer::stop()
{
    // Resetting both fields makes a second stop do nothing.
    if (m_stdin >= 0)
        ::close(m_stdin);
    m_stdin = -1;
    if (m_pid > 0) {
        int status = 0;
        // Retries only when a signal interrupts the wait.
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) { }
    }
    m_pid = -1;
}

std::vector<ReceivedMessage> AiosmtpdServer::messages() const
{
    std::vector<ReceivedMessage> received;
    for (int n = 1;; ++n) {
        auto const base = m_folder.path() / ("message-" + std::to_string(n));
        // The envelope is written last, so its presence means the message is complete.
        auto const envelope_path = std::filesystem::path(base.string() + ".json");
        // Numbering starts at 1 and stops at the first gap: with message-1.json and message-2.json
        // present, two messages are returned.
        if (!std::filesystem::exists(envelope_path))
            return received;
        auto const envelope = nlohmann::json::parse(read_file(envelope_path));
        received.push_back({ envelope.at("from").get<std::string>(), envelope.at("to").get<std::vector<std::string>>(),
            read_file(base.string() + ".eml") });
    }
}

}
