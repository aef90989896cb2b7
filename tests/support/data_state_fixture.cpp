#include "support/data_state_fixture.h"

#include <stdexcept>
#include <string>

#include "data/migrations.h"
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
