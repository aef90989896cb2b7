/*
 * Converts a stored mailbox config between its struct form and compact JSON text, and checks
 * e-mail addresses loosely. Enumerations travel as words: security_words and auth_words are
 * indexed by the enum values, and security_word and from_word map each way. The readers register
 * every field on a json::Record and then make one read call, which reports the first fault under a
 * struct label. read_mail_config reads both servers through read_mail_server, so a server has one
 * form wherever it appears.
 */
#include "mail/mail_config.h"

#include <array>

#include "core/text.h"

namespace welkinor {

namespace {

// Indexed by the enumerations' values.
constexpr std::array<std::string_view, 3> security_words { "tls", "starttls", "plain" };
// Same rule as security_words: position 0 is MailAuth::Password and position 1 is
// MailAuth::Microsoft.
constexpr std::array<std::string_view, 2> auth_words { "password", "microsoft" };

// A linear search over the word table; a word not in the table yields the enumerator with value 0,
// so "ssl" would give Security::Tls.
template<typename Enum, std::size_t N>
Enum from_word(std::array<std::string_view, N> const& words, std::string_view word)
{
    for (std::size_t i = 0; i < N; ++i) {
        if (words[i] == word)
            return static_cast<Enum>(i);
    }
    return static_cast<Enum>(0);
}

}

// The views point at string literals, so data() is null-terminated and the pointer stays valid for
// the whole process.
char const* security_word(Security security) { return security_words[static_cast<std::size_t>(security)].data(); }

json::OrderedJson mail_server_json(MailServer const& server)
{
    json::OrderedJson out = json::OrderedJson::object();
    out["host"] = server.host;
    out["port"] = server.port;
    out["security"] = security_word(server.security);
    return out;
}

Result<MailServer> read_mail_server(json::Record const& record)
{
    MailServer server;
    std::string security;
    json::Record fields = record;
    fields.field("host", server.host).field("port", server.port).word("security", security_words, security);
    TRY(fields.read("struct Server"));
    // The word is read as text and turned into the enum only after the read has succeeded.
    server.security = from_word<Security>(security_words, security);
    return server;
}

std::string mail_config_json(MailConfig const& config)
{
    json::OrderedJson out = json::OrderedJson::object();
    out["preset"] = config.preset;
    out["email"] = config.email;
    out["username"] = config.username;
    out["displayName"] = json::or_null(config.display_name);
    out["imap"] = mail_server_json(config.imap);
    out["smtp"] = mail_server_json(config.smtp);
    out["auth"] = auth_words[static_cast<std::size_t>(config.auth)];
    return json::dump(out);
}

Result<MailConfig> read_mail_config(std::string_view json_text)
{
    auto const document = TRY(json::parse_record(json_text));
    MailConfig config;
    std::optional<std::string> auth;
    // Builds one reader per server; the inner lambda holds a reference to config.imap or
    // config.smtp, which stays valid because config outlives record.read.
    auto server_into = [](MailServer& out) {
        return [&out](json::Record const& member) -> Result<void> {
            out = TRY(read_mail_server(member));
            return ok();
        };
    };
    // Declaration order is the order in which a missing field is reported.
    json::Record record = document.record();
    record.field("preset", config.preset)
        .field("email", config.email)
        .field("username", config.username)
        .optional("displayName", config.display_name)
        .custom("imap", server_into(config.imap))
        .custom("smtp", server_into(config.smtp))
        .optional_word("auth", auth_words, auth);
    TRY(record.read("struct MailConfig"));
    // A config without "auth" reads as password sign-in.
    config.auth = auth ? from_word<MailAuth>(auth_words, *auth) : MailAuth::Password;
    return config;
}

bool is_valid_email(std::string_view text)
{
    auto const address = text::trim(text);
    auto const at = address.rfind('@');
    if (at == std::string_view::npos || at == 0)
        return false;
    auto const domain = address.substr(at + 1);
    if (domain.find('.') == std::string_view::npos || domain.starts_with('.'))
        return false;
    if (address.ends_with('.'))
        return false;
    // One code point at a time: a unit that trims away entirely is white space.
    for (auto rest = address; !rest.empty();) {
        auto const unit = text::cut(rest, 1);
        if (text::trim_start(unit).empty() || unit == "," || unit == "<" || unit == ">")
            return false;
        rest.remove_prefix(unit.size());
    }
    return true;
}

}
