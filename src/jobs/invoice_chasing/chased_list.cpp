/*
 * Reads, carries forward and writes back the list of chased invoice keys that the job keeps in its
 * state between runs. A run reads the old list, carries it against this run's overdue keys, adds
 * keys as it chases, and saves the result as the new state.
 */
#include "jobs/invoice_chasing/chased_list.h"

#include <algorithm>

namespace welkinor {

std::vector<std::string> previous_chased_keys(json::Json const& state)
{
    std::vector<std::string> keys;
    if (!state.is_object())
        return keys;
    auto const chased = state.find("chased");
    if (chased == state.end() || !chased->is_array())
        return keys;
    for (auto const& element : *chased) {
        if (element.is_string())
            keys.push_back(element.get<std::string>());
    }
    return keys;
}

CarriedKeys carry_chased_keys(
    std::vector<std::string> const& previous, std::set<std::string> const& overdue_keys, StripeStatus stripe)
{
    CarriedKeys carried;
    for (auto const& key : previous) {
        auto const from_stripe = key.starts_with(stripe_key_prefix);
        // Example: with Stripe CutOff, a Stripe key missing from the overdue set is kept and not
        // counted. A CSV key missing from it is dropped and counted as paid since.
        if (overdue_keys.contains(key) || (from_stripe && stripe_absence_unknown(stripe)))
            carried.kept.push_back(key);
        else if (!from_stripe || stripe == StripeStatus::Read)
            ++carried.paid_since;
    }
    return carried;
}

void add_chased_key(std::vector<std::string>& list, std::string const& key)
{
    if (std::find(list.begin(), list.end(), key) == list.end())
        list.push_back(key);
}

json::Json chased_state(std::vector<std::string> const& list)
{
    json::Json state = json::Json::object();
    state["chased"] = list;
    return state;
}

}
