#pragma once

// A value reachable only under its own lock, and only through a plain function call.
//
// `with` takes an ordinary callable and holds the lock for exactly that call. A coroutine cannot
// be passed: it would return an awaitable at its first suspension and could resume on another
// thread, holding (or no longer holding) the lock across a wait. Nor can the callable hand a
// reference to the guarded value out of the lock. The lock is a scoped guard, so an exception
// thrown by the callable releases it and the next caller goes on as usual.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <utility>

namespace welkinor {

template<typename T>
concept Awaitable = requires(T& value) { value.await_ready(); } || requires(T& value) { value.operator co_await(); }
    || requires(T& value) { operator co_await(value); };

namespace detail {
// What a callable run under a lock may return.
template<typename Returned>
constexpr void check_locked_call()
{
    static_assert(!Awaitable<std::remove_cvref_t<Returned>>,
        "the lock cannot be held across a co_await: pass a plain function, not a coroutine");
    static_assert(!std::is_reference_v<Returned>, "the guarded value must not escape its lock");
}
}

template<typename T>
class Guarded {
public:
    explicit Guarded(T value)
        : m_value(std::move(value))
    {
    }
    Guarded(Guarded const&) = delete;
    Guarded& operator=(Guarded const&) = delete;

    template<typename Callable>
    std::invoke_result_t<Callable&, T&> with(Callable&& callable)
    {
        using Returned = std::invoke_result_t<Callable&, T&>;
        detail::check_locked_call<Returned>();
        std::scoped_lock lock(m_mutex);
        return std::invoke(callable, m_value);
    }

    // Like `with`, but only when the lock is free at this moment: none, without waiting, when
    // something else holds it.
    template<typename Callable>
    std::optional<std::invoke_result_t<Callable&, T&>> try_with(Callable&& callable)
    {
        using Returned = std::invoke_result_t<Callable&, T&>;
        detail::check_locked_call<Returned>();
        std::unique_lock lock(m_mutex, std::try_to_lock);
        if (!lock.owns_lock())
            return std::nullopt;
        return std::invoke(callable, m_value);
    }

    // Like `with`, but waiting for the lock at most `limit`: none when it was not free by then.
    template<typename Callable>
    std::optional<std::invoke_result_t<Callable&, T&>> with_within(std::chrono::steady_clock::duration limit, Callable&& callable)
    {
        using Returned = std::invoke_result_t<Callable&, T&>;
        detail::check_locked_call<Returned>();
        std::unique_lock lock(m_mutex, limit);
        if (!lock.owns_lock())
            return std::nullopt;
        return std::invoke(callable, m_value);
    }

    // A copy of the value, taken under the lock.
    T get()
    {
        std::scoped_lock lock(m_mutex);
        return m_value;
    }

    void set(T value)
    {
        std::scoped_lock lock(m_mutex);
        m_value = std::move(value);
    }

private:
    std::timed_mutex m_mutex;
    T m_value;
};

// The same with a read-write lock: many readers at once, one writer. Readers get the value as
// const; neither side may let a reference escape or hold the lock across a co_await.
template<typename T>
class SharedGuarded {
public:
    explicit SharedGuarded(T value)
        : m_value(std::move(value))
    {
    }
    SharedGuarded(SharedGuarded const&) = delete;
    SharedGuarded& operator=(SharedGuarded const&) = delete;

    template<typename Callable>
    std::invoke_result_t<Callable&, T const&> read(Callable&& callable) const
    {
        using Returned = std::invoke_result_t<Callable&, T const&>;
        detail::check_locked_call<Returned>();
        std::shared_lock lock(m_mutex);
        return std::invoke(callable, m_value);
    }

    template<typename Callable>
    std::invoke_result_t<Callable&, T&> write(Callable&& callable)
    {
        using Returned = std::invoke_result_t<Callable&, T&>;
        detail::check_locked_call<Returned>();
        std::unique_lock lock(m_mutex);
        return std::invoke(callable, m_value);
    }

private:
    mutable std::shared_mutex m_mutex;
    T m_value;
};

}
