/*
 * Checks that each AiError variant renders its own sentence. For every case, ai_error_display,
 * ai_error_text and the text of the Error that ai_error_to_error converts to must all give that
 * same sentence.
 */
#include <gtest/gtest.h>

#include "ai/ai_error.h"

namespace welkinor {
namespace {

using namespace ai_error;

// One error value and the exact sentence expected for it.
struct DisplayCase {
    AiError error;
    std::string_view shown;
};

TEST(AiErrorTest, EachVariantShowsItsOwnSentence)
{
    // Transport picks its sentence by status. Without a status it gives the "could not reach"
    // form, 429 gives the rate-limit form, and 503 a server-problem form that names the code; the
    // retry delay does not appear. CapReached rounds to cents: 10.004 shows as $10.00 and 4.996 as
    // $5.00, and a cap of 12.5 shows as $12.50.
    std::vector<DisplayCase> const cases {
        { OtherError { "this provider needs an API key" }, "this provider needs an API key" },
        { KeyRefused { "bad key" }, "The provider refused the key. Check it was copied in full. (bad key)" },
        { NoFreeAllowance { "limit: 0" },
            "This model has no free allowance on your key. Pick another model (a 'flash' model is usually free), "
            "or turn on billing with the provider. (limit: 0)" },
        { UnknownModel { "no such model" }, "The provider does not know this model name. (no such model)" },
        { Transport { "no answer in time", std::nullopt, std::nullopt },
            "Could not reach the provider: no answer in time" },
        { Transport { "slow down", std::chrono::seconds(3), 429 },
            "The provider is limiting requests right now; try again later. (slow down)" },
        { Transport { "oops", std::nullopt, 503 }, "The provider had a problem (HTTP 503); try again later. (oops)" },
        { RequestRejected { 422, "bad field" }, "The provider rejected the request (HTTP 422): bad field" },
        { BadAnswer { "not JSON" }, "The provider sent an answer Welkinor could not read: not JSON" },
        { CapReached { 10.004, 10 },
            "Monthly AI cap reached ($10.00 of $10.00). Jobs are paused: raise the cap under AI, or they resume on "
            "the 1st." },
        { CapReached { 4.996, 12.5 },
            "Monthly AI cap reached ($5.00 of $12.50). Jobs are paused: raise the cap under AI, or they resume on "
            "the 1st." },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(ai_error_display(c.error), c.shown);
        EXPECT_EQ(ai_error_text(c.error), c.shown);
        EXPECT_EQ(ai_error_to_error(c.error).text, c.shown);
    }
}

}
}
