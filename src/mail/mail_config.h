#pragma once

// A mailbox as stored (the connection's config_json) and as loaded for one operation.

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace welkinor {

// Declaration order is the stored order of the words.
enum class Security : unsigned char {
    Tls,
    StartTls,
    Plain,
};

enum class MailAuth : unsigned char {
    Password,
    Microsoft,
};

struct MailServer {
    std::string host;
    std::uint16_t port { 0 };
    Security security { Security::Tls };

    bool operator==(MailServer const&) const = default;
};

struct MailConfig {
    std::string preset;
    std::string email;
    std::string username;
    std::optional<std::string> display_name;
    MailServer imap;
    MailServer smtp;
    MailAuth auth { MailAuth::Password };

    bool operator==(MailConfig const&) const = default;
};

// A mail connection ready for IMAP and SMTP; lives for one operation.
struct Mailbox {
    std::int64_t id { 0 };
    MailConfig config;
    // The app password, or for Microsoft mailboxes an access token fetched by this load.
    std::string secret;
    // The connection's creation time, which with the id tells it from a later one given the same
    // id; empty for a mailbox not yet stored.
    std::string created_at;
};

// "tls", "starttls", "plain".
char const* security_word(Security security);

// {"host","port","security"}, the form of a server inside a stored config and a new mailbox.
json::OrderedJson mail_server_json(MailServer const& server);
// Reads that form; faults are the JSON reader's descriptions.
Result<MailServer> read_mail_server(json::Record const& record);

// The stored JSON text: all seven keys in their fixed order, compact.
std::string mail_config_json(MailConfig const& config);
// Reads a stored config; the error is the JSON reader's description of the fault.
Result<MailConfig> read_mail_config(std::string_view json_text);

// The loose address check used wherever an e-mail address is accepted.
bool is_valid_email(std::string_view text);

}
