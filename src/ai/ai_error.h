#pragma once

// How every AI operation fails. Each variant owns the sentence the person sees; only
// `Transport` is worth retrying, every other variant ends an operation at once.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/outcome.h"
#include "core/result.h"

namespace welkinor {

namespace ai_error {

// Anything outside the provider exchange: resolving the connection, the database, settings.
struct OtherError {
    std::string text;
};
// 401 or 403.
struct KeyRefused {
    std::string detail;
};
// 429 whose body says the key has no allowance for the model at all.
struct NoFreeAllowance {
    std::string detail;
};
// 404.
struct UnknownModel {
    std::string detail;
};
// No usable answer: the exchange failed, or the provider is limiting or failing for now.
struct Transport {
    std::string detail;
    std::optional<std::chrono::nanoseconds> retry_after;
    std::optional<std::uint16_t> status;
};
// Any other status that is not a success.
struct RequestRejected {
    std::uint16_t status { 0 };
    std::string detail;
};
// Why a success could not be used: its body is not the wire format, or it is but holds no text.
// Only the client's no-text steps say NoText; a caller for which silence has a meaning reads it.
enum class BadAnswerKind { Unreadable, NoText };
// A success whose body does not read as the wire format requires.
struct BadAnswer {
    std::string detail;
    BadAnswerKind kind { BadAnswerKind::Unreadable };
};
// This month's known spending has reached the cap; no request was made. US dollars.
struct CapReached {
    double spent { 0 };
    double cap { 0 };
};

}

struct AiError {
    using Variant = std::variant<ai_error::OtherError, ai_error::KeyRefused, ai_error::NoFreeAllowance,
        ai_error::UnknownModel, ai_error::Transport, ai_error::RequestRejected, ai_error::BadAnswer,
        ai_error::CapReached>;

    template<typename V>
        requires std::is_constructible_v<Variant, V&&>
    AiError(V&& variant)
        : value(std::forward<V>(variant))
    {
    }

    static AiError no_result() { return ai_error::OtherError { "no result" }; }

    Variant value;
};

// The sentence the person sees for this failure.
std::string ai_error_display(AiError const& error);
// The same, consuming the value: how AI commands hand a failure to the page.
std::string ai_error_text(AiError error);
// The failure as the command layer's error.
Error ai_error_to_error(AiError error);
inline Error to_error(AiError error) { return ai_error_to_error(std::move(error)); }

// A value or an AiError, read like Result<T> (TRY works inside functions returning AiResult).
template<typename T>
using AiResult = Outcome<T, AiError>;

}
