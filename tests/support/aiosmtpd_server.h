#pragma once

// A real SMTP server for tests: aiosmtpd_server.py run by Debian's python, with a plain, a
// STARTTLS-required and an implicit-TLS listener on free ports of 127.0.0.1, a certificate
// for "localhost" from the test CA, and one user. Accepted messages land in a private folder
// with their exact bytes and envelope.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

#include "support/temp_dir.h"
#include "support/test_certificates.h"

namespace welkinor::testing {

struct AiosmtpdOptions {
    // Offered after EHLO (over TLS, or on the plain listener at once); any of PLAIN, LOGIN, XOAUTH2.
    std::vector<std::string> mechanisms { "PLAIN", "LOGIN", "XOAUTH2" };
    // RCPT TO these addresses is answered 550.
    std::vector<std::string> rejected_recipients;
    // Run with the stored message's path appended before the server answers 250 (for example
    // to file the bytes somewhere else); a non-zero exit makes the answer 451.
    std::vector<std::string> on_message;
};

struct ReceivedMessage {
    std::string from;
    std::vector<std::string> to;
    std::string bytes;
};

class AiosmtpdServer {
public:
    static constexpr char const* user = "robin@example.test";
    static constexpr char const* password = "app-password-1";
    static constexpr char const* token = "access-token-1";

    // Starts the server and waits for its ports. Throws std::runtime_error when it cannot start.
    explicit AiosmtpdServer(TestCertificates const& certificates, AiosmtpdOptions options = {});
    // Closes the server's standard input (its signal to stop) and waits for it by its pid.
    ~AiosmtpdServer();
    AiosmtpdServer(AiosmtpdServer const&) = delete;
    AiosmtpdServer& operator=(AiosmtpdServer const&) = delete;

    std::uint16_t plain_port() const { return m_plain_port; }
    std::uint16_t starttls_port() const { return m_starttls_port; }
    std::uint16_t tls_port() const { return m_tls_port; }

    // The messages accepted so far, in order of arrival.
    std::vector<ReceivedMessage> messages() const;
    // Where they land: message-N.eml, then message-N.json once the message is complete.
    std::filesystem::path const& folder() const { return m_folder.path(); }

private:
    void stop();

    TempDir m_folder;
    pid_t m_pid { -1 };
    int m_stdin { -1 };
    std::uint16_t m_plain_port { 0 };
    std::uint16_t m_starttls_port { 0 };
    std::uint16_t m_tls_port { 0 };
};

}
