/*
 * Turns a due-date cell into a calendar date in two steps. scan_date_parts cuts off any time,
 * splits the rest into three digit runs and notes whether the first run is a four-digit year.
 * parse_csv_date then assigns year, month and day from those pieces and the file's DateOrder, and
 * checks that the result is a real day. The mapping guess calls scan_date_parts on its own to
 * judge a column's date order.
 */
#include "invoices/csv_dates.h"

#include <array>
#include <charconv>

#include "core/text.h"

namespace welkinor {

namespace {

// The text before the first white-space character or capital "T"; none when a character that no
// date holds (anything outside ASCII that is not white space) comes first.
std::optional<std::string_view> date_part(std::string_view cell)
{
    for (std::size_t i = 0; i < cell.size(); ++i) {
        auto const byte = static_cast<unsigned char>(cell[i]);
        if (byte == 'T')
            return cell.substr(0, i);
        // A non-ASCII byte ends the date only when trim_start removes something from the rest,
        // meaning the byte begins white space; any other non-ASCII byte makes the cell no date at
        // all.
        if (byte >= 0x80) {
            auto const rest = cell.substr(i);
            if (text::trim_start(rest).size() < rest.size())
                return cell.substr(0, i);
            return std::nullopt;
        }
        if (text::is_white_space(byte))
            return cell.substr(0, i);
    }
    return cell;
}

std::optional<std::uint32_t> digits_value(std::string_view piece)
{
    if (piece.empty())
        return std::nullopt;
    std::uint32_t value = 0;
    auto const [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (error != std::errc() || end != piece.data() + piece.size())
        return std::nullopt;
    return value;
}

bool is_date_separator(char c) { return c == '-' || c == '/' || c == '.'; }

}

std::optional<DatePieces> scan_date_parts(std::string_view cell)
{
    auto const part = date_part(text::trim(cell));
    if (!part)
        return std::nullopt;

    std::array<std::string_view, 3> pieces;
    std::size_t count = 0;
    std::size_t start = 0;
    // The loop runs one past the end so that the last piece is stored too: "2026-12-31" gives
    // "2026", "12" and "31". A fourth piece returns none before it is stored, and fewer than three
    // pieces fail below.
    for (std::size_t i = 0; i <= part->size(); ++i) {
        if (i < part->size() && !is_date_separator((*part)[i]))
            continue;
        if (count == pieces.size())
            return std::nullopt;
        pieces[count++] = part->substr(start, i - start);
        start = i + 1;
    }
    if (count != pieces.size())
        return std::nullopt;

    DatePieces date;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // from_chars takes only digits here: no sign, no white space.
        auto const value = digits_value(pieces[i]);
        if (!value)
            return std::nullopt;
        (i == 0 ? date.first : i == 1 ? date.second : date.third) = *value;
    }
    // Only the width of the first piece decides this, so "0026-1-1" counts as year first and
    // "26-12-31" does not.
    date.year_first = pieces[0].size() == 4;
    return date;
}

Result<CalendarDate> parse_csv_date(std::string_view cell, DateOrder order)
{
    auto const pieces = scan_date_parts(cell);
    if (!pieces)
        return Error::format("'{}' is not a date", cell);

    std::uint32_t year = 0;
    std::uint32_t month = 0;
    std::uint32_t day = 0;
    if (pieces->year_first) {
        year = pieces->first;
        month = pieces->second;
        day = pieces->third;
    } else {
        // A year below 100 is taken as 20xx, so "12/31/26" becomes 2026; a three-digit year such
        // as 999 stays as written.
        year = pieces->third >= 100 ? pieces->third : pieces->third + 2000;
        bool const month_first = order == DateOrder::Mdy;
        month = month_first ? pieces->first : pieces->second;
        day = month_first ? pieces->second : pieces->first;
    }
    // A month or day of 0 passes this check and is caught by ok() below, which also rejects days
    // past a month's end, such as 31 April.
    if (year < 1 || year > 9999 || month > 12 || day > 31)
        return Error::format("'{}' is not a real date", cell);
    CalendarDate const date { std::chrono::year(static_cast<int>(year)),
        std::chrono::month(month), std::chrono::day(day) };
    if (!date.ok())
        return Error::format("'{}' is not a real date", cell);
    return date;
}

}
