/*
 * Parses a money cell into an integer count of minor units. It keeps only digits, separators and
 * minus signs, decides which separator, if any, is the decimal one, then reads the whole and
 * fraction parts as integers. These combine as whole times 10 to the currency's exponent plus
 * fraction, with every step checked for int64 overflow.
 */
#include "invoices/csv_amount.h"

#include <limits>
#include <string>

#include "invoices/money.h"

namespace welkinor {

namespace {

bool is_kept(char c) { return (c >= '0' && c <= '9') || c == ',' || c == '-' || c == '.'; }
bool is_amount_separator(char c) { return c == ',' || c == '.'; }

std::string without_separators(std::string_view text)
{
    std::string out;
    for (char const c : text) {
        if (!is_amount_separator(c))
            out += c;
    }
    return out;
}

bool only_zeros(std::string_view digits)
{
    // Empty text also counts as only zeros, so the single separator of ".125" is read as decimal.
    return digits.find_first_not_of("0,.") == std::string_view::npos;
}

enum class Digits {
    Read,
    NotDigits,
    TooLarge,
};

// An unsigned run of decimal digits (empty is 0) into `out`.
Digits read_digits(std::string_view digits, std::int64_t& out)
{
    out = 0;
    for (char const c : digits) {
        if (c < '0' || c > '9')
            return Digits::NotDigits;
        auto const digit = static_cast<std::int64_t>(c - '0');
        // Checked before multiplying: out * 10 + digit exceeds the int64 maximum exactly when out
        // is above (max - digit) / 10.
        if (out > (std::numeric_limits<std::int64_t>::max() - digit) / 10)
            return Digits::TooLarge;
        out = out * 10 + digit;
    }
    return Digits::Read;
}

}

Result<std::int64_t> parse_csv_amount(std::string_view cell, std::string_view currency)
{
    auto const not_an_amount = [&] { return Error::format("'{}' is not an amount", cell); };
    auto const too_large = [&] { return Error::format("'{}' is too large", cell); };

    std::string kept;
    for (char const c : cell) {
        if (is_kept(c))
            kept += c;
    }
    bool const negative = !kept.empty() && kept.front() == '-';
    std::string_view number = kept;
    // Every leading minus is stripped; the sign comes only from whether the first kept character
    // was one.
    while (!number.empty() && number.front() == '-')
        number.remove_prefix(1);
    if (number.find_first_of("0123456789") == std::string_view::npos)
        return not_an_amount();
    // A minus sign anywhere but first ("5-", "1.-5") leaves the cell no amount.
    if (number.find('-') != std::string_view::npos)
        return not_an_amount();

    int const exponent = currency_exponent(currency);
    std::string whole;
    std::string_view fraction;
    auto const separator_at = number.find_last_of(",.");
    if (separator_at == std::string_view::npos) {
        whole = number;
    } else {
        char const separator = number[separator_at];
        char const other = separator == '.' ? ',' : '.';
        auto const before = number.substr(0, separator_at);
        auto const after = number.substr(separator_at + 1);
        // With two decimals, "1,234" has one comma, three digits after it and a non-zero part
        // before it, so it groups thousands: 1234 becomes 123400. "1,23" is decimal and gives 123.
        bool const single = number.find(separator) == separator_at;
        bool const is_decimal = number.find(other) != std::string_view::npos
            || (single && (exponent == 3 || after.size() != 3 || only_zeros(before)));
        if (is_decimal) {
            whole = without_separators(before);
            fraction = after;
        } else {
            whole = without_separators(number);
        }
    }

    auto const decimals = static_cast<std::size_t>(exponent);
    if (fraction.size() > decimals) {
        // With two decimals, "1.2500" drops its zero tail and gives 125, while "1.2501" is
        // refused.
        if (fraction.substr(decimals).find_first_not_of('0') != std::string_view::npos)
            return Error::format("'{}' has more decimals than {} allows", cell, currency);
        fraction = fraction.substr(0, decimals);
    }
    std::string padded(fraction);
    // Short fractions are padded on the right: "1.5" with two decimals reads a fraction of 50, not
    // 5.
    padded.resize(decimals, '0');

    std::int64_t whole_value = 0;
    std::int64_t fraction_value = 0;
    for (auto const read : { read_digits(whole, whole_value), read_digits(padded, fraction_value) }) {
        if (read == Digits::NotDigits)
            return not_an_amount();
        if (read == Digits::TooLarge)
            return too_large();
    }
    std::int64_t unit = 1;
    for (int i = 0; i < exponent; ++i)
        unit *= 10;
    std::int64_t amount = 0;
    // A whole part that fits int64 can still overflow once scaled by unit; either overflow reports
    // the cell too large.
    if (__builtin_mul_overflow(whole_value, unit, &amount) || __builtin_add_overflow(amount, fraction_value, &amount))
        return too_large();
    return negative ? -amount : amount;
}

}
