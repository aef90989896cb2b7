/*
 * Turns CSV text into invoice rows. A preview guesses the column mapping and shows a sample and
 * the first problems without writing anything. An import parses every row with the chosen mapping,
 * drops repeated numbers and stores the rest in one transaction. Rows are keyed by source 'csv'
 * and number, so importing again updates them rather than duplicating them. With a full list,
 * every open csv invoice the file no longer names is marked paid. Clearing deletes every csv
 * invoice.
 */
#include "invoices/csv_commands.h"

#include <array>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace welkinor {

namespace {

// Run before the upsert, so each row can be counted as added or updated.
constexpr std::string_view exists_sql = "SELECT EXISTS(SELECT 1 FROM invoices WHERE source = 'csv' AND number = ?1)";
constexpr std::string_view upsert_sql
    = "INSERT INTO invoices(source, number, customer_name, email, amount_minor, currency, due_date, paid)"
      " VALUES ('csv', ?1, ?2, ?3, ?4, ?5, ?6, ?7)"
      " ON CONFLICT(source, number) DO UPDATE SET customer_name = excluded.customer_name, email = excluded.email,"
      " amount_minor = excluded.amount_minor, currency = excluded.currency, due_date = excluded.due_date,"
      " paid = excluded.paid, updated_at = (strftime('%Y-%m-%dT%H:%M:%fZ','now'))";
// ?1 is a JSON array of the imported numbers; json_each turns it into a set, so one statement
// closes every open csv invoice that is missing from the file, however many numbers there are.
constexpr std::string_view close_missing_sql
    = "UPDATE invoices SET paid = 1, updated_at = (strftime('%Y-%m-%dT%H:%M:%fZ','now'))"
      " WHERE source = 'csv' AND paid = 0 AND number NOT IN (SELECT value FROM json_each(?1))";

// The required columns in the order they are asked for, with the words of the request.
Result<void> check_required_columns(Mapping const& mapping)
{
    // Checked in this order, so with several columns missing only the first one is asked for.
    std::array<std::pair<CsvColumn const*, std::string_view>, 4> const required { {
        { &mapping.number, "invoice number" },
        { &mapping.amount, "amount" },
        { &mapping.due, "due date" },
        { &mapping.email, "email address" },
    } };
    for (auto const& [column, name] : required) {
        if (!column->has_value())
            return Error::format("Pick the column with the {}.", name);
    }
    return ok();
}

std::optional<std::string> due_text(Invoice const& invoice)
{
    if (!invoice.due)
        return std::nullopt;
    return format_calendar_date(*invoice.due);
}

struct ReadRows {
    std::vector<Invoice> accepted;
    std::vector<CsvProblem> problems;
};

// Every row in file order; of two rows with the same number (byte for byte) the first is kept.
ReadRows read_rows(CsvTable const& table, Mapping const& mapping)
{
    ReadRows read;
    std::set<std::string, std::less<>> numbers;
    for (auto const& row : table.rows) {
        auto invoice = parse_csv_invoice_row(row.cells, mapping);
        if (invoice.is_error()) {
            read.problems.push_back({ row.line, invoice.error().text });
            continue;
        }
        // insert answers false for a number already seen; numbers are compared byte by byte, so
        // "A1" and "a1" are two invoices.
        if (!numbers.insert(invoice->number).second) {
            read.problems.push_back(
                { row.line, fmt::format("invoice {} appears twice; the first one was kept", invoice->number) });
            continue;
        }
        read.accepted.push_back(invoice.release_value());
    }
    return read;
}

Result<void> store_invoices(Database& database, std::vector<Invoice> const& invoices, bool full_list, CsvImportResult& result)
{
    auto numbers = json::Json::array();
    // Prepared for each row: the wrapper binds only fresh statements.
    for (auto const& invoice : invoices) {
        auto exists = TRY(database.prepare(exists_sql));
        TRY(exists.bind(1, invoice.number));
        TRY(exists.step());
        bool const stored = TRY(exists.i64(0)) != 0;

        TRY(database.execute(upsert_sql, invoice.number, invoice.customer_name, invoice.email, invoice.amount_minor,
            invoice.currency, due_text(invoice), invoice.open ? 0 : 1));
        // Increments whichever counter the exists check chose before the upsert.
        ++(stored ? result.updated : result.added);
        numbers.push_back(invoice.number);
    }
    if (full_list) {
        TRY(database.execute(close_missing_sql, json::dump(numbers)));
        // changes() counts the rows the close statement just updated, which are the invoices this
        // import closed.
        result.closed = static_cast<std::uint64_t>(database.changes());
    }
    return ok();
}

}

Result<json::OrderedJson> invoices_csv_preview(std::string const& text)
{
    auto const table = TRY(read_csv_table(text));
    auto const guess = guess_mapping(table);

    auto sample = json::OrderedJson::array();
    auto problems = json::OrderedJson::array();
    for (auto const& row : table.rows) {
        auto invoice = parse_csv_invoice_row(row.cells, guess.mapping);
        if (invoice.is_error()) {
            // Every row is still parsed, so "rows" reports the whole table while the sample and
            // the problems stop at their own caps.
            if (problems.size() < csv_preview_problems)
                problems.push_back(csv_problem_json({ row.line, invoice.error().text }));
        } else if (sample.size() < csv_preview_sample) {
            sample.push_back(invoice_json(invoice.value()));
        }
    }

    json::OrderedJson reply = json::OrderedJson::object();
    reply["headers"] = table.headers;
    reply["mapping"] = mapping_json(guess.mapping);
    reply["dateOrderUnsure"] = guess.date_order_unsure;
    reply["rows"] = table.rows.size();
    reply["sample"] = std::move(sample);
    reply["problems"] = std::move(problems);
    return reply;
}

json::OrderedJson csv_import_json(CsvImportResult const& result)
{
    auto problems = json::OrderedJson::array();
    for (auto const& problem : result.problems)
        problems.push_back(csv_problem_json(problem));
    json::OrderedJson out = json::OrderedJson::object();
    out["added"] = result.added;
    out["updated"] = result.updated;
    out["closed"] = result.closed;
    out["problems"] = std::move(problems);
    return out;
}

Result<CsvImportResult> import_csv_invoices(DataState& data, std::string const& text, Mapping const& mapping)
{
    TRY(check_required_columns(mapping));
    auto const table = TRY(read_csv_table(text));
    auto read = read_rows(table, mapping);
    // With nothing accepted, nothing is stored and nothing is closed. The error is the first
    // problem, or, with no rows at all, an empty-file error, so a full-list import of an
    // unreadable file never marks every open invoice paid.
    if (read.accepted.empty()) {
        if (!read.problems.empty())
            return Error::format(
                "No invoice could be read. Line {}: {}", read.problems.front().line, read.problems.front().reason);
        return Error { "The file has no invoices." };
    }

    CsvImportResult result;
    // Moved in before the transaction, so the problems come back together with the counts that the
    // last attempt set.
    result.problems = std::move(read.problems);
    TRY(data.db.with([&](Database& database) {
        return database.transaction([&]() -> Result<void> {
            // Counted afresh on each attempt, so a rolled-back attempt reports nothing.
            result.added = result.updated = result.closed = 0;
            return store_invoices(database, read.accepted, mapping.full_list, result);
        });
    }));
    return result;
}

Result<json::OrderedJson> invoices_csv_import(DataState& data, std::string const& text, Mapping const& mapping)
{
    return csv_import_json(TRY(import_csv_invoices(data, text, mapping)));
}

Result<std::int64_t> invoices_csv_clear(DataState& data)
{
    return data.db.with([&](Database& database) -> Result<std::int64_t> {
        // Only invoices from a csv source go; changes() gives how many were deleted.
        TRY(database.execute("DELETE FROM invoices WHERE source = 'csv'"));
        return database.changes();
    });
}

}
