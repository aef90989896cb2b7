// The two readers of the invoice chasing job's outside text on arbitrary bytes: the reminder
// stages the person types and the reminder the model writes. Neither may crash; accepted stages
// keep their rules, and an accepted draft keeps the placeholders and none of the forbidden signs.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "fuzz_check.h"
#include "jobs/invoice_chasing/invoice_stages.h"
#include "jobs/invoice_chasing/reminder_checks.h"

using namespace welkinor;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const bytes(reinterpret_cast<char const*>(data), size);

    auto const stages = parse_invoice_stages(bytes);
    if (stages.is_error()) {
        check(!stages.error().text.empty());
    } else {
        auto const& days = stages.value();
        check(!days.empty() && days.size() <= 3);
        for (std::size_t i = 0; i < days.size(); ++i) {
            check(days[i] >= 1 && days[i] <= 365);
            check(i == 0 || days[i] > days[i - 1]);
        }
        check(parse_invoice_stages(invoice_stages_text(days)).value() == days);
    }

    // The first line names the currency; the rest is the draft.
    auto const cut = bytes.find('\n');
    auto const currency = cut == std::string_view::npos ? std::string_view("EUR") : bytes.substr(0, cut);
    auto const answer = cut == std::string_view::npos ? bytes : bytes.substr(cut + 1);
    auto const checked = check_reminder_draft(answer, currency);
    if (auto const* accepted = std::get_if<AcceptedDraft>(&checked)) {
        check(accepted->body.find(amount_placeholder) != std::string::npos);
        check(accepted->body.find(invoice_placeholder) != std::string::npos);
        check(accepted->body.find('@') == std::string::npos);
        check(accepted->body.find('$') == std::string::npos);
    } else {
        check(!std::get<RejectedDraft>(checked).reason.empty());
    }
    return 0;
}
