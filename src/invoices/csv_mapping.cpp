/*
 * Guesses which export column holds each invoice field by matching normalised header names against
 * English and Dutch word rules, then guesses the due column's date order from its cells. A
 * HeaderPicker claims each header at most once, so the sequence of picks in guess_mapping decides
 * contested headers: email and currency go first, customer last. The mapping reaches the page as
 * JSON through mapping_json and comes back through read_mapping; both use the same lower-case
 * words for the date order.
 */
#include "invoices/csv_mapping.h"

#include <array>
#include <functional>
#include <initializer_list>
#include <vector>

#include "core/text.h"

namespace welkinor {

namespace {

using Words = std::initializer_list<std::string_view>;

// This is a substring match, so "mail" also hits "email" and "emailaddress". The template lets
// money_words, an array, be passed as well as a braced list.
template<typename List = Words>
bool contains_any(std::string_view name, List const& words)
{
    for (auto const word : words) {
        if (name.find(word) != std::string_view::npos)
            return true;
    }
    return false;
}

bool is_any(std::string_view name, Words words)
{
    for (auto const word : words) {
        if (name == word)
            return true;
    }
    return false;
}

constexpr std::array<std::string_view, 9> money_words { "amount", "total", "bedrag", "totaal", "balance", "saldo", "tax", "btw", "fee" };

using Rule = std::function<bool(std::string_view name)>;

// Picks headers for columns; a header once taken is skipped by every later column.
class HeaderPicker {
public:
    // Names are normalised once here, so every rule sees "invoicenumber" for "Invoice Number".
    // m_taken holds one flag per header.
    explicit HeaderPicker(std::vector<std::string> const& headers)
        : m_taken(headers.size(), false)
    {
        m_names.reserve(headers.size());
        for (auto const& header : headers)
            m_names.push_back(normalise_header(header));
    }

    // The first free header, left to right, that satisfies the first rule; if none does, the
    // second rule; and so on. An empty header is never taken.
    CsvColumn pick(std::initializer_list<Rule> rules)
    {
        for (auto const& rule : rules) {
            for (std::size_t i = 0; i < m_names.size(); ++i) {
                // Rules form the outer loop, so a stronger rule matching any header beats a weaker
                // rule matching an earlier header.
                if (m_taken[i] || m_names[i].empty() || !rule(m_names[i]))
                    continue;
                m_taken[i] = true;
                return i;
            }
        }
        return std::nullopt;
    }

private:
    std::vector<std::string> m_names;
    std::vector<bool> m_taken;
};

// The default, Dmy and not unsure, is what comes back when there is no due column or no cell scans
// as a date.
struct OrderGuess {
    DateOrder order { DateOrder::Dmy };
    bool unsure { false };
};

OrderGuess guess_date_order(CsvTable const& table, CsvColumn due)
{
    if (!due)
        return {};
    std::vector<DatePieces> dates;
    for (auto const& row : table.rows) {
        // Rows shorter than the due index and empty cells are skipped. Cells that do not scan are
        // left out rather than counted against any order.
        if (*due >= row.cells.size() || row.cells[*due].empty())
            continue;
        if (auto const pieces = scan_date_parts(row.cells[*due]))
            dates.push_back(*pieces);
    }
    if (dates.empty())
        return {};
    bool any_day_first = false;
    bool any_month_first = false;
    bool all_year_first = true;
    // Year-first dates say nothing about day versus month. A first number of 13 or more can only
    // be a day, as in "31-12-26", and a second number of 13 or more means month first, as in
    // "12/31/26". Day-first evidence wins when both appear; with only small numbers, such as
    // "01/02/26", the guess is Dmy and flagged unsure.
    for (auto const& date : dates) {
        if (date.year_first)
            continue;
        all_year_first = false;
        any_day_first = any_day_first || date.first >= 13;
        any_month_first = any_month_first || date.second >= 13;
    }
    if (all_year_first)
        return { DateOrder::Ymd, false };
    if (any_day_first)
        return { DateOrder::Dmy, false };
    if (any_month_first)
        return { DateOrder::Mdy, false };
    return { DateOrder::Dmy, true };
}

// These words are indexed by the DateOrder value, so they must stay in the enum's order: Ymd, Dmy,
// Mdy.
constexpr std::array<std::string_view, 3> date_order_words { "ymd", "dmy", "mdy" };

}

std::string normalise_header(std::string_view header)
{
    auto lowered = text::lower(header);
    std::erase_if(lowered, [](char c) { return c == ' ' || c == '-' || c == '_'; });
    return lowered;
}

MappingGuess guess_mapping(CsvTable const& table)
{
    HeaderPicker picker(table.headers);
    Mapping mapping;

    // Email is picked first because a header such as "Customer Email" also satisfies the last
    // customer rule and would otherwise be taken as the customer.
    mapping.email = picker.pick({ [](auto name) { return contains_any(name, { "email", "mail" }); } });
    mapping.currency = picker.pick({ [](auto name) { return contains_any(name, { "currency", "valuta", "munt" }); } });
    mapping.due = picker.pick({
        [](auto name) { return contains_any(name, { "duedate", "verval", "dueon", "payby", "uiterste" }); },
        [](auto name) { return name == "due"; },
    });
    // Paid is picked before amount and number. Exact words win first; then any "paid" or "betaald"
    // header that is neither money ("Amount Paid") nor a payment date ("Paid At"); then a status
    // column that is not money.
    mapping.paid = picker.pick({
        [](auto name) { return is_any(name, { "paid", "paid?", "ispaid", "betaald", "voldaan" }); },
        [](auto name) {
            return !contains_any(name, money_words) && contains_any(name, { "paid", "betaald" })
                && !contains_any(name, { "paidat", "date", "datum" });
        },
        [](auto name) { return !contains_any(name, money_words) && contains_any(name, { "status" }); },
    });
    // Remaining-balance names outrank totals, so a file with both "Total" and "Amount Due" maps
    // the amount to "Amount Due".
    mapping.amount = picker.pick({
        [](auto name) {
            return contains_any(name, { "remaining", "outstanding", "openstaand", "openbalance", "balancedue", "openbedrag" })
                && !contains_any(name, { "paid" });
        },
        [](auto name) { return contains_any(name, { "amountdue", "tebetalen" }) && !contains_any(name, { "paid" }); },
        [](auto name) {
            return contains_any(name, { "total", "totaal", "amount", "bedrag" })
                && !contains_any(name, { "paid", "tax", "btw", "sub", "fee", "excl" });
        },
        [](auto name) {
            return contains_any(name, { "balance", "saldo" }) && !contains_any(name, { "starting", "ending", "begin", "eind" });
        },
    });
    // Exact short names such as "#" or "nr" rank between the full invoice-number words and the
    // loose invoice or number match. The loose match leaves out receipt, customer and VAT numbers.
    mapping.number = picker.pick({
        [](auto name) {
            return contains_any(name, { "invoicenumber", "invoiceno", "invoicenr", "invoice#", "factuurnummer", "factuurnr" });
        },
        [](auto name) { return is_any(name, { "#", "nr", "no.", "nr.", "number", "nummer", "invoice", "factuur" }); },
        [](auto name) {
            return contains_any(name, { "invoice", "factuur", "number", "nummer" })
                && !contains_any(name, { "receipt", "customer", "klant", "vat", "btw", "po" });
        },
    });
    // A customer or contact header that also says name ranks first, then company words or a bare
    // "name", then any customer header that is not an id or a number.
    mapping.customer = picker.pick({
        [](auto name) {
            return contains_any(name, { "customer", "client", "klant", "contact", "debiteur" })
                && contains_any(name, { "name", "naam" });
        },
        [](auto name) {
            return contains_any(name, { "company", "bedrijf", "bedrijfsnaam", "relatie" }) || is_any(name, { "name", "naam" });
        },
        [](auto name) {
            return contains_any(name, { "customer", "client", "klant", "debiteur" })
                && !contains_any(name, { "id", "number", "nummer", "nr" });
        },
    });

    // The date order is guessed only once due has been picked, and only from that column's cells.
    auto const order = guess_date_order(table, mapping.due);
    mapping.date_order = order.order;
    return { mapping, order.unsure };
}

std::string_view date_order_word(DateOrder order) { return date_order_words[static_cast<std::size_t>(order)]; }

json::OrderedJson mapping_json(Mapping const& mapping)
{
    // A missing column becomes JSON null rather than being left out, so every key is always in the
    // object.
    auto const column = [](CsvColumn const& index) { return index ? json::OrderedJson(*index) : json::OrderedJson(nullptr); };
    json::OrderedJson out = json::OrderedJson::object();
    out["number"] = column(mapping.number);
    out["customer"] = column(mapping.customer);
    out["email"] = column(mapping.email);
    out["amount"] = column(mapping.amount);
    out["currency"] = column(mapping.currency);
    out["due"] = column(mapping.due);
    out["paid"] = column(mapping.paid);
    out["defaultCurrency"] = mapping.default_currency;
    out["dateOrder"] = std::string(date_order_word(mapping.date_order));
    out["fullList"] = mapping.full_list;
    return out;
}

Result<Mapping> read_mapping(json::Json const& value)
{
    Mapping mapping;
    std::string order;
    json::Record record(value);
    record.optional("number", mapping.number)
        .optional("customer", mapping.customer)
        .optional("email", mapping.email)
        .optional("amount", mapping.amount)
        .optional("currency", mapping.currency)
        .optional("due", mapping.due)
        .optional("paid", mapping.paid)
        .field("defaultCurrency", mapping.default_currency)
        .word("dateOrder", date_order_words, order)
        .field("fullList", mapping.full_list);
    TRY(record.read("struct Mapping"));
    // The word read is turned back into the enum by its position in date_order_words; if no word
    // matches, the default Dmy stays.
    for (std::size_t i = 0; i < date_order_words.size(); ++i) {
        if (order == date_order_words[i])
            mapping.date_order = static_cast<DateOrder>(i);
    }
    return mapping;
}

}
