#pragma once

// A test CA and a server certificate it signed for the name "localhost" only (no IP address),
// made with the openssl tool in a private folder. Clients trust the CA through their extra
// trust anchors; an HttpTestServer speaks TLS with the identity.

#include <filesystem>

#include "support/http_test_server.h"
#include "support/temp_dir.h"

namespace welkinor::testing {

class TestCertificates {
public:
    TestCertificates();

    // Whether openssl made the files; a test that needs them asserts this first.
    bool made() const { return m_made; }
    std::filesystem::path ca() const { return m_temp / "ca.pem"; }
    TlsIdentity identity() const { return { m_temp / "server.pem", m_temp / "server.key" }; }

private:
    TempDir m_temp;
    bool m_made = false;
};

}
