#pragma once

// A fake Microsoft identity platform on 127.0.0.1 for tests of Sign in with Microsoft: an
// HttpTestServer that speaks the OAuth 2.0 authorization code flow with PKCE the way the
// platform documents it.
//
//   GET  {authority}/authorize  answers 302 to the request's redirect_uri with `code` and `state`
//                               (or with the scripted `error`), remembering the code challenge
//   POST {authority}/token      grant_type=authorization_code: the code once, its redirect_uri and
//                               client_id, and the S256 of code_verifier must match the challenge;
//                               grant_type=refresh_token: the refresh token last issued.
//                               Answers {token_type, scope, expires_in, access_token,
//                               refresh_token, id_token}; refusals are the platform's 400 error
//                               object ({"error":"invalid_grant","error_description":...}).
//
// The id token is unsigned (header.payload.): the claims of the account the test chose. Scripted
// replies answer before the fake does. Every request is recorded as it arrived.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_test_server.h"

namespace welkinor::testing {

// Microsoft's tenant id of personal accounts.
inline constexpr std::string_view consumer_tenant = "9188040d-6c67-4c5b-b112-36a304b66dad";
inline constexpr std::string_view work_tenant = "72f988bf-86f1-41af-91ab-2d7cd011db47";

struct FakeAccount {
    std::optional<std::string> preferred_username;
    std::optional<std::string> email;
    std::optional<std::string> name;
    std::optional<std::string> tid;
};

// Claims as Microsoft sends them for a personal account and a work one.
FakeAccount personal_account(std::string address);
FakeAccount work_account(std::string address);

struct FakeIdentityOptions {
    std::string client_id = "00000000-test-client";
    // What the authorize endpoint redirects with instead of a code: `error` and its description.
    std::optional<std::string> authorize_error;
    // Issued by every grant; the mail servers accept exactly this one.
    std::string access_token = "access-token-1";
    // The refresh-token grant hands out a new refresh token each time.
    bool rotate_refresh_tokens = true;
};

class FakeIdentityServer {
public:
    explicit FakeIdentityServer(FakeAccount account, FakeIdentityOptions options = {});

    // "http://127.0.0.1:<port>/common/oauth2/v2.0": what the setting `ms.authority` holds in tests.
    std::string authority() const;

    // The refresh token the fake accepts now, and the ones it has issued, in order.
    std::string current_refresh_token() const;
    std::vector<std::string> issued_refresh_tokens() const;
    // A refresh token the fake accepts without a sign-in (as if issued earlier).
    void accept_refresh_token(std::string token);

    void script(ScriptedReply reply) { m_server.script(std::move(reply)); }
    std::vector<RecordedRequest> requests() const { return m_server.requests(); }
    // The recorded POSTs to the token endpoint.
    std::vector<RecordedRequest> token_requests() const;

private:
    struct PendingCode {
        std::string code;
        std::string challenge;
        std::string redirect_uri;
        std::string client_id;
    };

    ScriptedReply answer(RecordedRequest const& request);
    ScriptedReply authorize(RecordedRequest const& request);
    ScriptedReply token(RecordedRequest const& request);
    ScriptedReply issue_tokens(bool with_id_token);

    FakeAccount m_account;
    FakeIdentityOptions m_options;
    mutable std::mutex m_mutex;
    std::vector<PendingCode> m_codes;
    std::vector<std::string> m_refresh_tokens;
    std::string m_current_refresh;
    int m_issued { 0 };
    HttpTestServer m_server;
};

// The pairs of a form body or query, decoded, in order.
std::vector<std::pair<std::string, std::string>> form_fields(std::string_view text);
std::optional<std::string> form_value(std::vector<std::pair<std::string, std::string>> const& fields, std::string_view name);
// An unsigned id token carrying these claims (members left out when unset).
std::string unsigned_id_token(FakeAccount const& account);
// The 400 error object of the token endpoint.
ScriptedReply token_error_reply(unsigned status, std::string_view error, std::optional<std::string_view> description);

}
