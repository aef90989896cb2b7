/*
 * Turns each AiError alternative into the sentence the person sees by visiting the variant with
 * one lambda per alternative. The text and Error forms are built on that sentence. OtherError's
 * text passes through unchanged, and the consuming form moves it out.
 */
#include "ai/ai_error.h"

#include <fmt/format.h>

namespace welkinor {

namespace {

// Gathers several lambdas into one callable whose call operators are all of theirs, so std::visit
// runs the lambda that takes the held alternative.
template<typename... Visitors>
struct Overloaded : Visitors... {
    using Visitors::operator()...;
};
// Lets `Overloaded { ... }` deduce the lambda types, which cannot be named.
template<typename... Visitors>
Overloaded(Visitors...) -> Overloaded<Visitors...>;

}

std::string ai_error_display(AiError const& error)
{
    using namespace ai_error;
    // std::visit needs a lambda for every alternative, and all of them must return std::string, or
    // this does not compile.
    return std::visit(
        Overloaded {
            [](OtherError const& e) { return e.text; },
            [](KeyRefused const& e) {
                return fmt::format("The provider refused the key. Check it was copied in full. ({})", e.detail);
            },
            [](NoFreeAllowance const& e) {
                return fmt::format("This model has no free allowance on your key. Pick another model (a 'flash' "
                                   "model is usually free), or turn on billing with the provider. ({})",
                    e.detail);
            },
            [](UnknownModel const& e) {
                return fmt::format("The provider does not know this model name. ({})", e.detail);
            },
            [](Transport const& e) {
                // No status means no response arrived at all. 429 reads as rate limiting. Any
                // other status, such as 503, gives "had a problem (HTTP 503)".
                if (!e.status)
                    return fmt::format("Could not reach the provider: {}", e.detail);
                if (*e.status == 429)
                    return fmt::format("The provider is limiting requests right now; try again later. ({})", e.detail);
                return fmt::format("The provider had a problem (HTTP {}); try again later. ({})", *e.status, e.detail);
            },
            [](RequestRejected const& e) {
                return fmt::format("The provider rejected the request (HTTP {}): {}", e.status, e.detail);
            },
            [](BadAnswer const& e) {
                return fmt::format("The provider sent an answer Welkinor could not read: {}", e.detail);
            },
            [](CapReached const& e) {
                // Both amounts use two decimals: spent 4.5 against cap 5 reads "$4.50 of $5.00".
                return fmt::format("Monthly AI cap reached (${:.2f} of ${:.2f}). Jobs are paused: raise the cap "
                                   "under AI, or they resume on the 1st.",
                    e.spent, e.cap);
            },
        },
        error.value);
}

std::string ai_error_text(AiError error)
{
    // Moves the text out of the consumed value instead of copying it through the display path.
    if (auto* other = std::get_if<ai_error::OtherError>(&error.value))
        return std::move(other->text);
    return ai_error_display(error);
}

Error ai_error_to_error(AiError error) { return Error { ai_error_text(std::move(error)) }; }

}
