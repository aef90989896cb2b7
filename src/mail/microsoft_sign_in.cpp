/*
 * Adds a Microsoft mailbox through the authorization code flow with PKCE, from the person's
 * browser. mail_add_microsoft takes the endpoints, trust settings and link opener from the app's
 * state and hands them to mail_add_microsoft_body. That body reads the client id and authority,
 * opens the loopback listener, and builds the state, PKCE pair and authorize address. It opens the
 * browser, waits for the redirect, and checks it with code_of. It then exchanges the code through
 * ms_token_request, derives the mailbox configuration from the identity claims, tests the mailbox
 * with the access token, and only then stores it. The listener, state and verifier live only in
 * that coroutine's frame.
 */
#include "mail/microsoft_sign_in.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <boost/asio/ip/tcp.hpp>

#include "core/deadline.h"
#include "core/text.h"
#include "mail/mail_commands.h"
#include "mail/mail_error.h"
#include "mail/mail_trust.h"
#include "mail/mailbox_error.h"
#include "mail/mailbox_report.h"
#include "mail/microsoft_client_id.h"
#include "mail/sasl.h"
#include "platform/system.h"

namespace welkinor {

namespace {

using asio::ip::tcp;

// Used when the redirect's error is exactly "access_denied", instead of Microsoft's own error
// text.
constexpr std::string_view ms_sign_in_cancelled_text = "The Microsoft sign-in was cancelled or permission was not given.";

// Appended only when the mailbox test's failure is SignInRefused and the identity's tenant is the
// consumer tenant.
constexpr std::string_view personal_account_hint
    = " For Outlook.com and Hotmail, switch on \"Let devices and apps use IMAP\" in Outlook's settings (Mail, then "
      "Forwarding and IMAP), then try again.";

Error shown(MailError const& error) { return mail_error_to_error(error); }

// Bound to 127.0.0.1 on a port the system picks.
MailResult<tcp::acceptor> open_redirect_listener(Runtime& runtime)
{
    // Created on the runtime's executor, so its later async_accept runs there.
    tcp::acceptor listener(runtime.executor());
    boost::system::error_code error;
    listener.open(tcp::v4(), error);
    if (!error)
        listener.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), error);
    if (!error)
        listener.listen(asio::socket_base::max_listen_connections, error);
    // Each step runs only after the previous one succeeded, so the error reported is the first one
    // that happened.
    if (error)
        return MailError::unreachable(fmt::format("could not open a local port for the sign-in: {}", error.message()));
    return listener;
}

// Text that holds something besides white space, unchanged; otherwise none.
std::optional<std::string> non_empty_text(std::optional<std::string> text)
{
    // "  " gives none, while " Ann " is returned with its spaces kept.
    if (!text || text::trim(*text).empty())
        return std::nullopt;
    return text;
}

// What the redirect says, up to the code: the state, then a refusal, then the code itself.
MailResult<std::string> code_of(SignInAnswer const& answer, std::string_view state)
{
    // The state is checked before anything else, so an error or a code from a redirect that is not
    // ours is neither shown nor used.
    auto const received = query_param(answer, "state");
    if (!received || !same_state(*received, state))
        return MailError::other("The sign-in answer did not match this request, so Welkinor ignored it. Try again.");
    if (auto const error = query_param(answer, "error")) {
        if (*error == "access_denied")
            return MailError::other(std::string(ms_sign_in_cancelled_text));
        // A missing description reads as empty: "invalid_scope" with none gives "invalid_scope: ".
        return MailError::server_said(one_line_refusal(*error, query_param(answer, "error_description").value_or("")));
    }
    auto code = query_param(answer, "code");
    if (!code)
        return MailError::other("Microsoft sent no sign-in code");
    return std::move(*code);
}

// The consumer-tenant flag that chooses the personal SMTP server and the IMAP hint after a failed
// test.
struct SignedInMailbox {
    MailConfig config;
    bool personal { false };
};

// The configuration of the signed-in mailbox, from the identity claims.
MailResult<SignedInMailbox> signed_in_config(
    Tokens const& tokens, std::optional<std::string> display_name, MicrosoftEndpoints const& endpoints)
{
    // With no id token, or a payload that does not read, the identity is empty and the address
    // check below fails.
    auto const identity = tokens.id_token ? read_identity(*tokens.id_token).value_or(Identity {}) : Identity {};
    // When preferred_username is present it is used even if it is not a valid address; email is
    // tried only when it is absent.
    auto const address = identity.preferred_username ? identity.preferred_username : identity.email;
    if (!address || !is_valid_email(*address))
        return MailError::server_said("Microsoft did not say which address signed in");
    // A missing tid counts as a work or school account.
    bool const personal = identity.tid && *identity.tid == endpoints.consumer_tenant_id;
    // The caller's name wins unless it is blank; then the token's name claim is used, which may
    // also be none.
    auto name = non_empty_text(std::move(display_name));
    if (!name)
        name = identity.name;
    return SignedInMailbox { MailConfig { "outlook", *address, *address, std::move(name), endpoints.imap,
                                 personal ? endpoints.smtp_personal : endpoints.smtp_work, MailAuth::Microsoft },
        personal };
}

}

// A failing random source ends here with its error. 16 bytes give 22 characters, and 48 give 64.
Result<std::string> random_url_token(std::size_t count)
{
    auto const bytes = TRY(random_bytes(count));
    return base64url_encode(std::string_view(reinterpret_cast<char const*>(bytes.data()), bytes.size()));
}

std::string pkce_challenge(std::string_view verifier)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    // 32 digest bytes, which become 43 unpadded base64url characters.
    SHA256(reinterpret_cast<unsigned char const*>(verifier.data()), verifier.size(), digest);
    return base64url_encode(std::string_view(reinterpret_cast<char const*>(digest), sizeof digest));
}

Result<PkcePair> pkce_pair()
{
    // 64 characters, within the 43 to 128 characters that PKCE allows for a verifier.
    auto verifier = TRY(random_url_token(48));
    auto challenge = pkce_challenge(verifier);
    return PkcePair { std::move(verifier), std::move(challenge) };
}

bool same_state(std::string_view received, std::string_view expected)
{
    // The length of our own state is no secret; its characters are.
    if (received.size() != expected.size())
        return false;
    // CRYPTO_memcmp reads every byte regardless of where they differ.
    return CRYPTO_memcmp(received.data(), expected.data(), expected.size()) == 0;
}

// The port is the one the listener was bound to; the same text must be sent again in the token
// request.
std::string ms_redirect_uri(std::uint16_t port) { return fmt::format("http://localhost:{}", port); }

Result<std::string> ms_authorize_url(AuthorizeRequest const& request)
{
    // An authority that fails the check never yields an address the browser could open.
    TRY(check_ms_authority(request.authority));
    auto address = request.authority + "/authorize";
    // '&' when the authority already holds a query, '?' otherwise.
    address += address.find('?') == std::string::npos ? '?' : '&';
    // "prompt=select_account" makes Microsoft ask which account to use instead of taking the one
    // already signed in.
    address += form_encode({
        { "client_id", request.client_id },
        { "response_type", "code" },
        { "redirect_uri", request.redirect_uri },
        { "response_mode", "query" },
        { "scope", request.scope },
        { "state", request.state },
        { "code_challenge", request.challenge },
        { "code_challenge_method", "S256" },
        { "prompt", "select_account" },
    });
    return address;
}

asio::awaitable<Result<json::OrderedJson>> mail_add_microsoft_body(Runtime& runtime, std::shared_ptr<DataState> data,
    LinkOpener opener, std::optional<std::string> display_name, MicrosoftSignInOptions options)
{
    // 1-2. The settings.
    auto reading = run_blocking(runtime, [data, fallback = options.endpoints.default_authority] {
        // Runs on run_blocking so the data reads stay off the coroutine's thread; the fallback is
        // captured by value.
        return std::make_pair(ms_client_id(*data), ms_authority(*data, fallback));
    });
    auto const [client_id, authority] = co_await std::move(reading);
    // Without a client id, nothing is opened or sent.
    if (!client_id)
        co_return Error { "This copy of Welkinor was built without Sign in with Microsoft." };
    // Refused before the listener opens: nothing of the sign-in may go out unencrypted.
    if (auto const checked = check_ms_authority(authority); checked.is_error())
        co_return checked.error();

    // 3. The listener; closed whenever this command ends.
    auto listening = open_redirect_listener(runtime);
    if (listening.is_error())
        co_return shown(listening.error());
    auto listener = listening.release_value();
    boost::system::error_code address_error;
    // Read back because the port was chosen by the system at bind time.
    auto const local = listener.local_endpoint(address_error);
    if (address_error)
        co_return shown(MailError::unreachable(address_error.message()));
    auto const redirect_uri = ms_redirect_uri(local.port());

    // 4-5. This request's secrets and the address the browser opens.
    auto const state = random_url_token(16);
    if (state.is_error())
        co_return state.error();
    auto const pkce = pkce_pair();
    if (pkce.is_error())
        co_return pkce.error();
    auto const scope = ms_scope_list(options.endpoints);
    // The braced values follow AuthorizeRequest's field order: authority, client_id, redirect_uri,
    // state, challenge, scope.
    auto const authorize
        = ms_authorize_url({ authority, *client_id, redirect_uri, state.value(), pkce.value().challenge, scope });
    if (authorize.is_error())
        co_return authorize.error();

    // 6. The browser. The desktop's launcher may block for a moment.
    auto launching = run_blocking(runtime, [opener, url = authorize.value()] { return opener.open_web_link(url); });
    // The opener is captured by value, so the blocking call owns its own copy.
    auto const launched = co_await std::move(launching);
    if (launched.is_error())
        co_return shown(MailError::unreachable(fmt::format("could not open your browser: {}", launched.error().text)));

    // 7. The wait; whatever connection is being served when the time is up is dropped.
    auto waiting = with_deadline(options.sign_in_limit, wait_for_sign_in_answer(listener, options.redirect));
    auto waited = co_await std::move(waiting);
    // An empty result means sign_in_limit passed first; whatever connection was open is dropped
    // with the wait.
    if (!waited)
        co_return shown(MailError::timeout("waiting for the Microsoft sign-in in your browser (5 minutes)"));
    if (waited->is_error())
        co_return shown(waited->error());
    boost::system::error_code ignored;
    // Closed as soon as the answer is in; on every earlier return the listener's destructor closes
    // it.
    listener.close(ignored);

    // 8-10. The state, a refusal, the code.
    auto const code = code_of(waited->value(), state.value());
    // code_of checks the state first, so an answer that is not ours never reaches the exchange.
    if (code.is_error())
        co_return shown(code.error());

    // 11-12. The code exchange.
    auto exchanging = ms_token_request(runtime, authority,
        {
            { "client_id", *client_id },
            { "grant_type", "authorization_code" },
            { "code", code.value() },
            { "redirect_uri", redirect_uri },
            { "code_verifier", pkce.value().verifier },
            { "scope", scope },
        },
        options.token);
    // The same redirect_uri and the verifier behind the challenge go along, and Microsoft matches
    // them against the authorize request.
    auto tokens = co_await std::move(exchanging);
    if (tokens.is_error())
        co_return Error { ms_token_failure_display(tokens.error(), ms_sign_in_refused_text) };
    // The refresh token is the secret that gets stored, so a sign-in without one is refused before
    // any test.
    if (!tokens.value().refresh_token)
        co_return shown(MailError::server_said("Microsoft gave no refresh token (offline_access missing)"));

    // 13-15. Who signed in, and the servers that follow.
    auto signed_in = signed_in_config(tokens.value(), std::move(display_name), options.endpoints);
    // This fails when the id token names no valid address.
    if (signed_in.is_error())
        co_return shown(signed_in.error());
    // A reference into signed_in, which stays in the frame until the command ends.
    auto const& config = signed_in.value().config;

    // 16. The mailbox test, signing in with the new access token.
    auto testing = test_mailbox(runtime, Mailbox { 0, config, tokens.value().access_token, {} }, options.mailbox_test);
    // The mailbox id 0 stands for one not yet stored, and the access token is used instead of a
    // stored secret.
    auto tested = co_await std::move(testing);
    if (tested.is_error()) {
        auto const& failure = tested.error();
        auto text = mailbox_error_display(failure, MailAuth::Microsoft);
        // Only a refused sign-in on a consumer account gets the hint about switching on IMAP.
        if (failure.kind == MailError::Kind::SignInRefused && signed_in.value().personal)
            text += personal_account_hint;
        co_return Error { std::move(text) };
    }

    // 17-18. A Microsoft mailbox already connected keeps its id and takes the new sign-in; any
    // other mailbox at the address refuses it; else a new connection with the refresh token as secret.
    auto storing = run_blocking(runtime, [data, stored = config, secret = *tokens.value().refresh_token]()
                                             -> Result<std::pair<std::int64_t, MailboxAdded>> {
        // The lambda holds copies of the config and the refresh token, so it reads nothing from
        // the coroutine's frame on the blocking thread.
        auto const connected = TRY(connected_mailbox(*data, stored.email));
        // Only a mailbox already signed in with Microsoft takes the new secret; a password mailbox
        // at the same address falls to store_mail_connection below.
        if (connected && connected->config.auth == MailAuth::Microsoft) {
            TRY(store_secret_again(*data, *connected, secret));
            return std::make_pair(connected->connection.id, MailboxAdded::Again);
        }
        auto const id = TRY(store_mail_connection(*data, stored, secret, "Remove it first to sign in again."));
        return std::make_pair(id, MailboxAdded::New);
    });
    auto stored = co_await std::move(storing);
    if (stored.is_error())
        co_return stored.release_error();
    // The reply carries the id and test report, and MailboxAdded tells a sign-in again from a new
    // mailbox.
    co_return mail_add_result_json(stored.value().first, tested.value(), stored.value().second);
}

asio::awaitable<Result<json::OrderedJson>> mail_add_microsoft(
    AppHandle& app, std::shared_ptr<DataState> data, std::optional<std::string> display_name)
{
    // Defaults hold unless the app's state holds endpoints or trust settings.
    MicrosoftSignInOptions options;
    if (auto const endpoints = app.state().find<MicrosoftEndpoints>())
        options.endpoints = *endpoints;
    if (auto const trust = app.state().find<MailTrust>()) {
        // The same extra trust anchors go to both the mailbox test and the token requests.
        options.mailbox_test.tls = trust->tls;
        options.token.http.extra_trust_anchors = trust->tls.extra_trust_anchors;
    }
    auto const opener = app.state().find<LinkOpener>();
    // Checked before any settings are read or a port is opened.
    if (!opener)
        co_return shown(MailError::unreachable("could not open your browser: this program has no browser to open"));
    auto signing_in = mail_add_microsoft_body(app.runtime(), std::move(data), *opener, std::move(display_name), options);
    co_return co_await std::move(signing_in);
}

}
