#pragma once

// The one thing the chasing job keeps between runs: the keys of the invoices for which a reminder
// exists. An invoice that leaves the overdue list while it is on the list was paid since it was
// chased, unless its source could not be read this run.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/json.h"

namespace welkinor {

// How the Stripe source fared this run.
enum class StripeStatus {
    NotConnected,
    Read,
    // Connected, but the list could not be read: its invoices were not looked at.
    Failed,
    // Read up to the page limit while Stripe had more: the invoices beyond it were never seen.
    CutOff,
};

// Whether an invoice missing from this run's Stripe list may still be open: then none of the
// account's reminders is withdrawn and none of its chased invoices is counted as paid.
inline bool stripe_absence_unknown(StripeStatus stripe)
{
    return stripe == StripeStatus::Failed || stripe == StripeStatus::CutOff;
}

inline constexpr std::string_view stripe_key_prefix = "invoice:stripe:";

// The text elements of the saved state's "chased" array; anything else reads as an empty list.
std::vector<std::string> previous_chased_keys(json::Json const& state);

struct CarriedKeys {
    std::vector<std::string> kept;
    std::int64_t paid_since { 0 };
};
// Keeps the keys still overdue and the Stripe keys whose source failed; every other key is
// dropped, and counted as paid since unless it is a Stripe key while Stripe is not connected.
CarriedKeys carry_chased_keys(
    std::vector<std::string> const& previous, std::set<std::string> const& overdue_keys, StripeStatus stripe);

// Appends the key unless the list already holds it.
void add_chased_key(std::vector<std::string>& list, std::string const& key);

// {"chased": [...]}
json::Json chased_state(std::vector<std::string> const& list);

}
