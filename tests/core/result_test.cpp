/*
 * Exercises Result and its TRY and CO_TRY macros through small digit-parsing and parity helpers.
 * Each test checks that a success passes its value on and a failure carries its error text out.
 * The cases cover values, void results, move-only values, and a Boost.Asio coroutine driven to
 * completion and read through futures.
 */
#include "core/result.h"

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace welkinor {
namespace {

Result<int> parse_digit(char c)
{
    if (c < '0' || c > '9')
        return Error::format("`{}` is not a digit", c);
    // Digit characters are contiguous, so '7' - '0' gives 7.
    return c - '0';
}

Result<int> sum_of_digits(std::string const& text)
{
    int sum = 0;
    for (char c : text)
        sum += TRY(parse_digit(c));
    return sum;
}

Result<void> require_even(int n)
{
    if (n % 2)
        return Error { "odd" };
    return ok();
}

Result<std::string> describe(int n)
{
    TRY(require_even(n));
    return std::string("even");
}

TEST(Result, TryReturnsTheFirstErrorAndOtherwiseTheValue)
{
    EXPECT_EQ(sum_of_digits("123").value(), 6);
    auto failed = sum_of_digits("1x3");
    ASSERT_TRUE(failed.is_error());
    EXPECT_EQ(failed.error().text, "`x` is not a digit");
}

TEST(Result, TryWorksOnVoidResults)
{
    EXPECT_EQ(describe(2).value(), "even");
    EXPECT_EQ(describe(3).error().text, "odd");
}

TEST(Result, MoveOnlyValuesAreReleased)
{
    auto make = []() -> Result<std::unique_ptr<int>> { return std::make_unique<int>(7); };
    auto use = [&]() -> Result<int> {
        auto p = TRY(make());
        return *p;
    };
    EXPECT_EQ(use().value(), 7);
}

boost::asio::awaitable<Result<int>> co_sum(std::string text)
{
    // "12" sums to 3, so the coroutine yields 4.
    int n = CO_TRY(sum_of_digits(text));
    co_return n + 1;
}

TEST(Result, CoTryReturnsFromACoroutine)
{
    boost::asio::io_context io;
    auto good = boost::asio::co_spawn(io, co_sum("12"), boost::asio::use_future);
    auto bad = boost::asio::co_spawn(io, co_sum("1?"), boost::asio::use_future);
    // Both coroutines run to completion here, so the later get() calls find their futures ready.
    io.run();
    EXPECT_EQ(good.get().value(), 4);
    EXPECT_EQ(bad.get().error().text, "`?` is not a digit");
}

}
}
