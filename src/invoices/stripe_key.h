#pragma once

// The checks a pasted Stripe key passes before Welkinor sends it anywhere: a restricted key
// ("rk_") or, with a warning, a full secret key ("sk_"), live or test; never a publishable key.
// Every comparison is case-sensitive and counts bytes.

#include <string_view>

#include "core/result.h"

namespace welkinor {

inline constexpr std::string_view stripe_not_a_key_text
    = "That does not look like a Stripe key. A restricted key starts with rk_live_ or rk_test_.";
inline constexpr std::string_view stripe_publishable_key_text = "That is a publishable key (pk_…), which cannot read "
                                                                "invoices. Create a restricted key instead (steps above).";
inline constexpr std::string_view stripe_full_secret_key_warning = "This is a full secret key: it could change your "
                                                                   "Stripe account. Welkinor only reads, but a restricted "
                                                                   "key with read access is safer.";

enum class StripeMode {
    Live,
    Test,
};

enum class StripeKeyKind {
    Restricted, // "rk_"
    FullSecret, // "sk_"
};

struct StripeKeyCheck {
    StripeMode mode { StripeMode::Live };
    StripeKeyKind kind { StripeKeyKind::Restricted };

    bool operator==(StripeKeyCheck const&) const = default;
};

// The key must already be trimmed.
Result<StripeKeyCheck> check_stripe_key(std::string_view key);

std::string_view stripe_mode_word(StripeMode mode);

}
