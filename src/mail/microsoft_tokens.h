#pragma once

// The only client of Microsoft's token endpoint: one form-encoded POST per call, for the code
// exchange at the end of a sign-in and for the refresh on every load of a Microsoft mailbox. Also
// the reading of the identity claims out of the id token the code exchange returns.
//
// Tokens never reach a failure text: only Microsoft's error code, the first line of its
// description, or the JSON reader's description of an unreadable answer do.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/form_encoding.h"
#include "core/http_client.h"
#include "core/runtime.h"
#include "mail/mail_error.h"

namespace welkinor {

struct Tokens {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::string> id_token;
    // Kept, not used: every load asks for a fresh access token.
    std::optional<std::uint64_t> expires_in;
};

struct TokenError {
    std::string error;
    std::optional<std::string> error_description;
};

struct Identity {
    std::optional<std::string> preferred_username;
    std::optional<std::string> email;
    std::optional<std::string> name;
    std::optional<std::string> tid;
};

struct TokenRequestOptions {
    // The whole request, answer included.
    std::chrono::milliseconds time_limit = std::chrono::seconds(30);
    // Three tokens of a few kilobytes each and their lifetimes.
    std::size_t answer_limit = 256 * 1024;
    // Test binaries only.
    HttpClientOptions http;
};

// What a person sees when Microsoft refuses a sign-in: Microsoft's own word for it, never the
// app-password advice of a mail server's refusal (a Microsoft mailbox has no app password).
// A refresh's refusal means the stored sign-in is gone, and a new sign-in takes its place under
// the same mailbox; a new sign-in's refusal stored nothing, so it is simply tried again.
inline constexpr std::string_view ms_refresh_refused_text
    = "Microsoft no longer accepts Welkinor's sign-in for this mailbox. Sign in with Microsoft again under Your mail.";
inline constexpr std::string_view ms_sign_in_refused_text = "Microsoft did not accept this sign-in. Try signing in again.";

// The part before the first line break (line feed or carriage return), white space trimmed at both ends.
std::string first_line_trimmed(std::string_view text);
// Microsoft's "{error}: {description}" as one line: the first line of each.
std::string one_line_refusal(std::string_view error, std::string_view description);
// The display text of a failed token request; a refusal of the sign-in reads `refused_text`.
std::string ms_token_failure_display(MailError const& error, std::string_view refused_text);

// A 2xx answer's body; the error is the JSON reader's description ("missing field
// `access_token` at line 1 column 2"). An empty refresh token reads as none.
Result<Tokens> read_tokens(std::string_view body);
// A refusal's body; none when it is not JSON or has no `error`.
std::optional<TokenError> read_token_error(std::string_view body);
// The claims of the id token's payload, unverified: the token comes straight from the token
// endpoint, over TLS, in answer to our own request. None when the payload does not read.
std::optional<Identity> read_identity(std::string_view id_token);

// The MailError for a non-2xx answer's body.
MailError token_refusal(std::string_view body);

// POST `fields` to the authority followed by "/token".
asio::awaitable<MailResult<Tokens>> ms_token_request(
    Runtime& runtime, std::string authority, std::vector<FormField> fields, TokenRequestOptions options = {});

}
