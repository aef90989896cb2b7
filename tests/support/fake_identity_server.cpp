/*
 * Plays the OAuth 2.0 authorization code flow with PKCE for tests. The constructor hands
 * HttpTestServer a callback for requests that have no scripted reply. answer() sends GET authorize
 * and POST token under the authority path to authorize() and token(), holding m_mutex throughout.
 * authorize() stores a pending code with its challenge and redirect, then redirects back. token()
 * uses up a pending code once, or accepts only the current refresh token. issue_tokens() builds
 * the success body and mints refresh tokens. Encoding and hashing are done locally with
 * Boost.Beast and OpenSSL.
 */
#include "support/fake_identity_server.h"

#include <algorithm>

#include <openssl/sha.h>

#include <boost/beast/core/detail/base64.hpp>
#include <fmt/format.h>

#include "core/form_encoding.h"
#include "core/json.h"

namespace welkinor::testing {

namespace {

// Both routed endpoints hang under this path, and authority() prefixes it with the server's
// address.
constexpr std::string_view authority_path = "/common/oauth2/v2.0";

// Written here rather than taken from the product, so a fault there cannot hide in both.
std::string base64url(std::string_view bytes)
{
    namespace base64 = boost::beast::detail::base64;
    // encoded_size is the padded length, and encode returns how many chars it wrote, so the resize
    // trims to that. A 32-byte digest encodes to 44 chars ending in one '=', which the loop below
    // strips to 43.
    std::string out(base64::encoded_size(bytes.size()), '\0');
    out.resize(base64::encode(out.data(), bytes.data(), bytes.size()));
    // Swapping the two symbols and dropping the padding gives the unpadded URL-safe alphabet used
    // by PKCE challenges and JWT segments.
    for (auto& c : out) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    while (!out.empty() && out.back() == '=')
        out.pop_back();
    return out;
}

// The S256 transform: base64url of the SHA-256 of the verifier's bytes, compared in token() with
// the challenge stored at authorize time.
std::string s256(std::string_view verifier)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<unsigned char const*>(verifier.data()), verifier.size(), digest);
    return base64url(std::string_view(reinterpret_cast<char const*>(digest), sizeof digest));
}

// Every JSON reply of the token endpoint, success or error, goes through here and carries the same
// content type.
ScriptedReply json_answer(unsigned status, json::Json const& body)
{
    return ScriptedReply { status, { { "Content-Type", "application/json; charset=utf-8" } }, json::dump(body) };
}

}

// Both account builders put the same address in preferred_username and email; only the name and
// the tenant differ.
FakeAccount personal_account(std::string address)
{
    return FakeAccount { address, address, std::string("Robin Personal"), std::string(consumer_tenant) };
}

FakeAccount work_account(std::string address)
{
    return FakeAccount { address, address, std::string("Robin Work"), std::string(work_tenant) };
}

std::vector<std::pair<std::string, std::string>> form_fields(std::string_view text) { return form_decode(text); }

// Returns the first pair with that key and ignores later duplicates. A missing key gives nullopt,
// which compares unequal to any expected string, so an absent field fails every check below.
std::optional<std::string> form_value(std::vector<std::pair<std::string, std::string>> const& fields, std::string_view name)
{
    for (auto const& [key, value] : fields) {
        if (key == name)
            return value;
    }
    return std::nullopt;
}

// Produces header.payload with an empty signature after the final dot. The aud claim equals the
// default client_id, and unset account fields are left out of the payload.
std::string unsigned_id_token(FakeAccount const& account)
{
    json::Json claims = json::Json::object();
    claims["ver"] = "2.0";
    claims["aud"] = "00000000-test-client";
    if (account.preferred_username)
        claims["preferred_username"] = *account.preferred_username;
    if (account.email)
        claims["email"] = *account.email;
    if (account.name)
        claims["name"] = *account.name;
    if (account.tid)
        claims["tid"] = *account.tid;
    return base64url(R"({"alg":"none","typ":"JWT"})") + "." + base64url(json::dump(claims)) + ".";
}

ScriptedReply token_error_reply(unsigned status, std::string_view error, std::optional<std::string_view> description)
{
    json::Json body = json::Json::object();
    body["error"] = error;
    if (description)
        body["error_description"] = *description;
    // The error code list is always 70000, whatever `error` says.
    body["error_codes"] = json::Json::array({ 70000 });
    return json_answer(status, body);
}

FakeIdentityServer::FakeIdentityServer(FakeAccount account, FakeIdentityOptions options)
    : m_account(std::move(account))
    , m_options(std::move(options))
{
    // The callback runs on the server's thread. m_server is declared after the state the callback
    // uses, so it is destroyed before that state.
    m_server.answer_unscripted_with([this](RecordedRequest const& request) { return answer(request); });
}

std::string FakeIdentityServer::authority() const { return m_server.url(authority_path); }

std::string FakeIdentityServer::current_refresh_token() const
{
    std::scoped_lock lock(m_mutex);
    return m_current_refresh;
}

std::vector<std::string> FakeIdentityServer::issued_refresh_tokens() const
{
    std::scoped_lock lock(m_mutex);
    return m_refresh_tokens;
}

// Replaces the accepted token without adding it to the issued list, so issued_refresh_tokens()
// shows only tokens the fake minted.
void FakeIdentityServer::accept_refresh_token(std::string token)
{
    std::scoped_lock lock(m_mutex);
    m_current_refresh = std::move(token);
}

std::vector<RecordedRequest> FakeIdentityServer::token_requests() const
{
    std::vector<RecordedRequest> out;
    for (auto& request : m_server.requests()) {
        if (request.method == "POST" && request.path() == fmt::format("{}/token", authority_path))
            out.push_back(std::move(request));
    }
    return out;
}

// The lock covers the whole request, so authorize(), token() and issue_tokens() use m_codes and
// the refresh state without locking again. The accessors above take the same mutex from the test
// thread.
ScriptedReply FakeIdentityServer::answer(RecordedRequest const& request)
{
    std::scoped_lock lock(m_mutex);
    auto const path = request.path();
    if (request.method == "GET" && path == fmt::format("{}/authorize", authority_path))
        return authorize(request);
    if (request.method == "POST" && path == fmt::format("{}/token", authority_path))
        return token(request);
    return ScriptedReply { 404, {}, "not found" };
}

ScriptedReply FakeIdentityServer::authorize(RecordedRequest const& request)
{
    // A target without '?' yields no fields, so the required checks below fail with 400.
    auto const mark = request.target.find('?');
    auto const query = form_fields(mark == std::string::npos ? "" : std::string_view(request.target).substr(mark + 1));
    auto const redirect = form_value(query, "redirect_uri");
    auto const challenge = form_value(query, "code_challenge");
    // Any missing or mismatched parameter gets an HTML 400 and no redirect, so no code is stored.
    if (!redirect || form_value(query, "client_id") != m_options.client_id || form_value(query, "response_type") != "code"
        || form_value(query, "code_challenge_method") != "S256" || !challenge)
        return ScriptedReply { 400, { { "Content-Type", "text/html" } }, "<h1>AADSTS900144: bad authorize request</h1>" };

    std::vector<std::pair<std::string, std::string>> back;
    // With a scripted error no code is remembered, so a later token request cannot succeed through
    // this path.
    if (m_options.authorize_error) {
        back = { { "error", *m_options.authorize_error }, { "error_description", "The user has denied access." } };
    } else {
        // For example, the first pending code for a 200-char target is "M.C1_code-200".
        auto code = fmt::format("M.C{}_code-{}", m_codes.size() + 1, request.target.size());
        m_codes.push_back({ code, *challenge, *redirect, m_options.client_id });
        back = { { "code", code } };
    }
    if (auto const state = form_value(query, "state"))
        back.emplace_back("state", *state);
    auto location = *redirect + "/?" + form_encode(back);
    return ScriptedReply { 302, { { "Location", location }, { "Content-Type", "text/html" } }, "" };
}

ScriptedReply FakeIdentityServer::token(RecordedRequest const& request)
{
    auto const form = form_fields(request.body);
    // The client_id is checked before the grant type, so both grants need it.
    if (form_value(form, "client_id") != m_options.client_id)
        return token_error_reply(400, "invalid_client", "AADSTS700016: Application not found in the directory.");
    auto const grant = form_value(form, "grant_type");
    if (grant == "authorization_code") {
        auto const code = form_value(form, "code");
        auto const found = std::find_if(m_codes.begin(), m_codes.end(), [&](PendingCode const& c) { return c.code == code; });
        if (found == m_codes.end())
            return token_error_reply(400, "invalid_grant", "AADSTS70000: The provided authorization code is invalid.");
        // The entry is copied before erase invalidates `found`. Because the code is erased before
        // the redirect and verifier checks, a failed exchange also uses it up.
        auto const pending = *found;
        // A code is good for one exchange.
        m_codes.erase(found);
        if (form_value(form, "redirect_uri") != pending.redirect_uri)
            return token_error_reply(400, "invalid_grant", "AADSTS50148: The redirect_uri does not match.");
        auto const verifier = form_value(form, "code_verifier");
        if (!verifier || s256(*verifier) != pending.challenge)
            return token_error_reply(400, "invalid_grant", "AADSTS501481: The Code_Verifier does not match the code_challenge.");
        // Only the code grant returns an id token, and it always mints a fresh refresh token.
        return issue_tokens(true);
    }
    if (grant == "refresh_token") {
        auto const presented = form_value(form, "refresh_token");
        // While m_current_refresh is empty, no refresh token is accepted; one must first be issued
        // or set with accept_refresh_token().
        if (!presented || m_current_refresh.empty() || *presented != m_current_refresh)
            return token_error_reply(400, "invalid_grant", "AADSTS70000: The refresh token has expired or is invalid.");
        return issue_tokens(false);
    }
    return token_error_reply(400, "unsupported_grant_type", "AADSTS70003: The app requested an unsupported grant type.");
}

ScriptedReply FakeIdentityServer::issue_tokens(bool with_id_token)
{
    json::Json body = json::Json::object();
    body["token_type"] = "Bearer";
    // The scope is fixed, whatever the request asked for.
    body["scope"] = "https://outlook.office.com/IMAP.AccessAsUser.All https://outlook.office.com/SMTP.Send";
    body["expires_in"] = 3599;
    body["ext_expires_in"] = 3599;
    body["access_token"] = m_options.access_token;
    // Without rotation, after a sign-in issued "M.R3_refresh-1", the refresh grant returns that
    // same token. With rotation it returns "M.R3_refresh-2", and "-1" is then refused because only
    // the current token matches.
    if (with_id_token || m_options.rotate_refresh_tokens || m_current_refresh.empty()) {
        m_current_refresh = fmt::format("M.R3_refresh-{}", ++m_issued);
        m_refresh_tokens.push_back(m_current_refresh);
    }
    body["refresh_token"] = m_current_refresh;
    if (with_id_token)
        body["id_token"] = unsigned_id_token(m_account);
    return json_answer(200, body);
}

}
