/*
 * Turns a provider's failure into an AiError so that every caller reads it the same way.
 * error_detail prefers the JSON "/error/message" and falls back to the raw body.
 * provider_http_error sorts statuses into refused key, unknown model, no allowance, retryable
 * transport, or rejected request. transport_error_detail gives clearer text for timeouts and
 * refused connections. parse_retry_after reads the header as seconds for the retryable case.
 */
#include "ai/provider_error.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "ai/ai_settings.h"
#include "ai/answer_fields.h"
#include "core/json.h"
#include "core/text.h"

namespace welkinor {

namespace {

constexpr std::size_t detail_limit = 300;

std::string error_detail(std::string_view body)
{
    // A body that is not JSON, or JSON without a text "/error/message", falls back to the raw body
    // cut to the same length.
    auto const parsed = json::parse(body);
    if (!parsed.is_error()) {
        if (auto const* message = answer_text(parsed.value(), "/error/message"))
            return std::string(text::cut(*message, detail_limit));
    }
    return std::string(text::cut(body, detail_limit));
}

}

AiError provider_http_error(std::uint16_t status, std::optional<std::chrono::nanoseconds> retry_after,
    std::string_view body)
{
    auto detail = error_detail(body);
    if (status == 401 || status == 403)
        return ai_error::KeyRefused { std::move(detail) };
    if (status == 404)
        return ai_error::UnknownModel { std::move(detail) };
    // A key with no allowance for the model at all: waiting will not help.
    if (status == 429 && body.find("limit: 0") != std::string_view::npos)
        return ai_error::NoFreeAllowance { std::move(detail) };
    if (status == 429 || (status >= 500 && status <= 599))
        return ai_error::Transport { std::move(detail), retry_after, status };
    return ai_error::RequestRejected { status, std::move(detail) };
}

ai_error::Transport transport_error_detail(HttpFailure const& failure)
{
    // These failures had no HTTP answer, so no status or retry delay is carried.
    switch (failure.kind) {
    case HttpFailureKind::TimedOut:
        return { "no answer in time", std::nullopt, std::nullopt };
    case HttpFailureKind::CouldNotConnect:
        return { "connection refused (is the provider or local model running?)", std::nullopt, std::nullopt };
    case HttpFailureKind::NoAnswer:
    case HttpFailureKind::Other:
        break;
    }
    return { failure.text, std::nullopt, std::nullopt };
}

std::optional<std::chrono::nanoseconds> parse_retry_after(HttpResponse const& response)
{
    auto const value = response.header("retry-after");
    if (!value)
        return std::nullopt;
    // Only tab and printable ASCII are accepted; any other byte makes the header count as absent.
    bool const printable = std::all_of(value->begin(), value->end(), [](char c) {
        auto const byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
    });
    if (!printable)
        return std::nullopt;
    auto const seconds = parse_decimal(text::trim(*value));
    if (!seconds)
        return std::nullopt;
    // A NaN or a value of zero or less means retry without waiting, for example "-5" gives zero.
    if (std::isnan(*seconds) || *seconds <= 0)
        return std::chrono::nanoseconds::zero();
    // "1.5" gives 1.5e9, which becomes 1500000000 nanoseconds.
    auto const nanoseconds = std::round(*seconds * 1e9);
    // Beyond what a duration holds (infinity included): longer than any wait worth making.
    if (nanoseconds >= static_cast<double>(std::chrono::nanoseconds::max().count()))
        return std::chrono::nanoseconds::max();
    return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(nanoseconds));
}

}
