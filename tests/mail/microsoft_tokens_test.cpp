// Microsoft's token answers, the id token's claims, the redirect requests the listener reads and
// the pieces of the authorize address: plain functions, no peers.

#include <gtest/gtest.h>

#include "core/form_encoding.h"
#include "mail/microsoft_redirect.h"
#include "mail/microsoft_sign_in.h"
#include "mail/microsoft_tokens.h"
#include "mail/sasl.h"

namespace welkinor {
namespace {

std::string id_token_with_payload(std::string_view payload_json, std::string_view tail = ".sig")
{
    return "eyJhbGciOiJub25lIn0." + base64url_encode(payload_json) + std::string(tail);
}

TEST(MicrosoftTokens, AnswersReadAsTokensOrNameTheFault)
{
    struct Case {
        char const* body;
        char const* fault; // empty: readable
    };
    Case const cases[] = {
        { R"({"access_token":"a","refresh_token":"r","id_token":"i","expires_in":3599,"ext":{"x":[1]}})", "" },
        { R"({"access_token":"a"})", "" },
        { R"({"access_token":"a","refresh_token":null})", "" },
        { R"({"refresh_token":"r"})", "missing field `access_token`" },
        { R"({"access_token":"a","expires_in":"3599"})", "invalid type: string \"3599\"" },
        { R"({"access_token":"a","expires_in":-1})", "invalid" },
        { R"({"access_token":"a","access_token":"b"})", "duplicate field `access_token`" },
        { R"({"access_token":"a"} x)", "trailing characters" },
        { R"(["a"])", "invalid type: sequence, expected struct Tokens" },
    };
    for (auto const& c : cases) {
        auto const read = read_tokens(c.body);
        if (std::string_view(c.fault).empty()) {
            // The message after << is built only when the check fails, so read.error() is reached
            // only when read holds an error.
            EXPECT_FALSE(read.is_error()) << c.body << ": " << read.error().text;
        } else {
            ASSERT_TRUE(read.is_error()) << c.body;
            EXPECT_NE(read.error().text.find(c.fault), std::string::npos) << read.error().text;
            EXPECT_NE(read.error().text.find(" at line 1 column "), std::string::npos) << read.error().text;
        }
    }
    // The first case is read again to check its optional fields: unknown fields such as "ext" are
    // skipped, and expires_in comes back as an unsigned count.
    auto const full = read_tokens(cases[0].body);
    ASSERT_FALSE(full.is_error());
    EXPECT_EQ(full.value().refresh_token, "r");
    EXPECT_EQ(full.value().id_token, "i");
    EXPECT_EQ(full.value().expires_in, 3599u);
}

TEST(MicrosoftTokens, RefusalsGiveTheirTexts)
{
    struct Case {
        char const* body;
        MailError expected;
    };
    // invalid_grant and interaction_required both map to this one sign-in refusal, whatever their
    // description says.
    auto const again = MailError::sign_in_refused(
        "Microsoft no longer accepts Welkinor's sign-in for this mailbox. Sign in with Microsoft again under Your mail");
    // Other codes become "code: description", each part cut to its first line and trimmed. A body
    // that is not JSON, or has no error code, becomes "Microsoft answered: " followed by the
    // body's first line, so an empty body leaves nothing after the colon.
    Case const cases[] = {
        { R"({"error":"invalid_grant","error_description":"AADSTS70008: expired"})", again },
        { R"({"error":"interaction_required"})", again },
        { R"({"error":"invalid_client","error_description":"  AADSTS7000218: first line  \r\nTrace ID: 1\nTime: 2"})",
            MailError::server_said("invalid_client: AADSTS7000218: first line") },
        { R"({"error":"temporarily_unavailable"})", MailError::server_said("temporarily_unavailable: ") },
        // The code is the server's text too: one line of it, however it came.
        { R"({"error":" odd_code \nsecond line","error_description":"why"})", MailError::server_said("odd_code: why") },
        { "<html>\n<body>Bad gateway</body></html>", MailError::server_said("Microsoft answered: <html>") },
        { "  Service down  \nmore", MailError::server_said("Microsoft answered: Service down") },
        { R"({"error_description":"no code"})", MailError::server_said(R"(Microsoft answered: {"error_description":"no code"})") },
        { "", MailError::server_said("Microsoft answered: ") },
        // One line, whatever breaks the lines: a lone carriage return too, in the code as well.
        { "{\"error\":\"invalid_request\\rsecond\",\"error_description\":\"AADSTS900144: no scope\\rTrace ID: 9\"}",
            MailError::server_said("invalid_request: AADSTS900144: no scope") },
        { "  Busy  \rTry later", MailError::server_said("Microsoft answered: Busy") },
    };
    for (auto const& c : cases)
        EXPECT_EQ(token_refusal(c.body), c.expected) << c.body;

    // What the person reads of a refusal: Microsoft's sentence, never the app-password advice of a
    // mail server's refusal; during an add, nothing about removing a mailbox that was not stored.
    EXPECT_EQ(ms_token_failure_display(again, ms_refresh_refused_text),
        "Microsoft no longer accepts Welkinor's sign-in for this mailbox. Sign in with Microsoft again under Your mail.");
    // The same error shown with the sign-in text reads differently, so for a sign-in refusal the
    // display takes its sentence from the second argument, not from the error.
    EXPECT_EQ(ms_token_failure_display(again, ms_sign_in_refused_text),
        "Microsoft did not accept this sign-in. Try signing in again.");
    // A server's words keep their own text behind "The mail server said: ", whichever text is
    // passed.
    EXPECT_EQ(ms_token_failure_display(MailError::server_said("invalid_client: x"), ms_sign_in_refused_text),
        "The mail server said: invalid_client: x");
}

// The result is what comes before the first line break, with blanks, tabs and a carriage return
// trimmed from both ends; a leading newline gives an empty result.
TEST(MicrosoftTokens, FirstLineTrimmed)
{
    EXPECT_EQ(first_line_trimmed(""), "");
    EXPECT_EQ(first_line_trimmed("\nsecond"), "");
    EXPECT_EQ(first_line_trimmed("  one \t\r\ntwo"), "one");
    EXPECT_EQ(first_line_trimmed("only"), "only");
}

// Only the middle piece is decoded and parsed as JSON. The signature piece is never checked, so
// ".sig" and ".s" both pass, and unknown nested claims such as "x" are ignored.
TEST(MicrosoftTokens, IdentityClaimsAreReadWithoutVerifyingAnything)
{
    auto const claims = R"({"preferred_username":"a@b.example","email":"e@b.example","name":"A","tid":"t","x":{"y":[1]}})";
    auto const read = read_identity(id_token_with_payload(claims));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->preferred_username, "a@b.example");
    EXPECT_EQ(read->email, "e@b.example");
    EXPECT_EQ(read->name, "A");
    EXPECT_EQ(read->tid, "t");

    // Two pieces only, and a padded payload, still read.
    EXPECT_TRUE(read_identity(id_token_with_payload(claims, "")));
    // Trailing '=' padding after the payload is accepted.
    EXPECT_TRUE(read_identity("h." + base64url_encode(R"({"name":"A"})") + "==.s"));
    // A null claim reads as absent rather than failing the whole read.
    EXPECT_EQ(read_identity(id_token_with_payload(R"({"name":null})"))->name, std::nullopt);

    // No claims: no payload, the standard alphabet, a repeated claim, a wrong type, not an object.
    EXPECT_FALSE(read_identity("no-dots-at-all"));
    // '+' here and '/' below belong to the standard base64 alphabet, not the URL-safe one, so the
    // payload is refused.
    EXPECT_FALSE(read_identity("h.eyJuYW1lIjoiPz8_In0+.s"));
    EXPECT_FALSE(read_identity("h.ab/c.s"));
    // The payload is parsed strictly, as the token answers are: a repeated claim, a wrong type, an
    // array or trailing text each give no claims at all.
    EXPECT_FALSE(read_identity(id_token_with_payload(R"({"email":"a@b.c","email":"d@e.f"})")));
    EXPECT_FALSE(read_identity(id_token_with_payload(R"({"tid":5})")));
    EXPECT_FALSE(read_identity(id_token_with_payload(R"(["a@b.c"])")));
    EXPECT_FALSE(read_identity(id_token_with_payload(R"({"name":"A"} trailing)")));
}

TEST(MicrosoftRedirect, RequestsCarryAnAnswerOnlyAtTheRootWithCodeOrError)
{
    struct Case {
        char const* request;
        bool answer;
    };
    // An answer needs a path of "/" or none, and a query with "code" or "error" as an exact,
    // case-sensitive key, with or without a value. A fragment after the query is cut off, but a
    // '#' before the '?' hides the query, and "//host" or a bare word is refused.
    Case const cases[] = {
        { "GET /?code=abc&state=s HTTP/1.1\r\nHost: localhost\r\n\r\n", true },
        { "GET /?error=access_denied&state=s HTTP/1.1\r\n\r\n", true },
        { "GET ?code=abc HTTP/1.1\r\n", true },
        { "GET /?code HTTP/1.1\r\n", true },
        { "GET /?code=abc#frag HTTP/1.1\r\n", true },
        { "GET /favicon.ico HTTP/1.1\r\n", false },
        { "GET /?state=s HTTP/1.1\r\n", false },
        { "GET /?Code=abc HTTP/1.1\r\n", false },
        { "GET /x?code=abc HTTP/1.1\r\n", false },
        { "GET //evil.example/?code=abc HTTP/1.1\r\n", false },
        { "GET evil?code=abc HTTP/1.1\r\n", false },
        { "GET /#?code=abc HTTP/1.1\r\n", false },
        { "GET\r\n", false },
        { "", false },
        { "\xff\xfe /?code=1 HTTP/1.1", true },
    };
    // The last case shows the method word is not compared with GET, even when its bytes are not
    // UTF-8.
    for (auto const& c : cases)
        EXPECT_EQ(read_redirect_request(c.request).has_value(), c.answer) << c.request;

    // With a repeated key the first one wins. Both %XX escapes and '+' are undone, so "a%2Bb+c"
    // reads as "a+b c".
    auto const answer = read_redirect_request("GET /?code=a%2Bb+c&code=second&state=x%3D HTTP/1.1\r\n");
    ASSERT_TRUE(answer);
    EXPECT_EQ(query_param(*answer, "code"), "a+b c");
    EXPECT_EQ(query_param(*answer, "state"), "x=");
    // An absent key gives nullopt, not an empty string.
    EXPECT_EQ(query_param(*answer, "error"), std::nullopt);
}

TEST(MicrosoftRedirect, ResponsesArePagesOrEmpty404s)
{
    // With both code and error present the page still says signed in. Content-Length is the page's
    // byte count.
    auto const signed_in = redirect_response(SignInAnswer { { "code", "c" }, { "error", "e" } });
    std::string const page = "<!doctype html><meta charset=utf-8><title>Welkinor</title><body style=\"font-family:sans-serif;"
                             "margin:3em\"><h2>Signed in.</h2><p>You can close this tab and go back to Welkinor.</p></body>";
    EXPECT_EQ(signed_in,
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(page.size())
            + "\r\nConnection: close\r\n\r\n" + page);
    // An answer with only an error gets the page that sends the person back to the app.
    EXPECT_NE(redirect_response(SignInAnswer { { "error", "e" } }).find("<h2>Not signed in.</h2><p>Go back to Welkinor to see why or to try again.</p>"),
        std::string::npos);
    // No answer gives a 404 with an empty body; both kinds of response close the connection.
    EXPECT_EQ(redirect_response(std::nullopt),
        "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST(MicrosoftSignInPieces, PkceStateAndAuthorizeAddress)
{
    // RFC 7636, appendix B.
    EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    // The pair's challenge must equal pkce_challenge of its verifier, and a second call must give
    // a different verifier.
    auto const pair = pkce_pair();
    ASSERT_FALSE(pair.is_error());
    EXPECT_EQ(pair.value().verifier.size(), 64u);
    EXPECT_EQ(pair.value().challenge, pkce_challenge(pair.value().verifier));
    EXPECT_NE(pkce_pair().value().verifier, pair.value().verifier);
    // 16 random bytes in unpadded base64url make 22 characters (16 × 4 / 3 = 21.3, rounded up),
    // all from the URL-safe alphabet.
    auto const state = random_url_token(16);
    ASSERT_FALSE(state.is_error());
    EXPECT_EQ(state.value().size(), 22u);
    EXPECT_EQ(state.value().find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);

    // Only equal strings match; a prefix or an empty candidate does not.
    EXPECT_TRUE(same_state("abc", "abc"));
    EXPECT_FALSE(same_state("abd", "abc"));
    EXPECT_FALSE(same_state("ab", "abc"));
    EXPECT_FALSE(same_state("", "abc"));

    // Plain http on localhost with the port and no path.
    EXPECT_EQ(ms_redirect_uri(53123), "http://localhost:53123");
    // Values are form-encoded: the space in "client id" becomes '+', and ':' and '/' become %3A
    // and %2F. The pairs follow in the order shown, with prompt=select_account last.
    auto const url = ms_authorize_url({ "https://login.example/common/oauth2/v2.0", "client id", "http://localhost:5",
        "st", "ch", ms_scope_list(MicrosoftEndpoints {}) });
    ASSERT_FALSE(url.is_error());
    EXPECT_EQ(url.value(),
        "https://login.example/common/oauth2/v2.0/authorize?client_id=client+id&response_type=code"
        "&redirect_uri=http%3A%2F%2Flocalhost%3A5&response_mode=query"
        "&scope=offline_access+openid+email+profile+https%3A%2F%2Foutlook.office.com%2FIMAP.AccessAsUser.All"
        "+https%3A%2F%2Foutlook.office.com%2FSMTP.Send&state=st&code_challenge=ch&code_challenge_method=S256"
        "&prompt=select_account");
    // "/authorize" follows the authority as text; pairs join a query it already has.
    EXPECT_EQ(ms_authorize_url({ "https://login.example/x?tenant=1", "c", "r", "s", "h", "o" }).value().substr(0, 55),
        "https://login.example/x?tenant=1/authorize&client_id=c&");
    // An empty authority, one without a scheme, a file or javascript address, and one with a
    // fragment are each refused rather than joined.
    for (auto const* bad : { "", "login.example/common", "file:///etc", "javascript:alert(1)", "https://x/#frag" })
        EXPECT_TRUE(ms_authorize_url({ bad, "c", "r", "s", "h", "o" }).is_error()) << bad;
}

TEST(FormDecode, PairsInOrderWithEscapes)
{
    // Empty pairs from "&&" are skipped, a broken escape such as "%2x" stays literal, and a key
    // without '=' gets an empty value. An empty key is kept, '+' becomes a space, and a decoded
    // byte that is not UTF-8 becomes the three-byte replacement character. Pairs keep their order
    // and their repeats.
    EXPECT_EQ(form_decode("a=1&&b=%41%2x&c&a=2+3&=v&%ff=x"),
        (std::vector<FormField> { { "a", "1" }, { "b", "A%2x" }, { "c", "" }, { "a", "2 3" }, { "", "v" }, { "\xEF\xBF\xBD", "x" } }));
    EXPECT_TRUE(form_decode("").empty());
    // Encoding then decoding returns the same pairs, even with '&', '=', '+', '%', a space and
    // non-ASCII text.
    EXPECT_EQ(form_decode(form_encode({ { "k y", "v&=+%\xC3\xA9" } })), (std::vector<FormField> { { "k y", "v&=+%\xC3\xA9" } }));
}

}
}
