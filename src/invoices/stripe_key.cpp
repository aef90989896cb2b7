/*
 * Classifies a pasted Stripe key by its leading bytes: the kind from the first three and the mode
 * from the next five. Each failure returns a fixed text.
 */
#include "invoices/stripe_key.h"

#include <string>

namespace welkinor {

Result<StripeKeyCheck> check_stripe_key(std::string_view key)
{
    auto const not_a_key = [] { return Error { std::string(stripe_not_a_key_text) }; };
    // Three bytes are needed before the prefix can be compared.
    if (key.size() < 3)
        return not_a_key();
    StripeKeyCheck check;
    auto const prefix = key.substr(0, 3);
    if (prefix == "rk_")
        check.kind = StripeKeyKind::Restricted;
    else if (prefix == "sk_")
        check.kind = StripeKeyKind::FullSecret;
    else if (prefix == "pk_")
        return Error { std::string(stripe_publishable_key_text) };
    else
        return not_a_key();
    // The prefix is judged before this length check, so a short "pk_" key still gets the
    // publishable-key text.
    if (key.size() < 8)
        return not_a_key();
    // Bytes 3 to 7: "rk_test_abc" gives "test_". A key of exactly eight bytes, such as "rk_live_",
    // passes with nothing after the prefix.
    auto const mode = key.substr(3, 5);
    if (mode == "live_")
        check.mode = StripeMode::Live;
    else if (mode == "test_")
        check.mode = StripeMode::Test;
    else
        return not_a_key();
    return check;
}

std::string_view stripe_mode_word(StripeMode mode)
{
    return mode == StripeMode::Test ? "test" : "live";
}

}
