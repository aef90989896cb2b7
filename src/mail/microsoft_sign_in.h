#pragma once

// Adding an Outlook, Hotmail or Microsoft 365 mailbox by signing in with Microsoft in the
// person's own browser: the authorization code flow with PKCE as a public client, answered
// through a one-time listener on 127.0.0.1. The mailbox is stored only after its test passed,
// with the refresh token as its secret. Signing in again for a Microsoft mailbox already connected
// stores the new refresh token under its id, so its waiting emails still go out from it.
//
// The state, the PKCE verifier, the code and every token live only in the running command (and
// the browser's address bar): none is stored, logged, or put into an error text or a reply.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/app_handle.h"
#include "core/json.h"
#include "core/result.h"
#include "core/runtime.h"
#include "data/data_state.h"
#include "mail/mailbox_test.h"
#include "mail/microsoft_endpoints.h"
#include "mail/microsoft_redirect.h"
#include "mail/microsoft_tokens.h"
#include "platform/link_opener.h"

namespace welkinor {

struct MicrosoftSignInOptions {
    MicrosoftEndpoints endpoints;
    // From the moment the browser is asked to open until the redirect arrives.
    std::chrono::steady_clock::duration sign_in_limit = std::chrono::minutes(5);
    RedirectListenerLimits redirect;
    TokenRequestOptions token;
    MailboxTestOptions mailbox_test;
};

// `count` random bytes in unpadded URL-safe base64.
Result<std::string> random_url_token(std::size_t count);

struct PkcePair {
    std::string verifier;
    std::string challenge;
};

// The S256 challenge: SHA-256 of the verifier's ASCII text, unpadded URL-safe base64.
std::string pkce_challenge(std::string_view verifier);
// A fresh verifier of 48 random bytes (64 characters) and its challenge.
Result<PkcePair> pkce_pair();

// Whether the redirect's state is ours; the comparison takes the same time wherever they differ.
bool same_state(std::string_view received, std::string_view expected);

// "http://localhost:<port>".
std::string ms_redirect_uri(std::uint16_t port);

struct AuthorizeRequest {
    std::string authority;
    std::string client_id;
    std::string redirect_uri;
    std::string state;
    std::string challenge;
    std::string scope;
};

// The authority followed by "/authorize", with the nine query pairs appended in their order. An
// authority that gives no http or https address cannot start a sign-in.
Result<std::string> ms_authorize_url(AuthorizeRequest const& request);

// The whole sign-in; replies {"id","report"}, with "reconnected": true after a sign-in again.
asio::awaitable<Result<json::OrderedJson>> mail_add_microsoft_body(Runtime& runtime, std::shared_ptr<DataState> data,
    LinkOpener opener, std::optional<std::string> display_name, MicrosoftSignInOptions options);

// The command: the program's limits, Microsoft's own endpoints (or those the test host handed
// over), the shell's link opener.
asio::awaitable<Result<json::OrderedJson>> mail_add_microsoft(
    AppHandle& app, std::shared_ptr<DataState> data, std::optional<std::string> display_name);

}
