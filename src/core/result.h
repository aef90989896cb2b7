#pragma once

// Errors are values. A failed operation returns an Error whose text is the sentence the person
// sees (or the peer's own description, passed up unchanged); nothing is thrown across our APIs.

#include <cassert>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace welkinor {

struct Error {
    std::string text;

    template<typename... Args>
    static Error format(fmt::format_string<Args...> pattern, Args&&... args)
    {
        return Error { fmt::format(pattern, std::forward<Args>(args)...) };
    }

    bool operator==(Error const&) const = default;
};

template<typename T>
class [[nodiscard]] Result {
public:
    using ValueType = T;

    // Asio's co_spawn builds a default result on its exception path (the exception is what the
    // caller sees there), so a default Result exists; it holds an error, never a made-up value.
    Result()
        : m_storage(std::in_place_index<1>, Error { "no result" })
    {
    }
    Result(T value)
        : m_storage(std::in_place_index<0>, std::move(value))
    {
    }
    Result(Error error)
        : m_storage(std::in_place_index<1>, std::move(error))
    {
    }
    template<typename U>
        requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, T>
            && !std::is_same_v<std::remove_cvref_t<U>, Error> && !std::is_same_v<std::remove_cvref_t<U>, Result>)
    Result(U&& value)
        : m_storage(std::in_place_index<0>, T(std::forward<U>(value)))
    {
    }

    bool is_error() const { return m_storage.index() == 1; }
    explicit operator bool() const { return !is_error(); }

    T& value() &
    {
        assert(!is_error());
        return std::get<0>(m_storage);
    }
    T const& value() const&
    {
        assert(!is_error());
        return std::get<0>(m_storage);
    }
    T release_value()
    {
        assert(!is_error());
        return std::move(std::get<0>(m_storage));
    }
    T* operator->() { return &value(); }
    T const* operator->() const { return &value(); }

    Error const& error() const&
    {
        assert(is_error());
        return std::get<1>(m_storage);
    }
    Error release_error()
    {
        assert(is_error());
        return std::move(std::get<1>(m_storage));
    }

private:
    std::variant<T, Error> m_storage;
};

template<>
class [[nodiscard]] Result<void> {
public:
    using ValueType = void;

    Result() = default;
    Result(Error error)
        : m_error(std::move(error))
    {
    }

    bool is_error() const { return m_error.has_value(); }
    explicit operator bool() const { return !is_error(); }
    void release_value() const { }

    Error const& error() const&
    {
        assert(is_error());
        return *m_error;
    }
    Error release_error()
    {
        assert(is_error());
        return std::move(*m_error);
    }

private:
    std::optional<Error> m_error;
};

// Shorthand for the success value of a Result<void>.
inline Result<void> ok() { return {}; }

}

// Early return of an error. Evaluates to the value on success.
// `__extension__` keeps -Wpedantic quiet about the statement expression (g++ and clang both have it).
#define TRY(expression)                                    \
    __extension__({                                        \
        auto&& _try_result = (expression);                 \
        if (_try_result.is_error())                        \
            return _try_result.release_error();            \
        std::move(_try_result).release_value();            \
    })

// The same inside a coroutine.
#define CO_TRY(expression)                                 \
    __extension__({                                        \
        auto&& _try_result = (expression);                 \
        if (_try_result.is_error())                        \
            co_return _try_result.release_error();         \
        std::move(_try_result).release_value();            \
    })
