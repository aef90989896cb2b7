/*
 * Parses, validates, stores and loads the job's reminder stages. The person's text is cut into
 * pieces and each piece is read as a day count. The whole list is then checked for count, range
 * and order before set saves it in the comma-joined form. load reads that setting back through the
 * same parser and falls back to the default on any failure.
 */
#include "jobs/invoice_chasing/invoice_stages.h"

#include <algorithm>
#include <limits>

#include "core/text.h"
#include "data/settings.h"

namespace welkinor {

namespace {

// Unsigned 32-bit decimal: an optional "+", then digits only.
std::optional<std::uint32_t> read_day_count(std::string_view piece)
{
    if (piece.starts_with('+'))
        piece.remove_prefix(1);
    if (piece.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char const c : piece) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // The check runs after every digit, so value never passes the 32-bit maximum before the
        // next multiply and cannot overflow the 64-bit accumulator. For example, "4294967296" is
        // rejected at its last digit.
        if (value > std::numeric_limits<std::uint32_t>::max())
            return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

json::OrderedJson stages_json(InvoiceStages const& stages)
{
    auto reply = json::OrderedJson::array();
    for (auto const days : stages)
        reply.push_back(days);
    return reply;
}

}

Result<InvoiceStages> parse_invoice_stages(std::string_view text)
{
    InvoiceStages stages;
    std::size_t start = 0;
    // The loop uses <= so that a piece ending at the text's end is still read. There find_first_of
    // gives npos, which is clamped to size, and start becomes size + 1 to stop the loop. Example:
    // "3, 10" gives "3", then an empty piece between the comma and the space, then "10". Empty
    // text yields no stage and fails the count check.
    while (start <= text.size()) {
        auto const end = std::min(text.find_first_of(", ;", start), text.size());
        auto const piece = text::trim(text.substr(start, end - start));
        start = end + 1;
        if (piece.empty())
            continue;
        auto const days = read_day_count(piece);
        if (!days)
            return Error::format("'{}' is not a number of days", text::excerpt(piece));
        stages.push_back(*days);
    }
    // The checks run count first, then range, then order. So "0,400,5,9" reports the count, "10,3"
    // reports the order, and "0" reports the range.
    if (stages.empty() || stages.size() > 3)
        return Error { "Give one to three numbers of days, like 3, 10, 21." };
    if (std::any_of(stages.begin(), stages.end(), [](std::uint32_t days) { return days < 1 || days > 365; }))
        return Error { "Each number of days must be between 1 and 365." };
    for (std::size_t i = 1; i < stages.size(); ++i) {
        if (stages[i] <= stages[i - 1])
            return Error { "Each reminder must come later than the one before, like 3, 10, 21." };
    }
    return stages;
}

std::string invoice_stages_text(InvoiceStages const& stages)
{
    std::string text;
    for (auto const days : stages)
        text += fmt::format("{}{}", text.empty() ? "" : ",", days);
    return text;
}

InvoiceStages load_invoice_stages(DataState& data)
{
    auto const stored = data.db.with([](Database& database) { return get_setting(database, invoice_stages_key); });
    if (stored.is_error() || !stored.value())
        return default_invoice_stages();
    auto parsed = parse_invoice_stages(*stored.value());
    return parsed.is_error() ? default_invoice_stages() : parsed.release_value();
}

Result<json::OrderedJson> invoice_stages_get(DataState& data) { return stages_json(load_invoice_stages(data)); }

Result<json::OrderedJson> invoice_stages_set(DataState& data, std::string text)
{
    auto const stages = TRY(parse_invoice_stages(text));
    auto const stored = invoice_stages_text(stages);
    TRY(data.db.with([&](Database& database) { return set_setting(database, invoice_stages_key, stored); }));
    return stages_json(stages);
}

}
