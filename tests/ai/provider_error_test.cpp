/*
 * Checks how provider failures become ai_error values and their display sentences.
 * provider_http_error picks a kind from the HTTP status and body and cuts the detail,
 * transport_error_detail names a failed exchange, and parse_retry_after reads a response's
 * Retry-After header. Each test runs a table of cases through one function and compares what
 * ai_error_display shows. Whether a result is a Transport is checked too, since that kind also
 * carries the status and the wait.
 */
#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ai/provider_error.h"
#include "core/text.h"

namespace welkinor {
namespace {

using namespace std::chrono_literals;

// One HTTP status and body, the sentence ai_error_display must show for them, and whether the
// error must be a Transport.
struct StatusCase {
    std::uint16_t status;
    std::string body;
    std::string shown;
    // Only Transport is retried by the chat call.
    bool transport;
};

TEST(ProviderErrorTest, StatusAndBodyGiveTheKindAndItsSentence)
{
    std::string const json_error = R"({"error":{"message":"bad key","type":"x"}})";
    // 401 and 403 share the key sentence and 404 gets the model sentence. A 429 whose body holds
    // "limit: 0" is a quota problem that is not retried, while any other 429 is a retried rate
    // limit. Statuses 500 to 599 are retried server problems, and any other status, 600 included,
    // is a rejected request. The detail in brackets is the JSON error.message when that is a
    // string, and otherwise the raw body.
    std::vector<StatusCase> const cases {
        { 401, json_error, "The provider refused the key. Check it was copied in full. (bad key)", false },
        { 403, json_error, "The provider refused the key. Check it was copied in full. (bad key)", false },
        { 404, R"({"error":{"message":"no model x"}})", "The provider does not know this model name. (no model x)",
            false },
        { 429, R"({"error":{"message":"Quota exceeded","details":"limit: 0, model: pro"}})",
            "This model has no free allowance on your key. Pick another model (a 'flash' model is usually free), or "
            "turn on billing with the provider. (Quota exceeded)",
            false },
        { 429, R"({"error":{"message":"limit: 10 per minute"}})",
            "The provider is limiting requests right now; try again later. (limit: 10 per minute)", true },
        // The match is exact: another spacing is an ordinary limit.
        { 429, "limit:0", "The provider is limiting requests right now; try again later. (limit:0)", true },
        { 500, "oops", "The provider had a problem (HTTP 500); try again later. (oops)", true },
        { 599, "oops", "The provider had a problem (HTTP 599); try again later. (oops)", true },
        { 400, R"({"error":{"message":"max_tokens too large"}})",
            "The provider rejected the request (HTTP 400): max_tokens too large", false },
        { 409, "busy", "The provider rejected the request (HTTP 409): busy", false },
        { 422, "x", "The provider rejected the request (HTTP 422): x", false },
        { 600, "x", "The provider rejected the request (HTTP 600): x", false },
        // A message that is not a text leaves the whole body as the detail.
        { 400, R"({"error":{"message":42}})", R"(The provider rejected the request (HTTP 400): {"error":{"message":42}})",
            false },
    };
    for (auto const& c : cases) {
        // No Retry-After wait is passed in these cases; the next test passes one.
        auto const error = provider_http_error(c.status, std::nullopt, c.body);
        EXPECT_EQ(ai_error_display(error), c.shown) << c.status << " " << c.body;
        EXPECT_EQ(std::holds_alternative<ai_error::Transport>(error.value), c.transport) << c.status << " " << c.body;
    }
}

TEST(ProviderErrorTest, RetryAfterTravelsWithATransportError)
{
    // A 7-second wait given with a 503 stays on the Transport value, converted to nanoseconds,
    // next to the status.
    auto const error = provider_http_error(503, 7s, "down");
    auto const& transport = std::get<ai_error::Transport>(error.value);
    EXPECT_EQ(transport.retry_after, std::chrono::nanoseconds(7s));
    EXPECT_EQ(transport.status, 503);
}

TEST(ProviderErrorTest, DetailIsCutToThreeHundredCharacters)
{
    // A 1000-character non-JSON body keeps only its first 300 characters: "<html>" followed by 294
    // x's.
    std::string const html = "<html>" + std::string(994, 'x');
    auto const ascii = ai_error_display(provider_http_error(401, std::nullopt, html));
    EXPECT_EQ(ascii, "The provider refused the key. Check it was copied in full. (" + html.substr(0, 300) + ")");

    // 400 two-byte "é" characters: the cut counts code points, so the detail keeps 300 of them
    // (600 bytes) and leaves valid UTF-8. Status 418 falls in no special range, so the error is
    // RequestRejected.
    std::string accented;
    for (int i = 0; i < 400; ++i)
        accented += "é";
    auto const error = provider_http_error(418, std::nullopt, accented);
    auto const& detail = std::get<ai_error::RequestRejected>(error.value).detail;
    EXPECT_EQ(text::code_point_length(detail), 300u);
    EXPECT_TRUE(text::is_valid_utf8(detail));
}

TEST(ProviderErrorTest, FailedExchangesNameWhatWentWrong)
{
    struct Case {
        HttpFailure failure;
        std::string shown;
    };
    // TimedOut and CouldNotConnect get fixed sentences that drop the transfer library's own text,
    // while Other passes its text through; none of them carries a status or a wait.
    std::vector<Case> const cases {
        { { HttpFailureKind::TimedOut, "Operation timed out after 60000 ms" },
            "Could not reach the provider: no answer in time" },
        { { HttpFailureKind::CouldNotConnect, "Failed to connect" },
            "Could not reach the provider: connection refused (is the provider or local model running?)" },
        { { HttpFailureKind::Other, "transfer closed with 20 bytes remaining to read" },
            "Could not reach the provider: transfer closed with 20 bytes remaining to read" },
    };
    for (auto const& c : cases) {
        auto const transport = transport_error_detail(c.failure);
        EXPECT_EQ(transport.status, std::nullopt);
        EXPECT_EQ(transport.retry_after, std::nullopt);
        EXPECT_EQ(ai_error_display(transport), c.shown);
    }
}

TEST(ProviderErrorTest, RetryAfterIsReadAsSecondsOrNotAtAll)
{
    struct Case {
        std::vector<HttpHeader> headers;
        std::optional<std::chrono::nanoseconds> wait;
    };
    auto retry = [](std::string value) { return std::vector<HttpHeader> { { "retry-after", std::move(value) } }; };
    // From these cases, the value is trimmed of spaces and tabs and read as a decimal number of
    // seconds that may have a sign, a fraction and an exponent. 1.5 seconds gives 1500ms, and 1.5
    // nanoseconds rounds to 2ns. Negative values, zero and nan give 0ns. Infinity and 1e12 seconds
    // (1e21 ns, more than nanoseconds can hold) give the maximum. 1e400, which no double can hold,
    // an HTTP date, trailing bytes outside ASCII and an empty value give no wait at all.
    std::vector<Case> const cases {
        { retry("3"), 3s },
        { retry(" 1.5\t"), 1500ms },
        { retry("1e1"), 10s },
        { retry("+2"), 2s },
        { retry("0.0000000015"), 2ns },
        { retry("-4"), 0ns },
        { retry("0"), 0ns },
        { retry("nan"), 0ns },
        { retry("Wed, 21 Oct 2026 07:28:00 GMT"), std::nullopt },
        { retry("3\xC2\xA0"), std::nullopt },
        { retry(""), std::nullopt },
        { retry("1e400"), std::nullopt },
        { retry("1e12"), std::chrono::nanoseconds::max() },
        { retry("inf"), std::chrono::nanoseconds::max() },
        { {}, std::nullopt },
        // The first header counts.
        { { { "retry-after", "5" }, { "retry-after", "9" } }, 5s },
    };
    for (auto const& c : cases) {
        HttpResponse response;
        response.status = 429;
        response.headers = c.headers;
        // Only the headers differ between cases, so a failure is labelled by the first header's
        // value.
        EXPECT_EQ(parse_retry_after(response), c.wait) << (c.headers.empty() ? "none" : c.headers[0].value);
    }
}

}
}
