// Quit's wait for the Sent copies being filed: it ends when the last one ends, or at its limit.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "mail/sent_copies_in_flight.h"

namespace welkinor {
namespace {

using namespace std::chrono_literals;

TEST(SentCopiesInFlightTest, TheWaitEndsWithTheLastFilingOrAtItsLimit)
{
    auto const copies = std::make_shared<SentCopiesInFlight>();
    EXPECT_TRUE(copies->wait_for_none(0ms));

    auto first = copies->begin();
    auto second = copies->begin();
    // A copy of the token is the same filing.
    auto first_again = first;
    first.reset();
    auto const started = std::chrono::steady_clock::now();
    EXPECT_FALSE(copies->wait_for_none(50ms));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);

    std::thread ending([&] {
        std::this_thread::sleep_for(50ms);
        first_again.reset();
        second.reset();
    });
    EXPECT_TRUE(copies->wait_for_none(30s));
    ending.join();
}

TEST(SentCopiesInFlightTest, AFilingMayOutliveEveryOtherHolderOfTheCount)
{
    auto copies = std::make_shared<SentCopiesInFlight>();
    auto filing = copies->begin();
    copies.reset();
    filing.reset();
}

}
}
