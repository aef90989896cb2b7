// The sign-in against a fake identity server and a scripted browser: the listener's rules and
// pages, the token errors, the claims, and that nothing secret ever reaches an error text. The
// mail servers here are unreachable on purpose; the full sign-in against Dovecot and aiosmtpd is
// in microsoft_servers_test.cpp.

#include <gtest/gtest.h>

#include "data/settings.h"
#include "mail/imap_test_run.h"
#include "mail/microsoft_sign_in.h"
#include "mail_data_fixture.h"
#include "scripted_browser.h"
#include "support/fake_identity_server.h"

namespace welkinor {
namespace {

using testing::BrowserStep;
using testing::FakeIdentityServer;
using testing::ScriptedBrowser;
using Kind = BrowserStep::Kind;

// The closing text for every redirect whose state is wrong or missing; several tests compare whole
// error texts against it.
constexpr std::string_view mismatch = "The sign-in answer did not match this request, so Welkinor ignored it. Try again.";
// The status line the listener sends for anything that is not a usable answer, such as the icon
// request, a silent connection or one closed at once.
constexpr std::string_view not_found = "HTTP/1.1 404 Not Found\r\n";
// Pieces looked for inside a 200 answer's page: one when the redirect carried a code, the other
// when it carried only an error.
constexpr std::string_view signed_in_page = "<h2>Signed in.</h2>";
constexpr std::string_view not_signed_in_page = "<h2>Not signed in.</h2>";

// Each test starts with a fake identity server for a personal account and mail servers that cannot
// be reached, so a sign-in that gets past the token exchange still fails at the mailbox test and
// stores no row.
class MicrosoftSignInTest : public testing::MailDataTest {
protected:
    void SetUp() override
    {
        MailDataTest::SetUp();
        // Stored with spaces and a newline around it; TheAuthorizeAddressCarriesThisRequest
        // expects the bare id in the address, so every test here also relies on the setting being
        // trimmed.
        setting("ms.client_id", " 00000000-test-client \n");
        setting("ms.authority", identity.authority());
        // A short read limit, so the scripted silent connection is given up quickly instead of
        // holding the listener until the sign-in limit.
        options.redirect.read_limit = std::chrono::milliseconds(300);
        // Bounds the wait for the browser's answer; NoAnswerInTimeEndsTheWaitAndTheListener lowers
        // it to 400 ms.
        options.sign_in_limit = std::chrono::seconds(10);
        // Nothing listens on port 1: the mailbox test fails at once.
        options.endpoints.imap = { "127.0.0.1", 1, Security::Tls };
        options.endpoints.smtp_personal = { "127.0.0.1", 1, Security::StartTls };
        options.endpoints.smtp_work = { "127.0.0.1", 1, Security::StartTls };
        // Keeps the failing mailbox test at the end of a good sign-in short.
        options.mailbox_test.imap.connect_limit = std::chrono::seconds(2);
    }

    void setting(std::string_view key, std::string_view value)
    {
        // An ASSERT inside the lambda returns only from the lambda, but gtest still records the
        // failure against the test.
        data->db.with([&](Database& database) { ASSERT_FALSE(set_setting(database, key, value).is_error()); });
    }

    // Runs the whole sign-in to its end on the fixture's runtime, bounded at 30 seconds, then
    // finishes the scripted browser so the test can read what it recorded.
    Result<json::OrderedJson> sign_in(ScriptedBrowser& browser, std::optional<std::string> display_name = std::nullopt)
    {
        auto result = testing::finish(runtime,
            mail_add_microsoft_body(runtime, data, browser.opener(), std::move(display_name), options), std::chrono::seconds(30));
        browser.finish();
        return result;
    }

    // Nothing of this sign-in's secrets in the text: the state, the code, the verifier, the tokens.
    void expect_no_secrets(std::string const& text, ScriptedBrowser const& browser)
    {
        // Secrets come from both sides: the state and code challenge in the address the browser
        // was sent to, the code, verifier and refresh token in each form the fake received, each
        // refresh token the fake issued, and its first access token.
        std::vector<std::string> secrets;
        if (auto const opened = browser.opened()) {
            // The query begins after the first '?'; with no '?' find gives npos, npos + 1 wraps to
            // 0, and the whole address is decoded.
            auto const query = form_decode(opened->substr(opened->find('?') + 1));
            for (auto const& [key, value] : query) {
                if (key == "state" || key == "code_challenge")
                    secrets.push_back(value);
            }
        }
        for (auto const& request : identity.token_requests()) {
            for (auto const& [key, value] : form_decode(request.body)) {
                if (key == "code" || key == "code_verifier" || key == "refresh_token")
                    secrets.push_back(value);
            }
        }
        for (auto const& token : identity.issued_refresh_tokens())
            secrets.push_back(token);
        // Named literally because no request form carries an access token.
        secrets.push_back("access-token-1");
        for (auto const& secret : secrets) {
            // Values under four characters are skipped, since so short a value could turn up
            // inside the ordinary words of an error text.
            if (secret.size() >= 4) {
                EXPECT_EQ(text.find(secret), std::string::npos) << "secret in: " << text;
            }
        }
    }

    // A failed read of the connections counts as zero rows, so an expectation of zero also holds
    // when the rows cannot be loaded.
    std::size_t mail_rows()
    {
        auto const rows = load_connections(*data);
        return rows.is_error() ? 0 : rows.value().size();
    }

    Runtime runtime;
    // Tests that need another account start a fake of their own and point ms.authority at it.
    FakeIdentityServer identity { testing::personal_account("robin@outlook.com") };
    MicrosoftSignInOptions options;
};

TEST_F(MicrosoftSignInTest, ListenerTable)
{
    struct Case {
        char const* name;
        std::vector<BrowserStep> steps;
        // Per step: the start of the answer and a piece of its page (empty: a 404 without page).
        std::vector<std::string_view> pages;
        std::string error;
    };
    // Built through mail_error_display, so each case compares the exact sentence the person sees,
    // not the error's parts.
    auto const refused = mail_error_display(MailError::sign_in_refused("the sign-in was cancelled or permission was not given"));
    Case const cases[] = {
        { "icon request, then a wrong state", { { Kind::Request, "/favicon.ico" }, { Kind::Request, "/?code=c1&state=wrong" } },
            { "", signed_in_page }, std::string(mismatch) },
        { "no code and no error, then cancelled",
            { { Kind::Request, "/?state={state}" }, { Kind::Request, "/?error=access_denied&state={state}" } },
            { "", not_signed_in_page }, refused },
        { "a silent connection and a closed one, then a missing state",
            { { Kind::Silent }, { Kind::CloseAtOnce }, { Kind::Request, "/?code=c1" } }, { "", "", signed_in_page },
            std::string(mismatch) },
        { "other error without description", { { Kind::Request, "/?error=server_error&state={state}" } },
            { not_signed_in_page }, mail_error_display(MailError::server_said("server_error: ")) },
        { "other error, first line of the description",
            { { Kind::Request, "/?error=invalid_scope&error_description=+AADSTS70011:+bad+%0Asecond&state={state}" } },
            { not_signed_in_page }, mail_error_display(MailError::server_said("invalid_scope: AADSTS70011: bad")) },
        { "code and error: the page says signed in, the error decides",
            { { Kind::Request, "/?code=c1&error=access_denied&state={state}" } }, { signed_in_page }, refused },
        { "a state that differs only in case", { { Kind::Request, "/?code=c1&state=X{state}" } }, { signed_in_page },
            std::string(mismatch) },
    };
    // Each case must fail with its text, with one answer per browser step; afterwards no code was
    // exchanged, the listener port is closed, no row is stored and no secret appears in the text.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedBrowser browser(c.steps);
        auto const result = sign_in(browser);
        ASSERT_TRUE(result.is_error());
        EXPECT_EQ(result.error().text, c.error);
        auto const answers = browser.answers();
        ASSERT_EQ(answers.size(), c.pages.size());
        for (std::size_t index = 0; index < answers.size(); ++index) {
            // An empty expectation means a 404 with no body that closes the connection; any other
            // means a 200 whose page holds the given piece.
            if (c.pages[index].empty()) {
                EXPECT_TRUE(answers[index].starts_with(not_found)) << answers[index];
                EXPECT_TRUE(answers[index].ends_with("Content-Length: 0\r\nConnection: close\r\n\r\n")) << answers[index];
            } else {
                EXPECT_TRUE(answers[index].starts_with("HTTP/1.1 200 OK\r\n")) << answers[index];
                EXPECT_NE(answers[index].find(c.pages[index]), std::string::npos) << answers[index];
            }
        }
        // No code exchange for an answer that did not pass, and the port is closed afterwards.
        EXPECT_TRUE(identity.token_requests().empty());
        EXPECT_FALSE(testing::something_listens(browser.listener_port()));
        EXPECT_EQ(mail_rows(), 0u);
        expect_no_secrets(result.error().text, browser);
    }
}

TEST_F(MicrosoftSignInTest, NoAnswerInTimeEndsTheWaitAndTheListener)
{
    // 400 ms, while the expected text names 5 minutes: the wording is fixed and does not come from
    // this limit.
    options.sign_in_limit = std::chrono::milliseconds(400);
    ScriptedBrowser browser({ { Kind::Request, "/favicon.ico" } });
    auto const result = sign_in(browser);
    ASSERT_TRUE(result.is_error());
    EXPECT_EQ(result.error().text,
        "The mail server did not answer in time (waiting for the Microsoft sign-in in your browser (5 minutes)).");
    // A nonzero port shows the listener did open, so the next check proves it closed rather than
    // that it never started.
    EXPECT_NE(browser.listener_port(), 0);
    EXPECT_FALSE(testing::something_listens(browser.listener_port()));
}

TEST_F(MicrosoftSignInTest, WithoutClientIdNothingStarts)
{
    // An empty and a whitespace-only client id both count as none: the sign-in fails before the
    // browser is asked to open anything.
    for (auto const* value : { "", "  \t " }) {
        setting("ms.client_id", value);
        ScriptedBrowser browser({});
        auto const result = sign_in(browser);
        ASSERT_TRUE(result.is_error());
        EXPECT_EQ(result.error().text, "This copy of Welkinor was built without Sign in with Microsoft.");
        EXPECT_FALSE(browser.opened());
    }
}

TEST_F(MicrosoftSignInTest, TheAuthorizeAddressCarriesThisRequest)
{
    // The wrong state ends the sign-in without a code exchange; only the address handed to the
    // browser matters here, so the result is dropped.
    ScriptedBrowser browser({ { Kind::Request, "/?code=c1&state=wrong" } });
    (void)sign_in(browser);
    auto const opened = browser.opened();
    ASSERT_TRUE(opened);
    // The link opener hands the address on exactly as built.
    EXPECT_TRUE(opened->starts_with(identity.authority() + "/authorize?client_id=00000000-test-client&response_type=code"
                                                           "&redirect_uri="))
        << *opened;
    auto const query = form_decode(opened->substr(opened->find('?') + 1));
    std::vector<std::string> keys;
    for (auto const& [key, value] : query)
        keys.push_back(key);
    // The order is fixed, and the index lookups below rely on it: 2 is redirect_uri, 5 state, 6
    // code_challenge.
    EXPECT_EQ(keys, (std::vector<std::string> { "client_id", "response_type", "redirect_uri", "response_mode", "scope", "state",
                        "code_challenge", "code_challenge_method", "prompt" }));
    // The redirect goes to the listener's own port on localhost, with no path.
    EXPECT_EQ(query[2].second, "http://localhost:" + std::to_string(browser.listener_port()));
    // Only the lengths of the state and the code challenge are pinned.
    EXPECT_EQ(query[5].second.size(), 22u);
    EXPECT_EQ(query[6].second.size(), 43u);
}

// The browser gets the address as it was built: a client id holding "+", "&" and "=" arrives as
// one value, not as a blank and a stray pair.
TEST_F(MicrosoftSignInTest, TheBrowserGetsTheAuthorizeAddressExactlyAsBuilt)
{
    // Characters that would split a form value if sent unescaped.
    setting("ms.client_id", "app+id&x=1");
    ScriptedBrowser browser({ { Kind::Request, "/?code=c1&state=wrong" } });
    (void)sign_in(browser);
    auto const opened = browser.opened();
    ASSERT_TRUE(opened);
    // Percent-encoded in the address, they decode back into one client_id field, and the query
    // keeps its nine parameters.
    EXPECT_TRUE(opened->starts_with(identity.authority() + "/authorize?client_id=app%2Bid%26x%3D1&response_type=code&"))
        << *opened;
    auto const query = form_decode(opened->substr(opened->find('?') + 1));
    ASSERT_FALSE(query.empty());
    EXPECT_EQ(query[0], (FormField { "client_id", "app+id&x=1" }));
    EXPECT_EQ(query.size(), 9u);
}

// Plain http reaches an authority only on this computer; any other is refused before a listener
// opens, the browser is asked or anything is sent.
TEST_F(MicrosoftSignInTest, APlainHttpAuthorityOnAnotherComputerIsRefusedBeforeAnythingOpens)
{
    std::string const refused
        = "The Microsoft sign-in address (the setting ms.authority) must use https: plain http is allowed only on this computer.";
    // Refused: a remote name, an upper-case scheme with a private address, a name that merely
    // begins with localhost, and a loopback address other than 127.0.0.1.
    for (auto const* authority : { "http://login.example.net/common/oauth2/v2.0", "HTTP://10.0.0.7:8080/common",
             "http://localhost.example.com/common", "http://127.0.0.2/common" }) {
        SCOPED_TRACE(authority);
        setting("ms.authority", authority);
        ScriptedBrowser browser({});
        auto const result = sign_in(browser);
        ASSERT_TRUE(result.is_error());
        EXPECT_EQ(result.error().text, refused);
        EXPECT_FALSE(browser.opened());
        // Port 0 means no listener was ever opened.
        EXPECT_EQ(browser.listener_port(), 0);
    }
    EXPECT_TRUE(identity.token_requests().empty());
    EXPECT_EQ(mail_rows(), 0u);

    // The identity server on this computer, by name or address, is reached over plain http.
    auto by_name = identity.authority();
    by_name.replace(by_name.find("127.0.0.1"), 9, "localhost");
    for (auto const& authority : { identity.authority(), by_name }) {
        SCOPED_TRACE(authority);
        setting("ms.authority", authority);
        ScriptedBrowser browser({ { Kind::Request, "/?code=c1&state=wrong" } });
        auto const result = sign_in(browser);
        ASSERT_TRUE(result.is_error());
        // A local authority passes the check, so the sign-in reaches the browser and fails only on
        // the wrong state.
        EXPECT_EQ(result.error().text, mismatch);
        EXPECT_TRUE(browser.opened());
    }
}

// The same rule where tokens leave: a refresh through a remote plain http authority sends nothing.
TEST_F(MicrosoftSignInTest, NoTokenRequestGoesToARemotePlainHttpAuthority)
{
    // Calls the token request directly with a refresh form, so the authority rule is checked at
    // the point tokens leave, not only when a sign-in starts.
    auto const answer = testing::finish(runtime,
        ms_token_request(runtime, "http://login.example.net/common", { { "grant_type", "refresh_token" }, { "refresh_token", "rt-1" } },
            options.token),
        std::chrono::seconds(10));
    ASSERT_TRUE(answer.is_error());
    EXPECT_EQ(mail_error_display(answer.error()),
        "The Microsoft sign-in address (the setting ms.authority) must use https: plain http is allowed only on this computer.");
}

TEST_F(MicrosoftSignInTest, TokenErrorTable)
{
    struct Case {
        char const* name;
        testing::ScriptedReply reply;
        std::string error;
    };
    // Wraps a status and body as a reply with a JSON content type.
    auto const json = [](unsigned status, std::string body) {
        return testing::ScriptedReply { status, { { "Content-Type", "application/json" } }, std::move(body) };
    };
    std::string const again
        = "Microsoft no longer accepts Welkinor's sign-in for this mailbox. Remove it under Your mail and sign in again";
    // Two token errors read as a refused sign-in; other errors become "error: description" with
    // only the trimmed first line kept; an HTML page is cut to its first line; unreadable JSON
    // carries the parser's message; a missing refresh token or an unusable id token each have
    // their own text.
    Case const cases[] = {
        { "invalid_grant", testing::token_error_reply(400, "invalid_grant", "AADSTS54005: code already redeemed"),
            mail_error_display(MailError::sign_in_refused(again)) },
        { "interaction_required", testing::token_error_reply(400, "interaction_required", std::nullopt),
            mail_error_display(MailError::sign_in_refused(again)) },
        { "other error, three lines", testing::token_error_reply(401, "invalid_client", " AADSTS7000215: bad \r\nTrace\nTime"),
            mail_error_display(MailError::server_said("invalid_client: AADSTS7000215: bad")) },
        { "other error, no description", testing::token_error_reply(400, "unauthorized_client", std::nullopt),
            mail_error_display(MailError::server_said("unauthorized_client: ")) },
        { "an HTML page", testing::ScriptedReply { 502, { { "Content-Type", "text/html" } }, "  <html><h1>Bad Gateway</h1>\n</html>" },
            mail_error_display(MailError::server_said("Microsoft answered: <html><h1>Bad Gateway</h1>")) },
        { "no access token", json(200, R"({"refresh_token":"M.R3_secret-refresh"})"),
            mail_error_display(MailError::server_said("Microsoft's answer could not be read (missing field `access_token` at line 1 column 39)")) },
        { "expires_in as text", json(200, R"({"access_token":"at-secret","expires_in":"3599"})"),
            mail_error_display(MailError::server_said(
                "Microsoft's answer could not be read (invalid type: string \"3599\", expected u64 at line 1 column 47)")) },
        { "no refresh token", json(200, R"({"access_token":"at-secret","expires_in":3599})"),
            mail_error_display(MailError::server_said("Microsoft gave no refresh token (offline_access missing)")) },
        { "no id token", json(200, R"({"access_token":"at-secret","refresh_token":"M.R3_secret-refresh"})"),
            mail_error_display(MailError::server_said("Microsoft did not say which address signed in")) },
        { "an id token that does not decode", json(200, R"({"access_token":"at-secret","refresh_token":"M.R3_secret-refresh","id_token":"a.b+c.d"})"),
            mail_error_display(MailError::server_said("Microsoft did not say which address signed in")) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The scripted reply answers the code exchange that follows the browser's redirect with
        // the code below.
        identity.script(c.reply);
        ScriptedBrowser browser({ { Kind::Request, "/?code=M.C1_secret-code&state={state}" } });
        auto const result = sign_in(browser);
        ASSERT_TRUE(result.is_error());
        EXPECT_EQ(result.error().text, c.error);
        // The secrets planted in the scripted replies and the redirect are checked by their
        // literal values, on top of what expect_no_secrets gathers from the fake.
        for (auto const* secret : { "M.C1_secret-code", "at-secret", "M.R3_secret-refresh" })
            EXPECT_EQ(result.error().text.find(secret), std::string::npos);
        expect_no_secrets(result.error().text, browser);
        EXPECT_EQ(mail_rows(), 0u);
    }
}

TEST_F(MicrosoftSignInTest, TheCodeExchangeProvesTheVerifierThenTheMailboxIsTested)
{
    ScriptedBrowser browser({ { Kind::Authorize } });
    auto const result = sign_in(browser);
    // One answer only: the listener answered the authorize redirect with the signed-in page.
    ASSERT_EQ(browser.answers().size(), 1u);
    EXPECT_NE(browser.answers()[0].find(signed_in_page), std::string::npos);

    // The fake accepted the exchange (it checks the S256 of the verifier), so the sign-in went on
    // to the mailbox test, which cannot reach the servers here; nothing is stored.
    auto const exchanges = identity.token_requests();
    ASSERT_EQ(exchanges.size(), 1u);
    auto const form = form_decode(exchanges[0].body);
    std::vector<std::string> keys;
    for (auto const& [key, value] : form)
        keys.push_back(key);
    // Field order of the exchange form; the index lookups below rely on it: 1 is grant_type, 4
    // code_verifier.
    EXPECT_EQ(keys, (std::vector<std::string> { "client_id", "grant_type", "code", "redirect_uri", "code_verifier", "scope" }));
    EXPECT_EQ(form[1].second, "authorization_code");
    // The verifier's length is pinned.
    EXPECT_EQ(form[4].second.size(), 64u);
    EXPECT_EQ(exchanges[0].header("Content-Type"), "application/x-www-form-urlencoded");
    ASSERT_TRUE(result.is_error());
    // The token exchange passed, so the failure comes from the mailbox test against port 1 and
    // reads as a server that could not be reached.
    EXPECT_TRUE(result.error().text.starts_with("Could not reach the mail server (")) << result.error().text;
    expect_no_secrets(result.error().text, browser);
    EXPECT_EQ(mail_rows(), 0u);
}

TEST_F(MicrosoftSignInTest, AnAddressClaimThatIsNoAddressIsRefused)
{
    // An account whose first claim is the bare "robin" without an @ and whose second is a full
    // address.
    FakeIdentityServer odd({ std::string("robin"), std::string("robin@outlook.com"), std::nullopt, std::nullopt });
    // The odd account has its own server, so the setting is pointed at it instead of the fixture's
    // fake.
    setting("ms.authority", odd.authority());
    ScriptedBrowser browser({ { Kind::Authorize } });
    auto const result = sign_in(browser);
    ASSERT_TRUE(result.is_error());
    // The same sentence as for a missing or undecodable id token: a claim that is no address
    // counts as no address given.
    EXPECT_EQ(result.error().text, "The mail server said: Microsoft did not say which address signed in");
}

}
}
