/*
 * Builds a throwaway CA and a localhost server certificate signed by it, using openssl through the
 * shell inside a temp folder.
 */
#include "support/test_certificates.h"

#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>

namespace welkinor::testing {

TestCertificates::TestCertificates()
{
    // The extension file puts localhost into the server certificate's subjectAltName.
    std::ofstream(m_temp / "server.ext") << "subjectAltName=DNS:localhost\n";
    auto const command = fmt::format(
        "{{ cd '{}' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=Welkinor-Test-CA -keyout ca.key -out ca.pem && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost "
        "-keyout server.key -out server.csr && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile server.ext -out server.pem; }} >/dev/null 2>&1",
        m_temp.path().string());
    // The && chain makes the result zero only when every command succeeded. Output is discarded,
    // so m_made is the only sign of failure.
    m_made = std::system(command.c_str()) == 0;
}

}
