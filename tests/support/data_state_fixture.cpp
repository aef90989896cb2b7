/*
 * Builds and inspects data states for tests. make_test_data_state opens an on-disk or in-memory
 * database and wraps it with a secret store. own_entry_name and fresh_entry_name both rely on
 * kept_data_file_id, which throws unless the data_file.id setting holds exactly 32 lower-case
 * hexadecimal digits. own_entry_name and random_parts_hidden share one regular expression for
 * entry names. make_unopenable and leave_data_file_of_a_killed_run leave files in the states a
 * startup must cope with.
 */
#include "support/data_state_fixture.h"

#include <atomic>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "data/migrations.h"
#include "data/settings.h"
#include "platform/secret_store_memory.h"

namespace welkinor::testing {

std::shared_ptr<DataState> make_test_data_state(std::filesystem::path const& folder, DataFile file,
    std::shared_ptr<SecretStore> secrets, std::optional<std::string> startup_error)
{
    // OnDisk opens folder/welkinor.db, and any other value takes a private in-memory database.
    auto database = file == DataFile::OnDisk ? open_database(folder / "welkinor.db") : open_memory_database();
    if (database.is_error())
        throw std::runtime_error("the test database did not open: " + database.error().text);
    // A null store is replaced, so the data state is always built with a secret store.
    if (!secrets)
        secrets = std::make_shared<MemorySecretStore>();
    return new_data_state(folder, std::move(secrets), database.release_value(), std::move(startup_error));
}

std::string kept_data_file_id(Database& database)
{
    auto const kept = get_setting(database, "data_file.id");
    if (kept.is_error())
        throw std::runtime_error("the data file's settings could not be read: " + kept.error().text);
    auto const& id = kept.value();
    // A missing setting, a length other than 32, or any character outside 0-9a-f throws, so
    // upper-case digits are refused too; "(none)" is printed only when the setting is absent.
    if (!id || id->size() != 32 || id->find_first_not_of("0123456789abcdef") != std::string::npos)
        throw std::runtime_error("the data file keeps no identity of 32 lower-case hexadecimal digits: "
            + id.value_or("(none)"));
    return *id;
}

namespace {

// "connection-<id>@<identity>." followed by the random part: 32 lower-case hexadecimal digits.
std::regex const entry_name_form(R"((connection-\d+@[0-9a-f]{32})\.[0-9a-f]{32})");

}

std::string own_entry_name(Database& database, std::int64_t id)
{
    auto statement = database.prepare("SELECT secret_ref FROM connections WHERE id = ?1");
    if (statement.is_error() || statement.value().bind_all(id).is_error())
        throw std::runtime_error("the connections could not be read");
    auto const step = statement.value().step();
    // A step that gives anything other than Row means no connection has this id.
    if (step.is_error() || step.value() != StepResult::Row)
        throw std::runtime_error(fmt::format("no connection {} to read its entry name from", id));
    auto const named = statement.value().nullable_text(0);
    // A read error and a NULL secret_ref both throw.
    if (named.is_error() || !named.value())
        throw std::runtime_error(fmt::format("connection {} names no entry", id));
    auto const& entry = *named.value();
    // The regex alone would accept another connection's id or another file's identity; for id 7
    // the prefix is "connection-7@" plus this file's identity plus a dot, which ties the name to
    // this row and this data file.
    auto const prefix = fmt::format("connection-{}@{}.", id, kept_data_file_id(database));
    if (!entry.starts_with(prefix) || !std::regex_match(entry, entry_name_form))
        throw std::runtime_error(fmt::format("connection {} names {}, not a name of its own", id, entry));
    return entry;
}

std::string own_entry_name(DataState& data, std::int64_t id)
{
    // Runs the Database overload inside db.with, which hands it the database.
    return data.db.with([&](Database& database) { return own_entry_name(database, id); });
}

std::string fresh_entry_name(Database& database, std::int64_t id)
{
    // One static atomic counter serves all calls from all threads, so no two names made in one
    // test process share a random part.
    static std::atomic<unsigned> made { 0 };
    // {:032x} pads the counter to 32 lower-case hexadecimal digits, so the first call ends in 31
    // zeros and a 1 and matches entry_name_form.
    return fmt::format("connection-{}@{}.{:032x}", id, kept_data_file_id(database), ++made);
}

std::string random_parts_hidden(std::string_view text)
{
    // $1 keeps the connection and identity, so only the trailing 32 digits become <random>, and
    // this happens in every match in the text.
    return std::regex_replace(std::string(text), entry_name_form, "$1.<random>");
}

std::string_view describe(UnopenableFile kind)
{
    // Every kind other than NewerVersion is described as a file that is no database.
    return kind == UnopenableFile::NewerVersion ? "a newer version's file" : "a file that is no database";
}

void make_unopenable(std::filesystem::path const& path, UnopenableFile kind)
{
    if (kind == UnopenableFile::NotADatabase) {
        // trunc replaces any existing bytes, and the temporary stream closes at the end of the
        // statement.
        std::ofstream(path, std::ios::trunc) << "These are not the bytes of a database, nor of any version's.";
        return;
    }
    auto newer = Database::open_file(path);
    // Only user_version is set, and the tables stay as they are.
    if (newer.is_error() || newer.value().exec("PRAGMA user_version = 99").is_error())
        throw std::runtime_error("the test data file could not be given a newer version");
}

void leave_data_file_of_a_killed_run(std::filesystem::path const& folder, std::filesystem::path const& scratch)
{
    // live stays in scope past the copies below, so they are taken while the connection is still
    // open.
    auto live = open_database(scratch / "live.db");
    if (live.is_error())
        throw std::runtime_error("the test database did not open: " + live.error().text);
    if (auto written = live.value().exec("INSERT INTO settings VALUES ('wizard.done', '1')"); written.is_error())
        throw std::runtime_error("the test database took no row: " + written.error().text);
    // The empty suffix copies the main file, and copy_file with default options throws when a
    // target already exists in folder.
    for (std::string const suffix : { "", "-wal", "-shm" })
        std::filesystem::copy_file(scratch / ("live.db" + suffix), folder / ("welkinor.db" + suffix));
}

}
