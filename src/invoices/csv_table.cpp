#include "invoices/csv_table.h"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "core/text.h"

namespace welkinor {

namespace {

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

// The most frequent of semicolon, tab and comma on the first line; on equal counts the later one
// of the three, and the comma when none occurs.
char choose_delimiter(std::string_view text)
{
    auto const first_line = text.substr(0, text.find('\n'));
    char chosen = ',';
    std::size_t best = 0;
    for (char const candidate : std::array { ';', '\t', ',' }) {
        std::size_t count = 0;
        for (char const c : first_line)
            count += c == candidate ? 1 : 0;
        if (count > 0 && count >= best) {
            chosen = candidate;
            best = count;
        }
    }
    return chosen;
}

struct RawRecord {
    // Byte offset of the record's first character.
    std::size_t start { 0 };
    std::vector<std::string> fields;
};

// Splits the text into records. A field that begins with a double quote runs to the closing quote
// (delimiters and line breaks inside it belong to it, two quotes stand for one); whatever follows
// the closing quote up to the delimiter is kept as written. A quote elsewhere is an ordinary
// character. A record ends at CR, LF or CR LF; empty lines give no record.
class RecordReader {
public:
    RecordReader(std::string_view text, char delimiter)
        : m_text(text)
        , m_delimiter(delimiter)
    {
    }

    std::optional<RawRecord> next()
    {
        while (m_at < m_text.size() && (m_text[m_at] == '\r' || m_text[m_at] == '\n'))
            ++m_at;
        if (m_at >= m_text.size())
            return std::nullopt;

        RawRecord record;
        record.start = m_at;
        while (true) {
            record.fields.push_back(read_field());
            if (m_at >= m_text.size())
                break;
            char const ended_by = m_text[m_at++];
            if (ended_by == m_delimiter)
                continue;
            // A line break: CR LF counts as one.
            if (ended_by == '\r' && m_at < m_text.size() && m_text[m_at] == '\n')
                ++m_at;
            break;
        }
        return record;
    }

private:
    bool ends_field(char c) const { return c == m_delimiter || c == '\r' || c == '\n'; }

    // Reads up to (not past) the delimiter or line break that ends the field.
    std::string read_field()
    {
        std::string field;
        if (m_at < m_text.size() && m_text[m_at] == '"') {
            ++m_at;
            while (m_at < m_text.size()) {
                char const c = m_text[m_at++];
                if (c != '"') {
                    field += c;
                } else if (m_at < m_text.size() && m_text[m_at] == '"') {
                    field += '"';
                    ++m_at;
                } else {
                    break;
                }
            }
        }
        while (m_at < m_text.size() && !ends_field(m_text[m_at]))
            field += m_text[m_at++];
        return field;
    }

    std::string_view m_text;
    char m_delimiter;
    std::size_t m_at { 0 };
};

// The trimmed cells of a record, or the reader's description of why it cannot be used.
Result<std::vector<std::string>> record_cells(RawRecord const& record)
{
    std::vector<std::string> cells;
    cells.reserve(record.fields.size());
    for (std::size_t i = 0; i < record.fields.size(); ++i) {
        if (!text::is_valid_utf8(record.fields[i]))
            return Error::format("field {} is not valid UTF-8", i + 1);
        cells.emplace_back(text::trim(record.fields[i]));
    }
    return cells;
}

// A line feed, or a carriage return that no line feed follows.
bool is_line_end(std::string_view text, std::size_t at)
{
    return text[at] == '\n' || (text[at] == '\r' && (at + 1 == text.size() || text[at + 1] != '\n'));
}

bool all_empty(std::vector<std::string> const& cells)
{
    for (auto const& cell : cells) {
        if (!cell.empty())
            return false;
    }
    return true;
}

}

Result<CsvTable> read_csv_table(std::string_view text)
{
    if (text.size() > csv_max_bytes)
        return Error { "That file is over 5 MB. Export only unpaid invoices and try again." };
    while (text.starts_with(byte_order_mark))
        text.remove_prefix(byte_order_mark.size());

    RecordReader reader(text, choose_delimiter(text));
    CsvTable table;

    auto header = reader.next();
    if (!header)
        return Error { "The file has no header line." };
    auto header_cells = record_cells(*header);
    if (header_cells.is_error())
        return Error::format("The first line could not be read: {}", header_cells.error().text);
    if (all_empty(header_cells.value()))
        return Error { "The file has no header line." };
    table.headers = header_cells.release_value();

    // Line breaks counted so far, up to `counted_to`: each record's line comes from the line
    // breaks before its first character. A carriage return alone ends a line too (old Mac
    // exports), so such a file's rows are not all reported on line 1.
    std::uint64_t line_breaks = 0;
    std::size_t counted_to = 0;
    std::uint64_t records_read = 0;
    while (auto record = reader.next()) {
        auto cells = record_cells(*record);
        if (cells.is_error())
            return Error::format("Line {} could not be read: {}", records_read + 2, cells.error().text);
        ++records_read;
        if (all_empty(cells.value()))
            continue;
        if (table.rows.size() >= csv_max_rows)
            return Error::format("The file has more than {} invoices. Export only unpaid ones.", csv_max_rows);
        for (; counted_to < record->start; ++counted_to)
            line_breaks += is_line_end(text, counted_to) ? 1 : 0;
        table.rows.push_back({ line_breaks + 1, cells.release_value() });
    }
    return table;
}

}
