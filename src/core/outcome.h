#pragma once

// A value or an area's own error type, read like Result<T> (TRY and CO_TRY work on it).
// Areas whose failures come in kinds (AI, mail) keep those kinds until a command shows them;
// `to_result` turns one into the plain text error through the area's `to_error` overload.

#include <type_traits>
#include <utility>
#include <variant>

#include "core/result.h"

namespace welkinor {

template<typename T, typename E>
class [[nodiscard]] Outcome {
public:
    // Asio's awaitable frames need a default; it is never handed to a caller.
    Outcome()
        : m_storage(std::in_place_index<1>, E::no_result())
    {
    }
    Outcome(T value)
        : m_storage(std::in_place_index<0>, std::move(value))
    {
    }
    template<typename U>
        requires(std::is_constructible_v<E, U &&> && !std::is_constructible_v<T, U &&>)
    Outcome(U&& error)
        : m_storage(std::in_place_index<1>, E(std::forward<U>(error)))
    {
    }

    bool is_error() const { return m_storage.index() == 1; }
    T& value() & { return std::get<0>(m_storage); }
    T const& value() const& { return std::get<0>(m_storage); }
    T release_value() { return std::move(std::get<0>(m_storage)); }
    T* operator->() { return &value(); }
    T const* operator->() const { return &value(); }
    E const& error() const& { return std::get<1>(m_storage); }
    E release_error() { return std::move(std::get<1>(m_storage)); }

    // For callers whose own failures are plain texts.
    Result<T> to_result() &&
    {
        if (is_error())
            return to_error(release_error());
        return release_value();
    }

private:
    std::variant<T, E> m_storage;
};

}
