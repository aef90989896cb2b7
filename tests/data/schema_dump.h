#pragma once

// Text dumps of a database's schema and rows, for comparing files in tests.

#include <string>
#include <vector>

#include "data/database.h"

namespace welkinor::testing {

// Every table with its columns (name, type, notnull, default, pk), foreign keys and indexes
// (unique flag, columns, WHERE condition of a partial index; the whole definition of an index on
// an expression), then user_version. Table and index order is by name, so the dump does not
// depend on creation order.
std::string dump_schema(Database& database);

// The rows of `table`, each as its columns' SQL literals (quote()), in rowid order, limited to
// `columns` (all columns when empty).
std::vector<std::string> dump_rows(Database& database, std::string const& table,
    std::vector<std::string> const& columns = {});

// Runs a query (text parameters bound to ?1, ?2 ...) and collects column 0 of each row as text.
std::vector<std::string> column_texts(Database& database, std::string const& sql,
    std::vector<std::string> const& arguments = {});

// The table's column names in order.
std::vector<std::string> column_names(Database& database, std::string const& table);

// Names of all tables, sorted.
std::vector<std::string> table_names(Database& database);

// Runs a statement that must succeed, failing the test otherwise.
void must(Database& database, std::string const& script);

}
