#pragma once

// A real Dovecot IMAP server on 127.0.0.1 for one test: its own configuration, base folder,
// maildirs and test certificate (issued for "localhost" only), started in the foreground and
// stopped by its pid. Users sign in with {PLAIN} passwords; XOAUTH2 takes the password as token.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "support/temp_dir.h"
#include "support/test_certificates.h"

namespace welkinor::testing {

struct DovecotUser {
    std::string name;
    std::string password;
};

struct DovecotOptions {
    enum class Separator : unsigned char { Slash, Dot };
    enum class Capabilities : unsigned char { Full, WithoutMove, WithoutMoveAndUidplus };

    enum class SentFolder : unsigned char { Made, Missing };

    Separator separator = Separator::Slash;
    Capabilities capabilities = Capabilities::Full;
    // The personal namespace's prefix: "INBOX." puts every folder under the inbox, as some
    // servers are set up, and folders can then be made only there.
    std::string prefix {};
    // Made: a Sent folder marked \Sent exists from the start.
    SentFolder sent_folder = SentFolder::Made;
    // The Sent folder's name in UTF-8, without the prefix; the server sends it in modified UTF-7.
    std::string sent_name = "Sent";
    std::vector<DovecotUser> users { { "alice@example.com", "alice-password" } };
    // The UIDVALIDITY every user's inbox reports, as two accounts made in the same second on one
    // server do; none: the server picks each inbox's own when it first opens it.
    std::optional<std::uint32_t> inbox_uid_validity {};
    // How many IMAP sessions one user may hold at once from one address (mail_max_userip_connections);
    // none: Dovecot's own default of ten.
    std::optional<int> connections_per_user {};
};

class DovecotServer {
public:
    explicit DovecotServer(DovecotOptions options = {});
    ~DovecotServer();
    DovecotServer(DovecotServer const&) = delete;
    DovecotServer& operator=(DovecotServer const&) = delete;

    // Empty when the server is up and greeting; otherwise what went wrong (with its log).
    std::string const& failure() const { return m_failure; }
    // Plain text with STARTTLS offered.
    std::uint16_t plain_port() const { return m_plain_port; }
    std::uint16_t tls_port() const { return m_tls_port; }
    std::filesystem::path ca() const { return m_certificates.ca(); }

    // Puts a message into the user's INBOX as an unread maildir file.
    void seed_inbox(std::string const& user, std::string const& message, int index);
    // Gives the user's inbox a new UIDVALIDITY while the server runs, as a server does that
    // rebuilt its index: a client's UIDs no longer name its mail. Empty when done; otherwise
    // what went wrong.
    std::string renumber_inbox(std::string const& user, std::uint32_t uid_validity);
    // Makes the file of users and passwords unreadable to the server, as an authentication back
    // end fails (a database out of reach): every later sign-in fails for now, whoever signs in.
    void break_authentication();

private:
    // The users dovecot's own processes run as.
    struct ServiceUsers {
        std::string internal;
        std::string internal_group;
        std::string login;
    };

    // Writes the configuration for the current ports, starts dovecot and waits for its greeting;
    // sets the failure when it does not come.
    void launch(TlsIdentity const& identity, std::string const& imap_protocol, DovecotOptions const& options,
        ServiceUsers const& users);
    void stop();
    std::filesystem::path home(std::string const& user) const;
    void own(std::filesystem::path const& path) const;

    TempDir m_temp;
    TestCertificates m_certificates;
    std::uint16_t m_plain_port = 0;
    std::uint16_t m_tls_port = 0;
    uid_t m_mail_uid = 0;
    gid_t m_mail_gid = 0;
    pid_t m_pid = -1;
    std::string m_failure;
};

}
