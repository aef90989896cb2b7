/*
 * Holds the fixed provider table and builds the mail_presets command body from it. presets()
 * builds the table once and every reader shares it. mail_preset_table exposes the table as a span,
 * and find_mail_preset searches it by id. mail_presets copies each row and marks the Sign in with
 * Microsoft row unavailable when no client id is set. It then writes each row as JSON, with
 * servers as [host, port, security] triples.
 */
#include "mail/mail_presets.h"

#include <array>

#include "mail/microsoft_client_id.h"

namespace welkinor {

namespace {

// Set as the note of the row whose sign_in is "microsoft" whenever ms_client_id finds no client
// id.
constexpr std::string_view microsoft_unavailable_note
    = "Microsoft accepts only Sign in with Microsoft for these mailboxes, and this copy of Welkinor has no client id "
      "for it: set ms.client_id to the client id registered with Microsoft.";

// A function-local static, so the table is built on the first call and later calls return the same
// array; the pointers that find_mail_preset returns stay valid for the rest of the process.
std::array<MailPreset, 6> const& presets()
{
    // Row order is the order that mail_presets emits and mail_preset_table exposes. Every row
    // leaves available at true and note unset; only mail_presets changes those, and only on
    // copies.
    static std::array<MailPreset, 6> const table {
        MailPreset {
            "gmail",
            "Gmail",
            MailServer { "imap.gmail.com", 993, Security::Tls },
            MailServer { "smtp.gmail.com", 465, Security::Tls },
            {
                "Turn on 2-Step Verification for your Google account (App passwords only appear after that).",
                "Open Google's App passwords page, type Welkinor as the name and press Create.",
                "Copy the 16-letter password Google shows and paste it below. Spaces don't matter.",
            },
            std::nullopt,
            "https://support.google.com/accounts/answer/185833",
            std::nullopt,
        },
        MailPreset {
            "icloud",
            "iCloud Mail",
            MailServer { "imap.mail.me.com", 993, Security::Tls },
            MailServer { "smtp.mail.me.com", 587, Security::StartTls },
            {
                "Sign in at account.apple.com and open Sign-In and Security, then App-Specific Passwords.",
                "Create one called Welkinor and paste it below.",
            },
            std::nullopt,
            "https://support.apple.com/en-us/102654",
            std::nullopt,
        },
        MailPreset {
            "fastmail",
            "Fastmail",
            MailServer { "imap.fastmail.com", 993, Security::Tls },
            MailServer { "smtp.fastmail.com", 465, Security::Tls },
            {
                "In Fastmail, open Settings, then Privacy & Security, then Manage app passwords.",
                "Create a new app password with access to Mail (IMAP/POP/SMTP) and paste it below.",
            },
            std::nullopt,
            "https://www.fastmail.help/hc/en-us/articles/360058752854-App-passwords",
            std::nullopt,
        },
        MailPreset {
            "yahoo",
            "Yahoo Mail",
            MailServer { "imap.mail.yahoo.com", 993, Security::Tls },
            MailServer { "smtp.mail.yahoo.com", 465, Security::Tls },
            {
                "Open your Yahoo Account Security page and choose Generate app password.",
                "Name it Welkinor, press Generate and paste the password below.",
            },
            std::nullopt,
            "https://help.yahoo.com/kb/SLN15241.html",
            std::nullopt,
        },
        MailPreset {
            "outlook",
            "Outlook / Hotmail / Microsoft 365",
            MailServer { "outlook.office365.com", 993, Security::Tls },
            std::nullopt,
            {
                "Outlook.com and Hotmail only: in Outlook on the web, open Settings, then Mail, then Forwarding and "
                "IMAP, and switch on \"Let devices and apps use IMAP\" (Microsoft has it off by default). Work and "
                "school accounts can skip this.",
                "Press Sign in with Microsoft. Your browser opens Microsoft's own sign-in page; Welkinor never sees "
                "your password.",
                "Allow Welkinor to read and send your mail, then come back here.",
            },
            std::nullopt,
            "https://support.microsoft.com/en-us/office/pop-imap-and-smtp-settings-for-outlook-com-"
            "d088b986-291d-42b8-9564-9c414e2aa040",
            "microsoft",
        },
        MailPreset {
            "other",
            "Other (IMAP + SMTP)",
            std::nullopt,
            std::nullopt,
            {
                "Find your provider's IMAP and SMTP settings (search for \"<provider> IMAP settings\").",
                "If your provider offers app passwords, make one for Welkinor; otherwise use your mail password.",
            },
            std::nullopt,
            std::nullopt,
            std::nullopt,
        },
    };
    return table;
}

// An absent server becomes JSON null, so a row where the person enters the server shows "imap":
// null.
json::OrderedJson server_triple(std::optional<MailServer> const& server)
{
    if (!server)
        return nullptr;
    // The port stays a number and the security becomes its word, e.g. a row's server gives [host,
    // 993, "tls"].
    return json::OrderedJson::array({ server->host, server->port, security_word(server->security) });
}

}

std::span<MailPreset const> mail_preset_table() { return presets(); }

MailPreset const* find_mail_preset(std::string_view id)
{
    // A linear scan over the six rows; the first exact match wins, and nullptr means no row has
    // that id.
    for (auto const& preset : presets()) {
        if (preset.id == id)
            return &preset;
    }
    return nullptr;
}

Result<json::OrderedJson> mail_presets(DataState& data)
{
    // Looked up once per command, before the loop, so every row sees the same answer.
    bool const microsoft_available = ms_client_id(data).has_value();
    json::OrderedJson list = json::OrderedJson::array();
    // Taken by value on purpose: the availability and note changes below affect this copy only, so
    // the shared table keeps every row available.
    for (auto preset : presets()) {
        if (preset.sign_in == "microsoft" && !microsoft_available) {
            preset.available = false;
            preset.note = microsoft_unavailable_note;
        }
        json::OrderedJson entry = json::OrderedJson::object();
        entry["id"] = preset.id;
        entry["name"] = preset.name;
        entry["available"] = preset.available;
        // The note is null for every available row, since the table sets none.
        entry["note"] = json::or_null(preset.note);
        entry["imap"] = server_triple(preset.imap);
        entry["smtp"] = server_triple(preset.smtp);
        entry["helpUrl"] = json::or_null(preset.help_url);
        entry["steps"] = preset.steps;
        // signIn is null for every row except the one that connects through Microsoft.
        entry["signIn"] = json::or_null(preset.sign_in);
        list.push_back(std::move(entry));
    }
    return list;
}

}
