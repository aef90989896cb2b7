#include "schema_dump.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace welkinor::testing {

namespace {

// Unwraps a Result or fails: ADD_FAILURE records the database's text against the running test, and
// the throw then leaves the caller, since there is no value to hand back; gtest reports an
// exception that escapes a test body. The if constexpr lets Result<void> pass through without
// returning anything.
template<typename T>
T need(Result<T> result)
{
    if (result.is_error()) {
        ADD_FAILURE() << result.error().text;
        throw std::runtime_error(result.error().text);
    }
    if constexpr (!std::is_void_v<T>)
        return result.release_value();
}

}

std::vector<std::string> column_texts(Database& database, std::string const& sql,
    std::vector<std::string> const& arguments)
{
    // SQLite numbers parameters from 1, so argument i goes to ?(i+1): with { table, index }, the
    // table binds to ?1 and the index to ?2.
    auto statement = need(database.prepare(sql));
    for (std::size_t i = 0; i < arguments.size(); ++i)
        need(statement.bind(static_cast<int>(i + 1), arguments[i]));
    std::vector<std::string> out;
    // Any step result other than Row ends the loop; a failing step throws through need instead of
    // ending it quietly.
    while (need(statement.step()) == StepResult::Row)
        out.push_back(need(statement.text(0)));
    return out;
}

void must(Database& database, std::string const& script) { need(database.exec(script)); }

std::vector<std::string> table_names(Database& database)
{
    return column_texts(database,
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
}

std::string dump_schema(Database& database)
{
    std::string out;
    for (auto const& table : table_names(database)) {
        out += fmt::format("table {}\n", table);
        // Text forms throughout (quote() and printf) so every pragma value reads the same way.
        for (auto const& line : column_texts(database,
                 "SELECT printf('  column %s %s notnull=%d default=%s pk=%d', name, type, \"notnull\", "
                 "quote(dflt_value), pk) FROM pragma_table_info(?1) ORDER BY cid",
                 { table }))
            out += line + "\n";
        for (auto const& line : column_texts(database,
                 "SELECT printf('  foreign key %s -> %s(%s) on delete %s on update %s', \"from\", \"table\", "
                 "\"to\", on_delete, on_update) FROM pragma_foreign_key_list(?1) ORDER BY id, seq",
                 { table }))
            out += line + "\n";
        for (auto const& index : column_texts(database, "SELECT name FROM pragma_index_list(?1) ORDER BY name", { table })) {
            auto const details = column_texts(database,
                "SELECT printf('unique=%d origin=%s', \"unique\", origin) FROM pragma_index_list(?1) WHERE name = ?2",
                { table, index });
            // A column that is an expression has no name: the index's definition then follows.
            std::string columns;
            bool expression = false;
            for (auto const& column : column_texts(
                     database, "SELECT coalesce(name, '') FROM pragma_index_info(?1) ORDER BY seqno", { index })) {
                expression = expression || column.empty();
                // Columns are joined with commas and an expression column is written as the word
                // expression, so approvals_to reads as job_id,expression,stage_key.
                columns += (columns.empty() ? "" : ",") + (column.empty() ? std::string("expression") : column);
            }
            out += fmt::format("  index {} ({}) {}", index, columns, details.empty() ? "" : details.front());
            // Indexes that a PRIMARY KEY or UNIQUE clause makes have a NULL sql in sqlite_master,
            // so the IS NOT NULL filter leaves the list empty for them and nothing follows their
            // line.
            auto const sql = column_texts(database,
                "SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ?1 AND sql IS NOT NULL", { index });
            if (!sql.empty()) {
                // Position of the space before ON; the substr starts at the space after it, so the
                // output reads on approvals(job_id, lower(to_addr), stage_key). That clause
                // already holds any WHERE, so a WHERE is added only for indexes without an
                // expression.
                auto const on = sql.front().find(" ON ");
                if (expression && on != std::string::npos)
                    out += " on" + sql.front().substr(on + 3);
                auto const where = sql.front().find(" WHERE ");
                // The substr skips the space and the five letters of WHERE and starts at the
                // following space, giving where stage_key IS NOT NULL for sent_once.
                if (!expression && where != std::string::npos)
                    out += " where" + sql.front().substr(where + 6);
            }
            out += "\n";
        }
    }
    out += fmt::format("user_version {}\n",
        column_texts(database, "SELECT CAST(user_version AS TEXT) FROM pragma_user_version").front());
    return out;
}

std::vector<std::string> column_names(Database& database, std::string const& table)
{
    return column_texts(database, "SELECT name FROM pragma_table_info(?1) ORDER BY cid", { table });
}

std::vector<std::string> dump_rows(Database& database, std::string const& table, std::vector<std::string> const& columns)
{
    // An empty list means all the table's columns, in cid order.
    auto const names = columns.empty() ? column_names(database, table) : columns;
    std::string select;
    for (auto const& name : names)
        select += fmt::format("{}quote(\"{}\")", select.empty() ? "" : " || '|' || ", name);
    return column_texts(database, fmt::format("SELECT {} FROM \"{}\" ORDER BY rowid", select, table));
}

}
