// welkinor_mail_test_servers: a real Dovecot and a real aiosmtpd on 127.0.0.1 for the browser
// tests, which start it beside the test host. Test-only: it is never installed.
//
//   welkinor_mail_test_servers [--oauth] [--inbox-namespace] [--seed MESSAGE_FILE]...
//
// Both servers know one user (the same name and password on both; with --oauth Dovecot's
// password is aiosmtpd's XOAUTH2 token, so both accept exactly that access token) and speak TLS from the first
// byte with certificates for "localhost"; each also listens in plain text on 127.0.0.1. Each
// --seed file is put into the user's inbox, unread, in the order given. With --inbox-namespace
// Dovecot keeps every folder under "INBOX." (separator ".") and its Sent folder is called
// "Éléments envoyés". Standard output, one
// line, flushed, once both are up:
//   {"imapPort":N,"smtpPort":N,"ca":"<PEM file trusting both>","user":"...","password":"...",
//    "imapPlainPort":N,"smtpPlainPort":N,"smtpStartTlsPort":N,"token":"...",
//    "smtpFolder":"<where aiosmtpd writes message-N.eml and, once complete, message-N.json>"}
// It runs until SIGINT or SIGTERM, then stops both servers.

#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"
#include "support/aiosmtpd_server.h"
#include "support/dovecot_server.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"

int main(int argc, char** argv)
{
    using namespace welkinor;
    using namespace welkinor::testing;

    std::vector<std::string> seeds;
    bool oauth = false;
    DovecotOptions options;
    for (int index = 1; index < argc; ++index) {
        if (std::string_view(argv[index]) == "--oauth") {
            oauth = true;
            continue;
        }
        if (std::string_view(argv[index]) == "--inbox-namespace") {
            options.separator = DovecotOptions::Separator::Dot;
            options.prefix = "INBOX.";
            options.sent_name = "\xC3\x89l\xC3\xA9ments envoy\xC3\xA9s";
            continue;
        }
        if (std::string_view(argv[index]) != "--seed" || index + 1 == argc) {
            fmt::print(stderr, "usage: welkinor_mail_test_servers [--oauth] [--inbox-namespace] [--seed MESSAGE_FILE]...\n");
            return 2;
        }
        seeds.emplace_back(argv[++index]);
    }

    options.users = { { AiosmtpdServer::user, oauth ? AiosmtpdServer::token : AiosmtpdServer::password } };
    DovecotServer dovecot(options);
    if (!dovecot.failure().empty()) {
        fmt::print(stderr, "welkinor_mail_test_servers: dovecot: {}\n", dovecot.failure());
        return 1;
    }
    for (std::size_t index = 0; index < seeds.size(); ++index)
        dovecot.seed_inbox(AiosmtpdServer::user, read_file_bytes(seeds[index]), static_cast<int>(index) + 1);
    TestCertificates certificates;
    if (!certificates.made()) {
        fmt::print(stderr, "welkinor_mail_test_servers: no test certificates\n");
        return 1;
    }
    AiosmtpdServer smtp(certificates);

    TempDir folder;
    auto const anchors = folder / "anchors.pem";
    std::ofstream(anchors) << read_file_bytes(dovecot.ca()) << read_file_bytes(certificates.ca());

    // Blocked only now: the servers' processes inherit the mask, and Dovecot must still stop on
    // its SIGTERM. Nobody signals before the line below is read.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    json::OrderedJson said = json::OrderedJson::object();
    said["imapPort"] = dovecot.tls_port();
    said["smtpPort"] = smtp.tls_port();
    said["ca"] = anchors.string();
    said["user"] = AiosmtpdServer::user;
    said["password"] = AiosmtpdServer::password;
    said["smtpFolder"] = smtp.folder().string();
    said["imapPlainPort"] = dovecot.plain_port();
    said["smtpPlainPort"] = smtp.plain_port();
    said["smtpStartTlsPort"] = smtp.starttls_port();
    said["token"] = AiosmtpdServer::token;
    fmt::print("{}\n", json::dump(said));
    std::fflush(stdout);

    int received = 0;
    sigwait(&stop_signals, &received);
    return 0;
}
