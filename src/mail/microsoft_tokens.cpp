/*
 * Talks to Microsoft's token endpoint and reads its JSON answers. ms_token_request checks the
 * authority, POSTs the form fields to the authority followed by "/token", and reads the answer. A
 * transport failure becomes Unreachable, a non-2xx body goes through token_refusal, and a 2xx body
 * goes through read_tokens. read_tokens, read_token_error and read_identity each call
 * require_object before reading fields. The one-line helpers keep a refusal to a single line of
 * text.
 */
#include "mail/microsoft_tokens.h"

#include <variant>

#include "core/json.h"
#include "core/text.h"
#include "mail/microsoft_client_id.h"
#include "mail/sasl.h"

namespace welkinor {

namespace {

// Used for "interaction_required" and "invalid_grant", which mean the stored sign-in can no longer
// be used.
constexpr std::string_view no_longer_accepted
    = "Microsoft no longer accepts Welkinor's sign-in for this mailbox. Sign in with Microsoft again under Your mail";

// Only objects: the reader would otherwise take an array's elements as the fields in order.
Result<void> require_object(json::Document const& document, std::string_view expected)
{
    // Objects pass unchanged; anything else becomes a fault naming the found type and the expected
    // struct.
    if (document.root().is_object())
        return ok();
    return document.record().fault(fmt::format("invalid type: {}, expected {}", json::describe(document.root()), expected));
}

}

// " invalid_grant \r\nTrace: x" gives "invalid_grant".
std::string first_line_trimmed(std::string_view text)
{
    // A lone carriage return ends a line as well: the person would see it as a break.
    return std::string(text::trim(text.substr(0, text.find_first_of("\r\n"))));
}

std::string one_line_refusal(std::string_view error, std::string_view description)
{
    // Error "invalid_request" with description "Bad scope.\r\nTrace ID: 1" gives "invalid_request:
    // Bad scope.".
    return fmt::format("{}: {}", first_line_trimmed(error), first_line_trimmed(description));
}

std::string ms_token_failure_display(MailError const& error, std::string_view refused_text)
{
    // Any other kind keeps its usual display text.
    if (error.kind == MailError::Kind::SignInRefused)
        return std::string(refused_text);
    return mail_error_display(error);
}

Result<Tokens> read_tokens(std::string_view body)
{
    // A body that is not JSON fails here with the reader's own text.
    auto const document = TRY(json::parse_record(body));
    TRY(require_object(document, "struct Tokens"));
    Tokens tokens;
    auto record = document.record();
    // Only access_token is required; a missing or mistyped field fails at read().
    record.field("access_token", tokens.access_token)
        .optional("refresh_token", tokens.refresh_token)
        .optional("id_token", tokens.id_token)
        .optional("expires_in", tokens.expires_in);
    TRY(record.read("struct Tokens"));
    // An empty refresh token is no token: stored, it would fail every later use.
    if (tokens.refresh_token && text::trim(*tokens.refresh_token).empty())
        tokens.refresh_token.reset();
    return tokens;
}

std::optional<TokenError> read_token_error(std::string_view body)
{
    // Any failure gives none, and token_refusal then falls back to the raw body's first line.
    auto const document = json::parse_record(body);
    if (document.is_error() || require_object(document.value(), "struct TokenError").is_error())
        return std::nullopt;
    TokenError error;
    auto record = document.value().record();
    record.field("error", error.error).optional("error_description", error.error_description);
    if (record.read("struct TokenError").is_error())
        return std::nullopt;
    return error;
}

std::optional<Identity> read_identity(std::string_view id_token)
{
    // The payload is the part between the first and second dots: "h.p.s" gives "p", and "h.p" also
    // gives "p".
    auto const first_dot = id_token.find('.');
    if (first_dot == std::string_view::npos)
        return std::nullopt;
    auto payload = id_token.substr(first_dot + 1);
    payload = payload.substr(0, payload.find('.'));
    // Trailing padding is stripped before decoding the unpadded base64url.
    while (!payload.empty() && payload.back() == '=')
        payload.remove_suffix(1);
    auto const decoded = base64url_decode(payload);
    if (!decoded)
        return std::nullopt;
    auto const document = json::parse_record(*decoded);
    if (document.is_error() || require_object(document.value(), "struct Identity").is_error())
        return std::nullopt;
    Identity identity;
    auto record = document.value().record();
    record.optional("preferred_username", identity.preferred_username)
        .optional("email", identity.email)
        .optional("name", identity.name)
        .optional("tid", identity.tid);
    if (record.read("struct Identity").is_error())
        return std::nullopt;
    return identity;
}

MailError token_refusal(std::string_view body)
{
    auto const refusal = read_token_error(body);
    // A body that is not JSON shows its first line, made valid UTF-8.
    if (!refusal)
        return MailError::server_said(fmt::format("Microsoft answered: {}", first_line_trimmed(text::to_valid_utf8(body))));
    // These two codes become SignInRefused, which ms_token_failure_display turns into the caller's
    // refused text.
    if (refusal->error == "interaction_required" || refusal->error == "invalid_grant")
        return MailError::sign_in_refused(std::string(no_longer_accepted));
    return MailError::server_said(one_line_refusal(refusal->error, refusal->error_description.value_or("")));
}

asio::awaitable<MailResult<Tokens>> ms_token_request(
    Runtime& runtime, std::string authority, std::vector<FormField> fields, TokenRequestOptions options)
{
    // A code, a verifier or a refresh token never goes to another computer unencrypted, whenever
    // the setting was changed.
    if (auto const checked = check_ms_authority(authority); checked.is_error())
        co_return MailError::other(checked.error().text);
    // options.http carries the extra trust anchors, if any, for this client.
    HttpClient client(runtime, options.http);
    HttpRequest request;
    request.method = HttpMethod::Post;
    // The refresh and the code exchange both post to this same endpoint.
    request.url = authority + "/token";
    request.headers = { { "Content-Type", "application/x-www-form-urlencoded" } };
    request.body = form_encode(fields);
    // time_limit bounds the whole exchange, and answer_limit bounds the body's size.
    request.time_limit = options.time_limit;
    request.answer_limit = options.answer_limit;
    auto sending = client.send(std::move(request));
    auto outcome = co_await std::move(sending);
    // The client's texts never carry the body, the headers or the address.
    if (auto const* failure = std::get_if<HttpFailure>(&outcome))
        co_return MailError::unreachable(fmt::format("could not reach Microsoft: {}", failure->text));
    // An outcome that is not HttpFailure is the response here.
    auto const& response = std::get<HttpResponse>(outcome);
    // For example, 400 with {"error":"invalid_grant"} goes through token_refusal and becomes
    // SignInRefused.
    if (response.status < 200 || response.status > 299)
        co_return token_refusal(response.body);
    auto tokens = read_tokens(response.body);
    // Only the reader's description goes into the text, never the body that could hold tokens.
    if (tokens.is_error())
        co_return MailError::server_said(fmt::format("Microsoft's answer could not be read ({})", tokens.error().text));
    co_return tokens.release_value();
}

}
