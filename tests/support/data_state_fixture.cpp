#include "support/data_state_fixture.h"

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
    auto database = file == DataFile::OnDisk ? open_database(folder / "welkinor.db") : open_memory_database();
    if (database.is_error())
        throw std::runtime_error("the test database did not open: " + database.error().text);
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
    if (!id || id->size() != 32 || id->find_first_not_of("0123456789abcdef") != std::string::npos)
        throw std::runtime_error("the data file keeps no identity of 32 lower-case hexadecimal digits: "
            + id.value_or("(none)"));
    return *id;
}

std::string own_entry_name(Database& database, std::int64_t id)
{
    return fmt::format("connection-{}@{}", id, kept_data_file_id(database));
}

std::string own_entry_name(DataState& data, std::int64_t id)
{
    return data.db.with([&](Database& database) { return own_entry_name(database, id); });
}

void leave_data_file_of_a_killed_run(std::filesystem::path const& folder, std::filesystem::path const& scratch)
{
    auto live = open_database(scratch / "live.db");
    if (live.is_error())
        throw std::runtime_error("the test database did not open: " + live.error().text);
    if (auto written = live.value().exec("INSERT INTO settings VALUES ('wizard.done', '1')"); written.is_error())
        throw std::runtime_error("the test database took no row: " + written.error().text);
    for (std::string const suffix : { "", "-wal", "-shm" })
        std::filesystem::copy_file(scratch / ("live.db" + suffix), folder / ("welkinor.db" + suffix));
}

}
