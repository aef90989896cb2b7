#pragma once

// The fixed table of mailbox providers the page offers, and the `mail_presets` command.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "data/data_state.h"
#include "mail/mail_config.h"

namespace welkinor {

struct MailPreset {
    std::string_view id;
    std::string_view name;
    // None where the person enters the server (or, for SMTP, where the sign-in chooses it).
    std::optional<MailServer> imap;
    std::optional<MailServer> smtp;
    // Numbered instructions shown above the form.
    std::vector<std::string_view> steps;
    // Why the preset cannot be used; only set while it is not available.
    std::optional<std::string_view> note;
    std::optional<std::string_view> help_url;
    // "microsoft" for the preset that connects through Sign in with Microsoft.
    std::optional<std::string_view> sign_in;
    bool available { true };
};

// In table order: gmail, icloud, fastmail, yahoo, outlook, other. Every stored row is available.
std::span<MailPreset const> mail_preset_table();
// Exact, case-sensitive match of the id.
MailPreset const* find_mail_preset(std::string_view id);

// The command body: the table in order as [{"id","name","available","note","imap","smtp",
// "helpUrl","steps","signIn"}], a server as [host, port, security]. Without a Microsoft client id
// the Microsoft preset is not available and carries its note.
Result<json::OrderedJson> mail_presets(DataState& data);

}
